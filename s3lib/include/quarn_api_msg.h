// The storage requests the client API builds, byte for byte. Offsets count
// from the start of the message (the 80-byte header is
// qox_quarn/stor_msg.h's); every integer is little-endian.
//
// Name message 0x1182 (to the name server of the name's directory prefix):
//   80 op, 84 flags, 88 attribute mask (low 32 bits), 96 instance version
//   (16), 112 lease id, 120 storage epoch, 128 stamp, 168 u16 name length,
//   170 u16 prefix length, 172 u32 name offset (312), 176 u64 epoch (new for
//   a create, expected otherwise), 184 record header image (104; its data
//   length at 188), 288 u32 data offset, 292 u32 data length, 312 name, data.
//   Length 312 + name + data. Reply: 184 record as stored, 288/292 data.
//
// Object message 0x1202 (to the object server of the object id's bytes 4..7):
//   80 object location (72), 152 op, 156 flags, 184 expected owner (update),
//   192 object offset, 200 attribute mask (update), 208 writer epoch, 216
//   object SN, 224 committed SN, 232 data-file SN, 240 synced SN, 248 inode
//   image (384; data size at 392), 632 u16 name length, 634 u16 prefix
//   length, 636 u32 name offset, 640 u32 metadata offset, 644 u32 metadata
//   length, 648 u32 data offset, 652 u32 data length, 656 GC id (16), 672
//   name, data, metadata. Length 672 + name + data + metadata.
//
// Listing message 0x1188: 80 flags, 84 marker count (reply: item count), 88
// max items, 92 directory length, 96 instance version, 144 prefix offset,
// 148 prefix length, 152 delimiter (8), 160 marker item (128), 288 marker
// name, then the prefix. Reply items of 128 bytes from 160: 0 record header,
// 104 name offset, 108 name length, 112 data offset, 116 data length, 120
// u64 item flags (0x8000: the listing stopped after it).
//
// Lease message 0x1184 (120 + prefix length): 80 op, 84 type, 96 lease id,
// 104 u16 prefix length, 106 u16 prefix length, 108 u32 120, 120 the prefix.
//
// Stat message 0x1208 ((count + 18) * 8): 128 hour, 140 count, 144 ids.
// Reply: 136 records offset, 140 count, 144 ids, 32-byte records.
//
// GC drop message 0x1008 (104): 84 = 1, 88 the GC id.
#pragma once

#include <cstdint>

#include "quarn_api.h"

enum : uint32_t {
    QNM_OFF_OP = 80,
    QNM_OFF_FLAGS = 84,
    QNM_OFF_ATTR_MASK = 88,
    QNM_OFF_INST_VER = 96,
    QNM_OFF_LEASE_ID = 112,
    QNM_OFF_STOR_EPOCH = 120,
    QNM_OFF_STAMP = 128,
    QNM_OFF_NAME_LEN = 168,
    QNM_OFF_PREFIX_LEN = 170,
    QNM_OFF_NAME_OFF = 172,
    QNM_OFF_EPOCH = 176,
    QNM_OFF_REC = 184,
    QNM_OFF_DATA_OFF = 288,
    QNM_OFF_DATA_LEN = 292,
    QNM_SIZE = 312,
    QNM_F_REMOVAL = 0x1000000,      // create, update: written for a removal

    QREC_OFF_FLAGS = 0,
    QREC_OFF_DLEN = 4,
    QREC_OFF_PLEN = 6,
    QREC_OFF_EPOCH = 8,
    QREC_OFF_SN = 16,
    QREC_OFF_UPD = 24,
    QREC_OFF_LOC = 32,
    QREC_F_OBJ = 0x1,

    QOM_OFF_LOC = 80,
    QOM_OFF_OP = 152,
    QOM_OFF_FLAGS = 156,
    QOM_OFF_OWNER = 184,
    QOM_OFF_OFFSET = 192,
    QOM_OFF_ATTR_MASK = 200,
    QOM_OFF_WRITER_EPOCH = 208,
    QOM_OFF_SN = 216,
    QOM_OFF_COMMITTED_SN = 224,
    QOM_OFF_DF_SN = 232,
    QOM_OFF_SYNCED_SN = 240,
    QOM_OFF_INODE = 248,
    QOM_OFF_INODE_SIZE = 392,
    QOM_OFF_NAME_LEN = 632,
    QOM_OFF_PREFIX_LEN = 634,
    QOM_OFF_NAME_OFF = 636,
    QOM_OFF_META_OFF = 640,
    QOM_OFF_META_LEN = 644,
    QOM_OFF_DATA_OFF = 648,
    QOM_OFF_DATA_LEN = 652,
    QOM_OFF_GC_ID = 656,
    QOM_SIZE = 672,
    QOM_MAX_MSG = 0x21000,           // the largest message: a write or a read reply
    QOM_MAX_DATA = QOM_MAX_MSG - QOM_SIZE,   // 134496 bytes of data in one message
    QOM_F_HOT = 0x4000,
    QOM_F_SIZE = 0x800,
    QOM_F_DURABLE = 0x20,
    QOM_F_SET_META = 0x80,

