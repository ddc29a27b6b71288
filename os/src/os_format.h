// Formats of the object server: the object message 0x1202, the inode and
// extent records of the object index, data blocks, the usage record and
// the statistics message 0x1208. Every integer is little-endian.
//
// Object message 0x1202 (reply 0x1203), offsets from the message start:
//   0    80   storage header
//   80   8    u64 reference id          } the object location (72 bytes)
//   88   64   object id                 }
//   152  4    u32 op: 1 create, 2 lookup, 3 update, 6 verify, 7 hot probe,
//             8 clean-up
//   156  4    u32 flags (OBJ_FL_*)
//   160  24   reserved
//   184  8    u64 expected owner (update)
//   192  8    u64 data offset in the object
//   200  8    u64 attribute mask (update with OBJ_FL_ATTRS)
//   208  8    u64 writer epoch (update with OBJ_FL_DURABLE)
//   216  8    u64 object sequence number (reply; a durable update's input)
//   224  8    u64 committed sequence number (reply)
//   232  8    u64 data-file fsync number (reply; a durable update's input)
//   240  8    u64 completed fsync number of the data file (reply)
//   248  384  inode image
//   632  8    name: u16 length, u16 directory-prefix length, u32 offset
//   640  8    metadata: u32 offset, u32 length
//   648  8    data: u32 offset, u32 length
//   656  16   GC id: MD5 of the object location
//   672  ...  name, metadata and data bytes where the descriptors point
//
// Inode, the 384-byte value of an object id in the object index; its first
// 136 bytes have the extent layout (it is extent 0):
//   0    i32  first chunk index of the embedded extent: -1
//   4    u32  0
//   8    128  16 u64 block ids: slot 0 the metadata block, slot s chunk s-1
//   136  4    client bytes
//   140  u32  metadata size (0 to 4032)
//   144  u64  data size
//   152  8    client bytes
//   160  u64  attributes (bit 0x80 never set; bits 0..7 only at creation)
//   168  24   client bytes
//   192  u64  owner (never 0)
//   200  24   3 u64 statistics ids (0: empty slot)
//   224  28   client bytes
//   252  u8   log2 of the chunk size: 0 for an empty object, else 12 to 23
//   253  2    client bytes
//   255  u8   number of references (0 to 16)
//   256  128  16 u64 reference ids, in the order they were added
// Client bytes are stored at creation and returned, never interpreted.
//
// Extent n >= 1, the 136-byte value under the object id whose last 8-byte
// word is raised by n (wrapping): i32 first chunk index 16n-1, u32 0, 16 u64
// block ids (all ones: none). Chunk c lives in extent (c+1)/16, slot
// (c+1)-16*extent.
//
// Data block (a chunk of 2^k bytes in data pool k-12): a 64-byte header
// holding the key of the record whose slot holds it, then 2^k-64 bytes of
// object data. Inline data and metadata blocks keep their bytes behind the
// same header in a 4 KiB block.
//
// Usage record, the 32-byte value of a u64 statistics id in the usage index:
//   0 u64 last_ts (hour of the last change)  8 u64 size_curr
//   16 u64 size_hmax (highest total within hour last_ts)
//   24 u64 size_hint (sum of the hourly highest totals, byte-hours)
//
// Statistics message 0x1208: header; 48 reserved bytes; 128 u64 hour; 136
// u32 0; 140 u32 n; 144 n u64 ids. Reply 0x1209: the same up to 127; 128 the
// hour; 136 u32 offset of the records (144 + 8m); 140 u32 m; 144 the m ids
// found in the reverse order of the request; then their m records, each
// brought forward to the hour.
#pragma once

#include <cstdint>

#include "qox/base.h"

