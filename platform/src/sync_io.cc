// I/O requests on a file's sync I/O context, run by the data I/O workers,
// and the blocking helpers.
//
// Ordering: a context counts its writes that have not finished. A sync
// request that finds none runs at once; otherwise it waits with the count of
// writes that were unfinished when it was submitted (all of them earlier than
// the sync), and every finishing write counts down the waiting syncs that
// came after it. Later writes never wait. A finished write is queued for
// completion before the syncs it releases, so the loop also sees a sync
// complete only after the earlier writes.
//
// The context is a task on the I/O pool while it has runnable requests; a
// worker takes one request per turn and puts the context back when more are
// left, so several workers serve one context at once. Completions gather on
// the context's done list and one carrier at a time brings them to the loop.
// The context memory lives until the owner has called fini and no carrier
// holds it any more.
#include <errno.h>

#include <atomic>
#include <mutex>
#include <new>

#include "fileio_internal.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"

using qox::fio::Carrier;
using qox::fio::Task;

struct qox_sync_io_impl {
    qox_process* proc = nullptr;
    std::atomic<int> refs{1};           // the owner, plus an armed carrier
    std::atomic<uint32_t> inflight{0};  // submitted, completion not yet run
    Task task;                          // on the I/O pool while `queued`

    std::mutex mu;
    qox_list runnable;          // ready to run, in order
    bool queued = false;        // the task is on the pool (or about to be put back)
    qox_list waiting_syncs;     // syncs waiting for earlier writes; `result` holds the count
    uint64_t next_seq = 0;
    uint64_t open_writes = 0;   // writes submitted and not finished
    qox_list done;              // finished, completion not yet run
    bool carrier_armed = false;
};

