# quarn-s3-env: --users 1 --bucket 1:alpha --storage-tmpfs 128 --conf S3_GW_REQUEST_TIMEOUT=60000 --log-level 5
"""Many large PUTs at once on a nearly full disk: a PUT whose length is
known is admitted or refused as a whole before its data is written, so
about as many objects are stored as the disk has room for, the others are
refused at once with 507, none is cut off part way, and no server ends.
(Admitted piece by piece, all of them ran side by side until each was
refused part way, and hardly any was stored.) Parts of a multipart upload
are admitted the same way. Every object stored reads back."""
import hashlib
import os
import threading

from botocore.exceptions import BotoCoreError, ClientError

import quarn_s3 as q

STORE, PIDS = q.small_storage()
MiB = 1 << 20
RESERVE = 16 * MiB           # what the servers keep free on a disk of this size
SIZE = 8 * MiB               # each PUT
ROOM = 33 * 256 * 1024       # what one takes in its pool: 33 chunks of 256 KiB
CLIENTS = 12
u = q.user(1)


def body_of(i, size):
    seed = hashlib.sha256(b"uploads %d" % i).digest()
    return (seed * (size // len(seed) + 1))[:size]


def status_of(fn):
    """(HTTP status, S3 error code) of one boto3 call."""
    try:
        fn()
        return 200, ""
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    except BotoCoreError as e:
        return 0, repr(e)


def at_once(n, work):
    """work(i) for i < n, each in a thread of its own with a client of its
    own, all started together; their results in order."""
    out = [None] * n
    gate = threading.Barrier(n)

    def run(i):
        c = q.boto3_client(u)
        gate.wait()
        out[i] = work(i, c)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    q.check(all(r is not None for r in out), "every client finished")
    return out


# Room for a handful of the uploads above the reserve. (A little more than
# that: the servers' journals may pre-expand meanwhile and hold some of it.)
filler = open(os.path.join(STORE, "filler"), "wb")
chunk = b"\x5a" * MiB
while q.avail(STORE) > RESERVE + 64 * MiB:
    filler.write(chunk)
    filler.flush()
os.fsync(filler.fileno())
free = q.avail(STORE) - RESERVE
fit = free // ROOM
print("above the reserve before the PUTs: %d bytes, room for %d objects of %d" % (free, fit, SIZE))

results = at_once(CLIENTS, lambda i, c: status_of(lambda: c.put_object(Bucket="alpha", Key="big%02d" % i,
                                                                        Body=body_of(i, SIZE))))
stored = [i for i, (st, _) in enumerate(results) if st == 200]
print("PUTs: %s" % [st for st, _ in results])
for i, (st, code) in enumerate(results):
    q.check(st in (200, 507), "PUT %d stored or refused as full: %d %s" % (i, st, code))
    if st == 507:
        q.check(code == "InsufficientStorage", "PUT %d refused with InsufficientStorage: %s" % (i, code))
q.check(2 * len(stored) >= fit, "at least half of what fits is stored: %d of %d" % (len(stored), fit))
q.servers_alive(PIDS, "after the PUTs")

# A multipart upload near the full disk: each part is admitted as a whole
# too, stored or refused, never cut off part way.
c = q.boto3_client(u)
up = c.create_multipart_upload(Bucket="alpha", Key="parts")["UploadId"]
parts = at_once(4, lambda i, pc: status_of(lambda: pc.upload_part(Bucket="alpha", Key="parts", UploadId=up,
                                                                   PartNumber=i + 1, Body=body_of(100 + i, SIZE))))
print("parts: %s" % [st for st, _ in parts])
for i, (st, code) in enumerate(parts):
    q.check(st in (200, 507), "part %d stored or refused as full: %d %s" % (i + 1, st, code))
st, code = status_of(lambda: c.abort_multipart_upload(Bucket="alpha", Key="parts", UploadId=up))
q.check(st in (200, 507), "the upload aborted, or refused as full: %d %s" % (st, code))
q.servers_alive(PIDS, "after the parts")

for i in stored:
    got = c.get_object(Bucket="alpha", Key="big%02d" % i)["Body"].read()
    q.check(got == body_of(i, SIZE), "big%02d reads back" % i)

# Space freed: the refusals end by themselves.
filler.close()
os.remove(os.path.join(STORE, "filler"))


def put_after():
    st, code = status_of(lambda: c.put_object(Bucket="alpha", Key="after", Body=body_of(99, SIZE)))
    q.check(st in (200, 507), "refused only as full while space returns: %d %s" % (st, code))
    return st


q.wait_until(put_after, lambda st: st == 200, 60, "PUT taken again once space was freed", period=0.2)
q.servers_alive(PIDS, "at the end")
