#!/usr/bin/env python3
"""The figures of bench_s3_multipart.sh.

  s3_mpu_bench.py CREDENTIALS SCRATCH_DIR SIZE_MIB

Uploads a SIZE_MIB object in 16 MiB parts (8 in flight) and reads it back
whole and in 16 MiB ranges (8 in flight), next to one PUT and one GET of the
same bytes as a single request. Prints MiB/s and ratios. Exits with 77 when
the gateway does not serve these operations (405/501).
"""
import concurrent.futures
import hashlib
import os
import sys
import time

import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config
from botocore.exceptions import ClientError

MiB = 1 << 20
PART = 16 * MiB
IN_FLIGHT = 8


def main():
    creds_path, scratch, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    creds = {}
    with open(creds_path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            creds[k] = v
    s3 = boto3.client(
        "s3", endpoint_url=creds["endpoint"], aws_access_key_id=creds["access_key"],
        aws_secret_access_key=creds["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      max_pool_connections=IN_FLIGHT * 2, retries={"max_attempts": 1}))
    size = size_mib * MiB
    src = os.path.join(scratch, "mpu-src")
    with open(src, "wb") as f:
        block = os.urandom(MiB)
        for i in range(size_mib):
            f.write(hashlib.sha256(b"%d" % i).digest() + block[32:])
    cfg = TransferConfig(multipart_threshold=PART, multipart_chunksize=PART, max_concurrency=IN_FLIGHT)
    single = TransferConfig(multipart_threshold=size + 1, max_concurrency=1)
    try:
        s3.create_bucket(Bucket="mpubench")
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] in (405, 501):
            sys.exit(77)
        raise

    def timed(fn):
        t = time.monotonic()
        fn()
        return size / MiB / (time.monotonic() - t)

    def get_ranges(key):
        def one(i):
            first = i * PART
            last = min(size, first + PART) - 1
            body = s3.get_object(Bucket="mpubench", Key=key, Range="bytes=%d-%d" % (first, last))["Body"]
            while body.read(MiB):
                pass
        with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as ex:
            list(ex.map(one, range((size + PART - 1) // PART)))

    def get_whole(key):
        body = s3.get_object(Bucket="mpubench", Key=key)["Body"]
        while body.read(4 * MiB):
            pass

    try:
        put1 = timed(lambda: s3.upload_file(src, "mpubench", "single", Config=single))
        mpu = timed(lambda: s3.upload_file(src, "mpubench", "multi", Config=cfg))
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] in (405, 501):
            sys.exit(77)
        raise
    get1 = timed(lambda: get_whole("single"))
    getm = timed(lambda: get_whole("multi"))
    rng1 = timed(lambda: get_ranges("single"))
    rngm = timed(lambda: get_ranges("multi"))

    def line(what, fig, base, base_name):
        print("%-42s %8.1f MiB/s | %-22s %8.1f | ratio %5.2f" % (what, fig, base_name, base, fig / base if base else 0))

    print("S3 multipart through nginx and quarns3, %d MiB object, %d MiB parts, %d in flight"
          % (size_mib, PART // MiB, IN_FLIGHT))
    line("multipart upload", mpu, put1, "one PUT")
    line("GET of the multipart object, whole", getm, get1, "GET of the PUT object")
    line("GET of the multipart object, 16 MiB ranges", rngm, rng1, "same on the PUT object")


if __name__ == "__main__":
    main()
