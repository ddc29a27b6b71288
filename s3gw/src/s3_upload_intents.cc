// Intent records of the multipart operations (see s3_upload_intents.h).
#include "s3_upload_intents.h"

#include <algorithm>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_multipart_upload.h"
#include "s3_object_meta.h"
#include "s3_put_bucket.h"
#include "s3_request.h"
#include "s3_rollforward.h"
#include "s3_tasks.h"
#include "s3_upload_records.h"

namespace {

// Stores and reads back records that tell which multipart operation was under way on which key and
// upload. The abort and complete steps name a record, encode it into the request's meta buffer and
// put it, and the storage completion then continues the chain. The record for deleting an object's
// upload is put outside the chain, with its own callback that reports to the function kept in
// r->intent_done. Encoding and decoding share the offsets below, so a change to one of them makes
// stored records unreadable.
constexpr size_t kKey = 4, kKeySize = 1025, kUploadId = 1029, kA = 1112, kB = 1120, kC = 1128, kD = 1136;
constexpr size_t kIntentDirLen = 5;   // "/tmp/"

// Name the request's item as a new intent record of `kind` for the bucket.
bool name_intent(quarn_req* r, quarn_item* it, s3_upload_intent_kind kind) {
    // The name is built from the time in microseconds, the kind's tag and the bucket, so two
    // records of one kind for one bucket can collide within a microsecond.
    const std::string name = make_intent_name(s3_realtime_us(), upload_intent_tag(kind), r->bucket->c_str());
    *it = {};
    if (!set_item_name(it, name, kIntentDirLen)) return false;
    init_quarn_item_epoch(it);
    return true;
}

// Fills only what the abort and complete records have in common. The time, versioning, version and
// epoch stay zero until a caller sets them.
s3_upload_intent intent_of(const quarn_req* r) {
    s3_upload_intent in{};
    in.key = *r->key;
    memcpy(in.upload_id, r->cur_upload_id, sizeof(in.upload_id));
    in.bucket_instance[0] = r->bucket_instance_version[0];
    in.bucket_instance[1] = r->bucket_instance_version[1];
    return in;
}

// Declared ahead because it and add_tmp_delete_upload_record call each other.
void delete_intent_put_done(quarn_op* op);

}  // namespace

// These texts are also tags in g_tasks. They become part of stored names, so changing one affects
// records already written. A value outside the enum gives an empty string.
const char* upload_intent_tag(s3_upload_intent_kind kind) {
    switch (kind) {
    case S3_INTENT_ABORT_UPLOAD: return "DELETE Object uploadId";
    case S3_INTENT_COMPLETE_UPLOAD: return "POST Object uploadId";
    case S3_INTENT_DELETE_OBJECT: return "DELETE Object";
    }
    return "";
}

// Returns the number of bytes written; out must have room for the size of that kind. The slots
// from kA on change meaning with the kind: kA holds a bucket instance half for an abort, the
// completion time for a complete and the version for a delete. A record must therefore be decoded
// with the kind it was encoded with.
size_t encode_upload_intent(s3_upload_intent_kind kind, const s3_upload_intent& in, uint8_t* out) {
    const size_t size = kind == S3_INTENT_COMPLETE_UPLOAD ? S3_INTENT_COMPLETE_SIZE : S3_INTENT_UPLOAD_SIZE;
    memset(out, 0, size);
    qox_put_le32(out, 1);
    // At most 1024 bytes are copied from offset 4, so byte 1028 stays zero from the memset and
    // ends the key just before the upload id at 1029. A longer key is cut.
    memcpy(out + kKey, in.key.data(), std::min(in.key.size(), kKeySize - 1));
    memcpy(out + kUploadId, in.upload_id, S3_UPLOAD_ID_SIZE);
    switch (kind) {
    case S3_INTENT_ABORT_UPLOAD:
        qox_put_le64(out + kA, in.bucket_instance[0]);
        qox_put_le64(out + kB, in.bucket_instance[1]);
        break;
    case S3_INTENT_COMPLETE_UPLOAD:
        qox_put_le64(out + kA, in.complete_time_us);
        qox_put_le64(out + kB, in.bucket_instance[0]);
        qox_put_le64(out + kC, in.bucket_instance[1]);
        qox_put_le32(out + kD, in.versioning);
        break;
    case S3_INTENT_DELETE_OBJECT:
        qox_put_le64(out + kA, in.version_id);
        qox_put_le64(out + kB, in.epoch);
        break;
    }
    return size;
}

