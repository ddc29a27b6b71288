# quarn-s3-env: --users 2 --bucket 1:alpha
"""GET Bucket on an empty bucket and its refusals, through nginx with
boto3 and signed raw requests: the count rule of max-keys, an empty
prefix, a missing bucket, another user and an anonymous requester."""
import re

import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def tag(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body.decode())
    return m.group(1) if m else None


r = c1.list_objects(Bucket="alpha")
q.check("Contents" not in r and r["IsTruncated"] is False and r["MaxKeys"] == 1000, "empty bucket: %r" % r)
r = c1.list_objects(Bucket="alpha", Prefix="")
q.check("Contents" not in r and "CommonPrefixes" not in r, "Prefix='' lists nothing, not the bucket itself")

# max-keys by the count rule (a count is judged before it is narrowed).
for text, status, echoed in [("0", 200, "0"), ("5000", 200, "5000"), ("4294967295", 200, "4294967295"),
                             ("12abc", 200, "12abc"), ("abc", 400, None), ("0x", 400, None), ("-1", 400, None)]:
    r = q.signed("GET", "/alpha?max-keys=" + text, u1, resource="/alpha")
    q.check(r.status == status, "max-keys=%s: %d (%r)" % (text, status, r))
    if status == 400:
        q.check(r.code() == "InvalidArgument", "max-keys=%s: InvalidArgument" % text)
    else:
        q.check(tag(r.body, "MaxKeys") == echoed and tag(r.body, "IsTruncated") == "false",
                "max-keys=%s echoed as received" % text)

r = q.signed("GET", "/alpha?prefix=a%26b&marker=x%3Cy&delimiter=%3E", u1, resource="/alpha")
q.check(r.status == 200 and tag(r.body, "Prefix") == "a&amp;b" and tag(r.body, "Marker") == "x&lt;y"
        and tag(r.body, "Delimiter") == "&gt;", "echoed texts are escaped: %r" % r)

q.check(error_of(lambda: c1.list_objects(Bucket="nosuch")) == (404, "NoSuchBucket"), "missing bucket: 404")
q.check(error_of(lambda: c2.list_objects(Bucket="alpha")) == (403, "AccessDenied"), "another user: 403")
r = q.request("GET", "/alpha")
q.check(r.status == 403 and r.code() == "AccessDenied", "anonymous: 403 (%r)" % r)
