# quarn-s3-env: --users 2 --bucket 1:beta
"""A bucket deleted and made again while a PUT's body is on its way: the
put lands in the new bucket, whole, for a small body (sent again from
memory) and for a streamed one (its object is kept and only its name is
made again). Made again by another user, the bucket refuses the put:
nothing is stored in it. (A streamed put's object is not named yet while
its bucket is gone: the collector may take it, and the put then fails
whole -- never a partial object, never one in another owner's bucket.)"""
import hashlib
import os
import socket
import subprocess
import tempfile
import time

import quarn_s3 as q

CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")
u1 = q.user(1)
c1 = q.boto3_client(u1)


def stored(key, bucket="beta"):
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/%s/%s" % (bucket, key), f.name], capture_output=True, timeout=180)
        return open(f.name, "rb").read() if r.returncode == 0 else None


def recreate_bucket(client):
    r = subprocess.run([CLIENT, "rm", "/b/beta/"], capture_output=True, timeout=120)
    q.check(r.returncode == 0, "the bucket's directory deleted: %s" % r.stderr[-200:])
    client.create_bucket(Bucket="beta")


c2 = q.boto3_client(q.user(2))
streamed = hashlib.sha256(b"x").digest() * 20000
for key, body, maker in [("small", b"s" * 3000, c1), ("streamed", streamed, c1), ("taken", streamed, c2)]:
    date = q.http_date()
    sig = q.sign_v2(u1["secret"], "PUT", "/beta/" + key, date)
    s = socket.create_connection(("127.0.0.1", q.PORT_UNBUFFERED))
    s.sendall(("PUT /beta/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n"
               "Content-Length: %d\r\n\r\n" % (key, date, u1["access_key"], sig, len(body))).encode())
    half = len(body) // 2
    s.sendall(body[:half])
    time.sleep(1)          # the gateway has read the old bucket and waits for the body
    recreate_bucket(maker)
    s.sendall(body[half:])
    status, headers = q.read_head(s)
    s.close()
    if maker is c2:
        q.check(status in (403, 500), "%s: the new owner's bucket refuses the put (%d)" % (key, status))
        q.check(stored(key) is None, "%s: nothing stored in it" % key)
        break
    if key == "streamed" and status != 200:
        q.check(status == 500 and stored(key) is None, "%s: failed whole (%d)" % (key, status))
        subprocess.run([CLIENT, "rm", "/b/beta/" + key], capture_output=True, timeout=120)
        continue
    q.check(status == 200, "%s: 200 after the bucket was made again (%d)" % (key, status))
    q.check(headers.get("etag", "").strip('"') == hashlib.md5(body).hexdigest(), "%s: ETag" % key)
    q.check(stored(key) == body, "%s: stored whole in the new bucket" % key)
    # Empty again for the next round.
    subprocess.run([CLIENT, "rm", "/b/beta/" + key], capture_output=True, timeout=120)