// Returns 0, or -1 for data that is missing, too short or not of format 1. Longer data is accepted
// and the rest ignored. After -1 the output may be partly filled, so go by the result.
int decode_upload_intent(s3_upload_intent_kind kind, const uint8_t* data, size_t len, s3_upload_intent* out) {
    const size_t need = kind == S3_INTENT_COMPLETE_UPLOAD ? S3_INTENT_COMPLETE_SIZE : S3_INTENT_UPLOAD_SIZE;
    *out = {};
    if (!data || len < need || qox_get_le32(data) != 1) return -1;
    const size_t klen = strnlen(reinterpret_cast<const char*>(data + kKey), kKeySize);
    // An empty key is refused, and so is one with no zero byte within its 1025 bytes, where
    // strnlen returns the full field size.
    if (klen == 0 || klen == kKeySize) return -1;
    out->key.assign(reinterpret_cast<const char*>(data + kKey), klen);
    memcpy(out->upload_id, data + kUploadId, S3_UPLOAD_ID_SIZE);
    out->upload_id[S3_UPLOAD_ID_SIZE] = '\0';
    // Refuses an upload id with a zero byte inside it, which would be shorter than the fixed
    // length.
    if (strlen(out->upload_id) != S3_UPLOAD_ID_SIZE) return -1;
    switch (kind) {
    case S3_INTENT_ABORT_UPLOAD:
        out->bucket_instance[0] = qox_get_le64(data + kA);
        out->bucket_instance[1] = qox_get_le64(data + kB);
        break;
    case S3_INTENT_COMPLETE_UPLOAD:
        out->complete_time_us = qox_get_le64(data + kA);
        out->bucket_instance[0] = qox_get_le64(data + kB);
        out->bucket_instance[1] = qox_get_le64(data + kC);
        out->versioning = qox_get_le32(data + kD);
        break;
    case S3_INTENT_DELETE_OBJECT:
        out->version_id = qox_get_le64(data + kA);
        out->epoch = qox_get_le64(data + kB);
        break;
    }
    return 0;
}

int add_tmp_abort_upload_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!name_intent(r, &r->item, S3_INTENT_ABORT_UPLOAD)) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    // The name is kept apart from r->item, which belongs to the request as a whole and can be
    // filled anew by later steps.
    r->intent_name.assign(r->item.name, r->item.name_len);
    r->meta_len = static_cast<uint32_t>(encode_upload_intent(S3_INTENT_ABORT_UPLOAD, intent_of(r), r->meta_buf));
    r->item.meta = r->meta_buf;
    r->item.meta_len = r->meta_len;
    put_quarn_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

int add_tmp_complete_upload_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!name_intent(r, &r->item, S3_INTENT_COMPLETE_UPLOAD)) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    r->intent_name.assign(r->item.name, r->item.name_len);
    // The time is taken once and goes into both the request and the record, so the two agree.
    r->complete_time_us = s3_realtime_us();
    s3_upload_intent in = intent_of(r);
    in.complete_time_us = r->complete_time_us;
    in.versioning = r->bucket_info.versioning;
    r->meta_len = static_cast<uint32_t>(encode_upload_intent(S3_INTENT_COMPLETE_UPLOAD, in, r->meta_buf));
    r->item.meta = r->meta_buf;
    r->item.meta_len = r->meta_len;
    put_parts_table_item(r, &r->item, qox_get_le64(r->object_info.meta.owner_id), gateway_quarn_op_complete);
    return 0;
}

// The request's own item keeps the name being created or deleted: the
// intent record is put through an item of its own.
void add_tmp_delete_upload_record(quarn_req* r, void (*done)(quarn_req* r, int err)) {
    quarn_item it;
    if (!name_intent(r, &it, S3_INTENT_DELETE_OBJECT)) {
        // Reports through done, as a failed put does, so the caller has one path for errors.
        // Nothing has been stored at this point.
        done(r, QOX_ERR_INVAL);
        return;
    }
    r->del_intent_name.assign(it.name, it.name_len);
    s3_upload_intent in{};
    in.key = *r->key;
    // This upload id comes from the object being deleted, not from cur_upload_id, which is why
    // intent_of is not used here.
    memcpy(in.upload_id, r->del_upload_id, sizeof(in.upload_id));
    in.version_id = r->del_version;
    in.epoch = r->del_epoch;
    uint8_t meta[S3_INTENT_UPLOAD_SIZE];
    it.meta = meta;
    it.meta_len = static_cast<uint32_t>(encode_upload_intent(S3_INTENT_DELETE_OBJECT, in, meta));
    // Set before the put, because the completion callback reads it both to report and to try
    // again.
    r->intent_done = done;
    put_quarn_item(r, &it, delete_intent_put_done);
}

namespace {

// Does for this record what gateway_quarn_op_complete does for a step, but the result goes to
// r->intent_done and the task's chain is not moved.
void delete_intent_put_done(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    if (r->pending_op == op) r->pending_op = nullptr;
    // An aborted request is completed without calling intent_done, so the deletion that waits for
    // the record does not start.
    if (r->task.state == GW_TASK_ABORTED) {
        complete_req(r->gw_req_id);
        return;
    }
    const int err = op->state == QUARN_OP_FAILED ? static_cast<int>(op->err ? op->err : 1) : 0;
    if (err == QOX_ERR_EXISTS) {
        // Another record took this microsecond's name.
        add_tmp_delete_upload_record(r, r->intent_done);
        return;
    }
    if (err)
        qox_trace(7, "[%.*s] Operation failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
#ifdef QUARN_TEST_HOOKS
    if (!err) s3_gw_test_point(&r->task, "add_tmp_delete_upload_record");
#endif
    // An err of 0 tells the caller that the record is stored and the work it describes may begin.
    r->intent_done(r, err);
}

}  // namespace
