// quarn-ctl as a real program: usage and exit statuses, the password prompt
// on a pseudo-terminal, a peer that never answers, and the administrator's
// road against a real configuration service in a private sysroot.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl_run.h"
#include "qox/fs.h"
#include "qox_auth.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"
#include "quarn_test/test_daemon.h"
#include "quarn_ctl/password.h"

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

class Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        // The users of an installation write here (create works as quarn).
        ASSERT_EQ(chmod(sys_.root().c_str(), 0755), 0);
        fs::remove(sys_.cluster_root() + "/name");   // this host belongs to no cluster yet
        logs_ = sys_.path("/logs");
        port_ = free_port();
        name_ = "127.0.0.1:" + std::to_string(port_);
    }

    CtlRun ctl(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions o;
        o.input = input;
        return run_ctl(logs_, args, o);
    }

    Sysroot sys_{no_keys()};
    std::string logs_;
    uint16_t port_ = 0;
    std::string name_;
};

TEST_F(Ctl, UsageAndOptionErrorsExitWith255) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* in_err;
    } rows[] = {
        {{}, 255, "Object storage control tool.\nUsage quarn-ctl [command [command options...]\nCommands:\n"},
        {{"frobnicate"}, 255, "Unknown command 'frobnicate' given.\n\nObject storage control tool."},
        {{"help"}, 0, "  help [command]                        Print usage for specified command.\n"},
        {{"help", "get-config"}, 0,
         "Command usage:\n  get-config   [options]                Print object storage configuration.\n\nget-config "
         "options:\n -n,--name NAME "},
        {{"help", "rm-s3gw"}, 0, "rm-s3gw options:\n -i,--id  ID              Service ID to remove.\n -v,--verbose "},
        {{"help", "nosuch"}, 255, "Unknown command 'nosuch'\nObject storage control tool."},
        {{"create", "-Z"}, 255, "Unknown option 'Z'"},
        {{"create", "-n", "x"}, 255, "At least one '-c,--cluster' option must be specified"},
        {{"create", "-c", "dovranix://c1/x 1 1"}, 255, "Object storage  name (-n) not specified"},
        {{"create", "-n", "x", "-c", "dovranix://c1/x 1"}, 255, "Wrong argument 'dovranix://c1/x 1' for '-c' option"},
        {{"create", "-n", "a/b", "-c", "dovranix://c1/x 1 1"}, 255, "Invalid object storage name 'a/b'"},
        {{"init-storage", "-n", "x", "-s", "/y", "-c", "z"}, 255, "Unknown option 'c'"},
        {{"init-storage", "-s", "/y"}, 255, "The hostname of configuration server (-n) must be specified."},
        {{"add-host"}, 255, "must be sepcified for hosts without access to shared storage."},
        {{"rm-host", "-I", "12zz"}, 255, "Invalid argument '12zz' for option -I,--host-id"},
        {{"rm-host", "-I", "12"}, 255, "The hostname of configuration server (-n) must be specified"},
        {{"get-config"}, 255, "The hostname of configuration server (-n) must be specified."},
        {{"add-s3gw", "-n", "x"}, 255, "Address to listen (-a) must be specified"},
        {{"add-s3gw", "-n", "x", "-a", "300.1.1.1:80"}, 255, "Can't parse address '300.1.1.1:80'"},
        {{"rm-s3gw", "-n", "x"}, 255, "Unknown option 'n'"},
        {{"rm-s3gw", "-i", "xyz"}, 255, "Wrong format for argument of (-i)"},
        {{"rm-s3gw"}, 255, "Service ID to delete (-i) must be specified."},
        {{"agent-status"}, 255, "The hostname of configuration server (-n) must be specified."},
        {{"agent-status", "-n", "x"}, 255, "Can't read the local agent's address"},
        {{"agent-status", "-n", "x", "-t", "ns"}, 255, "Unknown option 't'"},
        {{"perf", "-n", "x", "-H", "h"}, 255, "Missing -i SVCID or -t SVCTYPE options"},
        {{"perf", "-n", "x", "-H", "h", "-i", "1", "-t", "os"}, 255, "-i SVCID and -t SVCTYPE options can not be mixed"},
        {{"perf", "-t", "xx"}, 255, "Wrong argument of (-t): not between {s3gw|ns|os}"},
        {{"perf", "-t", "os", "-H", "h"}, 255, "The hostname of configuration server (-n) must be specified."},
        {{"stat", "-a", "2m"}, 255, "Wrong argument of (-a): not between {5s|1m|5m|15m}"},
        {{"stat", "-r"}, 255, "Unknown option 'r'"},
        {{"stat"}, 255, "The hostname of configuration server (-n) must be specified."},
    };
    for (const auto& r : rows) {
        CtlRun run = ctl(r.args);
        std::string what = r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
        EXPECT_EQ(run.status, r.status) << what << "\n" << run.err;
        EXPECT_NE(run.err.find(r.in_err), std::string::npos) << what << "\n" << run.err;
    }
    // A bad option: the message, an empty line, the options text, an empty line.
    CtlRun bad = ctl({"rm-s3gw", "-q"});
    EXPECT_NE(bad.err.find("Unknown option 'q'\n\nrm-s3gw options:\n -i,--id  ID"), std::string::npos) << bad.err;
    // The name is asked before the agent's address file is read: a file
    // there does not make up for a missing -n.
    sys_.write(sys_.path("/var/run/quarn/.listen_addr"), "127.0.0.1:1");
    bad = ctl({"agent-status"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_NE(bad.err.find("The hostname of configuration server (-n) must be specified."), std::string::npos) << bad.err;
}

TEST_F(Ctl, OnlyRootChangesTheConfiguration) {
    RunOptions o;
    o.user = "nobody";
    for (std::vector<std::string> args : {std::vector<std::string>{"create", "-n", "x", "-c", "dovranix://c/x 1 1"},
                                          {"add-host", "-n", "127.0.0.1:1"},
                                          {"init-storage", "-n", "127.0.0.1:1", "-s", "/x"}}) {
        CtlRun r = run_ctl(logs_, args, o);
        EXPECT_EQ(r.status, 255) << args[0] << r.err;
        EXPECT_NE(r.err.find("Only root can do that"), std::string::npos) << r.err;
    }
}

TEST_F(Ctl, WithoutAHostIdNothingIsRegistered) {
    fs::remove(sys_.path("/etc/dovranix/host_id"));
    for (std::vector<std::string> args : {std::vector<std::string>{"add-host", "-P", "-n", name_, "-H", "127.0.0.1"},
                                          {"add-s3gw", "-P", "-n", name_, "-a", "127.0.0.1:9000"}}) {
        CtlRun r = ctl(args, "pw\n");
        EXPECT_EQ(r.status, 255) << args[0] << r.err;
        EXPECT_NE(r.err.find("Can't load host info"), std::string::npos) << r.err;
    }
}

TEST_F(Ctl, WhatCreateReportsDoneSurvivesAPowerCut) {
    // The whole of /var/lib/quarn runs on the power-cut simulator; after the
    // command ends, only what it made durable is put back.
    std::string lib = sys_.path("/var/lib/quarn");
    std::string shadow = sys_.path("/shadow");
    // create writes part of its files as quarn, and the simulator mirrors
    // each file as the user that writes it.
    fs::create_directories(shadow + "/images");
    fs::permissions(shadow, fs::perms::all);
    fs::permissions(shadow + "/images", fs::perms::all);
    RunOptions o;
    o.input = "a long cluster password\n";
    o.env = {"QUARN_POWERCUT_SHADOW=" + shadow, "QUARN_POWERCUT_ROOT=" + lib};
    CtlRun r = run_ctl(logs_, {"create", "-P", "-n", name_, "-c", "dovranix://c1/cluster1 1 1"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(qox_powercut_restore(lib.c_str(), shadow.c_str()), 0);
    std::string root = lib + "/configuration";
    EXPECT_EQ(sys_.read(lib + "/root.cfg"), root);
    EXPECT_EQ(sys_.read(root + "/name"), name_);
    EXPECT_EQ(sys_.read(root + "/.id").size(), 32u);
    EXPECT_EQ(sys_.read(root + "/services.cfg"), std::string("1\0", 2));
    EXPECT_EQ(sys_.read(root + "/hosts.cfg"), std::string("1\0", 2));
    EXPECT_TRUE(fs::exists(root + "/hosts.cfg.1"));
    EXPECT_EQ(sys_.read(root + "/services.cfg.1"),
              "0800000000000000|0000000000000000_00000000ffffffff|dovranix://c1/cluster1/services/0800000000000000#\n"
              "1000000000000001|0000000000000000_00000000ffffffff|dovranix://c1/cluster1/services/1000000000000001#\n");
    EXPECT_EQ(sys_.read(root + "/id_gen").size(), 8u);
    EXPECT_EQ(sys_.read(root + "/auth_digest.key").size(), 48u);
    EXPECT_TRUE(fs::is_directory(root + "/services/ffffffffffffffff/control"));
}

// quarn-ctl on a pseudo-terminal: its output is read as it comes, text is
// typed into it.
class Pty {
public:
    explicit Pty(const std::vector<std::string>& args) {
        std::string prog = binary("ctl/quarn-ctl");
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>(prog.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Pty() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status(pid_);
        }
        if (master_ >= 0) close(master_);
    }
    // Until `text` has appeared in the output (after what earlier waits saw).
    bool wait_for(const std::string& text) {
        return eventually([&] {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[512];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) seen_.append(buf, static_cast<size_t>(n));
            }
            size_t at = seen_.find(text, from_);
            if (at == std::string::npos) return false;
            from_ = at + text.size();
            return true;
        });
    }
    void type(const std::string& text) { EXPECT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }
    bool echo_off() {
        termios t{};
        return tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO) && (t.c_lflag & ECHONL);
    }
    bool echo_on() {
        termios t{};
        return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO);
    }
    int finish() {
        int st = wait_status(pid_);
        pid_ = -1;
        // What is left of the output.
        char buf[4096];
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) break;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return st;
    }
    pid_t pid() const { return pid_; }
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
    size_t from_ = 0;
};

