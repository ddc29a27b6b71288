// Journal transactions: adding records, group commit, packing into
// sectors (LZ4 when the journal says so), writing, syncing and
// pre-expansion (see "batches in flight" below).
//
// The records' completions run only after the sync of their batch has
// completed, so a code of 0 means the record is durable.
#include <lz4.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/space_watch.h"
#include "qox_quarn/journal_format.h"
#include "qox_quarn/stor_damage.h"

struct journal_record {
    qox_list link;
    void* ctx;
    journal_record_done_fn cb;
    uint32_t len;           // payload + 4: the record's length field on disk
    // the payload follows
};

struct journal_transaction {
    uint64_t length;        // 4 + records while open; the packed length once packed
    uint8_t* buf;           // packed sectors while being written
    uint8_t seq;
    journal* j;
    uint64_t mem;           // sum of the records' lengths
    uint64_t offset;
    qox_list link;
    qox_list records;
    // While in flight (written by the writer thread until its job completes):
    qox_file_job job;
    qox_io_op* io;
    uint32_t sync;          // SYNC_*
    uint32_t finished;      // its job completed; it waits for the batches before it
    int64_t result;         // 0 or -errno of the write or sync
    const char* what;       // which of them failed
};

// Zeros for pre-expansion; never written to.
static uint8_t preexpand_zeros[JOURNAL_PREEXPAND_MAX];

static std::atomic<int> g_io_errors_fatal{1};
static std::atomic<uint64_t> g_preexpand_max{JOURNAL_PREEXPAND_MAX};
static std::atomic<uint64_t> g_preexpand_jitter{JOURNAL_PREEXPAND_JITTER};

void journal_set_preexpand_for_test(uint64_t max, uint64_t jitter) {
    if (max == 0 || max > JOURNAL_PREEXPAND_MAX || jitter == 0 || jitter >= max) {
        max = JOURNAL_PREEXPAND_MAX;
        jitter = JOURNAL_PREEXPAND_JITTER;
    }
    g_preexpand_max.store(max);
    g_preexpand_jitter.store(jitter);
}

void journal_set_durable_size(journal* j, uint64_t size) {
    if (j->written_end || j->inflight) qox_bug("journal %s: durable size set after writes", j->path ? j->path : "?");
    j->written_end = size;
    j->synced_size = size;
}

uint64_t journal_reserve_size(void) {
    return std::min<uint64_t>(JOURNAL_RESERVE, g_preexpand_max.load() / 2) & ~uint64_t{4095};
}

static std::atomic<uint64_t> g_space_floor{0};

void journal_set_space_floor(uint64_t bytes) {
    uint64_t cur = g_space_floor.load();
    while (bytes > cur && !g_space_floor.compare_exchange_weak(cur, bytes)) {
    }
}

void journal_set_io_errors_fatal(int on) { g_io_errors_fatal.store(on ? 1 : 0); }
int journal_io_errors_fatal(void) { return g_io_errors_fatal.load(); }

static uint8_t* rec_payload(journal_record* r) { return reinterpret_cast<uint8_t*>(r + 1); }
static uint32_t block_of(const journal* j) { return j->mode_4k ? JOURNAL_BLOCK_4K : JOURNAL_BLOCK_512; }

// A data write or sync failed: nothing this journal
// writes from now on may be reported durable.
static void journal_io_failed(journal* j, const char* what, int64_t err) {
    const int e = static_cast<int>(err < 0 ? -err : err);
    qox_log(0, "journal: %s failed with err=%d (%s)", what, e, qox_strerror(e));
    if (j->sticky == 0) j->sticky = static_cast<int32_t>(qox_stor_errno_code(e));
    if (journal_io_errors_fatal())
        qox_fatal("journal %s: %s failed (%s); its records cannot be made durable", j->path ? j->path : "?", what,
                  qox_strerror(e));
}

// ---- pre-expansion ----------------------------------------------------------------------

// Smallest step a failed pre-expansion falls back to.
static constexpr uint64_t kPreexpandMinStep = 64 << 10;

