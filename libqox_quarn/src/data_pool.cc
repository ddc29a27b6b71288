// Data pools: pool files, block allocation through the block cache,
// numbered fsyncs, write-back hints and direct I/O.
#include "qox_quarn/data_pool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/blk_cache.h"
#include "qox_quarn/region_format.h"
#include "qox_quarn/stor_damage.h"
#include "qox_quarn/stor_err.h"

namespace {

// Keeps data blocks in a set of pool files, each with blocks twice the size of the previous
// file's. Init opens the files, start loads their regions and brings up asynchronous I/O, and fini
// demands that no request is in flight. Blocks are changed through the block cache or read and
// written directly in the file. Direct writes become durable through numbered fsyncs: a finished
// write gets the number of the next fsync, and clients wait for that number. Freed blocks are held
// back until their freeing commit is durable and their space has been offered to the file system.
std::atomic<int> g_io_errors_fatal{1};

// Valid only for a file embedded in a pool, since the pool's address is computed from the
// member's.
qox_stor_data_pool* pool_of_file(qox_stor_file* f) { return qox_container_of(f, qox_stor_data_pool, file); }

// ---- numbered fsyncs ----------------------------------------------------------------------

void fsync_start(qox_stor_fsync_state* s);

void fsync_complete(qox_sync_ioreq* req) {
    auto* s = static_cast<qox_stor_fsync_state*>(req->priv);
    qox_assert(s->owner);
    // Cleared before anyone is woken, so that a callback may start the next fsync itself.
    s->owner = nullptr;
    s->fsyncs++;
    if (req->result < 0) {
        const int e = static_cast<int>(-req->result);
        qox_stor_fsync_failed(s, static_cast<int>(qox_stor_errno_code(e)), "fsync of %s failed: %s",
                              s->file->name ? s->file->name : "?", qox_strerror(e));
        return;
    }
    if (s->error) {
        // A write failed while this fsync ran: what it covered is not known
        // to be durable.
        qox_stor_clnt_wakeup(&s->waiters, s->error);
        return;
    }
    // Starting an fsync moved next_sn one ahead, so the one that just ended is next_sn - 1. The
    // first fsync raises next_sn from 1 to 2 and completes number 1; a client that asked for 2
    // meanwhile stays queued.
    s->compl_sn = s->next_sn - 1;
    qox_trace(8, "%s: fsync %llu done", s->what, static_cast<unsigned long long>(s->compl_sn));
    qox_stor_clnt_wakeup_sn(&s->waiters, 0, s->compl_sn);
    // A callback woken above may have started the next fsync already, and only one may run at a
    // time.
    if (!qox_list_empty(&s->waiters) && !s->owner) fsync_start(s);
}

void fsync_start(qox_stor_fsync_state* s) {
    if (QOX_UNLIKELY(s->owner)) qox_bug("%s: a second fsync while one runs", s->what);
    qox_sync_ioreq_init_fsync(&s->req, s->file->fd, 0);
    s->req.done = fsync_complete;
    s->req.priv = s;
    s->owner = s;
    // Counted up at the start, not at the end: a write that finishes while this fsync runs may not
    // be covered by it and must get the following number.
    s->next_sn++;
    // Submission fails only without a started sync I/O context.
    int r = qox_sync_ioreq_submit(&s->file->sio, &s->req);
    if (QOX_UNLIKELY(r < 0)) qox_bug("fsync of %s cannot start: %s", s->file->name ? s->file->name : "?", qox_strerror(r));
}

// ---- pool file operations -------------------------------------------------------------------

// The pool file's fsync operation: wait for an fsync that starts after now.
int pool_fsync(qox_stor_file* f, qox_stor_clnt_ctx* ctx) {
    qox_stor_data_pool* p = pool_of_file(f);
    // next_sn is above compl_sn, so this asks for a fresh fsync even when nothing was written
    // since the last one.
    int st = qox_stor_fsync_wait(&p->sync, p->sync.next_sn, ctx);
    return st == 0 ? qox_stor_clnt_set_running(ctx) : st;
}

// One write-back request on the heap; flush_complete frees it.
struct flush_req {
    qox_sync_ioreq req;
    qox_stor_data_pool* pool;
};

// The result is not looked at, because write-back is only a hint and durability comes from the
// fsyncs.
void flush_complete(qox_sync_ioreq* req) {
    auto* fr = static_cast<flush_req*>(req->priv);
    qox_assert(fr->pool->pending_flushes > 0);
    fr->pool->pending_flushes--;
    qox_free(fr);
}

// ---- freed space back to the file system -------------------------------------------------------

using punch_queue = std::deque<std::pair<uint64_t, uint64_t>>;   // (block id, sn of the freeing commit)
punch_queue* punch_q(qox_stor_data_pool* p) { return static_cast<punch_queue*>(p->punch_q); }

// One hole being punched. It carries the block id so that the completion can lift the hold on that
// block.
struct punch_req {
    qox_sync_ioreq req;
    qox_stor_data_pool* pool;
    uint64_t id;
};

// Every outcome ends by lifting the hold: a block whose space could not be given back is still
// free and can be used again.
void punch_complete(qox_sync_ioreq* req) {
    auto* pr = static_cast<punch_req*>(req->priv);
    qox_stor_data_pool* p = pr->pool;
    qox_assert(p->punches_inflight > 0);
    p->punches_inflight--;
    if (req->result == -EOPNOTSUPP) {
        // Several punches can be in flight when the first one is refused; the flag keeps the
        // message to one per pool.
        if (!p->punch_off) qox_log(1, "%s: holes cannot be punched; freed blocks keep their space", p->path);
        p->punch_off = 1;
    } else if (req->result < 0) {
        qox_log(1, "giving back block #%llx of %s failed: %s", static_cast<unsigned long long>(pr->id), p->path,
                qox_strerror(static_cast<int>(req->result)));
    } else {
        p->punched++;
    }
    // The free is durable and the old bytes are gone: the block may have
    // its next owner.
    qox_stor_blk_allocator_unhold(&p->alloc, pr->id);
    qox_free(pr);
}

// Punch the blocks whose free is durable now; wait for the next one.
void punch_durable(qox_stor_data_pool* p) {
    punch_queue* q = punch_q(p);
    const uint64_t durable = *p->alloc.durable_sn;
    // Stops at the first entry that is not durable, which relies on blocks being queued in the
    // order of their commits. With entries for commits 7, 7 and 9 and durable at 7, the first two
    // are handled and the third waits.
    while (!q->empty() && q->front().second <= durable) {
        const uint64_t id = q->front().first;
        q->pop_front();
        // Giving space back is optional. If holes are not supported, the pool has failed or memory
        // is short, the block skips the punch and just loses its hold below.
        auto* pr = p->punch_off || p->sync.error ? nullptr : static_cast<punch_req*>(qox_malloc(sizeof(punch_req)));
        if (pr) {
            pr->pool = p;
            pr->id = id;
            qox_sync_ioreq_init_punch_hole(&pr->req, p->file.fd, qox_stor_blk_off(id), p->blk_size);
            pr->req.done = punch_complete;
            pr->req.priv = pr;
            if (qox_sync_ioreq_submit(&p->file.sio, &pr->req) == 0) {
                p->punches_inflight++;
                // The hold now belongs to the request; punch_complete lifts it. Lifting it here
                // would let a new owner write data that the punch then wipes out.
                continue;
            }
            qox_free(pr);
        }
        qox_stor_blk_allocator_unhold(&p->alloc, id);
    }
    // One context waits for the whole queue, on the cache's commit waiters and with the number of
    // the front entry. When it is woken, this function runs again and waits for the next number if
    // need be.
    if (!q->empty()) qox_stor_clnt_queue_sn(&p->punch_ctx, &p->owner->cache->cq.waiters, q->front().second);
}

void punch_wakeup(qox_stor_clnt_ctx* ctx) {
    auto* p = static_cast<qox_stor_data_pool*>(ctx->owner);
    // A failed commit: nothing becomes durable any more, the held blocks
    // stay held.
    if (ctx->status == QOX_STOR_FAILED) return;
    punch_durable(p);
}

// At open, every free block's bytes go back to the file system: a hole
// punched before a crash may not have reached the disk, and files written
// before holes were punched still hold the bytes of blocks freed since. The
// durable bitmaps say which blocks no object uses.
void punch_free_runs(qox_stor_data_pool* p) {
    struct walk {
        qox_stor_data_pool* p;
        uint64_t end;   // the file's size: nothing to give back past it
        uint64_t bytes;
    } w{p, 0, 0};
    struct stat st {};
    // Without the file's size the pass is skipped; the free blocks merely keep their space and
    // opening goes on.
    if (qox_fs_fstat(p->file.fd, &st) != 0) return;
    w.end = static_cast<uint64_t>(st.st_size);
    qox_stor_blk_allocator_free_runs(
        &p->alloc,
        [](void* arg, uint64_t id, uint64_t n) {
            auto* w = static_cast<walk*>(arg);
            const uint64_t off = qox_stor_blk_off(id);
            // Once punching proves unsupported, the remaining runs of the walk fall through here
            // without another try.
            if (w->p->punch_off || off >= w->end) return;
            // Cuts the run at the end of the file. Four blocks of 65536 bytes at offset 655360
            // would cover 262144 bytes, but in a file of 800000 bytes only 144640 are given back.
            const uint64_t len = std::min<uint64_t>(n * w->p->blk_size, w->end - off);
            const int r = qox_fs_punch_hole(w->p->file.fd, static_cast<off_t>(off), static_cast<off_t>(len));
            if (r == -EOPNOTSUPP) {
                qox_log(1, "%s: holes cannot be punched; freed blocks keep their space", w->p->path);
                w->p->punch_off = 1;
            } else if (r < 0) {
                qox_log(1, "giving back %llu blocks from #%llx of %s failed: %s", static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(id), w->p->path, qox_strerror(r));
            } else {
                w->bytes += len;
            }
        },
        &w);
    qox_log(7, "[%d] free blocks span %llu bytes", p->num, static_cast<unsigned long long>(w.bytes));
}

// Block `id` was freed by the commit `sn`: hold it until its bytes are
// given back.
void punch_later(qox_stor_data_pool* p, uint64_t id, uint64_t sn) {
    // With punching unavailable the block is not held here, and its reuse is governed by the
    // allocator's own deferral alone.
    if (p->punch_off || !p->sio_started) return;
    // The hold comes before the queueing, since punch_durable may take the entry off again at once
    // and lift it.
    qox_stor_blk_allocator_hold(&p->alloc, id);
    punch_q(p)->emplace_back(id, sn);
    // If the context already waits, its wake-up will get to this entry as well. Otherwise the
    // queue is worked now, which either punches the block or starts the wait.
    if (p->punch_ctx.status != QOX_STOR_WAITING) punch_durable(p);
}

void punch_fini(qox_stor_data_pool* p) {
    // The context lives inside the pool but is linked into the cache's wait list, so it must be
    // unlinked before the pool goes away. The cache must therefore still exist at this point.
    if (p->punch_ctx.status == QOX_STOR_WAITING) {
        qox_list_del(&p->punch_ctx.wait_link);
        p->punch_ctx.status = QOX_STOR_RUNNING;
    }
    // Blocks still queued stay free in the file as they are.
    delete punch_q(p);
    p->punch_q = nullptr;
}

// ---- files ------------------------------------------------------------------------------------

int open_pool_file(qox_stor_data_pool* p, int create) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    if (create) flags |= O_CREAT | O_TRUNC;
    int fd = qox_fs_open(p->path, flags, 0600);
    if (fd < 0) {
        qox_log(7, "[%d] failed to %s %s: %d (%s)", p->num, create ? "create" : "open", p->path, -fd, qox_strerror(fd));
        return fd;
    }
    p->file.fd = fd;
    return 0;
}

