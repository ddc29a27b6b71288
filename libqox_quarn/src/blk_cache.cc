// The block cache: blocks by id, their states and lists, commits through
// the log, checkpoints, replay and eviction.
#include "qox_quarn/blk_cache.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/blk_damage.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/log_format.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_log.h"

namespace {

// Indexed by the state value through qox_stor_blk_state_name, so the order of the names must
// follow the values of the QOX_BLK_ constants.
const char* const k_state_names[] = {"none", "unread", "clean", "dirty", "modified", "released"};

// Relaxed order is enough here: the flag stands alone and publishes no other data.
std::atomic<int> g_io_errors_fatal{1};

// A failed write or sync of the log or a storage file. Fatal unless a test
// turned that off; then the cache keeps the first error and goes dead.
void io_failed(qox_stor_blk_cache* c, int code, const char* fmt, unsigned long long what) {
    // The format must take `what` first as an unsigned long long and `code` second as an int; the
    // callers' strings keep to this order.
    if (g_io_errors_fatal.load(std::memory_order_relaxed)) qox_fatal(fmt, what, code);
    qox_log(0, fmt, what, code);
    // Only the first error is kept, so whoever is woken or refused later sees the cause and not a
    // follow-up failure.
    if (!c->io_error) c->io_error = code;
    // Nothing becomes durable any more: whoever waits for a commit or for
    // the cache to settle learns it now.
    qox_stor_clnt_wakeup(&c->cq.waiters, c->io_error);
    qox_stor_clnt_wakeup(&c->idle_waiters, c->io_error);
}

qox_stor_blk_cache* cache_of(qox_stor_blk_ops* ops) { return qox_container_of(ops, qox_stor_blk_cache, ops); }
qox_stor_blk* blk_of_tree(rb_node* n) { return rb_entry(n, qox_stor_blk, tree_link); }

uint64_t now_us() { return get_abs_time_us(); }

// The life of a block. A dirty block can only go to modified, which means through the log, and a
// modified one becomes clean when a checkpoint copies it or dirty when it is changed again.
// Released is final. Staying in the same state is refused too, which is why callers test for
// QOX_BLK_DIRTY before they ask for it.
bool transition_allowed(uint32_t from, uint32_t to) {
    switch (from) {
    case QOX_BLK_NONE: return to == QOX_BLK_UNREAD || to == QOX_BLK_DIRTY;
    case QOX_BLK_UNREAD: return to == QOX_BLK_CLEAN || to == QOX_BLK_RELEASED;
    case QOX_BLK_CLEAN: return to == QOX_BLK_DIRTY || to == QOX_BLK_RELEASED;
    case QOX_BLK_DIRTY: return to == QOX_BLK_MODIFIED;
    case QOX_BLK_MODIFIED: return to == QOX_BLK_CLEAN || to == QOX_BLK_DIRTY;
    default: return false;
    }
}

void tree_insert(qox_stor_blk_cache* c, qox_stor_blk* b) {
    rb_node** link = &c->blocks.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        qox_stor_blk* o = blk_of_tree(parent);
        if (QOX_UNLIKELY(o->id == b->id)) qox_bug("block #%llx cached twice", static_cast<unsigned long long>(b->id));
        link = b->id < o->id ? &parent->left : &parent->right;
    }
    rb_link_node(&b->tree_link, parent, link);
    rb_insert_fixup(&b->tree_link, &c->blocks);
}

qox_stor_blk* tree_find(const qox_stor_blk_cache* c, uint64_t id) {
    rb_node* n = c->blocks.node;
    while (n) {
        qox_stor_blk* b = blk_of_tree(n);
        if (id == b->id) return b;
        n = id < b->id ? n->left : n->right;
    }
    return nullptr;
}

// Keeps the tree, the counters and the dirty and modified lists in step with the state. The clean
// list is not handled here, since membership also depends on the reference count: blk_ref,
// blk_unref and free_blk look after it.
void set_state(qox_stor_blk_cache* c, qox_stor_blk* b, uint32_t to) {
    uint32_t from = b->state;
    if (QOX_UNLIKELY(!transition_allowed(from, to)))
        qox_bug("block #%llx: %s -> %s", static_cast<unsigned long long>(b->id), qox_stor_blk_state_name(from),
                qox_stor_blk_state_name(to));
    switch (from) {
    case QOX_BLK_NONE:
        // Leaving the none state is what makes a block findable by id; until then it is known only
        // to the function that allocated it.
        tree_insert(c, b);
        c->nblocks++;
        break;
    case QOX_BLK_UNREAD: c->nunread--; break;
    case QOX_BLK_DIRTY:
        c->ndirty--;
        qox_list_del(&b->dirty_link);
        break;
    case QOX_BLK_MODIFIED:
        c->nmodified--;
        qox_list_del(&b->mod_link);
        break;
    default: break;
    }
    switch (to) {
    case QOX_BLK_UNREAD: c->nunread++; break;
    case QOX_BLK_DIRTY:
        c->ndirty++;
        qox_list_add(&b->dirty_link, &c->dirty);
        break;
    case QOX_BLK_MODIFIED:
        c->nmodified++;
        qox_list_add(&b->mod_link, &c->modified);
        break;
    case QOX_BLK_RELEASED:
        // Only the lookup ends here. The memory stays until free_blk, so code that still holds a
        // reference can go on using the block.
        rb_delete(&b->tree_link, &c->blocks);
        c->nblocks--;
        break;
    default: break;
    }
    qox_trace(8, "#%llx %s -> %s", static_cast<unsigned long long>(b->id), qox_stor_blk_state_name(from),
              qox_stor_blk_state_name(to));
    b->state = to;
}

// A copy counts against mem_bytes with the full block size, just like the data, so both must be
// taken off separately.
void free_copy(qox_stor_blk_cache* c, qox_stor_blk* b) {
    if (!b->copy) return;
    qox_free(b->copy);
    b->copy = nullptr;
    c->mem_bytes -= b->size;
}

void free_blk(qox_stor_blk_cache* c, qox_stor_blk* b) {
    free_copy(c, b);
    qox_free(b->data);
    c->mem_bytes -= b->size;
    // new_blk initialises this link, so unlinking also works for a block that never joined the
    // clean list, such as one whose read failed.
    qox_list_del(&b->clean_link);
    qox_free(b);
}

