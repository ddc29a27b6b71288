// Server requests: creation, handling, completion, replies and release.
#include <cstring>
#include <limits>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/perfcounter.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/space_watch.h"
#include "service_internal.h"

namespace {

// Carries a storage request from creation to release. A request is created in flight, and its
// handler runs until it marks the request done or failed; a handler that has to wait leaves it
// pending, and the client context's wakeup runs it again. Completion then sends one reply, an
// error, a prepared response or the request message itself, and drops the request. The service's
// counts of requests in flight and replies out are kept here, and when they fall the shutdown
// drain is poked. Broken state rules go to qox_bug.
uint64_t since_us(uint64_t then) {
    uint64_t now = get_abs_time_us();
    return now > then ? now - then : 0;
}

uint32_t clamp32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

// The commit time follows the context's data state: the start of the
// commit when it begins, its duration once it is durable.
void clnt_data_status_hook(qox_stor_clnt_ctx* ctx, uint32_t new_state) {
    // commit_us has two meanings in turn: a start time, then a duration. A commit that starts at
    // 5000 and is durable at 5300 leaves 300.
    qox_stor_req* req = qox_stor_req_of_ctx(ctx);
    if (new_state == QOX_DATA_COMMITTING) {
        if (QOX_UNLIKELY(req->commit_us != 0)) qox_bug("request %p commits twice", static_cast<void*>(req));
        req->commit_us = get_abs_time_us();
        if (req->commit_us == 0) req->commit_us = 1;   // 0 means "not committing"
    } else if (new_state == QOX_DATA_COMMITTED) {
        if (QOX_UNLIKELY(req->commit_us == 0))
            qox_bug("request %p committed without a commit start", static_cast<void*>(req));
        req->commit_us = since_us(req->commit_us);
    }
}

// Called only for requests that end without error and still have their message. A request that
// committed nothing goes to lat_nodata and adds no commit time.
void account(qox_stor_req* req) {
    qox_stor_service_stat* st = &req->svc->stat;
    uint64_t latency = since_us(req->start_us);
    if (req->ctx.data_state == QOX_DATA_COMMITTED) {
        qox_sw_stat_add(&st->commit_time, clamp32(req->commit_us));
        qox_sw_stat_add(&st->lat_committed, clamp32(latency));
    } else {
        qox_sw_stat_add(&st->lat_nodata, clamp32(latency));
    }
    // Widened to 64 bits before the multiplication, so a large count is clamped instead of
    // wrapping. A count of 3 is recorded as 768.
    qox_sw_stat_add(&st->blocks, clamp32(static_cast<uint64_t>(req->ctx.blk_cnt) * 256));
    qox_sw_stat_add(&st->waits, clamp32(static_cast<uint64_t>(req->ctx.wait_cnt) * 256));
}

void trace_reply(const qox_stor_req* req) {
    int level = req->err ? 7 : 8;
    qox_trace(level, QOX_STOR_LABEL_FMT " %p err=%u", QOX_STOR_LABEL_ARGS(req->hdr), static_cast<const void*>(req),
              req->err);
}

void free_msg_cb(qox_msg* m) { qox_free_msg(m); }

// The connection is reached through the request message, so it must be fetched before req->msg is
// given away.
qox_rpc_conn* req_conn(const qox_stor_req* req) { return static_cast<qox_rpc_conn*>(req->msg->conn); }

// The error response is a new message; the request's own message stays in req->msg and is freed by
// qox_stor_req_put.
void req_reply_err(qox_stor_req* req) {
    if (QOX_UNLIKELY(!req->msg || !req->err || req->done == QOX_STOR_REQ_PENDING))
        qox_bug("error reply of request %p without message, error or end", static_cast<void*>(req));
    qox_rpc_conn* c = req_conn(req);
    qox_msg* e = qox_rpc_alloc_error_response(c, req->hdr, req->err, QOX_STOR_ERR_SIZE);
    if (!e) qox_alloc_failed();
    stor_send_reply(req->svc, c, e);
}

}  // namespace

