# quarn-s3-env: --users 1 --bucket 1:alpha --storage-tmpfs 128 --conf S3_GW_REQUEST_TIMEOUT=60000 --log-level 5
"""Another program fills the servers' disk to the last byte and keeps it
full for a while, under a load of PUTs, GETs and DELETEs, then removes its
file; twice. No server ends (the same processes run throughout), every
request is answered (200, 204, 404 or 507; never another status or a
time-out), writes are taken again soon after the removal, and every
acknowledged object reads back with its MD5."""
import errno
import hashlib
import os
import random
import threading
import time

import quarn_s3 as q

STORE, PIDS = q.small_storage()
u = q.user(1)
HOLD_S = 4
ROUNDS = 2
WORKERS = 3

lock = threading.Lock()
stored = {}     # key -> MD5 of its last acknowledged body (absent: none)
statuses = {}   # status -> count
bad = []        # requests answered otherwise, or not at all
stop = threading.Event()


def body_of(tag, size):
    seed = hashlib.sha256(tag.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def call(method, key, body=b""):
    try:
        r = q.signed(method, "/alpha/" + key, u, body=body)
    except Exception as e:  # a time-out or a dropped connection
        with lock:
            bad.append("%s %s: no answer (%r)" % (method, key, e))
        return None
    with lock:
        statuses[r.status] = statuses.get(r.status, 0) + 1
        if r.status not in (200, 204, 404, 507):
            bad.append("%s %s: %s" % (method, key, r))
    return r


def worker(n):
    # Each worker has keys of its own: what a key holds is known here.
    rnd = random.Random(n)
    i = 0
    while not stop.is_set():
        i += 1
        key = "w%d-%02d" % (n, rnd.randrange(16))
        x = rnd.random()
        if x < 0.45:
            body = body_of("%s %d" % (key, i), rnd.choice((1000, 64 << 10, 1 << 20)))
            r = call("PUT", key, body)
            if r is not None and r.status == 200:
                with lock:
                    stored[key] = hashlib.md5(body).hexdigest()
        elif x < 0.75:
            r = call("GET", key)
            with lock:
                want = stored.get(key)
                if r is not None and r.status == 200 and hashlib.md5(r.body).hexdigest() != want:
                    bad.append("GET %s: not the last acknowledged body" % key)
                if r is not None and r.status == 404 and want is not None:
                    bad.append("GET %s: 404 for an acknowledged object" % key)
        else:
            r = call("DELETE", key)
            if r is not None and r.status == 204:
                with lock:
                    stored.pop(key, None)


def write_all(fd, n):
    """Write chunks of n bytes until the disk refuses; False if it never did."""
    chunk = b"\x5a" * n
    for _ in range(1 << 16):
        try:
            if os.write(fd, chunk) <= 0:
                return True
        except OSError as e:
            if e.errno != errno.ENOSPC:
                q.check(False, "the filler meets only a full disk: %r" % e)
            return True
    return False


def fill_and_hold(path):
    """Fill the disk to 0 bytes free and keep it there for HOLD_S seconds."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for n in (1 << 20, 4096, 1):
            write_all(fd, n)
        end = time.monotonic() + HOLD_S
        while time.monotonic() < end:
            # Whatever the servers give back is taken again at once.
            for n in (4096, 1):
                write_all(fd, n)
            time.sleep(0.05)
    finally:
        os.close(fd)


threads = [threading.Thread(target=worker, args=(n,), daemon=True) for n in range(WORKERS)]
for t in threads:
    t.start()
time.sleep(2)
for rnd in range(ROUNDS):
    filler = os.path.join(STORE, "filler")
    fill_and_hold(filler)
    q.servers_alive(PIDS, "with the disk full (round %d)" % rnd)
    os.remove(filler)
    removed = time.monotonic()
    r = None
    while time.monotonic() < removed + 60:
        r = call("PUT", "after-%d" % rnd, body_of("after %d" % rnd, 4096))
        if r is not None and r.status == 200:
            break
        time.sleep(0.1)
    took = time.monotonic() - removed
    q.check(r is not None and r.status == 200, "a PUT is taken again once the file is removed: %s" % r)
    with lock:
        stored["after-%d" % rnd] = hashlib.md5(body_of("after %d" % rnd, 4096)).hexdigest()
    print("round %d: writes taken again %.1f s after the removal" % (rnd, took))
    time.sleep(1)
stop.set()
for t in threads:
    t.join(180)
    q.check(not t.is_alive(), "a worker ended")
q.servers_alive(PIDS, "after the disk was filled %d times" % ROUNDS)
print("answers: %s" % dict(sorted(statuses.items())))
q.check(not bad, "every request answered with 200, 204, 404 or 507:\n  " + "\n  ".join(bad[:20]))
q.check(statuses.get(507, 0) > 0, "writes were refused while the disk was full")
for key, md5 in sorted(stored.items()):
    r = q.signed("GET", "/alpha/" + key, u)
    q.check(r.status == 200 and hashlib.md5(r.body).hexdigest() == md5, "%s reads back with its MD5: %s" % (key, r))
print("%d acknowledged objects read back" % len(stored))
