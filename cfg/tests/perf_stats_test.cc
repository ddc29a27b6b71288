// Aggregation of performance payloads: the host heartbeat's table, the
// service tables, the per-period counting and the roll.
#include "quarn_cfg/perf_stats.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "qox/log.h"

namespace {

// A host payload as an agent sends it: its own totals collected.
std::vector<uint8_t> host_payload(const qox_perf_stats& src) {
    // The buffer gets exactly the size the library announces, and the collector moves pos and
    // shrinks room as it writes. A remaining room of 0 therefore shows that the announced size and
    // the written size agree.
    std::vector<uint8_t> out(qox_collect_perf_size());
    uint8_t* pos = out.data();
    size_t room = out.size();
    EXPECT_EQ(qox_collect_perf(&src, &pos, &room), 0);
    EXPECT_EQ(room, 0u);
    return out;
}

// The totals read back from a collected payload, counter by counter.
struct Collected {
    // Each index is the counter's key minus the first key of its kind: num[5] is key 1286, rate[2]
    // is 133, stat_last_count[3] is 1028.
    uint64_t num[6];
    uint64_t rate[3];
    uint64_t stat_last_count[24], stat_last_avg[24];
};

// Encodes the totals with host_payload and pulls the counters back in their fixed order. The
// payload carries last-period values for service numbers and stat counters, so a test must roll
// the totals before what it has gathered shows up here.
Collected collect(const qox_perf_stats& st) {
    std::vector<uint8_t> p = host_payload(st);
    Collected c{};
    const uint8_t* pos = p.data();
    size_t rem = p.size();
    for (int i = 0; i < 6; i++) {
        const uint8_t* r = qox_perfcounter_pull(&pos, &rem, QOX_PERF_U64);
        // Checking the key at each step makes a reordered collector fail here instead of shifting
        // values into the wrong slots.
        EXPECT_EQ(qox_perfcounter_key(r), 1281u + i);
        c.num[i] = qox_perfcounter_u64(r);
    }
    for (int i = 0; i < 3; i++) {
        const uint8_t* r = qox_perfcounter_pull(&pos, &rem, QOX_PERF_RATE);
        EXPECT_EQ(qox_perfcounter_key(r), 131u + i);
        c.rate[i] = qox_get_le64(r + 8);
    }
    for (int i = 0; i < 24; i++) {
        const uint8_t* r = qox_perfcounter_pull(&pos, &rem, QOX_PERF_STAT);
        EXPECT_EQ(qox_perfcounter_key(r), 1025u + i);
        // Within the 56-byte stat counter, the last period's count lies at offset 32 and its
        // average at 40.
        c.stat_last_count[i] = qox_get_le64(r + 32);
        c.stat_last_avg[i] = qox_get_le64(r + 40);
    }
    EXPECT_EQ(rem, 0u);
    return c;
}

TEST(PerfStats, TablesHaveTheirRowCounts) {
    // Each table ends with a row whose kind is 0, which is not counted.
    auto rows = [](const qox_perf_fill_row* t) {
        int n = 0;
        while (t[n].kind) n++;
        return n;
    };
    EXPECT_EQ(rows(ns_perf_fill_tbl), 26);
    EXPECT_EQ(rows(os_perf_fill_tbl), 30);
    EXPECT_EQ(rows(gw_perf_fill_tbl), 36);
    // These are the 6 u64, 3 rate and 24 stat counters that collect() pulls.
    EXPECT_EQ(rows(host_perf_fill_tbl), 33);
}

TEST(PerfStats, HostServiceNumbersCountOncePerPeriod) {
    qox_perf_stats cluster{};
    qox_perf_acc acc{};
    qox_perf_stats host{};
    host.last_num[QOX_PERF_KIND_S3] = 2;
    host.fail_num[QOX_PERF_KIND_OS] = 1;
    auto p = host_payload(host);
    // Three reports of 2 within one period must give 2, not 6: acc remembers that this host was
    // already counted.
    for (int i = 0; i < 3; i++) ASSERT_EQ(qox_fill_host_perf(&cluster, p.data(), p.size(), &acc), 0);
    EXPECT_EQ(cluster.cur_num[QOX_PERF_KIND_S3], 2u);
    // Failures follow every change the host reports.
    EXPECT_EQ(cluster.fail_num[QOX_PERF_KIND_OS], 1u);

    // Two rolls close a period: this one lets the host be counted again, the next turns the
    // current numbers into last-period ones.
    qox_perf_acc_roll_host(&acc);
    qox_perf_stats_roll(&cluster);
    Collected c = collect(cluster);
    EXPECT_EQ(c.num[0], 2u);    // S3_NUM
    EXPECT_EQ(c.num[5], 1u);    // OS_FAIL

    // The next period counts the host again, once.
    for (int i = 0; i < 2; i++) ASSERT_EQ(qox_fill_host_perf(&cluster, p.data(), p.size(), &acc), 0);
    qox_perf_acc_roll_host(&acc);
    qox_perf_stats_roll(&cluster);
    EXPECT_EQ(collect(cluster).num[0], 2u);
    // A period without a report counts nothing.
    qox_perf_stats_roll(&cluster);
    EXPECT_EQ(collect(cluster).num[0], 0u);
}

TEST(PerfStats, ARateThatRestartsIsTakenWhole) {
    qox_perf_stats cluster{};
    // Kept outside the loop because each reported total is compared with the previous one held
    // here.
    qox_perf_acc acc{};
    uint64_t total_before = 0;
    for (uint64_t reported : {100ull, 150ull, 20ull}) {
        qox_perf_stats host{};
        host.rates[QOX_PERF_KIND_NS].total = reported;
        auto p = host_payload(host);
        ASSERT_EQ(qox_fill_host_perf(&cluster, p.data(), p.size(), &acc), 0);
        uint64_t added = cluster.rates[QOX_PERF_KIND_NS].total - total_before;
        total_before = cluster.rates[QOX_PERF_KIND_NS].total;
        // 100 is new, 150 adds 150 - 100 = 50, and 20 is below 150, so the counter restarted and
        // all 20 count. A plain unsigned difference would wrap to a huge number.
        EXPECT_EQ(added, reported == 100 ? 100u : reported == 150 ? 50u : 20u);
    }
}

TEST(PerfStats, StatCountersGatherTheChangesOfLastPeriodValues) {
    qox_perf_stats cluster{};
    // One accumulator per host, so that h2's values are not taken as changes of h1's.
    qox_perf_acc a1{}, a2{};
    qox_perf_stats h1{}, h2{};
    h1.ops[3].last_count = 4;
    h1.ops[3].last_avg = 10;
    h1.ops[3].last_max = 30;
    h2.ops[3].last_count = 6;
    h2.ops[3].last_avg = 20;
    h2.ops[3].last_max = 25;
    auto p1 = host_payload(h1), p2 = host_payload(h2);
    ASSERT_EQ(qox_fill_host_perf(&cluster, p1.data(), p1.size(), &a1), 0);
    ASSERT_EQ(qox_fill_host_perf(&cluster, p1.data(), p1.size(), &a1), 0);    // same values: no change
    ASSERT_EQ(qox_fill_host_perf(&cluster, p2.data(), p2.size(), &a2), 0);
    EXPECT_EQ(cluster.ops[3].count, 10u);
    // Each host adds count times average: 4 * 10 and 6 * 20. The rolled average is then 160 / 10 =
    // 16, weighted by count, where a mean of the two averages would give 15.
    EXPECT_EQ(cluster.ops[3].sum, 40u + 120u);
    EXPECT_EQ(cluster.ops[3].max, 30u);
    qox_perf_stats_roll(&cluster);
    Collected c = collect(cluster);
    EXPECT_EQ(c.stat_last_count[3], 10u);
    EXPECT_EQ(c.stat_last_avg[3], 16u);
    // A counter with count 0 rolls to an average of 0.
    EXPECT_EQ(c.stat_last_count[4], 0u);
    EXPECT_EQ(c.stat_last_avg[4], 0u);
}

TEST(PerfStats, AnUnparsablePayloadIsRefusedAndNamesTheRow) {
    qox_perf_stats cluster{};
    qox_perf_acc acc{};
    auto p = host_payload(qox_perf_stats{});
    // One stat counter short: row 33 is missing.
    testing::internal::CaptureStderr();
    // Only the length passed is shortened; the buffer stays whole and is reused below.
    EXPECT_EQ(qox_fill_host_perf(&cluster, p.data(), p.size() - 56, &acc), -1);
    // Flushed before the capture ends, so that the message is in the captured text.
    qox_log_flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error parsing perf counter #33"), std::string::npos) << err;

    // A stat counter numbered outside 1025..1048 has no slot in the totals.
    qox_put_le32(p.data() + p.size() - 56 + 4, 1049);
    EXPECT_EQ(qox_fill_host_perf(&cluster, p.data(), p.size(), &acc), -1);
    // A u64 counter outside 1281..1286 likewise.
    auto q = host_payload(qox_perf_stats{});
    qox_put_le32(q.data() + 4, 1280);
    EXPECT_EQ(qox_fill_host_perf(&cluster, q.data(), q.size(), &acc), -1);
}

TEST(PerfStats, ServicePayloadsCountTheirTypeOnceAndRefuseOtherTypes) {
    // A name server payload built by its row kinds.
    std::vector<uint8_t> p(4096);
    uint8_t* pos = p.data();
    size_t room = p.size();
    qox_perfcounter_rate rate{};
    for (int row = 0; ns_perf_fill_tbl[row].kind; row++) {
        // The keys 1, 2 and 3 are arbitrary: this payload is accepted by the kind and order of its
        // rows.
        switch (ns_perf_fill_tbl[row].kind) {
        case QOX_PERF_U64: ASSERT_EQ(qox_perfcounter_put_u64(&pos, &room, 1, 0), 0); break;
        case QOX_PERF_STR: ASSERT_EQ(qox_perfcounter_put_str(&pos, &room, 2, "ns"), 0); break;
        case QOX_PERF_DIST: ASSERT_EQ(qox_perfcounter_put_dist(&pos, &room, 3, 0, 0, 0, 0), 0); break;
        case QOX_PERF_RATE:
            // Only row 5 carries 77, so the total checked below shows that this row feeds the
            // request rate and the other rates stay out of it.
            rate.total = row == 5 ? 77 : 5;
            ASSERT_EQ(qox_perfcounter_put_rate(&pos, &room, QOX_PERF_REQ_RT, &rate), 0);
            break;
        }
    }
    size_t len = static_cast<size_t>(pos - p.data());
    qox_perf_stats st{};
    qox_perf_acc acc{};
    // The top byte of the service id selects the table: 0x08 is a name server, 0x10 below an
    // object server.
    ASSERT_EQ(qox_fill_svc_perf(&st, p.data(), len, 0x0800000000000001ull, &acc), 0);
    ASSERT_EQ(qox_fill_svc_perf(&st, p.data(), len, 0x0800000000000001ull, &acc), 0);
    EXPECT_EQ(st.cur_num[QOX_PERF_KIND_NS], 1u);
    EXPECT_EQ(st.rates[QOX_PERF_KIND_NS].total, 77u);
    // The object server table does not read a name server payload.
    qox_perf_acc acc2{};
    EXPECT_EQ(qox_fill_svc_perf(&st, p.data(), len, 0x1000000000000002ull, &acc2), -EINVAL);

    // Taken after the mismatched call, so the comparison covers only the next one, whose type 0x40
    // is refused without touching the totals.
    qox_perf_stats before = st;
    qox_perf_acc acc3{};
    EXPECT_EQ(qox_fill_svc_perf(&st, p.data(), len, 0x4000000000000001ull, &acc3), -EINVAL);
    EXPECT_EQ(memcmp(&before, &st, sizeof(st)), 0);
}

}  // namespace
