// Server requests: every admitted message becomes a qox_stor_req, on which
// the daemon's handler runs as resumable steps; the request is answered once
// it is done: with an error reply when it failed, otherwise with a prepared
// response or with the request message itself sent back.
//
// A request starts with a storage client context, so it is the context in
// which its storage calls wait and restart. A handler either finishes
// (qox_stor_req_done or qox_stor_req_set_err, after preparing a response when
// it has one) or returns with the request pending because a storage call
// made the context wait. The wake-up runs the whole handler again from its
// start; a handler keeps its progress in its own fields (or `pos`) and finds
// the blocks it holds again without waiting.
//
// Lifecycle: pending (0) -> done (1), once -> completed (-1) inside
// qox_stor_req_complete, which replies and frees it. A request completes
// only when its data is durable (data state 0 or 4).
//
// Everything here runs on the service's loop thread.
#pragma once

#include <cstdint>

#include "qox/msg.h"
#include "qox/rpc.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/service.h"
#include "qox_quarn/stor_msg.h"

struct qox_stor_req;
struct qox_stor_space;
typedef void (*qox_stor_req_fn)(qox_stor_req* req);

enum : int32_t {
    QOX_STOR_REQ_PENDING = 0,
    QOX_STOR_REQ_DONE = 1,
    QOX_STOR_REQ_COMPLETED = -1,
};

// The head every daemon's request starts with; daemons allocate a larger
// object and add their fields after it.
struct qox_stor_req {
    qox_stor_clnt_ctx ctx;          // first: the request is its storage context
    qox_stor_service* svc;
    uint8_t* hdr;                   // the 80-byte header served: the message's, or an image of the daemon's
    qox_msg* msg;                   // the incoming message; null for a request without a peer
    qox_msg* rsp;                   // a prepared response, or null
    uint32_t err;                   // 0 while none
    int32_t done;                   // QOX_STOR_REQ_*
    qox_stor_req_fn handler;
    qox_stor_req_fn complete_hook;  // optional, run at completion before the reply
    uint64_t start_us;
    uint64_t commit_us;             // while committing: the start; afterwards: the duration
    void* hook_data;
    unsigned pos;                   // progress of a handler that works through a list
    qox_stor_space* space;          // the free-space watch that admitted the request, or null
    uint64_t space_bytes;           // what it admitted: released when the request ends
};

inline qox_stor_req* qox_stor_req_of_ctx(qox_stor_clnt_ctx* ctx) { return reinterpret_cast<qox_stor_req*>(ctx); }

// A zeroed request of `size` bytes (at least the head) for `hdr`, with its
// context ready, its start time taken and the service's counts raised.
qox_stor_req* qox_stor_req_create(qox_stor_service* svc, uint8_t* hdr, uint32_t size);
// The same for an incoming message, which the request then holds.
qox_stor_req* qox_stor_req_create_msg(qox_stor_service* svc, qox_msg* m, uint32_t size);

// Fail the request (it must not be done): trace "%p err=%d at %s:%d" at
// level 7, store the error, done.
void qox_stor_req_set_err_(qox_stor_req* req, uint32_t err, const char* file, int line);
#define qox_stor_req_set_err(req, err) qox_stor_req_set_err_((req), (err), __FILE__, __LINE__)
void qox_stor_req_done(qox_stor_req* req);
// Run the handler.
void qox_stor_req_handle(qox_stor_req* req);
// Handle the request when not done; complete it when done, else leave it
// waiting.
void qox_stor_req_process(qox_stor_req* req);
// Completion of a done request: hook, statistics, reply, release.
void qox_stor_req_complete(qox_stor_req* req);
// Send the reply of a done request that carries a message.
void qox_stor_req_reply(qox_stor_req* req);
// Send `m` on `c` as a reply: a request message sent back is cloned and
// gets bit 0 of its type; anything else goes unchanged.
void qox_stor_reply(qox_rpc_conn* c, qox_msg* m);
// A response of `size` bytes (at least 80) to the request with header `hdr`,
// bytes 24..79 copied from it. The caller fills the payload, cuts length and
// size to what it used and stores it as req->rsp.
qox_msg* qox_stor_alloc_response(const uint8_t* hdr, uint32_t size);
// The same with bytes 80 on left as the message pool had them (no zeroing
// of a large buffer per request): the caller writes every byte up to the
// size it sends and cuts the size to that.
qox_msg* qox_stor_alloc_response_unzeroed(const uint8_t* hdr, uint32_t size);
// Answer a failed request with its error and `n` data bytes (the value
// travels beside them); the request no longer holds its message afterwards.
void qox_stor_specific_err_req_reply(qox_stor_req* req, uint32_t value, uint32_t n, const void* data);
// Release the request.
void qox_stor_req_put(qox_stor_req* req);
// The wake-up of a request's context: the context's error becomes the
// request's, then the request is processed again.
void qox_stor_req_op_restart(qox_stor_clnt_ctx* ctx);
