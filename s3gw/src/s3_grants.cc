// Grant resolution (see s3_grants.h).
#include "s3_grants.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_admin.h"
#include "s3_errors.h"
#include "s3_gw_cache.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Turns the grantees named in a request's ACL into checked user ids, in task steps: one confirms
// that ids given directly exist, one finds the id behind each e-mail address, and one merges the
// e-mail grants. A lookup step asks a gateway cache first and starts a storage lookup on a miss.
// Completions find the request again by its gateway id, since it may have ended meanwhile. The
// request's pending_lookups, grant_err and QUARN_REQ_LOOKUPS_ISSUED flag are shared between a step
// and its completions and settle which of them calls the task's done.
constexpr int kPutBucketType = 1;
constexpr int kPutBucketAclType = 5;

bool user_cache_on() { return g_s3gw.params.flags & S3_GW_USER_CACHE; }

bool zero_id(const uint8_t id[8]) {
    static const uint8_t zero[8] = {};
    return memcmp(id, zero, 8) == 0;
}

// A lookup context and the grant text it was started for (the lookup
// fills the context's own fields from the record it finds).
struct grant_lookup {
    s3_admin_ctx ctx;   // first: the completion gets its address
    // Kept apart from ctx.email, which the lookup may overwrite; the e-mail completion matches
    // grants and keys the cache by this text.
    char asked[S3_ACL_NAME_MAX + 1];
};

// The context carries the request's gateway id and not its pointer, so an answer that arrives
// after the request ended finds null, not freed memory. The bytes written are charged here, the
// bytes read in free_lookup.
grant_lookup* new_lookup(const quarn_req* r, const char* asked) {
    auto* l = static_cast<grant_lookup*>(qox_zalloc(sizeof(grant_lookup)));
    if (!l) qox_alloc_failed();
    l->ctx.api = g_s3gw.api;
    l->ctx.owner = r->gw_req_id;
    // The precision limits how much is read as well as written, so a name that fills its field
    // without a terminator is not overrun.
    snprintf(l->asked, sizeof(l->asked), "%.*s", static_cast<int>(S3_ACL_NAME_MAX), asked);
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    return l;
}

// Takes the context, which is also the address of the enclosing grant_lookup. Neither ctx nor its
// asked text may be read after this call.
void free_lookup(s3_admin_ctx* ctx) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    s3_admin_ctx_release(ctx);
    qox_free(reinterpret_cast<grant_lookup*>(ctx));
}

// A lookup of the running step ended: `row` 0 (found) or the error row.
// A failure before the step has issued all its lookups (a lookup answered
// at once) is kept for the step, which then fails itself.
void lookup_finished(quarn_req* r, int row) {
    const bool issued = r->req_flags & QUARN_REQ_LOOKUPS_ISSUED;
    if (row) {
        if (!issued) {
            if (!r->grant_err) r->grant_err = row;
            return;
        }
        // With the flag cleared, later answers of this step cannot call done again: a success just
        // lowers the count and a failure just lands in grant_err.
        r->error = row;
        r->req_flags &= static_cast<uint8_t>(~QUARN_REQ_LOOKUPS_ISSUED);   // nothing goes on after this
        r->task.done(&r->task, 1);
        return;
    }
    // A count of 0 means nothing while the step is still issuing: two lookups answered at once
    // take it through 1, 0, 1, 0. Hence the test of the flag, and end_step picks up the final 0.
    r->pending_lookups--;
    if (issued && r->pending_lookups == 0) {
        r->req_flags &= static_cast<uint8_t>(~QUARN_REQ_LOOKUPS_ISSUED);
        r->task.done(&r->task, 0);
    }
}

// Has to run before the first lookup goes out, because one answered at once already changes these
// fields.
void start_step(quarn_req* r) {
    r->pending_lookups = 0;
    r->grant_err = 0;
    r->req_flags &= static_cast<uint8_t>(~QUARN_REQ_LOOKUPS_ISSUED);
}

// Every lookup is out: go on now when nothing is pending or a lookup failed
// at once; else the last completion goes on.
void end_step(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Tested before the count: a failed lookup is not subtracted from pending_lookups, so the
    // count alone would wait for an answer that has already come.
    if (r->grant_err) {
        r->error = r->grant_err;
        task->done(task, 1);
        return;
    }
    if (r->pending_lookups == 0) {
        task->done(task, 0);
        return;
    }
    // Set last, and only with answers still outstanding; from here on lookup_finished is the one
    // to call done.
    r->req_flags |= QUARN_REQ_LOOKUPS_ISSUED;
}

}  // namespace

// Steps and completions both pick the ACL here, so an answer is applied to the same ACL that its
// step walked.
s3_acl* grant_acl_of(quarn_req* r) {
    return (r->task.type == kPutBucketType || r->task.type == kPutBucketAclType) ? &r->bucket_acl : &r->object_acl;
}

