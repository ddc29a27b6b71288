// Multipart uploads: initiation (POST ?uploads), upload of one part (PUT
// ?partNumber&uploadId), the part listing (GET ?uploadId), and the helpers
// the other multipart operations share (the upload record query, listings
// of an upload's part directory).
//
// None of these looks at an upload's status: while the upload record
// exists, parts can be listed; parts can be uploaded only while the upload
// is in progress (a part replaced while a completion runs would change the
// object it assembles).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarn_api.h"
#include "s3_task.h"
#include "s3_upload_records.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;

// Rows of the S3 error table the multipart operations answer.
enum : int {
    S3_MPU_NO_SUCH_UPLOAD = 36,
    S3_MPU_INVALID_PART_NUMBER = 37,
    S3_MPU_MALFORMED_XML = 38,
    S3_MPU_INVALID_PART_ORDER = 39,
    S3_MPU_INVALID_PART = 40,
    S3_MPU_ENTITY_TOO_SMALL = 41,
    S3_MPU_PART_MARKER_FORMAT = 42,
    S3_MPU_MAX_PARTS_FORMAT = 43,
    S3_MPU_MAX_PARTS_RANGE = 44,
    S3_MPU_PART_MARKER_RANGE = 45,
    S3_MPU_MISSING_BODY = 71,
    S3_MPU_OPERATION_ABORTED = 77,
};

// Initiate.
int validate_initiate_multipart_upload(gateway_task* task);
int prepare_for_initiate_multipart_upload(gateway_task* task);
int create_multipart_upload(gateway_task* task);
int send_initiate_multipart_upload_headers(gateway_task* task);
int32_t initiate_upload_error_cb(gateway_task* task, int32_t err);

// The upload record of the request's key and uploadId (an id that is not
// the key's is 404 NoSuchUpload at once) into object_info, meta_entries and
// object_acl; its record header into parts_table_loc.
int query_upload(gateway_task* task);

// Upload part.
int validate_upload_part(gateway_task* task);
int prepare_for_upload_part(gateway_task* task);
int create_upload_part(gateway_task* task);
// After the part's put the upload record is read again. A part put while
// the upload still ran (status 0 or 1 when read) stays: any completion or
// abort that follows lists it. An upload that is aborting, or gone and not
// completed into an object of the key (an abort, DELETE Bucket), can have
// listed its parts before this one was put: the part is deleted again
// (only the record this request put, by its epoch) and the answer is 404
// NoSuchUpload. A part of an upload completed meanwhile stays (the object
// may use it: a retried part with the same bytes), answered 404 too.
int query_upload_after_part(gateway_task* task);
int query_key_for_completed_upload(gateway_task* task);
int delete_stray_part(gateway_task* task);
int send_upload_part_headers(gateway_task* task);
int32_t upload_part_error_cb(gateway_task* task, int32_t err);

// List parts.
int validate_list_upload_parts(gateway_task* task);
int extract_list_upload_parts_params(gateway_task* task);
int query_upload_parts(gateway_task* task);
int send_list_upload_parts_headers(gateway_task* task);
int32_t list_upload_parts_error_cb(gateway_task* task, int32_t err);

// ---- shared by the multipart units ----------------------------------------------------------

uint64_t s3_realtime_us();
// The request's error row and a failed step.
void mpu_fail(gateway_task* task, int row);
// The bucket ACL grants WRITE to the requester; a refusal of a cached
// bucket record re-reads the bucket first. False when the step has ended.
bool mpu_check_bucket_write(gateway_task* task);
// The requester may list the parts of the upload read (object_info) and
// abort it: its initiator, or the bucket's owner (an upload another user
// started in the bucket would otherwise hold its parts' storage until the
// bucket goes).
bool may_manage_upload(const quarn_req* r);
// The first 16 characters of cur_upload_id.
std::string_view cur_upload_prefix(const quarn_req* r);
// The part directory of the request's upload.
std::string cur_part_dir(const quarn_req* r);
// A listing of the request's part directory, at most `max` names (0: all),
// from `start` (a name in the directory; empty: the first part), after it
// or including it. The op becomes the request's pending op.
quarn_op* list_part_dir(quarn_req* r, const std::string& start, bool after, uint32_t max, bool with_data,
                        void (*page_cb)(quarn_op_buf*), void (*done)(quarn_op*));

// One listed name of a part listing page.
struct s3_listed_part {
    int32_t number;          // from the name (the record's own number must agree)
    const char* name;
    uint32_t name_len;
    const uint8_t* hdr;      // 104-byte name record header
    s3_upload_part_meta meta; // the part record (listings with data)
};
// The i-th name of a part listing page. False when it is no part of the
// request's upload (only names of exactly the part directory and 4 digits
// are: another key's upload can share the directory's leading bytes), or
// when its part record is damaged (then `number` is -1).
bool listed_part_at(quarn_req* r, const quarn_op_buf* b, uint32_t i, s3_listed_part* out);

// Call `fn` for each part of the request's upload on the page, damaged
// records included (number -1: the caller ends its request with 500).
template <typename F>
void for_each_listed_part(quarn_req* r, const quarn_op_buf* b, F&& fn) {
    for (uint32_t i = 0; i < b->io.size; i++) {
        s3_listed_part p;
        if (listed_part_at(r, b, i, &p) || p.number < 0) fn(p);
    }
}
