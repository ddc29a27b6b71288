// PUT Bucket: a bucket is four named items written one after another, each
// a create that fails with 70 when the name exists with another epoch:
//
//   intent record   "/tmp/<20-digit µs clock>/PUT Bucket/<bucket>"  40-byte
//                   head (u32 version 1 at 0, zeros) + the new bucket's
//                   metadata record (its statistics entry id, drawn before
//                   the record is written, versioning 0, ACL)
//   statistics      "/s/<16 hex digits>"  s3_stat_record + bucket name
//   owner link      "/u/<owner id>/b/<bucket>"  no data
//   bucket record   "/b/<bucket>/"  s3_bucket_meta + ACL (at most 4096 bytes)
//
// then the intent record is deleted. An interrupted request leaves its
// intent record for the roll-forward (s3_rollforward.h), which redoes the
// statistics entry, the link and the record, and removes the entry and the
// link again when the bucket was meanwhile made by another owner.
// A bucket of another owner answers 409 BucketAlreadyExists; the owner's
// own bucket answers 200 again, nothing changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "s3_task.h"

struct quarn_req;

constexpr uint32_t S3_INTENT_HEAD = 40;

enum : uint8_t {
    PUT_BUCKET_CONFLICT = 0x1,      // the create met an existing bucket record
    PUT_BUCKET_OTHER_OWNER = 0x2,   // ... of another owner
    PUT_BUCKET_STAT_ORPHAN = 0x4,   // ... naming another statistics entry
};

int read_bucket_location_conf(gateway_task* task);
int prepare_for_put_bucket(gateway_task* task);
int add_tmp_put_bucket_record(gateway_task* task);
int add_bucket_stat_entry(gateway_task* task);
int add_bucket_to_user(gateway_task* task);
int create_bucket(gateway_task* task);
// After a create of the bucket record that met an existing record: the
// record is read again. Another owner's bucket: this request's statistics
// entry, owner link and intent record are removed and it answers 409. The
// requester's own bucket made meanwhile: only the statistics entry goes.
int reread_bucket_on_conflict(gateway_task* task);
int delete_lost_stat_entry(gateway_task* task);
int delete_lost_link(gateway_task* task);
int delete_tmp_record(gateway_task* task);
int send_put_bucket_headers(gateway_task* task);
int32_t put_bucket_error_cb(gateway_task* task, int32_t err);

// The intent record's name for `op_name` ("PUT Bucket", ...) at `now_us`.
std::string make_intent_name(uint64_t now_us, const char* op_name, const char* bucket);
// The data of a PUT Bucket intent record: the head, then `meta_len` bytes
// of the bucket metadata record. The size written (buffer of at least
// S3_INTENT_HEAD + meta_len bytes).
size_t build_put_bucket_intent(const uint8_t* meta, uint32_t meta_len, uint8_t* out);
