// Life of a name server's storage with real processes: create run and
// open, the create marker (a leftover beside a populated store, create runs
// killed at random moments), and kill -9 or a power cut under a load of
// changes, after which every acknowledged change is there.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ns_test_util.h"
#include "qox/fs.h"

namespace {

using namespace nst;
namespace fs = std::filesystem;

std::shared_ptr<Reply> name_call(Client& c, const NsServer& s, const NameMsg& m) {
    return c.call(s.port(), Client::request(QOX_STOR_NAME_REQ, s.id(), m.payload()));
}

NameMsg create_msg(const std::string& name, uint64_t epoch, const std::string& data = "") {
    NameMsg m;
    m.op = NS_OP_CREATE;
    m.name = name;
    m.epoch = epoch;
    m.data = data;
    return m;
}

// The record of a name: its data, or nullopt when absent.
std::optional<std::string> lookup(Client& c, const NsServer& s, const std::string& name) {
    NameMsg m;
    m.name = name;
    m.flags = NS_F_GET_DATA;
    auto r = name_call(c, s, m);
    if (r->code() == QOX_ERR_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(r->code(), 0u) << name;
    if (r->bytes.size() < NS_MSG_SIZE) return std::nullopt;
    return std::string(reinterpret_cast<char*>(r->bytes.data()) + NS_MSG_SIZE, r->bytes.size() - NS_MSG_SIZE);
}

TEST(NsStorage, CreateRunThenOpenAndALeftoverMarkerKeepsEveryName) {
    Sysroot sys;
    Client client(sys.cluster_id());
    StandInAgent agent(sys);
    NsServer srv(sys, agent);
    srv.create();
    EXPECT_TRUE(fs::exists(srv.dir() + "/ns.data"));
    Daemon& d = srv.start(client);
    EXPECT_TRUE(d.wait_log("open successfully, epoch=2")) << d.log();
    auto ping = client.call(srv.port(), Client::request(QOX_STOR_PING_REQ, srv.id()));
    ASSERT_EQ(ping->code(), 0u);
    EXPECT_EQ(qox_stor_hdr_epoch(ping->bytes.data()), 2u);
    for (int i = 0; i < 50; i++) ASSERT_EQ(name_call(client, srv, create_msg("n/" + std::to_string(i), 1, "x"))->code(), 0u);
    ASSERT_EQ(d.stop(), 0);

    // A marker beside the populated storage opens it.
    sys.write(srv.dir() + "/control/.init", "");
    Daemon& d2 = srv.start(client);
    EXPECT_TRUE(d2.wait_log("beside an existing storage")) << d2.log();
    EXPECT_TRUE(d2.wait_log("open successfully, epoch=3")) << d2.log();
    for (int i = 0; i < 50; i++) EXPECT_EQ(lookup(client, srv, "n/" + std::to_string(i)), "x") << i;
    EXPECT_TRUE(eventually([&] { return !fs::exists(srv.dir() + "/control/.init"); }));
    ASSERT_EQ(d2.stop(), 0);
}

TEST(NsStorage, RequestsWaitForTheFirstConfigurationWithFortyPingsIncluded) {
    Sysroot sys;
    Client client(sys.cluster_id());
    std::unique_ptr<StandInAgent> agent = std::make_unique<StandInAgent>(sys);
    NsServer srv(sys, *agent);
    srv.create();
    agent.reset();   // no host agent: no configuration epoch
    Daemon& d = sys.start(kQuarnns, srv.args(false));
    ASSERT_TRUE(d.wait_listening(srv.port())) << d.log();
    NameMsg m;
    m.name = "x";
    // Past the start-up commit (ping passes maintenance), everything is
    // answered 40 until an agent gives a configuration.
    ASSERT_TRUE(eventually([&] { return name_call(client, srv, m)->code() == QOX_ERR_TRY_LATER; })) << d.log();
    EXPECT_EQ(client.call(srv.port(), Client::request(QOX_STOR_PING_REQ, srv.id()))->code(),
              uint32_t{QOX_ERR_TRY_LATER});
    // Another service id is refused first, whatever the state.
    EXPECT_EQ(client.call(srv.port(), Client::request(QOX_STOR_PING_REQ, srv.id() + 1))->code(),
              uint32_t{QOX_ERR_INVAL});
    agent = std::make_unique<StandInAgent>(sys);
    agent->add_service(srv.id(), 1, 1);
    EXPECT_TRUE(eventually([&] { return name_call(client, srv, m)->code() == QOX_ERR_NOT_FOUND; })) << d.log();
    EXPECT_EQ(client.call(srv.port(), Client::request(QOX_STOR_PING_REQ, srv.id()))->code(), 0u);
    EXPECT_EQ(d.stop(), 0);
}

TEST(NsStorage, ACreateRunKilledAtAnyMomentIsFollowedByACreateOrAnOpen) {
    Sysroot sys;
    Client client(sys.cluster_id());
    StandInAgent agent(sys);
    std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 11);
    for (int round = 0; round < 6; round++) {
        NsServer srv(sys, agent, kNsId + 0x100 + round);
        SCOPED_TRACE("round " + std::to_string(round));
        sys.write(srv.dir() + "/control/.init", "");
        Daemon& victim = sys.start(kQuarnns, srv.args(false));
        usleep(static_cast<useconds_t>(rng() % 1500) * 1000);
        victim.signal(SIGKILL);
        victim.wait_exit();
        // Whatever the moment, the next runs end in a serving storage.
        bool serving = false;
        for (int run = 0; run < 2 && !serving; run++) {
            Daemon& d = sys.start(kQuarnns, srv.args(false));
            // A create run listens too, in maintenance, until it ends.
            EXPECT_TRUE(eventually([&] {
                if (!d.running()) return true;
                NameMsg m;
                m.name = "probe";
                return name_call(client, srv, m)->code() == QOX_ERR_NOT_FOUND;
            })) << d.log();
            if (d.running()) {
                serving = true;
                EXPECT_FALSE(fs::exists(srv.dir() + "/control/.init"));
                EXPECT_EQ(d.stop(), 0);
                break;
            }
            // A create run ends by itself once its commit is durable.
            ASSERT_EQ(d.wait_exit(), 0) << d.log();
            EXPECT_NE(d.log().find("created successfully"), std::string::npos) << d.log();
        }
        EXPECT_TRUE(serving);
    }
}

TEST(NsStorage, Kill9UnderLoadKeepsEveryAcknowledgedChange) {
    Sysroot sys;
    Client client(sys.cluster_id());
    StandInAgent agent(sys);
    NsServer srv(sys, agent);
    srv.create();
    // Odd rounds run on the power-cut simulator: the service directory is
    // rebuilt from what was synced, without the page cache kill -9 keeps.
    auto opts = [&](int round) {
        StartOptions so;
        if (round % 2 == 1)
            so.env = {"QUARN_POWERCUT_SHADOW=" + sys.path("/shadow" + std::to_string(round)),
                      "QUARN_POWERCUT_ROOT=" + srv.dir()};
        return so;
    };
    srv.start(client, opts(0));
    std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 7);
    std::map<std::string, std::string> expect;     // acknowledged state; "" data for a name without data
    std::set<std::string> gone;
    for (int i = 0; i < 200; i++) {
        const std::string n = "p/" + std::to_string(i);
        ASSERT_EQ(name_call(client, srv, create_msg(n, 1, "v0"))->code(), 0u);
        expect[n] = "v0";
    }
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round) + (round % 2 ? " power cut" : " SIGKILL"));
        struct Op {
            std::string name;
            int kind;   // 0 create, 1 update, 2 delete
            std::string data;
            std::shared_ptr<Reply> r;
        };
        std::vector<Op> ops;
        for (int i = 0; i < 300; i++) {
            Op op;
            op.kind = rng() % 3;
            if (op.kind == 0) {
                op.name = "c/" + std::to_string(round) + "/" + std::to_string(i);
                op.data = "c" + std::to_string(i);
            } else {
                auto it = expect.begin();
                std::advance(it, rng() % expect.size());
                op.name = it->first;
                op.data = "u" + std::to_string(round) + "." + std::to_string(i);
            }
            ops.push_back(op);
        }
        // Names touched twice in a round are skipped: their order of arrival
        // is not the order of sending.
        std::map<std::string, int> uses;
        for (auto& op : ops) uses[op.name]++;
        const auto t0 = std::chrono::steady_clock::now();
        const auto kill_after = std::chrono::milliseconds(rng() % 400);
        bool killed = false;
        for (auto& op : ops) {
            if (uses[op.name] > 1) continue;
            NameMsg m;
            m.name = op.name;
            if (op.kind == 0) {
                m = create_msg(op.name, 1, op.data);
            } else if (op.kind == 1) {
                m.op = NS_OP_UPDATE;
                m.flags = NS_F_SET_DATA;
                m.data = op.data;
            } else {
                m.op = NS_OP_DELETE;
            }
            op.r = client.call_async(srv.port(), Client::request(QOX_STOR_NAME_REQ, srv.id(), m.payload()));
            if (!killed && std::chrono::steady_clock::now() - t0 > kill_after) {
                srv.daemon()->signal(SIGKILL);
                killed = true;
            }
        }
        if (!killed) srv.daemon()->signal(SIGKILL);
        srv.daemon()->wait_exit();
        int acked = 0;
        for (auto& op : ops) {
            if (!op.r) continue;
            ASSERT_TRUE(Client::wait(op.r));
            if (op.r->code() != 0) continue;
            acked++;
            if (op.kind == 2) {
                expect.erase(op.name);
                gone.insert(op.name);
            } else {
                expect[op.name] = op.data;
                gone.erase(op.name);
            }
        }
        if (round % 2 == 1) {
            const std::string shadow = sys.path("/shadow" + std::to_string(round));
            ASSERT_EQ(qox_powercut_restore(srv.dir().c_str(), shadow.c_str()), 0);
        }
        client.reset(srv.port());
        srv.start(client, opts(round + 1));
        std::set<std::string> uncertain;
        for (auto& op : ops)
            if (op.r && op.r->code() != 0) uncertain.insert(op.name);
        for (const auto& [name, data] : expect) {
            if (uncertain.count(name)) continue;
            EXPECT_EQ(lookup(client, srv, name), data) << name;
        }
        for (const auto& name : gone) {
            if (uncertain.count(name)) continue;
            EXPECT_EQ(lookup(client, srv, name), std::nullopt) << name;
        }
        // Names whose change was not acknowledged may hold either state; the
        // next round starts from what is there.
        for (auto& op : ops) {
            if (!op.r || op.r->code() == 0) continue;
            auto now = lookup(client, srv, op.name);
            if (now) {
                expect[op.name] = *now;
                gone.erase(op.name);
            } else {
                expect.erase(op.name);
                gone.insert(op.name);
            }
        }
        RecordProperty("acked_round_" + std::to_string(round), acked);
    }
}

}  // namespace