namespace {

void impl_unref(qox_sync_io_impl* impl) {
    if (impl->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    impl->~qox_sync_io_impl();
    qox_free(impl);
}

// Runs on the loop: the completions gathered so far, until none are left.
void ctx_complete(Carrier* c) {
    auto* impl = static_cast<qox_sync_io_impl*>(c->obj);
    for (;;) {
        qox_list batch;
        qox_list_init(&batch);
        {
            std::lock_guard<std::mutex> l(impl->mu);
            if (qox_list_empty(&impl->done)) {
                impl->carrier_armed = false;
                break;
            }
            qox_list_splice_tail(&impl->done, &batch);
        }
        qox_list_for_each_safe(pos, tmp, &batch) {
            auto* r = qox_list_entry(pos, qox_sync_ioreq, link);
            qox_list_del(pos);
            impl->inflight.fetch_sub(1, std::memory_order_acq_rel);
            r->done(r);
        }
    }
    impl_unref(impl);
}

// Caller holds impl->mu. True when the caller must put the task on the pool.
bool make_runnable(qox_sync_io_impl* impl, qox_sync_ioreq* r) {
    qox_list_add_tail(&r->link, &impl->runnable);
    if (impl->queued) return false;
    impl->queued = true;
    return true;
}

int64_t execute(const qox_sync_ioreq* r) {
    switch (r->op) {
    case QOX_IOREQ_READ:
        return qox::fio::full_read(r->fd, r->buf, r->len, r->offset);
    case QOX_IOREQ_WRITE:
        return qox::fio::full_write(r->fd, r->buf, r->len, r->offset);
    case QOX_IOREQ_FSYNC:
        return qox_fs_fsync(r->fd);
    case QOX_IOREQ_FDATASYNC:
        return qox_fs_fdatasync(r->fd);
    case QOX_IOREQ_FLUSH_RANGE:
        return qox_fs_flush_range(r->fd, static_cast<off_t>(r->offset), static_cast<off_t>(r->len));
    case QOX_IOREQ_PUNCH_HOLE:
        return qox_fs_punch_hole(r->fd, static_cast<off_t>(r->offset), static_cast<off_t>(r->len));
    }
    return -EINVAL;
}

// One request of the context, on a data I/O worker.
void ctx_run(Task* t) {
    qox_sync_io_impl* impl = qox_container_of(t, qox_sync_io_impl, task);
    qox_sync_ioreq* r;
    bool again;
    {
        std::lock_guard<std::mutex> l(impl->mu);
        r = qox_list_first_entry(&impl->runnable, qox_sync_ioreq, link);
        qox_list_del(&r->link);
        again = !qox_list_empty(&impl->runnable);
        impl->queued = again;
    }
    if (again) qox::fio::io_pool()->submit(&impl->task);

    int64_t result = execute(r);

    Carrier* carrier = nullptr;
    bool resubmit = false;
    {
        std::lock_guard<std::mutex> l(impl->mu);
        r->result = result;
        qox_list_add_tail(&r->link, &impl->done);
        if (r->op == QOX_IOREQ_WRITE) {
            impl->open_writes--;
            qox_list_for_each_safe(pos, tmp, &impl->waiting_syncs) {
                auto* s = qox_list_entry(pos, qox_sync_ioreq, link);
                if (s->seq < r->seq || --s->result > 0) continue;
                qox_list_del(pos);
                resubmit |= make_runnable(impl, s);
            }
        }
        if (!impl->carrier_armed) {
            carrier = qox::fio::carrier_new(impl->proc, ctx_complete, impl);
            if (!carrier) qox_alloc_failed();
            impl->carrier_armed = true;
            impl->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // From here on only what the lock protected keeps the context alive:
    // a released sync is in flight, and the carrier holds a reference.
    if (resubmit) qox::fio::io_pool()->submit(&impl->task);
    if (carrier) qox::fio::carrier_fire(carrier);
}

void init_common(qox_sync_ioreq* r, uint32_t op, int fd, void* buf, uint64_t len, uint64_t off, uint32_t flags) {
    // `done` and `priv` are the caller's and stay as they are.
    qox_list_init(&r->link);
    r->op = op;
    r->flags = flags;
    r->fd = fd;
    r->buf = buf;
    r->len = len;
    r->offset = off;
    r->result = 0;
    r->seq = 0;
}

}  // namespace

int qox_sync_io_ctx_init(qox_sync_io_ctx* ctx, qox_process* p) {
    ctx->impl = nullptr;
    if (!p) p = qox_current_process();
    if (!p) return -EINVAL;
    void* mem = qox_malloc(sizeof(qox_sync_io_impl));
    if (!mem) return -ENOMEM;
    auto* impl = new (mem) qox_sync_io_impl();
    impl->proc = p;
    qox_list_init(&impl->task.link);
    impl->task.run = ctx_run;
    qox_list_init(&impl->runnable);
    qox_list_init(&impl->waiting_syncs);
    qox_list_init(&impl->done);
    ctx->impl = impl;
    return 0;
}

void qox_sync_io_ctx_fini(qox_sync_io_ctx* ctx) {
    qox_sync_io_impl* impl = ctx->impl;
    if (!impl) return;
    if (impl->inflight.load(std::memory_order_acquire) != 0)
        qox_bug("sync I/O context finished with %u requests in flight", impl->inflight.load());
    ctx->impl = nullptr;
    impl_unref(impl);
}

uint32_t qox_sync_io_ctx_inflight(const qox_sync_io_ctx* ctx) {
    return ctx->impl ? ctx->impl->inflight.load(std::memory_order_acquire) : 0;
}

void qox_sync_ioreq_init_read(qox_sync_ioreq* r, int fd, void* buf, uint64_t len, uint64_t off, uint32_t flags) {
    init_common(r, QOX_IOREQ_READ, fd, buf, len, off, flags);
}

void qox_sync_ioreq_init_write(qox_sync_ioreq* r, int fd, const void* buf, uint64_t len, uint64_t off,
                               uint32_t flags) {
    // Never written through: the pointer is only handed to pwrite.
    init_common(r, QOX_IOREQ_WRITE, fd, const_cast<void*>(buf), len, off, flags);
}

void qox_sync_ioreq_init_fsync(qox_sync_ioreq* r, int fd, int datasync) {
    init_common(r, datasync ? QOX_IOREQ_FDATASYNC : QOX_IOREQ_FSYNC, fd, nullptr, 0, 0, 0);
}

void qox_sync_ioreq_init_flush_range(qox_sync_ioreq* r, int fd, uint64_t off, uint64_t len) {
    init_common(r, QOX_IOREQ_FLUSH_RANGE, fd, nullptr, len, off, 0);
}

void qox_sync_ioreq_init_punch_hole(qox_sync_ioreq* r, int fd, uint64_t off, uint64_t len) {
    init_common(r, QOX_IOREQ_PUNCH_HOLE, fd, nullptr, len, off, 0);
}

int qox_sync_ioreq_submit(qox_sync_io_ctx* ctx, qox_sync_ioreq* r) {
    qox_sync_io_impl* impl = ctx ? ctx->impl : nullptr;
    if (!impl || !r->done || r->op < QOX_IOREQ_READ || r->op > QOX_IOREQ_PUNCH_HOLE) return -EINVAL;
    bool submit = false;
    {
        std::lock_guard<std::mutex> l(impl->mu);
        r->seq = ++impl->next_seq;
        impl->inflight.fetch_add(1, std::memory_order_acq_rel);
        if (r->op == QOX_IOREQ_WRITE) impl->open_writes++;
        if ((r->op == QOX_IOREQ_FSYNC || r->op == QOX_IOREQ_FDATASYNC) && impl->open_writes > 0) {
            r->result = static_cast<int64_t>(impl->open_writes);
            qox_list_add_tail(&r->link, &impl->waiting_syncs);
        } else {
            submit = make_runnable(impl, r);
        }
    }
    if (submit) qox::fio::io_pool()->submit(&impl->task);
    return 0;
}

void qox_set_io_workers(qox_process* p, unsigned n) {
    (void)p;   // one data I/O pool serves every loop of the process
    qox::fio::set_io_workers(n);
}

// ---- blocking helpers -------------------------------------------------------------------

namespace qox::fio {

int64_t full_read(int fd, void* buf, uint64_t len, uint64_t off) {
    auto* p = static_cast<char*>(buf);
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = qox_fs_pread(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) return n;
        if (n == 0) break;   // end of file
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t full_write(int fd, const void* buf, uint64_t len, uint64_t off) {
    const auto* p = static_cast<const char*>(buf);
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = qox_fs_pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) return n;
        if (n == 0) return -EIO;   // no progress: never report a short write as done
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

}  // namespace qox::fio

ssize_t qox_sync_nread(int fd, void* buf, size_t len, off_t off) {
    qox_might_block();
    return qox::fio::full_read(fd, buf, len, static_cast<uint64_t>(off));
}

ssize_t qox_sync_nwrite(int fd, const void* buf, size_t len, off_t off) {
    qox_might_block();
    return qox::fio::full_write(fd, buf, len, static_cast<uint64_t>(off));
}

ssize_t qox_sync_sread(int fd, void* buf, size_t len) {
    qox_might_block();
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = qox_fs_read(fd, p + done, len - done);
        if (n < 0) return n;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t qox_sync_swrite(int fd, const void* buf, size_t len) {
    qox_might_block();
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = qox_fs_write(fd, p + done, len - done);
        if (n < 0) return n;
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int qox_sync_fsync(int fd) {
    qox_might_block();
    return qox_fs_fsync(fd);
}
