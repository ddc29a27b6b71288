// One RPC connection: its socket, the frame reader, the hellos and the
// authentication drive, and its end.
//
// References: the transport (connect in flight, then the socket until its
// eof callback), a client's current-connection pointer, every message that
// came or went on it (m->conn) and callers across callbacks each hold one.
// The object goes with the last; by then it has ended.
//
// The frame reader (on_head) decides from the 24-byte head alone, through
// qox_rpc_check_head, whether a frame may come now and how long it may be;
// only then is memory given to it. Anything else drops the connection.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qox/mem.h"
#include "rpc_internal.h"

namespace {

// A handshake needs four payloads (digest); a peer that keeps talking past
// this is not running a module of ours.
constexpr uint32_t kMaxAuthSteps = 16;
// How long a refuse frame may take to leave before the socket closes anyway.
constexpr uint64_t kRefuseFlushMs = 2000;

const char* role_name(const qox_rpc_conn* c) { return c->role == QOX_AUTH_ROLE_CLIENT ? "to" : "from"; }

const char* peer_text(const qox_rpc_conn* c, char* buf, size_t size) {
    if (qox_format_netaddr(&c->peer, buf, size, 1) < 0) snprintf(buf, size, "?");
    return buf;
}

uint32_t rx_stage(const qox_rpc_conn* c) {
    bool connector = c->role == QOX_AUTH_ROLE_CLIENT;
    switch (c->state) {
    case CS_HELLO:
        return QOX_RPC_RX_HELLO;
    case CS_AUTH:
    case CS_AUTH_APP:
        return connector ? QOX_RPC_RX_AUTH_CONNECTOR : QOX_RPC_RX_AUTH_ACCEPTOR;
    case CS_OPEN:
        return connector ? QOX_RPC_RX_OPEN_CONNECTOR : QOX_RPC_RX_OPEN_ACCEPTOR;
    default:
        return QOX_RPC_RX_NONE;
    }
}

// An engine frame of `len` bytes with its head filled; null when no memory.
qox_msg* engine_frame(qox_rpc_conn* c, uint32_t type, uint32_t len) {
    qox_msg* m = qox_msg_alloc(len, 0);
    if (!m) return nullptr;
    memset(m->data, 0, len);
    qox_put_le32(m->data, len);
    qox_put_le32(m->data + 4, type);
    rpc_new_xid(c->eng, QOX_RPC_KIND_ENGINE, m->data + 8);
    return m;
}

}  // namespace

void rpc_conn_transport_end(qox_rpc_conn* c) {
    if (c->counted) {
        qox_list_del(&c->link);
        c->eng->n_conns--;
        c->counted = false;
    }
    rpc_conn_unref(c);
}

namespace {

// The module this side demands: its endpoint's or client's own, else its
// engine's ("digest" unless set). An acceptor runs it; a connector runs
// only the very module it demands, so that a peer posing as the acceptor
// can never choose a weaker one (or none).
const char* demanded_module(const qox_rpc_conn* c) {
    const rpc_obj* r = c->rpc;
    if (r->auth_set) return r->auth;
    return c->eng->pub->auth_module;
}

void send_hello(qox_rpc_conn* c) {
    qox_msg* m = engine_frame(c, QOX_RPC_FRAME_HELLO, QOX_RPC_HELLO_LEN);
    if (!m) {
        rpc_conn_fail(c, QOX_RPC_E_RETRY, ENOMEM, true);
        return;
    }
    const qox_rpc_engine* pub = c->eng->pub;
    uint8_t* f = m->data;
    memcpy(f + QOX_RPC_HELLO_OFF_CLUSTER, pub->cluster_id, 16);
    qox_put_le64(f + QOX_RPC_HELLO_OFF_NODE, pub->node_id);
    qox_put_le32(f + QOX_RPC_HELLO_OFF_VERSION, QOX_RPC_WIRE_VERSION);
    qox_put_le32(f + QOX_RPC_HELLO_OFF_TYPE, static_cast<uint32_t>(pub->type));
    qox_put_le32(f + QOX_RPC_HELLO_OFF_MAXMSG, c->rpc->params.max_msg);
    const char* name = demanded_module(c);
    size_t n = strlen(name);
    qox_put_le32(f + QOX_RPC_HELLO_OFF_NAMELEN, static_cast<uint32_t>(n));
    memcpy(f + QOX_RPC_HELLO_OFF_NAME, name, n);
    rpc_conn_send_frame(c, m);
}

void refuse_sent(qox_msg* m) {
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    if (c->sock) qox_sock_error(c->sock, ECONNREFUSED);
    qox_msg_free(m);
}

}  // namespace

