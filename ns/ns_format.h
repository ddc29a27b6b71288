// Formats of the name server: the name record it stores and the bodies of
// its three messages. Every integer is little-endian; offsets of message
// fields count from the start of the message (the 80-byte header is
// qox_quarn/stor_msg.h's).
//
// Name record, index 0: key = the full name (1 to 1184 bytes); value = a
// 104-byte header, then the data:
//   0    u32  flags: 0x1 holds an object reference (replacing or deleting the
//             record hands the location's object to the garbage collector);
//             0x2 a create with another epoch may not replace it; 0x10 the key
//             ends with a 16-byte version suffix; other bits are the client's
//   4    u16  data length, 0 to 4096
//   6    u16  directory-prefix length (a directory's own record: the key length)
//   8    u64  epoch, non-zero, drawn by the client for each write of the name
//   16   u64  SN given at creation
//   24   u64  update count: 0 at creation, one more per update
//   32   72   object location: u64 reference id, then the 64-byte object id
//   104       data
// {SN, update count} is the record's instance version, ordered by SN, then
// by update count.
//
// Name message 0x1182 (reply 0x1183: the request cut to 312 bytes, or 312 +
// data for a lookup with data):
//   80 op, 84 flags, 88 attribute mask, 96 directory instance version (SN,
//   update count), 112 lease id, 120 storage epoch, 128 stamp (µs),
//   168 u16 name length, 170 u16 prefix length, 172 u32 name offset,
//   176 u64 expected epoch, 184 record header image (104 bytes),
//   288 u32 data offset, 292 u32 data length, 296 GC id (16), 312 name, data.
//
// Listing message 0x1188 (reply 0x1189, up to 0x21000 bytes):
//   80 flags, 84 marker count / item count, 88 item limit, 92 directory
//   length, 96 directory instance version, 144 prefix offset, 148 prefix
//   length, 152 delimiter (8 bytes, zero padded), 160 marker item (128),
//   288 marker name and prefix. Reply items from 160, 128 bytes each:
//   0 record header (104, zero for a common prefix), 104 name offset,
//   108 name length, 112 data offset, 116 data length, 120 u64 item flags
//   (0x1000 common prefix, 0x8000 the listing stopped after this item);
//   names and data packed from the end of the reply downwards.
//
// Lease message 0x1184 (reply 0x1185, 120 bytes: the header and bytes 80 to
// 119 of the request):
//   80 op (1 get, 2 put), 84 flags (0x1 exclusive, 0x2 shared), 96 lease id,
//   104 u16 directory name length, 108 u32 name offset (at least 120),
//   120 the name.
#pragma once

#include <cstdint>

#include "qox/base.h"

// ---- name record ------------------------------------------------------------------------------

inline constexpr uint32_t NS_NAME_MAX = 1184;
inline constexpr uint32_t NS_DATA_MAX = 4096;
inline constexpr uint32_t NS_REC_HDR_SIZE = 104;

inline constexpr uint32_t NS_REC_OFF_FLAGS = 0;
inline constexpr uint32_t NS_REC_OFF_DLEN = 4;
inline constexpr uint32_t NS_REC_OFF_PLEN = 6;
inline constexpr uint32_t NS_REC_OFF_EPOCH = 8;
inline constexpr uint32_t NS_REC_OFF_SN = 16;
inline constexpr uint32_t NS_REC_OFF_UPD = 24;
inline constexpr uint32_t NS_REC_OFF_LOC = 32;
inline constexpr uint32_t NS_LOC_SIZE = 72;
inline constexpr uint32_t NS_GC_ID_SIZE = 16;

// qox_stor_name_rec_flags
inline constexpr uint32_t NS_REC_F_OBJ = 0x1;
inline constexpr uint32_t NS_REC_F_NO_REPLACE = 0x2;
inline constexpr uint32_t NS_REC_F_VERSIONED = 0x10;

struct qox_stor_inst_ver {
    uint64_t sn;
    uint64_t upd;
};

