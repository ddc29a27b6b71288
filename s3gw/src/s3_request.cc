// The life of an S3 request (see s3_request.h).
#include "s3_request.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/crypto.h>

#include "qox/clock.h"
#include "qox/log.h"
#include "quarn_api.h"
#include "s3_conditions.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_parse.h"
#include "s3_put_object.h"
#include "s3_rollforward.h"
#include "s3_tasks.h"

namespace {

constexpr int kTrace = 8;

// Parameters whose values are credentials: the level-9 dump names them
// without their values.
bool secret_param(const char* name) {
    return strcmp(name, "HTTP_AUTHORIZATION") == 0;
}

// Query strings carry presigned credentials: the dump shows them with every
// Signature value hidden.
std::string redacted_query(const char* text) {
    std::string out(text);
    for (size_t at = 0; (at = out.find("Signature=", at)) != std::string::npos;) {
        const bool starts = at == 0 || out[at - 1] == '&' || out[at - 1] == '?';
        at += 10;
        if (!starts) continue;
        size_t end = out.find('&', at);
        if (end == std::string::npos) end = out.size();
        out.replace(at, end - at, "(hidden)");
    }
    return out;
}

void dump_params(const quarn_req* r) {
    if (qox_log_level < 9) return;
    for (rb_node* n = rb_first(r->params); n; n = rb_next(n)) {
        const auto* p = rb_entry(n, qox_fcgi_param, node);
        if (secret_param(p->key)) {
            qox_log(9, "p->key=%s,p->value=(hidden)", p->key);
        } else if (strcmp(p->key, "QUERY_STRING") == 0 || strcmp(p->key, "REQUEST_URI") == 0 ||
                   strcmp(p->key, "DOCUMENT_URI") == 0) {
            qox_log(9, "p->key=%s,p->value=%s", p->key, redacted_query(p->value).c_str());
        } else {
            qox_log(9, "p->key=%s,p->value=%s", p->key, p->value);
        }
    }
}

// The operations that write an object or its data: PUT Object, a part
// upload, a completion and a browser POST.
bool writes_object_data(int32_t op_type) {
    return op_type == 11 || op_type == 18 || op_type == 21 || op_type == 22;
}

// Headers held for a body that will not be sent.
void drop_held_headers(quarn_req* r) {
    if (!r->held_headers) return;
    qox_fcgi_writer w{r->held_headers};
    r->held_headers = nullptr;
    qox_fcgi_destroy_writer(&w);
}

// Answer a request refused before its operation started, and free it.
void refuse(quarn_req* r, int row) {
    send_error_response(r, row);
    gateway_complete_request(r);
}

}  // namespace

void init_quarn_request(quarn_req* r, qox_fcgi_request* fr) {
    r->fcgi_req = fr;
    r->params = fr ? &fr->params : nullptr;
    r->start_time_us = get_abs_time_us();
    init_timer(&r->timer, &g_s3gw.loop, request_timer, r);
    r->gw_req_id = g_s3gw.next_gw_req_id++;
}

void make_req_id(quarn_req* r) {
    uint8_t id[16] = {};
    const uint64_t host = g_s3gw.host_id;
    for (int i = 0; i < 6; i++) id[i] = static_cast<uint8_t>(host >> (48 - 8 * i));
    id[6] = 0;
    // The port as the address parser stores it (little-endian): its second byte.
    id[7] = static_cast<uint8_t>(g_s3gw.listen_port >> 8);
    const uint64_t now = get_abs_time_us();
    for (int i = 0; i < 8; i++) id[8 + i] = static_cast<uint8_t>(now >> (56 - 8 * i));
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        r->req_id[2 * i] = hex[id[i] >> 4];
        r->req_id[2 * i + 1] = hex[id[i] & 15];
    }
}

