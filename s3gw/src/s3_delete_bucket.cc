// DELETE Bucket (see s3_delete_bucket.h).
#include "s3_delete_bucket.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_list_objects.h"
#include "s3_multipart_abort.h"
#include "s3_object_meta.h"
#include "s3_put_bucket.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_upload_records.h"
#include "s3_util.h"

namespace {

// The request travels as its id, not as a pointer, so a completion arriving after the request has
// ended can be noticed instead of touching memory that is no longer its own.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

// Turns the id stored by ctx_of back into the request. The result can be null, so the callbacks
// test it before they use it.
quarn_req* req_of(quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

// Wall-clock microseconds, rounded down: 2 s and 5999 ns give 2000005. Two calls within one
// microsecond return the same number, which is why the intent name built from it can collide and
// delete_bucket_error_cb has a branch for that.
uint64_t realtime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Prepares an operation without sending it: the caller still fills in payload and arguments and
// then calls submit. Running out of operations is treated as an allocation failure, so the result
// needs no null test.
quarn_op* new_op(quarn_req* r, int kind, void (*cb)(quarn_op*)) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, kind);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = cb;
    // The page callback of the upload listing compares against this field, so that only the
    // operation the request currently waits for may change its state.
    r->pending_op = op;
    return op;
}

void submit(quarn_op* op) {
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

// An epoch of 0 deletes whatever record bears the name; any other value limits the delete to the
// record with that epoch. The name is copied into the payload, so callers may pass a buffer on
// their stack.
void delete_name(quarn_req* r, const char* name, s3_name_len nl, uint64_t epoch, uint8_t flags) {
    quarn_op* op = new_op(r, QUARN_OP_DELETE, gateway_quarn_op_complete);
    memcpy(op->payload, name, nl.len);
    op->args->del.name = {nl.len, nl.prefix_len, 0, epoch};
    op->args->del.flags = flags;
    submit(op);
}

// A name that must exist, put back without data loss: an existing name is
// no error (the caller's error callback passes 70 over). Part of the
// removal: served on a full disk.
void put_name(quarn_req* r, const char* name, s3_name_len nl, const uint8_t* data, uint32_t len) {
    // Clears everything an earlier step left in the shared item, so old flags or data pointers do
    // not go out with this record.
    r->item = {};
    r->item.item_flags = QUARN_ITEM_REMOVAL;
    memcpy(r->item.name, name, nl.len);
    r->item.name_len = nl.len;
    r->item.dir_len = nl.prefix_len;
    r->item.epoch = quarn_api_mk_epoch(g_s3gw.api);
    // Only the pointer is kept here, unlike the name, which is copied. The data has to outlive the
    // caller's frame, so the restore step passes r->meta_buf and not a local buffer.
    r->item.meta = data;
    r->item.meta_len = len;
    put_quarn_item(r, &r->item, gateway_quarn_op_complete);
}

// Ends a step that has nothing to do as a success, without an operation, so the chain moves on.
void skip(gateway_task* task) { task->done(task, 0); }

// The request fails with `row` after the statistics entry and the owner
// link of the bucket record it holds are put back and its intent record is
// deleted.
void abandon(gateway_task* task, int row) {
    quarn_req* r = task_req(task);
    r->error = row;
    // The two flags act in different steps: RESTORE makes the restore steps write instead of
    // skipping, and FAIL makes send_delete_bucket_headers end the request with the error set
    // above.
    r->del_state |= DEL_BUCKET_FAIL | DEL_BUCKET_RESTORE;
    if (move_to_specific_subtask(task, restore_bucket_stat_entry) != 0) qox_bug("no restore step");
    task->state = GW_TASK_RERUN;
}

// The bucket is gone: only the intent record and the cache entry remain.
void finish_gone(gateway_task* task) {
    if (move_to_specific_subtask(task, delete_tmp_record) != 0) qox_bug("no intent step");
    task->state = GW_TASK_RERUN;
}

// The listing page of the emptiness test: one name at most, after the
// bucket's own.
void accept_bucket_names(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    if (quarn_req* r = req_of(op)) {
        // The prefix length is the length of the bucket's own name. With a prefix of 8 bytes, an
        // entry of 8 bytes is the bucket itself and is ignored, while one of 13 bytes lies inside
        // it and sets the flag.
        const uint32_t dir_len = op->args->rddir.prefix.len;
        const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
        for (uint32_t i = 0; i < b->io.size; i++) {
            const uint8_t* it = items + QRD_ITEM_SIZE * i;
            if (qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN) > dir_len) r->del_state |= DEL_BUCKET_HAS_NAMES;
        }
    }
    // The buffer is handed back even when the request is gone; only the inspection above depends
    // on the request.
    b->done(b);
}

