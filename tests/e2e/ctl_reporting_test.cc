// quarn-ctl's reporting commands on a one-host cluster: the configuration
// service, the real host agent (which starts nothing: the test runs a real
// name server and object server itself), a client API in the test process
// that keeps the name server busy while the object server is pinged, and a
// registrant that stands in for an S3 gateway with a fixed performance
// payload. agent-status, perf and stat run as the administrator runs them,
// against the real programs; so do agent-status and quarn-s3-admin while
// another local user floods the agent with failing handshakes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctl_run.h"
#include "qox/netaddr.h"
#include "qox/perfcounter.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api_test_util.h"
#include "quarn_cfg/perf_stats.h"
#include "quarn_ctl/password.h"
#include "quarn_test/cfg_root.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/hs_flood.h"

namespace {

using namespace quarn_test;
using namespace ctl_test;
namespace fs = std::filesystem;

constexpr const char* kPassword = "a long cluster password";
constexpr uint64_t kHost = 0x5eed00c1;
constexpr uint64_t kNs = 0x0800000000000001ull;
constexpr uint64_t kOs = 0x1000000000000002ull;
constexpr uint64_t kGw = 0x8000000000000003ull;
constexpr uint16_t kGwPort = 9999;

std::string hex16(uint64_t v) {
    char b[20];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// A port whose next one was free a moment ago too: the agent gossips on the
// first and takes requests on the next.
uint16_t free_port_pair() { return free_ports(2); }

// The cluster is named after its configuration service, whose port is only
// known here; the cluster key is the one a typed kPassword gives.
uint16_t g_cfg_port = 0;
SysrootOptions cluster_opts() {
    g_cfg_port = free_port();
    SysrootOptions o;
    o.cluster = "127.0.0.1:" + std::to_string(g_cfg_port);
    o.host_id = kHost;
    uint8_t material[QUARN_PASSW_KEY_LEN];
    EXPECT_EQ(quarn_passw_derive(kPassword, strlen(kPassword), o.cluster.c_str(), material), 0);
    o.password.assign(reinterpret_cast<const char*>(material), sizeof material);
    return o;
}

// The fixed counters of the stand-in gateway, in the gateway's sequence.
std::vector<uint8_t> gateway_counters() {
    static const std::vector<std::pair<uint32_t, int>> keys = {{1, 1},   {2, 1},   {8, 1},    {129, 2},  {145, 2},
                                                               {149, 1}, {113, 2}, {1025, 24}, {65537, 2}};
    std::vector<uint32_t> seq;
    for (auto [first, n] : keys)
        for (int i = 0; i < n; i++) seq.push_back(first + static_cast<uint32_t>(i));
    std::vector<uint8_t> out(8192);
    uint8_t* pos = out.data();
    size_t room = out.size();
    for (size_t i = 0; gw_perf_fill_tbl[i].kind != 0; i++) {
        uint32_t key = seq.at(i);
        switch (gw_perf_fill_tbl[i].kind) {
        case QOX_PERF_U64:
            EXPECT_EQ(qox_perfcounter_put_u64(&pos, &room, key, 2000), 0);
            break;
        case QOX_PERF_STR:
            EXPECT_EQ(qox_perfcounter_put_str(&pos, &room, key, "1.2.3"), 0);
            break;
        case QOX_PERF_RATE: {
            qox_perfcounter_rate r{};
            r.total = 200000;
            r.last5 = r.av1 = r.av5 = r.av15 = 10000;
            EXPECT_EQ(qox_perfcounter_put_rate(&pos, &room, key, &r), 0);
            break;
        }
        case QOX_PERF_STAT: {
            qox_perfcounter_stat s{};
            s.last_count = 10000;
            s.last_avg = 1500;
            s.last_max = 2500;
            EXPECT_EQ(qox_perfcounter_stat_put(&pos, &room, key, &s), 0);
            break;
        }
        default:
            ADD_FAILURE() << "kind " << gw_perf_fill_tbl[i].kind;
        }
    }
    out.resize(out.size() - room);
    return out;
}

// One registration of the stand-in gateway with its counters.
std::vector<uint8_t> gateway_registration(const std::vector<uint8_t>& counters) {
    uint32_t perf_len = QOX_STOR_PERF_HEAD_SIZE + static_cast<uint32_t>(counters.size());
    uint32_t size = QOX_STOR_REG_SIZE + perf_len;
    std::vector<uint8_t> m(size);
    qox_stor_hdr_init(m.data(), size, QOX_STOR_REGISTER_SVC_REQ, 0);
    qox_stor_reg_req r{};
    r.id = kGw;
    r.uptime_ms = 5000;
    r.perf_len = perf_len;
    EXPECT_EQ(__qox_parse_netaddr(("127.0.0.1:" + std::to_string(kGwPort)).c_str(), nullptr, &r.addr), 0);
    qox_stor_reg_req_encode(&r, m.data());
    qox_stor_perf_head_encode(m.data() + QOX_STOR_REG_SIZE, counters.size());
    memcpy(m.data() + QOX_STOR_REG_SIZE + QOX_STOR_PERF_HEAD_SIZE, counters.data(), counters.size());
    return m;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream s(line);
    std::vector<std::string> out;
    for (std::string w; s >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// The value texts of a printed table by column name, for the row whose
// first word is `row` (its first line after the header when empty). The
// compact values hold no blanks inside.
std::map<std::string, std::string> table_row(const std::string& out, const std::string& row = "") {
    std::map<std::string, std::string> cols;
    auto ls = lines_of(out);
    for (size_t i = 0; i + 1 < ls.size(); i++) {
        auto head = words(ls[i]);
        if (head.empty() || (head[0] != "SVC_ID" && head[0] != "HOSTNAME")) continue;
        for (size_t j = i + 1; j < ls.size(); j++) {
            auto vals = words(ls[j]);
            if (vals.empty()) break;
            if (!row.empty() && vals[0] != row) continue;
            if (vals.size() != head.size()) return cols;
            for (size_t k = 1; k < head.size(); k++) cols[head[k]] = vals[k];
            return cols;
        }
    }
    return cols;
}

bool nonzero_rate(const std::string& v) { return !v.empty() && v.find_first_of("123456789") != std::string::npos; }

class OneHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(sys_.root().c_str(), 0755), 0);
        logs_ = sys_.path("/logs");
        gossip_port_ = free_port_pair();
        agent_port_ = static_cast<uint16_t>(gossip_port_ + 1);
        host_name_ = "127.0.0.1:" + std::to_string(gossip_port_);

        CfgRoot c;
        std::string local = "svc://" + hex16(kHost) + "/";
        c.services = {cfg_svc_line(kNs, 0, 0xffffffff, local + "ns"), cfg_svc_line(kOs, 0, 0xffffffff, local + "os"),
                      cfg_svc_line(kGw, 0, 0, local + "?address=127.0.0.1:" + std::to_string(kGwPort))};
        c.hosts = {cfg_host_line(kHost, host_name_, "")};
        write_cfg_root(sys_, sys_.cluster_root(), c);
        sys_.write(sys_.cluster_root() + "/services/ffffffffffffffff/control/listen_addr", sys_.cluster() + "\n");
        StartOptions fast;
        fast.env = {"QUARN_TIME_DIVISOR=10"};
        Daemon& cfg = sys_.start("cfg/quarncfg-service", {"-r", sys_.cluster_root()}, fast);
        ASSERT_TRUE(cfg.wait_listening(g_cfg_port)) << cfg.log();

        // The agent only watches: the test runs the servers itself.
        sys_.service_dir(0, false);
        fs::create_directories(sys_.path("/var/log/quarn"));
        sys_.write(sys_.cluster_root() + "/quarn-agent.cfg",
                   "log_dir = " + sys_.path("/var/log/quarn") + "\nspawn_services = 0\n");
        StartOptions quiet;
        quiet.env = {"QUARN_TIME_DIVISOR=" + agent_divisor_};
        quiet.log_file = false;
        Daemon& agent = sys_.start("agent/quarn-agent", {"-i", "-d", "5"}, quiet);
        ASSERT_TRUE(eventually([&] { return sys_.read(sys_.path("/var/run/quarn/.listen_addr")) ==
                                            "127.0.0.1:" + std::to_string(agent_port_); }))
            << agent.log();
        // A server that starts before its host's agent has the services
        // from the configuration service ends ("not present in host's
        // configuration"): wait for the agent to list them, not for its
        // address file.
        ASSERT_TRUE(eventually([&] {
            CtlRun st = ctl({"agent-status"});
            return st.status == 0 && st.out.find(hex16(kNs)) != std::string::npos &&
                   st.out.find(hex16(kOs)) != std::string::npos;
        }))
            << agent.log();

        ns_port_ = start_server("ns/quarnns", kNs);
        os_port_ = start_server("os/quarnos", kOs);
        api_ = std::make_unique<qapi::Api>();
        ASSERT_TRUE(eventually([&] { return api_->ready(); })) << "the client API never became ready";
    }

    void TearDown() override {
        stop_ = true;
        if (load_.joinable()) load_.join();
        if (gateway_.joinable()) gateway_.join();
        api_.reset();
    }

    uint16_t start_server(const char* bin, uint64_t id) {
        std::string dir = sys_.service_dir(id);
        uint16_t port = free_port();
        sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(port) + "\n");
        std::vector<std::string> args{"-r", sys_.cluster_root(), "-i", hex16(id), "-d", "3"};
        auto create = args;
        create.push_back("-n");
        Daemon& c = sys_.start(bin, create);
        EXPECT_EQ(c.wait_exit(), 0) << c.log();
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=10"};
        Daemon& d = sys_.start(bin, args, so);
        EXPECT_TRUE(d.wait_listening(port)) << d.log();
        return port;
    }

