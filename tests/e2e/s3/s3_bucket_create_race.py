# quarn-s3-env: --users 2
# quarn-s3-env needs the test stack
"""Two users create the same 50 bucket names at once: each name is owned by
exactly one of them, the other was answered 409 BucketAlreadyExists, and
the loser keeps no owner link and no statistics entry of the name."""
import threading

import botocore.exceptions

import quarn_s3 as q

users = [q.user(1), q.user(2)]
names = ["race-%02d" % i for i in range(50)]
stats_before = q.list_names("/s/")
results = [{}, {}]


def create_all(n):
    c = q.boto3_client(users[n])
    for name in names:
        try:
            c.create_bucket(Bucket=name)
            results[n][name] = 200
        except botocore.exceptions.ClientError as e:
            results[n][name] = (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"])


threads = [threading.Thread(target=create_all, args=(n,)) for n in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()

won = [sorted(k for k, v in results[n].items() if v == 200) for n in range(2)]
for name in names:
    got = sorted([results[0][name], results[1][name]], key=str)
    q.check(got == [(409, "BucketAlreadyExists"), 200], "%s: one 200, one 409: %r" % (name, got))
for n in range(2):
    c = q.boto3_client(users[n])
    listed = sorted(b["Name"] for b in c.list_buckets()["Buckets"])
    q.check(listed == won[n], "user %d lists exactly what it won (%d)" % (n + 1, len(won[n])))
    links = q.list_names("/u/%s/b/" % users[n]["id"])
    q.check(links == ["/u/%s/b/%s" % (users[n]["id"], b) for b in won[n]], "user %d links: %d" % (n + 1, len(links)))
    for name in won[n][:5]:
        q.check(c.head_bucket(Bucket=name)["ResponseMetadata"]["HTTPStatusCode"] == 200, "owner HEAD %s" % name)
q.check(len(q.list_names("/s/")) == len(stats_before) + 50, "one statistics entry per bucket")
q.check(q.list_names("/tmp/") == [], "no intent record left")