void rpc_conn_refuse(qox_rpc_conn* c, uint32_t code, uint32_t wire_code) {
    if (c->ended) return;
    if (code == QOX_RPC_E_AUTH || code == QOX_RPC_E_CONNECT) rpc_guard_failed(c, code);
    if (c->sock) {
        qox_msg* m = engine_frame(c, QOX_RPC_FRAME_REFUSE, QOX_RPC_REFUSE_LEN);
        if (m) {
            qox_put_le32(m->data + QOX_RPC_REFUSE_OFF_CODE, wire_code);
            rpc_msg_hold_conn(m, c);
            m->complete = refuse_sent;
            qox_sock_throttle(c->sock, 1);
            if (qox_sock_sendmsg(c->sock, m) == 0) {
                c->state = CS_CLOSING;
            } else {
                m->complete = nullptr;
                qox_msg_free(m);
            }
        }
    }
    rpc_conn_fail(c, code, ECONNREFUSED, true);
}

namespace {

// Lines about a peer that has not proven itself yet are traces on the
// accepting side: a hostile peer could otherwise fill the log line by line.
// The guard counts its failures and logs them per address and interval.
int peer_log_level(const qox_rpc_conn* c, int level) {
    return c->role == QOX_AUTH_ROLE_SERVER && !c->established ? 7 : level;
}

#define conn_log(c, level, ...)                                 \
    do {                                                        \
        int lvl_ = peer_log_level((c), (level));                \
        if (lvl_ < 7 || qox_trace_enabled(7)) qox_log(lvl_, __VA_ARGS__); \
    } while (0)

void protocol_fail(qox_rpc_conn* c, const char* what) {
    char buf[80];
    conn_log(c, 2, "rpc: connection %llu %s %s: %s", (unsigned long long)c->id, role_name(c),
             peer_text(c, buf, sizeof buf), what);
    rpc_guard_failed(c, QOX_RPC_E_RESET);
    rpc_conn_fail(c, QOX_RPC_E_RESET, EPROTO, true);
}

void open_connector(qox_rpc_conn* c) { rpc_client_conn_open(c); }

void handle_step(qox_rpc_conn* c, qox_auth_req* req, bool accept);

void step_done(qox_auth_req* req) {
    auto* c = reinterpret_cast<qox_rpc_conn*>(static_cast<uintptr_t>(req->owner));
    if (c->in_auth) {
        c->auth_req = req;   // handled once do_request has returned
        return;
    }
    handle_step(c, req, false);
}

// Run one step of this side's module on `len` received bytes (none for a
// connector's first step). `accept`: the bytes came in an accept frame.
void run_step(qox_rpc_conn* c, const uint8_t* payload, uint32_t len, bool accept) {
    const rpc_auth_api* api = rpc_auth();
    if (!api || !c->auth) {
        rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);
        return;
    }
    if (++c->auth_steps > kMaxAuthSteps) {
        protocol_fail(c, "handshake does not end");
        return;
    }
    if (c->step_busy) {   // the peer did not wait for this side's answer
        protocol_fail(c, "handshake step before the last one was answered");
        return;
    }
    qox_auth_req* req = api->alloc_req(reinterpret_cast<uintptr_t>(c), payload, static_cast<int>(len));
    if (!req) {
        rpc_conn_refuse(c, QOX_RPC_E_RETRY, QOX_RPC_E_RETRY);
        return;
    }
    req->complete = step_done;
    rpc_conn_ref(c);   // until the step is handled (a module may finish later)
    c->step_busy = true;
    c->in_auth = true;
    c->auth_req = nullptr;
    c->auth->module->ops->do_request(c->auth, req);
    c->in_auth = false;
    if (qox_auth_req* done = c->auth_req) {
        c->auth_req = nullptr;
        handle_step(c, done, accept);
    }
}

