# quarn-s3-env: --users 1 --bucket 1:alpha:1600000000
"""Accounts made by quarn-s3-admin are the gateway's accounts: a created
user signs requests with its generated key pair, a second pair works, a
revoked one is refused; a bucket given to the new user by
change-bucket-owner is listed as its, and after delete-bucket it is gone.

Seeded: user 1 owns "alpha" (made in 2020). The gateway caches users for a
few seconds: a revoked or deleted key is refused once its entry is old."""
import os
import re
import subprocess

import quarn_s3 as q

ADMIN = os.path.join(os.environ["QUARN_BUILD_DIR"], "s3admin", "quarn-s3-admin")


def refused_soon(u, what):
    q.wait_until(lambda: q.signed("GET", "/", u), lambda resp: resp.status == 403, 60, what, period=0.5)
    q.check(True, what)


def admin(*args, stdin=""):
    r = subprocess.run([ADMIN, *args], input=stdin, capture_output=True, text=True, timeout=120)
    q.check(r.returncode == 0, "quarn-s3-admin %s exits 0 (%d: %s %s)" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


out = admin("-c", "create-user", "-e", "made-by-admin@example.com")
m = re.fullmatch(
    r"Created user: email=made-by-admin@example\.com,user id=([0-9a-f]{16})\n"
    r"Key pair\[0\]: access key id=([0-9a-f]{16}[0-9A-Z]{4}), secret access key=([A-Za-z0-9]{40})\n",
    out,
)
q.check(m is not None, "create-user output: %r" % out)
new = {"id": m.group(1), "access_key": m.group(2), "secret": m.group(3)}

r = q.boto3_client(new).list_buckets()
q.check(r["Owner"]["ID"] == new["id"], "the generated key pair signs for the new user")
q.check(r["Buckets"] == [], "a new user owns no bucket")

# A second key pair signs too; the first, revoked, is refused.
out = admin("-c", "gen-access-key", "-i", new["id"])
m = re.fullmatch(
    r"Generate access key: user id=%s, access key id=(%s[0-9A-Z]{4}), secret access key=([A-Za-z0-9]{40})\n"
    % (new["id"], new["id"]),
    out,
)
q.check(m is not None, "gen-access-key output: %r" % out)
second = {"id": new["id"], "access_key": m.group(1), "secret": m.group(2)}
q.check(q.boto3_client(second).list_buckets()["Owner"]["ID"] == new["id"], "the second pair signs")
admin("-c", "revoke-access-key", "-i", new["id"], "-k", new["access_key"])
refused_soon(new, "the revoked pair is refused")
q.check(q.boto3_client(second).list_buckets()["Owner"]["ID"] == new["id"], "the remaining pair still signs")

# The seeded bucket moves to the new user.
u1 = q.user(1)
out = admin("-c", "change-bucket-owner", "-b", "alpha", "-e", "made-by-admin@example.com")
q.check(out == "Changed owner of the bucket alpha. New owner %s\n" % new["id"], "change-bucket-owner: %r" % out)
q.check([b["Name"] for b in q.boto3_client(second).list_buckets()["Buckets"]] == ["alpha"], "alpha is the new user's")
q.check(q.boto3_client(u1).list_buckets()["Buckets"] == [], "and no longer user 1's")
out = admin("-c", "list-all-buckets")
q.check(out.startswith("Total 1 buckets\n\n") and ("alpha" + " " * 58 + "  " + new["id"]) in out, "list-all-buckets: %r" % out)

# Deleting the bucket, then the user.
out = admin("-c", "delete-user", "-i", new["id"])
q.check(out.endswith("Command=delete-user failed with error=30\n"), "a user who owns a bucket stays: %r" % out)
q.check(admin("-c", "delete-bucket", "-b", "alpha") == "Deleted bucket alpha\n", "delete-bucket")
q.check(q.boto3_client(second).list_buckets()["Buckets"] == [], "the bucket is gone")
q.check(admin("-c", "delete-user", "-i", new["id"]) == "Deleted user: user id=%s\n" % new["id"], "delete-user")
refused_soon(second, "a deleted user's key is refused")
