# quarn-s3-env: --users 1 --bucket 1:cltb
"""s3cmd (--signature-v2) puts, gets (it checks the MD5 of what it reads)
and deletes objects, also under keys that need escaping; boto3 reads what
s3cmd wrote, headers included; a resumed download."""
import hashlib
import os
import subprocess
import tempfile

import quarn_s3 as q

u1 = q.user(1)
hostport = "127.0.0.1:%d" % q.PORT
tmp = tempfile.mkdtemp()
cfg = os.path.join(tmp, "s3cfg")
with open(cfg, "w") as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], hostport, hostport))


def s3cmd(*args):
    out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2"] + list(args), capture_output=True, text=True,
                         timeout=300)
    q.check(out.returncode == 0, "s3cmd %s: %s %s" % (" ".join(args), out.stdout[-300:], out.stderr[-500:]))
    return out


c = q.boto3_client(u1)
for size, key in ((0, "empty"), (4031, "inline"), (3 * 1024 * 1024 + 5, "dir/three mib+"), (70000, "grüße")):
    src = os.path.join(tmp, "src")
    data = os.urandom(size)
    with open(src, "wb") as f:
        f.write(data)
    s3cmd("put", src, "s3://cltb/" + key)
    dst = os.path.join(tmp, "dst")
    if os.path.exists(dst):
        os.unlink(dst)
    s3cmd("get", "s3://cltb/" + key, dst)
    with open(dst, "rb") as f:
        q.check(f.read() == data, "s3cmd get of %r (%d bytes) is byte-exact" % (key, size))
    r = c.get_object(Bucket="cltb", Key=key)
    q.check(r["Body"].read() == data and r["ETag"] == '"%s"' % hashlib.md5(data).hexdigest(),
            "boto3 reads what s3cmd wrote: %r" % key)
s3cmd("del", "s3://cltb/inline")
try:
    c.head_object(Bucket="cltb", Key="inline")
    q.check(False, "gone after s3cmd del")
except Exception as e:
    q.check("404" in str(e), "gone after s3cmd del: %s" % e)

# Header values with "=", quotes and blanks come back as s3cmd stored them.
src = os.path.join(tmp, "src")
with open(src, "wb") as f:
    f.write(b"meta")
s3cmd("put", "--add-header=x-amz-meta-b64:c29tZSB0ZXh0==", "--add-header=Cache-Control:public, max-age=14400",
      "--add-header=Content-Disposition:attachment; filename=\"a.txt\"", src, "s3://cltb/meta")
h = c.head_object(Bucket="cltb", Key="meta")
q.check(h["CacheControl"] == "public, max-age=14400" and h["ContentDisposition"] == 'attachment; filename="a.txt"'
        and h["Metadata"].get("b64") == "c29tZSB0ZXh0==",
        "boto3 reads s3cmd's headers unchanged: %r %r %r" % (h["CacheControl"], h["ContentDisposition"], h["Metadata"]))

# A download resumed from a partial file gets the rest; one resumed from a
# complete file is refused 416 (never the whole object again).
data = os.urandom(100000)
with open(src, "wb") as f:
    f.write(data)
s3cmd("put", src, "s3://cltb/resume")
dst = os.path.join(tmp, "part")
with open(dst, "wb") as f:
    f.write(data[:30000])
s3cmd("get", "--continue", "s3://cltb/resume", dst)
with open(dst, "rb") as f:
    q.check(f.read() == data, "s3cmd get --continue completes a partial file")
r = q.signed("GET", "/cltb/resume", u1, headers={"Range": "bytes=%d-" % len(data)})
q.check(r.status == 416 and r.headers.get("content-range") == "bytes */%d" % len(data) and r.code() == "InvalidRange",
        "a resume from the whole size: 416 (%r)" % r)
