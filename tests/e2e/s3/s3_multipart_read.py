# quarn-s3-env: --users 1 --bucket 1:mpr --conf S3_GW_VALIDATE_OBJECT_MD5_ON_GET=1
"""Multipart objects read back through nginx: boto3 upload_file and
download_file (5 MiB parts, 3 MiB ranged reads), ranges across part edges,
empty parts, and a completion over a key that holds a multipart object."""
import hashlib
import os
import tempfile

from boto3.s3.transfer import TransferConfig

import quarn_s3 as q

c = q.boto3_client()
MiB = 1024 * 1024


def body_of(n, seed):
    # Bytes that differ at every offset, so a misplaced range shows.
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (n // len(block) + 1))[:n]


def upload(key, parts):
    uid = c.create_multipart_upload(Bucket="mpr", Key=key)["UploadId"]
    done = []
    for n, body in enumerate(parts, 1):
        done.append({"PartNumber": n, "ETag": c.upload_part(Bucket="mpr", Key=key, UploadId=uid, PartNumber=n,
                                                            Body=body)["ETag"]})
    return c.complete_multipart_upload(Bucket="mpr", Key=key, UploadId=uid, MultipartUpload={"Parts": done})


def get(key, rng=None):
    kw = {"Range": rng} if rng else {}
    r = c.get_object(Bucket="mpr", Key=key, **kw)
    return r, r["Body"].read()


# boto3's managed transfers: 5 MiB parts up, 3 MiB ranges down.
tmp = tempfile.mkdtemp()
src, dst = os.path.join(tmp, "src"), os.path.join(tmp, "dst")
data = body_of(17 * MiB + 12345, "file")
with open(src, "wb") as f:
    f.write(data)
up = TransferConfig(multipart_threshold=5 * MiB, multipart_chunksize=5 * MiB, max_concurrency=4)
down = TransferConfig(multipart_threshold=3 * MiB, multipart_chunksize=3 * MiB, max_concurrency=4)
c.upload_file(src, "mpr", "file.bin", Config=up)
h = c.head_object(Bucket="mpr", Key="file.bin")
q.check(h["ContentLength"] == len(data) and h["ETag"].strip('"').endswith("-4"), "upload_file: 4 parts (%r)" % h["ETag"])
c.download_file("mpr", "file.bin", dst, Config=down)
with open(dst, "rb") as f:
    got = f.read()
q.check(hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), "download_file: same sha256")

# Ranges over parts of [5 MiB, 5 MiB, 10 B] and [5 MiB, 1 B].
parts3 = [body_of(5 * MiB, "p1"), body_of(5 * MiB, "p2"), b"0123456789"]
upload("three", parts3)
whole3 = b"".join(parts3)
parts2 = [body_of(5 * MiB, "q1"), b"!"]
upload("two", parts2)
whole2 = b"".join(parts2)
r, b = get("two")
q.check(b == whole2 and r["ContentLength"] == 5 * MiB + 1, "a 5 MiB part and a 1-byte part: all bytes")
r, b = get("three")
q.check(b == whole3, "three parts whole")
P = 5 * MiB
for key, whole, first, last in (
        ("three", whole3, P - 10, P + 9),          # the edge of parts 1 and 2
        ("three", whole3, 0, 0),
        ("three", whole3, P, P),                   # the first byte of part 2
        ("three", whole3, P - 1, P),
        ("three", whole3, 2 * P + 3, 2 * P + 5),   # inside part 3
        ("three", whole3, 2 * P - 1, 2 * P + 9),   # the last byte of part 2 and all of part 3
        ("three", whole3, 100, 2 * P + 9),         # across all three
        ("two", whole2, P, P),                     # the 1-byte part alone
        ("two", whole2, P - 3, P)):
    r, b = get(key, "bytes=%d-%d" % (first, last))
    q.check(r["ResponseMetadata"]["HTTPStatusCode"] == 206 and b == whole[first:last + 1],
            "%s bytes=%d-%d" % (key, first, last))
r, b = get("three", "bytes=-7")
q.check(b == whole3[-7:], "a suffix range")

# An empty last part.
upload("hole", [body_of(5 * MiB, "h1"), b""])
r, b = get("hole")
q.check(b == body_of(5 * MiB, "h1") and r["ContentLength"] == P, "an empty last part reads as nothing")
r, b = get("hole", "bytes=%d-" % (P - 2))
q.check(b == body_of(5 * MiB, "h1")[-2:], "a range up to the empty part")

# Completing over a key that holds a multipart object replaces it.
upload("three", [b"short and new"])
r, b = get("three")
q.check(b == b"short and new", "a completion replaces a multipart object at once")

# DELETE of a multipart object: gone at once (its parts go later, through
# the intent record the deletion leaves).
c.delete_object(Bucket="mpr", Key="two")
try:
    c.head_object(Bucket="mpr", Key="two")
    q.check(False, "a deleted multipart object")
except c.exceptions.ClientError as e:
    q.check(e.response["ResponseMetadata"]["HTTPStatusCode"] == 404, "a deleted multipart object: 404")
q.check(c.delete_object(Bucket="mpr", Key="two")["ResponseMetadata"]["HTTPStatusCode"] == 204, "deleting it again: 204")

# A PUT over a multipart object replaces it at once.
upload("over", [body_of(5 * MiB, "o1"), b"o2"])
c.put_object(Bucket="mpr", Key="over", Body=b"plain bytes")
r, b = get("over")
q.check(b == b"plain bytes", "a PUT over a multipart object: the new bytes at once")
