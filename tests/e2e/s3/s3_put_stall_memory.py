# quarn-s3-env: --users 1 --bucket 1:alpha --gw-env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=0
"""PUTs that stall after their headers and part of their body hold little
gateway memory: the gateway stops reading a stalled body once the few
buffers it lends one request are full (nginx and TCP hold the rest), and
whatever it wrote it makes durable and lets go. 20 PUTs of 64 MiB through
nginx without request buffering, each sending what the connection takes in
half a second and then stopping, add less than 64 MiB to the gateway's
resident memory. The figure per stalled request is printed. (Under
AddressSanitizer the gateway runs without the quarantine of freed memory,
which would otherwise keep up to 256 MiB resident.)"""
import os
import select
import socket
import time

import quarn_s3 as q

gw = int(os.environ["QUARN_S3_GW_PID"])
N = 20
SIZE = 64 << 20


def stalled_put(key):
    date = q.http_date()
    sig = q.sign_v2(q.user()["secret"], "PUT", "/alpha/" + key, date)
    s = socket.create_connection((q.HOST, q.PORT_UNBUFFERED), timeout=30)
    s.sendall(("PUT /alpha/%s HTTP/1.1\r\nHost: %s\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n"
               "Content-Length: %d\r\n\r\n" % (key, q.HOST, date, q.user()["access_key"], sig, SIZE)).encode())
    s.setblocking(False)
    return s


def feed(socks, seconds):
    """Send to every socket what it takes for `seconds`; bytes sent."""
    chunk = b"s" * (1 << 20)
    sent = {s: 0 for s in socks}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        _, w, _ = select.select([], list(socks), [], max(0.0, end - time.monotonic()))
        for s in w:
            try:
                sent[s] += s.send(chunk[: min(len(chunk), SIZE - sent[s])])
            except BlockingIOError:
                pass
    return sent


# Warm up: the gateway's pools and caches as after ordinary traffic.
c = q.boto3_client(port=q.PORT_UNBUFFERED)
for i in range(3):
    c.put_object(Bucket="alpha", Key="warm%d" % i, Body=b"w" * (SIZE // 4))
time.sleep(1)
before = q.rss(gw)
socks = [stalled_put("stall%d" % i) for i in range(N)]
sent = feed(socks, 0.5)
time.sleep(3)   # what was received is written and made durable
after = q.rss(gw)
total = sum(sent.values())
added = after - before
print("stalled PUTs: %d, sent %.1f MiB in all (%.1f MiB each on average)" % (N, total / 2**20, total / N / 2**20))
print("gateway RSS: %.1f MiB before, %.1f MiB after: %.2f MiB added, %.2f MiB per stalled request"
      % (before / 2**20, after / 2**20, added / 2**20, added / N / 2**20))
q.check(total > N * (1 << 20), "the clients sent more than 1 MiB each before stalling")
q.check(added < 64 << 20, "20 stalled PUTs add less than 64 MiB (%.1f MiB)" % (added / 2**20))
for s in socks:
    s.close()
time.sleep(1)
q.check(q.signed("GET", "/alpha").status == 200, "the gateway still answers")