void handle_step(qox_rpc_conn* c, qox_auth_req* req, bool accept) {
    const rpc_auth_api* api = rpc_auth();
    uint32_t status = req->status;
    bool done = req->done != 0;
    uint32_t n = status == QOX_AUTH_ST_OK ? req->len : 0;
    c->step_busy = false;
    if (c->ended || c->state != CS_AUTH) {
        api->free_req(req);
        rpc_conn_unref(c);
        return;
    }
    if (status != QOX_AUTH_ST_OK || n > QOX_RPC_AUTH_PAYLOAD_MAX) {
        api->free_req(req);
        char buf[80];
        conn_log(c, 2, "rpc: connection %llu %s %s: authentication refused (module %s)", (unsigned long long)c->id,
                 role_name(c), peer_text(c, buf, sizeof buf), c->module);
        if (c->role == QOX_AUTH_ROLE_SERVER && status == QOX_AUTH_ST_REFUSED)
            rpc_server_ask_authenticate(c, 0);
        else if (status == QOX_AUTH_ST_NOMEM)
            rpc_conn_refuse(c, QOX_RPC_E_RETRY, QOX_RPC_E_RETRY);
        else
            rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);
        rpc_conn_unref(c);
        return;
    }
    if (c->role == QOX_AUTH_ROLE_CLIENT) {
        if (accept) {
            // The acceptor's last payload must complete this side, and
            // nothing may be left to say.
            api->free_req(req);
            if (!done || n) {
                rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);
            } else {
                c->module_done = true;
                open_connector(c);
            }
            rpc_conn_unref(c);
            return;
        }
        if (n) {
            qox_msg* m = engine_frame(c, QOX_RPC_FRAME_AUTH, QOX_RPC_HEAD + n);
            if (!m) {
                api->free_req(req);
                rpc_conn_fail(c, QOX_RPC_E_RETRY, ENOMEM, true);
                rpc_conn_unref(c);
                return;
            }
            memcpy(m->data + QOX_RPC_HEAD, req->payload, n);
            rpc_conn_send_frame(c, m);
        }
        if (done) c->module_done = true;
        api->free_req(req);
        rpc_conn_unref(c);
        return;
    }
    // Acceptor.
    if (done) {
        c->module_done = true;
        if (n) {
            c->final_reply = static_cast<uint8_t*>(qox_malloc(n));
            if (!c->final_reply) {
                api->free_req(req);
                rpc_conn_refuse(c, QOX_RPC_E_RETRY, QOX_RPC_E_RETRY);
                rpc_conn_unref(c);
                return;
            }
            memcpy(c->final_reply, req->payload, n);
            c->final_len = n;
        }
        api->free_req(req);
        rpc_server_ask_authenticate(c, 1);
        rpc_conn_unref(c);
        return;
    }
    if (n) {
        qox_msg* m = engine_frame(c, QOX_RPC_FRAME_AUTH, QOX_RPC_HEAD + n);
        if (!m) {
            api->free_req(req);
            rpc_conn_refuse(c, QOX_RPC_E_RETRY, QOX_RPC_E_RETRY);
            rpc_conn_unref(c);
            return;
        }
        memcpy(m->data + QOX_RPC_HEAD, req->payload, n);
        rpc_conn_send_frame(c, m);
    }
    api->free_req(req);
    rpc_conn_unref(c);
}

void start_module(qox_rpc_conn* c, const char* module) {
    strcpy(c->module, module);
    c->state = CS_AUTH;
    char buf[80];
    if (!module[0]) {   // no module: the cluster id is all that is checked
        c->module_done = true;
        if (c->role == QOX_AUTH_ROLE_SERVER) rpc_server_ask_authenticate(c, 1);
        return;
    }
    const rpc_auth_api* api = rpc_auth();
    int role = c->role;
    c->auth = api ? api->alloc_ctx_by_name(module, role) : nullptr;
    if (!c->auth) {
        qox_log(0, "rpc: connection %llu %s %s: no context of authentication module '%s'%s", (unsigned long long)c->id,
                role_name(c), peer_text(c, buf, sizeof buf), module, api ? "" : " (authentication library not loaded)");
        rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);
        return;
    }
    if (role == QOX_AUTH_ROLE_CLIENT) run_step(c, nullptr, 0, false);
}

