# quarn-s3-env: --users 2
# quarn-s3-env needs the test stack
"""GET and PUT Bucket acl through nginx with boto3 (Signature V2), raw
requests and s3cmd: the default ACL, public-read, grants by id with their
display names looked up, policy documents, another owner, grants by e-mail
address resolved (an unknown one refused), READ_ACP / WRITE_ACP refused, a
missing bucket."""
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

# Grants by id: names looked up.
c1.create_bucket(Bucket="shared", GrantRead='id="%s"' % u2["id"], GrantWrite='id="%s"' % u2["id"])
got = grants(c1.get_bucket_acl(Bucket="shared"))
q.check(((u2["id"], "user2"), "READ") in got and ((u2["id"], "user2"), "WRITE") in got,
        "user2 shown with its name, READ and WRITE: %r" % got)
q.check(got.index(((u2["id"], "user2"), "READ")) < got.index(((u2["id"], "user2"), "WRITE")), "READ before WRITE")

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

# ---- PUT Bucket acl ----
NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'
XSI = 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'


def user_grant(uid, perm):
    return ('<Grant><Grantee %s xsi:type="CanonicalUser"><ID>%s</ID></Grantee>'
            "<Permission>%s</Permission></Grant>" % (XSI, uid, perm))


def policy(owner, grants):
    return ('<AccessControlPolicy %s><Owner><ID>%s</ID></Owner><AccessControlList>%s</AccessControlList>'
            "</AccessControlPolicy>" % (NS, owner, grants)).encode()


def put_acl(bucket, body, u=u1, amz=None):
    return q.signed("PUT", "/%s?acl" % bucket, u, body=body, resource="/%s/?acl" % bucket, amz=amz)


# A canned ACL by header: public-read adds AllUsers READ.
c1.put_bucket_acl(Bucket="plain", ACL="public-read")
q.check(grants(c1.get_bucket_acl(Bucket="plain")) == [(ALL_USERS, "READ"), ((u1["id"], "user1"), "FULL_CONTROL")],
        "put_bucket_acl public-read")
q.check(q.request("HEAD", "/plain").status == 200, "an unsigned HEAD now passes")

# A policy document (botocore sends AccessControlList before Owner).
c1.put_bucket_acl(Bucket="plain", AccessControlPolicy={
    "Owner": {"ID": u1["id"]},
    "Grants": [{"Grantee": {"Type": "CanonicalUser", "ID": u1["id"]}, "Permission": "FULL_CONTROL"},
               {"Grantee": {"Type": "CanonicalUser", "ID": u2["id"]}, "Permission": "READ_ACP"}]})
got = grants(c2.get_bucket_acl(Bucket="plain"))
q.check(got == [((u1["id"], "user1"), "FULL_CONTROL"), ((u2["id"], "user2"), "READ_ACP")],
        "policy document applied; user2 may read the ACL: %r" % got)

# Another owner in the document: 403 (that owner exists) or 400 (no such user); nothing changes.
before = grants(c1.get_bucket_acl(Bucket="plain"))
r = put_acl("plain", policy(u2["id"], user_grant(u2["id"], "FULL_CONTROL")))
q.check(r.status == 403 and r.code() == "AccessDenied", "another Owner ID: 403 (%r)" % r)
r = put_acl("plain", policy("00000000000000cd", ""))
q.check(r.status == 400 and r.code() == "InvalidArgument", "an Owner ID of no user: 400 (%r)" % r)
q.check(grants(c1.get_bucket_acl(Bucket="plain")) == before, "nothing changed")

# A grant to an id that names no user: 400 InvalidArgument, nothing changes
# (100 and 101 grants: s3_acl_limits.py).
r = put_acl("plain", policy(u1["id"], user_grant(u2["id"], "READ") + user_grant("00000000000000cd", "READ")))
q.check(r.status == 400 and r.code() == "InvalidArgument", "a grant to no user: 400 (%r)" % r)
q.check(grants(c1.get_bucket_acl(Bucket="plain")) == before, "nothing changed")

# Refusals: a DOCTYPE, not XML, the wrong root, headers beside a body, nothing given.
for body, what in [(b'<!DOCTYPE x [<!ENTITY e "x">]>' + policy(u1["id"], ""), "a DOCTYPE"),
                   (b"<AccessControlPolicy", "not well-formed"),
                   (b"<AccessControlList %s/>" % NS.encode(), "root AccessControlList")]:
    r = put_acl("plain", body)
    q.check(r.status == 400 and r.code() == "MalformedACLError", "%s: 400 MalformedACLError (%r)" % (what, r))
