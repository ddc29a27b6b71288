#!/usr/bin/env python3
"""S3 clients against the cluster of scripts/cluster.sh in FOLDER.

  s3_clients.py FOLDER write   buckets and objects through boto3 (Signature V2,
                               path style; single and multipart PUT) and s3cmd
                               (--signature-v2); each reads back at once; their
                               digests go to FOLDER/s3-manifest.json
  s3_clients.py FOLDER check   every object of the manifest reads back
                               byte-exact (after stop and start)
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config
from botocore.exceptions import ClientError

NOT_SERVED = 77   # exit status: the gateway does not serve an operation yet (405)

MiB = 1 << 20
SIZES = [0, 1, 4031, 4032, 65543, MiB + 3]
MULTIPART_SIZE = 11 * MiB + 5   # three parts of 5 MiB at most


def creds(folder):
    out = {}
    with open(os.path.join(folder, "secrets", "s3-credentials")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            out[k] = v
    return out


def client(c):
    return boto3.client(
        "s3", endpoint_url=c["endpoint"], aws_access_key_id=c["access_key"],
        aws_secret_access_key=c["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      retries={"max_attempts": 1}))


def s3cmd(folder, *args):
    cmd = ["s3cmd", "-c", os.path.join(folder, "secrets", "s3cmd.cfg"), "--signature-v2",
           "--no-ssl"] + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise SystemExit("s3cmd %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def digest(data):
    return hashlib.sha256(data).hexdigest()


def get(s3, bucket, key):
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def served(call, what):
    """call(), or the exit NOT_SERVED when the gateway answers 405."""
    try:
        return call()
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            print("the gateway does not serve %s yet (405)" % what)
            sys.exit(NOT_SERVED)
        raise


def optional(call, what):
    """call(), or None with a note when the gateway answers 405: an
    operation whose absence leaves the rest worth running."""
    try:
        return call()
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            print("skipped: the gateway does not serve %s yet (405)" % what)
            return None
        raise


def write(folder):
    c = creds(folder)
    s3 = client(c)
    manifest = {}
    bucket = "runsh-boto3"
    # GET Service: the user run.sh made signs through nginx and the gateway.
    assert s3.list_buckets()["Buckets"] == [], "a new user owns no bucket"
    served(lambda: s3.create_bucket(Bucket=bucket), "PUT Bucket")
    names = [b["Name"] for b in s3.list_buckets()["Buckets"]]
    assert bucket in names, names
    for size in SIZES:
        key = "dir/obj-%d" % size
        data = os.urandom(size)
        served(lambda: s3.put_object(Bucket=bucket, Key=key, Body=data), "PUT Object")
        assert served(lambda: get(s3, bucket, key), "GET Object") == data, key
        manifest["%s/%s" % (bucket, key)] = digest(data)
    # Multipart, through the transfer manager.
    data = os.urandom(MULTIPART_SIZE)
    if optional(lambda: s3.abort_multipart_upload(Bucket=bucket, Key="multipart", UploadId=s3.create_multipart_upload(
            Bucket=bucket, Key="multipart")["UploadId"]), "multipart uploads") is not None:
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            s3.upload_file(f.name, bucket, "multipart", Config=TransferConfig(
                multipart_threshold=5 * MiB, multipart_chunksize=5 * MiB))
        assert get(s3, bucket, "multipart") == data
        manifest[bucket + "/multipart"] = digest(data)
    listing = optional(lambda: s3.list_objects(Bucket=bucket), "GET Bucket")
    if listing is not None:
        keys = sorted(o["Key"] for o in listing.get("Contents", []))
        assert keys == sorted(k.split("/", 1)[1] for k in manifest), keys

    # s3cmd
    bucket2 = "runsh-s3cmd"
    s3cmd(folder, "mb", "s3://" + bucket2)
    data = os.urandom(200 * 1024 + 1)
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        with open(src, "wb") as f:
            f.write(data)
        s3cmd(folder, "put", src, "s3://%s/from-s3cmd" % bucket2)
        dst = os.path.join(d, "dst")
        s3cmd(folder, "get", "s3://%s/from-s3cmd" % bucket2, dst)
        with open(dst, "rb") as f:
            assert f.read() == data
    if listing is not None:
        out = s3cmd(folder, "ls", "s3://" + bucket2)
        assert "from-s3cmd" in out, out
    manifest[bucket2 + "/from-s3cmd"] = digest(data)

    with open(os.path.join(folder, "s3-manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print("wrote %d objects" % len(manifest))


def check(folder):
    s3 = client(creds(folder))
    with open(os.path.join(folder, "s3-manifest.json")) as f:
        manifest = json.load(f)
    bad = []
    for name, want in sorted(manifest.items()):
        bucket, key = name.split("/", 1)
        got = digest(get(s3, bucket, key))
        if got != want:
            bad.append(name)
    with tempfile.TemporaryDirectory() as d:
        dst = os.path.join(d, "dst")
        s3cmd(folder, "get", "s3://runsh-s3cmd/from-s3cmd", dst)
        with open(dst, "rb") as f:
            if digest(f.read()) != manifest["runsh-s3cmd/from-s3cmd"]:
                bad.append("s3cmd get of runsh-s3cmd/from-s3cmd")
    if bad:
        raise SystemExit("objects that do not read back: %s" % ", ".join(bad))
    print("%d objects read back" % len(manifest))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("write", "check"):
        raise SystemExit(__doc__)
    (write if sys.argv[2] == "write" else check)(sys.argv[1])
