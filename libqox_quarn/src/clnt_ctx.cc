// Storage client contexts: status, wait lists and wake-ups, data state and
// held blocks.
#include "qox_quarn/clnt_ctx.h"

#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"

namespace {

// Tracks what a storage client is doing: whether it runs, waits or has failed, which blocks it
// holds, and how far its changed data has got towards a commit. A client that must wait goes on a
// list with a sequence number; whoever finishes the work wakes the list, which sets error and
// status before calling the client's callback. Changed data moves from dirty to committing, and
// the wake-up is what turns committing into committed. Blocks stay on the held list until they are
// released together.
qox_stor_clnt_ctx* ctx_of_wait(qox_list* l) { return qox_list_entry(l, qox_stor_clnt_ctx, wait_link); }

// Tells by address whether a link is part of the context itself; release must put such a link back
// on the free list, while others came from the heap.
bool is_prealloc(const qox_stor_clnt_ctx* ctx, const qox_stor_blk_link* bl) {
    return bl >= ctx->prealloc && bl < ctx->prealloc + QOX_STOR_PREALLOC_LINKS;
}

void set_data_state(qox_stor_clnt_ctx* ctx, uint32_t state) {
    if (ctx->data_state == state) return;
    // The hook runs before the field changes, so it can compare the old state in ctx with the new
    // one it is given.
    if (ctx->data_hook) ctx->data_hook(ctx, state);
    ctx->data_state = state;
}

// Wake one context that has been taken off its wait list.
void clnt_wakeup(qox_stor_clnt_ctx* ctx, int error) {
    if (QOX_UNLIKELY(!ctx->wakeup)) qox_bug("waking context %p without a wakeup callback", static_cast<void*>(ctx));
    ctx->error = error;
    ctx->status = error ? QOX_STOR_FAILED : QOX_STOR_RUNNING;
    // The status has to be set first, because marking data committed stops the process on a
    // context that still counts as waiting. This step is taken on an error too.
    if (ctx->data_state == QOX_DATA_COMMITTING) qox_stor_clnt_data_committed(ctx);
    ctx->wakeup(ctx);
}

qox_stor_blk_link* get_blk_link(qox_stor_clnt_ctx* ctx) {
    // Both lists are empty only when no embedded link is in use, so this is the one moment when
    // all of them can be queued without adding one twice. Once they are in use and the free list
    // runs dry, held is not empty and the heap serves instead.
    if (qox_list_empty(&ctx->held) && qox_list_empty(&ctx->free_links)) {
        for (auto& pl : ctx->prealloc) qox_list_add_tail(&pl.link, &ctx->free_links);
    }
    qox_stor_blk_link* bl;
    if (!qox_list_empty(&ctx->free_links)) {
        bl = qox_list_first_entry(&ctx->free_links, qox_stor_blk_link, link);
        qox_list_del(&bl->link);
    } else {
        bl = static_cast<qox_stor_blk_link*>(qox_malloc(sizeof(qox_stor_blk_link)));
        if (!bl) qox_alloc_failed();
        qox_list_init(&bl->link);
    }
    return bl;
}

}  // namespace

// The list heads point at themselves from here on, so an initialised context must not be copied or
// moved.
void qox_stor_clnt_init(qox_stor_clnt_ctx* ctx) {
    memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    qox_list_init(&ctx->wait_link);
    qox_list_init(&ctx->held);
    qox_list_init(&ctx->free_links);
}

int qox_stor_clnt_set_status(qox_stor_clnt_ctx* ctx, int status) {
    if (status == QOX_STOR_WAITING) {
        if (QOX_UNLIKELY(ctx->status == QOX_STOR_WAITING))
            qox_bug("context %p made to wait twice", static_cast<void*>(ctx));
        // Data changed before a wait is closed to further changes: qox_stor_clnt_data_dirty
        // accepts neither this state nor the later ones.
        if (ctx->data_state == QOX_DATA_DIRTY) set_data_state(ctx, QOX_DATA_DIRTY_WAITED);
    }
    ctx->status = status;
    return status;
}

void qox_stor_clnt_set_err(qox_stor_clnt_ctx* ctx, int error) {
    qox_assert(error != 0);
    ctx->error = error;
    ctx->status = QOX_STOR_FAILED;
}

int qox_stor_clnt_queue_sn(qox_stor_clnt_ctx* ctx, qox_list* list, uint64_t sn) {
    if (QOX_UNLIKELY(!ctx->wakeup)) qox_bug("queueing synchronous context %p", static_cast<void*>(ctx));
    qox_stor_clnt_set_waiting(ctx);
    ctx->wait_sn = sn;
    qox_list_add_tail(&ctx->wait_link, list);
    qox_trace(8, "%p sn=%llu", static_cast<void*>(ctx), static_cast<unsigned long long>(sn));
    return QOX_STOR_WAITING;
}

void qox_stor_clnt_wakeup(qox_list* list, int error) {
    qox_list woken;
    qox_list_init(&woken);
    // The waiters move to a private list first, so a callback that queues its context on the same
    // list again is not woken a second time by this loop.
    qox_list_splice_tail(list, &woken);
    while (!qox_list_empty(&woken)) {
        qox_stor_clnt_ctx* ctx = ctx_of_wait(woken.next);
        qox_list_del(&ctx->wait_link);
        qox_trace(8, "%p err=%d", static_cast<void*>(ctx), error);
        clnt_wakeup(ctx, error);
    }
}

