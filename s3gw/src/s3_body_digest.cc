// The body digest stage (see s3_body_digest.h).
#include "s3_body_digest.h"

#include <vector>

#include "qox/base.h"
#include "qox/fileio.h"
#include "qox/log.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_request.h"

struct gw_digest {
    qox_file_job job;
    EVP_MD_CTX* ctx;
    uint64_t gw_req_id;
    gw_digest_next_fn next;
    std::vector<quarn_op_buf*> queued;    // waiting for the next job
    std::vector<quarn_op_buf*> running;   // the job's buffers, until their continuations have run
    bool active;                          // a job was submitted and its completion has not ended
    bool detached;                        // the request has ended: the stage owns the context
};

namespace {

// A buffer the put gets no more of: back empty, the put cancelled.
void give_back(quarn_op_buf* b) {
    quarn_op_cancel(quarn_op_from_buff(b));
    b->io.size = 0;
    b->flags &= ~1u;
    b->done(b);
}

// Worker thread: the job's buffers into the digest, in order.
int digest_run(void* arg) {
    auto* d = static_cast<gw_digest*>(arg);
    for (quarn_op_buf* b : d->running)
        if (b->io.size && EVP_DigestUpdate(d->ctx, b->data, b->io.size) != 1) return -1;
    return 0;
}

void free_stage(gw_digest* d) {
    if (d->detached) EVP_MD_CTX_free(d->ctx);
    delete d;
}

void digest_done(qox_file_job* job, int rc);

void start_job(gw_digest* d) {
    if (d->queued.empty()) return;
    d->running.swap(d->queued);
    d->active = true;
    if (qox_file_job_submit(nullptr, &d->job) == 0) return;
    // No carrier for the job: digest here, the continuations still come
    // after the digest of their bytes.
    digest_done(&d->job, digest_run(d));
}

// Loop: hand the job's buffers on. A continuation may end the request,
// which detaches the stage: the rest of the buffers then go back empty.
void digest_done(qox_file_job* job, int rc) {
    gw_digest* d = qox_container_of(job, gw_digest, job);
    if (rc != 0) qox_fatal("MD5 update failed");
    std::vector<quarn_op_buf*> done;
    done.swap(d->running);
    for (quarn_op_buf* b : done) {
        quarn_req* r = d->detached ? nullptr : get_req_by_gw_req_id(d->gw_req_id);
        if (r)
            d->next(r, b);
        else
            give_back(b);
    }
    d->active = false;
    if (d->detached) return free_stage(d);
    start_job(d);
}

}  // namespace

gw_digest* gw_digest_new(quarn_req* r, EVP_MD_CTX* ctx, gw_digest_next_fn next) {
    auto* d = new gw_digest{};
    qox_file_job_init(&d->job, qox_current_process(), digest_run, d, digest_done);
    d->ctx = ctx;
    d->gw_req_id = r->gw_req_id;
    d->next = next;
    d->queued.reserve(8);
    d->running.reserve(8);
    return d;
}

void gw_digest_feed(gw_digest* d, quarn_op_buf* b) {
    if (d->detached) qox_bug("body buffer queued on a detached digest");
    d->queued.push_back(b);
    if (!d->active) start_job(d);
}

EVP_MD_CTX* gw_digest_detach(gw_digest* d) {
    std::vector<quarn_op_buf*> waiting;
    waiting.swap(d->queued);
    d->detached = true;
    const bool running = d->active;
    // A continuation handing a buffer back may end up here again through
    // nothing of ours: the stage is marked first.
    for (quarn_op_buf* b : waiting) give_back(b);
    if (running) return d->ctx;
    d->detached = false;   // the context stays the caller's
    free_stage(d);
    return nullptr;
}
