// The free-space watch: what every watch of the host on one filesystem has
// admitted and not yet written counts against the space available at each
// admission (two servers never take the same space); a slot whose owner
// ended counts for nothing; released bytes count no more; what a server
// holds for its own writes counts too; without the shared ledger a watch
// counts its own bytes only.
//
// Needs a small filesystem of its own (a tmpfs, mounted as root); skipped
// otherwise.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "journal_test_util.h"
#include "qox/paths.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/space_watch.h"
#include "qox_quarn/stor_err.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

class SpaceWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
        ASSERT_FALSE(sys_.path.empty());
        mnt_ = sys_ / "mnt";
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(sys_ / "var/run/quarn");
        ASSERT_EQ(::mount("quarn-space", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700"), 0)
            << strerror(errno);
        mounted_ = true;
        ASSERT_EQ(setenv("QUARN_SYSROOT", sys_.path.c_str(), 1), 0);
        qox_paths_reset_for_test();
    }
    void TearDown() override {
        for (qox_stor_space* s : {&a_, &b_}) loop_.run([&] { qox_stor_space_fini(s); });
        if (mounted_) {
            EXPECT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0);
        }
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
    }

    void start(qox_stor_space* s) {
        int r = -1;
        loop_.run([&] { r = qox_stor_space_init(s, loop_.proc(), mnt_.c_str()); });
        ASSERT_EQ(r, 0);
    }
    uint32_t admit(qox_stor_space* s, uint64_t bytes) {
        uint32_t err = 0;
        loop_.run([&] { err = qox_stor_space_admit(s, bytes); });
        return err;
    }
    uint32_t whole(qox_stor_space* s, uint64_t bytes) {
        uint32_t err = 0;
        loop_.run([&] { err = qox_stor_space_admit_whole(s, bytes); });
        return err;
    }
    void release(qox_stor_space* s, uint64_t bytes) {
        loop_.run([&] { qox_stor_space_release(s, bytes); });
    }
    uint64_t pending(qox_stor_space* s) {
        uint64_t n = 0;
        loop_.run([&] { n = qox_stor_space_pending(s); });
        return n;
    }
    uint64_t avail() const {
        struct statvfs v {};
        return ::statvfs(mnt_.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
    }
    std::string ledger_path() const {
        struct stat st {};
        EXPECT_EQ(::stat(mnt_.c_str(), &st), 0);
        char name[64];
        snprintf(name, sizeof name, "/var/run/quarn/space-%llx", static_cast<unsigned long long>(st.st_dev));
        return sys_.path + name;
    }

    jt::TempDir sys_;
    std::string mnt_;
    bool mounted_ = false;
    jt::Loop loop_;
    qox_stor_space a_{}, b_{};
};

