// The ACL operations (see s3_acl_ops.h).
#include "s3_acl_ops.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_admin.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_get_object.h"
#include "s3_grants.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_object_meta.h"
#include "s3_xml.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "quarn_api_msg.h"

namespace {

// Compared with `task.type`: they choose between the bucket's and the object's ACL, so they must
// match the types the tasks carry.
constexpr int kGetBucketAclType = 6;
constexpr int kPutObjectAclType = 15;
constexpr int kGetObjectAclType = 16;
constexpr uint32_t kRecvUnit = 65536;

// Any type other than the two object ones, including one added later, is treated as a bucket
// operation.
bool object_op(const quarn_req* r) { return r->task.type == kPutObjectAclType || r->task.type == kGetObjectAclType; }

// The ACL the operation works on, and its owner: the bucket's, or the
// looked-up object version's.
s3_acl* target_acl(quarn_req* r) { return object_op(r) ? &r->object_acl : &r->bucket_acl; }
// Goes by the same test as `target_acl`, so the ACL and the owner it is judged with come from the
// same side.
const char* current_owner(const quarn_req* r) {
    return object_op(r) ? r->object_info.owner_hex : r->bucket_info.owner_id_text;
}

// The result borrows the header map and the key text from the request and must not outlive it.
s3_acl_req acl_req_of(quarn_req* r) {
    s3_acl_req a;
    a.amz_headers = &r->amz_headers;
    a.subresource = r->sub_resource;
    a.key = object_op(r) && r->key ? r->key->c_str() : nullptr;
    a.content_length = r->content_length;
    a.req_id = r->req_id;
    return a;
}

// The ACL of the request's headers (the builders leave them whole, so a
// re-run of the chain reads them again).
int acl_from_headers(quarn_req* r, s3_acl* acl, s3_acl_req* a) {
    // For a bucket operation both owner arguments are the bucket's; for an object the second comes
    // from the object's own record and may differ.
    return get_acl_container(a, acl, r->bucket_info.owner_id_text, current_owner(r));
}

// `done` carries only the failure flag, so the row has to be in the request before the call.
void fail(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
}

// Ends the step that `read_acl_doc` left open. The body is parsed into a tree here, and the
// receive buffer goes back before the result is looked at, so both outcomes release it.
void acl_buffer_ready(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_receive(r, b);
    qox_trace(7, "[%.*s] fcgi_buf->done=%d,fcgi_buf->data=%.*s", QUARN_REQ_TRACE_ID(r), static_cast<int>(b->fb.done),
              static_cast<int>(b->fb.done), reinterpret_cast<const char*>(b->fb.data));
    xmlDocPtr doc = nullptr;
    const int rc = s3_xml_parse_request(reinterpret_cast<const char*>(b->fb.data), b->fb.done, &doc);
    gw_buf_release(b);
    // Set for a malformed document too: the body has been taken in either way.
    r->state_flags |= QUARN_STATE_BODY_IN;
    if (rc != S3_XML_OK) {
        r->error = S3_ACL_ROW_MALFORMED_ACL;
        r->task.done(&r->task, 1);
        return;
    }
    // The request owns the tree from here on. `acl_body_read` tells the later steps, and a re-run
    // of the chain, that it is present.
    r->acl_doc.reset(doc);
    r->acl_body_read = true;
    r->task.done(&r->task, 0);
}

// Marking the task finished makes lookup completions still on their way leave the request alone.
// The id is copied first, so nothing is read from `r` once the response has been sent.
void answer(quarn_req* r, int row) {
    const uint64_t id = r->gw_req_id;
    r->task.state = GW_TASK_FINISHED;
    send_error_response(r, row);
    complete_req(id);
}

void copy_name(s3_acl_grant* g, const char* email) {
    snprintf(g->name, sizeof(g->name), "%.*s", static_cast<int>(S3_ACL_NAME_MAX), email);
}

// Ends the listing step once. With three grants and one cached name, two lookups are pending; the
// completion that takes the count from 1 to 0 goes on. A count of 0 reached while the loop is
// still issuing does not, because the issued flag is not set yet.
void maybe_go_on(quarn_req* r) {
    if (r->acl_lookups_pending == 0 && r->acl_lookups_issued) {
        r->acl_lookups_issued = false;
        r->task.done(&r->task, 0);
    }
}

}  // namespace