// The I/O context is shut down before the descriptor it works on is closed. Each resource is
// marked as gone afterwards, so closing a pool that was only partly opened, or closing it twice,
// does no harm.
void close_pool(qox_stor_data_pool* p) {
    if (p->sio_started) qox_sync_io_ctx_fini(&p->file.sio);
    p->sio_started = 0;
    if (p->file.fd >= 0) qox_fs_close(p->file.fd);
    p->file.fd = -1;
    qox_free(p->path);
    p->path = nullptr;
}

bool all_zero(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// The size of the pool file without the regions at its end whose
// descriptors were never written. A commit that makes a region is durable
// before any checkpoint writes its descriptor, and a replay writes the
// descriptor of every durable commit, so a descriptor that is all zero
// here belongs to a commit that was lost; data written straight into the
// blocks of such a region is what made the file reach into it.
int64_t committed_size(qox_stor_data_pool* p, uint64_t size) {
    const qox_stor_blk_allocator* a = &p->alloc;
    const uint64_t region_bytes = uint64_t(a->region_size) * QOX_STOR_BLK_UNIT;
    // Rounds up, so a region that is only partly in the file counts too. With regions of 1000
    // units, a file of 2500 units gives (2500 + 999) / 1000 = 3.
    uint64_t count = (size / QOX_STOR_BLK_UNIT + a->region_size - 1) / a->region_size;
    uint8_t* buf = static_cast<uint8_t*>(qox_malloc(a->descr_size));
    if (!buf) qox_alloc_failed();
    while (count > 0) {
        const uint64_t off = (count - 1) * region_bytes;
        if (off + a->descr_size > size) break;   // cut inside the descriptor: damage, found by the load
        ssize_t n = qox_sync_nread(p->file.fd, buf, a->descr_size, static_cast<off_t>(off));
        if (n < 0) {
            qox_free(buf);
            qox_log(7, "[%d] reading region %llu failed: %s", p->num, static_cast<unsigned long long>(count - 1),
                    qox_strerror(static_cast<int>(n)));
            return n;
        }
        // Only an unbroken tail of empty regions is dropped. The first descriptor with a byte set
        // ends the search, and whatever lies before it is left for the load to judge.
        if (n != static_cast<ssize_t>(a->descr_size) || !all_zero(buf, a->descr_size)) break;
        qox_log(2, "%s: region %llu was never committed; it is left out", p->path,
                static_cast<unsigned long long>(count - 1));
        count--;
        size = off;
    }
    qox_free(buf);
    return static_cast<int64_t>(size);
}

// The order matters: the size is trimmed, the last descriptor checked, the regions loaded, free
// space given back, and only then asynchronous I/O started. Any failure returns a negative error
// and leaves the cleanup to qox_stor_data_allocator_fini.
int activate_pool(qox_stor_data_pool* p, qox_process* proc) {
    qox_log(7, "[%d]", p->num);
    off_t end = qox_fs_lseek(p->file.fd, 0, SEEK_END);
    if (end < 0) {
        qox_log(7, "[%d] seek failed: %d (%s)", p->num, static_cast<int>(-end), qox_strerror(static_cast<int>(end)));
        return static_cast<int>(end);
    }
    int64_t size = committed_size(p, static_cast<uint64_t>(end));
    if (size < 0) return static_cast<int>(size);
    // The region that holds the file's last byte must hold its whole
    // descriptor: every write that makes a region reach the file (its
    // descriptor's, its blocks') lies at or behind the descriptor's end.
    const uint64_t region_bytes = uint64_t(p->alloc.region_size) * QOX_STOR_BLK_UNIT;
    if (size > 0) {
        // The - 1 makes a file that ends exactly on a region boundary belong to the region before
        // it. With 1000-byte regions and 100-byte descriptors, size 2000 gives region 1 and
        // passes, while size 2050 gives region 2, whose descriptor would need 2100 bytes.
        const uint64_t last = (static_cast<uint64_t>(size) - 1) / region_bytes;
        if (last * region_bytes + p->alloc.descr_size > static_cast<uint64_t>(size)) {
            qox_stor_damage(p->path, static_cast<uint64_t>(size), "the file ends inside the descriptor of region %llu",
                            static_cast<unsigned long long>(last));
            qox_log(7, "[%d] failed to initialize data pool", p->num);
            return -EIO;
        }
    }
    if (qox_stor_blk_allocator_init_regions(&p->alloc, static_cast<uint64_t>(size)) != 0) {
        qox_log(7, "[%d] failed to initialize data pool", p->num);
        return -EIO;
    }
    // Needs the bitmaps just loaded, and has to run before blocks are handed out: it punches with
    // blocking calls and places no holds, so a block allocated meanwhile could lose its new data.
    punch_free_runs(p);
    qox_log(7, "[%d] %llu bytes, %u regions, %llu blocks allocated", p->num, static_cast<unsigned long long>(end),
            p->alloc.nregions, static_cast<unsigned long long>(p->alloc.allocated));
    int r = qox_sync_io_ctx_init(&p->file.sio, proc);
    if (r < 0) {
        qox_log(7, "[%d] failed to start sync io", p->num);
        return r;
    }
    // Set only on success, because close_pool uses it to decide whether there is an I/O context to
    // shut down.
    p->sio_started = 1;
    return 0;
}

// Maps a block id to its pool through the container number in the id. Ids that are empty, of
// another kind or beyond the opened pools give nullptr, so callers can report them as damage
// instead of indexing past the pools.
qox_stor_data_pool* pool_of_id(qox_stor_data_allocator* a, uint64_t id) {
    if (id == QOX_STOR_BLK_NONE || !qox_stor_blk_is_data(id)) return nullptr;
    uint32_t n = qox_stor_blk_container(id);
    return n < a->descr.npools && n < a->opened ? &a->pools[n] : nullptr;
}

// ---- direct I/O -----------------------------------------------------------------------------

void io_complete(qox_sync_ioreq* req) {
    auto* io = static_cast<qox_stor_data_io*>(req->priv);
    qox_stor_data_pool* p = io->pool;
    qox_assert(p->io_inflight > 0);
    p->io_inflight--;
    int code = 0;
    if (req->op == QOX_IOREQ_WRITE) {
        if (req->result != static_cast<int64_t>(io->len)) {
            // A write that ends short without an error of its own counts as an I/O error.
            const int e = req->result < 0 ? static_cast<int>(-req->result) : EIO;
            code = static_cast<int>(qox_stor_errno_code(e));
            if (e == ENOSPC || e == EDQUOT) {
                // A client's data write into its own new block: its request
                // fails and nothing claims its bytes, so the file's other
                // writes and syncs are not concerned. The writer sees a full
                // disk (5), not an ended server.
                const uint64_t now = get_abs_time_ms();
                // The first refusal is logged at once, later ones at most every ten seconds per
                // pool; the running count in the message accounts for those in between.
                if (now - p->nospace_logged_ms >= 10000 || p->nospace_logged_ms == 0) {
                    qox_log(0, "writing %u bytes of block #%llx to %s failed: %s; the write is refused (%llu so far)",
                            io->len, static_cast<unsigned long long>(io->blk_id), p->path, qox_strerror(e),
                            static_cast<unsigned long long>(p->nospace_refused + 1));
                    p->nospace_logged_ms = now;
                }
                p->nospace_refused++;
            } else {
                // Any other write error fails the whole pool: fsync waiters are woken with the
                // error and later writes are refused, since what reached the file is no longer
                // known.
                qox_stor_fsync_failed(&p->sync, code, "writing %u bytes of block #%llx to %s failed: %s", io->len,
                                      static_cast<unsigned long long>(io->blk_id), p->path, qox_strerror(e));
            }
        } else {
            // An fsync running now may have begun before this write ended, so the write is tied to
            // the next one. With fsync 4 running, next_sn is 5 and the writer has to wait for 5.
            io->fsync_sn = p->sync.next_sn;
        }
    } else if (req->result < 0) {
        // A failed read concerns this request alone; the pool's fsync state stays as it is.
        const int e = static_cast<int>(-req->result);
        qox_log(0, "reading %u bytes of block #%llx of %s failed: %s", io->len,
                static_cast<unsigned long long>(io->blk_id), p->path, qox_strerror(e));
        code = static_cast<int>(qox_stor_errno_code(e));
    } else if (req->result != static_cast<int64_t>(io->len)) {
        // A short read means the block reaches past the end of the file. The reported position is
        // where the bytes stopped: block offset, plus offset in the block, plus bytes read.
        code = static_cast<int>(qox_stor_damage(p->path, qox_stor_blk_off(io->blk_id) + io->off + uint64_t(req->result),
                                                "data block #%llx ends the file after %lld of %u bytes read",
                                                static_cast<unsigned long long>(io->blk_id),
                                                static_cast<long long>(req->result), io->len));
    }
    io->done(io, code);
}

// Returns 0 once the request is under way, and done then reports the outcome. Any other value is
// an error code for the caller to handle, and done is not called from here.
int submit_io(qox_stor_data_allocator* a, qox_stor_data_io* io, uint64_t id, uint32_t off, void* buf, uint32_t len,
              qox_stor_data_io_done done, void* priv, bool write) {
    qox_stor_data_pool* p = pool_of_id(a, id);
    if (!p || !qox_stor_blk_allocator_owns(&p->alloc, id))
        return static_cast<int>(qox_stor_damage(p ? p->path : "data pools", id == QOX_STOR_BLK_NONE ? 0 : qox_stor_blk_off(id),
                                                "no data block #%llx", static_cast<unsigned long long>(id)));
    // Written as a subtraction because off + len can wrap in 32 bits: 4096 + 4294963200 gives 0
    // and would pass a plain sum check. The test of off before it keeps the subtraction from going
    // below zero.
    if (len == 0 || off >= p->blk_size || len > p->blk_size - off) return QOX_ERR_INVAL;
    // After a failure nothing written here could become durable, so new writes get the stored
    // error. Reads are still served.
    if (write && p->sync.error) return p->sync.error;
    qox_assert(p->sio_started);
    io->pool = p;
    io->blk_id = id;
    io->off = off;
    io->len = len;
    // Stays 0 for reads and failed writes. Number 0 counts as completed from the start, so waiting
    // for it returns at once.
    io->fsync_sn = 0;
    io->done = done;
    io->priv = priv;
    const uint64_t foff = qox_stor_blk_off(id) + off;
    if (write)
        qox_sync_ioreq_init_write(&io->req, p->file.fd, buf, len, foff, 0);
    else
        qox_sync_ioreq_init_read(&io->req, p->file.fd, buf, len, foff, 0);
    io->req.done = io_complete;
    io->req.priv = io;
    int r = qox_sync_ioreq_submit(&p->file.sio, &io->req);
    if (r < 0) {
        qox_log(0, "%s: I/O cannot start: %s", p->path, qox_strerror(r));
        return static_cast<int>(qox_stor_errno_code(r));
    }
    // Counted once the request is accepted. io_complete asserts that the count is above zero, so a
    // completion must not run from inside the submit call.
    p->io_inflight++;
    return 0;
}

}  // namespace

