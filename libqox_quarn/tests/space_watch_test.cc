// The free-space watch: what every watch of the host on one filesystem has
// admitted and not yet written counts against the space available at each
// admission (two servers never take the same space); a slot whose owner
// ended counts for nothing; released bytes count no more; what a server
// holds for its own writes counts too; without the shared ledger a watch
// counts its own bytes only; a ledger or folder another user could have
// made or may change is refused; a ledger cut short, overwritten or holding
// huge counts under running watches ends none of them.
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
#include <functional>
#include <string>
#include <vector>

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
    uint64_t fs_size() const {
        struct statvfs v {};
        return ::statvfs(mnt_.c_str(), &v) == 0 ? uint64_t(v.f_blocks) * v.f_frsize : 0;
    }
    std::string ledger_dir() const { return sys_.path + "/var/run/quarn/space"; }
    std::string ledger_path() const {
        struct stat st {};
        EXPECT_EQ(::stat(mnt_.c_str(), &st), 0);
        char name[64];
        snprintf(name, sizeof name, "/space-%llx", static_cast<unsigned long long>(st.st_dev));
        return ledger_dir() + name;
    }
    void stop(qox_stor_space* s) {
        loop_.run([&] { qox_stor_space_fini(s); });
    }
    // The watch counts its own bytes: all the room but not a byte more.
    void expect_counts_own_bytes(qox_stor_space* s, const std::string& what) {
        const uint64_t room = avail() - s->reserve;
        EXPECT_EQ(admit(s, room - MiB), 0u) << what;
        EXPECT_EQ(admit(s, 2 * MiB), uint32_t(QOX_ERR_NO_SPACE)) << what;
        release(s, room - MiB);
        loop_.run([&] { qox_stor_space_sample(s); });
        EXPECT_EQ(s->low, 0u) << what;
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

// Only the servers' user may create, replace or write the ledger: a file or
// folder another user made, or one that others could change, is refused and
// left as it is; the watch counts its own bytes.
TEST_F(SpaceWatch, ALedgerOthersCouldWriteIsRefused) {
    const std::string elsewhere = sys_ / "elsewhere";
    struct Case {
        const char* what;
        bool used;
        std::function<void(const std::string& dir, const std::string& file)> make;
    };
    const Case cases[] = {
        {"the servers' own", true, [](const std::string&, const std::string&) {}},
        {"file a link", false,
         [&](const std::string&, const std::string& file) {
             ASSERT_TRUE(jt::write_file(elsewhere, {}));
             std::filesystem::remove(file);
             ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
         }},
        {"file a FIFO", false,
         [](const std::string&, const std::string& file) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
        {"file of another user", false,
         [](const std::string&, const std::string& file) { ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0); }},
        {"file writable by group", false,
         [](const std::string&, const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0664), 0); }},
        {"file writable by others", false,
         [](const std::string&, const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0646), 0); }},
        {"file with two links", false,
         [](const std::string& dir, const std::string& file) {
             ASSERT_EQ(::link(file.c_str(), (dir + "/second").c_str()), 0);
         }},
        {"file of garbage", false,
         [](const std::string&, const std::string& file) {
             const std::vector<uint8_t> garbage(QOX_STOR_SPACE_SLOTS * QOX_STOR_SPACE_SLOT_SIZE, 0x5a);
             ASSERT_TRUE(jt::write_file(file, garbage));
         }},
        {"folder a link", false,
         [&](const std::string& dir, const std::string&) {
             std::filesystem::rename(dir, elsewhere);
             ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
         }},
        {"folder a file", false,
         [](const std::string& dir, const std::string&) {
             std::filesystem::remove_all(dir);
             ASSERT_TRUE(jt::write_file(dir, {}));
         }},
        {"folder of another user", false,
         [](const std::string& dir, const std::string&) { ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0); }},
        {"folder writable by group", false,
         [](const std::string& dir, const std::string&) { ASSERT_EQ(::chmod(dir.c_str(), 0775), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(ledger_dir());
        std::filesystem::remove_all(elsewhere);
        // A ledger the servers made, then changed as the row says.
        start(&b_);
        ASSERT_GE(b_.ledger.fd, 0);
        stop(&b_);
        c.make(ledger_dir(), ledger_path());
        if (HasFatalFailure()) return;
        struct stat before {};
        const bool file_there = ::lstat(ledger_path().c_str(), &before) == 0;
        std::vector<uint8_t> bytes;
        if (S_ISREG(before.st_mode)) bytes = jt::read_file(ledger_path());

        start(&a_);
        EXPECT_EQ(a_.ledger.fd >= 0, c.used);
        expect_counts_own_bytes(&a_, c.what);
        stop(&a_);
        if (c.used) continue;
        // Left as it was.
        struct stat after {};
        EXPECT_EQ(::lstat(ledger_path().c_str(), &after) == 0, file_there);
        if (file_there) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_size, before.st_size);
        }
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(jt::read_file(ledger_path()), bytes);
        }
        EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_directory(elsewhere) ||
                    std::filesystem::file_size(elsewhere) == 0);
    }
}

