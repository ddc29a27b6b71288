// Endpoints: listening, accepted connections, requests in and replies out,
// and the acceptor's end of the authentication drive.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qox/mem.h"
#include "rpc_internal.h"

namespace {

void on_accept(qox_socklisten* l, int fd) {
    auto* r = static_cast<rpc_obj*>(qox_socklisten_priv(l));
    if (r->closed) {
        close(fd);
        return;
    }
    qox_netaddr peer;
    rpc_peer* rec = nullptr;
    if (qox_socklisten_getpeername(fd, &peer) != 0 || !rpc_guard_admit(r->eng, fd, &peer, &rec)) {
        close(fd);
        return;
    }
    qox_rpc_conn* c = rpc_conn_new(r, QOX_AUTH_ROLE_SERVER);
    if (!c) {
        close(fd);
        return;
    }
    rpc_conn_hs_start(c);
    int rc = rpc_conn_attach(c, fd);
    if (rc) {
        // rpc_conn_attach has already closed `fd` on failure, so only the connection object is
        // ended here; `notify` is false, so the owner's aborted operation does not run for it.
        rpc_conn_fail(c, rpc_code_of_errno(-rc, false), -rc, false);
        rpc_conn_transport_end(c);
        return;
    }
    // Entered only after the attach, as the guard expects a connection with its socket, and
    // skipped when the attach itself led to the connection's end.
    if (!c->ended) rpc_guard_enter(c, rec);
}

// The authenticate operation of an endpoint without one of its own.
int default_authenticate(qox_msg* m, int authenticated) {
    if (!authenticated) return QOX_RPC_E_AUTH;
    qox_msg* resp = qox_rpc_alloc_auth_response(m, 0);
    // Returning 1 makes rpc_server_ask_authenticate refuse with QOX_RPC_E_RETRY instead of
    // QOX_RPC_E_AUTH, and leaves `m` for it to free.
    if (!resp) return 1;
    qox_rpc_complete_auth(static_cast<qox_rpc_conn*>(m->conn), resp);
    qox_msg_free(m);
    return 0;
}

// Put the reply back to its owner on a later turn with `status`.
void reply_fail_later(qox_rpc_engine_impl* e, qox_msg* m, uint32_t status) {
    // The owner's completion is handed to the engine's queue, so it runs on a later turn and not
    // inside the owner's own call to qox_rpc_send.
    m->rpc_done = m->complete;
    rpc_complete_later(e, m, status);
}

void refuse(qox_rpc_conn* c, uint32_t code) { rpc_conn_refuse(c, code, code); }

}  // namespace

void rpc_server_ask_authenticate(qox_rpc_conn* c, int authenticated) {
    rpc_obj* r = c->rpc;
    // Only CS_AUTH_APP lets qox_rpc_alloc_auth_response and qox_rpc_complete_auth succeed. A peer
    // the module refused stays in CS_AUTH, so the operation cannot open the connection whatever it
    // returns.
    c->state = authenticated ? CS_AUTH_APP : CS_AUTH;
    if (r->closed) {
        refuse(c, QOX_RPC_E_AUTH);
        return;
    }
    // The message has no bytes; it exists to carry the connection to the operation in `am->conn`.
    qox_msg* am = qox_msg_alloc(0, 0);
    if (!am) {
        refuse(c, QOX_RPC_E_RETRY);
        return;
    }
    rpc_msg_hold_conn(am, c);
    // The operation may free `am`, and the reference in it, before it returns, while `c` is still
    // used below.
    rpc_conn_ref(c);   // across the operation
    int rc = r->ops.authenticate ? r->ops.authenticate(am, nullptr, authenticated)
                                 : default_authenticate(am, authenticated);
    // A nonzero result means the operation did not take the message, so it is freed here. 1 tells
    // the peer to retry; other values refuse it for good as an authentication failure.
    if (rc != 0) {
        qox_msg_free(am);
        refuse(c, rc == 1 ? uint32_t{QOX_RPC_E_RETRY} : uint32_t{QOX_RPC_E_AUTH});
    } else if (!authenticated) {
        // The operation took the message, but a peer its module refused is
        // never let in.
        refuse(c, QOX_RPC_E_AUTH);
    }
    rpc_conn_unref(c);
}

