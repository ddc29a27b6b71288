/*
 * Pins the byte layout of storage messages and the bounds checks of the helpers that read them.
 * The cases share no state and need no order. Header cases fill a buffer with junk before the
 * library writes it, so a byte left unwritten shows. The others feed boundary values, such as an
 * exact fit or a length that wraps, to the message, error-reply and list-page helpers.
 */
#include "qox_quarn/stor_msg.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qox_quarn/stor_err.h"

namespace {

TEST(StorMsg, HeaderBytesArePinnedAndRoundTrip) {
    qox_stor_msg_hdr h{};
    h.length = 0x11223344;
    h.type = 0x1182;
    h.xid[0] = 0x0102030405060708ull;
    h.xid[1] = 0x1112131415161718ull;
    h.version = 1;
    h.server_version = 0x2122;
    h.reserved = 0;
    h.dest = 0x0800000000000abcull;
    h.epoch = 0x3132333435363738ull;
    h.arrival_us = 0x4142434445464748ull;
    h.service_us = 0x5152535455565758ull;
    uint8_t p[QOX_STOR_HDR_SIZE];
    memset(p, 0xee, sizeof(p));
    qox_stor_hdr_encode(&h, p);
    // Fields are little-endian: length 0x11223344 is stored as 44 33 22 11. The trailing zeros
    // matter too, as the buffer held 0xee before and the encoder must write the reserved bytes
    // itself.
    const std::vector<uint8_t> want = {
        0x44, 0x33, 0x22, 0x11, 0x82, 0x11, 0x00, 0x00,   // length, type
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // xid
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
        0x01, 0x00, 0x22, 0x21, 0x00, 0x00, 0x00, 0x00,   // versions, reserved
        0xbc, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,   // destination
        0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,   // storage epoch
        0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41,   // arrival
        0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51,   // service time
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // reserved
    };
    EXPECT_EQ(std::vector<uint8_t>(p, p + sizeof(p)), want);
    qox_stor_msg_hdr back;
    qox_stor_hdr_decode(p, &back);
    // `back` starts uninitialised and the whole struct is compared, so decode has to set every
    // field, `reserved2` included.
    EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0);
    EXPECT_EQ(qox_stor_id_type(qox_stor_hdr_dest(p)), QOX_STOR_SVC_TYPE_NS);
}

TEST(StorMsg, ARequestHeaderStartsClean) {
    uint8_t p[QOX_STOR_HDR_SIZE];
    memset(p, 0xff, sizeof(p));
    qox_stor_hdr_init(p, 96, QOX_STOR_OBJ_REQ, 0x1000000000000007ull);
    qox_stor_msg_hdr h;
    qox_stor_hdr_decode(p, &h);
    EXPECT_EQ(h.length, 96u);
    EXPECT_EQ(h.type, uint32_t{QOX_STOR_OBJ_REQ});
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.dest, 0x1000000000000007ull);
    // The OR is zero only if each of these fields is zero; after the 0xff fill, a field that init
    // skipped would show up here.
    EXPECT_EQ(h.xid[0] | h.xid[1] | h.server_version | h.reserved | h.epoch | h.arrival_us | h.service_us, 0u);
    for (uint8_t b : h.reserved2) EXPECT_EQ(b, 0);

    qox_stor_hdr_stamp(p, 77);
    EXPECT_EQ(qox_stor_hdr_srv_version(p), 1);
    EXPECT_EQ(qox_stor_hdr_epoch(p), 77u);
    EXPECT_NE(qox_stor_hdr_arrival(p), 0u);
}

TEST(StorMsg, StatusWordKeepsTheEngineBit) {
    qox_msg m{};
    m.status = QOX_MSG_STATUS_ENGINE;
    EXPECT_FALSE(qox_msg_has_err(&m));
    m.status = QOX_MSG_STATUS_ENGINE | 8;
    EXPECT_TRUE(qox_msg_has_err(&m));
    EXPECT_EQ(qox_msg_get_err(&m), 8u);
    qox_msg_set_err(&m, 72);
    EXPECT_EQ(m.status, QOX_MSG_STATUS_ENGINE | 72);
    qox_msg_clear_err(&m);
    EXPECT_EQ(m.status, QOX_MSG_STATUS_ENGINE);
    m.status = 0;
    qox_msg_set_err(&m, 0xffffffffu);   // a code never spills into bit 31
    EXPECT_EQ(m.status, 0x7fffffffu);
}

