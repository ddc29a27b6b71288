# quarn-s3-env: --users 3
# quarn-s3-env needs the test stack
"""GET and PUT Object acl through nginx with boto3 (Signature V2), raw
requests and s3cmd: the default ACL, a canned ACL that leaves the stored
headers alone, policy documents with grants by id and by e-mail address,
another owner, READ_ACP / WRITE_ACP, versions and delete markers, and a
multipart object whose ACL changed and which a later PUT still replaces
through the intent record that deletes its parts."""
import os
import subprocess
import tempfile

import botocore.exceptions

import quarn_s3 as q

u1, u2, u3 = q.user(1), q.user(2), q.user(3)
c1, c2, c3 = q.boto3_client(u1), q.boto3_client(u2), q.boto3_client(u3)
ALL_USERS = "http://acs.amazonaws.com/groups/global/AllUsers"
NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'
XSI = 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'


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


def policy(owner, body):
    return ('<AccessControlPolicy %s><Owner><ID>%s</ID></Owner><AccessControlList>%s</AccessControlList>'
            "</AccessControlPolicy>" % (NS, owner, body)).encode()


def email_grant(addr, perm):
    return ('<Grant><Grantee %s xsi:type="AmazonCustomerByEmail"><EmailAddress>%s</EmailAddress></Grantee>'
            "<Permission>%s</Permission></Grant>" % (XSI, addr, perm))


def put_acl(key, body=b"", u=u1, amz=None, bucket="objs"):
    return q.signed("PUT", "/%s/%s?acl" % (bucket, key), u, body=body, resource="/%s/%s?acl" % (bucket, key), amz=amz)


OWNER_ONLY = [((u1["id"], "user1"), "FULL_CONTROL")]

c1.create_bucket(Bucket="objs")
c1.put_object(Bucket="objs", Key="doc", Body=b"hello", ContentType="text/plain", Metadata={"color": "green"},
              CacheControl="no-cache")

# The default ACL: the owner, named by the part of its address before "@".
acl = c1.get_object_acl(Bucket="objs", Key="doc")
q.check(acl["Owner"] == {"ID": u1["id"], "DisplayName": "user1"}, "owner: %r" % acl["Owner"])
q.check(grants(acl) == OWNER_ONLY, "a new object: one FULL_CONTROL grant: %r" % grants(acl))
r = q.signed("GET", "/objs/doc?acl", u1, resource="/objs/doc?acl")
q.check(r.status == 200 and r.headers.get("content-type") == "application/xml", "raw GET acl: 200 xml (%r)" % r)
q.check(r.body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'),
        "document head: %r" % r.body[:120])
q.check("x-amz-version-id" not in r.headers, "no version header on a never-versioned bucket")

# A canned ACL by header: readable without a signature, stored headers kept.
q.check(q.request("GET", "/objs/doc").status == 403, "anonymous GET before: 403")
c1.put_object_acl(Bucket="objs", Key="doc", ACL="public-read")
r = q.request("GET", "/objs/doc")
q.check(r.status == 200 and r.body == b"hello", "anonymous GET after public-read: 200 (%r)" % r)
q.check(r.headers.get("content-type") == "text/plain" and r.headers.get("x-amz-meta-color") == "green" and
        r.headers.get("cache-control") == "no-cache", "content type and metadata kept: %r" % r.headers)
q.check(grants(c1.get_object_acl(Bucket="objs", Key="doc")) == [(ALL_USERS, "READ")] + OWNER_ONLY,
        "public-read adds AllUsers READ")
q.check(q.request("GET", "/objs/doc?acl").status == 403, "anonymous GET acl: 403 (READ is not READ_ACP)")

# READ_ACP and WRITE_ACP of another user.
q.check(error_of(lambda: c3.get_object_acl(Bucket="objs", Key="doc")) == (403, "AccessDenied"), "READ_ACP: 403")
q.check(error_of(lambda: c3.put_object_acl(Bucket="objs", Key="doc", ACL="private")) == (403, "AccessDenied"),
        "WRITE_ACP: 403")

# A policy document: a grant by id, one by address, the owner's own grant
# folded into the owner's rights; user2 may then read the object and its ACL.
c1.put_object_acl(Bucket="objs", Key="doc", AccessControlPolicy={
    "Owner": {"ID": u1["id"]},
    "Grants": [{"Grantee": {"Type": "CanonicalUser", "ID": u1["id"]}, "Permission": "FULL_CONTROL"},
               {"Grantee": {"Type": "CanonicalUser", "ID": u2["id"]}, "Permission": "READ"},
               {"Grantee": {"Type": "AmazonCustomerByEmail", "EmailAddress": u2["email"]}, "Permission": "READ_ACP"},
               {"Grantee": {"Type": "AmazonCustomerByEmail", "EmailAddress": u3["email"]}, "Permission": "WRITE_ACP"}]})
