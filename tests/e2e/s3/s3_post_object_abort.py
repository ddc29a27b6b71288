# quarn-s3-env: --users 1 --bucket 1:alpha --conf S3_GW_REQUEST_TIMEOUT=1500
"""Browser POST forms whose body never arrives whole (nginx without request
buffering): a form's file takes the size it reaches, so a stalled or
abandoned upload must store nothing. Stalled in the fields, in the first
receive and in the middle of the file: 408 and the key keeps its object;
clients that go away at those points, and one killed in a large file,
leave the previous objects."""
import base64
import hashlib
import hmac
import json
import socket
import subprocess
import tempfile
import os
import time

import quarn_s3 as q

u1 = q.user(1)
c1 = q.boto3_client(u1)
CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")
B = "AbortBoundary"


def stored(key):
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/alpha/" + key, f.name], capture_output=True, timeout=180)
        return open(f.name, "rb").read() if r.returncode == 0 else None


def form_head(key):
    """The fields and the file part's headers of a signed form for `key`."""
    exp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
    pol = base64.b64encode(json.dumps({"expiration": exp, "conditions": [{"bucket": "alpha"}, {"key": key}]})
                           .encode()).decode()
    sig = base64.b64encode(hmac.new(u1["secret"].encode(), pol.encode(), hashlib.sha1).digest()).decode()
    out = b""
    for k, v in [("key", key), ("AWSAccessKeyId", u1["access_key"]), ("policy", pol), ("signature", sig)]:
        out += ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (B, k, v)).encode()
    return out + ('--%s\r\nContent-Disposition: form-data; name="file"; filename="f"\r\n\r\n' % B).encode()


def start_post(length, first):
    """A POST on the unbuffered port announcing `length` body bytes and
    sending `first` of them."""
    s = socket.create_connection(("127.0.0.1", q.PORT_UNBUFFERED))
    s.sendall(("POST /alpha HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
               "Content-Length: %d\r\n\r\n" % (B, length)).encode())
    s.sendall(first)
    return s


def read_status(s, timeout=30):
    return q.read_head(s, timeout)[0]


old = b"old object " * 1000
keys = ["in-fields", "in-first", "in-file", "gone-fields", "gone-first", "gone-file"]
for key in keys:
    c1.put_object(Bucket="alpha", Key=key, Body=old)

# How far each client gets: into the fields, past the form within the first
# 64 KiB receive, and several receives into the file.
def first_bytes(key, where):
    head = form_head(key)
    if where == "fields":
        return head[: len(head) // 2]
    if where == "first":
        return head + b"f" * 1000
    return head + b"f" * (5 * 65536 + 123)


LENGTH = 4 << 20
for where in ["fields", "first", "file"]:
    key = "in-" + where
    t0 = time.monotonic()
    s = start_post(LENGTH, first_bytes(key, where))
    status = read_status(s)
    s.close()
    q.check(status == 408, "%s: a stalled form is answered 408 (%d)" % (key, status))
    q.check(time.monotonic() - t0 >= 1.0, "%s: after the time-out" % key)
    q.check(stored(key) == old, "%s: the previous object is kept" % key)

for round_ in range(2):
    for where in ["fields", "first", "file"]:
        key = "gone-" + where
        s = start_post(LENGTH + round_, first_bytes(key, where))
        time.sleep(0.3)
        s.close()
time.sleep(1.5)
for where in ["fields", "first", "file"]:
    q.check(stored("gone-" + where) == old, "gone-%s: an abandoned form leaves the previous object" % where)

# A client killed in the middle of a large file.
child = subprocess.Popen(["python3", "-c", """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", %d))
s.sendall(sys.stdin.buffer.read())
while True:
    s.sendall(b"k" * 65536)
    time.sleep(0.05)
""" % q.PORT_UNBUFFERED], stdin=subprocess.PIPE)
child.stdin.write(("POST /alpha HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                   "Content-Length: %d\r\n\r\n" % (B, 64 << 20)).encode() + form_head("killed"))
child.stdin.close()
time.sleep(1.5)
child.kill()
child.wait()
time.sleep(1.5)
q.check(stored("killed") is None, "a killed client leaves no object")

# The gateway serves on.
r = c1.put_object(Bucket="alpha", Key="after", Body=b"a" * 100000)
q.check(r["ETag"].strip('"') == hashlib.md5(b"a" * 100000).hexdigest(), "serving after the aborts")