int validate_get_bucket_acl(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* requester = r->access_key_id ? r->user_info.user_id : S3_ANONYMOUS_USER_ID;
    if (validate_action(&r->bucket_acl, r->bucket_info.owner_id_text, requester, S3_PERM_READ_ACP) != 0) {
        r->error = S3_ERR_ACCESS_DENIED;
        task->done(task, 1);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// The object's own ACL and owner decide; the bucket's are not consulted.
int validate_get_object_acl(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (validate_action(&r->object_acl, r->object_info.owner_hex, requester_id(r), S3_PERM_READ_ACP) != 0) {
        fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// Puts a display name on each grant before the document is printed: from the cache at once,
// otherwise through a lookup that `get_user_info_for_acl_listing_done` completes.
int get_users_info_for_acl_listing(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_acl* acl = target_acl(r);
    r->acl_lookups_pending = 0;
    r->acl_lookups_issued = false;
    const bool cache_on = g_s3gw.params.flags & S3_GW_USER_CACHE;
    s3_gw_cache* cache = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
        if (cache_on) {
            if (s3_gw_cache_node* n = s3_gw_cache_lookup(cache, g->id)) {
                copy_name(g, n->u.user_id.email);
                continue;
            }
        }
        auto* ctx = static_cast<s3_admin_ctx*>(qox_zalloc(sizeof(s3_admin_ctx)));
        if (!ctx) qox_alloc_failed();
        ctx->api = g_s3gw.api;
        // The context holds the request's id, not its pointer: the request may be gone when the
        // answer comes, and the completion then finds null.
        ctx->owner = r->gw_req_id;
        user_id_bin_to_hex(g->id, ctx->user_id);
        r->acl_lookups_pending++;
        g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
        lookup_s3_user_by_id(ctx, get_user_info_for_acl_listing_done);
    }
    // Set only after the loop. If no lookup was needed, the call below ends the step right away.
    r->acl_lookups_issued = true;
    maybe_go_on(r);
    return 0;
}

// Runs once for each lookup. The context is released on every path, also when the request no
// longer exists or was already answered by an earlier failure.
void get_user_info_for_acl_listing_done(s3_admin_ctx* ctx) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    const int32_t err = ctx->error;
    if (r && r->task.state == GW_TASK_RUNNING) {
        r->acl_lookups_pending--;
        if (err == 0) {
            uint8_t id[8];
            user_id_hex_to_bin(ctx->user_id, id);
            // The answer names a user, not a grant, so the grant is found again by the binary id.
            if (s3_acl_grant* g = acl_find_grant(target_acl(r), id)) copy_name(g, ctx->user.email);
            s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
            if (s3_gw_cache_node* n = new_user_id_cache_node(c, ctx->user_id, ctx->user.email))
                s3_gw_cache_insert(c, n, id);
        } else if (err != QOX_ERR_NOT_FOUND) {
            // A user that does not exist only leaves its grant without a looked-up name; any other
            // error answers the whole request. The context is freed first, which is why the code
            // was copied to `err`.
            qox_trace(7, "[%.*s] user lookup failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
            s3_admin_ctx_release(ctx);
            qox_free(ctx);
            answer(r, storage_failure(r, err));
            return;
        }
    }
    s3_admin_ctx_release(ctx);
    qox_free(ctx);
    if (r && r->task.state == GW_TASK_RUNNING) maybe_go_on(r);
}

namespace {

// The AccessControlPolicy document of the operation's ACL; `version`: the
// object version header.
void send_acl_document(quarn_req* r, const char* owner_id, const char* owner_name_field, size_t field,
                       bool version) {
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    // Results are collected with `|=`, so one test at the end catches any append that failed.
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Content-Type: application/xml\r\n");
    if (version) rc |= print_version_id_header(r, &w);
    rc |= qox_fcgi_puts(&w, "\r\n");
    s3_acl_req a;
    a.req_id = r->req_id;
    // A name may fill its field with no terminator, so the length is bounded by the field and the
    // copy supplies the terminator.
    std::string owner_name(owner_name_field, strnlen(owner_name_field, field));
    if (rc || print_acl_as_xml(&a, &w, target_acl(r), owner_id, owner_name.c_str()) != 0)
        qox_fatal("Unable allocate memory");
    flush_response(r, &w, 0);
}

}  // namespace

int send_get_bucket_acl_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    send_acl_document(r, r->bucket_info.owner_id_text, r->bucket_info.owner_email, S3_EMAIL_FIELD, false);
    task->done(task, 0);
    return 0;
}

// Unlike the bucket's answer, the owner name comes from the object's stored metadata, and the
// version header is sent.
int send_get_object_acl_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    send_acl_document(r, r->object_info.owner_hex, r->object_info.meta.owner_name,
                      sizeof(r->object_info.meta.owner_name), true);
    task->done(task, 0);
    return 0;
}

// Only the bucket query's "not found" means a missing bucket. The code is returned unchanged, so
// the operation still fails.
int32_t get_bucket_acl_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND && task->chain[task->index] == query_bucket && task->type == kGetBucketAclType)
        r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}

