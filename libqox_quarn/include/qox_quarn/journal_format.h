// On-disk format of a journal file. Every integer is little-endian.
//
// File:
//   offset 0            header, written as 4096 bytes; only the first 512
//                       are read back and checked
//   data start          transactions, one behind the other, each a whole
//                       number of blocks
//
// Header (first 512 bytes are significant, the rest is zero):
//   0   u32  CRC-32 (qox_crc32) of bytes 4..511
//   4   16   magic "--dev@JOURNAL---" (no terminating zero)
//   20  u32  version: 18 is written; 16, 17 and 18 are read
//   24  u32  flags: bit 0 = transactions are LZ4-compressed
//   28  ...  zero
//
// Version 16 is the older 512-byte mode: block size 512, data from offset
// 512. Versions 17 and 18 use 4096-byte blocks and data from offset 4096.
// Sectors are 512 bytes in both modes.
//
// Cost: a sector carries 504 bytes, so one 4 KiB block holds at most 4032
// bytes of transaction stream (length field, record lengths, payloads).
// An uncompressed transaction of one 4096-byte record (4104 bytes of
// stream) takes two blocks: a 4 KiB record costs 8 KiB of journal. The
// largest record that fits one block alone is 4024 bytes; LZ4 usually
// brings a 4 KiB block image below that.
//
// Sector:
//   0   u8   commit sequence byte of its transaction, 1..255 (0 never
//            written: a zero here is unwritten or pre-expanded space)
//   1   3    zero
//   4   u32  CRC-32 of bytes 8..511
//   8   504  payload
//
// Transaction: the payloads of its sectors, in order, form one stream:
//   0   u32  transaction length in bytes, sector heads included; a
//            multiple of the block size
//   4   ...  content
// Uncompressed content: records back to back, each a u32 record length
// (its own 4 bytes included) and the payload; a zero length, or fewer than
// 4 bytes left, ends the records and the rest is zero. Records cross
// sector boundaries freely.
// LZ4 content: u32 compressed size, u32 uncompressed size, then a raw LZ4
// block that decompresses to exactly the uncompressed size of records laid
// out as above (no zero terminator inside).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t JOURNAL_HDR_SIZE = 4096;      // as written
inline constexpr uint32_t JOURNAL_HDR_READ = 512;       // as read back and checked
inline constexpr uint32_t JOURNAL_HDR_CRC_OFF = 0;
inline constexpr uint32_t JOURNAL_HDR_MAGIC_OFF = 4;
inline constexpr uint32_t JOURNAL_HDR_VERSION_OFF = 20;
inline constexpr uint32_t JOURNAL_HDR_FLAGS_OFF = 24;
inline constexpr char JOURNAL_MAGIC[16] = {'-', '-', 'd', 'e', 'v', '@', 'J', 'O',
                                           'U', 'R', 'N', 'A', 'L', '-', '-', '-'};

inline constexpr uint32_t JOURNAL_VERSION_512 = 16;     // 512-byte blocks
inline constexpr uint32_t JOURNAL_VERSION_4K_OLD = 17;  // read only, 4K blocks
inline constexpr uint32_t JOURNAL_VERSION = 18;         // what we write
inline constexpr uint32_t JOURNAL_FLAG_LZ4 = 1u << 0;

inline constexpr uint32_t JOURNAL_SECTOR = 512;
inline constexpr uint32_t JOURNAL_SECTOR_HEAD = 8;
inline constexpr uint32_t JOURNAL_SECTOR_PAYLOAD = JOURNAL_SECTOR - JOURNAL_SECTOR_HEAD;   // 504
inline constexpr uint32_t JOURNAL_SECTOR_CRC_OFF = 4;
inline constexpr uint32_t JOURNAL_BLOCK_512 = 512;
inline constexpr uint32_t JOURNAL_BLOCK_4K = 4096;
// The header read at open is one sector; data starts behind it, rounded up
// to the block size of the mode.
inline constexpr uint32_t JOURNAL_DATA_START = 512;

