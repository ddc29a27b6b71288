// The RPC engine object: transaction ids, counters, the completion queue,
// references handed over from other threads, the idle-connection collector
// and the lookup of the authentication library.
//
// Completions of calls that fail inside an API call (a refused message, a
// reset from the owner, a connection failing) go through the completion
// queue, so that an owner never sees its completion callback inside one of
// its own calls; replies complete straight from the socket's callback.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qox/clock.h"
#include "qox/mem.h"
#include "qox/perfcounter.h"
#include "qox/util.h"
#include "rpc_internal.h"

namespace {

constexpr uint64_t kGcPeriodMs = 1000;

rpc_auth_api g_auth;
bool g_auth_ok;
std::once_flag g_auth_once;

void done_job(qox_job* j) {
    auto* e = static_cast<qox_rpc_engine_impl*>(j->data);
    qox_list q;
    qox_list_init(&q);
    qox_list_splice_tail(&e->doneq, &q);
    while (!qox_list_empty(&q)) {
        qox_msg* m = qox_list_first_entry(&q, qox_msg, link);
        qox_list_del(&m->link);
        rpc_set_state(m, 0);   // a request sent back as its own reply stays counted
        m->status = m->rpc_final;
        m->rpc_final = 0;
        qox_msg_complete_fn fn = m->rpc_done;
        m->rpc_done = nullptr;
        m->complete = fn;
        if (fn)
            fn(m);
        else
            qox_msg_free(m);
    }
}

void attn_job(qox_job* j) {
    auto* e = static_cast<qox_rpc_engine_impl*>(j->data);
    qox_list q;
    qox_list_init(&q);
    {
        std::lock_guard<std::mutex> l(e->attn_lock);
        qox_list_splice_tail(&e->attn, &q);
    }
    while (!qox_list_empty(&q)) {
        qox_rpc_conn* c = qox_list_first_entry(&q, qox_rpc_conn, attn_link);
        qox_list_del(&c->attn_link);
        c->attn.store(false);
        uint32_t n = c->deferred_puts.exchange(0);
        rpc_conn_attention(c);
        while (n--) rpc_conn_unref(c);
    }
}

// Close idle connections: those idle past their time, then, beyond the
// engine's limit, the longest idle first.
void gc_tick(qox_timer* t) {
    auto* e = static_cast<qox_rpc_engine_impl*>(t->data);
    uint64_t now = rpc_now_ms();
    std::vector<qox_rpc_conn*> idle;
    std::vector<qox_rpc_conn*> expired;
    std::vector<qox_rpc_conn*> stalled;
    uint32_t live = 0;   // not yet ended (a closed one stays listed until its socket is gone)
    qox_list_for_each(pos, &e->conns) {
        qox_rpc_conn* c = qox_list_entry(pos, qox_rpc_conn, link);
        if (!c->ended) live++;
        const qox_rpc_params& p = c->rpc->params;
        // A frame begun and not finished for this long: the peer stalls
        // (and holds the frame's buffer).
        uint64_t stall = static_cast<uint64_t>(p.timeout_ms) * (p.idle_periods ? p.idle_periods : 1);
        if (c->rx_busy && !c->ended && stall && now - c->rx_started_ms >= stall) {
            rpc_conn_ref(c);
            stalled.push_back(c);
            continue;
        }
        if (!rpc_conn_idle(c)) continue;
        uint64_t limit = static_cast<uint64_t>(p.timeout_ms) * p.idle_periods;
        rpc_conn_ref(c);   // closing one runs owners' operations: keep them all until the end
        if (limit && now - c->last_active_ms >= limit)
            expired.push_back(c);
        else
            idle.push_back(c);
    }
    for (qox_rpc_conn* c : stalled) {
        qox_log(2, "rpc: connection %llu: a frame unfinished for %llu ms, dropped", (unsigned long long)c->id,
                (unsigned long long)(now - c->rx_started_ms));
        if (!c->ended) live--;
        rpc_conn_fail(c, QOX_RPC_E_TIMEOUT, ETIMEDOUT, true);
    }
    for (qox_rpc_conn* c : expired) {
        qox_trace(7, "rpc: connection %llu idle for %llu ms, closing", (unsigned long long)c->id,
                  (unsigned long long)(now - c->last_active_ms));
        if (!c->ended) live--;
        rpc_conn_close(c, QOX_RPC_E_CLOSED);
    }
    if (e->gc_max && live > e->gc_max && !idle.empty()) {
        std::sort(idle.begin(), idle.end(),
                  [](const qox_rpc_conn* a, const qox_rpc_conn* b) { return a->last_active_ms < b->last_active_ms; });
        for (qox_rpc_conn* c : idle) {
            if (live <= e->gc_max) break;
            if (c->ended) continue;
            qox_trace(7, "rpc: %u connections over %u, closing idle %llu", live, e->gc_max,
                      (unsigned long long)c->id);
            live--;
            rpc_conn_close(c, QOX_RPC_E_CLOSED);
        }
    }
    for (auto* v : {&stalled, &expired, &idle})
        for (qox_rpc_conn* c : *v) rpc_conn_unref(c);
    rpc_guard_tick(e);
    mod_timer(t, qox_period_ms(kGcPeriodMs));
}

void lookup_auth() {
    g_auth.alloc_ctx_by_name =
        reinterpret_cast<decltype(g_auth.alloc_ctx_by_name)>(dlsym(RTLD_DEFAULT, "qox_alloc_auth_ctx_by_name"));
    g_auth.free_ctx = reinterpret_cast<decltype(g_auth.free_ctx)>(dlsym(RTLD_DEFAULT, "qox_free_auth_ctx"));
    g_auth.alloc_req = reinterpret_cast<decltype(g_auth.alloc_req)>(dlsym(RTLD_DEFAULT, "qox_alloc_auth_req"));
    g_auth.free_req = reinterpret_cast<decltype(g_auth.free_req)>(dlsym(RTLD_DEFAULT, "qox_free_auth_req"));
    g_auth_ok = g_auth.alloc_ctx_by_name && g_auth.free_ctx && g_auth.alloc_req && g_auth.free_req;
}

}  // namespace