namespace os_fmt {

// ---- object message ---------------------------------------------------------------------------
inline constexpr uint32_t OBJ_OFF_REF = 80;
inline constexpr uint32_t OBJ_OFF_ID = 88;
inline constexpr uint32_t OBJ_OFF_OP = 152;
inline constexpr uint32_t OBJ_OFF_FLAGS = 156;
inline constexpr uint32_t OBJ_OFF_EXP_OWNER = 184;
inline constexpr uint32_t OBJ_OFF_DATA_OFF = 192;
inline constexpr uint32_t OBJ_OFF_ATTR_MASK = 200;
inline constexpr uint32_t OBJ_OFF_WRITER_EPOCH = 208;
inline constexpr uint32_t OBJ_OFF_OBJ_SN = 216;
inline constexpr uint32_t OBJ_OFF_COMMITTED_SN = 224;
inline constexpr uint32_t OBJ_OFF_DATA_SN = 232;
inline constexpr uint32_t OBJ_OFF_SYNCED_SN = 240;
inline constexpr uint32_t OBJ_OFF_INODE = 248;
inline constexpr uint32_t OBJ_OFF_NAME = 632;
inline constexpr uint32_t OBJ_OFF_META = 640;
inline constexpr uint32_t OBJ_OFF_DATA = 648;
inline constexpr uint32_t OBJ_OFF_GC_ID = 656;
inline constexpr uint32_t OBJ_MSG_SIZE = 672;
inline constexpr uint32_t OBJ_LOC_SIZE = 72;
inline constexpr uint32_t OBJ_ID_SIZE = 64;
inline constexpr uint32_t GC_ID_SIZE = 16;

enum obj_op : uint32_t {
    OBJ_OP_CREATE = 1,
    OBJ_OP_LOOKUP = 2,
    OBJ_OP_UPDATE = 3,
    OBJ_OP_VERIFY = 6,
    OBJ_OP_HOT_PROBE = 7,
    OBJ_OP_CLEANUP = 8,
};

enum obj_flag : uint32_t {
    OBJ_FL_CHECK_REF = 0x1,
    OBJ_FL_ADD_REF = 0x2,
    OBJ_FL_DEL_REF = 0x4,
    OBJ_FL_READ = 0x8,
    OBJ_FL_DATA = 0x10,
    OBJ_FL_DURABLE = 0x20,
    OBJ_FL_GET_META = 0x40,
    OBJ_FL_SET_META = 0x80,
    OBJ_FL_ATTRS = 0x100,
    OBJ_FL_SIZE = 0x800,
    OBJ_FL_GC_REF = 0x2000,
    OBJ_FL_HOT = 0x4000,
    OBJ_FL_DROP_GC = 0x8000,
    OBJ_FL_OWNER = 0x10000,
    OBJ_FL_ASYNC = 0x20000,
    OBJ_FL_NOP = 0x100000,
    OBJ_FL_NOT_HOT = 0x200000,
};

// Flags each operation accepts.
inline constexpr uint32_t OBJ_CREATE_FLAGS = 0x22012;
inline constexpr uint32_t OBJ_LOOKUP_FLAGS = 0x4049;
inline constexpr uint32_t OBJ_UPDATE_FLAGS = 0x31e9b7;
inline constexpr uint32_t OBJ_ADD_REF_FLAGS = 0x2002;
inline constexpr uint32_t OBJ_DEL_REF_FLAGS = 0x308004;
inline constexpr uint32_t OBJ_HOT_PROBE_FLAGS = 0x300000;

// ---- inode and extents ------------------------------------------------------------------------
inline constexpr uint32_t INODE_SIZE = 384;
inline constexpr uint32_t EXTENT_SIZE = 136;
inline constexpr uint32_t EXT_OFF_FIRST = 0;
inline constexpr uint32_t EXT_OFF_SLOTS = 8;
inline constexpr uint32_t EXT_SLOTS = 16;
inline constexpr uint32_t INO_OFF_META_SIZE = 140;
inline constexpr uint32_t INO_OFF_SIZE = 144;
inline constexpr uint32_t INO_OFF_ATTRS = 160;
inline constexpr uint32_t INO_OFF_OWNER = 192;
inline constexpr uint32_t INO_OFF_STATS = 200;
inline constexpr uint32_t INO_NSTATS = 3;
inline constexpr uint32_t INO_OFF_CHUNK_BITS = 252;
inline constexpr uint32_t INO_OFF_NREFS = 255;
inline constexpr uint32_t INO_OFF_REFS = 256;
inline constexpr uint32_t INO_MAX_REFS = 16;
inline constexpr uint64_t ATTR_NEVER = 0x80;      // never set
inline constexpr uint64_t ATTR_CREATE_ONLY = 0xff; // set only at creation

// ---- data blocks ------------------------------------------------------------------------------
inline constexpr uint32_t DATA_HDR = 64;
inline constexpr uint32_t INLINE_MAX = 4096 - DATA_HDR;   // 4032
inline constexpr int CHUNK_BITS_MIN = 12;
inline constexpr int CHUNK_BITS_MAX = 23;

// ---- usage records and 0x1208 -----------------------------------------------------------------
inline constexpr uint32_t STAT_REC_SIZE = 32;
inline constexpr uint32_t STAT_OFF_LAST_TS = 0;
inline constexpr uint32_t STAT_OFF_CURR = 8;
inline constexpr uint32_t STAT_OFF_HMAX = 16;
inline constexpr uint32_t STAT_OFF_HINT = 24;
inline constexpr uint32_t STATMSG_OFF_HOUR = 128;
inline constexpr uint32_t STATMSG_OFF_REC_OFF = 136;
inline constexpr uint32_t STATMSG_OFF_COUNT = 140;
inline constexpr uint32_t STATMSG_OFF_IDS = 144;
inline constexpr uint32_t STATMSG_MAX_IDS = 3375;   // 144 + 40n within 0x21000

// ---- monitor 0x1002 ---------------------------------------------------------------------------
inline constexpr uint32_t MON_REQ_SIZE = 96;
inline constexpr uint32_t MON_OFF_ZERO = 84;

// ---- GC drop 0x1008 ---------------------------------------------------------------------------
inline constexpr uint32_t DROP_OFF_COUNT = 84;
inline constexpr uint32_t DROP_OFF_IDS = 88;

}  // namespace os_fmt

