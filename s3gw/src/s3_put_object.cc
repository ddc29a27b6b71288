// PUT Object (see s3_put_object.h).
#include "s3_put_object.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_body_digest.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_gw_stats.h"
#include "s3_item.h"
#include "s3_multipart_complete.h"
#include "s3_object_meta.h"
#include "s3_post_object.h"
#include "s3_parse.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"

namespace {

constexpr int kPutObjectType = 11;
constexpr uint32_t kRecvUnit = 65536;
constexpr uint64_t kInlineMax = 4031;
// The put's record says it created its object (quarn_put_args.state_flags).
constexpr uint8_t kPutMadeObject = 0x1;

uint64_t realtime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void fail(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
}

bool small_body(const quarn_req* r) { return r->content_length > 0 && r->content_length <= kInlineMax; }

quarn_req* req_of_op(quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

void md5_start(quarn_req* r) {
    if (!r->md5_ctx) r->md5_ctx = EVP_MD_CTX_new();
    if (!r->md5_ctx || EVP_DigestInit_ex(r->md5_ctx, EVP_md5(), nullptr) != 1) qox_alloc_failed();
    r->md5_done = false;
}

void md5_feed(quarn_req* r, const uint8_t* data, size_t len) {
    if (len && EVP_DigestUpdate(r->md5_ctx, data, len) != 1) qox_fatal("MD5 update failed");
}

// The MD5 of the body against Content-MD5, into the record's ETag. 0 or
// row 24 / 78. A put that runs again without a new start (after the
// replacement of a multipart object under its name, with the body it has
// digested) keeps the ETag it has: a context finished twice yields another
// digest.
int md5_finish(quarn_req* r) {
    if (r->md5_done) return 0;
    uint8_t md5[16];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(r->md5_ctx, md5, &n) != 1 || n != 16) qox_fatal("MD5 final failed");
    r->md5_done = true;
    char etag[S3_ETAG_SIZE];
    const int rc = check_md5_and_convert_to_etag(quarn_req_param(r, "HTTP_CONTENT_MD5"), md5, etag);
    if (rc) return rc;
    memcpy(r->object_info.meta.etag, etag, S3_ETAG_SIZE);
    qox_trace(7, "[%.*s] etag=%s", QUARN_REQ_TRACE_ID(r), etag);
    return 0;
}

// The metadata blob of the object into meta_buf. 0 or a row.
int build_blob(quarn_req* r) {
    uint32_t len = 0;
    const int rc = build_object_blob(r, &r->object_info, r->put_lines, &r->object_acl, r->meta_buf, S3_OBJECT_BLOB_MAX, &len);
    if (rc) return rc;
    r->meta_len = len;
    r->item.meta = r->meta_buf;
    r->item.meta_len = len;
    return 0;
}

// Object, statistics entry and owner of the item.
void set_object_data(quarn_req* r, uint32_t kind) {
    quarn_item* it = &r->item;
    it->data_kind = kind;
    it->size = r->content_length;
    it->offset = 0;
    it->stat_id = r->bucket_info.stat_id;
    it->owner_id = qox_get_le64(r->object_info.meta.owner_id);
}

// ---- small bodies -----------------------------------------------------------------

void issue_small_put(quarn_req* r) {
    set_object_data(r, 2);
    r->item.blob2 = r->small_body->fb.data;
    put_quarn_item(r, &r->item, create_object_done);
}

void atomic_object_ready(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_receive(r, b);
    gateway_task* task = &r->task;
    r->state_flags |= QUARN_STATE_BODY_IN;
    r->small_body = b;   // stays on lent_bufs: the request's cleanup frees it
    if (b->fb.done != r->content_length) {
        qox_trace(7, "[%.*s] body ended at %u of %" PRIu64 " bytes", QUARN_REQ_TRACE_ID(r), b->fb.done,
                  r->content_length);
        return fail(task, S3_ERR_BAD_REQUEST);
    }
    md5_feed(r, b->fb.data, b->fb.done);
    if (int rc = md5_finish(r)) return fail(task, rc);
    if (int rc = build_blob(r)) return fail(task, rc);
    issue_small_put(r);
}

void create_object_atomic(gateway_task* task) {
    quarn_req* r = task_req(task);
    const uint64_t size = (r->content_length + kRecvUnit - 1) / kRecvUnit * kRecvUnit;
    gw_buf* b = gw_buf_alloc(r, static_cast<uint32_t>(size), nullptr, atomic_object_ready);
    if (gw_fcgi_io_start_receive(r, b) != 0) {
        gw_buf_release(b);
        fail(task, S3_ERR_INTERNAL);
    }
}

// ---- streamed bodies --------------------------------------------------------------

// Hand a data buffer back to a put that can have no more of it.
void drop_buffer(quarn_op* op, quarn_op_buf* b) {
    quarn_op_cancel(op);
    b->io.size = 0;
    b->flags &= ~1u;
    b->done(b);
}

// Parked buffers go back empty: after the last body byte as the end of the
// data, else (the request is ending) as buffers the put gets no more of.
void release_parked(quarn_req* r, bool body_complete) {
    std::vector<quarn_op_buf*> parked;
    parked.swap(r->parked);
    for (quarn_op_buf* b : parked) {
        b->io.size = 0;
        // A put whose body stops here must not complete (an object that
        // may end early would take the size reached).
        if (!body_complete) {
            quarn_op_cancel(quarn_op_from_buff(b));
            b->flags &= ~1u;
        }
        b->done(b);
    }
}

// A data buffer's bytes are in the digest: on to the put, in body order.
// After a failure of the body (or with the request no longer running) the
// put gets it back empty, as the failure gave back the buffer it hit.
void write_object_digested(quarn_req* r, quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    if (r->error || r->task.state != GW_TASK_RUNNING) return drop_buffer(op, b);
    const uint64_t id = r->gw_req_id;
    const bool final = b->io.off + b->io.size == r->content_length;
    if (final) {
        r->state_flags |= QUARN_STATE_BODY_IN;
        b->flags |= 1;
        if (r->body_finish) r->body_finish(r, op);
    }
    b->done(b);
    if (final && (r = get_req_by_gw_req_id(id))) release_parked(r, true);
}

// A body receive into a put's data buffer has completed.
void write_object_stdin_ready(quarn_req* r, gw_buf* g) {
    gw_fcgi_io_end_receive(r, g);
    // Receives complete in body order: one that ends before the bytes asked
    // for leaves later ones queued, and the request still waits on its
    // client (a stall there is a request time-out, not a gateway one).
    if (g->body_end < r->body_requested) r->state_flags |= QUARN_STATE_TRANSFER;
    quarn_op_buf* b = g->io;
    g->io = nullptr;
    const uint64_t id = r->gw_req_id;
    const uint64_t end = g->body_end;
    const uint64_t want = end - b->io.off;
    const uint32_t got = g->fb.done;
    gw_buf_release(g);
    quarn_op* op = quarn_op_from_buff(b);
    b->io.size = got;
    if (got < want) {
        // The body ended early: nothing of it may be stored.
        qox_trace(7, "[%.*s] body ended at %" PRIu64 " of %" PRIu64 " bytes", QUARN_REQ_TRACE_ID(r),
                  b->io.off + got, r->content_length);
        r->error = S3_ERR_BAD_REQUEST;
        r->state_flags |= QUARN_STATE_BODY_IN;
        drop_buffer(op, b);
        if ((r = get_req_by_gw_req_id(id))) release_parked(r, false);
        return;
    }
    // The MD5 runs off the loop; the buffer goes on once it is digested.
    if (!r->body_digest) r->body_digest = gw_digest_new(r, r->md5_ctx, write_object_digested);
    gw_digest_feed(r->body_digest, b);
}

void issue_streamed_put(quarn_req* r) {
    set_object_data(r, 1);
    r->body_finish = r->task.type == kPutObjectType ? finish_and_check_write_object : r->body_finish;
    put_quarn_item(r, &r->item, create_object_done, write_buff_cb);
}

// A new put (never a re-issued one), counted in the size classes by its
// item size.
void issue_new_put(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (task->type == S3_POST_OBJECT_TYPE) {
        // A form's file is streamed whatever its size: the size is known at
        // its closing delimiter only, and the object takes the size reached.
        uint64_t bound = 0;
        if (int rc = post_object_size_bound(r, &bound)) return fail(task, rc);
        s3_gw_count_put(bound);
        if (int rc = build_blob(r)) return fail(task, rc);
        set_object_data(r, 1);
        r->item.size = bound;
        r->item.item_flags |= QUARN_ITEM_UPTO;
        put_quarn_item(r, &r->item, create_object_done, write_buff_for_post_object_cb);
        return;
    }
    s3_gw_count_put(r->content_length);
    if (r->content_length == 0) {
        // The name alone; its ETag is that of the empty body.
        if (int rc = md5_finish(r)) return fail(task, rc);
        if (int rc = build_blob(r)) return fail(task, rc);
        set_object_data(r, 0);
        put_quarn_item(r, &r->item, create_object_done);
        return;
    }
    if (small_body(r)) return create_object_atomic(task);
    if (int rc = build_blob(r)) return fail(task, rc);
    issue_streamed_put(r);
}

// The put of a re-run: the body is in hand (small), or written to the
// object of the kept put, or was never read.
void reissue_put(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (int rc = build_blob(r)) return fail(task, rc);
    if (r->small_body) return issue_small_put(r);
    if (r->saved_op) {
        quarn_op* op = r->saved_op;
        r->saved_op = nullptr;
        restart_put_quarn_item(r, op, &r->item, create_object_done);
        return;
    }
    qox_bug("re-run of a put with neither its body nor its object");
}

// The put's bookkeeping for its error callback: the put made its object
// and every body byte went into it.
bool put_made_object(const quarn_req* r, quarn_op* op) {
    const bool body_in = r->task.type == S3_POST_OBJECT_TYPE
                             ? r->delim_scan.end_found
                             : r->body_requested == r->content_length && r->content_length > kInlineMax;
    return (op->args->put.flags & QUARN_PUT_OBJ) && (op->args->put.state_flags & kPutMadeObject) && body_in;
}

}  // namespace