// Bytes to pre-expand now (a multiple of 512), 0 for none; they are held
// (qox_stor_space_hold) until the pre-expansion is over. Pre-expansion
// never takes more than half of the space left on the filesystem above the
// process's space floor and what the servers of the filesystem admitted and
// have not written yet (qox_stor_space_held): zeros must not crowd out the
// batches themselves, the storage files, the writes already taken, or what a
// server keeps in reserve once it refuses writes (repeated halving would
// otherwise take the last byte). The bytes are held before the look, as a
// server admits a write: one admitting at the same moment counts them.
static uint64_t preexpand_size(journal* j, int fd) {
    uint64_t size = g_preexpand_max.load() - qox_random() % g_preexpand_jitter.load();
    if (j->preexp_step && j->preexp_step < size) size = j->preexp_step;
    size &= ~uint64_t{511};
    qox_stor_space_hold(static_cast<int64_t>(size));
    struct statvfs vfs {};
    if (fd >= 0 && fstatvfs(fd, &vfs) == 0) {
        const uint64_t free_ = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const uint64_t floor = g_space_floor.load();
        const uint64_t all = qox_stor_space_held();
        const uint64_t held = all > size ? all - size : 0;
        const uint64_t avail = free_ > floor + held ? free_ - floor - held : 0;
        if (size > avail / 2) {
            const uint64_t cut = (avail / 2 < kPreexpandMinStep ? 0 : avail / 2) & ~uint64_t{511};
            if (!j->preexp_low)
                qox_log(0, "journal %s: low space: %llu bytes available (%llu kept in reserve, %llu admitted to "
                           "writes), pre-expansion cut from %llu to %llu bytes",
                        j->path ? j->path : "?", static_cast<unsigned long long>(free_),
                        static_cast<unsigned long long>(floor), static_cast<unsigned long long>(held),
                        static_cast<unsigned long long>(size), static_cast<unsigned long long>(cut));
            j->preexp_low = 1;
            j->preexp_cut++;
            qox_stor_space_hold(-static_cast<int64_t>(size - cut));
            size = cut;
        } else {
            j->preexp_low = 0;
        }
    }
    return size;
}

static void journal_preexpand_failed(journal* j, int fd, uint64_t size, uint64_t at, int err) {
    struct statvfs vfs {};
    unsigned long long avail = 0;
    if (fd >= 0 && fstatvfs(fd, &vfs) == 0) avail = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t step = size / 2 > kPreexpandMinStep ? size / 2 : kPreexpandMinStep;
    // Logged once per step; at the smallest step every later failure only traces.
    if (j->preexp_step != step || step > kPreexpandMinStep)
        qox_log(0, "journal %s: low space: pre-expansion of %llu bytes at %llu failed (%s), %llu bytes available; "
                   "next try %llu bytes",
                j->path ? j->path : "?", static_cast<unsigned long long>(size), static_cast<unsigned long long>(at),
                qox_strerror(err), avail, static_cast<unsigned long long>(step));
    else
        qox_trace(7, "journal %s: low space: pre-expansion of %llu bytes failed (%s)", j->path ? j->path : "?",
                  static_cast<unsigned long long>(size), qox_strerror(err));
    j->preexp_step = step;
    j->preexp_failures++;
}

static void journal_preexpand_succeeded(journal* j) {
    if (!j->preexp_step) return;
    j->preexp_step *= 2;
    if (j->preexp_step >= JOURNAL_PREEXPAND_MAX) j->preexp_step = 0;
}

// ---- transactions ---------------------------------------------------------------------

static void transaction_begin(journal* j) {
    auto* t = static_cast<journal_transaction*>(qox_zalloc(sizeof(journal_transaction)));
    if (!t) qox_alloc_failed();
    t->length = JOURNAL_TRANS_LEN_SIZE;
    t->j = j;
    qox_list_init(&t->link);
    qox_list_init(&t->records);
    j->cur = t;
    if (j->auto_set) mod_timer(&j->auto_timer, j->auto_ms);
}

static void transaction_end(journal* j) {
    journal_transaction* t = j->cur;
    if (!t) return;
    j->cur = nullptr;
    j->closed_mem += t->mem;
    qox_list_add_tail(&t->link, j->stopped ? &j->stopped_list : &j->pending);
}

// Complete every record of `t` with `code` and free it. `t` is on no list.
static void transaction_finish(journal_transaction* t, int code) {
    journal* j = t->j;
    j->trans_finished++;
    j->bytes_finished += t->length;
    j->closed_mem -= t->mem;
    qox_list_for_each_safe(pos, tmp, &t->records) {
        journal_record* r = qox_list_entry(pos, journal_record, link);
        qox_list_del(&r->link);
        if (r->cb) r->cb(j, r->ctx, code, rec_payload(r), r->len - JOURNAL_REC_LEN_SIZE);
        qox_free(r);
    }
    qox_free(t->buf);
    qox_free(t);
}

