// Browser POST upload (see s3_post_object.h).
#include "s3_post_object.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qox/base.h"
#include "qox/log.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_acl_req.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_list_objects.h"
#include "s3_object_meta.h"
#include "s3_post_form.h"
#include "s3_post_policy.h"
#include "s3_parse.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"

namespace {

constexpr uint32_t kRecvUnit = 65536;

// A step that answers its own row.
void fail(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
}

quarn_req* req_of_op(quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

const std::string* form_value(const quarn_req* r, const char* name) {
    auto it = r->form.fields.find(name);
    return it == r->form.fields.end() ? nullptr : &it->second.value;
}

// Hand a data buffer back to a put that must not complete.
void drop_buffer(quarn_op* op, quarn_op_buf* b) {
    quarn_op_cancel(op);
    b->io.size = 0;
    b->flags &= ~1u;
    b->done(b);
}

// Buffers lent once every body byte was asked for go back empty once the
// file's last buffer has gone to the put (or the put was cancelled).
void release_parked(quarn_req* r) {
    std::vector<quarn_op_buf*> parked;
    parked.swap(r->parked);
    for (quarn_op_buf* b : parked) {
        b->io.size = 0;
        b->done(b);
    }
}

// The file's end: its ETag, and the ETag and size patched into the record
// the put will create (and into object_info, from which a restart rebuilds
// the blob). A Content-MD5 header of the request covers the whole form, not
// the file, so it is not checked here.
void finish_post_object(quarn_req* r, quarn_op* op) {
    uint8_t md5[16];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(r->md5_ctx, md5, &n) != 1 || n != 16) qox_fatal("MD5 final failed");
    char etag[S3_ETAG_SIZE];
    md5_to_etag(md5, etag);
    memcpy(r->object_info.meta.etag, etag, S3_ETAG_SIZE);
    qox_trace(7, "[%.*s] etag=%s", QUARN_REQ_TRACE_ID(r), etag);
    const quarn_put_args* p = &op->args->put;
    if (p->name_data.len < S3_OBJECT_META_SIZE) qox_bug("put without its object record");
    uint8_t* rec = op->payload + p->name_data.off;
    memcpy(rec + S3_OBJ_OFF_ETAG, r->object_info.meta.etag, S3_OBJECT_ETAG_FIELD - 1);
    qox_put_le64(rec + S3_OBJ_OFF_SIZE, r->object_info.meta.size);
}

// `n` new body bytes are at the start of the buffer (room for `cap`):
// the held-back bytes go in front, the delimiter is searched, and the file
// bytes go to the put. `final`: no body byte follows these. False when
// every byte was held back and more body follows (the buffer is not handed
// back; the caller fills it on).
bool hand_over(quarn_req* r, quarn_op* op, quarn_op_buf* b, size_t n, size_t cap, bool final) {
    const uint64_t id = r->gw_req_id;
    const size_t size = post_delim_scan_buffer(&r->delim_scan, b->data, n, cap);
    const bool found = r->delim_scan.end_found;
    if (size == 0 && !found && !final) return false;
    // With the delimiter in the body, the file fits within the put's bound:
    // more file bytes mean that no delimiter can follow.
    if (!found && (final || r->object_info.meta.size + size > r->item.size)) {
        qox_trace(7, "[%.*s] no closing delimiter", QUARN_REQ_TRACE_ID(r));
        r->error = S3_ROW_MALFORMED_POST;
        r->state_flags |= QUARN_STATE_BODY_IN;
        drop_buffer(op, b);
        if ((r = get_req_by_gw_req_id(id))) release_parked(r);
        return true;
    }
    if (size && EVP_DigestUpdate(r->md5_ctx, b->data, size) != 1) qox_fatal("MD5 update failed");
    b->io.off = r->object_info.meta.size;
    b->io.size = static_cast<uint32_t>(size);
    r->object_info.meta.size += size;
    qox_trace(7, "[%.*s] b->io.size=%u,b->io.off=%" PRIu64, QUARN_REQ_TRACE_ID(r), b->io.size, b->io.off);
    if (found) {
        qox_trace(7, "[%.*s] Found end boundary", QUARN_REQ_TRACE_ID(r));
        b->flags |= 1;
        finish_post_object(r, op);
    } else {
        b->flags &= ~1u;
    }
    b->done(b);
    if (found && (r = get_req_by_gw_req_id(id))) release_parked(r);
    return true;
}

// A body receive into one of the put's data buffers has ended.
void write_post_object_stdin_ready(quarn_req* r, gw_buf* g) {
    gw_fcgi_io_end_receive(r, g);
    if (g->body_end < r->body_requested) r->state_flags |= QUARN_STATE_TRANSFER;
    quarn_op_buf* b = g->io;
    g->io = nullptr;
    const uint64_t end = g->body_end;
    const uint64_t want = end - b->io.off;
    const uint32_t got = g->fb.done;
    const size_t cap = g->fb.capacity + S3_POST_DELIM_RESERVE;
    gw_buf_release(g);
    quarn_op* op = quarn_op_from_buff(b);
    if (r->delim_scan.end_found) {
        // The file ended in an earlier buffer: these bytes are dropped.
        b->io.size = 0;
        b->done(b);
        return;
    }
    if (got < want) {
        qox_trace(7, "[%.*s] body ended at %" PRIu64 " of %" PRIu64 " bytes", QUARN_REQ_TRACE_ID(r), b->io.off + got,
                  r->content_length);
        const uint64_t id = r->gw_req_id;
        r->error = S3_ERR_BAD_REQUEST;
        r->state_flags |= QUARN_STATE_BODY_IN;
        drop_buffer(op, b);
        if ((r = get_req_by_gw_req_id(id))) release_parked(r);
        return;
    }
    const bool final = end == r->content_length;
    if (final) r->state_flags |= QUARN_STATE_BODY_IN;
    // A full receive holds at least 64 KiB, more than can be held back.
    if (!hand_over(r, op, b, got, cap, final)) qox_bug("post buffer of %u bytes held back whole", got);
}

}  // namespace

