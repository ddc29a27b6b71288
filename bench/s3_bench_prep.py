#!/usr/bin/env python3
"""Objects and presigned Signature V2 URLs for bench_s3.sh.

  s3_bench_prep.py CREDENTIALS STATIC_ROOT OUT_DIR STREAMS KEYS

Makes the bucket "bench" with KEYS objects of 4 KiB ("g4k-0000"...) and one
of 64 MiB ("get-64m") through boto3, and writes the same bytes under
STATIC_ROOT (get-4k/<key>, get-64m) for nginx's static baseline. Into
OUT_DIR it writes the request paths that wrk cycles over, one a line:
get-4k.s3 and put-4k.s3 (presigned GET and PUT of the KEYS keys),
get-4k.static and put-4k.static (the same names on nginx, PUT under /dav/).
On standard output: shell assignments GET_64M (presigned GET URL) and
PUT_64M_<i> for i < STREAMS (presigned PUT URLs, one key each). Exits with
77 when the gateway does not serve bucket or object operations yet (405).
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

KiB, MiB = 1 << 10, 1 << 20


def main():
    creds_path, static_root, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    streams, keys = int(sys.argv[4]), int(sys.argv[5])
    creds = {}
    with open(creds_path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            creds[k] = v
    s3 = boto3.client(
        "s3", endpoint_url=creds["endpoint"], aws_access_key_id=creds["access_key"],
        aws_secret_access_key=creds["secret_key"], region_name="us-east-1",
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      max_pool_connections=16))
    names = ["g4k-%04d" % i for i in range(keys)]
    os.makedirs(os.path.join(static_root, "get-4k"), exist_ok=True)

    def put_small(name):
        data = os.urandom(4 * KiB)
        s3.put_object(Bucket="bench", Key=name, Body=data)
        with open(os.path.join(static_root, "get-4k", name), "wb") as f:
            f.write(data)

    try:
        s3.create_bucket(Bucket="bench")
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(put_small, names))
        big = os.urandom(64 * MiB)
        s3.put_object(Bucket="bench", Key="get-64m", Body=big)
        with open(os.path.join(static_root, "get-64m"), "wb") as f:
            f.write(big)
        s3.get_object(Bucket="bench", Key=names[-1])["Body"].read(1)
    except ClientError as e:
        if e.response["ResponseMetadata"]["HTTPStatusCode"] == 405:
            sys.stderr.write("the gateway does not serve %s yet (405)\n" % e.operation_name)
            sys.exit(77)
        raise
    for root, _, files in os.walk(static_root):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)

    def url(method, key):
        return s3.generate_presigned_url(method, Params={"Bucket": "bench", "Key": key}, ExpiresIn=7200)

    def path_of(u):
        p = urlsplit(u)
        return p.path + ("?" + p.query if p.query else "")

    def write(name, lines):
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("".join(line + "\n" for line in lines))

    write("get-4k.s3", [path_of(url("get_object", n)) for n in names])
    write("put-4k.s3", [path_of(url("put_object", "p4k-%04d" % i)) for i in range(keys)])
    write("get-4k.static", ["/get-4k/" + n for n in names])
    write("put-4k.static", ["/dav/p4k-%04d" % i for i in range(keys)])
    print("GET_64M='%s'" % url("get_object", "get-64m"))
    for i in range(streams):
        print("PUT_64M_%d='%s'" % (i, url("put_object", "put-64m-%d" % i)))


if __name__ == "__main__":
    main()
