# quarn-s3-env: --users 3 --name-servers 2 --ns2-first-tag 36000000 --bucket 1:p1a --bucket 1:p1b --bucket 1:p1c --bucket 2:p2a --bucket 2:p2b --bucket 2:p2c --bucket 3:p3a --bucket 3:p3b --bucket 3:p3c --bucket 1:emp1 --bucket 2:emp2 --bucket 3:emp3 --gw-env QUARN_TIME_DIVISOR=10 --conf S3_GW_REQUEST_TIMEOUT=600000 --log-level 5
"""One of two name servers is down (killed, not restarted): a request
whose names lie in its part of the tag space meets it at any of its steps
(after others succeeded on the other one). Every such request is answered
503 ServiceUnavailable with Retry-After, never 500 nor a time-out; the
requests that need only the other half are served. Users, buckets, keys,
uploads and grantees are spread over both halves so that every operation
meets the dead server at different steps.

The first name server owns the tags below 0x36000000: the user records
("/u/", which every signed request reads), the records of the buckets
p?b and p?c and some of their directories; the second owns the rest
("/u/e/", "/s/", the p?a buckets, every upload). The kill comes after the
gateway's record caches have lapsed (5 s), so every step asks the name
servers and the outcome does not hang on what happened to be cached."""
import concurrent.futures
import os
import signal
import time

import quarn_s3 as q

users = [q.user(n) for n in (1, 2, 3)]
BUCKETS = {n: ["p%da" % n, "p%db" % n, "p%dc" % n] for n in (1, 2, 3)}
KEYS = ["k1", "k2", "dir/k3", "k4"]


def grants(n):
    """Grant headers naming the two other users, one by id, one by e-mail."""
    a, b = [users[m - 1] for m in (1, 2, 3) if m != n]
    return {"x-amz-grant-read": 'id="%s",emailAddress="%s"' % (a["id"], b["email"])}


def acl_doc(n):
    u = users[n - 1]
    a, b = [users[m - 1] for m in (1, 2, 3) if m != n]
    grant = ('<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="%s">%s</Grantee>'
             '<Permission>%s</Permission></Grant>')
    return ('<AccessControlPolicy><Owner><ID>%s</ID></Owner><AccessControlList>%s%s%s</AccessControlList>'
            '</AccessControlPolicy>' % (
                u["id"], grant % ("CanonicalUser", "<ID>%s</ID>" % u["id"], "FULL_CONTROL"),
                grant % ("CanonicalUser", "<ID>%s</ID>" % a["id"], "READ"),
                grant % ("AmazonCustomerByEmail", "<EmailAddress>%s</EmailAddress>" % b["email"], "WRITE_ACP"))).encode()


def upload_id(r):
    b = r.body.decode()
    return b[b.find("<UploadId>") + 10:b.find("</UploadId>")]


def complete_xml(etags):
    return ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
        "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, e) for n, e in etags)).encode()


