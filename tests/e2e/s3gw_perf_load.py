#!/usr/bin/env python3
"""A small boto3 load on the S3 stack of QUARN_S3_ENDPOINT / QUARN_S3_USERS:
buckets made, listed and looked at, and one missing bucket (an error)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "s3"))
import quarn_s3  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402

s3 = quarn_s3.boto3_client()
for i in range(3):
    s3.create_bucket(Bucket="perf-%d" % i)
for _ in range(5):
    s3.list_buckets()
    s3.head_bucket(Bucket="perf-0")
try:
    s3.head_bucket(Bucket="perf-missing")
    sys.exit("a missing bucket was found")
except ClientError as e:
    if e.response["ResponseMetadata"]["HTTPStatusCode"] != 404:
        raise
