# quarn-s3-env: --users 1
"""quarn-s3-admin delete-bucket of a bucket that holds objects made by
multipart uploads (one of them versioned): the parts of the completed
uploads go with the bucket, and the object servers count nothing more to
the bucket's statistics id (its usage is back at zero).

The bucket's statistics id is found through its statistics entry, the name
"/s/" + its 8 bytes in memory order that appears when the bucket is made."""
import os
import subprocess

import quarn_s3 as q

ADMIN = os.path.join(os.environ["QUARN_BUILD_DIR"], "s3admin", "quarn-s3-admin")
TOOL = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
MIB = 1 << 20


def admin(*args):
    r = subprocess.run([ADMIN, *args], capture_output=True, text=True, timeout=120)
    q.check(r.returncode == 0, "quarn-s3-admin %s exits 0 (%d: %s %s)" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def usage(stat_id):
    r = subprocess.run([TOOL, "stat", "%x" % stat_id], capture_output=True, text=True, timeout=150)
    q.check(r.returncode == 0, "quarn-test-client stat: %d %s" % (r.returncode, r.stderr))
    return int(r.stdout.split()[1])


def multipart(s3, key, sizes):
    up = s3.create_multipart_upload(Bucket="mpbucket", Key=key)
    parts = []
    for n, size in enumerate(sizes, 1):
        r = s3.upload_part(Bucket="mpbucket", Key=key, UploadId=up["UploadId"], PartNumber=n, Body=bytes([n]) * size)
        parts.append({"PartNumber": n, "ETag": r["ETag"]})
    s3.complete_multipart_upload(Bucket="mpbucket", Key=key, UploadId=up["UploadId"], MultipartUpload={"Parts": parts})


s3 = q.boto3_client(q.user(1))
before = set(q.list_names("/s/"))
s3.create_bucket(Bucket="mpbucket")
made = [n for n in q.list_names("/s/") if n not in before]
q.check(len(made) == 1, "one statistics entry made with the bucket: %r" % made)
stat_id = int.from_bytes(bytes.fromhex(made[0][len("/s/"):]), "little")

multipart(s3, "one", [5 * MIB, 1000])
multipart(s3, "dir/two", [5 * MIB, 5 * MIB, 10])
s3.put_object(Bucket="mpbucket", Key="plain", Body=b"p" * 100)
s3.put_bucket_versioning(Bucket="mpbucket", VersioningConfiguration={"Status": "Enabled"})
multipart(s3, "versioned", [5 * MIB, 7])
total = 5 * MIB + 1000 + 10 * MIB + 10 + 100 + 5 * MIB + 7
q.check(usage(stat_id) >= total, "the bucket's objects count to its statistics id (%d)" % usage(stat_id))

q.check(admin("-c", "delete-bucket", "-b", "mpbucket") == "Deleted bucket mpbucket\n", "delete-bucket")
q.check(q.list_names("/b/mpbucket/") == [], "no object name is left")
q.wait_until(lambda: usage(stat_id), lambda n: n == 0, 120, "the object servers count nothing to the deleted bucket")
q.check(True, "the object servers count nothing to the deleted bucket")
