# quarn-s3-env: --users 1
# quarn-s3-env needs the test stack
"""Overwrites and deletes give their space back: under a steady overwrite
load the object server's pool files hold the live data plus what the
collector has not released yet (objects stay while hot); once it has, they
come back to a small multiple of the live data, and after every key is
deleted to almost nothing. Before, freed blocks kept their space in the pool
files for good."""
import glob
import os
import random

import quarn_s3 as q

c = q.boto3_client(q.user(1))
B = "overwrites"
c.create_bucket(Bucket=B)
ROOT = os.environ["QUARN_SYSROOT"]
MIB = 1 << 20


def pool_bytes():
    return sum(os.stat(p).st_blocks * 512 for p in glob.glob(ROOT + "/**/os.data.*", recursive=True))


r = random.Random(5)
live = {}
written = 0
for i in range(240):
    k = "k%d" % (i % 8)
    size = 100000 + r.randrange(MIB) if i % 3 else 5000 + r.randrange(60000)
    c.put_object(Bucket=B, Key=k, Body=os.urandom(size))
    live[k] = size
    written += size
live_bytes = sum(live.values())
q.wait_until(pool_bytes, lambda b: b <= 2 * live_bytes + MIB, 60,
             "pool files near the live data once collected (bytes; %d live, %d written)" % (live_bytes, written),
             period=0.5)
for k in live:
    c.delete_object(Bucket=B, Key=k)
q.wait_until(pool_bytes, lambda b: b <= MIB, 60, "pool files nearly empty after every delete (bytes)", period=0.5)
