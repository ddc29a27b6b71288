// The log file: plain or gzip output, rotation by size and count.
//
// The logger writes its files with plain system calls, not through the file
// backend: it has to work before anything else is set up, while a backend
// is being swapped in a test, and on the way out of a crashing process.
//
// gzip output: every flush unit is one complete gzip member (header,
// deflate data ended with Z_FINISH, trailer), written with one write() when
// it fits the output buffer. Concatenated members form a valid gzip file,
// and a crash leaves every member written before it readable.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "log_file.h"

namespace qox_logimpl {
namespace {

constexpr size_t kOutCap = 128 * 1024;   // above deflateBound of a full log buffer
constexpr int kGzLevel = 3;              // log text compresses well even at low levels

struct Sink {
    int fd = -1;
    char* path = nullptr;
    bool gz = false;
    bool zinit = false;
    z_stream zs;
    unsigned char* out = nullptr;
    uint64_t bytes = 0;   // size of the current file as far as we know
    uint64_t empty = 0;   // its size when it held no line yet
    uint64_t filenum = 10;
    uint64_t size = 100ull << 20;
    uint64_t failed_units = 0;
};

Sink g_sink;
// Whether a file is open, as the logger's callers see it: read without the
// sink lock, so it changes only once an open, close or rotation is over (a
// rotation in progress on the flusher does not send lines to stderr).
std::atomic<bool> g_active{false};

struct PublishActive {
    ~PublishActive() { g_active.store(g_sink.fd >= 0, std::memory_order_relaxed); }
};

bool ends_with(const char* s, const char* suffix) {
    size_t a = strlen(s), b = strlen(suffix);
    return a >= b && memcmp(s + a - b, suffix, b) == 0;
}

// "x.log.gz" -> "x.log.<i>.gz"; "x.log" -> "x.log.<i>".
void rotated_name(char* out, size_t cap, const char* path, bool gz, uint64_t i) {
    if (gz)
        snprintf(out, cap, "%.*s.%" PRIu64 ".gz", static_cast<int>(strlen(path) - 3), path, i);
    else
        snprintf(out, cap, "%s.%" PRIu64, path, i);
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

int open_file(const char* path, bool truncate) {
    // Read access for the checks of an existing file's tail.
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    for (;;) {
        int fd = ::open(path, flags, 0640);
        if (fd >= 0 || errno != EINTR) return fd >= 0 ? fd : -errno;
    }
}

// Does the gzip file behind `fd` end with a complete member? A file cut
// short by a crash does not, and members appended after the cut would be
// unreachable for a reader, so such a file is rotated away instead.
bool gz_file_complete(int fd, uint64_t size) {
    if (size == 0) return true;
    z_stream in;
    memset(&in, 0, sizeof(in));
    if (inflateInit2(&in, 15 + 16) != Z_OK) return false;
    static thread_local unsigned char ibuf[64 * 1024], obuf[64 * 1024];
    uint64_t off = 0;
    int ret = Z_OK;
    bool ok = true;
    while (ok) {
        if (in.avail_in == 0) {
            if (off >= size) break;
            ssize_t r = ::pread(fd, ibuf, sizeof(ibuf), static_cast<off_t>(off));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            off += static_cast<uint64_t>(r);
            in.next_in = ibuf;
            in.avail_in = static_cast<uInt>(r);
        }
        in.next_out = obuf;
        in.avail_out = sizeof(obuf);
        ret = inflate(&in, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            if (in.avail_in > 0 || off < size) inflateReset(&in);
            continue;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) ok = false;
    }
    inflateEnd(&in);
    return ok && ret == Z_STREAM_END;
}

void close_fd() {
    if (g_sink.fd >= 0) ::close(g_sink.fd);
    g_sink.fd = -1;
}

void write_gz_unit(const struct iovec* iov, int n) {
    z_stream& zs = g_sink.zs;
    off_t start = ::lseek(g_sink.fd, 0, SEEK_END);
    bool ok = true;
    size_t written = 0;
    zs.next_out = g_sink.out;
    zs.avail_out = kOutCap;
    for (int i = 0; i < n && ok; i++) {
        zs.next_in = static_cast<Bytef*>(iov[i].iov_base);
        zs.avail_in = static_cast<uInt>(iov[i].iov_len);
        int flush = i == n - 1 ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            int ret = deflate(&zs, flush);
            if (ret == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            bool done = flush == Z_FINISH ? ret == Z_STREAM_END : zs.avail_in == 0;
            if (zs.avail_out == 0 || (done && flush == Z_FINISH)) {
                size_t len = kOutCap - zs.avail_out;
                if (!write_all(g_sink.fd, g_sink.out, len)) {
                    ok = false;
                    break;
                }
                written += len;
                zs.next_out = g_sink.out;
                zs.avail_out = kOutCap;
            }
            if (done) break;
        }
    }
    deflateReset(&zs);
    if (!ok) {
        // Take a half-written member back out: a reader stops at the first
        // broken member, which would hide every later one.
        if (start >= 0 && ::ftruncate(g_sink.fd, start) == 0) written = 0;
        g_sink.failed_units++;
    }
    g_sink.bytes += written;
}

// A new or empty .gz file gets an empty member at once, so that it is a
// valid gzip file even before its first line.
void mark_empty_file() {
    if (g_sink.gz && g_sink.bytes == 0) {
        struct iovec none = {nullptr, 0};
        write_gz_unit(&none, 1);
    }
    g_sink.empty = g_sink.bytes;
}

}  // namespace

int sink_open(const char* path) {
    PublishActive publish;
    sink_close();
    g_sink.gz = ends_with(path, ".gz");
    g_sink.path = strdup(path);
    if (!g_sink.path) return -ENOMEM;
    int fd = open_file(path, false);
    if (fd < 0) {
        sink_close();
        return fd;
    }
    g_sink.fd = fd;
    struct stat st;
    g_sink.bytes = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (g_sink.gz) {
        memset(&g_sink.zs, 0, sizeof(g_sink.zs));
        g_sink.out = static_cast<unsigned char*>(malloc(kOutCap));
        if (!g_sink.out || deflateInit2(&g_sink.zs, kGzLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            sink_close();
            return -ENOMEM;
        }
        g_sink.zinit = true;
        if (!gz_file_complete(fd, g_sink.bytes)) {
            g_sink.empty = 0;
            int r = sink_rotate();
            if (r < 0 && g_sink.fd < 0) {
                sink_close();
                return r;
            }
            return 0;
        }
        if (g_sink.bytes == 0) mark_empty_file();
    } else if (g_sink.bytes > 0) {
        // A line cut by a crash stays on a line of its own.
        char last;
        if (::pread(fd, &last, 1, static_cast<off_t>(g_sink.bytes - 1)) == 1 && last != '\n' &&
            write_all(fd, "\n", 1))
            g_sink.bytes++;
    }
    return 0;
}

void sink_close() {
    PublishActive publish;
    close_fd();
    if (g_sink.zinit) deflateEnd(&g_sink.zs);
    g_sink.zinit = false;
    free(g_sink.out);
    g_sink.out = nullptr;
    free(g_sink.path);
    g_sink.path = nullptr;
    g_sink.bytes = 0;
    g_sink.empty = 0;
}

bool sink_active() { return g_active.load(std::memory_order_relaxed); }

void sink_write(const struct iovec* iov, int n) {
    if (g_sink.fd < 0 || n <= 0) return;
    if (g_sink.gz) {
        write_gz_unit(iov, n);
        return;
    }
    for (int i = 0; i < n; i++) {
        if (!write_all(g_sink.fd, iov[i].iov_base, iov[i].iov_len)) {
            g_sink.failed_units++;
            return;
        }
        g_sink.bytes += iov[i].iov_len;
    }
}

int sink_rotate() {
    PublishActive publish;
    if (!g_sink.path) return 0;
    // A file without lines is not worth an older file dropped for it.
    if (g_sink.fd >= 0 && g_sink.bytes <= g_sink.empty) return 0;
    const char* path = g_sink.path;
    size_t cap = strlen(path) + 32;
    char* from = static_cast<char*>(malloc(cap));
    char* to = static_cast<char*>(malloc(cap));
    if (!from || !to) {
        free(from);
        free(to);
        return -ENOMEM;
    }
    close_fd();
    uint64_t keep = g_sink.filenum > 1 ? g_sink.filenum - 1 : 0;   // rotated files kept
    // Only the files that exist are shifted, so a huge count costs nothing.
    uint64_t top = 0;
    struct stat st;
    while (top < keep) {
        rotated_name(from, cap, path, g_sink.gz, top + 1);
        if (::stat(from, &st) != 0) break;
        top++;
    }
    if (top == keep && keep > 0) {
        rotated_name(from, cap, path, g_sink.gz, top);
        ::unlink(from);
        top--;
    }
    for (uint64_t i = top; i >= 1; i--) {
        rotated_name(from, cap, path, g_sink.gz, i);
        rotated_name(to, cap, path, g_sink.gz, i + 1);
        ::rename(from, to);
    }
    int r = 0;
    if (keep > 0) {
        rotated_name(to, cap, path, g_sink.gz, 1);
        if (::rename(path, to) != 0 && errno != ENOENT) r = -errno;
    }
    free(from);
    free(to);
    int fd = open_file(path, true);
    if (fd < 0) return fd;
    g_sink.fd = fd;
    g_sink.bytes = 0;
    mark_empty_file();
    return r;
}

bool sink_rotation_due() { return g_sink.fd >= 0 && g_sink.size > 0 && g_sink.bytes >= g_sink.size; }

void sink_set_filenum(uint64_t count) { g_sink.filenum = count; }
void sink_set_size(uint64_t bytes) { g_sink.size = bytes; }

}  // namespace qox_logimpl
