# quarn-s3-env: --users 1 --bucket 1:gamma --bucket 1:alpha --link 1:zeta
# python: /usr/bin/python3
"""python3-boto 2.49 (Signature V2, path style) lists a user's buckets."""
import boto
import boto.s3.connection

import quarn_s3 as q

u1 = q.user(1)
conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
names = [b.name for b in conn.get_all_buckets()]
q.check(names == ["alpha", "gamma"], "boto2 buckets: %s" % names)
