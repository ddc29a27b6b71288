# quarn-s3-env: --users 2 --bucket 1:alpha
"""Browser POST uploads through nginx: boto3's Signature V2 presigned post
sent by python-requests (204 with the ETag, 201 PostResponse, 303 Location),
policy refusals (tampered, expired, an uncovered field, content-length-range),
large files on the buffered and the unbuffered port, ${filename}, a part
after the file, anonymous uploads, metadata and canned ACLs, and hand-made
bodies whose file bytes end in pieces of the delimiter at the receive
boundaries."""
import base64
import hashlib
import hmac
import json
import time
import urllib.parse

import botocore.exceptions
import requests

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)


def body_of(n, seed):
    """n deterministic bytes that differ between seeds."""
    out = bytearray()
    block = hashlib.sha256(b"%d-%d" % (seed, n)).digest() * 2048
    while len(out) < n:
        out += block
    return bytes(out[:n])


def code_of(r):
    t = r.text
    s, e = t.find("<Code>"), t.find("</Code>")
    return t[s + 6 : e] if s >= 0 and e > s else ""


def get(key, bucket="alpha", client=c1):
    """(data, response) of a GET, or (None, error code)."""
    try:
        r = client.get_object(Bucket=bucket, Key=key)
        return r["Body"].read(), r
    except botocore.exceptions.ClientError as e:
        return None, e.response["Error"]["Code"]


def presigned(key, fields=None, conditions=None, expires=600, client=c1, bucket="alpha"):
    p = client.generate_presigned_post(bucket, key, Fields=fields, Conditions=conditions, ExpiresIn=expires)
    # The form goes to nginx's buffered port unless a test says otherwise.
    return p["url"], p["fields"]


def post(url, fields, data, filename="f.bin", port=None):
    if port:
        url = url.replace(":%d/" % q.PORT, ":%d/" % port)
    files = {"file": (filename, data)} if filename is not None else {"file": data}
    return requests.post(url, data=fields, files=files, allow_redirects=False, timeout=120)


def sign_policy(policy, secret=u1["secret"]):
    """Policy and signature fields as a browser form gets them."""
    b64 = base64.b64encode(json.dumps(policy).encode()).decode()
    sig = base64.b64encode(hmac.new(secret.encode(), b64.encode(), hashlib.sha1).digest()).decode()
    return b64, sig


def when(delta):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + delta))


# ---- boto3 presigned posts: the three answers -------------------------------------------

data = body_of(1000, 1)
url, f = presigned("p204")
r = post(url, f, data)
q.check(r.status_code == 204 and r.headers.get("etag") == '"%s"' % hashlib.md5(data).hexdigest(),
        "204 with the ETag of the file: %s %s" % (r.status_code, r.headers))
got, resp = get("p204")
q.check(got == data and resp["ETag"] == r.headers["etag"], "the file is stored as posted")
q.check(resp["ContentType"] == "binary/octet-stream", "no content-type field: binary/octet-stream")

url, f = presigned("p201", {"success_action_status": "201"}, [{"success_action_status": "201"}])
r = post(url, f, data)
md5 = hashlib.md5(data).hexdigest()
q.check(r.status_code == 201 and "etag" not in r.headers, "201 without an Etag header: %s" % r.status_code)
q.check(r.text == '<?xml version="1.0" encoding="UTF-8"?><PostResponse><Location>http://alpha.127.0.0.1/p201'
        '</Location><Bucket>alpha</Bucket><Key>p201</Key><ETag>"%s"</ETag></PostResponse>' % md5,
        "PostResponse document: %r" % r.text)

for status in ["200", "2000", "203"]:
    url, f = presigned("ps" + status, {"success_action_status": status}, [{"success_action_status": status}])
    r = post(url, f, data)
    want = 200 if status == "200" else 204
    q.check(r.status_code == want and r.headers.get("etag") == '"%s"' % md5,
            "success_action_status %s answers %d" % (status, want))

