// The runner of journal file operations.
//
// An operation is a chain of steps. Each step starts at most one call of
// the file manager or the file object and names the step that handles its
// result. Asynchronously the call's completion (on the loop) resumes the
// chain; synchronously the platform call has already done its work when it
// returns, so the runner simply goes on with the next step. Both modes thus
// share every step, and a step reads its call's result from the operation
// object in either case.
#include <cerrno>

#include "qox/log.h"
#include "qox_quarn/journal.h"

static int journal_op_run(journal_op* op);

static int journal_op_end(journal_op* op) {
    const int err = op->err;
    const int code = op->code;
    const int async = op->async;
    journal* j = op->j;
    journal_completion done = op->done;
    // The first error code of any of a journal's operations sticks to it.
    if (j && j->sticky == 0) j->sticky = code;
    op->running = 0;
    if (op->fini) op->fini(op);     // a stand-alone operation frees itself here
    if (done.fn) done.fn(j, done.ctx, code);
    return async ? 0 : err;
}

static int journal_op_run(journal_op* op) {
    while (op->next) {
        int (*step)(journal_op*) = op->next;
        op->next = nullptr;
        if (step(op) == JOURNAL_STEP_WAIT) return 0;
    }
    return journal_op_end(op);
}

int journal_op_start(journal_op* op, int (*first)(journal_op*), const journal_completion* c) {
    if (op->running) qox_bug("journal: an operation is already running on %p", static_cast<void*>(op));
    op->running = 1;
    op->async = c && c->fn ? 1 : 0;
    op->done = c ? *c : journal_completion{nullptr, nullptr};
    op->err = 0;
    op->code = 0;
    op->next = first;
    if (!op->async) qox_might_block();
    return journal_op_run(op);
}

void journal_op_fail(journal_op* op, int err, int code) {
    if (op->err != 0 || op->code != 0) return;
    op->err = err < 0 ? err : -EIO;
    op->code = code != 0 ? code : 6;
}

void journal_op_io_done(qox_io_op*, void* ctx) { journal_op_run(static_cast<journal_op*>(ctx)); }

void journal_op_fmgr_done(qox_fmgr_op*, void* ctx) { journal_op_run(static_cast<journal_op*>(ctx)); }

qox_io_op* journal_op_io(journal_op* op, qox_file* f) {
    qox_io_op* io = f->ops->op_alloc(f);
    if (!io) qox_alloc_failed();
    io->cb = op->async ? journal_op_io_done : nullptr;
    io->ctx = op;
    io->result = 0;
    op->io = io;
    return io;
}

qox_fmgr_op* journal_op_fmgr(journal_op* op, const char* path) {
    qox_fmgr_op* fop = op->mgr->ops->op_alloc(op->mgr, path);
    if (!fop) qox_alloc_failed();
    fop->cb = op->async ? journal_op_fmgr_done : nullptr;
    fop->ctx = op;
    fop->result = 0;
    op->fop = fop;
    return fop;
}

void journal_op_release_io(journal_op* op) {
    if (!op->io) return;
    op->io->file->ops->op_free(op->io);
    op->io = nullptr;
}

void journal_op_release_fmgr(journal_op* op) {
    if (!op->fop) return;
    op->fop->mgr->ops->op_free(op->fop);
    op->fop = nullptr;
}

int journal_op_issued(journal_op* op, int64_t r, int64_t* result_slot) {
    if (r < 0) {
        // Not queued (or done and failed): the completion will not come.
        *result_slot = r;
        return JOURNAL_STEP_GO;
    }
    return op->async ? JOURNAL_STEP_WAIT : JOURNAL_STEP_GO;
}

int journal_op_issued_fmgr(journal_op* op, int r) {
    if (r < 0) {
        op->fop->result = r;
        return JOURNAL_STEP_GO;
    }
    return op->async ? JOURNAL_STEP_WAIT : JOURNAL_STEP_GO;
}
