// The garbage collector of dropped names and objects (see qox_quarn/gc.h).
#include "qox_quarn/gc.h"

#include <cstring>
#include <string>
#include <vector>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/util.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

// Works off an index of dropped objects, whose entries ask either to delete an object or to check
// whether a name still holds it. Requests add entries; a timer walks the index in passes, picks
// the entries that are due and sends one message for each, and the reply decides whether the entry
// is deleted or left for a later pass. A pass takes scan_state from 0 (idle) to 2 (walking) to 1
// (walk over, entries still in flight) and back to 0. Entries being worked on sit in
// in_flight_tree, where requests for the same id can queue. After fini, late completions leave the
// index alone.
struct qox_stor_gc_ctx {
    rb_node node;                   // in-flight tree
    qox_stor_gc* gc;
    uint8_t id[QOX_STOR_GC_ID_SIZE];
    uint32_t op;
    qox_stor_obj_loc loc;
    std::string name;
    uint16_t prefix_len;
    qox_stor_clnt_ctx cctx;         // deletes the entry; wakeup: gc_delete_restart
    // Set at submission and null again once gc_msg_resp has freed the message, so it is null while
    // a deletion or a local request runs.
    qox_msg* msg;
    qox_list waiters;               // requests waiting for this entry
    // Kept in the context because the factory reads it after the message has been freed.
    // gc_init_context fills it for every operation except gc_obj_del.
    uint8_t image[QOX_GC_OBJ_MSG_SIZE];
};