// Turns a listing that worked but found a name into a DIR_NOT_EMPTY failure. The error callback
// then sees the same code from this early test as from the storage's own refusal in delete_bucket.
void check_bucket_empty_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (r && op->state != QUARN_OP_FAILED && (r->del_state & DEL_BUCKET_HAS_NAMES)) {
        op->state = QUARN_OP_FAILED;
        op->err = QOX_ERR_DIR_NOT_EMPTY;
    }
    gateway_quarn_op_complete(op);
}

// The one entry of a pending-upload listing page: the upload the next
// steps remove (its key in `upload_key`, its record in object_info).
void accept_upload_for_delete(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = req_of(op);
    // A page that belongs to an operation the request no longer waits for must not overwrite its
    // upload state.
    if (r && r->pending_op == op) {
        if (b->io.size != 1) qox_bug("%u pending uploads in a one-entry page", b->io.size);
        const listing_item it = listing_page_item(b, 0);
        const size_t dir_len = upload_dir_name(*r->bucket).size();
        // The name is the directory, the key, and an id part of S3_UPLOAD_PREFIX_LEN bytes. The
        // key must have at least one byte, or the substr lengths below would be wrong. With a
        // 10-byte directory and a 5-byte key, bytes 10 to 14 are the key and the rest is the id
        // part.
        if (it.name.size() <= dir_len + S3_UPLOAD_PREFIX_LEN) qox_bug("pending upload name of %zu bytes", it.name.size());
        // Clearing the flag tells query_upload_for_delete_done that an upload was found.
        r->req_flags &= static_cast<uint8_t>(~QUARN_REQ_NO_UPLOAD);
        r->upload_key.assign(it.name.substr(dir_len, it.name.size() - dir_len - S3_UPLOAD_PREFIX_LEN));
        const std::string id16(it.name.substr(it.name.size() - S3_UPLOAD_PREFIX_LEN));
        uint32_t used = 0;
        r->object_info = {};
        if (!it.data || read_object_metadata(it.data, it.data_len, &r->object_info, nullptr, &used) != 0) {
            // Nothing tells which bucket it was made for: it stays.
            qox_log(1, "[%.*s] pending upload record %.*s does not read; left in place", QUARN_REQ_TRACE_ID(r),
                    static_cast<int>(it.name.size()), it.name.data());
            r->object_info = {};
            // The complement of a number differs from the number itself, so the instance test in
            // query_upload_for_delete_done is sure to fail and the upload is passed over.
            r->object_info.meta.bucket_instance = ~r->bucket_instance_version[0];
        }
        char id[S3_UPLOAD_ID_LEN + 1];
        generate_upload_id(r->upload_key.c_str(), id16.c_str(), id);
        // Has to follow the resets of object_info above, which would wipe it. The next listing
        // builds its marker from the start of this id, for an unreadable record too, so the loop
        // gets past that entry.
        memcpy(r->object_info.meta.upload_id, id, S3_UPLOAD_ID_LEN);
    }
    b->done(b);
}

void query_upload_for_delete_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (!r) return;
    gateway_task* task = &r->task;
    // Set before the listing and cleared by the page callback: if it is still set, no entry came.
    if (r->req_flags & QUARN_REQ_NO_UPLOAD) {
        // No upload left.
        if (move_to_specific_subtask(task, delete_tmp_record) != 0) qox_bug("no intent step");
        task->state = GW_TASK_RERUN;
        return;
    }
    if (r->object_info.meta.bucket_instance != r->bucket_instance_version[0]) {
        // An upload of a bucket of the same name made since: list past it.
        qox_trace(7, "[%.*s] Upload %s of another bucket instance kept", QUARN_REQ_TRACE_ID(r), r->upload_key.c_str());
        // The step runs again with upload_key now naming the kept upload, so the listing resumes
        // behind it and does not find it twice. If the instance matches, the chain goes on to
        // remove the upload.
        task->state = GW_TASK_RERUN;
    }
}

}  // namespace