void rpc_server_request(qox_rpc_conn* c, qox_msg* m) {
    rpc_obj* r = c->rpc;
    if (r->closed || c->ended) {
        qox_msg_free(m);
        return;
    }
    int rc = r->ops.msg_input ? r->ops.msg_input(c, m) : static_cast<int>(QOX_RPC_E_MSG);
    // Zero means the operation now owns the request and answers it through qox_rpc_send, at once
    // or later.
    if (rc == 0) return;
    // The head is copied out because the error response needs the request's type and xid after the
    // message is freed.
    uint8_t h[QOX_RPC_HEAD];
    memcpy(h, m->data, QOX_RPC_HEAD);
    qox_msg_free(m);
    // Positive results go to the peer as the error code; a negative one, such as -EINVAL, becomes
    // QOX_RPC_E_MSG.
    uint32_t code = rc > 0 ? static_cast<uint32_t>(rc) : uint32_t{QOX_RPC_E_MSG};
    qox_msg* e = qox_rpc_alloc_error_response(c, h, code, QOX_RPC_ERR_SIZE);
    if (!e) {
        qox_log(1, "rpc: connection %llu: no memory for an error response", (unsigned long long)c->id);
        return;
    }
    qox_rpc_send(c, e);
}

int qox_rpc_listen_ext(qox_rpc* pub, const qox_netaddr* addr, unsigned flags) {
    (void)flags;
    auto* r = static_cast<rpc_obj*>(pub);
    // An object listens once at most, and one already used as a client, with a connection or
    // queued calls, cannot become an endpoint.
    if (!addr || r->closed || r->listener || r->cur || !qox_list_empty(&r->waitq)) return -EINVAL;
    qox_socklisten* l = qox_socklisten_init(r->eng->proc, addr, on_accept, r);
    if (!l) return errno ? -errno : -ENOMEM;
    int rc = qox_socklisten_start(l);
    if (rc) {
        qox_socklisten_free(l);
        return rc;
    }
    r->listener = l;
    r->endpoint = true;
    return 0;
}

int qox_rpc_get_local_addr(qox_rpc* pub, qox_netaddr* out) {
    auto* r = static_cast<rpc_obj*>(pub);
    if (!r->listener) return -ENOTCONN;
    return qox_socklisten_getsockname(r->listener, out);
}

namespace {

// In place of a reply the peer would drop the connection for: an error
// reply 2 to the same request, so that its call ends at once instead of
// running into its time-out.
void send_too_long(qox_rpc_conn* c, const uint8_t* h) {
    // `h` is the head of the reply, not of the request, which serves as well: the xid is the same
    // and setting bit 0 of a reply's type again changes nothing.
    qox_msg* e = qox_rpc_alloc_error_response(c, h, QOX_RPC_E_MSG, QOX_RPC_ERR_SIZE);
    if (e) qox_rpc_send(c, e);
}

}  // namespace

// Takes ownership of `m` in every case. On failure the message goes back through its completion on
// a later turn, with an engine status, so the caller must not free or resend it after a negative
// return.
int qox_rpc_send(qox_rpc_conn* c, qox_msg* m) {
    qox_rpc_engine_impl* e = c->eng;
    uint8_t h[QOX_RPC_HEAD];
    // The length in the head must match the message: 100 bytes whose head says 96 are refused,
    // since the receiver finds the end of the frame by that length.
    if (!rpc_msg_head(m, h) || qox_get_le32(h) != m->size || m->size > c->rpc->params.max_msg) {
        qox_log(1, "rpc: connection %llu: reply of %u bytes refused", (unsigned long long)c->id, m->size);
        reply_fail_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG);
        return -EINVAL;
    }
    // Anything not marked as an error is sent as a reply, so an owner that built the head itself
    // need not set the kind.
    if (qox_rpc_kind_of(h) != QOX_RPC_KIND_ERROR) {
        qox_rpc_set_kind(h, QOX_RPC_KIND_REPLY);
        rpc_msg_put_head(m, h);
    }
    if (c->role != QOX_AUTH_ROLE_SERVER || c->ended || c->state != CS_OPEN || !c->sock) {
        reply_fail_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_CLOSED);
        return -EPIPE;
    }
    if (m->size > c->peer_max) {
        // The peer's hello says it takes nothing longer: it would drop the
        // connection, and every call on it, for this frame.
        qox_log(1, "rpc: connection %llu: a reply of %u bytes refused, the peer takes %u", (unsigned long long)c->id,
                m->size, c->peer_max);
        reply_fail_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG);
        send_too_long(c, h);   // 48 bytes: every peer takes that (its hello is refused otherwise)
        return -EMSGSIZE;
    }
    // A nonzero result leaves the message with this function, which is why it can still be
    // completed here.
    if (qox_sock_sendmsg(c->sock, m) != 0) {
        reply_fail_later(e, m, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_RESET);
        return -EPIPE;
    }
    e->n_msgs.fetch_add(1, std::memory_order_relaxed);
    c->last_active_ms = rpc_now_ms();
    return 0;
}

