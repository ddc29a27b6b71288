// GET and HEAD Object (see s3_get_object.h).
#include "s3_get_object.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/evp.h>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_bucket_query.h"
#include "s3_conditions.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_gw_stats.h"
#include "s3_item.h"
#include "s3_object_meta.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"

namespace {

constexpr int kTrace = 8;
constexpr uint32_t kLatestEntries = 2;
constexpr uint32_t kHeldCopyMax = 0x8000;   // read buffers copied while the response is held

quarn_req* req_of(const quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

// The step ends the request with `row`.
int fail_step(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
    return 0;
}

// A hook found something the request cannot go on with: answer `row` now.
void end_request(quarn_req* r, int row) {
    const uint64_t id = r->gw_req_id;
    r->task.state = GW_TASK_FINISHED;
    send_error_response(r, row);
    complete_req(id);
}

// Read the record, the header lines and (unless a delete marker) the ACL
// of a metadata blob into the request. False when the blob is damaged.
bool take_object_blob(quarn_req* r, const uint8_t* blob, uint32_t len) {
    r->meta_entries.clear();
    release_acl_container(&r->object_acl);
    init_acl_container(&r->object_acl);
    return read_object_blob(blob, len, &r->object_info, &r->meta_entries, &r->object_acl) == 0;
}

// The version id of a listed name: 0 for the null version, else the 16
// hexadecimal digits after the key and its NUL. False when they do not read.
bool version_of_entry(const quarn_req* r, const char* name, uint32_t len, uint32_t rec_flags, uint64_t* out) {
    std::string_view key;
    if (!split_object_name(name, len, r->item.dir_len, rec_flags, &key, out)) return false;
    if (r->object_info.meta.flags & S3_OBJ_NULL_VERSION) *out = 0;
    return true;
}

void reset_lookup(quarn_req* r) {
    // Its header, name and record bytes are read only once `found` says a
    // listed entry was copied into them: they are not zeroed (5 KiB a GET).
    latest_lookup& l = r->latest;
    l.name_len = l.blob_len = 0;
    l.ctime_us = 0;
    l.seen = 0;
    l.found = l.no_match = l.damaged = false;
    r->req_flags &= static_cast<uint8_t>(~(QUARN_REQ_VERSION_HDR | QUARN_REQ_PARTIAL));
}

// The response-* query parameters that override stored headers, in the
// order they are sent.
constexpr const char* kOverrides[] = {"response-content-type",        "response-content-language",
                                      "response-expires",             "response-cache-control",
                                      "response-content-disposition", "response-content-encoding"};
constexpr size_t kOverridePrefix = 9;   // "response-"

// A header name as it may appear on a response line: an HTTP token.
bool header_name_ok(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

// The If-* conditions against the object read; on a 304 the answer
// carries the validators a 200 would (HTTP caches revalidate with them).
bool conditions_fail(quarn_req* r) {
    if (process_if_request_headers(r, r->object_info.meta.mtime, r->object_info.meta.etag) == 0) return false;
    if (r->error == S3_ERR_NOT_MODIFIED) r->error_headers = object_validator_lines(r->object_info.meta);
    return true;
}

bool md5_active(const quarn_req* r) {
    return (g_s3gw.params.flags & S3_GW_VALIDATE_MD5) && !(r->req_flags & QUARN_REQ_PARTIAL);
}

// The responder has sent a data buffer: it goes back to the read op.
void stdout_ready(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_send(r, b);
    gw_buf_release(b);
}

// Hand a read buffer back unsent.
void return_unsent(quarn_op_buf* b) {
    b->io.size = 0;
    b->flags &= ~1u;
    b->done(b);
}

}  // namespace

bool entry_matches_key(const uint8_t* name, uint32_t name_len, uint32_t rec_flags, uint32_t prefix_len,
                       const std::string& key) {
    const size_t extra = (rec_flags & QUARN_NAME_VERSIONED) ? S3_VERSION_SUFFIX_LEN : 0;
    if (name_len < prefix_len || name_len - prefix_len != key.size() + extra) return false;
    if (memcmp(name + prefix_len, key.data(), key.size()) != 0) return false;
    return extra == 0 || name[prefix_len + key.size()] == 0;
}

void set_item_parent_check(const quarn_req* r, quarn_item* it) {
    qox_put_le64(it->parent_version, r->bucket_instance_version[0]);
    qox_put_le64(it->parent_version + 8, r->bucket_instance_version[1]);
    it->item_flags |= QUARN_ITEM_CHK_PARENT;
}

std::string object_validator_lines(const s3_object_meta& m) {
    char when[64];
    struct tm tm = {};
    const time_t t = static_cast<time_t>(m.mtime);
    gmtime_r(&t, &tm);
    strftime(when, sizeof(when), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    char line[160];
    snprintf(line, sizeof line, "Last-Modified: %s\r\nEtag: \"%.*s\"\r\n", when,
             static_cast<int>(sizeof(m.etag)), m.etag);
    return line;
}

// ---- lookup ----------------------------------------------------------------------------------

namespace {

// The listing of at most two entries with the item's name as prefix.
void submit_latest_listing(gateway_task* task, void (*hook)(quarn_op*)) {
    quarn_req* r = task_req(task);
    const quarn_item* it = &r->item;
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = gateway_quarn_op_complete;
    memcpy(op->payload, it->name, it->name_len);
    quarn_rddir_args* a = &op->args->rddir;
    a->marker = {0, it->dir_len, 0};
    a->prefix = {0, it->name_len};
    a->max_items = kLatestEntries;
    a->flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_DATA | QUARN_RDDIR_CHK_DIR;
    memcpy(a->dir_ver, it->parent_version, sizeof(a->dir_ver));
    a->page_cb = accept_objects_for_query_object;
    task->op_hook = hook;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

}  // namespace

int query_key_latest(gateway_task* task, void (*hook)(quarn_op*)) {
    quarn_req* r = task_req(task);
    reset_lookup(r);
    quarn_item* it = &r->item;
    if (const int row = make_object_name(it, *r->bucket, *r->key, 0)) return fail_step(task, row);
    it->version_id = 0;
    set_item_parent_check(r, it);
    submit_latest_listing(task, hook);
    return 0;
}

int query_latest_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* vid = quarn_req_query(r, "versionId");
    if (!vid) return query_key_latest(task, query_latest_object_done);
    reset_lookup(r);
    quarn_item* it = &r->item;
    uint64_t version = 0;
    if (parse_version_id(vid, &version) != 0) return fail_step(task, S3_ERR_INVALID_VERSION_ID);
    if (const int row = make_object_name(it, *r->bucket, *r->key, version)) return fail_step(task, row);
    it->version_id = version;
    set_item_parent_check(r, it);
    task->op_hook = query_object_done;
    query_quarn_item(r, it, gateway_quarn_op_complete);
    return 0;
}

void accept_objects_for_query_object(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = req_of(op);
    if (!r) {
        b->done(b);
        return;
    }
    const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
    qox_trace(kTrace, "[%.*s] %u entries", QUARN_REQ_TRACE_ID(r), b->io.size);
    const uint32_t prefix_len = r->item.dir_len;
    for (uint32_t i = 0; i < b->io.size; i++) {
        latest_lookup& l = r->latest;
        if (l.seen >= kLatestEntries || l.no_match) break;   // more than asked for: not looked at
        const uint8_t* e = items + QRD_ITEM_SIZE * i;
        const uint32_t noff = qox_get_le32(e + QRD_ITEM_OFF_NAME_OFF), nlen = qox_get_le32(e + QRD_ITEM_OFF_NAME_LEN);
        const uint32_t doff = qox_get_le32(e + QRD_ITEM_OFF_DATA_OFF), dlen = qox_get_le32(e + QRD_ITEM_OFF_DATA_LEN);
        const uint32_t rflags = qox_get_le32(e + QREC_OFF_FLAGS);
        const uint8_t* name = b->data + noff;
        qox_trace(kTrace, "[%.*s] %s->name=%.*s", QUARN_REQ_TRACE_ID(r), l.seen == 0 ? "e_first" : "e_second",
                  static_cast<int>(nlen), reinterpret_cast<const char*>(name));
        l.seen++;
        if (!entry_matches_key(name, nlen, rflags, prefix_len, *r->key)) {
            // The first entry decides whether the key exists; a second one
            // that is another key is not a version of it.
            if (l.seen == 1) l.no_match = true;
            continue;
        }
        if (nlen > sizeof(l.name) || dlen > sizeof(l.blob) || dlen < S3_OBJECT_META_SIZE) {
            l.damaged = true;
            continue;
        }
        const uint64_t ctime = qox_get_le64(b->data + doff + S3_OBJ_OFF_CTIME);
        if (l.found && ctime < l.ctime_us) continue;   // a tie takes the second
        l.found = true;
        l.ctime_us = ctime;
        memcpy(l.hdr, e, QUARN_REC_HDR_SIZE);
        memcpy(l.name, name, nlen);
        l.name_len = nlen;
        memcpy(l.blob, b->data + doff, dlen);
        l.blob_len = dlen;
    }
    b->done(b);
}

void query_latest_object_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (!r) return;
    latest_lookup& l = r->latest;
    if (r->error != S3_ERR_NONE && r->error != S3_ERR_MISSING_CONTENT_LENGTH &&
        r->error != S3_ERR_MISSING_SECURITY_HEADER)
        return end_request(r, r->error);
    if (l.no_match || (!l.found && !l.damaged)) return end_request(r, S3_ERR_NO_SUCH_KEY);
    if (l.damaged) {
        qox_log(1, "[%.*s] a listed record of %s does not read", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        return end_request(r, S3_ERR_INTERNAL);
    }
    quarn_item* it = &r->item;
    memcpy(it->name_hdr, l.hdr, QUARN_REC_HDR_SIZE);
    memcpy(it->name, l.name, l.name_len);
    it->name_len = static_cast<uint16_t>(l.name_len);
    it->epoch = qox_get_le64(l.hdr + QREC_OFF_EPOCH);
    const uint32_t rflags = qox_get_le32(l.hdr + QREC_OFF_FLAGS);
    it->name_flags = rflags;
    if (!take_object_blob(r, l.blob, l.blob_len) ||
        !version_of_entry(r, l.name, l.name_len, rflags, &it->version_id)) {
        qox_log(1, "[%.*s] object record of %.*s does not read", QUARN_REQ_TRACE_ID(r), static_cast<int>(l.name_len),
                l.name);
        return end_request(r, S3_ERR_INTERNAL);
    }
}

void query_object_done(quarn_op* op) {
    quarn_req* r = req_of(op);
    if (!r) return;
    quarn_item* it = &r->item;
    const quarn_query_args* q = &op->args->query;
    memcpy(it->name_hdr, q->record, QUARN_REC_HDR_SIZE);
    it->epoch = qox_get_le64(q->record + QREC_OFF_EPOCH);
    it->name_flags = qox_get_le32(q->record + QREC_OFF_FLAGS);
    const quarn_blob d = q->name_data;
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        !take_object_blob(r, op->reply + d.off, d.len)) {
        qox_log(1, "[%.*s] object record of %s does not read", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        return end_request(r, S3_ERR_INTERNAL);
    }
}

// ---- checks ----------------------------------------------------------------------------------

int refuse_anonymous_overrides(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!r->access_key_id && !r->signature) {
        // Only a signed request (header or presigned URL) may change what a
        // response says of its object: an anonymous link to a public object
        // could otherwise serve its bytes as a page of the cluster's origin.
        for (const auto& [name, value] : r->query_params)
            if (name.compare(0, kOverridePrefix, "response-") == 0) return fail_step(task, S3_ERR_ANONYMOUS_OVERRIDES);
    }
    task->done(task, 0);
    return 0;
}

int check_delete_marker(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!(r->object_info.meta.flags & S3_OBJ_DELETE_MARKER)) {
        task->done(task, 0);
        return 0;
    }
    r->req_flags |= QUARN_REQ_VERSION_HDR;
    return fail_step(task, quarn_req_query(r, "versionId") ? S3_ERR_METHOD_NOT_ALLOWED : S3_ERR_NO_SUCH_KEY);
}

int validate_get_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (validate_action(&r->object_acl, r->object_info.owner_hex, requester_id(r), S3_PERM_READ) != 0)
        return fail_step(task, S3_ERR_ACCESS_DENIED);
    task->done(task, 0);
    return 0;
}

