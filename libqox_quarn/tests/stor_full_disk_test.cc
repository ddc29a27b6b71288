// A storage on a filesystem that fills up: commits go on while the journal
// can still take their batches (a failed pre-expansion is only "low
// space"), a restart on the nearly full filesystem opens and commits, and
// once space is freed every acknowledged change is there.
//
// Needs a small filesystem of its own: a size-limited tmpfs, mounted when
// the test runs as root (as CI does), skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bts_test_util.h"

namespace {

using bt::Stor;

// A tmpfs of `mib` MiB on a fresh folder, unmounted and removed at the end.
struct SmallFs {
    std::string dir;
    bool mounted = false;
    std::string why;

    explicit SmallFs(int mib) {
        if (geteuid() != 0) {
            why = "not running as root: cannot mount a small filesystem";
            return;
        }
        dir = jt::make_temp_dir();
        const std::string opts = "size=" + std::to_string(mib) + "m,mode=0700";
        if (::mount("quarn-full-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            why = std::string("mount of a tmpfs failed: ") + strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SmallFs() {
        if (mounted && ::umount2(dir.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << dir << ": " << strerror(errno);
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
    uint64_t avail() const {
        struct statvfs v {};
        if (::statvfs(dir.c_str(), &v) != 0) return 0;
        return uint64_t(v.f_bavail) * v.f_frsize;
    }
};

// Grow the filler file until at most `leave` bytes are available.
void fill_until(SmallFs& fs, int fd, uint64_t leave) {
    static const std::vector<uint8_t> chunk(64 << 10, 0x5a);
    while (fs.avail() > leave) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), fs.avail() - leave);
        if (::write(fd, chunk.data(), n) <= 0) break;
    }
}

// Insert keys [from, from + n) into index 0 and commit: true when acknowledged.
bool commit_keys(Stor& st, uint32_t from, uint32_t n) {
    TestCtx c;
    c.wakeup = nullptr;
    bool ok = true;
    st.loop.run([&] {
        for (uint32_t k = from; k < from + n; k++) {
            uint8_t key[8];
            bw::key8(k * 7919u, key);   // spread over the tree: several dirty leaves per commit
            uint8_t* v = qox_btree_insert(qox_stor_bts_index(&st.s, 0), &c, key);
            if (!v) {
                ok = false;
                return;
            }
            memset(v, int(k), st.s.trees[0].descr.val_size);
        }
    });
    if (!ok) return false;
    c.wakeup = [](qox_stor_clnt_ctx*) {};
    const int r = st.commit(c);
    c.reset();
    return r == 0;
}

uint64_t low_space_events(Stor& st) {
    uint64_t n = 0;
    st.loop.run([&] {
        for (journal* j : st.s.log.journals)
            if (j) n += j->preexp_failures + j->preexp_cut;
    });
    return n;
}

// A 40 MiB filesystem of its own and the log lines of the test.
class StorFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs.mounted) GTEST_SKIP() << fs.why;
    }
    // The storage opens, commits its start and holds exactly keys [0, n).
    void expect_keys_after_open(uint32_t n) {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(fs.dir, false), 0) << log.text();
        ASSERT_EQ(st.startup_commit(), 0);
        std::vector<std::pair<std::string, std::string>> recs;
        bool ok = false;
        loop.run([&] { ok = bt::scan_tree(qox_stor_bts_index(&st.s, 0), &recs); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(recs.size(), size_t(n));
        st.close();
    }

    SmallFs fs{40};
    jt::TempDir logdir;
    bt::LogCapture log{logdir.path};
};

TEST_F(StorFullDisk, CommitsGoOnWhenPreExpansionFailsAndEveryAcknowledgedChangeSurvives) {
    const std::string filler = fs.dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    uint32_t acked = 0;   // keys [0, acked) are acknowledged
    constexpr uint32_t kPer = 40;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(fs.dir, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        // Less room than one full pre-expansion step (8 MiB) but plenty for
        // batches: the journal keeps taking commits past its expanded end.
        fill_until(fs, fd, 5 << 20);
        while (fs.avail() > (1 << 20) || low_space_events(st) == 0) {
            ASSERT_LT(acked, 400000u) << "the journal never grew past its pre-expanded end";
            ASSERT_TRUE(commit_keys(st, acked, kPer)) << "a commit failed with " << fs.avail() << " bytes available";
            acked += kPer;
        }
        EXPECT_GT(low_space_events(st), 0u);
    }
    EXPECT_NE(log.text().find("low space"), std::string::npos);
    // A restart: the replay needs room for the storage files, so the filler
    // gives its space back for the open and takes it again before the
    // start-up commit, whose pre-expansion then finds the disk nearly full.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(fs.dir, false), 0) << log.text();
        fill_until(fs, fd, 1 << 20);
        ASSERT_EQ(st.startup_commit(), 0);
        for (int i = 0; i < 20; i++) {
            ASSERT_TRUE(commit_keys(st, acked, kPer)) << "a commit failed after the restart, " << fs.avail() << " bytes available";
            acked += kPer;
        }
        EXPECT_GT(low_space_events(st), 0u);
    }
    // Space freed: the storage opens and holds every acknowledged key.
    ::close(fd);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    expect_keys_after_open(acked);
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> files_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        out[e.path().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
}

// A start on a filesystem that cannot hold the journals' reserves says so
// and fails with 5 before it touches the log (it would otherwise take the
// last free space and die at its first checkpoint): the journals and the
// control block stay as they were, none half made. With space freed the
// same storage opens, its journals reserved, and holds every key.
TEST_F(StorFullDisk, StartWithoutRoomForItsJournalsFailsCleanlyAndChangesNothing) {
    {
        // Small journals, as a storage whose journals hold less than the
        // reserves leaves them (made before reserves, or cut short).
        journal_set_preexpand_for_test(128 << 10, 64 << 10);
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(fs.dir, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        ASSERT_TRUE(commit_keys(st, 0, 200));
        st.close();
        journal_set_preexpand_for_test(0, 0);
    }
    // Room for the replay, not for two journal reserves.
    const std::string filler = fs.dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    fill_until(fs, fd, 2 << 20);
    const auto before = files_of(fs.dir + "/journal");
    {
        jt::Loop loop;
        Stor st(loop);
        EXPECT_EQ(st.open_workload(fs.dir, false), int(QOX_ERR_NO_SPACE));
    }
    EXPECT_NE(log.text().find("not enough space to reserve its journals"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("] 2: journal"), std::string::npos) << "the replay's notes:\n" << log.text();
    EXPECT_TRUE(files_of(fs.dir + "/journal") == before) << "a refused start changed the log's files";
    // What the start wanted available: more than there is, at most both
    // reserves.
    const uint64_t wanted = qox_stor_log_room_wanted();
    EXPECT_GT(wanted, fs.avail());
    EXPECT_LE(wanted, 2 * journal_reserve_size());
    // Tried again as a server waiting for space does: the same refusal, and
    // nothing below level 7 (neither the missing room nor the replay's notes
    // said again).
    const size_t said = log.text().size();
    qox_stor_log_quiet_room(1);
    {
        jt::Loop loop;
        Stor st(loop);
        EXPECT_EQ(st.open_workload(fs.dir, false), int(QOX_ERR_NO_SPACE));
    }
    qox_stor_log_quiet_room(0);
    EXPECT_TRUE(files_of(fs.dir + "/journal") == before) << "a refused start changed the log's files";
    EXPECT_FALSE(std::regex_search(log.text().substr(said), std::regex("\\] [0-6]: ")))
        << "said again:\n" << log.text().substr(said);
    ::close(fd);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    expect_keys_after_open(200);
    for (const char* j : {"/journal/os.j0", "/journal/os.j1"}) {
        struct stat sb {};
        ASSERT_EQ(::stat((fs.dir + j).c_str(), &sb), 0) << j;
        EXPECT_GE(uint64_t(sb.st_blocks) * 512, journal_reserve_size()) << j << ": not reserved";
    }
}

}  // namespace
