// Journals: append-only files of transactions (layout in journal_format.h).
//
// A journal does its file I/O through a file manager (create, open, remove
// and close by path) and the file object it opened (qox/fileio.h). Every
// file-level call takes an optional completion: with one, the call returns
// 0 at once and the completion runs later on the loop with an error code
// (0, or a storage error code); without one, the call runs on the calling
// thread and returns 0 or the first negative errno it met.
//
// Records are added to the journal's open transaction; journal_commit closes
// it and writes every waiting transaction as one batch with one sync: one
// job (write and sync together) on a writer thread of the journal's own.
// While a batch syncs, the next is packed and queued behind it; its write
// starts only once the sync before it has returned, so records become
// durable, and complete, in the order they were added. Each record's
// completion runs once its batch is durable (code 0) or failed (the code).
// Pre-expansion (zeros ahead of the data, with their own fsync) runs in the
// background, never on a commit's path.
//
// Durability and failures: a batch whose write or sync meets a full disk
// (ENOSPC, EDQUOT) is held with its records, and every batch behind it: it
// is written again, whole and at the same offset, with its sync, every
// journal_space_retry_ms until that succeeds (logged once at level 0 when
// the wait begins and when it ends). Its records complete only once it is
// durable; nothing later is written before it. Any other failed data write
// or sync sets the journal's sticky error; that batch and every later one
// complete with it and nothing more is written. Such a failure is also
// fatal to the process (qox_fatal) unless a test turned that off with
// journal_set_io_errors_fatal(0): the journal never reports data durable
// that a failed write or sync may have lost. Pre-expansion (zeros written
// ahead of the data so that later commits need only fdatasync) is not
// needed for durability: when it fails (a full disk) it is logged as "low
// space", retried later in smaller steps, and the next batch that grows the
// file syncs with fsync.
//
// Replay first scans the whole file and classifies how it ends (clean, torn
// final batch, or damage followed by later valid data), then hands the
// records of the accepted transactions to the caller. A damaged journal is
// refused before any record is handed on and before anything is repaired.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/loop.h"

struct journal;
struct journal_op;
struct journal_transaction;
struct journal_replay_state;
struct journal_preexp;

// Completion of a file-level call: (journal or null, context, error code).
typedef void (*journal_done_fn)(journal* j, void* ctx, int code);
struct journal_completion {
    journal_done_fn fn;
    void* ctx;
};

// Replay: one record's payload (valid during the call only). Return 0 to go
// on, or a negative errno to stop the replay with that error.
typedef int (*journal_replay_fn)(journal* j, void* ctx, const uint8_t* payload, uint32_t len);

// A record's completion: (journal, context, code, payload, payload length).
typedef void (*journal_record_done_fn)(journal* j, void* ctx, int code, const uint8_t* payload, uint32_t len);

struct journal_piece {
    const void* base;
    uint32_t len;
};

// One file operation in progress: a chain of steps, each starting one call
// of the file manager or file object; its completion runs the next step.
struct journal_op {
    journal* j;                 // owner; null for the stand-alone operations
    qox_io_op* io;
    qox_fmgr_op* fop;
    qox_fmgr* mgr;
    qox_file* file;             // stand-alone operations: the file worked on
    char* path;                 // stand-alone operations: the path worked on
    uint8_t* buf;
    uint32_t len;               // open: the read-only flag
    uint32_t debug;             // open: the debug flag
    uint64_t off;
    journal_completion done;
    int (*next)(journal_op* op);
    void (*fini)(journal_op* op);
    int err;                    // first error, negative errno
    int code;                   // first error code
    int async;
    int running;
    int standalone;
};

// How a scan found the end of a journal.
enum journal_end_kind : uint32_t {
    JOURNAL_END_NONE = 0,       // not scanned yet
    JOURNAL_END_CLEAN,          // end of file, or a zero sequence byte where the next transaction would start
    JOURNAL_END_TORN,           // an incomplete or failing final batch with nothing valid behind it: dropped
    JOURNAL_END_DAMAGED,        // a failing transaction with valid data of a later batch behind it: refused
};

struct journal_end {
    uint32_t kind;              // journal_end_kind
    uint64_t valid_end;         // file offset just past the last accepted transaction
    uint64_t stop_offset;       // where the first failing sector or transaction is
    uint64_t later_offset;      // DAMAGED: the later valid sector
    uint64_t transactions;      // accepted transactions
    uint64_t records;           // their records (empty ones included)
    uint8_t next_seq;           // sequence byte the next transaction takes
    const char* why;            // static text: what stopped the scan
};