namespace {

// Two seeds give each object two bit positions in the hot filter; qox_stor_gc_hot_item and
// qox_stor_gc_is_hot_item must use the same pair.
constexpr uint32_t kSeed1 = 0x61c88646u;
constexpr uint32_t kSeed2 = 0x9e3779b9u;

// An entry taken from a leaf, submitted once the walk let go of the leaf.
struct gc_pick {
    uint8_t id[QOX_STOR_GC_ID_SIZE];
    uint32_t op;
    qox_stor_obj_loc loc;
    std::string name;
    uint16_t prefix_len;
};
using gc_batch = std::vector<gc_pick>;

// The batch is created by init and deleted by fini. The scan timer reuses the one vector, so it
// must be empty before each step of the walk.
gc_batch* batch_of(qox_stor_gc* gc) { return static_cast<gc_batch*>(gc->batch); }

// Microseconds, to compare with get_abs_time_us: a period of 5 ms gives 5000.
uint64_t age_us() { return qox_period_ms(QOX_GC_AGE_MS) * 1000; }

const char* op_name(uint32_t op) {
    switch (op) {
    case QOX_GC_NONE: return "gc_none";
    case QOX_GC_OBJ_DEL: return "gc_obj_del";
    case QOX_GC_OBJ_REF: return "gc_obj_ref";
    case QOX_GC_NAME_REF: return "gc_name_ref";
    case QOX_GC_NAME_VALIDATE: return "gc_name_validate";
    default: return "gc_unknown";
    }
}

unsigned long long w0(const uint8_t* id) { return qox_get_le64(id); }
unsigned long long w1(const uint8_t* id) { return qox_get_le64(id + 8); }
unsigned long long oid_last(const uint8_t* oid) { return qox_get_le64(oid + 56); }

// Byte order by memcmp, over the whole id. Search and insert share it, so a result of 0 on insert
// means that the id is already in flight.
int id_cmp(const void* key, const rb_node* n) {
    return memcmp(key, rb_entry_const(n, qox_stor_gc_ctx, node)->id, QOX_STOR_GC_ID_SIZE);
}

qox_stor_gc_ctx* find_in_flight(qox_stor_gc* gc, const uint8_t* id) {
    rb_node* n = qox_rb_search(&gc->in_flight_tree, id, id_cmp);
    return n ? rb_entry(n, qox_stor_gc_ctx, node) : nullptr;
}

// The index holds nothing: its root is an empty leaf.
bool index_empty(const qox_stor_gc* gc) {
    // Read straight from the root block, without a client context, so this check never has to
    // wait. The used count is taken as signed, and zero or less counts as empty.
    const uint8_t* root = gc->index->root->data;
    auto used = static_cast<int16_t>(qox_get_le16(root + BT_NODE_USED_OFF));
    return qox_get_le16(root + BT_NODE_LEVEL_OFF) == 0 && used <= 0;
}

void gc_scan_timer(qox_timer* t);
void gc_proc_complete(qox_stor_gc* gc);
void gc_complete_entry(qox_stor_gc_ctx* ctx);
void gc_orphan_done(qox_stor_gc_ctx* ctx);

// Rearms itself on each run, so it goes on until fini deletes the timer.
void gc_hot_timer(qox_timer* t) {
    auto* gc = static_cast<qox_stor_gc*>(t->data);
    qox_bhash_ageing_cleanup(&gc->hot);
    mod_timer(&gc->hot_timer, qox_period_ms(QOX_GC_AGE_MS));
}

// Wakeup of both the sync and the walk context. It only arms the timer, so the scan runs from
// gc_scan_timer and not inside the waker's call; the stopped check keeps it from arming a timer
// that fini has deleted.
void gc_scan_restart(qox_stor_clnt_ctx* ctx) {
    auto* gc = static_cast<qox_stor_gc*>(ctx->owner);
    if (gc->stopped) return;
    mod_timer(&gc->scan_timer, 0);
}

// ---- entries in flight ---------------------------------------------------------------

void gc_delete_entry(qox_stor_gc_ctx* ctx);

void gc_delete_restart(qox_stor_clnt_ctx* c) {
    gc_delete_entry(qox_container_of(c, qox_stor_gc_ctx, cctx));
}

// Delete the entry from the index; it becomes durable with the daemon's
// next commit of dirty blocks.
void gc_delete_entry(qox_stor_gc_ctx* ctx) {
    qox_stor_gc* gc = ctx->gc;
    if (gc->stopped) {
        gc_orphan_done(ctx);
        return;
    }
    // This function runs again from the top after a wait (gc_delete_restart), so the status is put
    // back to running before each try.
    ctx->cctx.status = QOX_STOR_RUNNING;
    int r = qox_btree_delete_vkey(gc->index, &ctx->cctx, ctx->id, QOX_STOR_GC_ID_SIZE);
    if (r == QOX_STOR_WAITING) return;
    // An entry that is already gone counts as deleted. Another error is logged and the context
    // still completes, which frees it and wakes its waiters.
    if (r == QOX_STOR_FAILED && ctx->cctx.error != QOX_ERR_NOT_FOUND)
        qox_log(1, "GC entry [%llx:%llx] not deleted: error %d", w0(ctx->id), w1(ctx->id), ctx->cctx.error);
    // The collector does not wait for the deletion to be durable. If a crash loses it, the entry
    // is found again and its message is sent again; for gc_obj_del a reply of QOX_ERR_NOT_FOUND
    // then ends it too.
    qox_stor_clnt_data_ignore_dirty(&ctx->cctx);
    gc_complete_entry(ctx);
}

// After the collector stopped: the entry stays in the index for the next
// run; only its memory goes.
void gc_orphan_done(qox_stor_gc_ctx* ctx) {
    // The collector's memory must outlive its last entry in flight: this runs after fini and still
    // uses in_flight_tree and in_flight.
    qox_stor_gc* gc = ctx->gc;
    rb_delete(&ctx->node, &gc->in_flight_tree);
    gc->in_flight--;
    qox_list waiters;
    qox_list_init(&waiters);
    // The waiters move to a local list because their list head is inside ctx, which is deleted
    // before they are woken.
    qox_list_splice_tail(&ctx->waiters, &waiters);
    qox_stor_clnt_release_blks(&ctx->cctx);
    qox_stor_clnt_data_ignore_dirty(&ctx->cctx);
    delete ctx;
    qox_stor_clnt_wakeup(&waiters, QOX_ERR_TRY_LATER);
}

void gc_complete_entry(qox_stor_gc_ctx* ctx) {
    qox_stor_gc* gc = ctx->gc;
    if (gc->stopped) {
        gc_orphan_done(ctx);
        return;
    }
    // Entries complete only within a pass: scan_state is 2 while the walk goes on and 1 once it
    // has ended.
    qox_assert(gc->in_flight > 0 && gc->scan_state != 0);
    // Out of the tree first: a woken request that prepares this id again
    // must not find it in flight.
    rb_delete(&ctx->node, &gc->in_flight_tree);
    gc->in_flight--;
    qox_list waiters;
    qox_list_init(&waiters);
    qox_list_splice_tail(&ctx->waiters, &waiters);
    qox_stor_clnt_release_blks(&ctx->cctx);
    delete ctx;
    qox_stor_clnt_wakeup(&waiters, 0);
    // With scan_state 2 the walk may still submit more, so a count of 0 ends the pass only in
    // state 1. In state 2 gc_walk_stopped makes the same check later.
    if (gc->in_flight == 0 && gc->scan_state == 1) gc_proc_complete(gc);
}

void gc_local_done(qox_stor_req* req) {
    auto* ctx = static_cast<qox_stor_gc_ctx*>(req->hook_data);
    // The local request's result: QOX_ERR_NOT_FOUND means there is nothing left to drop, so the
    // entry goes. After any other result, success included, this function leaves the index as it
    // is and only ends the work on the entry.
    if (req->err == QOX_ERR_NOT_FOUND)
        gc_delete_entry(ctx);
    else
        gc_complete_entry(ctx);
}

void gc_msg_resp(qox_msg* m) {
    auto* ctx = static_cast<qox_stor_gc_ctx*>(m->priv[0]);
    qox_assert(ctx->msg == m);
    qox_stor_gc* gc = ctx->gc;
    // The error is taken out before the message is freed. From here on only ctx holds the entry's
    // state.
    uint32_t err = qox_stor_check_response(m);
    qox_free_msg(m);
    ctx->msg = nullptr;
    if (gc->stopped) {
        gc_orphan_done(ctx);
        return;
    }
    // Success ends either kind of entry: the object was unreferenced, or the name check passed and
    // the entry is no longer needed.
    if (err == 0) {
        gc_delete_entry(ctx);
        return;
    }
    if (err == QOX_ERR_NOT_FOUND) {
        qox_trace(7, "%s [%llx:%llx], err=%u", op_name(ctx->op), w0(ctx->id), w1(ctx->id), err);
        // For a deletion, an object that is not there is the wanted state, so the entry goes as it
        // does on success.
        if (ctx->op == QOX_GC_OBJ_DEL) {
            gc_delete_entry(ctx);
            return;
        }
        auto* oid = reinterpret_cast<const qox_stor_obj_id*>(qox_stor_obj_loc_id(&ctx->loc));
        // For a name entry, not found means the name does not hold the object, so a local request
        // drops the reference. The hot test is repeated because the object may have been used
        // since the walk picked the entry. If it is hot, or the factory returns null, the entry
        // stays in the index for a later pass.
        qox_stor_req* req = qox_stor_gc_is_hot_item(gc, oid) ? nullptr : gc->factory(gc, ctx->image);
        if (!req) {
            gc_complete_entry(ctx);
            return;
        }
        // The hook is how the entry gets its completion back, so the request must come from the
        // factory with both hook fields unset.
        qox_assert(!req->complete_hook && !req->hook_data);
        req->complete_hook = gc_local_done;
        req->hook_data = ctx;
        qox_stor_req_process(req);
        return;
    }
    // Other errors change nothing in the index; a later walk meets the entry again and retries it.
    qox_trace(7, "%s [%llx:%llx], err=%u", op_name(ctx->op), w0(ctx->id), w1(ctx->id), err);
    gc_complete_entry(ctx);
}

// Build the entry's message (and, for gc_obj_ref, the local request's image).
qox_msg* gc_init_context(qox_stor_gc* gc, qox_stor_gc_ctx* ctx) {
    const uint8_t* oid = qox_stor_obj_loc_id(&ctx->loc);
    if (ctx->op == QOX_GC_OBJ_DEL) {
        // Deletions are routed by object id, name checks by the name itself.
        uint64_t dest = qox_stor_obj_svc_id(gc->fw, reinterpret_cast<const qox_stor_obj_id*>(oid));
        qox_msg* m = qox_stor_alloc_msg(gc->fw, dest, QOX_STOR_OBJ_REQ, QOX_GC_OBJ_MSG_SIZE);
        memcpy(m->data + QOX_GC_OBJ_OFF_LOC, ctx->loc.b, QOX_STOR_OBJ_LOC_SIZE);
        qox_put_le32(m->data + QOX_GC_OBJ_OFF_OP, QOX_GC_OBJ_OP_UNREF);
        qox_put_le32(m->data + QOX_GC_OBJ_OFF_FLAGS, QOX_GC_OBJ_DEL_FLAGS);
        memcpy(m->data + QOX_GC_OBJ_OFF_GC_ID, ctx->id, QOX_STOR_GC_ID_SIZE);
        qox_trace(7, "%s [%llx:%llx] -> OS#%llx {%llx} op=%#x fl=%#x", op_name(ctx->op), w0(ctx->id), w1(ctx->id),
                  static_cast<unsigned long long>(dest), oid_last(oid), QOX_GC_OBJ_OP_UNREF, QOX_GC_OBJ_DEL_FLAGS);
        return m;
    }
    auto n = static_cast<uint32_t>(ctx->name.size());
    // The same name is described twice because the offset counts from a different base: from the
    // start of the message in d, and from the name's own first byte in dn, which is used for
    // routing.
    qox_stor_name_desc d{static_cast<uint16_t>(n), ctx->prefix_len, QOX_GC_NAME_MSG_HEAD};
    const auto* name = reinterpret_cast<const uint8_t*>(ctx->name.data());
    qox_stor_name_desc dn{d.len, d.prefix_len, 0};
    uint64_t dest = qox_stor_name_svc_id(gc->fw, name, &dn);
    qox_msg* m = qox_stor_alloc_msg(gc->fw, dest, QOX_STOR_NAME_REQ, QOX_GC_NAME_MSG_HEAD + n);
    qox_put_le32(m->data + QOX_GC_NAME_OFF_OP, QOX_GC_NAME_OP_VALIDATE);
    qox_put_le32(m->data + QOX_GC_NAME_OFF_FLAGS, QOX_GC_NAME_FLAGS);
    qox_stor_name_desc_encode(&d, m->data + QOX_GC_NAME_OFF_DESC);
    memcpy(m->data + QOX_GC_NAME_OFF_LOC, ctx->loc.b, QOX_STOR_OBJ_LOC_SIZE);
    if (n) memcpy(m->data + QOX_GC_NAME_MSG_HEAD, name, n);
    // The local request that drops the object's reference when no name holds it.
    memset(ctx->image, 0, sizeof(ctx->image));
    qox_stor_hdr_init(ctx->image, QOX_GC_OBJ_MSG_SIZE, QOX_STOR_OBJ_REQ, gc->fw->id);
    memcpy(ctx->image + QOX_GC_OBJ_OFF_LOC, ctx->loc.b, QOX_STOR_OBJ_LOC_SIZE);
    qox_put_le32(ctx->image + QOX_GC_OBJ_OFF_OP, QOX_GC_OBJ_OP_UNREF);
    qox_put_le32(ctx->image + QOX_GC_OBJ_OFF_FLAGS, QOX_GC_OBJ_LOCAL_FLAGS);
    memcpy(ctx->image + QOX_GC_OBJ_OFF_GC_ID, ctx->id, QOX_STOR_GC_ID_SIZE);
    qox_trace(7, "%s [%llx:%llx] -> NS#%llx, op=%#x, fl=%#x", op_name(ctx->op), w0(ctx->id), w1(ctx->id),
              static_cast<unsigned long long>(dest), QOX_GC_NAME_OP_VALIDATE, QOX_GC_NAME_FLAGS);
    return m;
}

void gc_submit_entry(qox_stor_gc* gc, gc_pick& p) {
    auto* ctx = new qox_stor_gc_ctx{};
    ctx->gc = gc;
    memcpy(ctx->id, p.id, sizeof(ctx->id));
    ctx->op = p.op;
    ctx->loc = p.loc;
    ctx->name = std::move(p.name);
    ctx->prefix_len = p.prefix_len;
    qox_stor_clnt_init(&ctx->cctx);
    ctx->cctx.wakeup = gc_delete_restart;
    qox_list_init(&ctx->waiters);
    // The walk skips ids that are in flight, so a duplicate here means the tree and the walk
    // disagree, and the process stops.
    if (qox_rb_insert(&gc->in_flight_tree, &ctx->node, ctx->id, id_cmp))
        qox_bug("GC entry [%llx:%llx] in flight twice", w0(ctx->id), w1(ctx->id));
    gc->in_flight++;
    qox_msg* m = gc_init_context(gc, ctx);
    ctx->msg = m;
    // Context, callback and ctx->msg are all set before the submit, since gc_msg_resp relies on
    // them and asserts that ctx->msg is its message.
    m->priv[0] = ctx;
    m->complete = gc_msg_resp;
    qox_stor_submit(m);
}

// ---- the walk ------------------------------------------------------------------------

// One record of the index (called by the walk while it holds the leaf): an
// entry due for work is picked; submission waits until the leaf is let go.
void gc_proc_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void* arg) {
    auto* gc = static_cast<qox_stor_gc*>(arg);
    uint8_t key[QOX_STOR_GC_ID_SIZE];
    // The tree hands over a key as a shared prefix and the rest. With a 16-byte id, a prefix of 6
    // and a rest of 10 are joined to 16; a prefix of 20 is copied only up to 16, and its klen of
    // 20 is rejected below.
    int klen = plen + slen;
    if (klen > 0) {
        int from_prefix = plen < int{QOX_STOR_GC_ID_SIZE} ? plen : int{QOX_STOR_GC_ID_SIZE};
        if (from_prefix > 0) memcpy(key, prefix, from_prefix);
        int rest = int{QOX_STOR_GC_ID_SIZE} - from_prefix;
        if (rest > slen) rest = slen;
        if (rest > 0) memcpy(key + from_prefix, skey, rest);
    }
    // The cursor moves past every record, a damaged one too.
    if (klen == int{QOX_STOR_GC_ID_SIZE}) {
        memcpy(gc->cursor, key, sizeof(key));
        gc->cursor_valid = 1;
    }
    uint32_t vlen = qox_btree_vrec_len(rec);
    const uint8_t* v = qox_btree_vrec_val(rec);
    // A value shorter than the head is not read at all: operation and name descriptor stay zero,
    // and the length test below rejects it.
    uint32_t op = vlen >= QOX_GC_ENTRY_HEAD ? qox_get_le32(v + QOX_GC_ENTRY_OFF_OP) : 0;
    qox_stor_name_desc d{};
    if (vlen >= QOX_GC_ENTRY_HEAD) qox_stor_name_desc_decode(v + QOX_GC_ENTRY_OFF_NAME_DESC, &d);
    // Without a name the offset must be 0. With one, the name must start right after the head, fit
    // within the value, and be at least as long as its prefix.
    bool name_ok = d.len == 0 ? d.off == 0
                              : d.off == QOX_GC_ENTRY_HEAD && uint32_t{d.len} + QOX_GC_ENTRY_HEAD <= vlen &&
                                    d.prefix_len <= d.len;
    if (klen != int{QOX_STOR_GC_ID_SIZE} || vlen < QOX_GC_ENTRY_HEAD || !name_ok ||
        (op != QOX_GC_OBJ_DEL && op != QOX_GC_OBJ_REF) || (op == QOX_GC_OBJ_REF && d.len == 0)) {
        // Damaged entries are counted and left in the index, so each walk that passes over one
        // counts and logs it again.
        gc->damaged++;
        qox_log(1, "GC entry skipped: key of %d bytes, value of %u bytes, operation %u, name %u at %u", klen, vlen,
                op, d.len, d.off);
        return;
    }
    // Already being worked on, possibly since before the walk waited; picking it again would trip
    // the duplicate check in gc_submit_entry.
    if (find_in_flight(gc, key)) return;
    qox_stor_obj_loc loc;
    memcpy(loc.b, v + QOX_GC_ENTRY_OFF_LOC, sizeof(loc.b));
    if (op != QOX_GC_OBJ_DEL) {
        uint64_t epoch = qox_get_le64(v + QOX_GC_ENTRY_OFF_EPOCH);
        // The stored arrival time is used only if the entry comes from the epoch of this pass;
        // otherwise its age counts from the collector's start. With an age of 10 s, an entry of
        // this epoch that arrived at 5 s is due from 15 s. gc_obj_del entries skip this test and
        // are due at once.
        uint64_t base = epoch == gc->scan_epoch ? qox_get_le64(v + QOX_GC_ENTRY_OFF_ARRIVAL) : gc->start_us;
        auto* oid = reinterpret_cast<const qox_stor_obj_id*>(qox_stor_obj_loc_id(&loc));
        if (gc->scan_time_us < base + age_us() || qox_stor_gc_is_hot_item(gc, oid)) {
            // Adds up over the passes that make up one walk of the index; gc_proc_start clears it
            // only when a walk begins at the front.
            gc->waiting++;
            return;
        }
    }
    gc_pick p;
    memcpy(p.id, key, sizeof(p.id));
    p.op = op;
    p.loc = loc;
    p.name.assign(reinterpret_cast<const char*>(v + d.off), d.len);
    p.prefix_len = d.prefix_len;
    batch_of(gc)->push_back(std::move(p));
}

