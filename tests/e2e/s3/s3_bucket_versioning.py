# quarn-s3-env: --users 2
"""GET and PUT Bucket versioning and GET Bucket location through nginx with
boto3 (Signature V2) and signed raw requests: the round trip, owner only,
documents refused with 400 MalformedXML, no way back to never-set."""
import botocore.exceptions

import quarn_s3 as q

u1, u2 = q.user(1), q.user(2)
c1, c2 = q.boto3_client(u1), q.boto3_client(u2)
NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'


def error_of(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    return 200, ""


c1.create_bucket(Bucket="verb")
r = c1.get_bucket_versioning(Bucket="verb")
q.check("Status" not in r, "never set: no Status (%r)" % r)
raw = q.signed("GET", "/verb?versioning", u1, resource="/verb/?versioning")
q.check(raw.status == 200 and raw.body == b"<VersioningConfiguration %s/>" % NS.encode(),
        "never set: the empty element (%r)" % raw)

for state in ("Enabled", "Suspended", "Enabled"):
    c1.put_bucket_versioning(Bucket="verb", VersioningConfiguration={"Status": state})
    q.check(c1.get_bucket_versioning(Bucket="verb").get("Status") == state, "round trip: %s" % state)

# Only the owner reads or sets the state; a missing bucket is 404.
q.check(error_of(lambda: c2.get_bucket_versioning(Bucket="verb")) == (403, "AccessDenied"), "GET by another: 403")
q.check(error_of(lambda: c2.put_bucket_versioning(Bucket="verb", VersioningConfiguration={"Status": "Suspended"}))
        == (403, "AccessDenied"), "PUT by another: 403")
r = q.request("GET", "/verb?versioning")
q.check(r.status == 403, "anonymous GET: 403 (%r)" % r)
q.check(c1.get_bucket_versioning(Bucket="verb").get("Status") == "Enabled", "unchanged by the refusals")
q.check(error_of(lambda: c1.get_bucket_versioning(Bucket="nob")) == (404, "NoSuchBucket"), "missing bucket: 404")
q.check(error_of(lambda: c1.put_bucket_versioning(Bucket="nob", VersioningConfiguration={"Status": "Enabled"}))
        == (404, "NoSuchBucket"), "PUT on a missing bucket: 404")

# Documents that break the rules: 400 MalformedXML, the state kept.
bad = [
    b"<VersioningConfiguration %s><Status>enabled</Status></VersioningConfiguration>" % NS.encode(),
    b"<VersioningConfiguration %s><Status>Enabled</Status><Status>Suspended</Status></VersioningConfiguration>"
    % NS.encode(),
    b'<?xml version="1.0"?><!DOCTYPE v [<!ENTITY s "Suspended">]>'
    b"<VersioningConfiguration %s><Status>&s;</Status></VersioningConfiguration>" % NS.encode(),
    b"<VersioningConfiguration %s><Status>Suspended</Status>" % NS.encode(),
    b"<VersioningConfiguration %s></VersioningConfiguration>" % NS.encode(),
]
for body in bad:
    r = q.signed("PUT", "/verb?versioning", u1, body=body, resource="/verb/?versioning")
    q.check(r.status == 400 and r.code() == "MalformedXML", "refused: %r -> %r" % (body[:60], r))
r = q.signed("PUT", "/verb?versioning", u1, body=b"", resource="/verb/?versioning")
q.check(r.status == 400 and r.code() == "MissingRequestBodyError", "empty body: %r" % r)
q.check(c1.get_bucket_versioning(Bucket="verb").get("Status") == "Enabled", "state kept after refusals")

# MfaDelete and white space between elements are accepted.
body = (b"<VersioningConfiguration %s>\n  <MfaDelete>Disabled</MfaDelete>\n  <Status>Suspended</Status>\n"
        b"</VersioningConfiguration>" % NS.encode())
r = q.signed("PUT", "/verb?versioning", u1, body=body, resource="/verb/?versioning")
q.check(r.status == 200, "MfaDelete passed over: %r" % r)
q.check(c1.get_bucket_versioning(Bucket="verb").get("Status") == "Suspended", "Suspended")

# Location: every existing bucket, any requester, the same empty element.
r = c2.get_bucket_location(Bucket="verb")
q.check(r.get("LocationConstraint") in (None, ""), "location by another user: %r" % r)
r = q.request("GET", "/verb?location")
q.check(r.status == 200 and r.body == b'<?xml version="1.0" encoding="UTF-8"?><LocationConstraint %s/>'
        % NS.encode(), "anonymous location: %r" % r)
r = q.request("GET", "/nob?location")
q.check(r.status == 404 and r.code() == "NoSuchBucket", "location of a missing bucket: %r" % r)
