// Two name servers and two object servers of one host share a small disk
// (the cluster of ./run.sh with its real agent, four gateways behind
// nginx): boto3 clients PUT objects through nginx in waves of many large
// objects until each one is refused, and half of what is stored is deleted
// after each wave. Every PUT is stored (200) or refused (507), client
// writes never reach into the servers' reserve, no server ends (the same
// processes; no failure in the agent's log), and every acknowledged object
// reads back with its MD5. The driver is tests/e2e/space_fills.py (its
// manual run makes the full set of fills). Skipped while the S3 road of
// this build is incomplete, and when not root.
#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include "run_sh_cluster.h"

namespace {

using namespace run_sh;

class RunShSpace : public RunShCluster {
protected:
    void SetUp() override {
        RunShCluster::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* prog : {"/s3gw/quarns3", "/s3admin/quarn-s3-admin"})
            if (access((build_dir() + prog).c_str(), X_OK) != 0) GTEST_SKIP() << "the S3 road is not complete in this build";
        gw_count_ = 4;
        gw_port_ = free_ports(4);
        os_count_ = 2;
        // The shared storage folder of the host (scripts/cluster.sh).
        mnt_ = dir_ + "/mnt/quarn";
        fs::create_directories(mnt_);
        ASSERT_EQ(::mount("quarn-space", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=192m"), 0) << strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            cluster("stop");
            if (HasFailure()) std::cerr << shell("df -k " + quote(mnt_)).out;
            EXPECT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0) << strerror(errno);
        }
        RunShCluster::TearDown();
    }

    // The name and object servers: pid -> program.
    std::map<pid_t, std::string> servers() const {
        std::map<pid_t, std::string> out;
        for (const char* prog : {"quarnns", "quarnos"}) {
            const std::string want = path(std::string("/usr/bin/") + prog);
            for (const auto& e : fs::directory_iterator("/proc")) {
                const pid_t pid = atoi(e.path().filename().c_str());
                std::error_code ec;
                if (pid > 0 && fs::read_symlink(e.path() / "exe", ec).string() == want && !ec) out[pid] = prog;
            }
        }
        return out;
    }
    std::string agent_failures() {
        return shell("zcat -f " + quote(path("/var/log/quarn/quarn-agent.log.gz")) + " | grep -F 'failed ('").out;
    }

    std::string mnt_;
    bool mounted_ = false;
};

TEST_F(RunShSpace, ServersSharingASmallDiskStayUpAndClientWritesLeaveTheReserve) {
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!s3_ready()) GTEST_SKIP() << "the S3 road is not complete in this build:\n" << r.out;
    const auto before = servers();
    ASSERT_EQ(before.size(), 4u);
    // Waves that fill the disk from far above the reserve with many writes
    // in flight on all four gateways; no wait for the collector between
    // them (the later waves meet a full disk). Client writes take nothing of
    // the reserve (16 MiB), and what the servers write on their own in so
    // short a run is far less than a quarter of it: free space stays above
    // 12 MiB (half the reserve is what a long run must keep).
    Result d = shell("python3 " + quote(std::string(QUARN_SOURCE_TREE) + "/tests/e2e/space_fills.py") +
                     " --folder " + quote(dir_) + " --plan 16x8,32x16,4x1 --wait-space 0 --low-mib 12");
    std::cout << d.out;
    EXPECT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(servers(), before);
    EXPECT_EQ(agent_failures(), "");
}

// A start on a disk filled to the last byte while the cluster was stopped
// (by something else than the servers): the name and object servers wait
// for space, and the start says so, naming each one with its storage
// folder and the bytes free and needed, starts the rest (nginx included)
// and ends with its own status instead of failing at a step's time-out.
// Once space is freed the same servers open and the endpoint serves reads
// and writes with no second start.
TEST_F(RunShSpace, AStartOnAFullDiskBringsTheEndpointUpAndServesOnceSpaceIsFreed) {
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!s3_ready()) GTEST_SKIP() << "the S3 road is not complete in this build:\n" << r.out;
    const std::string probe = "python3 " + quote(std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_crash_load.py") +
                              " " + quote(dir_) + " probe";
    Result p = shell(probe);
    ASSERT_EQ(p.status, 0) << p.out;
    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;

    // The disk full to the last byte.
    const std::string filler = mnt_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (size_t n : {size_t(1) << 20, size_t(4096), size_t(1)}) {
        const std::vector<char> chunk(n, 0x5a);
        while (::write(fd, chunk.data(), n) > 0) {
        }
    }
    ::close(fd);
    ASSERT_EQ(shell("df -B1 --output=avail " + quote(mnt_) + " | tail -n 1 | tr -dc 0-9").out, "0");

    r = cluster("start");
    std::cout << r.out;
    EXPECT_EQ(r.status, 3) << r.out;
    // Every name and object server is named, with its folder on the full
    // disk and the bytes: "<type> <id> waiting for space in <folder>: <free>
    // bytes free, <n> needed to open, more than <m> for writes".
    const std::string list = shell("QUARN_SYSROOT=" + quote(dir_) + " " + quote(path("/usr/bin/quarn-ctl")) +
                                   " get-config -S </dev/null | awk '$2 == \"NS\" || $2 == \"OS\" { print $2, $1 }'")
                                 .out;
    std::istringstream ids(list);
    int named = 0;
    for (std::string type, id; ids >> type >> id; named++) {
        const std::regex line(type + " " + id + " waiting for space in " + mnt_ +
                              "/[^:]+: [0-9]+ bytes free, [1-9][0-9]{3,} needed to open, more than [1-9][0-9]{3,} for writes");
        EXPECT_TRUE(std::regex_search(r.out, line)) << type << " " << id << ":\n" << r.out;
    }
    EXPECT_EQ(named, 4) << list;
    const Result st = cluster("status");
    size_t in_status = 0;
    for (size_t at = 0; (at = st.out.find(" waiting for space in " + mnt_ + "/", at)) != std::string::npos; at++)
        in_status++;
    EXPECT_EQ(in_status, 4u) << st.out;
    EXPECT_GT(live(path("/var/run/nginx.pid")), 0) << "nginx is started:\n" << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    const auto waiting = servers();
    EXPECT_EQ(waiting.size(), 4u);

    // Space freed: the waiting servers open, and the endpoint serves reads
    // and writes without another start.
    ASSERT_EQ(::unlink(filler.c_str()), 0) << strerror(errno);
    p = shell(probe);
    EXPECT_EQ(p.status, 0) << p.out;
    EXPECT_EQ(servers(), waiting);
    EXPECT_EQ(agent_failures(), "");
}

}  // namespace