// ---- descriptor -------------------------------------------------------------------------------

void qox_stor_data_descr_encode(const qox_stor_data_descr* d, uint8_t out[DATA_DESCR_SIZE]) {
    memset(out, 0, DATA_DESCR_SIZE);
    qox_put_le32(out + DATA_DESCR_VERSION_OFF, d->version);
    qox_put_le32(out + DATA_DESCR_REGION_OFF, d->region_size);
    qox_put_le32(out + DATA_DESCR_BLKS_OFF, d->blks_per_region);
    qox_put_le32(out + DATA_DESCR_BLK_SIZE_OFF, d->blk_size);
    qox_put_le32(out + DATA_DESCR_NPOOLS_OFF, d->npools);
}

// Checks the values that later divisions, shifts and region layouts depend on. The pool count is
// tested first, since the shift by npools - 1 below needs it to be at least 1.
bool qox_stor_data_descr_valid(const qox_stor_data_descr* d) {
    if (d->version != DATA_DESCR_VERSION || d->npools == 0 || d->npools > DATA_MAX_POOLS) return false;
    if (d->region_size == 0 || d->region_size % QOX_STOR_BLK_UNIT || d->blk_size == 0 || d->blk_size % QOX_STOR_BLK_UNIT)
        return false;
    if (d->blks_per_region % 1024) return false;
    // Zero blocks per region is allowed and selects the default for the region size; the
    // multiple-of-1024 test above lets zero through.
    const uint32_t bpr = d->blks_per_region ? d->blks_per_region : region_default_blocks(d->region_size);
    // The bitmap takes one bit per block and must fit in the region behind its offset: 32768
    // blocks need 4096 bytes.
    if (bpr == 0 || REGION_BITMAP_OFF + uint64_t(bpr) / 8 > d->region_size) return false;
    // Block sizes double from pool to pool, so the last pool has the largest: 4096 bytes and 3
    // pools give 16384. The limit of 2^31 keeps every pool's blk_size within 32 bits.
    const uint64_t largest = uint64_t(d->blk_size) << (d->npools - 1);
    if (largest > 0x80000000ull) return false;
    // Every pool's region must fit the 2^32 units an allocator spans.
    const uint64_t units = d->region_size / QOX_STOR_BLK_UNIT + (largest / QOX_STOR_BLK_UNIT) * bpr;
    return units <= (uint64_t(1) << 32);
}