int check_and_process_range_header(gateway_task* task) {
    quarn_req* r = task_req(task);
    const uint64_t size = r->object_info.meta.size;
    int64_t first = 0, last = 0;
    const int range = parse_range_header(quarn_req_param(r, "HTTP_RANGE"), &first, &last, size);
    if (range < 0) {
        // The conditions answer before the range does (a 304 or 412 is
        // what the client asked first).
        if (conditions_fail(r)) return fail_step(task, r->error);
        char line[64];
        snprintf(line, sizeof line, "Content-Range: bytes */%" PRIu64 "\r\n", size);
        r->error_headers = line;
        return fail_step(task, S3_ERR_INVALID_RANGE);
    }
    if (range == 1) {
        r->req_flags |= QUARN_REQ_PARTIAL;
        r->range_start = first;
        r->range_end = last;
    } else {
        r->range_start = 0;
        r->range_end = static_cast<int64_t>(size) - 1;
    }
    task->done(task, 0);
    return 0;
}

// ---- headers ---------------------------------------------------------------------------------

int print_version_id_header(quarn_req* r, qox_fcgi_writer* w) {
    if (r->bucket_info.versioning == 0) return 0;
    if (r->item.version_id == 0) return qox_fcgi_puts(w, "x-amz-version-id: null\r\n");
    return qox_fcgi_puts(w, "x-amz-version-id: %016" PRIX64 "\r\n", r->item.version_id);
}

