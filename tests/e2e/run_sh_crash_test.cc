// kill -9 of every process of ./run.sh's cluster during a boto3 PUT load of
// mixed sizes (0 B to 64 MiB, single and multipart): started again, every
// PUT that was answered 200 reads back byte-exact, and no object reads
// partly. kill -9 of one server under load: its agent starts it again at
// once and S3 is served again; five kills in a row disable it, and a start
// brings it back. kill -9 of the agent: the next agent ends the servers the
// killed one left, and stop leaves no process. kill -9 of every gateway:
// nginx serves through them again as soon as they listen. Skipped while the
// S3 road of this build is incomplete.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "quarn_test/http_client.h"
#include "run_sh_cluster.h"

namespace {

using namespace run_sh;
using namespace std::chrono_literals;

class RunShCrash : public RunShCluster {
protected:
    bool s3_built() const {
        for (const char* prog : {"/s3gw/quarns3", "/s3admin/quarn-s3-admin"})
            if (access((build_dir() + prog).c_str(), X_OK) != 0) return false;
        return true;
    }
    std::string driver() const { return std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_crash_load.py"; }
    // The load driver in `mode`, its output in `out`.
    pid_t start_load(const std::string& mode, const std::string& out) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string d = driver();
            execlp("python3", "python3", d.c_str(), dir_.c_str(), mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // The cluster started and the load driver running in `mode` (load_);
    // skipped while the S3 road of this build is incomplete.
    void start_under_load(const std::string& mode) {
        if (!s3_built()) GTEST_SKIP() << "the S3 road is not complete in this build";
        Result r = cluster("start");
        ASSERT_EQ(r.status, 0) << r.out;
        if (!s3_ready()) GTEST_SKIP() << "the S3 road is not complete in this build:\n" << r.out;
        load_ = start_load(mode, load_out());
        ASSERT_GT(load_, 0);
    }
    std::string journal() const { return path("/crash-journal"); }
    std::string load_out() const { return path("/crash-load.out"); }
    Result driver_run(const std::string& mode) { return shell("python3 " + quote(driver()) + " " + quote(dir_) + " " + mode); }
    std::string pid_file(const std::string& id) const { return path("/var/run/quarn/" + id + ".pid"); }
    // The id of the first service whose pid file starts with `prefix`.
    std::string service_id(const std::string& prefix) const {
        std::string best;
        for (const auto& e : fs::directory_iterator(path("/var/run/quarn"))) {
            std::string n = e.path().filename().string();
            if (n.size() == 20 && n.rfind(prefix, 0) == 0 && n.substr(16) == ".pid" && (best.empty() || n < best))
                best = n.substr(0, 16);
        }
        return best;
    }
    // The processes (zombies aside) of a program installed in the cluster.
    std::vector<pid_t> procs(const std::string& prog) const {
        std::vector<pid_t> out;
        std::string want = path("/usr/bin/" + prog);
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t pid = atoi(e.path().filename().c_str());
            std::error_code ec;
            if (pid > 0 && fs::read_symlink(e.path() / "exe", ec).string() == want && !ec) out.push_back(pid);
        }
        return out;
    }
    bool runs(pid_t pid) const {
        std::error_code ec;
        (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return pid > 0 && !ec;
    }
    // The status agent-status prints for a service.
    std::string status_of(const std::string& id) {
        std::istringstream s(ctl("agent-status"));
        for (std::string line; std::getline(s, line);) {
            std::istringstream l(line);
            std::string type, sid, status;
            if (l >> type >> sid >> status && sid == id) return status;
        }
        return "";
    }
    std::string agent_log() { return shell("zcat -f " + quote(path("/var/log/quarn/quarn-agent.log.gz"))).out; }

    pid_t load_ = 0;
};

size_t acknowledged(const std::string& journal) {
    std::istringstream s(read_text(journal));
    size_t n = 0;
    for (std::string line; std::getline(s, line);)
        if (line.rfind("K ", 0) == 0) n++;
    return n;
}

TEST_F(RunShCrash, EveryAcknowledgedPutSurvivesKillNine) {
    start_under_load("load");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string journal = this->journal(), out = load_out();
    pid_t load = load_;

    // Some PUTs answered, then a moment chosen at random inside the load.
    int early = -1;   // the driver's exit status when it ended by itself
    bool loaded = eventually(
        [&] {
            int st = 0;
            if (early < 0 && waitpid(load, &st, WNOHANG) == load) early = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            return early >= 0 || acknowledged(journal) >= 40;
        },
        300s);
    if (early == kNotServed) GTEST_SKIP() << read_text(out);
    ASSERT_LT(early, 0) << "the load ended by itself:\n" << read_text(out);
    std::mt19937 rnd(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 1500));
    int killed = kill_all();
    kill(load, SIGKILL);
    waitpid(load, nullptr, 0);
    ASSERT_TRUE(loaded) << read_text(out);
    EXPECT_GE(killed, 5);   // configuration service, agent, servers, gateway, nginx
    size_t acked = acknowledged(journal);

    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    Result c = driver_run("check");
    EXPECT_EQ(c.status, 0) << c.out;
    std::cerr << "acknowledged before the kill: " << acked << "; " << c.out;
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

// With the default restart_timeout (1500 s): a gateway, a name server and
// the object server killed under load each run and serve again within
// seconds; every acknowledged PUT reads back; a server killed five times in
// a row is disabled, named by status and start with its logs, and a start
// brings it back to serving.
TEST_F(RunShCrash, AKilledServerServesAgainAndFiveKillsDisableIt) {
    start_under_load("load-small");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string journal = this->journal(), out = load_out();
    pid_t load = load_;
    bool loaded = eventually([&] { return acknowledged(journal) >= 10; }, 300s);
    int st = 0;
    if (!loaded && waitpid(load, &st, WNOHANG) == load && WIFEXITED(st) && WEXITSTATUS(st) == kNotServed)
        GTEST_SKIP() << read_text(out);
    ASSERT_TRUE(loaded) << read_text(out);

    for (const char* prefix : {"80", "08", "10"}) {
        std::string id = service_id(prefix);
        ASSERT_FALSE(id.empty()) << prefix;
        pid_t old = live(pid_file(id));
        ASSERT_GT(old, 0) << id;
        ASSERT_EQ(kill(old, SIGKILL), 0);
        // Started again (not after restart_timeout), registered, serving.
        ASSERT_TRUE(eventually([&] {
            pid_t now = live(pid_file(id));
            return now > 0 && now != old && status_of(id) == "ACTIVE";
        }, 60s)) << id << "\n" << ctl("agent-status");
        Result p = driver_run("probe");
        EXPECT_EQ(p.status, 0) << id << ": " << p.out;
        size_t acked = acknowledged(journal);
        EXPECT_TRUE(eventually([&] { return acknowledged(journal) >= acked + 4; }, 120s)) << id << "\n" << read_text(out);
    }
    kill(load, SIGKILL);
    waitpid(load, nullptr, 0);
    Result c = driver_run("check");
    EXPECT_EQ(c.status, 0) << c.out;

    // Five kills in a row of one name server: restarted after each of the
    // first four, disabled after the fifth.
    std::string id = "0800000000000001";
    pid_t last = 0;
    for (int n = 1; n <= 5; n++) {
        pid_t now = 0;
        ASSERT_TRUE(eventually([&] {
            now = live(pid_file(id));
            return now > 0 && now != last;
        }, 60s)) << n << "\n" << agent_log();
        ASSERT_EQ(kill(now, SIGKILL), 0);
        last = now;
    }
    EXPECT_TRUE(eventually([&] {
        return agent_log().find("service " + id + " disabled due to 5 hard fails in line") != std::string::npos;
    }, 60s)) << agent_log();
    EXPECT_EQ(status_of(id), "FAILED") << ctl("agent-status");
    EXPECT_FALSE(runs(live(pid_file(id))));

    // status names it with its logs; a start restarts the agent, which
    // starts it again, and says so, instead of waiting for it in vain.
    const std::string logs = path("/var/log/quarn/NS-" + id + ".log.gz") + " and " +
                             path("/var/log/quarn/quarn-agent.log.gz");
    Result shown = cluster("status");
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("NS " + id + ": disabled after 5 hard failures in a row (the agent starts it no more); read " +
                          logs + ";"),
              std::string::npos)
        << shown.out;
    // Only that one: the other services serve.
    EXPECT_EQ(shown.out.find(": disabled after", shown.out.find(": disabled after") + 1), std::string::npos) << shown.out;
    pid_t agent = live(path("/var/run/quarn/0000000000000000.pid"));
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("== NS " + id + " disabled after 5 hard failures in a row; see " + logs +
                         "; restarting the agent, which starts it again\n== quarn-agent: stopping (pid " +
                         std::to_string(agent) + ")"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("NS " + id + " up"), std::string::npos) << r.out;
    EXPECT_NE(live(path("/var/run/quarn/0000000000000000.pid")), agent);
    EXPECT_EQ(status_of(id), "ACTIVE") << ctl("agent-status");
    Result p = driver_run("probe");
    EXPECT_EQ(p.status, 0) << p.out;
    shown = cluster("status");
    EXPECT_EQ(shown.out.find("disabled"), std::string::npos) << shown.out;
    // A start with nothing disabled leaves the agent alone.
    agent = live(path("/var/run/quarn/0000000000000000.pid"));
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(live(path("/var/run/quarn/0000000000000000.pid")), agent);
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

// Requests through nginx while every gateway of the host is killed and the
// agent starts them again: once each gateway listens again, a burst of
// requests is served by them, none answered 502 by nginx (which would
// otherwise hold gateways that failed a connection out for a while).
TEST_F(RunShCrash, NginxTakesRestartedGatewaysBackAtOnce) {
    gw_count_ = 2;
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!have("quarns3")) GTEST_SKIP() << "no gateway in this build";
    // An unsigned GET: a gateway answers it with an S3 error; nginx answers
    // 502 when it finds no gateway to take it.
    auto status = [&] {
        HttpClient http(http_port_);
        return http.request("GET", "/").status;
    };
    auto served = [](int st) { return st != 0 && st != 502; };
    ASSERT_TRUE(eventually([&] { return served(status()); }, 60s)) << status();
    struct Gateway {
        pid_t pid;
        uint16_t port;
    };
    std::map<std::string, Gateway> gws;   // by service id
    for (const auto& e : fs::directory_iterator(path("/var/run/quarn"))) {
        std::string n = e.path().filename().string();
        if (n.size() != 20 || n.rfind("80", 0) != 0) continue;
        std::string id = n.substr(0, 16);
        pid_t pid = live(pid_file(id));
        std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        for (int i = 0; i < gw_count_; i++)
            if (cmd.find("address=127.0.0.1:" + std::to_string(gw_port_ + i)) != std::string::npos)
                gws[id] = {pid, static_cast<uint16_t>(gw_port_ + i)};
    }
    ASSERT_EQ(gws.size(), 2u);

    // Requests all along, so that every nginx worker meets the refused
    // connections of the killed gateways.
    std::atomic<bool> stop{false};
    std::atomic<int> during{0};
    std::thread load([&] {
        while (!stop) {
            status();
            during++;
        }
    });
    for (auto& [id, gw] : gws) kill(gw.pid, SIGKILL);
    // Each gateway back: a new process of it listens.
    bool back = eventually([&] {
        for (auto& [id, gw] : gws) {
            pid_t now = live(pid_file(id));
            if (now <= 0 || now == gw.pid || !runs(now)) return false;
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(gw.port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (!open) return false;
        }
        return true;
    }, 60s);
    stop = true;
    load.join();
    ASSERT_TRUE(back) << ctl("agent-status") << agent_log();
    std::map<int, int> answers;
    for (int i = 0; i < 200; i++) answers[status()]++;
    std::string seen;
    for (auto& [st, n] : answers) seen += " " + std::to_string(st) + " x" + std::to_string(n);
    std::cerr << "requests while the gateways were down: " << during << "; after they listened:" << seen << "\n";
    EXPECT_EQ(answers[502], 0) << seen;
    EXPECT_EQ(answers[0], 0) << seen;
}

// kill -9 of the agent leaves its servers running. The next agent ends
// them before it starts its own: one process per service, each ACTIVE; and
// stop after another kill -9 of the agent leaves no process of the host.
TEST_F(RunShCrash, AKilledAgentLeavesNoServerBehind) {
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> ids;
    for (const char* prefix : {"08", "10", "80"})
        for (const auto& e : fs::directory_iterator(path("/var/run/quarn"))) {
            std::string n = e.path().filename().string();
            if (n.size() == 20 && n.rfind(prefix, 0) == 0) ids.push_back(n.substr(0, 16));
        }
    ASSERT_GE(ids.size(), 3u);   // two name servers and the object server at least
    std::map<std::string, pid_t> before;
    for (const std::string& id : ids) {
        ASSERT_TRUE(eventually([&] { return status_of(id) == "ACTIVE"; }, 60s)) << id << "\n" << ctl("agent-status");
        before[id] = live(pid_file(id));
        ASSERT_GT(before[id], 0) << id;
    }
    pid_t agent = live(path("/var/run/quarn/0000000000000000.pid"));
    ASSERT_GT(agent, 0);
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !runs(agent); }));
    for (auto& [id, pid] : before) EXPECT_TRUE(runs(pid)) << id;

    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    for (auto& [id, pid] : before) {
        const std::string& sid = id;
        pid_t old = pid;
        EXPECT_TRUE(eventually([&] {
            pid_t now = live(pid_file(sid));
            return !runs(old) && now > 0 && now != old && status_of(sid) == "ACTIVE";
        }, 90s)) << sid << "\n" << ctl("agent-status") << agent_log();
    }
    EXPECT_NE(agent_log().find("left running by an earlier agent"), std::string::npos) << agent_log();
    // One process per service.
    size_t ns = 0, os = 0, gw = 0;
    for (const std::string& id : ids) (id.rfind("08", 0) == 0 ? ns : id.rfind("10", 0) == 0 ? os : gw)++;
    EXPECT_EQ(procs("quarnns").size(), ns);
    EXPECT_EQ(procs("quarnos").size(), os);
    EXPECT_EQ(procs("quarns3").size(), gw);

    // The agent killed again, then stop: nothing of the host runs.
    agent = live(path("/var/run/quarn/0000000000000000.pid"));
    ASSERT_GT(agent, 0);
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !runs(agent); }));
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("left running by an earlier agent, stopping"), std::string::npos) << r.out;
    for (const char* prog : {"quarnns", "quarnos", "quarns3", "quarn-agent", "quarncfg-service"})
        EXPECT_TRUE(procs(prog).empty()) << prog;
}

}  // namespace