// ---- steps -------------------------------------------------------------------------

int process_multipart_boundary(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (int rc = get_multipart_boundary(quarn_req_param(r, "CONTENT_TYPE"), &r->boundary)) {
        fail(task, rc);
        return 0;
    }
    qox_trace(7, "[%.*s] boundary=%s", QUARN_REQ_TRACE_ID(r), r->boundary.c_str());
    task->done(task, 0);
    return 0;
}

namespace {

void form_data_ready(quarn_req* r, gw_buf* g) {
    gw_fcgi_io_end_receive(r, g);
    gateway_task* task = &r->task;
    r->form_rest = g;   // stays on lent_bufs: the request's cleanup frees it
    const uint32_t got = g->fb.done;
    // The form is not traced: it carries the policy's signature.
    qox_trace(7, "[%.*s] form-data of %u bytes", QUARN_REQ_TRACE_ID(r), got);
    if (got < kRecvUnit && got < r->content_length) {
        qox_trace(7, "[%.*s] body ended at %u of %" PRIu64 " bytes", QUARN_REQ_TRACE_ID(r), got, r->content_length);
        r->state_flags |= QUARN_STATE_BODY_IN;
        return fail(task, S3_ERR_BAD_REQUEST);
    }
    size_t consumed = 0;
    std::string key;
    const int rc = parse_multipart_form_data(r->boundary, g->fb.data, got, *r->bucket, &r->form, &key, &consumed);
    if (rc) return fail(task, rc);
    r->key = std::move(key);
    r->body_requested = 0;
    r->content_length -= consumed;
    r->form_rest_pos = static_cast<uint32_t>(consumed);
    r->form_rest_len = got;
    post_delim_scan_init(&r->delim_scan, r->boundary);
    task->done(task, 0);
}

}  // namespace