int print_object_header(qox_fcgi_writer* w, const char* name, const char* value) {
    std::string words;
    if (!mime_header_value(value, &words)) return qox_fcgi_puts(w, "%s: %s\r\n", name, value);
    return qox_fcgi_puts(w, "%s: %s\r\n", name, words.c_str());
}

namespace {

// True when a response-* parameter of the request names the stored header
// `name` (header names compare without regard to case): the override is
// sent in its place, so the response carries one line of that name.
bool overridden_header(quarn_req* r, const char* name) {
    for (const char* o : kOverrides)
        if (strcasecmp(name, o + kOverridePrefix) == 0) return quarn_req_query(r, o) != nullptr;
    return false;
}

}  // namespace

int process_overriden_header(quarn_req* r, qox_fcgi_writer* w) {
    int rc = 0;
    for (const char* name : kOverrides) {
        const char* v = quarn_req_query(r, name);
        if (v) rc |= print_object_header(w, name + kOverridePrefix, v);
    }
    return rc;
}

int object_send_headers_for_get_and_head(quarn_req* r, qox_fcgi_writer* w) {
    int rc = print_version_id_header(r, w);
    rc |= qox_fcgi_puts(w, "%s", object_validator_lines(r->object_info.meta).c_str());
    for (const auto& [name, value] : r->meta_entries) {
        // A stored name that is no header name is not sent (it could only
        // come from a damaged record).
        if (!header_name_ok(name.c_str()) || overridden_header(r, name.c_str())) continue;
        rc |= print_object_header(w, name.c_str(), value.c_str());
    }
    rc |= process_overriden_header(r, w);
    return rc;
}

