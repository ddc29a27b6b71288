// B-tree indexes over index blocks (format in btree_format.h).
//
// Every operation follows the client-context convention (clnt_ctx.h): it
// may make the context wait (status 1; run it again when woken) or fail it
// (-1 with ctx->error), and the nodes it reaches stay held by the context
// until qox_stor_clnt_release_blks. Records returned stay valid while the
// context holds their leaf and nothing else changes that leaf.
//
// Changes read, and so hold, every node they may change before changing the
// first one (a first pass that may wait, then a second that never does), so
// an operation run again after any wait is correct. Nodes only split; a
// node is removed only when it becomes empty, and an index root whose last
// child goes away becomes an empty leaf. There is no merging.
//
// Stored nodes are checked once per load into the cache: header, CRC,
// every record's lengths and the key order. A node or child id that fails
// a check fails the operation with QOX_ERR_IO through the damage report;
// such a node is checked again at its next use.
#pragma once

#include <cstdint>

#include "qox_quarn/btree_format.h"
#include "qox_quarn/clnt_ctx.h"

struct qox_btree_descr {
    uint8_t zero;               // 0
    uint8_t log2_blk;
    uint16_t key_size;
    uint16_t val_size;
    uint16_t index_cap;         // computed by qox_btree_init_descr
    uint16_t leaf_cap;          // computed
    uint16_t max_key_units;
    uint16_t max_rec_units;
    uint16_t flags;             // BT_FLAG_*
};

// Validate a descriptor and fill in its capacities: 0, or -1 when it
// cannot describe nodes that hold at least four of the largest entries.
[[nodiscard]] int qox_btree_init_descr(qox_btree_descr* d);
void qox_btree_descr_encode(const qox_btree_descr* d, uint8_t out[BT_DESCR_SIZE]);
void qox_btree_descr_decode(const uint8_t in[BT_DESCR_SIZE], qox_btree_descr* d);

struct qox_btree;
typedef void (*qox_btree_root_fn)(qox_btree* t);

struct qox_btree {
    qox_stor_blk* root;         // held by the tree from init to fini
    qox_stor_blk_ops* ops;
    qox_btree_descr descr;
    qox_btree_root_fn root_cb;  // a split made a new root (optional)
    int (*cmp)(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen);
    uint8_t* fixed_ktab;        // fixed keys: the key-length table every node shares
    // Derived from the descriptor.
    uint8_t descr_bytes[BT_DESCR_SIZE];
    uint32_t blk_size;
    uint32_t max_key;           // bytes
    uint32_t max_val;           // bytes (variable keys)
    uint32_t leaf_slot;
    uint32_t index_slot;
    uint8_t* scratch;           // max_key bytes: a separator on its way up
    void* user;                 // the owner's
    uint32_t token;             // marks the nodes this handle checked
};

// Iteration: the full key of a record is prefix + stored key (prefix null
// when the record is stored whole).
struct qox_btree_iter_cbs {
    // Non-zero: skip the subtree below the entry with this key.
    int (*skip)(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, void* arg);
    void (*record)(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void* arg);
    void* arg;
};

// Open the tree whose root is `root_id`, or with `create` (and id
// QOX_STOR_BLK_NONE) make a new empty root. The context's status.
int qox_btree_init(qox_btree* t, qox_stor_clnt_ctx* ctx, qox_stor_blk_ops* ops, uint64_t root_id,
                   const qox_btree_descr* d, int create);
void qox_btree_fini(qox_btree* t);
inline uint64_t qox_btree_root_id(const qox_btree* t) { return t->root->id; }

// Order of key against prefix + stored key: negative, 0, positive. A null
// key orders before everything.
int qox_btree_cmp(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen);
// 1 when key equals prefix + stored key or is a beginning of it.
int qox_btree_is_prefix(const uint8_t* key, int klen, const uint8_t* prefix, int plen, const uint8_t* skey, int slen);

// Lookups: the record's first slot (fixed keys: the value, then the key;
// variable keys: u16 value length, the value, the key), or null (waiting,
// or failed; QOX_ERR_NOT_FOUND when absent).
uint8_t* qox_btree_lookup(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key);
uint8_t* qox_btree_lookup_node(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, qox_stor_blk** leaf);
uint8_t* qox_btree_lookup_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen);
uint8_t* qox_btree_lookup_vkey_node(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen,
                                    qox_stor_blk** leaf);

// Report up to `count` records (0: to the end of the leaf) of one leaf,
// starting at the first record at or after `key` (after `key` when `after`
// is set; key null: the first record). 0, 1, or -1 (QOX_ERR_NOT_FOUND when
// no record follows). The caller goes on from the last key it saw.
int qox_btree_next(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int after, const qox_btree_iter_cbs* cbs,
                   int count);
int qox_btree_next_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int after,
                        const qox_btree_iter_cbs* cbs, int count);

// Changes. The key of an insertion must be absent (callers look it up first
// in the same run). Inserts return the new record's first slot with its
// value area left to fill (variable keys: the value length written).
uint8_t* qox_btree_insert(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key);
uint8_t* qox_btree_insert_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int vlen);
// The record with its leaf dirtied, to change the value in place.
uint8_t* qox_btree_modify(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key);
// The same with the value resized by `delta` bytes (grown bytes left to fill).
uint8_t* qox_btree_modify_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen, int delta);
// 0 deleted; -1 (QOX_ERR_NOT_FOUND when absent); 1.
int qox_btree_delete(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key);
int qox_btree_delete_vkey(qox_btree* t, qox_stor_clnt_ctx* ctx, const uint8_t* key, int klen);

// Value of a variable-key record (first slot as returned above).
inline uint16_t qox_btree_vrec_len(const uint8_t* rec) { return static_cast<uint16_t>(rec[0] | (rec[1] << 8)); }
inline uint8_t* qox_btree_vrec_val(uint8_t* rec) { return rec + BT_VLEN_SIZE; }

// Walk the whole tree with a synchronous context and check its structure:
// each node's own checks, levels, every key inside its parent's separators,
// no node reached twice. The number of records, or -1 with the context
// failed (the damage reported). Nodes are released as the walk leaves them.
int64_t qox_btree_check(qox_btree* t, qox_stor_clnt_ctx* ctx);
