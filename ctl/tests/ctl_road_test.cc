// The administrator's road against a real configuration service in a
// private sysroot: create, the service on its root, init-storage on a shared
// folder, add-host through it, get-config, add-s3gw and rm-s3gw, a refused
// second create, rm-host while the agent's lock is held, a wrong password,
// and rm-host.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl_run.h"
#include "qox/fs.h"
#include "qox_auth.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"

namespace {

using namespace ctl_test;
using namespace quarn_test;
namespace fs = std::filesystem;

constexpr const char* kPassword = "a long cluster password";

quarn_test::SysrootOptions no_keys() {
    quarn_test::SysrootOptions o;
    o.make_keys = false;
    return o;
}

// "mode user:group" of a path.
std::string owner(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    struct passwd* pw = getpwuid(st.st_uid);
    struct group* gr = getgrgid(st.st_gid);
    char m[8];
    snprintf(m, sizeof m, "%04o", st.st_mode & 07777);
    return std::string(m) + " " + (pw ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
           (gr ? gr->gr_name : std::to_string(st.st_gid));
}

class CtlRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // The users of an installation reach the sysroot (create writes as quarn).
        ASSERT_EQ(chmod(sys_.root().c_str(), 0755), 0);
        fs::remove(sys_.cluster_root() + "/name");   // this host belongs to no cluster yet
        logs_ = sys_.path("/logs");
        port_ = free_port();
        name_ = "127.0.0.1:" + std::to_string(port_);
        cfg_root_ = sys_.path("/var/lib/quarn/configuration");
    }

    CtlRun ctl(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions o;
        o.input = input;
        return run_ctl(logs_, args, o);
    }

    // create, then the configuration service on its root.
    void create_and_start() {
        CtlRun r = ctl({"create", "-P", "-n", name_, "-c", "dovranix://c1/cluster1 2 1"}, std::string(kPassword) + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        sys_.write(cfg_root_ + "/services/ffffffffffffffff/control/listen_addr", name_ + "\n");
        Daemon& d = sys_.start("cfg/quarncfg-service", {"-r", cfg_root_});
        ASSERT_TRUE(d.wait_listening(port_)) << d.log();
    }

    Sysroot sys_{no_keys()};
    std::string logs_;
    uint16_t port_ = 0;
    std::string name_;
    std::string cfg_root_;
};

TEST_F(CtlRoad, AdministratorRoad) {
    ASSERT_NO_FATAL_FAILURE(create_and_start());
    const std::string pw = std::string(kPassword) + "\n";
    const std::string& root = cfg_root_;

    // The configuration root as create leaves it.
    EXPECT_EQ(owner(root), "0775 root:quarn");
    EXPECT_EQ(owner(root + "/services/ffffffffffffffff/control"), "0775 root:quarn");
    EXPECT_EQ(owner(root + "/name"), "0640 root:quarn");
    EXPECT_EQ(owner(root + "/.id"), "0640 root:quarn");
    EXPECT_EQ(owner(root + "/auth_digest.key"), "0440 root:quarn");
    EXPECT_EQ(owner(sys_.path("/var/lib/quarn/root.cfg")), "0600 root:quarn");
    EXPECT_EQ(sys_.read(sys_.path("/var/lib/quarn/root.cfg")), root);
    EXPECT_EQ(sys_.read(root + "/name"), name_);
    EXPECT_EQ(sys_.read(root + "/hosts.cfg.1"), "");
    EXPECT_EQ(owner(root + "/id_gen"), "0640 quarn:quarn");
    uint64_t counter = 0;
    std::string gen = sys_.read(root + "/id_gen");
    ASSERT_EQ(gen.size(), 8u);
    memcpy(&counter, gen.data(), 8);
    EXPECT_EQ(counter, 3u);
    const std::string cluster = "dovranix://c1/cluster1";
    EXPECT_EQ(sys_.read(root + "/services.cfg.1"),
              "0800000000000000|0000000000000000_000000007fffffff|" + cluster + "/services/0800000000000000#\n" +
                  "0800000000000001|0000000080000000_00000000ffffffff|" + cluster + "/services/0800000000000001#\n" +
                  "1000000000000002|0000000000000000_00000000ffffffff|" + cluster + "/services/1000000000000002#\n");
    // (The service has not changed anything yet, so the epoch files are create's.)
    for (const char* f : {"/services.cfg.1", "/hosts.cfg.1"}) {
        EXPECT_EQ(owner(root + f), "0644 quarn:quarn") << f;
    }

    // Shared storage: the cluster's file system with its clustername marker.
    std::string mnt = sys_.path("/mnt/c1");
    fs::create_directories(mnt + "/.dovranix.info");
    sys_.write(mnt + "/.dovranix.info/clustername", "c1\n");
    fs::create_directories(sys_.path("/proc"));
    sys_.write(sys_.path("/proc/mounts"), "dovranix://c1 " + mnt + " fuse rw 0 0\n");
    // The shared storage runs on the power-cut simulator: what init-storage
    // reported done is durable.
    RunOptions cut;
    cut.input = pw;
    cut.env = {"QUARN_POWERCUT_SHADOW=" + sys_.path("/shadow"), "QUARN_POWERCUT_ROOT=" + mnt};
    CtlRun r = run_ctl(logs_, {"init-storage", "-P", "-n", name_, "-s", mnt}, cut);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(qox_powercut_restore(mnt.c_str(), sys_.path("/shadow").c_str()), 0);
    std::string croot = mnt + "/cluster1";
    EXPECT_EQ(sys_.read(croot + "/name"), name_);
    EXPECT_EQ(sys_.read(croot + "/.id"), sys_.read(root + "/.id"));
    EXPECT_EQ(sys_.read(croot + "/bonding.cfg.1"), "version: 0 0 #\n");
    EXPECT_EQ(sys_.read(croot + "/bonding.cfg"), std::string("1\0", 2));
    for (const char* id : {"0800000000000000", "0800000000000001", "1000000000000002"}) {
        std::string dir = croot + "/services/" + id;
        EXPECT_TRUE(fs::is_directory(dir + "/journal")) << dir;
        EXPECT_EQ(sys_.read(dir + "/control/.init"), "0") << dir;
    }
    r = ctl({"init-storage", "-P", "-n", name_, "-s", mnt}, pw);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Directory " + croot + " already exist"), std::string::npos) << r.err;

    // This host joins through the shared storage (its name file names the service).
    // (-r wins over -n; the agent's caches of an earlier cluster go.)
    std::string host = sys_.cluster_root();
    std::string agent_dir = host + "/services/0000000000000000";
    fs::create_directories(agent_dir);
    sys_.write(agent_dir + "/hosts.cache", "old");
    sys_.write(agent_dir + "/services.cache", "old");
    r = ctl({"add-host", "-P", "-n", "127.0.0.1:1", "-r", croot, "-H", "127.0.0.1"}, pw);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(agent_dir + "/hosts.cache"));
    EXPECT_FALSE(fs::exists(agent_dir + "/services.cache"));
    EXPECT_EQ(sys_.read(host + "/name"), name_);
    EXPECT_EQ(sys_.read(host + "/.id"), sys_.read(root + "/.id"));
    EXPECT_EQ(owner(host + "/auth_digest.key"), "0440 root:quarn");

