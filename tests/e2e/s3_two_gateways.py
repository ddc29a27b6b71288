#!/usr/bin/env python3
"""S3 clients against every gateway of a cluster of several hosts made by
scripts/cluster.sh; FOLDER is the folder of the host that made the cluster
and runs its web server (its "s3-endpoints" lists one endpoint a gateway).

  s3_two_gateways.py FOLDER write   a bucket made through each endpoint and
                                    objects of several sizes written through
                                    each; everything read back through every
                                    other endpoint; the digests go to
                                    FOLDER/hosts-manifest.json
  s3_two_gateways.py FOLDER check   every bucket and object of the manifest
                                    reads back byte-exact through every
                                    endpoint

The check waits (bounded) while the cluster answers 5xx or refuses
connections: right after a server moved, a gateway may still be learning
its new address. Wrong bytes fail at once. Objects are skipped while the
gateway answers PUT Object with 405 (not served by this build).
"""
import hashlib
import json
import os
import sys
import time

import boto3
from botocore.config import Config
from botocore.exceptions import (ClientError, EndpointConnectionError, ConnectionClosedError,
                                 ResponseStreamingError)

MiB = 1 << 20
SIZES = [0, 1, 4031, 65543, MiB + 3, 9 * MiB + 1]
WAIT_S = 120


def endpoints(folder):
    with open(os.path.join(folder, "s3-endpoints")) as f:
        return [line.split()[0] for line in f if line.strip()]


def clients(folder):
    creds = {}
    with open(os.path.join(folder, "secrets", "s3-credentials")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            creds[k] = v
    return [boto3.client(
        "s3", endpoint_url=url, aws_access_key_id=creds["access_key"],
        aws_secret_access_key=creds["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      retries={"max_attempts": 1}, read_timeout=120)) for url in endpoints(folder)]


def content(key, size):
    return hashlib.shake_256(key.encode()).digest(size) if size else b""


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Transient(Exception):
    pass


def call(fn):
    """fn(); a 5xx, a refused connection or a body cut short becomes Transient.

    Right after a server moves, a gateway may still dial its old address:
    a read that fails after the headers went out ends the body early."""
    try:
        return fn()
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] >= 500:
            raise Transient(str(e))
        raise
    except (EndpointConnectionError, ConnectionClosedError, ResponseStreamingError) as e:
        raise Transient(str(e))


def verify(s3s, manifest):
    """Every bucket and object through every endpoint; a list of faults."""
    bad = []
    for n, s3 in enumerate(s3s):
        names = {b["Name"] for b in call(lambda: s3.list_buckets())["Buckets"]}
        for bucket in manifest["buckets"]:
            if bucket not in names:
                bad.append("endpoint %d: bucket %s not listed" % (n, bucket))
            call(lambda: s3.head_bucket(Bucket=bucket))
        for name, want in sorted(manifest["objects"].items()):
            bucket, key = name.split("/", 1)
            got = call(lambda: s3.get_object(Bucket=bucket, Key=key)["Body"].read())
            if digest(got) != want:
                bad.append("endpoint %d: %s reads %d wrong bytes" % (n, name, len(got)))
    return bad


def write(folder):
    s3s = clients(folder)
    assert len(s3s) >= 2, "fewer than two gateways: %s" % endpoints(folder)
    manifest = {"buckets": [], "objects": {}}
    for n, s3 in enumerate(s3s):
        bucket = "hosts-gw%d" % n
        s3.create_bucket(Bucket=bucket)
        manifest["buckets"].append(bucket)
    objects = True
    for n, s3 in enumerate(s3s):
        bucket = "hosts-gw%d" % n
        for size in SIZES:
            key = "o-%d" % size
            data = content(bucket + key, size)
            try:
                s3.put_object(Bucket=bucket, Key=key, Body=data)
            except ClientError as e:
                if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
                    print("objects skipped: the gateway does not serve PUT Object yet (405)")
                    objects = False
                    break
                raise
            manifest["objects"]["%s/%s" % (bucket, key)] = digest(data)
        if not objects:
            break
    bad = verify(s3s, manifest)
    if bad:
        raise SystemExit("\n".join(bad))
    with open(os.path.join(folder, "hosts-manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print("%d buckets and %d objects through %d gateways" % (
        len(manifest["buckets"]), len(manifest["objects"]), len(s3s)))


def check(folder):
    s3s = clients(folder)
    with open(os.path.join(folder, "hosts-manifest.json")) as f:
        manifest = json.load(f)
    end = time.monotonic() + WAIT_S
    while True:
        try:
            bad = verify(s3s, manifest)
            break
        except Transient as e:
            if time.monotonic() > end:
                raise SystemExit("the cluster does not serve within %d s: %s" % (WAIT_S, e))
            time.sleep(1)
    if bad:
        raise SystemExit("\n".join(bad))
    print("%d buckets and %d objects read back through %d gateways" % (
        len(manifest["buckets"]), len(manifest["objects"]), len(s3s)))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("write", "check"):
        raise SystemExit(__doc__)
    (write if sys.argv[2] == "write" else check)(sys.argv[1])