# Seeded while both name servers serve: objects with grants to the other
# users, a multipart object, uploads with a part, versioning on one bucket.
ops = []
for n in (1, 2, 3):
    u = users[n - 1]
    for b in BUCKETS[n]:
        for k in KEYS:
            # The grants replace the owner's: only the ACL listings read dir/k3.
            r = q.signed("PUT", "/%s/%s" % (b, k), u, body=b"v" * 3000, amz=grants(n) if k == "dir/k3" else {})
            q.check(r.status == 200, "PUT %s/%s (%r)" % (b, k, r))
        r = q.signed("POST", "/%s/mpo?uploads" % b, u)
        q.check(r.status == 200, "initiate %s/mpo (%r)" % (b, r))
        mid = upload_id(r)
        r = q.signed("PUT", "/%s/mpo?partNumber=1&uploadId=%s" % (b, mid), u, body=b"m" * 700)
        q.check(r.status == 200, "part of %s/mpo (%r)" % (b, r))
        r = q.signed("POST", "/%s/mpo?uploadId=%s" % (b, mid), u, body=complete_xml([(1, r.headers["etag"])]))
        q.check(r.status == 200 and b"Error" not in r.body, "complete %s/mpo (%r)" % (b, r))
        ids = []
        for _ in range(3):
            r = q.signed("POST", "/%s/mp?uploads" % b, u)
            q.check(r.status == 200, "initiate %s/mp (%r)" % (b, r))
            ids.append(upload_id(r))
        r = q.signed("PUT", "/%s/mp?partNumber=1&uploadId=%s" % (b, ids[0]), u, body=b"p" * 100)
        q.check(r.status == 200, "part 1 of %s/mp (%r)" % (b, r))
        done = complete_xml([(1, r.headers["etag"])])
        g, acl = grants(n), acl_doc(n)
        ops += [
            (u, "GET Object", "GET", "/%s/k1" % b, b"", {}),
            (u, "GET Object multipart", "GET", "/%s/mpo" % b, b"", {}),
            (u, "HEAD Object", "HEAD", "/%s/k4" % b, b"", {}),
            (u, "GET Object versionId", "GET", "/%s/k1?versionId=null" % b, b"", {}),
            (u, "PUT Object", "PUT", "/%s/new-%s" % (b, b), b"n" * 500, g),
            (u, "PUT Object over multipart", "PUT", "/%s/mpo" % b, b"o" * 10, {}),
            (u, "DELETE Object", "DELETE", "/%s/k2" % b, b"", {}),
            (u, "DELETE Object multipart", "DELETE", "/%s/mpo" % b, b"", {}),
            (u, "GET Object acl", "GET", "/%s/dir/k3?acl" % b, b"", {}),
            (u, "PUT Object acl", "PUT", "/%s/k4?acl" % b, acl, {}),
            (u, "PUT Object acl headers", "PUT", "/%s/dir/k3?acl" % b, b"", g),
            (u, "GET Bucket", "GET", "/%s" % b, b"", {}),
            (u, "GET Bucket prefix", "GET", "/%s?prefix=dir/&delimiter=/" % b, b"", {}),
            (u, "GET Bucket versions", "GET", "/%s?versions" % b, b"", {}),
            (u, "GET Bucket uploads", "GET", "/%s?uploads" % b, b"", {}),
            (u, "GET Bucket acl", "GET", "/%s?acl" % b, b"", {}),
            (u, "PUT Bucket acl", "PUT", "/%s?acl" % b, acl, {}),
            (u, "GET Bucket versioning", "GET", "/%s?versioning" % b, b"", {}),
            (u, "HEAD Bucket", "HEAD", "/%s" % b, b"", {}),
            (u, "DELETE Bucket not empty", "DELETE", "/%s" % b, b"", {}),
            (u, "Initiate upload", "POST", "/%s/mp2?uploads" % b, b"", {}),
            (u, "Upload part", "PUT", "/%s/mp?partNumber=2&uploadId=%s" % (b, ids[0]), b"q" * 5000, {}),
            (u, "List parts", "GET", "/%s/mp?uploadId=%s" % (b, ids[0]), b"", {}),
            (u, "Complete upload", "POST", "/%s/mp?uploadId=%s" % (b, ids[0]), done, {}),
            (u, "Abort upload", "DELETE", "/%s/mp?uploadId=%s" % (b, ids[1]), b"", {}),
            (u, "Abort upload empty", "DELETE", "/%s/mp?uploadId=%s" % (b, ids[2]), b"", {}),
        ]
    ops += [
        (u, "GET Service", "GET", "/", b"", {}),
        (u, "PUT Bucket", "PUT", "/new-bucket-%d" % n, b"", grants(n)),
        (u, "PUT Bucket 2", "PUT", "/other-bucket-%d" % n, b"", {}),
        (u, "DELETE Bucket", "DELETE", "/emp%d" % n, b"", {}),
        (u, "PUT Bucket taken", "PUT", "/" + BUCKETS[n % 3 + 1][0], b"", {}),
    ]
print("%d requests" % len(ops))


def run(op):
    u, name, method, path, body, amz = op
    resource = path.split("?")[0] if "prefix=" in path else path   # listing parameters are not signed
    t0 = time.monotonic()
    try:
        r = q.signed(method, path, u, body=body, resource=resource, amz=amz)
    except Exception as e:   # a cut transfer: a status line without its body
        return name, path, -1, "", "%s: %s" % (type(e).__name__, e), time.monotonic() - t0
    return name, path, r.status, r.headers.get("retry-after", ""), r.code(), time.monotonic() - t0


time.sleep(5.5)
os.kill(int(os.environ["QUARN_S3_NS2_PID"]), signal.SIGKILL)
time.sleep(0.2)
with concurrent.futures.ThreadPoolExecutor(max_workers=48) as ex:
    got = list(ex.map(run, ops))
counts, failures = {}, []
for name, path, status, retry, code, secs in got:
    counts[status] = counts.get(status, 0) + 1
    print("%-26s %-44s %d %s retry-after=%r %.1fs" % (name, path, status, code, retry, secs))
    if status >= 500 or status < 0:
        if not (status == 503 and retry == "5" and (code == "ServiceUnavailable" or name.startswith("HEAD"))):
            failures.append("%s %s: %d %s retry-after=%r" % (name, path, status, code, retry))
print("statuses %s" % sorted(counts.items()))
for f in failures:
    print("FAILED:", f)
q.check(counts.get(503, 0) > 0 and counts.get(200, 0) > 0, "some requests met the dead name server, some not")
q.check(not failures, "a request that meets the dead name server: 503 with Retry-After (%d not)" % len(failures))
