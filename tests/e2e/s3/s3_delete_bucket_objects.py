# quarn-s3-env: --users 1 --gateways 2
"""DELETE Bucket with objects, versions and delete markers (boto3): any
name left in the bucket, a current object, only older versions or only a
delete marker, answers 409 BucketNotEmpty and the bucket stays whole; a
bucket deleted and re-created through a second gateway takes the next PUT
through the first."""
import botocore.exceptions

import quarn_s3 as q

u1 = q.user(1)
c1 = q.boto3_client(u1)
c1_gw2 = q.boto3_client(u1, port=q.PORT_GW2)
links1 = "/u/%s/b/" % u1["id"]


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def not_empty(bucket, what):
    stats = q.list_names("/s/")
    q.check(error_of(lambda: c1.delete_bucket(Bucket=bucket)) == (409, "BucketNotEmpty"), "%s: 409" % what)
    q.check(bucket in [b["Name"] for b in c1.list_buckets()["Buckets"]], "%s: still in GET Service" % what)
    q.check(q.list_names("/s/") == stats, "%s: statistics entry kept" % what)
    q.check(links1 + bucket in q.list_names(links1), "%s: owner link kept" % what)
    q.check(q.list_names("/tmp/") == [], "%s: no intent record left" % what)


# A current object.
c1.create_bucket(Bucket="objb")
c1.put_object(Bucket="objb", Key="k", Body=b"data")
not_empty("objb", "an object")
c1.delete_object(Bucket="objb", Key="k")
q.check(c1.delete_bucket(Bucket="objb")["ResponseMetadata"]["HTTPStatusCode"] == 204, "emptied: 204")

# Only older versions: the current one is a marker, then the marker goes.
c1.create_bucket(Bucket="verb")
c1.put_bucket_versioning(Bucket="verb", VersioningConfiguration={"Status": "Enabled"})
v1 = c1.put_object(Bucket="verb", Key="k", Body=b"one")["VersionId"]
marker = c1.delete_object(Bucket="verb", Key="k")["VersionId"]
not_empty("verb", "an old version and a marker")
c1.delete_object(Bucket="verb", Key="k", VersionId=marker)
not_empty("verb", "only an old version")
c1.delete_object(Bucket="verb", Key="k", VersionId=v1)
q.check(c1.delete_bucket(Bucket="verb")["ResponseMetadata"]["HTTPStatusCode"] == 204, "no versions left: 204")

# Only a delete marker.
c1.create_bucket(Bucket="markb")
c1.put_bucket_versioning(Bucket="markb", VersioningConfiguration={"Status": "Enabled"})
marker = c1.delete_object(Bucket="markb", Key="never")["VersionId"]
not_empty("markb", "only a delete marker")
c1.delete_object(Bucket="markb", Key="never", VersionId=marker)
q.check(c1.delete_bucket(Bucket="markb")["ResponseMetadata"]["HTTPStatusCode"] == 204, "marker gone: 204")

# Deleted and re-created through the second gateway between two PUTs
# through the first: the second PUT lands in the new bucket.
c1.create_bucket(Bucket="reb")
c1.put_object(Bucket="reb", Key="first", Body=b"1")
c1_gw2.delete_object(Bucket="reb", Key="first")
c1_gw2.delete_bucket(Bucket="reb")
c1_gw2.create_bucket(Bucket="reb")
c1.put_object(Bucket="reb", Key="second", Body=b"2")
keys = [o["Key"] for o in c1_gw2.list_objects(Bucket="reb").get("Contents", [])]
q.check(keys == ["second"], "the second PUT is in the new bucket: %r" % keys)
q.check(c1_gw2.get_object(Bucket="reb", Key="second")["Body"].read() == b"2", "and reads back")
