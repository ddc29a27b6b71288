// Control block and log record encoding (layout in log_format.h).
#include "qox_quarn/log_format.h"

#include <cstring>

#include "qox/base.h"

// Encodes and checks the control block and log records as little-endian fields at fixed offsets in
// buffers the caller owns. The builders check no sizes, so the buffer must already be large
// enough. Both record builders start with log_rec_head_build, and log_rec_check tests the lengths
// they wrote. The checkers return nullptr for a good image and a fixed message otherwise.
void log_ctl_blk_build(uint8_t* img, uint32_t head) {
    memset(img, 0, LOG_CTL_BLK_SIZE);
    qox_put_le64(img + LOG_CTL_SIG_OFF, LOG_CTL_SIGNATURE);
    qox_put_le32(img + LOG_CTL_VERSION_OFF, LOG_CTL_VERSION);
    qox_put_le32(img + LOG_CTL_HEAD_OFF, head);
}

// Writes *head only on success, so the caller's value survives a refusal. The index can be 0 or 1;
// a stored 2 is refused.
const char* log_ctl_blk_check(const uint8_t* img, uint32_t* head) {
    if (qox_get_le64(img + LOG_CTL_SIG_OFF) != LOG_CTL_SIGNATURE) return "invalid signature";
    if (qox_get_le32(img + LOG_CTL_VERSION_OFF) != LOG_CTL_VERSION) return "invalid version";
    const uint32_t h = qox_get_le32(img + LOG_CTL_HEAD_OFF);
    if (h > 1) return "invalid head index";
    *head = h;
    return nullptr;
}

void log_rec_head_build(uint8_t* head, uint16_t type, uint32_t rest_len) {
    qox_put_le16(head + LOG_REC_TYPE_OFF, type);
    qox_put_le16(head + LOG_REC_RESERVED_OFF, 0);
    qox_put_le32(head + LOG_REC_LEN_OFF, rest_len);
}

// Writes the fixed fields only and copies no data. With data_len 100 the head's length is
// LOG_BLK_BODY + 100, from which log_rec_check gets 100 back.
void log_rec_blk_build(uint8_t* out, uint64_t blk_id, uint64_t sn, uint64_t gen, uint64_t version, uint32_t data_len,
                       uint32_t flags) {
    log_rec_head_build(out, REC_BLK, LOG_BLK_BODY + data_len);
    qox_put_le64(out + LOG_BLK_ID_OFF, blk_id);
    qox_put_le64(out + LOG_BLK_SN_OFF, sn);
    qox_put_le64(out + LOG_BLK_GEN_OFF, gen);
    qox_put_le64(out + LOG_BLK_VERSION_OFF, version);
    qox_put_le32(out + LOG_BLK_DATA_LEN_OFF, data_len);
    qox_put_le32(out + LOG_BLK_FLAGS_OFF, flags);
}

void log_rec_chkpt_build(uint8_t* out, uint64_t gen) {
    log_rec_head_build(out, REC_CHKPT, LOG_CHKPT_BODY);
    qox_put_le64(out + LOG_CHKPT_GEN_OFF, gen);
}

const char* log_rec_check(const uint8_t* rec, uint32_t len) {
    if (len < LOG_REC_HEAD) return "record shorter than its head";
    if (qox_get_le16(rec + LOG_REC_RESERVED_OFF) != 0) return "reserved field not zero";
    const uint32_t rest = qox_get_le32(rec + LOG_REC_LEN_OFF);
    // len is at least LOG_REC_HEAD here, so the subtraction cannot wrap.
    if (rest != len - LOG_REC_HEAD) return "length field disagrees with the record";
    switch (qox_get_le16(rec + LOG_REC_TYPE_OFF)) {
    case REC_BLK:
        // Must come before the data length is read, which could otherwise lie past the end of a
        // short record.
        if (len < LOG_BLK_DATA_OFF) return "block record shorter than its body";
        if (qox_get_le32(rec + LOG_BLK_DATA_LEN_OFF) != rest - LOG_BLK_BODY) return "block data length disagrees";
        return nullptr;
    case REC_CHKPT:
        if (rest != LOG_CHKPT_BODY) return "checkpoint record of the wrong size";
        return nullptr;
    default:
        return "unknown record type";
    }
}
