# quarn-s3-env: --users 1 --bucket 1:alpha --storage-tmpfs 128 --conf S3_GW_REQUEST_TIMEOUT=60000 --log-level 5
"""The servers' disk fills up under a stream of PUTs: every PUT is either
stored (200) or refused at once with 507 InsufficientStorage (an S3 error
document saying the storage is full), never a hang, a 5xx of another kind
or a dead server. Reads and deletes go on while the disk is full; once
space is freed the servers take writes again by themselves, without a
restart, and every acknowledged object reads back."""
import hashlib
import os
import sys
import time

import quarn_s3 as q

STORE = os.environ.get("QUARN_S3_STORAGE_DIR", "")
if not STORE:
    print("skipped: no small filesystem for the servers (mounting one needs root)")
    sys.exit(0)
PIDS = {"name server": int(os.environ["QUARN_S3_NS_PID"]), "object server": int(os.environ["QUARN_S3_OS_PID"])}
u = q.user(1)


def avail():
    st = os.statvfs(STORE)
    return st.f_bavail * st.f_frsize


def servers_alive(what):
    for name, pid in PIDS.items():
        try:
            os.kill(pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        q.check(alive, "the %s (pid %d) runs %s" % (name, pid, what))


def body_of(i, size):
    seed = hashlib.sha256(b"full-disk %d" % i).digest()
    return (seed * (size // len(seed) + 1))[:size]


def put(key, body):
    return q.signed("PUT", "/alpha/" + key, u, body=body)


# Leave the servers 32 MiB more than their reserve (16 MiB on this disk):
# the PUTs below then run into it. (Less would not do: the servers' journals
# may pre-expand, up to 8 MiB each, while the first PUTs come in, and hold
# that much of the room until the zeros are written.)
filler = open(os.path.join(STORE, "filler"), "wb")
chunk = b"\x5a" * (1 << 20)
while avail() > (48 << 20):
    filler.write(chunk)
    filler.flush()
os.fsync(filler.fileno())
print("available before the PUTs: %d bytes" % avail())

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
        while avail() > mark:
            filler.write(chunk)
            filler.flush()
        os.fsync(filler.fileno())
        time.sleep(0.5)
        if avail() <= mark:
            return
    q.check(False, "the disk stays below %d bytes" % mark)


fill_to(10 << 20)
for key, size in (("small", 100), ("large", 3 << 20)):
    r = put(key, body_of(99, size))
    q.check(r.status == 507 and r.code() == "InsufficientStorage", "%s PUT refused: %s" % (key, r))
servers_alive("with the disk full")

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
servers_alive("after reads and deletes on the full disk")

# Space freed: writes are taken again, by the same processes.
filler.close()
os.remove(os.path.join(STORE, "filler"))


def put_after():
    r = put("after", body_of(100, 1 << 20))
    q.check(r.status in (200, 507), "refused only as full while space returns: %s" % r)
    return r


q.wait_until(put_after, lambda r: r.status == 200, 30, "PUT taken again once space was freed", period=0.2)
stored["after"] = body_of(100, 1 << 20)
servers_alive("after space was freed (no restart)")
for key, body in stored.items():
    r = q.signed("GET", "/alpha/" + key, u)
    q.check(r.status == 200 and r.body == body, "%s reads back" % key)
