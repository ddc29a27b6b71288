# quarn-s3-env: --users 1
# python: /usr/bin/python3
"""python3-boto 2.49 sets and reads the versioning state; its document
carries an MfaDelete element, which is accepted and has no effect."""
import boto
import boto.s3.connection

import quarn_s3 as q

u1 = q.user(1)
conn = boto.connect_s3(aws_access_key_id=u1["access_key"], aws_secret_access_key=u1["secret"],
                       host="127.0.0.1", port=q.PORT, is_secure=False,
                       calling_format=boto.s3.connection.OrdinaryCallingFormat())
b = conn.create_bucket("verb2")
q.check(b.get_versioning_status() == {}, "never set: %r" % b.get_versioning_status())
b.configure_versioning(True)
q.check(b.get_versioning_status().get("Versioning") == "Enabled", "Enabled: %r" % b.get_versioning_status())
b.configure_versioning(False)
q.check(b.get_versioning_status().get("Versioning") == "Suspended", "Suspended: %r" % b.get_versioning_status())
q.check(b.get_location() == "", "empty location: %r" % b.get_location())
