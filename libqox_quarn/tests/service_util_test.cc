// The skeleton's pieces that need no running daemon: the command line, the
// id parser, the idle-collector size, pid files and process command lines.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/service.h"

// Checks the parts of a service that work without a running daemon, from option parsing to finding
// a service's process. The option tests build an argument list, run the parser and compare the
// filled record. The pid file tests work under a temporary root named by an environment variable,
// and the cached paths must be reset after each change to it. The process tests start real shells
// whose command lines carry the options to be recognised. Some calls change state of the whole
// process, such as the log level, which the test has to put back.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Keep the result alive while reading string fields of the record. The strings sit behind a
// pointer, so moving the result does not move them.
struct ParseResult {
    int rc;
    qox_stor_service_opts o;
    std::unique_ptr<std::vector<std::string>> args;   // the record points into them
};

ParseResult parse(std::vector<std::string> args, qox_stor_opt_hook hook = nullptr) {
    ParseResult r;
    r.args = std::make_unique<std::vector<std::string>>(std::move(args));
    // Option parsing starts behind the program name, so a placeholder goes in first. This has to
    // precede collecting the pointers below, as inserting can move the strings.
    r.args->insert(r.args->begin(), "daemon");
    std::vector<char*> argv;
    for (auto& a : *r.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    r.rc = qox_stor_service_parse_opts(&r.o, static_cast<int>(r.args->size()), argv.data(),
                                       QOX_STOR_SERVICE_OPTSTRING, hook);
    return r;
}

TEST(ServiceOpts, SharedOptionsFillTheRecord) {
    // The parser changes the global log level: -d 3 followed by -v leaves it at 4. The old value
    // is restored below for the tests that follow.
    int level = qox_log_level;
    ParseResult r = parse({"-i", "0800000000000011", "-n", "-r", "/root", "-l", "/log.gz", "-L", "5x64M", "-D",
                           "-u", "nobody", "-d", "3", "-v", "-m", "256M"});
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.o.service_id, 0x0800000000000011ull);
    EXPECT_EQ(r.o.id_given, 1u);
    EXPECT_EQ(r.o.create, 1u);
    EXPECT_STREQ(r.o.env.root, "/root");
    EXPECT_EQ(r.o.no_root, 0u);
    EXPECT_STREQ(r.o.log_file, "/log.gz");
    // "5x64M" is a count and a size: 5 files of 64 << 20 = 67108864 bytes each.
    EXPECT_EQ(r.o.log_file_count, 5u);
    EXPECT_EQ(r.o.log_file_size, 64u << 20);
    EXPECT_EQ(r.o.daemonize, 1u);
    EXPECT_STREQ(r.o.user, "nobody");
    EXPECT_EQ(r.o.cache_budget, 256ull << 20);
    EXPECT_EQ(qox_log_level, 4);
    qox_log_level = level;

    // With no options, no_root is set, no id is recorded, and the log defaults to 10 files of
    // 104857600 bytes (100 MiB).
    ParseResult d = parse({});
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(d.o.no_root, 1u);
    EXPECT_EQ(d.o.id_given, 0u);
    EXPECT_EQ(d.o.log_file_count, 10u);
    EXPECT_EQ(d.o.log_file_size, 104857600u);
    // The cache budget is sized for the host; -m 0 turns it off.
    EXPECT_EQ(d.o.cache_budget, qox_stor_cache_budget_default());
    EXPECT_GE(d.o.cache_budget, 64ull << 20);
    EXPECT_LE(d.o.cache_budget, 4ull << 30);
    EXPECT_EQ(parse({"-m", "0"}).o.cache_budget, 0u);
}

TEST(ServiceOpts, RefusedCommandLines) {
    // Covers bad or trailing characters in an id, options that lack their argument, a log size
    // without a count, a count of zero in "0x1M", a unit with extra text and a negative size.
    const std::vector<std::vector<std::string>> rows = {
        {"-h"},       {"-x"},          {"-i", "zz"}, {"-i", ""}, {"-i", "12zz"}, {"-i"}, {"-L", "10"},
        {"-L", "0x1M"}, {"-m", "1MB"}, {"-m", "-1"}, {"-m"},
    };
    for (const auto& row : rows) EXPECT_EQ(parse(row).rc, -1) << row[0] << (row.size() > 1 ? " " + row[1] : "");
}