void new_request(qox_fcgi_request* fr) {
    auto* r = new quarn_req;
    init_quarn_request(r, fr);
    make_req_id(r);
    qox_trace(kTrace, "req_id=%.*s", QUARN_REQ_TRACE_ID(r));
    qox_trace(kTrace, "[%.*s] new incoming request req=%p, gw_req_id=%" PRIu64, QUARN_REQ_TRACE_ID(r),
              static_cast<void*>(r), r->gw_req_id);

    attach_quarn_request(r);

    if (!g_s3gw.api || !quarn_api_ready(g_s3gw.api)) {
        qox_trace(kTrace, "[%.*s] quarn API not ready", QUARN_REQ_TRACE_ID(r));
        return refuse(r, S3_ERR_SERVICE_UNAVAILABLE);
    }
    dump_params(r);
    if (prepare_quarn_request(r) != 0) return refuse(r, r->error ? r->error : S3_ERR_INTERNAL);

    char tag[S3_GW_TAG_SIZE];
    const gateway_task* row = construct_request_tag(r, tag, sizeof(tag)) ? get_s3_api_task_by_request(r, tag) : nullptr;
    if (!row) return refuse(r, S3_ERR_METHOD_NOT_ALLOWED);
    if (validate_quarn_request_content_length(r, row->type) != 0) return refuse(r, r->error);
    if (writes_object_data(row->type) && refuse_conditional_write(r) != 0) return refuse(r, r->error);
    start_quarn_request(r, row);
}

void attach_quarn_request(quarn_req* r) {
    qox_fcgi_request* fr = r->fcgi_req;
    fr->abort_cb = gateway_abort_requested;
    fr->closed_cb = gateway_req_aborted;
    fr->context = r->gw_req_id;
    if (fr->in) fr->in->eof_cb = req_stdin_eof;
}

void start_quarn_request(quarn_req* r, const gateway_task* row) {
    init_gateway_task(row, &r->task);
    r->task.context = r;
    r->cur_task = &r->task;
    g_s3gw.live.emplace(r->gw_req_id, r);
    rearm_request_timer(r);
    g_s3gw.stats.requests++;
    g_s3gw.stats.pending++;
    if (row->type >= 0 && row->type < S3_GW_OP_TYPES) g_s3gw.stats.op[row->type].count++;
    start_cur_sub_task(&r->task);
}

quarn_req* get_req_by_gw_req_id(uint64_t gw_req_id) {
    auto it = g_s3gw.live.find(gw_req_id);
    return it == g_s3gw.live.end() ? nullptr : it->second;
}

int validate_quarn_request_content_length(quarn_req* r, int op_type) {
    uint64_t limit = 0;
    int row = S3_ERR_BAD_REQUEST;
    switch (op_type) {
    case 1:
    case 7: limit = 256; break;
    case 5:
    case 15: limit = 103424; break;
    case 21: limit = 1000100; break;
    case 11:
    case 18:
    case 22:
        limit = 5368709120ull;
        row = S3_ERR_MAX_MESSAGE_LENGTH;
        break;
    default: return 0;
    }
    // Every operation that reads a body needs its length first: taken as
    // empty, a chunked body would be lost (an ACL document would leave the
    // ACL of the headers in its place), and none is streamed to an end not
    // known beforehand.
    if (body_in_chunks(r)) {
        r->error = S3_ERR_MISSING_CONTENT_LENGTH;
        return r->error;
    }
    if (r->content_length <= limit) return 0;
    r->error = row;
    return row;
}

void rearm_request_timer(quarn_req* r) {
    const int32_t ms = g_s3gw.params.request_timeout_ms > 0 ? g_s3gw.params.request_timeout_ms : 300000;
    mod_timer(&r->timer, static_cast<uint64_t>(ms));
}

