# quarn-s3-env: --users 2 --bucket 1:mpu --bucket 2:other
"""Multipart uploads through nginx with boto3 (Signature V2): initiate,
upload part (re-upload, part numbers, Content-MD5), ListParts (pages,
markers, limits), the completion's errors, completion, abort, access of
another user, uploads of keys that share a prefix, and a completion racing
another completion and an abort."""
import concurrent.futures
import hashlib
import re

import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
MiB = 1024 * 1024


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def initiate(key, c=c1, bucket="mpu"):
    return c.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]


def put_part(key, uid, n, body, c=c1, bucket="mpu"):
    return c.upload_part(Bucket=bucket, Key=key, UploadId=uid, PartNumber=n, Body=body)["ETag"]


def complete(key, uid, parts, c=c1, bucket="mpu"):
    return c.complete_multipart_upload(
        Bucket=bucket, Key=key, UploadId=uid,
        MultipartUpload={"Parts": [{"PartNumber": n, "ETag": e} for n, e in parts]})


def md5(b):
    return hashlib.md5(b).hexdigest()


def multipart_etag(etags):
    return '"%s-%d"' % (hashlib.md5("".join(e.strip('"') for e in etags).encode()).hexdigest(), len(etags))


# ---- initiate ---------------------------------------------------------------------------------
uid = initiate("a&b<c>")
q.check(re.fullmatch(r"[0-9A-F]{16}[0-9a-f]{64}", uid) is not None, "upload id form: %s" % uid)
q.check(error_of(lambda: initiate("k", bucket="missing")) == (404, "NoSuchBucket"), "initiate in a missing bucket")
q.check(error_of(lambda: initiate("k", c=c2))[1] == "AccessDenied", "initiate in another user's bucket")
r = q.signed("POST", "/mpu/badacl?uploads", amz={"x-amz-acl": "bogus"})
q.check(r.status == 400 and r.code() == "InvalidArgument", "initiate with an unknown canned ACL: 400 (%r)" % r)
q.check(all(u["Key"] != "badacl" for u in c1.list_multipart_uploads(Bucket="mpu").get("Uploads", [])),
        "no upload made under an unknown canned ACL")

# ---- upload part --------------------------------------------------------------------------------
key = "big/object"
uid = initiate(key)
p1, p2 = b"a" * (5 * MiB), b"b" * (5 * MiB)
e1 = put_part(key, uid, 1, b"x" * 100)
e1 = put_part(key, uid, 1, p1)   # a re-upload replaces the part
q.check(e1 == '"%s"' % md5(p1), "part ETag is the body's MD5")
e2 = put_part(key, uid, 2, p2)
e3 = put_part(key, uid, 3, b"tail-bytes")
e0 = put_part(key, uid, 4, b"")
q.check(e0 == '"d41d8cd98f00b204e9800998ecf8427e"', "an empty part's ETag is the empty MD5: %s" % e0)

path = "/mpu/" + key
for pn, want in (("0", "InvalidArgument"), ("10001", "InvalidArgument"), ("3x", "InvalidArgument"),
                 ("", "InvalidArgument")):
    r = q.signed("PUT", "%s?partNumber=%s&uploadId=%s" % (path, pn, uid), body=b"z",
                 resource="%s?partNumber=%s&uploadId=%s" % (path, pn, uid))
    q.check(r.status == 400 and r.code() == want, "partNumber=%r: %r" % (pn, r))
r = q.signed("PUT", "%s?partNumber=0x10&uploadId=%s" % (path, uid), body=b"sixteen",
             resource="%s?partNumber=0x10&uploadId=%s" % (path, uid))
q.check(r.status == 200, "partNumber=0x10 is part 16: %r" % r)
r = q.signed("PUT", "%s?partNumber=5&uploadId=%s" % (path, uid), body=b"abc",
             headers={"Content-MD5": "AAAAAAAAAAAAAAAAAAAAAA=="},
             resource="%s?partNumber=5&uploadId=%s" % (path, uid))
q.check(r.status == 400 and r.code() == "BadDigest", "a wrong Content-MD5: BadDigest (%r)" % r)

