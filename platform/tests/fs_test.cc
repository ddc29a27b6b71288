// The qox_fs_* calls over the POSIX backend, the parent-directory sync and
// the atomic file replace (also when one of its steps fails).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_test_util.h"
#include "qox/fs.h"

namespace {

using fs_test::ScratchDir;
using fs_test::slurp;

// Forwards to POSIX and records the directories synced.
class DirSyncRecorder : public qox::ForwardingBackend {
public:
    std::vector<std::string> synced;
    // Nothing is passed on to POSIX here, so the recorded folders need not exist and the sync
    // always succeeds.
    int fsync_dir(const char* p) override {
        synced.emplace_back(p);
        return 0;
    }
};

class FsTest : public ::testing::Test {
protected:
    // The recorders are locals of the test bodies and are gone by now, so the global pointer must
    // not keep referring to them.
    void TearDown() override { qox_fs_set_backend(nullptr); }
    ScratchDir tmp;
};

TEST_F(FsTest, PosixCallsReturnNegativeErrnoAndCloseOnExecDescriptors) {
    EXPECT_EQ(qox_fs_open((tmp / "missing").c_str(), O_RDONLY, 0), -ENOENT);
    EXPECT_EQ(qox_fs_unlink((tmp / "missing").c_str()), -ENOENT);
    EXPECT_EQ(qox_fs_fsync_dir((tmp / "missing").c_str()), -ENOENT);
    EXPECT_EQ(qox_fs_pwrite(-1, "x", 1, 0), -EBADF);
    qox::Fd fd(qox_fs_open((tmp / "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(qox_fs_pwrite(fd.get(), "hello", 5, 0), 5);
    EXPECT_EQ(qox_fs_fdatasync(fd.get()), 0);
    EXPECT_EQ(qox_fs_flush_range(fd.get(), 0, 5), 0);
    char buf[8];
    EXPECT_EQ(qox_fs_pread(fd.get(), buf, sizeof(buf), 0), 5);
    // Reading at the end of the file gives 0, not an error.
    EXPECT_EQ(qox_fs_pread(fd.get(), buf, sizeof(buf), 5), 0);
    EXPECT_EQ(qox_fs_open((tmp / "f").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -EEXIST);
    EXPECT_EQ(qox_fs_fsync_parent((tmp / "f").c_str()), 0);
}

TEST_F(FsTest, FsyncParentSyncsTheDirectoryHoldingThePath) {
    DirSyncRecorder rec;
    qox_fs_set_backend(&rec);
    // The last component is dropped together with the slashes around it: "a/b/" and "a//b" both
    // give "a". A bare name belongs to ".", and a name directly under the root to "/".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c", "a/b"}, {"/x", "/"}, {"name", "."}, {"a//b", "a"}, {"a/b/", "a"}, {"/top/f", "/top"},
    };
    for (auto& [path, dir] : cases) {
        rec.synced.clear();
        EXPECT_EQ(qox_fs_fsync_parent(path), 0);
        ASSERT_EQ(rec.synced.size(), 1u);
        EXPECT_EQ(rec.synced[0], dir) << path;
    }
}

// Names that begin with a dot are left out, and a folder that cannot be opened gives an empty
// list. The order is that of readdir, so the callers compare against a single name.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    if (d) closedir(d);
    return out;
}

TEST_F(FsTest, AtomicWriteReplacesContentWithModeAndSyncsTheDirectory) {
    DirSyncRecorder rec;
    qox_fs_set_backend(&rec);
    std::string f = tmp / "conf";
    // Longer than the new text, so an overwrite in place would leave a visible tail.
    fs_test::put_file(f, "old content that is longer");
    ASSERT_EQ(qox_fs_write_file_atomic(f.c_str(), "new", 3, 0640), 0);
    EXPECT_EQ(slurp(f), "new");
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // expected mode stays 0640, with 077 it becomes 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    EXPECT_EQ(rec.synced, std::vector<std::string>{tmp.path()});
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"conf"});
}

TEST_F(FsTest, AtomicWriteFailureLeavesOldContentAndNoTemporary) {
    std::string f = tmp / "conf";
    fs_test::put_file(f, "old");
    for (const char* op : {"pwrite", "fsync", "rename"}) {
        SCOPED_TRACE(op);
        auto fs = qox::PowerCutFs::create(tmp.path(), {});
        ASSERT_TRUE(fs);
        qox_fs_set_backend(fs.get());
        // Each round fails one step once, on a simulator of its own, so the steps do not affect
        // each other.
        fs->inject_error(op, "conf", ENOSPC, 1);
        EXPECT_EQ(qox_fs_write_file_atomic(f.c_str(), "new", 3, 0600), -ENOSPC);
        // Detached before fs leaves scope at the end of the round.
        qox_fs_set_backend(nullptr);
        EXPECT_EQ(slurp(f), "old");
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"conf"});
    }
    // This runs on the default backend: the parent folder does not exist, so the error comes from
    // the system.
    EXPECT_EQ(qox_fs_write_file_atomic((tmp / "no/such/dir").c_str(), "x", 1, 0600), -ENOENT);
}

}  // namespace
