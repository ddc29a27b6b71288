# quarn-s3-env: --users 2 --bucket 1:alpha --log-level 9
"""Signature V2 through nginx: header and query-string authentication, the
date window, the refusals, and at log level 9 no secret, signature or
Authorization value in the gateway's log."""
import os
import time
import urllib.request

import quarn_s3 as q

u1 = q.user(1)
sent = []   # every signature and Authorization value sent


def signed(*a, **kw):
    r = q.signed(*a, **kw)
    return r


def expect(r, status, code, what):
    q.check(r.status == status and r.code() == code, "%s: %s" % (what, r))


# A good request, over "/" (the service).
date = q.http_date()
sig = q.sign_v2(u1["secret"], "GET", "/", date)
sent.append(sig)
r = q.request("GET", "/", {"Date": date, "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
q.check(r.status == 200 and b"<Name>alpha</Name>" in r.body, "signed GET Service")

# Wrong secret.
bad = dict(u1, secret="x" * 40)
sig = q.sign_v2(bad["secret"], "GET", "/", date)
sent.append(sig)
r = q.request("GET", "/", {"Date": date, "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
expect(r, 403, "SignatureDoesNotMatch", "wrong secret")

# An access key id no user has (a well-formed user id), and one that is no id at all.
for key in ("8" + "0" * 15 + "ABCD", "../../u/e/x@y.zz0"):
    r = q.request("GET", "/", {"Date": date, "Authorization": "AWS %s:%s" % (key, "c2lnbmF0dXJl")})
    expect(r, 403, "InvalidAccessKeyId", "unknown key %s" % key)

# The date window: 15 minutes of skew fail, 14 minutes pass; both ways (the
# date ahead is a few seconds more, as the gateway reads it a moment later).
for skew, ok in ((-15 * 60, False), (15 * 60 + 5, False), (-14 * 60, True), (14 * 60, True)):
    d = q.http_date(time.time() + skew)
    sig = q.sign_v2(u1["secret"], "GET", "/", d)
    sent.append(sig)
    r = q.request("GET", "/", {"Date": d, "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
    if ok:
        q.check(r.status == 200, "skew %d s passes: %s" % (skew, r))
    else:
        expect(r, 403, "RequestTimeTooSkewed", "skew %d s" % skew)

# x-amz-date wins over Date, and the signed date line is then empty.
amz = {"x-amz-date": q.http_date()}
sig = q.sign_v2(u1["secret"], "GET", "/", "", amz_headers=amz)
sent.append(sig)
r = q.request("GET", "/", {"Date": "Mon, 01 Jan 1990 00:00:00 GMT", "x-amz-date": amz["x-amz-date"],
                           "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
q.check(r.status == 200, "x-amz-date wins: %s" % r)

# A Date written with the zone "UTC" is read as GMT and signed as received.
d = q.http_date().replace("GMT", "UTC")
sig = q.sign_v2(u1["secret"], "GET", "/", d)
sent.append(sig)
r = q.request("GET", "/", {"Date": d, "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
q.check(r.status == 200, "UTC date: %s" % r)

# No date at all.
r = q.request("GET", "/", {"Authorization": "AWS %s:%s" % (u1["access_key"], "c2ln")})
expect(r, 403, "AccessDenied", "no date")

# Malformed Authorization values.
for value, status, code in (
    ("AWS :c2ln", 400, "InvalidArgument"),
    ("AWS %s:" % u1["access_key"], 400, "InvalidArgument"),
    ("AWS %s" % u1["access_key"], 400, "InvalidArgument"),
    ("AWS4-HMAC-SHA256 Credential=x", 400, "InvalidArgument"),
    ("AWS", 400, "InvalidArgument"),
):
    r = q.request("GET", "/", {"Date": date, "Authorization": value})
    expect(r, status, code, "Authorization %r" % value)

# The header together with a query Signature: one mechanism only.
r = q.request("GET", "/?Signature=abc&Expires=1&AWSAccessKeyId=x",
              {"Date": date, "Authorization": "AWS %s:c2ln" % u1["access_key"]})
expect(r, 400, "InvalidArgument", "header plus Signature")

# Anonymous GET Service.
expect(q.request("GET", "/"), 403, "AccessDenied", "anonymous GET Service")

# Presigned URLs: valid until they expire.
s3 = q.boto3_client(u1)
url = s3.generate_presigned_url("list_buckets", ExpiresIn=300)
with urllib.request.urlopen(url) as resp:
    q.check(resp.status == 200 and b"<Name>alpha</Name>" in resp.read(), "presigned URL")
sent.append(urllib.parse.unquote(url.split("Signature=")[1].split("&")[0]))
expires = int(time.time()) - 1
sig = q.sign_v2(u1["secret"], "GET", "/", str(expires))
sent.append(sig)
r = q.request("GET", "/?AWSAccessKeyId=%s&Expires=%d&Signature=%s" % (u1["access_key"], expires,
                                                                       urllib.parse.quote(sig, safe="")))
expect(r, 403, "AccessDenied", "expired presigned URL")
r = q.request("GET", "/?AWSAccessKeyId=%s&Expires=soon&Signature=abc" % u1["access_key"])
expect(r, 403, "AccessDenied", "Expires of letters")
r = q.request("GET", "/?AWSAccessKeyId=%s&Signature=abc" % u1["access_key"])
expect(r, 403, "AccessDenied", "Signature without Expires")
r = q.request("GET", "/?AWSAccessKeyId=%s" % u1["access_key"])
expect(r, 403, "AccessDenied", "AWSAccessKeyId alone is anonymous")

# A user whose key is cached works from the cache too (same answer twice).
for _ in range(2):
    q.check(s3.list_buckets()["Buckets"][0]["Name"] == "alpha", "cached user")

# Nothing secret in the log at level 9 (lines are flushed within 100 ms).
time.sleep(0.5)
log = open(os.environ["QUARN_S3_GW_LOG"], errors="replace").read()
q.check("p->key=REQUEST_METHOD" in log, "the level-9 parameter dump is there")
for u in q.users():
    q.check(u["secret"] not in log, "no secret key in the log")
for s in sent:
    q.check(s not in log, "no signature in the log")
q.check("HTTP_AUTHORIZATION,p->value=AWS" not in log, "no Authorization value in the log")
