// The bucket record query shared by the bucket and object operations, and
// HEAD Bucket.
//
// `query_bucket` reads "/b/<bucket>/" unless the request already holds the
// bucket from the bucket cache. Its completion `query_bucket_done` fills
// the request's `bucket_info` (record header, name, owner id text, epoch of
// the name record), `bucket_instance_version` and `bucket_acl` (any ACL
// the request built from its headers is dropped first), and always puts
// the bucket into the bucket cache. A PUT Bucket that finds the bucket of
// another owner is answered 409 BucketAlreadyExists at once.
#pragma once

#include <cstdint>

#include "s3_task.h"

struct quarn_op;
struct quarn_req;

int query_bucket(gateway_task* task);
void query_bucket_done(quarn_op* op);
// 0 and the request's bucket filled from a record image, or -1 (damaged).
int fill_bucket_info(quarn_req* r, const uint8_t* rec_hdr, const uint8_t* data, uint32_t len);
// The first 16 characters of the requester's id equal the bucket's owner.
bool requester_owns_bucket(const quarn_req* r);

// HEAD Bucket.
int validate_head_bucket(gateway_task* task);
int send_head_bucket_headers(gateway_task* task);
int32_t head_bucket_error_cb(gateway_task* task, int32_t err);
