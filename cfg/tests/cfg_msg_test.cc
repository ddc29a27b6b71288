// The configuration service's message layouts: fields at their offsets,
// round trips, and every declared length checked against the bytes present.
#include "quarn_cfg/cfg_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qox_quarn/stor_err.h"

namespace {

// Encodes requests and list entries into byte buffers, checks chosen offsets with raw
// little-endian reads, and decodes them again. The buffers from this helper start out as 0xee, so
// a reserved byte that an encoder forgets to clear shows up rather than passing as zero. Each
// decoder is then given a length one byte short, or a buffer with a damaged field, and must answer
// QOX_ERR_PROTO. The damage accumulates within a test, so the order of the steps matters.
std::vector<uint8_t> buf(uint64_t n) { return std::vector<uint8_t>(n, 0xee); }

TEST(CfgMsg, FixedRequestsPutTheirFieldsAtTheirOffsets) {
    auto m = buf(QUARN_CFG_LIST_PERF_REQ_SIZE);
    quarn_cfg_list_perf_req pr{5, 9};
    quarn_cfg_list_perf_req_encode(&pr, m.data());
    EXPECT_EQ(qox_stor_hdr_length(m.data()), 104u);
    EXPECT_EQ(qox_stor_hdr_type(m.data()), uint32_t{QOX_STOR_LIST_PERF_REQ});
    EXPECT_EQ(qox_stor_hdr_dest(m.data()), 0u);
    EXPECT_EQ(qox_get_le64(m.data() + 80), 5u);
    // The performance list keeps a zero word here and its position at 92, while the host list of
    // the same 104 bytes has its position at 88. Swapping the two encoders would ask for the wrong
    // page.
    EXPECT_EQ(qox_get_le32(m.data() + 88), 0u);
    EXPECT_EQ(qox_get_le32(m.data() + 92), 9u);

    auto h = buf(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
    quarn_cfg_list_hosts_req hr{7, 3};
    quarn_cfg_list_hosts_req_encode(&hr, h.data());
    EXPECT_EQ(qox_get_le32(h.data() + 88), 3u);
    // The tail after the position must be written as zeros; the 0xee fill makes an untouched byte
    // fail.
    for (int i = 92; i < 104; i++) EXPECT_EQ(h[i], 0) << i;
    quarn_cfg_list_hosts_req hd{};
    ASSERT_EQ(quarn_cfg_list_hosts_req_decode(h.data(), 104, &hd), 0u);
    EXPECT_EQ(hd.version, 7u);
    EXPECT_EQ(hd.pos, 3u);
    EXPECT_EQ(quarn_cfg_list_hosts_req_decode(h.data(), 103, &hd), uint32_t{QOX_ERR_PROTO});

    // The service list is the agents' one (qox_quarn/fw_format.h).
    auto s = buf(QUARN_CFG_LIST_SVC_REQ_SIZE);
    qox_stor_lsc_req_encode(s.data(), 8, 4);
    EXPECT_EQ(qox_get_le32(s.data() + 88), 4u);
    uint64_t sv = 0;
    uint32_t sp = 0;
    EXPECT_EQ(qox_stor_lsc_req_decode(s.data(), 95, &sv, &sp), uint32_t{QOX_ERR_PROTO});

    auto r = buf(QUARN_CFG_RM_SVC_REQ_SIZE);
    quarn_cfg_rm_svc_req rr{0x8000000000000005ull, 0};
    quarn_cfg_rm_svc_req_encode(&rr, r.data());
    quarn_cfg_rm_svc_req rd{};
    EXPECT_EQ(quarn_cfg_rm_svc_req_decode(r.data(), 96, &rd), 0u);
    EXPECT_EQ(rd.svc_id, 0x8000000000000005ull);
    // The word after the id must be 0. The length is still right, so the refusal comes from this
    // word alone.
    qox_put_le32(r.data() + 88, 1);
    EXPECT_EQ(quarn_cfg_rm_svc_req_decode(r.data(), 96, &rd), uint32_t{QOX_ERR_PROTO});
}

TEST(CfgMsg, VariableRequestsRoundTripAndRefuseLengthsPastTheEnd) {
    quarn_cfg_ctl_host_req ch{QOX_STOR_ADD_HOST_OP, 0x42, "host-a", "dovranix://c/x"};
    auto m = buf(quarn_cfg_ctl_host_req_size(&ch));
    quarn_cfg_ctl_host_req_encode(&ch, m.data());
    // A fixed part of 104 bytes, then "host-a" and the 14 characters of the uri, 124 in all.
    EXPECT_EQ(m.size(), 104u + 6 + 14);
    quarn_cfg_ctl_host_req cd{};
    ASSERT_EQ(quarn_cfg_ctl_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &cd), 0u);
    EXPECT_EQ(cd.op, 1u);
    EXPECT_EQ(cd.host_id, 0x42u);
    EXPECT_EQ(cd.hostname, "host-a");
    EXPECT_EQ(cd.uri, "dovranix://c/x");
    EXPECT_EQ(quarn_cfg_ctl_host_req_decode(m.data(), static_cast<uint32_t>(m.size() - 1), &cd),
              uint32_t{QOX_ERR_PROTO});
    // In 32-bit arithmetic 104 + 0xffffffff is 103, which would seem to fit in the 124 bytes
    // present. The decoder has to add the lengths in a wider type to see the overrun.
    qox_put_le32(m.data() + 84, 0xffffffffu);   // a length that wraps 32 bits
    EXPECT_EQ(quarn_cfg_ctl_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &cd), uint32_t{QOX_ERR_PROTO});

