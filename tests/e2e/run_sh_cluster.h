// The cluster of ./run.sh (scripts/cluster.sh) for cross-process tests: a
// temporary folder on free ports with this build's programs, the script run
// with a verb, and the helpers that look at what it left.
#pragma once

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
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/harness.h"

namespace run_sh {

namespace fs = std::filesystem;
using namespace quarn_test;

inline std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "mode user:group" of a path (not followed when it is a link).
inline std::string owner(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    struct passwd* pw = getpwuid(st.st_uid);
    struct group* gr = getgrgid(st.st_gid);
    char m[8];
    snprintf(m, sizeof m, "%04o", st.st_mode & 07777);
    return std::string(m) + " " + (pw ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
           (gr ? gr->gr_name : std::to_string(st.st_gid));
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Exit status of the S3 client scripts when the gateway answers one of
// their operations with 405: this build does not serve it yet.
constexpr int kNotServed = 77;

struct Result {
    int status = -1;
    std::string out;
};

// A shell command with its output and error output.
inline Result shell(const std::string& cmd) {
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
inline pid_t live(const std::string& pid_file) {
    pid_t pid = atoi(read_text(pid_file).c_str());
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

inline std::string proc_user(pid_t pid) {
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

class RunShCluster : public ::testing::Test {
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
        gw_port_ = free_ports(2);   // room for a second gateway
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
    static uint16_t free_pair() { return free_ports(2); }

    std::string script() const { return std::string(QUARN_SOURCE_TREE) + "/scripts/cluster.sh"; }
    std::string env() const {
        return "env QUARN_SYSROOT=" + quote(dir_) + " QUARN_BUILD_DIR=" + quote(build_dir()) +
               " QUARN_CFG_PORT=" + std::to_string(cfg_port_) + " QUARN_AGENT_PORT=" + std::to_string(agent_port_) +
               " QUARN_S3GW_PORT=" + std::to_string(gw_port_) + " QUARN_HTTP_PORT=" + std::to_string(http_port_) +
               " QUARN_NS_COUNT=2 QUARN_OS_COUNT=" + std::to_string(os_count_) +
               " QUARN_STEP_TIMEOUT=90 QUARN_S3GW_COUNT=" +
               std::to_string(gw_count_) +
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
    // The S3 road is complete when run.sh made an S3 user.
    bool s3_ready() const { return fs::exists(path("/secrets/s3-credentials")); }

    // SIGKILL to every process of the cluster at once: the programs run
    // from its folder, nginx's master and its workers. How many.
    int kill_all() {
        std::vector<pid_t> pids;
        pid_t master = live(path("/var/run/nginx.pid"));
        std::string bin = path("/usr/bin/");
        for (const auto& e : fs::directory_iterator("/proc")) {
            pid_t pid = atoi(e.path().filename().c_str());
            if (pid <= 0) continue;
            std::error_code ec;
            std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
            bool ours = !ec && exe.rfind(bin, 0) == 0;
            if (!ours && master > 0) {
                std::istringstream st(read_text(e.path().string() + "/status"));
                for (std::string line; std::getline(st, line);)
                    if (line.rfind("PPid:", 0) == 0 && atoi(line.c_str() + 5) == master) ours = true;
            }
            if (ours || pid == master) pids.push_back(pid);
        }
        for (pid_t pid : pids) kill(pid, SIGKILL);
        return static_cast<int>(pids.size());
    }

    bool have(const char* prog) const { return access(path(std::string("/usr/bin/") + prog).c_str(), X_OK) == 0; }

    std::string dir_;
    uint16_t cfg_port_ = 0, agent_port_ = 0, gw_port_ = 0, http_port_ = 0;
    int gw_count_ = 1;   // gateways on the host (the scripts' tests read one gateway's log)
    int os_count_ = 1;   // object servers made by create
};

}  // namespace run_sh
