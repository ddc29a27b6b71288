// The framework client and its registry, black box: test daemons run as
// real processes with their framework client, register with the stand-in
// agent of this process and route pings to each other through the
// registry.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "qox/netaddr.h"
#include "qox/perfcounter.h"
#include "qox/rpc.h"
#include "qox/util.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"
#include "quarn_test/test_daemon.h"

namespace {

using namespace quarn_test;

constexpr uint64_t kNs1 = 0x0800000000000001ull;
constexpr uint64_t kNs2 = 0x0800000000000002ull;
constexpr uint64_t kOs = 0x1000000000000001ull;
constexpr uint64_t kGw = 0x8000000000000001ull;
constexpr uint32_t kHalf = 0x80000000u;

std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

struct FwState {
    uint64_t cfg_epoch = 0;
    uint64_t svc_epoch = 0;
    uint32_t interval = 0;
    std::vector<uint64_t> applied;
    std::vector<std::pair<uint64_t, uint32_t>> svcs;   // id, flags
    uint32_t flags_of(uint64_t id) const {
        for (auto& [i, f] : svcs)
            if (i == id) return f;
        return ~0u;
    }
};

struct Routed {
    uint32_t err = ~0u;
    uint64_t dest = 0;
};

class FwClient : public ::testing::Test {
protected:
    struct Node {
        Daemon* d = nullptr;
        uint16_t port = 0;
    };

    // A test daemon for `id` listening on a port of its own, its periods
    // divided by 10 (registration every 500 ms until the agent says more).
    Node start(uint64_t id) {
        std::string dir = sys_.service_dir(id);
        Node n;
        n.port = free_port();
        sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(n.port) + "\n");
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=10"};
        n.d = &sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", hex_id(id), "-d", "7"}, so);
        EXPECT_TRUE(n.d->wait_listening(n.port)) << n.d->log();
        return n;
    }

    FwState state(const Node& n) {
        FwState st;
        auto r = client_.call(n.port, Client::request(TEST_FW_STATE_REQ, id_of(n)));
        EXPECT_EQ(r->status, 0u);
        if (r->status || r->bytes.size() < 112) return st;
        const uint8_t* p = r->bytes.data() + QOX_STOR_HDR_SIZE;
        st.cfg_epoch = qox_get_le64(p);
        st.svc_epoch = qox_get_le64(p + 8);
        st.interval = qox_get_le32(p + 16);
        uint32_t k = std::min<uint32_t>(qox_get_le32(p + 20), 32);
        uint32_t n_svcs = qox_get_le32(p + 24);
        p += 32;
        for (uint32_t i = 0; i < k; i++, p += 8) st.applied.push_back(qox_get_le64(p));
        for (uint32_t i = 0; i < n_svcs; i++, p += 16) st.svcs.emplace_back(qox_get_le64(p), qox_get_le32(p + 8));
        return st;
    }

    static std::vector<uint8_t> route_payload(uint64_t dest, const std::string& name, uint16_t prefix) {
        std::vector<uint8_t> pl(12 + name.size());
        qox_put_le64(pl.data(), dest);
        qox_put_le16(pl.data() + 8, static_cast<uint16_t>(name.size()));
        qox_put_le16(pl.data() + 10, prefix);
        std::copy(name.begin(), name.end(), pl.begin() + 12);
        return pl;
    }

    std::shared_ptr<Reply> route_async(const Node& n, uint64_t dest, const std::string& name = "",
                                       uint16_t prefix = 0) {
        return client_.call_async(n.port, Client::request(TEST_ROUTE_REQ, id_of(n), route_payload(dest, name, prefix)));
    }

    static Routed routed(const std::shared_ptr<Reply>& r) {
        Routed out;
        EXPECT_TRUE(Client::wait(r));
        EXPECT_EQ(r->status, 0u);
        if (r->bytes.size() >= QOX_STOR_HDR_SIZE + 12) {
            out.err = qox_get_le32(r->bytes.data() + QOX_STOR_HDR_SIZE);
            out.dest = qox_get_le64(r->bytes.data() + QOX_STOR_HDR_SIZE + 4);
        }
        return out;
    }