void gc_proc_start(qox_stor_gc* gc) {
    qox_assert(gc->in_flight == 0);
    // A pass that stopped early, at the in-flight bound for example, leaves completed at 0, and
    // the next one goes on from the cursor. After a complete walk the next starts at the front.
    if (gc->completed) {
        gc->cursor_valid = 0;
        gc->completed = 0;
        gc->waiting = 0;
    }
    gc->scan_epoch = qox_stor_bts_epoch(gc->bts);
    // One time for the whole pass, so entries are judged alike however long the walk waits for
    // blocks.
    gc->scan_time_us = get_abs_time_us();
    gc->synced = 0;
    qox_stor_clnt_init(&gc->walk_ctx);
    gc->walk_ctx.wakeup = gc_scan_restart;
    gc->walk_ctx.owner = gc;
    gc->scan_state = 2;
}

// Everything added before this pass is durable before the pass acts on any
// of it: commit the dirty blocks and wait. 0 durable, 1 waiting, -1 failed.
int gc_sync(qox_stor_gc* gc) {
    qox_stor_blk_cache* c = &gc->bts->cache;
    // The newest commit that matters: the open one if blocks are dirty, else the one before it.
    // With open_sn 8 and durable_sn 7, no dirty blocks give 7, which is durable; dirty blocks give
    // 8, which has to be committed first.
    uint64_t sn = c->ndirty ? c->cq.open_sn : c->cq.open_sn - 1;
    if (sn <= c->cq.durable_sn) return 0;
    qox_stor_clnt_release_blks(&gc->sync_ctx);
    qox_stor_clnt_init(&gc->sync_ctx);
    gc->sync_ctx.wakeup = gc_scan_restart;
    gc->sync_ctx.owner = gc;
    qox_stor_clnt_data_dirty(&gc->sync_ctx, sn);
    int r = qox_stor_blk_cache_commit(c, &gc->sync_ctx);
    if (r == QOX_STOR_FAILED) return -1;
    return r == 0 ? 0 : 1;
}