    // The harness client proves the cluster key that add-host wrote.
    ASSERT_EQ(qox_auth_init(name_.c_str(), nullptr, host.c_str()), 0);
    uint8_t cid[16];
    ASSERT_EQ(qox_stor_parse_cluster_id(sys_.read(host + "/.id").c_str(), cid), 0);
    {
        Client client(cid);
        auto rep = client.call(port_, Client::request(QOX_STOR_LIST_HOSTS_REQ, 0, std::vector<uint8_t>(24, 0)));
        EXPECT_EQ(rep->status, 0u);
        EXPECT_TRUE(rep->has_reply);
    }

    // Both tables (the key file serves; no password asked).
    r = ctl({"get-config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("SVC_ID             TYPE  URI\n"
                         "0800000000000000     NS  dovranix://c1/cluster1/services/0800000000000000\n"
                         "0800000000000001     NS  dovranix://c1/cluster1/services/0800000000000001\n"
                         "1000000000000002     OS  dovranix://c1/cluster1/services/1000000000000002\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("HOST_ID          HOSTNAME        URI\n5eed0001 127.0.0.1:2530  dovranix://c1/cluster1\n\n"),
              std::string::npos)
        << r.out;

    // An S3 gateway comes and goes.
    r = ctl({"add-s3gw", "-a", "127.0.0.1:9000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ctl({"get-config", "-H", "-S"});   // the later option wins: services only
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("HOST_ID"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(80000000000000[0-9a-f]{2})   S3GW  (\\S*)"))) << r.out;
    std::string gw = m[1];
    EXPECT_NE(m[2].str().find("127.0.0.1:9000"), std::string::npos) << r.out;
    r = ctl({"rm-s3gw", "-i", gw});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ctl({"get-config", "-S", "-H"});   // hosts only
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("SVC_ID"), std::string::npos) << r.out;
    r = ctl({"get-config", "-S"});
    EXPECT_EQ(r.out.find("S3GW"), std::string::npos) << r.out;
    r = ctl({"rm-s3gw", "-i", gw});
    EXPECT_EQ(r.status, 8) << r.err;   // no such service

    // A second create would lock every host out: refused.
    r = ctl({"create", "-P", "-n", name_, "-c", "dovranix://c1/cluster1 2 1"}, pw);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Configuration already exists"), std::string::npos) << r.err;

    // rm-host while the agent holds its lock: nothing is sent.
    std::string ctl_dir = host + "/services/0000000000000000/control";
    fs::create_directories(ctl_dir);
    {
        int fd = open((ctl_dir + "/.lock").c_str(), O_RDONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        r = ctl({"rm-host", "-P"}, pw);
        close(fd);
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("The quarn-agent service is running or another operation in progress"), std::string::npos)
        << r.err;
    r = ctl({"get-config", "-H"});
    EXPECT_NE(r.out.find("5eed0001 127.0.0.1:2530"), std::string::npos) << r.out;

    // A wrong password ends with 3; the right one removes this host.
    r = ctl({"rm-host", "-P"}, "not the password\n");
    EXPECT_EQ(r.status, 3) << r.err;
    r = ctl({"rm-host", "-P"}, pw);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(host + "/name"));
    EXPECT_FALSE(fs::exists(host + "/.id"));
    EXPECT_FALSE(fs::exists(host + "/auth_digest.key"));
    r = ctl({"get-config", "-P", "-n", name_, "-H"}, pw);   // no key file now: the password
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "HOST_ID          HOSTNAME   URI\n\n");
}

}  // namespace
