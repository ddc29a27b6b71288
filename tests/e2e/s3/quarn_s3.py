"""Helpers of the S3 client scripts run by quarn-s3-env (see README.md).

The stack is described by environment variables; every helper here reads
them. Scripts import this module from their own folder.
"""
import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import sys
import time
import urllib.parse

ENDPOINT = os.environ.get("QUARN_S3_ENDPOINT", "")
HOST = "127.0.0.1"
PORT = int(os.environ.get("QUARN_S3_PORT", "0"))
PORT_UNBUFFERED = int(os.environ.get("QUARN_S3_PORT_UNBUFFERED", "0"))
FCGI_PORT = int(os.environ.get("QUARN_S3_FCGI_PORT", "0"))
# With --gateways 2: nginx in front of the second gateway.
PORT_GW2 = int(os.environ.get("QUARN_S3_PORT_GW2", "0"))


def users():
    with open(os.environ["QUARN_S3_USERS"]) as f:
        return json.load(f)


def user(n=1):
    return users()[n - 1]


def boto3_client(u=None, port=None, **kw):
    """A boto3 client of user u (default user 1); port: another nginx port
    (PORT_GW2) instead of the endpoint."""
    import boto3
    from botocore.config import Config

    u = u or user()
    cfg = Config(signature_version="s3", s3={"addressing_style": "path"}, retries={"max_attempts": 1})
    return boto3.client(
        "s3",
        endpoint_url="http://%s:%d" % (HOST, port) if port else ENDPOINT,
        aws_access_key_id=u["access_key"],
        aws_secret_access_key=u["secret"],
        region_name="us-east-1",
        config=cfg,
        **kw,
    )


def http_date(t=None):
    return email.utils.formatdate(t if t is not None else time.time(), usegmt=True)


def sign_v2(secret, method, resource, date="", content_md5="", content_type="", amz_headers=None):
    """The Signature V2 of a request: base64 HMAC-SHA1 over the string to sign."""
    amz = "".join("%s:%s\n" % (k, v) for k, v in sorted((amz_headers or {}).items()))
    sts = "%s\n%s\n%s\n%s\n%s%s" % (method, content_md5, content_type, date, amz, resource)
    return base64.b64encode(hmac.new(secret.encode(), sts.encode(), hashlib.sha1).digest()).decode()


class Response:
    def __init__(self, status, headers, body, lines=None):
        self.status = status
        self.headers = headers
        self.body = body
        # Every header line as received, in order: (lower-case name, value).
        self.lines = lines or []

    def code(self):
        """The S3 error code of an error document, or ''."""
        b = self.body.decode(errors="replace")
        s, e = b.find("<Code>"), b.find("</Code>")
        return b[s + 6 : e] if s >= 0 and e > s else ""

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:300])


def request(method, path, headers=None, body=b"", port=None):
    """One raw HTTP request to nginx (Host 127.0.0.1)."""
    conn = http.client.HTTPConnection(HOST, port or PORT, timeout=60)
    h = {"Host": HOST}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    lines = [(k.lower(), v) for k, v in r.getheaders()]
    out = Response(r.status, dict(lines), r.read(), lines)
    conn.close()
    return out