qox_msg* qox_rpc_alloc_auth_response(qox_msg* am, unsigned flags) {
    (void)flags;
    auto* c = static_cast<qox_rpc_conn*>(am ? am->conn : nullptr);
    // The accept frame can be built only between the module's success and the end of CS_AUTH_APP;
    // before or after that the caller gets null.
    if (!c || c->role != QOX_AUTH_ROLE_SERVER || c->ended || c->state != CS_AUTH_APP || !c->module_done)
        return nullptr;
    // The module's last payload follows the head: 40 bytes of it make a frame of 24 + 40 = 64.
    uint32_t len = QOX_RPC_HEAD + c->final_len;
    qox_msg* m = qox_msg_alloc(len, 0);
    if (!m) return nullptr;
    qox_put_le32(m->data, len);
    qox_put_le32(m->data + 4, QOX_RPC_FRAME_ACCEPT);
    rpc_new_xid(c->eng, QOX_RPC_KIND_ENGINE, m->data + 8);
    if (c->final_len) memcpy(m->data + QOX_RPC_HEAD, c->final_reply, c->final_len);
    // Marks the frame as this connection's.
    rpc_msg_hold_conn(m, c);
    return m;
}

// Consumes `resp` on every path. The connection opens once: a second call finds CS_OPEN instead of
// CS_AUTH_APP and returns -EINVAL.
int qox_rpc_complete_auth(qox_rpc_conn* c, qox_msg* resp) {
    if (!c || !resp) {
        if (resp) qox_msg_free(resp);
        return -EINVAL;
    }
    if (c->ended || !c->sock) {
        qox_msg_free(resp);
        return -EPIPE;
    }
    // `resp->conn` ties the frame to the connection it was made for, so a response allocated for
    // another one is rejected, as is a message that is not an accept frame.
    bool ok = resp->conn == c && c->role == QOX_AUTH_ROLE_SERVER && c->state == CS_AUTH_APP && c->module_done &&
              resp->data && resp->size >= QOX_RPC_HEAD && qox_rpc_kind_of(resp->data) == QOX_RPC_KIND_ENGINE &&
              qox_get_le32(resp->data + 4) == QOX_RPC_FRAME_ACCEPT;
    if (!ok) {
        qox_msg_free(resp);
        return -EINVAL;
    }
    // The reference only served the check above. It is dropped before the frame goes to the
    // engine, which uses `conn` and its flags for its own accounting.
    qox_rpc_put(resp);
    resp->complete = nullptr;
    c->state = CS_OPEN;
    c->established = true;
    rpc_guard_leave(c);
    // The handshake deadline must not fire on a connection that is now open.
    del_timer_sync(&c->hs_timer);
    // Its bytes were copied into `resp` when that was allocated, so the frame no longer depends on
    // this buffer.
    qox_free(c->final_reply);
    c->final_reply = nullptr;
    c->final_len = 0;
    qox_trace(7, "rpc: connection %llu accepted, module '%s'", (unsigned long long)c->id, c->module);
    rpc_conn_send_frame(c, resp);
    return 0;
}
