// Abort and the deletion of upload records and parts (see
// s3_multipart_abort.h).
#include "s3_multipart_abort.h"

#include <cstring>
#include <string>

#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_multipart_upload.h"
#include "s3_put_bucket.h"
#include "s3_request.h"
#include "s3_rollforward.h"
#include "s3_tasks.h"
#include "s3_upload_intents.h"
#include "s3_upload_records.h"

namespace {

// Deletes what an upload has in storage: its record and its parts. The same steps serve a request
// that names one upload and, when the request has no key, a bucket deletion that goes through the
// uploads in turn. Parts are deleted by many ops at once: a directory read hands over names, each
// accepted name starts a deletion, and parts_left together with names_listed tells which callback
// ends the step. abort_upload_error_cb decides which storage errors fail an abort and which count
// as success.
constexpr uint32_t kMaxPartNames = 10000;

// Key and 16-character id prefix of the upload the deletion steps address.
void addressed_upload(const quarn_req* r, std::string* key, std::string_view* id16) {
    // Without a key, id16 borrows from object_info, so it is good only while the request still
    // holds that upload.
    if (r->key) {
        *key = *r->key;
        *id16 = cur_upload_prefix(r);
    } else {
        *key = r->upload_key;
        *id16 = std::string_view(r->object_info.meta.upload_id, S3_UPLOAD_ID_PREFIX);
    }
}

bool is_step(const gateway_task* task, gateway_task_step_fn step) {
    return task->index >= 0 && task->index < task->count && task->chain[task->index] == step;
}

// A bucket deletion works through the bucket's uploads one at a time.
bool in_bucket_deletion(const quarn_req* r) { return !r->key; }

// The request of a finished op whose step waits on it; null when its
// result no longer matters (handled as the common op completion does).
quarn_req* waiting_req(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return nullptr;
    if (r->pending_op == op) r->pending_op = nullptr;
    if (op->state == QUARN_OP_FAILED)
        qox_trace(7, "[%.*s] Operation failed with code %u: %s", QUARN_REQ_TRACE_ID(r), op->err,
                  qox_strerror(static_cast<int>(op->err)));
    // An aborted or finished request was only waiting for this op to end, so it is completed here.
    // The caller gets null and must not touch the request again.
    if (r->task.state == GW_TASK_ABORTED || r->task.state == GW_TASK_FINISHED) {
        if (r->task.state == GW_TASK_FINISHED && r->fcgi_req)
            send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
        complete_req(r->gw_req_id);
        return nullptr;
    }
    return r;
}

int op_error(const quarn_op* op) {
    // A failed op without a code yields 1, since callers take 0 for success.
    return op->state == QUARN_OP_FAILED ? static_cast<int>(op->err ? op->err : 1) : 0;
}

void delete_upload_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    gateway_task* task = &r->task;
    int err = op_error(op);
    // The error callback can turn the error into success by returning 0, as abort_upload_error_cb
    // does for a record already gone; the step then goes on as after a normal deletion.
    if (err && task->error(task, err) != 0) {
        task->done(task, err);
        return;
    }
    if (in_bucket_deletion(r)) {
#ifdef QUARN_TEST_HOOKS
        s3_gw_test_point(task, "delete_upload");
#endif
        // Back to the listing of the next pending upload (the step before
        // the deletion of parts).
        for (int32_t i = 1; i < task->count; i++) {
            // With delete_upload_parts at index 4, the task is set to rerun at index 3. The search
            // starts at 1 so that there is a step before it.
            if (task->chain[i] == delete_upload_parts) {
                task->index = i - 1;
                task->state = GW_TASK_RERUN;
                break;
            }
        }
    }
    task->done(task, 0);
}

void delete_upload_part_op_complete(quarn_op* op);

void accept_and_delete_upload_parts(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (r) {
        // The read asked for no more names than this, so a larger page is a bug.
        if (b->io.size > kMaxPartNames) qox_bug("%u part names in one page", b->io.size);
        qox_trace(7, "[%.*s] %d entries", QUARN_REQ_TRACE_ID(r), static_cast<int>(b->io.size));
        std::string key;
        std::string_view id16;
        addressed_upload(r, &key, &id16);
        const size_t dir_len = part_dir_name(*r->bucket, key, id16).size();
        const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
        for (uint32_t i = 0; i < b->io.size; i++) {
            const uint8_t* it = items + QRD_ITEM_SIZE * i;
            // Name offsets count from b->data, while the item table lies at the address in io.off.
            const uint32_t noff = qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF);
            const uint32_t nlen = qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN);
            const auto* name = reinterpret_cast<const char*>(b->data + noff);
            // Only this upload's parts: another key's upload can share the
            // directory's leading bytes.
            const int32_t number = part_number_of_name(name, nlen, dir_len);
            if (number == 0) continue;
            // A completion keeps the parts its object is made of.
            if (r->delete_unreferenced) {
                // r->parts must already hold the parts of the completed object, or they would be
                // deleted here.
                if (r->parts.count(number)) continue;
                qox_trace(7, "[%.*s] Delete unreferenced part: part_number=%d,name=%.*s", QUARN_REQ_TRACE_ID(r),
                          number, static_cast<int>(nlen), name);
            }
            quarn_item item{};
            if (!set_item_name(&item, std::string(name, nlen), dir_len)) continue;
            // Counted before the deletion is started, because its completion takes the count down
            // again.
            r->parts_left++;
            delete_quarn_item(r, &item, delete_upload_part_op_complete);
        }
        // The deletions are not the request's pending op: the listing is.
        r->pending_op = op;
    }
    // The buffer goes back even when the request is gone.
    b->done(b);
}

