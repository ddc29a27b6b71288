# quarn-s3-env: --users 2 --bucket 1:alpha --bucket 1:beta --bucket 1:gamma --storage-tmpfs 128 --conf S3_GW_REQUEST_TIMEOUT=60000 --log-level 5
"""The servers' disk fills up under a stream of PUTs: every PUT is either
stored (200) or refused at once with 507 InsufficientStorage (an S3 error
document saying the storage is full), never a hang, a 5xx of another kind
or a dead server. Reads and every removal go on while the disk is full
(DELETE of an object, of a multipart object and of an empty bucket, the
abort of an upload, the account tool's revocations and deletions), while
what adds stays refused; once space is freed the servers take writes again
by themselves, without a restart, and every acknowledged object reads
back."""
import hashlib
import os
import subprocess
import time

import quarn_s3 as q

STORE, PIDS = q.small_storage()
u = q.user(1)


def body_of(i, size):
    seed = hashlib.sha256(b"full-disk %d" % i).digest()
    return (seed * (size // len(seed) + 1))[:size]


def put(key, body):
    return q.signed("PUT", "/alpha/" + key, u, body=body)


ADMIN = os.path.join(os.environ["QUARN_BUILD_DIR"], "s3admin", "quarn-s3-admin")


def admin(*args):
    r = subprocess.run([ADMIN, *args], capture_output=True, text=True, timeout=120)
    q.check(r.returncode == 0, "quarn-s3-admin %s exits 0 (%d: %s %s)" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


# What is removed on the full disk: an open upload with a part, a
# multipart object, and (seeded) the empty buckets beta and gamma and user
# 2 with its key pair.
s3 = q.boto3_client(u)
mp = s3.create_multipart_upload(Bucket="alpha", Key="mp")["UploadId"]
etag = s3.upload_part(Bucket="alpha", Key="mp", UploadId=mp, PartNumber=1, Body=body_of(200, 1 << 20))["ETag"]
s3.complete_multipart_upload(Bucket="alpha", Key="mp", UploadId=mp,
                             MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
pending = s3.create_multipart_upload(Bucket="alpha", Key="pending")["UploadId"]
s3.upload_part(Bucket="alpha", Key="pending", UploadId=pending, PartNumber=1, Body=body_of(201, 1 << 20))


# Leave the servers 32 MiB more than their reserve (16 MiB on this disk):
# the PUTs below then run into it. (Less would not do: the servers' journals
# may pre-expand, up to 8 MiB each, while the first PUTs come in, and hold
# that much of the room until the zeros are written.)
filler = open(os.path.join(STORE, "filler"), "wb")
chunk = b"\x5a" * (1 << 20)
while q.avail(STORE) > (48 << 20):
    filler.write(chunk)
    filler.flush()
os.fsync(filler.fileno())
print("available before the PUTs: %d bytes" % q.avail(STORE))

stored = {}
refused = None
for i in range(64):
    key = "o%02d" % i
    body = body_of(i, 1 << 20)
    r = put(key, body)
    if r.status == 200:
        stored[key] = body
        continue
    refused = r
    break
q.check(refused is not None, "the disk filled up within 64 MiB of PUTs (%d stored)" % len(stored))
q.check(refused.status == 507, "a PUT on the full disk is refused with 507: %s" % refused)
q.check(refused.code() == "InsufficientStorage", "with the code InsufficientStorage: %s" % refused)
q.check(b"storage is full" in refused.body, "and a message saying the storage is full")
q.check(len(stored) > 0, "PUTs were stored before the reserve was reached (%d)" % len(stored))

# The disk fills further (whatever else writes to it): below the reserve
# every write is refused, small and large alike, while reads and deletes
# still find what they need.
# (A checkpoint gives back the space of the journal it retires: fill again
# until the disk stays below the mark.)
def fill_to(mark):
    for _ in range(20):
        while q.avail(STORE) > mark:
            filler.write(chunk)
            filler.flush()
        os.fsync(filler.fileno())
        time.sleep(0.5)
        if q.avail(STORE) <= mark:
            return
    q.check(False, "the disk stays below %d bytes" % mark)


# 12 MiB: well below the reserve, and above the half of it that removals
# may take, whatever the servers' checkpoints take meanwhile.
fill_to(12 << 20)
for key, size in (("small", 100), ("large", 3 << 20)):
    r = put(key, body_of(99, size))
    q.check(r.status == 507 and r.code() == "InsufficientStorage", "%s PUT refused: %s" % (key, r))
q.servers_alive(PIDS, "with the disk full")

# Reads and deletes go on.
for key, body in stored.items():
    r = q.signed("GET", "/alpha/" + key, u)
    q.check(r.status == 200 and r.body == body, "%s reads back on the full disk" % key)
gone = sorted(stored)[0]
r = q.signed("DELETE", "/alpha/" + gone, u)
q.check(r.status == 204, "DELETE on the full disk: %s" % r)
del stored[gone]
r = q.signed("GET", "/alpha/" + gone, u)
q.check(r.status == 404, "the deleted object is gone: %s" % r)

# Every removal is served, the writes that make one safe included (its
# intent record, the upload's state); its look-alikes that add stay refused.
u2 = q.user(2)
for what, method, path, then in (
        ("abort of an upload", "DELETE", "/alpha/pending?uploadId=" + pending, "/alpha/pending?uploadId=" + pending),
        ("DELETE of a multipart object", "DELETE", "/alpha/mp", "/alpha/mp"),
        ("DELETE of an empty bucket", "DELETE", "/beta", "/beta")):
    r = q.signed(method, path, u)
    q.check(r.status == 204, "%s on the full disk: %s" % (what, r))
    r = q.signed("GET", then, u)
    q.check(r.status == 404, "%s: gone (%s)" % (what, r))
for args, out in (
        (("revoke-access-key", "-e", u2["email"], "-k", u2["access_key"]),
         "Revoke access key: user id=%s, access key id=%s\n" % (u2["id"], u2["access_key"])),
        (("delete-user", "-e", u2["email"]), "Deleted user: user id=%s\n" % u2["id"]),
        (("delete-bucket", "-b", "gamma"), "Deleted bucket gamma\n")):
    got = admin("-c", *args)
    q.check(got == out, "quarn-s3-admin %s on the full disk: %r" % (args[0], got))
for what, method, path in (("PUT Bucket", "PUT", "/delta"), ("initiation of an upload", "POST", "/alpha/new?uploads")):
    r = q.signed(method, path, u)
    q.check(r.status == 507 and r.code() == "InsufficientStorage", "%s still refused: %s" % (what, r))
got = admin("-c", "gen-access-key", "-e", u["email"])
q.check(got == "Command=gen-access-key failed with error=5\n", "a new key pair still refused: %r" % got)
q.servers_alive(PIDS, "after reads and removals on the full disk")

# Space freed: writes are taken again, by the same processes.
filler.close()
os.remove(os.path.join(STORE, "filler"))


def put_after():
    r = put("after", body_of(100, 1 << 20))
    q.check(r.status in (200, 507), "refused only as full while space returns: %s" % r)
    return r


q.wait_until(put_after, lambda r: r.status == 200, 30, "PUT taken again once space was freed", period=0.2)
stored["after"] = body_of(100, 1 << 20)
q.servers_alive(PIDS, "after space was freed (no restart)")
for key, body in stored.items():
    r = q.signed("GET", "/alpha/" + key, u)
    q.check(r.status == 200 and r.body == body, "%s reads back" % key)
