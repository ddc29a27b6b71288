# quarn-s3-env: --users 2 --bucket 1:alpha --bucket 1:beta --link 1:gone
"""After 1000 requests (signed, anonymous, refused; on kept-alive and on
fresh connections, some abandoned) the gateway's live allocations are back
at their level after a warm-up (SIGUSR2 dumps them into the log)."""
import http.client
import socket
import time

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)


def round_of_requests(n):
    conn = http.client.HTTPConnection("127.0.0.1", q.PORT, timeout=60)
    for i in range(n):
        kind = i % 5
        if kind == 0:
            r = q.signed("GET", "/", u1)
            q.check(r.status == 200, "signed") if i == 0 else None
        elif kind == 1:
            date = q.http_date()
            sig = q.sign_v2(u2["secret"], "GET", "/", date)
            conn.request("GET", "/", headers={"Host": "127.0.0.1", "Date": date,
                                              "Authorization": "AWS %s:%s" % (u2["access_key"], sig)})
            resp = conn.getresponse()
            resp.read()
        elif kind == 2:
            q.request("GET", "/")                       # anonymous: 403
        elif kind == 3:
            q.request("DELETE", "/alpha/k?retention")  # refused: 405
        else:
            s = socket.create_connection(("127.0.0.1", q.PORT))
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.close()                                   # abandoned
    conn.close()


round_of_requests(100)
time.sleep(6)            # cache entries age out (5 s)
base_bytes, base_blocks = q.gateway_allocations()
round_of_requests(1000)
time.sleep(6)
bytes_, blocks = q.gateway_allocations()
print("baseline %d bytes in %d blocks; after 1000 requests %d bytes in %d blocks"
      % (base_bytes, base_blocks, bytes_, blocks))
q.check(blocks <= base_blocks + 64, "allocations back at the baseline")
