# quarn-s3-env: --users 3 --gateways 2
"""PUT Bucket acl through a gateway whose cached bucket record is stale
(another gateway changed it): the conditional update fails, the chain runs
again from the bucket query, and the grant headers are read again whole,
every grant of a header with several kept. Through either gateway the
result is the same ACL."""
import quarn_s3 as q

u1, u2, u3 = q.user(1), q.user(2), q.user(3)
gw1, gw2 = q.boto3_client(u1), q.boto3_client(u1, port=q.PORT_GW2)


def grants(acl):
    return sorted((g["Grantee"].get("URI") or g["Grantee"].get("ID"), g["Permission"]) for g in acl["Grants"])


gw1.create_bucket(Bucket="shared")
for i in range(5):
    gw1.get_bucket_acl(Bucket="shared")           # gateway 1 caches the record
    gw2.put_bucket_acl(Bucket="shared", ACL="public-read" if i % 2 else "private")   # and it changes
    r = q.signed("PUT", "/shared?acl", u1, resource="/shared/?acl",
                 amz={"x-amz-grant-read": 'id="%s",id="%s"' % (u2["id"], u3["id"])})
    q.check(r.status == 200, "PUT acl through the stale gateway: 200 (%r)" % r)
    want = sorted([(u2["id"], "READ"), (u3["id"], "READ")])
    for name, c in (("gateway 1", gw1), ("gateway 2", gw2)):
        got = grants(c.get_bucket_acl(Bucket="shared"))
        q.check(got == want, "round %d, %s: both grants of the header: %r" % (i, name, got))