void gc_walk_stopped(qox_stor_gc* gc) {
    qox_stor_clnt_release_blks(&gc->walk_ctx);
    // State 1 is set before the check, as gc_proc_complete asserts it. With nothing in flight no
    // completion will come to end the pass, so it ends here.
    gc->scan_state = 1;
    if (gc->in_flight == 0)
        gc_proc_complete(gc);
    else
        qox_trace(7, "%d request pending", static_cast<int>(gc->in_flight));
}

void gc_scan_timer(qox_timer* t) {
    auto* gc = static_cast<qox_stor_gc*>(t->data);
    // In state 1 the last completion ends the pass and arms the timer if it is needed.
    if (gc->stopped || gc->scan_state == 1) return;   // waiting for the entries in flight
    if (gc->scan_state == 0) gc_proc_start(gc);
    if (!gc->synced) {
        // A sync context woken with an error is failed; its next run tells.
        int r = gc->sync_ctx.status == QOX_STOR_FAILED ? -1 : gc_sync(gc);
        // Waiting for the commit; gc_scan_restart arms the timer, and this function then comes
        // back here with scan_state still 2 and asks gc_sync again.
        if (r == 1) return;
        if (r == -1) {
            qox_log(0, "Unexpected GC error %d (%s)", gc->sync_ctx.error, qox_stor_err_name(static_cast<uint32_t>(gc->sync_ctx.error)));
            // Clears the failed status; otherwise the next pass would take this old error for its
            // own.
            qox_stor_clnt_init(&gc->sync_ctx);
            gc_walk_stopped(gc);
            return;
        }
        gc->synced = 1;
    }
    gc_batch* batch = batch_of(gc);
    // The bound is tested between steps of the walk, not per entry, so the last batch can take the
    // count above it.
    while (gc->in_flight < QOX_GC_MAX_IN_FLIGHT) {
        batch->clear();
        gc->walk_ctx.status = QOX_STOR_RUNNING;
        int r = qox_btree_next_vkey(gc->index, &gc->walk_ctx, gc->cursor_valid ? gc->cursor : nullptr,
                                    gc->cursor_valid ? int{QOX_STOR_GC_ID_SIZE} : 0, gc->cursor_valid ? 1 : 0,
                                    &gc->cbs, 0);
        if (r == QOX_STOR_WAITING) {
            batch->clear();
            return;   // gc_scan_restart arms the timer
        }
        // The leaf's blocks are let go before anything is submitted.
        qox_stor_clnt_release_blks(&gc->walk_ctx);
        if (r == QOX_STOR_FAILED) {
            batch->clear();
            // Not found means that no record follows the cursor: the walk has reached the end of
            // the index.
            if (gc->walk_ctx.error == QOX_ERR_NOT_FOUND)
                gc->completed = 1;
            else
                qox_log(0, "Unexpected GC error %d (%s)", gc->walk_ctx.error, qox_stor_err_name(static_cast<uint32_t>(gc->walk_ctx.error)));
            break;
        }
        for (gc_pick& p : *batch) gc_submit_entry(gc, p);
        batch->clear();
    }
    gc_walk_stopped(gc);
}