TEST(StorMsg, MessagePartsNeverReachPastTheMessage) {
    uint8_t data[100] = {};
    qox_msg m{};
    m.data = data;
    m.size = sizeof(data);
    EXPECT_EQ(qox_stor_msg_part(&m, 80, 20), data + 80);
    // An empty part right at the end is allowed and gives the one-past-the-end pointer; at 101
    // even an empty part is refused.
    EXPECT_EQ(qox_stor_msg_part(&m, 100, 0), data + 100);
    EXPECT_EQ(qox_stor_msg_part(&m, 80, 21), nullptr);
    EXPECT_EQ(qox_stor_msg_part(&m, 101, 0), nullptr);
    // 84 + (2^64 - 11) wraps to 73, which would pass a plain `offset + length <= 100` test.
    EXPECT_EQ(qox_stor_msg_part(&m, 84, ~uint64_t(0) - 10), nullptr);   // no wrap-around
}

TEST(StorMsg, EveryTypeHasOneNameAndItsReplyIsTypeOr1) {
    const uint32_t types[] = {0x1000, 0x1002, 0x1008, 0x1102, 0x110a, 0x1110, 0x1114, 0x111e,
                              0x1120, 0x1128, 0x112a, 0x1132, 0x113c, 0x1146, 0x115a, 0x1164,
                              0x116e, 0x1182, 0x1184, 0x1188, 0x1202, 0x1208};
    std::set<std::string> names;
    for (uint32_t t : types) {
        const char* n = qox_stor_msg_type_name(t);
        // ASSERT rather than EXPECT, because the next line builds a std::string from `n`, which
        // must not be null.
        ASSERT_NE(n, nullptr) << std::hex << t;
        EXPECT_TRUE(names.insert(n).second) << n;
        EXPECT_STREQ(qox_stor_msg_type_name(qox_stor_reply_type(t)), n);
        EXPECT_EQ(qox_stor_reply_type(t), t + 1);
    }
    EXPECT_EQ(qox_stor_msg_type_name(0x1004), nullptr);
    EXPECT_EQ(qox_stor_reply_type(0x1103), 0x1103u);   // already a reply
    EXPECT_EQ(qox_stor_id_type(0x8000000000000001ull), uint32_t{QOX_STOR_SVC_TYPE_S3GW});
    EXPECT_EQ(qox_stor_id_type(QOX_STOR_CFG_SERVICE_ID), 255u);
    EXPECT_EQ(qox_stor_make_id(QOX_STOR_SVC_TYPE_OS, 5), 0x1000000000000005ull);
}

TEST(StorMsg, ErrorReplyDataIsCheckedAgainstTheReply) {
    std::vector<uint8_t> r(QOX_STOR_ERR_SIZE + 16, 0);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_HAS_DATA, 1);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_DATA_LEN, 16);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_VALUE, 9);
    const uint8_t* d;
    uint32_t n, v;
    ASSERT_EQ(qox_stor_err_reply_data(r.data(), static_cast<uint32_t>(r.size()), &d, &n, &v), 0);
    EXPECT_EQ(d, r.data() + 48);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(v, 9u);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_DATA_LEN, 17);
    EXPECT_EQ(qox_stor_err_reply_data(r.data(), static_cast<uint32_t>(r.size()), &d, &n, &v), -2);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_DATA_LEN, 0xffffffffu);
    EXPECT_EQ(qox_stor_err_reply_data(r.data(), static_cast<uint32_t>(r.size()), &d, &n, &v), -2);
    // The fixed part is checked before the length: with the flag set and a bad length still in
    // place, a reply one byte too short gives -1, not -2. A cleared flag gives -1 as well,
    // whatever the length field says.
    EXPECT_EQ(qox_stor_err_reply_data(r.data(), QOX_STOR_ERR_SIZE - 1, &d, &n, &v), -1);
    qox_put_le32(r.data() + QOX_STOR_ERR_OFF_HAS_DATA, 0);
    EXPECT_EQ(qox_stor_err_reply_data(r.data(), static_cast<uint32_t>(r.size()), &d, &n, &v), -1);
}

