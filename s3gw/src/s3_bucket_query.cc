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
#include "s3_item.h"
#include "s3_put_bucket.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Gets a bucket's record for a request, from the cache or by a storage query, and has task steps
// check access to it, rewrite it or answer from it. A cache hit sets QUARN_STATE_BUCKET_CACHED,
// which makes query_bucket pass straight through; otherwise the query's hook parses the reply into
// bucket_info and bucket_acl and caches both. A cached copy may be stale, so a step that cannot
// accept what it says clears the flag and reruns the chain from query_bucket. Steps return 0 and
// report their result through task->done, or later through gateway_quarn_op_complete.
constexpr int kPutBucketType = 1;

// The op carries the request's id, not its pointer: query_bucket_done looks the id up and finds
// nothing when the request has ended meanwhile.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

void cache_bucket(quarn_req* r) {
    s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_BUCKETS];
    s3_gw_cache_node* n = new_bucket_cache_node(c, &r->bucket_info, &r->bucket_acl);
    if (!n) return;
    n->u.bucket.instance_version[0] = r->bucket_instance_version[0];
    n->u.bucket.instance_version[1] = r->bucket_instance_version[1];
    s3_gw_cache_insert(c, n, r->bucket_info.name);
}

// The live cache entry of the request's bucket, when the cache is on.
s3_gw_cache_node* cached_bucket(const quarn_req* r) {
    if (!(g_s3gw.params.flags & S3_GW_BUCKET_CACHE) || !r->bucket) return nullptr;
    return s3_gw_cache_lookup(&g_s3gw.caches[S3_GW_CACHE_BUCKETS], r->bucket->c_str());
}

int from_cache(gateway_task* task, bool with_acl) {
    quarn_req* r = task_req(task);
    if (s3_gw_cache_node* n = cached_bucket(r)) {
        r->bucket_info = n->u.bucket.info;
        // The struct copy brings along the tree link of the cache's node; it is cleared so that
        // the request's copy does not pass for a linked one.
        rb_clear_node(&r->bucket_info.link);
        r->bucket_instance_version[0] = n->u.bucket.instance_version[0];
        r->bucket_instance_version[1] = n->u.bucket.instance_version[1];
        if (with_acl) {
            release_acl_container(&r->bucket_acl);
            init_acl_container(&r->bucket_acl);
            copy_acl_container(&n->u.bucket.acl, &r->bucket_acl);
        }
        r->state_flags |= QUARN_STATE_BUCKET_CACHED;
        qox_trace(8, "[%.*s] bucket %s from the cache", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
    }
    // A miss is a success too: the flag stays clear, and query_bucket then reads the record from
    // storage.
    task->done(task, 0);
    return 0;
}

void write_response(quarn_req* r, const char* head, const char* body) {
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "%s", head);
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "\r\n%s", body);
    flush_response(r, &w, rc);
}

}  // namespace

const char* requester_id(const quarn_req* r) {
    return r->access_key_id ? r->user_info.user_id : S3_ANONYMOUS_USER_ID;
}

void rerun_from_bucket_query(gateway_task* task) {
    quarn_req* r = task_req(task);
    // With the flag still set, query_bucket would pass the same cached copy on again instead of
    // asking storage.
    r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
    if (move_to_specific_subtask(task, query_bucket) != 0) qox_bug("a chain without the bucket query re-reads it");
    task->state = GW_TASK_RERUN;
}

// A hit leaves r->bucket_acl untouched, yet query_bucket is skipped; a chain whose later steps
// read the ACL, as check_bucket_access and update_bucket_meta do, needs the variant below.
int try_get_bucket_meta_from_cache(gateway_task* task) { return from_cache(task, false); }
int try_get_bucket_acl_and_meta_from_cache(gateway_task* task) { return from_cache(task, true); }

int invalidate_bucket_cache_entry(gateway_task* task) {
    quarn_req* r = task_req(task);
    if ((g_s3gw.params.flags & S3_GW_BUCKET_CACHE) && r->bucket)
        s3_gw_cache_invalidate_by_key(&g_s3gw.caches[S3_GW_CACHE_BUCKETS], r->bucket->c_str());
    task->done(task, 0);
    return 0;
}

