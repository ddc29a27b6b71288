# quarn-s3-env: --users 1 --bucket 1:alpha
"""Keys XML 1.0 cannot carry, through nginx: every write path refuses them
(400 InvalidArgument, nothing stored) while tab, LF, CR and any UTF-8 text
stay keys; and names stored before that rule (written here straight into
the name server) never break a document: boto3 lists the objects,
versions and uploads of the bucket, page by page, without them."""
import os
import struct
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import botocore.exceptions
import requests

import quarn_s3 as q

u1 = q.user(1)
c1 = q.boto3_client(u1)
MSG = b"Object key must be UTF-8 text"


def code_of(fn):
    try:
        fn()
        return "OK"
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]


def well_formed(r, what):
    try:
        ET.fromstring(r.body)
    except ET.ParseError as e:
        q.check(False, "%s: not well-formed XML (%s): %r" % (what, e, r.body[:300]))
    q.check(True, "%s: well-formed" % what)
    return r


# ---- every write path refuses such keys ---------------------------------------------------

bad_keys = {
    "control byte": "c%01c",
    "escape": "c%1B%5B31m",
    "DEL is allowed, but not 0x1f": "c%1Fc",
    "byte that is not UTF-8": "c%FFc",
    "cut UTF-8 sequence": "c%C3",
    "overlong": "c%C0%AF",
    "surrogate": "c%ED%A0%80",
    "U+FFFE": "c%EF%BF%BE",
}
for what, path_key in bad_keys.items():
    r = q.signed("PUT", "/alpha/" + path_key, u1, body=b"data")
    q.check(r.status == 400 and r.code() == "InvalidArgument" and MSG in r.body, "PUT, %s: %s" % (what, r))
    r = q.signed("POST", "/alpha/%s?uploads" % path_key, u1, resource="/alpha/%s?uploads" % path_key)
    q.check(r.status == 400 and r.code() == "InvalidArgument", "initiate upload, %s: %s" % (what, r))
q.check(code_of(lambda: c1.put_object(Bucket="alpha", Key="c\x01c", Body=b"x")) == "InvalidArgument",
        "boto3 put_object of a control byte")
q.check(code_of(lambda: c1.create_multipart_upload(Bucket="alpha", Key="c\x02c")) == "InvalidArgument",
        "boto3 create_multipart_upload of a control byte")
# Browser POST (anonymous, into a public-read-write bucket: anyone may try).
c1.create_bucket(Bucket="openb", ACL="public-read-write")
for key in ("c\x01c".encode(), b"c\xffc"):
    r = requests.post(q.ENDPOINT + "/openb", data={"key": key}, files={"file": ("x", b"anonymous data")}, timeout=60)
    q.check(r.status_code == 400 and b"<Code>InvalidArgument</Code>" in r.content, "POST key %r: %s %s" %
            (key, r.status_code, r.text))
# Upload part and completion under such a key: refused (no upload can be
# found for it either).
r = q.signed("PUT", "/alpha/c%01c?partNumber=1&uploadId=" + "0" * 80, u1, body=b"p",
             resource="/alpha/c%01c?partNumber=1&uploadId=" + "0" * 80)
q.check(r.status in (400, 404), "upload part: %s" % r)
r = q.signed("POST", "/alpha/c%01c?uploadId=" + "0" * 80, u1, body=b"<CompleteMultipartUpload/>",
             resource="/alpha/c%01c?uploadId=" + "0" * 80)
q.check(r.status in (400, 404), "complete upload: %s" % r)
names = q.list_names("/b/alpha/") + q.list_names("/b/openb/") + q.list_names("/m/alpha/u/")
q.check(not any(("\x01" in n or "\x02" in n or "\ufffd" in n) for n in names), "nothing stored: %r" % names)

# Tab, LF, CR and UTF-8 stay keys, and read back exactly.
good = ["t\tab", "l\nf", "c\rr", "caf\u00e9 \u20ac \U0001F600", "x\x7fdel"]
for k in good:
    q.check(c1.put_object(Bucket="alpha", Key=k, Body=b"v")["ResponseMetadata"]["HTTPStatusCode"] == 200,
            "PUT key %r" % k)
listed = [o["Key"] for o in c1.list_objects(Bucket="alpha").get("Contents", [])]
q.check(sorted(listed) == sorted(good), "listed exactly: %r" % listed)
for k in good:
    c1.delete_object(Bucket="alpha", Key=k)