bad = uid[:20] + ("0" if uid[20] != "0" else "1") + uid[21:]
q.check(error_of(lambda: put_part(key, bad, 1, b"x")) == (404, "NoSuchUpload"), "an id of no upload")
q.check(error_of(lambda: put_part("other-key", uid, 1, b"x")) == (404, "NoSuchUpload"), "the id of another key")
q.check(error_of(lambda: put_part(key, uid.lower(), 1, b"x")) == (404, "NoSuchUpload"), "a lower-case id prefix")
q.check(error_of(lambda: put_part(key, uid, 1, b"x", c=c2))[1] == "AccessDenied", "another user's part")

# ---- list parts ----------------------------------------------------------------------------------
lp = c1.list_parts(Bucket="mpu", Key=key, UploadId=uid)
q.check([p["PartNumber"] for p in lp["Parts"]] == [1, 2, 3, 4, 16], "parts listed in order: %r" % lp["Parts"])
q.check([p["Size"] for p in lp["Parts"]][:4] == [5 * MiB, 5 * MiB, 10, 0], "their sizes")
q.check(lp["Parts"][0]["ETag"] == e1 and not lp["IsTruncated"], "ETag of the re-uploaded part, not truncated")
lp = c1.list_parts(Bucket="mpu", Key=key, UploadId=uid, MaxParts=2)
q.check(len(lp["Parts"]) == 2 and lp["IsTruncated"] and lp.get("NextPartNumberMarker") == 2,
        "max-parts 2: truncated with a next marker (%r)" % {k: lp.get(k) for k in ("IsTruncated", "NextPartNumberMarker")})
seen = []
paginator = c1.get_paginator("list_parts")
for page in paginator.paginate(Bucket="mpu", Key=key, UploadId=uid, PaginationConfig={"PageSize": 2}):
    seen += [p["PartNumber"] for p in page.get("Parts", [])]
q.check(seen == [1, 2, 3, 4, 16], "a paginator of page size 2 sees every part once: %r" % seen)
lp = c1.list_parts(Bucket="mpu", Key=key, UploadId=uid, PartNumberMarker=3)
q.check([p["PartNumber"] for p in lp["Parts"]] == [4, 16], "part-number-marker 3")
lp = c1.list_parts(Bucket="mpu", Key=key, UploadId=uid, MaxParts=0)
q.check(lp.get("Parts", []) == [] and not lp["IsTruncated"], "max-parts 0")
for query, want in (("part-number-marker=-1", 400), ("part-number-marker=10001", 400), ("part-number-marker=x", 400),
                    ("max-parts=-1", 400), ("max-parts=abc", 400), ("max-parts=2000", 200)):
    r = q.signed("GET", "%s?uploadId=%s&%s" % (path, uid, query), resource="%s?uploadId=%s" % (path, uid))
    q.check(r.status == want, "ListParts %s: %r" % (query, r))
    if query == "max-parts=2000":
        q.check(b"<MaxParts>2000</MaxParts>" in r.body, "MaxParts shows the value given")
q.check(error_of(lambda: c2.list_parts(Bucket="mpu", Key=key, UploadId=uid))[1] == "AccessDenied",
        "another user's ListParts")

# ---- completion errors -----------------------------------------------------------------------------
e16 = '"%s"' % md5(b"sixteen")
for parts, want in (
        ([(2, e2), (1, e1)], "InvalidPartOrder"),
        ([(1, e1), (1, e1)], "InvalidPartOrder"),
        ([(0, e1)], "InvalidPartOrder"),
        ([(1, e1), (9, e1)], "InvalidPart"),
        ([(1, e2)], "InvalidPart"),
        ([(1, e1.upper())], "InvalidPart"),
        ([(3, e3), (16, e16)], "EntityTooSmall")):
    q.check(error_of(lambda: complete(key, uid, parts))[1] == want, "complete %r: %s" % ([p[0] for p in parts], want))
r = q.signed("POST", "%s?uploadId=%s" % (path, uid), resource="%s?uploadId=%s" % (path, uid))
q.check(r.status == 400 and r.code() == "MissingRequestBodyError", "an empty body: %r" % r)
r = q.signed("POST", "%s?uploadId=%s" % (path, uid), body=b"<nope/>", resource="%s?uploadId=%s" % (path, uid))
q.check(r.status == 400 and r.code() == "MalformedXML", "another root: %r" % r)

