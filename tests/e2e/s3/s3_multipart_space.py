# quarn-s3-env: --users 1
"""Multipart objects give their space back as soon as they are gone: the
parts of one deleted, overwritten by a PUT or replaced by another
completion go right after the request that removed it, not when the
roll-forward of its intent record comes due (minutes later). The bucket's
usage as the object servers count it comes back to its live objects, and
so do the object server's pool files.

The bucket's statistics id is found through its statistics entry, the name
"/s/" + its 8 bytes in memory order that appears when the bucket is made."""
import glob
import os
import subprocess

import quarn_s3 as q

TOOL = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
ROOT = os.environ["QUARN_SYSROOT"]
MIB = 1 << 20
B = "mpspace"


def usage(stat_id):
    r = subprocess.run([TOOL, "stat", "%x" % stat_id], capture_output=True, text=True, timeout=150)
    if r.returncode != 0:
        q.check(False, "quarn-test-client stat: %d %s" % (r.returncode, r.stderr))
    return int(r.stdout.split()[1])


def pool_bytes():
    return sum(os.stat(p).st_blocks * 512 for p in glob.glob(ROOT + "/**/os.data.*", recursive=True))


def multipart(s3, key, sizes):
    up = s3.create_multipart_upload(Bucket=B, Key=key)
    parts = []
    for n, size in enumerate(sizes, 1):
        r = s3.upload_part(Bucket=B, Key=key, UploadId=up["UploadId"], PartNumber=n, Body=os.urandom(size))
        parts.append({"PartNumber": n, "ETag": r["ETag"]})
    s3.complete_multipart_upload(Bucket=B, Key=key, UploadId=up["UploadId"], MultipartUpload={"Parts": parts})


s3 = q.boto3_client(q.user(1))
before = set(q.list_names("/s/"))
# What the pool files held before (a shared cluster holds other scripts' objects).
pool_before = pool_bytes()
s3.create_bucket(Bucket=B)
made = [n for n in q.list_names("/s/") if n not in before]
q.check(len(made) == 1, "one statistics entry made with the bucket: %r" % made)
stat_id = int.from_bytes(bytes.fromhex(made[0][len("/s/"):]), "little")

# (key, how its multipart object goes, bytes left under the key)
cases = [
    ("deleted", lambda k: s3.delete_object(Bucket=B, Key=k), 0),
    ("put-over", lambda k: s3.put_object(Bucket=B, Key=k, Body=b"p" * 1000), 1000),
    ("completed-over", lambda k: multipart(s3, k, [5 * MIB, 7]), 5 * MIB + 7),
]
for key, _, _ in cases:
    multipart(s3, key, [5 * MIB, 5 * MIB, 3 * MIB])
q.check(usage(stat_id) >= 3 * 13 * MIB, "the multipart objects count to the bucket (%d)" % usage(stat_id))
for key, remove, _ in cases:
    remove(key)
live = sum(left for _, _, left in cases)
# On a cluster of real periods the collector frees data a hold of up to
# about 80 s after its removal; on the test cluster's divided periods, in
# seconds.
q.wait_until(lambda: usage(stat_id), lambda u: u == live, 180,
             "the bucket's usage back to its live objects (%d bytes)" % live, period=0.5)
q.wait_until(pool_bytes, lambda b: b <= pool_before + live + 2 * MIB, 180,
             "pool files back near the live data (%d bytes above %d)" % (live, pool_before), period=0.5)
for key, _, left in cases:
    got = s3.get_object(Bucket=B, Key=key)["Body"].read() if left else None
    q.check(left == 0 or len(got) == left, "%s: what is left under the key reads back" % key)
