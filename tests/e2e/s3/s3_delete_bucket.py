# quarn-s3-env: --users 2 --gateways 2
"""DELETE Bucket through nginx with boto3 (Signature V2): an empty bucket
goes with its owner link and statistics entry (204); another user,
anonymous and a missing bucket are refused; a bucket holding a name is
409 BucketNotEmpty and stays whole; a bucket cached by one gateway and
changed through a second is deleted through the first."""
import os
import tempfile

import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
c1_gw2 = q.boto3_client(u1, port=q.PORT_GW2)
links1 = "/u/%s/b/" % u1["id"]


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def status_of(fn):
    return error_of(fn)[0]


stats_before = q.list_names("/s/")

# An empty bucket: 204, and the record, the link and the statistics entry go.
c1.create_bucket(Bucket="delb")
q.check(len(q.list_names("/s/")) == len(stats_before) + 1, "the bucket's statistics entry exists")
q.check(q.list_names(links1) == [links1 + "delb"], "its owner link exists")
r = c1.delete_bucket(Bucket="delb")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 204, "empty bucket: 204")
q.check(status_of(lambda: c1.head_bucket(Bucket="delb")) == 404, "gone: HEAD 404")
q.check(c1.list_buckets()["Buckets"] == [], "not in GET Service")
q.check(q.list_names(links1) == [], "no owner link left")
q.check(q.list_names("/s/") == stats_before, "no statistics entry left")
q.check(q.list_names("/tmp/") == [], "no intent record left")
q.check(error_of(lambda: c1.delete_bucket(Bucket="delb")) == (404, "NoSuchBucket"), "again: 404")

# Only the owner deletes.
c1.create_bucket(Bucket="keepb")
q.check(error_of(lambda: c2.delete_bucket(Bucket="keepb")) == (403, "AccessDenied"), "another user: 403")
r = q.request("DELETE", "/keepb")
q.check(r.status == 403, "anonymous: 403 (%r)" % r)
q.check(status_of(lambda: c1.head_bucket(Bucket="keepb")) == 200, "still there")

# A bucket holding a name: 409, nothing of it removed.
with tempfile.NamedTemporaryFile(delete=False) as f:
    f.write(b"x" * 10)
tool = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
q.check(os.spawnv(os.P_WAIT, tool, [tool, "put", "/b/keepb/obj", f.name]) == 0, "a name put into the bucket")
os.unlink(f.name)
stats = q.list_names("/s/")
q.check(error_of(lambda: c1.delete_bucket(Bucket="keepb")) == (409, "BucketNotEmpty"), "not empty: 409")
q.check([b["Name"] for b in c1.list_buckets()["Buckets"]] == ["keepb"], "still in GET Service")
q.check(q.list_names("/s/") == stats, "its statistics entry kept")
q.check(q.list_names(links1) == [links1 + "keepb"], "its owner link kept")
q.check(q.list_names("/tmp/") == [], "no intent record left")
q.check(os.spawnv(os.P_WAIT, tool, [tool, "rm", "/b/keepb/obj"]) == 0, "the name removed")
q.check(c1.delete_bucket(Bucket="keepb")["ResponseMetadata"]["HTTPStatusCode"] == 204, "then 204")

# Cached by the first gateway, changed through the second: the first's
# delete meets another epoch, reads the record again and deletes it.
c1.create_bucket(Bucket="cacheb")
q.check(status_of(lambda: c1.head_bucket(Bucket="cacheb")) == 200, "HEAD through the first gateway caches it")
c1_gw2.put_bucket_versioning(Bucket="cacheb", VersioningConfiguration={"Status": "Enabled"})
q.check(c1_gw2.get_bucket_versioning(Bucket="cacheb").get("Status") == "Enabled", "changed through the second")
r = c1.delete_bucket(Bucket="cacheb")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 204, "delete through the first: 204")
q.check(status_of(lambda: c1_gw2.head_bucket(Bucket="cacheb")) == 404, "gone for the second gateway")
q.check(status_of(lambda: c1.head_bucket(Bucket="cacheb")) == 404, "gone for the first gateway")
q.check(q.list_names(links1) == [], "no owner link left")
q.check(q.list_names("/s/") == stats_before, "no statistics entry left")

# Deleted through the second while the first holds it: to the first, a
# deletion that met a concurrent one (204); a new bucket of the same name by
# another user is read from storage and refused.
c1.create_bucket(Bucket="twiceb")
q.check(status_of(lambda: c1.head_bucket(Bucket="twiceb")) == 200, "cached by the first")
c1_gw2.delete_bucket(Bucket="twiceb")
got = error_of(lambda: c1.delete_bucket(Bucket="twiceb"))
q.check(got == (200, ""), "first gateway: done (%r)" % (got,))
c2.create_bucket(Bucket="twiceb")
q.check(error_of(lambda: c1.delete_bucket(Bucket="twiceb")) == (403, "AccessDenied"), "another user's new bucket: 403")
q.check(status_of(lambda: c2.head_bucket(Bucket="twiceb")) == 200, "the new bucket stays")
q.check(q.list_names("/tmp/") == [], "no intent record left")
