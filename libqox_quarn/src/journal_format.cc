// Header and sector encoding of journal files (layout in journal_format.h).
#include "qox_quarn/journal_format.h"

#include <cstring>

#include "qox/base.h"
#include "qox/util.h"

// The checksum goes in last because it covers the version and flags from byte 4 on, and zeroing
// first gives the unset bytes a fixed value.
void journal_hdr_build(uint8_t* hdr, uint32_t version, uint32_t flags) {
    memset(hdr, 0, JOURNAL_HDR_SIZE);
    memcpy(hdr + JOURNAL_HDR_MAGIC_OFF, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    qox_put_le32(hdr + JOURNAL_HDR_VERSION_OFF, version);
    qox_put_le32(hdr + JOURNAL_HDR_FLAGS_OFF, flags);
    qox_put_le32(hdr + JOURNAL_HDR_CRC_OFF, qox_crc32(0, hdr + 4, JOURNAL_HDR_READ - 4));
}

journal_hdr_fault journal_hdr_check(const uint8_t* hdr, uint32_t* version, uint32_t* flags) {
    if (memcmp(hdr + JOURNAL_HDR_MAGIC_OFF, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return JOURNAL_HDR_BAD_MAGIC;
    uint32_t v = qox_get_le32(hdr + JOURNAL_HDR_VERSION_OFF);
    // The version is tested before the checksum, so an unknown version is reported with its
    // number; the other failures leave both outputs untouched.
    if (journal_block_size(v) == 0) {
        *version = v;
        return JOURNAL_HDR_BAD_VERSION;
    }
    if (qox_get_le32(hdr + JOURNAL_HDR_CRC_OFF) != qox_crc32(0, hdr + 4, JOURNAL_HDR_READ - 4))
        return JOURNAL_HDR_BAD_CRC;
    *version = v;
    *flags = qox_get_le32(hdr + JOURNAL_HDR_FLAGS_OFF);
    return JOURNAL_HDR_OK;
}

// The payload must be final before this call, since the checksum covers it. The sequence byte lies
// outside the checksum, so callers must compare it separately.
void journal_sector_seal(uint8_t* sector, uint8_t seq) {
    memset(sector, 0, JOURNAL_SECTOR_HEAD);
    sector[0] = seq;
    qox_put_le32(sector + JOURNAL_SECTOR_CRC_OFF, qox_crc32(0, sector + JOURNAL_SECTOR_HEAD, JOURNAL_SECTOR_PAYLOAD));
}

bool journal_sector_crc_ok(const uint8_t* sector) {
    return qox_get_le32(sector + JOURNAL_SECTOR_CRC_OFF) ==
           qox_crc32(0, sector + JOURNAL_SECTOR_HEAD, JOURNAL_SECTOR_PAYLOAD);
}

// Stream position `pos` lies in sector pos / 504 at byte 8 + pos % 504.
static uint64_t stream_to_buf(uint64_t pos) {
    // With 504 payload bytes per sector, position 1000 gives 1 * 512 + 8 + 496 = 1016.
    return pos / JOURNAL_SECTOR_PAYLOAD * JOURNAL_SECTOR + JOURNAL_SECTOR_HEAD + pos % JOURNAL_SECTOR_PAYLOAD;
}

void journal_stream_get(const uint8_t* sectors, uint64_t pos, void* out, uint64_t len) {
    auto* o = static_cast<uint8_t*>(out);
    while (len > 0) {
        // Room is at least 1, so the loop always advances: 600 bytes from position 500 are copied
        // as 4, 504 and 92.
        uint64_t room = JOURNAL_SECTOR_PAYLOAD - pos % JOURNAL_SECTOR_PAYLOAD;
        uint64_t n = len < room ? len : room;
        memcpy(o, sectors + stream_to_buf(pos), n);
        o += n;
        pos += n;
        len -= n;
    }
}

// Sector heads are skipped and not updated, so changed sectors need journal_sector_seal
// afterwards. The caller must ensure the range fits the buffer.
void journal_stream_put(uint8_t* sectors, uint64_t pos, const void* in, uint64_t len) {
    const auto* i = static_cast<const uint8_t*>(in);
    while (len > 0) {
        uint64_t room = JOURNAL_SECTOR_PAYLOAD - pos % JOURNAL_SECTOR_PAYLOAD;
        uint64_t n = len < room ? len : room;
        memcpy(sectors + stream_to_buf(pos), i, n);
        i += n;
        pos += n;
        len -= n;
    }
}
