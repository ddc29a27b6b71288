// Helpers for the journal and log tests: temporary folders, a loop driven
// from the test thread, a file backend that counts, fails and cuts, and
// payloads that name the transaction they belong to.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/journal_format.h"

namespace jt {

inline std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quarn-journal.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

inline void remove_tree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

struct TempDir {
    std::string path = make_temp_dir();
    ~TempDir() {
        if (!path.empty()) remove_tree(path);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Whole-file helpers, straight on the system (the test's own view of disk).
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st;
    if (::fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    ::close(fd);
    return out;
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
}

inline off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A loop on its own thread, with a local file manager.
class Loop {
public:
    Loop() {
        EXPECT_EQ(qox_process_init(&proc_, 0), 0);
        EXPECT_EQ(qox_process_start(&proc_, "test-loop"), 0);
        EXPECT_EQ(qox_local_file_mgr_init(&proc_, &fmgr_), 0);
    }
    ~Loop() {
        // A journal's close lets go of a pre-expansion still running
        // (journal_writer_stop); its completion comes on this loop, which
        // must not end before it.
        if (!wait([&] { return preexp_ == 0; }))
            ADD_FAILURE() << preexp_ << " pre-expansions of journals never completed";
        qox_local_file_mgr_fini(fmgr_);
        qox_process_terminate(&proc_, 0);
        qox_process_wait(&proc_);
        qox_process_fini(&proc_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Run `fn` on the loop and wait for it.
    void run(std::function<void()> fn) {
        struct Call {
            qox_job job;
            std::function<void()> fn;
            std::atomic<int> done{0};
        } call;
        call.fn = std::move(fn);
        qox_job_init(
            &call.job, &proc_,
            [](qox_job* j) {
                auto* c = static_cast<Call*>(j->data);
                c->fn();
                c->done.store(1);
            },
            &call);
        qox_job_wakeup(&call.job);
        spin([&] { return call.done.load() == 1 && call.job.state.load() == 0; });
    }

    // Wait until `cond`, evaluated on the loop, holds (a liveness bound, not
    // a timing assertion).
    bool wait(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool ok = false;
            run([&] { ok = cond(); });
            if (ok) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    static void spin(const std::function<bool()>& cond) {
        for (unsigned i = 0; !cond(); i++) {
            if (i < 100)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    qox_process* proc() { return &proc_; }
    qox_fmgr* fmgr() { return fmgr_; }
    // Tally of the pre-expansions of journals opened through open_journal
    // (journal::preexp_count), on the loop thread.
    uint32_t* preexp_tally() { return &preexp_; }

private:
    qox_process proc_{};
    qox_fmgr* fmgr_ = nullptr;
    uint32_t preexp_ = 0;
};

// A file backend over another one: counts syncs, fails chosen calls, and
// can "cut the power" after a number of changing calls: from then on every
// call but close fails with EIO until revive().
class TestFs : public qox::FileBackend {
public:
    explicit TestFs(qox::FileBackend* inner) : inner_(inner) {}

    std::atomic<uint64_t> fsyncs{0}, fdatasyncs{0}, pwrites{0}, truncates{0};

    // Fail the next `count` calls of `op` ("pwrite", "fsync", "fdatasync",
    // "ftruncate", "open") on paths containing `part` with -err.
    void fail(const std::string& op, const std::string& part, int err, int count) {
        std::lock_guard<std::mutex> g(mu_);
        faults_.push_back(Fault{op, part, err, count});
    }
    // After `n` more changing calls, call `cut` and play dead.
    void arm_cut(uint64_t n, std::function<void()> cut) {
        std::lock_guard<std::mutex> g(mu_);
        cut_after_ = n;
        cut_ = std::move(cut);
    }
    bool dead() const { return dead_.load(); }
    void revive() {
        std::lock_guard<std::mutex> g(mu_);
        dead_ = false;
        cut_after_ = 0;
        cut_ = nullptr;
    }
    uint64_t changes() const { return changes_.load(); }

    int open(const char* path, int flags, mode_t mode) override {
        if (int e = gate("open", path, (flags & (O_CREAT | O_TRUNC)) != 0)) return e;
        int fd = inner_->open(path, flags, mode);
        if (fd >= 0) {
            std::lock_guard<std::mutex> g(mu_);
            paths_[fd] = path;
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            paths_.erase(fd);
        }
        return inner_->close(fd);
    }
    ssize_t pread(int fd, void* buf, size_t len, off_t off) override {
        if (int e = gate_fd("pread", fd, false)) return e;
        return inner_->pread(fd, buf, len, off);
    }
    ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) override {
        if (int e = gate_fd("pwrite", fd, true)) return e;
        pwrites++;
        return inner_->pwrite(fd, buf, len, off);
    }
    ssize_t read(int fd, void* buf, size_t len) override {
        if (int e = gate_fd("read", fd, false)) return e;
        return inner_->read(fd, buf, len);
    }
    ssize_t write(int fd, const void* buf, size_t len) override {
        if (int e = gate_fd("write", fd, true)) return e;
        return inner_->write(fd, buf, len);
    }
    off_t lseek(int fd, off_t off, int whence) override { return inner_->lseek(fd, off, whence); }
    int fsync(int fd) override {
        if (int e = gate_fd("fsync", fd, true)) return e;
        fsyncs++;
        return inner_->fsync(fd);
    }
    int fdatasync(int fd) override {
        if (int e = gate_fd("fdatasync", fd, true)) return e;
        fdatasyncs++;
        return inner_->fdatasync(fd);
    }
    int flush_range(int fd, off_t off, off_t len) override { return inner_->flush_range(fd, off, len); }
    int ftruncate(int fd, off_t len) override {
        if (int e = gate_fd("ftruncate", fd, true)) return e;
        truncates++;
        return inner_->ftruncate(fd, len);
    }
    int fstat(int fd, struct stat* st) override {
        if (int e = gate_fd("fstat", fd, false)) return e;
        return inner_->fstat(fd, st);
    }
    int stat(const char* path, struct stat* st) override {
        if (int e = gate("stat", path, false)) return e;
        return inner_->stat(path, st);
    }
    int flock(int fd, int op) override { return inner_->flock(fd, op); }
    int unlink(const char* path) override {
        if (int e = gate("unlink", path, true)) return e;
        return inner_->unlink(path);
    }
    int rename(const char* from, const char* to) override {
        if (int e = gate("rename", to, true)) return e;
        return inner_->rename(from, to);
    }
    int mkdir(const char* path, mode_t mode) override {
        if (int e = gate("mkdir", path, true)) return e;
        return inner_->mkdir(path, mode);
    }
    int rmdir(const char* path) override {
        if (int e = gate("rmdir", path, true)) return e;
        return inner_->rmdir(path);
    }
    int fsync_dir(const char* path) override {
        if (int e = gate("fsync_dir", path, true)) return e;
        return inner_->fsync_dir(path);
    }

private:
    struct Fault {
        std::string op, part;
        int err;
        int count;
    };

    int gate_fd(const char* op, int fd, bool changing) {
        std::string path;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = paths_.find(fd);
            if (it != paths_.end()) path = it->second;
        }
        return gate(op, path.c_str(), changing);
    }

    int gate(const char* op, const char* path, bool changing) {
        std::function<void()> cut;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (dead_) return -EIO;
            for (auto& f : faults_) {
                if (f.count > 0 && f.op == op && std::strstr(path, f.part.c_str())) {
                    f.count--;
                    return -f.err;
                }
            }
            if (!changing) return 0;
            changes_++;
            if (cut_after_ == 0 || --cut_after_ != 0) return 0;
            cut = std::move(cut_);
            cut_ = nullptr;
            dead_ = true;
        }
        if (cut) cut();
        return -EIO;
    }

    qox::FileBackend* inner_;
    std::mutex mu_;
    std::map<int, std::string> paths_;
    std::vector<Fault> faults_;
    std::atomic<bool> dead_{false};
    std::atomic<uint64_t> changes_{0};
    uint64_t cut_after_ = 0;
    std::function<void()> cut_;
};

// Installs a backend for the scope of a test.
struct BackendScope {
    explicit BackendScope(qox::FileBackend* b) { qox_fs_set_backend(b); }
    ~BackendScope() { qox_fs_set_backend(nullptr); }
};

// Sets (or unsets, for null) an environment variable for a scope.
struct EnvScope {
    EnvScope(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    std::string name_, old_;
    bool had_ = false;
};

// Payloads that name their transaction: u64 transaction, u32 record index,
// u32 record count, u32 payload length, then bytes derived from all four.
constexpr uint32_t kPayloadHead = 20;

inline std::vector<uint8_t> payload(uint64_t txn, uint32_t idx, uint32_t count, uint32_t len) {
    std::vector<uint8_t> p(len < kPayloadHead ? kPayloadHead : len);
    qox_put_le64(p.data(), txn);
    qox_put_le32(p.data() + 8, idx);
    qox_put_le32(p.data() + 12, count);
    qox_put_le32(p.data() + 16, static_cast<uint32_t>(p.size()));
    uint64_t x = txn * 0x9e3779b97f4a7c15ull + idx * 0x632be59bd9b4e019ull + p.size();
    for (size_t i = kPayloadHead; i < p.size(); i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = static_cast<uint8_t>(x);
    }
    return p;
}

struct Parsed {
    uint64_t txn;
    uint32_t idx, count;
    bool intact;
};

inline Parsed parse_payload(const uint8_t* p, uint32_t len) {
    Parsed r{0, 0, 0, false};
    if (len < kPayloadHead) return r;
    r.txn = qox_get_le64(p);
    r.idx = qox_get_le32(p + 8);
    r.count = qox_get_le32(p + 12);
    if (qox_get_le32(p + 16) != len) return r;
    r.intact = payload(r.txn, r.idx, r.count, len) == std::vector<uint8_t>(p, p + len);
    return r;
}

// Records handed on by a replay.
struct Replayed {
    std::vector<std::vector<uint8_t>> recs;
    static int cb(journal*, void* ctx, const uint8_t* p, uint32_t len) {
        static_cast<Replayed*>(ctx)->recs.emplace_back(p, p + len);
        return 0;
    }
};

// Synchronous open of a journal (null completion: runs on this thread).
inline journal* open_journal(Loop& loop, const std::string& path, int read_only, int* err = nullptr) {
    journal* j = journal_allocate();
    int r = journal_open(j, loop.fmgr(), path.c_str(), read_only, 0, nullptr);
    if (err) *err = r;
    if (r != 0) {
        journal_release(j);
        return nullptr;
    }
    j->preexp_count = loop.preexp_tally();
    return j;
}

inline void close_journal(journal* j) {
    if (!j) return;
    if (j->file) (void)journal_close(j, nullptr);
    journal_release(j);
}

// A 512-byte-mode journal (version 16), as an older writer left it: the
// header sector only.
inline bool write_v16_journal(const std::string& path, uint32_t flags) {
    std::vector<uint8_t> hdr(JOURNAL_HDR_SIZE);
    journal_hdr_build(hdr.data(), JOURNAL_VERSION_512, flags);
    hdr.resize(JOURNAL_HDR_READ);
    return write_file(path, hdr);
}

}  // namespace jt
