// The MD5 of a streamed request body, computed off the loop thread.
//
// A large PUT would otherwise spend most of the gateway's one loop thread
// in MD5 (about 0.1 s of CPU per 64 MiB). Here each data buffer, once its
// bytes have been received, is queued on the request's digest stage; the
// stage digests its queue on the process's shared job pool and then hands
// each buffer to its continuation on the loop, in the order it was queued.
//
// Rules every user relies on:
// - One job of a stage runs at a time, over the buffers queued before it
//   started and then over those queued while it runs, until none is left,
//   so the digest sees the body in order.
// - While a buffer is in the stage, nobody else touches it or the context.
//   The context may be finished (or started again) only while the stage is
//   idle, which holds inside the continuation of the last queued buffer.
// - Continuations run on the loop, in queue order, for a live request.
// - A buffer queued as sent (gw_digest_feed_sent) is its put's already:
//   the stage only ends its reading, also after the request has ended.
// - When the request ends, gw_digest_detach hands every buffer still queued
//   back to its op empty (and cancels the op); buffers being digested go
//   back the same way once their job has ended, and the stage then frees
//   itself (with the context, which it takes over).
#pragma once

#include <openssl/evp.h>

struct quarn_req;
struct quarn_op_buf;
struct gw_digest;

// Runs on the loop once `b`'s bytes (b->io.size of them from b->data) are in
// the digest; `r` is the live request of the stage.
typedef void (*gw_digest_next_fn)(quarn_req* r, quarn_op_buf* b);

// A stage of request `r` over `ctx` (initialised by the caller, who keeps it
// and finishes it).
gw_digest* gw_digest_new(quarn_req* r, EVP_MD_CTX* ctx, gw_digest_next_fn next);
// Queue a filled buffer: it goes on to the continuation once digested.
void gw_digest_feed(gw_digest* d, quarn_op_buf* b);
// Hand a filled buffer (not the last) to its put at once, with
// QUARN_BUF_READING, and queue it: the put sends it while it is digested
// and is told (quarn_put_buf_read_done) once it is, whatever became of the
// request; the put cannot end before.
void gw_digest_feed_sent(gw_digest* d, quarn_op_buf* b);
// The request ends. The context when a job still runs and the stage has
// taken it over (the caller forgets it); null: the stage is gone and the
// context is still the caller's.
[[nodiscard]] EVP_MD_CTX* gw_digest_detach(gw_digest* d);
