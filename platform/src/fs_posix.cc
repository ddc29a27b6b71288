// The POSIX file backend: plain system calls, EINTR retried, descriptors
// opened close-on-exec, failures returned as negative errno values.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qox/fs.h"

namespace qox {
namespace {

// Run `call` until it stops failing with EINTR; -errno on failure.
template <typename F>
auto retry(F call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        // Zero counts as success, so end of file from a read comes back as 0 and is not retried.
        if (r >= 0) return r;
        // The errno value is turned into the result at once, before another call can overwrite it:
        // a missing file (ENOENT, 2) yields -2.
        if (errno != EINTR) return -errno;
    }
}

// Holds no fields, so one instance can serve all threads at the same time.
class PosixBackend final : public FileBackend {
public:
    int open(const char* path, int flags, mode_t mode) override {
        return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
    }
    int close(int fd) override {
        // Linux releases the descriptor even when close reports EINTR, so a
        // retry could close a descriptor another thread just opened.
        if (::close(fd) == 0 || errno == EINTR) return 0;
        return -errno;
    }
    // May return fewer bytes than asked. EINTR is reported only when nothing was transferred, so a
    // retry repeats no partial work.
    ssize_t pread(int fd, void* buf, size_t len, off_t off) override {
        return retry([&] { return ::pread(fd, buf, len, off); });
    }
    // A short count is passed on; qox_fs_write_file_atomic, for one, loops until all bytes are
    // written.
    ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) override {
        return retry([&] { return ::pwrite(fd, buf, len, off); });
    }
    ssize_t read(int fd, void* buf, size_t len) override {
        return retry([&] { return ::read(fd, buf, len); });
    }
    ssize_t write(int fd, const void* buf, size_t len) override {
        return retry([&] { return ::write(fd, buf, len); });
    }
    off_t lseek(int fd, off_t off, int whence) override {
        off_t r = ::lseek(fd, off, whence);
        return r < 0 ? -errno : r;
    }
    int fsync(int fd) override {
        return retry([&] { return ::fsync(fd); });
    }
    int fdatasync(int fd) override {
        return retry([&] { return ::fdatasync(fd); });
    }
    // Starts write-back of the dirty pages without waiting for it, and writes no metadata.
    // Durability still needs fsync or fdatasync. A len of 0 means up to the end of the file.
    int flush_range(int fd, off_t off, off_t len) override {
        return retry([&] { return ::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE); });
    }
    int ftruncate(int fd, off_t len) override {
        return retry([&] { return ::ftruncate(fd, len); });
    }
    int punch_hole(int fd, off_t off, off_t len) override {
        // Linux accepts PUNCH_HOLE only together with KEEP_SIZE; the range then reads as zeros and
        // the file size stays the same.
        return retry([&] { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len); });
    }
    int fstat(int fd, struct stat* st) override {
        return retry([&] { return ::fstat(fd, st); });
    }
    int stat(const char* path, struct stat* st) override {
        return retry([&] { return ::stat(path, st); });
    }
    // Without LOCK_NB this can block, and a signal does not end the wait because the call is
    // restarted.
    int flock(int fd, int op) override {
        return retry([&] { return ::flock(fd, op); });
    }
    int unlink(const char* path) override {
        return retry([&] { return ::unlink(path); });
    }
    int rename(const char* from, const char* to) override {
        return retry([&] { return ::rename(from, to); });
    }
    int mkdir(const char* path, mode_t mode) override {
        return retry([&] { return ::mkdir(path, mode); });
    }
    int rmdir(const char* path) override {
        return retry([&] { return ::rmdir(path); });
    }
    int fsync_dir(const char* path) override {
        int fd = retry([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0) return fd;
        // The result is captured before the close, so closing the descriptor cannot change the
        // error that is returned.
        int r = retry([&] { return ::fsync(fd); });
        ::close(fd);
        return r;
    }
};

}  // namespace

// Every call returns the same object, which callers must not delete.
FileBackend* posix_backend() {
    // Never destroyed: other static destructors may still do file I/O.
    static PosixBackend* b = new PosixBackend();
    return b;
}

}  // namespace qox
