// The agent's cache files under the power-cut simulator: a save cut off
// after any number of file operations, followed by a power cut, leaves the
// old image or the new one, whole; a finished save survives the cut.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_file.h"
#include "qox/fs.h"

namespace {

namespace fs = std::filesystem;

// Every call after the first `left` fails with -EIO, as if the process had
// stopped there.
class StopAfter : public qox::ForwardingBackend {
public:
    // With `left` 2, the first two counted calls leave 1 and 0 and go through; the third makes it
    // -1 and is refused.
    StopAfter(qox::FileBackend* inner, int left) : qox::ForwardingBackend(inner), left_(left) {}
    // Zero is still a full run: the budget was just enough. Only a refused call takes the count
    // below zero.
    bool stopped() const { return left_ < 0; }

// The conditional leaves `expr` unevaluated once the budget is spent, so a refused call never
// reaches the inner backend. The count stays negative, so cleanup calls such as unlink fail too
// and a temporary file may stay behind, as after a real stop.
#define QOX_STEP(expr) return --left_ < 0 ? -EIO : (expr)
    int open(const char* p, int f, mode_t m) override { QOX_STEP(b->open(p, f, m)); }
    int close(int fd) override {
        if (--left_ < 0) {
            // Without this the refused rounds would each leak a real descriptor into the test
            // process.
            b->close(fd);   // the descriptor goes with the process
            return -EIO;
        }
        return b->close(fd);
    }
    ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override { QOX_STEP(b->pwrite(fd, x, n, o)); }
    ssize_t write(int fd, const void* x, size_t n) override { QOX_STEP(b->write(fd, x, n)); }
    int fsync(int fd) override { QOX_STEP(b->fsync(fd)); }
    int fdatasync(int fd) override { QOX_STEP(b->fdatasync(fd)); }
    int fsync_dir(const char* p) override { QOX_STEP(b->fsync_dir(p)); }
    int rename(const char* f, const char* t) override { QOX_STEP(b->rename(f, t)); }
    int unlink(const char* p) override { QOX_STEP(b->unlink(p)); }
#undef QOX_STEP

private:
    int left_;
};

// The stored length leaves out the header: 3 records give length 2100 in a buffer of kCacheHeader
// + 2100 bytes. The fill byte differs between old and new images, so a mixture of the two equals
// neither.
std::vector<uint8_t> image(uint64_t sn, size_t records, uint8_t fill) {
    std::vector<uint8_t> img(kCacheHeader + records * 700, fill);
    cache_header_put({records * 700, records, sn}, img.data());
    return img;
}

// A file that can't be opened gives the same empty string as an empty file, so callers that care
// must test for existence themselves.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class CacheFileCut : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, which therefore has to be a writable
        // array.
        char tmpl[] = "/tmp/quarn-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The backend set by a test points to an object local to its body, so it must not stay
        // installed after the test.
        qox_fs_set_backend(nullptr);
        fs::remove_all(dir_);
    }
    std::string dir_;
};

// Allows the save one more file operation each round. If a save takes k operations, rounds 0 to
// k-1 are cut short and round k completes, which ends the loop. This is repeated with and without
// an old file, and with and without a torn last write.
TEST_F(CacheFileCut, OldOrNewAfterACutAnywhere) {
    const std::vector<uint8_t> olds[] = {{}, image(4, 3, 0xa1)};
    const std::vector<uint8_t> fresh = image(5, 9, 0xb2);
    for (const auto& old : olds) {
        for (int tear = 0; tear < 2; tear++) {
            bool finished = false;
            for (int steps = 0; !finished; steps++) {
                ASSERT_LT(steps, 64) << "the save never finished";
                SCOPED_TRACE("old " + std::to_string(old.size()) + " bytes, tear " + std::to_string(tear) +
                             ", stopped after " + std::to_string(steps) + " steps");
                // A directory per round keeps leftovers of one cut from being taken for the result
                // of another.
                std::string sub = dir_ + "/" + std::to_string(old.size()) + "." + std::to_string(tear) + "." +
                                  std::to_string(steps);
                fs::create_directories(sub);
                std::string path = sub + "/hosts.cache";
                if (!old.empty()) {
                    // Written before the simulator is installed, so it uses up none of the counted
                    // steps.
                    ASSERT_EQ(qox_fs_write_file_atomic(path.c_str(), old.data(), old.size(), 0600), 0);
                }

                qox::PowerCutOptions o;
                o.tear_last_write = tear != 0;
                // Derived from the step number (1, 8, 15, ...), so a failing round can be repeated
                // exactly.
                o.seed = static_cast<uint64_t>(steps) * 7 + 1;
                auto sim = qox::PowerCutFs::create(sub, o);
                StopAfter stop(sim.get(), steps);
                qox_fs_set_backend(&stop);
                int rc = cache_file_save(path, fresh);
                finished = !stop.stopped();
                if (finished) {
                    EXPECT_EQ(rc, 0);
                } else {
                    // Even a stop late in the save must be reported, although the new image may
                    // already be in place by then.
                    EXPECT_NE(rc, 0);
                }
                qox_fs_set_backend(nullptr);
                sim->cut();

                bool present = fs::exists(path);
                std::string now = present ? slurp(path) : "";
                if (finished) {
                    EXPECT_EQ(now, text(fresh));
                } else if (old.empty()) {
                    EXPECT_TRUE(!present || now == text(fresh)) << now.size() << " bytes";
                } else {
                    EXPECT_TRUE(now == text(old) || now == text(fresh)) << now.size() << " bytes";
                }
                // Whatever is left, the agent reads it back through the backend.
                std::vector<uint8_t> back;
                if (present) {
                    ASSERT_EQ(cache_file_read(path, &back), 0);
                    EXPECT_EQ(text(back), now);
                } else {
                    EXPECT_EQ(cache_file_read(path, &back), -ENOENT);
                }
            }
        }
    }
}

TEST_F(CacheFileCut, FailuresLeaveTheOldFileAndNoTemporary) {
    std::string path = dir_ + "/services.cache";
    const auto old = image(1, 2, 0x11), fresh = image(2, 4, 0x22);
    ASSERT_EQ(cache_file_save(path, old), 0);
    for (const char* op : {"open", "pwrite", "fsync", "rename"}) {
        SCOPED_TRACE(op);
        auto sim = qox::PowerCutFs::create(dir_, {});
        sim->inject_error(op, "services.cache", EIO, 1);
        qox_fs_set_backend(sim.get());
        EXPECT_EQ(cache_file_save(path, fresh), -EIO);
        qox_fs_set_backend(nullptr);
        EXPECT_EQ(slurp(path), text(old));
        // The save could still clean up here, unlike under StopAfter, so one regular file means
        // the temporary is gone.
        size_t files = 0;
        for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
        EXPECT_EQ(files, 1u);
    }
    // The header's fields come back as written.
    std::vector<uint8_t> back;
    ASSERT_EQ(cache_file_read(path, &back), 0);
    // Still the first image after four failed saves: two records of 700 bytes make 1400.
    cache_header h = cache_header_get(back.data());
    EXPECT_EQ(h.sn, 1u);
    EXPECT_EQ(h.count, 2u);
    EXPECT_EQ(h.length, 1400u);
}

}  // namespace