bool all_zero(const uint8_t id[16]) {
    for (int i = 0; i < 16; i++)
        if (id[i]) return false;
    return true;
}

// The cluster ids of the two hellos agree. A connector whose engine has no
// cluster id (all zero: the control tool before it knows the cluster) takes
// the acceptor's, and an acceptor that demands a module takes such a
// connector: its module, not the id, proves that it belongs to the cluster.
bool cluster_matches(const qox_rpc_conn* c, const uint8_t peer[16]) {
    const qox_rpc_engine* pub = c->eng->pub;
    if (memcmp(peer, pub->cluster_id, 16) == 0) return true;
    if (c->role == QOX_AUTH_ROLE_CLIENT) return all_zero(pub->cluster_id);
    return all_zero(peer) && *demanded_module(c);
}

void on_hello(qox_rpc_conn* c, const uint8_t* f, uint32_t len) {
    qox_rpc_hello h;
    char buf[80];
    if (qox_rpc_parse_hello(f, len, &h) != 0) {
        protocol_fail(c, "malformed hello");
        return;
    }
    if (h.version != QOX_RPC_WIRE_VERSION || !cluster_matches(c, h.cluster_id)) {
        conn_log(c, 1, "rpc: connection %llu %s %s: peer of another %s refused", (unsigned long long)c->id,
                 role_name(c), peer_text(c, buf, sizeof buf),
                 h.version != QOX_RPC_WIRE_VERSION ? "wire version" : "cluster");
        rpc_conn_refuse(c, QOX_RPC_E_CONNECT, QOX_RPC_E_CONNECT);
        return;
    }
    c->peer_node = h.node_id;
    c->peer_max = h.max_msg;
    if (c->role == QOX_AUTH_ROLE_SERVER) {
        // Handshakes whose claim keeps failing wait for their turn here.
        if (!rpc_guard_hello(c, h.node_id) || c->turn_armed) return;
        start_module(c, demanded_module(c));
        return;
    }
    rpc_obj* r = c->rpc;
    if (r->ops.peer_id && !r->closed) {
        rpc_conn_ref(c);
        int rc = r->ops.peer_id(c, f, len);
        bool gone = c->ended;
        rpc_conn_unref(c);
        if (gone) return;
        if (rc != 0) {
            rpc_conn_refuse(c, QOX_RPC_E_CONNECT, QOX_RPC_E_CONNECT);
            return;
        }
    }
    const char* want = demanded_module(c);
    if (strcmp(want, h.module) != 0) {
        qox_log(1, "rpc: connection %llu to %s: peer demands module '%s', this side '%s'", (unsigned long long)c->id,
                peer_text(c, buf, sizeof buf), h.module, want);
        rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);
        return;
    }
    start_module(c, h.module);
}

void on_engine_frame(qox_msg* m) {
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    c->rx_busy = false;
    if (m->status || c->ended) {
        qox_msg_free(m);
        return;
    }
    c->last_active_ms = rpc_now_ms();
    const uint8_t* f = m->data;
    uint32_t len = m->size;
    uint32_t type = qox_get_le32(f + 4);
    switch (type) {
    case QOX_RPC_FRAME_HELLO:
        on_hello(c, f, len);
        break;
    case QOX_RPC_FRAME_AUTH:
        if (c->state != CS_AUTH)
            protocol_fail(c, "handshake step out of order");
        else
            run_step(c, f + QOX_RPC_HEAD, len - QOX_RPC_HEAD, false);
        break;
    case QOX_RPC_FRAME_ACCEPT:
        if (c->state != CS_AUTH) {
            protocol_fail(c, "accept out of order");
        } else if (len > QOX_RPC_HEAD) {
            run_step(c, f + QOX_RPC_HEAD, len - QOX_RPC_HEAD, true);
        } else if (!c->module_done) {
            rpc_conn_refuse(c, QOX_RPC_E_AUTH, QOX_RPC_E_AUTH);   // accepted without proving itself
        } else {
            open_connector(c);
        }
        break;
    case QOX_RPC_FRAME_REFUSE: {
        uint32_t code = 0;
        qox_rpc_parse_refuse(f, len, &code);
        char buf[80];
        qox_log(2, "rpc: connection %llu %s %s refused by the peer (%u)", (unsigned long long)c->id, role_name(c),
                peer_text(c, buf, sizeof buf), code);
        if (code != QOX_RPC_E_AUTH && code != QOX_RPC_E_CONNECT && code != QOX_RPC_E_RETRY) code = QOX_RPC_E_ENGINE;
        rpc_conn_fail(c, code, ECONNREFUSED, true);
        break;
    }
    default:
        protocol_fail(c, "unknown engine frame");
    }
    qox_msg_free(m);
}