# ---- completion ----------------------------------------------------------------------------------------
# Quotes stripped from the ETags, as some clients send them.
doc = ("<CompleteMultipartUpload>" +
       "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, e.strip('"'))
               for n, e in ((1, e1), (2, e2), (3, e3))) + "</CompleteMultipartUpload>").encode()
r = q.signed("POST", "%s?uploadId=%s" % (path, uid), body=doc, resource="%s?uploadId=%s" % (path, uid))
q.check(r.status == 200 and b"<ETag>" in r.body, "complete with bare ETags: %r" % r)
etag = re.search(rb"<ETag>([^<]*)</ETag>", r.body).group(1).decode().replace("&quot;", '"')
q.check(etag.strip('"') == multipart_etag([e1, e2, e3]).strip('"'), "the multipart ETag: %s" % etag)
q.check(etag == multipart_etag([e1, e2, e3]), "the answer's ETag is quoted, as HEAD's: %s" % etag)
# A retry of the same completion (its first answer lost) gets the same
# answer; another part list for the gone upload is still 404.
r2 = q.signed("POST", "%s?uploadId=%s" % (path, uid), body=doc, resource="%s?uploadId=%s" % (path, uid))
q.check(r2.status == 200 and r2.body == r.body, "the same completion again: 200, same document (%r)" % r2)
again = complete(key, uid, [(1, e1), (2, e2), (3, e3)])
q.check(again["ETag"] == etag and again["Key"] == key and again["Bucket"] == "mpu", "boto3 retry: %r" % again)
q.check(error_of(lambda: complete(key, uid, [(1, e1)])) == (404, "NoSuchUpload"), "completing again: NoSuchUpload")
q.check(error_of(lambda: complete(key, uid, [(1, e1), (2, e2), (3, e3)], c=c2)) == (403, "AccessDenied"),
        "another user's retry: AccessDenied")
q.check(error_of(lambda: complete(key, "0" * 16 + uid[16:], [(1, e1), (2, e2), (3, e3)]))[1] == "NoSuchUpload",
        "another upload id: NoSuchUpload")
q.check(error_of(lambda: c1.list_parts(Bucket="mpu", Key=key, UploadId=uid)) == (404, "NoSuchUpload"),
        "no parts listed after the completion")
h = c1.head_object(Bucket="mpu", Key=key)
q.check(h["ContentLength"] == 10 * MiB + 10 and h["ETag"].strip('"').endswith("-3"), "HEAD: size and ETag %r" % h["ETag"])

# ---- abort ------------------------------------------------------------------------------------------------
# Another user's upload in one's bucket: the bucket owner (as well as the
# initiator) may list its parts and abort it.
c1.put_bucket_acl(Bucket="mpu", GrantWrite="id=%s" % u2["id"], GrantFullControl="id=%s" % u1["id"])
for aborter in (c1, c2):
    u = initiate("guest", c=c2)
    put_part("guest", u, 1, b"g", c=c2)
    lp = c1.list_parts(Bucket="mpu", Key="guest", UploadId=u)
    q.check([p["PartNumber"] for p in lp["Parts"]] == [1], "the bucket owner lists a guest's parts")
    r = aborter.abort_multipart_upload(Bucket="mpu", Key="guest", UploadId=u)
    q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 204, "%s aborts the guest's upload" %
            ("the bucket owner" if aborter is c1 else "the initiator"))
    q.check(error_of(lambda: c2.list_parts(Bucket="mpu", Key="guest", UploadId=u)) == (404, "NoSuchUpload"),
            "the upload is gone")
c1.put_bucket_acl(Bucket="mpu", ACL="private")

uid = initiate("gone")
put_part("gone", uid, 1, b"1")
put_part("gone", uid, 2, b"2")
q.check(error_of(lambda: c2.abort_multipart_upload(Bucket="mpu", Key="gone", UploadId=uid))[1] == "AccessDenied",
        "another user's abort")
