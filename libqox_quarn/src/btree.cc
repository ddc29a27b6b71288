// B-tree descriptors, node loading and checking, key comparison, search,
// lookups and ordered iteration.
#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>
#include <cstring>

#include "btree_internal.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/blk_damage.h"
#include "qox_quarn/stor_err.h"

namespace {

// Each tree handle gets its own token; a node's loaded mark is the token of
// the handle that checked it, so a handle opened again re-checks its nodes.
std::atomic<uint32_t> g_tree_token{1};

// The checksum field itself is counted as four zero bytes, so the result is the same before and
// after the sum is stored.
uint32_t node_crc(const qox_stor_blk* b) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = qox_crc32(0, b->data, BT_NODE_CRC_OFF);
    crc = qox_crc32(crc, zero, 4);
    return qox_crc32(crc, b->data + BT_NODE_CRC_OFF + 4, b->size - BT_NODE_CRC_OFF - 4);
}

// Runs when the cache saves a node. Trees without BT_FLAG_CRC keep a zero in the field, so their
// nodes never carry an old sum.
void bt_on_save(qox_stor_blk* b) {
    auto* t = static_cast<qox_btree*>(b->owner);
    qox_put_le32(b->data + BT_NODE_CRC_OFF, 0);
    if (t && (t->descr.flags & BT_FLAG_CRC)) qox_put_le32(b->data + BT_NODE_CRC_OFF, node_crc(b));
}

uint32_t tree_token(const qox_btree* t) { return t->token; }

// Offset of slot s's record inside the block, for damage reports.
uint32_t rec_off(qox_stor_blk* b, int s) { return static_cast<uint32_t>(bt_rec(b, s) - b->data); }
uint32_t kent_off(qox_stor_blk* b, int s) { return static_cast<uint32_t>(bt_priv(b)->ktab + 2 * s - b->data); }

// Full key of the record at s into `out` (max_key bytes); its length.
int full_key(const qox_btree* t, qox_stor_blk* b, int s, uint8_t* out) {
    int n = 0;
    if (bt_compressed(b, s)) {
        n = bt_plen(b);
        memcpy(out, bt_prefix(b), n);
    }
    memcpy(out + n, bt_skey(t, b, s), bt_sklen(b, s));
    return n + bt_sklen(b, s);
}

// Check every record of a stored node: lengths inside the node, table
// entries consistent, keys in strictly ascending order.
bool check_records(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b) {
    int used = bt_used0(b);
    int plen = bt_plen(b);
    bool leaf = bt_is_leaf(b);
    int prev = -1, prev_len = 0;
    for (int s = 0; s < used;) {
        int n = 1;
        if (bt_vkey(t)) {
            int e = bt_kent(b, s);
            // The key table has an entry per slot: positive is the length of a whole key, negative
            // the inverted length of a compressed one, and 0 marks a slot inside a longer record.
            // So 5 is a five-byte key, -4 is three bytes after the prefix, and -1 is a key equal
            // to the prefix.
            if (e == 0) return qox_stor_blk_damage(ctx, b, kent_off(b, s), "slot %d starts no record", s), false;
            bool comp = e < 0;
            int sk = comp ? ~e : e;
            if (comp && plen == 0)
                return qox_stor_blk_damage(ctx, b, kent_off(b, s), "slot %d: compressed key without a prefix", s), false;
            // The limit holds for the full key: with max_key 32 and a prefix of 10, a compressed
            // key may store at most 22 bytes. This also keeps full_key inside the scratch buffer.
            int room = static_cast<int>(t->max_key) - (comp ? plen : 0);
            if (sk > room || (!comp && sk == 0))
                return qox_stor_blk_damage(ctx, b, kent_off(b, s), "slot %d: key length %d", s, sk), false;
            // Index records put a child id before the key, while leaf records put a value length
            // and the value there. The size decides how many slots the record takes.
            uint32_t hdr = BT_CHILD_ID_SIZE;
            if (leaf) {
                uint32_t vlen = qox_get_le16(bt_rec(b, s));
                if (vlen > t->max_val)
                    return qox_stor_blk_damage(ctx, b, rec_off(b, s), "slot %d: value length %u", s, vlen), false;
                hdr = BT_VLEN_SIZE + vlen;
            }
            n = bt_slots_for(b, hdr + sk);
            if (s + n > used)
                return qox_stor_blk_damage(ctx, b, rec_off(b, s), "slot %d: record of %d slots past %d in use", s, n,
                                           used),
                       false;
            // Slots covered by a record must hold 0, as a search landing there has to find its way
            // back to the record's start.
            for (int j = 1; j < n; j++)
                if (bt_kent(b, s + j) != 0)
                    return qox_stor_blk_damage(ctx, b, kent_off(b, s + j), "slot %d inside the record at %d", s + j, s),
                           false;
        }
        if (prev >= 0) {
            // The previous record's full key sits in the scratch buffer.
            bool comp = bt_vkey(t) && bt_compressed(b, s);
            // Equal keys fail as well, so duplicates count as damage.
            if (t->cmp(t->scratch, prev_len, comp ? bt_prefix(b) : nullptr, comp ? plen : 0, bt_skey(t, b, s),
                       bt_sklen(b, s)) >= 0)
                return qox_stor_blk_damage(ctx, b, rec_off(b, s), "slot %d: keys out of order", s), false;
        }
        // Done only after the comparison, since it overwrites the previous key in the scratch
        // buffer.
        prev = s;
        prev_len = full_key(t, b, s, t->scratch);
        s += n;
    }
    return true;
}

