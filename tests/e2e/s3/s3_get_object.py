# quarn-s3-env: --users 2 --bucket 1:objb
"""GET and HEAD Object through nginx with boto3 (Signature V2) and signed raw
requests: byte-exact bodies of the sizes around the inline limit and the
FastCGI record size, HEAD headers equal to PUT's, stored metadata, a table of
ranges, the If-* conditions, response-* overrides, keys that need escaping,
missing keys and the READ check."""
import base64
import email.header
import hashlib
import hmac
import os
import urllib.parse

import boto3
import botocore.exceptions
from botocore import UNSIGNED
from botocore.config import Config

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
B = "objb"


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"].get("Code", "")
    return 200, ""


def quoted(key):
    return urllib.parse.quote(key, safe="/~")


# Sizes: empty, one byte, the largest inline body, the first streamed one,
# around the largest body the gateway sends from a copy with its held
# headers (32 KiB) and the most output it holds (64 KiB), a body that ends
# one byte into a second 64 KiB piece, and 5 MiB.
for size in (0, 1, 4031, 4032, 32768, 32769, 50000, 65536, 65537, 5 * 1024 * 1024):
    body = os.urandom(size)
    key = "size/%d" % size
    put = c1.put_object(Bucket=B, Key=key, Body=body)
    got = c1.get_object(Bucket=B, Key=key)
    data = got["Body"].read()
    q.check(data == body, "GET of %d bytes is byte-exact (%d read)" % (size, len(data)))
    q.check(got["ContentLength"] == size, "GET Content-Length %d" % size)
    head = c1.head_object(Bucket=B, Key=key)
    q.check(head["ETag"] == put["ETag"] == '"%s"' % hashlib.md5(body).hexdigest(),
            "HEAD ETag = PUT ETag = MD5 for %d bytes (%s, %s)" % (size, head["ETag"], put["ETag"]))
    q.check(head["ContentLength"] == size, "HEAD Content-Length %d" % size)
    q.check("LastModified" in head, "HEAD has Last-Modified")

# Stored headers and user metadata come back on GET and HEAD.
c1.put_object(Bucket=B, Key="meta", Body=b"m", ContentType="text/x-quarn", CacheControl="no-cache",
              ContentDisposition='attachment; filename="a.txt"', ContentEncoding="identity",
              ContentLanguage="de", Metadata={"color": "blue", "eq": "a=b=c"})
for what, r in (("GET", c1.get_object(Bucket=B, Key="meta")), ("HEAD", c1.head_object(Bucket=B, Key="meta"))):
    q.check(r["ContentType"] == "text/x-quarn", "%s Content-Type %r" % (what, r["ContentType"]))
    q.check(r["CacheControl"] == "no-cache", "%s Cache-Control" % what)
    # Printable ASCII goes back as it was stored, "=" and quotes included.
    q.check(r["ContentDisposition"] == 'attachment; filename="a.txt"',
            "%s Content-Disposition %r" % (what, r["ContentDisposition"]))
    q.check(r["ContentEncoding"] == "identity" and r["ContentLanguage"] == "de", "%s encoding, language" % what)
    q.check(r["Metadata"].get("color") == "blue", "%s x-amz-meta-color: %r" % (what, r["Metadata"]))
    q.check(r["Metadata"].get("eq") == "a=b=c", "%s x-amz-meta-eq as stored: %r" % (what, r["Metadata"]))
    q.check("x-amz-version-id" not in r["ResponseMetadata"]["HTTPHeaders"], "%s: no version id, never versioned" % what)
r = c1.head_object(Bucket=B, Key="size/1")
q.check(r["ContentType"] == "binary/octet-stream", "default Content-Type: %r" % r["ContentType"])

