// The power-cut simulator: what survives a cut (synced images, random
// unsynced pieces, torn writes, directory entries), descriptors after a
// cut, injected errors, fsync counting, and shadow mode across a SIGKILL.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs_test_util.h"
#include "qox/fs.h"
#include "test_child.h"

using fs_test::exists;
using fs_test::put_file;
using fs_test::slurp;
using fs_test::ScratchDir;

namespace {

// Each test drives the power-cut simulator through the qox_fs_* calls and then looks at the disk
// with plain I/O, so the check does not depend on the simulator's own view. The fixture makes a
// root folder, start() installs a PowerCutFs over it as the global backend, the test acts, and
// cut() drops what was not durable. The shadow tests have no cut(): the writer goes away, by
// leaving scope or by SIGKILL, and qox_powercut_restore rebuilds the root from the shadow folder.
// The expected result is a full listing or a model string kept beside the writes.
qox::PowerCutOptions synced_only() {
    qox::PowerCutOptions o;
    // With random survival off, the content after a cut is exactly the last synced image, so tests
    // can compare whole strings.
    o.keep_random_unsynced = false;
    return o;
}

// Every entry under `dir`: relative path -> content, "<dir>" or "-> target".
void list_tree(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened adds nothing, so a missing root and an empty one both give an
    // empty map.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symlink is listed as a link, and a link to a folder is
        // not descended into.
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[prefix + name] = "<dir>";
            // The prefix grows with the depth: a file f in sub is stored under "sub/f", next to
            // the entry "sub" -> "<dir>". Keys therefore do not contain the scratch path.
            list_tree(p, prefix + name + "/", out);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[256];
            // readlink adds no terminator, so the string is built from the returned length. A
            // failure gives "-> " with an empty target, and a target over 256 bytes is cut off.
            ssize_t n = readlink(p.c_str(), buf, sizeof(buf));
            (*out)[prefix + name] = "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            (*out)[prefix + name] = slurp(p);
        }
    }
    closedir(d);
}

// The map sorts by name, so the order in which readdir returns entries does not affect a
// comparison.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    list_tree(dir, "", &t);
    return t;
}

