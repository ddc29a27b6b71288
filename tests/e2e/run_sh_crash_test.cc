// kill -9 of every process of ./run.sh's cluster during a boto3 PUT load of
// mixed sizes (0 B to 64 MiB, single and multipart): started again, every
// PUT that was answered 200 reads back byte-exact, and no object reads
// partly. Skipped while the S3 road of this build is incomplete.
#include <fcntl.h>

#include <chrono>
#include <random>
#include <thread>

#include "run_sh_cluster.h"

namespace {

using namespace run_sh;
using namespace std::chrono_literals;

class RunShCrash : public RunShCluster {};

size_t acknowledged(const std::string& journal) {
    std::istringstream s(read_text(journal));
    size_t n = 0;
    for (std::string line; std::getline(s, line);)
        if (line.rfind("K ", 0) == 0) n++;
    return n;
}

TEST_F(RunShCrash, EveryAcknowledgedPutSurvivesKillNine) {
    for (const char* prog : {"/s3gw/quarns3", "/s3admin/quarn-s3-admin"})
        if (access((build_dir() + prog).c_str(), X_OK) != 0)
            GTEST_SKIP() << "the S3 road is not complete in this build: no " << prog;
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!s3_ready()) GTEST_SKIP() << "the S3 road is not complete in this build:\n" << r.out;

    const std::string driver = std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_crash_load.py";
    const std::string journal = path("/crash-journal");
    const std::string out = path("/crash-load.out");
    pid_t load = fork();
    if (load == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("python3", "python3", driver.c_str(), dir_.c_str(), "load", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(load, 0);

    // Some PUTs answered, then a moment chosen at random inside the load.
    int early = -1;   // the driver's exit status when it ended by itself
    bool loaded = eventually(
        [&] {
            int st = 0;
            if (early < 0 && waitpid(load, &st, WNOHANG) == load) early = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            return early >= 0 || acknowledged(journal) >= 40;
        },
        300s);
    if (early == kNotServed) GTEST_SKIP() << read_text(out);
    ASSERT_LT(early, 0) << "the load ended by itself:\n" << read_text(out);
    std::mt19937 rnd(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 1500));
    int killed = kill_all();
    kill(load, SIGKILL);
    waitpid(load, nullptr, 0);
    ASSERT_TRUE(loaded) << read_text(out);
    EXPECT_GE(killed, 5);   // configuration service, agent, servers, gateway, nginx
    size_t acked = acknowledged(journal);

    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    Result c = shell("python3 " + quote(driver) + " " + quote(dir_) + " check");
    EXPECT_EQ(c.status, 0) << c.out;
    std::cerr << "acknowledged before the kill: " << acked << "; " << c.out;
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
