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
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>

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

}  // namespace