// A list reply as servers make them: header, u64 epoch, u64 position, u32
// count, u32 more, then entries.
constexpr uint32_t kFixed = QOX_STOR_HDR_SIZE + 24;

struct Page {
    uint32_t count, more, used;
};

// Builds one page of a list of `entries` items, starting at item `pos`, and stops at the first
// entry the page refuses. Only the counters are returned, since the buffer behind `pg` goes away
// with the call.
Page fill(uint32_t entries, uint32_t pos, uint32_t entry_len) {
    std::vector<uint8_t> buf(QOX_STOR_MAX_MSG);
    qox_stor_page pg;
    qox_stor_page_init(&pg, buf.data(), QOX_STOR_MAX_MSG, kFixed);
    std::vector<uint8_t> e(entry_len, 0x5a);
    for (uint32_t i = pos; i < entries; i++)
        if (!qox_stor_page_add(&pg, e.data(), entry_len)) break;
    return {pg.count, pg.more, pg.used};
}

TEST(StorMsg, ListPagesHoldWholeEntriesUpToTheLimit) {
    const uint32_t len = 8;
    const uint32_t fits = (QOX_STOR_MAX_MSG - kFixed) / len;
    ASSERT_EQ((QOX_STOR_MAX_MSG - kFixed) % len, 0u) << "the case needs an exact fill";
    Page one = fill(fits, 0, len);
    EXPECT_EQ(one.count, fits);
    EXPECT_EQ(one.more, 0u);
    EXPECT_EQ(one.used, uint32_t{QOX_STOR_MAX_MSG});

    // One entry over an exact fill: the refused add leaves `count` at `fits` and sets `more`.
    // Continuing at `first.count` leaves a single entry for the second page.
    Page first = fill(fits + 1, 0, len);
    EXPECT_EQ(first.count, fits);
    EXPECT_EQ(first.more, 1u);
    Page second = fill(fits + 1, first.count, len);
    EXPECT_EQ(second.count, 1u);
    EXPECT_EQ(second.more, 0u);
}

TEST(StorMsg, PagingChecksOnBothSides) {
    EXPECT_EQ(qox_stor_list_check_req(5, 0, 9), 0u);   // a first page: any epoch
    EXPECT_EQ(qox_stor_list_check_req(9, 40, 9), 0u);
    // Past position 0 the request continues an earlier page, so its epoch 5 has to match the
    // current 9.
    EXPECT_EQ(qox_stor_list_check_req(5, 40, 9), uint32_t{QOX_ERR_EPOCH_MISMATCH});

    struct Row {
        const char* what;
        uint32_t reply_len;
        uint64_t count, pos, received, epoch;
        uint32_t want;
    };
    // Each row is checked with 16-byte entries and an expected epoch of 7. In the overflow row,
    // (2^61 - 1) * 16 plus kFixed wraps in 64 bits to kFixed - 16, less than the reply length, so
    // a plain product would accept the count.
    const Row rows[] = {
        {"good page", kFixed + 3 * 16, 3, 10, 10, 7, 0},
        {"shorter than its count", kFixed + 3 * 16 - 1, 3, 10, 10, 7, QOX_ERR_PROTO},
        {"shorter than the fixed part", kFixed - 1, 0, 0, 0, 7, QOX_ERR_PROTO},
        {"count that would overflow", kFixed + 16, ~uint64_t(0) / 8, 0, 0, 7, QOX_ERR_PROTO},
        {"position not the entries received", kFixed + 16, 1, 11, 10, 7, QOX_ERR_PROTO},
        {"another epoch", kFixed + 16, 1, 10, 10, 8, QOX_ERR_EPOCH_MISMATCH},
    };
    for (const Row& r : rows)
        EXPECT_EQ(qox_stor_page_check(r.reply_len, kFixed, r.count, 16, r.pos, r.received, r.epoch, 7), r.want)
            << r.what;
    EXPECT_TRUE(qox_stor_page_entry_fits(kFixed, 16, kFixed + 16));
    EXPECT_FALSE(qox_stor_page_entry_fits(kFixed + 1, 16, kFixed + 16));
    // kFixed + (2^64 - 1) wraps to kFixed - 1, below the reply length, yet the entry must be
    // refused.
    EXPECT_FALSE(qox_stor_page_entry_fits(kFixed, ~uint64_t(0), kFixed + 16));
}

}  // namespace
