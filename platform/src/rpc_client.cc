// Clients: the connection to the set address, calls in order through a
// window, replies matched by xid, time-outs.
//
// A call is on exactly one of: the client's wait queue (not sent), its
// connection's in-flight list and tree (being sent or waiting for the reply),
// the engine's completion queue, or with its owner. While the socket holds
// a call (being sent) its completion cannot run; a status decided then
// (reply, time-out, failure) is kept as final and delivered when the socket
// gives the message back.
#include <cerrno>
#include <cstring>

#include "qox/mem.h"
#include "rpc_internal.h"

namespace {

// Orders calls by the first xid word, then the second. The words are compared rather than
// subtracted, as a 64-bit difference does not fit the int result. Insert and search must both use
// this order.
int xid_cmp(const void* key, const rb_node* n) {
    const auto* k = static_cast<const uint64_t*>(key);
    const qox_msg* m = rb_entry_const(n, qox_msg, rpc_node);
    if (k[0] != m->rpc_xid[0]) return k[0] < m->rpc_xid[0] ? -1 : 1;
    if (k[1] != m->rpc_xid[1]) return k[1] < m->rpc_xid[1] ? -1 : 1;
    return 0;
}

// Hand the call back to its owner now.
void deliver(qox_msg* m, uint32_t status) {
    // The message is put back into the owner's shape before the callback runs: engine state
    // cleared, status set, its own complete function restored. The callback may free or reuse the
    // message, so callers must not touch it after deliver(). Without a callback it is freed here.
    rpc_set_state(m, 0);
    m->rpc_final = 0;
    m->status = status;
    qox_msg_complete_fn fn = m->rpc_done;
    m->rpc_done = nullptr;
    m->complete = fn;
    if (fn)
        fn(m);
    else
        qox_msg_free(m);
}

// Tree, list and count change together; n_inflight is what the pump compares with the window, so
// each removal opens a slot.
void take_off_conn(qox_rpc_conn* c, qox_msg* m) {
    rb_delete(&m->rpc_node, &c->inflight);
    qox_list_del(&m->rpc_link);
    c->n_inflight--;
}

// End a call that is in flight on `c` with `status`.
void finish_inflight(qox_rpc_conn* c, qox_msg* m, uint32_t status) {
    take_off_conn(c, m);
    // The socket still holds this message, so only the outcome is recorded. call_sent() sees
    // MS_FINAL and delivers it, and must not take it off the connection a second time.
    if ((m->rpc_state & MS_STATE) == MS_SENDING) {
        m->rpc_state |= MS_FINAL;
        m->rpc_final = status;
        return;
    }
    rpc_complete_later(c->eng, m, status);
}

// Sets the call timer to the earlier of two deadlines, the head of the wait queue and the head of
// the in-flight list. Looking at the heads is enough while the time-out stays the same, since both
// lists are filled at the tail in call order. A deadline of 0 means none. With heads due at 5000
// and 4200 and the time at 4000, the timer is set to 200 ms; a deadline already past gives 0.
void arm_timer(rpc_obj* r) {
    uint64_t first = 0;
    if (!qox_list_empty(&r->waitq)) first = qox_list_first_entry(&r->waitq, qox_msg, rpc_link)->rpc_deadline_ms;
    if (qox_rpc_conn* c = r->cur) {
        if (!qox_list_empty(&c->inflight_list)) {
            uint64_t d = qox_list_first_entry(&c->inflight_list, qox_msg, rpc_link)->rpc_deadline_ms;
            if (d && (!first || d < first)) first = d;
        }
    }
    if (!first) return;
    uint64_t now = rpc_now_ms();
    mod_timer(&r->call_timer, first > now ? first - now : 0);
}

// The socket is done with a call it was sending.
void call_sent(qox_msg* m) {
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    // Whoever set MS_FINAL has already taken the call off the connection.
    if (m->rpc_state & MS_FINAL) {
        deliver(m, m->rpc_final);
        return;
    }
    if (m->status) {   // the connection failed under it; the rest follow at its end
        uint32_t st = QOX_MSG_STATUS_ENGINE | rpc_code_of_errno(static_cast<int>(qox_msg_err(m->status)), false);
        // Unlinked first, because the owner may free the message in its callback.
        take_off_conn(c, m);
        deliver(m, st);
        return;
    }
    // From here a reply or time-out can complete the call directly.
    rpc_set_state(m, MS_AWAIT);
}

// The caller has already taken m off the wait queue, so each path here must either put it in
// flight or complete it. Refusals go through rpc_complete_later(), which keeps the owner's
// callback out of the sending loop.
void send_call(qox_rpc_conn* c, qox_msg* m) {
    qox_rpc_engine_impl* e = c->eng;
    if (m->size > c->peer_max) {
        // The peer would drop the connection for it, and every call with it.
        qox_log(1, "rpc: connection %llu: a message of %u bytes refused, the peer takes %u",
                (unsigned long long)c->id, m->size, c->peer_max);
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG);
        return;
    }
    // A non-null result is the call already holding this xid. The tree is then unchanged, so m
    // needs no unlinking; two equal xids could not be told apart when a reply comes.
    if (qox_rb_insert(&c->inflight, &m->rpc_node, m->rpc_xid, xid_cmp)) {
        qox_log(1, "rpc: connection %llu: a call with the xid %llx:%llx of one in flight refused",
                (unsigned long long)c->id, (unsigned long long)m->rpc_xid[0], (unsigned long long)m->rpc_xid[1]);
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_ENGINE);
        return;
    }
    rpc_set_state(m, MS_SENDING);
    qox_list_init(&m->rpc_link);
    qox_list_add_tail(&m->rpc_link, &c->inflight_list);
    c->n_inflight++;
    rpc_msg_hold_conn(m, c);
    // Borrows the completion hook while the socket has the message; the owner's function waits in
    // rpc_done until deliver() restores it.
    m->complete = call_sent;
    // The call is fully registered before the send, so its completion finds it in place. A refused
    // send has to undo that registration.
    if (qox_sock_sendmsg(c->sock, m) != 0) {
        take_off_conn(c, m);
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_RESET);
        return;
    }
    e->n_msgs.fetch_add(1, std::memory_order_relaxed);
    c->last_active_ms = rpc_now_ms();
}

