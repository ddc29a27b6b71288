// The real gateway's performance payload as the host agent receives it: it
// decodes with the configuration service's table of gateway counters, and
// a boto3 load makes the request and per-type figures move. Object puts
// and reads are counted in their size classes (traced at every roll).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/perfcounter.h"
#include "quarn_cfg/perf_stats.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;

struct Decoded {
    bool ok = false;
    uint64_t requests = 0, requests_last5 = 0, errors = 0, fcgi_written = 0;
    uint64_t type_count[24] = {};      // last-period counts of the per-type stats
    std::vector<uint32_t> ids;
};

// The head (1, 1, length = total - 40) and the records in order.
Decoded decode(const std::vector<uint8_t>& p) {
    Decoded d;
    if (p.size() < 40 || qox_get_le32(p.data()) != 1 || qox_get_le32(p.data() + 4) != 1 ||
        qox_get_le64(p.data() + 8) != p.size() - 40)
        return d;
    // The consumer's own reading of a gateway payload.
    qox_perf_stats st{};
    qox_perf_acc acc{};
    if (perf_fill_counters(&st, p.data() + 40, p.size() - 40, gw_perf_fill_tbl, &acc) != 0) return d;
    const uint8_t* pos = p.data() + 40;
    size_t left = p.size() - 40;
    for (size_t row = 0; gw_perf_fill_tbl[row].kind != 0; row++) {
        const uint8_t* rec = qox_perfcounter_pull(&pos, &left, static_cast<uint32_t>(gw_perf_fill_tbl[row].kind));
        if (!rec) return d;
        const uint32_t id = qox_perfcounter_key(rec);
        d.ids.push_back(id);
        if (id == 129) {
            d.requests = qox_get_le64(rec + 8);
            d.requests_last5 = qox_get_le64(rec + 16);
        }
        if (id == 130) d.errors = qox_get_le64(rec + 8);
        if (id == 145) d.fcgi_written = qox_get_le64(rec + 8);
        if (id >= 1025 && id < 1049) d.type_count[id - 1025] = qox_get_le64(rec + 32);
    }
    d.ok = left == 0;
    return d;
}

TEST(S3GwPerf, PayloadDecodesAndALoadMovesTheRates) {
    S3ClusterOptions o;
    o.gw_env = {"QUARN_TIME_DIVISOR=10"};   // the 5 s roll every 500 ms
    S3Cluster c(o);
    c.agent().set_interval(100);
    ASSERT_TRUE(c.wait_ready());

    // Before any S3 request: an idle gateway's payload.
    std::vector<AgentRegistration> regs;
    for (int i = 0; i < 300 && regs.empty(); i++) {
        regs = c.agent().registrations_of(S3Cluster::kGwId);
        if (regs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(regs.empty());
    Decoded first = decode(regs.front().perf);
    ASSERT_TRUE(first.ok) << regs.front().perf.size();
    std::vector<uint32_t> want = {1, 4, 2, 129, 130, 145, 146, 149, 113, 114};
    for (uint32_t t = 0; t < 24; t++) want.push_back(1025 + t);
    want.push_back(65537);
    want.push_back(65538);
    EXPECT_EQ(first.ids, want);

    // The load.
    S3User u = c.add_user("user1@example.com");
    const std::string users = c.sys().path("/users.json");
    {
        std::ofstream f(users);
        f << s3_users_json({u});
    }
    const std::string cmd = "QUARN_S3_ENDPOINT=" + c.endpoint() + " QUARN_S3_USERS=" + users + " python3 " +
                            std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3gw_perf_load.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Later payloads: the totals, a 5 s rate and the per-type counts
    // (GET Service 0, PUT Bucket 1, HEAD Bucket 2) move. The per-type
    // figures and the rate are those of the last period only, and a slow
    // load spreads its requests over several periods: every payload
    // received counts, each figure once it moved in any of them.
    Decoded d;
    bool rate = false, type_seen[3] = {};
    size_t read = 0;
    auto types = [&] { return type_seen[0] && type_seen[1] && type_seen[2]; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until && !(rate && types() && d.requests >= 14 && d.errors >= 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        regs = c.agent().registrations_of(S3Cluster::kGwId);
        for (; read < regs.size(); read++) {
            d = decode(regs[read].perf);
            ASSERT_TRUE(d.ok);
            rate = rate || d.requests_last5 > 0;
            for (int t = 0; t < 3; t++) type_seen[t] = type_seen[t] || d.type_count[t] > 0;
        }
    }
    EXPECT_TRUE(rate);
    EXPECT_TRUE(type_seen[0]) << "GET Service";
    EXPECT_TRUE(type_seen[1]) << "PUT Bucket";
    EXPECT_TRUE(type_seen[2]) << "HEAD Bucket";
    EXPECT_GE(d.requests, 14u);
    EXPECT_GE(d.errors, 1u);
    EXPECT_GT(d.fcgi_written, 0u);
}

// The size-class rates of every roll traced in a gateway log, added up:
// each is the count of its period, so the sums are the counts so far.
struct SizeSums {
    uint64_t put[11] = {}, get[11] = {};
};

SizeSums size_sums(const std::string& log) {
    static const std::regex line(
        R"(s3 gateway stat: put: range=\[(\d+)[;,][^\]\)]*[\]\)], put_req_by_size\.rate=(\d+), get_req_by_size\.rate=(\d+))");
    SizeSums s;
    std::istringstream in(log);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        // Class 0 starts at 0, class k (1..9) at (1024 << (k - 1)) + 1,
        // class 10 is open-ended.
        const uint64_t low = std::stoull(m[1]);
        int cls = -1;
        if (l.find("...)") != std::string::npos)
            cls = 10;
        else if (low == 0)
            cls = 0;
        else
            for (int k = 1; k < 10; k++)
                if (low == (1024ull << (k - 1)) + 1) cls = k;
        if (cls < 0) {
            ADD_FAILURE() << "a class that starts at " << low;
            continue;
        }
        s.put[cls] += std::stoull(m[2]);
        s.get[cls] += std::stoull(m[3]);
    }
    return s;
}

TEST(S3GwPerf, PutsAndReadsCountedBySizeClass) {
    S3ClusterOptions o;
    o.gw_env = {"QUARN_TIME_DIVISOR=10"};   // the 5 s roll every 500 ms
    o.gw_log_level = 7;                     // the rolls are traced
    S3Cluster c(o);
    ASSERT_TRUE(c.wait_ready());
    S3User u = c.add_user("user1@example.com");
    const std::string users = c.sys().path("/users.json");
    {
        std::ofstream f(users);
        f << s3_users_json({u});
    }
    const std::string cmd = "QUARN_S3_ENDPOINT=" + c.endpoint() + " QUARN_S3_USERS=" + users + " python3 " +
                            std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3gw_size_load.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // 1024 is class 0, 1025 class 1, 524288 class 9, 524289 class 10.
    const uint64_t want[11] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1};
    SizeSums s;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        s = size_sums(c.gateway().log());
        if (std::equal(s.put, s.put + 11, want) && std::equal(s.get, s.get + 11, want)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int k = 0; k < 11; k++) {
        EXPECT_EQ(s.put[k], want[k]) << "put class " << k;
        EXPECT_EQ(s.get[k], want[k]) << "get class " << k;
    }
}

}  // namespace