target = "https://example.com/done?x=1"
url, f = presigned("dir/a b+c", {"success_action_redirect": target}, [{"success_action_redirect": target}])
r = post(url, f, data)
q.check(r.status_code == 303 and r.headers.get("location")
        == "https://example.com/done?x=1&bucket=alpha&key=dir%2Fa%20b%2Bc&etag=%22" + md5 + "%22",
        "303 with Location: %s %s" % (r.status_code, r.headers.get("location")))
q.check(get("dir/a b+c")[0] == data, "the redirected upload is stored")
url, f = presigned("red2", {"redirect": "http://h/p"}, [{"redirect": "http://h/p"}])
r = post(url, f, data)
q.check(r.status_code == 303 and r.headers["location"].startswith("http://h/p?bucket=alpha&key=red2&etag=%22"),
        "the field redirect: %s" % r.headers.get("location"))

# ${filename}, metadata, content type and a canned ACL.
url, f = presigned(
    "up/${filename}",
    {"x-amz-meta-color": "blue", "Content-Type": "text/plain", "acl": "public-read", "Cache-Control": "no-cache"},
    [{"x-amz-meta-color": "blue"}, ["starts-with", "$Content-Type", "text/"], {"acl": "public-read"},
     ["eq", "$cache-control", "no-cache"]])
r = post(url, f, b"hello", filename="a.txt")
q.check(r.status_code == 204, "${filename} form: %s %s" % (r.status_code, r.text))
got, resp = get("up/a.txt")
q.check(got == b"hello" and resp["Metadata"] == {"color": "blue"} and resp["ContentType"] == "text/plain"
        and resp["CacheControl"] == "no-cache", "key from the file name, metadata kept: %s" % (resp,))
anon = q.request("GET", "/alpha/up/a.txt")
q.check(anon.status == 200 and anon.body == b"hello", "acl public-read: an unsigned GET reads it")
q.check(q.request("GET", "/alpha/p204").status == 403, "without acl: private")

# ---- refusals --------------------------------------------------------------------------

url, f = presigned("denied")
pol = json.loads(base64.b64decode(f["policy"]))
pol["expiration"] = when(86400 * 365)
tampered = dict(f, policy=base64.b64encode(json.dumps(pol).encode()).decode())
r = post(url, tampered, data)
q.check(r.status_code == 403 and code_of(r) == "SignatureDoesNotMatch", "tampered policy: %s" % r.text)

url, f = presigned("denied", expires=-5)
r = post(url, f, data)
q.check(r.status_code == 403 and code_of(r) == "AccessDenied" and "Policy expired" in r.text,
        "expired policy: %s" % r.text)

url, f = presigned("denied")
r = post(url, dict(f, **{"x-amz-meta-extra": "1"}), data)
q.check(r.status_code == 403 and "Extra input fields" in r.text, "uncovered field: %s" % r.text)

url, f = presigned("denied", conditions=[["content-length-range", 1, 100]])
r = post(url, f, body_of(200, 2))
q.check(r.status_code == 400 and code_of(r) == "EntityTooLarge", "over content-length-range: %s" % r.text)
url, f = presigned("denied", conditions=[["content-length-range", 100000, 200000]])
r = post(url, f, data)
q.check(r.status_code == 400 and code_of(r) == "EntityTooSmall", "under content-length-range: %s" % r.text)
url, f = presigned("inrange", conditions=[["content-length-range", 1, 2000]])
r = post(url, f, data)
q.check(r.status_code == 204, "within content-length-range: %s" % r.text)

url, f = presigned("denied", {"key": "other"})
r = post(url, dict(f, key="elsewhere"), data)
q.check(r.status_code == 403 and "Policy Condition failed" in r.text, "key differs from the policy: %s" % r.text)
url, f = presigned("denied", client=c2)
r = post(url, f, data)
q.check(r.status_code == 403 and code_of(r) == "AccessDenied", "user 2 has no WRITE on alpha: %s" % r.text)
url, f = presigned("denied", bucket="nosuch")
r = post(url, f, data)
q.check(r.status_code == 404 and code_of(r) == "NoSuchBucket", "missing bucket: %s" % r.text)
bad = dict(f)
bad["AWSAccessKeyId"] = "0123456789abcdef0123"
r = post(url.replace("nosuch", "alpha"), bad, data)
q.check(r.status_code == 403 and code_of(r) == "InvalidAccessKeyId", "unknown key: %s" % r.text)
nosig = {k: v for k, v in f.items() if k != "signature"}
r = post(url.replace("nosuch", "alpha"), nosig, data)
q.check(r.status_code == 400 and code_of(r) == "InvalidArgument", "key without signature: %s" % r.text)
for k in ["denied", "elsewhere", "other"]:
    q.check(get(k)[0] is None, "nothing stored under %s" % k)