void on_connect(qox_sockconnect* sc, int err, int fd) {
    auto* c = static_cast<qox_rpc_conn*>(qox_sockconnect_priv(sc));
    // Cleared before the connector is freed, so the connection keeps no pointer to it.
    c->connecting = nullptr;
    qox_sockconnect_free(sc);
    // rpc_conn_attach() returns a negative errno while err is positive here, hence the sign
    // change: -ENOMEM becomes ENOMEM.
    if (!err) err = -rpc_conn_attach(c, fd);
    if (err) {
        rpc_conn_fail(c, rpc_code_of_errno(err, true), err, true);
        rpc_conn_transport_end(c);
    }
}

// Start a connection for `r`. Failures end it (and the queue) through
// rpc_conn_fail, never inside the owner's call.
void client_start(rpc_obj* r) {
    if (!r->has_addr) {
        rpc_client_fail_queue(r, QOX_RPC_E_CONNECT);
        return;
    }
    qox_rpc_conn* c = rpc_conn_new(r, QOX_AUTH_ROLE_CLIENT);
    if (!c) {
        rpc_client_fail_queue(r, QOX_RPC_E_RETRY);
        return;
    }
    r->cur = c;
    // This reference is separate from the one the connection is created with, and is dropped in
    // rpc_client_conn_ended() when r->cur is cleared.
    rpc_conn_ref(c);   // r->cur's
    rpc_conn_hs_start(c);
    qox_sockconnect* sc = qox_sockconnect_init(r->eng->proc, &r->addr, on_connect, c);
    int rc = sc ? qox_sockconnect_start(sc, 0) : -ENOMEM;
    if (rc) {
        if (sc) qox_sockconnect_free(sc);
        // rc is a negative errno, while rpc_conn_fail() and the code mapping take it positive.
        rpc_conn_fail(c, rpc_code_of_errno(-rc, true), -rc, true);
        rpc_conn_transport_end(c);
        return;
    }
    c->connecting = sc;
}

}  // namespace