    std::string params = "?address=127.0.0.1:9000";
    // The text ends at the first zero byte, but the payload goes on: 23 characters, the terminator
    // and "junk" make 28 bytes, and the message is 132. The decoder keeps the whole payload;
    // quarn_cfg_add_svc_params_text gives just the first 23.
    params.push_back('\0');
    params += "junk";
    quarn_cfg_add_svc_req as{0x8000000000000007ull, 0x42,
                             {reinterpret_cast<const uint8_t*>(params.data()), params.size()}};
    auto a = buf(quarn_cfg_add_svc_req_size(&as));
    quarn_cfg_add_svc_req_encode(&as, a.data());
    EXPECT_EQ(a.size(), 104u + params.size());
    quarn_cfg_add_svc_req ad{};
    ASSERT_EQ(quarn_cfg_add_svc_req_decode(a.data(), static_cast<uint32_t>(a.size()), &ad), 0u);
    EXPECT_EQ(ad.svc_id, as.svc_id);
    EXPECT_EQ(ad.host_id, 0x42u);
    EXPECT_EQ(quarn_cfg_add_svc_params_text(&ad), "?address=127.0.0.1:9000");
    // 104 + m, as the control tool sends it: 4 trailing bytes are required.
    EXPECT_EQ(quarn_cfg_add_svc_req_decode(a.data(), static_cast<uint32_t>(a.size() - 1), &ad),
              uint32_t{QOX_ERR_PROTO});

    quarn_cfg_set_svc_req ss{0x0800000000000001ull, "dovranix://c/p/services/0800000000000001"};
    auto sm = buf(quarn_cfg_set_svc_req_size(&ss));
    quarn_cfg_set_svc_req_encode(&ss, sm.data());
    quarn_cfg_set_svc_req sd{};
    ASSERT_EQ(quarn_cfg_set_svc_req_decode(sm.data(), static_cast<uint32_t>(sm.size()), &sd), 0u);
    EXPECT_EQ(sd.path, ss.path);
    // Losing the last byte of the path must be an error, not a shorter path.
    EXPECT_EQ(quarn_cfg_set_svc_req_decode(sm.data(), static_cast<uint32_t>(sm.size() - 1), &sd),
              uint32_t{QOX_ERR_PROTO});
}