// ---- steps ------------------------------------------------------------------------

int validate_put_object(gateway_task* task) { return check_bucket_access(task, S3_PERM_WRITE); }

int prepare_for_put_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (int row = check_key_storable(*r->key)) {
        fail(task, row);
        return 0;
    }
    if (r->state_flags & QUARN_STATE_RETRY_PUT) {
        task->done(task, 0);
        return 0;
    }
    if (r->content_length == 0 && r->cl_note == S3_ERR_MISSING_CONTENT_LENGTH) {
        fail(task, S3_ERR_MISSING_CONTENT_LENGTH);
        return 0;
    }
    release_acl_container(&r->object_acl);
    s3_acl_req a;
    a.amz_headers = &r->amz_headers;
    a.content_length = r->content_length;
    a.subresource = r->sub_resource;
    a.key = r->key ? r->key->c_str() : nullptr;
    a.req_id = r->req_id;
    if (get_acl_container(&a, &r->object_acl, r->bucket_info.owner_id_text, requester_id(r)) != 0) {
        fail(task, a.s3_err ? a.s3_err : S3_ERR_INTERNAL);
        return 0;
    }
    md5_start(r);
    task->done(task, 0);
    return 0;
}

int create_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_object_info* oi = &r->object_info;
    s3_object_meta* m = &oi->meta;
    const uint64_t now = realtime_us();
    const bool versioned = r->bucket_info.versioning == S3_VERSIONING_ENABLED;
    m->ctime_us = now;
    if (versioned)
        m->flags &= ~S3_OBJ_NULL_VERSION;
    else
        m->flags |= S3_OBJ_NULL_VERSION;
    const uint64_t vid = object_version_id(now, versioned);
    format_version_id(vid, oi->version_id);
    m->mtime = static_cast<int64_t>(now / 1000000u);
    m->bucket_instance = r->bucket_instance_version[0];
    // A form's file counts its size as it is written (kept over re-runs).
    if (task->type != S3_POST_OBJECT_TYPE) m->size = r->content_length;
    snprintf(oi->owner_hex, sizeof oi->owner_hex, "%.16s", requester_id(r));
    snprintf(m->owner_name, sizeof m->owner_name, "%.254s", r->user_info.email);

    quarn_item* it = &r->item;
    *it = {};
    if (int rc = make_object_name(it, *r->bucket, *r->key, vid)) {
        fail(task, rc);
        return 0;
    }
    it->version_id = vid;
    init_quarn_item_epoch(it);
    it->item_flags = QUARN_ITEM_REPLACE | QUARN_ITEM_CHK_PARENT;
    qox_put_le64(it->parent_version, r->bucket_instance_version[0]);
    qox_put_le64(it->parent_version + 8, r->bucket_instance_version[1]);

    if (r->state_flags & QUARN_STATE_RETRY_PUT) {
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_RETRY_PUT);
        reissue_put(task);
        return 0;
    }
    issue_new_put(task);
    return 0;
}

