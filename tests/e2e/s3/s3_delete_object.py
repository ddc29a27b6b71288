# quarn-s3-env: --users 2 --bucket 1:delb
"""DELETE Object on a never-versioned bucket through nginx (boto3 and signed
raw requests): the key goes, a missing key answers 204 too, versionId=null
deletes the null version and says so, a bad versionId is refused before
anything is touched, versionId is the bucket owner's only, WRITE is
checked."""
import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
B = "delb"


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"].get("Code", "")
    return 200, ""


def exists(key):
    return error_of(lambda: c1.head_object(Bucket=B, Key=key))[0] == 200


c1.put_object(Bucket=B, Key="k", Body=b"data")
r = q.signed("DELETE", "/%s/k" % B, u1)
q.check(r.status == 204 and r.body == b"", "DELETE answers 204 (%r)" % r)
q.check("x-amz-version-id" not in r.headers and "x-amz-delete-marker" not in r.headers,
        "no version headers on a never-versioned bucket: %r" % r.headers)
q.check(not exists("k"), "the key is gone")
q.check(error_of(lambda: c1.get_object(Bucket=B, Key="k")) == (404, "NoSuchKey"), "GET after DELETE: 404 NoSuchKey")

r = q.signed("DELETE", "/%s/never" % B, u1)
q.check(r.status == 204 and "x-amz-version-id" not in r.headers, "DELETE of a missing key: 204 (%r)" % r)
q.check(c1.delete_object(Bucket=B, Key="never")["ResponseMetadata"]["HTTPStatusCode"] == 204, "boto3 agrees")

# versionId=null names the null version: deleted, and the answer says so.
c1.put_object(Bucket=B, Key="n", Body=b"null version")
r = q.signed("DELETE", "/%s/n?versionId=null" % B, u1)
q.check(r.status == 204 and r.headers.get("x-amz-version-id") == "null", "versionId=null: 204, id null (%r)" % r)
q.check("x-amz-delete-marker" not in r.headers, "no delete-marker header")
q.check(not exists("n"), "the null version is gone")

# Bad version ids are refused with nothing deleted; none is echoed.
c1.put_object(Bucket=B, Key="v", Body=b"kept")
for vid in ("xyz", "", "nullx", "12345678901234567", "%0D%0AX-Evil:%201"):
    r = q.signed("DELETE", "/%s/v?versionId=%s" % (B, vid), u1,
                 resource="/%s/v?versionId=%s" % (B, vid.replace("%0D%0A", "\r\n").replace("%20", " ")))
    q.check(r.status == 400 and r.code() == "InvalidArgument", "versionId %r: 400 InvalidArgument (%r)" % (vid, r))
    q.check("x-evil" not in r.headers and "x-amz-version-id" not in r.headers, "versionId %r: no header from it" % vid)
q.check(exists("v"), "the object is still there")

# A version id that names nothing: 204, that id back.
r = q.signed("DELETE", "/%s/v?versionId=00000000000000AB" % B, u1)
q.check(r.status == 204 and r.headers.get("x-amz-version-id") == "00000000000000AB", "unknown version: 204 (%r)" % r)
q.check(exists("v"), "the null version was not touched")

# versionId is the bucket owner's only; WRITE is checked without it.
r = q.signed("DELETE", "/%s/v?versionId=null" % B, u2)
q.check(r.status == 403 and r.code() == "AccessDenied", "versionId from another user: 403 (%r)" % r)
q.check(error_of(lambda: c2.delete_object(Bucket=B, Key="v"))[0] == 403, "DELETE by another user: 403")
q.check(q.request("DELETE", "/%s/v" % B).status == 403, "anonymous DELETE: 403")
q.check(exists("v"), "still there after the refusals")
q.check(error_of(lambda: c1.delete_object(Bucket="nobucket", Key="v")) == (404, "NoSuchBucket"), "missing bucket 404")

# A public-read-write bucket lets another user delete.
c2.create_bucket(Bucket="openb", ACL="public-read-write")
c2.put_object(Bucket="openb", Key="x", Body=b"x")
q.check(c1.delete_object(Bucket="openb", Key="x")["ResponseMetadata"]["HTTPStatusCode"] == 204,
        "WRITE granted to all: another user deletes")
q.check(error_of(lambda: c2.head_object(Bucket="openb", Key="x"))[0] == 404, "gone")
