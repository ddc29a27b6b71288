# quarn-s3-env: --users 2 --bucket 1:verb --bucket 1:susb
"""Versions and delete markers through nginx (boto3 and signed raw requests):
two versions and a marker on an Enabled bucket, GET of the marker's key and
of the marker itself, GET by id, removal of the marker; a Suspended bucket
whose marker replaces the null version; the null version beside versioned
ones; version ids that are refused without being echoed."""
import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"].get("Code", ""),
                e.response["ResponseMetadata"]["HTTPHeaders"])
    return 200, "", {}


def body(b, k, **kw):
    return c1.get_object(Bucket=b, Key=k, **kw)["Body"].read()


def vid_of(r):
    return r["ResponseMetadata"]["HTTPHeaders"].get("x-amz-version-id")


# A null version written before versioning was enabled.
B = "verb"
c1.put_object(Bucket=B, Key="k", Body=b"null version")
c1.put_bucket_versioning(Bucket=B, VersioningConfiguration={"Status": "Enabled"})
v1 = vid_of(c1.put_object(Bucket=B, Key="k", Body=b"version one"))
v2 = vid_of(c1.put_object(Bucket=B, Key="k", Body=b"version two"))
q.check(v1 and v2 and len(v1) == 16 and len(v2) == 16 and v2 < v1, "two version ids, the newer smaller: %s %s" % (v1, v2))
got = c1.get_object(Bucket=B, Key="k")
q.check(got["Body"].read() == b"version two" and got["VersionId"] == v2, "GET: the latest version with its id")
q.check(body(B, "k", VersionId=v1) == b"version one", "GET by the id of v1")
q.check(body(B, "k", VersionId="null") == b"null version", "GET versionId=null: the null version")
q.check(c1.head_object(Bucket=B, Key="k", VersionId=v1)["VersionId"] == v1, "HEAD by id names it")

# DELETE without versionId: a marker.
r = q.signed("DELETE", "/%s/k" % B, u1)
marker = r.headers.get("x-amz-version-id", "")
q.check(r.status == 204 and r.headers.get("x-amz-delete-marker") == "true" and len(marker) == 16 and marker < v2,
        "DELETE: 204, a marker with a new id (%r)" % r)
st, code, hdrs = error_of(lambda: c1.get_object(Bucket=B, Key="k"))
q.check((st, code) == (404, "NoSuchKey") and hdrs.get("x-amz-version-id") == marker,
        "GET of a hidden key: 404 NoSuchKey naming the marker (%s %s %r)" % (st, code, hdrs))
r = q.signed("HEAD", "/%s/k" % B, u1)
q.check(r.status == 404 and r.headers.get("x-amz-version-id") == marker and r.body == b"", "HEAD: 404 naming it")
r = q.signed("GET", "/%s/k?versionId=%s" % (B, marker), u1)
q.check(r.status == 405 and r.code() == "MethodNotAllowed" and r.headers.get("x-amz-version-id") == marker,
        "GET of the marker itself: 405 (%r)" % r)
q.check(body(B, "k", VersionId=v2) == b"version two", "v2 is still readable by id")

# Deleting the marker brings v2 back.
r = q.signed("DELETE", "/%s/k?versionId=%s" % (B, marker), u1)
q.check(r.status == 204 and r.headers.get("x-amz-version-id") == marker and
        r.headers.get("x-amz-delete-marker") == "true", "DELETE of the marker: 204, says it was one (%r)" % r)
q.check(body(B, "k") == b"version two", "v2 is the latest again")

# Deleting v2 by id makes v1 the latest; a deleted version is NoSuchVersion.
r = q.signed("DELETE", "/%s/k?versionId=%s" % (B, v2), u1)
q.check(r.status == 204 and r.headers.get("x-amz-version-id") == v2 and "x-amz-delete-marker" not in r.headers,
        "DELETE of v2 by id: 204 (%r)" % r)
q.check(body(B, "k") == b"version one", "v1 is the latest now")
q.check(error_of(lambda: c1.get_object(Bucket=B, Key="k", VersionId=v2))[:2] == (404, "NoSuchVersion"),
        "GET of the deleted v2: 404 NoSuchVersion")

# Only the owner gives a versionId.
r = q.signed("DELETE", "/%s/k?versionId=%s" % (B, v1), u2)
q.check(r.status == 403, "versionId from another user: 403 (%r)" % r)

# A versionId carrying a header is refused and never echoed.
for vid in ("%0D%0AX-Evil:%201", "xyz", "nullx"):
    raw = vid.replace("%0D%0A", "\r\n").replace("%20", " ")
    for method in ("GET", "DELETE"):
        r = q.signed(method, "/%s/k?versionId=%s" % (B, vid), u1, resource="/%s/k?versionId=%s" % (B, raw))
        q.check(r.status == 400 and r.code() == "InvalidArgument", "%s versionId %r: 400 (%r)" % (method, vid, r))
        q.check("x-evil" not in r.headers and "x-amz-version-id" not in r.headers, "%s %r: no header" % (method, vid))

# The null version rewritten later wins over the versioned ones (newer
# ctime), and a versioned one written after it wins again.
c1.put_bucket_versioning(Bucket=B, VersioningConfiguration={"Status": "Suspended"})
c1.put_object(Bucket=B, Key="k", Body=b"null again")
q.check(body(B, "k") == b"null again", "Suspended: the rewritten null version is the latest")
c1.put_bucket_versioning(Bucket=B, VersioningConfiguration={"Status": "Enabled"})
v3 = vid_of(c1.put_object(Bucket=B, Key="k", Body=b"version three"))
q.check(body(B, "k") == b"version three" and c1.head_object(Bucket=B, Key="k")["VersionId"] == v3,
        "Enabled again: the new version is the latest")

# Suspended: the marker takes the place of the null version.
S = "susb"
c1.put_bucket_versioning(Bucket=S, VersioningConfiguration={"Status": "Enabled"})
sv1 = vid_of(c1.put_object(Bucket=S, Key="s", Body=b"versioned"))
c1.put_bucket_versioning(Bucket=S, VersioningConfiguration={"Status": "Suspended"})
c1.put_object(Bucket=S, Key="s", Body=b"null")
q.check(body(S, "s") == b"null" and body(S, "s", VersionId="null") == b"null", "Suspended PUT: the null version")
r = q.signed("DELETE", "/%s/s" % S, u1)
q.check(r.status == 204 and r.headers.get("x-amz-version-id") == "null" and
        r.headers.get("x-amz-delete-marker") == "true", "Suspended DELETE: marker id null (%r)" % r)
st, code, hdrs = error_of(lambda: c1.get_object(Bucket=S, Key="s"))
q.check((st, code) == (404, "NoSuchKey") and hdrs.get("x-amz-version-id") == "null", "hidden by the null marker")
r = q.signed("GET", "/%s/s?versionId=null" % S, u1)
q.check(r.status == 405, "the null version is now the marker: 405 (%r)" % r)
q.check(body(S, "s", VersionId=sv1) == b"versioned", "the versioned object is kept")
r = q.signed("DELETE", "/%s/s?versionId=null" % S, u1)
q.check(r.status == 204 and r.headers.get("x-amz-delete-marker") == "true", "the null marker removed (%r)" % r)
q.check(body(S, "s") == b"versioned", "the versioned object is the latest again")
