# quarn-s3-env: --users 2
"""GET Bucket acl through nginx with boto3 (Signature V2) and raw requests:
the default ACL, public-read, a grant by id with its display name looked up,
a grant to an id that names no user, READ_ACP refused, a missing bucket."""
import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
ALL_USERS = "http://acs.amazonaws.com/groups/global/AllUsers"


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def grants(acl):
    out = []
    for g in acl["Grants"]:
        ge = g["Grantee"]
        who = ge.get("URI") or (ge.get("ID"), ge.get("DisplayName", ""))
        out.append((who, g["Permission"]))
    return out


c1.create_bucket(Bucket="plain")
acl = c1.get_bucket_acl(Bucket="plain")
q.check(acl["Owner"] == {"ID": u1["id"], "DisplayName": "user1"}, "owner and display name: %r" % acl["Owner"])
q.check(grants(acl) == [((u1["id"], "user1"), "FULL_CONTROL")], "a new bucket: one FULL_CONTROL grant: %r" % grants(acl))

c1.create_bucket(Bucket="pub", ACL="public-read")
q.check(grants(c1.get_bucket_acl(Bucket="pub")) == [(ALL_USERS, "READ"), ((u1["id"], "user1"), "FULL_CONTROL")],
        "public-read adds AllUsers READ")

# Grants by id: names looked up; an id of no user keeps an empty name.
ghost = "00000000000000ab"
c1.create_bucket(Bucket="shared", GrantRead='id="%s"' % u2["id"], GrantWrite='id="%s"' % u2["id"],
                 GrantReadACP='id="%s"' % ghost)
got = grants(c1.get_bucket_acl(Bucket="shared"))
q.check(((u2["id"], "user2"), "READ") in got and ((u2["id"], "user2"), "WRITE") in got,
        "user2 shown with its name, READ and WRITE: %r" % got)
q.check(got.index(((u2["id"], "user2"), "READ")) < got.index(((u2["id"], "user2"), "WRITE")), "READ before WRITE")
q.check(((ghost, ""), "READ_ACP") in got, "a grant to no user keeps an empty name: %r" % got)

# The document as sent: the declaration, the namespace, no white space.
r = q.signed("GET", "/plain?acl", u1, resource="/plain/?acl")
q.check(r.status == 200 and r.headers.get("content-type") == "application/xml", "raw GET acl: 200 xml (%r)" % r)
q.check(r.body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'),
        "document head: %r" % r.body[:120])
q.check(b"> <" not in r.body and b">\n<" not in r.body[40:], "no white space between elements")

# READ_ACP: another user is refused; a missing bucket is 404.
q.check(error_of(lambda: c2.get_bucket_acl(Bucket="plain")) == (403, "AccessDenied"), "another user: 403")
r = q.request("GET", "/pub?acl")
q.check(r.status == 403, "anonymous GET acl of a public-read bucket: 403 (READ is not READ_ACP) %r" % r)
q.check(error_of(lambda: c1.get_bucket_acl(Bucket="nosuch")) == (404, "NoSuchBucket"), "missing bucket: 404")
