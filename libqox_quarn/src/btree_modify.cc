// B-tree changes: the descent with reservation and its second pass that
// splits, record insertion, value resizing, deletion, new roots and the
// per-node common prefix.
//
// The first pass of a descent may wait; it changes nothing. The second
// pass only runs over nodes the context already holds, so it never waits:
// a restart after any wait therefore starts from an unchanged tree.
#include <algorithm>
#include <cstring>

#include "btree_internal.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

void dirty(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b) { qox_stor_clnt_dirty_blk(ctx, b, t->ops); }

// Room for the reservation: a leaf for `reserve` bytes, an index node for
// the largest separator.
bool has_room(const qox_btree* t, qox_stor_blk* b, uint32_t reserve) {
    int need;
    if (bt_is_leaf(b))
        need = std::max(1, bt_slots_for(b, reserve));
    else
        need = t->descr.max_key_units;
    return bt_used0(b) + need <= static_cast<int>(bt_priv(b)->cap);
}

// Move slots [from, used) by `by` (positive: up) with their key-length
// entries; a gap opened is left with zero entries.
void shift_slots(const qox_btree* t, qox_stor_blk* b, int from, int used, int by) {
    bt_node* p = bt_priv(b);
    if (used > from) {
        memmove(bt_rec(b, from + by), bt_rec(b, from), size_t(used - from) * p->slot_sz);
        if (bt_vkey(t)) memmove(p->ktab + 2 * (from + by), p->ktab + 2 * from, size_t(used - from) * 2);
    }
    if (by > 0 && bt_vkey(t)) memset(p->ktab + 2 * from, 0, size_t(by) * 2);
}

// Put a record right after the record at r (slot 0 for r = -1). The key is
// stored without the node's prefix when it begins with it. Returns the
// record's first slot (an index entry's child id comes first).
uint8_t* insert_key(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b, int r, const uint8_t* key, int klen,
                    int vlen) {
    int plen = bt_plen(b);
    bool comp = plen > 0 && klen >= plen && memcmp(key, bt_prefix(b), plen) == 0;
    const uint8_t* sk = comp ? key + plen : key;
    int sklen = comp ? klen - plen : klen;
    bool leaf = bt_is_leaf(b);
    uint32_t hdr = !leaf ? BT_CHILD_ID_SIZE : bt_vkey(t) ? BT_VLEN_SIZE + vlen : t->descr.val_size;
    int need = bt_vkey(t) ? bt_slots_for(b, hdr + sklen) : 1;
    int pos = r < 0 ? 0 : r + bt_rec_slots(t, b, r);
    dirty(t, ctx, b);
    int used = bt_used0(b);
    qox_assert(used + need <= static_cast<int>(bt_priv(b)->cap));
    shift_slots(t, b, pos, used, need);
    bt_set_used(b, used + need);
    uint8_t* rec = bt_rec(b, pos);
    if (bt_vkey(t)) {
        bt_set_kent(b, pos, comp ? ~sklen : sklen);
        if (leaf) qox_put_le16(rec, static_cast<uint16_t>(vlen));
    }
    memcpy(rec + hdr, sk, sklen);
    return rec;
}

// Take the record at s out of the node.
void remove_rec(qox_btree* t, qox_stor_blk* b, int s) {
    int n = bt_rec_slots(t, b, s);
    int used = bt_used0(b);
    shift_slots(t, b, s + n, used, -n);
    bt_set_used(b, used - n);
}

// Drop the first n bytes of every record's stored key into the prefix.
void compress_by(qox_btree* t, qox_stor_blk* b, int n) {
    int used = bt_used0(b);
    int plen = bt_plen(b);
    memcpy(bt_prefix(b) + plen, bt_skey(t, b, 0), n);
    bt_set_plen(b, plen + n);
    int w = 0;
    for (int s = 0; s < used;) {
        int old_n = bt_rec_slots(t, b, s);
        int sk = bt_sklen(b, s);
        uint32_t hdr = bt_rec_hdr(t, b, s);
        if (w != s) memmove(bt_rec(b, w), bt_rec(b, s), size_t(old_n) * bt_priv(b)->slot_sz);
        uint8_t* key = bt_rec(b, w) + hdr;
        memmove(key, key + n, sk - n);
        bt_set_kent(b, w, ~(sk - n));
        int new_n = bt_slots_for(b, hdr + sk - n);
        for (int j = 1; j < new_n; j++) bt_set_kent(b, w + j, 0);
        w += new_n;
        s += old_n;
    }
    bt_set_used(b, w);
    qox_trace(8, "%p[%d] -> [%d]", static_cast<void*>(b), used, w);
}

