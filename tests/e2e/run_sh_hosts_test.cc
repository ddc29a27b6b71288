// Three hosts of one cluster on 127.0.0.2, .3 and .4, each a folder of its
// own made by scripts/cluster.sh, sharing the first one's storage folder:
// gateways on .2 and .3 behind one nginx on .2 (a server block each), no
// gateway on .4. Buckets and objects written through one gateway read back
// through the other. A name and an object server are bound to .4; when .4
// stops and another host bans it, they move and everything reads back
// through both gateways; started again, .4 lifts its ban and takes them
// back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "run_sh_cluster.h"

namespace {

using namespace run_sh;

// `n` consecutive ports free on `ip`, below the ephemeral range (no
// outgoing connection of a test beside this one takes them first).
uint16_t free_ports_on(const std::string& ip, int n) { return free_ports(n, ip); }

struct Svc {
    std::string status;
    unsigned host = 0;
};

class RunShHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the cluster of ./run.sh is made as root";
        if (getpwnam("quarn") == nullptr || getpwnam("quarns3") == nullptr)
            GTEST_SKIP() << "the users quarn and quarns3 are missing (scripts/deps.sh test makes them)";
        char tmpl[] = "/var/tmp/quarn-hosts.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        for (int h = 2; h <= 4; h++) fs::create_directories(host_dir(h));
    }

    void TearDown() override {
        if (dir_.empty()) return;
        for (int h : {4, 3, 2}) cluster(h, "stop");
        const char* keep = getenv("QUARN_KEEP_TEST_DIR");
        if (HasFailure() || (keep && *keep == '1')) {
            Result logs = shell("cd " + quote(dir_) +
                                " && for f in h*/var/log/quarn/*.gz; do echo \"--- $f\"; zcat -f \"$f\" | tail -n 30; done;"
                                " for f in h*/var/log/quarn/*.log h*/var/log/quarn-run/*.out h2/var/log/nginx/error.log; do"
                                " [ -f \"$f\" ] && { echo \"--- $f\"; tail -n 30 \"$f\"; }; done");
            std::cerr << logs.out << "cluster folders kept: " << dir_ << "\n";
        } else {
            fs::remove_all(dir_);
        }
    }

    std::string host_dir(int h) const { return dir_ + "/h" + std::to_string(h); }
    static std::string ip(int h) { return "127.0.0." + std::to_string(h); }
    std::string script() const { return std::string(QUARN_SOURCE_TREE) + "/scripts/cluster.sh"; }

    // cluster.sh with host h's settings: .2 makes the cluster and runs the
    // web server, .3 joins with a gateway behind it, .4 joins without one.
    Result cluster(int h, const std::string& verb, const std::string& more = "") {
        std::string env = "env QUARN_SYSROOT=" + quote(host_dir(h)) + " QUARN_BUILD_DIR=" + quote(build_dir()) +
                          " QUARN_HOST_IP=" + ip(h) + " QUARN_STEP_TIMEOUT=90 ASAN_OPTIONS=detect_leaks=0";
        if (verb == "start") {
            uint16_t agent = free_ports_on(ip(h), 2);
            env += " QUARN_AGENT_PORT=" + std::to_string(agent);
            if (h == 2) {
                env += " QUARN_CFG_PORT=" + std::to_string(free_ports_on(ip(h), 1)) +
                       " QUARN_HTTP_PORT=" + std::to_string(free_ports_on(ip(h), 2)) + " QUARN_NS_COUNT=2 QUARN_OS_COUNT=2";
            } else {
                env += " QUARN_JOIN=" + quote(host_dir(2)) + " QUARN_WEB=0";
                env += h == 3 ? " QUARN_WEB_ADDR=" + ip(2) : " QUARN_S3GW=0";
            }
            // Two gateways on .2 behind its endpoint, one on .3 behind the next.
            if (h != 4)
                env += " QUARN_S3GW_PORT=" + std::to_string(free_ports_on(ip(h), h == 2 ? 2 : 1)) +
                       " QUARN_S3GW_COUNT=" + (h == 2 ? "2" : "1");
        }
        return shell(env + more + " bash " + quote(script()) + " " + verb);
    }

    Result ctl(int h, const std::string& args) {
        return shell("QUARN_SYSROOT=" + quote(host_dir(h)) + " " + quote(host_dir(h) + "/usr/bin/quarn-ctl") + " " +
                     args + " </dev/null");
    }

    // The agents' service table as host 2's agent reports it.
    std::map<std::string, Svc> services() {
        std::map<std::string, Svc> out;
        std::istringstream s(ctl(2, "agent-status").out);
        for (std::string line; std::getline(s, line);) {
            std::istringstream l(line);
            std::string type, id, status, uptime, host;
            if (!(l >> type >> id >> status >> uptime >> host) || id.size() != 16 || type == "TYPE") continue;
            out[id] = {status, static_cast<unsigned>(strtoul(host.c_str(), nullptr, 16))};
        }
        return out;
    }
    // Every name and object server ACTIVE, none on `not_on`, and each of
    // `on_4` on host 4 (when `want_4`).
    bool placed(unsigned not_on, bool want_4) {
        auto st = services();
        int servers = 0;
        for (auto& [id, s] : st) {
            if (id.rfind("08", 0) != 0 && id.rfind("10", 0) != 0) continue;
            servers++;
            if (s.status != "ACTIVE" || s.host == not_on) return false;
            if (want_4 && (id == kNs4 || id == kOs4) && s.host != 4) return false;
        }
        return servers == 4;
    }

    Result s3(const std::string& mode) {
        return shell("python3 " + quote(std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_two_gateways.py") + " " +
                     quote(host_dir(2)) + " " + mode);
    }

    std::string bonding() {
        std::string croot = host_dir(2) + "/mnt/quarn/cluster1";
        return read_text(croot + "/bonding.cfg." + std::to_string(atoi(read_text(croot + "/bonding.cfg").c_str())));
    }

    static constexpr const char* kNs4 = "0800000000000001";
    static constexpr const char* kOs4 = "1000000000000003";
    std::string dir_;
};

