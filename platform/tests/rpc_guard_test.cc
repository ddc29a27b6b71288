// The endpoints' guard on its own: its table of peers stays bounded, and
// its log lines about refused peers are bounded per interval for all of
// them together. (Who a peer is, and the bounds on connections, are tried
// against a real daemon in tests/support/tests/hostile_peers_test.cc.)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/rpc_internal.h"
#include "qox/clock.h"
#include "qox/log.h"

namespace {

struct GuardFree {
    void operator()(rpc_guard* g) const { rpc_guard_free(g); }
};
using Guard = std::unique_ptr<rpc_guard, GuardFree>;

rpc_peer_id remote(int n) {
    rpc_peer_id id;
    id.key = "r" + std::to_string(n);
    id.text = "10.0.0." + std::to_string(n);
    return id;
}

class RpcGuard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rpc_guard_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/log";
        ASSERT_EQ(qox_set_logfile(log_.c_str()), 0);
    }
    void TearDown() override {
        qox_set_logfile(nullptr);
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> lines(const std::string& text) {
        qox_log_flush();
        std::ifstream f(log_);
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    std::string dir_, log_;
};

// The table holds at most its bound of peers. A new one takes the place of
// the least recently heard idle peer, passing over peers with an identity
// accepted lately; once only such peers are left, the oldest of them goes.
TEST_F(RpcGuard, TheTableOfPeersIsBoundedAndTheOldestUnprovenIdlePeerGoesFirst) {
    Guard g(rpc_guard_new(8));
    ASSERT_TRUE(g);
    uint64_t now = 1000000;
    std::vector<rpc_peer*> p;
    for (int i = 0; i < 8; i++) p.push_back(rpc_guard_peer(g.get(), remote(i), now++));
    rpc_guard_proven(p[0], 7, now);                                    // r0: accepted lately
    rpc_guard_refused(g.get(), p[1], QOX_RPC_E_AUTH, nullptr, now++);   // r1: heard from last
    EXPECT_EQ(rpc_guard_peer(g.get(), remote(3), now++), p[3]);         // r3: heard from again

    // Least recently heard first: r0 (proven), r2, r4, r5, r6, r7, r1, r3.
    struct Case {
        int add;
        int gone;
    };
    for (const Case& c : std::vector<Case>{{8, 2}, {9, 4}, {10, 5}, {11, 6}, {12, 7}, {13, 1}, {14, 3}}) {
        SCOPED_TRACE("r" + std::to_string(c.add));
        rpc_guard_peer(g.get(), remote(c.add), now++);
        EXPECT_EQ(rpc_guard_peers(g.get()), 8u);
        EXPECT_TRUE(rpc_guard_knows(g.get(), remote(c.add).key));
        EXPECT_FALSE(rpc_guard_knows(g.get(), remote(c.gone).key));
        EXPECT_TRUE(rpc_guard_knows(g.get(), remote(0).key));
    }
    // Once only peers with an identity accepted lately are idle, the least
    // recently heard of them goes.
    {
        Guard h(rpc_guard_new(2));
        for (int i = 0; i < 2; i++) {
            rpc_peer* q = rpc_guard_peer(h.get(), remote(i), now++);
            rpc_guard_proven(q, 7, now);
        }
        rpc_guard_peer(h.get(), remote(2), now++);
        EXPECT_FALSE(rpc_guard_knows(h.get(), remote(0).key));
        EXPECT_TRUE(rpc_guard_knows(h.get(), remote(1).key));
        EXPECT_TRUE(rpc_guard_knows(h.get(), remote(2).key));
    }

    // A flood of new peers, each failing once, leaves the table at its
    // bound; the records no longer needed go with the collector's sweep.
    for (int i = 100; i < 5100; i++) {
        rpc_peer* q = rpc_guard_peer(g.get(), remote(i), now);
        rpc_guard_refused(g.get(), q, QOX_RPC_E_RESET, nullptr, now++);
        ASSERT_LE(rpc_guard_peers(g.get()), 8u);
    }
    rpc_guard_sweep(g.get(), now + qox_period_ms(24ull * 3600 * 1000) + 1);
    EXPECT_EQ(rpc_guard_peers(g.get()), 0u);
}

// Refused peers: a line for each of the first few in an interval, then one
// summary line with the count of the others, however many they are; every
// refusal is counted in one line or the other.
TEST_F(RpcGuard, RefusalsOfManyPeersAreLoggedInASummaryLinePerInterval) {
    Guard g(rpc_guard_new(100000));
    ASSERT_TRUE(g);
    const uint64_t interval = qox_period_ms(10000);
    uint64_t now = 5000000;
    struct Case {
        int peers;          // new peers refused in the interval, once each
        size_t per_peer;    // lines naming a peer
        int summarised;     // refusals in the summary line (0: none)
    };
    int next = 0;
    for (const Case& c : std::vector<Case>{{3, 3, 0}, {10, 10, 0}, {2000, 10, 1990}, {11, 10, 1}}) {
        SCOPED_TRACE(c.peers);
        const size_t before = lines("refused").size();
        for (int i = 0; i < c.peers; i++) {
            rpc_peer* p = rpc_guard_peer(g.get(), remote(next++), now);
            rpc_guard_refused(g.get(), p, QOX_RPC_E_AUTH, nullptr, now);
        }
        now += interval;
        rpc_guard_sweep(g.get(), now);
        auto all = lines("refused");
        ASSERT_GE(all.size(), before);
        std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());
        size_t per_peer = 0;
        int summarised = 0;
        static const std::regex summary(R"(rpc: (\d+) more handshakes? from (\d+) peers? refused)");
        for (const std::string& l : added) {
            std::smatch m;
            if (std::regex_search(l, m, summary)) {
                summarised += std::stoi(m[1]);
                EXPECT_EQ(m[1], m[2]) << l;
            } else {
                EXPECT_NE(l.find("from 10.0.0."), std::string::npos) << l;
                per_peer++;
            }
        }
        EXPECT_EQ(per_peer, c.per_peer);
        EXPECT_EQ(summarised, c.summarised);
        EXPECT_LE(added.size(), c.per_peer + 1);
    }
}

}  // namespace
