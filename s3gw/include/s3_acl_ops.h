// The ACL operations of buckets and objects.
//
// GET Bucket acl answers the bucket's ACL as an AccessControlPolicy
// document; the names of the users it grants to are looked up fresh (the
// id cache first); a user that no longer exists shows an empty
// DisplayName, a failing lookup is 500.
#pragma once

#include <cstdint>

#include "s3_task.h"

struct s3_admin_ctx;

int validate_get_bucket_acl(gateway_task* task);
// Fill the display names of the grants by id of the ACL the operation shows.
int get_users_info_for_acl_listing(gateway_task* task);
void get_user_info_for_acl_listing_done(s3_admin_ctx* ctx);
int send_get_bucket_acl_headers(gateway_task* task);
int32_t get_bucket_acl_error_cb(gateway_task* task, int32_t err);
