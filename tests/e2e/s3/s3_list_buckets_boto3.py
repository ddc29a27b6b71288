# quarn-s3-env: --users 2 --bucket 1:gamma:1600000000 --bucket 1:alpha --bucket 1:beta --link 1:zeta --bucket 2:other --link 1:other
"""boto3 (Signature V2, path style) lists a user's buckets: sorted, with
the right owner, a dangling owner link and another owner's bucket left out.

Seeded by the ctest entry: user 1 owns gamma, alpha, beta (made in that
order), a link to the missing bucket "zeta" and a link to user 2's bucket
"other"; user 2 owns "other"."""
import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
r = q.boto3_client(u1).list_buckets()
names = [b["Name"] for b in r["Buckets"]]
q.check(names == ["alpha", "beta", "gamma"], "sorted, dangling and foreign links left out: %s" % names)
q.check(r["Owner"]["ID"] == u1["id"], "owner id")
q.check(r["Owner"]["DisplayName"] == "user1", "owner display name")
q.check(all(b["CreationDate"].year >= 2020 for b in r["Buckets"]), "creation dates")

r = q.boto3_client(u2).list_buckets()
q.check([b["Name"] for b in r["Buckets"]] == ["other"], "user 2 sees its bucket")
