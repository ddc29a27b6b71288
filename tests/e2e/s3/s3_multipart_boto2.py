# quarn-s3-env: --users 1 --bucket 1:mpb
# python: /usr/bin/python3
"""python3-boto 2.49 multipart uploads (Signature V2, path style): upload
parts, list them, complete, read back; cancel."""
import io

import boto
import boto.s3.connection

import quarn_s3 as q

u1 = q.user(1)
conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
b = conn.get_bucket("mpb")
MiB = 1024 * 1024
p1, p2 = b"1" * (5 * MiB), b"22two"

mp = b.initiate_multipart_upload("boto2/obj")
mp.upload_part_from_file(io.BytesIO(p1), 1)
mp.upload_part_from_file(io.BytesIO(p2), 2)
q.check([p.part_number for p in mp.get_all_parts()] == [1, 2], "boto2 lists the parts")
done = mp.complete_upload()
q.check(done.etag.strip('"').endswith("-2"), "boto2 complete: ETag %s" % done.etag)
k = b.get_key("boto2/obj")
q.check(k.size == len(p1) + len(p2), "size of the object: %d" % k.size)
q.check(k.get_contents_as_string() == p1 + p2, "boto2 reads the object back")
q.check(k.get_contents_as_string(headers={"Range": "bytes=%d-%d" % (5 * MiB - 2, 5 * MiB + 1)}) == b"1122",
        "a range across the part edge")

mp = b.initiate_multipart_upload("boto2/cancelled")
mp.upload_part_from_file(io.BytesIO(b"x"), 1)
mp.cancel_upload()
# (boto2's get_all_parts does not raise on an error status: asked directly.)
path = "/mpb/boto2/cancelled?uploadId=" + mp.id
r = q.signed("GET", path, resource=path)
q.check(r.status == 404 and r.code() == "NoSuchUpload", "a cancelled upload: 404 NoSuchUpload (%r)" % r)
