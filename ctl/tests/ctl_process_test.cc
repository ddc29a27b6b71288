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

struct FileInfo {
    mode_t mode = 0;
    std::string user, group;
};

FileInfo info(const std::string& path) {
    struct stat st;
    FileInfo fi;
    if (lstat(path.c_str(), &st) != 0) return fi;
    fi.mode = st.st_mode & 07777;
    struct passwd* pw = getpwuid(st.st_uid);
    struct group* gr = getgrgid(st.st_gid);
    fi.user = pw ? pw->pw_name : std::to_string(st.st_uid);
    fi.group = gr ? gr->gr_name : std::to_string(st.st_gid);
    return fi;
}

std::string owner(const std::string& path) {
    FileInfo fi = info(path);
    char m[8];
    snprintf(m, sizeof m, "%04o", fi.mode);
    return std::string(m) + " " + fi.user + ":" + fi.group;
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
        {{"help", "nosuch"}, 255, "Unknown command 'nosuch'\nObject storage control tool."},
        {{"create", "-Z"}, 255, "Unknown option 'Z'"},
        {{"create", "-n", "x"}, 255, "At least one '-c,--cluster' option must be specified"},
        {{"create", "-c", "dovranix://c1/x 1 1"}, 255, "Object storage  name (-n) not specified"},
        {{"create", "-n", "x", "-c", "dovranix://c1/x 1"}, 255, "Wrong argument 'dovranix://c1/x 1' for '-c' option"},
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

TEST_F(Ctl, ThePromptTurnsEchoOffAndSigintTurnsItBackOn) {
    ASSERT_NO_FATAL_FAILURE(create_and_start());
    int master = -1;
    std::string prog = binary("ctl/quarn-ctl");
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(prog.c_str(), prog.c_str(), "init-storage", "-n", name_.c_str(), "-s", "/nonexistent", nullptr);
        _exit(127);
    }
    std::string seen;
    bool prompted = eventually([&] {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("Please enter password for '" + name_ + "': ") != std::string::npos;
    });
    ASSERT_TRUE(prompted) << seen;
    termios t{};
    // The prompt is written just before echo goes off.
    ASSERT_TRUE(eventually([&] { return tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO); })) << seen;
    EXPECT_TRUE(t.c_lflag & ECHONL);
    kill(pid, SIGINT);
    EXPECT_EQ(wait_status(pid), 1);
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    close(master);
}

TEST_F(Ctl, AdministratorRoad) {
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
    CtlRun r = ctl({"init-storage", "-P", "-n", name_, "-s", mnt}, pw);
    ASSERT_EQ(r.status, 0) << r.err;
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
    r = ctl({"add-host", "-P", "-r", croot, "-H", "127.0.0.1"}, pw);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string host = sys_.cluster_root();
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
    EXPECT_NE(r.out.find("HOST_ID          HOSTNAME      URI\n5eed0001 127.0.0.1:2530  dovranix://c1/cluster1\n\n"),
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
