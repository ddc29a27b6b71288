// Node accessors shared by the B-tree's search and modification code. They
// trust the node: every stored node passes load_node's checks before any
// of these is used on it.
#pragma once

#include <cstdint>
#include <cstring>

#include "qox/base.h"
#include "qox_quarn/btree.h"
#include "qox_quarn/stor_blk.h"

// Per node, in the block's private area after the allocator's mark.
struct bt_node {
    uint32_t loaded;            // checked and initialised as a node of `tree`
    int32_t idx;                // index in the parent (-1: the leftmost child)
    qox_stor_blk* parent;       // set by each descent through it
    uint8_t* slots;
    uint8_t* ktab;
    uint32_t slot_sz;
    uint32_t cap;
};
static_assert(sizeof(bt_node) + QOX_STOR_BLK_PRIV_USER <= QOX_STOR_BLK_PRIV);

inline bt_node* bt_priv(qox_stor_blk* b) { return reinterpret_cast<bt_node*>(b->priv + QOX_STOR_BLK_PRIV_USER); }

inline int bt_used(const qox_stor_blk* b) { return static_cast<int16_t>(qox_get_le16(b->data + BT_NODE_USED_OFF)); }
inline int bt_used0(const qox_stor_blk* b) { return bt_used(b) < 0 ? 0 : bt_used(b); }
inline void bt_set_used(qox_stor_blk* b, int v) { qox_put_le16(b->data + BT_NODE_USED_OFF, static_cast<uint16_t>(v)); }
inline uint32_t bt_level(const qox_stor_blk* b) { return qox_get_le16(b->data + BT_NODE_LEVEL_OFF); }
inline uint16_t bt_flags(const qox_stor_blk* b) { return qox_get_le16(b->data + BT_NODE_FLAGS_OFF); }
inline bool bt_is_leaf(const qox_stor_blk* b) { return bt_flags(b) & BT_NODE_LEAF; }
inline int bt_plen(const qox_stor_blk* b) { return static_cast<int16_t>(qox_get_le16(b->data + BT_NODE_PLEN_OFF)); }
inline void bt_set_plen(qox_stor_blk* b, int v) { qox_put_le16(b->data + BT_NODE_PLEN_OFF, static_cast<uint16_t>(v)); }
inline uint8_t* bt_prefix(qox_stor_blk* b) { return b->data + BT_NODE_HDR; }
inline uint64_t bt_leftmost(const qox_stor_blk* b) { return qox_get_le64(b->data + BT_NODE_LEFTMOST_OFF); }

inline bool bt_vkey(const qox_btree* t) { return t->descr.flags & BT_FLAG_VKEY; }

inline uint8_t* bt_rec(qox_stor_blk* b, int s) { return bt_priv(b)->slots + size_t(s) * bt_priv(b)->slot_sz; }
inline int bt_kent(qox_stor_blk* b, int s) { return static_cast<int16_t>(qox_get_le16(bt_priv(b)->ktab + 2 * s)); }
inline void bt_set_kent(qox_stor_blk* b, int s, int v) {
    qox_put_le16(bt_priv(b)->ktab + 2 * s, static_cast<uint16_t>(v));
}
inline bool bt_compressed(qox_stor_blk* b, int s) { return bt_kent(b, s) < 0; }
inline int bt_sklen(qox_stor_blk* b, int s) {
    int e = bt_kent(b, s);
    return e < 0 ? ~e : e;
}

// Bytes before the key in a record.
inline uint32_t bt_rec_hdr(const qox_btree* t, qox_stor_blk* b, int s) {
    if (!bt_is_leaf(b)) return BT_CHILD_ID_SIZE;
    if (!bt_vkey(t)) return t->descr.val_size;
    return BT_VLEN_SIZE + qox_get_le16(bt_rec(b, s));
}
inline uint8_t* bt_skey(const qox_btree* t, qox_stor_blk* b, int s) { return bt_rec(b, s) + bt_rec_hdr(t, b, s); }
inline int bt_slots_for(qox_stor_blk* b, uint32_t bytes) {
    uint32_t sz = bt_priv(b)->slot_sz;
    return static_cast<int>((bytes + sz - 1) / sz);
}
// Slots the record at s takes.
inline int bt_rec_slots(const qox_btree* t, qox_stor_blk* b, int s) {
    if (!bt_vkey(t)) return 1;
    return bt_slots_for(b, bt_rec_hdr(t, b, s) + bt_sklen(b, s));
}
// First slot of the record that contains slot s (the table walk; a loaded
// node always has a record start at slot 0).
inline int bt_key_idx(qox_stor_blk* b, int s) {
    while (s > 0 && bt_kent(b, s) == 0) s--;
    return s;
}
inline uint64_t bt_child_id(qox_stor_blk* b, int s) { return s < 0 ? bt_leftmost(b) : qox_get_le64(bt_rec(b, s)); }

// Compare key with the full key of the record at s.
inline int bt_cmp_rec(const qox_btree* t, qox_stor_blk* b, int s, const uint8_t* key, int klen) {
    bool c = bt_compressed(b, s);
    return t->cmp(key, klen, c ? bt_prefix(b) : nullptr, c ? bt_plen(b) : 0, bt_skey(t, b, s), bt_sklen(b, s));
}

// Search a node: the record equal to key (*found set), else -2 when
// `want_exact`, else the last record ordering before key (-1: none).
int bt_search(const qox_btree* t, qox_stor_blk* b, const uint8_t* key, int klen, bool want_exact, bool* found);
// Descend to the leaf for key. With a reservation (bytes an insertion or a
// growth needs in the leaf) nodes without room on the way are split in a
// second pass that never waits. Returns the leaf and the search result in
// it (the record when found), or null with the context waiting or failed.
qox_stor_blk* bt_lookup_leaf(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, bool must_exist,
                             uint32_t reserve, int* slot, bool* found);
// The child at search result r of an index node, held and loaded; null on
// a wait or a failure.
qox_stor_blk* bt_resolve_child(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk* parent, int r);
// Make a fresh block a node of the tree.
void bt_init_new_node(qox_btree* t, qox_stor_blk* b, uint16_t flags, uint32_t level);
// Recompute the slot layout after the node's kind changed.
void bt_init_priv(qox_btree* t, qox_stor_blk* b);
