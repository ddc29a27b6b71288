# quarn-s3-env: --users 1 --bucket 1:bigb --conf S3_GW_VALIDATE_OBJECT_MD5_ON_GET=1
"""GET of a 256 MiB object through nginx with boto3, byte-exact (compared by
digest while streaming), with the gateway checking the MD5 of whole reads;
a range in the middle of it; HEAD equal to PUT."""
import hashlib
import io

import quarn_s3 as q

c = q.boto3_client()
B, K = "bigb", "big"
SIZE = 256 * 1024 * 1024


class Pattern(io.RawIOBase):
    """SIZE bytes of a pattern that differs at every 64 KiB boundary."""

    def __init__(self):
        self.pos = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, off, whence=0):
        self.pos = off if whence == 0 else (self.pos + off if whence == 1 else SIZE + off)
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, b):
        n = min(len(b), SIZE - self.pos)
        for i in range(0, n, 4096):
            m = min(4096, n - i)
            blk = (self.pos + i).to_bytes(8, "little") * 512
            b[i:i + m] = blk[:m]
        self.pos += n
        return n


def pattern_bytes(first, last):
    p = Pattern()
    p.pos = first - first % 4096
    out = bytearray()
    buf = bytearray(1 << 20)
    while p.pos <= last:
        n = p.readinto(buf)
        out += buf[:n]
    skip = first % 4096
    return bytes(out[skip:skip + last - first + 1])


want = hashlib.md5()
src = Pattern()
buf = bytearray(1 << 20)
while True:
    n = src.readinto(buf)
    if not n:
        break
    want.update(buf[:n])

put = c.put_object(Bucket=B, Key=K, Body=Pattern(), ContentLength=SIZE)
q.check(put["ETag"] == '"%s"' % want.hexdigest(), "PUT ETag is the MD5 of 256 MiB")
head = c.head_object(Bucket=B, Key=K)
q.check(head["ETag"] == put["ETag"] and head["ContentLength"] == SIZE, "HEAD: ETag and size")

got = hashlib.md5()
n = 0
body = c.get_object(Bucket=B, Key=K)["Body"]
for chunk in iter(lambda: body.read(1 << 20), b""):
    got.update(chunk)
    n += len(chunk)
q.check(n == SIZE and got.hexdigest() == want.hexdigest(), "GET of 256 MiB is byte-exact (%d bytes)" % n)

first, last = 100 * 1024 * 1024 - 3, 100 * 1024 * 1024 + 200000
r = c.get_object(Bucket=B, Key=K, Range="bytes=%d-%d" % (first, last))
q.check(r["Body"].read() == pattern_bytes(first, last), "a range in the middle")
q.check(r["ContentRange"] == "bytes %d-%d/%d" % (first, last, SIZE), "its content-range")
