// The shared-state blob: what a builder writes, and how the reader checks
// every size (short blobs, versions, size fields, record counts and address
// counts that run past the bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared_state_format.h"

namespace {

// Each active record carries one address and each other record none, so the length follows from
// the counts: 88 bytes of header, 64 per record and 24 per address.
std::vector<uint8_t> blob_with(int active, int other) {
    ss_builder b;
    qox_netaddr a{};
    a.b[0] = 2;
    a.b[2] = 0x10;
    for (int i = 0; i < active; i++) {
        ss_record r;
        r.id = 0x0800000000000000ull + i;
        r.status = 3;
        r.cur_host = 0x77;
        b.add(r, &a);
    }
    for (int i = 0; i < other; i++) {
        ss_record r;
        r.id = 0x1000000000000000ull + i;
        r.status = 2;
        r.cur_host = 0x77;
        r.pers_host = 0x78;
        b.add(r, nullptr);
    }
    return b.finish(5, 6, 7);
}

TEST(SharedState, BuilderSizes) {
    EXPECT_EQ(blob_with(0, 0).size(), 88u);
    EXPECT_EQ(blob_with(1, 0).size(), 88u + 88u);
    EXPECT_EQ(blob_with(0, 1).size(), 88u + 64u);
    auto b = blob_with(2, 1);
    ss_header h;
    ASSERT_EQ(ss_parse_header(b.data(), b.size(), &h), SS_OK);
    EXPECT_EQ(h.size, b.size());
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(h.svc_epoch, 5u);
    EXPECT_EQ(h.host_epoch, 6u);
    EXPECT_EQ(h.bond_sn, 7u);
    // Each successful call moves the position over one record and its addresses: 88, 176, 264,
    // 328. Ending exactly at the blob's size shows that no byte is left over.
    uint64_t pos = SS_HDR_SIZE;
    std::vector<ss_record> recs;
    for (uint32_t i = 0; i < h.count; i++) {
        ss_record r;
        ASSERT_EQ(ss_next_record(b.data(), h.size, &pos, &r), SS_OK);
        recs.push_back(r);
    }
    EXPECT_EQ(pos, b.size());
    EXPECT_EQ(recs[0].naddr, 1u);
    EXPECT_EQ(recs[0].addrs[2], 0x10);
    EXPECT_EQ(recs[2].naddr, 0u);
    EXPECT_EQ(recs[2].pers_host, 0x78u);
    EXPECT_EQ(recs[2].cur_host, 0x77u);
}

TEST(SharedState, HeaderChecks) {
    struct Case {
        const char* what;
        std::vector<uint8_t> blob;
        uint64_t len;   // bytes handed to the reader (0: the blob's)
        ss_parse_err want;
    };
    // The blob is passed by value, so each row alters its own copy and `good` stays valid for the
    // next.
    auto with = [](std::vector<uint8_t> b, uint32_t off, uint32_t v) {
        qox_put_le32(b.data() + off, v);
        return b;
    };
    auto good = blob_with(1, 1);
    // `good` has 88 + 88 + 64 = 240 bytes, 152 of them for records. Four records need at least
    // 256; 0x04000001 records of 64 bytes would wrap to 64 in a 32-bit product and seem to fit.
    std::vector<Case> cases = {
        {"valid", good, 0, SS_OK},
        {"below the header", std::vector<uint8_t>(87, 0), 0, SS_ERR_SHORT},
        {"empty", {}, 0, SS_ERR_SHORT},
        {"version 0 reads as 1", with(good, SS_OFF_VERSION, 0), 0, SS_OK},
        {"version 2", with(good, SS_OFF_VERSION, 2), 0, SS_ERR_VERSION},
        {"size field past the bytes", good, good.size() - 1, SS_ERR_SIZES},
        {"size field below the header", with(good, SS_OFF_SIZE, 40), 0, SS_ERR_SIZES},
        {"count too large for the size", with(good, SS_OFF_COUNT, 4), 0, SS_ERR_SIZES},
        {"count that overflows 32 bits", with(good, SS_OFF_COUNT, 0x04000001), 0, SS_ERR_SIZES},
    };
    for (const Case& c : cases) {
        ss_header h;
        EXPECT_EQ(ss_parse_header(c.blob.data(), c.len ? c.len : c.blob.size(), &h), c.want) << c.what;
    }
}

TEST(SharedState, RecordsMustFitTheSize) {
    // An address count that runs past the blob's size, also one that
    // would wrap a 32-bit product.
    for (uint32_t naddr : {2u, 0x0aaaaaabu, 0xffffffffu}) {
        // Only 88 bytes follow the header. Two addresses need 64 + 48 = 112, while 0x0aaaaaab * 24
        // is 2^32 + 8, which 32 bits would cut to 8.
        auto b = blob_with(1, 0);
        qox_put_le32(b.data() + SS_HDR_SIZE + SS_REC_OFF_NADDR, naddr);
        ss_header h;
        ASSERT_EQ(ss_parse_header(b.data(), b.size(), &h), SS_OK);
        uint64_t pos = SS_HDR_SIZE;
        ss_record r;
        EXPECT_EQ(ss_next_record(b.data(), h.size, &pos, &r), SS_ERR_SIZES) << naddr;
        // A refused record leaves the position where it was.
        EXPECT_EQ(pos, SS_HDR_SIZE);
    }
    // A record cut short by the size field.
    auto b = blob_with(1, 1);
    // The size field becomes 239 while all 240 bytes are still handed over, so the field sets the
    // limit: the second record starts at 176 and would end at 240.
    qox_put_le32(b.data() + SS_OFF_SIZE, static_cast<uint32_t>(b.size() - 1));
    ss_header h;
    ASSERT_EQ(ss_parse_header(b.data(), b.size(), &h), SS_OK);
    uint64_t pos = SS_HDR_SIZE;
    ss_record r;
    EXPECT_EQ(ss_next_record(b.data(), h.size, &pos, &r), SS_OK);
    EXPECT_EQ(ss_next_record(b.data(), h.size, &pos, &r), SS_ERR_SIZES);
}

}  // namespace
