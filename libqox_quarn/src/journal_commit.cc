// Journal transactions: adding records, group commit, packing into
// sectors (LZ4 when the journal says so), writing, pre-expansion and sync.
//
// One batch is in flight at a time: a batch is written, the pre-expansion
// zeros behind it when the file grows past the size the last fsync made
// durable, then one sync (fsync after growth, fdatasync otherwise). Every
// transaction closed meanwhile waits and is merged into the next batch.
// The records' completions run only after the sync has completed, so a
// code of 0 means the record is durable.
#include <lz4.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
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
    uint32_t ios;           // calls of the batch in flight, plus one while submitting
    uint64_t pre_len;       // pre-expansion bytes written behind it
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

// Bytes to pre-expand now (a multiple of 512), 0 for none. Pre-expansion
// never takes more than half of the space left on the filesystem: zeros
// must not crowd out the batches themselves or the storage files.
static uint64_t preexpand_size(journal* j, int fd) {
    uint64_t size = g_preexpand_max.load() - qox_random() % g_preexpand_jitter.load();
    if (j->preexp_step && j->preexp_step < size) size = j->preexp_step;
    struct statvfs vfs {};
    if (fd >= 0 && fstatvfs(fd, &vfs) == 0) {
        const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (size > avail / 2) {
            const uint64_t cut = avail / 2 < kPreexpandMinStep ? 0 : avail / 2;
            if (!j->preexp_low)
                qox_log(0, "journal %s: low space: %llu bytes available, pre-expansion cut from %llu to %llu bytes",
                        j->path ? j->path : "?", static_cast<unsigned long long>(avail),
                        static_cast<unsigned long long>(size), static_cast<unsigned long long>(cut));
            j->preexp_low = 1;
            j->preexp_cut++;
            size = cut;
        } else {
            j->preexp_low = 0;
        }
    }
    return size & ~uint64_t{511};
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
        const int c = LZ4_compress_default(reinterpret_cast<const char*>(plain),
                                           reinterpret_cast<char*>(content + JOURNAL_LZ4_HEAD), static_cast<int>(n),
                                           bound);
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

// ---- the batch in flight ------------------------------------------------------------------

static void batch_done(journal_transaction* t) {
    journal* j = t->j;
    qox_list_del(&t->link);
    if (j->batch_start) {
        const uint64_t now = get_abs_time_us();
        const uint64_t lat = now > j->batch_start ? now - j->batch_start : 0;
        j->total_latency += lat;
        j->avg_latency = 128 * lat + j->avg_latency * 1920 / 2048;
        j->batch_start = 0;
    }
    const int code = j->sticky;
    if (code == 0) {
        if (t->offset < j->durable_end)
            qox_bug("journal %s: batch at %llu below the durable end %llu", j->path,
                    static_cast<unsigned long long>(t->offset), static_cast<unsigned long long>(j->durable_end));
        j->durable_end = t->offset + t->length;
    }
    transaction_finish(t, code);
    journal_commit(j);
}

static void batch_io_put(journal_transaction* t) {
    if (--t->ios == 0) batch_done(t);
}

static void batch_write_done(qox_io_op* io, void* ctx) {
    auto* t = static_cast<journal_transaction*>(ctx);
    journal* j = t->j;
    int64_t r = io->result;
    if (r >= 0 && static_cast<uint64_t>(r) != t->length) r = -EIO;
    io->file->ops->op_free(io);
    if (r < 0) journal_io_failed(j, "write", r);
    qox_list_del(&t->link);
    qox_list_add_tail(&t->link, &j->syncing);
    batch_io_put(t);
}

// Pre-expansion only saves later syncs: the batch's own write and sync
// decide its durability. A failed one (a full disk, mostly) is logged and
// tried again later in smaller steps; the sizes follow the file as it
// really is, so the next batch that grows it syncs the size with fsync.
static void batch_preexpand_done(qox_io_op* io, void* ctx) {
    auto* t = static_cast<journal_transaction*>(ctx);
    journal* j = t->j;
    int64_t r = io->result;
    if (r >= 0 && static_cast<uint64_t>(r) != t->pre_len) r = -ENOSPC;
    const int fd = io->file->fd;
    io->file->ops->op_free(io);
    if (r < 0) {
        // What the zeros reached is allocated; the fsync queued behind
        // them makes that size durable.
        uint64_t end = t->offset + t->length;
        struct stat st {};
        if (fd >= 0 && qox_fs_fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > end)
            end = static_cast<uint64_t>(st.st_size);
        j->written_end = end;
        j->synced_size = end;
        journal_preexpand_failed(j, fd, t->pre_len, t->offset + t->length, static_cast<int>(-r));
    } else {
        journal_preexpand_succeeded(j);
    }
    batch_io_put(t);
}

static void batch_sync_done(qox_io_op* io, void* ctx) {
    auto* t = static_cast<journal_transaction*>(ctx);
    const int64_t r = io->result;
    io->file->ops->op_free(io);
    if (r < 0) journal_io_failed(t->j, "sync", r);
    batch_io_put(t);
}

static qox_io_op* batch_io(journal_transaction* t, qox_io_op_cb cb) {
    qox_file* f = t->j->file;
    qox_io_op* io = f->ops->op_alloc(f);
    if (!io) qox_alloc_failed();
    io->cb = cb;
    io->ctx = t;
    io->result = 0;
    t->ios++;
    return io;
}

// A call that could not be queued completes here and now with its error.
static void batch_issued(qox_io_op* io, int64_t r) {
    if (r >= 0) return;
    io->result = r;
    io->cb(io, io->ctx);
}

static void batch_start(journal* j, journal_transaction* t) {
    qox_file* f = j->file;
    const uint32_t block = block_of(j);
    if (j->write_pos % block != 0)
        qox_bug("journal %s: write position %llu off the block size", j->path,
                static_cast<unsigned long long>(j->write_pos));
    if (!j->batch_start) j->batch_start = get_abs_time_us();
    t->offset = j->write_pos;
    transaction_pack(j, t);
    j->write_pos += t->length;
    qox_list_del(&t->link);
    qox_list_add_tail(&t->link, &j->writing);
    t->ios = 1;     // held while the calls are submitted

    qox_io_op* io = batch_io(t, batch_write_done);
    int64_t r = j->async_mode ? f->ops->write(io, t->buf, t->length, t->offset)
                              : f->ops->write_delayed(io, t->buf, t->length, t->offset);
    batch_issued(io, r);
    const uint64_t end = t->offset + t->length;
    if (end > j->written_end) j->written_end = end;

    if (j->written_end > j->synced_size && !j->async_mode && j->preexpand && t->length < JOURNAL_PREEXPAND_BELOW) {
        const uint64_t size = preexpand_size(j, f->fd);
        if (size) {
            io = batch_io(t, batch_preexpand_done);
            t->pre_len = size;
            r = f->ops->write_delayed(io, preexpand_zeros, size, j->written_end);
            batch_issued(io, r);
            j->written_end += size;
        }
    }

    io = batch_io(t, batch_sync_done);
    if (j->async_mode) {
        r = f->ops->write(io, preexpand_zeros, 0, t->offset);
    } else if (j->written_end > j->synced_size) {
        j->synced_size = j->written_end;
        r = f->ops->fsync(io);
    } else {
        r = f->ops->fdatasync(io);
    }
    j->syncs_issued++;
    batch_issued(io, r);
    batch_io_put(t);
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

static void commit_once(journal* j) {
    for (;;) {
        if (!qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing)) return;
        if (qox_list_empty(&j->pending)) return;
        journal_transaction* t = batch_merge(j);
        if (j->sticky != 0) {
            // Nothing more is written after a failure.
            qox_list_del(&t->link);
            transaction_finish(t, j->sticky);
            continue;
        }
        batch_start(j, t);
        return;
    }
}

void journal_commit(journal* j) {
    transaction_end(j);
    // Completions that run inside a commit (a call that could not be
    // queued, records finished with the sticky error) may commit again;
    // the outer call picks that up.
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
    if (!j->stopped || !qox_list_empty(&j->pending) || !qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing))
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
    if (!qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing))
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