r = c1.abort_multipart_upload(Bucket="mpu", Key="gone", UploadId=uid)
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 204, "abort: 204")
q.check(error_of(lambda: c1.list_parts(Bucket="mpu", Key="gone", UploadId=uid)) == (404, "NoSuchUpload"),
        "ListParts after the abort: 404")
q.check(error_of(lambda: c1.abort_multipart_upload(Bucket="mpu", Key="gone", UploadId=uid)) == (404, "NoSuchUpload"),
        "aborting again: 404")
uid = initiate("empty")
q.check(c1.abort_multipart_upload(Bucket="mpu", Key="empty", UploadId=uid)["ResponseMetadata"]["HTTPStatusCode"] == 204,
        "abort of an upload without parts")

# Uploads of "s" and of "s" + its id prefix + "/x" share the leading bytes
# of their part directories: aborting one keeps the other's parts.
ua = initiate("s")
kb = "s" + ua[:16] + "/x"
ub = initiate(kb)
eb1 = put_part(kb, ub, 1, b"B" * (5 * MiB))
eb2 = put_part(kb, ub, 2, b"tail")
put_part("s", ua, 1, b"A")
lp = c1.list_parts(Bucket="mpu", Key="s", UploadId=ua)
q.check([p["PartNumber"] for p in lp["Parts"]] == [1], "the short key lists only its own part")
c1.abort_multipart_upload(Bucket="mpu", Key="s", UploadId=ua)
lp = c1.list_parts(Bucket="mpu", Key=kb, UploadId=ub)
q.check([p["PartNumber"] for p in lp["Parts"]] == [1, 2], "the longer key keeps its parts after the abort")
complete(kb, ub, [(1, eb1), (2, eb2)])
q.check(c1.head_object(Bucket="mpu", Key=kb)["ContentLength"] == 5 * MiB + 4, "and completes")

# ---- conditional completion: refused, the upload stays -----------------------------------------------
k = "cond"
u = initiate(k)
pe = put_part(k, u, 1, b"c" * 10)
doc = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag></Part>"
       "</CompleteMultipartUpload>" % pe).encode()
for hdr in ({"If-None-Match": "*"}, {"If-Match": '"%s"' % ("0" * 32)}):
    r = q.signed("POST", "/mpu/%s?uploadId=%s" % (k, u), headers=hdr, body=doc)
    q.check(r.status == 501 and r.code() == "NotImplemented", "complete with %s: 501 (%r)" % (hdr, r))
q.check(error_of(lambda: c1.head_object(Bucket="mpu", Key=k))[0] == 404, "no object after the refused completion")
q.check([p["PartNumber"] for p in c1.list_parts(Bucket="mpu", Key=k, UploadId=u)["Parts"]] == [1], "upload kept")
r = q.signed("PUT", "/mpu/%s?partNumber=2&uploadId=%s" % (k, u), headers={"If-None-Match": "*"}, body=b"x")
q.check(r.status == 501, "a conditional part upload: 501 (%r)" % r)
q.check(complete(k, u, [(1, pe)])["ETag"] == multipart_etag([pe]), "then completes unconditionally")

# ---- races: two completions, or a completion and an abort: one wins ---------------------------------------
for other in ("complete", "abort"):
    k = "race-" + other
    u = initiate(k)
    pe = put_part(k, u, 1, b"r" * 1000)

    def go(what):
        if what == "complete":
            return error_of(lambda: complete(k, u, [(1, pe)]))
        return error_of(lambda: c1.abort_multipart_upload(Bucket="mpu", Key=k, UploadId=u))

    with concurrent.futures.ThreadPoolExecutor(2) as ex:
        results = list(ex.map(go, ["complete", other]))
    wins = [r for r in results if r[0] in (200, 204)]
    # A completion that comes after the other one ended is a retry, and is
    # answered as the first was (on a loaded machine the two need not meet).
    retried = other == "complete" and len(wins) == 2
    q.check((len(wins) == 1 or retried) and
            all(r[1] in ("", "OperationAborted", "NoSuchUpload", "InvalidPart") for r in results),
            "complete and %s at once: one wins (%r)" % (other, results))
