// GET Service: the requester's buckets as a ListAllMyBucketsResult.
//
// The owner links "/u/<id>/b/<bucket>" are listed with one directory read;
// every listed bucket's record "/b/<bucket>/" is queried at once, the
// answers are kept sorted by name, and the document is written when the
// listing and the last query have both ended. A link whose bucket record
// is gone, or whose record names another owner, is left out.
#pragma once

#include <cstddef>

#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;
struct qox_fcgi_writer;

int32_t get_service_error_cb(gateway_task* task, int32_t err);
int validate_get_service(gateway_task* task);
int query_user_buckets(gateway_task* task);
int send_get_service_headers(gateway_task* task);

void accept_user_buckets(quarn_op_buf* b);
void query_user_buckets_done(quarn_op* op);
void query_current_bucket_done(quarn_op* op);

// The ListAllMyBucketsResult document of the request's bucket_list. 0 or -1.
int write_list_all_my_buckets(quarn_req* r, qox_fcgi_writer* w);
// The display name of an e-mail address: up to its first at sign.
size_t s3_display_name_len(const char* email);