TEST_F(RunShHosts, TwoGatewaysAndAHostBannedAndBack) {
    for (const char* prog : {"/s3gw/quarns3", "/s3admin/quarn-s3-admin", "/ns/quarnns", "/os/quarnos"})
        if (access((build_dir() + prog).c_str(), X_OK) != 0)
            GTEST_SKIP() << "the S3 road is not complete in this build: no " << prog;
    Result r = cluster(2, "start");
    ASSERT_EQ(r.status, 0) << r.out;
    r = cluster(3, "start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("== joins the cluster"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("host 3 added"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FCGI_WEB_SERVER_ADDRS=127.0.0.2"), std::string::npos) << r.out;
    r = cluster(4, "start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("no S3 gateway on this host"), std::string::npos) << r.out;
    // Every host mounts the first one's storage folder.
    for (int h : {3, 4})
        EXPECT_EQ(read_text(host_dir(h) + "/proc/mounts"),
                  "dovranix://quarn " + host_dir(2) + "/mnt/quarn fuse rw 0 0\n");
    // The web server learns the second gateway.
    r = cluster(2, "web");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("configuration reloaded"), std::string::npos) << r.out;
    std::string eps = read_text(host_dir(2) + "/s3-endpoints");
    EXPECT_NE(eps.find(" 127.0.0.2:"), std::string::npos) << eps;
    EXPECT_NE(eps.find(" 127.0.0.3:"), std::string::npos) << eps;
    // One endpoint a host: .2's two gateways share the first URL, .3's has the next.
    {
        std::istringstream lines(eps);
        std::map<std::string, std::set<std::string>> by_url;
        for (std::string url, addr, id; lines >> url >> addr >> id;) by_url[url].insert(addr.substr(0, addr.rfind(':')));
        ASSERT_EQ(by_url.size(), 2u) << eps;
        for (auto& [url, hosts] : by_url) EXPECT_EQ(hosts.size(), 1u) << url << "\n" << eps;
    }
    EXPECT_EQ(std::count(eps.begin(), eps.end(), '\n'), 3) << eps;
    std::string cfg = ctl(2, "get-config -H").out;
    for (int h = 2; h <= 4; h++) EXPECT_NE(cfg.find(std::to_string(h) + " " + ip(h) + ":"), std::string::npos) << cfg;

    // A name and an object server go to .4, whose agent starts them.
    r = ctl(2, std::string("bind -H 4 -S ") + kNs4 + " -S " + kOs4);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return placed(0, true); }, 120s)) << ctl(2, "agent-status").out;

    r = s3("write");
    ASSERT_EQ(r.status, 0) << r.out;
    std::cerr << r.out;

    // .4 stops (its agent and servers); nothing moves until a ban.
    r = cluster(4, "stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(live(host_dir(4) + "/var/run/quarn/" + kNs4 + ".pid"), 0);
    r = ctl(2, "bind -H 4 -B 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(bonding().find("ban 0000000000000004 #"), std::string::npos) << bonding();
    ASSERT_TRUE(eventually([&] { return placed(4, false); }, 120s)) << ctl(2, "agent-status").out << bonding();
    r = s3("check");
    EXPECT_EQ(r.status, 0) << r.out;

    // Started again, .4 lifts its ban and takes its servers back.
    r = cluster(4, "start");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return placed(0, true); }, 120s)) << ctl(2, "agent-status").out << bonding();
    EXPECT_EQ(bonding().find("ban "), std::string::npos) << bonding();
    EXPECT_GT(live(host_dir(4) + "/var/run/quarn/" + kNs4 + ".pid"), 0);
    r = s3("check");
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