void try_compress_prefixes(qox_btree* t, qox_stor_blk* b) {
    int used = bt_used0(b);
    qox_assert(used > 0);
    int last = bt_key_idx(b, used - 1);
    if (!(bt_compressed(b, 0) && bt_compressed(b, last))) {
        for (int s = 0; s < used; s += bt_rec_slots(t, b, s))
            if (bt_compressed(b, s)) return;
        bt_set_plen(b, 0);
    }
    const uint8_t* first = bt_skey(t, b, 0);
    int n = bt_sklen(b, 0);
    for (int s = bt_rec_slots(t, b, 0); s < used && n > 0; s += bt_rec_slots(t, b, s)) {
        const uint8_t* k = bt_skey(t, b, s);
        int m = std::min(n, bt_sklen(b, s));
        int i = 0;
        while (i < m && k[i] == first[i]) i++;
        n = i;
    }
    if (n >= t->descr.key_size) compress_by(t, b, n);
}

// A new root above the old one; the old root's reference moves from the
// tree to the context.
qox_stor_blk* alloc_root(qox_btree* t, qox_stor_clnt_ctx* ctx) {
    qox_stor_blk* nr = t->ops->get(t->ops, ctx, QOX_STOR_BLK_NONE, t->blk_size, 1);
    if (!nr) return nullptr;
    qox_stor_clnt_data_dirty(ctx, nr->sn);
    qox_stor_blk* old = t->root;
    bt_init_new_node(t, nr, BT_NODE_ROOT, bt_level(old) + 1);
    qox_put_le64(nr->data + BT_NODE_LEFTMOST_OFF, old->id);
    bt_set_used(nr, 0);
    t->root = nr;
    if (t->root_cb) t->root_cb(t);
    qox_stor_clnt_take_blk(ctx, t->ops, old);
    return nr;
}

// Split `b` (held, without room) into itself and a new right sibling; the
// separator goes into its parent, which has room, or into a new root.
// Everything that can fail (the allocations) comes before the first change.
int split(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b) {
    bool leaf = bt_is_leaf(b);
    qox_stor_blk* sib = qox_stor_clnt_get_blk(ctx, t->ops, QOX_STOR_BLK_NONE, t->blk_size, 1);
    if (!sib) return ctx->status;
    if (b == t->root) {
        if (!alloc_root(t, ctx)) {
            if (t->ops->free) t->ops->free(t->ops, sib, ctx);
            return QOX_STOR_FAILED;
        }
        dirty(t, ctx, b);
        qox_put_le16(b->data + BT_NODE_FLAGS_OFF, bt_flags(b) & ~BT_NODE_ROOT);
        qox_log(7, "new root %p", static_cast<void*>(t->root));
        bt_priv(b)->parent = t->root;
        bt_priv(b)->idx = -1;
    }
    qox_stor_blk* parent = bt_priv(b)->parent;
    int idx = bt_priv(b)->idx;
    dirty(t, ctx, b);
    int used = bt_used0(b);
    int at = bt_key_idx(b, used / 2);
    qox_assert(at > 0);
    bt_init_new_node(t, sib, leaf ? BT_NODE_LEAF : 0, bt_level(b));
    int plen = bt_plen(b);
    bt_set_plen(sib, plen);
    memcpy(bt_prefix(sib), bt_prefix(b), plen);
    bt_node* sp = bt_priv(sib);
    int from = at, sep_slot = at;
    if (!leaf) {
        from = at + bt_rec_slots(t, b, at);
        qox_put_le64(sib->data + BT_NODE_LEFTMOST_OFF, bt_child_id(b, at));
    }
    int moved = used - from;
    qox_assert(moved > 0);
    memcpy(sp->slots, bt_rec(b, from), size_t(moved) * sp->slot_sz);
    if (bt_vkey(t)) memcpy(sp->ktab, bt_priv(b)->ktab + 2 * from, size_t(moved) * 2);
    bt_set_used(sib, moved);
    // The separator's full key: the sibling's first key, or the key of the
    // entry that moves up.
    qox_stor_blk* kb = leaf ? sib : b;
    int ks = leaf ? 0 : sep_slot;
    int klen = 0;
    if (bt_vkey(t) && bt_compressed(kb, ks)) {
        klen = plen;
        memcpy(t->scratch, bt_prefix(kb), plen);
    }
    memcpy(t->scratch + klen, bt_skey(t, kb, ks), bt_sklen(kb, ks));
    klen += bt_sklen(kb, ks);
    bt_set_used(b, at);
    uint8_t* entry = insert_key(t, ctx, parent, idx, t->scratch, klen, 0);
    qox_put_le64(entry, sib->id);
    qox_log(7, "%p[%u] (%d) / %p[%u] + %p[%u]", static_cast<void*>(parent), bt_used0(parent), idx,
            static_cast<void*>(b), bt_used0(b), static_cast<void*>(sib), bt_used0(sib));
    if (t->descr.flags & BT_FLAG_PREFIX) {
        try_compress_prefixes(t, b);
        try_compress_prefixes(t, sib);
    }
    return QOX_STOR_RUNNING;
}

