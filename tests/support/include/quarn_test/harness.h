// The process-test harness: real binaries from the build tree, started in a
// private sysroot (QUARN_SYSROOT) of their own.
//
// A Sysroot makes a fresh folder and points QUARN_SYSROOT of this process
// (and so of every child) at it, then writes what a host provides:
//   /etc/dovranix/host_id          the host id
//   /etc/dovranix/auth.modules     "digest" and "simple"
//   /usr/libexec/quarn             a link to <build>/libexec/quarn (the plug-ins)
//   /var/lib/quarn/name            the cluster name; this folder is also the
//                                  cluster root (-r) and the keys directory
//   /var/lib/quarn/auth_digest.key made from a password by the library
//   /var/run/quarn/                for pid files
// Daemons are started from the build tree with their output (and, unless
// told otherwise, a log file "-l") under <sysroot>/logs, and with
// QUARN_SYSROOT naming their own sysroot (a test may simulate several hosts,
// each a Sysroot; the last one made is the test process's own). At the end every
// daemon still running is killed; when the test failed, every daemon's log
// and output are printed first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn_test {

using namespace std::chrono_literals;

// The build tree (QUARN_BUILD_DIR, which CTest sets).
std::string build_dir();
// A program of the build tree, by its path relative to it.
std::string binary(const std::string& rel);
// The same program in a folder every user can reach, for a test that runs
// it as another user (the agent starts gateways as quarns3, the control
// tool is tried as nobody): the build tree may lie under a folder closed to
// others (a clone in /root or in a mktemp -d folder). The folder is made
// once per test process, with the build's shared libraries and
// authentication modules beside the programs (their run path finds them
// there), and removed when the process ends.
std::string reachable_binary(const std::string& rel);
// The authentication modules' folder inside that reachable copy.
std::string reachable_modules();
// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
// The first of `n` consecutive ports free on `ip` a moment ago (0 when none
// was found). Ports come from outside the kernel's ephemeral range, so no
// outgoing connection takes one before the daemon binds it, and in turn
// from a counter every test process of the machine shares, so that two
// tests starting side by side are not handed the same port.
uint16_t free_ports(int n, const std::string& ip = "127.0.0.1");
// Poll `cond` until it holds or `limit` passes (a liveness bound for a loaded
// machine, never a timing check).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s);

struct SysrootOptions {
    std::string cluster = "quarn-test";
    uint64_t host_id = 0x5eed0001;
    std::string password = "cluster password";
    bool make_keys = true;
    std::string parent = "/tmp";    // the folder the sysroot is made in
};

struct StartOptions {
    bool log_file = true;       // append "-l <sysroot>/logs/<name>.N.log"
    uint64_t nofile = 0;        // soft RLIMIT_NOFILE of the child (0: inherited)
    std::vector<std::string> env;   // extra "NAME=value" entries (they replace inherited ones)
    std::string stdin_path;         // its standard input (empty: /dev/null)
};

class Daemon {
public:
    Daemon(std::string name, pid_t pid, std::string log_path, std::string out_path);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    bool running();
    // Its exit: the exit status, 128 + the signal, or -1 when it did not end
    // within `limit`.
    int wait_exit(std::chrono::milliseconds limit = 30s);
    void signal(int signo);
    // SIGTERM, then wait_exit.
    int stop();
    // Until a connection to 127.0.0.1:port succeeds; false when the daemon
    // ended first or the bound passed.
    bool wait_listening(uint16_t port);
    // The port of its "listening on ...:PORT" log line, once there; 0 when
    // the daemon ended first.
    uint16_t wait_listen_port();
    // Until `text` appears in its log or output; false when it ended without.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 30s);
    // Log file (plain or gzip) and output, as text.
    std::string log() const;
    const std::string& log_path() const { return log_path_; }

private:
    void reap(int status);

    std::string name_;
    pid_t pid_;
    std::string log_path_;
    std::string out_path_;
    int status_ = -1;
    bool ended_ = false;
};

class Sysroot {
public:
    explicit Sysroot(const SysrootOptions& opts = {});
    ~Sysroot();
    Sysroot(const Sysroot&) = delete;
    Sysroot& operator=(const Sysroot&) = delete;

    const std::string& root() const { return root_; }
    // `abs` (starting with '/') inside the sysroot.
    std::string path(const std::string& abs) const { return root_ + abs; }
    std::string cluster_root() const { return path("/var/lib/quarn"); }
    std::string keys_dir() const { return cluster_root(); }
    const std::string& cluster() const { return opts_.cluster; }
    const uint8_t* cluster_id() const { return cluster_id_; }
    uint64_t host_id() const { return opts_.host_id; }

    void write(const std::string& file, const std::string& text) const;
    std::string read(const std::string& file) const;
    // "<cluster root>/services/%016llx" with its control folder, and
    // control/id unless `write_id` is false.
    std::string service_dir(uint64_t id, bool write_id = true) const;
    // Make the digest key of `password` in `dir` through the library of this
    // process (which then holds that key for its own connections). true on
    // success.
    bool make_keys(const std::string& password, const std::string& dir);

    // Start a program of the build tree (`rel`) with `args`.
    Daemon& start(const std::string& rel, std::vector<std::string> args, const StartOptions& so = {});

private:
    SysrootOptions opts_;
    std::string root_;
    uint8_t cluster_id_[16] = {};
    std::vector<std::unique_ptr<Daemon>> daemons_;
    int started_ = 0;
};

}  // namespace quarn_test
