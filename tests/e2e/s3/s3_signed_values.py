# quarn-s3-env: --users 1 --bucket 1:alpha
"""What is signed is what is kept, through nginx: a Content-Type signed
trimmed of non-graphic bytes at its ends is stored trimmed (GET and HEAD
answer the signed type); x-amz-date sent twice, signed as its values joined,
is refused whatever the order of a fresh and a stale date, and nothing is
stored."""
import socket

import quarn_s3 as q

u = q.user()
c = q.boto3_client()


def raw_put(key, extra, resource_headers, body=b"data"):
    """A signed PUT whose header lines are written byte for byte (`extra`,
    bytes); the signature covers `resource_headers` (content_type, amz,
    date). (status, S3 error code)."""
    sig = q.sign_v2(u["secret"], "PUT", "/alpha/" + key, resource_headers.get("date", ""),
                    content_type=resource_headers.get("content_type", ""), amz_headers=resource_headers.get("amz"))
    head = (b"PUT /alpha/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n"
            b"Authorization: AWS %s:%s\r\n" % (key.encode(), len(body), u["access_key"].encode(), sig.encode()))
    s = socket.create_connection((q.HOST, q.PORT_UNBUFFERED), timeout=60)
    s.sendall(head + extra + b"\r\n" + body)
    data = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    s.close()
    status = int(data.split(b" ", 2)[1])
    return status, q.Response(status, {}, data).code()


# Content-Type with bytes that are not graphic at its end (and blanks and
# control bytes at its start), signed as the trimmed type.
for key, sent, signed_as in (("t1", b"text/plain\x80\xff", "text/plain"),
                             ("t2", b"\x01text/html; charset=utf-8\x7f\x80", "text/html; charset=utf-8")):
    date = q.http_date()
    got = raw_put(key, b"Date: %s\r\nContent-Type: %s\r\n" % (date.encode(), sent),
                  {"date": date, "content_type": signed_as})
    q.check(got == (200, ""), "%s: signed over the trimmed type: 200 (%r)" % (key, got))
    for method in ("GET", "HEAD"):
        r = q.signed(method, "/alpha/" + key)
        ct = r.headers.get("content-type", "").encode("latin-1")
        q.check(r.status == 200 and ct == signed_as.encode(), "%s: %s answers the signed type (%r)" % (key, method, ct))

# Two x-amz-date headers: the signature covers both values joined; no order
# of a fresh and a stale date is taken.
fresh = q.http_date()
stale = q.http_date(__import__("time").time() - 3600)
for key, first, second in (("d1", stale, fresh), ("d2", fresh, stale), ("d3", fresh, fresh)):
    got = raw_put(key, b"x-amz-date: %s\r\nx-amz-date: %s\r\n" % (first.encode(), second.encode()),
                  {"amz": {"x-amz-date": first + "," + second}})
    q.check(got == (403, "AccessDenied"), "%s: x-amz-date twice: 403 AccessDenied (%r)" % (key, got))
    q.check(q.signed("HEAD", "/alpha/" + key).status == 404, "%s: nothing stored" % key)
# Once, the same form passes.
got = raw_put("d4", b"x-amz-date: %s\r\n" % fresh.encode(), {"amz": {"x-amz-date": fresh}})
q.check(got == (200, ""), "x-amz-date once: 200 (%r)" % (got,))