want = OWNER_ONLY + [((u2["id"], "user2"), "READ"), ((u2["id"], "user2"), "READ_ACP"),
                     ((u3["id"], "user3"), "WRITE_ACP")]
got = grants(c2.get_object_acl(Bucket="objs", Key="doc"))
q.check(sorted(got) == sorted(want) and got[0] == OWNER_ONLY[0], "grants by id and address with names: %r" % got)
q.check(c2.get_object(Bucket="objs", Key="doc")["Body"].read() == b"hello", "user2 reads the object")
q.check(q.request("GET", "/objs/doc").status == 403, "no longer public")
head = c1.head_object(Bucket="objs", Key="doc")
q.check(head["ContentType"] == "text/plain" and head["Metadata"] == {"color": "green"}, "metadata kept: %r" % head)

# Refusals change nothing: another owner (403), an unknown address or id
# (400), a grant header beside a body (400).
before = grants(c1.get_object_acl(Bucket="objs", Key="doc"))
for body, amz, status, code, what in [
        (policy(u2["id"], ""), None, 403, "AccessDenied", "another Owner ID"),
        (policy(u1["id"], email_grant("nobody@example.com", "READ")), None, 400, "UnresolvableGrantByEmailAddress",
         "unknown address"),
        (b"", {"x-amz-grant-read": 'emailAddress="nobody@example.com"'}, 400, "UnresolvableGrantByEmailAddress",
         "unknown address by header"),
        (b"", {"x-amz-grant-read": 'id="00000000000000cd"'}, 400, "InvalidArgument", "an id of no user"),
        (policy(u1["id"], ""), {"x-amz-acl": "private"}, 400, "UnexpectedContent", "header and body"),
        (b"<AccessControlPolicy", None, 400, "MalformedACLError", "not well-formed")]:
    r = put_acl("doc", body, amz=amz)
    q.check(r.status == status and r.code() == code, "%s: %d %s (%r)" % (what, status, code, r))
q.check(grants(c1.get_object_acl(Bucket="objs", Key="doc")) == before, "nothing changed")
# user3 holds WRITE_ACP now: it may set the ACL, but not give the object away.
r = put_acl("doc", policy(u3["id"], ""), u=u3)
q.check(r.status == 403 and r.code() == "AccessDenied", "user3 naming itself owner: 403 (%r)" % r)
c3.put_object_acl(Bucket="objs", Key="doc", ACL="private")
q.check(grants(c1.get_object_acl(Bucket="objs", Key="doc")) == OWNER_ONLY, "user3 with WRITE_ACP made it private")

# Missing key, bucket.
q.check(error_of(lambda: c1.get_object_acl(Bucket="objs", Key="nosuch")) == (404, "NoSuchKey"), "missing key: 404")
q.check(error_of(lambda: c1.put_object_acl(Bucket="objs", Key="nosuch", ACL="private")) == (404, "NoSuchKey"),
        "PUT acl of a missing key: 404")
q.check(error_of(lambda: c1.get_object_acl(Bucket="nosuch", Key="doc")) == (404, "NoSuchBucket"), "missing bucket")

# An object another user wrote into the bucket: its owner sets
# bucket-owner-full-control, which grants the bucket's owner.
c1.put_bucket_acl(Bucket="objs", GrantWrite='id="%s"' % u2["id"], GrantFullControl='id="%s"' % u1["id"])
c2.put_object(Bucket="objs", Key="theirs", Body=b"x")
c2.put_object_acl(Bucket="objs", Key="theirs", ACL="bucket-owner-full-control")
acl = c2.get_object_acl(Bucket="objs", Key="theirs")
q.check(acl["Owner"]["ID"] == u2["id"] and grants(acl) == [((u2["id"], "user2"), "FULL_CONTROL"),
                                                         ((u1["id"], "user1"), "FULL_CONTROL")],
        "bucket-owner-full-control: %r" % grants(acl))

# s3cmd (Signature V2): setacl --acl-public on an object.
cfg = os.path.join(tempfile.mkdtemp(), "s3cfg")
with open(cfg, "w") as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = 127.0.0.1:%d\nhost_bucket = 127.0.0.1:%d\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], q.PORT, q.PORT))
out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "setacl", "--acl-public", "s3://objs/doc"],
                     capture_output=True, text=True, timeout=120)
q.check(out.returncode == 0, "s3cmd setacl: %s %s" % (out.stdout, out.stderr))
r = q.request("GET", "/objs/doc")
q.check(r.status == 200 and r.body == b"hello" and r.headers.get("x-amz-meta-color") == "green",
        "s3cmd made it public, metadata kept (%r)" % r)