void journal_addv(journal* j, const journal_piece* pieces, int count, journal_record_done_fn cb, void* ctx) {
    uint64_t total = 0;
    for (int i = 0; i < count; i++) total += pieces[i].len;
    const uint64_t len = total + JOURNAL_REC_LEN_SIZE;
    const uint64_t open_mem = j->cur ? j->cur->mem : 0;
    if (len > JOURNAL_TRANS_MAX - open_mem)
        qox_bug("journal %s: a transaction of more than %llu bytes", j->path ? j->path : "?",
                static_cast<unsigned long long>(JOURNAL_TRANS_MAX));
    auto* r = static_cast<journal_record*>(qox_malloc(sizeof(journal_record) + total));
    if (!r) qox_alloc_failed();
    uint8_t* p = rec_payload(r);
    for (int i = 0; i < count; i++) {
        if (pieces[i].len) memcpy(p, pieces[i].base, pieces[i].len);
        p += pieces[i].len;
    }
    r->len = static_cast<uint32_t>(len);
    r->cb = cb;
    r->ctx = ctx;
    if (!j->cur) transaction_begin(j);
    qox_list_add_tail(&r->link, &j->cur->records);
    j->cur->length += len;
    j->cur->mem += len;
}

void journal_add(journal* j, const void* data, int len, journal_record_done_fn cb, void* ctx) {
    journal_piece piece{data, len > 0 ? static_cast<uint32_t>(len) : 0};
    journal_addv(j, &piece, 1, cb, ctx);
}

uint64_t journal_get_mem_used(const journal* j) { return j->closed_mem + (j->cur ? j->cur->mem : 0); }

// ---- packing ----------------------------------------------------------------------------

// Concatenate the records (length field and payload) into `out`.
static void records_copy(journal_transaction* t, uint8_t* out) {
    qox_list_for_each(pos, &t->records) {
        journal_record* r = qox_list_entry(pos, journal_record, link);
        qox_put_le32(out, r->len);
        memcpy(out + JOURNAL_REC_LEN_SIZE, rec_payload(r), r->len - JOURNAL_REC_LEN_SIZE);
        out += r->len;
    }
}

// LZ4's acceleration for batches (the output is the same block format,
// read by the same decoder). Packing runs on the loop thread; on batches
// of B-tree blocks (keys, records, zeros) 4 takes about half the time of
// the default 1 for a few percent more bytes.
constexpr int kLz4Acceleration = 4;

// Pack the batch into sealed sectors: t->buf, t->length and t->seq are set.
static void transaction_pack(journal* j, journal_transaction* t) {
    const uint64_t n = t->length - JOURNAL_TRANS_LEN_SIZE;
    const uint32_t block = block_of(j);
    uint8_t* content = nullptr;
    uint64_t content_len = 0;
    uint8_t* plain = static_cast<uint8_t*>(qox_malloc(n ? n : 1));
    if (!plain) qox_alloc_failed();
    records_copy(t, plain);
    if (j->lz4) {
        const int bound = LZ4_compressBound(static_cast<int>(n));
        if (bound <= 0) qox_bug("journal: %llu bytes exceed the compressor's input", static_cast<unsigned long long>(n));
        content = static_cast<uint8_t*>(qox_malloc(JOURNAL_LZ4_HEAD + static_cast<uint64_t>(bound)));
        if (!content) qox_alloc_failed();
        const int c = LZ4_compress_fast(reinterpret_cast<const char*>(plain),
                                        reinterpret_cast<char*>(content + JOURNAL_LZ4_HEAD), static_cast<int>(n), bound,
                                        kLz4Acceleration);
        if (c <= 0) qox_bug("journal: compression of %llu bytes failed", static_cast<unsigned long long>(n));
        qox_put_le32(content, static_cast<uint32_t>(c));
        qox_put_le32(content + 4, static_cast<uint32_t>(n));
        qox_trace(8, "journal: compressed %d -> %d (%lld%%)", static_cast<int>(n), c,
                  static_cast<long long>(n ? static_cast<uint64_t>(c) * 100 / n : 0));
        content_len = JOURNAL_LZ4_HEAD + static_cast<uint64_t>(c);
        qox_free(plain);
    } else {
        content = plain;
        content_len = n;
    }
    const uint64_t packed = journal_packed_len(JOURNAL_TRANS_LEN_SIZE + content_len, block);
    auto* buf = static_cast<uint8_t*>(qox_zalloc(packed));
    if (!buf) qox_alloc_failed();
    uint8_t lenf[JOURNAL_TRANS_LEN_SIZE];
    qox_put_le32(lenf, static_cast<uint32_t>(packed));
    journal_stream_put(buf, 0, lenf, sizeof lenf);
    journal_stream_put(buf, JOURNAL_TRANS_LEN_SIZE, content, content_len);
    qox_free(content);
    t->seq = j->next_seq;
    j->next_seq = journal_seq_next(j->next_seq);
    for (uint64_t s = 0; s < packed; s += JOURNAL_SECTOR) journal_sector_seal(buf + s, t->seq);
    t->buf = buf;
    t->length = packed;
}