// Free clean unreferenced blocks from the front of the clean list: `n` of
// them, or (n < 0) until the cache is within its budget.
// Over the budget, a block just read for contexts that have not taken it
// yet is kept: evicting it would make them read it again, and under steady
// pressure never get it.
int evict(qox_stor_blk_cache* c, int64_t n) {
    int freed = 0;
    qox_list* pos = c->clean.next;
    while (pos != &c->clean) {
        // With n >= 0 the budget plays no part: evict(c, 3) with two blocks on the list frees two
        // and returns 2, and evict(c, 0) frees nothing.
        if (n >= 0 ? freed >= n : c->mem_bytes <= c->mem_budget) break;
        qox_stor_blk* b = qox_list_entry(pos, qox_stor_blk, clean_link);
        // Step on before the block is freed, because the link lives inside it.
        pos = pos->next;
        qox_assert(b->state == QOX_BLK_CLEAN && b->ref == 0);
        if (n < 0 && b->unclaimed) continue;
        set_state(c, b, QOX_BLK_RELEASED);
        free_blk(c, b);
        freed++;
    }
    c->evicted += freed;
    return freed;
}

// A budget of 0 means no limit. The limit is soft: referenced, unread, dirty and modified blocks
// are not on the clean list, so mem_bytes may stay above it after eviction.
void check_budget(qox_stor_blk_cache* c) {
    if (c->mem_budget && c->mem_bytes > c->mem_budget) evict(c, -1);
}

// The clean list holds clean blocks without references, so the first reference takes the block off
// it. The state must still be the old one at this point: callers take the reference first and
// change the state afterwards.
void blk_ref(qox_stor_blk* b) {
    if (b->ref == 0 && b->state == QOX_BLK_CLEAN) qox_list_del(&b->clean_link);
    b->ref++;
    b->unclaimed = 0;
}

// Drops one reference; the last one decides by state what becomes of the block. The block may be
// gone on return, either freed directly or evicted by check_budget, so callers must not touch it
// afterwards.
void blk_unref(qox_stor_blk_cache* c, qox_stor_blk* b) {
    if (QOX_UNLIKELY(b->ref <= 0)) qox_bug("block #%llx released too often", static_cast<unsigned long long>(b->id));
    if (--b->ref > 0) return;
    switch (b->state) {
    case QOX_BLK_UNREAD:
        // The last reference to an unread block goes only when its read could not be started or
        // failed in the synchronous path, so there is nothing worth keeping.
        set_state(c, b, QOX_BLK_RELEASED);
        [[fallthrough]];
    case QOX_BLK_RELEASED:
        free_blk(c, b);
        return;
    case QOX_BLK_CLEAN:
        // Added at the tail while evict takes from the front, so the blocks unused for longest go
        // first.
        qox_list_add_tail(&b->clean_link, &c->clean);
        check_budget(c);
        return;
    // Dirty and modified blocks stay in the tree without references. Their contents are still owed
    // to the log or the file, and a commit or checkpoint finds them through its own list.
    default: return;
    }
}

// Returns a zeroed block in state none with no references and outside the tree. The caller sets
// the reference count and moves it on with set_state.
qox_stor_blk* new_blk(qox_stor_blk_cache* c, uint64_t id, uint32_t size) {
    auto* b = static_cast<qox_stor_blk*>(qox_zalloc(sizeof(qox_stor_blk)));
    if (!b) qox_alloc_failed();
    b->data = static_cast<uint8_t*>(qox_zalloc(size));
    if (!b->data) qox_alloc_failed();
    b->id = id;
    b->size = size;
    b->cache = c;
    b->state = QOX_BLK_NONE;
    rb_clear_node(&b->tree_link);
    qox_list_init(&b->clean_link);
    qox_list_init(&b->dirty_link);
    qox_list_init(&b->mod_link);
    qox_list_init(&b->chkpt_link);
    qox_list_init(&b->waiters);
    c->mem_bytes += size;
    return b;
}

// ---- reads ------------------------------------------------------------------------

void blk_read_complete(qox_sync_ioreq* req) {
    auto* b = static_cast<qox_stor_blk*>(req->priv);
    qox_stor_blk_cache* c = b->cache;
    // The context that caused the read is queued only after the submit call returns, so this
    // completion must not run inside that call.
    qox_assert(b->state == QOX_BLK_UNREAD && !qox_list_empty(&b->waiters));
    qox_sw_stat_add(&c->read_lat, now_us() - b->io_start_us);
    int err = 0;
    // A short read is an error as well: 1000 bytes for a block of 4096 are reported as damage,
    // while a negative result is logged as an error code.
    if (req->result != static_cast<int64_t>(b->size)) {
        err = QOX_ERR_IO;
        if (req->result < 0)
            qox_log(0, "reading block #%llx of %s failed: %s", static_cast<unsigned long long>(b->id),
                    qox_stor_blk_file_name(b) ? qox_stor_blk_file_name(b) : "?", qox_strerror(static_cast<int>(req->result)));
        else
            qox_stor_blk_damage(nullptr, b, static_cast<uint32_t>(req->result), "block ends the file after %lld of %u bytes",
                                static_cast<long long>(req->result), b->size);
        // Out of the tree at once: a context woken below that asks again
        // starts a new read instead of waiting on this one.
        set_state(c, b, QOX_BLK_RELEASED);
    } else {
        set_state(c, b, QOX_BLK_CLEAN);
        // Must be set before the reference is dropped below: with no taker yet, blk_unref puts the
        // block on the clean list and checks the budget, which could evict it at once.
        b->unclaimed = 1;
    }
    // The read's own reference is still held here, so the block and its waiter list outlive
    // whatever the woken contexts do. They get no block from this call and have to ask the cache
    // again.
    qox_stor_clnt_wakeup(&b->waiters, err);
    blk_unref(c, b);
}

// ---- block operations ----------------------------------------------------------------