int read_form_data(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->content_length == 0) {
        fail(task, S3_ROW_MISSING_REQUEST_BODY);
        return 0;
    }
    gw_buf* g = gw_buf_alloc(r, kRecvUnit, nullptr, form_data_ready);
    if (gw_fcgi_io_start_receive(r, g) != 0) {
        gw_buf_release(g);
        fail(task, S3_ERR_INTERNAL);
    }
    return 0;
}

int get_post_auth_info(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Only the form authenticates a browser POST.
    r->access_key_id.reset();
    r->signature.reset();
    post_auth a;
    if (int rc = get_post_auth_params(r->form, &a)) {
        fail(task, rc);
        return 0;
    }
    r->post_policy = a.policy;
    r->access_key_id = std::move(a.access_key_id);
    r->signature = std::move(a.signature);
    task->done(task, 0);
    return 0;
}

int authenticate_and_validate_policy(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!r->access_key_id || !r->signature || !r->post_policy) {
        task->done(task, 0);
        return 0;
    }
    const char* secret = r->user_info.secret_key;
    int rc = post_object_authenticate(secret, strnlen(secret, sizeof r->user_info.secret_key), *r->post_policy,
                                      *r->signature);
    if (rc == 0) rc = validate_post_policy(&r->form, *r->post_policy, r->content_length, time(nullptr), r->req_id);
    if (rc) {
        fail(task, rc);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int prepare_for_post_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->state_flags & QUARN_STATE_RETRY_PUT) {
        task->done(task, 0);
        return 0;
    }
    if (int row = check_key_storable(*r->key)) {
        fail(task, row);
        return 0;
    }
    release_acl_container(&r->object_acl);
    const std::string* acl = form_value(r, "acl");
    s3_acl_req a;
    a.post_acl = acl ? acl->c_str() : nullptr;
    a.key = r->key ? r->key->c_str() : nullptr;
    a.content_length = r->content_length;
    a.req_id = r->req_id;
    if (get_acl_container_for_post_request(&a, &r->object_acl, r->bucket_info.owner_id_text, requester_id(r)) != 0) {
        fail(task, a.s3_err ? a.s3_err : S3_ERR_INTERNAL);
        return 0;
    }
    r->post_lines.clear();
    post_form_meta_lines(r->form, &r->post_lines);
    for (const auto& [name, value] : r->post_lines)
        if (name.compare(0, 11, "x-amz-meta-") == 0)
            qox_trace(7, "[%.*s] User meta: key = %s value = %s", QUARN_REQ_TRACE_ID(r), name.c_str(), value.c_str());
    r->put_lines = &r->post_lines;
    if (!r->md5_ctx) r->md5_ctx = EVP_MD_CTX_new();
    if (!r->md5_ctx || EVP_DigestInit_ex(r->md5_ctx, EVP_md5(), nullptr) != 1) qox_alloc_failed();
    task->done(task, 0);
    return 0;
}

int post_object_size_bound(const quarn_req* r, uint64_t* bound) {
    const uint64_t delim = r->boundary.size() + 2;
    if (r->content_length < delim) return S3_ROW_MALFORMED_POST;
    *bound = r->content_length - delim > 0 ? r->content_length - delim : 1;
    return 0;
}