// ---- batches in flight ------------------------------------------------------------------
//
// A batch is one job on the journal's writer connection (one worker thread
// of its own that runs its jobs in order): the write and its sync together,
// so a commit costs the write, one sync and two wake-ups. A batch inside
// the size the last fsync made durable needs only fdatasync; one that grows
// the file is synced with fsync.
//
// Up to two batches are in flight: while one syncs, the next is packed and
// queued behind it once it holds as many bytes of records as the one
// syncing, and its write starts the moment the sync before it has
// returned, never earlier. A job whose predecessor failed writes nothing
// (the shared failure flag), so no later batch can become durable behind an
// earlier one that may be lost.
//
// Pre-expansion runs apart, on the shared job pool: zeros ahead of the last
// batch and their own fsync, so that later batches need only fdatasync. It
// never delays a commit: batches inside the durable size go on meanwhile;
// one that would reach into the zeros being written waits for them.

static constexpr uint32_t kMaxInFlight = 2;

enum : uint32_t { SYNC_NONE = 0, SYNC_DATA = 1, SYNC_FULL = 2 };

static int writer_failed(journal* j) { return __atomic_load_n(&j->wfail, __ATOMIC_ACQUIRE); }

// On the writer connection's thread.
static int batch_routine(void* arg) {
    auto* t = static_cast<journal_transaction*>(arg);
    journal* j = t->j;
    qox_io_op* io = t->io;
    if (writer_failed(j)) {
        t->result = -ECANCELED;
        return 0;
    }
    qox_file* f = io->file;
    int64_t r = f->ops->write_delayed(io, t->buf, t->length, t->offset);
    if (r >= 0 && static_cast<uint64_t>(r) != t->length) r = -EIO;
    t->what = "write";
    if (r >= 0 && t->sync != SYNC_NONE) {
        t->what = "sync";
        r = t->sync == SYNC_FULL ? f->ops->fsync(io) : f->ops->fdatasync(io);
    }
    if (r < 0) __atomic_store_n(&j->wfail, 1, __ATOMIC_RELEASE);
    t->result = r < 0 ? r : 0;
    return 0;
}

static void commit_run(journal* j);
static void preexpand_maybe(journal* j);
static void batch_start(journal* j, journal_transaction* t, uint32_t sync);

// ---- a full disk ------------------------------------------------------------------------
//
// A batch that meets ENOSPC or EDQUOT is not lost and does not end the
// process: it keeps its offset, its packed sectors and its kind of sync,
// and waits on j->nospace with every batch behind it (those were cancelled
// by the shared failure flag, so nothing later reached the disk before it).
// Once none is in flight the space timer writes them all again, in order;
// a batch that fails again waits again. Writing the whole batch again
// (not only its sync) also covers a sync that failed after the kernel had
// let go of the pages it could not write. A crash meanwhile finds a torn
// final batch at most, whose records were never acknowledged.

static bool nospace_error(int64_t r) { return r == -ENOSPC || r == -EDQUOT; }

uint64_t journal_space_retry_ms(void) { return qox_period_ms(1000); }