def read_head(s, timeout=120):
    """(status, headers) of the answer arriving on socket s (0 when the
    connection ended before a status line); reads up to the blank line."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except (BrokenPipeError, ConnectionResetError, TimeoutError):
        pass
    head = data.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
    status = int(head[0].split()[1]) if head and len(head[0].split()) > 1 else 0
    headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in head[1:] if ":" in l}
    return status, headers


def signed(method, path, u=None, date=None, headers=None, body=b"", resource=None, amz=None, port=None):
    """A request signed with Signature V2 in the Authorization header."""
    u = u or user()
    date = http_date() if date is None else date
    h = dict(headers or {})
    h["Date"] = date
    for k, v in (amz or {}).items():
        h[k] = v
    res = resource if resource is not None else path
    sig = sign_v2(u["secret"], method, res, date, h.get("Content-MD5", ""), h.get("Content-Type", ""), amz)
    h["Authorization"] = "AWS %s:%s" % (u["access_key"], sig)
    return request(method, path, h, body, port)


def fcgi_record(rtype, content=b"", rid=1):
    """One FastCGI record (no padding)."""
    import struct

    return struct.pack(">BBHHBx", 1, rtype, rid, len(content), 0) + content


def fcgi_begin(rid=1, keep=True):
    import struct

    return fcgi_record(1, struct.pack(">HB5x", 1, 1 if keep else 0), rid)


def fcgi_params(params, rid=1, end=True):
    """PARAMS records of a dict (and the empty one that ends them)."""
    import struct

    def pair(k, v):
        k, v = k.encode(), v.encode()
        enc = lambda n: bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
        return enc(len(k)) + enc(len(v)) + k + v

    body = b"".join(pair(k, v) for k, v in params.items())
    out = b"".join(fcgi_record(4, body[at:at + 65535], rid) for at in range(0, len(body), 65535))
    return out + (fcgi_record(4, b"", rid) if end else b"")


def fcgi_signed_params(method, path, u=None, **extra):
    """The parameters nginx would pass for a request signed by u."""
    u = u or user()
    date = http_date()
    sig = sign_v2(u["secret"], method, path, date)
    p = {"REQUEST_METHOD": method, "SERVER_NAME": HOST, "HTTP_HOST": HOST, "REQUEST_URI": path,
         "HTTP_DATE": date, "HTTP_AUTHORIZATION": "AWS %s:%s" % (u["access_key"], sig)}
    p.update(extra)
    return p


def gateway_allocations():
    """The gateway's live allocations (bytes, blocks), without the message
    blocks its pools keep for reuse: SIGUSR2 dumps both into its log."""
    import re
    import signal

    log_path = os.environ["QUARN_S3_GW_LOG"]
    os.kill(int(os.environ["QUARN_S3_GW_PID"]), signal.SIGUSR2)
    for _ in range(100):
        time.sleep(0.1)
        text = open(log_path, errors="replace").read()
        totals = re.findall(r"memory total (\d+) bytes in (\d+) blocks", text)
        pools = re.findall(r"message pools keep (\d+) bytes in (\d+) blocks", text)
        if len(totals) > gateway_allocations.seen and len(pools) == len(totals):
            gateway_allocations.seen = len(totals)
            return int(totals[-1][0]) - int(pools[-1][0]), int(totals[-1][1]) - int(pools[-1][1])
    raise SystemExit("no allocation dump in the log")


gateway_allocations.seen = 0


def check(cond, what):
    if not cond:
        print("FAILED:", what, file=sys.stderr)
        sys.exit(1)
    print("ok:", what)


def rss(pid):
    """The resident memory of process `pid`, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    raise SystemExit("no VmRSS for pid %d" % pid)


def small_storage():
    """The servers' small file system of a full-disk script, and the pids of
    its name and object server; a run without one (mounting it needs root)
    is skipped."""
    store = os.environ.get("QUARN_S3_STORAGE_DIR", "")
    if not store:
        print("skipped: no small filesystem for the servers (mounting one needs root)")
        sys.exit(0)
    pids = {"name server": int(os.environ["QUARN_S3_NS_PID"]), "object server": int(os.environ["QUARN_S3_OS_PID"])}
    return store, pids


def avail(path):
    """The bytes free to unprivileged writers on the file system of `path`."""
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def servers_alive(pids, what):
    """Checks that each server of `pids` (name -> pid) still runs."""
    for name, pid in pids.items():
        try:
            os.kill(pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        check(alive, "the %s (pid %d) runs %s" % (name, pid, what))


def wait_until(read, done, limit, what, period=1.0):
    """Reads read() every `period` seconds until done(value) holds, for at
    most `limit` seconds of the monotonic clock (a step of the wall clock
    neither ends a wait early nor stretches it); the value last read. A wait
    that runs out fails the script with the time waited and that value."""
    start = time.monotonic()
    while True:
        value = read()
        if done(value):
            return value
        waited = time.monotonic() - start
        if waited >= limit:
            check(False, "%s: not within %g s (waited %.1f s; last read %r)" % (what, limit, waited, value))
        time.sleep(min(period, max(0.0, limit - waited)))


def list_names(directory):
    """The names of a storage directory ("/s/", "/u/<id>/b/", ...), read
    through the client API by quarn-test-client."""
    import subprocess

    tool = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
    out = subprocess.run([tool, "ls", directory], capture_output=True, text=True, timeout=150)
    if out.returncode not in (0, 8, 75):
        raise RuntimeError("quarn-test-client ls %s: %d %s" % (directory, out.returncode, out.stderr))
    return [l for l in out.stdout.splitlines() if l]