# Values with "=", quotes and blanks read back unchanged; a value with bytes
# of 0x80 and above goes out as valid encoded words (at most 75 characters
# each, no character split) that decode to what was stored.
b64 = "c29tZSBiYXNlNjQgdGV4dA=="
c1.put_object(Bucket=B, Key="meta2", Body=b"m", CacheControl="public, max-age=14400", Metadata={"b64": b64})
r = c1.get_object(Bucket=B, Key="meta2", ResponseContentDisposition='inline; filename="r.txt"')
q.check(r["CacheControl"] == "public, max-age=14400", "Cache-Control as stored: %r" % r["CacheControl"])
q.check(r["Metadata"].get("b64") == b64, "base64 metadata as stored: %r" % r["Metadata"])
q.check(r["ContentDisposition"] == 'inline; filename="r.txt"', "override as given: %r" % r["ContentDisposition"])
def put_raw_meta(key, raw):
    """PUT with x-amz-meta-utf holding the bytes `raw` as they are."""
    date, v = q.http_date(), raw.decode("latin-1")
    sts = "PUT\n\n\n%s\nx-amz-meta-utf:%s\n/%s/%s" % (date, v, B, key)
    sig = base64.b64encode(hmac.new(u1["secret"].encode(), sts.encode("latin-1"), hashlib.sha1).digest()).decode()
    return q.request("PUT", "/%s/%s" % (B, key), {"Date": date, "x-amz-meta-utf": v,
                                                  "Authorization": "AWS %s:%s" % (u1["access_key"], sig)}, b"u")


for text in ("grüße, \"x\" = y?_", " ".join(["ключ"] * 30)):
    raw = text.encode()
    r = put_raw_meta("utf", raw)
    q.check(r.status == 200, "PUT with a UTF-8 metadata value (%r)" % r)
    for method in ("GET", "HEAD"):
        sent = q.signed(method, "/%s/utf" % B, u1).headers.get("x-amz-meta-utf", "")
        words = sent.split(" ")
        q.check(all(w.startswith("=?UTF-8?Q?") and w.endswith("?=") and len(w) <= 75 and " " not in w
                    and '"' not in w for w in words), "%s: encoded words only: %r" % (method, sent))
        got = b"".join(part if isinstance(part, bytes) else part.encode()
                       for part, _ in email.header.decode_header(sent))
        q.check(got == raw, "%s: the words decode to the stored value (%r)" % (method, got))

# Ranges of a 100-byte object: (header, status, first, last).
body = bytes(range(100))
c1.put_object(Bucket=B, Key="range", Body=body)
for rng, status, first, last in (
    ("bytes=0-0", 206, 0, 0),
    ("bytes=0-99", 206, 0, 99),
    ("bytes=0-100", 206, 0, 99),
    ("bytes=-10", 206, 90, 99),
    ("bytes=-200", 206, 0, 99),
    ("bytes=50-", 206, 50, 99),
    ("bytes=10-19,30-39", 206, 10, 19),
    ("bytes=5-2", 200, 0, 99),
    ("items=0-1", 200, 0, 99),
):
    r = q.signed("GET", "/%s/range" % B, u1, headers={"Range": rng})
    q.check(r.status == status and r.body == body[first:last + 1],
            "Range %s: %d with bytes %d-%d (%d, %d bytes)" % (rng, status, first, last, r.status, len(r.body)))
    q.check(r.headers.get("content-length") == str(last - first + 1), "Range %s: Content-Length" % rng)
    if status == 206:
        q.check(r.headers.get("content-range") == "bytes %d-%d/100" % (first, last),
                "Range %s: content-range %r" % (rng, r.headers.get("content-range")))
        q.check(r.headers.get("accept-ranges") == "bytes", "Range %s: accept-ranges" % rng)