static void space_retry(qox_timer* tm) {
    auto* j = static_cast<journal*>(tm->data);
    if (qox_list_empty(&j->nospace) || j->inflight) return;
    // Nothing is in flight: the writer reads the flag no more.
    __atomic_store_n(&j->wfail, 0, __ATOMIC_RELEASE);
    if (j->sticky == 0) {
        qox_trace(7, "journal %s: writing the batches held for want of space again", j->path ? j->path : "?");
        qox_list_for_each_safe(pos, tmp, &j->nospace) {
            journal_transaction* t = qox_list_entry(pos, journal_transaction, link);
            t->finished = 0;
            t->result = 0;
            t->what = nullptr;
            batch_start(j, t, t->sync);
        }
    }
    commit_run(j);
}

// A batch met a full disk: hold it (on the loop, from the batch completion).
static void nospace_hold(journal* j, journal_transaction* t) {
    if (j->nospace_since_ms == 0) {
        j->nospace_since_ms = get_abs_time_ms();
        j->nospace_waits++;
        qox_log(0, "journal %s: no space to %s a batch of %llu bytes at %llu (%s); its records wait for space, "
                   "written again every %llu ms",
                j->path ? j->path : "?", t->what ? t->what : "write", static_cast<unsigned long long>(t->length),
                static_cast<unsigned long long>(t->offset), qox_strerror(static_cast<int>(-t->result)),
                static_cast<unsigned long long>(journal_space_retry_ms()));
    } else if (t->result != -ECANCELED) {
        qox_trace(7, "journal %s: still no space for the batch at %llu", j->path ? j->path : "?",
                  static_cast<unsigned long long>(t->offset));
    }
    qox_list_add_tail(&t->link, &j->nospace);
}

static void nospace_arm(journal* j) {
    if (qox_list_empty(&j->nospace) || j->inflight) return;
    if (!j->space_timer_set) {
        init_timer(&j->space_timer, qox_current_process(), space_retry, j);
        j->space_timer_set = 1;
    }
    if (!timer_pending(&j->space_timer)) mod_timer(&j->space_timer, journal_space_retry_ms());
}

// A batch's job is done; batches finish in the order they were written.
static void batch_job_done(qox_file_job* fj, int) {
    auto* t = qox_container_of(fj, journal_transaction, job);
    journal* j = t->j;
    t->finished = 1;
    // Record completions that commit again only queue their transactions:
    // everything they add goes into one batch, started below.
    const uint32_t nested = j->in_commit;
    j->in_commit = 1;
    while (!qox_list_empty(&j->writing)) {
        journal_transaction* first = qox_list_first_entry(&j->writing, journal_transaction, link);
        if (!first->finished) break;
        qox_list_del(&first->link);
        j->inflight--;
        if (j->sticky == 0 && (nospace_error(first->result) ||
                               (first->result == -ECANCELED && !qox_list_empty(&j->nospace)))) {
            first->io->file->ops->op_free(first->io);
            first->io = nullptr;
            nospace_hold(j, first);
            continue;
        }
        if (first->result < 0 && first->result != -ECANCELED) journal_io_failed(j, first->what, first->result);
        if (first->result == -ECANCELED && j->sticky == 0) j->sticky = static_cast<int32_t>(QOX_ERR_IO);
        first->io->file->ops->op_free(first->io);
        first->io = nullptr;
        if (j->batch_start) {
            const uint64_t now = get_abs_time_us();
            const uint64_t lat = now > j->batch_start ? now - j->batch_start : 0;
            j->total_latency += lat;
            j->avg_latency = 128 * lat + j->avg_latency * 1920 / 2048;
            j->batch_start = j->inflight ? now : 0;
        }
        const int code = j->sticky;
        if (code == 0) {
            if (first->offset < j->durable_end)
                qox_bug("journal %s: batch at %llu below the durable end %llu", j->path,
                        static_cast<unsigned long long>(first->offset), static_cast<unsigned long long>(j->durable_end));
            j->durable_end = first->offset + first->length;
            if (j->nospace_since_ms && qox_list_empty(&j->nospace)) {
                qox_log(0, "journal %s: space available again, batches written after waiting %llu ms",
                        j->path ? j->path : "?",
                        static_cast<unsigned long long>(get_abs_time_ms() - j->nospace_since_ms));
                j->nospace_since_ms = 0;
            }
        }
        transaction_finish(first, code);
    }
    nospace_arm(j);
    j->in_commit = nested;
    if (!nested) commit_run(j);
}

