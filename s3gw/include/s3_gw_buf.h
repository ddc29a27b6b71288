// Gateway FastCGI buffers: a responder buffer that may carry a client-API
// I/O buffer (object data on its way between the storage and the web
// server), lent to the responder by the stream steps.
//
// Ownership: while the responder holds a buffer (queued on STDIN or
// STDOUT), only the responder's callbacks release it: its done callback
// (filled, sent) or its destroy callback (withdrawn: STDIN at completion,
// everything when the connection closes). Each finds the request by
// `gw_req_id`; when the request is gone, the buffer hands its I/O buffer
// back to the op (length 0, not last) and is freed there. The request's
// cleanup frees only the buffers the responder has handed back.
#pragma once

#include <cstdint>

#include "fcgi.h"
#include "qox/list.h"

struct quarn_req;
struct quarn_op_buf;
struct gw_buf;

// Continuation of a finished transfer for a live request.
typedef void (*gw_buf_done_fn)(quarn_req* r, gw_buf* b);

struct gw_buf {
    qox_fcgi_buffer fb;
    quarn_op_buf* io;           // the client-API buffer it carries, or null
    qox_list link;              // in the request's lent_bufs
    uint64_t start_us;          // start of its transfer
    uint64_t gw_req_id;
    uint64_t body_end;          // a body receive: the body offset its bytes end at
    bool held;                  // the responder holds it
    bool linked;
    gw_buf_done_fn on_done;
};

// A buffer of `size` bytes of its own (data != null), or over the memory of
// an I/O buffer (`io`, size from it) when `io` is given.
gw_buf* gw_buf_alloc(quarn_req* r, uint32_t size, quarn_op_buf* io, gw_buf_done_fn on_done);
// Give the I/O buffer back to its op (length 0, not last) and free.
void gw_buf_release(gw_buf* b);

// Queue on STDOUT / STDIN: stamps the start, sets the transfer flag. The
// result of qox_fcgi_add_buffer (the buffer stays the caller's on failure).
int gw_fcgi_io_start_send(quarn_req* r, gw_buf* b);
int gw_fcgi_io_start_receive(quarn_req* r, gw_buf* b);
// From the continuation: count the bytes, clear the transfer flag, re-arm
// the request's time-out.
void gw_fcgi_io_end_send(quarn_req* r, gw_buf* b);
void gw_fcgi_io_end_receive(quarn_req* r, gw_buf* b);

// Request cleanup: buffers handed back are released, held ones are left to
// their callbacks.
void gw_buf_detach_all(quarn_req* r);
