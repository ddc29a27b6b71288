// The agent's configuration caches against a stand-in configuration
// service: lists of several pages are asked page by page and saved whole;
// an epoch change between two pages ends the update, the next heartbeat
// starts it again; overlapping updates never put an older list back, in
// memory or on disk.
#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include "agent_util.h"
#include "qox/fs.h"
#include "cache_file.h"
#include "standin_cfg.h"

namespace {

using namespace agent_test;

constexpr uint64_t kOther = 0x77;

// The header of a cache file, or zeros when it is missing or short.
cache_header header_of(const std::string& path) {
    std::string b = read_file(path);
    if (b.size() < kCacheHeader) return {};
    return cache_header_get(reinterpret_cast<const uint8_t*>(b.data()));
}

std::set<uint32_t> distinct(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

std::vector<qox_stor_svc_cfg_entry> services(uint32_t n, const std::string& tag) {
    std::vector<qox_stor_svc_cfg_entry> v;
    for (uint32_t i = 0; i < n; i++)
        v.push_back(StandInCfg::service(0x1000000000000100ull + i, "svc://" + hex(kOther) + "/" + tag + std::to_string(i)));
    return v;
}

class AgentCache : public AgentHost {
protected:
    AgentCache() : cfg_(sys_, cfg_port_) {
        std::vector<StandInCfg::Host> hosts = {{kHost, own_hostname(), ""}};
        for (uint64_t i = 0; i < 9; i++)
            hosts.push_back({kOther + i, "127.0.0." + std::to_string(10 + i), "dovranix://c" + std::to_string(i) + "/p"});
        cfg_.set_hosts(hosts, 1);
        cfg_.set_page_entries(4);
        write_agent_cfg("log_dir = " + logs() + "\nspawn_services = 0\n");
    }
    std::string cache(const char* name) const { return agent_dir() + "/" + name; }
    // The agent's own service configuration list (0x1132), all pages.
    std::pair<uint64_t, size_t> agent_cfg_list(uint32_t* pages = nullptr) {
        size_t n = 0;
        uint64_t epoch = 0;
        for (uint32_t pos = 0;;) {
            auto r = agent_call(ls_req(QOX_STOR_LIST_SVC_CFG_REQ, epoch, pos));
            qox_stor_list_page pg{};
            if (r->code() || qox_stor_lsc_rsp_decode(r->bytes.data(), r->bytes.size(), &pg)) return {0, 0};
            epoch = pg.epoch;
            n += pg.count;
            if (pages) ++*pages;
            pos += pg.count;
            if (!pg.more) return {epoch, n};
        }
    }

    // The agent writes its cache file before it takes the new list in: a
    // test that saw the file waits for the agent's own answer too.
    bool agent_took(uint64_t sn) {
        return eventually([&] { return agent_cfg_list().first == sn; });
    }

    StandInCfg cfg_;
};

TEST_F(AgentCache, PagesAndAnEpochChangeBetweenThem) {
    cfg_.set_services(services(10, "a"), 1);
    // The second page of the first services update comes only after the
    // list moved on to epoch 2: its third page is refused.
    cfg_.hold(StandInCfg::SERVICES, 1, 4);
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return header_of(cache("hosts.cache")).sn == 1; })) << agent.log();
    // (A slow machine may start a second update of one epoch before the
    // first ended: positions are compared as a set.)
    EXPECT_EQ(distinct(cfg_.positions(StandInCfg::HOSTS, 1)), (std::set<uint32_t>{0, 4, 8}));
    cache_header h = header_of(cache("hosts.cache"));
    EXPECT_EQ(h.count, 10u);

    ASSERT_TRUE(eventually([&] { return cfg_.held(); })) << agent.log();
    cfg_.set_services(services(11, "b"), 2);
    cfg_.release();
    ASSERT_TRUE(eventually([&] { return header_of(cache("services.cache")).sn == 2; })) << agent.log();
    ASSERT_TRUE(agent_took(2)) << agent.log();
    h = header_of(cache("services.cache"));
    EXPECT_EQ(h.count, 11u);
    // Position 0, then what the pages held so far; the stale page refused.
    EXPECT_EQ(distinct(cfg_.positions(StandInCfg::SERVICES, 2)), (std::set<uint32_t>{0, 4, 8}));
    bool refused = false;
    for (const auto& r : cfg_.requests()) refused |= r.kind == StandInCfg::SERVICES && r.epoch == 1 && r.err == 72;
    EXPECT_TRUE(refused);
    EXPECT_EQ(agent_cfg_list(), (std::pair<uint64_t, size_t>{2, 11}));
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentCache, OverlappingUpdatesNeverPutAnOlderListBack) {
    cfg_.set_services(services(10, "a"), 1);
    // The first update of epoch 1 stops before its last page; the next
    // heartbeats start more updates, one of which completes, and then
    // epoch 2 arrives and completes too.
    cfg_.hold(StandInCfg::SERVICES, 1, 8);
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return cfg_.held() && header_of(cache("services.cache")).sn == 1; })) << agent.log();
    cfg_.set_services(services(12, "b"), 2);
    ASSERT_TRUE(eventually([&] { return header_of(cache("services.cache")).sn == 2; })) << agent.log();
    ASSERT_TRUE(agent_took(2)) << agent.log();
    ASSERT_EQ(agent_cfg_list(), (std::pair<uint64_t, size_t>{2, 12}));

    // The late update of epoch 1 completes now: it is dropped.
    cfg_.release();
    ASSERT_TRUE(agent.wait_log("services: dropped update sn=1")) << agent.log();
    cache_header h = header_of(cache("services.cache"));
    EXPECT_EQ(h.sn, 2u);
    EXPECT_EQ(h.count, 12u);
    EXPECT_EQ(agent_cfg_list(), (std::pair<uint64_t, size_t>{2, 12}));
    EXPECT_EQ(agent.stop(), 0);

    // The next start runs from the newer list.
    Daemon& again = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << again.log();
    EXPECT_NE(again.log().find("SN=2, nr=12"), std::string::npos) << again.log();
    EXPECT_EQ(again.stop(), 0);
}

