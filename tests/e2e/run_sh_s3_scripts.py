#!/usr/bin/env python3
"""The gateway's S3 client scripts (tests/e2e/s3/s3_*.py), unchanged,
against the cluster of scripts/cluster.sh in FOLDER.

  run_sh_s3_scripts.py FOLDER            run the scripts
  run_sh_s3_scripts.py FOLDER snapshot   every bucket of every user the
                                         scripts and run.sh made: its
                                         versions and delete markers, and
                                         each version's digest, to
                                         FOLDER/s3-snapshot.json
  run_sh_s3_scripts.py FOLDER check      the same again (after stop and
                                         start): every object reads back
                                         byte-exact, nothing else changed

Runs every script whose stack line ("# quarn-s3-env: ...") asks for S3
users and buckets of theirs only ("--users N", "--bucket U:NAME"): each
script gets N new users made with quarn-s3-admin (user<U> in a domain of
the script's own, so display names read as on the test stack) and its
buckets made by their owners with PUT Bucket (a bucket of the same name an
earlier script left is emptied and deleted first). Scripts that seed a
bucket's creation time, owner links or gateway settings, or want a second
gateway, need the test stack; so do those that carry the line
"# quarn-s3-env needs the test stack" (they read names through the stack's
own sysroot, expect its display names, kill its gateway or wait for its
collector at the stack's shortened periods). A script gets
the environment that quarn_s3.py reads: the cluster's endpoint (nginx of
the cluster, request buffering off, for both ports), its gateway's
FastCGI port, pid and log, and QUARN_SYSROOT (quarn-test-client of
QUARN_BUILD_DIR reads names through this host's agent). A script that
exits 77 needs an operation this build does not serve yet: it counts as
skipped. Exit status 0 when no script failed. QUARN_RUNSH_SCRIPTS, a
regular expression, runs only the scripts whose names it matches;
QUARN_RUNSH_SHARD=I/N only every N-th of them from the I-th on (0-based).
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# A bucket name in a script: Bucket="name" (boto3) or create_bucket("name").
BUCKET_NAMED = re.compile(r'(?:Bucket\s*=\s*|create_bucket\(\s*)"([a-z0-9][a-z0-9.-]{2,62})"')
NOT_SERVED = 77


def settings(folder):
    out = {}
    for name in ("cluster.settings", "secrets/s3-credentials"):
        with open(os.path.join(folder, name)) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                out[k] = v
    return out


def stack_wanted(script):
    """(N users, [(U, bucket)]) when the script's stack line asks for users
    and for buckets of theirs only (which a user makes with PUT Bucket),
    else None."""
    with open(script) as f:
        head = f.read(2000)
    if re.search(r"^# quarn-s3-env needs the test stack$", head, re.M):
        return None
    m = re.search(r"^# quarn-s3-env:(.*)$", head, re.M)
    if not m:
        return 0, []
    args = m.group(1).split()
    if len(args) % 2:
        return None
    users, buckets = 0, []
    for opt, val in zip(args[::2], args[1::2]):
        if opt == "--users" and val.isdigit():
            users = int(val)
            continue
        b = re.fullmatch(r"([1-9][0-9]*):([a-z0-9][a-z0-9.-]*)", val)
        if opt == "--bucket" and b:   # a creation time of its own needs the stack
            buckets.append((int(b.group(1)), b.group(2)))
            continue
        return None
    if any(u > users for u, _ in buckets):
        return None
    return users, buckets


def make_user(folder, email):
    out = subprocess.run(
        [os.path.join(folder, "usr/bin/quarn-s3-admin"), "-c", "create-user", "-e", email],
        env=dict(os.environ, QUARN_SYSROOT=folder), capture_output=True, text=True, timeout=120).stdout
    uid = re.search(r"^Created user: email=.*,user id=([0-9a-f]+)$", out, re.M)
    key = re.search(r"^Key pair\[0\]: access key id=([^,]+), secret access key=(.+)$", out, re.M)
    if not uid or not key:
        raise SystemExit("quarn-s3-admin create-user %s: %s" % (email, out))
    return {"id": uid.group(1), "email": email, "access_key": key.group(1), "secret": key.group(2)}


def drop_bucket(endpoint, owner, bucket):
    """Every version, delete marker and upload of a bucket, then the bucket."""
    s3 = client(endpoint, owner)
    for page in s3.get_paginator("list_object_versions").paginate(Bucket=bucket):
        for v in page.get("Versions", []) + page.get("DeleteMarkers", []):
            s3.delete_object(Bucket=bucket, Key=v["Key"], VersionId=v["VersionId"])
    for page in s3.get_paginator("list_multipart_uploads").paginate(Bucket=bucket):
        for u in page.get("Uploads", []):
            s3.abort_multipart_upload(Bucket=bucket, Key=u["Key"], UploadId=u["UploadId"])
    s3.delete_bucket(Bucket=bucket)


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
        # quarn-test-client (of QUARN_BUILD_DIR) reads names through this
        # host's agent.
        "QUARN_SYSROOT": folder,
    })
    with open(env["QUARN_S3_PID_FILE"]) as f:
        env["QUARN_S3_GW_PID"] = f.read().strip()
    ran, skipped, failed = [], [], []
    all_made = all_users(folder)[1]   # with those of an earlier run
    only = re.compile(os.environ.get("QUARN_RUNSH_SCRIPTS", ""))
    shard, shards = (int(x) for x in os.environ.get("QUARN_RUNSH_SHARD", "0/1").split("/"))
    todo = []
    for script in sorted(glob.glob(os.path.join(HERE, "s3", "s3_*.py"))):
        wanted = stack_wanted(script)
        if wanted is not None and only.search(os.path.basename(script)):
            todo.append((script, wanted))
    for script, (n, buckets) in todo[shard::shards]:
        name = os.path.basename(script)
        began = time.monotonic()
        with open(script) as f:
            m = re.search(r"^# python:\s*(\S+)", f.read(2000), re.M)
        python = m.group(1) if m else sys.executable
        users = []
        # user<U> as in the test stack (scripts check display names), in a
        # domain of the script's own (e-mail addresses are unique).
        domain = name[:-3].replace("_", "-") + ".runsh.example.com"
        for u in range(1, n + 1):
            users.append(make_user(folder, "user%d@%s" % (u, domain)))
        all_made += users
        users_file = os.path.join(folder, "users-%s.json" % name)
        with open(users_file, "w") as f:
            json.dump(users, f)
        # Bucket names are global and scripts share a few ("alpha", and
        # buckets they make themselves): an earlier script's bucket of a
        # name this one seeds or names is emptied and deleted first.
        with open(script) as f:
            named = set(BUCKET_NAMED.findall(f.read()))
        taken = named | {b for _, b in buckets}
        for owner in all_made:
            if owner in users:
                continue
            for b in client(s["endpoint"], owner).list_buckets()["Buckets"]:
                if b["Name"] in taken:
                    try:
                        drop_bucket(s["endpoint"], owner, b["Name"])
                    except Exception as e:   # the script will say what it met
                        print("%s: bucket %s of an earlier script stays: %s" % (name, b["Name"], e), flush=True)
        for u, bucket in buckets:
            client(s["endpoint"], users[u - 1]).create_bucket(Bucket=bucket)
        r = subprocess.run([python, script], env=dict(env, QUARN_S3_USERS=users_file),
                           capture_output=True, text=True, timeout=600)
        print("%s: exit %d after %.0f s" % (name, r.returncode, time.monotonic() - began), flush=True)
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


def all_users(folder):
    """run.sh's user and every user made for the scripts."""
    s = settings(folder)
    users = [{"email": s["email"], "access_key": s["access_key"], "secret": s["secret_key"]}]
    for name in sorted(glob.glob(os.path.join(folder, "users-*.json"))):
        with open(name) as f:
            users += json.load(f)
    return s["endpoint"], users