static void batch_start(journal* j, journal_transaction* t, uint32_t sync) {
    qox_file* f = j->file;
    if (!j->wconn) {
        const int r = qox_file_job_conn_start(qox_current_process(), &j->wconn);
        if (r != 0) qox_fatal("journal %s: no writer thread: %s", j->path ? j->path : "?", qox_strerror(r));
    }
    if (!j->batch_start) j->batch_start = get_abs_time_us();
    qox_list_del(&t->link);
    qox_list_add_tail(&t->link, &j->writing);
    j->inflight++;
    t->io = f->ops->op_alloc(f);
    if (!t->io) qox_alloc_failed();
    t->io->cb = nullptr;    // runs on the writer thread, synchronously
    t->io->ctx = nullptr;
    t->sync = sync;
    const uint64_t end = t->offset + t->length;
    if (end > j->written_end) j->written_end = end;
    if (sync == SYNC_FULL) j->synced_size = j->written_end;
    j->syncs_issued++;
    qox_file_job_init(&t->job, nullptr, batch_routine, t, batch_job_done);
    const int r = qox_file_job_submit(j->wconn, &t->job);
    if (r != 0) {
        // Never queued: it fails as a write that could not start.
        t->result = r;
        t->what = "write";
        __atomic_store_n(&j->wfail, 1, __ATOMIC_RELEASE);
        batch_job_done(&t->job, r);
    }
}

// ---- pre-expansion ------------------------------------------------------------------------

struct journal_preexp {
    qox_file_job job;
    journal* j;             // null once the journal let go of it (closed)
    uint32_t* count;        // the owner's tally (j->preexp_count), lowered by the completion
    qox_io_op* io;
    uint64_t off;
    uint64_t len;
    int64_t result;
    int ran;                // the routine is over (atomic)
};

static int preexp_routine(void* arg) {
    auto* pe = static_cast<journal_preexp*>(arg);
    qox_file* f = pe->io->file;
    int64_t r = f->ops->write_delayed(pe->io, preexpand_zeros, pe->len, pe->off);
    if (r >= 0 && static_cast<uint64_t>(r) != pe->len) r = -ENOSPC;
    if (r >= 0) r = f->ops->fsync(pe->io);
    pe->result = r;
    __atomic_store_n(&pe->ran, 1, __ATOMIC_RELEASE);
    return 0;
}

static void preexp_done(qox_file_job* fj, int) {
    auto* pe = qox_container_of(fj, journal_preexp, job);
    journal* j = pe->j;
    if (pe->count) --*pe->count;
    // Written (statvfs counts it now) or failed.
    qox_stor_space_hold(-static_cast<int64_t>(pe->len));
    if (j) {
        j->pre = nullptr;
        if (pe->result >= 0) {
            const uint64_t end = pe->off + pe->len;
            if (end > j->synced_size) j->synced_size = end;
            if (end > j->written_end) j->written_end = end;
            journal_preexpand_succeeded(j);
        } else {
            journal_preexpand_failed(j, pe->io->file->fd, pe->len, pe->off, static_cast<int>(-pe->result));
            j->preexp_retry_pos = j->write_pos + j->preexp_step;
        }
    }
    if (pe->io) pe->io->file->ops->op_free(pe->io);
    qox_free(pe);
    if (j) {
        commit_run(j);
        preexpand_maybe(j);
    }
}

// Start a pre-expansion when the durable size is running out ahead of the
// write position and none is in flight.
static void preexpand_maybe(journal* j) {
    if (!j->preexpand || j->async_mode || j->pre || j->sticky || !j->file || j->closing) return;
    if (!qox_list_empty(&j->nospace)) return;   // the disk is full: batches first
    if (j->written_end == 0) return;   // not before the first batch
    const uint64_t low_water = g_preexpand_max.load() / 2;
    if (j->synced_size >= j->write_pos + low_water) return;
    // Low on space: not again before the journal has grown a step.
    if (j->write_pos < j->preexp_retry_pos) return;
    const uint64_t size = preexpand_size(j, j->file->fd);
    if (size == 0) {
        j->preexp_retry_pos = j->write_pos + kPreexpandMinStep;
        return;
    }
    auto* pe = static_cast<journal_preexp*>(qox_zalloc(sizeof(journal_preexp)));
    if (!pe) qox_alloc_failed();
    pe->j = j;
    pe->off = j->synced_size > j->written_end ? j->synced_size : j->written_end;
    pe->len = size;
    pe->io = j->file->ops->op_alloc(j->file);
    if (!pe->io) qox_alloc_failed();
    pe->io->cb = nullptr;
    qox_file_job_init(&pe->job, nullptr, preexp_routine, pe, preexp_done);
    const int r = qox_file_job_submit(nullptr, &pe->job);
    if (r != 0) {
        qox_stor_space_hold(-static_cast<int64_t>(size));
        pe->io->file->ops->op_free(pe->io);
        qox_free(pe);
        return;
    }
    j->pre = pe;
    pe->count = j->preexp_count;
    if (pe->count) ++*pe->count;
}