// Verifies the ids without changing the grants. The return value is 0 on each path; success or
// failure goes through the task's done.
int check_acl_grants_by_id(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_acl* acl = grant_acl_of(r);
    if (!acl_first_grant(acl)) {
        task->done(task, 0);
        return 0;
    }
    start_step(r);
    s3_gw_cache* cache = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
    for (s3_acl_grant* g = acl_first_grant(acl); g; g = acl_next_grant(g)) {
        if (zero_id(g->id)) qox_bug("a grant by id without an id");
        // Counted before the lookup starts, since its completion may run inside the call; a cache
        // hit takes the count back.
        r->pending_lookups++;
        if (user_cache_on() && s3_gw_cache_lookup(cache, g->id)) {
            r->pending_lookups--;
            continue;
        }
        char hex[S3_USER_ID_LEN + 1];
        user_id_bin_to_hex(g->id, hex);
        grant_lookup* l = new_lookup(r, hex);
        memcpy(l->ctx.user_id, hex, sizeof(hex));
        lookup_s3_user_by_id(&l->ctx, check_acl_grant_by_id_done);
    }
    end_step(task);
    return 0;
}

void check_acl_grant_by_id_done(s3_admin_ctx* ctx) {
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    // Copied out because the trace and the result below need it after free_lookup has freed the
    // context.
    const int32_t err = ctx->error;
    if (r && err == 0 && user_id_text_valid(ctx->user_id)) {
        s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_EMAIL_BY_ID];
        s3_gw_cache_node* n = new_user_id_cache_node(c, ctx->user_id, ctx->email);
        // The key points into the new node itself, which stays valid while an older entry for the
        // same id is dropped.
        s3_gw_cache_insert(c, n, n->u.user_id.id);
    }
    // Runs before the test for a lost request, so an answer nobody waits for still frees its
    // context.
    free_lookup(ctx);
    if (!r) return;
    if (err) qox_trace(7, "[%.*s] grantee lookup by id failed with code %d", QUARN_REQ_TRACE_ID(r), err);
    lookup_finished(r, err == 0 ? 0 : err == QOX_ERR_NOT_FOUND ? S3_ERR_INVALID_ID : storage_failure(r, err));
}

int check_acl_grants_by_email(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_acl* acl = grant_acl_of(r);
    if (!acl_first_email_grant(acl)) {
        task->done(task, 0);
        return 0;
    }
    start_step(r);
    s3_gw_cache* cache = &g_s3gw.caches[S3_GW_CACHE_ID_BY_EMAIL];
    for (s3_acl_grant* g = acl_first_email_grant(acl); g; g = acl_next_email_grant(g)) {
        if (!zero_id(g->id)) qox_bug("a grant by e-mail resolved before its lookup");
        r->pending_lookups++;
        if (user_cache_on()) {
            if (s3_gw_cache_node* n = s3_gw_cache_lookup(cache, g->name)) {
                // A hit resolves this one grant; a repeated address gets its own hit on its own
                // turn.
                memcpy(g->id, n->u.user_id.id, 8);
                r->pending_lookups--;
                continue;
            }
        }
        grant_lookup* l = new_lookup(r, g->name);
        snprintf(l->ctx.email, sizeof(l->ctx.email), "%s", l->asked);
        lookup_s3_user_by_email(&l->ctx, check_acl_grant_by_email_done);
    }
    end_step(task);
    return 0;
}

void check_acl_grant_by_email_done(s3_admin_ctx* ctx) {
    static_assert(offsetof(grant_lookup, ctx) == 0);
    const char* asked = reinterpret_cast<grant_lookup*>(ctx)->asked;
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    int row = ctx->error == 0                    ? 0
              : ctx->error == QOX_ERR_NOT_FOUND ? S3_ERR_UNRESOLVABLE_EMAIL
              : r                               ? storage_failure(r, ctx->error)
                                                : S3_ERR_INTERNAL;
    if (r && row == 0) {
        // A record found without a well-formed id is a failure: converting it would put a
        // meaningless id into the ACL.
        if (!user_id_text_valid(ctx->user_id)) {
            row = S3_ERR_INTERNAL;
        } else {
            uint8_t id[8];
            user_id_hex_to_bin(ctx->user_id, id);
            // Every grant of this address gets the id, so none is left
            // with the unresolved one.
            bool filled = false;
            for (s3_acl_grant* g = acl_first_email_grant(grant_acl_of(r)); g; g = acl_next_email_grant(g)) {
                if (strncmp(g->name, asked, S3_ACL_NAME_MAX) != 0) continue;
                memcpy(g->id, id, 8);
                filled = true;
            }
            // Without a matching grant the step would report success although the looked-up
            // address is still unresolved.
            if (!filled) {
                row = S3_ERR_INTERNAL;
            } else {
                s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_ID_BY_EMAIL];
                // Stored under the text that was asked, not the address in the record, so the next
                // grant written the same way hits.
                s3_gw_cache_insert(c, new_user_id_cache_node(c, ctx->user_id, asked), asked);
            }
        }
    }
    if (r && ctx->error) qox_trace(7, "[%.*s] grantee lookup by e-mail failed with code %d", QUARN_REQ_TRACE_ID(r),
                                   ctx->error);
    free_lookup(ctx);
    if (!r) return;
    lookup_finished(r, row);
}

int merge_acl_grants_by_id_and_email(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (acl_merge_email_grants(grant_acl_of(r)) != 0) {
        r->error = S3_ERR_INTERNAL;
        task->done(task, 1);
        return 0;
    }
    task->done(task, 0);
    return 0;
}