// The layout is fixed by offset: a 32-bit 1, the owner id from byte 4, the statistics id at 16 and
// the bucket instance at 24, numbers little-endian. The id must end before byte 16, or the next
// write would cover its tail. The memset gives unused bytes a defined value.
void build_delete_bucket_intent(const char* owner_id_hex, uint64_t stat_id, uint64_t instance_sn,
                                uint8_t out[S3_DELETE_BUCKET_INTENT_SIZE]) {
    memset(out, 0, S3_DELETE_BUCKET_INTENT_SIZE);
    qox_put_le32(out, 1);
    user_id_hex_to_bin(owner_id_hex, out + 4);
    qox_put_le64(out + 16, stat_id);
    qox_put_le64(out + 24, instance_sn);
}

int validate_delete_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (requester_owns_bucket(r)) {
        task->done(task, 0);
        return 0;
    }
    // The owner may have come from a stale cache entry, so a refusal is not given yet: the bucket
    // is queried again first. The flag must be clear when this step comes round again, or this
    // branch would repeat.
    if (r->state_flags & QUARN_STATE_BUCKET_CACHED) {
        rerun_from_bucket_query(task);
        task->done(task, 0);
        return 0;
    }
    if (!r->intent_name.empty()) {
        // Read again after this request's own deletions: the record now
        // belongs to someone else.
        abandon(task, S3_ERR_ACCESS_DENIED);
        task->done(task, 0);
        return 0;
    }
    // Nothing has been changed yet at this point, so the request can fail directly, without the
    // restore steps.
    r->error = S3_ERR_ACCESS_DENIED;
    task->done(task, 1);
    return 0;
}

int prepare_for_delete_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    // At most 16 characters are taken. Both the deletion of the owner link and its restoration
    // build the link name from this text, so they address the same record.
    snprintf(r->bucket_info.owner_id_text, sizeof(r->bucket_info.owner_id_text), "%.16s", r->user_info.user_id);
    task->done(task, 0);
    return 0;
}

int check_bucket_empty(gateway_task* task) {
    quarn_req* r = task_req(task);
    // This step can run a second time after a re-read, and a flag left from the first pass would
    // report a full bucket.
    r->del_state &= static_cast<uint8_t>(~DEL_BUCKET_HAS_NAMES);
    quarn_op* op = new_op(r, QUARN_OP_RDDIR, check_bucket_empty_done);
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_bucket_name(r->bucket->c_str(), name);
    memcpy(op->payload, name, nl.len);
    quarn_rddir_args* a = &op->args->rddir;
    // The listing starts behind the bucket's own name and stays within it as prefix. One entry is
    // enough to prove that the bucket is not empty.
    a->marker = {nl.len, nl.len, 0};
    a->prefix = {0, nl.len};
    a->max_items = 1;
    a->flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_AFTER;
    a->page_cb = accept_bucket_names;
    submit(op);
    return 0;
}

int add_tmp_delete_bucket_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->item = {};
    // A non-empty intent_name also serves later as the sign that an intent record may exist, so
    // that failures take the route through abandon or finish_gone and not a plain error.
    if (r->intent_name.empty()) {
        r->intent_name = make_intent_name(realtime_us(), "DELETE Bucket", r->bucket->c_str());
    } else {
        // Run again after a re-read: the same record, now naming what was read.
        r->item.item_flags |= QUARN_ITEM_REPLACE;
    }
    build_delete_bucket_intent(r->user_info.user_id, r->bucket_info.stat_id, r->bucket_instance_version[0],
                               r->meta_buf);
    r->meta_len = S3_DELETE_BUCKET_INTENT_SIZE;
    memcpy(r->item.name, r->intent_name.data(), r->intent_name.size());
    r->item.name_len = static_cast<uint16_t>(r->intent_name.size());
    r->item.dir_len = 5;
    r->item.epoch = quarn_api_mk_epoch(g_s3gw.api);
    r->item.meta = r->meta_buf;
    r->item.meta_len = r->meta_len;
    // A removal's record: served on a full disk.
    r->item.item_flags |= QUARN_ITEM_REMOVAL;
    put_quarn_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

