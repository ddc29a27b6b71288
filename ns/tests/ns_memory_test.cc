// Memory of a name server while a bucket grows: the block cache keeps to the
// budget of its -m setting, so the memory of the process stops growing with
// the number of names once the budget is reached.
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ns_test_util.h"

namespace {

using namespace nst;

// What the daemon's allocation dump (SIGUSR2) says: the live bytes of the
// block cache's allocation sites, and of all sites.
struct MemDump {
    int64_t cache = 0;
    int64_t total = 0;
};

MemDump dump_memory(Daemon& d) {
    const auto count = [&] {
        size_t n = 0;
        const std::string log = d.log();
        for (size_t p = log.find("memory total"); p != std::string::npos; p = log.find("memory total", p + 1)) n++;
        return n;
    };
    const size_t before = count();
    d.signal(SIGUSR2);
    EXPECT_TRUE(eventually([&] { return count() > before; })) << "no allocation dump";
    // The lines of the last dump: "file:line func bytes blocks allocs", then
    // "memory total <bytes> bytes in <blocks> blocks".
    const std::string log = d.log();
    const size_t end = log.rfind("memory total");
    const size_t prev = end == 0 ? std::string::npos : log.rfind("memory total", end - 1);
    const size_t start = prev == std::string::npos ? 0 : prev + 1;
    MemDump m;
    std::istringstream lines(log.substr(start, end - start));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("blk_cache.cc:") == std::string::npos) continue;
        long long bytes = 0, blocks = 0;
        unsigned long long allocs = 0;
        const size_t at = line.find("blk_cache.cc:");
        const size_t fn = line.find(' ', at);
        const size_t sp = fn == std::string::npos ? fn : line.find(' ', fn + 1);
        if (sp != std::string::npos && sscanf(line.c_str() + sp, " %lld %lld %llu", &bytes, &blocks, &allocs) == 3)
            m.cache += bytes;
    }
    long long total = 0;
    sscanf(log.c_str() + end, "memory total %lld", &total);
    m.total = total;
    return m;
}

// Create `n` names of random keys in one directory, `window` requests in flight.
void grow_bucket(Client& c, const NsServer& s, std::mt19937_64& rng, int n) {
    constexpr size_t window = 64;
    std::deque<std::shared_ptr<Reply>> inflight;
    const std::string data(200, 'm');
    for (int i = 0; i < n; i++) {
        NameMsg m;
        m.op = NS_OP_CREATE;
        char key[32];
        snprintf(key, sizeof key, "object-%016llx", static_cast<unsigned long long>(rng()));
        m.name = std::string("bucket/") + key;
        m.epoch = 1;
        m.data = data;
        inflight.push_back(c.call_async(s.port(), Client::request(QOX_STOR_NAME_REQ, s.id(), m.payload())));
        if (inflight.size() >= window) {
            auto r = inflight.front();
            inflight.pop_front();
            ASSERT_TRUE(Client::wait(r)) << "a create got no answer";
            ASSERT_EQ(r->code(), 0u);
        }
    }
    for (auto& r : inflight) {
        ASSERT_TRUE(Client::wait(r));
        ASSERT_EQ(r->code(), 0u);
    }
}

TEST(NsMemory, TheBlockCacheKeepsToItsBudgetWhileABucketGrows) {
    constexpr int64_t kBudget = 1 << 20;
    Sysroot sys;
    Client client(sys.cluster_id());
    StandInAgent agent(sys);
    NsServer srv(sys, agent);
    srv.extra_args = {"-m", "1M"};
    srv.create();
    Daemon& d = srv.start(client);
    EXPECT_TRUE(d.wait_log("block cache budget 1048576 bytes")) << d.log();
    std::mt19937_64 rng(7);
    MemDump first;
    for (int step = 0; step < 4; step++) {
        grow_bucket(client, srv, rng, 6000);
        // Taken right after the load: the last commits are durable, their
        // blocks not yet written by a checkpoint. Blocks a checkpoint is
        // writing and commits made meanwhile come on top of the budget until
        // that checkpoint ends: on a slow disk, a moment later.
        MemDump m;
        EXPECT_TRUE(eventually([&] { m = dump_memory(d); return m.cache <= 4 * kBudget; }, std::chrono::seconds(5)))
            << "step " << step << ": block cache " << m.cache << " bytes";
        printf("%d names: block cache %" PRId64 " bytes, process %" PRId64 " bytes\n", 6000 * (step + 1), m.cache, m.total);
        if (step == 0) first = m;
        else EXPECT_LE(m.total - first.total, 4 * kBudget) << "step " << step;
    }
    ASSERT_EQ(d.stop(), 0) << d.log();
}


// Resident and peak resident memory of a process, in KiB.
std::pair<uint64_t, uint64_t> rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    uint64_t rss = 0, hwm = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stoull(line.substr(6));
    }
    return {rss, hwm};
}

// The long run, by hand only: QUARN_NS_NAMES=1000000 (and QUARN_NS_BUDGET, a
// -m value, default 64M) grow one bucket and print the server's resident
// memory every tenth of the way. Run it against a release quarnns by
// pointing QUARN_BUILD_DIR at that build.
TEST(NsMemory, ResidentMemoryWhileABucketGrowsByHand) {
    const char* names = getenv("QUARN_NS_NAMES");
    if (!names) GTEST_SKIP() << "set QUARN_NS_NAMES to run";
    const int total = std::atoi(names);
    const std::string budget = getenv("QUARN_NS_BUDGET") ? getenv("QUARN_NS_BUDGET") : "64M";
    Sysroot sys;
    Client client(sys.cluster_id());
    StandInAgent agent(sys);
    NsServer srv(sys, agent);
    srv.extra_args = {"-m", budget, "-d", "2"};
    srv.create();
    Daemon& d = srv.start(client);
    std::mt19937_64 rng(11);
    const auto [rss0, hwm0] = rss_kib(d.pid());
    printf("budget %s: start rss %llu KiB\n", budget.c_str(), static_cast<unsigned long long>(rss0));
    const int step = std::max(1, total / 10);
    const auto t0 = std::chrono::steady_clock::now();
    for (int done = 0; done < total; done += step) {
        grow_bucket(client, srv, rng, std::min(step, total - done));
        const auto [rss, hwm] = rss_kib(d.pid());
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("%d names: rss %llu KiB, peak %llu KiB, %.0f s\n", std::min(done + step, total),
               static_cast<unsigned long long>(rss), static_cast<unsigned long long>(hwm), secs);
        fflush(stdout);
    }
    ASSERT_EQ(d.stop(), 0);
}

}  // namespace