qox_stor_blk* blk_cache_get(qox_stor_blk_ops* ops, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size, int create) {
    // Returns the block with a reference for the caller, or null. After null the context is either
    // queued on the block's waiters, to ask again once woken, or has an error set. With `create`
    // the block comes back dirty and nothing is read from the file.
    qox_stor_blk_cache* c = cache_of(ops);
    if (QOX_UNLIKELY(id == QOX_STOR_BLK_NONE || size == 0)) qox_bug("cache get of #%llx, %u bytes", static_cast<unsigned long long>(id), size);
    qox_stor_blk* b = tree_find(c, id);
    if (b) {
        if (QOX_UNLIKELY(b->state == QOX_BLK_NONE || b->state == QOX_BLK_RELEASED || b->size != size))
            qox_bug("cache get of #%llx in state %s, %u/%u bytes", static_cast<unsigned long long>(id),
                    qox_stor_blk_state_name(b->state), b->size, size);
        if (b->state == QOX_BLK_UNREAD && !create) {
            qox_assert(b->ref > 0);
            if (!ctx->wakeup) {
                // A synchronous context cannot wait for the read in flight.
                qox_stor_clnt_set_err(ctx, QOX_ERR_TRY_LATER);
                return nullptr;
            }
            qox_stor_clnt_queue(ctx, &b->waiters);
            return nullptr;
        }
        // Creating needs the block to itself. The count includes the references of a read in
        // flight and of a checkpoint write, so an unread block or one on its way to its file is
        // answered with "try later" too.
        if (create && b->ref > 0) {
            qox_trace(8, "busy #%llx %s", static_cast<unsigned long long>(id), qox_stor_blk_state_name(b->state));
            qox_stor_clnt_set_err(ctx, QOX_ERR_TRY_LATER);
            return nullptr;
        }
        // Before the state change below: blk_ref takes an unreferenced block off the clean list
        // only while it is still clean.
        blk_ref(b);
        if (create) {
            qox_trace(8, "recreating #%llx %s", static_cast<unsigned long long>(id), qox_stor_blk_state_name(b->state));
            qox_assert(qox_list_empty(&b->waiters));
            // Made anew in the open commit: the block's sn must say so, or a
            // context whose only change it is would find its commit durable
            // already.
            b->sn = c->cq.open_sn;
            if (b->state != QOX_BLK_DIRTY) set_state(c, b, QOX_BLK_DIRTY);
            memset(b->priv, 0, sizeof b->priv);
        }
        qox_stor_clnt_set_running(ctx);
        return b;
    }
    qox_stor_file* f = c->cb->get_file(c->cb, id);
    if (QOX_UNLIKELY(!f)) qox_bug("no file holds block #%llx", static_cast<unsigned long long>(id));
    b = new_blk(c, id, size);
    // For a created block or a synchronous read this reference passes to the caller. For an
    // asynchronous read it belongs to the read, and blk_read_complete drops it.
    b->ref = 1;
    if (create) {
        b->sn = c->cq.open_sn;
        set_state(c, b, QOX_BLK_DIRTY);
        check_budget(c);
        qox_stor_clnt_set_running(ctx);
        return b;
    }
    // In the tree before the read starts, so that a second request for the same id joins the
    // waiters instead of reading the block twice.
    set_state(c, b, QOX_BLK_UNREAD);
    uint64_t off = qox_stor_blk_off(id);
    if (ctx->wakeup) {
        qox_sync_ioreq_init_read(&b->io, f->fd, b->data, size, off, 1);
        b->io.done = blk_read_complete;
        b->io.priv = b;
        b->io_start_us = now_us();
        int r = qox_sync_ioreq_submit(&f->sio, &b->io);
        if (r < 0) {
            qox_log(0, "reading block #%llx of %s: %s", static_cast<unsigned long long>(id), f->name ? f->name : "?",
                    qox_strerror(r));
            qox_stor_clnt_set_err(ctx, QOX_ERR_IO);
            // The block is still unread and this is its only reference, so the call takes it out
            // of the tree and frees it.
            blk_unref(c, b);
            return nullptr;
        }
        qox_stor_clnt_queue(ctx, &b->waiters);
        check_budget(c);
        return nullptr;
    }
    // A context without a wakeup function cannot be queued, so the read is done in place and the
    // result is known on return.
    ssize_t n = qox_sync_nread(f->fd, b->data, size, static_cast<off_t>(off));
    if (n == static_cast<ssize_t>(size)) {
        set_state(c, b, QOX_BLK_CLEAN);
        check_budget(c);
        qox_stor_clnt_set_running(ctx);
        return b;
    }
    if (n < 0)
        qox_log(0, "reading block #%llx of %s failed: %s", static_cast<unsigned long long>(id), f->name ? f->name : "?",
                qox_strerror(static_cast<int>(n)));
    else
        qox_stor_blk_damage(nullptr, b, static_cast<uint32_t>(n), "block ends the file after %zd of %u bytes", n, size);
    // The damage report above still uses the block, so the reference is dropped last; that frees
    // the block and leaves nothing cached for this id.
    qox_stor_clnt_set_err(ctx, QOX_ERR_IO);
    blk_unref(c, b);
    return nullptr;
}

// Marks a held block as changed in the open commit. It must be called for each change, also when
// the block is already dirty, because the version goes up each time and is written into the log
// record.
void blk_cache_dirty(qox_stor_blk_ops* ops, qox_stor_blk* b) {
    qox_stor_blk_cache* c = cache_of(ops);
    if (QOX_UNLIKELY(b->ref <= 0 || (b->state != QOX_BLK_CLEAN && b->state != QOX_BLK_DIRTY && b->state != QOX_BLK_MODIFIED)))
        qox_bug("dirtying #%llx in state %s, %d references", static_cast<unsigned long long>(b->id),
                qox_stor_blk_state_name(b->state), b->ref);
    b->version++;
    // The number of the commit that will carry this change. With open_sn 5 the change is durable
    // once durable_sn reaches 5, even if an older image of the block is in the log with sn 4.
    b->sn = c->cq.open_sn;
    if (b->state != QOX_BLK_DIRTY) set_state(c, b, QOX_BLK_DIRTY);
    qox_trace(8, "#%llx ++ver=%llu, sn=%llu", static_cast<unsigned long long>(b->id),
              static_cast<unsigned long long>(b->version), static_cast<unsigned long long>(b->sn));
}

void blk_cache_release(qox_stor_blk_ops* ops, qox_stor_blk* b) { blk_unref(cache_of(ops), b); }

// ---- commits ----------------------------------------------------------------------

void chkpoint_start(qox_stor_blk_cache* c);

