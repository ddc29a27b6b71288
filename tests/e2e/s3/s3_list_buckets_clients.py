# quarn-s3-env: --users 2 --bucket 1:gamma --bucket 1:alpha --bucket 1:beta --link 1:zeta --bucket 2:other --link 1:other
"""s3cmd (--signature-v2) and rclone (v2_auth) list a user's buckets."""
import os
import subprocess
import tempfile

import quarn_s3 as q

u1 = q.user(1)
hostport = "127.0.0.1:%d" % q.PORT

with tempfile.NamedTemporaryFile("w", suffix=".cfg", delete=False) as f:
    f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\nhost_bucket = %s\n"
            "use_https = False\nsignature_v2 = True\n" % (u1["access_key"], u1["secret"], hostport, hostport))
    cfg = f.name
out = subprocess.run(["s3cmd", "-c", cfg, "--signature-v2", "ls"], capture_output=True, text=True, timeout=120)
os.unlink(cfg)
q.check(out.returncode == 0, "s3cmd ls: %s %s" % (out.stdout, out.stderr))
names = [l.split()[-1] for l in out.stdout.splitlines() if "s3://" in l]
q.check(names == ["s3://alpha", "s3://beta", "s3://gamma"], "s3cmd buckets: %s" % names)

env = dict(os.environ, RCLONE_CONFIG_Q_TYPE="s3", RCLONE_CONFIG_Q_PROVIDER="Other",
           RCLONE_CONFIG_Q_ACCESS_KEY_ID=u1["access_key"], RCLONE_CONFIG_Q_SECRET_ACCESS_KEY=u1["secret"],
           RCLONE_CONFIG_Q_ENDPOINT=q.ENDPOINT, RCLONE_CONFIG_Q_V2_AUTH="true",
           RCLONE_CONFIG_Q_FORCE_PATH_STYLE="true", RCLONE_CONFIG_Q_REGION="us-east-1")
# The endpoint is plain HTTP; a CA bundle named by the machine's environment
# only makes the SDK inside rclone refuse its transport.
env.pop("AWS_CA_BUNDLE", None)
out = subprocess.run(["rclone", "lsd", "q:"], capture_output=True, text=True, env=env, timeout=120)
q.check(out.returncode == 0, "rclone lsd: %s %s" % (out.stdout, out.stderr))
names = [l.split()[-1] for l in out.stdout.splitlines() if l.strip()]
q.check(names == ["alpha", "beta", "gamma"], "rclone buckets: %s" % names)