// ---- numbered fsyncs --------------------------------------------------------------------------

void qox_stor_fsync_init(qox_stor_fsync_state* s, qox_stor_file* f, const char* what) {
    memset(static_cast<void*>(s), 0, sizeof(*s));
    s->file = f;
    s->what = what;
    qox_list_init(&s->waiters);
    s->next_sn = 1;
}

int qox_stor_fsync_wait(qox_stor_fsync_state* s, uint64_t sn, qox_stor_clnt_ctx* ctx) {
    // Tested before the error: a number that completed earlier stays durable even if the pool
    // failed later. The context is left untouched in this case.
    if (sn <= s->compl_sn) return 0;
    if (s->error) {
        qox_stor_clnt_set_err(ctx, s->error);
        return QOX_STOR_FAILED;
    }
    if (sn > s->next_sn) {
        // A number never handed out (a client may send any): the next fsync
        // to start covers every write completed so far.
        qox_trace(7, "%s: fsync %llu asked for, next is %llu", s->what, static_cast<unsigned long long>(sn),
                  static_cast<unsigned long long>(s->next_sn));
        sn = s->next_sn;
    }
    // The context is queued before an fsync starts, so it is already on the list when that fsync
    // completes. While one runs, its completion either wakes this context or starts the next fsync
    // for it.
    qox_stor_clnt_queue_sn(ctx, &s->waiters, sn);
    // A running fsync completes next - 1; those it cannot cover wait for
    // the one that starts when it ends.
    if (!s->owner) fsync_start(s);
    return QOX_STOR_WAITING;
}