// Takes over m. A message that already has a reply type is sent as it is; a request is turned into
// its own reply. With a null svc the reply is not counted, so a drain does not wait for it.
void stor_send_reply(qox_stor_service* svc, qox_rpc_conn* c, qox_msg* m) {
    if (QOX_UNLIKELY(!c)) qox_bug("reply %p without a connection", static_cast<void*>(m));
    qox_msg* out = m;
    uint8_t* h = qox_msg_get_hdr(m);
    // Decided before the type is rewritten below; afterwards the header would already look like a
    // reply.
    bool echo = !qox_stor_is_reply_type(qox_stor_hdr_type(h));
    if (echo) {
        // The request itself goes back: a clone shares its bytes, and the
        // request message is released to whatever I/O still holds it.
        out = qox_rpc_clone_msg(m);
        if (!out) qox_alloc_failed();
        qox_stor_hdr_set_type(h, qox_stor_reply_type(qox_stor_hdr_type(h)));
    }
    if (svc) {
        // Counted before the send, so that the completion cannot find the count at zero.
        svc->replies_out++;
        out->priv[0] = svc;
        out->complete = [](qox_msg* sent) {
            // Read before the message is freed, since the pointer is stored in it.
            auto* s = static_cast<qox_stor_service*>(sent->priv[0]);
            qox_free_msg(sent);
            if (QOX_UNLIKELY(s->replies_out == 0)) qox_bug("reply count of service %p underflows", static_cast<void*>(s));
            s->replies_out--;
            stor_service_drain_poke(s);
        };
    }
    // Sent before the request message is released: that message holds the
    // reference that keeps the connection object alive.
    qox_rpc_send(c, out);
    if (echo) qox_msg_io_start(m, free_msg_cb);
}

void qox_stor_reply(qox_rpc_conn* c, qox_msg* m) { stor_send_reply(nullptr, c, m); }

// size may exceed qox_stor_req, so a caller can append its own fields; they start as zero bytes.
// The in_flight count raised here is taken back by qox_stor_req_put.
qox_stor_req* qox_stor_req_create(qox_stor_service* svc, uint8_t* hdr, uint32_t size) {
    if (QOX_UNLIKELY(size < sizeof(qox_stor_req))) qox_bug("request of %u bytes", size);
    auto* req = static_cast<qox_stor_req*>(qox_zalloc(size));
    if (!req) qox_alloc_failed();
    qox_stor_clnt_init(&req->ctx);
    req->ctx.data_hook = clnt_data_status_hook;
    req->ctx.wakeup = qox_stor_req_op_restart;
    req->svc = svc;
    req->hdr = hdr;
    req->start_us = get_abs_time_us();
    svc->stat.created++;
    svc->stat.in_flight++;
    return req;
}

// The request now owns m, and hdr points into it, so hdr is good only as long as the message is.
qox_stor_req* qox_stor_req_create_msg(qox_stor_service* svc, qox_msg* m, uint32_t size) {
    qox_stor_req* req = qox_stor_req_create(svc, qox_msg_get_hdr(m), size);
    req->msg = m;
    return req;
}

// An error also ends the request, so it can be set only once and only while pending. Zero is
// refused because err == 0 means success to the reply code.
void qox_stor_req_set_err_(qox_stor_req* req, uint32_t err, const char* file, int line) {
    if (QOX_UNLIKELY(req->done != QOX_STOR_REQ_PENDING))
        qox_bug("error %u set on finished request %p at %s:%d", err, static_cast<void*>(req), file, line);
    if (QOX_UNLIKELY(err == 0 || (err & QOX_MSG_STATUS_ENGINE)))
        qox_bug("request %p: error code %#x at %s:%d", static_cast<void*>(req), err, file, line);
    qox_trace(7, "%p err=%d at %s:%d", static_cast<void*>(req), static_cast<int>(err), file, line);
    req->err = err;
    req->done = QOX_STOR_REQ_DONE;
}

void qox_stor_req_done(qox_stor_req* req) {
    if (QOX_UNLIKELY(req->done != QOX_STOR_REQ_PENDING || req->err))
        qox_bug("request %p finished twice", static_cast<void*>(req));
    req->done = QOX_STOR_REQ_DONE;
}