TEST(CfgMsg, HeartbeatBlockMustHoldItsData) {
    std::vector<uint8_t> perf(48, 7);
    quarn_cfg_register_host_req hb{0x42, 3, 12345, 0, QOX_STOR_PERF_BLOCK_HOST, perf};
    auto m = buf(quarn_cfg_register_host_req_size(&hb));
    quarn_cfg_register_host_req_encode(&hb, m.data());
    EXPECT_EQ(m.size(), 128u + 40 + 48);
    // The block length counts the block's own 40 bytes as well as the 48 of data, 88 together. The
    // data has its own 64-bit length at 132, and the two must agree.
    EXPECT_EQ(qox_get_le32(m.data() + 120), 88u);
    EXPECT_EQ(qox_get_le32(m.data() + 124), 2u);
    EXPECT_EQ(qox_get_le64(m.data() + 132), 48u);
    quarn_cfg_register_host_req d{};
    ASSERT_EQ(quarn_cfg_register_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &d), 0u);
    EXPECT_EQ(d.host_id, 0x42u);
    EXPECT_EQ(d.state, 3u);
    EXPECT_EQ(d.uptime_ms, 12345u);
    EXPECT_EQ(d.perf.size(), 48u);
    // The message shorter than 128 + x.
    EXPECT_EQ(quarn_cfg_register_host_req_decode(m.data(), static_cast<uint32_t>(m.size() - 1), &d),
              uint32_t{QOX_ERR_PROTO});
    // A block that claims more data than it holds.
    qox_put_le64(m.data() + 132, 49);
    EXPECT_EQ(quarn_cfg_register_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &d),
              uint32_t{QOX_ERR_PROTO});
    // Here 40 + UINT64_MAX wraps to 39, below 88, so a check made on the plain sum would let it
    // through.
    qox_put_le64(m.data() + 132, UINT64_MAX);
    EXPECT_EQ(quarn_cfg_register_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &d),
              uint32_t{QOX_ERR_PROTO});
    // Another kind of block is not read.
    qox_put_le32(m.data() + 124, 1);
    ASSERT_EQ(quarn_cfg_register_host_req_decode(m.data(), static_cast<uint32_t>(m.size()), &d), 0u);
    EXPECT_TRUE(d.perf.empty());
    // No block at all.
    quarn_cfg_register_host_req bare{0x42, 3, 1, 0, 0, {}};
    auto b = buf(quarn_cfg_register_host_req_size(&bare));
    quarn_cfg_register_host_req_encode(&bare, b.data());
    EXPECT_EQ(b.size(), 128u);
    ASSERT_EQ(quarn_cfg_register_host_req_decode(b.data(), 128, &d), 0u);
    EXPECT_EQ(d.block_len, 0u);
}

TEST(CfgMsg, ListEntriesRoundTripAndRefuseTextPastTheReply) {
    // The page is far larger than any entry in it, so reading past an entry would not fail by
    // itself; the length argument alone sets the limit.
    std::vector<uint8_t> page(4096, 0);
    quarn_cfg_host_entry he{};
    he.id = 9;
    he.state = 3;
    he.hostname = "h1";
    he.uri = "dovranix://c";
    quarn_cfg_host_entry_encode(&he, page.data());
    quarn_cfg_host_entry hd{};
    uint64_t used = 0;
    // A host entry is 64 fixed bytes plus its two texts, here 2 and 12. `used` must be the same
    // 78, since a list reader steps by it.
    ASSERT_EQ(quarn_cfg_host_entry_decode(page.data(), 64 + 2 + 12, &hd, &used), 0u);
    EXPECT_EQ(used, 78u);
    EXPECT_EQ(hd.hostname, "h1");
    EXPECT_EQ(hd.uri, "dovranix://c");
    EXPECT_EQ(quarn_cfg_host_entry_decode(page.data(), 77, &hd, &used), uint32_t{QOX_ERR_PROTO});

    uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    // Overwrites the host entry at the start of the page. The 5 characters of the name and 8 bytes
    // of data follow a fixed part of 16, so 29 bytes are enough and 28 are not.
    quarn_cfg_perf_entry pe{0, "total", {key, 8}};
    quarn_cfg_perf_entry_encode(&pe, page.data());
    quarn_cfg_perf_entry pd{};
    ASSERT_EQ(quarn_cfg_perf_entry_decode(page.data(), 29, &pd, &used), 0u);
    EXPECT_EQ(pd.name, "total");
    EXPECT_EQ(pd.data.size(), 8u);
    EXPECT_EQ(quarn_cfg_perf_entry_decode(page.data(), 28, &pd, &used), uint32_t{QOX_ERR_PROTO});
}

}  // namespace
