# quarn-s3-env: --users 2 --bucket 1:alpha
"""PUT Object through nginx with boto3 (Signature V2) and signed raw
requests: bodies on both sides of the inline limit and of the 64 KiB
receive unit, large streamed bodies; ETag = MD5; the stored bytes read back
from the storage; Content-MD5 refusals keep the old object; 411 without a
Content-Length; WRITE refused; a missing bucket; keys with blanks, "+",
"%" and UTF-8; metadata lines that do not fit."""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import tempfile

import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def stored(key, bucket="alpha"):
    """The object data stored under the plain name of `key`, read through the
    client API (None when the name holds no object)."""
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/%s/%s" % (bucket, key), f.name], capture_output=True, timeout=180)
        if r.returncode != 0:
            return None
        return open(f.name, "rb").read()


def body_of(n, seed):
    """n deterministic bytes that differ between seeds."""
    out = bytearray()
    block = hashlib.sha256(b"%d-%d" % (seed, n)).digest() * 2048
    while len(out) < n:
        out += block
    return bytes(out[:n])


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


# Sizes around the inline limit (4031) and the receive unit (65536).
for n in [0, 1, 4031, 4032, 65535, 65536, 65537, 5 * 1024 * 1024 + 3]:
    data = body_of(n, 1)
    r = c1.put_object(Bucket="alpha", Key="obj%d" % n, Body=data)
    etag = r["ETag"].strip('"')
    q.check(etag == hashlib.md5(data).hexdigest(), "%d bytes: ETag is the MD5 (%s)" % (n, etag))
    q.check("VersionId" not in r, "%d bytes: no version id on an unversioned bucket" % n)
    if n:
        q.check(stored("obj%d" % n) == data, "%d bytes stored byte for byte" % n)
    g = c1.get_object(Bucket="alpha", Key="obj%d" % n)
    q.check(g["Body"].read() == data and g["ETag"] == r["ETag"], "%d bytes: GET gives them back, same ETag" % n)

# A put over an existing object replaces it.
new = body_of(70000, 2)
c1.put_object(Bucket="alpha", Key="obj65537", Body=new)
q.check(stored("obj65537") == new, "a second put replaces the object")
small = body_of(10, 3)
c1.put_object(Bucket="alpha", Key="obj65537", Body=small)
q.check(stored("obj65537") == small, "a small put replaces a streamed one")

# 256 MiB, streamed from a generator-like file so the client never holds it twice.
big = 256 * 1024 * 1024
with tempfile.TemporaryFile() as f:
    h = hashlib.md5()
    chunk = body_of(1 << 20, 4)
    for i in range(256):
        piece = chunk[i:] + chunk[:i]
        f.write(piece)
        h.update(piece)
    f.seek(0)
    r = c1.put_object(Bucket="alpha", Key="big", Body=f)
    q.check(r["ETag"].strip('"') == h.hexdigest(), "256 MiB: ETag is the MD5")
    got = stored("big")
    q.check(got is not None and len(got) == big and hashlib.md5(got).hexdigest() == h.hexdigest(),
            "256 MiB stored byte for byte")
    del got
    g = c1.get_object(Bucket="alpha", Key="big")
    h2 = hashlib.md5()
    n2 = 0
    for piece in iter(lambda: g["Body"].read(1 << 20), b""):
        h2.update(piece)
        n2 += len(piece)
    q.check(n2 == big and h2.hexdigest() == h.hexdigest(), "256 MiB: GET gives them back")

# Content-MD5: a valid one passes; a wrong one is 400 BadDigest and keeps the
# previous object, inline and streamed; one that is not base64 of 16 bytes is
# 400 InvalidDigest.
for key, n in [("md5small", 100), ("md5big", 300000), ("md5empty", 0)]:
    old = body_of(n, 5)
    c1.put_object(Bucket="alpha", Key=key, Body=old, ContentMD5=md5_b64(old))
    other = body_of(n, 6) if n else b""
    wrong = md5_b64(b"something else")
    q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key=key, Body=other, ContentMD5=wrong)) ==
            (400, "BadDigest"), "%s: wrong Content-MD5: 400 BadDigest" % key)
    q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key=key, Body=other, ContentMD5="notbase64!")) ==
            (400, "InvalidDigest"), "%s: malformed Content-MD5: 400 InvalidDigest" % key)
    if n:
        q.check(stored(key) == old, "%s: the previous object is kept" % key)

