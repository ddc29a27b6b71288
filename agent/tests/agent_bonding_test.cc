// Bonding on one host: a real agent beside a real configuration service,
// with the shared storage that init-storage laid out, places every movable
// name and object server on itself, writes the bonding file and starts the
// real daemons on the shared cluster root, which the client API then uses;
// bind talks to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../../ctl/tests/ctl_run.h"
#include "agent_util.h"
#include "quarn_ctl/password.h"

namespace {

using namespace agent_test;

constexpr uint64_t kNs = 0x0800000000000001ull;
constexpr uint64_t kOs = 0x1000000000000002ull;
const std::string kUri = "dovranix://c1/cluster1";
constexpr const char* kPassword = "a cluster password";

std::string cmdline(pid_t pid) {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

class BondingHost : public AgentHost {
protected:
    BondingHost() {
        // The real servers in place of the fake ones.
        for (auto [name, rel] : {std::pair{"quarnns", "ns/quarnns"}, std::pair{"quarnos", "os/quarnos"}}) {
            fs::remove(sys_.path(std::string("/usr/bin/") + name));
            fs::create_symlink(binary(rel), sys_.path(std::string("/usr/bin/") + name));
        }
        // The key as the control tool derives it from the password, so that
        // its commands (init-storage asks the password) prove it.
        uint8_t material[QUARN_PASSW_KEY_LEN];
        EXPECT_EQ(quarn_passw_derive(kPassword, strlen(kPassword), sys_.cluster().c_str(), material), 0);
        EXPECT_TRUE(sys_.make_keys(std::string(reinterpret_cast<char*>(material), sizeof material), sys_.keys_dir()));
        // The cluster's shared file system, mounted at <sysroot>/mnt/c1.
        mnt_ = sys_.path("/mnt/c1");
        fs::create_directories(mnt_ + "/.dovranix.info");
        sys_.write(mnt_ + "/.dovranix.info/clustername", "c1\n");
        fs::create_directories(sys_.path("/proc"));
        sys_.write(sys_.path("/proc/mounts"), "dovranix://c1 " + mnt_ + " fuse rw 0 0\n");
    }

    std::string croot() const { return mnt_ + "/cluster1"; }
    std::string svc_path(uint64_t id) const { return kUri + "/services/" + hex(id); }

    ctl_test::CtlRun ctl(const std::vector<std::string>& args, const std::string& input = "") {
        ctl_test::RunOptions o;
        o.input = input;
        return ctl_test::run_ctl(sys_.path("/logs"), args, o);
    }

    // The bonding file's epoch and its content.
    uint64_t bonding_epoch() const { return strtoull(read_file(croot() + "/bonding.cfg").c_str(), nullptr, 10); }
    std::string bonding_content() const {
        return read_file(croot() + "/bonding.cfg." + std::to_string(bonding_epoch()));
    }

    pid_t svc_pid(uint64_t id) const {
        return atoi(read_file(sys_.path("/var/run/quarn/" + hex(id) + ".pid")).c_str());
    }

    bool active(uint64_t id) {
        auto st = status();
        auto it = st.find(id);
        return it != st.end() && it->second.status == 3 && it->second.host_id == kHost &&
               it->second.addrs.size() == 1;
    }

    std::string mnt_;
};

TEST_F(BondingHost, PlacesServersOnItselfAndServesBind) {
    start_cfg({cfg_svc_line(kNs, 0, 0xffffffff, svc_path(kNs)), cfg_svc_line(kOs, 0, 0xffffffff, svc_path(kOs))},
              {cfg_host_line(kHost, own_hostname(), kUri)});
    auto r = ctl({"init-storage", "-P", "-n", "127.0.0.1:" + std::to_string(cfg_port_), "-s", mnt_},
                 std::string(kPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(bonding_epoch(), 1u);

    Daemon& agent = start_agent();
    // Epoch 2: the agent's lists and both servers placed on itself.
    ASSERT_TRUE(eventually([&] { return bonding_epoch() >= 2; })) << agent.log();
    std::string text = bonding_content();
    auto l = lines(text);
    ASSERT_GE(l.size(), 1u) << text;
    EXPECT_EQ(l[0], "version: 1 1 #") << text;
    EXPECT_NE(text.find(hex(kNs) + "|0000000000000000_00000000ffffffff|" + svc_path(kNs) + "#\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(hex(kHost) + "|" + own_hostname() + "|" + kUri + "#\n"), std::string::npos) << text;
    char bond[64];
    snprintf(bond, sizeof bond, "%016llX %016llX", static_cast<unsigned long long>(kHost),
             static_cast<unsigned long long>(kHost));
    EXPECT_NE(text.find(hex(kNs) + " " + bond + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(hex(kOs) + " " + bond + "\n"), std::string::npos) << text;

    // Both servers run from the shared cluster root (the first run of each
    // creates its storage from control/.init) and turn ACTIVE here.
    // (The create run registers too before it ends: wait for the run after
    // it.)
    auto serving = [&](uint64_t id) {
        return !fs::exists(croot() + "/services/" + hex(id) + "/control/.init") && active(id) &&
               cmdline(svc_pid(id)).find("-r " + croot() + " ") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return serving(kNs) && serving(kOs); }, 60s)) << agent.log();
    for (uint64_t id : {kNs, kOs}) {
        std::string cl = cmdline(svc_pid(id));
        EXPECT_NE(cl.find("-r " + croot() + " "), std::string::npos) << cl;
        EXPECT_FALSE(fs::exists(croot() + "/services/" + hex(id) + "/control/.init"));
    }

    // The client API writes and reads objects.
    ObjectSet objects("one", {0, 17, 70001});
    ASSERT_TRUE(objects.write(sys_));
    EXPECT_TRUE(objects.read_back(sys_, sys_));

    // bind: refusals come back as the exit status and change nothing.
    uint64_t epoch = bonding_epoch();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"bind", "-H", shorthex(kHost), "-B", "0"}, 0},                       // not banned: at once
        {{"bind", "-H", shorthex(kHost), "-B", "1"}, QOX_ERR_INVAL},          // never itself
        {{"bind", "-H", "1234", "-S", shorthex(kNs)}, QOX_ERR_NOT_FOUND},     // unknown host
        {{"bind", "-H", shorthex(kHost), "-S", shorthex(kNs), "-S", "99"}, QOX_ERR_NOT_FOUND},
        {{"bind", "-S", shorthex(kNs)}, 255},
        {{"bind", "-H", shorthex(kHost)}, 255},
    };
    for (const Case& c : cases) {
        auto res = ctl(c.args);
        EXPECT_EQ(res.status, c.status) << c.args[1] << " " << c.args[2] << " " << c.args.back() << "\n" << res.err;
    }
    EXPECT_EQ(bonding_epoch(), epoch);
    // A bind that names a placed service writes the next epoch.
    r = ctl({"bind", "-H", shorthex(kHost), "-S", shorthex(kNs)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bonding_epoch(), epoch + 1);

    // Another host's agent loading or saving the bonding file holds its lock
    // for a moment: a bind that meets the lock waits for it, then saves.
    {
        int fd = open((croot() + "/bonding.cfg").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        std::thread other_agent([fd] {
            std::this_thread::sleep_for(1500ms);
            close(fd);
        });
        r = ctl({"bind", "-H", shorthex(kHost), "-S", shorthex(kOs)});
        other_agent.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(bonding_epoch(), epoch + 2);
    }

    // A service never runs on two hosts at once: a second start on the same
    // directory fails on its lock.
    Daemon& twin = sys_.start("ns/quarnns", {"-r", croot(), "-i", shorthex(kNs)});
    EXPECT_NE(twin.wait_exit(), 0);
    EXPECT_TRUE(active(kNs));
    EXPECT_EQ(agent.stop(), 0);
}

// A server that moves here while its previous host still runs it (that host
// stops it once gossip tells it of the move): its directory lock is still
// taken, so a start would fail and wait out the long restart delay. The
// agent waits for the lock instead, counting no failure, and starts the
// server as soon as the other instance lets go.
TEST_F(BondingHost, AServerStillHeldElsewhereStartsWhenReleased) {
    // A restart delay no bound of this test reaches.
    write_agent_cfg("log_dir = " + logs() + "\nrestart_timeout = 3000\nmax_fails = 3\n");
    start_cfg({cfg_svc_line(kNs, 0, 0xffffffff, svc_path(kNs)), cfg_svc_line(kOs, 0, 0xffffffff, svc_path(kOs))},
              {cfg_host_line(kHost, own_hostname(), kUri)});
    auto r = ctl({"init-storage", "-P", "-n", "127.0.0.1:" + std::to_string(cfg_port_), "-s", mnt_},
                 std::string(kPassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The name server's previous instance, as another host runs it.
    std::string lock = croot() + "/services/" + hex(kNs) + "/control/.lock";
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << lock;
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    Daemon& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return active(kOs); }, 60s)) << agent.log();
    ASSERT_TRUE(agent.wait_log("service " + hex(kNs) + " is still held by its previous host", 60s)) << agent.log();
    EXPECT_FALSE(fs::exists(sys_.path("/var/run/quarn/" + hex(kNs) + ".pid")));
    auto st = status();
    ASSERT_TRUE(st.count(kNs));
    EXPECT_NE(st[kNs].status, 4u) << "counted as failed";

    close(fd);
    EXPECT_TRUE(eventually([&] { return active(kNs); }, 60s)) << agent.log();
    EXPECT_EQ(agent.log().find("service " + hex(kNs) + " failed"), std::string::npos) << agent.log();
    EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