void write_buff_cb(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = req_of_op(op);
    if (!r || r->task.state != GW_TASK_RUNNING) return drop_buffer(op, b);
    if (r->body_requested >= r->content_length) {
        b->io.size = 0;
        b->flags |= 1;
        r->parked.push_back(b);
        return;
    }
    const uint32_t cap = b->io.size / kRecvUnit * kRecvUnit;
    if (cap == 0) qox_bug("put data buffer of %u bytes", b->io.size);
    const uint64_t left = r->content_length - r->body_requested;
    const uint64_t want = left < cap ? left : cap;
    b->io.off = r->body_requested;
    b->io.size = cap;
    b->flags = want == left ? 1 : 0;
    gw_buf* g = gw_buf_alloc(r, 0, b, write_object_stdin_ready);
    g->body_end = r->body_requested + want;
    r->body_requested += want;
    if (gw_fcgi_io_start_receive(r, g) != 0) {
        qox_trace(7, "[%.*s] body receive refused", QUARN_REQ_TRACE_ID(r));
        quarn_op_cancel(op);
        if (!r->error) r->error = S3_ERR_INTERNAL;
        gw_buf_release(g);
    }
}

void finish_and_check_write_object(quarn_req* r, quarn_op* op) {
    if (int rc = md5_finish(r)) {
        r->error = rc;
        quarn_op_cancel(op);
        return;
    }
    const quarn_put_args* p = &op->args->put;
    if (p->name_data.len < S3_OBJECT_META_SIZE) qox_bug("put without its object record");
    uint8_t* rec = op->payload + p->name_data.off;
    memcpy(rec + S3_OBJ_OFF_ETAG, r->object_info.meta.etag, S3_OBJECT_ETAG_FIELD - 1);
    qox_put_le64(rec + S3_OBJ_OFF_SIZE, r->content_length);
    // A restart rebuilds the blob from object_info, which holds both.
    r->object_info.meta.size = r->content_length;
}