    // Names put and read back, and the object server pinged, over and over
    // until the test ends.
    void start_load() {
        load_ = std::thread([this] {
            Client client(sys_.cluster_id());
            for (unsigned i = 0; !stop_; i++) {
                client.call(os_port_, Client::request(QOX_STOR_PING_REQ, kOs));
                std::string name = "load/n" + std::to_string(i);
                api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
                    op->args->put.name = qapi::put_name(op, name, 0, quarn_api_mk_epoch(op->api));
                    op->args->put.flags = QUARN_PUT_NAME;
                });
                api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
                    op->args->query.name = qapi::put_name(op, name);
                    op->args->query.flags = QUARN_QUERY_NAME;
                });
            }
        });
    }

    // The stand-in gateway registers as a real one would, every 100 ms.
    void start_gateway() {
        gateway_ = std::thread([this] {
            Client client(sys_.cluster_id());
            auto msg = gateway_registration(gateway_counters());
            while (!stop_) {
                client.call(agent_port_, msg);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }

    CtlRun ctl(const std::vector<std::string>& args, const RunOptions& o = {}) { return run_ctl(logs_, args, o); }

    // Run until `good` holds for the output (a liveness bound only).
    CtlRun ctl_until(const std::vector<std::string>& args, const std::function<bool(const CtlRun&)>& good) {
        CtlRun last;
        eventually([&] {
            last = ctl(args);
            return last.status == 0 && good(last);
        });
        return last;
    }

    std::string agent_divisor_ = "10";   // the agent's QUARN_TIME_DIVISOR
    Sysroot sys_{cluster_opts()};
    std::string logs_;
    uint16_t gossip_port_ = 0;
    uint16_t agent_port_ = 0;
    uint16_t ns_port_ = 0;
    uint16_t os_port_ = 0;
    std::string host_name_;
    std::unique_ptr<qapi::Api> api_;
    std::atomic<bool> stop_{false};
    std::thread load_;
    std::thread gateway_;
};

TEST_F(OneHost, AgentStatusPerfAndStatShowTheRunningCluster) {
    const std::string agent_addr = "127.0.0.1:" + std::to_string(agent_port_);

    // Before the gateway registers: the S3 view has no host to show.
    CtlRun r = ctl({"stat", "-g"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n");

    start_load();
    start_gateway();

    // agent-status: the local agent, found through its address file, port and
    // all; every service with type, status, uptime, host and address.
    std::regex ns_line("  NS   " + hex16(kNs) + "     ACTIVE      +[0-9]+   " + hex16(kHost) +
                       "  +127\\.0\\.0\\.1:[0-9]+");
    std::regex os_line("  OS   " + hex16(kOs) + "     ACTIVE      +[0-9]+   " + hex16(kHost) +
                       "  +127\\.0\\.0\\.1:[0-9]+");
    std::regex gw_line("S3GW   " + hex16(kGw) + "     ACTIVE               5   " + hex16(kHost) +
                       "   127\\.0\\.0\\.1:9999");
    r = ctl_until({"agent-status", "-v", "-v"}, [&](const CtlRun& c) {
        return std::regex_search(c.out, ns_line) && std::regex_search(c.out, os_line) && std::regex_search(c.out, gw_line);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("TYPE             SVC_ID     STATUS          UPTIME            HOST_ID            ADDRS\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, ns_line)) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, os_line)) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, gw_line)) << r.out;
    EXPECT_NE(r.err.find("Use local agent address '" + agent_addr + "'"), std::string::npos) << r.err;
    // -H with the agent's port gives the same table.
    r = ctl({"agent-status", "-H", agent_addr});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, ns_line)) << r.out;

    // perf -t ns: the name server's request rate under the load.
    r = ctl_until({"perf", "-t", "ns"}, [&](const CtlRun& c) { return nonzero_rate(table_row(c.out)["REQ_RT"]); });
    EXPECT_TRUE(nonzero_rate(table_row(r.out)["REQ_RT"])) << r.out;
    EXPECT_NE(r.out.find("\n" + hex16(kNs) + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(hex16(kOs)), std::string::npos) << r.out;

    // perf -t os: the object server's table with its request rate, and
    // nobody else's.
    r = ctl_until({"perf", "-t", "OS"}, [&](const CtlRun& c) { return nonzero_rate(table_row(c.out)["REQ_RT"]); });
    EXPECT_TRUE(nonzero_rate(table_row(r.out)["REQ_RT"])) << r.out;
    EXPECT_TRUE(r.out.starts_with("SVC_ID          ")) << r.out;
    EXPECT_NE(r.out.find("\n" + hex16(kOs) + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(hex16(kNs)), std::string::npos) << r.out;

    // perf -i -r: every counter of one service, raw.
    // (The request rate prints as operations per second, also its total.)
    auto raw_ok = [](const CtlRun& c) {
        std::smatch m;
        return std::regex_search(c.out, m, std::regex("\n REQ_RT:\\(total= *([0-9.]+[KM]?qps),rate=")) &&
               nonzero_rate(m[1]);
    };
    r = ctl_until({"perf", "-i", hex16(kNs), "-r"}, raw_ok);
    EXPECT_TRUE(raw_ok(r)) << r.out;
    EXPECT_TRUE(r.out.starts_with("NS     " + hex16(kNs) + "\n UPTIME:")) << r.out;
    EXPECT_NE(r.out.find(" MSGCNT:"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;

    // perf -t s3gw: the stand-in gateway's fixed payload, line for line.
    r = ctl({"perf", "-t", "s3gw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "SVC_ID              REQ_RT ERR_NUM QUARN_WR QUARN_RD   PUT_BKT  HEAD_BKT   DEL_BKT   GET_BKT "
              "GET_BUPLD   PUT_OBJ  HEAD_OBJ   GET_OBJ   DEL_OBJ\n" +
                  hex16(kGw) +
                  "   2.0Kqps    2000    2.0KB    2.0KB   2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps   "
                  "2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps\n\n");
    // A service the agent does not run: nothing, and success.
    r = ctl({"perf", "-i", "0800000000000099"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // stat: the cluster total and this host, with the servers counted and
    // the servers' request rates.
    auto stat_ok = [&](const CtlRun& c) {
        auto total = table_row(c.out, "total");
        auto host = table_row(c.out, host_name_);
        return total["NS_NUM"] == "1" && total["OS_NUM"] == "1" && host["NS_NUM"] == "1" && host["OS_NUM"] == "1" &&
               host["S3_NUM"] == "1" && nonzero_rate(host["NS_REQ_RT"]) && nonzero_rate(total["NS_REQ_RT"]) &&
               nonzero_rate(host["OS_REQ_RT"]);
    };
    r = ctl_until({"stat"}, stat_ok);
    EXPECT_TRUE(stat_ok(r)) << r.out;
    EXPECT_TRUE(r.out.starts_with("HOSTNAME              S3_NUM NS_NUM OS_NUM S3_FAIL NS_FAIL OS_FAIL S3_REQ_RT "
                                  "NS_REQ_RT OS_REQ_RT\ntotal                ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\n")) << r.out;

    // stat -g: now that a gateway runs, the total and the host have lines.
    auto gw_ok = [&](const CtlRun& c) {
        return table_row(c.out, "total")["S3_NUM"] == "1" && table_row(c.out, host_name_)["S3_NUM"] == "1" &&
               nonzero_rate(table_row(c.out, host_name_)["PUT_BKT"]);
    };
    r = ctl_until({"stat", "-g"}, gw_ok);
    EXPECT_TRUE(gw_ok(r)) << r.out;
    EXPECT_TRUE(r.out.starts_with("HOSTNAME              S3_NUM   PUT_BKT  HEAD_BKT")) << r.out;
}

TEST_F(OneHost, PerfRepeatsUntilTheCommandTimeOut) {
    // The 30-second time-out of the command is a period (6 s here); the
    // interval is the user's and stays 1 s, so about six tables print: two
    // is a bound a loaded machine keeps.
    RunOptions o;
    o.env = {"QUARN_TIME_DIVISOR=5"};
    CtlRun r = ctl({"perf", "-t", "ns", "-R", "1"}, o);
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_NE(r.err.find("Timeout expired"), std::string::npos) << r.err;
    size_t prints = 0;
    for (size_t at = r.out.find("SVC_ID"); at != std::string::npos; at = r.out.find("SVC_ID", at + 1)) prints++;
    EXPECT_GE(prints, 2u) << r.out;
}

TEST_F(OneHost, ATypedPasswordAuthenticatesToTheAgent) {
    // An operator's host without the cluster key: its own sysroot with the
    // authentication modules only.
    std::string op = sys_.path("/operator");
    for (const char* d : {"/etc/dovranix", "/usr/libexec", "/var/lib/quarn", "/var/run/quarn"})
        fs::create_directories(op + d);
    fs::create_symlink(build_dir() + "/libexec/quarn", op + "/usr/libexec/quarn");
    sys_.write(op + "/etc/dovranix/auth.modules", "digest\n");
    sys_.write(op + "/etc/dovranix/host_id", "77\n");
    const std::string agent_addr = "127.0.0.1:" + std::to_string(agent_port_);

    RunOptions o;
    o.env = {"QUARN_SYSROOT=" + op};
    o.input = std::string(kPassword) + "\n";
    CtlRun r = ctl({"agent-status", "-P", "-n", sys_.cluster(), "-H", agent_addr}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  NS   " + hex16(kNs)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  OS   " + hex16(kOs)), std::string::npos) << r.out;

    o.input = "not the password\n";
    r = ctl({"agent-status", "-P", "-n", sys_.cluster(), "-H", agent_addr}, o);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
}

// The agent on its real periods: its guard's delays as an administrator
// meets them.
class OneHostRealTime : public OneHost {
protected:
    OneHostRealTime() { agent_divisor_ = "1"; }

    // One run of a tool of the build, and how long it took.
    struct Timed {
        CtlRun r;
        long long ms;
    };
    Timed timed(const char* program, const std::vector<std::string>& args) {
        RunOptions o;
        o.program = program;
        auto t0 = std::chrono::steady_clock::now();
        CtlRun r = ctl(args, o);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        return Timed{r, static_cast<long long>(ms)};
    }
    // Root's two tools a flood must not hold out.
    Timed agent_status() { return timed("ctl/quarn-ctl", {"agent-status"}); }
    Timed query_users() { return timed("s3admin/quarn-s3-admin", {"-c", "query-users", "-l", logs_ + "/s3admin.log"}); }
};

// A local user without the cluster key (nobody) floods the agent, and the
// name server, with handshakes that fail, each claiming node id 0 from
// 127.0.0.1 as the control tools do. agent-status and quarn-s3-admin
// (which registers with the agent, then asks the name server) run by root
// answer as they do without the flood; the guesser's own handshakes stay
// slowed.
TEST_F(OneHostRealTime, AnotherLocalUsersGuessesDoNotHoldTheToolsOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the guesser as another user";
    Timed status0 = agent_status();
    Timed users0 = query_users();
    ASSERT_EQ(status0.r.status, 0) << status0.r.err;
    ASSERT_EQ(users0.r.status, 0) << users0.r.err;
    ASSERT_NE(users0.r.out.find("Total 0 users"), std::string::npos) << users0.r.out;

    HsFlood guesser("nobody", {"guess", std::to_string(agent_port_), sys_.cluster(), "4", "120"},
                    logs_ + "/guess.out");
    HsFlood ns_guesser("nobody", {"guess", std::to_string(ns_port_), sys_.cluster(), "4", "120"},
                       logs_ + "/guess_ns.out");
    ASSERT_TRUE(guesser.started());
    ASSERT_TRUE(ns_guesser.started());
    // Past its free failures, into its turns.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Timed status1 = agent_status();
    Timed users1 = query_users();
    EXPECT_EQ(guesser.stop(), 0);
    EXPECT_EQ(ns_guesser.stop(), 0);
    HsGuesses g = parse_guesses(guesser.output());
    HsGuesses gn = parse_guesses(ns_guesser.output());
    printf("without the flood: agent-status %lld ms, quarn-s3-admin -c query-users %lld ms\n"
           "under the flood:   agent-status %lld ms (exit %d), quarn-s3-admin -c query-users %lld ms (exit %d)\n"
           "the guessers (4 threads each): agent %ld connections, %ld handshakes run, %ld refused in %.1f s; "
           "name server %ld connections, %ld handshakes run, %ld refused in %.1f s\n",
           status0.ms, users0.ms, status1.ms, status1.r.status, users1.ms, users1.r.status, g.attempts, g.ran,
           g.refused, g.seconds, gn.attempts, gn.ran, gn.refused, gn.seconds);
    EXPECT_EQ(status1.r.status, 0) << status1.r.err;
    EXPECT_NE(status1.r.out.find("  NS   " + hex16(kNs)), std::string::npos) << status1.r.out;
    EXPECT_EQ(users1.r.status, 0) << users1.r.err;
    EXPECT_EQ(users1.r.out, users0.r.out);
    // Held out, each waited 27 s or more; far from the second it takes.
    EXPECT_LT(status1.ms, 10000);
    EXPECT_LT(users1.ms, 10000);
    // The guesser: 5 free handshakes, then one at a time 0.1 s to 2 s apart
    // at the agent (the name server's periods are divided by 10).
    ASSERT_GT(g.seconds, 0) << guesser.output();
    EXPECT_GE(g.ran, 5);
    EXPECT_LT(static_cast<double>(g.ran), 20 + 2 * g.seconds) << guesser.output();
    ASSERT_GT(gn.seconds, 0) << ns_guesser.output();
    EXPECT_LT(static_cast<double>(gn.ran), 20 + 20 * gn.seconds) << ns_guesser.output();
}

// A local user without the cluster key (nobody) floods the agent, and the
// name server, from many loopback addresses in two shapes at once: frames
// they refuse, each connection from a new address, and thousands of silent
// connections held, each from an address of its own. Each service takes
// the user for one peer: its held connections beyond that peer's bound are
// closed at once, and root's agent-status and quarn-s3-admin answer as
// they do without the flood.
TEST_F(OneHostRealTime, AnotherLocalUsersFloodFromManyAddressesDoesNotHoldTheToolsOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    Timed status0 = agent_status();
    Timed users0 = query_users();
    ASSERT_EQ(status0.r.status, 0) << status0.r.err;
    ASSERT_EQ(users0.r.status, 0) << users0.r.err;

    // The services' bound of one peer's connections in their handshake: a
    // thirty-second of their descriptor limit (inherited from this process).
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const long per_peer = std::max<long>(8, static_cast<long>(rl.rlim_cur / 32));
    const long kHeld = 3000;
    std::vector<std::unique_ptr<HsFlood>> floods;
    for (uint16_t port : {agent_port_, ns_port_}) {
        const std::string p = std::to_string(port);
        floods.push_back(std::make_unique<HsFlood>(
            "nobody", std::vector<std::string>{"junk", p, "4", "120"}, logs_ + "/junk" + p + ".out"));
        floods.push_back(std::make_unique<HsFlood>(
            "nobody", std::vector<std::string>{"hold", p, std::to_string(kHeld), "120", "spread"},
            logs_ + "/hold" + p + ".out"));
    }
    for (auto& f : floods) ASSERT_TRUE(f->started());
    for (size_t i = 1; i < floods.size(); i += 2)
        ASSERT_TRUE(eventually([&] { return flood_count(floods[i]->output(), "held") >= 0; })) << floods[i]->output();
    Timed status1 = agent_status();
    Timed users1 = query_users();
    for (auto& f : floods) EXPECT_EQ(f->stop(), 0);
    printf("without the flood: agent-status %lld ms, quarn-s3-admin -c query-users %lld ms\n"
           "under the flood:   agent-status %lld ms (exit %d), quarn-s3-admin -c query-users %lld ms (exit %d)\n",
           status0.ms, users0.ms, status1.ms, status1.r.status, users1.ms, users1.r.status);
    for (auto& f : floods) printf("flood: %s", f->output().c_str());
    EXPECT_EQ(status1.r.status, 0) << status1.r.err;
    EXPECT_NE(status1.r.out.find("  NS   " + hex16(kNs)), std::string::npos) << status1.r.out;
    EXPECT_EQ(users1.r.status, 0) << users1.r.err;
    EXPECT_EQ(users1.r.out, users0.r.out);
    for (size_t i = 0; i < floods.size(); i += 2) {
        EXPECT_GT(flood_count(floods[i]->output(), "junk"), 0) << floods[i]->output();
        EXPECT_GE(flood_count(floods[i + 1]->output(), "held"), kHeld / 2) << floods[i + 1]->output();
    }
    // At the agent (its handshakes are given 5 s) the held connections were
    // taken up to the bound of one peer (a few more in the places of those
    // whose handshake time ran out); the others were closed before it sent
    // its hello. (The name server gives a handshake 0.5 s: many more places
    // come free while the flood connects.)
    const std::string held = floods[1]->output();
    const long greeted = flood_count(held, "greeted");
    EXPECT_GE(greeted, 0) << held;
    EXPECT_LE(greeted, 3 * per_peer) << held;
}

}  // namespace