# CR LF in a metadata field: refused, the key keeps what it had, and no
# header comes back.
c1.put_object(Bucket="alpha", Key="inj", Body=b"before")
pol, sig = sign_policy({"expiration": when(600), "conditions": [{"bucket": "alpha"}, {"key": "inj"},
                                                                  ["starts-with", "$x-amz-meta-note", ""]]})
r = requests.post(url.replace("nosuch", "alpha"),
                  data={"key": "inj", "AWSAccessKeyId": u1["access_key"], "policy": pol, "signature": sig,
                        "x-amz-meta-note": "a\r\nx-injected: 1"},
                  files={"file": ("n", b"abc")}, timeout=60)
q.check(r.status_code == 400 and code_of(r) == "MalformedPOSTRequest", "CR LF in x-amz-meta: %s" % r.text)
got, resp = get("inj")
q.check(got == b"before" and "x-injected" not in resp["ResponseMetadata"]["HTTPHeaders"]
        and resp["Metadata"] == {}, "inj keeps its object, no header injected: %s" % resp["ResponseMetadata"])

# ---- sizes: large files on both ports ------------------------------------------------------

for n, port, name in [(10 * 1024 * 1024, None, "big"), (10 * 1024 * 1024 + 77, q.PORT_UNBUFFERED, "bigu"),
                      (0, None, "empty"), (131072 * 3 - 5, q.PORT_UNBUFFERED, "mid")]:
    d = body_of(n, 3)
    url, f = presigned(name)
    r = post(url, f, d, port=port)
    q.check(r.status_code == 204 and r.headers.get("etag") == '"%s"' % hashlib.md5(d).hexdigest(),
            "%d-byte file: %s" % (n, r.status_code))
    got, resp = get(name)
    q.check(got == d and resp["ContentLength"] == n, "%d-byte file read back" % n)

# ---- anonymous uploads -------------------------------------------------------------------

c1.create_bucket(Bucket="openb", ACL="public-read-write")
r = requests.post(q.ENDPOINT + "/openb", data={"key": "anon", "x-amz-meta-who": "nobody"},
                  files={"file": ("x", b"anonymous data")}, timeout=60)
q.check(r.status_code == 204, "anonymous upload to a public-read-write bucket: %s %s" % (r.status_code, r.text))
got, resp = get("anon", "openb")
q.check(resp == "AccessDenied", "the anonymous owner's object is private to it: %s" % (resp,))
r = requests.post(q.ENDPOINT + "/openb", data={"key": "anon2", "acl": "public-read"},
                  files={"file": ("x", b"read me")}, timeout=60)
anon = q.request("GET", "/openb/anon2")
q.check(r.status_code == 204 and anon.status == 200 and anon.body == b"read me", "anonymous public-read upload")
r = requests.post(q.ENDPOINT + "/alpha", data={"key": "anon"}, files={"file": ("x", b"no")}, timeout=60)
q.check(r.status_code == 403 and code_of(r) == "AccessDenied", "anonymous upload to a private bucket")
# A policy without credentials is not examined.
r = requests.post(q.ENDPOINT + "/openb", data={"key": "anon3", "policy": "not base64 at all"},
                  files={"file": ("x", b"p")}, timeout=60)
q.check(r.status_code == 204, "anonymous form with a stray policy field: %s" % r.text)

# ---- versioned bucket --------------------------------------------------------------------