struct journal {
    uint32_t version;
    uint32_t mode_4k;
    uint32_t preexpand;
    uint32_t read_only;
    uint32_t lz4;
    uint32_t debug;
    uint32_t async_mode;
    int32_t sticky;             // first error code of any operation; nothing commits after it
    uint8_t next_seq;
    uint64_t write_pos;
    uint64_t durable_end;
    uint32_t stopped;
    uint64_t closed_mem;        // memory of the closed transactions (pending, writing, syncing, stopped)
    uint64_t written_end;
    uint64_t synced_size;
    uint64_t trans_finished;
    uint64_t bytes_finished;
    uint64_t syncs_issued;
    uint64_t avg_latency;       // 2048 times the latency in µs, each batch weighing 1/16
    uint64_t total_latency;
    uint64_t batch_start;
    journal_transaction* cur;
    qox_list pending;
    qox_list writing;
    qox_list syncing;
    qox_list stopped_list;
    qox_timer auto_timer;
    uint32_t auto_ms;
    uint32_t auto_set;
    uint32_t in_commit;
    uint32_t commit_again;
    journal_replay_state* rp;   // only during a scan or replay
    journal_replay_fn rec_cb;
    void* rec_ctx;
    journal_op op;
    qox_file* file;
    qox_fmgr* mgr;
    char* path;                 // for messages; kept after close
    journal_end end;            // what the last scan found
    uint32_t hdr_empty;         // the last open failed on an empty or short header
    uint64_t preexp_step;       // after a failed pre-expansion: the smaller step to try; 0: the full one
    uint64_t preexp_failures;   // failed pre-expansions (low space)
    uint64_t preexp_cut;        // pre-expansions cut short for lack of space
    uint32_t preexp_low;        // the last one was cut short (logged once per episode)
    uint64_t preexp_retry_pos;  // low space: no pre-expansion before the write position reaches this
    // The writer: batches in flight run as jobs of a connection of the
    // journal's own, started at the first batch.
    qox_file_job_conn* wconn;
    int32_t wfail;              // a batch's write or sync failed: later jobs write nothing (atomic)
    uint32_t inflight;          // batches submitted and not yet finished
    uint32_t closing;           // the writer was stopped: no new pre-expansion
    journal_transaction* held;  // packed, waiting for the pre-expansion in flight (on `syncing`)
    struct journal_preexp* pre; // the pre-expansion in flight
    // A full disk: batches whose write or sync met ENOSPC or EDQUOT (and
    // those behind them), in file order, written again at the same offsets
    // by the space timer. Their records wait; nothing later is written
    // before them.
    qox_list nospace;
    qox_timer space_timer;
    uint32_t space_timer_set;   // space_timer was initialised
    uint64_t nospace_since_ms;  // start of the wait (0: none)
    uint64_t nospace_waits;     // statistics: waits for space
    // Optional, the owner's: raised when a pre-expansion starts and lowered
    // when its completion has run on the loop, also for one the journal let
    // go of at its close. While it is not zero the loop must go on: the
    // owner counts as busy (a log, qox_stor_log_busy).
    uint32_t* preexp_count;
};

// Parameters copied by journal_bind_file.
struct journal_params {
    uint32_t version;
    uint32_t mode_4k;
    uint32_t preexpand;
    uint32_t read_only;
    uint32_t lz4;
    uint32_t debug;
    uint32_t async_mode;
};

// ---- objects ---------------------------------------------------------------------

journal* journal_allocate(void);
void journal_init(journal* j);
// Requires an idle journal (nothing open, queued or in flight).
void journal_deinit(journal* j);
void journal_release(journal* j);

// ---- files (journal_file.cc) -------------------------------------------------------

// Create (or re-create) the file with a fresh header: version 18, LZ4 unless
// QOX_JOURNAL_LZ4 is set to something other than "1". Closed again.
[[nodiscard]] int journal_create(qox_fmgr* mgr, const char* path, const journal_completion* c);
// Reserve the first `bytes` of a journal just created (synchronous, on the
// calling thread): zeros from the end of its header on, written and
// fsynced, so that the journal's batches up to there never need new space
// and a start or checkpoint never takes more than it has in hand. Zeros
// are a clean end to a replay. 0, or a negative errno (-ENOSPC: the
// filesystem cannot hold it); on failure the file is cut back to its
// header, a valid empty journal, and synced.
[[nodiscard]] int journal_reserve(const char* path, uint64_t bytes);
// The first `size` bytes of the file of an open journal are durable (a
// reserve made by journal_reserve): batches inside them need no fsync and
// pre-expansion starts behind them.
void journal_set_durable_size(journal* j, uint64_t size);
// Bytes a log reserves for each of its journals (JOURNAL_RESERVE, 2 MiB;
// at most half a pre-expansion step under journal_set_preexpand_for_test).
uint64_t journal_reserve_size(void);
// Create the file with `len` bytes of `data` (copied), fsync and close it.
[[nodiscard]] int journal_create_and_write_fsync(qox_fmgr* mgr, const char* path, const void* data, uint32_t len,
                                                 const journal_completion* c);
// Write `len` bytes (copied) at `off` of an open file and fsync it.
[[nodiscard]] int journal_write_fsync(qox_file* f, uint64_t off, const void* data, uint32_t len,
                                      const journal_completion* c);
// Open the file, check its header and bind it. Only on a journal never
// opened before.
[[nodiscard]] int journal_open(journal* j, qox_fmgr* mgr, const char* path, int read_only, int debug,
                               const journal_completion* c);
