// Registration and list layouts: round trips, and entries that run past the
// end of a reply are refused instead of read.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qox/util.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_err.h"

namespace {

// Value initialisation leaves the fields not set here at zero, so tests that need key data lengths
// or other values have to write them themselves.
qox_stor_svc_cfg_entry cfg_entry(uint64_t id, uint64_t lo, uint64_t hi, const std::string& path) {
    qox_stor_svc_cfg_entry e{};
    e.id = id;
    e.part.type = QOX_STOR_PART_HASHING;
    e.part.lo = lo;
    e.part.hi = hi;
    e.path = path;
    return e;
}

TEST(FwFormat, ConfigurationEntriesRoundTripAndAreCheckedAgainstTheReply) {
    qox_stor_svc_cfg_entry e = cfg_entry(0x0800000000000001ull, 0x10, 0x7fffffff, "/services/0800000000000001");
    // The entry starts at offset 104 and ends exactly with the buffer. Any shortening therefore
    // cuts into the entry itself, which the loop below depends on.
    std::vector<uint8_t> buf(104 + qox_stor_cfg_entry_size(&e));
    qox_stor_cfg_entry_encode(&e, buf.data() + 104);
    qox_stor_svc_cfg_entry out;
    uint32_t size = 0;
    ASSERT_EQ(qox_stor_cfg_entry_decode(buf.data(), buf.size(), 104, &out, &size), 0u);
    EXPECT_EQ(size, buf.size() - 104);
    EXPECT_EQ(out.id, e.id);
    EXPECT_EQ(out.part.lo, 0x10u);
    EXPECT_EQ(out.part.hi, 0x7fffffffu);
    EXPECT_EQ(out.path, e.path);
    EXPECT_EQ(qox_stor_format_partition(&out.part), "0000000000000010-000000007fffffff");

    // A path, or key data, that runs past the end of the reply.
    for (uint32_t cut = 1; cut <= e.path.size() + 1; cut++)
        EXPECT_EQ(qox_stor_cfg_entry_decode(buf.data(), buf.size() - cut, 104, &out, &size), uint32_t{QOX_ERR_PROTO})
            << cut;
    // The damage goes into a copy at the original size, so a refusal comes from the patched length
    // and not from a short buffer.
    std::vector<uint8_t> big = buf;
    // Added to the entry's offset in 32 bits, this length wraps: 0x68 + 0xfffffff0 gives 0x58,
    // which lies inside the buffer. A bounds check on a wrapped sum would accept it.
    qox_put_le32(big.data() + 104 + 36, 0xfffffff0u);   // key data length
    EXPECT_EQ(qox_stor_cfg_entry_decode(big.data(), big.size(), 104, &out, &size), uint32_t{QOX_ERR_PROTO});
    // The key data length goes back to zero so that the path length alone can cause the next
    // refusal.
    qox_put_le32(big.data() + 104 + 36, 0);
    qox_put_le32(big.data() + 104 + 24, 0xffffffffu);   // path length
    EXPECT_EQ(qox_stor_cfg_entry_decode(big.data(), big.size(), 104, &out, &size), uint32_t{QOX_ERR_PROTO});
}

TEST(FwFormat, StatusEntriesAndRegistrationsAreCheckedAgainstTheirLength) {
    qox_stor_svc_status_entry e{};
    e.id = 7;
    e.status = 3;
    e.addrs.resize(2);
    // Only the second address is filled in. The first stays zeroed, so comparing index 1 after
    // decoding shows that the addresses are stepped over correctly.
    ASSERT_EQ(__qox_parse_netaddr("127.0.0.1:9", nullptr, &e.addrs[1]), 0);
    std::vector<uint8_t> buf(112 + qox_stor_status_entry_size(&e));
    qox_stor_status_entry_encode(&e, buf.data() + 112);
    qox_stor_svc_status_entry out;
    uint32_t size = 0;
    ASSERT_EQ(qox_stor_status_entry_decode(buf.data(), buf.size(), 112, &out, &size), 0u);
    ASSERT_EQ(out.addrs.size(), 2u);
    EXPECT_EQ(qox_netaddr_cmp(&out.addrs[1], &e.addrs[1]), 0);
    EXPECT_EQ(qox_stor_status_entry_decode(buf.data(), buf.size() - 1, 112, &out, &size), uint32_t{QOX_ERR_PROTO});
    // The count is also chosen to wrap: 0x40000000 times an element size divisible by four is zero
    // in 32 bits.
    qox_put_le32(buf.data() + 112 + 24, 0x40000000u);   // addresses beyond the reply
    EXPECT_EQ(qox_stor_status_entry_decode(buf.data(), buf.size(), 112, &out, &size), uint32_t{QOX_ERR_PROTO});

    // The buffer holds the fixed part and exactly the 8 bytes that perf_len declares, so one byte
    // less must be refused.
    std::vector<uint8_t> reg(QOX_STOR_REG_SIZE + 8);
    qox_stor_reg_req r{};
    r.id = 5;
    r.perf_len = 8;
    qox_stor_reg_req_encode(&r, reg.data());
    qox_stor_reg_req got{};
    EXPECT_EQ(qox_stor_reg_req_decode(reg.data(), reg.size(), &got), 0u);
    EXPECT_EQ(got.perf_len, 8u);
    EXPECT_EQ(qox_stor_reg_req_decode(reg.data(), reg.size() - 1, &got), uint32_t{QOX_ERR_PROTO});
    qox_stor_reg_rsp rsp{};
    EXPECT_EQ(qox_stor_reg_rsp_decode(reg.data(), QOX_STOR_REG_RSP_SIZE - 1, &rsp), uint32_t{QOX_ERR_PROTO});
}

TEST(FwFormat, ObjectIdsCarryTheTagsOfPrefixAndName) {
    const std::string name = "bucket/dir/object";
    // The name has 17 bytes, and its first 11, "bucket/dir/", are the prefix.
    qox_stor_name_desc d{static_cast<uint16_t>(name.size()), 11, 0};
    const auto* base = reinterpret_cast<const uint8_t*>(name.data());
    uint32_t crc[2];
    qox_stor_get_path(base, &d, crc);
    EXPECT_EQ(crc[0], qox_crc32(0, "bucket/dir/", 11));
    EXPECT_EQ(crc[1], qox_crc32(0, name.data(), name.size()));
    qox_stor_obj_id id;
    qox_stor_get_obj_id(0x1122334455667788ull, base, &d, &id);
    // The id is laid out as the prefix tag in bytes 0 to 3, the tag of the full name in bytes 4 to
    // 7 and the caller's 64-bit value in bytes 8 to 15, all little-endian.
    EXPECT_EQ(qox_get_le32(id.b), crc[0]);
    EXPECT_EQ(qox_get_le32(id.b + 4), crc[1]);
    EXPECT_EQ(qox_get_le64(id.b + 8), 0x1122334455667788ull);
    qox_stor_obj_id again;
    qox_stor_get_obj_id(0x1122334455667788ull, base, &d, &again);
    EXPECT_EQ(memcmp(id.b, again.b, sizeof(id.b)), 0);
    // A prefix longer than the name is cut to the name.
    qox_stor_name_desc bad{4, 200, 0};
    // The length is 4 and the prefix 200, so the first tag covers just "buck". Without the cut the
    // checksum would read far beyond the 17-byte string.
    qox_stor_get_path(base, &bad, crc);
    EXPECT_EQ(crc[0], qox_crc32(0, name.data(), 4));
}

}  // namespace