inline uint32_t ns_rec_flags(const uint8_t* h) { return qox_get_le32(h + NS_REC_OFF_FLAGS); }
inline uint16_t ns_rec_dlen(const uint8_t* h) { return qox_get_le16(h + NS_REC_OFF_DLEN); }
inline uint16_t ns_rec_plen(const uint8_t* h) { return qox_get_le16(h + NS_REC_OFF_PLEN); }
inline uint64_t ns_rec_epoch(const uint8_t* h) { return qox_get_le64(h + NS_REC_OFF_EPOCH); }
inline uint64_t ns_rec_sn(const uint8_t* h) { return qox_get_le64(h + NS_REC_OFF_SN); }
inline uint64_t ns_rec_upd(const uint8_t* h) { return qox_get_le64(h + NS_REC_OFF_UPD); }
inline uint64_t ns_rec_ref(const uint8_t* h) { return qox_get_le64(h + NS_REC_OFF_LOC); }
inline qox_stor_inst_ver ns_rec_inst_ver(const uint8_t* h) { return {ns_rec_sn(h), ns_rec_upd(h)}; }
// 104 + data length.
inline uint32_t ns_name_rec_size(const uint8_t* h) { return NS_REC_HDR_SIZE + ns_rec_dlen(h); }

// Negative, 0 or positive: by SN, then by update count.
inline int ns_inst_ver_cmp(const qox_stor_inst_ver& a, const qox_stor_inst_ver& b) {
    if (a.sn != b.sn) return a.sn < b.sn ? -1 : 1;
    if (a.upd != b.upd) return a.upd < b.upd ? -1 : 1;
    return 0;
}
inline qox_stor_inst_ver ns_inst_ver_at(const uint8_t* p) { return {qox_get_le64(p), qox_get_le64(p + 8)}; }

// ---- name message -----------------------------------------------------------------------------

inline constexpr uint32_t NS_MSG_OFF_OP = 80;
inline constexpr uint32_t NS_MSG_OFF_FLAGS = 84;
inline constexpr uint32_t NS_MSG_OFF_ATTR_MASK = 88;
inline constexpr uint32_t NS_MSG_OFF_DIR_VER = 96;
inline constexpr uint32_t NS_MSG_OFF_LEASE_ID = 112;
inline constexpr uint32_t NS_MSG_OFF_STOR_EPOCH = 120;
inline constexpr uint32_t NS_MSG_OFF_STAMP = 128;
inline constexpr uint32_t NS_MSG_OFF_NAME_LEN = 168;
inline constexpr uint32_t NS_MSG_OFF_PREFIX_LEN = 170;
inline constexpr uint32_t NS_MSG_OFF_NAME_OFF = 172;
inline constexpr uint32_t NS_MSG_OFF_EXP_EPOCH = 176;
inline constexpr uint32_t NS_MSG_OFF_REC = 184;
inline constexpr uint32_t NS_MSG_OFF_DATA_OFF = 288;
inline constexpr uint32_t NS_MSG_OFF_DATA_LEN = 292;
inline constexpr uint32_t NS_MSG_OFF_GC_ID = 296;
inline constexpr uint32_t NS_MSG_SIZE = 312;

enum ns_name_op : uint32_t {
    NS_OP_CREATE = 1,
    NS_OP_LOOKUP = 2,
    NS_OP_UPDATE = 3,
    NS_OP_GUARD = 4,
    NS_OP_VALIDATE = 5,
    NS_OP_DELETE = 8,
};

// qox_stor_name_msg_flags
inline constexpr uint32_t NS_F_MATCH_REF = 0x1;
inline constexpr uint32_t NS_F_GUARDED = 0x4;
inline constexpr uint32_t NS_F_REPLACE = 0x10;
inline constexpr uint32_t NS_F_GET_DATA = 0x40;
inline constexpr uint32_t NS_F_SET_DATA = 0x80;
inline constexpr uint32_t NS_F_SET_ATTR = 0x100;
inline constexpr uint32_t NS_F_DIR_DELETE = 0x400;
inline constexpr uint32_t NS_F_CHK_DIR = 0x800;
inline constexpr uint32_t NS_F_DIR_VER = 0x1000;
inline constexpr uint32_t NS_F_LEASED = 0x2000;
inline constexpr uint32_t NS_F_PUT_LEASE = 0x4000;
inline constexpr uint32_t NS_F_STAMPED = 0x8000;
inline constexpr uint32_t NS_F_NEW_EPOCH = 0x10000;
inline constexpr uint32_t NS_F_DIR_VER_CACHE = 0x20000;
inline constexpr uint32_t NS_F_VALIDATE = 0x200000;
// Create, update: written for a removal (the intent record of a deletion,
// the state that fences it), which may take half of the free-space reserve
// while other writes are refused.
inline constexpr uint32_t NS_F_REMOVAL = 0x1000000;