// Ends only calls that were never sent; those in flight belong to the connection. The owners'
// callbacks run later from the engine's queue, so none of them can add to waitq while this loop
// empties it.
void rpc_client_fail_queue(rpc_obj* r, uint32_t code) {
    while (!qox_list_empty(&r->waitq)) {
        qox_msg* m = qox_list_first_entry(&r->waitq, qox_msg, rpc_link);
        qox_list_del(&m->rpc_link);
        rpc_complete_later(r->eng, m, QOX_MSG_STATUS_ENGINE | code);
    }
}

// Moves calls from the wait queue to the connection, oldest first, until the window is full. With
// a window of 8 and 6 in flight, two more go out. It does nothing unless the connection is open
// and enabled, so it can be called after any change that might let a call through.
void rpc_client_pump(rpc_obj* r) {
    qox_rpc_conn* c = r->cur;
    if (!c || c->ended || c->state != CS_OPEN || !c->enabled || !c->sock) return;
    while (!qox_list_empty(&r->waitq) && c->n_inflight < r->params.window) {
        qox_msg* m = qox_list_first_entry(&r->waitq, qox_msg, rpc_link);
        qox_list_del(&m->rpc_link);
        send_call(c, m);
        // Sending may end the connection or replace r->cur, so both are checked again before the
        // next call is taken.
        if (c->ended || r->cur != c) return;
    }
}

// Takes ownership of rsp: it is either freed here or attached to the call as its response.
void rpc_client_reply(qox_rpc_conn* c, qox_msg* rsp) {
    const uint8_t* h = rsp->data;
    // The kind bits in the first word are masked off, as qox_rpc_call() does when it stores the
    // xid; otherwise a reply would not compare equal to its request.
    uint64_t key[2] = {qox_get_le64(h + 8) & ~uint64_t{QOX_RPC_XID_KIND_MASK}, qox_get_le64(h + 16)};
    rb_node* n = qox_rb_search(&c->inflight, key, xid_cmp);
    if (!n) {
        // A reply to a call that timed out (or to none): dropped.
        qox_trace(7, "rpc: connection %llu: reply %llx:%llx matches no call", (unsigned long long)c->id,
                  (unsigned long long)key[0], (unsigned long long)key[1]);
        qox_msg_free(rsp);
        return;
    }
    qox_msg* m = rb_entry(n, qox_msg, rpc_node);
    uint32_t status = 0;
    if (qox_rpc_kind_of(h) == QOX_RPC_KIND_ERROR) {
        // The top bit of the peer's code is dropped. A code of 0, or 0x80000000 which becomes 0,
        // would read as success, so it is replaced by an engine error.
        status = qox_get_le32(h + QOX_RPC_ERR_OFF_CODE) & 0x7fffffffu;
        if (!status) status = QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG;
    }
    if (m->response) qox_msg_free(m->response);
    m->response = rsp;
    take_off_conn(c, m);
    // Read before deliver() runs the owner's callback, which may end the connection. Afterwards c
    // is only compared with r->cur, not followed.
    rpc_obj* r = c->rpc;
    if ((m->rpc_state & MS_STATE) == MS_SENDING) {
        // The reply came before the socket gave the request back, so call_sent() delivers it
        // later.
        m->rpc_state |= MS_FINAL;
        m->rpc_final = status;
    } else {
        deliver(m, status);
    }
    if (r->cur == c) rpc_client_pump(r);
}

