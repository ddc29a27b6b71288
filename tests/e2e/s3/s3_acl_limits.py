# quarn-s3-env: --users 101
# quarn-s3-env needs the test stack
"""How many grants an ACL holds: a bucket takes a document of 100 grants
(each user named) and refuses 101; an object whose stored header lines
take their whole room holds fewer, and an ACL that no longer fits beside
them is 400 MetadataTooLarge, the object and the gateway unharmed."""
import quarn_s3 as q

us = q.users()
u1 = us[0]
c1 = q.boto3_client(u1)
NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'
XSI = 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'


def user_grant(uid, perm="READ"):
    return ('<Grant><Grantee %s xsi:type="CanonicalUser"><ID>%s</ID></Grantee>'
            "<Permission>%s</Permission></Grant>" % (XSI, uid, perm))


def policy(grants):
    return ('<AccessControlPolicy %s><Owner><ID>%s</ID></Owner><AccessControlList>%s</AccessControlList>'
            "</AccessControlPolicy>" % (NS, u1["id"], "".join(grants))).encode()


def put_acl(path, body):
    # A bucket's resource ends with its slash.
    res = path + ("/" if path.count("/") == 1 else "") + "?acl"
    return q.signed("PUT", path + "?acl", u1, body=body, resource=res)


others = [u["id"] for u in us[1:]]
q.check(len(others) == 100, "100 other users")

c1.create_bucket(Bucket="many")
r = put_acl("/many", policy(user_grant(i) for i in others))
q.check(r.status == 200, "a bucket: 100 grants: 200 (%r)" % r)
acl = c1.get_bucket_acl(Bucket="many")
names = sorted(g["Grantee"].get("DisplayName") for g in acl["Grants"])
q.check(len(acl["Grants"]) == 100 and names == sorted("user%d" % n for n in range(2, 102)),
        "100 grants listed with their names")
r = put_acl("/many", policy([user_grant(i) for i in others] + [user_grant(u1["id"], "WRITE")]))
q.check(r.status == 400 and r.code() == "MalformedACLError", "101 grants: 400 (%r)" % r)
q.check(len(c1.get_bucket_acl(Bucket="many")["Grants"]) == 100, "unchanged")

# An object whose header lines fill their 2048 bytes leaves room for 95
# grants beside its record (the owner's own grant takes none).
c1.create_bucket(Bucket="objs")
value = "v" * 1985
c1.put_object(Bucket="objs", Key="fat", Body=b"data", ContentType="binary/octet-stream", Metadata={"k": value})
for n, status in [(95, 200), (96, 400), (99, 400)]:   # 99 and the owner: 100 Grant elements
    r = put_acl("/objs/fat", policy([user_grant(u1["id"], "FULL_CONTROL")] + [user_grant(i) for i in others[:n]]))
    q.check(r.status == status, "object with full lines, %d grants: %d (%r)" % (n, status, r))
    if status == 400:
        q.check(r.code() == "MetadataTooLarge", "%d grants: MetadataTooLarge" % n)
acl = c1.get_object_acl(Bucket="objs", Key="fat")
q.check(len(acl["Grants"]) == 96, "the 95 grants and the owner's stay: %d" % len(acl["Grants"]))
got = c1.get_object(Bucket="objs", Key="fat")
q.check(got["Body"].read() == b"data" and got["Metadata"] == {"k": value}, "the object and its lines intact")
q.check(c1.head_bucket(Bucket="objs")["ResponseMetadata"]["HTTPStatusCode"] == 200, "the gateway is up")
