// Intent records of the multipart operations: named items under "/tmp/"
// that let any gateway finish an interrupted abort, completion or removal
// of a multipart object (the roll-forward reads them back).
//
// Names: "/tmp/<20-digit µs clock>/<tag>/<bucket>", directory "/tmp/".
//
// Metadata, little-endian, every byte not listed zero:
//
//   offset size  "DELETE Object uploadId"  "POST Object uploadId"   "DELETE Object"
//                (abort, 1160 bytes)       (complete, 1176 bytes)   (1160 bytes)
//      0     4   u32 version 1             u32 version 1            u32 version 1
//      4  1025   key, NUL-padded           key                      key
//   1029    80   upload id                 upload id                upload id of the object
//   1112     8   bucket instance [0]       u64 complete_time_us     u64 version id (0: plain name)
//   1120     8   bucket instance [1]       bucket instance [0]      u64 epoch of the name record
//   1128     8   zero                      bucket instance [1]      zero
//   1136     4   zero                      u32 versioning state     zero
//
// Only "POST Object uploadId" has data: the completion's parts table
// (s3_upload_records.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "s3_task.h"

struct quarn_req;

constexpr size_t S3_INTENT_UPLOAD_SIZE = 1160;
constexpr size_t S3_INTENT_COMPLETE_SIZE = 1176;

enum s3_upload_intent_kind {
    S3_INTENT_ABORT_UPLOAD,     // "DELETE Object uploadId"
    S3_INTENT_COMPLETE_UPLOAD,  // "POST Object uploadId"
    S3_INTENT_DELETE_OBJECT,    // "DELETE Object"
};

struct s3_upload_intent {
    std::string key;
    char upload_id[81];
    uint64_t bucket_instance[2];
    uint64_t complete_time_us;
    uint32_t versioning;
    uint64_t version_id;
    uint64_t epoch;
};

// The tag of a kind ("DELETE Object uploadId", ...).
const char* upload_intent_tag(s3_upload_intent_kind kind);
// The record into `out` (S3_INTENT_COMPLETE_SIZE bytes at least); its size.
size_t encode_upload_intent(s3_upload_intent_kind kind, const s3_upload_intent& in, uint8_t* out);
// 0, or -1 for a record that is too short, of another version, or whose
// key or upload id does not read.
[[nodiscard]] int decode_upload_intent(s3_upload_intent_kind kind, const uint8_t* data, size_t len,
                                       s3_upload_intent* out);

// Steps: the intent record of an abort, of a completion (with the parts
// table as data; sets complete_time_us). Both name it in `intent_name`.
int add_tmp_abort_upload_record(gateway_task* task);
int add_tmp_complete_upload_record(gateway_task* task);
// The "DELETE Object" intent record for the multipart object named by
// del_upload_id, del_version and del_epoch of the request's key; `done`
// runs with 0 or the error (a name taken in the same microsecond is
// retried with a new clock value).
void add_tmp_delete_upload_record(quarn_req* r, void (*done)(quarn_req* r, int err));
