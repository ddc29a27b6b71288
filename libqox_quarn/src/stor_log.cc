// The log manager: two journals under a control block.
//
// What a crash leaves, at each point of a checkpoint to generation g (the
// block cache logs REC_CHKPT g last in the active journal and switches only
// once it is durable):
//   before the switch            head: g-1 records       other: empty
//   switched, control block old  head: g-1 + REC_CHKPT g other: g records
//   control block new            head: g records          other: g-1 + REC_CHKPT g
//   old journal recreated        head: g records          other: empty
// Replay reads the head first, then the other; the block cache skips
// records of a generation older than the one it has reached.
//
// Starting an empty log over an existing one never recreates the head
// journal in place while the control block still names it, and never
// empties the journal with the newer records while the older one is still
// there to be replayed on its own: the older journal goes first, while the
// control block names the newer. A crash at any point of the open leaves a
// control block that names a complete journal and a log whose replay
// leaves the storage as the last replay did.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/stor_damage.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_log.h"

static char* path_cat(const char* base, const char* suffix) {
    const size_t n = strlen(base) + strlen(suffix) + 1;
    auto* p = static_cast<char*>(qox_malloc(n));
    if (p) snprintf(p, n, "%s%s", base, suffix);
    return p;
}

// Replace the control block atomically (temporary file, fsync, rename,
// directory fsync): there is never a moment without a valid one.
static int ctl_blk_replace(const char* path, uint32_t head) {
    uint8_t img[LOG_CTL_BLK_SIZE];
    log_ctl_blk_build(img, head);
    return qox_fs_write_file_atomic(path, img, sizeof img, 0600);
}

// Head index named by an existing, valid control block; -1 when there is
// none (no such file, or one that is not a control block); a negative
// errno when it cannot be read. Only a control block known to be absent or
// invalid lets the reset recreate journal 0 in place: guessing "none" on a
// read error would recreate the head while the control block still names
// it.
static int ctl_blk_peek(const char* path, int* head_out) {
    *head_out = -1;
    qox::Fd fd(qox_fs_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid()) {
        if (fd.get() == -ENOENT) return 0;
        qox_log(0, "log: control block %s cannot be opened: %s", path, qox_strerror(fd.get()));
        return fd.get();
    }
    uint8_t img[LOG_CTL_BLK_SIZE];
    const ssize_t n = qox_sync_nread(fd.get(), img, sizeof img, 0);
    if (n < 0) {
        qox_log(0, "log: control block %s cannot be read: %s", path, qox_strerror(static_cast<int>(n)));
        return static_cast<int>(n);
    }
    uint32_t head = 0;
    if (n != static_cast<ssize_t>(sizeof img) || log_ctl_blk_check(img, &head)) return 0;
    *head_out = static_cast<int>(head);
    return 0;
}

// Whether the journal behind the head holds the newer records. The replay
// has put every record of both journals into the storage, so replaying
// the whole log again, or any tail of it in log order, changes nothing;
// replaying an older journal without the newer one behind it puts older
// block images back over newer ones. The reset must therefore empty the
// older journal first, while the control block names the newer one.
//
// The journal behind the head is the older one exactly when it ends with a
// checkpoint record: it is the head the last checkpoint retired (the
// control block was rewritten, the journal not yet recreated). Otherwise
// it is empty, missing (an interrupted recreate), or holds the commits
// logged after the head's closing checkpoint record, that is the newer
// ones (the checkpoint switched journals, the control block still names
// the old head). Sets *other_newer; 0, or a negative errno when the
// journal cannot be read (the reset then changes nothing).
static int log_other_is_newer(qox_stor_log* log, uint32_t head, bool* other_newer) {
    *other_newer = false;
    const char* path = log->paths[(head + 1) % 2];
    journal* j = journal_allocate();
    int r = journal_open(j, log->fmgr, path, 1, 0, nullptr);
    if (r != 0) {
        const bool absent = r == -ENOENT || j->hdr_empty;
        journal_release(j);
        if (absent) return 0;
        qox_log(0, "log: journal %s cannot be opened (%s)", path, qox_strerror(r));
        return r;
    }
    uint16_t last_type = 0;
    r = journal_scan(
        j,
        [](journal*, void* ctx, const uint8_t* rec, uint32_t len) {
            if (len >= LOG_REC_HEAD) *static_cast<uint16_t*>(ctx) = qox_get_le16(rec + LOG_REC_TYPE_OFF);
            return 0;
        },
        &last_type, nullptr);
    (void)journal_close(j, nullptr);
    journal_release(j);
    if (r != 0) {
        qox_log(0, "log: journal %s cannot be read (%s)", path, qox_strerror(r));
        return r;
    }
    *other_newer = last_type != REC_CHKPT;
    return 0;
}

