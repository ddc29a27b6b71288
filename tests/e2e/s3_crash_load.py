#!/usr/bin/env python3
"""A boto3 PUT load on the cluster of scripts/cluster.sh in FOLDER, and its check.

  s3_crash_load.py FOLDER load    PUTs of mixed sizes (0 B to 64 MiB) from
                                  four threads until it is killed, each one
                                  of three kinds: PUT Object, a multipart
                                  upload of 8 MiB parts, or boto3's
                                  upload_fileobj with a 5 MiB multipart
                                  threshold (several parts in flight).
                                  Before each PUT the line "A <key> <size>"
                                  and after each 200 the line "K <key>
                                  <size>" go to FOLDER/crash-journal, each
                                  flushed and synced before going on.
  s3_crash_load.py FOLDER load-small   the same with objects of at most
                                  1 MiB + 1 byte (a load beside other work)
  s3_crash_load.py FOLDER probe   PUT and GET of 16 objects of about 5 KB (beyond inline) in the
                                  bucket "probe" (spread over every name
                                  server's partition), tried again until
                                  all succeed or 120 s have passed; exit 0
                                  when they did
  s3_crash_load.py FOLDER check   every acknowledged PUT reads back
                                  byte-exact; every other attempted key is
                                  absent or whole; the bucket lists no other
                                  key.

An object's bytes follow from its key (SHAKE-256 of the key), so the check
needs no copy of them.
"""
import hashlib
import io
import os
import random
import sys
import threading
import time

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config
from botocore.exceptions import BotoCoreError, ClientError

MiB = 1 << 20
BUCKET = "crash"
# (size, weight): mostly small, now and then large.
SIZES = [(0, 3), (1, 3), (4031, 3), (4032, 3), (65536 + 7, 3), (MiB + 1, 2), (5 * MiB + 1, 1),
         (8 * MiB + 3, 1), (17 * MiB, 1), (64 * MiB, 1)]
PART = 8 * MiB
# upload_fileobj: anything from 5 MiB on goes up in 5 MiB parts, two at a time.
TRANSFER = TransferConfig(multipart_threshold=5 * MiB, multipart_chunksize=5 * MiB, max_concurrency=2,
                          use_threads=True)
KINDS = ("put", "parts", "transfer")


def content(key, size):
    return hashlib.shake_256(key.encode()).digest(size) if size else b""


def client(folder, read_timeout=120, connections=10):
    """A boto3 client (SigV2, path style, no retries) with the S3 user of
    the cluster in `folder`."""
    creds = {}
    with open(os.path.join(folder, "secrets", "s3-credentials")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            creds[k] = v
    return boto3.client(
        "s3", endpoint_url=creds["endpoint"], aws_access_key_id=creds["access_key"],
        aws_secret_access_key=creds["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      retries={"max_attempts": 1}, read_timeout=read_timeout,
                      max_pool_connections=connections))


class Journal:
    def __init__(self, path):
        self.f = open(path, "a")
        self.lock = threading.Lock()

    def note(self, kind, key, size):
        with self.lock:
            self.f.write("%s %s %d\n" % (kind, key, size))
            self.f.flush()
            os.fsync(self.f.fileno())


def put(s3, key, data, kind):
    if kind == "put":
        s3.put_object(Bucket=BUCKET, Key=key, Body=data)
        return
    if kind == "transfer":
        s3.upload_fileobj(io.BytesIO(data), BUCKET, key, Config=TRANSFER)
        return
    up = s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
    parts = []
    for n, off in enumerate(range(0, len(data), PART), start=1):
        r = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=up, PartNumber=n, Body=data[off:off + PART])
        parts.append({"PartNumber": n, "ETag": r["ETag"]})
    s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=up, MultipartUpload={"Parts": parts})


def worker(folder, journal, tid, multipart, limit):
    s3 = client(folder)
    rnd = random.Random(tid * 7919 + os.getpid())
    sizes = [s for s, w in SIZES for _ in range(w) if s <= limit]
    n = 0
    while True:
        size = rnd.choice(sizes)
        # A multipart upload needs at least one part with a byte in it.
        kind = rnd.choice(KINDS) if multipart and size > 0 else "put"
        key = "t%d/o%06d-%d-%s" % (tid, n, size, kind)
        n += 1
        data = content(key, size)
        journal.note("A", key, size)
        try:
            put(s3, key, data, kind)
        except Exception as e:  # the cluster is being killed: try on
            print("put %s: %s" % (key, e), flush=True)
            continue
        journal.note("K", key, size)