// Counts, size and slots of the ledger changed under running watches (by
// the servers' user, or by the filesystem): no watch ends, a slot counts
// for at most the filesystem's size, a watch's own slot shows again what it
// counts, and a ledger cut short leaves each watch counting its own bytes.
TEST_F(SpaceWatch, ALedgerChangedUnderRunningWatchesEndsNone) {
    start(&a_);
    start(&b_);
    ASSERT_GE(a_.ledger.fd, 0);
    const uint64_t room = avail() - a_.reserve;
    constexpr size_t kSize = QOX_STOR_SPACE_SLOTS * QOX_STOR_SPACE_SLOT_SIZE;
    const int fd = ::open(ledger_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto word = [&](uint32_t slot) { return &static_cast<uint64_t*>(m)[slot * QOX_STOR_SPACE_SLOT_SIZE / 8]; };

    // Four live slots of 2^62 bytes each: none counts for more than the
    // filesystem, and together they do not wrap around to nothing.
    for (uint32_t slot = QOX_STOR_SPACE_SLOTS - 4; slot < QOX_STOR_SPACE_SLOTS; slot++) {
        __atomic_store_n(word(slot), uint64_t{1} << 62, __ATOMIC_SEQ_CST);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = slot * QOX_STOR_SPACE_SLOT_SIZE;
        fl.l_len = QOX_STOR_SPACE_SLOT_SIZE;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    EXPECT_EQ(pending(&a_), 4 * fs_size());
    EXPECT_EQ(admit(&a_, MiB), uint32_t(QOX_ERR_NO_SPACE));
    for (uint32_t slot = QOX_STOR_SPACE_SLOTS - 4; slot < QOX_STOR_SPACE_SLOTS; slot++)
        __atomic_store_n(word(slot), 0, __ATOMIC_SEQ_CST);
    loop_.run([&] { qox_stor_space_sample(&a_); });
    ASSERT_EQ(a_.low, 0u);

    // A watch's own slot overwritten: it counts what it holds, and shows it
    // again at its next sample.
    ASSERT_EQ(admit(&a_, room - 8 * MiB), 0u);
    __atomic_store_n(word(a_.ledger.slot), uint64_t{1} << 62, __ATOMIC_SEQ_CST);
    EXPECT_EQ(pending(&a_), room - 8 * MiB);
    EXPECT_EQ(admit(&a_, 4 * MiB), 0u);
    release(&a_, 4 * MiB);
    __atomic_store_n(word(a_.ledger.slot), 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(pending(&b_), 0u);
    loop_.run([&] { qox_stor_space_sample(&a_); });
    EXPECT_EQ(pending(&b_), room - 8 * MiB);
    __atomic_store_n(word(a_.ledger.slot), 0, __ATOMIC_SEQ_CST);
    release(&a_, room - 8 * MiB);
    EXPECT_EQ(pending(&a_), 0u);

    // Cut short under both watches: each goes on alone.
    ::munmap(m, kSize);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    EXPECT_EQ(admit(&a_, room - MiB), 0u);
    EXPECT_EQ(a_.ledger.fd, -1);
    EXPECT_EQ(pending(&b_), 0u);
    EXPECT_EQ(b_.ledger.fd, -1);
    release(&a_, room - MiB);
    expect_counts_own_bytes(&a_, "a, cut short");
    expect_counts_own_bytes(&b_, "b, cut short");
}

}  // namespace