// Common start of a received request or reply: the connection may read the
// next frame; a failed receive is dropped; the rest is counted and handed on.
// The connection, or null when the message was dropped.
qox_rpc_conn* rx_accept(qox_msg* m) {
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    c->rx_busy = false;
    if (m->status) {
        qox_msg_free(m);
        return nullptr;
    }
    c->eng->n_msgs.fetch_add(1, std::memory_order_relaxed);
    c->last_active_ms = rpc_now_ms();
    m->complete = nullptr;
    return c;
}

void on_request_rx(qox_msg* m) {
    qox_rpc_conn* c = rx_accept(m);
    if (!c) return;
    rpc_server_request(c, m);
}

void on_reply_rx(qox_msg* m) {
    qox_rpc_conn* c = rx_accept(m);
    if (!c) return;
    rpc_conn_ref(c);
    qox_rpc_put(m);
    rpc_client_reply(c, m);
    rpc_conn_unref(c);
}

// A message (attached to `c`) that receives the frame whose head is `hdr`.
qox_msg* frame_msg(qox_rpc_conn* c, const uint8_t* hdr, uint32_t len, qox_msg_complete_fn fn, bool engine) {
    qox_msg* m = engine ? qox_msg_alloc(len, 0) : qox_alloc_input_msg(len);
    if (!m) return nullptr;
    memcpy(m->data, hdr, QOX_RPC_HEAD);
    m->done = QOX_RPC_HEAD;
    m->complete = fn;
    rpc_msg_hold_conn(m, c);
    return m;
}

qox_msg* on_head(qox_sock* s, const uint8_t* hdr) {
    auto* c = static_cast<qox_rpc_conn*>(qox_sock_priv(s));
    if (c->ended || c->state == CS_CLOSING) {
        qox_sock_throttle(s, 1);   // nothing more is read from it
        return nullptr;
    }
    qox_rpc_head h;
    if (qox_rpc_check_head(hdr, rx_stage(c), c->rpc->params.max_msg, &h) != 0) {
        char buf[80];
        conn_log(c, 2, "rpc: connection %llu %s %s: frame refused (length %u, type %#x, kind %u, state %d)",
                 (unsigned long long)c->id, role_name(c), peer_text(c, buf, sizeof buf), h.len, h.type, h.kind,
                 c->state);
        rpc_guard_failed(c, QOX_RPC_E_RESET);
        return nullptr;   // the socket fails with EPROTO
    }
    qox_msg* m = nullptr;
    switch (h.kind) {
    case QOX_RPC_KIND_ENGINE:
        m = frame_msg(c, hdr, h.len, on_engine_frame, true);
        break;
    case QOX_RPC_KIND_REQUEST:
        if (c->outstanding.load(std::memory_order_acquire) >= c->rpc->params.window) {
            // Not now: the header is offered again once requests are freed
            // (rpc_conn_attention, on this thread).
            c->window_throttled = true;
            qox_sock_throttle(s, 1);
            return nullptr;
        }
        m = frame_msg(c, hdr, h.len, on_request_rx, false);
        if (m) {
            m->rpc_state |= MS_REQUEST;
            c->outstanding.fetch_add(1, std::memory_order_acq_rel);
        }
        break;
    default:
        m = frame_msg(c, hdr, h.len, on_reply_rx, false);
        break;
    }
    if (!m) {
        qox_sock_error(s, ENOMEM);
        return nullptr;
    }
    c->rx_busy = true;
    c->rx_started_ms = rpc_now_ms();
    return m;
}