NOT_SERVED = 77   # exit status: the gateway does not serve an operation yet (405)


def served(call, what):
    try:
        return call()
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            print("the gateway does not serve %s yet (405)" % what, flush=True)
            sys.exit(NOT_SERVED)
        raise


def optional(call, what):
    """True when the gateway serves the call; False (with a note) on 405."""
    try:
        call()
        return True
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            print("without %s: the gateway does not serve it yet (405)" % what, flush=True)
            return False
        raise


def load(folder, limit=1 << 62):
    s3 = client(folder)
    served(lambda: s3.create_bucket(Bucket=BUCKET), "PUT Bucket")
    # Every operation of the load, once, before the load starts; multipart
    # PUTs join the load once the gateway serves them.
    served(lambda: s3.put_object(Bucket=BUCKET, Key="probe", Body=content("probe", 1)), "PUT Object")
    served(lambda: s3.get_object(Bucket=BUCKET, Key="probe")["Body"].read(), "GET Object")
    multipart = optional(lambda: s3.abort_multipart_upload(Bucket=BUCKET, Key="probe", UploadId=s3.create_multipart_upload(
        Bucket=BUCKET, Key="probe")["UploadId"]), "multipart uploads")
    if multipart:
        with open(os.path.join(folder, "crash-multipart"), "w") as f:
            f.write("served\n")
    journal = Journal(os.path.join(folder, "crash-journal"))
    if not optional(lambda: s3.delete_object(Bucket=BUCKET, Key="probe"), "DELETE Object"):
        # The check lists no key the load did not write: this one counts.
        journal.note("K", "probe", 1)
    threads = [threading.Thread(target=worker, args=(folder, journal, t, multipart, limit), daemon=True)
               for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def check(folder):
    s3 = client(folder)
    attempted, acked = {}, set()
    with open(os.path.join(folder, "crash-journal")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3:
                continue   # the driver was killed inside a line
            kind, key, size = parts[0], parts[1], int(parts[2])
            attempted[key] = size
            if kind == "K":
                acked.add(key)
    bad = []
    for key, size in sorted(attempted.items()):
        want = content(key, size)
        try:
            got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        except ClientError as e:
            if e.response["Error"]["Code"] == "NoSuchKey" and key not in acked:
                continue
            bad.append("%s: %s" % (key, e.response["Error"]["Code"]))
            continue
        if got != want:
            bad.append("%s: %d bytes read, %d written%s" % (
                key, len(got), size, "" if key in acked else " (unacknowledged: partial)"))
    listed = set()
    try:
        for page in s3.get_paginator("list_objects").paginate(Bucket=BUCKET):
            listed.update(o["Key"] for o in page.get("Contents", []))
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] != 405:
            raise
        print("listing not checked: the gateway does not serve GET Bucket yet (405)")
    bad += ["%s: listed, never written" % k for k in sorted(listed - set(attempted))]
    kinds = {k: sum(1 for key in acked if key.endswith("-" + k)) for k in KINDS}
    # Multipart uploads answered 200 must be among what the kill met.
    if os.path.exists(os.path.join(folder, "crash-multipart")) and kinds["parts"] == 0:
        bad.append("no multipart upload was acknowledged before the kill")
    if bad:
        raise SystemExit("%d of %d attempted PUTs (%d acknowledged) fail:\n  %s" % (
            len(bad), len(attempted), len(acked), "\n  ".join(bad[:50])))
    print("%d acknowledged PUTs read back (%s), %d unacknowledged ones absent or whole" % (
        len(acked), ", ".join("%s %d" % kv for kv in kinds.items()), len(attempted) - len(acked)))


def probe(folder):
    s3 = client(folder, read_timeout=20)
    deadline = time.monotonic() + 120
    last = None
    while time.monotonic() < deadline:
        try:
            s3.create_bucket(Bucket="probe")
            for n in range(16):
                key = "p%02d/object" % n
                data = content(key, 5000 + n)
                s3.put_object(Bucket="probe", Key=key, Body=data)
                if s3.get_object(Bucket="probe", Key=key)["Body"].read() != data:
                    raise SystemExit("probe %s read back other bytes" % key)
            return
        except (ClientError, BotoCoreError) as e:
            last = e
            time.sleep(0.5)
    raise SystemExit("not served within 120 s: %s" % last)


if __name__ == "__main__":
    modes = {"load": load, "load-small": lambda f: load(f, MiB + 1), "probe": probe, "check": check}
    if len(sys.argv) != 3 or sys.argv[2] not in modes:
        raise SystemExit(__doc__)
    modes[sys.argv[2]](sys.argv[1])