    uint64_t id_of(const Node& n) {
        for (auto& [id, node] : nodes_)
            if (node.port == n.port) return id;
        return 0;
    }

    Node& add(uint64_t id) {
        nodes_[id] = start(id);
        return nodes_[id];
    }

    // Until `n` has applied configuration `epoch` and every id in `with_addr`
    // has an address in its registry.
    bool settled(const Node& n, uint64_t epoch, std::vector<uint64_t> with_addr = {}) {
        return eventually([&] {
            FwState st = state(n);
            if (st.cfg_epoch != epoch) return false;
            for (uint64_t id : with_addr)
                if (st.flags_of(id) != 1u) return false;
            return true;
        });
    }

    // A name "<dir>/x" whose directory prefix "<dir>/" hashes into the lower
    // (upper == false) or upper half of the tag space.
    static std::string name_in_half(bool upper, std::string* prefix) {
        for (int i = 0;; i++) {
            std::string dir = "dir" + std::to_string(i) + "/";
            uint32_t crc = qox_crc32(0, dir.data(), dir.size());
            if ((crc >= kHalf) == upper) {
                *prefix = dir;
                return dir + "x";
            }
        }
    }

    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    std::map<uint64_t, Node> nodes_;
};

TEST_F(FwClient, RegistersWithItsListenAddressEveryIntervalWhetherAnsweredOrNot) {
    // The daemon starts before the agent: it keeps looking for the address
    // file and sends nothing until it finds one.
    Node& n = add(kOs);
    StandInAgent agent(sys_);
    agent.add_service(kOs, 0, 0xffffffffu);
    agent.refuse(kOs, QOX_ERR_NOT_READY);   // the agent is not set up yet: ignored
    ASSERT_TRUE(eventually([&] { return agent.registrations_of(kOs).size() >= 4; }));
    agent.set_interval(100);
    agent.refuse(kOs, 0);
    size_t answered_from = agent.registrations_of(kOs).size();
    ASSERT_TRUE(eventually([&] { return agent.registrations_of(kOs).size() >= answered_from + 8; }));

    auto regs = agent.registrations_of(kOs);
    qox_netaddr want;
    ASSERT_EQ(__qox_parse_netaddr(("127.0.0.1:" + std::to_string(n.port)).c_str(), nullptr, &want), 0);
    EXPECT_EQ(qox_netaddr_cmp(&regs[0].addr, &want), 0) << "the first registration carries the listen address";
    // The uptime each carries is the client's clock when it sent it. Refused
    // ones went at the client's own interval (5000 ms / 10); timers never
    // fire early.
    for (size_t i = 1; i < answered_from; i++) EXPECT_GE(regs[i].uptime_ms - regs[i - 1].uptime_ms, 490u) << i;
    // Once answered, at the agent's interval.
    uint64_t min_gap = ~0ull;
    for (size_t i = answered_from + 1; i < regs.size(); i++) {
        EXPECT_GE(regs[i].uptime_ms - regs[i - 1].uptime_ms, 95u) << i;
        min_gap = std::min(min_gap, regs[i].uptime_ms - regs[i - 1].uptime_ms);
    }
    EXPECT_LT(min_gap, 450u);
    EXPECT_EQ(state(n).interval, 100u);

    // The payload: the 40-byte head, then the engine's two counters.
    const auto& perf = regs.back().perf;
    uint64_t len = 0;
    ASSERT_EQ(qox_stor_perf_head_decode(perf.data(), static_cast<uint32_t>(perf.size()), &len), 0u);
    ASSERT_EQ(len, 32u);
    const uint8_t* pos = perf.data() + QOX_STOR_PERF_HEAD_SIZE;
    size_t room = len;
    const uint8_t* rec = qox_perfcounter_pull(&pos, &room, QOX_PERF_U64);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(qox_get_le32(rec + 4), uint32_t{QOX_RPC_PERF_MESSAGES});
    EXPECT_TRUE(n.d->running());
}

