// Gateway FastCGI buffers (see s3_gw_buf.h).
#include "s3_gw_buf.h"

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_gw_engine.h"
#include "s3_request.h"

namespace {

// Lends memory to the FastCGI responder for sending or receiving and takes it back through
// callbacks. A buffer is started, sits on its request's lent_bufs list while linked, and is marked
// held as long as the responder may touch it. When the responder finishes, the buffer goes to its
// on_done handler, or is released if the request has ended or detached it. The link can be dropped
// while the buffer is held, the memory cannot.
void unlink_buf(gw_buf* b) {
    if (!b->linked) return;
    qox_list_del(&b->link);
    qox_list_init(&b->link);
    b->linked = false;
}

// The responder is done with the buffer (filled or sent).
void buf_done_cb(qox_fcgi_stream*, qox_fcgi_buffer* fb) {
    auto* b = reinterpret_cast<gw_buf*>(fb);
    b->held = false;
    quarn_req* r = get_req_by_gw_req_id(b->gw_req_id);
    if (!r || !b->linked) {
        unlink_buf(b);
        return gw_buf_release(b);
    }
    // The handler takes over the buffer, still linked, and has to reuse or release it.
    if (b->on_done)
        b->on_done(r, b);
    else {
        unlink_buf(b);
        gw_buf_release(b);
    }
}

// The responder withdrew the buffer without finishing it.
void buf_destroy_cb(qox_fcgi_buffer* fb) {
    auto* b = reinterpret_cast<gw_buf*>(fb);
    b->held = false;
    unlink_buf(b);
    gw_buf_release(b);
}

// Link and held are set before the responder gets the buffer, so a callback run from inside the
// call sees them. On failure both are undone and the caller still owns the buffer.
int start(quarn_req* r, gw_buf* b, int stream) {
    b->start_us = get_abs_time_us();
    r->state_flags |= QUARN_STATE_TRANSFER;
    if (!b->linked) {
        qox_list_add_tail(&b->link, &r->lent_bufs);
        b->linked = true;
    }
    b->held = true;
    const int rc = qox_fcgi_add_buffer(r->fcgi_req, stream, &b->fb);
    if (rc != 0) {
        b->held = false;
        unlink_buf(b);
    }
    return rc;
}

void end(quarn_req* r, gw_buf* b, uint64_t* counter) {
    r->bytes_moved += b->fb.done;
    *counter += b->fb.done;
    update_latency_stats(&g_s3gw.stats, b);
    r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_TRANSFER);
    rearm_request_timer(r);
}

}  // namespace

// Without io, header and data share one block, the data starting right behind the header. With io,
// the data and its length come from io and size is ignored.
gw_buf* gw_buf_alloc(quarn_req* r, uint32_t size, quarn_op_buf* io, gw_buf_done_fn on_done) {
    const bool own = io == nullptr;
    auto* b = static_cast<gw_buf*>(qox_zalloc(sizeof(gw_buf) + (own ? size : 0)));
    if (!b) qox_alloc_failed();
    uint8_t* data = own ? reinterpret_cast<uint8_t*>(b + 1) : io->data;
    qox_fcgi_init_buffer(&b->fb, data, own ? size : io->io.size);
    b->fb.capacity = own ? size : io->io.size;
    b->fb.done_cb = buf_done_cb;
    b->fb.destroy = buf_destroy_cb;
    b->io = io;
    qox_list_init(&b->link);
    b->gw_req_id = r->gw_req_id;
    b->on_done = on_done;
    return b;
}

void gw_buf_release(gw_buf* b) {
    if (b->held) qox_bug("releasing a buffer the responder holds");
    unlink_buf(b);
    if (quarn_op_buf* io = b->io) {
        // Cleared before io's done callback runs, so this buffer no longer refers to it.
        b->io = nullptr;
        io->io.size = 0;
        io->flags &= ~1u;
        io->done(io);
    }
    qox_free(b);
}

int gw_fcgi_io_start_send(quarn_req* r, gw_buf* b) { return start(r, b, 1); }
int gw_fcgi_io_start_receive(quarn_req* r, gw_buf* b) { return start(r, b, 0); }

void gw_fcgi_io_end_send(quarn_req* r, gw_buf* b) { end(r, b, &g_s3gw.stats.fcgi_bytes_written); }
void gw_fcgi_io_end_receive(quarn_req* r, gw_buf* b) { end(r, b, &g_s3gw.stats.fcgi_bytes_read); }

// Held buffers are just unlinked; buf_done_cb or buf_destroy_cb releases them later.
void gw_buf_detach_all(quarn_req* r) {
    while (!qox_list_empty(&r->lent_bufs)) {
        gw_buf* b = qox_list_first_entry(&r->lent_bufs, gw_buf, link);
        unlink_buf(b);
        if (!b->held) gw_buf_release(b);
    }
}
