#!/usr/bin/env python3
"""Objects and presigned Signature V2 URLs for bench_s3.sh.

  s3_bench_prep.py CREDENTIALS STATIC_ROOT STREAMS

Makes the bucket "bench" with the objects "get-4k" (4 KiB) and "get-64m"
(64 MiB) through boto3, writes the same bytes to STATIC_ROOT/get-4k and
STATIC_ROOT/get-64m for nginx's static baseline, and prints shell
assignments: GET_4K, GET_64M (presigned GET URLs), PUT_4K and PUT_64M_<i>
for i < STREAMS (presigned PUT URLs, one key each). Exits with 77 when the
gateway does not serve bucket or object operations yet (405).
"""
import os
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

KiB, MiB = 1 << 10, 1 << 20


def main():
    creds_path, static_root, streams = sys.argv[1], sys.argv[2], int(sys.argv[3])
    creds = {}
    with open(creds_path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            creds[k] = v
    s3 = boto3.client(
        "s3", endpoint_url=creds["endpoint"], aws_access_key_id=creds["access_key"],
        aws_secret_access_key=creds["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"}))
    try:
        s3.create_bucket(Bucket="bench")
        for key, size in (("get-4k", 4 * KiB), ("get-64m", 64 * MiB)):
            data = os.urandom(size)
            s3.put_object(Bucket="bench", Key=key, Body=data)
            s3.get_object(Bucket="bench", Key=key)["Body"].read(1)
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            sys.stderr.write("the gateway does not serve %s yet (405)\n" % e.operation_name)
            sys.exit(77)
        raise
    for key, size in (("get-4k", 4 * KiB), ("get-64m", 64 * MiB)):
        data = s3.get_object(Bucket="bench", Key=key)["Body"].read()
        with open(os.path.join(static_root, key), "wb") as f:
            f.write(data)
    os.chmod(static_root, 0o755)

    def url(method, key):
        return s3.generate_presigned_url(method, Params={"Bucket": "bench", "Key": key}, ExpiresIn=7200)

    print("GET_4K='%s'" % url("get_object", "get-4k"))
    print("GET_64M='%s'" % url("get_object", "get-64m"))
    print("PUT_4K='%s'" % url("put_object", "put-4k"))
    for i in range(streams):
        print("PUT_64M_%d='%s'" % (i, url("put_object", "put-64m-%d" % i)))


if __name__ == "__main__":
    main()