int delete_stat_entry_for_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    // A bucket made by a roll-forward has no statistics entry.
    if (r->bucket_info.stat_id == 0) {
        skip(task);
        return 0;
    }
    // The buffer is filled while the arguments are evaluated and copied inside delete_name, so it
    // need not outlive the call.
    char name[S3_NAME_BUF] = {};
    delete_name(r, name, s3_stat_entry_name(r->bucket_info.stat_id, name), 0, 0);
    return 0;
}

int delete_bucket_from_user(gateway_task* task) {
    quarn_req* r = task_req(task);
    char name[S3_NAME_BUF] = {};
    // Like the statistics entry, the link goes before the bucket record itself. If delete_bucket
    // is then refused, abandon has both written again.
    delete_name(r, name, s3_user_bucket_link_name(r->bucket_info.owner_id_text, r->bucket->c_str(), name), 0, 0);
    return 0;
}

int delete_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    char name[S3_NAME_BUF] = {};
    // Only while the directory holds no other name, and only the record
    // the query found.
    delete_name(r, name, s3_bucket_name(r->bucket->c_str(), name), r->bucket_info.epoch, QUARN_DELETE_DIR);
    return 0;
}

int query_upload_for_delete(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Assume there is none; the page callback withdraws this when an entry arrives.
    r->req_flags |= QUARN_REQ_NO_UPLOAD;
    const std::string dir = upload_dir_name(*r->bucket);
    // After the upload removed last (or the directory's own name).
    std::string after = dir;
    if (!r->upload_key.empty())
        after = upload_record_name(*r->bucket, r->upload_key,
                                   std::string_view(r->object_info.meta.upload_id, S3_UPLOAD_PREFIX_LEN));
    if (after.size() > QUARN_ITEM_NAME_MAX) qox_bug("pending upload name of %zu bytes", after.size());
    quarn_op* op = new_op(r, QUARN_OP_RDDIR, gateway_quarn_op_complete);
    memcpy(op->payload, dir.data(), dir.size());
    // The payload holds two names, the directory at offset 0 and the marker at
    // QUARN_ITEM_NAME_MAX. The length check above keeps the marker within its own slot.
    memcpy(op->payload + QUARN_ITEM_NAME_MAX, after.data(), after.size());
    quarn_rddir_args* a = &op->args->rddir;
    a->prefix = {0, static_cast<uint32_t>(dir.size())};
    a->marker = {static_cast<uint16_t>(after.size()), static_cast<uint16_t>(dir.size()), QUARN_ITEM_NAME_MAX};
    a->max_items = 1;
    a->flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_AFTER | QUARN_RDDIR_DATA;
    a->page_cb = accept_upload_for_delete;
    task->op_hook = query_upload_for_delete_done;
    submit(op);
    return 0;
}

int restore_bucket_stat_entry(gateway_task* task) {
    quarn_req* r = task_req(task);
    // On the normal path this step does nothing. A bucket with statistics id 0 had no entry to
    // delete, so none is put back.
    if (!(r->del_state & DEL_BUCKET_RESTORE) || r->bucket_info.stat_id == 0) {
        skip(task);
        return 0;
    }
    r->meta_len = static_cast<uint32_t>(s3_bucket_stat_record_encode(r->bucket_info.stat_id, r->bucket->c_str(),
                                                                      r->meta_buf));
    char name[S3_NAME_BUF] = {};
    put_name(r, name, s3_stat_entry_name(r->bucket_info.stat_id, name), r->meta_buf, r->meta_len);
    return 0;
}

