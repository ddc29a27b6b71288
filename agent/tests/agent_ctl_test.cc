// The host agent driven by the control tool, as an administrator drives it:
// a second host (its own sysroot, on 127.0.0.2) joins with add-host, its
// agent runs and serves a gateway made with add-s3gw, runs from its caches
// while the configuration service is down, stops the gateway at rm-s3gw,
// and ends when rm-host -I removes the host from the first host.
#include <signal.h>

#include <regex>

#include <openssl/rand.h>

#include "agent_util.h"
#include "qox_auth.h"
#include "quarn_ctl/password.h"

namespace {

using namespace agent_test;

constexpr uint64_t kSecond = 0x5eed00b2;
const std::string kPassword = "a cluster password";

// The cluster key of `sys` as the control tool makes it from a password
// (its key material is the password's PBKDF2 salted with the cluster name),
// so that the tool's commands typed with that password prove it.
std::string g_password, g_cluster;

int ctl_material(int type, void* buf, int size, void*) {
    if (type != QOX_AUTH_TYPE_DIGEST || size < QUARN_PASSW_KEY_LEN) return 0;
    uint8_t out[QUARN_PASSW_KEY_LEN];
    if (quarn_passw_derive(g_password.data(), g_password.size(), g_cluster.c_str(), out) != 0) return -1;
    memcpy(buf, out, sizeof out);
    return QUARN_PASSW_KEY_LEN;
}

int random_salt(void* buf, int size, void*) { return RAND_bytes(static_cast<unsigned char*>(buf), size) == 1 ? size : -1; }

void make_ctl_keys(const Sysroot& sys, const std::string& password) {
    g_password = password;
    g_cluster = sys.cluster();
    ASSERT_EQ(qox_auth_init(g_cluster.c_str(), nullptr, sys.keys_dir().c_str()), 0);
    qox_auth_set_callbacks(ctl_material, nullptr, random_salt, nullptr);
    // As root in group 0 the key file would go to a group the machine lacks.
    bool regroup = geteuid() == 0 && getegid() == 0;
    if (regroup) {
        ASSERT_EQ(setegid(65534), 0);
    }
    int rc = qox_auth_make_keys("digest", 1);
    if (regroup) {
        ASSERT_EQ(setegid(0), 0);
    }
    qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
}

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The service ids the fake daemons of a host were started with.
std::vector<std::string> fake_ids(const Sysroot& sys) {
    std::vector<std::string> ids;
    for (auto& e : fs::directory_iterator(sys.path("/fake"))) {
        std::string n = e.path().filename();
        if (n.size() > 5 && n.substr(n.size() - 5) == ".runs") ids.push_back(n.substr(0, n.size() - 5));
    }
    return ids;
}

TEST_F(AgentHost, SecondHostJoinsServesAGatewayAndIsRemoved) {
    // The second host: its own sysroot, no cluster yet; its agent's log
    // folder is given half-quoted, as the configuration file allows.
    Sysroot two(host_opts(cfg_port_, kSecond, false));
    // The first host's key, as create makes it (this also points this
    // process's keys back at the first host).
    ASSERT_NO_FATAL_FAILURE(make_ctl_keys(sys_, kPassword));
    Daemon* cfg = &start_cfg({});
    const std::string cfg_name = "127.0.0.1:" + std::to_string(cfg_port_);
    prepare_sim_host(two);
    fs::remove(two.cluster_root() + "/name");
    std::string logs_two = two.path("/var/log/quarn");
    two.write(two.cluster_root() + "/quarn-agent.cfg", "log_dir = \"" + logs_two + "'\nrestart_timeout = 1\n");
    const uint16_t gossip = free_port_pair();
    const std::string hostname = "127.0.0.2:" + std::to_string(gossip);
    const std::string listen = "127.0.0.2:" + std::to_string(gossip + 1);
    auto addr_file = [&] { return read_file(two.path("/var/run/quarn/.listen_addr")); };

    Daemon& add = run_ctl_on(two, {"add-host", "-P", "-n", cfg_name, "-H", hostname}, kPassword + "\n");
    ASSERT_EQ(add.wait_exit(), 0) << add.log();
    EXPECT_EQ(read_file(two.cluster_root() + "/name"), cfg_name);

    // Its agent heartbeats, writes both caches and its address file.
    Daemon* agent = &start_agent_on(two);
    ASSERT_TRUE(eventually([&] { return addr_file() == listen; })) << agent->log();
    ASSERT_TRUE(eventually([&] { return host_state(kSecond) == 3; })) << agent->log();
    std::string cache_dir = two.cluster_root() + "/services/0000000000000000";
    ASSERT_TRUE(eventually([&] { return fs::exists(cache_dir + "/hosts.cache") && fs::exists(cache_dir + "/services.cache"); }));

    // A gateway on this host: started as the gateway's arguments say, with
    // nothing open above 2.
    const uint16_t s3port = free_port();
    Daemon& gw = run_ctl_on(two, {"add-s3gw", "-a", "127.0.0.1:" + std::to_string(s3port)});
    ASSERT_EQ(gw.wait_exit(), 0) << gw.log();
    ASSERT_TRUE(eventually([&] { return fake_ids(two).size() == 1; })) << agent->log();
    const std::string id = fake_ids(two)[0];
    auto rec = [&](const char* what) { return read_file(two.path("/fake/" + id + "." + what)); };
    ASSERT_TRUE(eventually([&] { return !rec("args").empty(); }));
    std::vector<std::string> want = {two.path("/usr/bin/quarns3"),
                                     "-r", two.cluster_root() + "/local/",
                                     "-i", id,
                                     "-l", logs_two + "/S3GW-" + id + ".log.gz",
                                     "-d", "7",
                                     "-O", "address=127.0.0.1:" + std::to_string(s3port),
                                     "-L", "5x64M"};
    EXPECT_EQ(lines(rec("args")), want);
    EXPECT_EQ(lines(rec("fds")), (std::vector<std::string>{"0", "1", "2"}));
    // In the foreground the agent itself writes no log file.
    EXPECT_FALSE(fs::exists(logs_two + "/quarn-agent.log.gz"));
    EXPECT_TRUE(std::regex_match(id, std::regex("80[0-9a-f]{14}"))) << id;
    auto gw_pid = [&] {
        auto l = lines(rec("runs"));
        return l.empty() ? 0 : atoi(l.back().c_str());
    };
    pid_t first = gw_pid();
    EXPECT_TRUE(alive(first));

    // SIGTERM: the gateway goes with the agent, so does the address file;
    // this test, in the agent's process group, lives on.
    EXPECT_EQ(agent->stop(), 0);
    EXPECT_FALSE(alive(first));
    EXPECT_FALSE(fs::exists(two.path("/var/run/quarn/.listen_addr")));

    // With the configuration service down the agent runs from its caches.
    EXPECT_EQ(cfg->stop(), 0);
    agent = &start_agent_on(two);
    ASSERT_TRUE(eventually([&] { return lines(rec("runs")).size() == 2 && addr_file() == listen; })) << agent->log();
    pid_t second = gw_pid();
    EXPECT_TRUE(alive(second));

    // The service comes back: a second gateway starts, rm-s3gw stops the
    // first, the agent runs on.
    cfg = &restart_cfg();
    ASSERT_TRUE(eventually([&] { return host_state(kSecond) == 3; })) << agent->log();
    Daemon& gw2 = run_ctl_on(two, {"add-s3gw", "-a", "127.0.0.1:" + std::to_string(free_port())});
    ASSERT_EQ(gw2.wait_exit(), 0) << gw2.log();
    ASSERT_TRUE(eventually([&] { return fake_ids(two).size() == 2; })) << agent->log();
    std::string id2 = fake_ids(two)[0] == id ? fake_ids(two)[1] : fake_ids(two)[0];
    ASSERT_TRUE(eventually([&] { return !read_file(two.path("/fake/" + id2 + ".runs")).empty(); }));
    pid_t other = atoi(read_file(two.path("/fake/" + id2 + ".runs")).c_str());
    Daemon& rm = run_ctl_on(two, {"rm-s3gw", "-i", id});
    ASSERT_EQ(rm.wait_exit(), 0) << rm.log();
    ASSERT_TRUE(eventually([&] { return !alive(second); })) << agent->log();
    EXPECT_TRUE(agent->running());
    EXPECT_TRUE(alive(other));
    EXPECT_EQ(lines(rec("runs")).size(), 2u);

    // Removed from the first host (another sysroot): the agent ends, leaving
    // no child and no address file.
    Daemon& rmh = run_ctl_on(sys_, {"rm-host", "-P", "-n", cfg_name, "-I", shorthex(kSecond)}, kPassword + "\n");
    ASSERT_EQ(rmh.wait_exit(), 0) << rmh.log();
    EXPECT_EQ(agent->wait_exit(), 0) << agent->log();
    EXPECT_FALSE(alive(other));
    EXPECT_FALSE(fs::exists(two.path("/var/run/quarn/.listen_addr")));
    EXPECT_EQ(host_state(kSecond), 0u);
    // The first host keeps its files: only the named host went.
    EXPECT_TRUE(fs::exists(sys_.cluster_root() + "/name"));
}

}  // namespace
