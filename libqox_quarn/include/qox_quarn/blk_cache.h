// The block cache of one B-tree storage: every index block and data-pool
// block that a storage operation reads or changes passes through it.
//
// Changes become durable in three stages:
//  1. commit: each dirty block's whole image goes into the log as a REC_BLK
//     record; a context waits until the commit sequence number of its
//     changes is durable;
//  2. checkpoint: every logged block is written into its file (from a copy
//     taken at checkpoint start, so blocks may change meanwhile) and the
//     files are synced; then the log makes its newer journal the head;
//  3. replay: at open every logged image is written straight into its file
//     before anything is read.
//
// Order rules, which keep everything on the loop thread without locks:
// one commit in flight at a time, no commit while a checkpoint marker is
// pending, and a checkpoint starts only when no block is dirty.
//
// Reads: a context with a wakeup callback waits for the block's read (it
// is woken with 0 or QOX_ERR_IO); a synchronous one (no callback) reads at
// once on the calling thread, and gets QOX_ERR_TRY_LATER for a block whose
// asynchronous read is in flight. A read that fails or ends the file early
// fails with QOX_ERR_IO and leaves nothing cached: the next get reads again.
//
// Memory: clean blocks nobody references sit on the clean list, least
// recently released first. Half of the clean blocks are evicted after each
// checkpoint; besides, when a memory budget is set, clean unreferenced blocks
// are evicted whenever the cache holds more than the budget, so a cache
// under read-only load stays bounded too.
#pragma once

#include <cstdint>

#include "qox/list.h"
#include "qox/loop.h"
#include "qox/perfcounter.h"
#include "qox/rbtree.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/stor_blk.h"
#include "qox_quarn/stor_file.h"

struct qox_stor_log;

enum qox_stor_chkpt_state : uint32_t {
    QOX_CHKPT_IDLE = 0,
    QOX_CHKPT_MARKER = 1,       // REC_CHKPT logged, not yet durable: no commit may start
    QOX_CHKPT_WRITING = 2,      // writing blocks and syncing files
    QOX_CHKPT_LOG = 3,          // the log completes its part
};

// Contexts waiting for their changes to be durable.
struct qox_stor_commit_queue {
    qox_list waiters;
    uint64_t open_sn;           // what dirty calls stamp now; 1 at creation
    uint64_t durable_sn;        // the last sn whose commit's last record completed
};

struct qox_stor_blk_cache {
    qox_stor_callbacks* cb;
    qox_stor_log* log;
    qox_stor_blk_ops ops;           // get, dirty, release; no free
    rb_root blocks;                 // by id
    uint64_t chkpt_sn;              // generation of new log records
    uint32_t nblocks, nunread, ndirty, nmodified;
    uint32_t commit_requested;
    uint32_t recs_in_flight;
    uint64_t recs_committed;
    uint64_t commits;
    uint32_t chkpt_requested;
    uint32_t chkpt_state;           // qox_stor_chkpt_state
    uint32_t chkpt_io;              // writes and file syncs of the running checkpoint not yet done
    uint64_t chkpt_start_us;
    qox_list idle_waiters;          // woken whenever no checkpoint runs and no record is in flight
    qox_list clean;                 // clean unreferenced blocks, least recently released first
    qox_list dirty;                 // most recently dirtied first
    qox_list modified;              // most recently committed first
    qox_list chkpt;                 // blocks of the checkpoint being started
    qox_stor_commit_queue cq;
    qox_sw_stat read_lat;
    qox_sw_stat chkpt_write_lat;
    qox_sw_stat chkpt_dur;
    // Memory budget for block data (0: none) and what the blocks take now
    // (data and checkpoint copies).
    uint64_t mem_budget;
    uint64_t mem_bytes;
    uint64_t evicted;               // statistics: blocks evicted
    int32_t io_error;               // first failure of a log record, write or sync (tests only; else fatal)
    // A full disk: checkpoint writes that met ENOSPC or EDQUOT wait here
    // (chkpt_link) with their copies, written again by the space timer.
    qox_list chkpt_nospace;
    qox_timer space_timer;
    uint32_t space_timer_set;
    uint64_t nospace_since_ms;      // start of the checkpoint's wait for space (0: none)
    uint64_t nospace_waits;         // statistics: checkpoints that waited for space
};

void qox_stor_blk_cache_init(qox_stor_blk_cache* c, qox_stor_callbacks* cb);
// Budget for the memory of cached block data in bytes; 0 turns it off.
// Evicts at once when the cache holds more.
void qox_stor_blk_cache_set_budget(qox_stor_blk_cache* c, uint64_t bytes);
// Whether the cache holds more than its budget with committed blocks that
// only a checkpoint can make evictable: the owner then checkpoints at once
// instead of waiting for its usual trigger, so that blocks changed between
// checkpoints stay within the budget too.
bool qox_stor_blk_cache_wants_chkpt(const qox_stor_blk_cache* c);
// Apply one replayed log record (head included): 0, -ENOSPC when a block
// cannot be written for want of space, or -1 when it cannot be written
// otherwise or the record is malformed.
[[nodiscard]] int qox_stor_blk_cache_replay(qox_stor_blk_cache* c, const uint8_t* rec, uint32_t len);
// After replay: bind the log and take the superblock's last checkpoint
// number. -1 (nothing changed) when the replayed generation shows that the
// log belongs to another state of the storage.
[[nodiscard]] int qox_stor_blk_cache_start(qox_stor_blk_cache* c, qox_stor_log* log, uint64_t last_chkpt_sn);

// Wait until the context's changes are durable, starting their commit
// when they are in the open one: 0 already durable (data marked
// committed), 1 waiting.
int qox_stor_blk_cache_commit(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx);
// The same without starting a commit (the owner starts commits itself).
int qox_stor_blk_cache_commit_async(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx);
// Commit every dirty block now, or as soon as a commit may start.
void qox_stor_blk_cache_commit_dirty(qox_stor_blk_cache* c);
// 1: the context waits until every commit started so far is durable;
// 0: no record is in flight.
int qox_stor_blk_cache_commits_wait(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx);
// Start a checkpoint now, or as soon as one may start.
void qox_stor_blk_cache_chkpoint(qox_stor_blk_cache* c);
// Wait (queue ctx) until no checkpoint runs and no record is in flight;
// 0 when that holds already.
int qox_stor_blk_cache_idle_wait(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx);
// Free every block, whatever its state.
void qox_stor_blk_cache_fini(qox_stor_blk_cache* c);

// A checkpoint write that meets a full disk (ENOSPC, EDQUOT) waits: the
// block's copy is written again every journal_space_retry_ms until it fits
// (the log still holds every image, so nothing is at risk meanwhile);
// commits go on, and the next checkpoint starts once this one is done.
// Any other failed log record, checkpoint write or file sync ends the
// process: the storage must never report durable what it may have lost. Tests of power
// cuts turn that off (process-wide): the cache then keeps the first error,
// fails every later commit with it and starts nothing more.
void qox_stor_blk_cache_set_io_errors_fatal(int on);

// Name of a block state for traces.
const char* qox_stor_blk_state_name(uint32_t state);
