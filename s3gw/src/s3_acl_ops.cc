// The ACL operations (see s3_acl_ops.h).
#include "s3_acl_ops.h"

#include <cstdio>
#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_admin.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

constexpr int kGetBucketAclType = 6;

// The ACL the operation works on, and its owner.
s3_acl* target_acl(quarn_req* r) { return &r->bucket_acl; }

void answer(quarn_req* r, int row) {
    const uint64_t id = r->gw_req_id;
    r->task.state = GW_TASK_FINISHED;
    send_error_response(r, row);
    complete_req(id);
}

void copy_name(s3_acl_grant* g, const char* email) {
    snprintf(g->name, sizeof(g->name), "%.*s", static_cast<int>(S3_ACL_NAME_MAX), email);
}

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
        ctx->owner = r->gw_req_id;
        user_id_bin_to_hex(g->id, ctx->user_id);
        r->acl_lookups_pending++;
        g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
        lookup_s3_user_by_id(ctx, get_user_info_for_acl_listing_done);
    }
    r->acl_lookups_issued = true;
    maybe_go_on(r);
    return 0;
}

void get_user_info_for_acl_listing_done(s3_admin_ctx* ctx) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    const int32_t err = ctx->error;
    if (r && r->task.state == GW_TASK_RUNNING) {
        r->acl_lookups_pending--;
        if (err == 0) {
            uint8_t id[8];
            user_id_hex_to_bin(ctx->user_id, id);
            if (s3_acl_grant* g = acl_find_grant(target_acl(r), id)) copy_name(g, ctx->user.email);
            s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
            if (s3_gw_cache_node* n = new_user_id_cache_node(c, ctx->user_id, ctx->user.email))
                s3_gw_cache_insert(c, n, id);
        } else if (err != QOX_ERR_NOT_FOUND) {
            qox_trace(7, "[%.*s] user lookup failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
            s3_admin_ctx_release(ctx);
            qox_free(ctx);
            answer(r, S3_ERR_INTERNAL);
            return;
        }
    }
    s3_admin_ctx_release(ctx);
    qox_free(ctx);
    if (r && r->task.state == GW_TASK_RUNNING) maybe_go_on(r);
}

int send_get_bucket_acl_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 4096) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Content-Type: application/xml\r\n\r\n");
    s3_acl_req a;
    a.req_id = r->req_id;
    char owner_name[S3_EMAIL_FIELD + 1] = {};
    memcpy(owner_name, r->bucket_info.owner_email, S3_EMAIL_FIELD);
    if (rc || print_acl_as_xml(&a, &w, &r->bucket_acl, r->bucket_info.owner_id_text, owner_name) != 0)
        qox_fatal("Unable allocate memory");
    g_s3gw.stats.fcgi_bytes_written += w.buf ? w.buf->done : 0;
    if (qox_fcgi_flush_writer(r->fcgi_req, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
    r->state_flags |= QUARN_STATE_HEADERS_OUT;
    task->done(task, 0);
    return 0;
}

int32_t get_bucket_acl_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND && task->chain[task->index] == query_bucket && task->type == kGetBucketAclType)
        r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}
