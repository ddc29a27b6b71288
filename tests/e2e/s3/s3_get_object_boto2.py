# quarn-s3-env: --users 1 --bucket 1:b2b
# python: /usr/bin/python3
"""python3-boto 2.49 (Signature V2, path style): objects written and read
back byte-exact (boto2 compares the ETag with the MD5 it computed), HEAD
metadata, a range, and DELETE."""
import hashlib
import os

import boto
import boto.s3.connection

import quarn_s3 as q

u1 = q.user(1)
conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
b = conn.get_bucket("b2b", validate=False)
for size in (0, 1, 4032, 300000):
    data = os.urandom(size)
    k = b.new_key("obj/%d" % size)
    k.set_metadata("color", "green")
    k.set_contents_from_string(data)
    got = b.get_key("obj/%d" % size)
    q.check(got.etag == '"%s"' % hashlib.md5(data).hexdigest() and got.size == size, "boto2 HEAD of %d" % size)
    q.check(got.get_metadata("color") == "green", "boto2 metadata of %d" % size)
    q.check(got.get_contents_as_string() == data, "boto2 GET of %d bytes is byte-exact" % size)
k = b.get_key("obj/300000")
data = k.get_contents_as_string(headers={"Range": "bytes=1000-1999"})
q.check(len(data) == 1000, "boto2 range read")
b.delete_key("obj/1")
q.check(b.get_key("obj/1") is None, "boto2 delete")