// Check a stored node once per load and make it a node of the tree.
bool load_node(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b) {
    bt_node* p = bt_priv(b);
    // Both tests are needed: the token ties the mark to this opening of the tree, and the owner
    // shows that the cached block still belongs to this handle.
    if (p->loaded == tree_token(t) && b->owner == t) return true;
    if (QOX_UNLIKELY(b->size != t->blk_size)) qox_bug("node #%llx of %u bytes", static_cast<unsigned long long>(b->id), b->size);
    const uint8_t* d = b->data;
    // The checksum is tested before any field is interpreted, so a damaged node is reported as
    // such and not by whichever field happens to look odd.
    if (t->descr.flags & BT_FLAG_CRC) {
        uint32_t stored = qox_get_le32(d + BT_NODE_CRC_OFF);
        if (stored != node_crc(b))
            return qox_stor_blk_damage(ctx, b, BT_NODE_CRC_OFF, "node checksum %#x does not match", stored), false;
    }
    if (memcmp(d, t->descr_bytes, BT_DESCR_SIZE) != 0)
        return qox_stor_blk_damage(ctx, b, 0, "node descriptor differs from the index's"), false;
    uint16_t flags = bt_flags(b);
    bool leaf = flags & BT_NODE_LEAF;
    int used = bt_used(b);
    int cap = leaf ? t->descr.leaf_cap : t->descr.index_cap;
    // Only a root may have -1 slots in use, the state of a new empty tree. A leaf with 0 is
    // refused, while an index node with 0 is valid and has just its leftmost child.
    if (used < ((flags & BT_NODE_ROOT) ? -1 : 0) || used > cap || (leaf && used == 0))
        return qox_stor_blk_damage(ctx, b, BT_NODE_USED_OFF, "%d slots in use", used), false;
    if ((bt_level(b) == 0) != leaf)
        return qox_stor_blk_damage(ctx, b, BT_NODE_LEVEL_OFF, "level %u with node flags %#x", bt_level(b), flags), false;
    int plen = bt_plen(b);
    if (plen < 0 || plen > static_cast<int>(t->max_key) || (plen && !(t->descr.flags & BT_FLAG_PREFIX)))
        return qox_stor_blk_damage(ctx, b, BT_NODE_PLEN_OFF, "prefix length %d", plen), false;
    if (qox_get_le32(d + BT_NODE_RESERVED_OFF) != 0)
        return qox_stor_blk_damage(ctx, b, BT_NODE_RESERVED_OFF, "reserved word not zero"), false;
    p->loaded = 0;
    // Must come before check_records, which reaches the slots and key table through these private
    // fields. The mark stays 0 until all checks pass, so a failed node is checked again next time.
    bt_init_priv(t, b);
    if (!check_records(t, ctx, b)) return false;
    b->owner = t;
    b->on_save = bt_on_save;
    p->loaded = tree_token(t);
    return true;
}