    QRD_OFF_FLAGS = 80,
    QRD_OFF_COUNT = 84,
    QRD_OFF_MAX = 88,
    QRD_OFF_DIR_LEN = 92,
    QRD_OFF_INST_VER = 96,
    QRD_OFF_PREFIX_OFF = 144,
    QRD_OFF_PREFIX_LEN = 148,
    QRD_OFF_DELIM = 152,
    QRD_OFF_MARKER = 160,
    QRD_FIXED = 160,
    QRD_ITEM_SIZE = 128,
    QRD_ITEM_OFF_NAME_OFF = 104,
    QRD_ITEM_OFF_NAME_LEN = 108,
    QRD_ITEM_OFF_DATA_OFF = 112,
    QRD_ITEM_OFF_DATA_LEN = 116,
    QRD_ITEM_OFF_FLAGS = 120,

    QLM_OFF_OP = 80,
    QLM_OFF_TYPE = 84,
    QLM_OFF_ID = 96,
    QLM_OFF_NAME_LEN = 104,
    QLM_OFF_PREFIX_LEN = 106,
    QLM_OFF_NAME_OFF = 108,
    QLM_SIZE = 120,

    QSM_OFF_HOUR = 128,
    QSM_OFF_REC_OFF = 136,
    QSM_OFF_COUNT = 140,
    QSM_OFF_IDS = 144,

    QGC_OFF_COUNT = 84,
    QGC_OFF_ID = 88,
    QGC_SIZE = 104,

    QERR_OFF_HAS_DATA = 36,
    QERR_OFF_STOR_EPOCH = 48,
    QERR_OFF_STAMP = 56,
};

constexpr uint64_t QRD_ITEM_LAST = 0x8000;

// Fill a put's record from its name tag (data length 0, prefix length,
// epoch; with flag 0x1 the object location).
void init_name_tag(quarn_op* op, const quarn_name_tag* tag, uint8_t* rec);

void init_name_msg(quarn_msg_ctx* c, uint32_t op, uint32_t flags, const quarn_name_tag* tag, const uint8_t* rec,
                   const quarn_blob* data, const uint8_t* inst_ver, uint64_t lease_id);
void init_obj_msg(quarn_msg_ctx* c, uint32_t op, uint32_t flags, const uint8_t* loc, const quarn_name_tag* tag,
                  const uint8_t* inode, const quarn_blob* data, const quarn_blob* meta);
void init_gc_drop_msg(quarn_msg_ctx* c, const uint8_t* loc);
// A write of the largest size (op 3, flags | 0x11, data at 672): the put's
// stream fills offset, length and flags before each send.
void init_obj_write_msg(quarn_msg_ctx* c, const uint8_t* loc, uint32_t flags);
// A read of 672 bytes (op 2, flags | 0x9): offset at 192 and length at 652
// are set before each send.
void init_obj_read_msg(quarn_msg_ctx* c, const uint8_t* loc, uint32_t flags);
// A commit (op 3, flags 0x21, or 0xa1 carrying the metadata at 672).
void init_obj_commit_msg(quarn_msg_ctx* c, const uint8_t* loc, const quarn_blob* meta);
// `marker_base`: the bytes the marker's offset counts from (the payload or
// a previous reply).
void init_rddir_msg(quarn_msg_ctx* c, uint64_t dest, uint32_t flags, uint32_t dir_len, const uint8_t* inst_ver,
                    uint32_t max_items, const quarn_blob* prefix, const uint8_t* prefix_base, const char* delim,
                    const quarn_blob* marker, const uint8_t* marker_base, uint32_t marker_rflags,
                    uint64_t marker_iflags);
void init_lease_msg(quarn_msg_ctx* c, uint32_t op, uint32_t type, uint64_t lease_id, const quarn_name_tag* tag);
void alloc_stat_msg(quarn_msg_ctx* c, uint64_t dest, const uint8_t* ids, uint32_t count);

// The name server of the first prefix_len bytes of the name at `base`.
uint64_t quarn_name_dest(quarn_op* op, const uint8_t* base, uint32_t off, uint16_t len, uint16_t prefix_len);
// Route a message being resent to the current owner of its tag.
void quarn_msg_reroute(quarn_msg_ctx* c);
