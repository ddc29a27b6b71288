// quarn-agent as a real process on a simulated host (its own sysroot on
// 127.0.0.1) beside a real configuration service: start-up from the
// configuration service and from its caches, the exact start of a gateway,
// registration and the lists, shutdown, supervision, refused starts.
#include <signal.h>

#include <algorithm>

#include "agent_util.h"

namespace {

using namespace agent_test;

constexpr uint64_t kGw1 = 0x8000000000000001ull;

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Alive and not a zombie (an orphan's parent may never reap it).
bool running(pid_t pid) {
    if (!alive(pid)) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

TEST_F(AgentHost, StartsGatewayRegistersAndRunsFromCaches) {
    // A second host whose URI does not parse must not stop the agent.
    Daemon& cfg = start_cfg({cfg_svc_line(kGw1, 0, 0, local_path("?address=127.0.0.1:9999"))},
                            {cfg_host_line(kHost, own_hostname(), ""), cfg_host_line(0x77, "127.0.0.9", "bad uri")});
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << agent.log();
    ASSERT_TRUE(eventually([&] { return runs(kGw1) == 1; })) << agent.log();
    EXPECT_TRUE(agent.log().find("Can't parse URI 'bad uri'") != std::string::npos);

    // Exactly the gateway's arguments, and nothing open above 2.
    std::vector<std::string> want = {sys_.path("/usr/bin/quarns3"),
                                     "-r", sys_.cluster_root() + "/local/",
                                     "-i", "8000000000000001",
                                     "-l", logs() + "/S3GW-8000000000000001.log.gz",
                                     "-d", "7",
                                     "-O", "address=127.0.0.1:9999",
                                     "-L", "5x64M"};
    EXPECT_EQ(lines(fake(kGw1, "args")), want);
    EXPECT_EQ(lines(fake(kGw1, "fds")), (std::vector<std::string>{"0", "1", "2"}));
    pid_t first = last_pid(kGw1);
    EXPECT_TRUE(alive(first));

    // Both caches written; the heartbeat shows the host's state.
    ASSERT_TRUE(eventually([&] { return fs::exists(agent_dir() + "/services.cache") && fs::exists(agent_dir() + "/hosts.cache"); }));
    ASSERT_TRUE(eventually([&] {
        std::vector<uint8_t> m(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
        quarn_cfg_list_hosts_req rq{0, 0};
        quarn_cfg_list_hosts_req_encode(&rq, m.data());
        auto r = cfg_call(m);
        quarn_cfg_list_hosts_rsp rsp{};
        if (r->code() || quarn_cfg_list_hosts_rsp_decode(r->bytes.data(), r->bytes.size(), &rsp)) return false;
        quarn_cfg_host_entry e{};
        uint64_t used = 0;
        EXPECT_EQ(quarn_cfg_host_entry_decode(r->bytes.data() + 104, r->bytes.size() - 104, &e, &used), 0u);
        return e.id == kHost && e.state == 3;
    }));

    // Registration: the first makes the gateway ACTIVE and raises the status
    // epoch; a repeat changes nothing; an unknown id gets 8; id 0 only the
    // epochs.
    ASSERT_TRUE(eventually([&] { return svc_status(kGw1) == 2; }));
    uint64_t e1 = 0, e2 = 0, e3 = 0;
    status(&e1);
    auto r = agent_call(reg(kGw1, 9999));
    ASSERT_EQ(r->code(), 0u);
    qox_stor_reg_rsp rsp{};
    ASSERT_EQ(qox_stor_reg_rsp_decode(r->bytes.data(), r->bytes.size(), &rsp), 0u);
    auto st = status(&e2);
    EXPECT_GT(e2, e1);
    EXPECT_EQ(rsp.svc_epoch, e2);
    EXPECT_EQ(rsp.interval_ms, 300u);
    ASSERT_EQ(st.count(kGw1), 1u);
    EXPECT_EQ(st[kGw1].status, 3u);
    ASSERT_EQ(st[kGw1].addrs.size(), 1u);
    EXPECT_EQ(qox_netaddr_port(&st[kGw1].addrs[0]), 9999);
    EXPECT_EQ(st[kGw1].host_id, kHost);
    ASSERT_EQ(agent_call(reg(kGw1, 9999))->code(), 0u);
    status(&e3);
    EXPECT_EQ(e3, e2);
    EXPECT_EQ(agent_call(reg(0x8000000000000042ull, 9999))->code(), uint32_t{QOX_ERR_NOT_FOUND});
    EXPECT_EQ(agent_call(reg(0, 0))->code(), 0u);
    // The configuration list comes from the cache.
    auto lc = agent_call(ls_req(QOX_STOR_LIST_SVC_CFG_REQ));
    ASSERT_EQ(lc->code(), 0u);
    qox_stor_list_page pg{};
    ASSERT_EQ(qox_stor_lsc_rsp_decode(lc->bytes.data(), lc->bytes.size(), &pg), 0u);
    EXPECT_EQ(pg.count, 1u);
    EXPECT_EQ(pg.epoch, 1u);
    // Silence: INACTIVE after the inactivity limit.
    ASSERT_TRUE(eventually([&] { return svc_status(kGw1) == 2; })) << agent.log();
    // Performance blocks of this host's services.
    EXPECT_EQ(agent_call(ls_req(QOX_STOR_GET_SVC_PERF_REQ))->code(), 0u);

    // SIGTERM: no child left, no address file, the runner still lives.
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(fs::exists(sys_.path("/var/run/quarn/.listen_addr")));

    // With the configuration service down the agent runs from its caches.
    EXPECT_EQ(cfg.stop(), 0);
    Daemon& again = start_agent();
    ASSERT_TRUE(eventually([&] { return runs(kGw1) == 2; })) << again.log();
    ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << again.log();
    EXPECT_EQ(again.stop(), 0);
    EXPECT_FALSE(alive(last_pid(kGw1)));
}

TEST_F(AgentHost, SupervisionTable) {
    constexpr uint64_t kClean = 0x8000000000000011ull, kFail = 0x8000000000000012ull, kKill = 0x8000000000000013ull;
    scenario(kClean, "exit 0");
    scenario(kFail, "exit 3");
    start_cfg({cfg_svc_line(kClean, 0, 0, local_path("a?x")), cfg_svc_line(kFail, 0, 0, local_path("b?x")),
               cfg_svc_line(kKill, 0, 0, local_path("c?x"))});
    Daemon& agent = start_agent();
    // A clean exit restarts at once; the hard-fail count stays.
    ASSERT_TRUE(eventually([&] { return runs(kClean) >= 4; })) << agent.log();
    // Three hard failures in a row disable it (restart delay 1 s).
    ASSERT_TRUE(agent.wait_log("service " + hex(kFail) + " disabled due to 3 hard fails in line")) << agent.log();
    EXPECT_EQ(runs(kFail), 3u);
    EXPECT_EQ(svc_status(kFail), 4u);
    // kill -9 counts as a hard failure.
    for (size_t n = 1; n <= 3; n++) {
        ASSERT_TRUE(eventually([&] { return runs(kKill) == n && alive(last_pid(kKill)); })) << agent.log();
        kill(last_pid(kKill), SIGKILL);
    }
    ASSERT_TRUE(agent.wait_log("service " + hex(kKill) + " disabled due to 3 hard fails in line")) << agent.log();
    EXPECT_EQ(runs(kKill), 3u);
    EXPECT_EQ(agent.stop(), 0);
}

// With the default restart_timeout (1500 s) a killed service comes back at
// once, then after waits that double; the fifth kill in a row still
// disables it.
TEST_F(AgentHost, RestartsPromptlyThenBacksOff) {
    constexpr uint64_t kKill = 0x8000000000000014ull;
    write_agent_cfg("log_dir = " + logs() + "\n");
    start_cfg({cfg_svc_line(kKill, 0, 0, local_path("d?x"))});
    Daemon& agent = start_agent();
    for (size_t n = 1; n <= 5; n++) {
        ASSERT_TRUE(eventually([&] { return runs(kKill) == n && alive(last_pid(kKill)); })) << agent.log();
        kill(last_pid(kKill), SIGKILL);
    }
    ASSERT_TRUE(agent.wait_log("service " + hex(kKill) + " disabled due to 5 hard fails in line")) << agent.log();
    EXPECT_EQ(runs(kKill), 5u);
    EXPECT_EQ(svc_status(kKill), 4u);   // FAILED
    // The agent's periods are divided by 10: 1 s, 2 s, 4 s, 8 s.
    for (const char* ms : {"100", "200", "400", "800"})
        EXPECT_NE(agent.log().find("service " + hex(kKill) + " restarts in " + ms + " ms"), std::string::npos)
            << ms << "\n" << agent.log();
    EXPECT_EQ(agent.log().find("restarts in 1600 ms"), std::string::npos) << agent.log();
    EXPECT_EQ(agent.stop(), 0);
}

// kill -9 of the agent leaves its servers running; the next agent ends
// them (their pid files name them) before it starts its own, so one process
// serves each service, and its stop leaves none.
TEST_F(AgentHost, EndsWhatAnEarlierAgentLeft) {
    constexpr uint64_t kNs = 0x0800000000000015ull, kOs = 0x1000000000000016ull;
    start_cfg({cfg_svc_line(kNs, 0, 0xffffffff, local_path("n")), cfg_svc_line(kOs, 0, 0xffffffff, local_path("o"))});
    Daemon& first = start_agent();
    for (uint64_t id : {kNs, kOs})
        ASSERT_TRUE(eventually([&] { return runs(id) == 1 && fs::exists(sys_.path("/var/run/quarn/" + hex(id) + ".pid")); }))
            << first.log();
    pid_t left[2] = {last_pid(kNs), last_pid(kOs)};
    kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
    EXPECT_TRUE(running(left[0]) && running(left[1]));

    Daemon& second = start_agent();
    for (int i = 0; i < 2; i++) {
        uint64_t id = i ? kOs : kNs;
        ASSERT_TRUE(eventually([&] { return !running(left[i]) && runs(id) == 2 && running(last_pid(id)); }))
            << second.log();
        EXPECT_NE(second.log().find("service " + hex(id) + ": ending pid " + std::to_string(left[i]) +
                                    ", left running by an earlier agent"),
                  std::string::npos)
            << second.log();
    }
    // No third start: the new processes are the agent's own and stay.
    pid_t own[2] = {last_pid(kNs), last_pid(kOs)};
    EXPECT_TRUE(eventually([&] { return svc_status(kNs) == 2 && svc_status(kOs) == 2; })) << second.log();
    EXPECT_EQ(runs(kNs), 2u);
    EXPECT_EQ(runs(kOs), 2u);
    EXPECT_EQ(second.stop(), 0);
    EXPECT_FALSE(running(own[0]) || running(own[1]));
}

TEST_F(AgentHost, NoLimitAndNoSpawn) {
    constexpr uint64_t kFail = 0x8000000000000021ull;
    scenario(kFail, "exit 1");
    write_agent_cfg("log_dir = " + logs() + "\nrestart_timeout = 0\nmax_fails = 0\n");
    start_cfg({cfg_svc_line(kFail, 0, 0, local_path("?x"))});
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return runs(kFail) >= 5; })) << agent.log();
    EXPECT_EQ(agent.stop(), 0);

    write_agent_cfg("log_dir = " + logs() + "\nspawn_services = 0\n");
    size_t before = runs(kFail);
    Daemon& idle = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << idle.log();
    ASSERT_TRUE(eventually([&] { return status().count(kFail) == 1; }));
    EXPECT_EQ(svc_status(kFail), 1u);   // OFFLINE
    EXPECT_EQ(runs(kFail), before);
    EXPECT_EQ(idle.stop(), 0);
}

// What stops the agent before it starts: its command line and its
// configuration file.
TEST_F(AgentHost, StartRefusals) {
    const std::string cfg = sys_.cluster_root() + "/quarn-agent.cfg";
    const std::string none = "(no file)";
    struct Row {
        std::vector<std::string> args;
        std::string file;   // the configuration file's text
        std::vector<std::string> said;
    } rows[] = {
        {{"-h"}, "", {"Unknown option '?'", "Usage: ", "[-c FILE ] [-i] [-d level] [-u user]"}},
        {{}, none, {"can't read configuration from " + cfg}},
        {{}, "log_dir = \"/a\n", {"Unable find closing quote for '/a'", "can't read configuration from"}},
        {{}, "log_dir = '\n", {"Unable find closing quote for ''"}},
        {{}, "max_fails = -1\n", {"Invalid value for 'max_fails'", "can't read configuration from"}},
        {{}, "restart_timeout = -1\n", {"Invalid value for 'restart_timeout'"}},
        {{}, "log_dir = /" + std::string(4100, 'x') + "\n", {"too long", "can't read configuration from"}},
    };
    for (const Row& r : rows) {
        fs::remove(cfg);
        if (r.file != none) write_agent_cfg(r.file);
        auto args = r.args;
        args.insert(args.begin(), {"-i"});
        StartOptions so;
        so.log_file = false;
        Daemon& a = sys_.start("agent/quarn-agent", args, so);
        EXPECT_EQ(a.wait_exit(), 255) << r.file;
        for (const std::string& text : r.said)
            EXPECT_NE(a.log().find(text), std::string::npos) << text << "\n" << a.log();
    }
}

TEST_F(AgentHost, DoesNotListenUntilItsHostIsKnown) {
    // No configuration service and no caches: the own host stays unknown.
    Daemon& agent = start_agent();
    ASSERT_TRUE(agent.wait_log("Cache")) << agent.log();
    // The agent does not listen before its host is known: nothing answers.
    EXPECT_FALSE(listening_addr_written());
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace

namespace {

using namespace agent_test;

std::vector<uint8_t> add_svc_msg(uint64_t id, uint64_t host, std::string params) {
    params.push_back('\0');
    quarn_cfg_add_svc_req r{id, host, {reinterpret_cast<const uint8_t*>(params.data()), params.size()}};
    std::vector<uint8_t> m(quarn_cfg_add_svc_req_size(&r));
    quarn_cfg_add_svc_req_encode(&r, m.data());
    return m;
}

std::vector<std::string> opt_after(const std::vector<std::string>& args, const std::string& opt) {
    auto it = std::find(args.begin(), args.end(), opt);
    return it == args.end() || it + 1 == args.end() ? std::vector<std::string>{} : std::vector<std::string>{*(it + 1)};
}

TEST_F(AgentHost, GatewayAddedMovedAndRemoved) {
    constexpr uint64_t kGw = 0x8000000000000031ull;
    start_cfg({});
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written(); })) << agent.log();
    ASSERT_EQ(cfg_call(add_svc_msg(kGw, kHost, "?address=127.0.0.1:7001"))->code(), 0u);
    ASSERT_TRUE(eventually([&] { return runs(kGw) == 1; })) << agent.log();
    EXPECT_EQ(opt_after(lines(fake(kGw, "args")), "-O"), std::vector<std::string>{"address=127.0.0.1:7001"});
    pid_t first = last_pid(kGw);

