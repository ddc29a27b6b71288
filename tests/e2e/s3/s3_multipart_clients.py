# quarn-s3-env: --users 1 --bucket 1:mpc
"""Multipart uploads with s3cmd (--signature-v2, 5 MB chunks) and rclone
(v2_auth, 5 MiB chunks): put and get back, and a range across a part
edge."""
import hashlib
import os
import subprocess
import tempfile

import quarn_s3 as q

u1 = q.user(1)
hostport = "127.0.0.1:%d" % q.PORT
MiB = 1024 * 1024
tmp = tempfile.mkdtemp()


def data_of(n, seed):
    block = hashlib.sha256(seed.encode()).digest() * 4096
    return (block * (n // len(block) + 1))[:n]


def write(name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- s3cmd ---------------------------------------------------------------------------------------
cfg = write("s3cmd.cfg", ("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
                          "use_https = False\nsignature_v2 = True\n" %
                          (u1["access_key"], u1["secret"], hostport, hostport)).encode())


def s3cmd(*args):
    out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2"] + list(args), capture_output=True, text=True,
                         timeout=300)
    q.check(out.returncode == 0, "s3cmd %s: %s %s" % (" ".join(args[:1]), out.stdout[-500:], out.stderr[-1500:]))
    return out.stdout


data = data_of(12 * MiB + 333, "s3cmd")
src = write("s3cmd.src", data)
s3cmd("put", "--multipart-chunk-size-mb=5", src, "s3://mpc/s3cmd/obj")
h = q.boto3_client().head_object(Bucket="mpc", Key="s3cmd/obj")
q.check(h["ETag"].strip('"').endswith("-3") and h["ContentLength"] == len(data), "s3cmd multipart put: 3 parts")
dst = os.path.join(tmp, "s3cmd.dst")
s3cmd("get", "--force", "s3://mpc/s3cmd/obj", dst)
q.check(read(dst) == data, "s3cmd get returns the same bytes")

# ---- rclone --------------------------------------------------------------------------------------
env = dict(os.environ, RCLONE_CONFIG_Q_TYPE="s3", RCLONE_CONFIG_Q_PROVIDER="Other",
           RCLONE_CONFIG_Q_ACCESS_KEY_ID=u1["access_key"], RCLONE_CONFIG_Q_SECRET_ACCESS_KEY=u1["secret"],
           RCLONE_CONFIG_Q_ENDPOINT=q.ENDPOINT, RCLONE_CONFIG_Q_V2_AUTH="true",
           RCLONE_CONFIG_Q_FORCE_PATH_STYLE="true", RCLONE_CONFIG_Q_REGION="us-east-1")
env.pop("AWS_CA_BUNDLE", None)


def rclone(*args, binary=False):
    out = subprocess.run(["rclone"] + list(args), capture_output=True, env=env, timeout=300)
    q.check(out.returncode == 0, "rclone %s: %s" % (args[0], out.stderr.decode(errors="replace")[-1500:].replace("\n", " | ")))
    return out.stdout


data = data_of(11 * MiB + 77, "rclone")
src = write("rclone.src", data)
rclone("copyto", "--s3-chunk-size", "5M", "--s3-upload-cutoff", "5M", "--s3-upload-concurrency", "2", src,
       "q:mpc/rclone/obj")
h = q.boto3_client().head_object(Bucket="mpc", Key="rclone/obj")
q.check(h["ETag"].strip('"').endswith("-3") and h["ContentLength"] == len(data), "rclone chunked upload: 3 parts")
dst = os.path.join(tmp, "rclone.dst")
rclone("copyto", "q:mpc/rclone/obj", dst)
q.check(read(dst) == data, "rclone reads the whole object back")
edge = 5 * MiB
r = q.boto3_client().get_object(Bucket="mpc", Key="rclone/obj", Range="bytes=%d-%d" % (edge - 100, edge + 99))
q.check(r["Body"].read() == data[edge - 100:edge + 100], "a range across the edge of parts 1 and 2")
for off, count in ((edge - 100, 200), (edge - 1, 2), (2 * edge - 5, 5 + 77 + MiB)):
    got = rclone("cat", "--offset", str(off), "--count", str(count), "q:mpc/rclone/obj")
    q.check(got == data[off:off + count], "rclone cat of %d bytes at %d (across a part edge)" % (count, off))
