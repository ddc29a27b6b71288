// Test-only hooks of the object server (see os_test_hooks.h).
#include "os_test_hooks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <array>
#include <mutex>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

#ifdef QUARN_TEST_HOOKS
namespace {

// Fails the next `count` calls of one kind on paths containing `part`.
class FaultBackend : public qox::ForwardingBackend {
public:
    explicit FaultBackend(qox::FileBackend* inner) : ForwardingBackend(inner) {}

    // One fault is armed at a time, and a new one replaces what was left of the last. A count of 0
    // disarms, and an empty `part` matches every path.
    void arm(uint32_t op, int err, uint32_t count, std::string part) {
        std::lock_guard<std::mutex> g(mu_);
        op_ = op;
        err_ = err;
        count_ = count;
        part_ = std::move(part);
    }
    int open(const char* p, int f, mode_t m) override {
        int fd = b->open(p, f, m);
        if (fd >= 0) {
            std::lock_guard<std::mutex> g(mu_);
            // A reused descriptor number overwrites its old path, so closes need no tracking.
            // Descriptors beyond the table are not recorded and never fail.
            if (static_cast<size_t>(fd) < paths_.size()) paths_[static_cast<size_t>(fd)] = p;
        }
        return fd;
    }
    ssize_t pread(int fd, void* x, size_t n, off_t o) override {
        // Fails with a negative errno before the inner backend is called, so the file is not
        // touched.
        if (int e = hit(1, fd)) return -e;
        return b->pread(fd, x, n, o);
    }
    ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override {
        if (int e = hit(2, fd)) return -e;
        return b->pwrite(fd, x, n, o);
    }
    int fdatasync(int fd) override {
        if (int e = hit(3, fd)) return -e;
        return b->fdatasync(fd);
    }

    // A call of kind `op` on `path` fails: its errno, else 0.
    int hit_path(uint32_t op, const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        if (count_ == 0 || op != op_ || path.find(part_) == std::string::npos) return 0;
        // Tested and counted down under one lock, so with a count of 1 only one of two concurrent
        // calls fails.
        count_--;
        return err_;
    }

private:
    int hit(uint32_t op, int fd) {
        std::string path;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (count_ == 0 || op != op_ || fd < 0 || static_cast<size_t>(fd) >= paths_.size()) return 0;
            path = paths_[static_cast<size_t>(fd)];
        }
        // Called after the lock is released, because hit_path takes the same non-recursive mutex.
        // It checks the count again, as another thread may have used up the last failure in
        // between.
        return hit_path(op, path);
    }

    std::mutex mu_;
    uint32_t op_ = 0;
    int err_ = 0;
    uint32_t count_ = 0;
    std::string part_;
    std::array<std::string, 4096> paths_;
};

FaultBackend* g_faults;

void req_fault(qox_stor_req* req) {
    const qox_msg* m = req->msg;
    const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 16);
    const uint8_t* part = p ? qox_stor_msg_part(m, QOX_STOR_HDR_SIZE + 16, qox_get_le32(p + 12)) : nullptr;
    if (!p || !part) return qox_stor_req_set_err(req, QOX_ERR_PROTO);
    const uint32_t op = qox_get_le32(p), err = qox_get_le32(p + 4), count = qox_get_le32(p + 8);
    // A count of 0 is accepted, as this is how a test disarms a fault.
    if (op < 1 || op > 4 || err == 0 || err > 4095) return qox_stor_req_set_err(req, QOX_ERR_INVAL);
    g_faults->arm(op, static_cast<int>(err), count,
                  std::string(reinterpret_cast<const char*>(part), qox_get_le32(p + 12)));
    qox_log(2, "test fault armed: op %u, errno %u, %u calls", op, err, count);
    qox_stor_req_done(req);
}

}  // namespace

void os_test_hooks_init(void) {
    const char* on = std::getenv("QUARN_OS_FAULTS");
    // The last condition keeps a second call from stacking another backend on the first.
    if (!on || strcmp(on, "1") != 0 || g_faults) return;
    // Lives as long as the process: descriptors and workers use it until exit.
    g_faults = new FaultBackend(qox_fs_backend());
    // Only files opened from here on have their path recorded, so this must run before the files
    // to be faulted are opened.
    qox_fs_set_backend(g_faults);
}

qox_stor_req_fn os_test_handler(uint32_t type) {
    // Without the backend the type stays unknown, which also keeps req_fault from using a null
    // `g_faults`.
    return type == OS_TEST_FAULT_REQ && g_faults ? req_fault : nullptr;
}

// A true result uses up one armed failure, so ask once per allocation. The armed errno only has to
// be non-zero here.
bool os_test_alloc_fails(const char* path) { return g_faults && path && g_faults->hit_path(4, path) != 0; }
#else
void os_test_hooks_init(void) {}
qox_stor_req_fn os_test_handler(uint32_t) { return nullptr; }
bool os_test_alloc_fails(const char*) { return false; }
#endif