// A wrong kind of call or key length is a caller's bug and stops the process. A null key is
// accepted; it sorts before every record and so serves to start an iteration.
void check_kind(const qox_btree* t, bool vkey, const uint8_t* key, int klen) {
    if (QOX_UNLIKELY(bt_vkey(t) != vkey)) qox_bug("%s call on a %s-key tree", vkey ? "variable-key" : "fixed-key", vkey ? "fixed" : "variable");
    if (QOX_UNLIKELY(key && (klen < 1 || klen > static_cast<int>(t->max_key)))) qox_bug("key length %d", klen);
}

// Asks for an exact match. The pointer returned is the record inside the leaf block, not a copy,
// and *leaf is written only on success.
uint8_t* lookup(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, qox_stor_blk** leaf) {
    int slot;
    bool found;
    qox_stor_blk* b = bt_lookup_leaf(t, ctx, key, klen, true, 0, &slot, &found);
    if (!b) return nullptr;
    if (leaf) *leaf = b;
    return bt_rec(b, slot);
}

// Descend from `b` searching for key; with `after_climb` every node must
// place the key before its first record (the subtree lies after the key).
qox_stor_blk* descend(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* b, const uint8_t* key, int klen,
                      bool after_climb, int* r, bool* found) {
    for (;;) {
        *found = false;
        *r = bt_search(t, b, key, klen, false, found);
        qox_trace(8, "#%llx[%d](h=%u) exact=%d", static_cast<unsigned long long>(b->id), *r, bt_level(b), *found);
        // After a climb the whole subtree lies behind the search key, so no record in it may be
        // equal or smaller. Anything but -1 shows that the keys disagree with the separator above.
        if (after_climb && *r != -1) {
            qox_stor_blk_damage(ctx, b, rec_off(b, std::max(*r, 0)), "key order contradicts the parent's separator");
            return nullptr;
        }
        if (bt_is_leaf(b)) return b;
        b = bt_resolve_child(t, ctx, b, *r);
        if (!b) return nullptr;
    }
}

// A count of 0 means all records to the end of the node. Prefix and stored key part go to the
// callback separately, so no key has to be put together.
void report(qox_btree* t, qox_stor_blk* b, int start, const qox_btree_iter_cbs* cbs, int count) {
    int used = bt_used0(b);
    for (int s = start, done = 0; s < used && (count == 0 || done < count); s += bt_rec_slots(t, b, s), done++) {
        bool comp = bt_vkey(t) && bt_compressed(b, s);
        cbs->record(comp ? bt_prefix(b) : nullptr, comp ? bt_plen(b) : 0, bt_skey(t, b, s), bt_sklen(b, s),
                    bt_rec(b, s), cbs->arg);
    }
}

