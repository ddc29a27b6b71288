// User lookup and the signature step (see s3_user_steps.h).
#include "s3_user_steps.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_account_records.h"
#include "s3_admin.h"
#include "s3_auth.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// An access key id is exactly 20 characters: a longer one is another id,
// never the key whose first 20 characters it starts with.
bool key_id_well_formed(const quarn_req* r) { return r->access_key_id->size() == S3_ACCESS_KEY_LEN; }

// The presented access key id (checked by key_id_well_formed).
void key_prefix(const quarn_req* r, char out[S3_ACCESS_KEY_LEN + 1]) {
    snprintf(out, S3_ACCESS_KEY_LEN + 1, "%s", r->access_key_id->c_str());
}

void answer(quarn_req* r, int row) {
    const uint64_t id = r->gw_req_id;
    send_error_response(r, row);
    complete_req(id);
}

}  // namespace

bool s3_user_info_from_user(quarn_req* r, const s3_user* u) {
    if (!r->access_key_id || !key_id_well_formed(r)) return false;
    char presented[S3_ACCESS_KEY_LEN + 1];
    key_prefix(r, presented);
    for (uint32_t i = 0; i < u->key_count && i < S3_MAX_KEY_PAIRS; i++) {
        if (strcmp(u->keys[i].access_key, presented) != 0) continue;
        s3_user_info* ui = &r->user_info;
        user_id_bin_to_hex(u->id, ui->user_id);
        snprintf(ui->email, sizeof(ui->email), "%.*s", static_cast<int>(S3_EMAIL_MAX), u->email);
        snprintf(ui->access_key_id, sizeof(ui->access_key_id), "%s", presented);
        snprintf(ui->secret_key, sizeof(ui->secret_key), "%s", u->keys[i].secret_key);
        return true;
    }
    return false;
}

int lookup_user_info(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!r->access_key_id) {
        // Anonymous: the requester every ACL check knows as such.
        snprintf(r->user_info.user_id, sizeof(r->user_info.user_id), "%s", S3_ANONYMOUS_USER_ID);
        task->done(task, 0);
        return 0;
    }
    if (!key_id_well_formed(r)) {
        answer(r, S3_ERR_INVALID_ACCESS_KEY);
        return 0;
    }
    char key[S3_ACCESS_KEY_LEN + 1];
    key_prefix(r, key);
    if (g_s3gw.params.flags & S3_GW_USER_CACHE) {
        if (s3_gw_cache_node* n = s3_gw_cache_lookup(&g_s3gw.caches[S3_GW_CACHE_USERS], key)) {
            r->user_info = n->u.user;
            task->done(task, 0);
            return 0;
        }
    }
    auto* ctx = static_cast<s3_admin_ctx*>(qox_zalloc(sizeof(s3_admin_ctx)));
    if (!ctx) qox_alloc_failed();
    ctx->api = g_s3gw.api;
    ctx->owner = r->gw_req_id;
    memcpy(ctx->access_key, key, sizeof(ctx->access_key));
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    // The key id's first 16 characters are the user id; one that is not 16
    // hexadecimal digits is answered "not found" without a storage name.
    lookup_s3_user_by_access_key_id(ctx, lookup_user_info_done);
    return 0;
}

void lookup_user_info_done(s3_admin_ctx* ctx) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(ctx->owner);
    const int32_t err = ctx->error;
    const bool found = r && err == 0 && s3_user_info_from_user(r, &ctx->user);
    s3_admin_ctx_release(ctx);
    qox_free(ctx);
    if (!r) return;
    if (err != 0) {
        qox_trace(7, "[%.*s] Operation failed with code %d: %s", QUARN_REQ_TRACE_ID(r), err, qox_strerror(err));
        // Only a user that is not there is an unknown key; a failing
        // storage is an internal error the client may retry.
        if (err == QOX_ERR_NOT_FOUND) return answer(r, S3_ERR_INVALID_ACCESS_KEY);
        r->storage_err = static_cast<uint32_t>(err);
        return answer(r, S3_ERR_INTERNAL);
    }
    if (!found) return answer(r, S3_ERR_INVALID_ACCESS_KEY);
    char key[S3_ACCESS_KEY_LEN + 1];
    key_prefix(r, key);
    s3_gw_cache* c = &g_s3gw.caches[S3_GW_CACHE_USERS];
    s3_gw_cache_insert(c, new_user_cache_node(c, &r->user_info), key);
    r->task.done(&r->task, 0);
}

int auth_request(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (authenticate_request(r) != 0) {
        answer(r, r->error ? r->error : S3_ERR_INTERNAL);
        return 0;
    }
    task->done(task, 0);
    return 0;
}
