# quarn-s3-env: --users 1 --bucket 1:alpha
"""Request headers too large for one FastCGI record (about 64 KB of
parameters) are refused by nginx with a 4xx before they reach the
gateway, never with a 500; requests of ordinary size still pass. The
stack's nginx carries the header buffers scripts/cluster.sh writes."""
import socket

import quarn_s3 as q

u1 = q.user(1)


def raw(request_line, lines):
    """Status of one raw HTTP/1.1 request with the given header lines."""
    head = request_line + "\r\nHost: %s\r\nConnection: close\r\n" % q.HOST + "".join(l + "\r\n" for l in lines) + "\r\n"
    s = socket.create_connection((q.HOST, q.PORT), timeout=60)
    try:
        s.sendall(head.encode())
    except (BrokenPipeError, ConnectionResetError):
        pass
    status = q.read_head(s, 60)[0]
    s.close()
    return status


cases = [
    # 70 header lines of 1000 bytes: more than a FastCGI record holds.
    ("70 x 1000-byte headers", "GET /alpha HTTP/1.1", ["x-h%02d: %s" % (i, "v" * 990) for i in range(70)]),
    # Many tiny lines: each grows by its "HTTP_" name on the way to FastCGI.
    ("8000 tiny headers", "GET /alpha HTTP/1.1", ["a: " for _ in range(8000)]),
    ("6000 tiny headers", "GET /alpha HTTP/1.1", ["a%d:" % (i % 10) for i in range(6000)]),
    # The longest request line next to many tiny headers.
    # The longest request line next to as many tiny headers as fit: the
    # path reaches FastCGI three times (REQUEST_URI, DOCUMENT_URI,
    # SCRIPT_NAME), the query twice; the gateway answers (the key or
    # prefix is too long), nginx never fails.
    ("long path and tiny headers", "GET /alpha/%s HTTP/1.1" % ("k" * 7900), ["a:" for _ in range(3900)]),
    ("long query and tiny headers", "GET /alpha?prefix=%s HTTP/1.1" % ("p" * 7900), ["a:" for _ in range(3900)]),
    ("long URI and more tiny headers", "GET /alpha/%s HTTP/1.1" % ("k" * 7900), ["a:" for _ in range(6000)]),
    ("one 70000-byte header", "GET /alpha HTTP/1.1", ["x-big: " + "v" * 70000]),
    ("one 10000-byte header", "GET /alpha HTTP/1.1", ["x-big: " + "v" * 10000]),
    ("a 20000-byte URI", "GET /alpha?prefix=%s HTTP/1.1" % ("p" * 20000), []),
]
for what, line, lines in cases:
    status = raw(line, lines)
    q.check(400 <= status < 500, "%s: refused with a 4xx (%d)" % (what, status))

# Ordinary requests with several kilobytes of headers still pass: 4 KiB of
# user metadata is refused by the gateway itself (its 2 KiB limit), 1.5
# KiB is stored.
c = q.boto3_client(u1)
c.put_object(Bucket="alpha", Key="meta", Body=b"x", Metadata={"a": "v" * 1500})
q.check(c.head_object(Bucket="alpha", Key="meta")["Metadata"]["a"] == "v" * 1500, "1.5 KiB of metadata stored")
r = q.signed("PUT", "/alpha/meta2", u1, body=b"x", amz={"x-amz-meta-a": "v" * 4096})
q.check(r.status == 400 and r.code() == "MetadataTooLarge", "4 KiB of metadata: the gateway's own answer: %s" % r)
status = raw("GET /alpha HTTP/1.1", ["x-h%02d: %s" % (i, "v" * 500) for i in range(12)])
q.check(status == 403, "6 KB of other headers reach the gateway (anonymous listing: 403): %d" % status)