// Idle means no checkpoint under way and no record in flight, the same test as in
// qox_stor_blk_cache_idle_wait. Dirty blocks do not count.
void wake_idle(qox_stor_blk_cache* c) {
    if (c->chkpt_state == QOX_CHKPT_IDLE && c->recs_in_flight == 0) qox_stor_clnt_wakeup(&c->idle_waiters, 0);
}

void blk_cache_commit_cb(journal*, void* arg, int code, const uint8_t* rec, uint32_t len);

// Writes the dirty blocks to the log as one commit, a record for each. Callers make sure no
// earlier record is in flight, so one commit at a time is in the log. With durable_sn 6 and
// open_sn 7 the records carry 7, open_sn becomes 8, and the callback of the last record raises
// durable_sn to 7.
void commit_dirty(qox_stor_blk_cache* c) {
    qox_assert(c->ndirty > 0 && c->log);
    qox_trace(7, "%u dirty blocks, sn=%llu", c->ndirty, static_cast<unsigned long long>(c->cq.open_sn));
    while (!qox_list_empty(&c->dirty)) {
        qox_stor_blk* b = qox_list_first_entry(&c->dirty, qox_stor_blk, dirty_link);
        // Runs before the record is put together, so what the hook changes in the block is still
        // part of this commit.
        if (b->on_save) b->on_save(b);
        c->recs_in_flight++;
        // Takes the block off the dirty list before the emptiness test below, which is how the
        // last block is recognised: three dirty blocks give two plain records and one with
        // LOG_BLK_FLAG_LAST.
        set_state(c, b, QOX_BLK_MODIFIED);
        uint8_t head[LOG_BLK_DATA_OFF];
        log_rec_blk_build(head, b->id, c->cq.open_sn, c->chkpt_sn, b->version, b->size,
                          qox_list_empty(&c->dirty) ? LOG_BLK_FLAG_LAST : 0);
        const journal_piece pieces[2] = {{head, LOG_BLK_DATA_OFF}, {b->data, b->size}};
        qox_stor_log_add(c->log, pieces, 2, blk_cache_commit_cb, c);
    }
    // From here on, changes belong to the next commit, even though this one is not durable yet.
    c->cq.open_sn++;
    c->commits++;
    qox_stor_log_commit(c->log);
    // The dirty list is empty at this point, as chkpoint_start requires. A checkpoint postponed
    // because of dirty blocks begins here, its marker queued behind the records just added.
    if (c->chkpt_requested && c->chkpt_state == QOX_CHKPT_IDLE) chkpoint_start(c);
}

// Starts a commit that was asked for while another one or a checkpoint marker was in the log. When
// it cannot start yet the request stays set for the next call.
void chk_commit_pending(qox_stor_blk_cache* c) {
    if (c->recs_in_flight || !c->commit_requested || c->chkpt_state == QOX_CHKPT_MARKER || c->io_error) return;
    c->commit_requested = 0;
    if (c->ndirty) commit_dirty(c);
}

// Called for each block record once the log has written it or failed. The commit counts as durable
// only with the record flagged as last; the ones before it merely lower recs_in_flight.
void blk_cache_commit_cb(journal*, void* arg, int code, const uint8_t* rec, uint32_t len) {
    auto* c = static_cast<qox_stor_blk_cache*>(arg);
    if (QOX_UNLIKELY(len < LOG_BLK_DATA_OFF)) qox_bug("block record of %u bytes", len);
    uint64_t id = qox_get_le64(rec + LOG_BLK_ID_OFF);
    uint64_t sn = qox_get_le64(rec + LOG_BLK_SN_OFF);
    uint64_t gen = qox_get_le64(rec + LOG_BLK_GEN_OFF);
    uint32_t flags = qox_get_le32(rec + LOG_BLK_FLAGS_OFF);
    qox_trace(8, "#%llx, gen=%llu, ver=%llu", static_cast<unsigned long long>(id), static_cast<unsigned long long>(gen),
              static_cast<unsigned long long>(qox_get_le64(rec + LOG_BLK_VERSION_OFF)));
    if (code) {
        io_failed(c, code, "committing block #%llx to the log failed with error %d", static_cast<unsigned long long>(id));
        qox_assert(c->recs_in_flight > 0);
        c->recs_in_flight--;
        // Never durable: its waiters fail.
        if (flags & LOG_BLK_FLAG_LAST) qox_stor_clnt_wakeup_sn(&c->cq.waiters, c->io_error, sn);
        return;
    }
    // Commits do not start while a marker is in the log, so chkpt_sn cannot have moved since the
    // record was built and the generations must match.
    if (QOX_UNLIKELY(qox_get_le16(rec) != REC_BLK || gen != c->chkpt_sn || sn < c->cq.durable_sn ||
                     sn > c->cq.durable_sn + 1 || sn >= c->cq.open_sn || c->recs_in_flight == 0))
        qox_bug("record #%llx sn %llu gen %llu out of order", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(sn), static_cast<unsigned long long>(gen));
    c->recs_in_flight--;
    c->recs_committed++;
    if (!(flags & LOG_BLK_FLAG_LAST)) return;
    c->cq.durable_sn = sn;
    qox_stor_clnt_wakeup_sn(&c->cq.waiters, 0, sn);
    // Before wake_idle: if a waiting commit starts here, records are in flight again and the idle
    // waiters rightly stay asleep.
    chk_commit_pending(c);
    wake_idle(c);
}

// ---- checkpoints --------------------------------------------------------------------

void chkpoint_start_commit_cb(journal*, void* arg, int code, const uint8_t* rec, uint32_t len);
void chkpt_write_complete(qox_sync_ioreq* req);
void chkpt_write_submit(qox_stor_blk* b);
void chkpt_fsync_complete(qox_stor_clnt_ctx* ctx);
void chkpoint_done(void* arg, int code);

