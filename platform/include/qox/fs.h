// The file backend: every file access of the system (journals, storage
// files, data pools, configuration files, key files, pid and lock files)
// goes through the qox_fs_* calls below, which forward to the process's
// backend. Two backends exist:
//
// - POSIX: the plain system calls.
// - Power-cut simulator: passes the calls through to the real files and
//   keeps, per file (inode), the image that has been synced and the writes
//   made since; per directory, the entries made durable by a directory
//   fsync. cut() then rewrites the folder as a power failure would leave it:
//   each file is its synced image plus (by default) a random subset of the
//   unsynced writes at 512-byte granularity, optionally with the last write
//   torn; creates, renames and unlinks not followed by an fsync of their
//   directory are undone. It counts fsyncs and can inject errors.
//
//   Shadow mode serves a whole daemon: when QUARN_POWERCUT_SHADOW names a
//   folder (test builds), the process installs the simulator at start-up
//   for the folder QUARN_POWERCUT_ROOT (default: QUARN_SYSROOT), and every
//   sync copies the synced state into the shadow folder. The test kills the
//   process with SIGKILL, rebuilds the folder with qox_powercut_restore and
//   restarts the daemon on it.
//
// Descriptors are real kernel descriptors in both backends. All calls
// return a result >= 0 or a negative errno, retry EINTR themselves and are
// thread-safe. Descriptors are opened O_CLOEXEC.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qox/base.h"

namespace qox {

class FileBackend {
public:
    virtual ~FileBackend() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t pread(int fd, void* buf, size_t len, off_t off) = 0;
    virtual ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) = 0;
    virtual ssize_t read(int fd, void* buf, size_t len) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t len) = 0;
    virtual off_t lseek(int fd, off_t off, int whence) = 0;
    virtual int fsync(int fd) = 0;
    virtual int fdatasync(int fd) = 0;
    // Start write-back of a range; returns without waiting for it and
    // makes nothing durable.
    virtual int flush_range(int fd, off_t off, off_t len) = 0;
    virtual int ftruncate(int fd, off_t len) = 0;
    // Give the bytes of a range back to the file system: they read as zeros
    // from then on, the file keeps its size. Like a write of zeros, it is
    // durable after the next fsync. -EOPNOTSUPP where the backend or the
    // file system cannot.
    virtual int punch_hole(int, off_t, off_t) { return -EOPNOTSUPP; }
    virtual int fstat(int fd, struct stat* st) = 0;
    virtual int stat(const char* path, struct stat* st) = 0;
    virtual int flock(int fd, int op) = 0;
    virtual int unlink(const char* path) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int mkdir(const char* path, mode_t mode) = 0;
    virtual int rmdir(const char* path) = 0;
    // fsync of the directory `path` (makes its creates, renames and unlinks
    // durable).
    virtual int fsync_dir(const char* path) = 0;
};

FileBackend* posix_backend();

// A backend that passes every call to another one; wrappers (fault
// injection, delays, recording) derive from it and override only what they
// change.
class ForwardingBackend : public FileBackend {
public:
    explicit ForwardingBackend(FileBackend* inner = posix_backend()) : b(inner) {}
    FileBackend* b;
    int open(const char* p, int f, mode_t m) override { return b->open(p, f, m); }
    int close(int fd) override { return b->close(fd); }
    ssize_t pread(int fd, void* x, size_t n, off_t o) override { return b->pread(fd, x, n, o); }
    ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override { return b->pwrite(fd, x, n, o); }
    ssize_t read(int fd, void* x, size_t n) override { return b->read(fd, x, n); }
    ssize_t write(int fd, const void* x, size_t n) override { return b->write(fd, x, n); }
    off_t lseek(int fd, off_t o, int w) override { return b->lseek(fd, o, w); }
    int fsync(int fd) override { return b->fsync(fd); }
    int fdatasync(int fd) override { return b->fdatasync(fd); }
    int flush_range(int fd, off_t o, off_t n) override { return b->flush_range(fd, o, n); }
    int ftruncate(int fd, off_t n) override { return b->ftruncate(fd, n); }
    int punch_hole(int fd, off_t o, off_t n) override { return b->punch_hole(fd, o, n); }
    int fstat(int fd, struct stat* st) override { return b->fstat(fd, st); }
    int stat(const char* p, struct stat* st) override { return b->stat(p, st); }
    int flock(int fd, int op) override { return b->flock(fd, op); }
    int unlink(const char* p) override { return b->unlink(p); }
    int rename(const char* f, const char* t) override { return b->rename(f, t); }
    int mkdir(const char* p, mode_t m) override { return b->mkdir(p, m); }
    int rmdir(const char* p) override { return b->rmdir(p); }
    int fsync_dir(const char* p) override { return b->fsync_dir(p); }
};

