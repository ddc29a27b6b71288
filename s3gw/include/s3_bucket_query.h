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
// Sends the query of the request's bucket record with `hook` as its
// completion (what `query_bucket` sends when nothing is cached).
int submit_bucket_query(gateway_task* task, gateway_task_op_hook_fn hook);
void query_bucket_done(quarn_op* op);
// 0 and the request's bucket filled from a record image, or -1 (damaged).
int fill_bucket_info(quarn_req* r, const uint8_t* rec_hdr, const uint8_t* data, uint32_t len);
// The first 16 characters of the requester's id equal the bucket's owner.
bool requester_owns_bucket(const quarn_req* r);

// The bucket cache around the query. Both steps always go on; with the
// bucket cache on (engine flag 1) and a live entry they fill the request's
// bucket and set QUARN_STATE_BUCKET_CACHED, so `query_bucket` reads
// nothing. The first takes the record and instance version only, the
// second also the ACL.
int try_get_bucket_meta_from_cache(gateway_task* task);
int try_get_bucket_acl_and_meta_from_cache(gateway_task* task);
// Drops the bucket's cache entry (bucket cache on); always goes on.
int invalidate_bucket_cache_entry(gateway_task* task);

// The requester's id text: the user's, or the anonymous id.
const char* requester_id(const quarn_req* r);
// Sends the task back to `query_bucket` (to run again from there) with the
// cached-bucket flag cleared: for a step that met signs of stale cached
// bucket data (a denial by a cached ACL, a conflict on the record's epoch
// or the directory's instance version).
void rerun_from_bucket_query(gateway_task* task);
// The shared access check of a bucket step: `perm` (S3_PERM_*) on the
// bucket ACL for the requester. Allowed: the chain goes on. Denied while
// the bucket came from the cache: the record is read again and the check
// made again. Denied otherwise: 403 AccessDenied. Operations build their
// check steps on it, e.g. a WRITE check:
//     int validate_put_object(gateway_task* t) { return check_bucket_access(t, S3_PERM_WRITE); }
int check_bucket_access(gateway_task* task, int perm);
// READ on the bucket (GET Bucket, its versions and uploads).
int validate_get_bucket(gateway_task* task);

// Rewrites the bucket record's data from the request's bucket (metadata,
// versioning state, ACL; creation time and statistics entry kept). The
// update succeeds only while the record still has the epoch the query
// found: a record changed meanwhile answers 72, a vanished one 8.
int update_bucket_meta(gateway_task* task);

// GET Bucket location: any requester, any existing bucket, the same empty
// location.
int send_bucket_location_headers(gateway_task* task);
int32_t get_bucket_location_error_cb(gateway_task* task, int32_t err);

// HEAD Bucket.
int validate_head_bucket(gateway_task* task);
int send_head_bucket_headers(gateway_task* task);
int32_t head_bucket_error_cb(gateway_task* task, int32_t err);