def client(endpoint, u):
    import boto3
    from botocore.config import Config
    return boto3.client(
        "s3", endpoint_url=endpoint, aws_access_key_id=u["access_key"], aws_secret_access_key=u["secret"],
        region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def versions_of(readers, bucket):
    """[[key, version, marker, None]] of a bucket, listed by the first of
    readers that may; None when none may (an owner can take its own READ
    away)."""
    from botocore.exceptions import ClientError
    for _, s3 in readers:
        versions = []
        try:
            for page in s3.get_paginator("list_object_versions").paginate(Bucket=bucket):
                for v in page.get("Versions", []):
                    versions.append([v["Key"], v["VersionId"], False, None])
                for m in page.get("DeleteMarkers", []):
                    versions.append([m["Key"], m["VersionId"], True, None])
            return versions
        except ClientError as e:
            if e.response["Error"]["Code"] != "AccessDenied":
                raise
    return None


def digest_of(readers, bucket, key, version):
    """The SHA-256 of a version, read by the first of readers that may."""
    from botocore.exceptions import ClientError
    args = {"Bucket": bucket, "Key": key}
    if version != "null":
        args["VersionId"] = version
    errors = []
    for who, s3 in readers:
        try:
            return hashlib.sha256(s3.get_object(**args)["Body"].read()).hexdigest()
        except ClientError as e:
            errors.append("%s: %s" % (who, e.response["Error"]["Code"]))
    return "unreadable (%s)" % ", ".join(errors)


def read_all(folder):
    """{bucket: {"owner": email, "versions": [[key, version, marker, sha256]]}}.
    What the bucket's owner may not read is read by a user that may (an
    object another user wrote, a bucket whose owner gave READ away)."""
    endpoint, users = all_users(folder)
    clients = [(u["email"], client(endpoint, u)) for u in users]
    out = {}
    for email, s3 in clients:
        readers = [(email, s3)] + [c for c in clients if c[0] != email]
        for b in s3.list_buckets()["Buckets"]:
            name = b["Name"]
            versions = versions_of(readers, name)
            if versions is None:
                out[name] = {"owner": email, "versions": "no user may list it"}
                continue
            for v in versions:
                if not v[2]:
                    v[3] = digest_of(readers, name, v[0], v[1])
            out[name] = {"owner": email, "versions": sorted(versions)}
    return out


def snapshot(folder):
    state = read_all(folder)
    with open(os.path.join(folder, "s3-snapshot.json"), "w") as f:
        json.dump(state, f, indent=1, sort_keys=True)
    n = sum(len(b["versions"]) for b in state.values() if isinstance(b["versions"], list))
    print("%d buckets, %d versions and delete markers" % (len(state), n))
    return 0


def check(folder):
    with open(os.path.join(folder, "s3-snapshot.json")) as f:
        before = json.load(f)
    after = read_all(folder)
    bad = []
    for name in sorted(set(before) | set(after)):
        b, a = before.get(name), after.get(name)
        if b is None or a is None:
            bad.append("bucket %s: %s" % (name, "new" if b is None else "gone"))
            continue
        if b["owner"] != a["owner"]:
            bad.append("bucket %s: owner %s, was %s" % (name, a["owner"], b["owner"]))
        if isinstance(b["versions"], str) or isinstance(a["versions"], str):
            if b["versions"] != a["versions"]:
                bad.append("bucket %s: %s, was %s" % (name, a["versions"], b["versions"]))
            continue
        was = {tuple(v[:3]): v[3] for v in b["versions"]}
        now = {tuple(v[:3]): v[3] for v in a["versions"]}
        for k in sorted(set(was) | set(now)):
            if was.get(k) != now.get(k):
                bad.append("%s/%s version %s%s: %s, was %s" % (
                    name, k[0], k[1], " (delete marker)" if k[2] else "", now.get(k, "missing"), was.get(k, "missing")))
    if bad:
        print("after the restart:\n  " + "\n  ".join(bad[:50]))
        return 1
    n = sum(len(b["versions"]) for b in before.values() if isinstance(b["versions"], list))
    print("%d buckets, %d versions and delete markers read back the same" % (len(before), n))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 2:
        sys.exit(main(sys.argv[1]))
    if len(sys.argv) == 3 and sys.argv[2] in ("snapshot", "check"):
        sys.exit((snapshot if sys.argv[2] == "snapshot" else check)(sys.argv[1]))
    raise SystemExit(__doc__)