c1.create_bucket(Bucket="verb")
c1.put_bucket_versioning(Bucket="verb", VersioningConfiguration={"Status": "Enabled"})
ids = []
for i in range(2):
    url, f = presigned("vk", bucket="verb")
    r = post(url, f, b"v%d" % i)
    ids.append(r.headers.get("x-amz-version-id"))
    q.check(r.status_code == 204 and ids[-1] and len(ids[-1]) == 16, "versioned POST: %s" % r.headers)
vers = c1.list_object_versions(Bucket="verb")["Versions"]
q.check(sorted(v["VersionId"] for v in vers) == sorted(ids), "both versions listed")

# ---- over a multipart object -------------------------------------------------------------
# The name holds a record that cannot be replaced: the multipart object is
# removed and the put that already wrote the file names it.


def upload(key, parts):
    uid = c1.create_multipart_upload(Bucket="alpha", Key=key)["UploadId"]
    done = []
    for n, part in enumerate(parts, 1):
        done.append({"PartNumber": n, "ETag": c1.upload_part(Bucket="alpha", Key=key, UploadId=uid, PartNumber=n,
                                                             Body=part)["ETag"]})
    c1.complete_multipart_upload(Bucket="alpha", Key=key, UploadId=uid, MultipartUpload={"Parts": done})


for key, n in [("mpsmall", 10), ("mpbig", 300000)]:
    upload(key, [body_of(5 * 1024 * 1024, 4), b"tail"])
    d = body_of(n, 5)
    url, f = presigned(key)
    r = post(url, f, d)
    got, resp = get(key)
    q.check(r.status_code == 204 and got == d and resp["ETag"] == '"%s"' % hashlib.md5(d).hexdigest(),
            "a POST over a multipart object replaces it (%d bytes)" % n)
    q.check(len(c1.list_object_versions(Bucket="alpha", Prefix=key).get("Versions", [])) == 1, "one version of " + key)
q.check(not c1.list_multipart_uploads(Bucket="alpha").get("Uploads"), "no upload left")

# ---- hand-made bodies --------------------------------------------------------------------


def form_body(boundary, fields, file_data, after=b"", filename="f", file_headers=""):
    b = boundary.encode()
    out = b"preamble\r\n"
    for k, v in fields:
        out += b"--" + b + b'\r\nContent-Disposition: form-data; name="' + k + b'"\r\n\r\n' + v + b"\r\n"
    out += b"--" + b + b'\r\nContent-Disposition: form-data; name="file"; filename="' + filename.encode() + b'"\r\n'
    out += file_headers.encode() + b"\r\n"
    return out, out + file_data + b"\r\n--" + b + after


def raw_post(bucket, boundary, body, port=None):
    return q.request("POST", "/" + bucket, {"Content-Type": "multipart/form-data; boundary=" + boundary}, body,
                     port=port)


# Anonymous forms to the public-read-write bucket: no policy needed.
B = "b" * 70
head, body = form_body(B, [(b"key", b"raw70")], b"x" * 10, b"--\r\n")
r = raw_post("openb", B, body)
q.check(r.status == 204, "a 70-character boundary works: %s" % r)
B71 = "c" * 71
head, body = form_body(B71, [(b"key", b"raw71")], b"x" * 10, b"--\r\n")
r = raw_post("openb", B71, body)
q.check(r.status == 400 and r.code() == "MalformedPOSTRequest", "a 71-character boundary: %s" % r)

# A part after the file is not stored, neither in the data nor as metadata.
B = "XyZ0123"
late = b"\r\n" + b'Content-Disposition: form-data; name="x-amz-meta-late"\r\n\r\nlate\r\n--' + B.encode() + b"--\r\n"
head, body = form_body(B, [(b"key", b"first"), (b"acl", b"public-read")], b"file data", late)
r = raw_post("openb", B, body)
anon = q.request("GET", "/openb/first")
q.check(r.status == 204 and anon.body == b"file data" and "x-amz-meta-late" not in anon.headers,
        "a part after the file is dropped: %s %s" % (r, anon.headers))