void rpc_client_conn_ended(qox_rpc_conn* c, uint32_t code) {
    uint32_t st = QOX_MSG_STATUS_ENGINE | code;
    // Each round unlinks the head, even a call still being sent, so the loop ends.
    while (!qox_list_empty(&c->inflight_list))
        finish_inflight(c, qox_list_first_entry(&c->inflight_list, qox_msg, rpc_link), st);
    rpc_obj* r = c->rpc;
    // If r->cur is another connection, the wait queue is not this one's to fail. r->cur is cleared
    // before the queue is failed, and the reference goes last because c may not outlive it.
    if (r->cur == c) {
        r->cur = nullptr;
        rpc_client_fail_queue(r, code);
        rpc_conn_unref(c);
    }
}

void rpc_client_conn_open(qox_rpc_conn* c) {
    rpc_obj* r = c->rpc;
    c->state = CS_OPEN;
    c->established = true;
    del_timer_sync(&c->hs_timer);
    // With a connected callback, sending stays off until the owner calls qox_rpc_enable(), so it
    // can use the new connection before queued calls go out.
    c->enabled = r->ops.connected == nullptr;
    qox_trace(7, "rpc: connection %llu (class %u) made, module '%s'", (unsigned long long)c->id, r->cls, c->module);
    if (r->ops.connected && !r->closed) {
        // Keeps c alive through the callback, even if the owner closes the connection there.
        rpc_conn_ref(c);
        r->ops.connected(c);
        rpc_conn_unref(c);
    }
    if (r->cur == c) rpc_client_pump(r);
}

void rpc_client_timeouts(rpc_obj* r) {
    uint64_t now = rpc_now_ms();
    while (!qox_list_empty(&r->waitq)) {
        qox_msg* m = qox_list_first_entry(&r->waitq, qox_msg, rpc_link);
        // The queue is in call order, so the first call not yet due ends the scan; a call without
        // a deadline ends it too.
        if (!m->rpc_deadline_ms || m->rpc_deadline_ms > now) break;
        qox_list_del(&m->rpc_link);
        rpc_complete_later(r->eng, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_TIMEOUT);
    }
    if (qox_rpc_conn* c = r->cur) {
        bool stuck = false;
        while (!qox_list_empty(&c->inflight_list)) {
            qox_msg* m = qox_list_first_entry(&c->inflight_list, qox_msg, rpc_link);
            if (!m->rpc_deadline_ms || m->rpc_deadline_ms > now) break;
            if ((m->rpc_state & MS_STATE) == MS_SENDING) {
                // Not even written within the time-out: the connection is stuck.
                stuck = true;
                // This call cannot be completed while the socket holds it, so it stays listed and
                // the whole connection is failed below.
                break;
            }
            finish_inflight(c, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_TIMEOUT);
        }
        if (stuck) {
            qox_log(2, "rpc: connection %llu: a call was not written within %u ms", (unsigned long long)c->id,
                    r->params.timeout_ms);
            rpc_conn_fail(c, QOX_RPC_E_TIMEOUT, ETIMEDOUT, true);
        } else {
            // Timed-out calls have freed window slots, which waiting calls can now use.
            rpc_client_pump(r);
        }
    }
    // Armed again for whichever call is now the earliest; nothing is set when no deadline is left.
    arm_timer(r);
}

int qox_rpc_set_address(qox_rpc* pub, const qox_netaddr* addr) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (!addr || r->endpoint || qox_is_zero_netaddr(addr) != 0) return -EINVAL;
    // The address is copied and read when a connection is started, so a change does not move the
    // current connection.
    r->addr = *addr;
    r->has_addr = true;
    return 0;
}

int qox_rpc_connect(qox_rpc* pub) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (r->endpoint || r->closed) return -EINVAL;
    // A return of 0 means a connection exists or an attempt was begun, not that it is open. A
    // failed attempt shows in the status of the waiting calls.
    if (r->cur) return 0;
    if (!r->has_addr) return -EDESTADDRREQ;
    client_start(r);
    return 0;
}