// ---- listing message --------------------------------------------------------------------------

inline constexpr uint32_t NS_RD_OFF_FLAGS = 80;
inline constexpr uint32_t NS_RD_OFF_COUNT = 84;
inline constexpr uint32_t NS_RD_OFF_LIMIT = 88;
inline constexpr uint32_t NS_RD_OFF_DIR_LEN = 92;
inline constexpr uint32_t NS_RD_OFF_DIR_VER = 96;
inline constexpr uint32_t NS_RD_OFF_PREFIX_OFF = 144;
inline constexpr uint32_t NS_RD_OFF_PREFIX_LEN = 148;
inline constexpr uint32_t NS_RD_OFF_DELIM = 152;
inline constexpr uint32_t NS_RD_OFF_MARKER = 160;
inline constexpr uint32_t NS_RD_FIXED = 160;
inline constexpr uint32_t NS_RD_ITEM_SIZE = 128;

inline constexpr uint32_t NS_ITEM_OFF_NAME_OFF = 104;
inline constexpr uint32_t NS_ITEM_OFF_NAME_LEN = 108;
inline constexpr uint32_t NS_ITEM_OFF_DATA_OFF = 112;
inline constexpr uint32_t NS_ITEM_OFF_DATA_LEN = 116;
inline constexpr uint32_t NS_ITEM_OFF_FLAGS = 120;

inline constexpr uint32_t NS_DELIM_MAX = 7;

// qox_stor_rddir_msg_flags
inline constexpr uint32_t NS_RD_AFTER = 0x1;
inline constexpr uint32_t NS_RD_SKIP_VERSIONS = 0x2;
inline constexpr uint32_t NS_RD_PREFIX = 0x4;
inline constexpr uint32_t NS_RD_DELIM = 0x8;
inline constexpr uint32_t NS_RD_DATA = 0x40;
inline constexpr uint32_t NS_RD_ONE_VERSION = 0x200;
inline constexpr uint32_t NS_RD_CHK_DIR = 0x800;
inline constexpr uint32_t NS_RD_DIR_VER = 0x1000;
inline constexpr uint32_t NS_RD_DIR_VER_CACHE = 0x20000;

// Item flags.
constexpr uint64_t NS_ITEM_COMMON_PREFIX = 0x1000;
constexpr uint64_t NS_ITEM_LAST = 0x8000;

// ---- lease message ----------------------------------------------------------------------------

inline constexpr uint32_t NS_LEASE_OFF_OP = 80;
inline constexpr uint32_t NS_LEASE_OFF_FLAGS = 84;
inline constexpr uint32_t NS_LEASE_OFF_ID = 96;
inline constexpr uint32_t NS_LEASE_OFF_NAME_LEN = 104;
inline constexpr uint32_t NS_LEASE_OFF_NAME_OFF = 108;
inline constexpr uint32_t NS_LEASE_MSG_SIZE = 120;

inline constexpr uint32_t NS_LEASE_OP_GET = 1;
inline constexpr uint32_t NS_LEASE_OP_PUT = 2;
inline constexpr uint32_t NS_LEASE_EXCLUSIVE = 0x1;
inline constexpr uint32_t NS_LEASE_SHARED = 0x2;

// ---- monitor message --------------------------------------------------------------------------

inline constexpr uint32_t NS_MON_REQ_SIZE = 96;
inline constexpr uint32_t NS_MON_OFF_ZERO = 84;
