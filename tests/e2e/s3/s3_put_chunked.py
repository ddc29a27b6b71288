# quarn-s3-env: --users 1 --bucket 1:alpha
"""A body sent without Content-Length (chunked, with or without Expect:
100-continue) gets one answer whatever the packet timing: through nginx
with and without request buffering, the body sent with the headers or
200 ms after them, PUT Object and a part upload answer 411
MissingContentLength and store nothing; `curl -T -` from stdin too. The
same bodies with a Content-Length are stored in every timing and read back
byte for byte."""
import hashlib
import os
import select
import shutil
import socket
import subprocess
import time

import quarn_s3 as q

u = q.user()
c = q.boto3_client()
# Sent with the headers, a body this small reaches nginx in one read: it
# has the whole body before it passes the request on.
BODY = b"".join(hashlib.sha256(b"%d" % i).digest() for i in range(625))   # 20000 bytes
LATER = 0.2


def chunked(data, piece=7000):
    out = b""
    for at in range(0, len(data), piece):
        part = data[at:at + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def read_answer(s, buf=b""):
    """(status, body) of the final answer on s, interim 1xx answers skipped;
    (0, b"") when the connection ended first."""
    s.settimeout(60)
    while True:
        while b"\r\n\r\n" not in buf:
            try:
                piece = s.recv(65536)
            except (ConnectionResetError, TimeoutError):
                piece = b""
            if not piece:
                return 0, b""
            buf += piece
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode(errors="replace").split("\r\n")
        status = int(lines[0].split()[1])
        if 100 <= status < 200:
            continue
        hdrs = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        chunks = hdrs.get("transfer-encoding", "") == "chunked"
        want = int(hdrs.get("content-length", "0"))
        while (b"\r\n0\r\n\r\n" not in b"\r\n" + buf) if chunks else len(buf) < want:
            try:
                piece = s.recv(65536)
            except (ConnectionResetError, TimeoutError):
                piece = b""
            if not piece:
                break
            buf += piece
        if not chunks:
            return status, buf[:want]
        body = b""
        while b"\r\n" in buf:
            size, buf = buf.split(b"\r\n", 1)
            n = int(size, 16)
            if n == 0:
                break
            body, buf = body + buf[:n], buf[n + 2:]
        return status, body


def put(port, path, resource, sized, expect, together):
    """One signed PUT of BODY over a raw socket: with a Content-Length or
    chunked, with or without Expect: 100-continue, the body with the
    headers or LATER seconds after them. (status, S3 error code)."""
    date = q.http_date()
    sig = q.sign_v2(u["secret"], "PUT", resource, date)
    head = "PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n" % (
        path, date, u["access_key"], sig)
    head += "Content-Length: %d\r\n" % len(BODY) if sized else "Transfer-Encoding: chunked\r\n"
    if expect:
        head += "Expect: 100-continue\r\n"
    body = BODY if sized else chunked(BODY)
    s = socket.create_connection((q.HOST, port), timeout=60)
    early = b""
    if together:
        s.sendall(head.encode() + b"\r\n" + body)
    else:
        s.sendall(head.encode() + b"\r\n")
        # What nginx answers meanwhile (a 100 Continue, or already the
        # final answer) is kept for the reader.
        end = time.monotonic() + LATER
        while (left := end - time.monotonic()) > 0:
            if select.select([s], [], [], left)[0]:
                piece = s.recv(65536)
                if not piece:
                    break
                early += piece
        try:
            s.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
    status, text = read_answer(s, early)
    s.close()
    return status, q.Response(status, {}, text).code()


def exists(key):
    return q.signed("HEAD", "/alpha/" + key).status == 200


# Without a length: 411 in every timing, through both nginx set-ups.
for port, front in ((q.PORT_UNBUFFERED, "unbuffered"), (q.PORT, "buffered")):
    for expect in (False, True):
        for together in (True, False):
            what = "%s nginx, chunked%s, body %s" % (front, " + Expect" if expect else "",
                                                      "with the headers" if together else "200 ms later")
            key = "nolen-%s-%d-%d" % (front, expect, together)
            got = put(port, "/alpha/" + key, "/alpha/" + key, False, expect, together)
            q.check(got == (411, "MissingContentLength"), "%s: 411 MissingContentLength (%r)" % (what, got))
            q.check(not exists(key), "%s: nothing stored" % what)

# A part upload takes the same decision.
up = c.create_multipart_upload(Bucket="alpha", Key="mp")["UploadId"]
for together in (True, False):
    path = "/alpha/mp?partNumber=1&uploadId=" + up
    got = put(q.PORT_UNBUFFERED, path, path, False, True, together)
    q.check(got == (411, "MissingContentLength"), "part upload, chunked, body %s: 411 (%r)" %
            ("with the headers" if together else "later", got))
q.check(c.list_parts(Bucket="alpha", Key="mp", UploadId=up).get("Parts", []) == [], "no part stored")
c.abort_multipart_upload(Bucket="alpha", Key="mp", UploadId=up)

# curl -T - reads stdin, so sends the body chunked after Expect: 100-continue.
if shutil.which("curl"):
    for n in range(3):
        key = "curl%d" % n
        date = q.http_date()
        sig = q.sign_v2(u["secret"], "PUT", "/alpha/" + key, date)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", "-",
                              "-H", "Date: " + date, "-H", "Authorization: AWS %s:%s" % (u["access_key"], sig),
                              "http://127.0.0.1:%d/alpha/%s" % (q.PORT_UNBUFFERED, key)],
                             input=BODY, capture_output=True, timeout=60)
        q.check(out.stdout == b"411", "curl -T - from stdin: 411 (%r)" % out.stdout)
        q.check(not exists(key), "curl -T -: nothing stored")

# With a Content-Length: stored in every timing, byte for byte.
for port, front in ((q.PORT_UNBUFFERED, "unbuffered"), (q.PORT, "buffered")):
    for expect in (False, True):
        for together in (True, False):
            what = "%s nginx, Content-Length%s, body %s" % (front, " + Expect" if expect else "",
                                                             "with the headers" if together else "later")
            key = "sized-%s-%d-%d" % (front, expect, together)
            got = put(port, "/alpha/" + key, "/alpha/" + key, True, expect, together)
            q.check(got == (200, ""), "%s: 200 (%r)" % (what, got))
            q.check(c.get_object(Bucket="alpha", Key=key)["Body"].read() == BODY, "%s: reads back" % what)