// Freezes the modified blocks as copies and logs a marker for the next generation. The rest runs
// from callbacks: marker durable, copies written, each file synced, log told, chkpoint_done. There
// must be no dirty blocks, since the files may only receive images that are in the log.
void chkpoint_start(qox_stor_blk_cache* c) {
    qox_assert(c->ndirty == 0 && c->chkpt_state == QOX_CHKPT_IDLE && c->chkpt_io == 0 && qox_list_empty(&c->chkpt));
    c->chkpt_requested = 0;
    qox_trace(7, "chkpt_sn=%llu, %u modified blocks, %u commits pending", static_cast<unsigned long long>(c->chkpt_sn),
              c->nmodified, c->recs_in_flight);
    // Nothing to write, so no marker is logged and the state stays idle.
    if (c->nmodified == 0) return;
    while (!qox_list_empty(&c->modified)) {
        qox_stor_blk* b = qox_list_first_entry(&c->modified, qox_stor_blk, mod_link);
        // A copy may be left from the previous checkpoint, which keeps it when the block was
        // changed again during the write.
        if (!b->copy) {
            b->copy = static_cast<uint8_t*>(qox_malloc(b->size));
            if (!b->copy) qox_alloc_failed();
            c->mem_bytes += b->size;
        }
        // The write uses the copy because the block may be changed while it is under way, and the
        // file must get the image this checkpoint stands for.
        memcpy(b->copy, b->data, b->size);
        // The reference is for the write. Taken while the block is still modified, it leaves the
        // clean list alone; blk_unref adds the block there when the write is over.
        blk_ref(b);
        set_state(c, b, QOX_BLK_CLEAN);
        qox_list_add_tail(&b->chkpt_link, &c->chkpt);
        c->chkpt_io++;
    }
    c->chkpt_state = QOX_CHKPT_MARKER;
    c->chkpt_start_us = now_us();
    uint8_t rec[LOG_CHKPT_REC_SIZE];
    log_rec_chkpt_build(rec, c->chkpt_sn + 1);
    const journal_piece piece = {rec, LOG_CHKPT_REC_SIZE};
    qox_stor_log_add(c->log, &piece, 1, chkpoint_start_commit_cb, c);
    qox_stor_log_commit(c->log);
}

void chkpoint_start_io(qox_stor_blk_cache* c) {
    qox_assert(c->chkpt_io > 0 && !qox_list_empty(&c->chkpt));
    c->chkpt_state = QOX_CHKPT_WRITING;
    qox_trace(7, "%u blocks pending", c->chkpt_io);
    while (!qox_list_empty(&c->chkpt)) {
        qox_stor_blk* b = qox_list_first_entry(&c->chkpt, qox_stor_blk, chkpt_link);
        qox_list_del(&b->chkpt_link);
        qox_stor_file* f = c->cb->get_file(c->cb, b->id);
        qox_assert(f && b->copy);
        // Each file adds one for its sync on top of the blocks: three blocks in two files make
        // chkpt_io 5, of which the writes take off 3 and the syncs 2. owner_cnt is the number of
        // writes the file still waits for.
        if (f->ctx.owner_cnt == 0) c->chkpt_io++;   // the file's sync
        f->ctx.owner_cnt++;
        b->io_file = f;
        chkpt_write_submit(b);
    }
}

void chkpoint_start_commit_cb(journal*, void* arg, int code, const uint8_t* rec, uint32_t len) {
    auto* c = static_cast<qox_stor_blk_cache*>(arg);
    if (code) return io_failed(c, code, "logging checkpoint marker %llu failed with error %d", c->chkpt_sn + 1);
    if (QOX_UNLIKELY(len != LOG_CHKPT_REC_SIZE || qox_get_le16(rec) != REC_CHKPT ||
                     qox_get_le64(rec + LOG_CHKPT_GEN_OFF) != c->chkpt_sn + 1 || c->recs_in_flight ||
                     c->chkpt_state != QOX_CHKPT_MARKER))
        qox_bug("checkpoint marker out of order");
    // Raised only now that the marker is durable. Commits were held back meanwhile, so the records
    // before the marker carry the old generation and those after it the new one.
    c->chkpt_sn++;
    qox_trace(7, "new chkpt_sn=%llu", static_cast<unsigned long long>(c->chkpt_sn));
    c->cb->chkpt_notify(c->cb, c->chkpt_sn);
    qox_stor_log_chkpt_start(c->log);
    chkpoint_start_io(c);
    // After chkpoint_start_io, which moves the state on from QOX_CHKPT_MARKER; until then a
    // waiting commit would not start.
    chk_commit_pending(c);
}

void chkpt_write_submit(qox_stor_blk* b) {
    qox_stor_file* f = b->io_file;
    qox_sync_ioreq_init_write(&b->io, f->fd, b->copy, b->size, qox_stor_blk_off(b->id), 4);
    b->io.done = chkpt_write_complete;
    b->io.priv = b;
    b->io_start_us = now_us();
    // A write that cannot even be submitted is fatal whatever the I/O error setting says.
    int r = qox_sync_ioreq_submit(&f->sio, &b->io);
    if (r < 0) qox_fatal("checkpoint write of block #%llx to %s failed: %s", static_cast<unsigned long long>(b->id),
                         f->name ? f->name : "?", qox_strerror(r));
}

// ---- a full disk ----------------------------------------------------------------
//
// A checkpoint write that meets ENOSPC or EDQUOT keeps its block's copy,
// its reference and its place in the file's count: the space timer writes
// it again, and the checkpoint goes on only once every block is in its
// file. Commits go on meanwhile (their records are in the new journal, the
// old one still holds every image of this checkpoint), so nothing waits but
// the next checkpoint.

void space_retry(qox_timer* t) {
    auto* c = static_cast<qox_stor_blk_cache*>(t->data);
    if (c->io_error) return;
    qox_list todo;
    qox_list_init(&todo);
    // The held blocks move to a private list first. One that meets a full disk again goes back to
    // chkpt_nospace and waits for the next round instead of being retried in this loop.
    qox_list_splice_tail(&c->chkpt_nospace, &todo);
    qox_list_init(&c->chkpt_nospace);
    while (!qox_list_empty(&todo)) {
        qox_stor_blk* b = qox_list_first_entry(&todo, qox_stor_blk, chkpt_link);
        qox_list_del(&b->chkpt_link);
        chkpt_write_submit(b);
    }
}