void on_eof(qox_sock* s, int err) {
    auto* c = static_cast<qox_rpc_conn*>(qox_sock_priv(s));
    c->sock = nullptr;
    if (!c->ended) {
        // An orderly close of an idle client connection is no failure: the
        // next call connects again.
        bool quiet = err == 0 && c->role == QOX_AUTH_ROLE_CLIENT && c->state == CS_OPEN &&
                     c->n_inflight == 0 && qox_list_empty(&c->rpc->waitq);
        rpc_conn_fail(c, rpc_code_of_errno(err, false), err, !quiet);
    }
    rpc_conn_transport_end(c);
}

void hs_expired(qox_timer* t) {
    auto* c = static_cast<qox_rpc_conn*>(t->data);
    if (c->ended) {   // a refuse frame that could not be written in time
        if (c->sock) qox_sock_error(c->sock, ETIMEDOUT);
        return;
    }
    char buf[80];
    conn_log(c, 2, "rpc: connection %llu %s %s: not made within %u ms", (unsigned long long)c->id, role_name(c),
             peer_text(c, buf, sizeof buf), c->rpc->params.connect_ms);
    rpc_conn_fail(c, QOX_RPC_E_TIMEOUT, ETIMEDOUT, true);
}

}  // namespace

uint32_t rpc_code_of_errno(int err, bool connecting) {
    switch (err) {
    case 0:
    case ECONNABORTED:
        return QOX_RPC_E_CLOSED;
    case ETIMEDOUT:
        return QOX_RPC_E_TIMEOUT;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EADDRNOTAVAIL:
        return QOX_RPC_E_RETRY;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EAFNOSUPPORT:
    case EINVAL:
    case EDESTADDRREQ:
        return connecting ? QOX_RPC_E_CONNECT : QOX_RPC_E_RESET;
    default:
        return connecting ? QOX_RPC_E_CONNECT : QOX_RPC_E_RESET;
    }
}

qox_rpc_conn* rpc_conn_new(rpc_obj* r, int role) {
    qox_rpc_engine_impl* e = r->eng;
    void* mem = qox_zalloc(sizeof(qox_rpc_conn));
    if (!mem) return nullptr;
    auto* c = new (mem) qox_rpc_conn();
    c->rpc = r;
    rpc_obj_ref(r);
    c->eng = e;
    e->live++;
    c->id = ++e->next_conn_id;
    c->refs = 1;   // the transport's
    c->role = role;
    c->state = role == QOX_AUTH_ROLE_CLIENT ? CS_CONNECTING : CS_HELLO;
    qox_list_init(&c->link);
    qox_list_add_tail(&c->link, &e->conns);
    e->n_conns++;
    c->counted = true;
    init_timer(&c->hs_timer, e->proc, hs_expired, c);
    c->inflight.node = nullptr;
    qox_list_init(&c->inflight_list);
    qox_list_init(&c->attn_link);
    c->last_active_ms = rpc_now_ms();
    return c;
}

void rpc_conn_ref(qox_rpc_conn* c) { c->refs++; }

void rpc_conn_unref(qox_rpc_conn* c) {
    if (--c->refs > 0) return;
    if (!c->ended || c->sock || c->connecting || c->counted) qox_bug("rpc connection %p freed while in use", (void*)c);
    qox_rpc_engine_impl* e = c->eng;
    del_timer_sync(&c->hs_timer);
    if (c->auth) rpc_auth()->free_ctx(c->auth);
    qox_free(c->final_reply);
    rpc_obj* r = c->rpc;
    c->~qox_rpc_conn();
    qox_free(c);
    rpc_obj_unref(r);
    rpc_engine_release(e);
}

void rpc_conn_hello_turn(qox_rpc_conn* c) {
    if (c->ended || c->state != CS_HELLO) return;
    start_module(c, demanded_module(c));
    if (!c->ended && c->sock) qox_sock_throttle(c->sock, 0);
}

void rpc_conn_hs_start(qox_rpc_conn* c) {
    if (c->rpc->params.connect_ms) mod_timer(&c->hs_timer, c->rpc->params.connect_ms);
}