// A grant by a cached ACL stands, but a denial by one is first checked against storage. The rerun
// clears the cached flag, so a denial by the record just read is final.
int check_bucket_access(gateway_task* task, int perm) {
    quarn_req* r = task_req(task);
    if (validate_action(&r->bucket_acl, r->bucket_info.owner_id_text, requester_id(r), perm) == 0) {
        task->done(task, 0);
        return 0;
    }
    if (r->state_flags & QUARN_STATE_BUCKET_CACHED) {
        qox_trace(8, "[%.*s] cached ACL of %s denies: read again", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
        rerun_from_bucket_query(task);
        task->done(task, 0);
        return 0;
    }
    r->error = S3_ERR_ACCESS_DENIED;
    task->done(task, 1);
    return 0;
}

int validate_get_bucket(gateway_task* task) { return check_bucket_access(task, S3_PERM_READ); }

int update_bucket_meta(gateway_task* task) {
    quarn_req* r = task_req(task);
    const s3_bucket_meta& m = r->bucket_info;
    // Two bytes longer than the field and zeroed, so the string is terminated even when the stored
    // field is full.
    char email[S3_EMAIL_FIELD + 2] = {};
    memcpy(email, m.owner_email, S3_EMAIL_FIELD);
    const time_t ctime = static_cast<time_t>(m.creation_time);
    int len = 0;
    if (generate_bucket_metadata(&r->bucket_acl, m.owner_id_text, email, &ctime, m.versioning, m.stat_id,
                                 r->meta_buf, &len, S3_BUCKET_META_BUF) != 0) {
        // The ACL does not fit the record.
        r->error = S3_ERR_INTERNAL;
        task->done(task, 1);
        return 0;
    }
    r->meta_len = static_cast<uint32_t>(len);
    r->item = {};
    init_quarn_item_bucket_name(&r->item, r->bucket->c_str());
    // The epoch is that of the record this request read. If the record has changed since, the
    // update fails with QOX_ERR_EPOCH_MISMATCH instead of overwriting the change.
    qox_put_le64(r->item.name_hdr + QREC_OFF_EPOCH, m.epoch);
    r->item.meta = r->meta_buf;
    r->item.meta_len = r->meta_len;
    update_quarn_name_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

int send_bucket_location_headers(gateway_task* task) {
    write_response(task_req(task), "Status: 200 OK\r\n",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>");
    task->done(task, 0);
    return 0;
}

int32_t get_bucket_location_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    // The same codes from another step do not mean a missing bucket, so the step is checked; err
    // itself is passed on unchanged.
    if ((err == QOX_ERR_NOT_FOUND || err == QOX_ERR_NO_DIR) && task->chain[task->index] == query_bucket)
        r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}

// A request without an access key is anonymous and owns nothing. The ids are compared over at most
// 16 characters.
bool requester_owns_bucket(const quarn_req* r) {
    return r->access_key_id && strncmp(r->user_info.user_id, r->bucket_info.owner_id_text, 16) == 0;
}

// The record is parsed into a local first, so on failure (-1) bucket_info keeps its old value. The
// old ACL has been released by then, so the caller must not go on with the request.
int fill_bucket_info(quarn_req* r, const uint8_t* rec_hdr, const uint8_t* data, uint32_t len) {
    release_acl_container(&r->bucket_acl);
    s3_bucket_meta meta{};
    if (read_bucket_metadata(data, static_cast<int>(len), &meta, &r->bucket_acl) != 0) return -1;
    // The name is the one the request asked for, cut to the field if need be.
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
    return submit_bucket_query(task, query_bucket_done);
}

int submit_bucket_query(gateway_task* task, gateway_task_op_hook_fn hook) {
    quarn_req* r = task_req(task);
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_QUERY);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_bucket_name(r->bucket->c_str(), name);
    memcpy(op->payload, name, nl.len);
    op->args->query.name = {nl.len, nl.prefix_len, 0, 0};
    op->args->query.flags = QUARN_QUERY_NAME;
    task->op_hook = hook;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    // The hook and pending_op are set before the submit, so that the completion finds them in
    // place.
    quarn_op_submit(op);
    return 0;
}

void query_bucket_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    // The offset is checked first, so the subtraction cannot go below zero: an offset of
    // QUARN_OP_REPLY_SIZE leaves room for length 0 only, and a larger one is refused outright.
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        fill_bucket_info(r, op->args->query.record, op->reply + d.off, d.len) != 0) {
        // A damaged record is never used.
        qox_log(1, "[%.*s] bucket record of %s does not read", QUARN_REQ_TRACE_ID(r), r->bucket->c_str());
        // Taken before the response is sent, so that complete_req does not depend on r still being
        // there.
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
    // Another owner's bucket ends the create at once: the task is marked finished, the error sent
    // and the request completed, with no later step run.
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
    if (validate_action(&r->bucket_acl, r->bucket_info.owner_id_text, requester_id(r), S3_PERM_READ) != 0) {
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
    // The answer has no body, hence the zero length; the empty line after the last header ends it.
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Length: 0\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

int32_t head_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND && task->chain[task->index] == query_bucket) r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}