TEST_F(FwClient, AppliesANewConfigurationOnlyWhenEveryPageCameWithTheSameEpoch) {
    StandInAgent agent(sys_);
    agent.set_interval(100);
    agent.set_page_entries(1);
    agent.set_config({}, 4);
    agent.add_service(kNs1, 0, kHalf - 1);
    agent.add_service(kOs, 0, 0xffffffffu);   // epoch 6
    Node& n = add(kOs);
    ASSERT_TRUE(settled(n, 6));
    FwState st = state(n);
    EXPECT_EQ(st.applied, (std::vector<uint64_t>{6}));
    ASSERT_EQ(st.svcs.size(), 1u) << "the process itself is not in its registry";
    EXPECT_EQ(st.svcs[0].first, kNs1);

    // Epoch 7 changes to 8 after its first page: the fetch of 7 fails with
    // 72 and applies nothing; 8 comes with a later registration.
    std::atomic<bool> bumped{false};
    agent.on_cfg_page([&](uint32_t pos) {
        if (pos == 0 && agent.cfg_epoch() == 7 && !bumped.exchange(true)) agent.add_service(kGw, 0, 0);
    });
    uint32_t refused = agent.refused_72();
    agent.add_service(kNs2, kHalf, 0xffffffffu);   // epoch 7
    ASSERT_TRUE(settled(n, 8));
    EXPECT_TRUE(bumped.load());
    EXPECT_GT(agent.refused_72(), refused);
    st = state(n);
    EXPECT_EQ(st.applied, (std::vector<uint64_t>{6, 8}));
    std::vector<uint64_t> ids;
    for (auto& [id, f] : st.svcs) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{kNs1, kNs2})) << "gateways are not routed to";

    // An agent restart makes the client fetch the running services again,
    // although the service epoch did not grow.
    uint32_t lists = agent.svc_requests();
    agent.restart_uptime();
    EXPECT_TRUE(eventually([&] { return agent.svc_requests() > lists; }));
}

TEST_F(FwClient, RoutesByDirectoryPrefixAndWaitsForAServiceWithoutAddress) {
    StandInAgent agent(sys_);
    agent.set_interval(100);
    agent.add_service(kNs1, 0, kHalf - 1);
    agent.add_service(kNs2, kHalf, 0xffffffffu);
    agent.add_service(kOs, 0, 0xffffffffu);
    add(kNs1);
    Node& c = add(kOs);
    ASSERT_TRUE(settled(c, 3, {kNs1}));

    std::string lo_dir, hi_dir;
    std::string lo = name_in_half(false, &lo_dir);
    std::string hi = name_in_half(true, &hi_dir);
    Routed r = routed(route_async(c, 0, lo, static_cast<uint16_t>(lo_dir.size())));
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.dest, kNs1);
    // Every name of one directory goes to one name server.
    r = routed(route_async(c, 0, lo_dir + "another-name", static_cast<uint16_t>(lo_dir.size())));
    EXPECT_EQ(r.dest, kNs1);
    // An id the registry does not know fails at once.
    r = routed(route_async(c, 0x0800000000000077ull));
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_NOT_FOUND});

    // The upper half's name server has no address yet: the ping waits until
    // it registers and the agent lists it.
    auto pending = route_async(c, 0, hi, static_cast<uint16_t>(hi_dir.size()));
    EXPECT_TRUE(eventually([&] { return agent.registrations_of(kOs).size() >= 6; }));
    EXPECT_FALSE(pending->done.load());
    Node& ns2 = add(kNs2);
    r = routed(pending);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.dest, kNs2);

    // It fails: messages wait again; when it leaves the configuration they
    // end with 10.
    EXPECT_EQ(ns2.d->stop(), 0);
    agent.set_status(kNs2, QOX_STOR_SVC_ST_FAILED, 0);
    ASSERT_TRUE(eventually([&] { return state(c).flags_of(kNs2) == 0u; }));
    pending = route_async(c, kNs2);
    EXPECT_TRUE(eventually([&] { return agent.registrations_of(kOs).size() >= 20; }));
    EXPECT_FALSE(pending->done.load());
    agent.remove_service(kNs2);
    r = routed(pending);
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_CONN_CLOSED});
    r = routed(route_async(c, kNs2));
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_NOT_FOUND});
}

