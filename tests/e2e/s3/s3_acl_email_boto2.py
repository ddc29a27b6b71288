# quarn-s3-env: --users 2
# python: /usr/bin/python3
"""python3-boto 2.49: add_email_grant on a bucket and on an object (a GET
of the ACL, then a PUT of the document with the e-mail grantee added): the
ACLs then show the user by id with its display name; an unknown address is
400 UnresolvableGrantByEmailAddress."""
import boto
import boto.exception
import boto.s3.connection

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
# A display name is the user's address up to its "@".
n1, n2 = u1["email"].split("@")[0], u2["email"].split("@")[0]


def conn_of(u):
    return boto.connect_s3(aws_access_key_id=u["access_key"], aws_secret_access_key=u["secret"],
                           host="127.0.0.1", port=q.PORT, is_secure=False,
                           calling_format=boto.s3.connection.OrdinaryCallingFormat())


def grants(policy):
    return sorted((g.id or g.uri, g.display_name or "", g.permission) for g in policy.acl.grants)


c1, c2 = conn_of(u1), conn_of(u2)
b = c1.create_bucket("mailacl")
k = b.new_key("obj")
k.set_contents_from_string("payload")

b.add_email_grant("READ", u2["email"])
got = grants(b.get_acl())
q.check(got == sorted([(u1["id"], n1, "FULL_CONTROL"), (u2["id"], n2, "READ")]),
        "bucket: user2 by address, shown by id and name: %r" % got)
q.check([x.name for x in c2.get_bucket("mailacl").list()] == ["obj"], "user2 lists the bucket")

k.add_email_grant("READ", u2["email"])
got = grants(k.get_acl())
q.check(got == sorted([(u1["id"], n1, "FULL_CONTROL"), (u2["id"], n2, "READ")]),
        "object: user2 by address: %r" % got)
q.check(c2.get_bucket("mailacl", validate=False).get_key("obj").get_contents_as_string() == b"payload",
        "user2 reads the object")

for target in (b, k):
    try:
        target.add_email_grant("WRITE", "nobody@example.com")
        q.check(False, "an unknown address was taken")
    except boto.exception.S3ResponseError as e:
        q.check(e.status == 400 and e.error_code == "UnresolvableGrantByEmailAddress", "unknown address: %r" % e)
q.check(len(b.get_acl().acl.grants) == 2 and len(k.get_acl().acl.grants) == 2, "nothing changed")