TEST_F(Ctl, CreateAsksTwiceWithoutEchoAndRefusesDifferentEntries) {
    Pty t({"create", "-n", name_, "-c", "dovranix://c1/cluster1 1 1"});
    ASSERT_TRUE(t.wait_for("Please enter password for new object storage: ")) << t.seen();
    ASSERT_TRUE(eventually([&] { return t.echo_off(); }));
    t.type("first password\n");
    ASSERT_TRUE(t.wait_for("Verify password:")) << t.seen();
    t.type("second password\n");
    int st = t.finish();
    EXPECT_NE(st, 0);
    EXPECT_NE(t.seen().find("Entered different passwords."), std::string::npos) << t.seen();
    EXPECT_NE(t.seen().find("Can't create configuration service."), std::string::npos) << t.seen();
    EXPECT_EQ(t.seen().find("first password"), std::string::npos);   // never echoed
    EXPECT_FALSE(fs::exists(sys_.path("/var/lib/quarn/configuration/auth_digest.key")));
}

// A TCP listener that takes connections and never says a word.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPeer() {
        for (int c : conns_) close(c);
        close(fd_);
    }
    // Wait for a connection and keep it open; false when none came.
    bool accept_one() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return false;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
        return c >= 0;
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> conns_;
};

TEST_F(Ctl, APeerThatNeverAnswersEndsWith13AndSigintWith1) {
    SilentPeer peer;
    std::string name = "127.0.0.1:" + std::to_string(peer.port());
    RunOptions o;
    o.env = {"QUARN_TIME_DIVISOR=100"};   // the 30 s command time-out becomes 300 ms
    CtlRun r = run_ctl(logs_, {"get-config", "-n", name}, o);
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_NE(r.err.find("Timeout expired"), std::string::npos) << r.err;

    SilentPeer peer2;   // (the first run's connections still wait in the first one's backlog)
    std::string base = next_base(logs_);
    pid_t pid = spawn_ctl(base, {"get-config", "-n", "127.0.0.1:" + std::to_string(peer2.port())}, {});
    ASSERT_TRUE(peer2.accept_one());   // it is connected and waits
    kill(pid, SIGINT);
    CtlRun s = finish(base, pid);
    EXPECT_EQ(s.status, 1) << s.err;
}

