// The body digest stage (see s3_body_digest.h).
#include "s3_body_digest.h"

#include <mutex>
#include <vector>

#include "qox/base.h"
#include "qox/fileio.h"
#include "qox/log.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_request.h"

// A queued buffer; `sent`: its put has it already (QUARN_BUF_READING).
struct gw_digest_item {
    quarn_op_buf* b;
    bool sent;
};

struct gw_digest {
    qox_file_job job;
    EVP_MD_CTX* ctx;
    uint64_t gw_req_id;
    gw_digest_next_fn next;
    std::mutex mu;                         // guards `queued` (the loop adds, a running job takes)
    std::vector<gw_digest_item> queued;    // waiting for a job
    std::vector<gw_digest_item> running;   // the job's buffers, until their continuations have run
    bool active;                          // a job was submitted and its completion has not ended
    bool detached;                        // the request has ended: the stage owns the context
};

namespace {

// A buffer the request is done with. One its put has already is only
// read no more; any other goes back empty, the put cancelled.
void give_back(const gw_digest_item& it) {
    quarn_op_buf* b = it.b;
    if (it.sent) return quarn_put_buf_read_done(b);
    quarn_op_cancel(quarn_op_from_buff(b));
    b->io.size = 0;
    b->flags &= ~QUARN_BUF_LAST;
    b->done(b);
}

// Worker thread: the job's buffers into the digest, in order, and then
// those queued meanwhile, until none is left (no turn through the loop
// between two of them: a body arriving faster than it is digested keeps
// one job going). The loop touches `running` only once the job has ended.
int digest_run(void* arg) {
    auto* d = static_cast<gw_digest*>(arg);
    size_t i = 0;
    for (;;) {
        for (; i < d->running.size(); i++) {
            const quarn_op_buf* b = d->running[i].b;
            if (b->io.size && EVP_DigestUpdate(d->ctx, b->data, b->io.size) != 1) return -1;
        }
        std::lock_guard<std::mutex> l(d->mu);
        if (d->queued.empty()) return 0;
        d->running.insert(d->running.end(), d->queued.begin(), d->queued.end());
        d->queued.clear();
    }
}

void free_stage(gw_digest* d) {
    if (d->detached) EVP_MD_CTX_free(d->ctx);
    delete d;
}

void digest_done(qox_file_job* job, int rc);

void start_job(gw_digest* d) {
    {
        std::lock_guard<std::mutex> l(d->mu);
        if (d->queued.empty()) return;
        d->running.swap(d->queued);
    }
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
    std::vector<gw_digest_item> done;
    done.swap(d->running);
    for (const gw_digest_item& it : done) {
        quarn_req* r = d->detached || it.sent ? nullptr : get_req_by_gw_req_id(d->gw_req_id);
        if (r)
            d->next(r, it.b);
        else
            give_back(it);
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
    {
        std::lock_guard<std::mutex> l(d->mu);
        d->queued.push_back({b, false});
    }
    if (!d->active) start_job(d);
}

void gw_digest_feed_sent(gw_digest* d, quarn_op_buf* b) {
    if (d->detached) qox_bug("body buffer queued on a detached digest");
    // The put keeps the buffer's message and goes on while it is read, so
    // nothing it does here can end the request or free the stage.
    b->flags |= QUARN_BUF_READING;
    b->done(b);
    {
        std::lock_guard<std::mutex> l(d->mu);
        d->queued.push_back({b, true});
    }
    if (!d->active) start_job(d);
}

EVP_MD_CTX* gw_digest_detach(gw_digest* d) {
    std::vector<gw_digest_item> waiting;
    {
        std::lock_guard<std::mutex> l(d->mu);
        waiting.swap(d->queued);
    }
    d->detached = true;
    const bool running = d->active;
    // A continuation handing a buffer back may end up here again through
    // nothing of ours: the stage is marked first.
    for (const gw_digest_item& it : waiting) give_back(it);
    if (running) return d->ctx;
    d->detached = false;   // the context stays the caller's
    free_stage(d);
    return nullptr;
}
