# quarn-s3-env: --users 1 --bucket 1:alpha --gw-env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=0
"""GETs whose clients stop reading hold little gateway memory: a read keeps
only a few pieces of its object in the gateway (asked for, or waiting to be
sent), so anonymous clients that open GETs of a large public object, read
1000 bytes and stop cannot grow the gateway. 32 such GETs of a 64 MiB object
through nginx (response buffering off, as the cluster runs it) add less than
2 MiB each to the gateway's resident memory; other clients' GETs and PUTs
are served meanwhile; once the stalled connections close the memory goes
back. The figures are printed. (Under AddressSanitizer the gateway runs
without the quarantine of freed memory.)"""
import hashlib
import os
import socket
import time

import quarn_s3 as q

gw = int(os.environ["QUARN_S3_GW_PID"])
N = 32
SIZE = 64 << 20
MiB = 1 << 20


def settled_rss(limit=60):
    """The RSS once it stops moving (two readings a second apart within
    1 MiB), or the last reading after `limit` seconds."""
    last = q.rss(gw)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        time.sleep(1)
        now = q.rss(gw)
        if abs(now - last) < MiB:
            return now
        last = now
    return last


def stalled_get(key):
    """An anonymous GET that reads 1000 bytes of the answer and stops."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect((q.HOST, q.PORT))
    s.sendall(("GET /alpha/%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (key, q.HOST)).encode())
    got = b""
    while len(got) < 1000:
        piece = s.recv(1000 - len(got))
        if not piece:
            break
        got += piece
    return s, got


c = q.boto3_client()
body = os.urandom(SIZE)
c.put_object(Bucket="alpha", Key="big", Body=body, ACL="public-read")
digest = hashlib.md5(body).hexdigest()
# Warm up: the gateway's pools and caches as after ordinary traffic.
for _ in range(2):
    q.check(hashlib.md5(c.get_object(Bucket="alpha", Key="big")["Body"].read()).hexdigest() == digest, "warm-up GET")
before = settled_rss()

stalled = [stalled_get("big") for _ in range(N)]
socks = [s for s, _ in stalled]
heads = [got[:80] for _, got in stalled if not got.startswith(b"HTTP/1.1 200")]
q.check(not heads, "every stalled GET was answered 200 before it stopped reading (%r)" % heads[:3])
held = settled_rss()
added = held - before
print("gateway RSS: %.1f MiB before, %.1f MiB with %d stalled GETs: %.2f MiB added, %.2f MiB per stalled GET"
      % (before / MiB, held / MiB, N, added / MiB, added / N / MiB))
q.check(added < 2 * N * MiB, "%d stalled GETs add less than %d MiB (%.1f MiB)" % (N, 2 * N, added / MiB))

# Other clients are served meanwhile, small and large objects alike.
small = os.urandom(4096)
c.put_object(Bucket="alpha", Key="small", Body=small)
q.check(c.get_object(Bucket="alpha", Key="small")["Body"].read() == small, "a 4 KiB PUT and GET meanwhile")
c.put_object(Bucket="alpha", Key="big2", Body=body)
got = c.get_object(Bucket="alpha", Key="big2")["Body"].read()
q.check(hashlib.md5(got).hexdigest() == digest, "a 64 MiB PUT and GET meanwhile (%d bytes)" % len(got))
q.check(q.rss(gw) - before < 2 * N * MiB + 64 * MiB, "still bounded after the other clients' requests")

for s in socks:
    s.close()
end = time.monotonic() + 60
while time.monotonic() < end and q.rss(gw) - before >= 64 * MiB:
    time.sleep(1)
after = settled_rss()
print("gateway RSS after the stalled connections closed: %.1f MiB" % (after / MiB))
q.check(after - before < 64 * MiB, "the memory goes back once they close (%.1f MiB above before)" % ((after - before) / MiB))
q.check(q.signed("GET", "/alpha").status == 200, "the gateway still answers")