TEST(ServiceOpts, AHookTakesItsOwnLettersFirst) {
    static int seen;
    seen = 0;
    auto hook = [](qox_stor_service_opts*, int c) -> int {
        if (c == 'n') return -1;   // refused
        if (c == 'D') {
            seen++;
            return 1;              // taken
        }
        return 0;                  // the shared table's
    };
    // The hook takes -D, so daemonize stays 0 although the shared table knows that letter. It
    // passes on -i, which is parsed as usual.
    ParseResult r = parse({"-D", "-i", "1"}, hook);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(r.o.daemonize, 0u);
    EXPECT_EQ(r.o.service_id, 1u);
    // The hook's refusal fails the whole command line, even though -n alone is a valid shared
    // option.
    EXPECT_EQ(parse({"-n"}, hook).rc, -1);
}

TEST(ServiceOpts, ServiceIdsAreWholeHexNumbers) {
    struct Row {
        const char* text;
        int rc;
        uint64_t id;
    };
    // Sixteen F digits are the largest 64-bit value, and a 1 followed by sixteen zeros no longer
    // fits. The prefix, sign and leading space are forms that strtoull would accept in base 16, so
    // the parser has to be stricter than that.
    const Row rows[] = {
        {"0800000000000011", 0, 0x0800000000000011ull}, {"1", 0, 1}, {"FFFFFFFFFFFFFFFF", 0, ~uint64_t(0)},
        {"10000000000000000", -1, 0}, {"", -1, 0}, {"0x12", -1, 0}, {"-1", -1, 0}, {" 12", -1, 0}, {"12 ", -1, 0},
    };
    for (const Row& r : rows) {
        uint64_t id = 0;
        EXPECT_EQ(qox_stor_parse_service_id(r.text, &id), r.rc) << r.text;
        // The id is compared on success alone; what a failed parse leaves in it is not fixed by
        // this test.
        if (r.rc == 0) {
            EXPECT_EQ(id, r.id) << r.text;
        }
    }
}

TEST(ServiceOpts, TheIdleCollectorFollowsTheDescriptorLimit) {
    EXPECT_EQ(qox_stor_rpc_gc_conns(RLIM_INFINITY), 744u);
    // The formula of the next line gives (3 * 1024 - 96) / 4 = 744 here, and an unlimited setting
    // is treated like 1024. For 65536 it gives 49128.
    EXPECT_EQ(qox_stor_rpc_gc_conns(1024), 744u);
    EXPECT_EQ(qox_stor_rpc_gc_conns(65536), (3u * 65536 - 96) / 4);
}

class PidFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/quarn-pid-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/var/run/quarn");
        setenv("QUARN_SYSROOT", root_.c_str(), 1);
        // Must follow setenv, so that paths are worked out again from the new root. TearDown does
        // the same after removing the variable.
        qox_paths_reset_for_test();
    }
    void TearDown() override {
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
        fs::remove_all(root_);
    }
    std::string root_;
};

TEST_F(PidFiles, APidFileGivesItsNumber) {
    const uint64_t id = 0x1000000000000003ull;
    // The file name is the id as 16 hex digits.
    const std::string path = root_ + "/var/run/quarn/1000000000000003.pid";
    EXPECT_EQ(qox_stor_pid_path(id), path);
    int pid = 0;
    EXPECT_EQ(qox_stor_get_service_pid(id, &pid), -ENOENT);
    struct Row {
        std::string text;
        int rc;
        int pid;
    };
    // A trailing newline is accepted. Empty or non-numeric text gives -1 and leaves pid at 0.
    const Row rows[] = {{"4321", 0, 4321}, {"17\n", 0, 17}, {"", -1, 0}, {"abc", -1, 0}};
    for (const Row& r : rows) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before it is read back.
        std::ofstream(path, std::ios::trunc) << r.text;
        pid = 0;
        EXPECT_EQ(qox_stor_get_service_pid(id, &pid), r.rc) << r.text;
        EXPECT_EQ(pid, r.pid) << r.text;
    }
    // A link is not followed.
    fs::remove(path);
    std::ofstream(root_ + "/elsewhere") << "99";
    fs::create_symlink(root_ + "/elsewhere", path);
    // The link's target holds a valid number, so the failure can come only from the link itself.
    EXPECT_EQ(qox_stor_get_service_pid(id, &pid), -ELOOP);
}