// The members are public because the lambdas in the case table work on the fixture from outside
// the class. fs is declared after tmp and so is destroyed first, before the scratch folder is
// removed.
class PowerCutTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        // The root is a subfolder of the scratch folder, which leaves room beside it for a shadow
        // folder and lets a test delete and recreate the root between rounds.
        root = tmp / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    }
    // gtest calls this before the fixture's members are destroyed, also after a failed assertion,
    // so the global backend pointer does not outlive the simulator it points to.
    void TearDown() override { qox_fs_set_backend(nullptr); }

    void start(const qox::PowerCutOptions& o = synced_only()) {
        // The old simulator is detached first because the assignment below destroys it. Tests that
        // loop over seeds call start() once a round, and the global pointer would otherwise be
        // left pointing at the destroyed object.
        qox_fs_set_backend(nullptr);
        fs = qox::PowerCutFs::create(root, o);
        ASSERT_TRUE(fs);
        qox_fs_set_backend(fs.get());
    }

    std::string p(const std::string& name) const { return root + "/" + name; }

    // Create `name` with `data` through the backend.
    void create(const std::string& name, const std::string& data, bool sync_file, bool sync_dir) {
        // O_EXCL makes the call fail on an existing name, so a success means a new inode. The
        // unlink-and-recreate case relies on that.
        qox::Fd fd(qox_fs_open(p(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
        ASSERT_TRUE(fd.valid()) << name;
        ASSERT_EQ(fs_test::fs_write_at(fd.get(), data, 0), static_cast<ssize_t>(data.size()));
        // The flags are independent. The file sync covers the content and the parent sync covers
        // the name: (true, false) loses the file at a cut, while (false, true) leaves the name
        // with an empty file. The descriptor is closed on return, which makes nothing durable.
        if (sync_file) {
            ASSERT_EQ(qox_fs_fsync(fd.get()), 0);
        }
        if (sync_dir) {
            ASSERT_EQ(qox_fs_fsync_parent(p(name).c_str()), 0);
        }
    }

    ScratchDir tmp;
    std::string root;
    std::unique_ptr<qox::PowerCutFs> fs;
};

// ---- directory entries ------------------------------------------------------------

struct MetaCase {
    // Also used as the test's name suffix, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    // Runs with the simulator installed and the durable entries "old" and "sub" in place. The cut
    // follows as soon as it returns.
    std::function<void(PowerCutTest&)> act;
    std::map<std::string, std::string> after_cut;   // full listing of the root
};

// gtest finds this by argument lookup and prints the case name in place of a dump of the struct's
// bytes.
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class PowerCutMetaTest : public PowerCutTest, public ::testing::WithParamInterface<MetaCase> {};

TEST_P(PowerCutMetaTest, OnlySyncedEntriesAndContentSurvive) {
    // Present before the simulator starts, so durable.
    put_file(p("old"), "OLD");
    ASSERT_EQ(mkdir(p("sub").c_str(), 0755), 0);
    start();
    GetParam().act(*this);
    fs->cut();
    // Comparing the full listing catches an entry that should have vanished as well as one that is
    // missing or has the wrong content.
    EXPECT_EQ(tree(root), GetParam().after_cut);
}

using M = std::map<std::string, std::string>;
// The listing a case falls back to when none of its directory changes were synced. "sub" gives one
// case a durable folder to create a file in.
const M kUntouched = {{"old", "OLD"}, {"sub", "<dir>"}};

// Assignment overwrites an existing key, which the atomic_replace case needs: adding {"old",
// "NEW"} turns "OLD" into "NEW". The map is taken by value, so kUntouched stays as it is.
M with(M m, const M& more) {
    for (auto& [k, v] : more) m[k] = v;
    return m;
}
M without(M m, const std::string& k) {
    m.erase(k);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerCutMetaTest,
    ::testing::Values(
        MetaCase{"create_synced_without_dir_sync",
                 [](PowerCutTest& t) { t.create("n", "x", true, false); }, kUntouched},
        MetaCase{"create_with_dir_sync", [](PowerCutTest& t) { t.create("n", "x", true, true); },
                 with(kUntouched, {{"n", "x"}})},
        MetaCase{"name_durable_content_not", [](PowerCutTest& t) { t.create("n", "x", false, true); },
                 with(kUntouched, {{"n", ""}})},
        MetaCase{"rename_without_dir_sync",
                 [](PowerCutTest& t) { ASSERT_EQ(qox_fs_rename(t.p("old").c_str(), t.p("new").c_str()), 0); },
                 kUntouched},
        MetaCase{"rename_with_dir_sync",
                 [](PowerCutTest& t) {
                     ASSERT_EQ(qox_fs_rename(t.p("old").c_str(), t.p("new").c_str()), 0);
                     // One sync of the root covers both halves of the rename, the removal of "old"
                     // and the addition of "new". The content was durable from the start and needs
                     // no sync of its own.
                     ASSERT_EQ(qox_fs_fsync_dir(t.root.c_str()), 0);
                 },
                 with(without(kUntouched, "old"), {{"new", "OLD"}})},
        MetaCase{"unlink_without_dir_sync", [](PowerCutTest& t) { ASSERT_EQ(qox_fs_unlink(t.p("old").c_str()), 0); },
                 kUntouched},
        MetaCase{"unlink_with_dir_sync",
                 [](PowerCutTest& t) {
                     ASSERT_EQ(qox_fs_unlink(t.p("old").c_str()), 0);
                     ASSERT_EQ(qox_fs_fsync_dir(t.root.c_str()), 0);
                 },
                 without(kUntouched, "old")},
        MetaCase{"mkdir_without_parent_sync",
                 [](PowerCutTest& t) {
                     ASSERT_EQ(qox_fs_mkdir(t.p("d").c_str(), 0755), 0);
                     // The file and its folder d are both synced, but the root's entry for d is
                     // not. After the cut nothing leads to d, so the whole subtree is gone.
                     t.create("d/f", "y", true, true);
                 },
                 kUntouched},
        MetaCase{"mkdir_with_parent_sync_child_not",
                 [](PowerCutTest& t) {
                     ASSERT_EQ(qox_fs_mkdir(t.p("d").c_str(), 0755), 0);
                     // This sync comes before the file is created, so it makes d durable while d
                     // is empty. The name f is never synced in d, hence the bare "<dir>" in the
                     // expected listing.
                     ASSERT_EQ(qox_fs_fsync_dir(t.root.c_str()), 0);
                     t.create("d/f", "y", true, false);
                 },
                 with(kUntouched, {{"d", "<dir>"}})},
        MetaCase{"create_in_subdir", [](PowerCutTest& t) { t.create("sub/f", "z", true, true); },
                 with(kUntouched, {{"sub/f", "z"}})},
        MetaCase{"atomic_replace",
                 [](PowerCutTest& t) { ASSERT_EQ(qox_fs_write_file_atomic(t.p("old").c_str(), "NEW", 3, 0644), 0); },
                 with(kUntouched, {{"old", "NEW"}})},
        MetaCase{"replace_by_rename_without_dir_sync",
                 [](PowerCutTest& t) {
                     t.create("tmp", "NEW", true, false);
                     // The synced content alone does not help: the durable root still maps "old"
                     // to its first inode and has never heard of "tmp", so the cut brings back
                     // "OLD" and leaves no temporary.
                     ASSERT_EQ(qox_fs_rename(t.p("tmp").c_str(), t.p("old").c_str()), 0);
                 },
                 kUntouched},
        MetaCase{"unlinked_then_recreated_same_name",
                 [](PowerCutTest& t) {
                     // The durable entry keeps naming the old inode.
                     ASSERT_EQ(qox_fs_unlink(t.p("old").c_str()), 0);
                     t.create("old", "RECREATED", true, false);
                 },
                 kUntouched}),
    [](const ::testing::TestParamInfo<MetaCase>& info) { return std::string(info.param.name); });

// ---- file content -------------------------------------------------------------------

TEST_F(PowerCutTest, SyncedOnlyModeKeepsExactlyTheSyncedImage) {
    // Random writes, truncates, O_TRUNC reopens and appends against a model
    // of what the last sync saw; after the cut the file must be that image.
    for (uint64_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::filesystem::remove_all(root);
        mkdir(root.c_str(), 0755);
        start();
        std::mt19937_64 rng(seed);
        create("f", "", true, true);
        // Starts empty to match the empty file that create() has just synced, so the model holds
        // even if no sync step comes up.
        std::string synced;
        qox::Fd fd(qox_fs_open(p("f").c_str(), O_RDWR, 0));
        qox::Fd app(qox_fs_open(p("f").c_str(), O_WRONLY | O_APPEND, 0));
        for (int step = 0; step < 60; step++) {
            // Out of six equal outcomes two are writes and one each is truncate, append, maybe
            // reopen, and sync. With about ten syncs in 60 steps, a round usually ends with
            // unsynced changes for the cut to undo.
            switch (rng() % 6) {
            case 0:
            case 1: {
                std::string data(1 + rng() % 9000, static_cast<char>('a' + rng() % 26));
                // Offsets reach 19999 and the file may be shorter, so some writes leave a hole.
                // Its zeros are part of the image that has to come back.
                ASSERT_GT(fs_test::fs_write_at(fd.get(), data, static_cast<off_t>(rng() % 20000)), 0);
                break;
            }
            case 2:
                ASSERT_EQ(qox_fs_ftruncate(fd.get(), static_cast<off_t>(rng() % 16000)), 0);
                break;
            case 3: {
                std::string data(1 + rng() % 700, 'A');
                // The append goes through a second descriptor, so a sync on either one has to
                // cover changes made through the other.
                ASSERT_GT(qox_fs_write(app.get(), data.data(), data.size()), 0);
                break;
            }
            case 4:
                if (rng() % 4 == 0) {
                    // The truncation happens at open and is itself unsynced, so a cut right after
                    // it must bring the old content back.
                    fd.reset(qox_fs_open(p("f").c_str(), O_RDWR | O_TRUNC, 0));
                    ASSERT_TRUE(fd.valid());
                }
                break;
            default:
                // fsync through one descriptor and fdatasync through the other must both make the
                // whole file durable, its size included.
                ASSERT_EQ(rng() % 2 ? qox_fs_fsync(fd.get()) : qox_fs_fdatasync(app.get()), 0);
                // The live file already shows every write, so reading it right after the sync
                // gives the image that the cut has to return to.
                synced = slurp(p("f"));
                break;
            }
        }
        fs->cut();
        ASSERT_EQ(slurp(p("f")), synced);
    }
}

// A random synced image with bytes below 0x80; write number i fills its
// range with 0x80 + i, so every byte tells where it came from.
struct Write {
    uint64_t off, len;
    uint8_t tag;
};

TEST_F(PowerCutTest, RandomModeKeepsWholeSectorPiecesOfUnsyncedWrites) {
    // The synced image is 32 sectors of 512 bytes. Writes start at up to 19999 and run for up to
    // 3000 bytes, so some reach past the synced end and may make the file longer.
    constexpr uint64_t kSynced = 16384;
    uint64_t pieces_kept = 0, pieces_lost = 0;
    std::string first_run;
    for (uint64_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::filesystem::remove_all(root);
        mkdir(root.c_str(), 0755);
        qox::PowerCutOptions o;
        o.seed = seed % 20;   // seeds 21..40 repeat 1..20: a cut must be reproducible
        start(o);
        std::mt19937_64 rng(seed % 20);
        std::string synced(kSynced, 0);
        for (auto& c : synced) c = static_cast<char>(rng() % 0x80);
        create("f", synced, true, true);
        qox::Fd fd(qox_fs_open(p("f").c_str(), O_RDWR, 0));
        std::vector<Write> writes;
        for (int i = 0; i < 12; i++) {
            // Braced initialisers are evaluated left to right, so the offset is drawn before the
            // length and equal seeds give equal writes. Tags run from 0x80 to 0x8b.
            Write w{rng() % 20000, 1 + rng() % 3000, static_cast<uint8_t>(0x80 + i)};
            ASSERT_EQ(fs_test::fs_write_at(fd.get(), std::string(w.len, static_cast<char>(w.tag)), static_cast<off_t>(w.off)),
                      static_cast<ssize_t>(w.len));
            writes.push_back(w);
        }
        fs->cut();
        std::string after = slurp(p("f"));
        // Rounds 5 and 25 both use seed 5, for the test's data and for the simulator, so the two
        // files must match byte for byte.
        if (seed == 5) first_run = after;
        if (seed == 25) {
            EXPECT_EQ(after, first_run);
        }
        uint64_t max_end = kSynced;
        for (auto& w : writes) max_end = std::max(max_end, w.off + w.len);
        // No write here shrinks the file, so it cannot end below the synced size. It also cannot
        // pass the furthest end of a write: one at 19000 with 2000 bytes allows at most 21000 if
        // no other reaches further.
        ASSERT_GE(after.size(), kSynced);
        ASSERT_LE(after.size(), max_end);
        auto byte = [&](uint64_t o) { return static_cast<uint8_t>(after[o]); };
        // Every byte is the synced byte (zero past the synced end) or the
        // byte of an unsynced write over it.
        for (uint64_t o = 0; o < after.size(); o++) {
            bool ok = byte(o) == (o < kSynced ? static_cast<uint8_t>(synced[o]) : 0);
            // Writes may overlap, and here the tag of any write that covers the offset is
            // accepted. Whether the order was respected is checked by the next loop.
            for (auto& w : writes) ok = ok || (o >= w.off && o < w.off + w.len && byte(o) == w.tag);
            ASSERT_TRUE(ok) << "offset " << o;
        }
        // Pieces survive whole: where a piece of write i (its part of one
        // 512-byte sector) shows at all, the rest of it shows a later write.
        for (size_t i = 0; i < writes.size(); i++) {
            const Write& w = writes[i];
            for (uint64_t s = w.off; s < w.off + w.len;) {
                // A piece ends at the next sector boundary or at the end of the write. A write of
                // 100 bytes at 1000 gives 1000 to 1024, as (1000 / 512 + 1) * 512 is 1024, and
                // then 1024 to 1100.
                uint64_t e = std::min(w.off + w.len, (s / 512 + 1) * 512);
                // One byte with this write's tag is proof that the piece survived. A piece fully
                // covered by later writes shows no such byte and is counted as lost.
                bool shows = false;
                for (uint64_t o = s; o < e && o < after.size(); o++) shows = shows || byte(o) == w.tag;
                (shows ? pieces_kept : pieces_lost)++;
                for (uint64_t o = s; shows && o < e; o++) {
                    bool later = byte(o) == w.tag;
                    // Only writes after i may hide its bytes. An earlier tag or a synced byte
                    // inside a surviving piece would mean that the sector was torn or the order
                    // reversed.
                    for (size_t j = i + 1; j < writes.size(); j++)
                        later = later || (o >= writes[j].off && o < writes[j].off + writes[j].len && byte(o) == writes[j].tag);
                    ASSERT_TRUE(later) << "write " << i << " offset " << o;
                }
                s = e;
            }
        }
    }
    // Both outcomes occur: this is a random subset, not all or nothing.
    EXPECT_GT(pieces_kept, 20u);
    // Each of the 480 writes has at least one piece, so 20 is a low bar that still rules out a
    // simulator which keeps everything or drops everything.
    EXPECT_GT(pieces_lost, 20u);
}

TEST_F(PowerCutTest, TornLastWriteKeepsAStrictPrefixOfItsSectors) {
    std::set<uint64_t> prefixes;
    for (uint64_t seed = 1; seed <= 12; seed++) {
        std::filesystem::remove_all(root);
        mkdir(root.c_str(), 0755);
        qox::PowerCutOptions o = synced_only();
        // With random survival off, the torn write is the only unsynced data that may leave a
        // trace.
        o.tear_last_write = true;
        o.seed = seed;
        start(o);
        std::string synced(8192, 's');
        create("f", synced, true, true);
        qox::Fd fd(qox_fs_open(p("f").c_str(), O_RDWR, 0));
        ASSERT_EQ(fs_test::fs_write_at(fd.get(), std::string(1024, 'a'), 0), 1024);     // dropped
        ASSERT_EQ(fs_test::fs_write_at(fd.get(), std::string(4096, 'b'), 4096), 4096);  // torn
        fs->cut();
        std::string after = slurp(p("f"));
        ASSERT_EQ(after.size(), 8192u);
        EXPECT_EQ(after.substr(0, 4096), synced.substr(0, 4096));
        // The first byte that is not 'b' marks where the write was torn. At 5632, for example,
        // (5632 - 4096) / 512 gives three surviving sectors. The checks below allow one to seven
        // of the eight: npos would mean the write survived whole, and 4096 that none of it did.
        size_t k = after.find_first_not_of('b', 4096);
        ASSERT_NE(k, std::string::npos);
        ASSERT_EQ((k - 4096) % 512, 0u);
        EXPECT_GT(k, 4096u);
        EXPECT_EQ(after.substr(k), synced.substr(k));
        prefixes.insert(k);
    }
    // The length of the prefix has to vary with the seed, so twelve seeds must give at least two
    // different ones.
    EXPECT_GT(prefixes.size(), 1u);
}

TEST_F(PowerCutTest, FailedSyncMakesNothingDurable) {
    start();
    create("f", "old", true, true);
    qox::Fd fd(qox_fs_open(p("f").c_str(), O_RDWR, 0));
    ASSERT_EQ(fs_test::fs_write_at(fd.get(), "new", 0), 3);
    // The error hits the next fdatasync on a path that matches "/f", once. The flush below is
    // another operation and succeeds.
    fs->inject_error("fdatasync", "/f", EIO, 1);
    EXPECT_EQ(qox_fs_fdatasync(fd.get()), -EIO);
    ASSERT_EQ(qox_fs_flush_range(fd.get(), 0, 3), 0);   // write-back is not durability
    fs->cut();
    EXPECT_EQ(slurp(p("f")), "old");
}

TEST_F(PowerCutTest, DescriptorsFromBeforeTheCutFailWithEio) {
    ScratchDir outside_dir;
    std::string outside = outside_dir / "plain";
    start();
    create("f", "data", true, true);
    qox::Fd old(qox_fs_open(p("f").c_str(), O_RDWR, 0));
    qox::Fd dir(qox_fs_open(root.c_str(), O_RDONLY | O_DIRECTORY, 0));
    // Opened through the same backend but outside its root, to show that the cut affects only the
    // simulated tree.
    qox::Fd other(qox_fs_open(outside.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_TRUE(old.valid() && dir.valid() && other.valid());
    ASSERT_EQ(fs_test::fs_write_at(other.get(), "unsimulated", 0), 11);
    fs->cut();

    char buf[8];
    struct stat st;
    EXPECT_EQ(qox_fs_pread(old.get(), buf, 4, 0), -EIO);
    EXPECT_EQ(qox_fs_pwrite(old.get(), "x", 1, 0), -EIO);
    EXPECT_EQ(qox_fs_read(old.get(), buf, 4), -EIO);
    EXPECT_EQ(qox_fs_fsync(old.get()), -EIO);
    EXPECT_EQ(qox_fs_fdatasync(old.get()), -EIO);
    EXPECT_EQ(qox_fs_ftruncate(old.get(), 0), -EIO);
    EXPECT_EQ(qox_fs_fstat(old.get(), &st), -EIO);
    EXPECT_EQ(qox_fs_fsync(dir.get()), -EIO);
    // Closing a dead descriptor still succeeds, so cleanup code works after a cut. release() gives
    // up ownership first, so the wrapper does not close the same number again.
    EXPECT_EQ(qox_fs_close(old.release()), 0);
    // Files outside the root are not simulated and keep working.
    EXPECT_EQ(qox_fs_pread(other.get(), buf, 4, 0), 4);
    EXPECT_EQ(slurp(outside), "unsimulated");
    // A new descriptor sees the state after the cut.
    qox::Fd fresh(qox_fs_open(p("f").c_str(), O_RDWR, 0));
    // Eight bytes are asked for and four come back, which shows that the file has its synced
    // length and nothing behind it.
    ASSERT_EQ(qox_fs_pread(fresh.get(), buf, 8, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "data");
}

TEST_F(PowerCutTest, DirectorySyncThroughADescriptorCounts) {
    start();
    create("n", "x", true, false);
    // create() has synced the content but not the name. A plain fsync on a folder's descriptor
    // must then count the same as qox_fs_fsync_dir.
    qox::Fd dir(qox_fs_open(root.c_str(), O_RDONLY | O_DIRECTORY, 0));
    ASSERT_EQ(qox_fs_fsync(dir.get()), 0);
    fs->cut();
    EXPECT_EQ(slurp(p("n")), "x");
}

// ---- injected errors and counting --------------------------------------------------

struct InjectCase {
    const char* op;
    // One call of that operation on `path` (the file exists); its result.
    std::function<long(const std::string& path)> call;
};

TEST_F(PowerCutTest, InjectedErrorsHitTheNamedOperationAndPathCountTimes) {
    // Where a call needs a descriptor it opens its own, and that open is not the operation being
    // failed, so the negative result comes from the named operation.
    const InjectCase cases[] = {
        {"open", [](const std::string& f) { return static_cast<long>(qox::Fd(qox_fs_open(f.c_str(), O_RDONLY, 0)).get()); }},
        {"pread", [](const std::string& f) { char b[2]; qox::Fd fd(qox_fs_open(f.c_str(), O_RDONLY, 0)); return static_cast<long>(qox_fs_pread(fd.get(), b, 2, 0)); }},
        {"pwrite", [](const std::string& f) { qox::Fd fd(qox_fs_open(f.c_str(), O_RDWR, 0)); return static_cast<long>(qox_fs_pwrite(fd.get(), "x", 1, 0)); }},
        {"write", [](const std::string& f) { qox::Fd fd(qox_fs_open(f.c_str(), O_RDWR, 0)); return static_cast<long>(qox_fs_write(fd.get(), "x", 1)); }},
        {"fsync", [](const std::string& f) { qox::Fd fd(qox_fs_open(f.c_str(), O_RDWR, 0)); return static_cast<long>(qox_fs_fsync(fd.get())); }},
        {"fdatasync", [](const std::string& f) { qox::Fd fd(qox_fs_open(f.c_str(), O_RDWR, 0)); return static_cast<long>(qox_fs_fdatasync(fd.get())); }},
        {"ftruncate", [](const std::string& f) { qox::Fd fd(qox_fs_open(f.c_str(), O_RDWR, 0)); return static_cast<long>(qox_fs_ftruncate(fd.get(), 1)); }},
        {"stat", [](const std::string& f) { struct stat st; return static_cast<long>(qox_fs_stat(f.c_str(), &st)); }},
        {"rename", [](const std::string& f) { return static_cast<long>(qox_fs_rename(f.c_str(), f.c_str())); }},
        {"fsync_dir", [](const std::string& f) {
             ::mkdir((f + ".dir").c_str(), 0755);
             // The folder is made with the plain call, whose result is ignored because it exists
             // from the second call on. The error for "/target" must also hit "target.dir", so the
             // pattern need not be the full name.
             return static_cast<long>(qox_fs_fsync_dir((f + ".dir").c_str()));
         }},
        {"mkdir", [](const std::string& f) {
             long r = qox_fs_mkdir((f + ".d").c_str(), 0755);
             // Removed again on success, so each call finds the name free.
             if (r == 0) qox_fs_rmdir((f + ".d").c_str());
             return r;
         }},
    };
    start();
    create("target", "t", true, true);
    create("other", "o", true, true);
    for (const InjectCase& c : cases) {
        SCOPED_TRACE(c.op);
        // The call on "other" comes first and must not use up the count of 2. Both errors then go
        // to "target", and its third call succeeds, so nothing is left over for the next
        // operation.
        fs->inject_error(c.op, "/target", ENOSPC, 2);
        EXPECT_GE(c.call(p("other")), 0);   // another path is not hit
        EXPECT_EQ(c.call(p("target")), -ENOSPC);
        EXPECT_EQ(c.call(p("target")), -ENOSPC);
        EXPECT_GE(c.call(p("target")), 0);  // only `count` times
    }
}

TEST_F(PowerCutTest, CountsFsyncsDatasyncsAndDirectorySyncs) {
    start();
    create("f", "x", false, false);
    qox::Fd fd(qox_fs_open(p("f").c_str(), O_RDWR, 0));
    // Read after create(), which was told to sync nothing, so the difference comes from the four
    // calls below: three syncs count one each and the flush counts none.
    uint64_t before = fs->fsync_count();
    ASSERT_EQ(qox_fs_fsync(fd.get()), 0);
    ASSERT_EQ(qox_fs_fdatasync(fd.get()), 0);
    ASSERT_EQ(qox_fs_fsync_dir(root.c_str()), 0);
    ASSERT_EQ(qox_fs_flush_range(fd.get(), 0, 1), 0);
    EXPECT_EQ(fs->fsync_count(), before + 3);
}

// ---- shadow mode ----------------------------------------------------------------------

TEST_F(PowerCutTest, ShadowHoldsTheDurableStateAndIsExclusive) {
    std::string shadow = tmp / "shadow";
    put_file(p("pre"), "PRE");
    {
        // Lives only in this block: the simulator has to be gone before the restore, and while it
        // lives a second one on the same shadow is refused. So is a shadow folder inside the root.
        auto sfs = qox::PowerCutFs::create_shadowed(root, shadow);
        ASSERT_TRUE(sfs);
        EXPECT_FALSE(qox::PowerCutFs::create_shadowed(root, shadow)) << "a second writer of the same shadow";
        EXPECT_FALSE(qox::PowerCutFs::create_shadowed(root, root + "/inside"));
        qox_fs_set_backend(sfs.get());
        create("a", "alpha", true, true);
        create("b", "beta", false, true);
        ASSERT_EQ(qox_fs_write_file_atomic(p("pre").c_str(), "NEW", 3, 0600), 0);
        // Content without a durable name, so "c" is absent from the restored tree, while "b" above
        // comes back empty.
        create("c", "gamma", true, false);
        // Detached before the closing brace destroys the simulator.
        qox_fs_set_backend(nullptr);
    }
    // Written with no simulator running, so the shadow does not know it and the restore has to
    // remove it.
    put_file(p("stray"), "junk");
    ASSERT_EQ(qox_powercut_restore(root.c_str(), shadow.c_str()), 0);
    EXPECT_EQ(tree(root), (M{{"a", "alpha"}, {"b", ""}, {"pre", "NEW"}}));
    struct stat st;
    ASSERT_EQ(stat(p("pre").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qox_powercut_restore(root.c_str(), (tmp / "no-shadow").c_str()), -ENOENT);
}

// The child's environment selects shadow mode; our own backend stays POSIX.
class ShadowChildTest : public PowerCutTest {
protected:
    void spawn(qox_test::Child& child, const char* mode) {
        qox_fs_backend();   // settle our own choice before the variables exist
        setenv("QUARN_POWERCUT_SHADOW", shadow.c_str(), 1);
        setenv("QUARN_POWERCUT_ROOT", root.c_str(), 1);
        // The result is kept until both variables are unset, because a failed ASSERT returns at
        // once and would leave them set for later tests.
        bool ok = child.start({qox_test::tool_path("powercut_tool"), mode, root});
        unsetenv("QUARN_POWERCUT_SHADOW");
        unsetenv("QUARN_POWERCUT_ROOT");
        ASSERT_TRUE(ok);
    }
    // The base class is built first, so tmp is ready when this initialiser runs.
    std::string shadow = tmp / "shadow";
};

TEST_F(ShadowChildTest, RestoreAfterSigkillRebuildsExactlyTheSyncedState) {
    for (const char* name : {"old", "keep", "gone", "stay", "moved"}) put_file(p(name), std::string(name) + "!");
    qox_test::Child child;
    spawn(child, "scenario");
    std::string line;
    // The child's line marks the moment from which it may be killed. An earlier kill would catch
    // the scenario half done and make the expected tree wrong.
    ASSERT_TRUE(child.read_line(&line));
    ASSERT_EQ(line, "ready");
    child.signal(SIGKILL);
    // The child has to be gone before the restore, so that it no longer works on the root or the
    // shadow.
    child.wait();
    ASSERT_EQ(qox_powercut_restore(root.c_str(), shadow.c_str()), 0);
    EXPECT_EQ(tree(root), (M{{"a", "alpha"},
                             {"b", ""},
                             {"d", "<dir>"},
                             {"d/e", "delta"},
                             {"old", "NEW"},
                             {"keep", "keep!"},
                             {"stay", "stay!"},
                             {"moved", "moved!"}}));
}

TEST_F(ShadowChildTest, EveryAcknowledgedRecordSurvivesAKillAtARandomPoint) {
    // Seeded differently on every run. The trace prints the chosen target, between 5 and 64, when
    // a check fails.
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 3; round++) {
        std::filesystem::remove_all(root);
        mkdir(root.c_str(), 0755);
        unsigned target = 5 + rng() % 60;
        SCOPED_TRACE(target);
        qox_test::Child child;
        spawn(child, "journal");
        std::string line;
        unsigned acked = 0;
        while (acked < target && child.read_line(&line)) {
            ASSERT_EQ(line.rfind("ack ", 0), 0u) << line;
            // Records count from 0, so "ack 4" means that five records are durable. If the child
            // ends early the loop stops, and the comparison with target below fails.
            acked = static_cast<unsigned>(std::stoul(line.substr(4))) + 1;
        }
        child.signal(SIGKILL);
        child.wait();
        ASSERT_EQ(acked, target);
        ASSERT_EQ(qox_powercut_restore(root.c_str(), shadow.c_str()), 0);
        std::string j = slurp(p("journal"));
        ASSERT_EQ(j.size() % 32, 0u);
        // The child keeps writing until the signal arrives, so the journal may hold more records
        // than were read as acknowledged, but not fewer, and no partial one.
        ASSERT_GE(j.size() / 32, acked);
        for (size_t i = 0; i < j.size() / 32; i++) {
            char expect[32];
            snprintf(expect, sizeof(expect), "R%08zu-payload-", i);
            // For record 7 the text is "R00000007-payload-", 18 characters. The 19th byte compared
            // is the terminating zero from snprintf, which the record must hold too.
            ASSERT_EQ(j.substr(i * 32, 19), std::string(expect, 19)) << "record " << i;
        }
    }
}

}  // namespace
