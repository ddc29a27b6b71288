// On-disk format of a storage's log: the control block file and the log
// records carried as journal records. Every integer is little-endian.
//
// Files, for a base path B: B + ".j" the control block, B + ".j0" and
// B + ".j1" the two journals (journal_format.h).
//
// Control block, the whole file, 64 bytes:
//   0   u64  signature 0xfeedbeef14243200
//   8   u32  version, 1
//   12  u32  head journal index, 0 or 1: the oldest journal whose records
//            may not yet be in the storage files
//   16  48   zero
// The journal at position i from the head has index (head + i) mod 2;
// replay reads the head first.
//
// Log record (the payload of one journal record):
//   0   u16  type: 1 REC_BLK, 16 REC_CHKPT
//   2   u16  reserved, 0
//   4   u32  length of the rest of the record (record length - 8)
//   8   ...  body
// REC_BLK body, a block image (length field 40 + data length):
//   8   u64  block id
//   16  u64  commit sequence number of the commit that logged it
//   24  u64  generation: the checkpoint number current when logged
//   32  u64  block version
//   40  u32  data length
//   44  u32  flags: bit 0 on the last record of its commit
//   48  ...  the block's contents
// REC_CHKPT body (length field 8):
//   8   u64  generation that begins with this record
#pragma once

#include <cstdint>

inline constexpr uint32_t LOG_CTL_BLK_SIZE = 64;
inline constexpr uint64_t LOG_CTL_SIGNATURE = 0xfeedbeef14243200ull;
inline constexpr uint32_t LOG_CTL_VERSION = 1;
inline constexpr uint32_t LOG_CTL_SIG_OFF = 0;
inline constexpr uint32_t LOG_CTL_VERSION_OFF = 8;
inline constexpr uint32_t LOG_CTL_HEAD_OFF = 12;

inline constexpr uint16_t REC_BLK = 1;
inline constexpr uint16_t REC_CHKPT = 16;
inline constexpr uint32_t LOG_REC_HEAD = 8;
inline constexpr uint32_t LOG_REC_TYPE_OFF = 0;
inline constexpr uint32_t LOG_REC_RESERVED_OFF = 2;
inline constexpr uint32_t LOG_REC_LEN_OFF = 4;

inline constexpr uint32_t LOG_BLK_BODY = 40;        // REC_BLK body before the data
inline constexpr uint32_t LOG_BLK_ID_OFF = 8;
inline constexpr uint32_t LOG_BLK_SN_OFF = 16;
inline constexpr uint32_t LOG_BLK_GEN_OFF = 24;
inline constexpr uint32_t LOG_BLK_VERSION_OFF = 32;
inline constexpr uint32_t LOG_BLK_DATA_LEN_OFF = 40;
inline constexpr uint32_t LOG_BLK_FLAGS_OFF = 44;
inline constexpr uint32_t LOG_BLK_DATA_OFF = 48;
inline constexpr uint32_t LOG_BLK_FLAG_LAST = 1u << 0;

inline constexpr uint32_t LOG_CHKPT_BODY = 8;
inline constexpr uint32_t LOG_CHKPT_GEN_OFF = 8;
inline constexpr uint32_t LOG_CHKPT_REC_SIZE = LOG_REC_HEAD + LOG_CHKPT_BODY;

// Control block image.
void log_ctl_blk_build(uint8_t* img, uint32_t head);
// 0 when valid (head returned), else a static reason.
const char* log_ctl_blk_check(const uint8_t* img, uint32_t* head);

// Head of a log record (type, reserved 0, length of the rest).
void log_rec_head_build(uint8_t* head, uint16_t type, uint32_t rest_len);
// REC_BLK head and body before the data (LOG_BLK_DATA_OFF bytes).
void log_rec_blk_build(uint8_t* out, uint64_t blk_id, uint64_t sn, uint64_t gen, uint64_t version, uint32_t data_len,
                       uint32_t flags);
// A whole REC_CHKPT record (LOG_CHKPT_REC_SIZE bytes).
void log_rec_chkpt_build(uint8_t* out, uint64_t gen);

// Check the framing of one log record of `len` bytes: at least the head,
// reserved field 0, length field len - 8, a known type with the body size
// it needs. 0 when sound, else a static reason.
const char* log_rec_check(const uint8_t* rec, uint32_t len);