// Marks the file as failed for good. While I/O errors are fatal, the process ends here with the
// message; otherwise everyone waiting is woken with the error.
void qox_stor_fsync_failed(qox_stor_fsync_state* s, int code, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (g_io_errors_fatal.load(std::memory_order_relaxed)) qox_fatal("%s", msg);
    qox_log(0, "%s", msg);
    // The first error is kept and nothing here clears it, so later callers all see the same cause.
    // A code of 0 becomes a general I/O error, because 0 would read as no failure.
    if (!s->error) s->error = code ? code : static_cast<int>(QOX_ERR_IO);
    // Nothing of this file becomes durable any more.
    qox_stor_clnt_wakeup(&s->waiters, s->error);
}

bool qox_stor_fsync_busy(const qox_stor_fsync_state* s) { return s->owner != nullptr; }

// Passes the setting on to the block cache as well, so that both treat I/O errors alike.
void qox_stor_set_io_errors_fatal(int on) {
    g_io_errors_fatal.store(on, std::memory_order_relaxed);
    qox_stor_blk_cache_set_io_errors_fatal(on);
}

int qox_stor_io_errors_fatal(void) { return g_io_errors_fatal.load(std::memory_order_relaxed); }

// ---- allocator --------------------------------------------------------------------------------

int qox_stor_data_allocator_init(qox_stor_data_allocator* a, qox_process* p, qox_stor_blk_cache* cache,
                                 qox_stor_callbacks* cb, const qox_stor_data_descr* d, const char* index_path,
                                 int create) {
    memset(static_cast<void*>(a), 0, sizeof(*a));
    if (!qox_stor_data_descr_valid(d)) {
        qox_log(7, "invalid data pool descriptor");
        return -EINVAL;
    }
    a->proc = p;
    a->descr = *d;
    a->cache = cache;
    a->cb = cb;
    // Zero is a valid descriptor and close_pool closes anything from 0 up, so unopened pools need
    // -1 before the first step that can fail.
    for (uint32_t i = 0; i < DATA_MAX_POOLS; i++) a->pools[i].file.fd = -1;
    for (uint32_t i = 0; i < d->npools; i++) {
        qox_stor_data_pool* pool = &a->pools[i];
        pool->num = static_cast<int32_t>(i);
        pool->owner = a;
        pool->blk_size = d->blk_size << i;
        // The 8 extra bytes hold the dot, up to six digits and the terminating zero.
        size_t len = strlen(index_path) + 8;
        pool->path = static_cast<char*>(qox_malloc(len));
        if (!pool->path) qox_alloc_failed();
        snprintf(pool->path, len, "%s.%u", index_path, i);
        // Counted before the open, so that on failure fini also frees this pool's path; the parts
        // not yet set up are still zero and are skipped there.
        a->opened = i + 1;
        int r = open_pool_file(pool, create);
        if (r < 0) {
            qox_stor_data_allocator_fini(a);
            return r;
        }
        pool->file.fsync = pool_fsync;
        pool->file.fsync_sn = data_pool_fsync_sn;
        pool->file.compl_sn = data_pool_fsync_compl_sn;
        pool->file.fsync_dirty = data_pool_fsync_dirty;
        pool->file.flush_range = data_pool_flush_range;
        pool->file.cb = cb;
        pool->file.name = pool->path;
        qox_stor_clnt_init(&pool->file.ctx);
        qox_stor_fsync_init(&pool->sync, &pool->file, pool->path);
        // The pool number goes into the id from bit 56 up, which is how pool_of_id finds the pool
        // of a block later.
        qox_stor_blk_allocator_init_ex(&pool->alloc, QOX_STOR_BLK_DATA | (uint64_t(i) << 56), d->region_size,
                                       pool->blk_size, d->blks_per_region, &cache->ops);
        // Data goes straight into the pool file: a block whose free could
        // still be undone by a crash must not get a new owner.
        qox_stor_blk_allocator_defer_reuse(&pool->alloc, &cache->cq.durable_sn);
        pool->punch_q = new punch_queue();
        qox_stor_clnt_init(&pool->punch_ctx);
        pool->punch_ctx.owner = pool;
        pool->punch_ctx.wakeup = punch_wakeup;
    }
    return 0;
}