void gc_proc_complete(qox_stor_gc* gc) {
    qox_assert(gc->scan_state == 1 && gc->in_flight == 0);
    qox_stor_clnt_release_blks(&gc->walk_ctx);
    gc->scan_state = 0;
    gc->passes++;
    if (index_empty(gc)) {
        qox_trace(7, "all entries processed");
        // An empty index arms no timer here; qox_stor_gc_add does so for the next entry. The
        // deletions did not wait for durability, so their dirty blocks are committed now.
        qox_stor_blk_cache_commit_dirty(&gc->bts->cache);
        return;
    }
    qox_trace(7, "scan %s, %u entries still waiting", gc->completed ? "completed" : "in progress", gc->waiting);
    // After a whole walk the next one waits a scan period. One cut short goes on at once from the
    // cursor.
    mod_timer(&gc->scan_timer, gc->completed ? qox_period_ms(QOX_GC_SCAN_MS) : 0);
}

}  // namespace

// ---- interface -----------------------------------------------------------------------

void qox_stor_gc_init(qox_stor_gc* gc, qox_stor_fw* fw, qox_stor_bts* bts, qox_btree* index,
                      qox_stor_gc_req_factory factory) {
    *gc = qox_stor_gc{};
    gc->fw = fw;
    gc->bts = bts;
    gc->index = index;
    gc->factory = factory;
    gc->start_us = get_abs_time_us();
    // The process ends if the filter cannot be allocated, so init has no failure to report.
    if (qox_bhash_ageing_init(&gc->hot, QOX_GC_BHASH_ORDER) != 0) qox_alloc_failed();
    gc->batch = new gc_batch();
    // Makes the first pass begin at the front of the index, with no cursor.
    gc->completed = 1;
    qox_stor_clnt_init(&gc->walk_ctx);
    qox_stor_clnt_init(&gc->sync_ctx);
    gc->cbs.skip = nullptr;
    gc->cbs.record = gc_proc_cb;
    gc->cbs.arg = gc;
    init_timer(&gc->hot_timer, fw->proc, gc_hot_timer, gc);
    init_timer(&gc->scan_timer, fw->proc, gc_scan_timer, gc);
    mod_timer(&gc->hot_timer, qox_period_ms(QOX_GC_AGE_MS));
    mod_timer(&gc->scan_timer, qox_period_ms(QOX_GC_SCAN_MS));
}