const rpc_auth_api* rpc_auth(void) {
    std::call_once(g_auth_once, lookup_auth);
    return g_auth_ok ? &g_auth : nullptr;
}

uint64_t rpc_now_ms(void) { return get_abs_time_ms(); }

void rpc_complete_later(qox_rpc_engine_impl* e, qox_msg* m, uint32_t status) {
    m->rpc_final = status;
    rpc_set_state(m, MS_DONEQ);
    qox_list_init(&m->link);
    qox_list_add_tail(&m->link, &e->doneq);
    qox_job_wakeup(&e->done_job);
}

void rpc_new_xid(qox_rpc_engine_impl* e, uint32_t kind, uint8_t* xid) {
    uint64_t seq = e->seq.fetch_add(1, std::memory_order_relaxed);
    uint64_t w0 = (seq << QOX_RPC_XID_SEQ_SHIFT) | (static_cast<uint64_t>(kind & 3u) << QOX_RPC_XID_KIND_SHIFT);
    qox_put_le64(xid, w0);
    qox_put_le64(xid + 8, e->stamp);
}

void rpc_engine_release(qox_rpc_engine_impl* e) {
    if (--e->live > 0 || !e->fini) return;
    qox_job_cancel(&e->done_job);
    qox_job_cancel(&e->attn_job);
    del_timer_sync(&e->gc_timer);
    rpc_guard_free(e->guard);
    e->~qox_rpc_engine_impl();
    qox_free(e);
}

int qox_rpc_engine_init(qox_process* p, qox_rpc_engine* e, int type) {
    if (!p || !e) return -EINVAL;
    void* mem = qox_zalloc(sizeof(qox_rpc_engine_impl));
    if (!mem) return -ENOMEM;
    auto* impl = new (mem) qox_rpc_engine_impl();
    impl->guard = rpc_guard_new();
    if (!impl->guard) {
        impl->~qox_rpc_engine_impl();
        qox_free(impl);
        return -ENOMEM;
    }
    impl->pub = e;
    impl->proc = p;
    impl->seq.store(1);
    do impl->stamp = qox_random();
    while (impl->stamp == 0);
    qox_list_init(&impl->rpcs);
    qox_list_init(&impl->conns);
    qox_list_init(&impl->doneq);
    qox_list_init(&impl->attn);
    impl->live = 1;   // the owner's, until fini
    qox_job_init(&impl->done_job, p, done_job, impl);
    qox_job_init(&impl->attn_job, p, attn_job, impl);
    init_timer(&impl->gc_timer, p, gc_tick, impl);
    mod_timer(&impl->gc_timer, qox_period_ms(kGcPeriodMs));
    // host, node_id and priv stay as the owner set them.
    e->type = type;
    memset(e->cluster_id, 0, sizeof(e->cluster_id));
    memset(e->auth_module, 0, sizeof(e->auth_module));
    strcpy(e->auth_module, "digest");
    e->auth_explicit = 0;
    e->impl = impl;
    return 0;
}

void qox_rpc_engine_fini(qox_rpc_engine* e) {
    if (!e || !e->impl) return;
    qox_rpc_engine_impl* impl = e->impl;
    e->impl = nullptr;
    impl->fini = true;
    del_timer_sync(&impl->gc_timer);
    rpc_engine_release(impl);
}

void qox_rpc_set_cluster_id(qox_rpc_engine* e, const uint8_t id[16]) { memcpy(e->cluster_id, id, 16); }

void qox_rpc_init_gc(qox_rpc_engine* e, uint32_t max_conns) {
    if (e->impl) e->impl->gc_max = max_conns;
}

int qox_rpc_set_auth_module(qox_rpc_engine* e, const char* name) {
    if (!qox_rpc_module_name_ok(name)) return -EINVAL;
    strcpy(e->auth_module, name);
    e->auth_explicit = 1;
    return 0;
}

void qox_rpc_get_new_xid(qox_rpc_engine* e, void* xid) {
    rpc_new_xid(e->impl, QOX_RPC_KIND_REQUEST, static_cast<uint8_t*>(xid));
}

uint32_t qox_rpc_engine_conns(const qox_rpc_engine* e) { return e->impl ? e->impl->n_conns : 0; }

// live counts the owner's share too (until fini).
uint32_t qox_rpc_engine_objects(const qox_rpc_engine* e) {
    return e->impl ? static_cast<uint32_t>(e->impl->live - 1) : 0;
}

int perfcnt_collect_rpc(uint8_t** pos, size_t* room, qox_rpc_engine* e) {
    // Both or neither: a reader stops at a counter it cannot parse.
    uint8_t probe[2 * 16];
    uint8_t* p = probe;
    size_t r = sizeof(probe);
    uint64_t msgs = e->impl ? e->impl->n_msgs.load(std::memory_order_relaxed) : 0;
    uint64_t conns = e->impl ? e->impl->n_conns : 0;
    if (qox_perfcounter_put_u64(&p, &r, QOX_RPC_PERF_MESSAGES, msgs) != 0 ||
        qox_perfcounter_put_u64(&p, &r, QOX_RPC_PERF_CONNECTIONS, conns) != 0)
        return -1;
    size_t need = static_cast<size_t>(p - probe);
    if (*room < need) return -1;
    memcpy(*pos, probe, need);
    *pos += need;
    *room -= need;
    return 0;
}