# A first byte at or past the end: 416 InvalidRange with the size, never the
# whole object again (a resumed download would append it).
c1.put_object(Bucket=B, Key="empty", Body=b"")
for key, rng, size in (("range", "bytes=100-", 100), ("range", "bytes=150-199", 100), ("empty", "bytes=0-", 0)):
    for method in ("GET", "HEAD"):
        r = q.signed(method, "/%s/%s" % (B, key), u1, headers={"Range": rng})
        q.check(r.status == 416 and r.headers.get("content-range") == "bytes */%d" % size,
                "%s %s %s: 416 with bytes */%d (%r)" % (method, key, rng, size, r))
        q.check(method == "HEAD" or r.code() == "InvalidRange", "%s %s: InvalidRange (%r)" % (method, rng, r.body))
q.check(error_of(lambda: c1.get_object(Bucket=B, Key="range", Range="bytes=100-")) == (416, "InvalidRange"),
        "boto3: 416 InvalidRange")
# The conditions answer before the range.
r = q.signed("GET", "/%s/range" % B, u1, headers={"Range": "bytes=100-", "If-Match": '"%s"' % ("0" * 32)})
q.check(r.status == 412, "a failed If-Match before an unsatisfiable range: 412 (%r)" % r)
big = os.urandom(300000)
c1.put_object(Bucket=B, Key="bigrange", Body=big)
r = c1.get_object(Bucket=B, Key="bigrange", Range="bytes=65530-200000")
q.check(r["Body"].read() == big[65530:200001], "a range across read pieces of a streamed object")