    // A new path restarts the gateway with that path.
    std::string moved = local_path("?address=127.0.0.1:7002");
    quarn_cfg_set_svc_req sr{kGw, moved};
    std::vector<uint8_t> m(quarn_cfg_set_svc_req_size(&sr));
    quarn_cfg_set_svc_req_encode(&sr, m.data());
    ASSERT_EQ(cfg_call(m)->code(), 0u);
    ASSERT_TRUE(eventually([&] { return runs(kGw) == 2; })) << agent.log();
    EXPECT_EQ(opt_after(lines(fake(kGw, "args")), "-O"), std::vector<std::string>{"address=127.0.0.1:7002"});
    EXPECT_TRUE(eventually([&] { return !alive(first); }));

    // Removed from the configuration: stopped and forgotten.
    quarn_cfg_rm_svc_req rr{kGw, 0};
    std::vector<uint8_t> rm(QUARN_CFG_RM_SVC_REQ_SIZE);
    quarn_cfg_rm_svc_req_encode(&rr, rm.data());
    ASSERT_EQ(cfg_call(rm)->code(), 0u);
    pid_t second = last_pid(kGw);
    ASSERT_TRUE(eventually([&] { return !alive(second) && status().count(kGw) == 0; })) << agent.log();
    EXPECT_EQ(runs(kGw), 2u);
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentHost, DamagedCacheFiles) {
    start_cfg({});
    std::string hosts = agent_dir() + "/hosts.cache";
    // Shorter than its header: removed, and the agent stops; the next start
    // goes on without it.
    sys_.write(hosts, "0123456789");
    Daemon& a1 = start_agent();
    EXPECT_NE(a1.wait_exit(), 0);
    EXPECT_TRUE(a1.log().find("Can't load cached hosts configuration") != std::string::npos) << a1.log();
    EXPECT_FALSE(fs::exists(hosts));
    Daemon& a2 = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written() && fs::exists(hosts); })) << a2.log();
    EXPECT_EQ(a2.stop(), 0);

    // A header whose length does not match its records: the agent stops and
    // the file stays.
    std::string bad(24, '\0');
    bad[0] = 5;
    sys_.write(hosts, bad);
    Daemon& a3 = start_agent();
    EXPECT_NE(a3.wait_exit(), 0);
    EXPECT_TRUE(a3.log().find("wrong length") != std::string::npos) << a3.log();
    EXPECT_TRUE(fs::exists(hosts));
}

}  // namespace

