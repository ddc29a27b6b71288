# quarn-s3-env: --users 1 --bucket 1:alpha --bucket 1:empty
"""GET Bucket with real clients through nginx: boto3 paginators (page size
1 and 2) return every key once and in order; keys holding "&" and "<";
prefix and delimiter; max-keys above 1000; s3cmd ls and rclone (v2_auth,
list_version 1: lsd, ls, copy, rmdir)."""
import os
import subprocess
import tempfile

import quarn_s3 as q

u1 = q.user(1)
c = q.boto3_client(u1)
keys = ["a&b", "dir/1", "dir/2", "dir/sub/3", "k", "x<y", "z"]
for k in keys:
    c.put_object(Bucket="alpha", Key=k, Body=k.encode())

for size in (1, 2):
    pages = list(c.get_paginator("list_objects").paginate(Bucket="alpha", PaginationConfig={"PageSize": size}))
    got = [o["Key"] for p in pages for o in p.get("Contents", [])]
    q.check(got == keys, "boto3 paginator, page size %d: %s" % (size, got))
    q.check(len(pages) == (len(keys) + size - 1) // size, "page size %d: %d pages" % (size, len(pages)))
    q.check(all(len(p.get("Contents", [])) <= size for p in pages), "no page holds more than asked")

r = c.list_objects(Bucket="alpha")
sizes = {o["Key"]: o["Size"] for o in r["Contents"]}
q.check(sizes == {k: len(k) for k in keys}, "sizes: %s" % sizes)
q.check(all(o["ETag"].startswith('"') and o["Owner"]["DisplayName"] == "user1" for o in r["Contents"]),
        "ETag quoted, owner's display name")

r = c.list_objects(Bucket="alpha", Prefix="dir/", Delimiter="/")
q.check([o["Key"] for o in r["Contents"]] == ["dir/1", "dir/2"], "prefix dir/ by /: %r" % r.get("Contents"))
q.check([p["Prefix"] for p in r["CommonPrefixes"]] == ["dir/sub/"], "one deeper level: %r" % r["CommonPrefixes"])
r = c.list_objects(Bucket="alpha", Delimiter="/", MaxKeys=2)
q.check([o["Key"] for o in r["Contents"]] == ["a&b"] and r["CommonPrefixes"] == [{"Prefix": "dir/"}]
        and r["IsTruncated"] and r["NextMarker"] == "dir/", "cut at a common prefix: %r" % r)
r = c.list_objects(Bucket="alpha", Delimiter="/", Marker="dir/")
q.check([o["Key"] for o in r["Contents"]] == ["k", "x<y", "z"], "on after the common prefix")
r = c.list_objects(Bucket="alpha", MaxKeys=5000)
q.check(r["MaxKeys"] == 5000 and len(r["Contents"]) == len(keys) and not r["IsTruncated"], "max-keys 5000")
r = c.list_objects(Bucket="empty", Prefix="")
q.check("Contents" not in r and not r["IsTruncated"], "Prefix='' on an empty bucket lists nothing")

# s3cmd (Signature V2).
hostport = "127.0.0.1:%d" % q.PORT
with tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False) as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], hostport, hostport))
    cfg = f.name
out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "ls", "--recursive", "s3://alpha/"],
                     capture_output=True, text=True, timeout=120)
q.check(out.returncode == 0, "s3cmd ls: %s %s" % (out.stdout, out.stderr))
got = [l.split(None, 3)[-1] for l in out.stdout.splitlines() if "s3://" in l]
q.check(got == ["s3://alpha/" + k for k in keys], "s3cmd keys: %s" % got)
out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "ls", "s3://alpha/dir/"],
                     capture_output=True, text=True, timeout=120)
q.check("DIR" in out.stdout and "s3://alpha/dir/sub/" in out.stdout and "s3://alpha/dir/1" in out.stdout,
        "s3cmd ls of a folder: %s" % out.stdout)
os.unlink(cfg)

# rclone (Signature V2, the first listing version).
env = dict(os.environ, RCLONE_CONFIG_Q_TYPE="s3", RCLONE_CONFIG_Q_PROVIDER="Other",
           RCLONE_CONFIG_Q_ACCESS_KEY_ID=u1["access_key"], RCLONE_CONFIG_Q_SECRET_ACCESS_KEY=u1["secret"],
           RCLONE_CONFIG_Q_ENDPOINT=q.ENDPOINT, RCLONE_CONFIG_Q_V2_AUTH="true",
           RCLONE_CONFIG_Q_FORCE_PATH_STYLE="true", RCLONE_CONFIG_Q_REGION="us-east-1",
           RCLONE_CONFIG_Q_LIST_VERSION="1", RCLONE_CONFIG_Q_LIST_CHUNK="2",
           RCLONE_CONFIG_Q_NO_HEAD="true")
env.pop("AWS_CA_BUNDLE", None)


def rclone(*args):
    out = subprocess.run(["rclone"] + list(args), capture_output=True, text=True, env=env, timeout=120)
    q.check(out.returncode == 0, "rclone %s: %s %s" % (" ".join(args), out.stdout, out.stderr))
    return out.stdout


got = sorted(l.split(None, 1)[1] for l in rclone("ls", "q:alpha").splitlines() if l.strip())
q.check(got == sorted(keys), "rclone ls (pages of 2): %s" % got)
got = [l.split()[-1] for l in rclone("lsd", "q:alpha").splitlines() if l.strip()]
q.check(got == ["dir"], "rclone lsd: %s" % got)
with tempfile.TemporaryDirectory() as d:
    for i in range(3):
        with open(os.path.join(d, "f%d" % i), "w") as f:
            f.write("file %d" % i)
    rclone("copy", d, "q:alpha/copied")
got = sorted(l.split(None, 1)[1] for l in rclone("ls", "q:alpha/copied").splitlines() if l.strip())
q.check(got == ["f0", "f1", "f2"], "rclone copy then ls: %s" % got)
# rmdir of an empty bucket deletes it (a bucket holding names stays).
rclone("rmdir", "q:empty")
q.check("empty" not in [b["Name"] for b in c.list_buckets()["Buckets"]], "rclone rmdir of the empty bucket")
out = subprocess.run(["rclone", "rmdir", "q:alpha"], capture_output=True, text=True, env=env, timeout=120)
q.check(out.returncode != 0 and "alpha" in [b["Name"] for b in c.list_buckets()["Buckets"]],
        "rclone rmdir of a bucket with objects fails, the bucket stays")
