# quarn-s3-env: --users 1 --bucket 1:alpha --conf S3_GW_REQUEST_TIMEOUT=1500
"""PUT Object bodies that never arrive whole (nginx without request
buffering, so the gateway sees the client's pace): a stalled upload is
answered 408 RequestTimeout and stores nothing, small or streamed; a client
that goes away in the middle of its body leaves no object, the key keeps its
previous object, and the gateway's live allocations come back to their
level."""
import hashlib
import os
import socket
import subprocess
import tempfile
import time

import quarn_s3 as q

CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")
u1 = q.user(1)


def stored(key):
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/alpha/" + key, f.name], capture_output=True, timeout=180)
        return open(f.name, "rb").read() if r.returncode == 0 else None


def start_upload(key, length, first):
    """A signed PUT on the unbuffered port that sends `first` of `length` bytes."""
    date = q.http_date()
    sig = q.sign_v2(u1["secret"], "PUT", "/alpha/" + key, date)
    s = socket.create_connection(("127.0.0.1", q.PORT_UNBUFFERED))
    s.sendall(("PUT /alpha/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n"
               "Content-Length: %d\r\n\r\n" % (key, date, u1["access_key"], sig, length)).encode())
    s.sendall(first)
    return s


def read_status(s, timeout=30):
    return q.read_head(s, timeout)[0]


old = b"old object " * 1000
c1 = q.boto3_client(u1)
for key in ["stall-small", "stall-big", "gone-small", "gone-big"]:
    c1.put_object(Bucket="alpha", Key=key, Body=old)

# Stalled: part of the body, then nothing. The gateway's time-out (1.5 s)
# answers 408 while it waits for the client.
for key, length, first in [("stall-small", 3000, b"x" * 100), ("stall-big", 5 << 20, b"y" * (300 << 10))]:
    t0 = time.monotonic()
    s = start_upload(key, length, first)
    status = read_status(s)
    s.close()
    q.check(status == 408, "%s: a stalled upload is answered 408 (%d)" % (key, status))
    q.check(time.monotonic() - t0 >= 1.0, "%s: after the time-out" % key)
    q.check(stored(key) == old, "%s: the previous object is kept" % key)


def abandon_round():
    """Clients that go away in the middle of their body, small and streamed,
    at several points."""
    for i in range(12):
        key = "gone-small" if i % 3 == 0 else "gone-big"
        length = 3000 if key == "gone-small" else (2 << 20) + i
        first = b"z" * (1000 if key == "gone-small" else (65536 * (i + 1) + 17))
        s = start_upload(key, length, first)
        time.sleep(0.2)
        s.close()
    time.sleep(1)
    q.check(stored("gone-small") == old and stored("gone-big") == old, "abandoned uploads leave the previous objects")


def killed_client(key):
    """A client killed (SIGKILL) in the middle of a large upload."""
    child = subprocess.Popen(["python3", "-c", """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", %d))
s.sendall(sys.stdin.buffer.read())
while True:
    s.sendall(b"k" * 65536)
    time.sleep(0.05)
""" % q.PORT_UNBUFFERED], stdin=subprocess.PIPE)
    date = q.http_date()
    sig = q.sign_v2(u1["secret"], "PUT", "/alpha/" + key, date)
    child.stdin.write(("PUT /alpha/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n"
                       "Content-Length: %d\r\n\r\n" % (key, date, u1["access_key"], sig, 64 << 20)).encode())
    child.stdin.close()
    time.sleep(1.5)
    child.kill()
    child.wait()
    time.sleep(1)
    q.check(stored(key) is None, "a killed client leaves no object")


# The first round also warms the allocator, the message pools and the
# caches; the second is measured.
abandon_round()
killed_client("killed")
c1.put_object(Bucket="alpha", Key="warm", Body=b"w" * 300000)
time.sleep(6)   # cache entries age out (5 s)
base_bytes, base_blocks = q.gateway_allocations()
abandon_round()
killed_client("killed2")
q.check(stored("never") is None, "and make nothing new")

# The gateway serves on, and its allocations are back at their level.
r = c1.put_object(Bucket="alpha", Key="after", Body=b"a" * 100000)
q.check(r["ETag"].strip('"') == hashlib.md5(b"a" * 100000).hexdigest(), "serving after the aborts")
time.sleep(6)
now_bytes, now_blocks = q.gateway_allocations()
q.check(now_blocks <= base_blocks + 64, "no blocks leaked: %d then %d" % (base_blocks, now_blocks))
q.check(now_bytes <= base_bytes + 256 * 1024, "no bytes leaked: %d then %d" % (base_bytes, now_bytes))