void qox_stor_req_handle(qox_stor_req* req) {
    if (QOX_UNLIKELY(!req->handler)) qox_bug("request %p without handler", static_cast<void*>(req));
    req->handler(req);
}

// Runs the handler only while the request is pending. Completion frees the request, so the caller
// must not touch it after this returns.
void qox_stor_req_process(qox_stor_req* req) {
    if (req->done == QOX_STOR_REQ_PENDING) qox_stor_req_handle(req);
    if (req->done == QOX_STOR_REQ_DONE)
        qox_stor_req_complete(req);
    else
        qox_trace(7, "%p pending", static_cast<void*>(req));
}

// The context's wakeup. After a failure the request is marked done first, so qox_stor_req_process
// skips the handler and replies with the error. Otherwise the same handler is called from its top
// and must know how far it had got.
void qox_stor_req_op_restart(qox_stor_clnt_ctx* ctx) {
    qox_stor_req* req = qox_stor_req_of_ctx(ctx);
    if (ctx->status == QOX_STOR_FAILED) {
        if (QOX_UNLIKELY(ctx->error == 0)) qox_bug("request %p woken failed without an error", static_cast<void*>(req));
        qox_stor_req_set_err_(req, static_cast<uint32_t>(ctx->error), __FILE__, __LINE__);
    } else if (QOX_UNLIKELY(ctx->status != QOX_STOR_RUNNING)) {
        qox_bug("request %p woken with status %d", static_cast<void*>(req), ctx->status);
    }
    qox_stor_req_process(req);
}

void qox_stor_req_complete(qox_stor_req* req) {
    if (QOX_UNLIKELY(req->done != QOX_STOR_REQ_DONE)) qox_bug("completing request %p before its end", static_cast<void*>(req));
    // A reply promises durability: nothing may be dirty or still committing.
    if (QOX_UNLIKELY(req->ctx.data_state != QOX_DATA_NONE && req->ctx.data_state != QOX_DATA_COMMITTED))
        qox_bug("completing request %p in data state %u", static_cast<void*>(req), req->ctx.data_state);
    // The hook runs while the message and any response are still attached, before the reply goes
    // out.
    if (req->complete_hook) req->complete_hook(req);
    // No message means there is nobody to answer: the request was created without one, or
    // qox_stor_specific_err_req_reply has already answered.
    if (req->msg) {
        if (!req->err) account(req);
        qox_stor_req_reply(req);
    }
    req->done = QOX_STOR_REQ_COMPLETED;
    qox_stor_req_put(req);
}

void qox_stor_req_reply(qox_stor_req* req) {
    if (QOX_UNLIKELY(!req->msg || !req->hdr)) qox_bug("reply of request %p without message", static_cast<void*>(req));
    trace_reply(req);
    if (req->err) {
        req_reply_err(req);
        return;
    }
    qox_rpc_conn* c = req_conn(req);
    qox_msg* out;
    // A prepared response is sent in place of the request message, which then stays with the
    // request until the put. Clearing the pointer hands over ownership and prevents a second free.
    if (req->rsp) {
        out = req->rsp;
        req->rsp = nullptr;
    } else {
        out = req->msg;
        req->msg = nullptr;
    }
    uint8_t* h = qox_msg_get_hdr(out);
    if (QOX_UNLIKELY(out->size < QOX_STOR_HDR_SIZE || qox_stor_hdr_arrival(h) == 0))
        qox_bug("reply %p of request %p: %u bytes, arrival %llu", static_cast<void*>(out), static_cast<void*>(req),
                out->size, static_cast<unsigned long long>(qox_stor_hdr_arrival(h)));
    // Time since arrival: arrival 1000 and now 1250 gives 250. An arrival of 0 is refused above,
    // as it would yield the whole clock value.
    qox_stor_hdr_set_service(h, since_us(qox_stor_hdr_arrival(h)));
    stor_send_reply(req->svc, c, out);
}