// An empty node stops being used: the root becomes an empty leaf, any other
// node goes back to its allocator (it stays held by the context).
void delete_child(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b, int slot) {
    for (;;) {
        dirty(t, ctx, b);
        int used = bt_used(b);
        bool empty;
        if (!bt_is_leaf(b) && slot < 0) {
            if (used > 0) {
                qox_put_le64(b->data + BT_NODE_LEFTMOST_OFF, bt_child_id(b, 0));
                remove_rec(t, b, 0);
                empty = false;
            } else {
                empty = true;
            }
        } else {
            remove_rec(t, b, slot);
            empty = bt_is_leaf(b) && bt_used(b) == 0;
        }
        if (!empty) {
            if (!bt_is_leaf(b) && bt_used(b) == 0)
                qox_log(7, "#%llx (h=%u) has no keys", static_cast<unsigned long long>(b->id), bt_level(b));
            return;
        }
        bt_set_used(b, -1);
        qox_log(7, "#%llx (h=%u) is empty", static_cast<unsigned long long>(b->id), bt_level(b));
        if (b == t->root) {
            qox_assert(bt_flags(b) & BT_NODE_ROOT);
            qox_put_le16(b->data + BT_NODE_FLAGS_OFF, BT_NODE_LEAF | BT_NODE_ROOT);
            qox_put_le16(b->data + BT_NODE_LEVEL_OFF, 0);
            bt_set_plen(b, 0);
            bt_init_priv(t, b);
            return;
        }
        qox_stor_blk* parent = bt_priv(b)->parent;
        slot = bt_priv(b)->idx;
        if (t->ops->free) t->ops->free(t->ops, b, ctx);
        b = parent;
    }
}

void check_change(const qox_btree* t, bool vkey, int klen) {
    if (QOX_UNLIKELY(bt_vkey(t) != vkey)) qox_bug("%s change on the wrong kind of tree", vkey ? "variable-key" : "fixed-key");
    if (QOX_UNLIKELY(klen < 1 || klen > static_cast<int>(t->max_key))) qox_bug("key length %d", klen);
}

uint8_t* insert(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int vlen) {
    uint32_t reserve = klen + vlen + (bt_vkey(t) ? BT_VLEN_SIZE : 0);
    int slot;
    bool found;
    qox_stor_blk* leaf = bt_lookup_leaf(t, ctx, key, klen, false, reserve, &slot, &found);
    if (!leaf) return nullptr;
    return insert_key(t, ctx, leaf, slot, key, klen, vlen);
}

int del(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen) {
    int slot;
    bool found;
    qox_stor_blk* leaf = bt_lookup_leaf(t, ctx, key, klen, true, 0, &slot, &found);
    if (!leaf) return ctx->status;
    delete_child(t, ctx, leaf, slot);
    return qox_stor_clnt_set_running(ctx);
}

}  // namespace