// Reports records of a single leaf per call, so fewer than count may arrive; the caller continues
// from the last key it got. Past the last record it sets QOX_ERR_NOT_FOUND and fails.
int next(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int after, const qox_btree_iter_cbs* cbs,
         int count) {
    int r;
    bool found;
    qox_stor_blk* leaf = descend(t, ctx, t->root, key, klen, false, &r, &found);
    if (!leaf) return ctx->status;
    // With keys 10, 20, 30 in slots 0 to 2, key 20 starts at slot 1, or at slot 2 with after set.
    // Key 25 finds 20 as the nearest smaller record and starts at slot 2, and key 5 starts at slot
    // 0.
    int start = r < 0 ? 0 : (!found || after) ? r + bt_rec_slots(t, leaf, r) : r;
    if (start < bt_used0(leaf)) {
        report(t, leaf, start, cbs, count);
        return qox_stor_clnt_set_running(ctx);
    }
    // Climb to the nearest ancestor with an entry after the way down.
    qox_stor_blk* node = leaf;
    qox_stor_blk* up;
    int e;
    for (;;) {
        if (node == t->root) {
            qox_stor_clnt_set_err(ctx, QOX_ERR_NOT_FOUND);
            return QOX_STOR_FAILED;
        }
        // These links were set by bt_resolve_child on the way down. An index of -1 means the node
        // is the leftmost child, whose right neighbour is the entry in slot 0.
        up = bt_priv(node)->parent;
        int i = bt_priv(node)->idx;
        e = i < 0 ? 0 : i + bt_rec_slots(t, up, i);
        if (e < bt_used0(up)) break;
        node = up;
    }
    if (cbs->skip) {
        // Separator f is the upper bound of the child at e, so when the callback skips f, the
        // child at e can be passed over unread. The loop stays within this node, and its last
        // child is never skipped.
        for (int f = e + bt_rec_slots(t, up, e); f < bt_used0(up); f += bt_rec_slots(t, up, f)) {
            bool comp = bt_vkey(t) && bt_compressed(up, f);
            if (!cbs->skip(comp ? bt_prefix(up) : nullptr, comp ? bt_plen(up) : 0, bt_skey(t, up, f), bt_sklen(up, f),
                           cbs->arg))
                break;
            e = f;
        }
    }
    qox_stor_blk* sub = bt_resolve_child(t, ctx, up, e);
    if (!sub) return ctx->status;
    // The original key is used again although it lies before the subtree: the search then takes
    // the leftmost child at each level and checks the key order on the way.
    leaf = descend(t, ctx, sub, key, klen, true, &r, &found);
    if (!leaf) return ctx->status;
    report(t, leaf, 0, cbs, count);
    return qox_stor_clnt_set_running(ctx);
}

}  // namespace

// ---- descriptors ----------------------------------------------------------------

int qox_btree_init_descr(qox_btree_descr* d) {
    if (d->log2_blk == 0 || d->log2_blk > 16 || d->key_size == 0) return -1;
    int64_t L = (int64_t(1) << d->log2_blk) - BT_NODE_HDR;
    int64_t kb = d->key_size, vb = d->val_size;
    if (d->flags & BT_FLAG_VKEY) {
        if (d->max_key_units == 0 || d->max_rec_units == 0 || d->max_rec_units < d->max_key_units) return -1;
        // Variable keys cost two more bytes per slot for the key table and, in leaves, two for the
        // value length.
        kb += 2;
        vb += 2;
    } else {
        d->max_key_units = 1;
        d->max_rec_units = 1;
    }
    if (d->flags & BT_FLAG_PREFIX) {
        if (!(d->flags & BT_FLAG_VKEY)) return -1;
        // Nodes with prefix compression set aside room for a prefix of the greatest key length,
        // whatever its actual length.
        L -= int64_t(d->key_size) * d->max_key_units;
    }
    // An index slot holds a key and an 8-byte child id. With 4000 bytes of room, key size 8 and
    // value size 8, fixed keys give 250 slots in both kinds of node; variable keys give 4000/18 =
    // 222 in index nodes and 4000/20 = 200 in leaves.
    int64_t icap = L < 0 ? 0 : L / (kb + 8);
    int64_t lcap = L < 0 ? 0 : L / (kb + vb);
    if (icap == 0 || lcap == 0) return -1;
    // Slots in use are an i16 in every node.
    if (icap > INT16_MAX || lcap > INT16_MAX) return -1;
    // Each node must have room for at least four records of the greatest size. With 200 leaf
    // slots, a record may take up to 50.
    if (d->max_key_units > icap / 4 || d->max_rec_units > lcap / 4) return -1;
    d->index_cap = static_cast<uint16_t>(icap);
    d->leaf_cap = static_cast<uint16_t>(lcap);
    d->zero = 0;
    return 0;
}