int rpc_conn_attach(qox_rpc_conn* c, int fd) {
    qox_process* p = c->eng->proc;
    qox_sock* s = qox_sockio_fdinit(p, fd, 0, QOX_RPC_HEAD);
    if (!s) {
        int err = errno;
        close(fd);
        return -err;
    }
    qox_sock_set_handlers(s, on_head, on_eof, c);
    c->sock = s;
    qox_sock_getpeername(s, &c->peer);
    int rc = qox_process_register_ioconn(p, s);
    if (rc) {
        rpc_conn_fail(c, rpc_code_of_errno(-rc, false), -rc, true);
        return 0;   // the socket ends through its eof callback
    }
    c->state = CS_HELLO;
    c->last_active_ms = rpc_now_ms();
    send_hello(c);
    return 0;
}

void rpc_conn_send_frame(qox_rpc_conn* c, qox_msg* m) {
    if (!c->sock || c->ended || qox_sock_sendmsg(c->sock, m) != 0) {
        m->complete = nullptr;
        qox_msg_free(m);
        return;
    }
    c->last_active_ms = rpc_now_ms();
}

void rpc_conn_fail(qox_rpc_conn* c, uint32_t code, int sock_err, bool notify) {
    if (c->ended) return;
    rpc_conn_ref(c);
    bool closing = c->state == CS_CLOSING;
    c->ended = true;
    c->code = code;
    c->state = closing ? CS_CLOSING : CS_ENDED;
    del_timer_sync(&c->hs_timer);
    rpc_guard_leave(c);
    if (qox_sockconnect* sc = c->connecting) {
        c->connecting = nullptr;
        qox_sockconnect_free(sc);
        rpc_conn_transport_end(c);
    }
    // A refuse frame on its way closes the socket once written (or after a
    // bound, should the peer not read it).
    if (c->sock && !closing) qox_sock_error(c->sock, sock_err > 0 ? sock_err : ECONNABORTED);
    if (c->sock && closing) mod_timer(&c->hs_timer, kRefuseFlushMs);
    rpc_obj* r = c->rpc;
    if (c->role == QOX_AUTH_ROLE_CLIENT) {
        rpc_client_conn_ended(c, code);
        if (notify && !r->closed && r->ops.conn_aborted) r->ops.conn_aborted(c, static_cast<int>(code));
    } else if (c->established && !r->closed && r->ops.conn_aborted) {
        r->ops.conn_aborted(c, static_cast<int>(code));
    }
    rpc_conn_unref(c);
}

void rpc_conn_close(qox_rpc_conn* c, uint32_t code) { rpc_conn_fail(c, code, ECONNABORTED, false); }

bool rpc_conn_idle(const qox_rpc_conn* c) {
    if (c->ended || c->state != CS_OPEN || !c->sock) return false;
    if (c->n_inflight || c->outstanding.load(std::memory_order_acquire) || qox_sock_queued(c->sock)) return false;
    if (c->role == QOX_AUTH_ROLE_CLIENT && c->rpc->cur == c && !qox_list_empty(&c->rpc->waitq)) return false;
    return true;
}

void rpc_conn_attention(qox_rpc_conn* c) {
    if (c->window_throttled && c->sock && !c->ended &&
        c->outstanding.load(std::memory_order_acquire) < c->rpc->params.window) {
        c->window_throttled = false;
        qox_sock_throttle(c->sock, 0);
    }
}

// ---- connection accessors --------------------------------------------------------------

qox_rpc* qox_rpc_conn_rpc(const qox_rpc_conn* c) { return c->rpc; }
void* qox_rpc_conn_priv(const qox_rpc_conn* c) { return c->rpc->priv; }
int qox_rpc_conn_peer(const qox_rpc_conn* c, qox_netaddr* out) {
    *out = c->peer;
    return qox_netaddr_family(&c->peer) == QOX_NETADDR_NONE ? -ENOTCONN : 0;
}
uint64_t qox_rpc_conn_peer_node(const qox_rpc_conn* c) { return c->peer_node; }
void qox_rpc_conn_get(qox_rpc_conn* c) { rpc_conn_ref(c); }
void qox_rpc_conn_put(qox_rpc_conn* c) { rpc_conn_unref(c); }
