// GET Service: the requester's buckets as a ListAllMyBucketsResult.
//
// The owner links "/u/<id>/b/<bucket>" are listed with one directory read;
// every listed bucket's record "/b/<bucket>/" is queried at once, the
// answers are kept sorted by name, and the document is written when the
// listing and the last query have both ended. A link whose bucket record
// is gone, or whose record names another owner, is left out.
#pragma once

#include <cstddef>
#include <string>

#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;
struct qox_fcgi_writer;
struct listing_item;

int32_t get_service_error_cb(gateway_task* task, int32_t err);
int validate_get_service(gateway_task* task);
int query_user_buckets(gateway_task* task);
int send_get_service_headers(gateway_task* task);

void accept_user_buckets(quarn_op_buf* b);
// The bucket a listed owner link names (the name after the `dir_len` bytes
// of "/u/<id>/b/"): true and *bucket set, or false for an item that names
// no bucket of the user (a common prefix, a name that is no valid bucket
// name).
bool owner_link_bucket(const listing_item& it, size_t dir_len, std::string* bucket);
void query_user_buckets_done(quarn_op* op);
void query_current_bucket_done(quarn_op* op);

// The ListAllMyBucketsResult document of the request's bucket_list. 0 or -1.
int write_list_all_my_buckets(quarn_req* r, qox_fcgi_writer* w);
// The display name of an e-mail address: up to its first at sign.
size_t s3_display_name_len(const char* email);