// Journal `idx` recreated empty, with its reserve.
static int log_recreate(qox_stor_log* log, uint32_t idx) {
    int r = journal_create(log->fmgr, log->paths[idx], nullptr);
    if (r == 0) r = journal_reserve(log->paths[idx], journal_reserve_size());
    if (r != 0) qox_log(0, "log: journal %s cannot be made: %s", log->paths[idx], qox_strerror(r));
    return r;
}

// A server waiting for space tries its open again and again: it says
// once that the journals find no room, and what their replay found.
static std::atomic<int> g_quiet_room{0};
// The bytes the last start without room for its journals wanted available.
static std::atomic<uint64_t> g_room_wanted{0};

void qox_stor_log_quiet_room(int on) {
    g_quiet_room.store(on ? 1 : 0);
    journal_set_replay_quiet(on);
}

uint64_t qox_stor_log_room_wanted(void) { return g_room_wanted.load(); }

// Bytes the file at `path` holds on its filesystem (0 when it is absent).
static uint64_t allocated_bytes(const char* path) {
    struct stat st {};
    return qox_fs_stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Before a start changes any file: the filesystem must hold both journals'
// reserves, counting the space the journals they replace give back (the
// older one goes first), and a new control block. A start that cannot
// reserve them says so and fails (-ENOSPC) with every file as it was: it
// must not take the last free space and then die at its first checkpoint.
static int log_check_room(qox_stor_log* log, uint32_t older, uint32_t newer) {
    struct statvfs v {};
    const char* slash = strrchr(log->paths[0], '/');
    const std::string dir = slash ? std::string(log->paths[0], static_cast<size_t>(slash - log->paths[0])) : ".";
    if (statvfs(dir.c_str(), &v) != 0) return 0;   // nothing to judge by: the creates will tell
    const uint64_t avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    const uint64_t want = journal_reserve_size();
    const uint64_t first = avail + allocated_bytes(log->paths[older]);
    const uint64_t both = first + allocated_bytes(log->paths[newer]);
    // The control block may be replaced (a new file) before either journal
    // gives its space back: a block of the filesystem.
    const uint64_t ctl = v.f_frsize ? v.f_frsize : 4096;
    if (avail >= ctl && first >= want && both >= 2 * want) return 0;
    // Available space that would pass every test.
    const uint64_t held_first = first - avail, held_both = both - avail;
    g_room_wanted.store(std::max({ctl, want > held_first ? want - held_first : 0,
                                  2 * want > held_both ? 2 * want - held_both : 0}));
    qox_log(g_quiet_room.load() ? 7 : 0,
            "log %s: not enough space to reserve its journals: %llu bytes needed, %llu available (with the "
               "journals it replaces); free space on the filesystem and start again",
            log->ctl_path, static_cast<unsigned long long>(2 * want), static_cast<unsigned long long>(both));
    return -ENOSPC;
}

// Recreate both journals empty and name journal 0 the head. A power cut
// at any step leaves a control block that names a complete journal and a
// log whose replay changes nothing in the storage: the older journal is
// emptied first while the control block names the newer one, then the
// control block names the emptied one while the newer is emptied.
static int log_reset_files(qox_stor_log* log) {
    int old_head = -1;
    int r = ctl_blk_peek(log->ctl_path, &old_head);
    if (r != 0) return r;
    if (old_head < 0) {
        // No control block: nothing names either journal.
        if ((r = log_check_room(log, 0, 1)) != 0) return r;
        if ((r = log_recreate(log, 0)) != 0) return r;
        if ((r = ctl_blk_replace(log->ctl_path, 0)) != 0) return r;
        if ((r = log_recreate(log, 1)) != 0) return r;
        qox_trace(7, "empty journals and control block created: %s", log->ctl_path);
        return 0;
    }
    const uint32_t head = static_cast<uint32_t>(old_head);
    bool other_newer = false;
    if ((r = log_other_is_newer(log, head, &other_newer)) != 0) return r;
    const uint32_t newer = other_newer ? (head + 1) % 2 : head;
    const uint32_t older = (newer + 1) % 2;
    if ((r = log_check_room(log, older, newer)) != 0) return r;
    if (newer != head && (r = ctl_blk_replace(log->ctl_path, newer)) != 0) return r;
    if ((r = log_recreate(log, older)) != 0) return r;
    if ((r = ctl_blk_replace(log->ctl_path, older)) != 0) return r;
    if ((r = log_recreate(log, newer)) != 0) return r;
    if (older != 0 && (r = ctl_blk_replace(log->ctl_path, 0)) != 0) return r;
    qox_trace(7, "empty journals and control block created: %s", log->ctl_path);
    return 0;
}

// Size of the file at `path` (0 when it cannot be read).
static uint64_t file_size(const char* path) {
    struct stat st {};
    return qox_fs_stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

static void log_teardown(qox_stor_log* log) {
    if (log->space_timer_set) del_timer_sync(&log->space_timer);
    for (journal*& j : log->journals) {
        if (!j) continue;
        if (j->file) (void)journal_close(j, nullptr);
        journal_release(j);
        j = nullptr;
    }
    if (log->spare) {
        if (log->spare->file) (void)journal_close(log->spare, nullptr);
        journal_release(log->spare);
        log->spare = nullptr;
    }
    if (log->conn) qox_file_job_conn_stop(log->conn);
    if (log->fmgr) qox_local_file_mgr_fini(log->fmgr);
    qox_free(log->ctl_path);
    for (char* p : log->paths) qox_free(p);
    if (log->ctl_file) {
        // The synchronous file object owns the descriptor.
        log->ctl_file->ops->finalize(log->ctl_file, nullptr, nullptr);
    } else if (log->ctl_fd >= 0) {
        qox_fs_close(log->ctl_fd);
    }
    memset(static_cast<void*>(log), 0, sizeof *log);
    log->ctl_fd = -1;
}

static int log_read_ctl_blk(qox_stor_log* log) {
    const ssize_t n = qox_sync_nread(log->ctl_fd, log->ctl_image, LOG_CTL_BLK_SIZE, 0);
    if (n < 0) {
        qox_trace(7, "failed to read control block (%d): %s", static_cast<int>(-n), log->ctl_path);
        return static_cast<int>(n);
    }
    if (n < static_cast<ssize_t>(LOG_CTL_BLK_SIZE)) {
        qox_trace(7, "failed to read control block: %d bytes read", static_cast<int>(n));
        qox_stor_damage(log->ctl_path, 0, "control block is %d bytes long", static_cast<int>(n));
        return -EINVAL;
    }
    const char* why = log_ctl_blk_check(log->ctl_image, &log->head);
    if (why) {
        qox_trace(7, "%s", why);
        qox_trace(7, "invalid control block: %s", log->ctl_path);
        qox_stor_damage(log->ctl_path, 0, "%s", why);
        return -EINVAL;
    }
    return 0;
}

static void chkpt_work(qox_job* job);
static int chkpt_routine(void* arg);
static void chkpt_done(qox_file_job* fj, int result);

static int log_open_(qox_stor_log* log, qox_process* p, const char* base, int replay) {
    memset(static_cast<void*>(log), 0, sizeof *log);
    log->ctl_fd = -1;
    int r = qox_local_file_mgr_init(p, &log->fmgr);
    if (r != 0) {
        qox_trace(7, "failed to initialize IO");
        log->fmgr = nullptr;
        log_teardown(log);
        return r < 0 ? r : -EIO;
    }
    log->ctl_path = path_cat(base, ".j");
    log->paths[0] = path_cat(base, ".j0");
    log->paths[1] = path_cat(base, ".j1");
    if (!log->ctl_path || !log->paths[0] || !log->paths[1]) {
        log_teardown(log);
        return -ENOMEM;
    }
    if (!replay && (r = log_reset_files(log)) != 0) {
        log_teardown(log);
        return r;
    }
    log->ctl_fd = qox_fs_open(log->ctl_path, (replay ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW, 0);
    if (log->ctl_fd < 0) {
        r = log->ctl_fd;
        qox_trace(7, "failed to open control block (%d): %s", -r, log->ctl_path);
        log->ctl_fd = -1;
        log_teardown(log);
        return r;
    }
    if (replay) {
        if ((r = log_read_ctl_blk(log)) != 0) {
            log_teardown(log);
            return r;
        }
    } else {
        log_ctl_blk_build(log->ctl_image, 0);
        log->head = 0;
    }
    log->active = log->head;
    for (uint32_t pos = 0; pos < 2; pos++) {
        const uint32_t idx = (log->head + pos) % 2;
        journal* j = journal_allocate();
        r = journal_open(j, log->fmgr, log->paths[idx], replay, 0, nullptr);
        if (r != 0) {
            qox_trace(7, "failed to open journal #%u (%d): %s", pos, -r, log->paths[idx]);
            const bool absent = r == -ENOENT || j->hdr_empty;
            journal_release(j);
            if (pos == 1 && replay) {
                // Whether it may be skipped depends on how the head ends:
                // the replay decides once it has scanned the head.
                log->other_err = r;
                log->other_absent = absent ? 1 : 0;
                continue;
            }
            log_teardown(log);
            return r;
        }
        qox_trace(7, "journal #%u open: %s", pos, log->paths[idx]);
        if (!replay) journal_set_durable_size(j, file_size(log->paths[idx]));
        j->preexp_count = &log->preexp_pending;
        log->journals[idx] = j;
    }
    log->proc = p;
    if (replay) return 0;
    if ((r = qox_file_job_conn_start(p, &log->conn)) != 0) {
        log->conn = nullptr;
        log_teardown(log);
        return r;
    }
    qox_job_init(&log->chkpt_job, p, chkpt_work, log);
    qox_file_job_init(&log->chkpt_fjob, p, chkpt_routine, log, chkpt_done);
    log->ctl_file = qox_sync_io_file_alloc(log->ctl_fd);
    if (!log->ctl_file) qox_alloc_failed();
    return 0;
}

int qox_stor_log_open(qox_stor_log* log, qox_process* p, const char* base) { return log_open_(log, p, base, 0); }

// ---- replay --------------------------------------------------------------------------------

namespace {
struct replay_ctx {
    qox_stor_log_replay_fn check;
    qox_stor_log_replay_fn handler;
    void* arg;
    uint16_t last_type;     // type of the last record the scan accepted; 0: none
};
}  // namespace

// Scan pass: every record must be a sound log record, and the caller's
// check must accept it.
static int replay_check_cb(journal* j, void* ctx, const uint8_t* rec, uint32_t len) {
    auto* rc = static_cast<replay_ctx*>(ctx);
    const char* why = log_rec_check(rec, len);
    if (why) {
        qox_log(0, "log %s: malformed record: %s", j->path, why);
        return -EINVAL;
    }
    if (rc->check && rc->check(rc->arg, rec, len) != 0) return -EINVAL;
    rc->last_type = qox_get_le16(rec + LOG_REC_TYPE_OFF);
    return 0;
}

// The head has been scanned; the journal behind it could not be opened.
static int replay_other_missing(const qox_stor_log* log, uint16_t head_last_type) {
    const char* path = log->paths[(log->head + 1) % 2];
    const int err = log->other_err;
    if (head_last_type == REC_CHKPT) {
        // The checkpoint switched journals and the control block was not
        // rewritten yet: every commit since is in that journal.
        qox_log(0, "log: journal %s holds commits since the last checkpoint but cannot be opened (%s)", path,
                qox_strerror(err));
        return -EIO;
    }
    if (!log->other_absent) {
        qox_log(0, "log: journal %s cannot be opened (%s)", path, qox_strerror(err));
        return -EIO;
    }
    qox_log(journal_replay_note_level(1), "log: journal %s skipped (%s): an interrupted recreate", path,
            qox_strerror(err));
    return 0;
}

static int replay_deliver_cb(journal*, void* ctx, const uint8_t* rec, uint32_t len) {
    auto* rc = static_cast<replay_ctx*>(ctx);
    const int r = rc->handler(rc->arg, rec, len);
    // A full disk stays one: the replay can be run again once space is freed.
    return r == 0 ? 0 : r == -ENOSPC ? r : -EINVAL;
}

int qox_stor_log_replay_checked(qox_process* p, const char* base, qox_stor_log_replay_fn check,
                                qox_stor_log_replay_fn handler, void* arg) {
    qox_stor_log log;
    int r = log_open_(&log, p, base, 1);
    if (r != 0) return r;
    replay_ctx rc{check, handler, arg, 0};
    // Both journals are judged before the storage sees any record.
    for (uint32_t pos = 0; pos < 2 && r == 0; pos++) {
        journal* j = log.journals[(log.head + pos) % 2];
        if (!j) {
            r = replay_other_missing(&log, rc.last_type);
            continue;
        }
        qox_trace(7, "journal scan: %s", j->path);
        rc.last_type = 0;
        r = journal_scan(j, replay_check_cb, &rc, nullptr);
    }
    for (uint32_t pos = 0; pos < 2 && r == 0; pos++) {
        journal* j = log.journals[(log.head + pos) % 2];
        if (!j) continue;
        qox_trace(7, "journal replay: %s", j->path);
        r = journal_replay(j, replay_deliver_cb, &rc, nullptr);
    }
    // A replay that met a full disk: its block images take at most what
    // the journals hold, which their recreation gives back, so both
    // reserves are always enough.
    if (r == -ENOSPC) g_room_wanted.store(2 * journal_reserve_size());
    log_teardown(&log);
    return r;
}

int qox_stor_log_replay(qox_process* p, const char* base, qox_stor_log_replay_fn handler, void* arg) {
    return qox_stor_log_replay_checked(p, base, nullptr, handler, arg);
}

// ---- records ----------------------------------------------------------------------------------

journal* qox_stor_log_active(qox_stor_log* log) {
    journal* j = log->journals[log->active];
    if (!j) qox_bug("log %s: no active journal", log->ctl_path ? log->ctl_path : "?");
    return j;
}

void qox_stor_log_add(qox_stor_log* log, const journal_piece* pieces, int count, journal_record_done_fn cb,
                      void* ctx) {
    journal_addv(qox_stor_log_active(log), pieces, count, cb, ctx);
}

void qox_stor_log_commit(qox_stor_log* log) { journal_commit(qox_stor_log_active(log)); }

uint64_t qox_stor_log_total_size(const qox_stor_log* log) {
    uint64_t n = log->retired_bytes;
    for (const journal* j : log->journals)
        if (j) n += j->bytes_finished;
    return n;
}

// ---- checkpoints -----------------------------------------------------------------------------

void qox_stor_log_chkpt_start(qox_stor_log* log) {
    if (log->chkpt_cb || !log->journals[0] || !log->journals[1] || log->spare)
        qox_bug("log %s: checkpoint started in the wrong state", log->ctl_path);
    log->spare = journal_allocate();
    log->spare->preexp_count = &log->preexp_pending;
    log->active = (log->active + 1) % 2;
    qox_trace(7, "journal %s is now active", log->paths[log->active]);
}

void qox_stor_log_chkpt_complete(qox_stor_log* log, qox_stor_log_chkpt_fn cb, void* arg) {
    if (log->chkpt_cb || !log->spare) qox_bug("log %s: checkpoint completed in the wrong state", log->ctl_path);
    log->chkpt_cb = cb;
    log->chkpt_arg = arg;
    qox_job_wakeup(&log->chkpt_job);
}

static void chkpt_work(qox_job* job) {
    auto* log = static_cast<qox_stor_log*>(job->data);
    if (log->head == log->active) qox_bug("log %s: checkpoint without a switch", log->ctl_path);
    // The retiring journal is idle (its last record completed before the
    // switch): closed now, its file gives its space back when the routine
    // removes it, for the journal made in its place. Its writer and
    // pre-expansion belong to the loop.
    journal* old = log->journals[(log->active + 1) % 2];
    if (old && old->file) (void)journal_close(old, nullptr);
    int r = qox_file_job_submit(log->conn, &log->chkpt_fjob);
    if (r != 0) {
        // The connection refused the job: report it as the routine would.
        qox_stor_log_chkpt_fn cb = log->chkpt_cb;
        log->chkpt_cb = nullptr;
        cb(log->chkpt_arg, static_cast<int>(qox_stor_errno_code(r)));
    }
}

// On a worker of the log's connection. The event loop meanwhile uses only
// the active journal; this touches the control block, the retiring journal
// (idle: its last record completed before the switch) and the spare.
static int chkpt_routine(void* arg) {
    auto* log = static_cast<qox_stor_log*>(arg);
    // Not the head: a run again after a full disk may find the control
    // block rewritten already.
    const uint32_t retiring = (log->active + 1) % 2;
    uint8_t img[LOG_CTL_BLK_SIZE];
    log_ctl_blk_build(img, log->active);
    int r = journal_write_fsync(log->ctl_file, 0, img, sizeof img, nullptr);
    if (r != 0) {
        qox_trace(7, "failed to write control block: %d", -r);
        return static_cast<int>(qox_stor_errno_code(r));
    }
    memcpy(log->ctl_image, img, sizeof img);
    log->head = log->active;
    qox_trace(7, "head journal: %s", log->paths[log->head]);
    // The retiring journal was closed on the loop (chkpt_work).
    if ((r = journal_create(log->fmgr, log->paths[retiring], nullptr)) != 0)
        return static_cast<int>(qox_stor_errno_code(r));
    // Its reserve is best effort here: the journal gave back at least as
    // much when it was removed, and a journal without one is still whole.
    const int reserved = journal_reserve(log->paths[retiring], journal_reserve_size());
    if (reserved != 0)
        qox_log(0, "log: low space: journal %s recreated without its reserve: %s", log->paths[retiring],
                qox_strerror(reserved));
    if ((r = journal_open(log->spare, log->fmgr, log->paths[retiring], 0, 0, nullptr)) != 0)
        return static_cast<int>(qox_stor_errno_code(r));
    // Only synced zeros count as durable: after a failed reserve the file's
    // size may not be.
    if (reserved == 0) journal_set_durable_size(log->spare, file_size(log->paths[retiring]));
    qox_trace(7, "journal recreated: %s", log->paths[retiring]);
    return 0;
}

static void chkpt_space_retry(qox_timer* t) {
    auto* log = static_cast<qox_stor_log*>(t->data);
    const int r = qox_file_job_submit(log->conn, &log->chkpt_fjob);
    if (r != 0) chkpt_done(&log->chkpt_fjob, static_cast<int>(qox_stor_errno_code(r)));
}

// The checkpoint's part met a full disk: it waits and runs again. What it
// did so far is repeatable: the control block names the active journal or
// still the retiring one (whose images are all in the storage files), and
// the retiring journal is missing, empty or whole; a replay takes each.
static void chkpt_wait_for_space(qox_stor_log* log) {
    if (log->nospace_since_ms == 0) {
        log->nospace_since_ms = get_abs_time_ms();
        log->nospace_waits++;
        qox_log(0, "log %s: no space to complete a checkpoint (journal %s cannot be made); records go on into %s, "
                   "tried again every %llu ms",
                log->ctl_path, log->paths[(log->active + 1) % 2], log->paths[log->active],
                static_cast<unsigned long long>(journal_space_retry_ms()));
    }
    if (log->spare->mgr && !log->spare->file) {
        // An open that failed half-way: a journal is opened only once.
        journal_release(log->spare);
        log->spare = journal_allocate();
        log->spare->preexp_count = &log->preexp_pending;
    }
    if (!log->space_timer_set) {
        init_timer(&log->space_timer, log->proc, chkpt_space_retry, log);
        log->space_timer_set = 1;
    }
    mod_timer(&log->space_timer, journal_space_retry_ms());
}

static void chkpt_done(qox_file_job* fj, int result) {
    auto* log = qox_container_of(fj, qox_stor_log, chkpt_fjob);
    if (result == static_cast<int>(QOX_ERR_NO_SPACE)) return chkpt_wait_for_space(log);
    if (log->nospace_since_ms) {
        qox_log(0, "log %s: space available again, checkpoint completed after waiting %llu ms", log->ctl_path,
                static_cast<unsigned long long>(get_abs_time_ms() - log->nospace_since_ms));
        log->nospace_since_ms = 0;
    }
    const uint32_t retiring = (log->active + 1) % 2;
    journal* old = log->journals[retiring];
    log->journals[retiring] = log->spare;
    log->spare = nullptr;
    log->retired_bytes += old->bytes_finished;
    if (old->file) (void)journal_close(old, nullptr);
    journal_release(old);
    qox_stor_log_chkpt_fn cb = log->chkpt_cb;
    log->chkpt_cb = nullptr;
    cb(log->chkpt_arg, result);
}

bool qox_stor_log_busy(const qox_stor_log* log) { return log->chkpt_cb || log->preexp_pending; }

void qox_stor_log_close(qox_stor_log* log) {
    // The storage lets a running checkpoint finish before it closes.
    if (log->chkpt_cb) qox_bug("log %s: closed during a checkpoint", log->ctl_path);
    // And a pre-expansion: its completion comes on the loop, which the
    // owner may end right after the close.
    if (log->preexp_pending)
        qox_bug("log %s: closed with %u pre-expansions in flight", log->ctl_path, log->preexp_pending);
    log_teardown(log);
}