TEST_F(AgentCache, ListsLargerThanAMessage) {
    // 100 services of 3000-byte paths: more than two messages' worth, both
    // from the configuration service and in the agent's own replies.
    cfg_.set_page_entries(0);
    std::vector<qox_stor_svc_cfg_entry> v;
    for (uint32_t i = 0; i < 100; i++)
        v.push_back(StandInCfg::service(0x1000000000000200ull + i,
                                        "svc://" + hex(kOther) + "/" + std::string(3000, 'a' + i % 26)));
    cfg_.set_services(v, 7);
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return header_of(cache("services.cache")).sn == 7; })) << agent.log();
    ASSERT_TRUE(agent_took(7)) << agent.log();
    EXPECT_EQ(header_of(cache("services.cache")).count, 100u);
    EXPECT_EQ(distinct(cfg_.positions(StandInCfg::SERVICES, 7)).size(), 3u);
    uint32_t pages = 0;
    EXPECT_EQ(agent_cfg_list(&pages), (std::pair<uint64_t, size_t>{7, 100}));
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(status().size(), 100u);
    EXPECT_EQ(agent.stop(), 0);
}

// The agent's service directory on the power-cut simulator while the
// services list keeps changing: after kill -9 and a power cut at a random
// moment, the next start loads the caches (never a damaged one), at least
// as new as the last update the agent had finished.
TEST_F(AgentCache, PowerCutsWhileTheListsChange) {
    const std::string shadow = sys_.path("/shadow");
    // Services epochs from 100: the hosts list stays at epoch 1, so an
    // update's trace tells which list it was.
    uint64_t epoch = 100;
    cfg_.set_services(services(3, "e"), epoch);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(shadow);
        fs::create_directories(shadow);
        StartOptions so;
        so.log_file = false;
        so.env = {"QUARN_TIME_DIVISOR=10", "QUARN_POWERCUT_SHADOW=" + shadow, "QUARN_POWERCUT_ROOT=" + agent_dir()};
        Daemon& agent = sys_.start("agent/quarn-agent", {"-i", "-d", "8"}, so);
        ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << agent.log();
        // New lists while the agent heartbeats, then the cut at some point.
        for (int i = 0; i < 6 + 3 * round; i++) {
            epoch++;
            cfg_.set_services(services(3 + static_cast<uint32_t>(epoch % 5), "e" + std::to_string(epoch)), epoch);
            std::this_thread::sleep_for(std::chrono::milliseconds(60 + 40 * round));
        }
        agent.signal(SIGKILL);
        agent.wait_exit();
        // The newest list the agent had taken: its save had completed.
        uint64_t done = 0;
        std::string log = agent.log();
        std::regex re("cache updated, sn=([0-9]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
            if (uint64_t sn = std::stoull((*it)[1]); sn >= 100) done = std::max(done, sn);
        ASSERT_EQ(qox_powercut_restore(agent_dir().c_str(), shadow.c_str()), 0);
        cache_header h = header_of(cache("services.cache"));
        EXPECT_GE(h.sn, done);
        EXPECT_LE(h.sn, epoch);

        // The next start loads both caches and serves.
        Daemon& next = start_agent();
        ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << next.log();
        // (On a slow machine the cut may come before the first save.)
        ASSERT_TRUE(next.wait_log(h.sn ? "services.cache length=" : "services.cache not found")) << next.log();
        EXPECT_TRUE(next.running());
        EXPECT_EQ(next.stop(), 0);
        fs::remove(sys_.path("/var/run/quarn/.listen_addr"));
    }
}

}  // namespace
