// One block of a B-tree storage as the block cache holds it, and the block
// id layout shared by the cache, the storage file and the data pools.
//
// Block id (64 bits):
//   all ones      no block; never a valid id
//   bit 63        1: a data-pool block, 0: an index block of the index file
//   bits 56..62   the pool number of a data block; 0 for an index block
//   bits 0..55    the block's byte offset in its file divided by 4096
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/log.h"
#include "qox/rbtree.h"

struct qox_stor_blk_cache;
struct qox_stor_file;

constexpr uint64_t QOX_STOR_BLK_NONE = ~uint64_t(0);
constexpr uint64_t QOX_STOR_BLK_DATA = uint64_t(1) << 63;
constexpr uint32_t QOX_STOR_BLK_UNIT = 4096;
constexpr uint64_t QOX_STOR_BLK_N_MASK = (uint64_t(1) << 56) - 1;

// Block number: the byte offset in the block's file divided by 4096.
inline uint64_t qox_stor_blk_n(uint64_t id) {
    if (QOX_UNLIKELY(id == QOX_STOR_BLK_NONE)) qox_bug("block number of no block");
    return id & QOX_STOR_BLK_N_MASK;
}
inline uint64_t qox_stor_blk_off(uint64_t id) { return qox_stor_blk_n(id) * QOX_STOR_BLK_UNIT; }
inline bool qox_stor_blk_is_data(uint64_t id) { return (id & QOX_STOR_BLK_DATA) != 0; }
// Pool number of a data block (bits 56..62); 0 for index blocks.
inline uint32_t qox_stor_blk_container(uint64_t id) { return static_cast<uint32_t>((id >> 56) & 0x7f); }

// Block states; the names appear in traces.
enum qox_stor_blk_state : uint32_t {
    QOX_BLK_NONE = 0,       // just allocated, not yet in the cache
    QOX_BLK_UNREAD = 1,     // being read from its file
    QOX_BLK_CLEAN = 2,      // equals its file image (or the image the running checkpoint writes)
    QOX_BLK_DIRTY = 3,      // changed since its last log record
    QOX_BLK_MODIFIED = 4,   // its image is in the log, not yet in its file
    QOX_BLK_RELEASED = 5,   // leaving the cache
};

// Size of the area every block keeps for its user.
constexpr uint32_t QOX_STOR_BLK_PRIV = 512;
// The block allocator keeps its freed mark in the first 8 bytes of the
// private area of the blocks it hands out; the block's other user (a B-tree,
// a data pool) starts at this offset.
constexpr uint32_t QOX_STOR_BLK_PRIV_USER = 8;

struct qox_stor_blk {
    uint8_t* data;                  // size bytes
    uint64_t id;
    uint32_t size;
    void* owner;                    // the block's user; the cache never touches it
    uint64_t sn;                    // commit sequence number of the current change
    void (*on_save)(qox_stor_blk* b);   // just before the image is logged (CRC refresh)
    alignas(16) uint8_t priv[QOX_STOR_BLK_PRIV];   // zeroed on creation and re-creation
    uint32_t state;                 // qox_stor_blk_state
    int32_t ref;
    uint64_t version;               // raised at every dirty call; logged with the image
    rb_node tree_link;              // cache tree, by id
    qox_list clean_link;            // clean list while clean and unreferenced
    qox_list dirty_link;
    qox_list mod_link;
    qox_list chkpt_link;            // from checkpoint start until the write is submitted
    qox_list waiters;               // client contexts waiting for the read
    qox_sync_ioreq io;              // the read, or the checkpoint write
    qox_stor_file* io_file;         // file of the checkpoint write
    uint64_t io_start_us;
    qox_stor_blk_cache* cache;
    uint8_t* copy;                  // checkpoint copy, or null
    uint32_t unclaimed;             // read for waiters that have not taken it yet
};