struct PowerCutOptions {
    bool keep_random_unsynced = true;   // false: only synced data survives
    bool tear_last_write = false;       // the last unsynced write survives only in part
    uint64_t seed = 1;
};

class PowerCutFs : public FileBackend {
public:
    // Simulate power failures of the files under `root` (files elsewhere
    // pass straight through). Files present at construction count as durable.
    static std::unique_ptr<PowerCutFs> create(const std::string& root, const PowerCutOptions& opts);
    // Shadow mode (see above): the durable state is mirrored under `shadow`.
    static std::unique_ptr<PowerCutFs> create_shadowed(const std::string& root, const std::string& shadow);

    // Rewrite the folder as a power cut now would leave it. Every descriptor
    // opened before the cut fails with -EIO afterwards.
    virtual void cut() = 0;
    virtual uint64_t fsync_count() const = 0;   // fsync + fdatasync + fsync_dir
    // The next `count` operations of kind `op` ("write", "pwrite", "fsync",
    // "fdatasync", "open", "rename", ...) on a path containing `path_part`
    // fail with -err.
    virtual void inject_error(const std::string& op, const std::string& path_part, int err, int count) = 0;
};

}  // namespace qox

// Install `b` as the process's backend (null: POSIX). The caller keeps
// ownership; tests swap backends only while no file I/O runs.
QOX_EXPORT void qox_fs_set_backend(qox::FileBackend* b);
qox::FileBackend* qox_fs_backend();

// Rebuild `root` from the shadow folder of a killed shadow-mode process. 0 or -errno.
QOX_EXPORT int qox_powercut_restore(const char* root, const char* shadow);

QOX_EXPORT int qox_fs_open(const char* path, int flags, mode_t mode);
QOX_EXPORT int qox_fs_close(int fd);
QOX_EXPORT ssize_t qox_fs_pread(int fd, void* buf, size_t len, off_t off);
QOX_EXPORT ssize_t qox_fs_pwrite(int fd, const void* buf, size_t len, off_t off);
QOX_EXPORT ssize_t qox_fs_read(int fd, void* buf, size_t len);
QOX_EXPORT ssize_t qox_fs_write(int fd, const void* buf, size_t len);
QOX_EXPORT off_t qox_fs_lseek(int fd, off_t off, int whence);
QOX_EXPORT int qox_fs_fsync(int fd);
QOX_EXPORT int qox_fs_fdatasync(int fd);
QOX_EXPORT int qox_fs_flush_range(int fd, off_t off, off_t len);
QOX_EXPORT int qox_fs_ftruncate(int fd, off_t len);
QOX_EXPORT int qox_fs_punch_hole(int fd, off_t off, off_t len);
QOX_EXPORT int qox_fs_fstat(int fd, struct stat* st);
QOX_EXPORT int qox_fs_stat(const char* path, struct stat* st);
QOX_EXPORT int qox_fs_flock(int fd, int op);
QOX_EXPORT int qox_fs_unlink(const char* path);
QOX_EXPORT int qox_fs_rename(const char* from, const char* to);
QOX_EXPORT int qox_fs_mkdir(const char* path, mode_t mode);
QOX_EXPORT int qox_fs_rmdir(const char* path);
QOX_EXPORT int qox_fs_fsync_dir(const char* path);
// fsync of the directory that holds `path`.
QOX_EXPORT int qox_fs_fsync_parent(const char* path);

// Write `len` bytes to `path` durably: temporary file in the same
// directory, write, fsync, rename over `path`, fsync of the directory.
// 0 or -errno (the temporary file is removed on failure).
QOX_EXPORT int qox_fs_write_file_atomic(const char* path, const void* data, size_t len, mode_t mode);

// RAII owner of a descriptor opened through the backend.
namespace qox {
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) qox_fs_close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
}  // namespace qox
