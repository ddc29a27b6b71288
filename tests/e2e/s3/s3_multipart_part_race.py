# quarn-s3-env: --users 1 --bucket 1:race --log-level 7
# quarn-s3-env needs the test stack
"""A part whose body is still arriving when its upload ends: aborted, the
part put after the abort's deletions is deleted again (404 NoSuchUpload, no
part record left); completed, a retried part with the same bytes stays and
the object reads whole. Then boto3 threads upload parts while an abort runs:
no part record outlives the upload."""
import concurrent.futures
import hashlib
import http.client
import os
import threading
import time

import botocore.exceptions

import quarn_s3 as q

c = q.boto3_client()
MiB = 1024 * 1024
B = "race"


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


def part_names(key, uid):
    return q.list_names("/m/%s/p/%s%s/" % (B, key, uid[:16]))


def gw_log():
    with open(os.environ["QUARN_S3_GW_LOG"], errors="replace") as f:
        return f.read()


class HeldPart:
    """PUT of a part through nginx without request buffering: the first
    bytes of the body go at once, the rest when released, so the gateway has
    checked the upload and streams the part while the test ends the upload."""

    def __init__(self, key, uid, number, body):
        self.body, self.release = body, threading.Event()
        self.result = None
        path = "/%s/%s?partNumber=%d&uploadId=%s" % (B, key, number, uid)
        date = q.http_date()
        u = q.user()
        sig = q.sign_v2(u["secret"], "PUT", path, date)
        self.conn = http.client.HTTPConnection(q.HOST, q.PORT_UNBUFFERED, timeout=120)
        self.conn.putrequest("PUT", path, skip_host=True)
        for k, v in (("Host", q.HOST), ("Date", date), ("Authorization", "AWS %s:%s" % (u["access_key"], sig)),
                     ("Content-Length", str(len(body)))):
            self.conn.putheader(k, v)
        self.conn.endheaders()
        self.conn.send(body[:65536])
        self.thread = threading.Thread(target=self._finish, daemon=True)
        self.thread.start()

    def _finish(self):
        self.release.wait()
        self.conn.send(self.body[65536:])
        r = self.conn.getresponse()
        self.result = (r.status, r.read())
        self.conn.close()

    def done(self):
        self.release.set()
        self.thread.join()
        return self.result


def part_put_mark(key, number):
    return "part %d of %s: put of" % (number, key)


def logged(text):
    # The gateway's log is written behind its answers: wait for the line.
    for _ in range(300):
        if text in gw_log():
            return True
        time.sleep(0.1)
    return False


def wait_streaming(mark, seen):
    # The gateway has checked the upload once the put of the part starts
    # (it traces it): wait for one more such line.
    for _ in range(600):
        if gw_log().count(mark) > seen:
            return
        time.sleep(0.1)
    q.check(False, "the part's put started")


# ---- aborted while the part streams ------------------------------------------------------------
uid = c.create_multipart_upload(Bucket=B, Key="ab")["UploadId"]
c.upload_part(Bucket=B, Key="ab", UploadId=uid, PartNumber=1, Body=b"one")
mark = part_put_mark("ab", 2)
held = HeldPart("ab", uid, 2, b"z" * (3 * MiB))
wait_streaming(mark, 0)
q.check(c.abort_multipart_upload(Bucket=B, Key="ab", UploadId=uid)["ResponseMetadata"]["HTTPStatusCode"] == 204,
        "the abort: 204")
status, body = held.done()
q.check(status == 404 and b"NoSuchUpload" in body, "the held part: 404 NoSuchUpload (%d %r)" % (status, body[:200]))
q.check(part_names("ab", uid) == [], "no part record left after the abort: %r" % part_names("ab", uid))
q.check(logged("part 2 put after its upload ended: deleted again"), "the part was put, then deleted")

# ---- completed while a retry of its part streams ------------------------------------------------
p1 = hashlib.sha256(b"p1").digest() * (5 * MiB // 32)
uid = c.create_multipart_upload(Bucket=B, Key="done")["UploadId"]
e1 = c.upload_part(Bucket=B, Key="done", UploadId=uid, PartNumber=1, Body=p1)["ETag"]
e2 = c.upload_part(Bucket=B, Key="done", UploadId=uid, PartNumber=2, Body=b"tail")["ETag"]
mark = part_put_mark("done", 1)
seen = gw_log().count(mark)
held = HeldPart("done", uid, 1, p1)
wait_streaming(mark, seen)
c.complete_multipart_upload(Bucket=B, Key="done", UploadId=uid,
                            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
status, body = held.done()
q.check(status == 404 and b"NoSuchUpload" in body, "the retried part: 404 NoSuchUpload (%d %r)" % (status, body[:200]))
q.check(logged("upload completed: part 1 stays"), "the retried part was put after the completion")
got = c.get_object(Bucket=B, Key="done")["Body"].read()
q.check(hashlib.sha256(got).digest() == hashlib.sha256(p1 + b"tail").digest(), "the object reads whole")

# ---- threads upload parts while an abort runs ----------------------------------------------------
for rnd in range(6):
    key = "t%d" % rnd
    uid = c.create_multipart_upload(Bucket=B, Key=key)["UploadId"]
    c.upload_part(Bucket=B, Key=key, UploadId=uid, PartNumber=1, Body=b"first")

    def put(n):
        return error_of(lambda: c.upload_part(Bucket=B, Key=key, UploadId=uid, PartNumber=n, Body=b"p" * (n * 65536)))

    with concurrent.futures.ThreadPoolExecutor(6) as ex:
        futs = [ex.submit(put, n) for n in range(2, 8)]
        ab = ex.submit(lambda: error_of(lambda: c.abort_multipart_upload(Bucket=B, Key=key, UploadId=uid)))
        results = [f.result() for f in futs]
    q.check(ab.result() == (200, ""), "round %d: the abort answered 204" % rnd)
    q.check(all(r in ((200, ""), (404, "NoSuchUpload")) for r in results), "round %d: parts: %r" % (rnd, results))
    q.check(part_names(key, uid) == [], "round %d: no part record left: %r" % (rnd, part_names(key, uid)))