void request_timer(qox_timer* t) {
    auto* r = static_cast<quarn_req*>(t->data);
    const uint64_t id = r->gw_req_id;
    qox_trace(kTrace, "[%.*s] request timed out", QUARN_REQ_TRACE_ID(r));
    send_error_response(r, (r->state_flags & QUARN_STATE_TRANSFER) ? S3_ERR_REQUEST_TIMEOUT : S3_ERR_GATEWAY_TIMEOUT);
    req_cancel_pending_quarn_op(r);
    complete_req(id);
}

namespace {

void abort_request(qox_fcgi_request* fr, bool closed, int err) {
    const uint64_t id = fr->context;
    quarn_req* r = get_req_by_gw_req_id(id);
    if (!r) {
        if (closed)
            qox_trace(kTrace, "Req gw_req_id=%" PRIu64 " aborted", id);
        else
            qox_trace(kTrace, "Req gw_req_id=%" PRIu64 " requested abort", id);
        return;
    }
    if (closed)
        qox_trace(kTrace, "[%.*s] error=%d", QUARN_REQ_TRACE_ID(r), err);
    else
        qox_trace(kTrace, "[%.*s] ", QUARN_REQ_TRACE_ID(r));
    r->state_flags |= QUARN_STATE_ERROR_OUT;
    r->task.state = GW_TASK_ABORTED;
    req_cancel_pending_quarn_op(r);
    // The done callback completes the request (and the FastCGI request)
    // before this returns: the responder may free it right after.
    r->task.done(&r->task, 0);
}

}  // namespace

void gateway_abort_requested(qox_fcgi_request* fr) { abort_request(fr, false, 0); }

void gateway_req_aborted(qox_fcgi_request* fr, int err) { abort_request(fr, true, err); }

void req_stdin_eof(qox_fcgi_stream* s) {
    const uint64_t id = s->owner ? s->owner->context : UINT64_MAX;
    qox_trace(kTrace, "gw_req_id=%" PRIu64, id);
    if (quarn_req* r = get_req_by_gw_req_id(id)) r->state_flags |= QUARN_STATE_BODY_IN;
}

void req_cancel_pending_quarn_op(quarn_req* r) {
    if (!r->pending_op) return;
    quarn_op_cancel(r->pending_op);
    r->pending_op = nullptr;
}

void complete_req(uint64_t gw_req_id) {
    auto it = g_s3gw.live.find(gw_req_id);
    if (it == g_s3gw.live.end()) return;
    quarn_req* r = it->second;
    r->task.state = GW_TASK_FINISHED;
    if (!(r->req_flags & QUARN_REQ_INTERNAL)) {
        g_s3gw.stats.pending--;
        if (!(r->state_flags & QUARN_STATE_ERROR_OUT) && r->task.type >= 0 && r->task.type < S3_GW_OP_TYPES) {
            const uint64_t now = get_abs_time_us();
            s3_gw_request_latency(&g_s3gw.stats, r->task.type, now > r->start_time_us ? now - r->start_time_us : 0);
        }
    }
    g_s3gw.live.erase(it);
    // Headers still held when the request ends without an error (a read
    // that brought no bytes) go out now: the request is answered.
    if (!(r->state_flags & QUARN_STATE_ERROR_OUT)) send_held_headers(r);
    gateway_complete_request(r);
}

void gateway_complete_request(quarn_req* r) {
    qox_fcgi_request* fr = r->fcgi_req;
    for (const std::string& name : r->parts_intents) s3_gw_roll_forward_soon(name);
    clean_quarn_request(r);
    if (fr) qox_fcgi_complete_request(fr, 0);
    delete r;
}

void clean_quarn_request(quarn_req* r) {
    // Buffers the responder still holds are released by their own
    // callbacks; only those it has handed back are freed here.
    gw_buf_detach_all(r);
    drop_held_headers(r);
    release_put_state(r);
    del_timer_sync(&r->timer);
    r->access_key_id.reset();
    r->signature.reset();
    r->amz_headers.clear();
    r->query_params.clear();
    r->bucket_list.clear();
    OPENSSL_cleanse(&r->user_info, sizeof(r->user_info));
}