TEST_F(SpaceWatch, WatchesOfOneFilesystemNeverTakeTheSameSpace) {
    start(&a_);
    start(&b_);
    ASSERT_EQ(a_.reserve, 16 * MiB);
    const uint64_t room = avail() - a_.reserve;
    // One watch takes all but 4 MiB of the room: the other, sampled before
    // and without a look at the first one's bytes, would take 8 more.
    ASSERT_EQ(admit(&a_, room - 4 * MiB), 0u);
    EXPECT_EQ(pending(&b_), room - 4 * MiB);
    EXPECT_EQ(admit(&b_, 8 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(b_.low, 1u);
    EXPECT_EQ(b_.refused, 1u);
    // What is left stays to be taken, up to the reserve.
    EXPECT_EQ(admit(&a_, 2 * MiB), 0u);
    EXPECT_EQ(admit(&a_, 3 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(pending(&a_), room - 2 * MiB);

    // Written (released): the space is free again for everyone, and a
    // watch in low-space mode takes writes after its next sample.
    release(&a_, room - 2 * MiB);
    EXPECT_EQ(pending(&b_), 0u);
    EXPECT_EQ(admit(&b_, MiB), uint32_t(QOX_ERR_NO_SPACE));
    loop_.run([&] {
        qox_stor_space_sample(&a_);
        qox_stor_space_sample(&b_);
    });
    EXPECT_EQ(b_.low, 0u);
    EXPECT_EQ(admit(&b_, room - MiB), 0u);
    EXPECT_EQ(admit(&a_, 2 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    release(&b_, room - MiB);
    EXPECT_EQ(pending(&a_), 0u);
}

// A write known as a whole (an object's data) leaves the reserve and a
// quarter more free, for the small writes that complete what was admitted;
// its refusal refuses only itself (no low-space mode), and in low-space
// mode it is refused like any write.
TEST_F(SpaceWatch, WholeWritesLeaveAQuarterMoreAndRefuseOnlyThemselves) {
    start(&a_);
    start(&b_);
    const uint64_t room = avail() - a_.reserve, quarter = a_.reserve / 4;
    EXPECT_EQ(whole(&a_, room - quarter + MiB), uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(a_.low, 0u);
    EXPECT_EQ(pending(&a_), 0u);
    ASSERT_EQ(whole(&a_, room - quarter - MiB), 0u);
    EXPECT_EQ(whole(&b_, 2 * MiB), uint32_t(QOX_ERR_NO_SPACE)) << "the other watch counts it";
    EXPECT_EQ(b_.low, 0u);
    EXPECT_EQ(whole(&b_, MiB / 2), 0u);
    // The quarter stays for small writes, up to the reserve.
    EXPECT_EQ(admit(&b_, quarter), 0u);
    EXPECT_EQ(admit(&b_, MiB), uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(b_.low, 1u);
    release(&a_, room - quarter - MiB);
    EXPECT_EQ(whole(&b_, MiB), uint32_t(QOX_ERR_NO_SPACE)) << "low-space mode until a sample";
    loop_.run([&] { qox_stor_space_sample(&b_); });
    EXPECT_EQ(whole(&b_, MiB), 0u);
    release(&b_, quarter + MiB / 2 + MiB);
    EXPECT_EQ(pending(&a_), 0u);

    // The name that completes such a write goes on in low-space mode, down
    // to half the reserve.
    ASSERT_EQ(admit(&a_, room - MiB), 0u);
    EXPECT_EQ(admit(&a_, 2 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    ASSERT_EQ(a_.low, 1u);
    qox_stor_req r1{}, r2{};
    uint32_t e1 = 0, e2 = 0;
    loop_.run([&] {
        e1 = qox_stor_space_admit_completion_req(&a_, &r1, a_.reserve / 2);
        e2 = qox_stor_space_admit_completion_req(&a_, &r2, 2 * MiB);
    });
    EXPECT_EQ(e1, 0u);
    EXPECT_EQ(r1.space_bytes, a_.reserve / 2);
    EXPECT_EQ(e2, uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(r2.space_bytes, 0u);
    release(&a_, r1.space_bytes + room - MiB);
    EXPECT_EQ(pending(&b_), 0u);
}

TEST_F(SpaceWatch, OnlyLiveSlotsCountAndHeldBytesDo) {
    start(&a_);
    const uint64_t room = avail() - a_.reserve;
    // A slot an ended process left with bytes in it: nothing holds its lock.
    const int fd = ::open(ledger_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, QOX_STOR_SPACE_SLOTS * QOX_STOR_SPACE_SLOT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    const uint32_t dead = QOX_STOR_SPACE_SLOTS - 1;
    auto* words = static_cast<uint64_t*>(m);
    __atomic_store_n(&words[dead * QOX_STOR_SPACE_SLOT_SIZE / 8], 40 * MiB, __ATOMIC_SEQ_CST);
    EXPECT_EQ(pending(&a_), 0u);
    // Its owner alive (its lock held): its bytes count.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = dead * QOX_STOR_SPACE_SLOT_SIZE;
    fl.l_len = QOX_STOR_SPACE_SLOT_SIZE;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    EXPECT_EQ(pending(&a_), 40 * MiB);
    EXPECT_EQ(admit(&a_, room - 20 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    ::munmap(m, QOX_STOR_SPACE_SLOTS * QOX_STOR_SPACE_SLOT_SIZE);
    ::close(fd);   // the owner ends
    loop_.run([&] { qox_stor_space_sample(&a_); });
    EXPECT_EQ(admit(&a_, room - 20 * MiB), 0u);

    // What the server holds for its own writes (journal pre-expansion)
    // counts like an admitted write, and goes when given back.
    loop_.run([&] { qox_stor_space_hold(static_cast<int64_t>(10 * MiB)); });
    EXPECT_EQ(pending(&a_), room - 10 * MiB);
    EXPECT_EQ(admit(&a_, 12 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    loop_.run([&] {
        qox_stor_space_hold(-static_cast<int64_t>(10 * MiB));
        qox_stor_space_release(&a_, room - 20 * MiB);
    });
    EXPECT_EQ(pending(&a_), 0u);
}

TEST_F(SpaceWatch, WithoutTheLedgerAWatchCountsItsOwnBytes) {
    std::filesystem::remove_all(sys_ / "var/run");
    start(&a_);
    start(&b_);
    EXPECT_EQ(a_.ledger.fd, -1);
    const uint64_t room = avail() - a_.reserve;
    EXPECT_EQ(admit(&a_, room - MiB), 0u);
    EXPECT_EQ(admit(&a_, 2 * MiB), uint32_t(QOX_ERR_NO_SPACE));
    EXPECT_EQ(pending(&b_), 0u);
    EXPECT_EQ(admit(&b_, room - MiB), 0u);
    release(&a_, room - MiB);
    release(&b_, room - MiB);
}

}  // namespace
