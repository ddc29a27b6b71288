// The gateway's statistics: size classes, the 5-second roll and the
// performance payload's layout.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/perfcounter.h"
#include "s3_gw_stats.h"

namespace {

TEST(S3GwStats, SizeClasses) {
    const std::pair<uint64_t, int> cases[] = {
        {0, 0},      {1024, 0},   {1025, 1},  {2048, 1},     {2049, 2},     {262144, 8},
        {262145, 9}, {524288, 9}, {524289, 10}, {600000, 10}, {10u << 20, 10}, {UINT64_MAX, 10},
    };
    for (auto [size, cls] : cases) EXPECT_EQ(s3_gw_size_class(size), cls) << size;
}

// The records of a payload: (id, kind) in order; the head checked.
std::vector<std::pair<uint32_t, uint32_t>> decode(const uint8_t* b, size_t total) {
    EXPECT_EQ(qox_get_le32(b), 1u);
    EXPECT_EQ(qox_get_le32(b + 4), 1u);
    EXPECT_EQ(qox_get_le64(b + 8), total - 40);
    for (int i = 16; i < 40; i++) EXPECT_EQ(b[i], 0) << i;
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const uint8_t* pos = b + 40;
    size_t left = total - 40;
    while (left > 0) {
        const uint32_t kind = qox_get_le16(pos);
        const uint8_t* rec = qox_perfcounter_pull(&pos, &left, kind);
        if (!rec) {
            ADD_FAILURE() << "undecodable record at " << (pos - b);
            break;
        }
        out.emplace_back(qox_perfcounter_key(rec), kind);
    }
    return out;
}

TEST(S3GwStats, PayloadOfAnIdleGateway) {
    s3_gw_stats st{};
    st.start_time_ms = 1000;
    std::vector<uint8_t> buf(S3_GW_PERF_PLD_SIZE);
    const size_t n = s3_gw_build_perf_pld(&st, 4000, nullptr, buf.data(), buf.size());
    auto recs = decode(buf.data(), n);
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {1, QOX_PERF_U64},    {4, QOX_PERF_RATE},   {2, QOX_PERF_STR},    {129, QOX_PERF_RATE},
        {130, QOX_PERF_RATE}, {145, QOX_PERF_RATE}, {146, QOX_PERF_RATE}, {149, QOX_PERF_STAT},
        {113, QOX_PERF_RATE}, {114, QOX_PERF_RATE},
    };
    for (uint32_t t = 0; t < 24; t++) want.emplace_back(1025 + t, QOX_PERF_STAT);
    EXPECT_EQ(recs, want);
    // Uptime, version; the per-type stat records are all zero.
    EXPECT_EQ(qox_get_le64(buf.data() + 40 + 8), 3000u);
    const uint8_t* pos = buf.data() + 40;
    size_t left = n - 40;
    (void)qox_perfcounter_pull(&pos, &left, QOX_PERF_U64);
    (void)qox_perfcounter_pull(&pos, &left, QOX_PERF_RATE);
    const uint8_t* ver = qox_perfcounter_pull(&pos, &left, QOX_PERF_STR);
    ASSERT_NE(ver, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ver + 10), qox_get_le16(ver + 8)), "6.0.10-19");
    for (int i = 0; i < 7; i++) ASSERT_NE(qox_perfcounter_pull(&pos, &left, i == 4 ? QOX_PERF_STAT : QOX_PERF_RATE), nullptr);
    for (int t = 0; t < 24; t++) {
        const uint8_t* rec = qox_perfcounter_pull(&pos, &left, QOX_PERF_STAT);
        ASSERT_NE(rec, nullptr);
        for (int f = 8; f < 56; f += 8) EXPECT_EQ(qox_get_le64(rec + f), 0u) << t;
    }
    // A start time ahead of the clock reads as uptime 0.
    st.start_time_ms = 9000;
    (void)s3_gw_build_perf_pld(&st, 4000, nullptr, buf.data(), buf.size());
    EXPECT_EQ(qox_get_le64(buf.data() + 40 + 8), 0u);
}

TEST(S3GwStats, RollFeedsRatesAndLatencies) {
    s3_gw_stats st{};
    st.requests = 7;
    st.errors = 2;
    st.fcgi_bytes_written = 5000;
    st.op[3].count = 4;
    st.op[3].errors = 1;
    s3_gw_request_latency(&st, 3, 100);
    s3_gw_request_latency(&st, 3, 300);
    s3_gw_request_latency(&st, 99, 300);      // out of range: ignored
    st.put_by_size[s3_gw_size_class(1025)]++;
    st.fcgi_lat_count = 2;
    st.fcgi_lat_sum = 40;
    st.fcgi_lat_max = 30;
    // Type 5 completed a request in a period in which none started.
    s3_gw_request_latency(&st, 5, 1000);
    s3_gw_perf_timer(&st, 0);

    EXPECT_EQ(st.requests_rate.total, 7u);
    EXPECT_EQ(st.requests_rate.last5, 7u);
    EXPECT_EQ(st.errors_rate.last5, 2u);
    EXPECT_EQ(st.fcgi_write_rate.last5, 5000u);
    EXPECT_EQ(st.requests_by_type[3].last5, 4u);
    EXPECT_EQ(st.errors_by_type[3].last5, 1u);
    EXPECT_EQ(st.put_by_size_rate[1].last5, 1u);
    // Type 3: sum 400 over a rate of 4 started requests.
    EXPECT_EQ(st.lat_avg_by_type[3].total, 100u);
    EXPECT_EQ(st.op[3].latency_sum_us, 0u);
    EXPECT_EQ(st.lat_max_last_by_type[3], 300u);
    EXPECT_EQ(st.lat_stat_by_type[3].last_count, 2u);
    EXPECT_EQ(st.lat_stat_by_type[3].last_avg, 200u);
    EXPECT_EQ(st.lat_stat_by_type[3].count, 0u);
    // Type 5: no request started, the sum carries over.
    EXPECT_EQ(st.op[5].latency_sum_us, 1000u);
    EXPECT_EQ(st.lat_avg_by_type[5].total, 0u);
    // FastCGI latency.
    EXPECT_EQ(st.fcgi_lat_avg.total, 20u);
    EXPECT_EQ(st.fcgi_lat_count, 0u);
    EXPECT_EQ(st.fcgi_lat_max_last, 30u);
    EXPECT_EQ(st.fcgi_lat_max, 0u);
    // This process's memory was read.
    EXPECT_GT(st.mem_rss, 0u);
    EXPECT_GT(st.mem_vsize, 0u);

    // A quiet period: rates fall back to 0, the totals stay.
    s3_gw_perf_timer(&st, 0);
    EXPECT_EQ(st.requests_rate.last5, 0u);
    EXPECT_EQ(st.requests_rate.total, 7u);
    EXPECT_EQ(st.lat_stat_by_type[3].last_count, 0u);
}

}  // namespace