# ---- versions ----
c1.create_bucket(Bucket="vers")
c1.put_bucket_versioning(Bucket="vers", VersioningConfiguration={"Status": "Enabled"})
v1 = c1.put_object(Bucket="vers", Key="k", Body=b"one")["VersionId"]
v2 = c1.put_object(Bucket="vers", Key="k", Body=b"two")["VersionId"]
r = c1.put_object_acl(Bucket="vers", Key="k", VersionId=v1, ACL="public-read")
q.check(r["ResponseMetadata"]["HTTPHeaders"].get("x-amz-version-id") == v1, "PUT acl answers the version: %r" % r)
q.check(q.request("GET", "/vers/k?versionId=%s" % v1).status == 200, "the old version is public")
q.check(q.request("GET", "/vers/k").status == 403, "the latest is not")
acl = c1.get_object_acl(Bucket="vers", Key="k", VersionId=v1)
q.check(acl["ResponseMetadata"]["HTTPHeaders"].get("x-amz-version-id") == v1 and (ALL_USERS, "READ") in grants(acl),
        "GET acl of the old version")
acl = c1.get_object_acl(Bucket="vers", Key="k")
q.check(acl["ResponseMetadata"]["HTTPHeaders"].get("x-amz-version-id") == v2 and grants(acl) == OWNER_ONLY,
        "GET acl of the latest version")
vs = c1.list_object_versions(Bucket="vers")["Versions"]
q.check(sorted(v["VersionId"] for v in vs) == sorted([v1, v2]), "both versions still list: %r" % vs)
q.check(c1.get_object(Bucket="vers", Key="k", VersionId=v1)["Body"].read() == b"one", "old version intact")
# A delete marker has no ACL.
dm = c1.delete_object(Bucket="vers", Key="k")["VersionId"]
q.check(error_of(lambda: c1.get_object_acl(Bucket="vers", Key="k")) == (404, "NoSuchKey"), "delete marker: 404")
q.check(error_of(lambda: c1.put_object_acl(Bucket="vers", Key="k", VersionId=dm, ACL="private"))[0] == 405,
        "the delete marker by its id: 405")
q.check(error_of(lambda: c1.get_object_acl(Bucket="vers", Key="k", VersionId="0123456789ABCDEF")) ==
        (404, "NoSuchVersion"), "a version that does not exist: 404 NoSuchVersion")

# ---- multipart objects ----
PART = 5 * 1024 * 1024


def multipart(bucket, key, tail):
    up = c1.create_multipart_upload(Bucket=bucket, Key=key, Metadata={"kind": "mp"})
    e1 = c1.upload_part(Bucket=bucket, Key=key, UploadId=up["UploadId"], PartNumber=1, Body=b"a" * PART)["ETag"]
    e2 = c1.upload_part(Bucket=bucket, Key=key, UploadId=up["UploadId"], PartNumber=2, Body=tail)["ETag"]
    r = c1.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=up["UploadId"], MultipartUpload={
        "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
    return up["UploadId"], r


def parts_of(bucket, key, upload_id):
    return q.list_names("/m/%s/p/%s%s/" % (bucket, key, upload_id[:16]))


uid, _ = multipart("objs", "big", b"tail")
q.check(len(parts_of("objs", "big", uid)) == 2, "the multipart object's two parts")
c1.put_object_acl(Bucket="objs", Key="big", ACL="public-read")
r = q.request("GET", "/objs/big")
q.check(r.status == 200 and len(r.body) == PART + 4 and r.body.endswith(b"tail") and
        r.headers.get("x-amz-meta-kind") == "mp" and r.headers.get("etag", "").endswith('-2"'),
        "public multipart object read whole, metadata and ETag kept (%d bytes)" % len(r.body))
q.check([o["Key"] for o in c1.list_objects(Bucket="objs")["Contents"]] == ["big", "doc", "theirs"], "still lists")
# A PUT over it still replaces it through an intent record, rolled
# forward as soon as the PUT ends: the parts go, then the record.
q.check(q.list_names("/tmp/") == [], "no intent record before")
c1.put_object(Bucket="objs", Key="big", Body=b"small now")
q.check(c1.get_object(Bucket="objs", Key="big")["Body"].read() == b"small now", "replaced")
q.wait_until(lambda: (q.list_names("/tmp/"), parts_of("objs", "big", uid)), lambda v: v == ([], []), 60,
             "the replacement's intent record and the old parts gone")

# A multipart object as an old version: its ACL changes, both versions list.
uid2, done = multipart("vers", "mp", b"end")
mv = done["VersionId"]
c1.put_object(Bucket="vers", Key="mp", Body=b"newer")
c1.put_object_acl(Bucket="vers", Key="mp", VersionId=mv, ACL="public-read")
r = q.request("GET", "/vers/mp?versionId=%s" % mv)
q.check(r.status == 200 and len(r.body) == PART + 3, "the old multipart version is public (%d)" % len(r.body))
vs = [v["VersionId"] for v in c1.list_object_versions(Bucket="vers", Prefix="mp")["Versions"]]
q.check(len(vs) == 2 and mv in vs, "both versions list: %r" % vs)
q.check(len(parts_of("vers", "mp", uid2)) == 2, "its parts stay")
