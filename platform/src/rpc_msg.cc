// Messages as the RPC engine makes and holds them: allocation of requests,
// responses and error responses, clones, I/O holds, and the connection
// reference a message carries.
#include <cerrno>
#include <cstring>

#include "qox/mem.h"
#include "rpc_internal.h"

namespace {

// Copy `n` bytes between `buf` and the message from position 0, through its
// data area or its chunks.
bool msg_copy(qox_msg* m, uint8_t* buf, uint32_t n, bool into_msg) {
    // Checked before the first byte moves, so a message shorter than `n` is left as it was.
    if (m->size < n) return false;
    if (m->data) {
        if (into_msg)
            memcpy(m->data, buf, n);
        else
            memcpy(buf, m->data, n);
        return true;
    }
    if (!m->get_chunk) return false;
    for (uint32_t pos = 0; pos < n;) {
        uint8_t* p = nullptr;
        uint32_t k = m->get_chunk(m, pos, &p);
        // A chunk that yields nothing ends the copy, since `pos` would stop advancing; when
        // writing, the earlier chunks have already been changed by then.
        if (k == 0 || !p) return false;
        // The last chunk may reach past `n`: for a 24-byte head over chunks of 10, 10 and 16
        // bytes, the third copy starts at 20 and is cut to 4.
        if (k > n - pos) k = n - pos;
        if (into_msg)
            memcpy(p, buf + pos, k);
        else
            memcpy(buf + pos, p, k);
        pos += k;
    }
    return true;
}

void put_head(uint8_t* h, uint32_t len, uint32_t type, const uint8_t* xid, uint32_t kind) {
    qox_put_le32(h, len);
    qox_put_le32(h + 4, type);
    memcpy(h + 8, xid, 16);
    // Must follow the copy of the xid, because the kind lives in bits of the xid itself and the
    // copy would overwrite it.
    qox_rpc_set_kind(h, kind);
}

}  // namespace

bool rpc_msg_head(qox_msg* m, uint8_t head[24]) { return msg_copy(m, head, QOX_RPC_HEAD, false); }

bool rpc_msg_put_head(qox_msg* m, const uint8_t head[24]) {
    // The cast drops const only for the shared signature: with `into_msg` true, msg_copy just
    // reads from `buf`.
    return msg_copy(m, const_cast<uint8_t*>(head), QOX_RPC_HEAD, true);
}

// Called by qox_msg_free for a message that holds a connection reference,
// on whatever thread frees it. Off the loop, the reference is handed to the
// loop instead of dropped here: connection objects are only touched there.
void qox_rpc_msg_release(qox_msg* m) {
    if (!(m->rpc_state & MS_CONNREF)) return;   // someone else's use of the field
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    m->conn = nullptr;
    bool request = (m->rpc_state & MS_REQUEST) != 0;
    // With the flags gone, a second release returns at the first test, so qox_rpc_put followed by
    // qox_msg_free drops the reference once.
    m->rpc_state &= ~uint32_t{MS_KEEP};
    if (request) c->outstanding.fetch_sub(1, std::memory_order_acq_rel);
    if (qox_process_on_loop(c->eng->proc)) {
        if (request) rpc_conn_attention(c);
        rpc_conn_unref(c);
        return;
    }
    c->deferred_puts.fetch_add(1, std::memory_order_acq_rel);
    // Only the thread that turns `attn` from false to true links the connection, as `attn_link`
    // can be on one list at a time; while it stays true, further releases just raise
    // `deferred_puts`.
    if (!c->attn.exchange(true)) {
        qox_rpc_engine_impl* e = c->eng;
        {
            std::lock_guard<std::mutex> l(e->attn_lock);
            qox_list_add_tail(&c->attn_link, &e->attn);
        }
        qox_job_wakeup(&e->attn_job);
    }
}

// For the loop thread, since `refs` is a plain int. An earlier `m->conn` is overwritten without
// being dropped, so `m` must hold no reference yet.
void rpc_msg_hold_conn(qox_msg* m, qox_rpc_conn* c) {
    m->conn = c;
    m->rpc_state |= MS_CONNREF;
    rpc_conn_ref(c);
}

