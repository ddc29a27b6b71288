# quarn-s3-env: --users 1 --bucket 1:alpha
"""GET Bucket uploads through nginx with boto3: paginators with page size 1
and 2 return every pending upload once, in order, with the ids as
initiated; escaped keys; prefix and delimiter; max-uploads refusals."""
import botocore.exceptions

import quarn_s3 as q

c = q.boto3_client(q.user(1))
B = "alpha"
ups = []
for key in ["x<y", "a&b", "dir/1", "dir/1", "dir/sub/2"]:
    ups.append((key, c.create_multipart_upload(Bucket=B, Key=key)["UploadId"]))
# Upload records are named by key and the first 16 characters of the id.
ups.sort(key=lambda u: (u[0] + u[1][:16]).encode())

for size in (1, 2):
    pages = list(c.get_paginator("list_multipart_uploads").paginate(Bucket=B, PaginationConfig={"PageSize": size}))
    got = [(u["Key"], u["UploadId"]) for p in pages for u in p.get("Uploads", [])]
    q.check(got == ups, "every upload once, page size %d: %s" % (size, got))
    q.check(all(len(p.get("Uploads", [])) <= size for p in pages), "no page holds more than asked")

r = c.list_multipart_uploads(Bucket=B, Prefix="dir/", Delimiter="/")
q.check([u["Key"] for u in r["Uploads"]] == ["dir/1", "dir/1"] and r["CommonPrefixes"] == [{"Prefix": "dir/sub/"}],
        "prefix and delimiter: %r" % r)
r = c.list_multipart_uploads(Bucket=B, MaxUploads=2000)
q.check(r["MaxUploads"] == 2000 and len(r["Uploads"]) == len(ups), "max-uploads 2000")
for bad in ("-1", "abc"):
    resp = q.signed("GET", "/%s?uploads&max-uploads=%s" % (B, bad), resource="/%s/?uploads" % B)
    q.check(resp.status == 400 and resp.code() == "InvalidArgument", "max-uploads=%s: 400 (%r)" % (bad, resp))
c.abort_multipart_upload(Bucket=B, Key=ups[0][0], UploadId=ups[0][1])
left = [(u["Key"], u["UploadId"]) for u in c.list_multipart_uploads(Bucket=B)["Uploads"]]
q.check(left == ups[1:], "an aborted upload is no longer listed")
