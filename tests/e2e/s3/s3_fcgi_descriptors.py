# quarn-s3-env: --users 1 --bucket 1:alpha
"""A FastCGI peer that sends a second BEGIN_REQUEST while a request runs
(nginx never does; any local user can) and then goes away leaves no
descriptor behind in the gateway: one that reuses the running id is closed
at once, one for another id is closed when the peer closes."""
import os
import socket
import time

import quarn_s3 as q

gw = int(os.environ["QUARN_S3_GW_PID"])
ROUNDS = 150


def fds():
    return len(os.listdir("/proc/%d/fd" % gw))


def wait_fds_at_most(n, what):
    return q.wait_until(fds, lambda now: now <= n, 60, "%s: at most %d descriptors" % (what, n), period=0.2)


def put_waiting_for_body(rid=1):
    # A signed PUT of 1000 bytes whose body never comes.
    return q.fcgi_begin(rid) + q.fcgi_params(q.fcgi_signed_params("PUT", "/alpha/k", CONTENT_LENGTH="1000"), rid)


def closed_by_gateway(s):
    s.settimeout(30)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


cases = [
    # what, bytes, the gateway closes at once
    ("same id, the PUT waits for its body", put_waiting_for_body() + q.fcgi_begin(1), True),
    ("same id, its parameters not ended",
     q.fcgi_begin(1) + q.fcgi_params({"REQUEST_METHOD": "GET"}, end=False) + q.fcgi_begin(1), True),
    ("same id, part of the body sent", put_waiting_for_body() + q.fcgi_record(5, b"x" * 100) + q.fcgi_begin(1),
     True),
    ("other id, the PUT waits for its body", put_waiting_for_body() + q.fcgi_begin(2), False),
]

q.check(q.signed("GET", "/alpha").status == 200, "the gateway answers")
base = fds()
for what, data, closes in cases:
    socks = []
    for _ in range(ROUNDS):
        s = socket.create_connection(("127.0.0.1", q.FCGI_PORT), timeout=30)
        s.sendall(data)
        socks.append(s)
    if closes:
        q.check(all(closed_by_gateway(s) for s in socks), "%s: the gateway closes the connection" % what)
    else:
        time.sleep(0.5)
        q.check(fds() >= base + ROUNDS, "%s: the connections wait (%d descriptors)" % (what, fds()))
    for s in socks:
        s.close()
    now = wait_fds_at_most(base + 5, what)
    q.check(True, "%s: %d descriptors before, %d after %d peers left" % (what, base, now, ROUNDS))
q.check(q.signed("GET", "/alpha").status == 200, "the gateway still answers")
