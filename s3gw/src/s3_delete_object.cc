// DELETE Object and delete markers (see s3_delete_object.h).
#include "s3_delete_object.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qox/base.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_get_object.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_multipart_complete.h"
#include "s3_object_meta.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Looks the request up by id. It can be null by the time the operation completes, so both hooks
// below return early in that case.
quarn_req* req_of(const quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

// Steps report failure through done(task, 1), not through their return value, which stays 0. The
// row must be stored first, as done may already act on it.
int fail_step(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
    return 0;
}

int go_on(gateway_task* task) {
    task->done(task, 0);
    return 0;
}

// Tests only that the parameter is present; query_object_on_delete is what parses it.
bool version_given(const quarn_req* r) { return quarn_req_query(r, "versionId") != nullptr; }

}  // namespace

int validate_delete_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Removing a particular version is reserved for the bucket owner. Write permission alone is
    // enough only without versionId, and the owner still goes through the access check below.
    if (version_given(r) && !requester_owns_bucket(r)) return fail_step(task, S3_ERR_ACCESS_DENIED);
    return check_bucket_access(task, S3_PERM_WRITE);
}

int query_object_on_delete(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The step can be repeated after the bucket is read again, so results of an earlier pass are
    // cleared first.
    r->req_flags &= static_cast<uint8_t>(~QUARN_REQ_DELETED_MARKER);
    r->object_info = {};
    r->meta_entries.clear();
    // Without versionId the version stays 0, and the name is built for that version.
    uint64_t version = 0;
    if (const char* vid = quarn_req_query(r, "versionId"); vid && parse_version_id(vid, &version) != 0)
        return fail_step(task, S3_ERR_INVALID_VERSION_ID);
    quarn_item* it = &r->item;
    if (const int row = make_object_name(it, *r->bucket, *r->key, version)) return fail_step(task, row);
    it->version_id = version;
    it->epoch = 0;   // stays 0 when no record is found
    set_item_parent_check(r, it);
    // The hook must be in place before the query is sent, since it fills in the item the next step
    // relies on.
    task->op_hook = query_object_on_delete_done;
    query_quarn_item(r, it, gateway_quarn_op_complete);
    return 0;
}

void query_object_on_delete_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (!r) return;
    quarn_item* it = &r->item;
    const quarn_query_args* q = &op->args->query;
    memcpy(it->name_hdr, q->record, QUARN_REC_HDR_SIZE);
    const quarn_blob d = q->name_data;
    // The offset is tested first so that the subtraction cannot wrap. For a reply area of 4096
    // bytes, offset 4000 with length 100 is refused, because only 96 bytes remain.
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        read_object_blob(op->reply + d.off, d.len, &r->object_info, &r->meta_entries, nullptr) != 0) {
        // A damaged record is still deleted (by its epoch): it can never be
        // read, and keeping it would keep the key's bytes forever.
        qox_log(1, "[%.*s] object record of %s does not read", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        r->object_info = {};
        r->meta_entries.clear();
    }
    // Set for a record that does not read as well. A non-zero epoch is what lets delete_object go
    // ahead, and it ties the delete to the record seen here.
    it->epoch = qox_get_le64(q->record + QREC_OFF_EPOCH);
}

// Shares the work with create_delete_marker: on a versioned bucket without versionId this step
// passes and the other one writes, and in the other cases the other one passes.
int delete_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    // On a versioned bucket, a delete without versionId only adds a marker.
    if (!version_given(r) && r->bucket_info.versioning != 0) return go_on(task);
    quarn_item* it = &r->item;
    // Nothing found: nothing to delete. (A delete without an epoch would
    // remove whatever a concurrent PUT has just created.)
    if (it->epoch == 0) return go_on(task);
    // A multipart object: its intent record first, its parts go later.
    if (r->object_info.meta.flags & S3_OBJ_MULTIPART) {
        // Takes over the step completely, so delete_object_done is not installed on this path.
        delete_multipart_object(task);
        return 0;
    }
    task->op_hook = delete_object_done;
    // Drops the parent check that was set up for the query, so an internal request's delete does
    // not depend on it.
    if (r->req_flags & QUARN_REQ_INTERNAL) it->item_flags &= static_cast<uint8_t>(~QUARN_ITEM_CHK_PARENT);
    delete_quarn_item(r, it, gateway_quarn_op_complete);
    return 0;
}

