# quarn-s3-env: --users 3 --bucket 1:alpha --conf S3_GW_REQUEST_TIMEOUT=1500
"""With the name server stopped (SIGSTOP), a request whose user lookup
waits longer than S3_GW_REQUEST_TIMEOUT gets 504 as an S3 error document;
clients that go away while their request waits leave the gateway serving."""
import os
import signal
import socket
import time

import quarn_s3 as q

ns = int(os.environ["QUARN_S3_NS_PID"])
u1, u2, u3 = q.user(1), q.user(2), q.user(3)

os.kill(ns, signal.SIGSTOP)
try:
    t0 = time.monotonic()
    r = q.signed("GET", "/", u2)
    q.check(r.status == 504 and r.code() == "GatewayTimeout", "504 while the name server stands: %s" % r)
    q.check(r.headers.get("content-type") == "application/xml", "as an S3 error document")
    q.check(time.monotonic() - t0 >= 1.0, "after the time-out, not at once")

    # Clients that give up on requests that wait.
    for _ in range(5):
        s = socket.create_connection(("127.0.0.1", q.PORT))
        date = q.http_date()
        sig = q.sign_v2(u3["secret"], "GET", "/", date)
        s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n\r\n"
                   % (date, u3["access_key"], sig)).encode())
        time.sleep(0.1)
        s.close()
finally:
    os.kill(ns, signal.SIGCONT)

r = q.signed("GET", "/", u1)
q.check(r.status == 200 and b"<Name>alpha</Name>" in r.body, "serving again: %s" % r)
r = q.signed("GET", "/", u2)
q.check(r.status == 200, "the user that timed out works: %s" % r)
