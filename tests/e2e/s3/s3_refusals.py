# quarn-s3-env: --users 1 --bucket 1:alpha
"""Requests refused by parsing, the operation table and the body limits,
through nginx and straight over FastCGI."""
import socket
import struct

import quarn_s3 as q


def expect(r, status, code, what, body=True):
    q.check(r.status == status and r.code() == code, "%s: %s" % (what, r))
    if not body:
        q.check(r.body == b"", "%s: no body" % what)


expect(q.request("DELETE", "/"), 405, "MethodNotAllowed", "DELETE on the service")
expect(q.request("PUT", "/alpha/k?retention", body=b"x"), 405, "MethodNotAllowed", "PUT ?retention")
expect(q.request("GET", "/alpha?list-type=2"), 405, "MethodNotAllowed", "list-type=2")
expect(q.request("PUT", "/alpha/k", {"x-amz-copy-source": "/alpha/j"}, b""), 405, "MethodNotAllowed", "copy")
expect(q.request("GET", "/alpha/k?versioning"), 405, "MethodNotAllowed", "GET Object versioning")
expect(q.request("GET", "/ab"), 400, "InvalidBucketName", "bucket ab")
expect(q.request("GET", "/alpha?acl&uploads"), 400, "InvalidArgument", "acl&uploads")
expect(q.request("GET", "/alpha/" + "k" * 1025), 400, "KeyTooLongError", "a 1025-byte key")
expect(q.request("PUT", "/alpha?versioning", body=b"v" * 257), 400, "", "a 257-byte versioning body", body=False)
r = q.request("HEAD", "/alpha/k?retention")
q.check(r.status == 405 and r.body == b"", "HEAD error without a body: %s" % r)
r = q.request("DELETE", "/")
q.check(r.headers.get("content-type") == "application/xml" and "x-amz-req-time-micros" in r.headers
        and r.body.startswith(b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>'), "error document form")


# A hand-written FastCGI client: Content-Length past 5 GiB on PUT Object.
def fcgi(params, stdin=b""):
    def rec(t, content):
        return struct.pack(">BBHHBx", 1, t, 1, len(content), 0) + content

    def pair(k, v):
        k, v = k.encode(), v.encode()
        enc = lambda n: bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
        return enc(len(k)) + enc(len(v)) + k + v

    body = b"".join(pair(k, v) for k, v in params.items())
    msg = rec(1, struct.pack(">HB5x", 1, 0)) + rec(4, body) + rec(4, b"") + rec(5, stdin) + (rec(5, b"") if stdin else b"")
    s = socket.create_connection(("127.0.0.1", q.FCGI_PORT), timeout=30)
    s.sendall(msg)
    out, buf = b"", b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
        done = False
        while len(buf) >= 8:
            _, t, _, clen, plen = struct.unpack(">BBHHB", buf[:7])
            if len(buf) < 8 + clen + plen:
                break
            content = buf[8:8 + clen]
            buf = buf[8 + clen + plen:]
            if t == 6:
                out += content
            if t == 3:
                done = True
        if done:
            break
    s.close()
    return out


base = {"REQUEST_METHOD": "PUT", "SERVER_NAME": "127.0.0.1", "HTTP_HOST": "127.0.0.1", "REQUEST_URI": "/alpha/k"}
out = fcgi(dict(base, CONTENT_LENGTH="5368709121"))
q.check(out.startswith(b"Status: 400") and b"<Code>MaxMessageLengthExceeded</Code>" in out,
        "Content-Length 5368709121: %r" % out[:200])
out = fcgi(dict(base, CONTENT_LENGTH="5368709120"))
q.check(b"MaxMessageLengthExceeded" not in out, "Content-Length 5368709120 passes the limit: %r" % out[:100])
out = fcgi(dict(base, CONTENT_LENGTH="-1"))
q.check(b"MaxMessageLengthExceeded" in out, "a negative Content-Length is a huge one")
