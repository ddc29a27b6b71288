// Per-connection contexts and handshake messages.
#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_auth.h"

namespace {

// The module's context for `role`; the use count the caller took is given
// back when the module cannot make one.
qox_auth_ctx* new_ctx(qox_auth_module* m, int role) {
    // A failed lookup returns null before any use count is taken, so there is nothing to give back
    // here.
    if (!m) return nullptr;
    qox_auth_ctx* ctx = m->ops->new_ctx(m, role);
    if (!ctx) qox_put_auth_module(m);
    return ctx;
}

}  // namespace

// Finds only modules already loaded; the lookup by name below also tries to load a missing one
// from the module list.
qox_auth_ctx* qox_alloc_auth_ctx(int type, int role) { return new_ctx(qox_get_auth_module(type), role); }

qox_auth_ctx* qox_alloc_auth_ctx_by_name(const char* name, int role) {
    return new_ctx(qox_get_auth_module_by_name(name), role);
}

void qox_free_auth_ctx(qox_auth_ctx* ctx) {
    if (!ctx) return;
    // Read before free_ctx releases the context; the count is dropped last, so the module cannot
    // be unloaded while its free_ctx runs.
    qox_auth_module* m = ctx->module;
    m->ops->free_ctx(ctx);
    qox_put_auth_module(m);
}

qox_auth_req* qox_alloc_auth_req(uint64_t owner, const void* payload, int len) {
    if (len < 0) qox_bug("auth message with length %d", len);
    if (!payload && len > 0) qox_bug("auth message without payload, length %d", len);
    auto* req = static_cast<qox_auth_req*>(qox_zalloc(sizeof(qox_auth_req) + static_cast<size_t>(len)));
    if (!req) return nullptr;
    req->owner = owner;
    // Set even for an empty message, since qox_free_auth_req frees any payload that differs from
    // inline_data as a separate block.
    req->payload = req->inline_data;
    req->len = static_cast<uint32_t>(len);
    if (len > 0) memcpy(req->inline_data, payload, static_cast<size_t>(len));
    return req;
}

void qox_free_auth_req(qox_auth_req* req) {
    if (!req) return;
    if (req->payload != req->inline_data) qox_free(req->payload);
    qox_free(req);
}
