# quarn-s3-env: --users 1 --bucket 1:alpha
# python: /usr/bin/python3
"""python3-boto 2.49 and s3cmd (--signature-v2) store objects: both check
the returned ETag against the MD5 of what they sent; the stored bytes are
read back through the client API."""
import hashlib
import os
import subprocess
import tempfile

import boto
import boto.s3.connection
import boto.exception

import quarn_s3 as q

u1 = q.user(1)
CLIENT = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests/support/quarn-test-client")


def stored(key):
    with tempfile.NamedTemporaryFile() as f:
        r = subprocess.run([CLIENT, "get", "/b/alpha/" + key, f.name], capture_output=True, timeout=180)
        return open(f.name, "rb").read() if r.returncode == 0 else None


def data(n, seed):
    block = hashlib.sha256(b"%d/%d" % (seed, n)).digest() * 4096
    return (block * (n // len(block) + 1))[:n]


conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
bucket = conn.get_bucket("alpha", validate=False)

for n in [1, 4031, 4032, 65537, 3 * 1024 * 1024]:
    body = data(n, 1)
    k = bucket.new_key("boto%d" % n)
    k.set_metadata("color", "blue")
    k.set_contents_from_string(body)   # boto compares the ETag with its MD5
    q.check(k.etag.strip('"') == hashlib.md5(body).hexdigest(), "boto2 %d bytes: ETag" % n)
    q.check(stored("boto%d" % n) == body, "boto2 %d bytes stored" % n)

# A wrong Content-MD5 from boto2: 400 BadDigest, the object stays.
k = bucket.new_key("boto65537")
try:
    k.set_contents_from_string(data(65537, 2), md5=(hashlib.md5(b"x").hexdigest(),
                                                    __import__("base64").b64encode(hashlib.md5(b"x").digest()).decode()))
    q.check(False, "boto2 wrong MD5 refused")
except boto.exception.S3ResponseError as e:
    q.check(e.status == 400 and e.error_code == "BadDigest", "boto2 wrong MD5: %s %s" % (e.status, e.error_code))
q.check(stored("boto65537") == data(65537, 1), "boto2: the previous object is kept")

hostport = "127.0.0.1:%d" % q.PORT
with tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False) as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], hostport, hostport))
    cfg = f.name
try:
    for n in [0, 100, 20 * 1024 * 1024 + 5]:
        body = data(n, 3)
        with tempfile.NamedTemporaryFile(delete=False) as src:
            src.write(body)
        key = "s3cmd %d+%%" % n
        out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "--disable-multipart", "put", src.name,
                              "s3://alpha/" + key], capture_output=True, text=True, timeout=300)
        os.unlink(src.name)
        q.check(out.returncode == 0 and "ERROR" not in out.stderr and "WARNING: MD5" not in out.stderr,
                "s3cmd put %d bytes: %s %s" % (n, out.stdout, out.stderr))
        if n:
            q.check(stored(key) == body, "s3cmd %d bytes stored under %r" % (n, key))
finally:
    os.unlink(cfg)