void qox_stor_gc_fini(qox_stor_gc* gc) {
    // A second call does nothing. The flag is set before the timers are deleted, so wakeups from
    // here on cannot arm them again.
    if (gc->stopped) return;
    gc->stopped = 1;
    del_timer_sync(&gc->hot_timer);
    del_timer_sync(&gc->scan_timer);
    qox_stor_clnt_release_blks(&gc->walk_ctx);
    qox_stor_clnt_release_blks(&gc->sync_ctx);
    qox_bhash_ageing_fini(&gc->hot);
    delete batch_of(gc);
    gc->batch = nullptr;
    if (gc->in_flight) qox_trace(7, "%u entries still in flight", gc->in_flight);
    // Requests waiting for an entry in flight are not kept waiting for it.
    qox_list waiters;
    qox_list_init(&waiters);
    // The contexts stay in the tree: each is freed by its own completion through gc_orphan_done.
    // Their waiter lists are emptied here, and woken only after the loop.
    for (rb_node* n = rb_first(&gc->in_flight_tree); n; n = rb_next(n)) {
        qox_stor_gc_ctx* ctx = rb_entry(n, qox_stor_gc_ctx, node);
        qox_list_splice_tail(&ctx->waiters, &waiters);
        qox_list_init(&ctx->waiters);
    }
    qox_stor_clnt_wakeup(&waiters, QOX_ERR_TRY_LATER);
}

void qox_stor_gc_id_from_digest(const uint8_t digest[16], uint8_t id[QOX_STOR_GC_ID_SIZE]) {
    memcpy(id, digest, QOX_STOR_GC_ID_SIZE);
    static constexpr uint8_t zero[QOX_STOR_GC_ID_SIZE] = {};
    // An all-zero id is never produced: such a digest becomes an id whose byte 8 is 1.
    if (memcmp(id, zero, sizeof(zero)) == 0) qox_put_le64(id + 8, 1);
}

void qox_stor_gc_make_id(const qox_stor_obj_loc* loc, uint8_t id[QOX_STOR_GC_ID_SIZE]) {
    uint8_t digest[16];
    // The id depends only on the location, so adding the same location twice leads to the same
    // entry.
    qox_md5(loc->b, sizeof(loc->b), digest);
    qox_stor_gc_id_from_digest(digest, id);
}