void journal_bind_file(journal* j, qox_file* f, const journal_params* p, uint64_t data_start);
// Close the journal's file; the journal keeps its file manager and is
// released afterwards, never reopened.
[[nodiscard]] int journal_close(journal* j, const journal_completion* c);

// The LZ4 flag a newly created journal gets from QOX_JOURNAL_LZ4.
uint32_t journal_lz4_from_env(void);

// ---- replay (journal_replay.cc) ------------------------------------------------------

// Scan the journal from its write position to the end of the file without
// handing anything on or changing anything; the result is kept in j->end.
// Fails with -EINVAL (code 6) when damage is followed by later valid data.
// `check`, when given, sees every record of the accepted transactions and
// may refuse one (non-zero: the scan fails with -EINVAL, code 6).
[[nodiscard]] int journal_scan(journal* j, journal_replay_fn check, void* ctx, const journal_completion* c);
// Hand every record of every accepted transaction to `cb`, in file order;
// scans first unless journal_scan already did. A journal that is not
// read-only is then repaired: its last transaction written again, the file
// cut behind it and synced. Afterwards the write position and the durable
// end are the end of the last accepted transaction.
[[nodiscard]] int journal_replay(journal* j, journal_replay_fn cb, void* ctx, const journal_completion* c);

// ---- transactions (journal_commit.cc) ---------------------------------------------------

void journal_addv(journal* j, const journal_piece* pieces, int count, journal_record_done_fn cb, void* ctx);
void journal_add(journal* j, const void* data, int len, journal_record_done_fn cb, void* ctx);
void journal_commit(journal* j);
uint64_t journal_get_mem_used(const journal* j);
void journal_set_async_mode(journal* j, int mode);
void journal_set_auto_commit(journal* j, qox_process* p, int interval_ms);
void journal_stop(journal* j);
void journal_unstop(journal* j);
void journal_move(journal* j, journal* other);
void journal_abort(journal* j);

// Test hook: with 0, a failed journal write or sync only sets the sticky
// error instead of ending the process. Process-wide; default 1.
// While on, the notes of a replay (where it ended, what it cut) are
// logged at level 7 instead of their own: a start tried again and again
// (a server waiting for space) says them once. Process-wide; default off.
void journal_set_replay_quiet(int on);
// `level`, or 7 while replay notes are quiet.
int journal_replay_note_level(int level);
void journal_set_io_errors_fatal(int on);
int journal_io_errors_fatal(void);
// Test hook: pre-expand by at most `max` bytes (jitter below it up to
// `jitter`) instead of the 8 MiB of a daemon, so that crash tests whose
// simulator copies whole files stay quick. 0, 0 restores the default.
void journal_set_preexpand_for_test(uint64_t max, uint64_t jitter);
// Bytes of free space that pre-expansion leaves alone (the largest reserve
// a free-space watch of the process keeps; qox_quarn/space_watch.h): zeros
// ahead of a journal never take space that commits and checkpoints may
// still need once writes are refused. Process-wide; only grows; default 0.
void journal_set_space_floor(uint64_t bytes);
// How long a batch held for want of space waits before it is written again
// (a period: 1 s divided by QUARN_TIME_DIVISOR).
uint64_t journal_space_retry_ms(void);

// ---- internal, shared by the journal's own files ---------------------------------------

// Run `op` from `first`; see journal_op.cc.
int journal_op_start(journal_op* op, int (*first)(journal_op*), const journal_completion* c);
// Steps return JOURNAL_STEP_WAIT after starting an asynchronous call whose
// completion resumes the operation, JOURNAL_STEP_GO to run op->next now.
inline constexpr int JOURNAL_STEP_GO = 0;
inline constexpr int JOURNAL_STEP_WAIT = 1;
// Record a failure (first one wins).
void journal_op_fail(journal_op* op, int err, int code);
// Completion hooks for the calls a step starts.
void journal_op_io_done(qox_io_op* io, void* ctx);
void journal_op_fmgr_done(qox_fmgr_op* fop, void* ctx);
// Prepare an I/O operation (or file-manager operation) on the op.
qox_io_op* journal_op_io(journal_op* op, qox_file* f);
qox_fmgr_op* journal_op_fmgr(journal_op* op, const char* path);
void journal_op_release_io(journal_op* op);
void journal_op_release_fmgr(journal_op* op);
// Result of a call a step started: returns JOURNAL_STEP_WAIT when the call
// was queued asynchronously, else stores an immediate failure and returns
// JOURNAL_STEP_GO.
int journal_op_issued(journal_op* op, int64_t r, int64_t* result_slot);
int journal_op_issued_fmgr(journal_op* op, int r);
// Stop the writer thread and let go of a pre-expansion in flight (waits
// for its routine; its completion still comes on the loop, and lowers
// j->preexp_count then). On the loop; nothing may be in flight. Close and
// deinit call it.
void journal_writer_stop(journal* j);
// Release the replay buffers (journal_replay.cc).
void journal_replay_free(journal* j);
// End of a scan or replay with the operation's first error: adopt the end
// found (replay only) and release the buffers.
void journal_replay_end(journal* j, int err);
