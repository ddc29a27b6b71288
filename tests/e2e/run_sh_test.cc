// ./run.sh's cluster (scripts/cluster.sh) in a temporary folder on free
// ports, built from this build tree: every step of the administrator's road
// leaves what it must (files, modes, owners, processes and their users), a
// second start while it runs changes nothing, stop ends every process, and a
// start after stop brings back the same cluster. When the S3 road is
// complete (gateway, administration tool, name and object servers), S3
// clients write through nginx and every object reads back byte-exact after
// stop and start.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/harness.h"
#include "quarn_test/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace quarn_test;

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "mode user:group" of a path (not followed when it is a link).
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

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Result {
    int status = -1;
    std::string out;
};

// A shell command with its output and error output.
Result shell(const std::string& cmd) {
    Result r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The pid in a pid file when that process lives.
pid_t live(const std::string& pid_file) {
    pid_t pid = atoi(read_text(pid_file).c_str());
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

std::string proc_user(pid_t pid) {
    std::istringstream s(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(s, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            uid_t uid = static_cast<uid_t>(atoi(line.c_str() + 4));
            struct passwd* pw = getpwuid(uid);
            return pw ? pw->pw_name : std::to_string(uid);
        }
    }
    return "";
}

class RunSh : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the cluster of ./run.sh is made as root";
        if (getpwnam("quarn") == nullptr || getpwnam("quarns3") == nullptr)
            GTEST_SKIP() << "the users quarn and quarns3 are missing (scripts/deps.sh test makes them)";
        // /var/tmp: every user reaches it (the gateway runs as quarns3).
        char tmpl[] = "/var/tmp/quarn-runsh.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cfg_port_ = free_port();
        agent_port_ = free_pair();
        gw_port_ = free_port();
        http_port_ = free_port();
    }

    void TearDown() override {
        if (dir_.empty()) return;
        shell(env() + " bash " + quote(script()) + " stop");
        const char* keep = getenv("QUARN_KEEP_TEST_DIR");
        if (HasFailure() || (keep && *keep == '1')) {
            // Logs of the daemons and tools for whoever reads the failure.
            Result logs = shell("cd " + quote(dir_) + " && for f in var/log/quarn/*.gz; do echo \"--- $f\"; zcat -f \"$f\" | tail -n 40; done;"
                             " for f in var/log/quarn/*.log var/log/quarn-run/*.out var/log/nginx/error.log; do"
                             " [ -f \"$f\" ] && { echo \"--- $f\"; tail -n 40 \"$f\"; }; done");
            std::cerr << logs.out;
            std::cerr << "cluster folder kept: " << dir_ << "\n";
        } else {
            fs::remove_all(dir_);
        }
    }

    // A port whose next one was free too: the agent gossips on the first
    // and takes RPC on the next.
    static uint16_t free_pair() {
        for (int i = 0; i < 100; i++) {
            uint16_t p = free_port();
            if (p == 0 || p == 65535) continue;
            if (shell("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(p + 1) + "'").status != 0) return p;
        }
        return free_port();
    }

    std::string script() const { return std::string(QUARN_SOURCE_TREE) + "/scripts/cluster.sh"; }
    std::string env() const {
        return "env QUARN_SYSROOT=" + quote(dir_) + " QUARN_BUILD_DIR=" + quote(build_dir()) +
               " QUARN_CFG_PORT=" + std::to_string(cfg_port_) + " QUARN_AGENT_PORT=" + std::to_string(agent_port_) +
               " QUARN_S3GW_PORT=" + std::to_string(gw_port_) + " QUARN_HTTP_PORT=" + std::to_string(http_port_) +
               " QUARN_NS_COUNT=2 QUARN_OS_COUNT=1 QUARN_STEP_TIMEOUT=90"
               // Sanitizer builds: a leak report at a daemon's exit is not
               // what this test is about (the daemons' own tests check it).
               " ASAN_OPTIONS=detect_leaks=0";
    }
    Result cluster(const std::string& verb) { return shell(env() + " bash " + quote(script()) + " " + verb); }
    std::string path(const std::string& rel) const { return dir_ + rel; }
    std::string ctl(const std::string& args) {
        return shell("QUARN_SYSROOT=" + quote(dir_) + " " + quote(path("/usr/bin/quarn-ctl")) + " " + args + " </dev/null")
            .out;
    }
    bool have(const char* prog) const { return access(path(std::string("/usr/bin/") + prog).c_str(), X_OK) == 0; }

    std::string dir_;
    uint16_t cfg_port_ = 0, agent_port_ = 0, gw_port_ = 0, http_port_ = 0;
};

TEST_F(RunSh, StartStopAndStartAgain) {
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string cluster_name = "127.0.0.1:" + std::to_string(cfg_port_);
    for (const std::string& line : {"== quarn-ctl create -P -n " + cluster_name, std::string("configuration made at "),
                                    std::string("== quarncfg-service -u quarn -D"), std::string("laid out "),
                                    std::string("host 1 added"), std::string("== quarn-agent"),
                                    std::string("== nginx on 127.0.0.1:" + std::to_string(http_port_)),
                                    "S3 endpoint:     http://127.0.0.1:" + std::to_string(http_port_)})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // The host's files, folders and copies of the programs.
    EXPECT_EQ(read_text(path("/etc/dovranix/host_id")), "1\n");
    EXPECT_EQ(read_text(path("/etc/dovranix/auth.modules")), "digest\nsimple\n");
    for (const char* f : {"/usr/bin/quarn-ctl", "/usr/bin/quarncfg-service", "/usr/bin/quarn-agent", "/usr/bin/quarnns",
                          "/usr/bin/quarnos", "/usr/lib/quarn/libqox_platform.so", "/usr/lib/quarn/libdovranix_auth.so",
                          "/usr/libexec/quarn/libdovranix_auth_digest.so", "/usr/libexec/quarn/libdovranix_auth_simple.so"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(f)))) << f;
    // Copies find their libraries beside them, not in the build tree.
    Result rp = shell("readelf -d " + quote(path("/usr/bin/quarn-agent")));
    EXPECT_NE(rp.out.find("[$ORIGIN/../lib/quarn]"), std::string::npos) << rp.out;
    EXPECT_EQ(rp.out.find(build_dir()), std::string::npos) << rp.out;
    EXPECT_EQ(owner(path("/var/run/quarn")), "0775 root:quarn");
    EXPECT_EQ(owner(path("/var/log/quarn")), "0775 root:quarn");
    EXPECT_EQ(owner(path("/secrets/cluster-password")), "0600 root:root");
    EXPECT_GE(read_text(path("/secrets/cluster-password")).size(), 30u);
    EXPECT_TRUE(fs::is_directory(path("/var/lib/quarn/local")));
    EXPECT_TRUE(fs::is_directory(path("/var/lib/quarn/services/0000000000000000/control")));
    EXPECT_EQ(read_text(path("/var/lib/quarn/quarn-agent.cfg")), "log_dir = " + path("/var/log/quarn") + "\n");
    EXPECT_EQ(read_text(path("/mnt/quarn/.dovranix.info/clustername")), "quarn\n");
    EXPECT_EQ(read_text(path("/proc/mounts")), "dovranix://quarn " + path("/mnt/quarn") + " fuse rw 0 0\n");
    EXPECT_EQ(read_text(path("/var/lib/quarn/name")), cluster_name);
    EXPECT_EQ(read_text(path("/var/lib/quarn/.id")), read_text(path("/var/lib/quarn/configuration/.id")));
    EXPECT_EQ(read_text(path("/var/lib/quarn/configuration/services/ffffffffffffffff/control/listen_addr")),
              cluster_name + "\n");

    // The processes, and who they run as.
    pid_t cfg = live(path("/var/run/quarn/ffffffffffffffff.pid"));
    pid_t agent = live(path("/var/run/quarn/0000000000000000.pid"));
    pid_t nginx = live(path("/var/run/nginx.pid"));
    ASSERT_GT(cfg, 0);
    ASSERT_GT(agent, 0);
    ASSERT_GT(nginx, 0);
    EXPECT_EQ(proc_user(cfg), "quarn");
    EXPECT_EQ(proc_user(agent), "root");
    EXPECT_EQ(read_text(path("/var/run/quarn/.listen_addr")), "127.0.0.1:" + std::to_string(agent_port_ + 1));
    std::string cfg_out = ctl("get-config");
    EXPECT_NE(cfg_out.find("1 127.0.0.1:" + std::to_string(agent_port_) + "  dovranix://quarn/cluster1"),
              std::string::npos)
        << cfg_out;
    EXPECT_NE(cfg_out.find("0800000000000001     NS  dovranix://quarn/cluster1/services/0800000000000001"),
              std::string::npos)
        << cfg_out;
    {
        HttpClient http(http_port_);
        HttpResponse resp = http.request("GET", "/");
        EXPECT_NE(resp.status, 0) << "nginx does not answer on " << http_port_;
    }
    // A step whose program is missing says so.
    if (!have("quarns3")) {
        EXPECT_NE(r.out.find("SKIPPED: quarns3 is not built yet"), std::string::npos) << r.out;
    }
    if (!have("quarn-s3-admin")) {
        EXPECT_NE(r.out.find("SKIPPED: quarn-s3-admin is not built yet"), std::string::npos) << r.out;
    }

    // A second start while everything runs changes nothing.
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("programs not installed again: the cluster runs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("configuration exists at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("this host is in the cluster already"), std::string::npos) << r.out;
    EXPECT_EQ(live(path("/var/run/quarn/ffffffffffffffff.pid")), cfg);
    EXPECT_EQ(live(path("/var/run/quarn/0000000000000000.pid")), agent);
    EXPECT_EQ(live(path("/var/run/nginx.pid")), nginx);

    // The S3 road, when every program of it exists.
    // The gateway answers operations it does not serve yet with 405 (after
    // authentication): an anonymous PUT Bucket tells whether bucket
    // creation is there.
    const Result probe = shell("curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Length: 0' http://127.0.0.1:" +
                               std::to_string(http_port_) + "/quarn-probe-bucket");
    const bool s3 = fs::exists(path("/secrets/s3-credentials")) && probe.out != "405";
    const std::string s3_script = std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_clients.py";
    const std::string s3_run = "python3 " + quote(s3_script) + " " + quote(dir_) + " ";
    if (s3) {
        EXPECT_EQ(owner(path("/secrets/s3-credentials")), "0600 root:root");
        EXPECT_NE(r.out.find("access key:"), std::string::npos) << r.out;
        Result w = shell(s3_run + "write");
        ASSERT_EQ(w.status, 0) << w.out;
    } else {
        std::cerr << "S3 clients not run: the S3 road is not complete in this build\n";
    }

    // stop ends every process of the cluster.
    std::string id_before = read_text(path("/var/lib/quarn/.id"));
    std::string pw_before = read_text(path("/secrets/cluster-password"));
    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kill(cfg, 0), -1);
    EXPECT_EQ(kill(agent, 0), -1);
    EXPECT_EQ(kill(nginx, 0), -1);
    EXPECT_FALSE(fs::exists(path("/var/run/quarn/.listen_addr")));
    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("quarn-agent: not running"), std::string::npos) << r.out;

    // Started again: the same cluster, its password and its data.
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("configuration exists at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shared storage laid out at"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cluster password made"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(path("/var/lib/quarn/.id")), id_before);
    EXPECT_EQ(read_text(path("/secrets/cluster-password")), pw_before);
    EXPECT_GT(live(path("/var/run/quarn/ffffffffffffffff.pid")), 0);
    EXPECT_GT(live(path("/var/run/quarn/0000000000000000.pid")), 0);
    cfg_out = ctl("get-config -H");
    EXPECT_NE(cfg_out.find("1 127.0.0.1:" + std::to_string(agent_port_)), std::string::npos) << cfg_out;
    if (s3) {
        EXPECT_NE(r.out.find("S3 user exists"), std::string::npos) << r.out;
        Result c = shell(s3_run + "check");
        EXPECT_EQ(c.status, 0) << c.out;
    }
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(RunSh, AFolderTheGatewayCannotReachIsRefused) {
    std::string closed = dir_ + "/closed";
    fs::create_directories(closed + "/cluster");
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    Result r = shell("env QUARN_SYSROOT=" + quote(closed + "/cluster") + " QUARN_BUILD_DIR=" + quote(build_dir()) +
                  " bash " + quote(script()) + " start");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the user quarns3 cannot reach " + closed + "/cluster"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("choose a folder every user can reach"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(closed + "/cluster/usr"));
}

}  // namespace