namespace {

using namespace agent_test;

// Real servers, started by the test (the agent spawns nothing), register
// with the real agent, turn ACTIVE at their listen address and serve once
// their framework client has the configuration from the agent; a server
// bound to another host is refused with 8 and ends.
TEST_F(AgentHost, RealServersRegister) {
    constexpr uint64_t kNs = 0x0800000000000b01ull, kOs = 0x1000000000000b02ull, kElsewhere = 0x1000000000000b03ull;
    write_agent_cfg("log_dir = " + logs() + "\nspawn_services = 0\n");
    start_cfg({cfg_svc_line(kNs, 0, 0xffffffff, local_path("ns")), cfg_svc_line(kOs, 0, 0x7fffffff, local_path("os")),
               cfg_svc_line(kElsewhere, 0x80000000, 0xffffffff, "svc://0000000000000077/os")},
              {cfg_host_line(kHost, own_hostname(), ""), cfg_host_line(0x77, "127.0.0.9", "")});
    struct Srv {
        uint64_t id;
        const char* bin;
        uint16_t port;
        Daemon* d;
    } srvs[] = {{kNs, "ns/quarnns", 0, nullptr}, {kOs, "os/quarnos", 0, nullptr}, {kElsewhere, "os/quarnos", 0, nullptr}};
    auto args = [&](const Srv& s) { return std::vector<std::string>{"-r", sys_.cluster_root(), "-i", shorthex(s.id)}; };
    // The storages are made before the agent runs: a create run registers
    // too, and the agent's refusal of the server bound elsewhere would end
    // it before its create commit.
    for (Srv& s : srvs) {
        std::string dir = sys_.service_dir(s.id);
        s.port = free_port();
        sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(s.port) + "\n");
        auto create = args(s);
        create.push_back("-n");
        Daemon& c = sys_.start(s.bin, create);
        ASSERT_EQ(c.wait_exit(), 0) << c.log();
    }
    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return listening_addr_written() && status().size() == 3; })) << agent.log();
    for (Srv& s : srvs) s.d = &sys_.start(s.bin, args(s));
    for (Srv* sp : {&srvs[0], &srvs[1]}) {
        Srv& s = *sp;
        ASSERT_TRUE(eventually([&] {
            auto st = status();
            auto it = st.find(s.id);
            return it != st.end() && it->second.status == 3 && it->second.addrs.size() == 1 &&
                   qox_netaddr_port(&it->second.addrs[0]) == s.port;
        })) << s.d->log() << agent.log();
        ASSERT_TRUE(eventually([&] { return client_.call(s.port, Client::request(QOX_STOR_PING_REQ, s.id))->status == 0; }))
            << s.d->log();
    }
    EXPECT_EQ(srvs[2].d->wait_exit(), 255) << srvs[2].d->log();
    EXPECT_NE(srvs[2].d->log().find("not present in host's configuration"), std::string::npos);
    EXPECT_NE(svc_status(kElsewhere), 3u);
    for (Srv* sp : {&srvs[0], &srvs[1]}) EXPECT_EQ(sp->d->stop(), 0);
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