int validate_put_bucket_acl(gateway_task* task) { return check_bucket_access(task, S3_PERM_WRITE_ACP); }

// Judges by the stored ACL, so it must run before `read_acl_doc` or `parse_acl_doc` replaces
// `r->object_acl`.
int validate_put_object_acl(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (validate_action(&r->object_acl, r->object_info.owner_hex, requester_id(r), S3_PERM_WRITE_ACP) != 0) {
        fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// The new ACL has one of two sources: without a body it is built from the headers here; with one,
// the document is received and `parse_acl_doc` builds it later.
int read_acl_doc(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_acl* acl = target_acl(r);
    s3_acl_req a = acl_req_of(r);
    if (r->content_length == 0) {
        // The ACL from the headers (none: nothing says what to set).
        release_acl_container(acl);
        const int rc = acl_from_headers(r, acl, &a);
        // The most specific refusal wins: the one the header builder set, then the request's
        // `cl_note`, then the missing body.
        if (rc != 0) fail(task, a.s3_err ? a.s3_err : (r->cl_note ? r->cl_note : S3_ERR_MISSING_REQUEST_BODY));
        else task->done(task, 0);
        return 0;
    }
    // Headers beside a body: refused (row 14).
    s3_acl scratch;
    // Built into a scratch container so that the check leaves the target ACL untouched.
    init_acl_container(&scratch);
    const int hrc = acl_from_headers(r, &scratch, &a);
    release_acl_container(&scratch);
    // Only `s3_err` counts: a failure without it is what absent ACL headers give, the normal case
    // beside a body.
    if (a.s3_err) {
        fail(task, a.s3_err);
        return 0;
    }
    (void)hrc;
    // This request parsed its document already (a re-run): use it again.
    if (r->acl_body_read) {
        task->done(task, 0);
        return 0;
    }
    // Rounded up to whole receive units: a body of 70000 bytes gets 2 units, 131072 bytes.
    const uint64_t size = (r->content_length + kRecvUnit - 1) / kRecvUnit * kRecvUnit;
    gw_buf* b = gw_buf_alloc(r, static_cast<uint32_t>(size), nullptr, acl_buffer_ready);
    if (!b) qox_alloc_failed();
    // Once the receive has started, `acl_buffer_ready` releases the buffer and ends the step; if
    // it cannot start, both are done here.
    if (gw_fcgi_io_start_receive(r, b) != 0) {
        gw_buf_release(b);
        fail(task, S3_ERR_INTERNAL);
    }
    return 0;
}

int parse_acl_doc(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The ACL came from the headers and is already in place.
    if (!r->acl_body_read) {
        task->done(task, 0);
        return 0;
    }
    s3_acl* acl = target_acl(r);
    // Starts from an empty container, so grants of the stored ACL or of an earlier run do not mix
    // with the document's.
    release_acl_container(acl);
    init_acl_container(acl);
    s3_acl_req a = acl_req_of(r);
    const int rc = process_acl_doc(&a, r->acl_doc.get(), acl, current_owner(r));
    // Kept as a string in the request because `a` ends with this step; empty when the document
    // names no owner.
    r->acl_doc_owner = a.acl_doc_owner_id ? a.acl_doc_owner_id : "";
    if (rc != 0) {
        fail(task, a.s3_err ? a.s3_err : S3_ACL_ROW_MALFORMED_ACL);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int check_acl_doc_owner(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* owner = current_owner(r);
    // An ACL from headers names no owner to compare. The size test refuses a longer id that merely
    // begins with the owner's 16 characters.
    if (!r->acl_body_read || (r->acl_doc_owner.size() == 16 && strncmp(r->acl_doc_owner.c_str(), owner, 16) == 0)) {
        task->done(task, 0);
        return 0;
    }
    // Ownership cannot be changed: a document naming another owner is
    // refused; which refusal depends on whether that owner exists.
    uint8_t id[8] = {};
    if (user_id_text_valid(r->acl_doc_owner.c_str())) {
        user_id_hex_to_bin(r->acl_doc_owner.c_str(), id);
        // A cached id is taken as an existing user, which settles the refusal without a lookup.
        if ((g_s3gw.params.flags & S3_GW_USER_CACHE) && s3_gw_cache_lookup(&g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID], id)) {
            fail(task, S3_ERR_ACCESS_DENIED);
            return 0;
        }
    } else {
        // An empty or malformed id cannot belong to a user, so nothing is looked up.
        fail(task, S3_ACL_ROW_INVALID_ID);
        return 0;
    }
    auto* ctx = static_cast<s3_admin_ctx*>(qox_zalloc(sizeof(s3_admin_ctx)));
    if (!ctx) qox_alloc_failed();
    ctx->api = g_s3gw.api;
    ctx->owner = r->gw_req_id;
    snprintf(ctx->user_id, sizeof(ctx->user_id), "%s", r->acl_doc_owner.c_str());
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    // The step fails whatever the lookup returns; the answer only chooses the refusal.
    lookup_s3_user_by_id(ctx, check_acl_doc_owner_done);
    return 0;
}

void check_acl_doc_owner_done(s3_admin_ctx* ctx) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    const int32_t err = ctx->error;
    if (r && err == 0) {
        uint8_t id[8];
        user_id_hex_to_bin(ctx->user_id, id);
        s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
        // Remembered so that a later document naming this user can be refused from the cache.
        if (s3_gw_cache_node* n = new_user_id_cache_node(c, ctx->user_id, ctx->user.email)) s3_gw_cache_insert(c, n, id);
    }
    s3_admin_ctx_release(ctx);
    qox_free(ctx);
    if (!r) return;
    // An existing user gives access denied, an unknown one an invalid id, and anything else is
    // reported as a storage failure.
    fail(&r->task, err == 0                    ? int{S3_ERR_ACCESS_DENIED}
                   : err == QOX_ERR_NOT_FOUND ? int{S3_ACL_ROW_INVALID_ID}
                                              : storage_failure(r, err));
}

int update_object_acl(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The record and the stored lines as the lookup read them, the new ACL
    // behind them; a blob that no longer fits is refused (row 18).
    uint32_t len = 0;
    if (const int row = build_object_blob(r, &r->object_info, &r->meta_entries, &r->object_acl, r->meta_buf,
                                          sizeof(r->meta_buf), &len)) {
        fail(task, row);
        return 0;
    }
    r->meta_len = len;
    // The name the lookup found (with its version suffix), tied to the
    // epoch it returned. The record's flags stay as stored: a multipart
    // object stays one that a put may not simply replace.
    quarn_item* it = &r->item;
    it->name_flags = qox_get_le32(it->name_hdr + QREC_OFF_FLAGS);
    it->meta = r->meta_buf;
    it->meta_len = len;
    // The step stays open until the storage answers; an epoch mismatch then reaches
    // `put_object_acl_error_cb`.
    update_quarn_name_item(r, it, gateway_quarn_op_complete);
    return 0;
}

int send_put_bucket_acl_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    // The second line break closes the header block, so this has to be the last append.
    rc |= qox_fcgi_puts(&w, "Content-Length: 0\r\n\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

int send_put_object_acl_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Content-Length: 0\r\n");
    // Must come before the blank line, or it would be sent as body.
    rc |= print_version_id_header(r, &w);
    rc |= qox_fcgi_puts(&w, "\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

// Returning 0 means the error was dealt with by running the chain again from the bucket query;
// returning `err` lets the operation fail.
int32_t put_bucket_acl_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    const bool cached = r->state_flags & QUARN_STATE_BUCKET_CACHED;
    if (err == QOX_ERR_EPOCH_MISMATCH) {
        // The bucket changed between the read and the write. The new run reads it afresh and
        // reuses the document already parsed.
        if (step == update_bucket_meta) {
            rerun_from_bucket_query(task);
            return 0;
        }
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        return err;
    }
    if (err == QOX_ERR_NO_DIR) {
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (err == QOX_ERR_NOT_FOUND && (step == query_bucket || step == update_bucket_meta)) {
        // A bucket record taken from the cache may be out of date, so it is queried again before
        // the bucket is reported missing.
        if (step == update_bucket_meta && cached) {
            rerun_from_bucket_query(task);
            return 0;
        }
        r->error = S3_ERR_NO_SUCH_BUCKET;
    }
    return err;
}

int32_t put_object_acl_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    // Errors of the steps before the write are handled as for reading an object.
    if (task->chain[task->index] != update_object_acl) return get_object_error_cb(task, err);
    switch (err) {
    case QOX_ERR_EPOCH_MISMATCH:   // the version changed since it was read
    case QOX_ERR_DIR_VERSION:      // the bucket was made again
        rerun_from_bucket_query(task);
        return 0;
    case QOX_ERR_NOT_FOUND:        // the version is gone
        // A bare "?versionId" counts as given too, since `quarn_req_query` returns "" for it
        // rather than null.
        r->error = quarn_req_query(r, "versionId") ? S3_ERR_NO_SUCH_VERSION : S3_ERR_NO_SUCH_KEY;
        return err;
    case QOX_ERR_NO_DIR:
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    default:
        return err;
    }
}