// Stops at the first pool that fails; pools started before it stay started until fini.
int qox_stor_data_allocator_start(qox_stor_data_allocator* a) {
    for (uint32_t i = 0; i < a->descr.npools; i++) {
        int r = activate_pool(&a->pools[i], a->proc);
        if (r < 0) return r;
    }
    return 0;
}

// Callers have to wait until qox_stor_data_allocator_busy says no, because a completion arriving
// later would work on a closed pool. Within a pool the punch queue goes first, then the allocator,
// then the file. A second call finds no opened pools and does nothing.
void qox_stor_data_allocator_fini(qox_stor_data_allocator* a) {
    for (uint32_t i = 0; i < a->opened; i++) {
        qox_stor_data_pool* p = &a->pools[i];
        if (QOX_UNLIKELY(p->sync.owner || p->pending_flushes || p->io_inflight || p->punches_inflight))
            qox_bug("data pool %d closed with I/O in flight", p->num);
        if (p->punch_q) punch_fini(p);
        if (p->alloc.under) qox_stor_blk_allocator_fini(&p->alloc);
        close_pool(p);
    }
    a->opened = 0;
}

bool qox_stor_data_allocator_busy(const qox_stor_data_allocator* a) {
    for (uint32_t i = 0; i < a->opened; i++) {
        const qox_stor_data_pool* p = &a->pools[i];
        if (p->sync.owner || p->pending_flushes || p->io_inflight || p->punches_inflight) return true;
        // The I/O context is asked as well as the counters, but only once started, since before
        // that it has not been initialised.
        if (p->sio_started && qox_sync_io_ctx_inflight(&p->file.sio)) return true;
    }
    return false;
}