void send_error_response(quarn_req* r, int row) {
    // A storage failure answered as "internal": an unavailable server or a
    // full storage says so, and the client knows to retry or to stop.
    if (row == S3_ERR_INTERNAL && r->storage_err) row = s3_storage_error_row(r->storage_err);
    r->error = row;
    const s3_error_row& e = s3_error_get(row);
    qox_trace(kTrace, "[%.*s] error status = %d", QUARN_REQ_TRACE_ID(r), e.status);
    qox_trace(kTrace, "[%.*s] error code = %s", QUARN_REQ_TRACE_ID(r), e.code);
    qox_trace(kTrace, "[%.*s] error message = %s", QUARN_REQ_TRACE_ID(r), e.message);
    // Roll-forward requests are not counted: their row types are not the
    // operation types.
    if (r->cur_task && !(r->req_flags & QUARN_REQ_INTERNAL)) {
        g_s3gw.stats.errors++;
        if (r->task.type >= 0 && r->task.type < S3_GW_OP_TYPES) g_s3gw.stats.op[r->task.type].errors++;
    }
    const bool headers_out = r->state_flags & QUARN_STATE_HEADERS_OUT;
    r->state_flags |= QUARN_STATE_ERROR_OUT;
    drop_held_headers(r);   // nothing of them was sent: the error takes their place
    if (headers_out || !r->fcgi_req) return;

    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    char date[64];
    s3_gw_http_date(date);
    s3_error_response_info info{};
    info.method = r->method ? r->method : quarn_req_param(r, "REQUEST_METHOD");
    info.date = date;
    const uint64_t now = get_abs_time_us();
    info.req_time_micros = now > r->start_time_us ? static_cast<int>(now - r->start_time_us) : 0;
    info.with_version_id = r->req_flags & QUARN_REQ_VERSION_HDR;
    info.version_id = r->item.version_id;
    if (!r->error_headers.empty()) info.extra_headers = r->error_headers.c_str();
    const long n = s3_render_error_response(&w, row, info);
    if (n < 0) qox_fatal("Unable allocate memory");
    if (!info.method || strcmp(info.method, "HEAD") != 0) g_s3gw.stats.fcgi_bytes_written += static_cast<uint64_t>(n);
    if (qox_fcgi_flush_writer(r->fcgi_req, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
}

int storage_failure(quarn_req* r, int32_t err) {
    if (err > 0) r->storage_err = static_cast<uint32_t>(err);
    return S3_ERR_INTERNAL;
}

void hold_response_headers(quarn_req* r, qox_fcgi_writer* w, int rc) {
    if (rc) qox_alloc_failed();
    drop_held_headers(r);
    r->held_headers = w->buf;
    w->buf = nullptr;
}

void send_held_headers(quarn_req* r) {
    if (!r->held_headers) return;
    qox_fcgi_writer w{r->held_headers};
    r->held_headers = nullptr;
    if (!r->fcgi_req) {
        qox_fcgi_destroy_writer(&w);
        return;
    }
    flush_response(r, &w, 0);
}

void flush_response(quarn_req* r, qox_fcgi_writer* w, int rc) {
    if (rc) qox_alloc_failed();
    g_s3gw.stats.fcgi_bytes_written += w->buf ? w->buf->done : 0;
    if (qox_fcgi_flush_writer(r->fcgi_req, 1, w) != 0) qox_fcgi_destroy_writer(w);
    r->state_flags |= QUARN_STATE_HEADERS_OUT;
}

int send_common_response_headers(quarn_req* r, qox_fcgi_writer* w) {
    char date[64];
    s3_gw_http_date(date);
    const uint64_t now = get_abs_time_us();
    const int micros = now > r->start_time_us ? static_cast<int>(now - r->start_time_us) : 0;
    return qox_fcgi_puts(w, "Date: %s\r\nx-amz-req-time-micros: %d\r\n", date, micros);
}
