// Endpoints and clients: creation, their own module demand, close and
// destroy.
#include <cerrno>
#include <cstring>
#include <vector>

#include "qox/mem.h"
#include "rpc_internal.h"

// The client's reply and queue time-outs (rpc_client.cc).
void rpc_client_timeouts(rpc_obj* r);

namespace {

void call_timer_fn(qox_timer* t) { rpc_client_timeouts(static_cast<rpc_obj*>(t->data)); }

}  // namespace

qox_rpc* qox_rpc_create(qox_rpc_engine* e, const qox_rpc_params* params, const qox_rpc_ops* ops) {
    if (!e || !e->impl || !params) return nullptr;
    if (params->hdr_size != QOX_RPC_HEAD || params->max_msg < QOX_RPC_ERR_MIN || params->max_msg > QOX_RPC_MAX_MSG)
        return nullptr;
    void* mem = qox_zalloc(sizeof(rpc_obj));
    if (!mem) return nullptr;
    auto* r = new (mem) rpc_obj();
    r->eng = e->impl;
    r->eng->live++;
    // Dropped by qox_rpc_destroy; connection objects add their own, so the object can outlive the
    // owner's call to destroy.
    r->refs = 1;   // the owner's
    r->params = *params;
    if (r->params.window == 0) r->params.window = 1;
    // Without `ops` the operations stay null: an endpoint then uses default_authenticate and
    // answers each delivered request with QOX_RPC_E_MSG.
    if (ops) r->ops = *ops;
    qox_list_init(&r->link);
    qox_list_add_tail(&r->link, &r->eng->rpcs);
    qox_list_init(&r->waitq);
    init_timer(&r->call_timer, r->eng->proc, call_timer_fn, r);
    return r;
}

int qox_rpc_set_auth(qox_rpc* pub, const char* name) {
    auto* r = static_cast<rpc_obj*>(pub);
    // Has to come before the strcpy, which has no bound of its own: the check rejects null,
    // overlong names and characters other than a-z, 0-9 and underscore.
    if (!qox_rpc_module_name_ok(name)) return -EINVAL;
    strcpy(r->auth, name);
    r->auth_set = true;
    return 0;
}

void qox_rpc_close(qox_rpc* pub) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (r->closed) return;
    // Set before anything is torn down, so that an owner's operation calling close again returns
    // at once, and on_accept and rpc_server_request turn new work away.
    r->closed = true;
    if (r->listener) {
        qox_socklisten_free(r->listener);
        r->listener = nullptr;
    }
    if (r->cur) rpc_conn_close(r->cur, QOX_RPC_E_CLOSED);
    rpc_client_fail_queue(r, QOX_RPC_E_CLOSED);
    del_timer_sync(&r->call_timer);
    // Accepted connections: take them all first, since closing one may run
    // the owner's operation.
    std::vector<qox_rpc_conn*> mine;
    qox_list_for_each(pos, &r->eng->conns) {
        qox_rpc_conn* c = qox_list_entry(pos, qox_rpc_conn, link);
        if (c->rpc != r || c->ended) continue;
        // The reference keeps the connection alive while it waits in `mine`, even if closing an
        // earlier one leads to its end.
        rpc_conn_ref(c);
        mine.push_back(c);
    }
    for (qox_rpc_conn* c : mine) {
        rpc_conn_close(c, QOX_RPC_E_CLOSED);
        rpc_conn_unref(c);
    }
}

void qox_rpc_destroy(qox_rpc* pub) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (!r || r->destroyed) return;
    // Closing comes first, while the owner's reference still holds the object; the unref below may
    // free it.
    qox_rpc_close(r);
    r->destroyed = true;
    rpc_obj_unref(r);
}