namespace {
// The storage header of a response: the RPC library's 24-byte head, then
// the request's own bytes up to 80.
qox_msg* stor_response(qox_msg* rsp, const uint8_t* hdr, uint32_t size) {
    // Tested before the null check, because the callers pass null for an oversized request and the
    // report should name the size.
    if (QOX_UNLIKELY(size < QOX_STOR_HDR_SIZE || size > QOX_STOR_MAX_MSG)) qox_bug("response of %u bytes", size);
    if (!rsp) qox_alloc_failed();
    static_assert(uint32_t{QOX_STOR_HDR_OWN_OFF} == uint32_t{QOX_RPC_HEAD} &&
                  uint32_t{QOX_STOR_HDR_OWN_OFF} + uint32_t{QOX_STOR_HDR_OWN_SIZE} == uint32_t{QOX_STOR_HDR_SIZE});
    memcpy(rsp->data + QOX_STOR_HDR_OWN_OFF, hdr + QOX_STOR_HDR_OWN_OFF, QOX_STOR_HDR_OWN_SIZE);
    return rsp;
}
}  // namespace

qox_msg* qox_stor_alloc_response(const uint8_t* hdr, uint32_t size) {
    return stor_response(size <= QOX_STOR_MAX_MSG ? qox_alloc_response(hdr, size) : nullptr, hdr, size);
}

// The caller must fill the bytes past the header itself before sending.
qox_msg* qox_stor_alloc_response_unzeroed(const uint8_t* hdr, uint32_t size) {
    return stor_response(size <= QOX_STOR_MAX_MSG ? qox_alloc_response_unzeroed(hdr, size) : nullptr, hdr, size);
}

// Answers a failed request with a value and n bytes of data. The request itself lives on and still
// has to be completed.
void qox_stor_specific_err_req_reply(qox_stor_req* req, uint32_t value, uint32_t n, const void* data) {
    if (QOX_UNLIKELY(!req->msg || !req->hdr || !req->err || req->done != QOX_STOR_REQ_DONE))
        qox_bug("error reply with data of request %p without message, error or end", static_cast<void*>(req));
    trace_reply(req);
    qox_rpc_conn* c = req_conn(req);
    // Compared by subtraction, since QOX_STOR_ERR_SIZE + n could wrap for a huge n.
    if (QOX_UNLIKELY(n > uint32_t{QOX_STOR_MAX_MSG} - uint32_t{QOX_STOR_ERR_SIZE})) qox_bug("error data of %u bytes", n);
    qox_msg* e = qox_rpc_alloc_error_response(c, req->hdr, req->err, QOX_STOR_ERR_SIZE + n);
    if (!e) qox_alloc_failed();
    uint8_t* p = e->data;
    qox_put_le32(p + QOX_STOR_ERR_OFF_HAS_DATA, 1);
    qox_put_le32(p + QOX_STOR_ERR_OFF_DATA_LEN, n);
    qox_put_le32(p + QOX_STOR_ERR_OFF_VALUE, value);
    // With n == 0 data may be null.
    if (n) memcpy(p + QOX_STOR_ERR_OFF_DATA, data, n);
    stor_send_reply(req->svc, c, e);
    // The reply is out: the completion must not send a second one.
    qox_msg* m = req->msg;
    req->msg = nullptr;
    qox_msg_io_start(m, free_msg_cb);
}

void qox_stor_req_put(qox_stor_req* req) {
    // Its data and commit are in the files by now (or never will be).
    if (req->space_bytes) qox_stor_space_release(req->space, req->space_bytes);
    qox_stor_clnt_release(&req->ctx);
    if (req->msg) qox_free_msg(req->msg);
    if (req->rsp) qox_free_msg(req->rsp);
    // Saved because the request is freed before the service is used for the last time.
    qox_stor_service* svc = req->svc;
    if (QOX_UNLIKELY(svc->stat.in_flight == 0)) qox_bug("service %p: no request in flight", static_cast<void*>(svc));
    svc->stat.in_flight--;
    qox_free(req);
    // Comes last, once in_flight has dropped, so the drain sees this request as gone.
    stor_service_drain_poke(svc);
}
