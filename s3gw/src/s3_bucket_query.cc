// The bucket record query and HEAD Bucket (see s3_bucket_query.h).
#include "s3_bucket_query.h"

#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_put_bucket.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

constexpr int kPutBucketType = 1;

void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

void cache_bucket(quarn_req* r) {
    s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_BUCKETS];
    s3_gw_cache_node* n = new_bucket_cache_node(c, &r->bucket_info, &r->bucket_acl);
    if (n) s3_gw_cache_insert(c, n, r->bucket_info.name);
}

}  // namespace

bool requester_owns_bucket(const quarn_req* r) {
    return r->access_key_id && strncmp(r->user_info.user_id, r->bucket_info.owner_id_text, 16) == 0;
}

int fill_bucket_info(quarn_req* r, const uint8_t* rec_hdr, const uint8_t* data, uint32_t len) {
    release_acl_container(&r->bucket_acl);
    s3_bucket_meta meta{};
    if (read_bucket_metadata(data, static_cast<int>(len), &meta, &r->bucket_acl) != 0) return -1;
    snprintf(meta.name, sizeof(meta.name), "%s", r->bucket ? r->bucket->c_str() : "");
    meta.epoch = qox_get_le64(rec_hdr + QREC_OFF_EPOCH);
    r->bucket_info = meta;
    r->bucket_instance_version[0] = qox_get_le64(rec_hdr + QREC_OFF_SN);
    r->bucket_instance_version[1] = qox_get_le64(rec_hdr + QREC_OFF_UPD);
    return 0;
}

int query_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->state_flags & QUARN_STATE_BUCKET_CACHED) {
        task->done(task, 0);
        return 0;
    }
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_QUERY);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_bucket_name(r->bucket->c_str(), name);
    memcpy(op->payload, name, nl.len);
    op->args->query.name = {nl.len, nl.prefix_len, 0, 0};
    op->args->query.flags = QUARN_QUERY_NAME;
    task->op_hook = query_bucket_done;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

void query_bucket_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        fill_bucket_info(r, op->args->query.record, op->reply + d.off, d.len) != 0) {
        // A damaged record is never used.
        qox_log(1, "[%.*s] bucket record of %s does not read", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
        const uint64_t id = r->gw_req_id;
        r->task.state = GW_TASK_FINISHED;
        send_error_response(r, S3_ERR_INTERNAL);
        complete_req(id);
        return;
    }
    cache_bucket(r);
    if (r->task.type != kPutBucketType) return;
    const bool own = strncmp(r->user_info.user_id, r->bucket_info.owner_id_text, 16) == 0;
    gateway_task* task = &r->task;
    if (task->chain[task->index] == reread_bucket_on_conflict) {
        // A create met this record: it decides what the request undoes.
        if (!own)
            r->put_conflict |= PUT_BUCKET_OTHER_OWNER;
        else if (r->bucket_info.stat_id != r->put_stat_id)
            r->put_conflict |= PUT_BUCKET_STAT_ORPHAN;
        return;
    }
    if (!own) {
        const uint64_t id = r->gw_req_id;
        task->state = GW_TASK_FINISHED;
        send_error_response(r, S3_ERR_BUCKET_ALREADY_EXISTS);
        complete_req(id);
        return;
    }
    // The requester's own bucket: answered as created, nothing written.
    if (move_to_specific_subtask(task, send_put_bucket_headers) == 0) task->state = GW_TASK_RERUN;
}

int validate_head_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* requester = r->access_key_id ? r->user_info.user_id : S3_ANONYMOUS_USER_ID;
    if (validate_action(&r->bucket_acl, r->bucket_info.owner_id_text, requester, S3_PERM_READ) != 0) {
        r->error = S3_ERR_ACCESS_DENIED;
        task->done(task, 1);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int send_head_bucket_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Length: 0\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    if (rc) qox_alloc_failed();
    g_s3gw.stats.fcgi_bytes_written += w.buf ? w.buf->done : 0;
    if (qox_fcgi_flush_writer(r->fcgi_req, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
    r->state_flags |= QUARN_STATE_HEADERS_OUT;
    task->done(task, 0);
    return 0;
}

int32_t head_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND && task->chain[task->index] == query_bucket) r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}
