# quarn-s3-env: --users 2 --bucket 1:alpha
"""Signature V2 forms clients really send, through nginx: bucket
sub-resources signed over the path as sent ("/alpha?acl") as well as with
the slash ("/alpha/?acl"), repeated x-amz headers signed as one line, and
the client errors that must be 4xx: a signature that is not base64, a NUL
in the query or the key, an access key id longer than the real one, an
Expires that is not decimal digits."""
import http.client
import time
import urllib.parse

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'


def expect(r, status, code, what):
    q.check(r.status == status and r.code() == code, "%s: %s" % (what, r))


def auth(u, method, resource, date, amz=None, content_type="", key=None):
    sig = q.sign_v2(u["secret"], method, resource, date, "", content_type, amz)
    return "AWS %s:%s" % (key or u["access_key"], sig)


# 1. Every bucket sub-resource, signed over "/alpha?sub" (the path as sent)
# and over "/alpha/?sub": both name the same bucket.
for sub in ("acl", "versions", "versioning", "uploads", "location"):
    for resource in ("/alpha?" + sub, "/alpha/?" + sub):
        r = q.signed("GET", "/alpha?" + sub, u1, resource=resource)
        q.check(r.status == 200, "GET ?%s signed over %s: %s" % (sub, resource, r))
    # Still refused: another user (the location is anyone's to read), another
    # bucket, another sub-resource.
    if sub != "location":
        expect(q.signed("GET", "/alpha?" + sub, u2, resource="/alpha?" + sub), 403, "AccessDenied",
               "GET ?%s of user 1's bucket by user 2" % sub)
    expect(q.signed("GET", "/alpha?" + sub, u1, resource="/alph?" + sub), 403, "SignatureDoesNotMatch",
           "GET ?%s signed for another bucket" % sub)
expect(q.signed("GET", "/alpha?acl", u1, resource="/alpha?versions"), 403, "SignatureDoesNotMatch",
       "GET ?acl signed over ?versions")
# Keys are not loosened: "/alpha/k" only.
q.signed("PUT", "/alpha/k", u1, body=b"data")
expect(q.signed("GET", "/alpha/k?acl", u1, resource="/alphak?acl"), 403, "SignatureDoesNotMatch", "key ?acl without /")
q.check(q.signed("GET", "/alpha/k?acl", u1, resource="/alpha/k?acl").status == 200, "key ?acl")

# PUT ?acl and ?versioning signed over the path as sent.
r = q.signed("PUT", "/alpha?acl", u1, resource="/alpha?acl", amz={"x-amz-acl": "public-read"})
q.check(r.status == 200, "PUT ?acl signed over /alpha?acl: %s" % r)
q.check(b"AllUsers" in q.signed("GET", "/alpha?acl", u1, resource="/alpha?acl").body, "the canned ACL was stored")
doc = ('<VersioningConfiguration %s><Status>Enabled</Status></VersioningConfiguration>' % NS).encode()
r = q.signed("PUT", "/alpha?versioning", u1, body=doc, resource="/alpha?versioning")
q.check(r.status == 200, "PUT ?versioning signed over /alpha?versioning: %s" % r)
r = q.signed("GET", "/alpha?versioning", u1, resource="/alpha?versioning")
q.check(b"<Status>Enabled</Status>" in r.body, "versioning enabled: %s" % r)
# A bare bucket as before, both forms.
for resource in ("/alpha", "/alpha/"):
    q.check(q.signed("GET", "/alpha", u1, resource=resource).status == 200, "GET Bucket over %s" % resource)