void query_upload_parts_for_delete_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    r->names_listed = true;
    // An earlier failure of a part deletion is kept, so the first error is the one reported.
    if (const int err = op_error(op); err && !r->parts_err) r->parts_err = err;
    // With three parts of which two are still being deleted, the step is not ended here but by the
    // later of those two, in delete_upload_part_op_complete.
    if (r->parts_left == 0) r->task.done(&r->task, r->parts_err);
}

// One part deletion has ended. The step ends once: after the listing and
// every deletion it started, with the first failure other than 8 (a part
// already gone).
void delete_upload_part_op_complete(quarn_op* op) {
    // waiting_req does not fit here: several deletions run together, so parts_left has to go down
    // before the task's state is looked at. An aborted request is completed here only once the
    // listing and its deletions have ended.
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    if (r->pending_op == op) r->pending_op = nullptr;
    r->parts_left--;
    const int err = op_error(op);
    if (err && err != QOX_ERR_NOT_FOUND) {
        qox_trace(7, "[%.*s] Operation failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
        if (!r->parts_err) r->parts_err = err;
    }
    // The count can reach zero while the directory read is still going on; names_listed keeps that
    // from ending the step early.
    if (r->parts_left > 0 || !r->names_listed) return;
    if (r->task.state == GW_TASK_ABORTED || r->task.state == GW_TASK_FINISHED) {
        if (r->task.state == GW_TASK_FINISHED && r->fcgi_req)
            send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
        complete_req(r->gw_req_id);
        return;
    }
    r->task.done(&r->task, r->parts_err);
}

}  // namespace

int validate_abort_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!may_manage_upload(r)) {
        // The refusal is reported through mpu_fail, so done is not called on this path.
        mpu_fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int delete_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    std::string key;
    std::string_view id16;
    addressed_upload(r, &key, &id16);
    quarn_item it{};
    if (!set_item_name(&it, upload_record_name(*r->bucket, key, id16), upload_dir_name(*r->bucket).size())) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    // The step is ended by delete_upload_done, not by this return.
    delete_quarn_item(r, &it, delete_upload_done);
    return 0;
}

namespace {

void list_parts_for_delete(gateway_task* task, bool unreferenced) {
    quarn_req* r = task_req(task);
    // A bucket deletion comes through here once per upload, so counts and errors of the previous
    // upload must not carry over.
    r->names_listed = false;
    r->parts_left = 0;
    r->parts_err = 0;
    r->delete_unreferenced = unreferenced;
    std::string key;
    std::string_view id16;
    addressed_upload(r, &key, &id16);
    const std::string dir = part_dir_name(*r->bucket, key, id16);
    // Has to precede the copy into the payload and the narrowing of the length to 16 bits.
    if (dir.size() > QUARN_ITEM_NAME_MAX) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return;
    }
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = query_upload_parts_for_delete_done;
    memcpy(op->payload, dir.data(), dir.size());
    quarn_rddir_args* a = &op->args->rddir;
    // Marker and prefix share the same payload bytes: the read starts at the directory name and is
    // held to names that begin with it.
    a->marker = {0, static_cast<uint16_t>(dir.size()), 0};
    a->prefix = {0, static_cast<uint32_t>(dir.size())};
    a->max_items = kMaxPartNames;
    a->flags = QUARN_RDDIR_PREFIX;
    a->page_cb = accept_and_delete_upload_parts;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

}  // namespace

int delete_upload_parts(gateway_task* task) {
    list_parts_for_delete(task, false);
    return 0;
}

int delete_unreferenced_upload_parts(gateway_task* task) {
    // Differs from delete_upload_parts only in sparing the part numbers found in r->parts.
    list_parts_for_delete(task, true);
    return 0;
}

int send_abort_upload_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 204 No Content\r\n");
    // Results are combined with or, so a failed write is still seen by flush_response after later
    // ones succeed.
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

// Returning 0 turns the error into success or a rerun; another value lets it stand, with r->error
// set where a specific answer fits.
int32_t abort_upload_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND) {
        if (is_step(task, query_bucket)) {
            r->error = S3_ERR_NO_SUCH_BUCKET;
            return err;
        }
        if (is_step(task, query_upload)) {
            r->error = S3_MPU_NO_SUCH_UPLOAD;
            return err;
        }
        // What was to be deleted is already gone, which counts as done, so an abort repeated after
        // stopping halfway can get past these steps.
        if (is_step(task, delete_upload) || is_step(task, delete_upload_parts) || is_step(task, delete_tmp_record))
            return 0;
    }
    if (err == QOX_ERR_NO_DIR) r->error = S3_ERR_NO_SUCH_BUCKET;
    if (is_step(task, set_upload_status_aborting)) {
        // Another completion or abort changed the upload first, or has
        // finished it.
        if (err == QOX_ERR_EXISTS || err == QOX_ERR_EPOCH_MISMATCH) r->error = S3_MPU_OPERATION_ABORTED;
        if (err == QOX_ERR_NOT_FOUND) r->error = S3_MPU_NO_SUCH_UPLOAD;
        return err;
    }
    if (err == QOX_ERR_EXISTS && is_step(task, add_tmp_abort_upload_record)) {
        task->state = GW_TASK_RERUN;   // a new clock value names another record
        return 0;
    }
    return err;
}