int qox_stor_gc_prepare(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id) {
    // An id in flight may be about to leave the index, so the request queues on that entry and is
    // woken when it is done, or by fini with QOX_ERR_TRY_LATER.
    if (qox_stor_gc_ctx* ctx = find_in_flight(gc, id)) {
        qox_trace(7, "[%llx:%llx] pending", w0(id), w1(id));
        return qox_stor_clnt_queue(&req->ctx, &ctx->waiters);
    }
    uint8_t* rec = qox_btree_lookup_vkey(gc->index, &req->ctx, id, QOX_STOR_GC_ID_SIZE);
    if (rec) {
        qox_stor_req_set_err_(req, QOX_ERR_EXISTS, __FILE__, __LINE__);
        return -1;
    }
    if (req->ctx.status == QOX_STOR_WAITING) return 1;
    if (req->ctx.error == QOX_ERR_NOT_FOUND) {
        // The lookup that found nothing left the context failed; it has to be running again before
        // the caller's next step. 0 tells the caller the id is free, 1 that the request waits, -1
        // that its error is set.
        qox_stor_clnt_set_running(&req->ctx);
        return 0;
    }
    qox_stor_req_set_err_(req, static_cast<uint32_t>(req->ctx.error), __FILE__, __LINE__);
    return -1;
}

int qox_stor_gc_add(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id, uint32_t op, const qox_stor_obj_loc* loc,
                    const qox_stor_name_desc* desc, const uint8_t* name_base) {
    if (op != QOX_GC_OBJ_DEL && (!desc || !name_base)) qox_bug("GC entry %u without a name", op);
    uint32_t n = desc ? desc->len : 0;
    const uint8_t* name = n ? name_base + desc->off : nullptr;
    qox_trace(7, "%s [%llx:%llx] {%llx} #%llx '%*.*s'", op_name(op), w0(id), w1(id),
              oid_last(qox_stor_obj_loc_id(loc)), static_cast<unsigned long long>(qox_stor_obj_loc_ref(loc)),
              static_cast<int>(n), static_cast<int>(n), name ? reinterpret_cast<const char*>(name) : "");
    // Taken before the insert, after which the index is no longer empty.
    bool was_empty = index_empty(gc);
    if (qox_btree_lookup_vkey(gc->index, &req->ctx, id, QOX_STOR_GC_ID_SIZE)) return 0;   // stays as it is
    if (req->ctx.status == QOX_STOR_WAITING) return 1;
    if (req->ctx.error != QOX_ERR_NOT_FOUND) {
        qox_stor_req_set_err_(req, static_cast<uint32_t>(req->ctx.error), __FILE__, __LINE__);
        return -1;
    }
    qox_stor_clnt_set_running(&req->ctx);
    uint8_t* rec = qox_btree_insert_vkey(gc->index, &req->ctx, id, QOX_STOR_GC_ID_SIZE,
                                         static_cast<int>(QOX_GC_ENTRY_HEAD + n));
    if (!rec) {
        if (req->ctx.status == QOX_STOR_WAITING) return 1;
        qox_stor_req_set_err_(req, static_cast<uint32_t>(req->ctx.error), __FILE__, __LINE__);
        return -1;
    }
    uint8_t* v = qox_btree_vrec_val(rec);
    memset(v, 0, QOX_GC_ENTRY_HEAD);
    qox_put_le32(v + QOX_GC_ENTRY_OFF_OP, op);
    // Epoch and arrival come from the request's header; gc_proc_cb reads them back to work out the
    // entry's age.
    qox_put_le64(v + QOX_GC_ENTRY_OFF_EPOCH, qox_stor_hdr_epoch(req->hdr));
    qox_put_le64(v + QOX_GC_ENTRY_OFF_ARRIVAL, qox_stor_hdr_arrival(req->hdr));
    memcpy(v + QOX_GC_ENTRY_OFF_LOC, loc->b, QOX_STOR_OBJ_LOC_SIZE);
    if (n) {
        qox_stor_name_desc d{static_cast<uint16_t>(n), desc->prefix_len, QOX_GC_ENTRY_HEAD};
        qox_stor_name_desc_encode(&d, v + QOX_GC_ENTRY_OFF_NAME_DESC);
        memcpy(v + QOX_GC_ENTRY_HEAD, name, n);
    }
    // During a pass, clearing completed makes the next pass follow at once, unless the walk sets
    // it again. When idle, a deletion is due now, while a name entry in an empty index cannot be
    // due before its age has passed. In an index that was not empty the timer is already armed.
    if (gc->scan_state != 0)
        gc->completed = 0;
    else if (op == QOX_GC_OBJ_DEL)
        mod_timer(&gc->scan_timer, 0);
    else if (was_empty)
        mod_timer(&gc->scan_timer, qox_period_ms(QOX_GC_AGE_MS));
    return 0;
}

// Returns 0 if found, 1 if waiting, -1 otherwise. The error stays in the context only, so a caller
// that accepts not found must set the context running again.
int qox_stor_gc_lookup_id(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id) {
    if (qox_btree_lookup_vkey(gc->index, &req->ctx, id, QOX_STOR_GC_ID_SIZE)) {
        qox_trace(7, "[%llx:%llx] found", w0(id), w1(id));
        return 0;
    }
    if (req->ctx.status == QOX_STOR_WAITING) return 1;
    if (req->ctx.error == QOX_ERR_NOT_FOUND)
        qox_trace(7, "[%llx:%llx] not found", w0(id), w1(id));
    else
        qox_trace(7, "[%llx:%llx] err=%d", w0(id), w1(id), req->ctx.error);
    return -1;
}