# ---- names stored before the rule ----------------------------------------------------------


def record(ctime, flags):
    """An object record (472 bytes and an empty lines block): owner, e-mail,
    ETag, creation time, size, modification time, flags."""
    b = bytearray(472 + 5)
    struct.pack_into("<I", b, 0, 1)
    b[4:12] = bytes.fromhex(u1["id"])
    e = u1["email"].encode()
    b[12:12 + len(e)] = e
    b[267:299] = b"0123456789abcdef0123456789abcdef"
    struct.pack_into("<QQ", b, 392, ctime, ctime)
    struct.pack_into("<Q", b, 424, 1765965600)
    struct.pack_into("<I", b, 432, flags)
    return bytes(b)


def put_name(name, data):
    tool = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run([tool, "putname", name, f.name], capture_output=True, timeout=150)
    q.check(out.returncode == 0, "seeded %r: %s" % (name, out.stderr[-200:]))


NULL_VERSION = 0x2
legacy = [b"c\x01c", b"c\xffd", b"d\x1b[31m", b"f\x01", b"f\x02", b"f\x03"]
shown = ["a", "b", "e", "g"]
c1.create_bucket(Bucket="old")
for k in shown:
    c1.put_object(Bucket="old", Key=k, Body=b"v")
for k in legacy:
    put_name(b"/b/old/" + k, record(10, NULL_VERSION))
put_name(b"/m/old/u/" + b"c\x01c" + b"0000000000000001", record(1, 0))
put_name(b"/m/old/u/" + b"up" + b"0000000000000002", record(1, 0))
tool = os.path.join(os.environ["QUARN_BUILD_DIR"], "tests", "support", "quarn-test-client")
out = subprocess.run([tool, "ls", "/b/old/"], capture_output=True, timeout=150).stdout
q.check(all(b"/b/old/" + k in out for k in legacy), "legacy names stored")

# boto3 lists every page, each shown key once, none of the others.
keys = [o["Key"] for o in c1.list_objects(Bucket="old").get("Contents", [])]
q.check(keys == shown, "boto3 list_objects: %r" % keys)
for size in (1, 2, 3):
    got = []
    for page in c1.get_paginator("list_objects").paginate(Bucket="old", PaginationConfig={"PageSize": size}):
        got += [o["Key"] for o in page.get("Contents", [])]
    q.check(got == shown, "boto3 list_objects, pages of %d: %r" % (size, got))
    got = []
    for page in c1.get_paginator("list_object_versions").paginate(Bucket="old", PaginationConfig={"PageSize": size}):
        got += [v["Key"] for v in page.get("Versions", [])]
    q.check(got == shown, "boto3 list_object_versions, pages of %d: %r" % (size, got))
ups = [u["Key"] for u in c1.list_multipart_uploads(Bucket="old").get("Uploads", [])]
q.check(ups == ["up"], "boto3 list_multipart_uploads: %r" % ups)
got = []
for page in c1.get_paginator("list_multipart_uploads").paginate(Bucket="old", PaginationConfig={"PageSize": 1}):
    got += [u["Key"] for u in page.get("Uploads", [])]
q.check(got == ["up"], "boto3 list_multipart_uploads, pages of 1: %r" % got)
prefixes = [p["Prefix"] for p in c1.list_objects(Bucket="old", Delimiter="\x01").get("CommonPrefixes", [])]
q.check(prefixes == [], "common prefixes that cannot be carried are left out: %r" % prefixes)

# Raw answers: well-formed whatever the request or the names hold.
for path in ("/old", "/old?max-keys=1", "/old?max-keys=2&marker=c", "/old?prefix=%01", "/old?prefix=c%FF",
             "/old?delimiter=%01", "/old?marker=%FF%FE", "/old?versions", "/old?versions&key-marker=%01",
             "/old?uploads", "/old?uploads&prefix=%01&key-marker=%FF"):
    res = path.split("&")[0].replace("/old?", "/old/?") if "versions" in path or "uploads" in path else "/old/"
    r = well_formed(q.signed("GET", path, u1, resource=res), "GET " + path)
    q.check(r.status == 200, "GET %s: %s" % (path, r))
    q.check(b"\x01" not in r.body and b"\xff" not in r.body, "GET %s: nothing raw" % path)