# Conditions: a single ETag or "*", quoted or not, compared whole.
etag = c1.head_object(Bucket=B, Key="range")["ETag"]
lm = q.signed("HEAD", "/%s/range" % B, u1).headers["last-modified"]
for hdr, status in (
    ({"If-None-Match": etag}, 304),
    ({"If-None-Match": etag.strip('"')}, 304),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": '"%s"' % ("0" * 32)}, 200),
    ({"If-Match": '"%s"' % ("0" * 32)}, 412),
    ({"If-Match": "0" * 32}, 412),
    ({"If-Match": etag}, 200),
    ({"If-Match": etag.strip('"')}, 200),
    ({"If-Match": "*"}, 200),
    ({"If-Modified-Since": lm}, 304),
    ({"If-Modified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 200),
    ({"If-Unmodified-Since": lm}, 200),
    ({"If-Unmodified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 412),
):
    r = q.signed("GET", "/%s/range" % B, u1, headers=hdr)
    q.check(r.status == status, "%s: %d (%d)" % (hdr, status, r.status))
    q.check(status != 200 or r.body == body, "%s: the body when it holds" % hdr)
    # A 304 carries the validators a 200 would; a 412 an S3 error document.
    q.check(status != 304 or (r.headers.get("etag") == etag and r.headers.get("last-modified") == lm),
            "%s: 304 with ETag and Last-Modified (%r)" % (hdr, r.headers))
    q.check(status != 412 or r.code() == "PreconditionFailed", "%s: 412 PreconditionFailed (%r)" % (hdr, r.body))
q.check(error_of(lambda: c1.get_object(Bucket=B, Key="range", IfNoneMatch=etag))[0] == 304, "boto3 If-None-Match 304")
q.check(error_of(lambda: c1.get_object(Bucket=B, Key="range", IfMatch='"%s"' % ("1" * 32))) ==
        (412, "PreconditionFailed"), "boto3 If-Match 412 PreconditionFailed")

# A multipart object's ETag ("<md5>-<parts>") is compared like any other.
mp = c1.create_multipart_upload(Bucket=B, Key="mp")["UploadId"]
parts = []
for n, chunk in ((1, b"a" * (5 * 1024 * 1024)), (2, b"b" * 10)):
    e = c1.upload_part(Bucket=B, Key="mp", UploadId=mp, PartNumber=n, Body=chunk)["ETag"]
    parts.append({"PartNumber": n, "ETag": e})
c1.complete_multipart_upload(Bucket=B, Key="mp", UploadId=mp, MultipartUpload={"Parts": parts})
mp_etag = c1.head_object(Bucket=B, Key="mp")["ETag"]
q.check(mp_etag.endswith('-2"'), "a multipart ETag: %r" % mp_etag)
other = '"%s-2"' % ("0" * 32)
for method in ("GET", "HEAD"):
    for hdr, status in (({"If-Match": other}, 412), ({"If-Match": mp_etag}, 200), ({"If-None-Match": mp_etag}, 304),
                        ({"If-None-Match": other}, 200)):
        r = q.signed(method, "/%s/mp" % B, u1, headers=hdr)
        q.check(r.status == status, "%s multipart %s: %d (%r)" % (method, hdr, status, r))
        q.check(status != 304 or r.headers.get("etag") == mp_etag, "%s multipart 304 ETag (%r)" % (method, r.headers))

# A response-* override takes the place of the stored header of its name:
# one line of that name with the override's value (browsers refuse two
# Content-Disposition lines, caches join two Cache-Control values). Each
# case: the overrides given; every other stored header keeps its value.
stored = {"content-type": "text/x-quarn", "content-language": "de", "expires": "Thu, 01 Dec 1994 16:00:00 GMT",
          "cache-control": "public, max-age=14400", "content-disposition": 'attachment; filename="a.txt"',
          "content-encoding": "x-stored"}
c1.put_object(Bucket=B, Key="over6", Body=b"o", ContentType=stored["content-type"],
              ContentLanguage=stored["content-language"], Expires=stored["expires"],
              CacheControl=stored["cache-control"], ContentDisposition=stored["content-disposition"],
              ContentEncoding=stored["content-encoding"])
all_six = {"content-type": "text/plain", "content-language": "fr", "expires": "Fri, 02 Dec 1994 16:00:00 GMT",
           "cache-control": "max-age=60", "content-disposition": 'attachment; filename="b.txt"',
           "content-encoding": "x-given"}
for given in (all_six, {"content-disposition": 'attachment; filename="b.txt"', "cache-control": "max-age=60"},
              {"content-type": "text/plain"}, {"expires": "0", "content-language": "fr"}):
    query = "&".join("response-%s=%s" % (k, urllib.parse.quote(v, safe="")) for k, v in sorted(given.items()))
    signed_query = "&".join("response-%s=%s" % (k, v) for k, v in sorted(given.items()))
    for method in ("GET", "HEAD"):
        r = q.signed(method, "/%s/over6?%s" % (B, query), u1, resource="/%s/over6?%s" % (B, signed_query))
        q.check(r.status == 200, "%s with %s: 200 (%r)" % (method, sorted(given), r))
        for name, value in stored.items():
            want = given.get(name, value)
            got = [v for k, v in r.lines if k == name]
            q.check(got == [want], "%s with %s: one %s line, %r (%r)" % (method, sorted(given), name, want, got))
r = c1.get_object(Bucket=B, Key="over6", ResponseContentType="text/plain", ResponseCacheControl="private",
                  ResponseContentDisposition='inline; filename="c.txt"')
q.check((r["ContentType"], r["CacheControl"], r["ContentDisposition"]) ==
        ("text/plain", "private", 'inline; filename="c.txt"'),
        "boto3: the overrides alone (%r)" % ((r["ContentType"], r["CacheControl"], r["ContentDisposition"]),))
res = "/%s/meta?response-content-disposition=x%%0D%%0AX-Evil:%%201" % B
r = q.signed("GET", res, u1, resource="/%s/meta?response-content-disposition=x\r\nX-Evil: 1" % B)
q.check(r.status == 200 and "x-evil" not in r.headers, "an override carrying CR LF makes no header (%r)" % r)

# Keys that need escaping.
for key in ("with blank", "a+b", "100%", "dir/sub/leaf", "grüße/ключ", "a?b=c&d"):
    data = key.encode() * 3
    c1.put_object(Bucket=B, Key=key, Body=data)
    q.check(c1.get_object(Bucket=B, Key=key)["Body"].read() == data, "key %r reads back" % key)
    r = q.signed("GET", "/%s/%s" % (B, quoted(key)), u1, resource="/%s/%s" % (B, quoted(key)))
    q.check(r.status == 200 and r.body == data, "key %r by a raw request" % key)

# Missing keys: a key that is only a prefix of another, one that extends it.
c1.put_object(Bucket=B, Key="ab", Body=b"x")
for key in ("a", "abc", "nothing"):
    q.check(error_of(lambda: c1.get_object(Bucket=B, Key=key)) == (404, "NoSuchKey"), "GET %s: 404 NoSuchKey" % key)
    r = q.signed("HEAD", "/%s/%s" % (B, key), u1)
    q.check(r.status == 404 and r.body == b"", "HEAD %s: 404 without a body" % key)
q.check(error_of(lambda: c1.get_object(Bucket="nobucket", Key="k")) == (404, "NoSuchBucket"), "missing bucket: 404")

# READ: another user and anonymous are refused a private object; a
# public-read object is served to both.
q.check(error_of(lambda: c2.get_object(Bucket=B, Key="size/1"))[0] == 403, "another user: 403")
q.check(q.request("GET", "/%s/size/1" % B).status == 403, "anonymous: 403")
c1.put_object(Bucket=B, Key="public", Body=b"open", ACL="public-read")
r = q.request("GET", "/%s/public" % B)
q.check(r.status == 200 and r.body == b"open", "anonymous GET of a public-read object (%r)" % r)
q.check(c2.get_object(Bucket=B, Key="public")["Body"].read() == b"open", "another user reads it")

# response-* parameters need a signed request: an anonymous GET or HEAD with
# any of them is 400 InvalidRequest (a public object is never served as a
# page of another type), whatever the key; without them the object is served.
# Signed requests (above) and presigned URLs keep the overrides.
for method in ("GET", "HEAD"):
    for query in ("response-content-type=text/html", "response-content-disposition=inline",
                  "a=1&response-cache-control=no-store", "response-expires=0", "response-content-language=",
                  "response-content-encoding=gzip", "response-other=1", "AWSAccessKeyId=x&response-content-type=a"):
        for key in ("public", "size/1", "nothing"):
            r = q.request(method, "/%s/%s?%s" % (B, key, query))
            q.check(r.status == 400 and (method == "HEAD" or r.code() == "InvalidRequest"),
                    "anonymous %s %s?%s: 400 InvalidRequest (%r)" % (method, key, query, r))
    r = q.request(method, "/%s/public?a=response-content-type" % B)
    q.check(r.status == 200, "anonymous %s without a response-* name: 200 (%r)" % (method, r))
anon = boto3.client("s3", endpoint_url=q.ENDPOINT, region_name="us-east-1", config=Config(
    signature_version=UNSIGNED, s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
q.check(anon.get_object(Bucket=B, Key="public")["Body"].read() == b"open", "boto3 unsigned GET")
q.check(error_of(lambda: anon.get_object(Bucket=B, Key="public", ResponseContentType="text/html")) ==
        (400, "InvalidRequest"), "boto3 unsigned GET with an override: 400 InvalidRequest")
url = c1.generate_presigned_url("get_object", Params={"Bucket": B, "Key": "public", "ResponseContentType": "text/html"})
parts = urllib.parse.urlsplit(url)
r = q.request("GET", "%s?%s" % (parts.path, parts.query))
q.check(r.status == 200 and r.body == b"open" and r.headers.get("content-type") == "text/html",
        "presigned GET keeps its override (%r, %r)" % (r, r.headers.get("content-type")))

# An overwritten key serves the new bytes.
c1.put_object(Bucket=B, Key="over", Body=b"first")
c1.put_object(Bucket=B, Key="over", Body=b"second!")
q.check(c1.get_object(Bucket=B, Key="over")["Body"].read() == b"second!", "the new bytes after an overwrite")