void qox_rpc_put(qox_msg* m) {
    if (!m || !m->conn) return;
    qox_rpc_msg_release(m);
}

qox_msg* qox_rpc_alloc_output_msg(uint32_t size) {
    qox_msg* m = qox_alloc_output_msg(size);
    if (m && m->data) memset(m->data, 0, size);
    return m;
}

qox_msg* qox_alloc_response(const void* req_hdr, uint32_t size) {
    qox_msg* m = qox_alloc_response_unzeroed(req_hdr, size);
    // The subtraction cannot wrap: a size below the head has already made the call above return
    // null.
    if (m) memset(m->data + QOX_RPC_HEAD, 0, size - QOX_RPC_HEAD);
    return m;
}

qox_msg* qox_alloc_response_unzeroed(const void* req_hdr, uint32_t size) {
    if (!req_hdr || size < QOX_RPC_HEAD) return nullptr;
    qox_msg* m = qox_alloc_output_msg(size);
    if (!m) return nullptr;
    const auto* rh = static_cast<const uint8_t*>(req_hdr);
    // Setting bit 0 turns the request's type into the reply's, for example 0x10 into 0x11; the xid
    // is carried over so that the reply can be matched to its call.
    put_head(m->data, size, qox_get_le32(rh + 4) | 1u, rh + 8, QOX_RPC_KIND_REPLY);
    return m;
}

qox_msg* qox_rpc_alloc_error_response(qox_rpc_conn* c, const void* req_hdr, uint32_t code, uint32_t size) {
    uint32_t max = c ? c->rpc->params.max_msg : uint32_t{QOX_RPC_MAX_MSG};
    if (!req_hdr || size < QOX_RPC_ERR_MIN || size > max) return nullptr;
    qox_msg* m = qox_rpc_alloc_output_msg(size);
    if (!m) return nullptr;
    const auto* rh = static_cast<const uint8_t*>(req_hdr);
    put_head(m->data, size, qox_get_le32(rh + 4) | 1u, rh + 8, QOX_RPC_KIND_ERROR);
    // The top bit is cleared before the code goes out: 0x80000002 is sent as 2.
    qox_put_le32(m->data + QOX_RPC_ERR_OFF_CODE, code & 0x7fffffffu);
    return m;
}

qox_msg* qox_rpc_clone_msg(qox_msg* m) { return qox_msg_clone(m); }

void qox_msg_io_start(qox_msg* m, qox_msg_complete_fn fn) {
    if (m->io_started) qox_bug("message %p handed to I/O twice", (void*)m);
    m->io_started = 1;
    m->io_done = fn;
    // With holds outstanding, the completion is left to the qox_msg_io_end that drops the last
    // one; after two qox_msg_io_sched calls, that is the second end.
    if (m->io_holds) return;
    if (fn)
        fn(m);
    else
        qox_msg_free(m);
}

void qox_msg_io_sched(qox_msg* m) { m->io_holds++; }

void qox_msg_io_end(qox_msg* m) {
    if (m->io_holds == 0) qox_bug("message %p: I/O hold dropped without one", (void*)m);
    if (--m->io_holds) return;
    // When the last hold goes before qox_msg_io_start was called, there is no completion to run
    // and the message is freed.
    qox_msg_complete_fn fn = m->io_started ? m->io_done : nullptr;
    if (fn)
        fn(m);
    else
        qox_msg_free(m);
}

void rpc_obj_ref(rpc_obj* r) { r->refs++; }

void rpc_obj_unref(rpc_obj* r) {
    if (--r->refs > 0) return;
    // Read out now because `r` is freed before the engine's count is released.
    qox_rpc_engine_impl* e = r->eng;
    del_timer_sync(&r->call_timer);
    qox_list_del(&r->link);
    r->~rpc_obj();
    qox_free(r);
    rpc_engine_release(e);
}