void journal_writer_stop(journal* j) {
    j->closing = 1;
    if (journal_preexp* pe = j->pre) {
        // Its routine uses the file: wait for it (one write and one fsync),
        // then leave the completion nothing to do but free it.
        while (!__atomic_load_n(&pe->ran, __ATOMIC_ACQUIRE)) usleep(200);
        pe->io->file->ops->op_free(pe->io);   // while the file is still open
        pe->io = nullptr;
        pe->j = nullptr;
        j->pre = nullptr;
    }
    if (j->wconn) {
        qox_file_job_conn_stop(j->wconn);
        j->wconn = nullptr;
    }
}

// Merge the waiting transactions, in order, into the first one, up to the
// batch limit.
static journal_transaction* batch_merge(journal* j) {
    journal_transaction* first = qox_list_first_entry(&j->pending, journal_transaction, link);
    qox_list_for_each_safe(pos, tmp, &j->pending) {
        journal_transaction* t = qox_list_entry(pos, journal_transaction, link);
        if (t == first) continue;
        const uint64_t add = t->length - JOURNAL_TRANS_LEN_SIZE;
        if (first->length - JOURNAL_TRANS_LEN_SIZE + add > JOURNAL_BATCH_MAX) break;
        qox_list_splice_tail(&t->records, &first->records);
        first->length += add;
        first->mem += t->mem;
        qox_list_del(&t->link);
        qox_free(t);
    }
    return first;
}

// Whether a batch ending at `end` may be written now, and how it is synced.
static bool batch_sync_kind(const journal* j, uint64_t end, uint32_t* sync) {
    if (j->async_mode) {
        *sync = SYNC_NONE;
        return true;
    }
    if (end <= j->synced_size) {
        *sync = SYNC_DATA;
        return true;
    }
    // It grows the file: not into zeros still being written.
    if (j->pre) return false;
    *sync = SYNC_FULL;
    return true;
}

static void commit_once(journal* j) {
    if (!qox_list_empty(&j->nospace)) {
        // Batches wait for space: nothing behind them is written first.
        if (j->sticky == 0 || j->inflight) return;
        // A failure other than a full disk ended the journal meanwhile.
        while (!qox_list_empty(&j->nospace)) {
            journal_transaction* t = qox_list_first_entry(&j->nospace, journal_transaction, link);
            qox_list_del(&t->link);
            transaction_finish(t, j->sticky);
        }
    }
    for (;;) {
        if (j->inflight >= kMaxInFlight) return;
        if (qox_list_empty(&j->pending) && !j->held) return;
        if (j->sticky != 0) {
            // Nothing more is written after a failure.
            journal_transaction* t = j->held ? j->held : batch_merge(j);
            j->held = nullptr;
            qox_list_del(&t->link);
            transaction_finish(t, j->sticky);
            continue;
        }
        if (j->held) {
            // Packed, waiting for the pre-expansion in flight to end.
            uint32_t sync = 0;
            if (!batch_sync_kind(j, j->held->offset + j->held->length, &sync)) return;
            journal_transaction* t = j->held;
            j->held = nullptr;
            batch_start(j, t, sync);
            continue;
        }
        if (j->inflight > 0) {
            // A second batch goes in flight only once it is worth as much
            // as the one syncing: committers that wait together stay in
            // one batch instead of being split in two small ones.
            const journal_transaction* last = qox_list_entry(j->writing.prev, journal_transaction, link);
            uint64_t waiting = 0;
            qox_list_for_each(pos, &j->pending) {
                waiting += qox_list_entry(pos, journal_transaction, link)->mem;
                if (waiting >= last->mem) break;
            }
            if (waiting < last->mem) return;
        }
        journal_transaction* t = batch_merge(j);
        const uint32_t block = block_of(j);
        if (j->write_pos % block != 0)
            qox_bug("journal %s: write position %llu off the block size", j->path,
                    static_cast<unsigned long long>(j->write_pos));
        t->offset = j->write_pos;
        transaction_pack(j, t);
        j->write_pos += t->length;
        uint32_t sync = 0;
        if (!batch_sync_kind(j, t->offset + t->length, &sync)) {
            qox_list_del(&t->link);
            qox_list_add_tail(&t->link, &j->syncing);
            j->held = t;
            return;
        }
        batch_start(j, t, sync);
    }
}