r = put_acl("plain", policy(u1["id"], ""), amz={"x-amz-acl": "private"})
q.check(r.status == 400 and r.code() == "UnexpectedContent", "header and body: 400 (%r)" % r)
r = put_acl("plain", b"")
q.check(r.status == 400, "no header and no body: 400 (%r)" % r)

# Pretty-printed, the owner's own grant folded into the owner's rights.
pretty = ('<?xml version="1.0"?>\n<AccessControlPolicy %s>\n  <Owner>\n    <ID>%s</ID>\n  </Owner>\n'
          "  <AccessControlList>\n    %s\n  </AccessControlList>\n</AccessControlPolicy>\n"
          % (NS, u1["id"], user_grant(u1["id"], "FULL_CONTROL"))).encode()
r = put_acl("plain", pretty)
q.check(r.status == 200, "pretty-printed document: 200 (%r)" % r)
q.check(grants(c1.get_bucket_acl(Bucket="plain")) == [((u1["id"], "user1"), "FULL_CONTROL")], "back to the owner only")

# WRITE_ACP: another user without it is refused.
q.check(error_of(lambda: c2.put_bucket_acl(Bucket="plain", ACL="public-read"))[0] == 403, "another user: 403")

# Grants by e-mail address are resolved to their users: by header, and in
# a document (botocore's own); an unknown address is 400 and changes nothing.
r = put_acl("plain", b"", amz={"x-amz-grant-read": 'emailAddress="%s"' % u2["email"],
                               "x-amz-grant-write-acp": 'emailAddress="%s",id="%s"' % (u2["email"], u2["id"])})
q.check(r.status == 200, "e-mail grants by header: 200 (%r)" % r)
got = grants(c1.get_bucket_acl(Bucket="plain"))
q.check(got == [((u2["id"], "user2"), "READ"), ((u2["id"], "user2"), "WRITE_ACP")],
        "one grant of user2 by address and by id, with its name: %r" % got)
c1.put_bucket_acl(Bucket="plain", AccessControlPolicy={
    "Owner": {"ID": u1["id"]},
    "Grants": [{"Grantee": {"Type": "AmazonCustomerByEmail", "EmailAddress": u2["email"]}, "Permission": "WRITE"},
               {"Grantee": {"Type": "Group", "URI": ALL_USERS}, "Permission": "READ"}]})
got = grants(c1.get_bucket_acl(Bucket="plain"))
q.check(got == [(ALL_USERS, "READ"), ((u2["id"], "user2"), "WRITE")], "document with an e-mail grantee: %r" % got)
before = got
for amz, body, what in [({"x-amz-grant-read": 'emailAddress="nobody@example.com"'}, b"", "by header"),
                        ({}, policy(u1["id"], '<Grant><Grantee %s xsi:type="AmazonCustomerByEmail"><EmailAddress>'
                                    "nobody@example.com</EmailAddress></Grantee><Permission>READ</Permission></Grant>"
                                    % XSI), "in a document"),
                        ({}, policy(u1["id"], '<Grant><Grantee %s xsi:type="AmazonCustomerByEmail"><EmailAddress>'
                                    "%s@example.com</EmailAddress></Grantee><Permission>READ</Permission></Grant>"
                                    % (XSI, "x" * 250)), "over 254 characters")]:
    r = put_acl("plain", body, amz=amz)
    q.check(r.status == 400 and r.code() == "UnresolvableGrantByEmailAddress", "unknown address %s: 400 (%r)" % (what, r))
q.check(grants(c1.get_bucket_acl(Bucket="plain")) == before, "nothing changed")
q.check(error_of(lambda: c1.put_bucket_acl(Bucket="nosuch", ACL="private")) == (404, "NoSuchBucket"), "missing: 404")

# s3cmd (Signature V2): setacl --acl-public.
import os, subprocess, tempfile  # noqa: E402
cfg = os.path.join(tempfile.mkdtemp(), "s3cfg")
with open(cfg, "w") as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\nhost_bucket = 127.0.0.1:%d\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], q.PORT, q.PORT))
out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "setacl", "--acl-public", "s3://plain"],
                     capture_output=True, text=True, timeout=120)
q.check(out.returncode == 0, "s3cmd setacl: %s %s" % (out.stdout, out.stderr))
q.check((ALL_USERS, "READ") in grants(c1.get_bucket_acl(Bucket="plain")), "s3cmd made it public")
