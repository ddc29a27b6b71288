// The ACL operations of buckets and objects.
//
// GET Bucket acl answers the bucket's ACL as an AccessControlPolicy
// document; the names of the users it grants to are looked up fresh (the
// id cache first); a user that no longer exists shows an empty
// DisplayName, a failing lookup is 500.
//
// PUT Bucket acl replaces the bucket's ACL (WRITE_ACP; the owner always
// holds it) from the x-amz-acl / x-amz-grant-* headers when the body is
// empty, else from an AccessControlPolicy document (Owner and
// AccessControlList in either order, at most 100 grants, no DOCTYPE). The
// document is parsed once and kept: a re-run of the chain from the bucket
// query (stale cache, a record changed meanwhile) reads it again. Its Owner
// must be the bucket's owner: ownership is never changed (403 when that
// owner exists, 400 InvalidArgument when it names no user). The new ACL is
// written through the conditional update of the bucket record.
//
// GET and PUT Object acl do the same for one object version: the latest
// one, or the one a versionId names (a delete marker has no ACL: 404, or
// 405 with a versionId). The new ACL is written into the version's
// metadata blob beside its record and stored header lines, through an
// update of the name tied to the epoch the lookup read; the name record's
// flags stay as stored (a multipart object keeps the flag that sends a put
// over it through the replacement of its parts). A blob that no longer
// fits is 400 MetadataTooLarge. A version changed between the lookup and
// the update (or a bucket made again) runs the chain again from the bucket
// query; the document is not read twice.
//
// Grants by id and by e-mail address of a new ACL are resolved (s3_grants.h)
// before it is stored.
#pragma once

#include <cstdint>

#include "s3_task.h"

struct s3_admin_ctx;

int validate_get_bucket_acl(gateway_task* task);
int validate_get_object_acl(gateway_task* task);
// Fill the display names of the grants by id of the ACL the operation shows.
int get_users_info_for_acl_listing(gateway_task* task);
void get_user_info_for_acl_listing_done(s3_admin_ctx* ctx);
int send_get_bucket_acl_headers(gateway_task* task);
int send_get_object_acl_headers(gateway_task* task);
int32_t get_bucket_acl_error_cb(gateway_task* task, int32_t err);

int validate_put_bucket_acl(gateway_task* task);
int validate_put_object_acl(gateway_task* task);
int read_acl_doc(gateway_task* task);
int parse_acl_doc(gateway_task* task);
int check_acl_doc_owner(gateway_task* task);
void check_acl_doc_owner_done(s3_admin_ctx* ctx);
int update_object_acl(gateway_task* task);
int send_put_bucket_acl_headers(gateway_task* task);
int send_put_object_acl_headers(gateway_task* task);
int32_t put_bucket_acl_error_cb(gateway_task* task, int32_t err);
// The GET Object table, and for the update: a changed version or bucket
// runs the chain again from the bucket query, a version gone is 404.
int32_t put_object_acl_error_cb(gateway_task* task, int32_t err);