# 2. A header sent twice is one signed line, its values joined with ","
# in the order sent.
def put_repeated(sign_lines):
    date = q.http_date()
    if sign_lines == "joined":
        amz = {"x-amz-meta-twice": "first,second"}
        sts_auth = auth(u1, "PUT", "/alpha/rep", date, amz)
    else:
        # Two lines of one name, as the gateway used to sign them.
        import base64, hashlib, hmac
        sts = "PUT\n\n\n%s\nx-amz-meta-twice:first\nx-amz-meta-twice:second\n/alpha/rep" % date
        sig = base64.b64encode(hmac.new(u1["secret"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
        sts_auth = "AWS %s:%s" % (u1["access_key"], sig)
    conn = http.client.HTTPConnection(q.HOST, q.PORT, timeout=60)
    conn.putrequest("PUT", "/alpha/rep", skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", q.HOST)
    conn.putheader("Date", date)
    conn.putheader("x-amz-meta-twice", "first")
    conn.putheader("x-amz-meta-twice", "second")
    conn.putheader("Authorization", sts_auth)
    conn.putheader("Content-Length", "4")
    conn.endheaders(b"body")
    resp = conn.getresponse()
    out = q.Response(resp.status, dict(resp.getheaders()), resp.read())
    conn.close()
    return out


r = put_repeated("joined")
q.check(r.status == 200, "repeated x-amz header signed as one joined line: %s" % r)
h = q.boto3_client(u1).head_object(Bucket="alpha", Key="rep")
q.check(h["Metadata"].get("twice") == "first,second", "stored as one joined value: %r" % h["Metadata"])
expect(put_repeated("lines"), 403, "SignatureDoesNotMatch", "repeated x-amz header signed as two lines")

# 3. Client errors are 4xx: a signature that is not base64 (header and
# query string), a NUL in a query value, name or the key.
date = q.http_date()
for sig in ("!!!!", "c2ln*", "%"):
    r = q.request("GET", "/alpha", {"Date": date, "Authorization": "AWS %s:%s" % (u1["access_key"], sig)})
    expect(r, 403, "SignatureDoesNotMatch", "signature %r" % sig)
expires = int(time.time()) + 600
r = q.request("GET", "/alpha?AWSAccessKeyId=%s&Expires=%d&Signature=%s" % (u1["access_key"], expires, "%21%21%21"))
expect(r, 403, "SignatureDoesNotMatch", "query signature that is not base64")
for path in ("/alpha?prefix=a%00b", "/alpha?marker=%00", "/alpha?a%00=1"):
    expect(q.signed("GET", path, u1, resource="/alpha/"), 400, "InvalidArgument", "NUL in the query %s" % path)
    expect(q.request("GET", path), 400, "InvalidArgument", "NUL in the query %s, anonymous" % path)
# (nginx itself refuses a NUL in the path; the gateway does too, with 400.)
for method in ("GET", "PUT", "DELETE"):
    r = q.signed(method, "/alpha/a%00b", u1, body=b"x" if method == "PUT" else b"")
    q.check(r.status == 400, "NUL in the key, %s: %s" % (method, r))

# 4. The access key id must be exactly the user's: one more character is
# another id, even with the right secret's signature.
for key in (u1["access_key"] + "X", u1["access_key"] + u1["access_key"], u1["access_key"][:-1]):
    date = q.http_date()
    r = q.request("GET", "/alpha", {"Date": date, "Authorization": auth(u1, "GET", "/alpha/", date, key=key)})
    expect(r, 403, "InvalidAccessKeyId", "access key id %r" % key)
    sig = q.sign_v2(u1["secret"], "GET", "/alpha/", str(expires))
    r = q.request("GET", "/alpha?AWSAccessKeyId=%s&Expires=%d&Signature=%s" % (key, expires, urllib.parse.quote(sig, safe="")))
    expect(r, 403, "InvalidAccessKeyId", "query access key id %r" % key)
q.check(q.signed("GET", "/alpha", u1, resource="/alpha/").status == 200, "the exact id still works")

# Expires: decimal digits only.
def presigned(expires_text):
    sig = q.sign_v2(u1["secret"], "GET", "/alpha/", expires_text)
    return q.request("GET", "/alpha?AWSAccessKeyId=%s&Expires=%s&Signature=%s" % (
        u1["access_key"], urllib.parse.quote(expires_text, safe=""), urllib.parse.quote(sig, safe="")))


q.check(presigned(str(expires)).status == 200, "decimal Expires")
# A leading zero is still decimal (not octal, which would read a time
# long past).
q.check(presigned("0" + str(expires)).status == 200, "decimal Expires with a leading zero")
for text in ("0x7fffffff", "%dabc" % expires, "+%d" % expires, " %d" % expires, "%d " % expires):
    r = presigned(text)
    expect(r, 403, "AccessDenied", "Expires %r" % text)
    q.check(b"seconds since epoch" in r.body, "Expires %r refused as a bad date: %s" % (text, r))
