// Storage client contexts and the block-source interface.
//
// Every storage call (block cache, allocator, data pools, B-trees) runs for
// a client context and never blocks. A call that needs something not there
// yet (a block being read, a commit not yet durable, an fsync in flight)
// queues the context on a wait list and returns 1; when the event happens
// the context's wakeup callback runs the whole operation again from its
// start. Blocks the context holds are found again without waiting, so the
// repeated run walks the same path and gets further. Operations therefore
// obtain every block they will change before they change the first one.
//
// Calling convention of every operation built on a context: a pointer
// result is null unless the status is 0; an integer result is the status:
// 0 go on, 1 return and wait for the wakeup, -1 fail with ctx->error.
//
// Everything here runs on the event-loop thread; nothing is locked.
#pragma once

#include <cstdint>

#include "qox/list.h"
#include "qox_quarn/stor_blk.h"

struct qox_stor_clnt_ctx;

enum qox_stor_status : int32_t {
    QOX_STOR_FAILED = -1,
    QOX_STOR_RUNNING = 0,
    QOX_STOR_WAITING = 1,
};

enum qox_stor_data_state : uint32_t {
    QOX_DATA_NONE = 0,
    QOX_DATA_DIRTY = 1,
    QOX_DATA_DIRTY_WAITED = 2,  // dirty, and made to wait since: must commit before changing more
    QOX_DATA_COMMITTING = 3,
    QOX_DATA_COMMITTED = 4,
};

// A source of blocks: the block cache, a block allocator, a data pool.
struct qox_stor_blk_ops {
    // The block `id` referenced for the caller (status 0), or null with the
    // context waiting (1) or failed (-1). `create`: make the block anew;
    // id QOX_STOR_BLK_NONE with `create` asks an allocating source for a new
    // block.
    qox_stor_blk* (*get)(qox_stor_blk_ops* ops, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size, int create);
    // Mark a held block changed in the open commit (its sn becomes the open one).
    void (*dirty)(qox_stor_blk_ops* ops, qox_stor_blk* blk);
    // Drop the reference get gave.
    void (*release)(qox_stor_blk_ops* ops, qox_stor_blk* blk);
    // Return a held block to its allocator; null when the source has none.
    void (*free)(qox_stor_blk_ops* ops, qox_stor_blk* blk, qox_stor_clnt_ctx* ctx);
};

// A block held by a context, with the source that must release it.
struct qox_stor_blk_link {
    qox_list link;
    qox_stor_blk* blk;
    qox_stor_blk_ops* ops;
};

constexpr int QOX_STOR_PREALLOC_LINKS = 8;

typedef void (*qox_stor_data_hook)(qox_stor_clnt_ctx* ctx, uint32_t new_state);
typedef void (*qox_stor_wakeup_fn)(qox_stor_clnt_ctx* ctx);

struct qox_stor_clnt_ctx {
    int32_t status;             // qox_stor_status
    int32_t error;              // while failed; every wake-up stores its error here
    uint64_t dirty_sn;          // highest sn among blocks changed since the last commit; 0: none
    uint64_t wait_sn;           // the sn waited for on a sequence-number wait list; 0: an event
    uint32_t data_state;        // qox_stor_data_state
    qox_stor_data_hook data_hook;   // before every data-state change (old state still stored)
    qox_stor_wakeup_fn wakeup;      // null: a synchronous context, never queued
    void* owner;                // the owner's; never touched here
    int32_t owner_cnt;          // the owner's
    int32_t blk_cnt;            // blocks newly taken through qox_stor_clnt_get_blk
    int32_t wait_cnt;           // qox_stor_clnt_get_blk calls that made the context wait
    qox_list wait_link;         // on at most one wait list
    qox_list held;              // held blocks, newest first
    qox_list free_links;
    qox_stor_blk_link prealloc[QOX_STOR_PREALLOC_LINKS];
};

void qox_stor_clnt_init(qox_stor_clnt_ctx* ctx);

// Set the status and return it. Entering 1 requires a context that is not
// waiting already and turns data state 1 into 2.
int qox_stor_clnt_set_status(qox_stor_clnt_ctx* ctx, int status);
inline int qox_stor_clnt_set_running(qox_stor_clnt_ctx* ctx) { return qox_stor_clnt_set_status(ctx, QOX_STOR_RUNNING); }
inline int qox_stor_clnt_set_waiting(qox_stor_clnt_ctx* ctx) { return qox_stor_clnt_set_status(ctx, QOX_STOR_WAITING); }
inline bool qox_stor_clnt_waiting(const qox_stor_clnt_ctx* ctx) { return ctx->status == QOX_STOR_WAITING; }
// Store a non-zero error code and fail the context (status -1).
void qox_stor_clnt_set_err(qox_stor_clnt_ctx* ctx, int error);

// Append the context to `list` waiting for sequence number `sn` (0: for an
// event); status 1; returns 1.
int qox_stor_clnt_queue_sn(qox_stor_clnt_ctx* ctx, qox_list* list, uint64_t sn);
inline int qox_stor_clnt_queue(qox_stor_clnt_ctx* ctx, qox_list* list) { return qox_stor_clnt_queue_sn(ctx, list, 0); }
// Wake every context of `list`, in order, with `error`. A context that its
// callback queues again (on any list) is not woken again in this pass.
void qox_stor_clnt_wakeup(qox_list* list, int error);
// Wake, in order, each context waiting for a number at most `sn`; the
// others stay queued in their order.
void qox_stor_clnt_wakeup_sn(qox_list* list, int error, uint64_t sn);

// Data state 1 (allowed from 0 or 1); the dirty sn is raised to `sn`.
void qox_stor_clnt_data_dirty(qox_stor_clnt_ctx* ctx, uint64_t sn);
inline void qox_stor_clnt_update_dirty_sn(qox_stor_clnt_ctx* ctx, uint64_t sn) {
    if (sn > ctx->dirty_sn) ctx->dirty_sn = sn;
}
// The block's dirty operation, then data dirty with its new sn.
void qox_stor_clnt_dirty_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk* blk, qox_stor_blk_ops* ops);
void qox_stor_clnt_data_committing(qox_stor_clnt_ctx* ctx);
void qox_stor_clnt_data_committed(qox_stor_clnt_ctx* ctx);
// Drop the dirty mark without a commit: data state 0, dirty sn 0. The
// blocks stay in the open commit, which other contexts share.
void qox_stor_clnt_data_ignore_dirty(qox_stor_clnt_ctx* ctx);
inline bool qox_stor_clnt_data_is_dirty(const qox_stor_clnt_ctx* ctx) {
    return ctx->data_state == QOX_DATA_DIRTY || ctx->data_state == QOX_DATA_DIRTY_WAITED;
}

// The block `id` from `ops`, held by the context; a block it holds already
// comes back at once. Null with the status 1 or -1.
qox_stor_blk* qox_stor_clnt_get_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, uint64_t id, uint32_t size,
                                    int create);
// Record a block the caller already has a reference to as held.
qox_stor_blk_link* qox_stor_clnt_take_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, qox_stor_blk* blk);
// Release every held block through its own source.
void qox_stor_clnt_release_blks(qox_stor_clnt_ctx* ctx);
// The same, for a context that is not waiting.
void qox_stor_clnt_release(qox_stor_clnt_ctx* ctx);