// The encoded form is compared byte by byte with the start of each node and with the superblock,
// so a change in the order or width of a field makes existing storages unreadable.
void qox_btree_descr_encode(const qox_btree_descr* d, uint8_t out[BT_DESCR_SIZE]) {
    out[0] = d->zero;
    out[BT_DESCR_LOG2_OFF] = d->log2_blk;
    qox_put_le16(out + BT_DESCR_KEY_SIZE_OFF, d->key_size);
    qox_put_le16(out + BT_DESCR_VAL_SIZE_OFF, d->val_size);
    qox_put_le16(out + BT_DESCR_INDEX_CAP_OFF, d->index_cap);
    qox_put_le16(out + BT_DESCR_LEAF_CAP_OFF, d->leaf_cap);
    qox_put_le16(out + BT_DESCR_KEY_UNITS_OFF, d->max_key_units);
    qox_put_le16(out + BT_DESCR_REC_UNITS_OFF, d->max_rec_units);
    qox_put_le16(out + BT_DESCR_FLAGS_OFF, d->flags);
}

void qox_btree_descr_decode(const uint8_t in[BT_DESCR_SIZE], qox_btree_descr* d) {
    d->zero = in[0];
    d->log2_blk = in[BT_DESCR_LOG2_OFF];
    d->key_size = qox_get_le16(in + BT_DESCR_KEY_SIZE_OFF);
    d->val_size = qox_get_le16(in + BT_DESCR_VAL_SIZE_OFF);
    d->index_cap = qox_get_le16(in + BT_DESCR_INDEX_CAP_OFF);
    d->leaf_cap = qox_get_le16(in + BT_DESCR_LEAF_CAP_OFF);
    d->max_key_units = qox_get_le16(in + BT_DESCR_KEY_UNITS_OFF);
    d->max_rec_units = qox_get_le16(in + BT_DESCR_REC_UNITS_OFF);
    d->flags = qox_get_le16(in + BT_DESCR_FLAGS_OFF);
}

// ---- nodes ------------------------------------------------------------------------

void bt_init_priv(qox_btree* t, qox_stor_blk* b) {
    bt_node* p = bt_priv(b);
    bool leaf = bt_is_leaf(b);
    uint32_t off = BT_NODE_HDR + ((t->descr.flags & BT_FLAG_PREFIX) ? t->max_key : 0);
    p->cap = leaf ? t->descr.leaf_cap : t->descr.index_cap;
    p->slot_sz = leaf ? t->leaf_slot : t->index_slot;
    p->slots = b->data + off;
    p->ktab = bt_vkey(t) ? p->slots + size_t(p->cap) * p->slot_sz : t->fixed_ktab;
}

void bt_init_new_node(qox_btree* t, qox_stor_blk* b, uint16_t flags, uint32_t level) {
    // Only the header is cleared; slot contents are left as they were and mean nothing while the
    // used count is -1.
    memset(b->data, 0, BT_NODE_HDR);
    memcpy(b->data, t->descr_bytes, BT_DESCR_SIZE);
    bt_set_used(b, -1);
    qox_put_le16(b->data + BT_NODE_LEVEL_OFF, static_cast<uint16_t>(level));
    qox_put_le16(b->data + BT_NODE_FLAGS_OFF, flags);
    b->owner = t;
    b->on_save = bt_on_save;
    bt_node* p = bt_priv(b);
    p->parent = nullptr;
    p->idx = -1;
    bt_init_priv(t, b);
    // Marked as loaded at once, since load_node would otherwise check a node that is still being
    // filled.
    p->loaded = tree_token(t);
}

qox_stor_blk* bt_resolve_child(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* parent, int r) {
    uint64_t id = bt_child_id(parent, r);
    uint32_t off = r < 0 ? BT_NODE_LEFTMOST_OFF : rec_off(parent, r);
    // Children must be blocks of the index file, and block 0 is excluded because it holds the
    // superblock.
    if (id == QOX_STOR_BLK_NONE || qox_stor_blk_is_data(id) || qox_stor_blk_container(id) != 0 ||
        qox_stor_blk_n(id) == 0) {
        qox_stor_blk_damage(ctx, parent, off, "child id #%llx", static_cast<unsigned long long>(id));
        return nullptr;
    }
    qox_stor_blk* c = qox_stor_clnt_get_blk(ctx, t->ops, id, t->blk_size, 0);
    if (!c) return nullptr;
    if (!load_node(t, ctx, c)) return nullptr;
    // The level has to drop by exactly one at each step, so a wrong child id cannot send a descent
    // round in a circle.
    if (bt_level(c) + 1 != bt_level(parent) || (bt_flags(c) & BT_NODE_ROOT)) {
        qox_stor_blk_damage(ctx, parent, off, "child #%llx has level %u, flags %#x under level %u",
                            static_cast<unsigned long long>(id), bt_level(c), bt_flags(c), bt_level(parent));
        return nullptr;
    }
    // Remembers the way down for the climb in next(). The links are set again each time the child
    // is resolved.
    bt_priv(c)->parent = parent;
    bt_priv(c)->idx = r;
    return c;
}

