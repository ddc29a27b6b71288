// The qox_fs_* calls: forward to the process's file backend, plus the two
// helpers built on it (directory sync of a parent, atomic file replace).
//
// The backend is chosen at the first call: POSIX, or - in builds with test
// hooks, when QUARN_POWERCUT_SHADOW names a folder - the power-cut simulator
// in shadow mode over QUARN_POWERCUT_ROOT (default: QUARN_SYSROOT). Choosing
// lazily rather than in a static initializer keeps the choice independent of
// the order in which the library's static objects are built; nothing goes
// through the backend before the first call anyway.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/paths.h"

namespace {

std::atomic<qox::FileBackend*> g_backend{nullptr};
std::once_flag g_default_once;
qox::FileBackend* g_default = nullptr;

#ifdef QUARN_TEST_HOOKS
qox::FileBackend* shadow_from_env() {
    const char* shadow = std::getenv("QUARN_POWERCUT_SHADOW");
    if (!shadow || !*shadow) return nullptr;
    const char* root = std::getenv("QUARN_POWERCUT_ROOT");
    if (!root || !*root) root = qox_sysroot();
    // A silent fallback to POSIX would make a crash test pass without
    // testing anything.
    if (!*root) qox_err("power-cut shadow mode needs QUARN_POWERCUT_ROOT or QUARN_SYSROOT");
    std::unique_ptr<qox::PowerCutFs> fs = qox::PowerCutFs::create_shadowed(root, shadow);
    if (!fs) qox_err("power-cut shadow mode: cannot mirror %s into %s", root, shadow);
    // Lives as long as the process: descriptors and threads use it until exit.
    return fs.release();
}
#endif

qox::FileBackend* default_backend() {
    std::call_once(g_default_once, [] {
        qox::FileBackend* b = nullptr;
#ifdef QUARN_TEST_HOOKS
        b = shadow_from_env();
#endif
        g_default = b ? b : qox::posix_backend();
        qox::FileBackend* expected = nullptr;
        g_backend.compare_exchange_strong(expected, g_default);
    });
    return g_default;
}

inline qox::FileBackend* be() {
    qox::FileBackend* b = g_backend.load(std::memory_order_acquire);
    return QOX_LIKELY(b != nullptr) ? b : qox_fs_backend();
}

// The directory that holds `path` ("." for a bare name).
std::string parent_dir(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    p.resize(slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

void qox_fs_set_backend(qox::FileBackend* b) {
    default_backend();   // an explicit choice is never overridden later
    g_backend.store(b ? b : qox::posix_backend(), std::memory_order_release);
}

qox::FileBackend* qox_fs_backend() {
    qox::FileBackend* b = g_backend.load(std::memory_order_acquire);
    if (QOX_LIKELY(b != nullptr)) return b;
    default_backend();
    return g_backend.load(std::memory_order_acquire);
}

int qox_fs_open(const char* path, int flags, mode_t mode) { return be()->open(path, flags | O_CLOEXEC, mode); }
int qox_fs_close(int fd) { return be()->close(fd); }
ssize_t qox_fs_pread(int fd, void* buf, size_t len, off_t off) { return be()->pread(fd, buf, len, off); }
ssize_t qox_fs_pwrite(int fd, const void* buf, size_t len, off_t off) { return be()->pwrite(fd, buf, len, off); }
ssize_t qox_fs_read(int fd, void* buf, size_t len) { return be()->read(fd, buf, len); }
ssize_t qox_fs_write(int fd, const void* buf, size_t len) { return be()->write(fd, buf, len); }
off_t qox_fs_lseek(int fd, off_t off, int whence) { return be()->lseek(fd, off, whence); }
int qox_fs_fsync(int fd) { return be()->fsync(fd); }
int qox_fs_fdatasync(int fd) { return be()->fdatasync(fd); }
int qox_fs_flush_range(int fd, off_t off, off_t len) { return be()->flush_range(fd, off, len); }
int qox_fs_punch_hole(int fd, off_t off, off_t len) { return be()->punch_hole(fd, off, len); }
int qox_fs_ftruncate(int fd, off_t len) { return be()->ftruncate(fd, len); }
int qox_fs_fstat(int fd, struct stat* st) { return be()->fstat(fd, st); }
int qox_fs_stat(const char* path, struct stat* st) { return be()->stat(path, st); }
int qox_fs_flock(int fd, int op) { return be()->flock(fd, op); }
int qox_fs_unlink(const char* path) { return be()->unlink(path); }
int qox_fs_rename(const char* from, const char* to) { return be()->rename(from, to); }
int qox_fs_mkdir(const char* path, mode_t mode) { return be()->mkdir(path, mode); }
int qox_fs_rmdir(const char* path) { return be()->rmdir(path); }
int qox_fs_fsync_dir(const char* path) { return be()->fsync_dir(path); }

int qox_fs_fsync_parent(const char* path) {
    return be()->fsync_dir(parent_dir(path).c_str());
}

int qox_fs_write_file_atomic(const char* path, const void* data, size_t len, mode_t mode) {
    static std::atomic<uint64_t> counter{0};
    std::string tmp = std::string(path) + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    qox::FileBackend* b = be();
    int fd = b->open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fd;
    int err = 0;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = b->pwrite(fd, p + done, len - done, static_cast<off_t>(done));
        if (n < 0) {
            err = static_cast<int>(n);
            break;
        }
        if (n == 0) {
            err = -EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err) err = b->fsync(fd);
    int cerr = b->close(fd);
    if (!err) err = cerr;
    if (!err) err = b->rename(tmp.c_str(), path);
    if (err) {
        b->unlink(tmp.c_str());
        return err;
    }
    // The new content is in place; only the directory sync makes the
    // replacement itself survive a power failure.
    return b->fsync_dir(parent_dir(path).c_str());
}
