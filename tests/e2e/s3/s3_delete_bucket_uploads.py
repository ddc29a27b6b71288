# quarn-s3-env: --users 1
# quarn-s3-env needs the test stack
"""DELETE Bucket with pending multipart uploads (boto3): 204, and every
upload record and part record of the bucket goes, one upload after
another (uploads with parts, without parts, two of one key, a key that
holds the other's key and id as its prefix); an upload left from an
earlier bucket of the same name is not this bucket's and stays; a
multipart object's DELETE leaves its intent record under "/tmp/"."""
import os
import subprocess

import botocore.exceptions

import quarn_s3 as q

u1 = q.user(1)
c = q.boto3_client(u1)
tool = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def initiate(bucket, key, parts):
    uid = c.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    for n in range(1, parts + 1):
        c.upload_part(Bucket=bucket, Key=key, UploadId=uid, PartNumber=n, Body=b"%s part %d" % (key.encode(), n))
    return uid


def part_names(bucket, key, uid):
    return q.list_names("/m/%s/p/%s%s/" % (bucket, key, uid[:16]))


def upload_names(bucket):
    return q.list_names("/m/%s/u/" % bucket)


def intent_names():
    # "/tmp/<clock>/<operation>/<bucket>": the listing stops at each "/".
    return [name for t in q.list_names("/tmp/") for op in q.list_names(t + "/") for name in q.list_names(op + "/")]


# ---- two (and more) pending uploads go with the bucket -------------------------------------------
c.create_bucket(Bucket="dbu")
ups = [("a", initiate("dbu", "a", 2)), ("a", initiate("dbu", "a", 1)), ("dir/b", initiate("dbu", "dir/b", 3)),
       ("none", initiate("dbu", "none", 0))]
# A key made of another upload's key and id prefix: its parts share the
# first one's part directory as a prefix.
ups.append((ups[0][0] + ups[0][1][:16] + "/x", initiate("dbu", ups[0][0] + ups[0][1][:16] + "/x", 2)))
q.check(len(upload_names("dbu")) == len(ups), "upload records before: %r" % upload_names("dbu"))
for key, uid in ups:
    q.check(len(part_names("dbu", key, uid)) >= 1 or key == "none", "parts of %s before" % key)
r = c.delete_bucket(Bucket="dbu")
q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 204, "DELETE Bucket with pending uploads: 204")
q.check(error_of(lambda: c.head_bucket(Bucket="dbu"))[0] == 404, "the bucket is gone")
q.check(upload_names("dbu") == [], "no upload record left: %r" % upload_names("dbu"))
q.check(q.list_names("/m/dbu/p/") == [], "no part record left: %r" % q.list_names("/m/dbu/p/"))
for key, uid in ups:
    q.check(part_names("dbu", key, uid) == [], "no part of %s left" % key)
q.check(q.list_names("/tmp/") == [], "no intent record left")

# The same name again: a new, empty bucket whose uploads list nothing.
c.create_bucket(Bucket="dbu")
q.check(c.list_multipart_uploads(Bucket="dbu").get("Uploads", []) == [], "a new bucket of the name has no upload")
q.check(c.delete_bucket(Bucket="dbu")["ResponseMetadata"]["HTTPStatusCode"] == 204, "and deletes at once")

# ---- an upload of an earlier bucket of the name is not this bucket's ----------------------------
# The bucket record is removed behind the gateway's back, as a deletion that
# stopped right after it would leave it; the upload made before stays.
c.create_bucket(Bucket="dbold")
old_uid = initiate("dbold", "old", 2)
q.check(subprocess.run([tool, "rm", "/b/dbold/"], capture_output=True).returncode == 0, "bucket record removed")
c.create_bucket(Bucket="dbold")
new_uid = initiate("dbold", "new", 1)
q.check(len(upload_names("dbold")) == 2, "an old and a new upload: %r" % upload_names("dbold"))
q.check(c.delete_bucket(Bucket="dbold")["ResponseMetadata"]["HTTPStatusCode"] == 204, "DELETE Bucket: 204")
q.check(upload_names("dbold") == ["/m/dbold/u/old" + old_uid[:16]], "only the old upload stays: %r"
        % upload_names("dbold"))
q.check(len(part_names("dbold", "old", old_uid)) == 2, "with its parts")
q.check(part_names("dbold", "new", new_uid) == [], "the new upload's parts are gone")

# ---- DELETE of a multipart object: gone at once, its parts right after the request --------------
c.create_bucket(Bucket="dbobj")
uid = c.create_multipart_upload(Bucket="dbobj", Key="mp")["UploadId"]
e1 = c.upload_part(Bucket="dbobj", Key="mp", UploadId=uid, PartNumber=1, Body=b"x" * (5 * 1024 * 1024))["ETag"]
e2 = c.upload_part(Bucket="dbobj", Key="mp", UploadId=uid, PartNumber=2, Body=b"tail")["ETag"]
c.complete_multipart_upload(Bucket="dbobj", Key="mp", UploadId=uid,
                            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
q.check(q.list_names("/tmp/") == [], "no intent record before")
q.check(c.delete_object(Bucket="dbobj", Key="mp")["ResponseMetadata"]["HTTPStatusCode"] == 204, "DELETE: 204")
q.check(error_of(lambda: c.head_object(Bucket="dbobj", Key="mp"))[0] == 404, "the object is gone")
# Its intent record is rolled forward as soon as the DELETE ends: the
# parts go, then the record.
q.wait_until(lambda: (intent_names(), part_names("dbobj", "mp", uid)), lambda v: v == ([], []), 60,
             "its parts and intent record gone after the DELETE")