void chkpt_nospace_hold(qox_stor_blk_cache* c, qox_stor_blk* b, int err) {
    // Zero means no wait is going on, so only the first block of a wait is logged and counted.
    // chkpoint_complete resets it.
    if (c->nospace_since_ms == 0) {
        c->nospace_since_ms = get_abs_time_ms();
        c->nospace_waits++;
        qox_log(0, "checkpoint %llu: no space to write block #%llx to %s (%s); the checkpoint waits for space, "
                   "written again every %llu ms",
                static_cast<unsigned long long>(c->chkpt_sn), static_cast<unsigned long long>(b->id),
                b->io_file->name ? b->io_file->name : "?", qox_strerror(err),
                static_cast<unsigned long long>(journal_space_retry_ms()));
    }
    qox_list_add_tail(&b->chkpt_link, &c->chkpt_nospace);
    if (!c->space_timer_set) {
        init_timer(&c->space_timer, qox_current_process(), space_retry, c);
        c->space_timer_set = 1;
    }
    // One timer serves all held blocks; a block that joins while it is pending does not push the
    // retry back.
    if (!timer_pending(&c->space_timer)) mod_timer(&c->space_timer, journal_space_retry_ms());
}

void chkpt_write_complete(qox_sync_ioreq* req) {
    auto* b = static_cast<qox_stor_blk*>(req->priv);
    qox_stor_blk_cache* c = b->cache;
    qox_stor_file* f = b->io_file;
    // Becomes a positive errno: a full write gives 0, a result of -ENOSPC gives ENOSPC, and a
    // short write gives EIO.
    int err = req->result == static_cast<int64_t>(b->size) ? 0 : req->result < 0 ? static_cast<int>(-req->result) : EIO;
    qox_trace(7, "#%llx, iocnt=%d, err=%d", static_cast<unsigned long long>(b->id), f->ctx.owner_cnt, err);
    qox_sw_stat_add(&c->chkpt_write_lat, now_us() - b->io_start_us);
    if ((err == ENOSPC || err == EDQUOT) && !c->io_error) return chkpt_nospace_hold(c, b, err);
    // A block changed again in the meantime keeps its buffer for the next checkpoint, which fills
    // it anew; for others the memory is given back.
    if (b->state != QOX_BLK_DIRTY && b->state != QOX_BLK_MODIFIED) free_copy(c, b);
    // The log still holds every image for the next start.
    if (err) {
        io_failed(c, QOX_ERR_IO, "checkpoint write of block #%llx failed with error %d", static_cast<unsigned long long>(b->id));
        // chkpt_io is left as it is, so it cannot reach zero and this checkpoint is never taken
        // for complete.
        f->ctx.owner_cnt--;
        blk_unref(c, b);
        return;
    }
    // At least two, because this write and the sync of its file are both still counted.
    qox_assert(c->chkpt_io >= 2 && f->ctx.owner_cnt > 0);
    c->chkpt_io--;
    // The last write of a file starts its sync, so the sync covers all of the file's blocks. Its
    // share of chkpt_io goes in chkpt_fsync_complete.
    if (--f->ctx.owner_cnt == 0 && !c->io_error) {
        f->ctx.wakeup = chkpt_fsync_complete;
        f->ctx.owner = c;
        if (f->fsync(f, &f->ctx) == QOX_STOR_FAILED) {
            // The file's syncs failed before (not fatal only in tests): the
            // checkpoint cannot become durable and ends with that error.
            blk_unref(c, b);
            return io_failed(c, f->ctx.error ? f->ctx.error : static_cast<int>(QOX_ERR_IO),
                             "checkpoint sync of a storage file cannot start (checkpoint %llu), error %d", c->chkpt_sn);
        }
    }
    blk_unref(c, b);
}

void chkpoint_complete(qox_stor_blk_cache* c) {
    qox_assert(c->chkpt_state == QOX_CHKPT_WRITING);
    qox_trace(7, "chkpt_sn=%llu", static_cast<unsigned long long>(c->chkpt_sn));
    if (c->nospace_since_ms) {
        qox_log(0, "checkpoint %llu: space available again, blocks written after waiting %llu ms",
                static_cast<unsigned long long>(c->chkpt_sn),
                static_cast<unsigned long long>(get_abs_time_ms() - c->nospace_since_ms));
        c->nospace_since_ms = 0;
    }
    // Set before the call, because chkpoint_done asserts it. The log hears of the completed
    // checkpoint only after the files are synced; until then its older records are the durable
    // images.
    c->chkpt_state = QOX_CHKPT_LOG;
    qox_stor_log_chkpt_complete(c->log, chkpoint_done, c);
}

void chkpt_fsync_complete(qox_stor_clnt_ctx* ctx) {
    auto* c = static_cast<qox_stor_blk_cache*>(ctx->owner);
    if (ctx->error) return io_failed(c, ctx->error, "checkpoint sync of a storage file failed (checkpoint %llu), error %d", c->chkpt_sn);
    if (c->io_error) return;
    qox_assert(c->chkpt_io > 0);
    if (--c->chkpt_io == 0) chkpoint_complete(c);
}

void chkpoint_done(void* arg, int code) {
    auto* c = static_cast<qox_stor_blk_cache*>(arg);
    qox_assert(c->chkpt_state == QOX_CHKPT_LOG);
    if (code) {
        c->chkpt_state = QOX_CHKPT_IDLE;
        return io_failed(c, code, "completing checkpoint %llu in the log failed with error %d", c->chkpt_sn);
    }
    qox_trace(7, "chkpt_sn=%llu", static_cast<unsigned long long>(c->chkpt_sn));
    c->chkpt_state = QOX_CHKPT_IDLE;
    qox_sw_stat_add(&c->chkpt_dur, now_us() - c->chkpt_start_us);
    // With dirty blocks around, the request stays set and commit_dirty starts the checkpoint after
    // logging them.
    if (c->chkpt_requested && c->ndirty == 0) chkpoint_start(c);
    if (c->chkpt_state == QOX_CHKPT_IDLE) {
        // There is no counter of clean blocks, so it is derived. With 100 blocks, 2 unread, 8
        // dirty and 10 modified, 80 are clean and up to 40 are evicted. Referenced blocks are in
        // the 80 but cannot go, so fewer may be freed. The cast makes a miscount show up as a
        // negative number.
        int64_t clean = int64_t(c->nblocks) - c->nunread - c->ndirty - c->nmodified;
        qox_assert(clean >= 0);
        int64_t n = clean / 2;
        int freed = evict(c, n);
        qox_trace(7, "%lld - %d blocks evicted", static_cast<long long>(n), freed);
    }
    wake_idle(c);
}

}  // namespace