TEST_F(FwClient, ANameWithoutPartitionFailsWithNine) {
    StandInAgent agent(sys_);
    agent.set_interval(100);
    agent.add_service(kNs1, 0, kHalf - 1);
    agent.add_service(kOs, 0, 0xffffffffu);
    Node& c = add(kOs);
    ASSERT_TRUE(settled(c, 2));
    std::string hi_dir;
    std::string hi = name_in_half(true, &hi_dir);
    Routed r = routed(route_async(c, 0, hi, static_cast<uint16_t>(hi_dir.size())));
    EXPECT_EQ(r.err, uint32_t{QOX_ERR_NOT_READY});
    EXPECT_EQ(r.dest, 0u);
}

TEST_F(FwClient, OverlappingPartitionsDropTheConfigurationAndKeepTheAppliedOne) {
    StandInAgent agent(sys_);
    agent.set_interval(100);
    agent.add_service(kNs1, 0, kHalf - 1);
    agent.add_service(kOs, 0, 0xffffffffu);
    Node& c = add(kOs);
    ASSERT_TRUE(settled(c, 2));
    agent.add_service(kNs2, kHalf - 1, 0xffffffffu);   // epoch 3 overlaps at one tag
    ASSERT_TRUE(c.d->wait_log("partitions of 0800000000000001 and 0800000000000002 overlap"));
    FwState st = state(c);
    EXPECT_EQ(st.cfg_epoch, 2u);
    EXPECT_EQ(st.svcs.size(), 1u);
    agent.add_service(kNs2, kHalf, 0xffffffffu);   // epoch 4
    EXPECT_TRUE(settled(c, 4));
}

TEST_F(FwClient, AnAgentThatMovesIsFoundAgainThroughItsAddressFile) {
    auto first = std::make_unique<StandInAgent>(sys_);
    first->set_interval(100);
    first->add_service(kOs, 0, 0xffffffffu);
    Node& n = add(kOs);
    ASSERT_TRUE(settled(n, 1));
    first.reset();   // closes its connections and removes the address file
    StandInAgent second(sys_);
    second.set_interval(100);
    second.add_service(kOs, 0, 0xffffffffu);
    second.add_service(kNs1, 0, 0xffffffffu);
    EXPECT_TRUE(eventually([&] { return !second.registrations_of(kOs).empty(); }));
    EXPECT_TRUE(settled(n, 2));
}

// An agent that is down (its address accepts and drops every connection) is
// tried again at the registration interval, not in a loop of connects.
TEST_F(FwClient, AnAgentThatDropsEveryConnectionIsRetriedAtTheIntervalOnly) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(ls, 128), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
    sys_.write(sys_.path("/var/run/quarn/.listen_addr"), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    std::atomic<bool> stop{false};
    std::atomic<int> accepts{0};
    std::thread dropper([&] {
        while (!stop) {
            pollfd p{ls, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
                accepts++;
                close(c);
            }
        }
    });
    Node& n = add(kNs1);   // registration interval 500 ms (periods divided by 10)
    EXPECT_TRUE(eventually([&] { return accepts.load() > 0; }));
    int first = accepts.load();
    usleep(3000 * 1000);
    int later = accepts.load() - first;
    stop = true;
    dropper.join();
    close(ls);
    // Six intervals in three seconds; a reconnect loop makes thousands.
    EXPECT_LE(later, 20) << n.d->log();
}

TEST_F(FwClient, ErrorEightToARegistrationEndsTheProcess) {
    StandInAgent agent(sys_);
    agent.refuse(kNs1, QOX_ERR_NOT_FOUND);
    Node& n = add(kNs1);
    EXPECT_EQ(n.d->wait_exit(), 255);
    EXPECT_NE(n.d->log().find("This service (0800000000000001) not present in host's configuration"),
              std::string::npos);
}

}  // namespace
