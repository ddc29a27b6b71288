#!/usr/bin/env python3
"""The gateway's S3 client scripts (tests/e2e/s3/s3_*.py), unchanged,
against the cluster of scripts/cluster.sh in FOLDER.

  run_sh_s3_scripts.py FOLDER

Runs every script that asks its stack for S3 users only ("# quarn-s3-env:
--users N"): those that seed buckets, links or gateway settings, or read
the stand-in stack's processes, need the test stack (so do scripts that
carry the line "# quarn-s3-env needs the test stack": they read names
through the stack's own sysroot or expect its users' display names). Each
script gets N
new users made with quarn-s3-admin and the environment that quarn_s3.py
reads: the cluster's endpoint (nginx of the cluster, request buffering
off, for both ports), its gateway's FastCGI port, pid and log. A script
that exits 77 needs an operation this build does not serve yet: it counts
as skipped. Exit status 0 when no script failed.
"""
import glob
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_SERVED = 77


def settings(folder):
    out = {}
    for name in ("cluster.settings", "secrets/s3-credentials"):
        with open(os.path.join(folder, name)) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                out[k] = v
    return out


def users_wanted(script):
    """N when the script's stack line asks for users only, else None."""
    with open(script) as f:
        head = f.read(2000)
    if re.search(r"^# quarn-s3-env needs the test stack$", head, re.M):
        return None
    m = re.search(r"^# quarn-s3-env:(.*)$", head, re.M)
    if not m:
        return 0
    args = m.group(1).split()
    if len(args) == 2 and args[0] == "--users" and args[1].isdigit():
        return int(args[1])
    return None


def make_user(folder, email):
    out = subprocess.run(
        [os.path.join(folder, "usr/bin/quarn-s3-admin"), "-c", "create-user", "-e", email],
        env=dict(os.environ, QUARN_SYSROOT=folder), capture_output=True, text=True, timeout=120).stdout
    uid = re.search(r"^Created user: email=.*,user id=([0-9a-f]+)$", out, re.M)
    key = re.search(r"^Key pair\[0\]: access key id=([^,]+), secret access key=(.+)$", out, re.M)
    if not uid or not key:
        raise SystemExit("quarn-s3-admin create-user %s: %s" % (email, out))
    return {"id": uid.group(1), "email": email, "access_key": key.group(1), "secret": key.group(2)}


def main(folder):
    s = settings(folder)
    gw = open(os.path.join(folder, "s3-endpoints")).readline().split()
    gw_id = gw[2]
    env = dict(os.environ)
    env.update({
        "QUARN_S3_ENDPOINT": s["endpoint"],
        "QUARN_S3_PORT": s["http_port"],
        "QUARN_S3_PORT_UNBUFFERED": s["http_port"],
        "QUARN_S3_FCGI_PORT": s["gw_port"],
        "QUARN_S3_PID_FILE": os.path.join(folder, "var/run/quarn", gw_id + ".pid"),
        "QUARN_S3_GW_LOG": os.path.join(folder, "var/log/quarn", "S3GW-%s.log.gz" % gw_id),
        "PYTHONPATH": os.path.join(HERE, "s3"),
    })
    with open(env["QUARN_S3_PID_FILE"]) as f:
        env["QUARN_S3_GW_PID"] = f.read().strip()
    ran, skipped, failed = [], [], []
    made = 0
    for script in sorted(glob.glob(os.path.join(HERE, "s3", "s3_*.py"))):
        name = os.path.basename(script)
        n = users_wanted(script)
        if n is None:
            continue
        with open(script) as f:
            m = re.search(r"^# python:\s*(\S+)", f.read(2000), re.M)
        python = m.group(1) if m else sys.executable
        users = []
        for _ in range(n):
            made += 1
            users.append(make_user(folder, "runsh-user%d@example.com" % made))
        users_file = os.path.join(folder, "users-%s.json" % name)
        with open(users_file, "w") as f:
            json.dump(users, f)
        r = subprocess.run([python, script], env=dict(env, QUARN_S3_USERS=users_file),
                           capture_output=True, text=True, timeout=600)
        if r.returncode == NOT_SERVED:
            skipped.append(name)
        elif r.returncode == 0:
            ran.append(name)
        else:
            failed.append(name)
            sys.stdout.write("--- %s failed (%d):\n%s%s\n" % (name, r.returncode, r.stdout[-3000:], r.stderr[-3000:]))
    print("S3 scripts passed: %s; skipped (not served yet): %s; failed: %s" % (
        " ".join(ran) or "none", " ".join(skipped) or "none", " ".join(failed) or "none"))
    return 1 if failed or not ran else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1]))