// Remembers in the request flags that the removed record was itself a marker.
// print_delete_object_version_headers reads the flag later, when the answer is written.
void delete_object_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (!r) return;
    if (r->object_info.meta.flags & S3_OBJ_DELETE_MARKER) r->req_flags |= QUARN_REQ_DELETED_MARKER;
}

int create_delete_marker(gateway_task* task) {
    quarn_req* r = task_req(task);
    const uint8_t state = r->bucket_info.versioning;
    if (state == 0 || version_given(r)) return go_on(task);
    const uint64_t now_us = get_real_time_us();
    // In state 1 each marker gets its own version, the complement of the time, so newer ones have
    // smaller numbers: ~2000 is less than ~1000. In other non-zero states the version is 0, the
    // null version.
    const uint64_t version = state == 1 ? ~now_us : 0;
    s3_object_info& info = r->object_info;
    // Wipes what the query step read about the existing object, so none of it enters the marker.
    info = {};
    info.meta.ctime_us = now_us;
    info.meta.size = 0;
    info.meta.flags = S3_OBJ_DELETE_MARKER | (version == 0 ? uint32_t{S3_OBJ_NULL_VERSION} : 0u);
    info.meta.mtime = static_cast<int64_t>(time(nullptr));
    info.meta.bucket_instance = r->bucket_instance_version[0];
    snprintf(info.owner_hex, sizeof(info.owner_hex), "%s", requester_id(r));
    snprintf(info.meta.owner_name, sizeof(info.meta.owner_name), "%s", r->user_info.email);
    quarn_item* it = &r->item;
    it->name_flags = 0;
    if (const int row = make_object_name(it, *r->bucket, *r->key, version)) return fail_step(task, row);
    it->version_id = version;
    init_quarn_item_epoch(it);
    // Assigned, not OR-ed, to drop flags left by the query step; set_item_parent_check comes after
    // it so that its setting survives. REPLACE is needed because a null version may already be
    // stored under this name.
    it->item_flags = QUARN_ITEM_REPLACE;
    set_item_parent_check(r, it);
    it->size = 0;
    // The record and the lines of the request's headers; a marker has no ACL.
    if (const int row = build_object_blob(r, &info, nullptr, nullptr, r->meta_buf, sizeof(r->meta_buf), &r->meta_len))
        return fail_step(task, row);
    it->meta = r->meta_buf;
    it->meta_len = r->meta_len;
    // A marker has no object bytes, only the metadata record.
    it->data = nullptr;
    it->data_len = 0;
    put_quarn_item(r, it, gateway_quarn_op_complete);
    return 0;
}

// Writes nothing for a plain delete in an unversioned bucket. Version 0 is shown as null, others
// as 16 hex digits, so 255 becomes 00000000000000FF. The marker header appears in two cases on a
// versioned bucket: a marker was just created, or the version removed was one.
int print_delete_object_version_headers(quarn_req* r, qox_fcgi_writer* w) {
    const bool versioned = r->bucket_info.versioning != 0;
    const bool given = version_given(r);
    if (!versioned && !given) return 0;
    int rc = r->item.version_id == 0 ? qox_fcgi_puts(w, "x-amz-version-id: null\r\n")
                                     : qox_fcgi_puts(w, "x-amz-version-id: %016" PRIX64 "\r\n", r->item.version_id);
    if (versioned && (!given || (r->req_flags & QUARN_REQ_DELETED_MARKER)))
        rc |= qox_fcgi_puts(w, "x-amz-delete-marker: true\r\n");
    return rc;
}

int send_delete_object_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 204 No Content\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n");
    rc |= print_delete_object_version_headers(r, &w);
    // The empty line ends the headers, so the version headers have to be written before it.
    rc |= qox_fcgi_puts(&w, "\r\n");
    flush_response(r, &w, rc);
    return go_on(task);
}

// Returning 0 lets the chain continue, returning the code fails the request.
int32_t delete_object_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    switch (err) {
    case QOX_ERR_NO_DIR:
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    case QOX_ERR_DIR_VERSION:
        if (step == query_object_on_delete || step == delete_object || step == create_delete_marker) {
            // The bucket changed since it was read, so its versioning state may be out of date.
            // Starting over from the bucket query makes the choice between deleting and adding a
            // marker again.
            rerun_from_bucket_query(task);
            return 0;
        }
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        return err;
    case QOX_ERR_NOT_FOUND:
        if (step == query_bucket) {
            r->error = S3_ERR_NO_SUCH_BUCKET;
            return err;
        }
        // Deleting what is not there succeeds.
        if (step == query_object_on_delete || step == delete_object) return 0;
        return err;
    default:
        return err;
    }
}
