// On-disk format of a B-tree storage's superblock and of the data-pool
// descriptor it carries. Every integer is little-endian.
//
// The superblock is index block 0 of the index file (one index block, the
// storage's block size):
//   0    u32  version, 0
//   4    u32  index block size in bytes (the superblock's own size)
//   8    32   reserved, zero
//   40   u64  storage epoch: raised by one at every open, creation included
//   48   16   reserved, zero
//   64   32   data-pool descriptor (below); all zero without data pools
//   96   u64  last checkpoint number
//   104  u64  saved sequence number: a multiple of 4096 at or above every
//             commit sequence number handed out before it was saved
//   112  u32  CRC-32 of the whole block computed with this field zero
//   116  u32  number of indexes, 1 to 6
//   120  64 each, one entry per index, in index order:
//          0   u32  reserved, 0
//          4   u32  reserved, 0
//          8   16   the index's B-tree descriptor (btree_format.h)
//          24  32   reserved, zero
//          56  u64  block id of the index's root node
//   rest      zero
// The first 504 bytes (the head and six entries) are the descriptor part,
// which an open checks before it replays the log.
//
// Data-pool descriptor, 32 bytes (superblock offset 64):
//   0   u32  version, 1
//   4   u32  region descriptor size in bytes (a multiple of 4096)
//   8   u32  blocks per region, 0 for the block allocator's default
//   12  u32  block size of pool 0 in bytes (a multiple of 4096); pool i
//            uses it shifted left by i
//   16  u32  number of pools, 1 to 15
//   20  12   reserved, zero
// Pool i lives in the file named after the index file with ".<i>" added;
// its block allocator starts at offset 0 of that file (region layout in
// region_format.h).
#pragma once

#include <cstdint>

inline constexpr uint32_t BTS_VERSION = 0;
inline constexpr uint32_t BTS_MAX_INDEXES = 6;
inline constexpr uint32_t BTS_VERSION_OFF = 0;
inline constexpr uint32_t BTS_BLK_SIZE_OFF = 4;
inline constexpr uint32_t BTS_EPOCH_OFF = 40;
inline constexpr uint32_t BTS_DATA_DESCR_OFF = 64;
inline constexpr uint32_t BTS_CHKPT_OFF = 96;
inline constexpr uint32_t BTS_SAVED_SN_OFF = 104;
inline constexpr uint32_t BTS_CRC_OFF = 112;
inline constexpr uint32_t BTS_NINDEXES_OFF = 116;
inline constexpr uint32_t BTS_INDEX_OFF = 120;
inline constexpr uint32_t BTS_INDEX_ENTRY = 64;
inline constexpr uint32_t BTS_ENTRY_RES0_OFF = 0;
inline constexpr uint32_t BTS_ENTRY_RES1_OFF = 4;
inline constexpr uint32_t BTS_ENTRY_DESCR_OFF = 8;
inline constexpr uint32_t BTS_ENTRY_ROOT_OFF = 56;
inline constexpr uint32_t BTS_DESCR_PART = BTS_INDEX_OFF + BTS_MAX_INDEXES * BTS_INDEX_ENTRY;   // 504
// Sequence numbers are saved in steps of this size.
inline constexpr uint64_t BTS_SN_STEP = 4096;

inline constexpr uint32_t DATA_DESCR_SIZE = 32;
inline constexpr uint32_t DATA_DESCR_VERSION = 1;
inline constexpr uint32_t DATA_DESCR_VERSION_OFF = 0;
inline constexpr uint32_t DATA_DESCR_REGION_OFF = 4;
inline constexpr uint32_t DATA_DESCR_BLKS_OFF = 8;
inline constexpr uint32_t DATA_DESCR_BLK_SIZE_OFF = 12;
inline constexpr uint32_t DATA_DESCR_NPOOLS_OFF = 16;
inline constexpr uint32_t DATA_MAX_POOLS = 15;

// Offset of index entry `i` in the superblock.
inline constexpr uint32_t bts_entry_off(uint32_t i) { return BTS_INDEX_OFF + i * BTS_INDEX_ENTRY; }

// CRC-32 of a superblock of `size` bytes with its CRC field taken as zero.
uint32_t bts_super_crc(const uint8_t* blk, uint32_t size);