// A digest peer without the configuration service: the test daemon, on a
// cluster named as the tool names its peer, with the key that the typed
// password gives.
uint16_t g_daemon_port = 0;

quarn_test::SysrootOptions daemon_opts() {
    g_daemon_port = free_port();
    quarn_test::SysrootOptions o;
    o.cluster = "127.0.0.1:" + std::to_string(g_daemon_port);
    uint8_t material[32];
    EXPECT_EQ(quarn_passw_derive(kPassword, strlen(kPassword), o.cluster.c_str(), material), 0);
    o.password.assign(reinterpret_cast<const char*>(material), sizeof material);
    return o;
}

class CtlPeer : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = g_daemon_port;
        name_ = sys_.cluster();
        logs_ = sys_.path("/logs");
        std::string dir = sys_.service_dir(kTestId);
        sys_.write(dir + "/control/listen_addr", name_ + "\n");
        char id[20];
        snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(kTestId));
        Daemon& d = sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", id});
        ASSERT_TRUE(d.wait_listening(port_)) << d.log();
    }
    static constexpr uint64_t kTestId = 0x0800000000000011ull;

    Sysroot sys_{daemon_opts()};
    uint16_t port_ = 0;
    std::string name_;
    std::string logs_;
};

TEST_F(CtlPeer, ATypedPasswordAuthenticatesAndAWrongOneEndsWith3) {
    RunOptions o;
    o.input = "wrong password\n";
    CtlRun r = run_ctl(logs_, {"init-storage", "-P", "-n", name_, "-s", "/nonexistent"}, o);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("Connection aborted with error"), std::string::npos) << r.err;
    // The right password passes the handshake; the test daemon then refuses
    // the list request itself, and that code ends the command.
    o.input = std::string(kPassword) + "\r\n";
    r = run_ctl(logs_, {"init-storage", "-P", "-n", name_, "-s", "/nonexistent"}, o);
    EXPECT_NE(r.status, 3) << r.err;
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Can't get service's configuration  - "), std::string::npos) << r.err;
    // An empty password ends with 3 as well.
    o.input = "\n";
    r = run_ctl(logs_, {"init-storage", "-P", "-n", name_, "-s", "/nonexistent"}, o);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("Entered empty password."), std::string::npos) << r.err;
}