void write_buff_for_post_object_cb(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = req_of_op(op);
    if (!r || r->task.state != GW_TASK_RUNNING) return drop_buffer(op, b);
    if (b->io.size < kRecvUnit + S3_POST_DELIM_RESERVE) qox_bug("put data buffer of %u bytes", b->io.size);
    if (r->delim_scan.end_found) {
        b->io.size = 0;
        b->flags |= 1;
        b->done(b);
        return;
    }
    if (r->form_rest) {
        // The file bytes that came with the form (they always fit: the form
        // receive is one unit).
        const uint32_t n = r->form_rest_len - r->form_rest_pos;
        memcpy(b->data, r->form_rest->fb.data + r->form_rest_pos, n);
        gw_buf_release(r->form_rest);
        r->form_rest = nullptr;
        r->body_requested += n;
        if (hand_over(r, op, b, n, b->io.size, r->body_requested >= r->content_length)) return;
        // Held back whole: the buffer goes on with the next body bytes.
    }
    if (r->body_requested >= r->content_length) {
        b->io.size = 0;
        b->flags |= 1;
        r->parked.push_back(b);
        return;
    }
    const uint32_t cap = (b->io.size - S3_POST_DELIM_RESERVE) / kRecvUnit * kRecvUnit;
    const uint64_t left = r->content_length - r->body_requested;
    const uint64_t want = left < cap ? left : cap;
    b->io.off = r->body_requested;
    b->io.size = cap;
    b->flags &= ~1u;
    gw_buf* g = gw_buf_alloc(r, 0, b, write_post_object_stdin_ready);
    g->body_end = r->body_requested + want;
    r->body_requested += want;
    if (gw_fcgi_io_start_receive(r, g) != 0) {
        qox_trace(7, "[%.*s] body receive refused", QUARN_REQ_TRACE_ID(r));
        quarn_op_cancel(op);
        if (!r->error) r->error = S3_ERR_INTERNAL;
        gw_buf_release(g);
    }
}

// ---- answer ------------------------------------------------------------------------

namespace {

void percent_encode(std::string* out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    *out += '%';
    *out += hex[c >> 4];
    *out += hex[c & 15];
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string post_redirect_location(const std::string& url, const std::string& bucket, const std::string& key,
                                   const char* etag) {
    std::string out;
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            percent_encode(&out, c);
        else
            out += static_cast<char>(c);
    }
    out += url.find('?') == std::string::npos ? '?' : '&';
    out += "bucket=";
    for (unsigned char c : bucket) unreserved(c) ? void(out += static_cast<char>(c)) : percent_encode(&out, c);
    out += "&key=";
    for (unsigned char c : key) unreserved(c) ? void(out += static_cast<char>(c)) : percent_encode(&out, c);
    out += "&etag=%22";
    out += etag;
    out += "%22";
    return out;
}

int send_post_object_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* etag = r->object_info.meta.etag;
    std::string head;
    std::string doc;
    const std::string* redirect = form_value(r, "success_action_redirect");
    if (!redirect) redirect = form_value(r, "redirect");
    const std::string* status = form_value(r, "success_action_status");
    if (redirect) {
        head = "Status: 303 Redirect\r\nLocation: " + post_redirect_location(*redirect, *r->bucket, *r->key, etag) +
               "\r\n";
    } else if (status && *status == "201") {
        head = "Status: 201 Created\r\n";
        const char* server = quarn_req_param(r, "SERVER_NAME");
        std::string key;
        xml_escape_append(&key, *r->key);
        doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PostResponse><Location>http://" + *r->bucket + ".";
        xml_escape_append(&doc, server ? server : "");
        doc += "/" + key + "</Location><Bucket>" + *r->bucket + "</Bucket><Key>" + key + "</Key><ETag>\"" + etag +
               "\"</ETag></PostResponse>";
    } else {
        head = status && *status == "200" ? "Status: 200 OK\r\n" : "Status: 204 No Content\r\n";
        head += std::string("Etag: \"") + etag + "\"\r\n";
    }
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(head.size() + doc.size() + 256)) != 0)
        qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_write(&w, head.data(), head.size());
    rc |= send_common_response_headers(r, &w);
    if (r->bucket_info.versioning == S3_VERSIONING_ENABLED)
        rc |= qox_fcgi_puts(&w, "x-amz-version-id: %s\r\n", r->object_info.version_id);
    rc |= qox_fcgi_puts(&w, "\r\n");
    if (!doc.empty()) rc |= qox_fcgi_write(&w, doc.data(), doc.size());
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}
