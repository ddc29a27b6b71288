// The log of one storage: two journals that alternate at checkpoints and a
// control block naming the head journal (formats in log_format.h).
//
// New records go to the active journal. A checkpoint first switches the
// active journal (qox_stor_log_chkpt_start); once the storage files hold
// every block the old journal describes, qox_stor_log_chkpt_complete makes
// the new journal the head on disk and empties the old one, on a file-job
// worker, and reports back on the loop. The old journal is closed first, so
// that its space is free for the one made in its place. When that part
// meets a full disk it runs again every journal_space_retry_ms until it
// succeeds (logged at level 0 when the wait begins and ends) and reports
// only then: records go on into the active journal meanwhile, and the
// files as they are replay whole.
//
// Calling order: qox_stor_log_replay (not on creation), then, once the
// storage has applied and synced the replayed records, qox_stor_log_open,
// which starts an empty log; then add/commit and checkpoints; finally,
// once the log is not busy (qox_stor_log_busy), qox_stor_log_close.
//
// Replay changes no file. It scans and classifies both journals before it
// hands on any record: a journal whose damage is followed by later valid
// data, or a malformed record anywhere, fails the replay before the
// storage has seen anything. The journal behind the head holds records the
// storage needs exactly when the head ends with a checkpoint record (a
// crash between the switch and the control-block rewrite); then any
// failure to open or read it fails the replay with -EIO. Otherwise it may
// be skipped only when it is missing or its header is empty or short, what
// an interrupted recreate leaves; any other failure fails the replay too.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/loop.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/log_format.h"

// One replayed log record (head included), valid during the call; 0 to go on.
typedef int (*qox_stor_log_replay_fn)(void* arg, const uint8_t* rec, uint32_t len);
// End of a checkpoint: 0, or the storage error code of its failure.
typedef void (*qox_stor_log_chkpt_fn)(void* arg, int code);

struct qox_stor_log {
    char* ctl_path;
    char* paths[2];
    journal* journals[2];           // by index
    journal* spare;                 // from checkpoint start to its completion
    qox_fmgr* fmgr;
    qox_process* proc;
    qox_file_job_conn* conn;
    qox_job chkpt_job;
    qox_file_job chkpt_fjob;
    qox_stor_log_chkpt_fn chkpt_cb;
    void* chkpt_arg;
    uint32_t active;
    int ctl_fd;                     // -1 when not open
    qox_file* ctl_file;             // synchronous file object over ctl_fd (owns it)
    uint8_t ctl_image[LOG_CTL_BLK_SIZE];
    uint32_t head;
    uint64_t retired_bytes;
    // Pre-expansions of the log's journals whose completion has not run on
    // the loop yet (journal::preexp_count), a retired journal's included.
    uint32_t preexp_pending;
    uint32_t jobs_ready;
    // Replay: the journal behind the head could not be opened (negative
    // errno), and whether that failure is what an interrupted recreate
    // leaves (missing, or an empty or short header).
    int other_err;
    uint32_t other_absent;
    // A checkpoint's part that met a full disk runs again on this timer.
    qox_timer space_timer;
    uint32_t space_timer_set;
    uint64_t nospace_since_ms;      // start of the wait (0: none)
    uint64_t nospace_waits;         // statistics: checkpoints that waited for space
};

// While on, a start that finds no room for its journals says so at level 7
// instead of 0, and the notes of the journals' replay go to level 7 too (a
// server waiting for space tries again and again; it said so once).
// Process-wide; default off.
void qox_stor_log_quiet_room(int on);
// The space available that the last start refused for want of space
// needs: both journals' reserves less what the journals they replace hold,
// or, when its replay met the full disk, both reserves (enough: the block
// images take at most what the journals hold, which they give back). 0
// when no start lacked space.
uint64_t qox_stor_log_room_wanted(void);
// Start an empty log at `base`: both journals recreated, the control
// block naming journal 0. 0 or a negative errno.
[[nodiscard]] int qox_stor_log_open(qox_stor_log* log, qox_process* p, const char* base);
// Read the existing log and call handler(arg, record) for every record in
// log order. 0, or a negative errno: the log cannot be opened, a journal is
// damaged (-EINVAL), a record is malformed (-EINVAL), the handler failed
// (-ENOSPC when it returned that, else -EINVAL).
[[nodiscard]] int qox_stor_log_replay(qox_process* p, const char* base, qox_stor_log_replay_fn handler, void* arg);
// The same, with `check` called for every record of both journals before
// `handler` sees the first one; a non-zero check fails the replay with
// -EINVAL and nothing is handed on.
[[nodiscard]] int qox_stor_log_replay_checked(qox_process* p, const char* base, qox_stor_log_replay_fn check,
                                              qox_stor_log_replay_fn handler, void* arg);

// The pieces form one log record of the active journal.
void qox_stor_log_add(qox_stor_log* log, const journal_piece* pieces, int count, journal_record_done_fn cb,
                      void* ctx);
void qox_stor_log_commit(qox_stor_log* log);
// Bytes committed through this log since it was opened.
uint64_t qox_stor_log_total_size(const qox_stor_log* log);
void qox_stor_log_chkpt_start(qox_stor_log* log);
void qox_stor_log_chkpt_complete(qox_stor_log* log, qox_stor_log_chkpt_fn cb, void* arg);
// Work of the log whose completion is still to run on the loop: a
// checkpoint, or a journal's pre-expansion (zeros written ahead of its
// records; it may still run once the last commit is durable, and a retired
// journal's may outlive the checkpoint). The log is closed, and its loop
// ended, only once it is not busy: a completion that came later would find
// neither.
bool qox_stor_log_busy(const qox_stor_log* log);
void qox_stor_log_close(qox_stor_log* log);

// The journal records go to now.
journal* qox_stor_log_active(qox_stor_log* log);
