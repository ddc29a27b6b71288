// Host id file, cluster ids, users and groups.
#include "qox/hostinfo.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qox/paths.h"

namespace fs = std::filesystem;

namespace {

// Checks how the host id file is parsed, that cluster ids differ, and how group and user names are
// resolved and root is given up. The fixture builds a scratch system root and points QUARN_SYSROOT
// at it, so a test writes the id file with write_id() and loads it with qox_load_host_info without
// touching the machine's own file. The other tests need no files, and the real change of user runs
// in a forked child because it cannot be undone.
class HostInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qox-hostinfo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // write_id() creates only the file, so its folder has to exist beforehand.
        fs::create_directories(root_ / "etc/dovranix");
        setenv("QUARN_SYSROOT", root_.c_str(), 1);
        // Has to follow setenv, so that the paths are worked out again from the new value.
        // TearDown does the same after removing the variable.
        qox_paths_reset_for_test();
    }
    void TearDown() override {
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
        fs::remove_all(root_);
    }
    fs::path id_file() const { return root_ / "etc/dovranix/host_id"; }
    // Truncating lets a short text replace a longer one from the case before, and binary mode
    // keeps every byte, such as the zero in "1a\0".
    void write_id(const std::string& s) {
        std::ofstream f(id_file(), std::ios::binary | std::ios::trunc);
        f << s;
    }
    fs::path root_;
};

TEST_F(HostInfoTest, HostIdFileContents) {
    // The accepted form is one hexadecimal number, with or without 0x, in either case, with blanks
    // around it. Leading zeros do not count towards the 64-bit limit. A value of zero, a sign,
    // inner blanks and a zero byte are refused.
    static const struct {
        std::string text;
        int err;
        uint64_t id;
    } kCases[] = {
        {"1a2b\n", 0, 0x1a2b},
        {"  DEADbeef \t\n\n", 0, 0xdeadbeef},
        {"0x10", 0, 0x10},
        {"ffffffffffffffff", 0, ~0ull},
        {"00000000000000000001\n", 0, 1},
        {"", -EINVAL, 0},
        {"\n  \n", -EINVAL, 0},
        {"0\n", -EINVAL, 0},
        {"0x", -EINVAL, 0},
        {"000", -EINVAL, 0},
        {"xyz", -EINVAL, 0},
        {"12g", -EINVAL, 0},
        {"12 34", -EINVAL, 0},
        {"-1", -EINVAL, 0},
        {"+5", -EINVAL, 0},
        {"10000000000000000", -EINVAL, 0},   // 65 bits
        {std::string("1a\0", 3), -EINVAL, 0},
        {std::string(4096, '1'), -EINVAL, 0},
    };
    for (const auto& c : kCases) {
        write_id(c.text);
        qox_host_info info;
        // The fill makes loaded neither 0 nor 1, so the checks below pass only if the function
        // sets it, on failure too.
        memset(&info, 0x5a, sizeof(info));
        EXPECT_EQ(qox_load_host_info(&info, 0), c.err) << "'" << c.text.substr(0, 40) << "'";
        if (c.err == 0) {
            EXPECT_EQ(info.host_id, c.id) << c.text;
            EXPECT_EQ(info.loaded, 1);
            EXPECT_GT(strnlen(info.hostname, sizeof(info.hostname)), 0u);
            // A length equal to the buffer size would mean that the terminator is missing.
            EXPECT_LT(strnlen(info.hostname, sizeof(info.hostname)), sizeof(info.hostname));
        } else {
            EXPECT_EQ(info.loaded, 0) << c.text;
        }
    }
}

TEST_F(HostInfoTest, MissingOrUnreadableFileIsAnError) {
    qox_host_info info{};
    EXPECT_EQ(qox_load_host_info(&info, 0), -ENOENT);
    EXPECT_EQ(info.loaded, 0);
    // A folder in place of the file cannot be read even by root, unlike a file without
    // permissions. Only the sign of the error is checked.
    fs::create_directory(id_file());
    EXPECT_LT(qox_load_host_info(&info, 0), 0);
    EXPECT_EQ(info.loaded, 0);
}

TEST(ClusterId, RandomAndDistinct) {
    uint8_t a[16], b[16];
    ASSERT_EQ(qox_generate_cluster_id(a), 0);
    ASSERT_EQ(qox_generate_cluster_id(b), 0);
    EXPECT_NE(memcmp(a, b, 16), 0);
}

TEST(Users, UnknownNamesFailCleanly) {
    // A marker value: the failed lookups must leave it unchanged.
    gid_t gid = 12345;
    EXPECT_EQ(get_group("qox-no-such-group", &gid), -ENOENT);
    EXPECT_EQ(get_group("", &gid), -ENOENT);
    EXPECT_EQ(gid, 12345u);
    ASSERT_EQ(get_group("root", &gid), 0);
    EXPECT_EQ(gid, 0u);

    uid_t uid = getuid();
    // As root an unknown user is an error; otherwise there is nothing to
    // switch and the call succeeds. Either way we are who we were.
    EXPECT_EQ(set_user_if_root("qox-no-such-user"), is_root() ? -ENOENT : 0);
    EXPECT_EQ(getuid(), uid);
    EXPECT_EQ(geteuid(), uid);
}

// The real switch, in a child so that this process keeps its identity.
TEST(Users, SwitchDropsRootForGood) {
    if (!is_root()) GTEST_SKIP() << "needs root";
    passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    // Copied out because getpwnam returns shared storage that a later lookup may overwrite.
    uid_t want_uid = pw->pw_uid;
    gid_t want_gid = pw->pw_gid;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit, so it does not run the rest of the test program. Each
        // check has its own code: 3, for example, means a wrong group id.
        if (set_user_if_root("nobody") != 0) _exit(1);
        if (getuid() != want_uid || geteuid() != want_uid) _exit(2);
        if (getgid() != want_gid || getegid() != want_gid) _exit(3);
        gid_t groups[64];
        int n = getgroups(64, groups);
        for (int i = 0; i < n; i++)
            if (groups[i] == 0) _exit(4);   // root's supplementary group kept
        // Both calls must fail. If the saved user id were still 0, seteuid(0) would succeed and
        // root could be taken back.
        if (setuid(0) == 0 || seteuid(0) == 0) _exit(5);
        if (is_root()) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
