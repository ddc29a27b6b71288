// DELETE Bucket: only the owner deletes a bucket, and only an empty one.
//
// Emptiness is tested before anything is written (a one-entry listing of
// the bucket's directory after its own name): any name, a current object,
// an older version or a delete marker, answers 409 BucketNotEmpty with the
// bucket untouched. Then the intent record
//
//   "/tmp/<20-digit µs clock>/DELETE Bucket/<bucket>"  64 bytes: u32 version
//   1 at 0, the owner's 8-byte id at 4, the statistics entry id at 16, the
//   first word of the bucket record's instance version at 24, zeros
//
// is written, the statistics entry and the owner link are deleted, and the
// bucket record is deleted only while its directory holds no other name
// and only while it still has the epoch the query found. A record changed
// meanwhile is read again: gone, the deletion is done (204); still there,
// the chain runs on from the query with the stored record. A name that
// appeared after the emptiness test (the record delete answers 26) puts
// the statistics entry and the owner link back before the request answers
// 409. Once the record is gone the bucket's pending uploads (those made for
// this bucket, by the instance word of their record) are removed one after
// another, each with its parts first. The intent record goes last but one;
// the cache entry last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "s3_task.h"

struct quarn_req;

// quarn_req::del_state
enum : uint8_t {
    DEL_BUCKET_HAS_NAMES = 0x1,   // the emptiness listing found a name
    DEL_BUCKET_REREAD = 0x2,      // the record delete found another epoch: read again
    DEL_BUCKET_RESTORE = 0x4,     // put the statistics entry and the link back
    DEL_BUCKET_FAIL = 0x8,        // answer `error` once the intent record is gone
};

constexpr uint32_t S3_DELETE_BUCKET_INTENT_SIZE = 64;

// The 64-byte data of the intent record.
void build_delete_bucket_intent(const char* owner_id_hex, uint64_t stat_id, uint64_t instance_sn,
                                uint8_t out[S3_DELETE_BUCKET_INTENT_SIZE]);

int validate_delete_bucket(gateway_task* task);
int prepare_for_delete_bucket(gateway_task* task);
int check_bucket_empty(gateway_task* task);
int add_tmp_delete_bucket_record(gateway_task* task);
int delete_stat_entry_for_bucket(gateway_task* task);
int delete_bucket_from_user(gateway_task* task);
int delete_bucket(gateway_task* task);
// Find the next pending upload of the bucket (after `upload_key` and the id
// in object_info once one was removed): one listing entry of "/m/<b>/u/"
// with its record. None left: the chain goes on at `delete_tmp_record`. An
// upload made for a later bucket of the same name is listed past.
int query_upload_for_delete(gateway_task* task);
int restore_bucket_stat_entry(gateway_task* task);
int restore_bucket_link(gateway_task* task);
int send_delete_bucket_headers(gateway_task* task);
int32_t delete_bucket_error_cb(gateway_task* task, int32_t err);
