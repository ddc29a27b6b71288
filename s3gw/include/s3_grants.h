// Resolution of the user grants of an ACL before it is stored: every grant
// by user id must name an existing user, every grant by e-mail address is
// turned into a grant by the user id of that address. Three steps, in this
// order, in the chains that store an ACL:
//
//   check_acl_grants_by_id           unknown id: 400 InvalidArgument "Invalid id"
//   check_acl_grants_by_email        unknown address: 400 UnresolvableGrantByEmailAddress
//   merge_acl_grants_by_id_and_email the resolved grants join the grants by id;
//                                    one user's bits are OR-ed into one grant
//
// The ACL is the bucket's (PUT Bucket, PUT Bucket acl) or the object's (every
// other operation). A step issues all its lookups before it can go on and
// goes on exactly once: from itself when nothing is pending, else from the
// completion that brings the count of pending lookups to 0. The first
// failing lookup answers the request; later completions find it gone. With
// the user cache on, users and addresses seen in the cache's lifetime cost
// no lookup. Storage failures during a lookup: 500.
#pragma once

#include "s3_task.h"

struct quarn_req;
struct s3_acl;
struct s3_admin_ctx;

// The ACL the grant steps work on for the request's operation.
s3_acl* grant_acl_of(quarn_req* r);

int check_acl_grants_by_id(gateway_task* task);
void check_acl_grant_by_id_done(s3_admin_ctx* ctx);
int check_acl_grants_by_email(gateway_task* task);
void check_acl_grant_by_email_done(s3_admin_ctx* ctx);
int merge_acl_grants_by_id_and_email(gateway_task* task);
