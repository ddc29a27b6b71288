// Epoch-versioned files: open, read in fgets-sized chunks, write of the
// next epoch, and what a failure or power cut at each step of a write
// leaves behind.
#include "quarn_cfg/epoch_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "qox/fs.h"
#include "qox/log.h"

using cfg_test::exists;
using cfg_test::read_file;
using cfg_test::TempDir;
using cfg_test::write_file;

namespace {

// Exercises files kept as a pair: a base file that holds an epoch number, and a content file whose
// name ends in that epoch. Opening the base locks it and yields the epoch; reading then delivers
// the content line by line to collect(), and writing calls write_content() to fill the file of the
// next epoch before the base is changed. This struct and Content are the contexts handed to those
// callbacks. load() and save() wrap the open, work and close sequence, and the last test repeats
// it with a fault at each step.
struct Lines {
    std::vector<std::string> got;
    int stop_at = -1;       // fail with -EINVAL at this line (0-based)
};

int collect(char* line, size_t len, void* ctx) {
    auto* l = static_cast<Lines*>(ctx);
    EXPECT_EQ(line[len], '\0');
    // The line is refused before it is stored, so `got` holds just the accepted ones. With stop_at
    // at -1 the comparison is never true.
    if (static_cast<int>(l->got.size()) == l->stop_at) return -EINVAL;
    l->got.emplace_back(line, len);
    return 0;
}

struct Content {
    std::string text;
    int fail = 0;
};

int write_content(int fd, void* ctx) {
    auto* c = static_cast<Content*>(ctx);
    // Fails before writing anything, which leaves the new content file empty.
    if (c->fail) return c->fail;
    // Goes through the qox file layer, not plain write(), so that a backend installed by a test
    // sees it. A short write counts as a failure.
    ssize_t n = qox_fs_write(fd, c->text.data(), c->text.size());
    return n == static_cast<ssize_t>(c->text.size()) ? 0 : -1;
}

// Open, read and close: the epoch and the lines, or the error.
int load(const std::string& path, uint64_t* epoch, std::vector<std::string>* lines) {
    // A failed open leaves nothing to close and `lines` untouched. A failed read still hands over
    // the lines delivered before it.
    int fd = -1;
    int rc = quarn_open_cfg(path.c_str(), epoch, &fd, 0);
    if (rc != 0) return rc;
    Lines l;
    rc = quarn_read_config(path.c_str(), fd, collect, &l, *epoch);
    quarn_close_cfg(fd);
    *lines = l.got;
    return rc;
}

// `epoch` is set once the open has succeeded, even if the write then fails; in that case it holds
// the old epoch.
int save(const std::string& path, const std::string& text, uint64_t* epoch) {
    int fd = -1;
    uint64_t e = 0;
    int rc = quarn_open_cfg(path.c_str(), &e, &fd, 1);
    if (rc != 0) return rc;
    Content c{text};
    rc = quarn_write_config(path.c_str(), fd, write_content, &c, &e);
    quarn_close_cfg(fd);
    *epoch = e;
    return rc;
}

// The number ends at the first character that is not a digit, whether a space or a zero byte. In
// the last row the digit is byte 32, past the part that is read, so there are just blanks and no
// number.
TEST(EpochFile, OpenParsesTheEpochAtTheStartOfTheBaseFile) {
    TempDir d;
    struct Case {
        std::string base;
        int rc;
        uint64_t epoch;
    } cases[] = {
        {"7 and other text", 0, 7},
        {std::string("1\0", 2), 0, 1},
        {"18446744073709551615", 0, UINT64_MAX},
        {"", -EINVAL, 0},
        {"x12", -EINVAL, 0},
        // Only the first 31 bytes hold the number.
        {std::string(31, ' ') + "5", -EINVAL, 0},
    };
    for (const Case& c : cases) {
        write_file(d / "f.cfg", c.base);
        uint64_t epoch = 0;
        int fd = -1;
        EXPECT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &epoch, &fd, 0), c.rc) << c.base;
        if (c.rc == 0) {
            EXPECT_EQ(epoch, c.epoch) << c.base;
            // The next case opens the same file, so the lock has to be released here. A failed
            // open has nothing to close.
            quarn_close_cfg(fd);
        }
    }
    uint64_t epoch;
    int fd;
    // Even an open with the flag set does not create a missing base file.
    EXPECT_EQ(quarn_open_cfg((d / "missing.cfg").c_str(), &epoch, &fd, 1), -ENOENT);
    EXPECT_FALSE(exists(d / "missing.cfg"));
}

// Both openers are in one process, so the lock has to work between descriptors, not just between
// processes. It is exclusive whichever flag is passed, and closing the first descriptor frees it.
TEST(EpochFile, ASecondOpenerFailsAtOnceWithBusy) {
    TempDir d;
    write_file(d / "f.cfg", "3");
    uint64_t e1 = 0, e2 = 0;
    int fd1 = -1, fd2 = -1;
    ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e1, &fd1, 1), 0);
    EXPECT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e2, &fd2, 0), -EBUSY);
    EXPECT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e2, &fd2, 1), -EBUSY);
    quarn_close_cfg(fd1);
    ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e2, &fd2, 0), 0);
    EXPECT_EQ(e2, 3u);
    quarn_close_cfg(fd2);
}

