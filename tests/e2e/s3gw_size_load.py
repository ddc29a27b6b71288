#!/usr/bin/env python3
"""Objects put and read whole at the edges of the size classes, on the S3
stack of QUARN_S3_ENDPOINT / QUARN_S3_USERS: 1024 and 1025 bytes, 524288
and 524289 bytes (a boto3 client, one put and one read each)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "s3"))
import quarn_s3  # noqa: E402

s3 = quarn_s3.boto3_client()
s3.create_bucket(Bucket="sizes")
for size in (1024, 1025, 524288, 524289):
    body = os.urandom(size)
    s3.put_object(Bucket="sizes", Key="o%d" % size, Body=body)
    if s3.get_object(Bucket="sizes", Key="o%d" % size)["Body"].read() != body:
        sys.exit("object of %d bytes read back wrong" % size)