// Returns the slot of the last record not greater than the key, or -1 if all are greater; in an
// index node -1 then selects the leftmost child. With want_exact a miss gives -2 instead. *found
// is only ever set to true, so the caller clears it first.
int bt_search(const qox_btree* t, qox_stor_blk* b, const uint8_t* key, int klen, bool want_exact, bool* found) {
    int low = 0, high = bt_used0(b), result = -1;
    while (low != high) {
        // The middle slot may lie inside a longer record, so it is moved to that record's start.
        // The low bound then jumps over the whole record, keeping both bounds on record starts.
        int s = bt_key_idx(b, (low + high) / 2);
        int c = bt_cmp_rec(t, b, s, key, klen);
        if (c == 0) {
            *found = true;
            return s;
        }
        if (c > 0) {
            result = s;
            low = s + bt_rec_slots(t, b, s);
        } else {
            high = s;
        }
    }
    return want_exact ? -2 : result;
}

// ---- handle -----------------------------------------------------------------------

int qox_btree_init(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, uint64_t root_id,
                   const qox_btree_descr* d, int create) {
    // Completing a copy again must give the same bytes, which catches a descriptor that was filled
    // in by hand or changed afterwards.
    qox_btree_descr check = *d;
    if (QOX_UNLIKELY(qox_btree_init_descr(&check) != 0 || memcmp(&check, d, sizeof check) != 0))
        qox_bug("B-tree descriptor not completed");
    memset(static_cast<void*>(t), 0, sizeof(*t));
    t->ops = ops;
    t->descr = *d;
    t->cmp = qox_btree_cmp;
    qox_btree_descr_encode(d, t->descr_bytes);
    t->blk_size = 1u << d->log2_blk;
    t->max_key = uint32_t(d->key_size) * d->max_key_units;
    t->index_slot = d->key_size + BT_CHILD_ID_SIZE;
    if (d->flags & BT_FLAG_VKEY) {
        t->leaf_slot = d->key_size + d->val_size + BT_VLEN_SIZE;
        // The value gets what a record of the greatest size leaves after the longest key: 16 bytes
        // per unit times 50, less a max_key of 160, is 640. The cap comes from the 16-bit length
        // field.
        t->max_val = std::min<uint32_t>(UINT16_MAX, uint32_t(d->key_size + d->val_size) * d->max_rec_units - t->max_key);
    } else {
        t->leaf_slot = d->key_size + d->val_size;
        t->max_val = d->val_size;
    }
    t->token = g_tree_token.fetch_add(1, std::memory_order_relaxed);
    t->scratch = static_cast<uint8_t*>(qox_malloc(t->max_key + 16));
    if (!t->scratch) qox_alloc_failed();
    if (!(d->flags & BT_FLAG_VKEY)) {
        // Sized for the larger of the two capacities, as leaves and index nodes share it. Every
        // entry is the same positive length, so no fixed key looks compressed.
        uint32_t n = std::max(d->index_cap, d->leaf_cap);
        t->fixed_ktab = static_cast<uint8_t*>(qox_malloc(2 * n));
        if (!t->fixed_ktab) qox_alloc_failed();
        for (uint32_t i = 0; i < n; i++) qox_put_le16(t->fixed_ktab + 2 * i, d->key_size);
    }
    qox_stor_blk* root = ops->get(ops, ctx, root_id, t->blk_size, create);
    if (!root) {
        // The status is read before the cleanup and returned, so a get that has to wait is passed
        // on as such and the caller must start the init anew.
        int st = ctx->status;
        qox_btree_fini(t);
        return st;
    }
    t->root = root;
    if (create) {
        bt_init_new_node(t, root, BT_NODE_LEAF | BT_NODE_ROOT, 0);
        qox_stor_clnt_data_dirty(ctx, root->sn);
    } else {
        bt_priv(root)->loaded = 0;   // a root is always checked when a handle opens it
        if (!load_node(t, ctx, root)) {
            qox_btree_fini(t);
            return QOX_STOR_FAILED;
        }
        if (!(bt_flags(root) & BT_NODE_ROOT)) {
            qox_stor_blk_damage(ctx, root, BT_NODE_FLAGS_OFF, "root without the root flag");
            // Clears the mark that load_node has just set, so the block does not count as a
            // checked node of this tree.
            bt_priv(root)->loaded = 0;
            qox_btree_fini(t);
            return QOX_STOR_FAILED;
        }
    }
    bt_priv(root)->parent = nullptr;
    bt_priv(root)->idx = -1;
    return qox_stor_clnt_set_running(ctx);
}

