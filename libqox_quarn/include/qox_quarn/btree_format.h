// On-disk format of B-tree indexes: the 16-byte index descriptor and the
// node layout. Every integer is little-endian.
//
// Descriptor (stored in the superblock's index entry and at the start of
// every node):
//   0   u8   0
//   1   u8   log2 of the block size
//   2   u16  key size: every key's length (fixed keys) or the key unit (variable keys)
//   4   u16  value size: every value's length (fixed keys)
//   6   u16  index-node capacity in slots (computed)
//   8   u16  leaf capacity in slots (computed)
//   10  u16  maximum key length in key units (1 for fixed keys)
//   12  u16  maximum record length in key units (1 for fixed keys)
//   14  u16  flags: 0x1 variable keys, 0x2 per-node common prefix (with 0x1), 0x100 node CRC
//
// Node, one block: the 40-byte header; with flag 0x2 the prefix area
// (maximum key bytes); the slot area (capacity x slot size of the node's
// kind); with flag 0x1 the key-length table (capacity x i16).
//
// Header:
//   0   16   copy of the descriptor
//   16  i16  slots in use; -1 only in an empty root
//   18  u16  level: 0 for leaves, a parent's is its children's plus 1
//   20  u16  node flags: 0x1 leaf, 0x2 root
//   22  i16  length of the common prefix in the prefix area
//   24  u32  reserved, 0
//   28  u32  CRC-32 of the block computed with this field 0 (flag 0x100), else 0
//   32  u64  index nodes: block id of the leftmost child
//
// Records fill the slot area in ascending key order, each from a slot
// boundary over one or more slots:
//   index entry:        u64 child id, then the separator key; the child holds
//                       the keys at or above the separator and below the next
//   leaf, fixed keys:   the value, then the key (one slot)
//   leaf, variable:     u16 value length, the value, then the key
// Slot sizes: leaf key size + value size (+ 2 with variable keys); index
// key size + 8. The key-length table entry of a record's first slot holds
// its key length, or the complement of the stored length when the key is
// stored without the node's prefix; the entries of its further slots are 0.
//
// Keys are byte strings ordered bytewise, a key before every longer key
// that begins with it.
#pragma once

#include <cstdint>

inline constexpr uint32_t BT_DESCR_SIZE = 16;
inline constexpr uint32_t BT_DESCR_LOG2_OFF = 1;
inline constexpr uint32_t BT_DESCR_KEY_SIZE_OFF = 2;
inline constexpr uint32_t BT_DESCR_VAL_SIZE_OFF = 4;
inline constexpr uint32_t BT_DESCR_INDEX_CAP_OFF = 6;
inline constexpr uint32_t BT_DESCR_LEAF_CAP_OFF = 8;
inline constexpr uint32_t BT_DESCR_KEY_UNITS_OFF = 10;
inline constexpr uint32_t BT_DESCR_REC_UNITS_OFF = 12;
inline constexpr uint32_t BT_DESCR_FLAGS_OFF = 14;

inline constexpr uint16_t BT_FLAG_VKEY = 0x1;
inline constexpr uint16_t BT_FLAG_PREFIX = 0x2;
inline constexpr uint16_t BT_FLAG_CRC = 0x100;

inline constexpr uint32_t BT_NODE_HDR = 40;
inline constexpr uint32_t BT_NODE_USED_OFF = 16;
inline constexpr uint32_t BT_NODE_LEVEL_OFF = 18;
inline constexpr uint32_t BT_NODE_FLAGS_OFF = 20;
inline constexpr uint32_t BT_NODE_PLEN_OFF = 22;
inline constexpr uint32_t BT_NODE_RESERVED_OFF = 24;
inline constexpr uint32_t BT_NODE_CRC_OFF = 28;
inline constexpr uint32_t BT_NODE_LEFTMOST_OFF = 32;

inline constexpr uint16_t BT_NODE_LEAF = 0x1;
inline constexpr uint16_t BT_NODE_ROOT = 0x2;

inline constexpr uint32_t BT_CHILD_ID_SIZE = 8;     // before the key of an index entry
inline constexpr uint32_t BT_VLEN_SIZE = 2;         // before the value of a variable-key leaf record