int send_get_object_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (conditions_fail(r)) {
        task->done(task, 1);
        return 0;
    }
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = 0;
    if (r->req_flags & QUARN_REQ_PARTIAL) {
        rc |= qox_fcgi_puts(&w,
                            "Status: 206 Partial Content\r\naccept-ranges: bytes\r\n"
                            "content-range: bytes %" PRId64 "-%" PRId64 "/%" PRIu64 "\r\n",
                            r->range_start, r->range_end, r->object_info.meta.size);
    } else {
        rc |= qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    }
    rc |= object_send_headers_for_get_and_head(r, &w);
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Connection: close\r\nContent-Length: %" PRId64 "\r\n\r\n",
                        r->range_end - r->range_start + 1);
    // The headers wait for the body: a small object leaves in one write.
    if (r->fcgi_req) qox_fcgi_hold_output(r->fcgi_req, true);
    if (task->index + 1 < task->count && r->range_end >= r->range_start) {
        // A read follows (GET): the status line goes with its first bytes,
        // so a read that fails before any (its object server unreachable)
        // is answered with its error, not a 200 without a body.
        hold_response_headers(r, &w, rc);
    } else {
        flush_response(r, &w, rc);
    }
    task->done(task, 0);
    return 0;
}

// ---- data ------------------------------------------------------------------------------------

quarn_op* read_quarn_item(quarn_req* r, const quarn_item* it, void (*done)(quarn_op*), void (*buf_cb)(quarn_op_buf*)) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_READ);
    if (!op) qox_alloc_failed();
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = done;
    quarn_read_args* a = &op->args->read;
    memcpy(a->loc, it->name_hdr + QREC_OFF_LOC, sizeof(a->loc));
    a->offset = it->offset;
    a->length = it->size;
    a->buf_cb = buf_cb;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return op;
}