// Also cleans up after a failed init, when the root may be missing. The handle is zeroed, so it
// must be initialised again before use.
void qox_btree_fini(qox_btree* t) {
    if (t->root) t->ops->release(t->ops, t->root);
    qox_free(t->fixed_ktab);
    qox_free(t->scratch);
    memset(static_cast<void*>(t), 0, sizeof(*t));
}

// ---- keys -------------------------------------------------------------------------

namespace {

// Compares a key with a stored one held in two parts, without joining them. Key "abc" against "ab"
// + "cd" matches the prefix, then "c" is shorter than "cd": the result is -1, or 0 in pmode, where
// a key that starts the stored one counts as equal. A null key sorts first.
int cmp_(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen, bool pmode) {
    if (!key) return -1;
    klen = static_cast<int16_t>(klen);
    plen = static_cast<int16_t>(plen);
    slen = static_cast<int16_t>(slen);
    if (plen > 0) {
        int r = memcmp(key, prefix, std::min(klen, plen));
        if (r) return r < 0 ? -1 : 1;
        if (klen < plen) return pmode ? 0 : -1;
        key += plen;
        klen -= plen;
    }
    int r = memcmp(key, skey, std::min(klen, slen));
    if (r) return r < 0 ? -1 : 1;
    if (klen == slen) return 0;
    if (klen < slen) return pmode ? 0 : -1;
    return 1;
}

}  // namespace

int qox_btree_cmp(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen) {
    return cmp_(key, klen, prefix, plen, skey, slen, false);
}

// The null test comes first, as a null key is a prefix of nothing here.
int qox_btree_is_prefix(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen) {
    return key && cmp_(key, klen, prefix, plen, skey, slen, true) == 0;
}

// ---- reads ------------------------------------------------------------------------

uint8_t* qox_btree_lookup(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key) {
    check_kind(t, false, key, t->descr.key_size);
    return lookup(t, ctx, key, t->descr.key_size, nullptr);
}

// Also hands out the leaf holding the record, for callers that need the block itself.
uint8_t* qox_btree_lookup_node(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, qox_stor_blk** leaf) {
    check_kind(t, false, key, t->descr.key_size);
    return lookup(t, ctx, key, t->descr.key_size, leaf);
}

uint8_t* qox_btree_lookup_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen) {
    check_kind(t, true, key, klen);
    return lookup(t, ctx, key, klen, nullptr);
}

uint8_t* qox_btree_lookup_vkey_node(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen,
                                    qox_stor_blk** leaf) {
    check_kind(t, true, key, klen);
    return lookup(t, ctx, key, klen, leaf);
}

// With after set, a record equal to the key is left out, which is how a caller goes on from the
// last key it saw.
int qox_btree_next(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int after, const qox_btree_iter_cbs* cbs,
                   int count) {
    check_kind(t, false, key, t->descr.key_size);
    return next(t, ctx, key, t->descr.key_size, after, cbs, count);
}

int qox_btree_next_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int after,
                        const qox_btree_iter_cbs* cbs, int count) {
    check_kind(t, true, key, klen);
    return next(t, ctx, key, klen, after, cbs, count);
}