TEST(EpochFile, ReadDeliversLinesInFgetsChunks) {
    TempDir d;
    write_file(d / "f.cfg", "4");
    // A chunk holds at most 4095 characters, so the 5000 arrive as 4095 and 905. The line of
    // exactly 4095 fills its chunk before the newline, which then comes alone as an empty line. A
    // callback therefore cannot take each call for a whole line.
    std::string long_line(5000, 'a');
    std::string exact(4095, 'b');
    write_file(d / "f.cfg.4", "one\n\n" + long_line + "\n" + exact + "\nlast without newline");
    uint64_t epoch = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(load(d / "f.cfg", &epoch, &lines), 0);
    std::vector<std::string> want = {"one", "", std::string(4095, 'a'), std::string(905, 'a'), exact, "",
                                     "last without newline"};
    EXPECT_EQ(lines, want);

    // A refused line stops the read with the callback's result.
    int fd = -1;
    ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &epoch, &fd, 0), 0);
    Lines l;
    l.stop_at = 1;
    EXPECT_EQ(quarn_read_config((d / "f.cfg").c_str(), fd, collect, &l, epoch), -EINVAL);
    EXPECT_EQ(l.got.size(), 1u);
    // Another epoch's content file is not there.
    EXPECT_EQ(quarn_read_config((d / "f.cfg").c_str(), fd, collect, &l, epoch + 1), -ENOENT);
    // A path without room for the epoch suffix is refused.
    std::string too_long(QUARN_CFG_PATH_MAX + 1, 'p');
    EXPECT_EQ(quarn_read_config(too_long.c_str(), fd, collect, &l, epoch), -EINVAL);
    quarn_close_cfg(fd);
}

// The cases cover a number that gains a digit, 9 to 10 and 99 to 100, and a base that ends in a
// zero byte, which must still be there afterwards.
TEST(EpochFile, WriteMakesTheNextEpochCurrentAndRemovesTheOld) {
    TempDir d;
    struct Case {
        std::string base;
        uint64_t old_epoch;
        std::string new_base;
    } cases[] = {
        {"9", 9, "10"},
        {"99", 99, "100"},
        {std::string("1\0", 2), 1, std::string("2\0", 2)},
        {"120", 120, "121"},
    };
    for (const Case& c : cases) {
        write_file(d / "f.cfg", c.base);
        write_file(d / ("f.cfg." + std::to_string(c.old_epoch)), "old\n");
        uint64_t epoch = 0;
        ASSERT_EQ(save(d / "f.cfg", "new\n", &epoch), 0);
        EXPECT_EQ(epoch, c.old_epoch + 1);
        EXPECT_EQ(read_file(d / "f.cfg"), c.new_base);
        EXPECT_EQ(read_file(d / ("f.cfg." + std::to_string(epoch))), "new\n");
        EXPECT_FALSE(exists(d / ("f.cfg." + std::to_string(c.old_epoch))));
        // Clears the new content file so that the next case starts with just the files it writes
        // itself.
        std::remove((d / ("f.cfg." + std::to_string(epoch))).c_str());
    }
}

// The caller's epoch of 2 is ignored and replaced: the base says 5, so the result is 6. Counting
// from the caller's value would give 3 and move the file backwards.
TEST(EpochFile, TheBaseFileDecidesTheNewEpoch) {
    TempDir d;
    write_file(d / "f.cfg", "5");
    write_file(d / "f.cfg.5", "x\n");
    int fd = -1;
    uint64_t epoch = 0;
    ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &epoch, &fd, 1), 0);
    epoch = 2;      // a stale copy in memory
    Content c{"y\n"};
    ASSERT_EQ(quarn_write_config((d / "f.cfg").c_str(), fd, write_content, &c, &epoch), 0);
    quarn_close_cfg(fd);
    EXPECT_EQ(epoch, 6u);
    EXPECT_EQ(read_file(d / "f.cfg.6"), "y\n");
}

// The callback's own code comes back unchanged, which -7 makes easy to recognise. The base and the
// old content stay as they were, and the unfinished f.cfg.4 does no harm because no base names it.
TEST(EpochFile, AFailedWriteCallbackLeavesTheOldEpoch) {
    TempDir d;
    write_file(d / "f.cfg", "3");
    write_file(d / "f.cfg.3", "old\n");
    int fd = -1;
    uint64_t epoch = 0;
    ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &epoch, &fd, 1), 0);
    Content c{"", -7};
    EXPECT_EQ(quarn_write_config((d / "f.cfg").c_str(), fd, write_content, &c, &epoch), -7);
    quarn_close_cfg(fd);
    EXPECT_EQ(epoch, 3u);
    EXPECT_EQ(read_file(d / "f.cfg"), "3");
    EXPECT_EQ(read_file(d / "f.cfg.3"), "old\n");
    EXPECT_TRUE(exists(d / "f.cfg.4"));
    // The next write truncates and reuses that name.
    ASSERT_EQ(save(d / "f.cfg", "again\n", &epoch), 0);
    EXPECT_EQ(epoch, 4u);
    EXPECT_EQ(read_file(d / "f.cfg.4"), "again\n");
}

