// Name and object servers restarted on a nearly full disk (a crash while
// the disk filled, then a supervisor's restart): each opens its storage,
// stays up through its checkpoints, serves reads and refuses writes with 5
// (no space), and takes writes again by itself once space is freed. A
// start must not take the last free space for its journals and then die
// at its first checkpoint; a start that cannot open its storage for want of
// space waits for it.
//
// Needs a small filesystem of its own (a tmpfs, mounted as root); skipped
// otherwise.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qox_quarn/stor_err.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;
using namespace std::chrono_literals;

uint64_t avail(const std::string& dir) {
    struct statvfs v {};
    return ::statvfs(dir.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
}

TEST(StorageFullDisk, ServersRestartedOnANearlyFullDiskKeepServing) {
    S3ClusterOptions o;
    o.storage_tmpfs_mib = 96;
    o.start_gateway = false;
    S3Cluster c(o);
    if (c.storage_dir().empty()) GTEST_SKIP() << "mounting a small filesystem needs root";
    const S3User u = c.add_user("full@example.com");
    c.add_bucket(u, "full", 1700000000);
    const std::string dir = "/b/full/";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(c.put_object(dir + "k" + std::to_string(i), std::string(3000, char('a' + i)), "", dir.size()), 0u);
    const size_t listed = c.list_names(dir).size();
    ASSERT_GE(listed, 20u);

    // The disk fills up (well into the servers' reserve of 16 MiB), and
    // both servers crash and are started again on it.
    const std::string filler = c.storage_dir() + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(1 << 20, 0x5a);
    // Until the disk stays below the mark (a start gives back the space of
    // the journals it replaces, a checkpoint that of the one it retires).
    auto fill = [&] {
        for (int i = 0; i < 20; i++) {
            while (avail(c.storage_dir()) > (6u << 20))
                if (::write(fd, chunk.data(), chunk.size()) <= 0) break;
            std::this_thread::sleep_for(500ms);
            if (avail(c.storage_dir()) <= (6u << 20)) return;
        }
        ADD_FAILURE() << "the disk does not stay full";
    };
    fill();
    c.restart_server(S3Cluster::kNsId);
    c.restart_server(S3Cluster::kOsId);
    const pid_t ns_pid = c.ns().pid(), os_pid = c.os().pid();
    fill();

    // Several checkpoint periods (10 s divided by 20) and space samples.
    for (int round = 0; round < 4; round++) {
        std::this_thread::sleep_for(1s);
        uint32_t err = 1;
        EXPECT_EQ(c.list_names(dir, &err).size(), listed) << "round " << round;
        EXPECT_EQ(err, 0u);
        EXPECT_EQ(c.put_object(dir + "new", "refused", "", dir.size()), QOX_ERR_NO_SPACE) << "round " << round;
        EXPECT_EQ(c.put_name(dir + "name", "refused", dir.size()), QOX_ERR_NO_SPACE) << "round " << round;
    }
    ASSERT_TRUE(c.ns().running()) << c.ns().log();
    ASSERT_TRUE(c.os().running()) << c.os().log();
    EXPECT_TRUE(c.ns().wait_log("refusing writes", 1s)) << c.ns().log();

    // Space freed: writes go on, by the same processes.
    ::close(fd);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return c.put_object(dir + "new", "taken", "", dir.size()) == 0; }, 30s));
    EXPECT_EQ(c.put_name(dir + "name", "taken", dir.size()), 0u);
    EXPECT_EQ(c.list_names(dir).size(), listed + 2);
    EXPECT_TRUE(c.ns().running() && c.ns().pid() == ns_pid);
    EXPECT_TRUE(c.os().running() && c.os().pid() == os_pid);
}

// A crash while the disk was full can leave a server whose start needs
// space the disk no longer has: here the journal it was recreating is
// empty (an interrupted recreate), so a start cannot reserve it. Started on
// that full disk, each server waits for space (logged) instead of ending,
// which its agent would count as a hard failure; once space is freed the
// same process opens its storage and serves, with everything stored before.
TEST(StorageFullDisk, ServersStartedOnAFullDiskWaitForSpaceThenServe) {
    S3ClusterOptions o;
    o.storage_tmpfs_mib = 96;
    o.start_gateway = false;
    S3Cluster c(o);
    if (c.storage_dir().empty()) GTEST_SKIP() << "mounting a small filesystem needs root";
    const S3User u = c.add_user("wait@example.com");
    c.add_bucket(u, "wait", 1700000000);
    const std::string dir = "/b/wait/";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(c.put_object(dir + "k" + std::to_string(i), std::string(3000, char('a' + i)), "", dir.size()), 0u);
    const size_t listed = c.list_names(dir).size();
    ASSERT_GE(listed, 20u);
    // Past a checkpoint period (10 s divided by 20): none is in flight
    // when the servers end.
    std::this_thread::sleep_for(2s);
    const std::pair<uint64_t, const char*> servers[] = {{S3Cluster::kNsId, "ns"}, {S3Cluster::kOsId, "os"}};
    for (auto [id, name] : servers) {
        Daemon& d = id == S3Cluster::kNsId ? c.ns() : c.os();
        d.signal(SIGKILL);
        ASSERT_NE(d.wait_exit(), -1);
        // The journal behind the head, emptied as a crash inside its
        // recreate leaves it.
        const std::string base = c.sys().service_dir(id, false) + "/journal/" + name;
        const std::string ctl = c.sys().read(base + ".j");
        ASSERT_GE(ctl.size(), 16u) << base;
        const uint32_t head = uint8_t(ctl[12]);
        ASSERT_LE(head, 1u);
        ASSERT_EQ(::truncate((base + ".j" + std::to_string(1 - head)).c_str(), 0), 0) << base;
    }
    // The disk full to the last byte.
    const std::string filler = c.storage_dir() + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t n : {size_t(1) << 20, size_t(4096), size_t(1)}) {
        const std::vector<char> chunk(n, 0x5a);
        while (::write(fd, chunk.data(), n) > 0) {
        }
    }
    ::close(fd);
    ASSERT_EQ(avail(c.storage_dir()), 0u);

    Daemon& ns = c.restart_server(S3Cluster::kNsId, false);
    Daemon& os = c.restart_server(S3Cluster::kOsId, false);
    EXPECT_TRUE(ns.wait_log("waiting for space")) << ns.log();
    EXPECT_TRUE(os.wait_log("waiting for space")) << os.log();
    // Several tries later (every 30 s divided by 20) they still wait.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(ns.running()) << ns.log();
    ASSERT_TRUE(os.running()) << os.log();
    const pid_t ns_pid = ns.pid(), os_pid = os.pid();

    // Space freed: the same processes open their storage and serve.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(ns.wait_listening(c.server_port(S3Cluster::kNsId))) << ns.log();
    EXPECT_TRUE(os.wait_listening(c.server_port(S3Cluster::kOsId))) << os.log();
    EXPECT_TRUE(ns.wait_log("opened after waiting")) << ns.log();
    EXPECT_TRUE(eventually([&] { return c.list_names(dir).size() == listed; }, 30s));
    EXPECT_TRUE(eventually([&] { return c.put_object(dir + "new", "taken", "", dir.size()) == 0; }, 30s));
    EXPECT_EQ(c.put_name(dir + "name", "taken", dir.size()), 0u);
    EXPECT_EQ(c.list_names(dir).size(), listed + 2);
    EXPECT_TRUE(c.ns().running() && c.ns().pid() == ns_pid);
    EXPECT_TRUE(c.os().running() && c.os().pid() == os_pid);
}

}  // namespace