TEST_F(CtlPeer, ThePromptTurnsEchoOffAndSigintTurnsItBackOn) {
    Pty t({"init-storage", "-n", name_, "-s", "/nonexistent"});
    ASSERT_TRUE(t.wait_for("Please enter password for '" + name_ + "': ")) << t.seen();
    // The prompt is written just before echo goes off.
    ASSERT_TRUE(eventually([&] { return t.echo_off(); })) << t.seen();
    kill(t.pid(), SIGINT);
    EXPECT_EQ(t.finish(), 1);
    EXPECT_TRUE(t.echo_on());
}

// bind talks to the local agent named in the address file; an address
// without a port means the agent's RPC port, 2531. While the agent has not
// loaded its bonding file yet it answers 9, and bind asks again 1500 ms
// later; any other code ends the command with that code.
TEST(CtlBind, AsksTheLocalAgentAgainWhileItIsNotReady) {
    Sysroot sys;
    StandInAgent agent(sys, "digest", "127.0.23.1", 2531, false);
    ASSERT_EQ(slurp(sys.path("/var/run/quarn/.listen_addr")), "127.0.23.1");
    agent.script_bonding({QOX_ERR_NOT_READY, QOX_ERR_NOT_READY});
    CtlRun r = run_ctl(sys.path("/logs"), {"bind", "-H", "5eed", "-S", "800000000000001", "-S", "2a"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = agent.bonding_requests();
    ASSERT_EQ(reqs.size(), 3u) << r.err;
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].op, 1u);
        EXPECT_EQ(reqs[i].host, 0x5eedu);
        EXPECT_EQ(reqs[i].ids, (std::vector<uint64_t>{0x800000000000001ull, 0x2a}));
        // Never sooner than the retry period (the timer counts whole ms).
        if (i) {
            EXPECT_GE(reqs[i].at_ms - reqs[i - 1].at_ms, 1490u);
        }
    }

    agent.script_bonding({QOX_ERR_NOT_FOUND});
    r = run_ctl(sys.path("/logs"), {"bind", "-H", "5eed", "-B", "1"});
    EXPECT_EQ(r.status, QOX_ERR_NOT_FOUND) << r.err;
    r = run_ctl(sys.path("/logs"), {"bind", "-H", "5eed", "-B", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    reqs = agent.bonding_requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[3].op, 2u);
    EXPECT_EQ(reqs[4].op, 3u);
    EXPECT_TRUE(reqs[3].ids.empty() && reqs[4].ids.empty());
}

}  // namespace