void qox_stor_blk_cache_set_io_errors_fatal(int on) { g_io_errors_fatal.store(on, std::memory_order_relaxed); }

const char* qox_stor_blk_state_name(uint32_t state) {
    return state < QOX_ARRAY_SIZE(k_state_names) ? k_state_names[state] : "?";
}

// Sets up an empty cache without a log. Blocks can be read and changed already, but a commit needs
// the log that qox_stor_blk_cache_start sets.
void qox_stor_blk_cache_init(qox_stor_blk_cache* c, qox_stor_callbacks* cb) {
    memset(static_cast<void*>(c), 0, sizeof(*c));
    c->cb = cb;
    c->blocks = QOX_RB_ROOT;
    c->ops.get = blk_cache_get;
    c->ops.dirty = blk_cache_dirty;
    c->ops.release = blk_cache_release;
    c->ops.free = nullptr;
    qox_list_init(&c->idle_waiters);
    qox_list_init(&c->clean);
    qox_list_init(&c->dirty);
    qox_list_init(&c->modified);
    qox_list_init(&c->chkpt);
    qox_list_init(&c->chkpt_nospace);
    qox_list_init(&c->cq.waiters);
    // With durable_sn at 0, the first commit is 1, and a context whose dirty_sn is 0 counts as
    // already durable.
    c->cq.open_sn = 1;
    qox_sw_stat_init(&c->read_lat);
    qox_sw_stat_init(&c->chkpt_write_lat);
    qox_sw_stat_init(&c->chkpt_dur);
}

// True when a checkpoint could help the budget: modified blocks cannot be evicted until one has
// made them clean.
bool qox_stor_blk_cache_wants_chkpt(const qox_stor_blk_cache* c) {
    return c->mem_budget && c->mem_bytes > c->mem_budget && c->nmodified > 0;
}

void qox_stor_blk_cache_set_budget(qox_stor_blk_cache* c, uint64_t bytes) {
    c->mem_budget = bytes;
    check_budget(c);
}

// Applies one log record at open. It returns 0 if the record was applied or skipped, -ENOSPC for a
// full disk and -1 otherwise. Images go straight to the files and past the tree, so a block
// already cached would not show them.
int qox_stor_blk_cache_replay(qox_stor_blk_cache* c, const uint8_t* rec, uint32_t len) {
    if (len < LOG_REC_HEAD || qox_get_le16(rec + LOG_REC_RESERVED_OFF) != 0 ||
        qox_get_le32(rec + LOG_REC_LEN_OFF) != len - LOG_REC_HEAD) {
        qox_log(7, "malformed log record of %u bytes", len);
        return -1;
    }
    uint16_t type = qox_get_le16(rec + LOG_REC_TYPE_OFF);
    if (type == REC_BLK) {
        if (len < LOG_BLK_DATA_OFF) return qox_log(7, "short block record"), -1;
        uint64_t id = qox_get_le64(rec + LOG_BLK_ID_OFF);
        uint64_t gen = qox_get_le64(rec + LOG_BLK_GEN_OFF);
        uint32_t dlen = qox_get_le32(rec + LOG_BLK_DATA_LEN_OFF);
        qox_trace(8, "REC_BLK #%llx, gen=%llu, ver=%llu", static_cast<unsigned long long>(id),
                  static_cast<unsigned long long>(gen), static_cast<unsigned long long>(qox_get_le64(rec + LOG_BLK_VERSION_OFF)));
        // Zero means no generation is known yet, and the first record sets it. After that only a
        // checkpoint record may raise it: at generation 5 a block record of 5 is written, one of 4
        // is skipped, and one of 6 is an error until checkpoint 6 has been seen.
        if (gen > c->chkpt_sn) {
            if (c->chkpt_sn != 0) return qox_log(7, "block record of generation %llu after %llu", static_cast<unsigned long long>(gen), static_cast<unsigned long long>(c->chkpt_sn)), -1;
            c->chkpt_sn = gen;
        } else if (gen < c->chkpt_sn) {
            qox_trace(8, "ignored, curr gen=%llu", static_cast<unsigned long long>(c->chkpt_sn));
            return 0;
        }
        if (dlen != len - LOG_BLK_DATA_OFF || id == QOX_STOR_BLK_NONE) return qox_log(7, "malformed block record"), -1;
        qox_stor_file* f = c->cb->get_file(c->cb, id);
        // Unlike in blk_cache_get this is no bug but bad input, so the replay fails and the
        // process goes on.
        if (!f) return qox_log(7, "block record #%llx of no file", static_cast<unsigned long long>(id)), -1;
        ssize_t n = qox_sync_nwrite(f->fd, rec + LOG_BLK_DATA_OFF, dlen, static_cast<off_t>(qox_stor_blk_off(id)));
        if (n != static_cast<ssize_t>(dlen)) {
            int e = n < 0 ? static_cast<int>(-n) : EIO;
            qox_log(7, "block write failed with code %d (%s)", e, qox_strerror(e));
            // A full disk is told apart: the open waits for space and replays again.
            return e == ENOSPC || e == EDQUOT ? -ENOSPC : -1;
        }
        return 0;
    }
    if (type == REC_CHKPT) {
        if (len != LOG_CHKPT_REC_SIZE) return qox_log(7, "malformed checkpoint record"), -1;
        uint64_t gen = qox_get_le64(rec + LOG_CHKPT_GEN_OFF);
        qox_trace(7, "REC_CHKPT gen=%llu", static_cast<unsigned long long>(gen));
        if (gen > c->chkpt_sn) {
            // Generations must follow each other without a gap: after 5 only 6 moves on, 7 is
            // refused, and 5 or less is ignored.
            if (c->chkpt_sn != 0 && c->chkpt_sn + 1 != gen)
                return qox_log(7, "checkpoint %llu after %llu", static_cast<unsigned long long>(gen), static_cast<unsigned long long>(c->chkpt_sn)), -1;
            c->chkpt_sn = gen;
        } else {
            qox_trace(8, "ignored, curr gen=%llu", static_cast<unsigned long long>(c->chkpt_sn));
        }
        return 0;
    }
    qox_log(7, "log record of type %u", type);
    return -1;
}