void create_object_done(quarn_op* op) {
    quarn_req* r = req_of_op(op);
    if (!r) return;
    if (r->pending_op == op) r->pending_op = nullptr;
    gateway_task* task = &r->task;
    if (task->state != GW_TASK_RUNNING) return gateway_quarn_op_complete(op);
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    const uint64_t id = r->gw_req_id;
    const int32_t err = op->state == QUARN_OP_FAILED ? static_cast<int32_t>(op->err ? op->err : 1) : 0;
    if (err) {
        qox_trace(7, "[%.*s] put failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
        // A put that wrote its object but could not name it is kept: a
        // re-run names the same object instead of reading a body that is
        // gone. The request's cleanup drops it when nothing re-runs.
        if ((err == QOX_ERR_DIR_VERSION || err == QOX_ERR_EXISTS) && !r->saved_op && put_made_object(r, op)) {
            quarn_op_acquire(op);
            r->saved_op = op;
        }
        if (task->error(task, err) != 0) {
            r->storage_err = static_cast<uint32_t>(err);
            if (r->fcgi_req) send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
            complete_req(id);
            return;
        }
    }
    if (!err) memcpy(r->item.name_hdr, op->args->put.record, QUARN_NAME_HDR_SIZE);
    task->done(task, 0);
}

int32_t put_object_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->index >= 0 && task->index < task->count ? task->chain[task->index] : nullptr;
    switch (err) {
    case QOX_ERR_NO_DIR:
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    case QOX_ERR_NOT_FOUND:
        if (step == query_bucket) r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    case QOX_ERR_EXISTS:
        // The put is re-run with the body or the object it holds.
        if (r->small_body || r->saved_op) r->state_flags |= QUARN_STATE_RETRY_PUT;
        return replace_multipart_object(task, err);
    case QOX_ERR_DIR_VERSION:
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        if (step != create_object) return err;
        // The bucket was deleted and made again under the put: the put goes
        // to the new bucket, with the body it holds in memory, or with the
        // object it has written. A body not yet read is read by a new put.
        if (r->small_body || r->saved_op)
            r->state_flags |= QUARN_STATE_RETRY_PUT;
        else if (r->body_requested > 0)
            return err;
        rerun_from_bucket_query(task);
        return 0;
    default:
        return err;
    }
}


int send_put_object_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Etag: \"%s\"\r\nContent-Length: 0\r\nConnection: close\r\n", r->object_info.meta.etag);
    if (r->bucket_info.versioning == S3_VERSIONING_ENABLED)
        rc |= qox_fcgi_puts(&w, "x-amz-version-id: %s\r\n", r->object_info.version_id);
    rc |= qox_fcgi_puts(&w, "\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

void release_put_state(quarn_req* r) {
    if (r->body_digest) {
        // A digest still running keeps its context until it ends.
        if (EVP_MD_CTX* kept = gw_digest_detach(r->body_digest)) {
            if (kept == r->md5_ctx) r->md5_ctx = nullptr;
            if (kept == r->part_md5.get()) (void)r->part_md5.release();
        }
        r->body_digest = nullptr;
    }
    release_parked(r, false);
    if (r->saved_op) {
        quarn_op_release(r->saved_op);
        r->saved_op = nullptr;
    }
    r->small_body = nullptr;   // freed with the request's other buffers
    if (r->md5_ctx) {
        EVP_MD_CTX_free(r->md5_ctx);
        r->md5_ctx = nullptr;
    }
}