void qox_stor_clnt_wakeup_sn(qox_list* list, int error, uint64_t sn) {
    qox_list_for_each_safe(pos, next, list) {
        qox_stor_clnt_ctx* ctx = ctx_of_wait(pos);
        qox_trace(8, "%p sn=%llu/%llu, err=%d", static_cast<void*>(ctx), static_cast<unsigned long long>(ctx->wait_sn),
                  static_cast<unsigned long long>(sn), error);
        // The list need not be sorted, so the scan goes on past later numbers. With sn 4, waiters
        // for 3 and 4 are woken and one for 5 stays.
        if (ctx->wait_sn > sn) continue;
        qox_list_del(&ctx->wait_link);
        clnt_wakeup(ctx, error);
    }
}

void qox_stor_clnt_data_dirty(qox_stor_clnt_ctx* ctx, uint64_t sn) {
    if (QOX_UNLIKELY(ctx->data_state != QOX_DATA_NONE && ctx->data_state != QOX_DATA_DIRTY))
        qox_bug("context %p changes data in data state %u", static_cast<void*>(ctx), ctx->data_state);
    set_data_state(ctx, QOX_DATA_DIRTY);
    qox_stor_clnt_update_dirty_sn(ctx, sn);
}

void qox_stor_clnt_dirty_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk* blk, qox_stor_blk_ops* ops) {
    // The block's sn is read after the dirty operation, so the context records the number the
    // block carries by then.
    ops->dirty(ops, blk);
    qox_stor_clnt_data_dirty(ctx, blk->sn);
}

void qox_stor_clnt_data_committing(qox_stor_clnt_ctx* ctx) {
    if (QOX_UNLIKELY(qox_stor_clnt_waiting(ctx))) qox_bug("committing waiting context %p", static_cast<void*>(ctx));
    set_data_state(ctx, QOX_DATA_COMMITTING);
}

void qox_stor_clnt_data_committed(qox_stor_clnt_ctx* ctx) {
    if (QOX_UNLIKELY(qox_stor_clnt_waiting(ctx) || ctx->data_state != QOX_DATA_COMMITTING))
        qox_bug("context %p: commit completed in data state %u, status %d", static_cast<void*>(ctx), ctx->data_state,
                ctx->status);
    set_data_state(ctx, QOX_DATA_COMMITTED);
    ctx->dirty_sn = 0;
}

// Gives up tracking of changed data from whatever state it is in; the blocks themselves stay held.
void qox_stor_clnt_data_ignore_dirty(qox_stor_clnt_ctx* ctx) {
    set_data_state(ctx, QOX_DATA_NONE);
    ctx->dirty_sn = 0;
}

qox_stor_blk_link* qox_stor_clnt_take_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, qox_stor_blk* blk) {
    qox_stor_blk_link* bl = get_blk_link(ctx);
    bl->blk = blk;
    bl->ops = ops;
    // New links go to the front, so blocks are released in the reverse order of taking them.
    qox_list_add(&bl->link, &ctx->held);
    return bl;
}

qox_stor_blk* qox_stor_clnt_get_blk(qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, uint64_t id, uint32_t size,
                                    int create) {
    qox_list_for_each(pos, &ctx->held) {
        qox_stor_blk_link* bl = qox_list_entry(pos, qox_stor_blk_link, link);
        // A block already held is returned as it is, without asking the source or counting it
        // again, so one release matches it however often it was looked up.
        if (bl->blk->id != id) continue;
        if (QOX_UNLIKELY(create || bl->ops != ops))
            qox_bug("held block #%llx got again (create %d, ops %p/%p)", static_cast<unsigned long long>(id), create,
                    static_cast<void*>(bl->ops), static_cast<void*>(ops));
        return bl->blk;
    }
    qox_stor_blk* blk = ops->get(ops, ctx, id, size, create);
    if (blk) {
        if (QOX_UNLIKELY(ctx->status != QOX_STOR_RUNNING || blk->id == QOX_STOR_BLK_NONE))
            qox_bug("block source returned #%llx with status %d", static_cast<unsigned long long>(blk->id), ctx->status);
        qox_stor_clnt_take_blk(ctx, ops, blk);
        if (create) qox_stor_clnt_data_dirty(ctx, blk->sn);
        ctx->blk_cnt++;
    } else {
        // Without a block the source must have made the context wait or fail; callers tell the two
        // apart by ctx->status.
        if (QOX_UNLIKELY(ctx->status == QOX_STOR_RUNNING)) qox_bug("block source returned none with status 0");
        if (ctx->status == QOX_STOR_WAITING) ctx->wait_cnt++;
    }
    return blk;
}

void qox_stor_clnt_release_blks(qox_stor_clnt_ctx* ctx) {
    while (!qox_list_empty(&ctx->held)) {
        qox_stor_blk_link* bl = qox_list_first_entry(&ctx->held, qox_stor_blk_link, link);
        qox_list_del(&bl->link);
        bl->ops->release(bl->ops, bl->blk);
        bl->blk = nullptr;
        bl->ops = nullptr;
        if (is_prealloc(ctx, bl))
            qox_list_add_tail(&bl->link, &ctx->free_links);
        else
            qox_free(bl);
    }
}

void qox_stor_clnt_release(qox_stor_clnt_ctx* ctx) {
    // A waiting context is still linked into someone's wait list, and a later wake-up would reach
    // it after its owner has let go.
    if (QOX_UNLIKELY(qox_stor_clnt_waiting(ctx))) qox_bug("releasing waiting context %p", static_cast<void*>(ctx));
    qox_stor_clnt_release_blks(ctx);
}