// Sizes ascend, so the first pool that fits is also the tightest. With blocks of 4096, 8192 and
// 16384 bytes, 5000 goes to pool 1. A size above the largest block is a caller's error and stops
// the process.
uint32_t qox_stor_data_pool_for_size(const qox_stor_data_allocator* a, uint64_t size) {
    for (uint32_t i = 0; i < a->descr.npools; i++)
        if (size <= a->pools[i].blk_size) return i;
    qox_bug("no data pool holds %llu bytes", static_cast<unsigned long long>(size));
}

// pool_size chooses the pool, size is how much of the block is kept in the cache, and len is how
// much src supplies. The new block is held by ctx and its data marked dirty through
// qox_stor_clnt_get_blk.
qox_stor_blk* qox_stor_data_alloc(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint32_t pool_size,
                                  uint32_t size, const void* src, uint32_t len) {
    qox_stor_data_pool* p = &a->pools[qox_stor_data_pool_for_size(a, pool_size)];
    if (QOX_UNLIKELY(size == 0 || size > p->blk_size || len > size))
        qox_bug("data block of %u bytes keeping %u, %u given", p->blk_size, size, len);
    qox_stor_blk* b = qox_stor_clnt_get_blk(ctx, &p->alloc.ops, QOX_STOR_BLK_NONE, size, 1);
    if (!b) {
        // Allocation never waits; the only failure is a file that cannot grow.
        qox_assert(ctx->status == QOX_STOR_FAILED);
        return nullptr;
    }
    // A block made anew in the cache keeps its old bytes.
    if (len) memcpy(b->data, src, len);
    // Clears what src did not fill, so old bytes cannot show up as new data: with size 8192 and
    // len 5000, the last 3192 bytes are zeroed.
    memset(b->data + len, 0, size - len);
    return b;
}

// A nullptr means that ctx either waits or has failed, as its status tells. A bad id is reported
// as damage and fails the context, while a bad size is a caller's error and stops the process.
qox_stor_blk* qox_stor_data_lookup(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size) {
    qox_stor_data_pool* p = pool_of_id(a, id);
    if (!p) {
        qox_stor_clnt_set_err(ctx, static_cast<int>(qox_stor_damage("data pools", 0, "reference to no data block #%llx",
                                                                     static_cast<unsigned long long>(id))));
        return nullptr;
    }
    if (QOX_UNLIKELY(size == 0 || size > p->blk_size)) qox_bug("lookup of %u bytes of a %u-byte block", size, p->blk_size);
    return qox_stor_clnt_get_blk(ctx, &p->alloc.ops, id, size, 0);
}

