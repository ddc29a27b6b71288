# quarn-s3-env: --users 1 --bucket 1:alpha --gw-env QUARN_TIME_DIVISOR=10 --conf S3_GW_REQUEST_TIMEOUT=600000 --log-level 5
"""Every operation that needs a server that is down is answered 503
ServiceUnavailable with Retry-After (the client retries), never 500 and
never a success header followed by a broken body: first with the object
server killed (the name server serving), then with both killed. Servers
are not restarted (the stand-in agent keeps listing them at their
addresses, so every connection is refused). Requests run side by side:
each one waits out the client API's bound for an unreachable server."""
import concurrent.futures
import hashlib
import os
import signal
import socket
import time

import quarn_s3 as q

u = q.user(1)
B = "alpha"
SMALL = b"small object"
BIG = hashlib.sha256(b"big").digest() * (3 * 1024 * 1024 // 32)   # 3 MiB: many read pieces


def part_xml(etags):
    return ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
        "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, e) for n, e in etags)).encode()


def upload_id(r):
    b = r.body.decode()
    return b[b.find("<UploadId>") + 10:b.find("</UploadId>")]


# Seeded while every server serves.
for key, body in (("small", SMALL), ("big", BIG), ("gone", b"g")):
    q.check(q.signed("PUT", "/%s/%s" % (B, key), u, body=body).status == 200, "PUT %s" % key)
uploads = []
for i in range(2):
    r = q.signed("POST", "/%s/mp?uploads" % B, u)
    q.check(r.status == 200, "initiate an upload (%r)" % r)
    uploads.append(upload_id(r))
r = q.signed("PUT", "/%s/mp?partNumber=1&uploadId=%s" % (B, uploads[0]), u, body=b"p" * 100)
q.check(r.status == 200, "upload a part (%r)" % r)
part1 = r.headers["etag"]
q.check(q.signed("GET", "/%s/big" % B, u).body == BIG, "the big object reads back")

ACL = ('<AccessControlPolicy><Owner><ID>%s</ID></Owner><AccessControlList><Grant><Grantee '
       'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>%s</ID></Grantee>'
       '<Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>'
       % (u["id"], u["id"])).encode()
VERSIONING = (b'<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
              b'<Status>Enabled</Status></VersioningConfiguration>')

# (name, method, path, body, needs the object server)
OPS = [
    ("GET Object", "GET", "/%s/small" % B, b"", True),
    ("GET Object big", "GET", "/%s/big" % B, b"", True),
    ("GET Object range", "GET", "/%s/big?r" % B, b"", True),
    ("PUT Object", "PUT", "/%s/new" % B, b"n" * 1000, True),
    ("PUT Object big", "PUT", "/%s/newbig" % B, BIG, True),
    ("UploadPart", "PUT", "/%s/mp?partNumber=2&uploadId=%s" % (B, uploads[0]), b"q" * 5000, True),
    ("HEAD Object", "HEAD", "/%s/small" % B, b"", False),
    ("DELETE Object", "DELETE", "/%s/gone" % B, b"", False),
    ("GET Object acl", "GET", "/%s/small?acl" % B, b"", False),
    ("PUT Object acl", "PUT", "/%s/small?acl" % B, ACL, False),
    ("GET Bucket", "GET", "/%s" % B, b"", False),
    ("GET Bucket versions", "GET", "/%s?versions" % B, b"", False),
    ("GET Bucket uploads", "GET", "/%s?uploads" % B, b"", False),
    ("GET Bucket acl", "GET", "/%s?acl" % B, b"", False),
    ("PUT Bucket acl", "PUT", "/%s?acl" % B, ACL, False),
    ("GET Bucket versioning", "GET", "/%s?versioning" % B, b"", False),
    ("PUT Bucket versioning", "PUT", "/%s?versioning" % B, VERSIONING, False),
    ("GET Bucket location", "GET", "/%s?location" % B, b"", False),
    ("HEAD Bucket", "HEAD", "/%s" % B, b"", False),
    ("PUT Bucket", "PUT", "/beta", b"", False),
    ("DELETE Bucket", "DELETE", "/%s" % B, b"", False),
    ("GET Service", "GET", "/", b"", False),
    ("Initiate upload", "POST", "/%s/mp2?uploads" % B, b"", False),
    ("List parts", "GET", "/%s/mp?uploadId=%s" % (B, uploads[0]), b"", False),
    ("Complete upload", "POST", "/%s/mp?uploadId=%s" % (B, uploads[0]), part_xml([(1, part1)]), False),
    ("Abort upload", "DELETE", "/%s/mp?uploadId=%s" % (B, uploads[1]), b"", False),
]


def run(op):
    name, method, path, body, _ = op
    headers = {}
    if path.endswith("?r"):
        path = path[:-2]
        headers["Range"] = "bytes=100-2000000"
    resource = path
    t0 = time.monotonic()
    try:
        r = q.signed(method, path, u, body=body, resource=resource, headers=headers)
    except Exception as e:   # a broken transfer: the status line was out, the body cut short
        return name, -1, "", "%s: %s" % (type(e).__name__, e), time.monotonic() - t0
    return name, r.status, r.headers.get("retry-after", ""), r.code(), time.monotonic() - t0


def round_of(what, ops, repeat):
    """Run every op `repeat` times side by side; the answers by op."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as ex:
        got = list(ex.map(run, [op for op in ops for _ in range(repeat)]))
    counts = {}
    for name, status, retry, code, secs in got:
        counts.setdefault(status, 0)
        counts[status] += 1
        print("%s: %-22s %d %s retry-after=%r %.1fs" % (what, name, status, code, retry, secs))
    print("%s: statuses %s" % (what, sorted(counts.items())))
    return got


def kill(var):
    pid = int(os.environ[var])
    os.kill(pid, signal.SIGKILL)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


failures = []


def judge(what, got, needs_down):
    for name, status, retry, code, _ in got:
        if status >= 500 or status < 0 or name in needs_down:
            ok = status == 503 and retry == "5" and (code == "ServiceUnavailable" or name.startswith("HEAD"))
            if not ok:
                failures.append("%s: %s answered %d %s retry-after=%r" % (what, name, status, code, retry))


# The object server down: what needs object data is unavailable, the rest
# is served by the name server.
kill("QUARN_S3_OS_PID")
got = round_of("object server down", OPS, 3)
judge("object server down", got, {op[0] for op in OPS if op[4]})

# A GET whose data is unreachable is answered before any body: the status
# line is the error's, not a 200 left without its bytes.
for key, size in (("small", len(SMALL)), ("big", len(BIG))):
    s = socket.create_connection((q.HOST, q.PORT), timeout=120)
    date = q.http_date()
    sig = q.sign_v2(u["secret"], "GET", "/%s/%s" % (B, key), date)
    s.sendall(("GET /%s/%s HTTP/1.1\r\nHost: %s\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n\r\n"
               % (B, key, q.HOST, date, u["access_key"], sig)).encode())
    status, headers = q.read_head(s)
    s.close()
    if status != 503 or headers.get("retry-after") != "5":
        failures.append("raw GET %s with the object server down: %d %r" % (key, status, headers))

# Both down: every operation needs the name server.
kill("QUARN_S3_NS_PID")
got = round_of("both down", OPS, 3)
judge("both down", got, {op[0] for op in OPS})

for f in failures:
    print("FAILED:", f)
q.check(not failures, "every request that needs a server that is down: 503 with Retry-After (%d not)" % len(failures))
