# quarn-s3-env: --users 3
"""Grants by e-mail address at PUT Bucket: a known address is resolved to
its user, who may then read the bucket; an unknown address is 400
UnresolvableGrantByEmailAddress and nothing is made; a grant by an unknown
user id is 400 InvalidArgument."""
import botocore.exceptions

import quarn_s3 as q

u1, u2, u3 = q.user(1), q.user(2), q.user(3)
c1, c2, c3 = q.boto3_client(u1), q.boto3_client(u2), q.boto3_client(u3)


def status_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"]
    return 200


r = c1.create_bucket(Bucket="mailb", GrantRead='emailAddress="%s"' % u2["email"])
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "known address: 200")
q.check(status_of(lambda: c2.head_bucket(Bucket="mailb")) == 200, "the granted user reads it")
q.check(status_of(lambda: c3.head_bucket(Bucket="mailb")) == 403, "another user does not")

# The same user by id and by address, and two addresses: all resolve.
r = c1.create_bucket(Bucket="mixb", GrantRead='id="%s",emailAddress="%s"' % (u2["id"], u2["email"]),
                     GrantWrite='emailAddress="%s"' % u3["email"])
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 200, "id and e-mail grants: 200")
q.check(status_of(lambda: c2.head_bucket(Bucket="mixb")) == 200, "user 2 reads it")
q.check(status_of(lambda: c3.head_bucket(Bucket="mixb")) == 403, "user 3 may write, not read")

r = q.signed("PUT", "/nomailb", u1, amz={"x-amz-grant-read": 'emailAddress="nobody@example.com"'})
q.check(r.status == 400 and r.code() == "UnresolvableGrantByEmailAddress", "unknown address: %r" % r)
q.check(status_of(lambda: c1.head_bucket(Bucket="nomailb")) == 404, "nothing was made")

r = q.signed("PUT", "/noidb", u1, amz={"x-amz-grant-read": 'id="0123456789abcdef"'})
q.check(r.status == 400 and r.code() == "InvalidArgument", "unknown id: %r" % r)
q.check(status_of(lambda: c1.head_bucket(Bucket="noidb")) == 404, "nothing was made")
q.check(sorted(b["Name"] for b in c1.list_buckets()["Buckets"]) == ["mailb", "mixb"], "user 1's buckets")

# An unknown canned ACL makes no bucket (400 InvalidArgument).
r = q.signed("PUT", "/bogusb", u1, amz={"x-amz-acl": "bogus"})
q.check(r.status == 400 and r.code() == "InvalidArgument", "unknown canned ACL: %r" % r)
q.check(status_of(lambda: c1.head_bucket(Bucket="bogusb")) == 404, "nothing was made")

# A grant header naming the owner: the owner's FULL_CONTROL is listed once,
# at creation and after PUT ?acl, for the bucket and for an object.
c1.create_bucket(Bucket="ownb", GrantFullControl='id="%s"' % u1["id"], GrantRead='id="%s"' % u2["id"])


def grants_of(acl):
    return sorted((g["Grantee"].get("ID", g["Grantee"].get("URI")), g["Permission"]) for g in acl["Grants"])


want = sorted([(u1["id"], "FULL_CONTROL"), (u2["id"], "READ")])
q.check(grants_of(c1.get_bucket_acl(Bucket="ownb")) == want, "each grant once: %r" % c1.get_bucket_acl(Bucket="ownb")["Grants"])
c1.put_bucket_acl(Bucket="ownb", GrantFullControl='id="%s"' % u1["id"], GrantRead='id="%s"' % u2["id"])
q.check(grants_of(c1.get_bucket_acl(Bucket="ownb")) == want, "each grant once after PUT ?acl")
c1.put_object(Bucket="ownb", Key="o", Body=b"o", GrantFullControl='id="%s"' % u1["id"])
q.check(grants_of(c1.get_object_acl(Bucket="ownb", Key="o")) == [(u1["id"], "FULL_CONTROL")],
        "an object's owner once: %r" % c1.get_object_acl(Bucket="ownb", Key="o")["Grants"])