static void commit_run(journal* j) {
    if (j->in_commit) {
        j->commit_again = 1;
        return;
    }
    j->in_commit = 1;
    do {
        j->commit_again = 0;
        commit_once(j);
    } while (j->commit_again);
    j->in_commit = 0;
    preexpand_maybe(j);
}

void journal_commit(journal* j) {
    transaction_end(j);
    // Completions that run inside a commit (a call that could not be
    // queued, records finished with the sticky error) may commit again;
    // the outer call picks that up.
    commit_run(j);
}

// ---- modes, stopping, moving, aborting ---------------------------------------------------------

void journal_set_async_mode(journal* j, int mode) {
    if (j->cur || !qox_list_empty(&j->pending))
        qox_bug("journal %s: asynchronous mode set with transactions open", j->path ? j->path : "?");
    j->async_mode = mode ? 1 : 0;
    j->preexpand = 0;
}

static void auto_commit_fire(qox_timer* t) { journal_commit(static_cast<journal*>(t->data)); }

void journal_set_auto_commit(journal* j, qox_process* p, int interval_ms) {
    if (j->auto_set || interval_ms <= 0)
        qox_bug("journal %s: auto-commit set twice or with interval %d", j->path ? j->path : "?", interval_ms);
    init_timer(&j->auto_timer, p, auto_commit_fire, j);
    j->auto_ms = static_cast<uint32_t>(interval_ms);
    j->auto_set = 1;
}

void journal_stop(journal* j) {
    if (j->stopped) qox_bug("journal %s: stopped twice", j->path ? j->path : "?");
    j->stopped = 1;
}

void journal_unstop(journal* j) {
    if (!j->stopped) qox_bug("journal %s: unstopped while not stopped", j->path ? j->path : "?");
    j->stopped = 0;
    // The stopped transactions go in front of the pending ones.
    qox_list_splice_tail(&j->pending, &j->stopped_list);
    qox_list_splice_tail(&j->stopped_list, &j->pending);
    journal_commit(j);
}

void journal_move(journal* j, journal* other) {
    if (!j->stopped || !qox_list_empty(&j->pending) || !qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing) ||
        !qox_list_empty(&j->nospace))
        qox_bug("journal %s: moved while not stopped or busy", j->path ? j->path : "?");
    transaction_end(j);
    qox_list_for_each_safe(pos, tmp, &j->stopped_list) {
        journal_transaction* t = qox_list_entry(pos, journal_transaction, link);
        qox_list_del(&t->link);
        t->j = other;
        j->closed_mem -= t->mem;
        other->closed_mem += t->mem;
        qox_list_add_tail(&t->link, &other->pending);
    }
    other->trans_finished = j->trans_finished;
    other->bytes_finished = j->bytes_finished;
    other->syncs_issued = j->syncs_issued;
    other->avg_latency = j->avg_latency;
    other->total_latency = j->total_latency;
    journal_commit(other);
}

static void abort_list(qox_list* list) {
    while (!qox_list_empty(list)) {
        journal_transaction* t = qox_list_first_entry(list, journal_transaction, link);
        qox_list_del(&t->link);
        transaction_finish(t, QOX_ERR_NOT_READY);
    }
}

void journal_abort(journal* j) {
    if (!qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing) || !qox_list_empty(&j->nospace))
        qox_bug("journal %s: aborted with a batch in flight", j->path ? j->path : "?");
    if (j->cur) {
        qox_trace(7, "closing current transaction");
        transaction_end(j);
    }
    if (!qox_list_empty(&j->pending)) {
        qox_trace(7, "aborting pending transactions");
        abort_list(&j->pending);
    }
    if (!qox_list_empty(&j->stopped_list)) {
        qox_trace(7, "aborting stopped transactions");
        abort_list(&j->stopped_list);
    }
}