int restore_bucket_link(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!(r->del_state & DEL_BUCKET_RESTORE)) {
        skip(task);
        return 0;
    }
    char name[S3_NAME_BUF] = {};
    // The link carries no data: its name alone, made of owner and bucket, holds the information.
    put_name(r, name, s3_user_bucket_link_name(r->bucket_info.owner_id_text, r->bucket->c_str(), name), nullptr, 0);
    return 0;
}

int send_delete_bucket_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    // After abandon the chain still runs to this step, so that the repairs are finished first.
    // Ending with 1 then reports the row abandon stored in r->error.
    if (r->del_state & DEL_BUCKET_FAIL) {
        task->done(task, 1);
        return 0;
    }
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "Status: 204 No Content\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

// Returning 0 means the error is dealt with, either because it counts as success or because the
// chain was moved to another step; returning a code passes the failure on. The failing step is
// told by comparing function pointers, so a step used here must keep its place in the chain under
// the same function.
int32_t delete_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    const bool gone = err == QOX_ERR_NOT_FOUND || err == QOX_ERR_NO_DIR;
    const bool after_intent = !r->intent_name.empty();
    if (step == query_bucket && gone) {
        if (r->del_state & DEL_BUCKET_REREAD) {
            // Deleted by someone else after this request's own deletions.
            finish_gone(task);
            return 0;
        }
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (step == check_bucket_empty) {
        if (err == QOX_ERR_DIR_NOT_EMPTY) {
            if (!after_intent) {
                r->error = S3_ERR_BUCKET_NOT_EMPTY;
                return err;
            }
            abandon(task, S3_ERR_BUCKET_NOT_EMPTY);
            return 0;
        }
        if (gone) {
            // With an intent record in place this is a repeated pass, and a vanished bucket is the
            // result the request wanted. Without one, the bucket was missing from the start and
            // the client gets an error.
            if (after_intent) {
                finish_gone(task);
                return 0;
            }
            r->error = S3_ERR_NO_SUCH_BUCKET;
            return err;
        }
        return err;
    }
    // With REPLACE set, the name is this request's own and a collision is not the cause, so such
    // an error falls through.
    if (step == add_tmp_delete_bucket_record && err == QOX_ERR_EXISTS && !(r->item.item_flags & QUARN_ITEM_REPLACE)) {
        // Another intent record at the same microsecond: a new name.
        r->intent_name.clear();
        task->state = GW_TASK_RERUN;
        return 0;
    }
    if (step == delete_bucket) {
        if (err == QOX_ERR_DIR_NOT_EMPTY) {
            // A name was created after check_bucket_empty passed. The storage refuses the delete,
            // and the entries already removed are put back.
            abandon(task, S3_ERR_BUCKET_NOT_EMPTY);
            return 0;
        }
        if (err == QOX_ERR_NOT_FOUND || err == QOX_ERR_EPOCH_MISMATCH) {
            // The record has another epoch, or is gone: read it again.
            r->del_state |= DEL_BUCKET_REREAD;
            // The chain runs again from the query: ownership and emptiness are tested anew, and
            // the intent record is replaced under its old name with the ids just read.
            rerun_from_bucket_query(task);
            return 0;
        }
        if (err == QOX_ERR_NO_DIR) {
            finish_gone(task);
            return 0;
        }
        return err;
    }
    if (step == query_upload_for_delete && gone) {
        // No upload was ever made in the bucket.
        if (move_to_specific_subtask(task, delete_tmp_record) != 0) qox_bug("no intent step");
        task->state = GW_TASK_RERUN;
        return 0;
    }
    // Removing something already absent counts as done, which lets these steps be repeated after a
    // re-read.
    if (gone && (step == delete_stat_entry_for_bucket || step == delete_bucket_from_user || step == delete_tmp_record ||
                 step == delete_upload_parts || step == delete_upload))
        return 0;
    if (err == QOX_ERR_EXISTS && (step == restore_bucket_stat_entry || step == restore_bucket_link)) return 0;
    // delete_bucket has returned above, so this concerns the other steps: the bucket data is no
    // longer treated as coming from a valid cache entry.
    if (err == QOX_ERR_EPOCH_MISMATCH) r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
    return err;
}