# Delimiter pieces at the receive boundaries: the file ends with a run of
# bytes that begins the delimiter, cut where the first 64 KiB receive or a
# later data buffer (131072 bytes) ends; the pieces belong to the file.
B = "QuarnBoundary"
delim = b"\r\n--" + B.encode()
fields = [(b"key", b"cut"), (b"acl", b"public-read")]
head, _ = form_body(B, fields, b"")
cases = []
for boundary_at in [65536, 65536 + 131072]:
    for piece in [1, 3, len(delim) - 1]:
        for shift in [0, 1]:
            # piece bytes of the delimiter that straddle the cut by `shift`
            file_len = boundary_at - len(head) - piece + shift
            data = body_of(file_len, piece)[: file_len] + delim[:piece]
            cases.append((boundary_at, piece, shift, data))
# The whole delimiter ending exactly at a cut, and a file that is all pieces.
cases.append((65536, len(delim), 0, body_of(65536 - len(head) - len(delim), 9)))
cases.append((0, 0, 0, (delim[:-1] + b"x") * 4000))
for port in [None, q.PORT_UNBUFFERED]:
    for boundary_at, piece, shift, data in cases:
        _, body = form_body(B, fields, data, b"--\r\n")
        r = raw_post("openb", B, body, port=port)
        anon = q.request("GET", "/openb/cut")
        q.check(r.status == 204 and anon.body == data and r.headers.get("etag") == '"%s"' % hashlib.md5(data).hexdigest(),
                "file of %d bytes ending in %d delimiter bytes at %d+%d (port %s)" % (len(data), piece, boundary_at, shift, port))

# Malformed bodies store nothing.
for what, ct, body, code in [
    ("no closing delimiter", "multipart/form-data; boundary=Q", form_body("Q", [(b"key", b"bad")], b"")[0] + b"data" * 100,
     "MalformedPOSTRequest"),
    ("a delimiter without its line break", "multipart/form-data; boundary=Q",
     form_body("Q", [(b"key", b"bad")], b"")[0] + b"data--Q--\r\n", "MalformedPOSTRequest"),
    ("no file part", "multipart/form-data; boundary=Q", b"--Q\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nbad\r\n--Q--\r\n",
     "InvalidArgument"),
    ("no key", "multipart/form-data; boundary=Q", form_body("Q", [], b"abc", b"--")[1], "InvalidArgument"),
    ("text/plain", "text/plain", b"abc", "PreconditionFailed"),
    ("no boundary", "multipart/form-data", b"abc", "MalformedPOSTRequest"),
    ("empty body", "multipart/form-data; boundary=Q", b"", "MissingRequestBodyError"),
]:
    r = q.request("POST", "/openb", {"Content-Type": ct}, body)
    q.check(r.status in (400, 412) and r.code() == code, "%s: %s" % (what, r))
q.check(q.request("GET", "/openb/bad").status in (403, 404), "nothing stored under bad")
got, _ = get("bad", "openb")
q.check(got is None, "bad is absent")

# A form POST cannot be made conditional (501, nothing stored), and an
# unknown canned ACL field is refused (400, nothing stored).
for hdr in ({"If-None-Match": "*"}, {"If-Match": '"%s"' % ("0" * 32)}):
    r = requests.post(q.ENDPOINT + "/openb", data={"key": "cond"}, files={"file": ("f", b"c")}, headers=hdr,
                      timeout=60)
    q.check(r.status_code == 501 and code_of(r) == "NotImplemented", "POST with %s: 501 (%s %s)" % (hdr, r.status_code, r.text))
got, _ = get("cond", "openb")
q.check(got is None, "the conditional POST stored nothing")
r = requests.post(q.ENDPOINT + "/openb", data={"key": "badacl", "acl": "bogus"}, files={"file": ("f", b"c")}, timeout=60)
q.check(r.status_code == 400 and code_of(r) == "InvalidArgument", "POST with acl=bogus: 400 (%s %s)" % (r.status_code, r.text))
got, _ = get("badacl", "openb")
q.check(got is None, "nothing stored under an unknown canned ACL")

# The gateway is still up.
q.check(c1.head_bucket(Bucket="alpha")["ResponseMetadata"]["HTTPStatusCode"] == 200, "gateway up")