int qox_stor_gc_drop_id(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id) {
    int r = qox_btree_delete_vkey(gc->index, &req->ctx, id, QOX_STOR_GC_ID_SIZE);
    if (r == 0)
        qox_trace(7, "[%llx:%llx] deleted", w0(id), w1(id));
    else if (r == QOX_STOR_FAILED && req->ctx.error == QOX_ERR_NOT_FOUND)
        qox_trace(7, "[%llx:%llx] not found", w0(id), w1(id));
    else if (r == QOX_STOR_FAILED)
        qox_trace(7, "[%llx:%llx] err=%d", w0(id), w1(id), req->ctx.error);
    return r;
}

int qox_stor_gc_drop(qox_stor_gc* gc, qox_stor_req* req) {
    const uint8_t* h = req->hdr;
    qox_assert(qox_stor_hdr_type(h) == QOX_STOR_GC_DROP_REQ);
    // The size of the message as received is used when there is one, and the length in the header
    // otherwise.
    uint32_t len = req->msg ? req->msg->size : qox_stor_hdr_length(h);
    uint32_t count = len >= QOX_GC_DROP_OFF_IDS ? qox_get_le32(h + QOX_GC_DROP_OFF_COUNT) : 0;
    // The product is taken in 64 bits: 268435456 ids of 16 bytes make 4294967296, which would wrap
    // to 0 in 32 bits and pass the check. A count of 0 is refused too.
    if (count == 0 || uint64_t{len} < QOX_GC_DROP_OFF_IDS + uint64_t{QOX_STOR_GC_ID_SIZE} * count) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return -1;
    }
    // Bring every entry's blocks in before the first deletion: a wait after
    // a change would leave the request dirty and waiting, and the next
    // change of that context is a broken invariant.
    if (req->pos == 0 && !qox_stor_clnt_data_is_dirty(&req->ctx)) {
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* id = h + QOX_GC_DROP_OFF_IDS + QOX_STOR_GC_ID_SIZE * i;
            int r = qox_stor_gc_lookup_id(gc, req, id);
            if (r == 1) return 1;
            if (r < 0) {
                if (req->ctx.error != QOX_ERR_NOT_FOUND) {
                    qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
                    return -1;
                }
                qox_stor_clnt_set_running(&req->ctx);
            }
        }
    }
    // pos is kept in the request and moves on only after an id is dealt with, so a retry goes on
    // where it stopped. Ids not in the index are passed over, so dropping one twice is no error.
    for (; req->pos < count; req->pos++) {
        const uint8_t* id = h + QOX_GC_DROP_OFF_IDS + QOX_STOR_GC_ID_SIZE * req->pos;
        int r = qox_stor_gc_drop_id(gc, req, id);
        if (r == QOX_STOR_WAITING) return 1;
        if (r == QOX_STOR_FAILED) {
            if (req->ctx.error != QOX_ERR_NOT_FOUND) {
                qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
                return -1;
            }
            qox_stor_clnt_set_running(&req->ctx);
        }
    }
    return 0;
}

void qox_stor_gc_hot_item(qox_stor_gc* gc, const qox_stor_obj_id* oid) {
    // Only the first 16 bytes of the id are hashed. Different objects may share both bits, which
    // makes an object look hot and only delays its entry.
    qox_bhash_ageing_set(&gc->hot, qox_bhash_bit_idx(oid->b, 16, kSeed1, QOX_GC_BHASH_ORDER));
    qox_bhash_ageing_set(&gc->hot, qox_bhash_bit_idx(oid->b, 16, kSeed2, QOX_GC_BHASH_ORDER));
}

int qox_stor_gc_is_hot_item(qox_stor_gc* gc, const qox_stor_obj_id* oid) {
    // For one age period after the start everything counts as hot, because the filter begins empty
    // and knows nothing of earlier use.
    if (get_abs_time_us() < gc->start_us + age_us()) return 1;
    if (qox_bhash_ageing_test(&gc->hot, qox_bhash_bit_idx(oid->b, 16, kSeed1, QOX_GC_BHASH_ORDER)) &&
        qox_bhash_ageing_test(&gc->hot, qox_bhash_bit_idx(oid->b, 16, kSeed2, QOX_GC_BHASH_ORDER))) {
        qox_trace(7, "{%llx}", oid_last(oid->b));
        return 1;
    }
    return 0;
}

int qox_stor_gc_is_pending(qox_stor_gc* gc, const uint8_t* id) { return find_in_flight(gc, id) ? 1 : 0; }

int qox_stor_gc_chk_pending(qox_stor_gc* gc, const uint8_t* id, const qox_stor_obj_loc* loc) {
    qox_stor_gc_ctx* ctx = find_in_flight(gc, id);
    if (!ctx) return 0;
    // A different location under the same id is only logged; the answer is still 1, as the id
    // itself is busy.
    if (memcmp(ctx->loc.b, loc->b, sizeof(loc->b)) != 0)
        qox_log(1, "GC entry [%llx:%llx] in flight for another object location", w0(id), w1(id));
    return 1;
}