qox_stor_blk* bt_lookup_leaf(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, bool must_exist,
                             uint32_t reserve, int* slot, bool* found) {
    qox_trace(8, "existing=%d, reserve_sz=%u", must_exist, reserve);
    qox_stor_blk* roomy = nullptr;
    qox_stor_blk* b = t->root;
    int r;
    for (;;) {
        if (reserve && has_room(t, b, reserve)) roomy = b;
        bool leaf = bt_is_leaf(b);
        *found = false;
        r = bt_search(t, b, key, klen, leaf && must_exist, found);
        if (r == -2) {
            qox_stor_clnt_set_err(ctx, QOX_ERR_NOT_FOUND);
            return nullptr;
        }
        if (leaf) break;
        b = bt_resolve_child(t, ctx, b, r);
        if (!b) return nullptr;
    }
    if (QOX_UNLIKELY(*found && !must_exist)) qox_bug("inserting a key that is present");
    if (reserve == 0 || b == roomy) {
        *slot = r;
        qox_stor_clnt_set_running(ctx);
        return b;
    }
    // Second pass over held nodes: split every node without room from the
    // deepest one with room down to the leaf.
    b = roomy ? roomy : t->root;
    if (!has_room(t, b, reserve)) {
        qox_assert(b == t->root);
        if (split(t, ctx, b) != QOX_STOR_RUNNING) return nullptr;
        b = t->root;
    }
    for (;;) {
        bool f = false;
        r = bt_search(t, b, key, klen, false, &f);
        if (bt_is_leaf(b)) break;
        qox_stor_blk* c = bt_resolve_child(t, ctx, b, r);
        if (QOX_UNLIKELY(!c)) qox_bug("second pass reached a node the first did not hold");
        if (!has_room(t, c, reserve)) {
            if (split(t, ctx, c) != QOX_STOR_RUNNING) return nullptr;
            r = bt_search(t, b, key, klen, false, &f);
            c = bt_resolve_child(t, ctx, b, r);
            if (QOX_UNLIKELY(!c || !has_room(t, c, reserve))) qox_bug("split left no room");
        }
        b = c;
    }
    *found = false;
    r = bt_search(t, b, key, klen, must_exist, found);
    qox_assert(r != -2);
    *slot = r;
    qox_stor_clnt_set_running(ctx);
    return b;
}

uint8_t* qox_btree_insert(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key) {
    check_change(t, false, t->descr.key_size);
    return insert(t, ctx, key, t->descr.key_size, t->descr.val_size);
}

uint8_t* qox_btree_insert_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int vlen) {
    check_change(t, true, klen);
    if (QOX_UNLIKELY(vlen < 0 || vlen > static_cast<int>(t->max_val))) qox_bug("value length %d", vlen);
    return insert(t, ctx, key, klen, vlen);
}

uint8_t* qox_btree_modify(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key) {
    check_change(t, false, t->descr.key_size);
    int slot;
    bool found;
    qox_stor_blk* leaf = bt_lookup_leaf(t, ctx, key, t->descr.key_size, true, 0, &slot, &found);
    if (!leaf) return nullptr;
    dirty(t, ctx, leaf);
    return bt_rec(leaf, slot);
}

uint8_t* qox_btree_modify_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int delta) {
    check_change(t, true, klen);
    int slot;
    bool found;
    qox_stor_blk* b = bt_lookup_leaf(t, ctx, key, klen, true, std::max(delta, 0), &slot, &found);
    if (!b) return nullptr;
    uint8_t* rec = bt_rec(b, slot);
    int vlen = qox_get_le16(rec);
    int nv = vlen + delta;
    if (QOX_UNLIKELY(nv < 0 || nv > static_cast<int>(t->max_val))) qox_bug("value length %d", nv);
    dirty(t, ctx, b);
    if (delta == 0) return rec;
    int sk = bt_sklen(b, slot);
    int old_n = bt_rec_slots(t, b, slot);
    int new_n = bt_slots_for(b, BT_VLEN_SIZE + nv + sk);
    int used = bt_used0(b);
    if (new_n > old_n) shift_slots(t, b, slot + old_n, used, new_n - old_n);
    memmove(rec + BT_VLEN_SIZE + nv, rec + BT_VLEN_SIZE + vlen, sk);
    if (new_n < old_n) shift_slots(t, b, slot + old_n, used, new_n - old_n);
    qox_put_le16(rec, static_cast<uint16_t>(nv));
    used += new_n - old_n;
    qox_assert(used >= 1 && used <= static_cast<int>(bt_priv(b)->cap));
    bt_set_used(b, used);
    return rec;
}

int qox_btree_delete(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key) {
    check_change(t, false, t->descr.key_size);
    return del(t, ctx, key, t->descr.key_size);
}

int qox_btree_delete_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen) {
    check_change(t, true, klen);
    return del(t, ctx, key, klen);
}