// ---- structure check ----------------------------------------------------------------

namespace {

struct check_walk {
    qox_btree* t;
    qox_stor_clnt_ctx* ctx;
    // Ids of the nodes visited so far; meeting one twice means that two parents share a child.
    std::unordered_set<uint64_t> seen;
    int64_t records = 0;
};

// Keys of `b` must lie in [lo, hi) (absent bounds are open).
bool check_subtree(check_walk& w, qox_stor_blk* b, const std::string* lo, const std::string* hi) {
    qox_btree* t = w.t;
    if (!w.seen.insert(b->id).second) return qox_stor_blk_damage(w.ctx, b, 0, "node reached twice"), false;
    int used = bt_used0(b);
    if (b != t->root && bt_is_leaf(b) && used == 0) return qox_stor_blk_damage(w.ctx, b, 0, "empty leaf"), false;
    // Keys are copied out because the scratch buffer is used again when children are loaded. The
    // bounds passed down point into this vector, which does not change during the recursion.
    std::vector<std::string> keys;
    std::vector<int> starts;
    for (int s = 0; s < used; s += bt_rec_slots(t, b, s)) {
        int n = full_key(t, b, s, t->scratch);
        keys.emplace_back(reinterpret_cast<char*>(t->scratch), n);
        starts.push_back(s);
        auto k = reinterpret_cast<const uint8_t*>(keys.back().data());
        if (lo && t->cmp(k, n, nullptr, 0, reinterpret_cast<const uint8_t*>(lo->data()), int(lo->size())) < 0)
            return qox_stor_blk_damage(w.ctx, b, rec_off(b, s), "key below the parent's separator"), false;
        if (hi && t->cmp(k, n, nullptr, 0, reinterpret_cast<const uint8_t*>(hi->data()), int(hi->size())) >= 0)
            return qox_stor_blk_damage(w.ctx, b, rec_off(b, s), "key at or above the next separator"), false;
    }
    if (bt_is_leaf(b)) {
        w.records += keys.size();
        return true;
    }
    for (int i = -1; i < static_cast<int>(keys.size()); i++) {
        int r = i < 0 ? -1 : starts[i];
        uint64_t id = bt_child_id(b, r);
        if (id == QOX_STOR_BLK_NONE || qox_stor_blk_is_data(id) || qox_stor_blk_n(id) == 0)
            return qox_stor_blk_damage(w.ctx, b, r < 0 ? BT_NODE_LEFTMOST_OFF : rec_off(b, r), "child id"), false;
        qox_stor_blk* c = t->ops->get(t->ops, w.ctx, id, t->blk_size, 0);
        if (!c) return false;
        bool ok = load_node(t, w.ctx, c);
        if (ok && (bt_level(c) + 1 != bt_level(b) || (bt_flags(c) & BT_NODE_ROOT))) {
            qox_stor_blk_damage(w.ctx, b, r < 0 ? BT_NODE_LEFTMOST_OFF : rec_off(b, r), "child level");
            ok = false;
        }
        if (ok) {
            // Each child gets the range between its neighbouring separators. With keys 10 and 20
            // the children must lie in [lo,10), [10,20) and [20,hi).
            const std::string* clo = i < 0 ? lo : &keys[i];
            const std::string* chi = i + 1 < static_cast<int>(keys.size()) ? &keys[i + 1] : hi;
            ok = check_subtree(w, c, clo, chi);
        }
        // The reference is given back on success and failure alike, after the child's whole
        // subtree is done, so the walk holds one path of blocks at a time.
        t->ops->release(t->ops, c);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Returns the number of records in the leaves, or -1 on damage or a failed read. The context must
// have no wakeup, because the walk keeps its state on the stack and cannot stop to wait for a
// block.
int64_t qox_btree_check(qox_btree* t, qox_stor_clnt_ctx* ctx) {
    qox_assert(!ctx->wakeup);
    check_walk w{t, ctx, {}, 0};
    if (!check_subtree(w, t->root, nullptr, nullptr)) return -1;
    qox_stor_clnt_set_running(ctx);
    return w.records;
}