inline constexpr uint32_t JOURNAL_TRANS_LEN_SIZE = 4;   // length field at stream position 0
inline constexpr uint32_t JOURNAL_REC_LEN_SIZE = 4;     // length field of each record
inline constexpr uint32_t JOURNAL_LZ4_HEAD = 8;         // compressed size, uncompressed size

// Limits of our own writer. A single transaction never grows beyond
// JOURNAL_TRANS_MAX bytes of records (far below LZ4's input limit of about
// 2 GiB and below what a u32 length can express once packed), and commit
// merges waiting transactions into one batch only up to JOURNAL_BATCH_MAX
// bytes; a longer queue is written as several batches.
inline constexpr uint64_t JOURNAL_TRANS_MAX = 1ull << 30;
inline constexpr uint64_t JOURNAL_BATCH_MAX = 32ull << 20;

// Pre-expansion: zeros written ahead of the data (in the background, with
// their own fsync) so that later commits inside the expanded area need
// only fdatasync. A new step starts when less than half a step is left.
inline constexpr uint64_t JOURNAL_PREEXPAND_MAX = 8ull << 20;      // 8 MiB
inline constexpr uint64_t JOURNAL_PREEXPAND_JITTER = 1ull << 20;   // up to 1 MiB less
// Space a log reserves for each journal it makes (journal_reserve_size):
// enough for a server's commits while it refuses writes on a full disk
// (deletes, its start-up commit, checkpoint records).
inline constexpr uint64_t JOURNAL_RESERVE = 2ull << 20;

// Block size of a header version (0 for a version we do not read).
inline uint32_t journal_block_size(uint32_t version) {
    if (version == JOURNAL_VERSION_512) return JOURNAL_BLOCK_512;
    if (version == JOURNAL_VERSION_4K_OLD || version == JOURNAL_VERSION) return JOURNAL_BLOCK_4K;
    return 0;
}

// Packed length of a stream of `stream_len` bytes (length field included):
// whole sectors, rounded up to the block size.
inline uint64_t journal_packed_len(uint64_t stream_len, uint32_t block) {
    uint64_t sectors = (stream_len + JOURNAL_SECTOR_PAYLOAD - 1) / JOURNAL_SECTOR_PAYLOAD;
    uint64_t bytes = sectors * JOURNAL_SECTOR;
    return (bytes + block - 1) / block * block;
}

// Header: fill `hdr` (JOURNAL_HDR_SIZE bytes) for `version` and `flags`.
void journal_hdr_build(uint8_t* hdr, uint32_t version, uint32_t flags);

enum journal_hdr_fault {
    JOURNAL_HDR_OK = 0,
    JOURNAL_HDR_BAD_MAGIC,
    JOURNAL_HDR_BAD_VERSION,
    JOURNAL_HDR_BAD_CRC,
};
// Check the first JOURNAL_HDR_READ bytes of a header; on success the
// version and flags are returned.
journal_hdr_fault journal_hdr_check(const uint8_t* hdr, uint32_t* version, uint32_t* flags);

// Sectors.
// Complete a filled sector: head zeroed, sequence byte and CRC set.
void journal_sector_seal(uint8_t* sector, uint8_t seq);
// True when the stored CRC matches the payload.
bool journal_sector_crc_ok(const uint8_t* sector);
// The sequence byte that follows `seq` (255 is followed by 1).
inline uint8_t journal_seq_next(uint8_t seq) { return seq == 255 ? 1 : static_cast<uint8_t>(seq + 1); }

// Copy `len` bytes of a transaction's stream, starting at stream position
// `pos`, out of (or into) its packed sectors at `sectors`. The caller has
// checked that the range lies inside the packed length.
void journal_stream_get(const uint8_t* sectors, uint64_t pos, void* out, uint64_t len);
void journal_stream_put(uint8_t* sectors, uint64_t pos, const void* in, uint64_t len);