int qox_stor_blk_cache_start(qox_stor_blk_cache* c, qox_stor_log* log, uint64_t last_chkpt_sn) {
    qox_trace(7, "last_chkpt_sn=%llu (was %llu)", static_cast<unsigned long long>(last_chkpt_sn),
              static_cast<unsigned long long>(c->chkpt_sn));
    // The log may be one checkpoint ahead of what was replayed, but no more: after generation 5, 6
    // is accepted and 7 is refused. If nothing was replayed, any number will do.
    if (c->chkpt_sn != 0 && c->chkpt_sn + 1 < last_chkpt_sn) return -1;
    c->chkpt_sn = last_chkpt_sn;
    c->log = log;
    return 0;
}

// After a failed write or sync (only when those are not fatal) nothing is
// committed any more.
int commit_refused(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx) {
    qox_stor_clnt_data_ignore_dirty(ctx);
    qox_stor_clnt_set_err(ctx, c->io_error);
    return QOX_STOR_FAILED;
}

// Returns 0 if the context's changes are durable, QOX_STOR_WAITING if it was queued, or
// QOX_STOR_FAILED. With durable_sn 4 and open_sn 6, a dirty_sn of 4 is done, 5 waits for the
// commit in flight, and 6 asks for the open one to be written.
int qox_stor_blk_cache_commit(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx) {
    if (c->io_error) return commit_refused(c, ctx);
    qox_stor_clnt_data_committing(ctx);
    qox_assert(ctx->dirty_sn <= c->cq.open_sn);
    if (ctx->dirty_sn <= c->cq.durable_sn) {
        qox_trace(8, "%p, sn=%llu already committed", static_cast<void*>(ctx), static_cast<unsigned long long>(ctx->dirty_sn));
        qox_stor_clnt_data_committed(ctx);
        return 0;
    }
    // Queued before the commit is started, so the context is already waiting when its records come
    // back.
    qox_stor_clnt_queue_sn(ctx, &c->cq.waiters, ctx->dirty_sn);
    if (ctx->dirty_sn < c->cq.open_sn) {
        qox_trace(8, "%p, sn=%llu already committing", static_cast<void*>(ctx), static_cast<unsigned long long>(ctx->dirty_sn));
        qox_assert(c->recs_in_flight > 0);
    } else {
        qox_assert(c->ndirty > 0);
        qox_stor_blk_cache_commit_dirty(c);
    }
    return QOX_STOR_WAITING;
}

// Waits like qox_stor_blk_cache_commit but starts nothing: changes in the open commit become
// durable only when some other call has the dirty blocks written.
int qox_stor_blk_cache_commit_async(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx) {
    if (c->io_error) return commit_refused(c, ctx);
    qox_stor_clnt_data_committing(ctx);
    qox_assert(ctx->dirty_sn <= c->cq.open_sn);
    if (ctx->dirty_sn <= c->cq.durable_sn) {
        qox_stor_clnt_data_committed(ctx);
        return 0;
    }
    return qox_stor_clnt_queue_sn(ctx, &c->cq.waiters, ctx->dirty_sn);
}

// Writes the open commit now or, if a marker or another commit is in the log, leaves a request
// that chk_commit_pending serves later. Changes made until then join the same commit, so many
// contexts share one round of log writes.
void qox_stor_blk_cache_commit_dirty(qox_stor_blk_cache* c) {
    if (c->ndirty == 0 || c->io_error) return;
    if (c->chkpt_state == QOX_CHKPT_MARKER) {
        qox_trace(8, "checkpoint settling");
        c->commit_requested = 1;
    } else if (c->recs_in_flight) {
        qox_trace(8, "now committing");
        c->commit_requested = 1;
    } else {
        commit_dirty(c);
    }
}

int qox_stor_blk_cache_commits_wait(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx) {
    if (c->recs_in_flight == 0) return 0;
    // The newest commit handed to the log: with open_sn 8 the wait is for 7. Changes in the open
    // commit are not waited for.
    uint64_t sn = c->cq.open_sn - 1;
    qox_assert(sn > c->cq.durable_sn);
    return qox_stor_clnt_queue_sn(ctx, &c->cq.waiters, sn);
}

void qox_stor_blk_cache_chkpoint(qox_stor_blk_cache* c) {
    if (c->io_error) return;
    // The request does not write the dirty blocks itself. The checkpoint begins at the end of the
    // next commit_dirty.
    if (c->ndirty) {
        qox_trace(7, "%u dirty nodes, postponed", c->ndirty);
        c->chkpt_requested = 1;
    } else if (c->chkpt_state != QOX_CHKPT_IDLE) {
        qox_trace(7, "in progress, postponed");
        c->chkpt_requested = 1;
    } else {
        chkpoint_start(c);
    }
}

// Returns 0 at once when the cache is idle; otherwise the context sleeps until wake_idle or until
// an I/O error ends the wait.
int qox_stor_blk_cache_idle_wait(qox_stor_blk_cache* c, qox_stor_clnt_ctx* ctx) {
    if (c->chkpt_state == QOX_CHKPT_IDLE && c->recs_in_flight == 0) return 0;
    return qox_stor_clnt_queue(ctx, &c->idle_waiters);
}

// Frees the blocks whatever their state or reference count, so no reads or writes may be in flight
// and nobody may use a block afterwards.
void qox_stor_blk_cache_fini(qox_stor_blk_cache* c) {
    qox_trace(7, "%u blocks, %u committing", c->nblocks, c->recs_in_flight);
    // Stopped before anything is freed, because its handler walks the held blocks.
    if (c->space_timer_set) del_timer_sync(&c->space_timer);
    c->space_timer_set = 0;
    qox_list_init(&c->chkpt_nospace);
    while (rb_node* n = rb_first(&c->blocks)) {
        qox_stor_blk* b = blk_of_tree(n);
        // Taken out directly instead of through set_state, which would refuse to release a dirty
        // or modified block. That is why the counters and list heads are reset by hand below.
        rb_delete(n, &c->blocks);
        free_blk(c, b);
    }
    c->nblocks = c->nunread = c->ndirty = c->nmodified = 0;
    qox_list_init(&c->clean);
    qox_list_init(&c->dirty);
    qox_list_init(&c->modified);
    qox_list_init(&c->chkpt);
}
