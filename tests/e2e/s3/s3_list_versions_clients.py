# quarn-s3-env: --users 1 --bucket 1:alpha
"""GET Bucket versions through nginx with boto3: paginators with page size
1 and 2 return every version once, newest first within a key, with IsLatest
once per key on every page; a null version between versions; a key behind
a delete marker is hidden from GET Bucket; escaped keys."""
import quarn_s3 as q

c = q.boto3_client(q.user(1))
B = "alpha"


def put(key, body):
    return c.put_object(Bucket=B, Key=key, Body=body).get("VersionId", "null")


def versioning(status):
    c.put_bucket_versioning(Bucket=B, VersioningConfiguration={"Status": status})


# Null versions first, then versions; "m" gets a null version between two.
put("n", b"n-null")
versioning("Enabled")
want = {}
want["a&b"] = [put("a&b", b"1"), put("a&b", b"2")][::-1]
k = [put("k", b"k%d" % i) for i in range(3)]
dm = c.delete_object(Bucket=B, Key="k")
q.check(dm.get("DeleteMarker") in (True, "true"), "DELETE in a versioned bucket makes a delete marker: %r" % dm)
want["k"] = [dm["VersionId"]] + k[::-1]
m1 = put("m", b"m1")
versioning("Suspended")
put("m", b"m-null")
versioning("Enabled")
m3 = put("m", b"m3")
want["m"] = [m3, "null", m1]
want["n"] = [put("n", b"n-new"), "null"]
expected = [(key, vid) for key in sorted(want) for vid in want[key]]

for size in (1, 2):
    got, latest = [], []
    pages = c.get_paginator("list_object_versions").paginate(Bucket=B, PaginationConfig={"PageSize": size})
    for p in pages:
        items = [(v["Key"], v["VersionId"], v["IsLatest"], "v") for v in p.get("Versions", [])]
        items += [(v["Key"], v["VersionId"], v["IsLatest"], "dm") for v in p.get("DeleteMarkers", [])]
        # Versions and delete markers come back as two lists: order by key,
        # then by the version order the expectation gives.
        items.sort(key=lambda i: expected.index((i[0], i[1])) if (i[0], i[1]) in expected else -1)
        q.check(len(items) <= size, "page size %d: %d entries" % (size, len(items)))
        got += [(i[0], i[1]) for i in items]
        latest += [i for i in items if i[2]]
    q.check(got == expected, "every version once and in order, page size %d: %s" % (size, got))
    q.check(sorted(i[0] for i in latest) == sorted(want), "IsLatest once per key, page size %d: %s" % (size, latest))
    q.check(all(i[1] == want[i[0]][0] for i in latest), "the latest is the newest: %s" % latest)

keys = [o["Key"] for o in c.list_objects(Bucket=B)["Contents"]]
q.check(keys == ["a&b", "m", "n"], "GET Bucket hides the key behind a delete marker: %s" % keys)
r = c.list_objects(Bucket=B, MaxKeys=1, Marker="a&b")
q.check(r.get("Contents", []) == [] and r["IsTruncated"] and r["NextMarker"] == "k",
        "a page holding only a delete marker still says where to go on: %r" % r)
