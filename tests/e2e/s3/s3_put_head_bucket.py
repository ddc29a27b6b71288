# quarn-s3-env: --users 2
"""PUT Bucket and HEAD Bucket through nginx with boto3 (Signature V2) and
signed raw requests: create, create again by the owner, by another user
and anonymously; a location body; a canned ACL; HEAD by the
owner, by another user, anonymously and of a missing bucket."""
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


r = c1.create_bucket(Bucket="newb")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "create answers 200")
q.check(r.get("Location") == "/newb", "Location names the bucket: %r" % r.get("Location"))
q.check([b["Name"] for b in c1.list_buckets()["Buckets"]] == ["newb"], "the owner lists it")

r = c1.create_bucket(Bucket="newb")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "the owner creates it again: 200")
q.check([b["Name"] for b in c1.list_buckets()["Buckets"]] == ["newb"], "still one bucket")

q.check(error_of(lambda: c2.create_bucket(Bucket="newb")) == (409, "BucketAlreadyExists"),
        "another user: 409 BucketAlreadyExists")
q.check(c2.list_buckets()["Buckets"] == [], "the other user has no bucket")

r = q.request("PUT", "/anonb")
q.check(r.status == 403 and r.code() == "AccessDenied", "anonymous create: 403 (%r)" % r)
q.check(error_of(lambda: c1.head_bucket(Bucket="anonb"))[0] == 404, "nothing was made anonymously")

# HEAD: the owner, another user, anonymous, a missing bucket.
q.check(c1.head_bucket(Bucket="newb")["ResponseMetadata"]["HTTPStatusCode"] == 200, "HEAD by the owner: 200")
q.check(error_of(lambda: c2.head_bucket(Bucket="newb"))[0] == 403, "HEAD by another user of a private bucket: 403")
r = q.request("HEAD", "/newb")
q.check(r.status == 403 and r.body == b"", "anonymous HEAD of a private bucket: 403, no body")
q.check(error_of(lambda: c1.head_bucket(Bucket="missing"))[0] == 404, "HEAD of a missing bucket: 404")

# A canned ACL at create: public-read lets anyone HEAD.
c2.create_bucket(Bucket="pubb", ACL="public-read")
q.check(q.request("HEAD", "/pubb").status == 200, "unsigned HEAD of a public-read bucket: 200")
q.check(c1.head_bucket(Bucket="pubb")["ResponseMetadata"]["HTTPStatusCode"] == 200, "another user may HEAD it")

# A location document is read and has no effect.
conf = (b'<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
        b"<LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>")
r = q.signed("PUT", "/locb", u1, body=conf)
q.check(r.status == 200 and r.headers.get("location") == "/locb", "create with a location body: 200 (%r)" % r)
q.check(c1.head_bucket(Bucket="locb")["ResponseMetadata"]["HTTPStatusCode"] == 200, "it exists")

q.check(sorted(b["Name"] for b in c1.list_buckets()["Buckets"]) == ["locb", "newb"], "user 1's buckets")