void qox_rpc_reset(qox_rpc* pub) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (r->endpoint) return;
    if (r->cur) rpc_conn_close(r->cur, QOX_RPC_E_CLOSED);
    // Needed even after the close, as calls can be waiting with no connection at all.
    rpc_client_fail_queue(r, QOX_RPC_E_CLOSED);
}

void qox_rpc_abort(qox_rpc* pub, int notify, int err) {
    auto* r = static_cast<rpc_obj*>(pub);
    // A positive err becomes the status code with its top bit cleared; 0 or a negative value gives
    // QOX_RPC_E_CLOSED.
    uint32_t code = err > 0 ? static_cast<uint32_t>(err) & 0x7fffffffu : uint32_t{QOX_RPC_E_CLOSED};
    if (r->cur)
        rpc_conn_fail(r->cur, code, ECONNABORTED, notify != 0);
    else
        rpc_client_fail_queue(r, code);
}

int qox_rpc_enable(qox_rpc_conn* c, int hold) {
    if (c->role != QOX_AUTH_ROLE_CLIENT || c->ended || c->state != CS_OPEN) return -EINVAL;
    // Holding stops new sends only; calls already in flight still get their replies.
    c->enabled = hold == 0;
    if (c->enabled && c->rpc->cur == c) rpc_client_pump(c->rpc);
    return 0;
}

// Takes the message over until its completion runs, and reports every refusal through that
// completion, later, instead of a return value. The complete function must therefore be set before
// the call.
void qox_rpc_call(qox_rpc* pub, qox_msg* m) {
    auto* r = static_cast<rpc_obj*>(pub);
    qox_rpc_engine_impl* e = r->eng;
    // A message may be used again, so the response of its previous call is released first.
    if (m->response) {
        qox_msg_free(m->response);
        m->response = nullptr;
    }
    qox_rpc_put(m);
    m->rpc_done = m->complete;
    rpc_set_state(m, 0);
    m->rpc_final = 0;
    uint8_t h[QOX_RPC_HEAD];
    if (r->endpoint) {
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_ENGINE);
        return;
    }
    // The length field in the header must match the real size, and the size must be within the
    // configured maximum.
    if (!rpc_msg_head(m, h) || qox_get_le32(h) != m->size || m->size > r->params.max_msg) {
        qox_log(1, "rpc: message of %u bytes (length field %u) refused, the largest is %u", m->size,
                m->size >= QOX_RPC_HEAD ? qox_get_le32(h) : 0, r->params.max_msg);
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG);
        return;
    }
    if (r->closed) {
        rpc_complete_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_CLOSED);
        return;
    }
    qox_rpc_set_kind(h, QOX_RPC_KIND_REQUEST);
    rpc_msg_put_head(m, h);
    m->rpc_xid[0] = qox_get_le64(h + 8) & ~uint64_t{QOX_RPC_XID_KIND_MASK};
    m->rpc_xid[1] = qox_get_le64(h + 16);
    // The time-out starts here, so time spent in the wait queue or connecting counts against it.
    m->rpc_deadline_ms = r->params.timeout_ms ? rpc_now_ms() + r->params.timeout_ms : 0;
    rpc_set_state(m, MS_QUEUED);
    qox_list_init(&m->rpc_link);
    qox_list_add_tail(&m->rpc_link, &r->waitq);
    // A pending timer was set for an earlier call, which is due no later than this one, so it can
    // stand.
    if (m->rpc_deadline_ms && !timer_pending(&r->call_timer)) arm_timer(r);
    if (!r->cur) {
        // Without the autoconnect flag the call stays queued until qox_rpc_connect(). In both
        // cases rpc_client_conn_open() starts the sending.
        if (r->flags & QOX_RPC_F_AUTOCONNECT) client_start(r);
        return;
    }
    rpc_client_pump(r);
}