void qox_stor_data_dirty(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, qox_stor_blk* blk) {
    qox_stor_data_pool* p = pool_of_id(a, blk->id);
    // The block was obtained through a pool, so an id without one cannot come from stored data and
    // is asserted instead of reported.
    qox_assert(p);
    qox_stor_clnt_dirty_blk(ctx, blk, &p->alloc.ops);
}

// Frees a block as part of the client's change. An unknown id is reported as damage but does not
// fail the context.
void qox_stor_data_release(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id) {
    qox_stor_data_pool* p = pool_of_id(a, id);
    if (!p) {
        qox_log(7, "#%llx", static_cast<unsigned long long>(id));
        qox_stor_damage("data pools", 0, "freeing no data block #%llx", static_cast<unsigned long long>(id));
        return;
    }
    // A nonzero sn names the freeing commit, and the block is queued for punching under it; with
    // zero nothing is queued.
    if (const uint64_t sn = blk_allocator_free_blk(&p->alloc, ctx, id)) punch_later(p, id, sn);
}

qox_stor_file* qox_stor_get_data_file(qox_stor_data_allocator* a, uint32_t size) {
    return &a->pools[qox_stor_data_pool_for_size(a, size)].file;
}

// Gives nullptr for an id that belongs to no open pool, so callers must check before using the
// file's operations.
qox_stor_file* qox_stor_data_file_of(qox_stor_data_allocator* a, uint64_t id) {
    qox_stor_data_pool* p = pool_of_id(a, id);
    return p ? &p->file : nullptr;
}

uint64_t qox_stor_data_blocks_allocated(const qox_stor_data_allocator* a) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < a->opened; i++) n += a->pools[i].alloc.allocated;
    return n;
}

// Counts the full block size of the pool for each block, however few bytes of it are in use.
uint64_t qox_stor_data_bytes_allocated(const qox_stor_data_allocator* a) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < a->opened; i++) n += a->pools[i].alloc.allocated * a->pools[i].blk_size;
    return n;
}

// ---- pool file operations ----------------------------------------------------------------------

uint64_t data_pool_fsync_sn(qox_stor_file* f) { return pool_of_file(f)->sync.next_sn; }

uint64_t data_pool_fsync_compl_sn(qox_stor_file* f) { return pool_of_file(f)->sync.compl_sn; }

// Returns 0 when sn is already durable, without changing ctx; otherwise ctx waits or has failed.
int data_pool_fsync_dirty(qox_stor_file* f, uint64_t sn, qox_stor_clnt_ctx* ctx) {
    qox_stor_data_pool* p = pool_of_file(f);
    qox_trace(8, "[%d] sn=%llu, completed %llu", p->num, static_cast<unsigned long long>(sn),
              static_cast<unsigned long long>(p->sync.compl_sn));
    return qox_stor_fsync_wait(&p->sync, sn, ctx);
}

// Asks for early write-back so that a later fsync has less to do. Since it is only a hint, a
// request may be dropped under load without harm to the data; drops are counted.
void data_pool_flush_range(qox_stor_file* f, uint64_t off, uint32_t len) {
    qox_stor_data_pool* p = pool_of_file(f);
    if (p->pending_flushes > DATA_POOL_MAX_PENDING_FLUSHES) {
        qox_log(7, "too many pending flush requests");
        p->flushes_dropped++;
        return;
    }
    auto* fr = static_cast<flush_req*>(qox_malloc(sizeof(flush_req)));
    if (!fr) qox_alloc_failed();
    fr->pool = p;
    qox_sync_ioreq_init_flush_range(&fr->req, p->file.fd, off, len);
    fr->req.done = flush_complete;
    fr->req.priv = fr;
    // A hint that cannot be submitted is forgotten without an error; the fsync still writes the
    // range.
    if (qox_sync_ioreq_submit(&p->file.sio, &fr->req) < 0) {
        qox_free(fr);
        return;
    }
    p->pending_flushes++;
}

// Both io and buf must stay valid until done is called.
int qox_stor_data_read(qox_stor_data_allocator* a, qox_stor_data_io* io, uint64_t id, uint32_t off, void* buf,
                       uint32_t len, qox_stor_data_io_done done, void* priv) {
    return submit_io(a, io, id, off, buf, len, done, priv, false);
}

int qox_stor_data_write(qox_stor_data_allocator* a, qox_stor_data_io* io, uint64_t id, uint32_t off,
                        const void* buf, uint32_t len, qox_stor_data_io_done done, void* priv) {
    // The const is dropped only because reads and writes share submit_io; with the write flag set,
    // the buffer is a source and is not modified.
    return submit_io(a, io, id, off, const_cast<void*>(buf), len, done, priv, true);
}