// A failure at each step of a write, then a power cut there: a reopen finds
// the old epoch with its content or the new one with its content, never a
// base file naming a missing or partial content file.
TEST(EpochFile, AFailureOrPowerCutAtEveryStepOfAWriteKeepsOneWholeEpoch) {
    // The rows follow a write in order. Content and directory entry are synced before the base is
    // overwritten, otherwise a cut could leave a base naming a file that is not on disk. The old
    // content is removed last, after the new base is synced, so a failed unlink does not fail the
    // write. An empty path_part means the folder itself, and "none" matches nothing, leaving just
    // the power cut.
    struct Step {
        const char* op;
        const char* path_part;
        bool write_fails;
    } steps[] = {
        {"open", "f.cfg.8", true},
        {"write", "f.cfg.8", true},
        {"fsync", "f.cfg.8", true},
        {"fsync_dir", "", true},
        {"pwrite", "f.cfg", true},
        {"fsync", "f.cfg", true},
        {"unlink", "f.cfg.7", false},
        {"none", "nothing", false},
    };
    std::string old_text = "old line 1\nold line 2\n";
    std::string new_text;
    // About 3.8 kB over 300 lines, so a partly kept content file differs from the full text.
    for (int i = 0; i < 300; i++) new_text += "new line " + std::to_string(i) + "\n";
    for (const Step& s : steps) {
        // The cut either drops what was not synced or keeps a random part of it. The fixed seed
        // makes a failing run repeatable.
        for (bool keep_random : {false, true}) {
            SCOPED_TRACE(std::string(s.op) + " " + s.path_part + (keep_random ? " random" : " synced only"));
            TempDir d;
            write_file(d / "f.cfg", "7");
            write_file(d / "f.cfg.7", old_text);
            qox::PowerCutOptions po;
            po.keep_random_unsynced = keep_random;
            po.seed = 11;
            // Created after the two starting files are in place and installed before the open, so
            // the write under test passes through it from its first step.
            auto fs = qox::PowerCutFs::create(d.path(), po);
            qox_fs_set_backend(fs.get());
            // Injections match by path part: the base file's name is a
            // part of the content file's, so the content's own fsync is let
            // through first when the base's is meant.
            if (std::string(s.op) == "fsync" && std::string(s.path_part) == "f.cfg")
                fs->inject_error("fsync", "f.cfg.8", 0, 1);
            // Fails one matching call. The "pwrite" row needs no extra pass as the base's fsync
            // does, because the content goes out through write.
            fs->inject_error(s.op, *s.path_part ? d / s.path_part : d.path(), -EIO, 1);
            int fd = -1;
            uint64_t epoch = 0;
            // The "open" row names f.cfg.8, so opening the base still works here.
            ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &epoch, &fd, 1), 0);
            Content c{new_text};
            int rc = quarn_write_config((d / "f.cfg").c_str(), fd, write_content, &c, &epoch);
            if (s.write_fails) {
                EXPECT_NE(rc, 0);
                // The epoch in memory stays at 7 even when the base was already overwritten and
                // just its fsync failed. The file may then hold either number after the cut, which
                // is why both are accepted below.
                EXPECT_EQ(epoch, 7u);
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(epoch, 8u);
            }
            // The cut comes before the close, so closing cannot help unsynced data survive. The
            // backend is removed last, and load() then reads what is really left in the folder.
            fs->cut();
            quarn_close_cfg(fd);
            qox_fs_set_backend(nullptr);

            std::vector<std::string> lines;
            uint64_t e = 0;
            // A base that names a missing content file would fail here with -ENOENT.
            ASSERT_EQ(load(d / "f.cfg", &e, &lines), 0);
            std::string text;
            for (auto& l : lines) text += l + "\n";
            // A write that reported success must survive the cut, so the old epoch is not
            // acceptable here.
            if (!s.write_fails) {
                EXPECT_EQ(e, 8u);
            }
            if (e == 7) {
                EXPECT_EQ(text, old_text);
            } else if (e == 8) {
                EXPECT_EQ(text, new_text);
            } else {
                ADD_FAILURE() << "epoch " << e;
            }
            // A second opener still meets the lock.
            int fd1 = -1, fd2 = -1;
            ASSERT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e, &fd1, 1), 0);
            EXPECT_EQ(quarn_open_cfg((d / "f.cfg").c_str(), &e, &fd2, 0), -EBUSY);
            quarn_close_cfg(fd1);
        }
    }
}

}  // namespace