int read_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_gw_count_get(static_cast<uint64_t>(r->range_end - r->range_start + 1));
    if (r->object_info.meta.size == 0) {
        task->done(task, 0);
        return 0;
    }
    if (r->object_info.meta.flags & S3_OBJ_MULTIPART) return read_multipart_object(task);
    quarn_item* it = &r->item;
    it->offset = static_cast<uint64_t>(r->range_start);
    it->size = static_cast<uint64_t>(r->range_end - r->range_start + 1);
    if (md5_active(r)) {
        if (!r->md5_ctx) r->md5_ctx = EVP_MD_CTX_new();
        if (!r->md5_ctx || EVP_DigestInit_ex(r->md5_ctx, EVP_md5(), nullptr) != 1) qox_alloc_failed();
    }
    read_quarn_item(r, it, gateway_quarn_op_complete, read_buff_cb);
    return 0;
}

void read_buff_cb(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    g_s3gw.stats.storage_bytes_read += b->io.size;
    quarn_req* r = req_of(op);
    if (!r) {
        return_unsent(b);
        quarn_op_cancel(op);
        return;
    }
    if (md5_active(r) && r->md5_ctx) {
        EVP_DigestUpdate(r->md5_ctx, b->data, b->io.size);
        if (b->flags & 1) {
            uint8_t md[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            EVP_DigestFinal_ex(r->md5_ctx, md, &n);
            char calc[S3_ETAG_SIZE];
            md5_to_etag(md, calc);
            // A multipart object is checked part by part.
            const bool part = (r->object_info.meta.flags & S3_OBJ_MULTIPART) && r->cur_part != r->parts.end();
            const char* expected = part ? r->cur_part->second.etag : r->object_info.meta.etag;
            if (strncmp(calc, expected, S3_ETAG_SIZE) != 0) {
                if (part)
                    qox_log(0, "Etag mismatch on object part get: part_number=%d,  calculated=%.*s, expected=%.*s",
                            r->cur_part->first, 32, calc, 32, expected);
                else
                    qox_log(0, "Etag mismatch on object get: calculated=%.*s, expected=%.*s", 32, calc, 38, expected);
                // Headers still held (the whole body in this one buffer)
                // give way to the error. Headers already out stay: the last
                // bytes are withheld, so the body ends short of its
                // Content-Length and the client cannot take it for the
                // object.
                send_error_response(r, S3_ERR_INTERNAL);
                return_unsent(b);
                return;
            }
        }
    }
    qox_trace(7, "[%.*s] b->io.size=%u,b->io.off=%" PRIu64, QUARN_REQ_TRACE_ID(r), b->io.size, b->io.off);
    send_held_headers(r);
    if (r->fcgi_req && (r->fcgi_req->flags & REQUEST_FLAG_HOLD) && b->io.size > kHeldCopyMax) {
        // A large body streams: the read waits for its buffers to be sent.
        qox_fcgi_hold_output(r->fcgi_req, false);
    } else if (r->fcgi_req && (r->fcgi_req->flags & REQUEST_FLAG_HOLD)) {
        // The response is held (its headers wait): a short buffer is sent
        // from a copy and goes back to the read at once, so the read and
        // the request can end before anything is written, and the headers,
        // the body and the end records leave in one write.
        gw_buf* g = gw_buf_alloc(r, b->io.size, nullptr, stdout_ready);
        memcpy(g->fb.data, b->data, b->io.size);
        return_unsent(b);
        if (gw_fcgi_io_start_send(r, g) != 0) {
            gw_buf_release(g);
            req_cancel_pending_quarn_op(r);
        }
        return;
    }
    gw_buf* g = gw_buf_alloc(r, 0, b, stdout_ready);
    if (gw_fcgi_io_start_send(r, g) != 0) {
        gw_buf_release(g);
        req_cancel_pending_quarn_op(r);
    }
}

// ---- errors ----------------------------------------------------------------------------------

int32_t get_object_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    switch (err) {
    case QOX_ERR_NO_DIR:
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    case QOX_ERR_DIR_VERSION:
        if (step == query_latest_object) {
            rerun_from_bucket_query(task);
            return 0;
        }
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        return err;
    case QOX_ERR_NOT_FOUND:
        if (step == query_bucket)
            r->error = S3_ERR_NO_SUCH_BUCKET;
        else if (step == query_latest_object)
            r->error = quarn_req_query(r, "versionId") ? S3_ERR_NO_SUCH_VERSION : S3_ERR_NO_SUCH_KEY;
        return err;
    default:
        return err;
    }
}
