// Epoch-versioned configuration files (see quarn_cfg/epoch_file.h).
#include "quarn_cfg/epoch_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/log.h"

namespace {

// The epoch at the start of the base file: decimal digits as "%llu" reads
// them. 0 with *epoch, or -EINVAL, or the negative read error.
int read_epoch(const char* path, int fd, uint64_t* epoch) {
    char buf[QUARN_CFG_EPOCH_READ + 1] = {};
    ssize_t n = qox_sync_nread(fd, buf, QUARN_CFG_EPOCH_READ, 0);
    if (n < 0) {
        qox_log(0, "Can't read from file %s - %s", path, qox_strerror(static_cast<int>(n)));
        return static_cast<int>(n);
    }
    unsigned long long v = 0;
    if (sscanf(buf, "%llu", &v) != 1) {
        qox_log(0, "Can't parse configuration epoch");
        return -EINVAL;
    }
    *epoch = v;
    return 0;
}

std::string content_name(const char* path, uint64_t epoch) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%llu", static_cast<unsigned long long>(epoch));
    return std::string(path) + suffix;
}

// Reads a content file in the chunks a 4096-byte fgets buffer gives: at
// most 4095 bytes, ending after a newline when one comes first.
class ChunkReader {
public:
    explicit ChunkReader(int fd) : fd_(fd) {}

    // 1 with a chunk in `out` (NUL-terminated, *len bytes before the NUL,
    // newline included when there was one), 0 at end of file, or -errno.
    int next(char* out, size_t* len) {
        size_t got = 0;
        while (got < QUARN_CFG_LINE_CHUNK - 1) {
            if (pos_ == end_) {
                int rc = fill();
                if (rc < 0) return rc;
                if (rc == 0) break;
            }
            char c = buf_[pos_++];
            out[got++] = c;
            if (c == '\n') break;
        }
        out[got] = '\0';
        *len = got;
        return got ? 1 : 0;
    }

private:
    int fill() {
        ssize_t n = qox_fs_read(fd_, buf_, sizeof(buf_));
        if (n < 0) return static_cast<int>(n);
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return static_cast<int>(n > 0);
    }

    int fd_;
    char buf_[65536];
    size_t pos_ = 0;
    size_t end_ = 0;
};

}  // namespace

int quarn_open_cfg(const char* path, uint64_t* epoch, int* fd, int write) {
    int f = qox_fs_open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (f < 0) {
        qox_log(0, "Unable to open file %s - %s", path, qox_strerror(f));
        return f;
    }
    int rc = qox_fs_flock(f, LOCK_EX | LOCK_NB);
    if (rc < 0) {
        if (rc == -EAGAIN || rc == -EWOULDBLOCK) rc = -EBUSY;
        qox_log(0, "Unable to lock file %s - %s", path, qox_strerror(rc));
        qox_fs_close(f);
        return rc;
    }
    rc = read_epoch(path, f, epoch);
    if (rc != 0) {
        qox_fs_close(f);
        return rc;
    }
    *fd = f;
    return 0;
}

int quarn_read_config(const char* path, int /*fd*/, quarn_cfg_line_cb cb, void* ctx, uint64_t epoch) {
    if (strlen(path) + 32 > QUARN_CFG_LINE_CHUNK) {
        qox_log(0, "Too long file name.");
        return -EINVAL;
    }
    std::string name = content_name(path, epoch);
    qox::Fd f(qox_fs_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!f.valid()) {
        qox_log(0, "Can't open file %s - %s", name.c_str(), qox_strerror(f.get()));
        return f.get();
    }
    auto reader = std::make_unique<ChunkReader>(f.get());
    char line[QUARN_CFG_LINE_CHUNK];
    int lineno = 0;
    for (;;) {
        size_t n = 0;
        int rc = reader->next(line, &n);
        if (rc == 0) return 0;
        if (rc < 0) {
            qox_log(0, "Can't read file - %s", qox_strerror(rc));
            return -EIO;
        }
        lineno++;
        // As a C string: a NUL inside the chunk ends the line there.
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        rc = cb(line, len, ctx);
        if (rc != 0) {
            qox_log(0, "Can't parse file at line %d - %s", lineno, qox_strerror(-rc));
            return rc;
        }
    }
}

int quarn_write_config(const char* path, int fd, quarn_cfg_write_cb cb, void* ctx, uint64_t* epoch) {
    // The base file decides the epoch: the lock has been held since the
    // open, so it is the one the caller read, but never trust a stale copy.
    uint64_t cur = 0;
    int rc = read_epoch(path, fd, &cur);
    if (rc != 0) return rc;
    uint64_t next = cur + 1;
    std::string name = content_name(path, next);
    int nf = qox_fs_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (nf < 0) {
        qox_log(0, "Can't create file %s - %s", name.c_str(), qox_strerror(nf));
        return nf;
    }
    rc = cb(nf, ctx);
    if (rc != 0) {
        qox_fs_close(nf);
        return rc;
    }
    rc = qox_fs_fsync(nf);
    if (rc < 0) {
        qox_log(0, "fsync for %s failed - %s", name.c_str(), qox_strerror(rc));
        qox_fs_close(nf);
        return rc;
    }
    rc = qox_fs_close(nf);
    if (rc < 0) {
        qox_log(0, "close for %s failed - %s", name.c_str(), qox_strerror(rc));
        return rc;
    }
    // The new name must be durable before the base file points at it.
    rc = qox_fs_fsync_parent(name.c_str());
    if (rc < 0) {
        qox_log(0, "fsync of the directory of %s failed - %s", name.c_str(), qox_strerror(rc));
        return rc;
    }
    char digits[32];
    int n = snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(next));
    ssize_t w = qox_sync_nwrite(fd, digits, static_cast<size_t>(n), 0);
    if (w != n || qox_sync_fsync(fd) != 0) {
        qox_log(0, "can't save new epoch");
        return -1;
    }
    // A leftover old content file is harmless: nothing ever reads it again.
    qox_fs_unlink(content_name(path, cur).c_str());
    *epoch = next;
    return 0;
}

void quarn_close_cfg(int fd) {
    if (fd >= 0) qox_fs_close(fd);
}