// Chunk size of an object of `size` bytes: log2, 0 for an empty object.
// The smallest power of two from 4 KiB that holds the bytes and one header
// for objects up to 128 KiB; then 256 KiB, doubling with every doubling of
// the size from 64 MiB on, up to 8 MiB.
inline int os_chunk_bits(uint64_t size) {
    if (size == 0) return 0;
    // b = floor(log2(size + 63)) + 1, computed without overflow.
    const unsigned __int128 s = static_cast<unsigned __int128>(size) + 63;
    int b = 0;
    for (unsigned __int128 v = s; v; v >>= 1) b++;
    int k;
    if (b <= 11)
        k = os_fmt::CHUNK_BITS_MIN;
    else if (b <= 17)
        k = b;
    else
        k = b - 8 < 18 ? 18 : b - 8;
    return k > os_fmt::CHUNK_BITS_MAX ? os_fmt::CHUNK_BITS_MAX : k;
}

// Object bytes per chunk of 2^k bytes.
inline uint64_t os_chunk_data(int k) { return (uint64_t(1) << k) - os_fmt::DATA_HDR; }

// Chunks of an object of `size` bytes with chunks of 2^k (0 for k = 0).
inline uint64_t nchunks(uint64_t size, int k) {
    if (k == 0 || size == 0) return 0;
    const uint64_t d = os_chunk_data(k);
    return size / d + (size % d != 0);
}
// Records of the object counting the inode.
inline uint64_t os_nextents(uint64_t size, int k) { return nchunks(size, k) / 16 + 1; }
inline uint64_t os_chunk_extent(uint64_t chunk) { return (chunk + 1) / 16; }
// Chunk counts must keep every extent's first chunk index (16n - 1) an i32.
inline constexpr uint64_t OS_MAX_CHUNKS = (uint64_t(1) << 31) - 16;