# No Content-Length: 411 MissingContentLength, sent straight over FastCGI
# (through nginx, s3_put_chunked.py).
def fcgi(params, stdin=b""):
    def rec(t, content):
        return struct.pack(">BBHHBx", 1, t, 1, len(content), 0) + content

    def pair(k, v):
        k, v = k.encode(), v.encode()
        enc = lambda n: bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
        return enc(len(k)) + enc(len(v)) + k + v

    body = b"".join(pair(k, v) for k, v in params.items())
    msg = rec(1, struct.pack(">HB5x", 1, 0)) + rec(4, body) + rec(4, b"") + rec(5, stdin) + rec(5, b"")
    s = socket.create_connection(("127.0.0.1", q.FCGI_PORT), timeout=30)
    s.sendall(msg)
    out, buf = b"", b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 8:
            _, t, _, clen, plen = struct.unpack(">BBHHB", buf[:7])
            if len(buf) < 8 + clen + plen:
                break
            if t == 6:
                out += buf[8:8 + clen]
            buf = buf[8 + clen + plen:]
            if t == 3:
                s.close()
                return out
    s.close()
    return out


date = q.http_date()
sig = q.sign_v2(u1["secret"], "PUT", "/alpha/nolen", date)
out = fcgi({"REQUEST_METHOD": "PUT", "SERVER_NAME": "127.0.0.1", "HTTP_HOST": "127.0.0.1",
            "REQUEST_URI": "/alpha/nolen", "HTTP_DATE": date,
            "HTTP_AUTHORIZATION": "AWS %s:%s" % (u1["access_key"], sig)})
q.check(out.startswith(b"Status: 411") and b"<Code>MissingContentLength</Code>" in out,
        "no Content-Length: 411 MissingContentLength (%r)" % out[:120])
q.check(stored("nolen") is None, "nothing stored without a length")

# WRITE refused for another user and anonymously; a missing bucket.
q.check(error_of(lambda: c2.put_object(Bucket="alpha", Key="x", Body=b"no")) == (403, "AccessDenied"),
        "another user: 403 AccessDenied")
r = q.request("PUT", "/alpha/anon", body=b"no")
q.check(r.status == 403 and r.code() == "AccessDenied", "anonymous: 403 (%r)" % r)
q.check(stored("x") is None and stored("anon") is None, "nothing stored by refused puts")
q.check(error_of(lambda: c1.put_object(Bucket="nosuch", Key="x", Body=b"no")) == (404, "NoSuchBucket"),
        "missing bucket: 404 NoSuchBucket")

# Keys with blanks, "+", "%", UTF-8.
for key in ["a b", "a+b", "100%", "caf\u00e9 \u65e5\u672c"]:
    data = body_of(50, 7) + key.encode()
    r = c1.put_object(Bucket="alpha", Key=key, Body=data)
    q.check(r["ETag"].strip('"') == hashlib.md5(data).hexdigest(), "key %r: ETag" % key)
    q.check(stored(key) == data, "key %r stored under its decoded name" % key)

# A raw "+" in the path is a blank; "%2B" is a plus.
r = q.signed("PUT", "/alpha/p%2Bq", body=b"plus", resource="/alpha/p%2Bq")
q.check(r.status == 200, "raw %%2B key: 200 (%r)" % r)
q.check(stored("p+q") == b"plus", "%2B decodes to +")

# Metadata that does not fit in its 2048 bytes: 400 MetadataTooLarge,
# nothing stored.
q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key="meta", Body=b"x",
                                       Metadata={"big": "v" * 2100})) == (400, "MetadataTooLarge"),
        "metadata over 2048 bytes: 400 MetadataTooLarge")
q.check(stored("meta") is None, "nothing stored for too much metadata")
r = c1.put_object(Bucket="alpha", Key="meta", Body=b"x", Metadata={"color": "blue", "eq": "a=b=c"},
                  ContentType="text/plain", CacheControl="no-cache")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "metadata that fits: 200")
h = c1.head_object(Bucket="alpha", Key="meta")
q.check(h["Metadata"].get("color") == "blue" and "eq" in h["Metadata"] and h["ContentType"] == "text/plain"
        and h.get("CacheControl") == "no-cache", "metadata comes back: %r" % h["Metadata"])

# A canned ACL header is taken; a grant by an unknown id is refused.
r = c1.put_object(Bucket="alpha", Key="pub", Body=b"public", ACL="public-read")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "public-read put: 200")
q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key="badacl", Body=b"x", GrantRead="id=nothex"))[0] == 400,
        "malformed grant header: 400")

# Anonymous puts into a bucket open for writing: the object is the
# anonymous requester's.
c1.create_bucket(Bucket="open", ACL="public-read-write")
r = q.request("PUT", "/open/anon", body=b"from nobody")
q.check(r.status == 200 and r.headers.get("etag", "").strip('"') == hashlib.md5(b"from nobody").hexdigest(),
        "anonymous put into a public-read-write bucket: 200 (%r)" % r)
q.check(stored("anon", "open") == b"from nobody", "the anonymous object is stored")

# Versioning Enabled: every put answers its 16-digit version id, newer ids
# are smaller, and no null version is written; Suspended: no id, the null
# version is replaced.
import re
c1.create_bucket(Bucket="ver")
c1.put_bucket_versioning(Bucket="ver", VersioningConfiguration={"Status": "Enabled"})
ids = []
for i in range(2):
    r = c1.put_object(Bucket="ver", Key="k", Body=b"v%d" % i)
    ids.append(r.get("VersionId", ""))
