# quarn-s3-env: --users 1 --bucket 1:alpha
# python: /usr/bin/python3
"""python3-boto 2.49 (Signature V2, path style) lists a bucket page by page
and by prefix and delimiter."""
import boto
import boto.s3.connection

import quarn_s3 as q

u1 = q.user(1)
conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
b = conn.get_bucket("alpha")
keys = ["a&b", "dir/1", "dir/sub/2", "x<y", "z"]
for k in keys:
    b.new_key(k).set_contents_from_string(k)

got = [k.name for k in b.list()]
q.check(got == keys, "boto2 list: %s" % got)
rs = b.get_all_keys(max_keys=2)
q.check([k.name for k in rs] == keys[:2] and rs.is_truncated and rs.next_marker == "dir/1",
        "boto2 page of 2: %s %s" % ([k.name for k in rs], rs.next_marker))
rs = b.get_all_keys(max_keys=2, marker=rs.next_marker)
q.check([k.name for k in rs] == keys[2:4], "boto2 next page: %s" % [k.name for k in rs])
got = [(type(e).__name__, e.name) for e in b.list(prefix="dir/", delimiter="/")]
q.check(got == [("Key", "dir/1"), ("Prefix", "dir/sub/")], "boto2 prefix and delimiter: %s" % got)