// Tries up to 30000 times with a 1 ms sleep between tries, so it gives up after 30 seconds or
// somewhat more.
bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 30000; i++) {
        if (cond()) return true;
        usleep(1000);
    }
    return false;
}

// A process whose command line is `args`: a shell that waits on its input.
class Waiter {
public:
    // With sh -c, the word after the script becomes $0 and the rest become positional parameters.
    // The script ignores them, but they show in the process's command line, which is what the
    // tests need.
    explicit Waiter(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
        // The child must not keep the write end of its own pipe, or its read would never see the
        // end of input and the destructor would hang.
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<std::string> all = {"/bin/sh", "-c", "read x", "sh"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        in_ = fds[1];
        // posix_spawn may return before the child runs the shell: until then
        // its command line is this test's.
        std::string want = "/bin/sh";
        // Arguments in /proc cmdline end with a zero byte. Including it makes the match cover the
        // whole first argument, not just a prefix of it.
        want.push_back('\0');
        EXPECT_TRUE(wait_for([&] {
            std::ifstream f("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            return text.rfind(want, 0) == 0;
        }));
    }
    // Closing the pipe ends the shell's read, so the shell exits and waitpid can reap it; the
    // other order would wait forever. A later Waiter's child inherits the write ends of earlier
    // ones, so Waiters must go in reverse order of creation, as locals in one scope do.
    ~Waiter() {
        close(in_);
        int st;
        waitpid(pid_, &st, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
};

TEST(ServiceProcess, AProcessIsTheServiceWithExactlyItsRootAndId) {
    const uint64_t id = 0x0800000000000011ull;
    Waiter good({"-r", "/r", "-i", "0800000000000011"});
    EXPECT_EQ(qox_stor_test_service_process(good.pid(), "/r", id), 1);
    EXPECT_EQ(qox_stor_test_service_process(good.pid(), "/r", id + 1), 0);
    // The root must match in full: "/r" is a prefix of "/r2" but does not count.
    EXPECT_EQ(qox_stor_test_service_process(good.pid(), "/r2", id), 0);
    // A repeated -r is turned down even though both values are the same.
    Waiter twice({"-r", "/r", "-i", "0800000000000011", "-r", "/r"});
    EXPECT_EQ(qox_stor_test_service_process(twice.pid(), "/r", id), 0);
    // The id is compared as a number, so the missing leading zero does not matter, nor do the
    // order of the options and the extra -D.
    Waiter other_order({"-i", "800000000000011", "-D", "-r", "/r"});
    EXPECT_EQ(qox_stor_test_service_process(other_order.pid(), "/r", id), 1);
    // 0x3fffffff lies far above the largest pid Linux hands out, so no such process can exist.
    EXPECT_EQ(qox_stor_test_service_process(0x3fffffff, "/r", id), -ENOENT);
}

TEST(ServiceListen, ListeningAddressesOfAWildcardAreTheHostsAddresses) {
    qox_stor_service svc{};
    ASSERT_EQ(__qox_parse_netaddr("10.1.2.3:7000", nullptr, &svc.listen_addr_buf), 0);
    // Points into the same struct, so parsing the second address into the buffer below changes the
    // listening address without setting this again.
    svc.listen_addr = &svc.listen_addr_buf;
    qox_netaddr out[8];
    // Holds the room in the array on the way in and the number of addresses on the way out, which
    // is why it is set to 8 again before the second call.
    int n = 8;
    ASSERT_EQ(quarn_service_get_listening_addrs(&svc, out, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(qox_netaddr_cmp(&out[0], &svc.listen_addr_buf), 0);

    ASSERT_EQ(__qox_parse_netaddr("0.0.0.0:7001", nullptr, &svc.listen_addr_buf), 0);
    n = 8;
    ASSERT_EQ(quarn_service_get_listening_addrs(&svc, out, &n), 0);
    // How many addresses come back depends on the host, so the test asks for at least one. Each
    // must carry the listening port and be a real address instead of the wildcard.
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(qox_netaddr_port(&out[i]), 7001);
        EXPECT_EQ(qox_is_zero_netaddr(&out[i]), 0);
    }
}

}  // namespace