q.check(all(re.fullmatch(r"[0-9A-F]{16}", v) for v in ids), "version ids of 16 digits: %s" % ids)
q.check(int(ids[1], 16) < int(ids[0], 16), "the newer version has the smaller id")
q.check(stored("k", "ver") is None, "no null version under the plain name")
c1.put_bucket_versioning(Bucket="ver", VersioningConfiguration={"Status": "Suspended"})
r = c1.put_object(Bucket="ver", Key="k", Body=b"null one")
q.check("VersionId" not in r, "Suspended: no version id")
q.check(stored("k", "ver") == b"null one", "Suspended: the null version under the plain name")

# Grants by e-mail address are resolved to the user's id; an unknown
# address is refused and nothing is stored.
r = c1.put_object(Bucket="alpha", Key="granted", Body=b"for two", GrantRead="emailAddress=%s" % u2["email"])
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "a grant by e-mail: 200")
q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key="nogrant", Body=b"x",
                                       GrantRead="emailAddress=nobody@example.com")) ==
        (400, "UnresolvableGrantByEmailAddress"), "an unknown e-mail grant: 400")
q.check(stored("nogrant") is None, "nothing stored for an unknown grantee")

# Writes cannot be made conditional: If-Match / If-None-Match on a PUT is
# refused with 501 before anything is written, never reported as done.
c1.put_object(Bucket="alpha", Key="cond", Body=b"first")
for hdr in ({"If-None-Match": "*"}, {"If-Match": '"%s"' % hashlib.md5(b"first").hexdigest()},
            {"If-Match": "*"}):
    for key in ("cond", "cond-new"):
        r = q.signed("PUT", "/alpha/" + key, u1, headers=hdr, body=b"second")
        q.check(r.status == 501 and r.code() == "NotImplemented", "PUT %s with %s: 501 (%r)" % (key, hdr, r))
q.check(stored("cond") == b"first", "the conditional PUT left the object as it was")
q.check(stored("cond-new") is None, "and made nothing under a new key")
q.check(error_of(lambda: c1.put_object(Bucket="alpha", Key="cond", Body=b"x", IfNoneMatch="*")) ==
        (501, "NotImplemented"), "boto3 put_object IfNoneMatch: 501")
q.check(stored("cond") == b"first", "still the first bytes")

# An unknown canned ACL is refused (400 InvalidArgument) and nothing stored.
for acl in ("bogus", "Private"):
    r = q.signed("PUT", "/alpha/badacl", u1, amz={"x-amz-acl": acl}, body=b"never")
    q.check(r.status == 400 and r.code() == "InvalidArgument", "x-amz-acl %r: 400 InvalidArgument (%r)" % (acl, r))
q.check(stored("badacl") is None, "nothing stored under an unknown canned ACL")
r = q.signed("PUT", "/alpha/goodacl", u1, amz={"x-amz-acl": "public-read"}, body=b"open")
q.check(r.status == 200 and q.request("GET", "/alpha/goodacl").body == b"open", "a known canned ACL still works")
r = q.signed("PUT", "/alpha/goodacl?acl", u1, amz={"x-amz-acl": "bogus"})
q.check(r.status == 400 and r.code() == "InvalidArgument", "PUT ?acl with an unknown canned ACL: 400 (%r)" % r)
q.check(q.request("GET", "/alpha/goodacl").status == 200, "the object's ACL is unchanged")

# A put over a multipart object (replaced under the put) stores the body's
# own digest: the empty body's ETag is the empty MD5, read back alike.
EMPTY = '"d41d8cd98f00b204e9800998ecf8427e"'
for body in (b"", b"small", os.urandom(70000)):
    uid = c1.create_multipart_upload(Bucket="alpha", Key="mpover")["UploadId"]
    parts = [{"PartNumber": n, "ETag": c1.upload_part(Bucket="alpha", Key="mpover", UploadId=uid, PartNumber=n,
                                                      Body=chunk)["ETag"]}
             for n, chunk in ((1, b"p" * (5 * 1024 * 1024)), (2, b"q"))]
    c1.complete_multipart_upload(Bucket="alpha", Key="mpover", UploadId=uid, MultipartUpload={"Parts": parts})
    want = '"%s"' % hashlib.md5(body).hexdigest()
    r = c1.put_object(Bucket="alpha", Key="mpover", Body=body)
    q.check(r["ETag"] == want, "PUT of %d bytes over a multipart object answers %s (%s)" % (len(body), want, r["ETag"]))
    h = c1.head_object(Bucket="alpha", Key="mpover")
    q.check(h["ETag"] == want and h["ContentLength"] == len(body), "and stores it (%s, %d)" % (h["ETag"], h["ContentLength"]))
    q.check(c1.get_object(Bucket="alpha", Key="mpover")["Body"].read() == body, "and the bytes read back")
