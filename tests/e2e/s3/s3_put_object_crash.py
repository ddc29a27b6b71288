# quarn-s3-env: --users 1 --bucket 1:alpha
# quarn-s3-env needs the test stack
"""kill -9 of the gateway in the middle of a 256 MiB PUT: the key holds the
object it held before, whole, never a part of the new one; and a put the
gateway acknowledged before is there byte for byte. The stored state is
read through the client API (the gateway is gone)."""
import hashlib
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

import quarn_s3 as q

gw = int(os.environ["QUARN_S3_GW_PID"])
CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")
u1 = q.user(1)
c1 = q.boto3_client(u1)


def stored(key):
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/alpha/" + key, f.name], capture_output=True, timeout=300)
        return open(f.name, "rb").read() if r.returncode == 0 else None


old = hashlib.sha256(b"old").digest() * 40000          # 1.28 MB, streamed
acked_small = b"acknowledged small"
acked_big = hashlib.sha256(b"acked").digest() * 20000  # 640 KB
c1.put_object(Bucket="alpha", Key="crash", Body=old)
c1.put_object(Bucket="alpha", Key="acked-small", Body=acked_small)
c1.put_object(Bucket="alpha", Key="acked-big", Body=acked_big)

# The new body goes through the unbuffered port, so the gateway streams it
# as it arrives; the gateway is killed once a good part has gone out.
total = 256 << 20
sent = [0]
failed = []


def upload():
    date = q.http_date()
    sig = q.sign_v2(u1["secret"], "PUT", "/alpha/crash", date)
    s = socket.create_connection(("127.0.0.1", q.PORT_UNBUFFERED))
    s.sendall(("PUT /alpha/crash HTTP/1.1\r\nHost: 127.0.0.1\r\nDate: %s\r\nAuthorization: AWS %s:%s\r\n"
               "Content-Length: %d\r\n\r\n" % (date, u1["access_key"], sig, total)).encode())
    chunk = b"N" * (1 << 20)
    try:
        while sent[0] < total:
            s.sendall(chunk)
            sent[0] += len(chunk)
    except OSError:
        pass
    s.close()


t = threading.Thread(target=upload, daemon=True)
t.start()
deadline = time.monotonic() + 300
while sent[0] < (96 << 20) and t.is_alive() and time.monotonic() < deadline:
    time.sleep(0.01)
q.check(sent[0] >= (96 << 20) and sent[0] < total, "killed in the middle of the body (%d bytes sent)" % sent[0])
os.kill(gw, signal.SIGKILL)
t.join(60)

got = stored("crash")
q.check(got == old, "the key holds its previous object whole (%s bytes)" % (len(got) if got is not None else None))
q.check(stored("acked-small") == acked_small, "an acknowledged small put survives")
q.check(stored("acked-big") == acked_big, "an acknowledged streamed put survives")
