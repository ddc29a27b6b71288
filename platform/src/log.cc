// The logger: line formatting, level gating, the write buffer and its
// flusher, the process-ending calls and error texts.
//
// Lines are assembled on the caller's thread and appended to one buffer
// under one lock, so lines of different threads never interleave. Without a
// log file every line goes straight to standard error. With one, the buffer
// is written (one flush unit, see log_file.h) when it fills, at every
// level-0 line, when a write finds its oldest line 100 ms old, and by a
// background flusher thread that writes a buffer at most 50 ms after its
// first line arrived, so an idle process still gets its last lines out.
//
// A buffer that fills is handed to the flusher, which compresses and writes
// it while the callers go on filling the other one: a busy process does not
// pay for the writing (and gzip) on its own threads. Only when the flusher
// is still busy with the previous buffer does the caller write both itself.
// Every write of the sink is made under the sink lock (taken after the
// logger's lock, never before), and a handed-off buffer is always written
// before the lines that followed it.
//
// The logger allocates nothing from the accounted allocator and keeps its
// state in plain globals with trivial destructors: it must work at exit,
// after a fork, and while the allocator reports a broken guard.
#include "qox/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "log_file.h"

int qox_log_level = 2;
int trace_list = 0;

namespace {

constexpr size_t kBufCap = 64 * 1024;
constexpr size_t kLineMax = 1024 * 1024;   // longer messages are cut
constexpr uint64_t kFlushAgeNs = 100ull * 1000 * 1000;
constexpr uint64_t kFlusherDelayNs = 50ull * 1000 * 1000;

pthread_mutex_t g_mu = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
pthread_mutex_t g_sink_mu = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;   // every sink call
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
char g_bufs[2][kBufCap];
char* g_buf = g_bufs[0];          // the buffer lines are appended to
size_t g_len = 0;
// The other buffer, once full, waits for the flusher (kHanded) and is
// written by it (kWriting, the flusher holds the sink lock) without g_mu.
enum { kFree, kHanded, kWriting };
int g_full_state = kFree;
char* g_full = nullptr;
size_t g_full_len = 0;
uint64_t g_first_ns = 0;          // monotonic time of the oldest buffered line
bool g_flusher_started = false;
bool g_hooks_installed = false;
std::atomic<int> g_rotate_req{0};
std::atomic<char*> g_exit_msg_path{nullptr};

thread_local char t_name[32];
thread_local char t_line[8192];
thread_local time_t t_stamp_sec = -1;
thread_local char t_stamp[32];

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void write_all_fd(int fd, const struct iovec* iov, int n) {
    for (int i = 0; i < n; i++) {
        const char* p = static_cast<const char*>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
}

const char* thread_name() {
    if (t_name[0] == '\0') {
        pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        if (tid == getpid())
            snprintf(t_name, sizeof(t_name), "main");
        else
            snprintf(t_name, sizeof(t_name), "t%d", static_cast<int>(tid));
    }
    return t_name;
}

// "2025-01-05 10:11:12.345678 [service] 2: " into `out`; the part up to
// the seconds is formatted once per second and thread.
size_t format_prefix(char* out, size_t cap, int level) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != t_stamp_sec) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        strftime(t_stamp, sizeof(t_stamp), "%Y-%m-%d %H:%M:%S", &tm);
        t_stamp_sec = ts.tv_sec;
    }
    // Written by hand: this runs for every line, and snprintf was a good
    // part of a busy trace's cost. Same text as "%s.%06ld [%s] %d: ".
    char tmp[96];
    size_t n = 0;
    for (const char* p = t_stamp; *p && n < 40; p++) tmp[n++] = *p;
    tmp[n++] = '.';
    long us = ts.tv_nsec / 1000;
    for (int i = 5; i >= 0; i--) {
        tmp[n + static_cast<size_t>(i)] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    n += 6;
    tmp[n++] = ' ';
    tmp[n++] = '[';
    for (const char* p = thread_name(); *p && n < 80; p++) tmp[n++] = *p;
    tmp[n++] = ']';
    tmp[n++] = ' ';
    char digits[12];
    int d = 0;
    unsigned v = level < 0 ? 0u - static_cast<unsigned>(level) : static_cast<unsigned>(level);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (level < 0) digits[d++] = '-';
    while (d > 0) tmp[n++] = digits[--d];
    tmp[n++] = ':';
    tmp[n++] = ' ';
    if (cap == 0) return 0;
    if (n >= cap) n = cap - 1;
    memcpy(out, tmp, n);
    out[n] = '\0';
    return n;
}

// ---- buffer and flushing (all under g_mu) ------------------------------------

// Write a handed-off buffer still waiting for the flusher, then the current
// one. A buffer the flusher is writing is written once the sink lock is
// ours; the flusher frees its slot when it gets g_mu back.
void write_pending_locked(bool rotate) {
    using namespace qox_logimpl;
    pthread_mutex_lock(&g_sink_mu);
    if (!sink_active()) {
        if (g_full_state == kHanded) g_full_state = kFree;
        g_len = 0;
    } else {
        if (g_full_state == kHanded) {
            struct iovec iov = {g_full, g_full_len};
            sink_write(&iov, 1);
            g_full_state = kFree;
        }
        if (g_len > 0) {
            struct iovec iov = {g_buf, g_len};
            sink_write(&iov, 1);
            g_len = 0;
        }
        if (rotate && (g_rotate_req.exchange(0) != 0 || sink_rotation_due())) sink_rotate();
    }
    pthread_mutex_unlock(&g_sink_mu);
}

void flush_locked() { write_pending_locked(true); }

// The current buffer is full: hand it to the flusher when its slot is free,
// else write everything now.
void hand_off_locked() {
    if (g_full_state != kFree || !g_flusher_started) return flush_locked();
    g_full = g_buf;
    g_full_len = g_len;
    g_full_state = kHanded;
    g_buf = g_buf == g_bufs[0] ? g_bufs[1] : g_bufs[0];
    g_len = 0;
    pthread_cond_signal(&g_cond);
}

// Flusher: write the handed-off buffer without holding g_mu.
void write_handed_off_locked() {
    using namespace qox_logimpl;
    g_full_state = kWriting;
    pthread_mutex_lock(&g_sink_mu);
    pthread_mutex_unlock(&g_mu);
    if (sink_active()) {
        struct iovec iov = {g_full, g_full_len};
        sink_write(&iov, 1);
        if (g_rotate_req.exchange(0) != 0 || sink_rotation_due()) sink_rotate();
    }
    pthread_mutex_unlock(&g_sink_mu);
    pthread_mutex_lock(&g_mu);
    g_full_state = kFree;
}

void* flusher_main(void*) {
    pthread_setname_np(pthread_self(), "qox-logflush");
    pthread_mutex_lock(&g_mu);
    for (;;) {
        while (g_len == 0 && g_full_state != kHanded) pthread_cond_wait(&g_cond, &g_mu);
        if (g_full_state == kHanded) {
            write_handed_off_locked();
            continue;
        }
        // Let more lines gather, but never hold the first one longer than
        // the flusher delay.
        uint64_t deadline = g_first_ns + kFlusherDelayNs;
        while (g_len > 0 && g_full_state != kHanded && mono_ns() < deadline) {
            timespec ts = {static_cast<time_t>(deadline / 1000000000ull),
                           static_cast<long>(deadline % 1000000000ull)};
            pthread_cond_clockwait(&g_cond, &g_mu, CLOCK_MONOTONIC, &ts);
        }
        if (g_full_state == kHanded) continue;
        if (g_len > 0) flush_locked();
    }
    return nullptr;
}

void start_flusher_locked() {
    if (g_flusher_started) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The flusher must not take signals meant for the process's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t th;
    if (pthread_create(&th, &attr, flusher_main, nullptr) == 0) g_flusher_started = true;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    // Without a flusher, writes still flush what is 100 ms old and exit
    // flushes the rest.
}

// fork: the child gets the lock in a known state, no buffered lines that
// the parent will also write, and no flusher (started again on demand).
void atfork_prepare() {
    pthread_mutex_lock(&g_mu);
    flush_locked();
    pthread_mutex_lock(&g_sink_mu);   // the child gets the sink between writes
}
void atfork_parent() {
    pthread_mutex_unlock(&g_sink_mu);
    pthread_mutex_unlock(&g_mu);
}
void atfork_child() {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&g_mu, &ma);
    pthread_mutex_init(&g_sink_mu, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_cond_init(&g_cond, nullptr);
    g_flusher_started = false;
    g_len = 0;
    g_full_state = kFree;
}

void flush_at_exit() {
    pthread_mutex_lock(&g_mu);
    flush_locked();
    pthread_mutex_unlock(&g_mu);
}

void install_hooks_locked() {
    if (g_hooks_installed) return;
    g_hooks_installed = true;
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
    atexit(flush_at_exit);
}

// Append one formatted line. Called with g_mu held.
void emit_locked(int level, const char* prefix, size_t plen, const char* msg, size_t mlen) {
    using namespace qox_logimpl;
    static const char nl = '\n';
    struct iovec iov[3] = {{const_cast<char*>(prefix), plen}, {const_cast<char*>(msg), mlen},
                           {const_cast<char*>(&nl), 1}};
    if (!sink_active()) {
        write_all_fd(STDERR_FILENO, iov, 3);
        return;
    }
    if (!g_flusher_started) start_flusher_locked();   // also again after a fork
    size_t total = plen + mlen + 1;
    uint64_t now = mono_ns();
    if (g_len + total > kBufCap) hand_off_locked();
    if (total > kBufCap) {
        flush_locked();       // what came before it goes first
        pthread_mutex_lock(&g_sink_mu);
        sink_write(iov, 3);   // a unit of its own
        pthread_mutex_unlock(&g_sink_mu);
    } else {
        if (g_len == 0) {
            g_first_ns = now;
            pthread_cond_signal(&g_cond);
        }
        memcpy(g_buf + g_len, prefix, plen);
        memcpy(g_buf + g_len + plen, msg, mlen);
        g_buf[g_len + plen + mlen] = '\n';
        g_len += total;
    }
    if (level <= 0 || g_rotate_req.load(std::memory_order_relaxed) != 0 || now - g_first_ns >= kFlushAgeNs ||
        !g_flusher_started)
        flush_locked();
}

// Lock for the process-ending paths: never wait forever (the lock may be
// held by a thread that crashed), and proceed if this thread holds it.
bool lock_for_exit() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 2;
    int r = pthread_mutex_timedlock(&g_mu, &ts);
    return r == 0;
}

// Format `fmt` into the thread's line buffer, or a heap buffer for long
// lines (`*heap` set; the caller frees it). Returns the length, without a
// final newline.
size_t format_msg(const char* fmt, va_list ap, char** out, char** heap) {
    *heap = nullptr;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(t_line, sizeof(t_line), fmt, ap);
    const char* text = t_line;
    size_t len;
    if (n < 0) {
        len = 0;
        t_line[0] = '\0';
    } else if (static_cast<size_t>(n) < sizeof(t_line)) {
        len = static_cast<size_t>(n);
    } else {
        size_t want = static_cast<size_t>(n) < kLineMax ? static_cast<size_t>(n) + 1 : kLineMax;
        char* h = static_cast<char*>(malloc(want));
        if (h) {
            vsnprintf(h, want, fmt, ap2);
            *heap = h;
            text = h;
            len = want - 1;
        } else {
            len = sizeof(t_line) - 1;
        }
    }
    va_end(ap2);
    if (len > 0 && text[len - 1] == '\n') len--;
    *out = const_cast<char*>(text);
    return len;
}

void log_text(int level, const char* msg, size_t len) {
    char prefix[96];
    size_t plen = format_prefix(prefix, sizeof(prefix), level);
    pthread_mutex_lock(&g_mu);
    emit_locked(level, prefix, plen, msg, len);
    pthread_mutex_unlock(&g_mu);
}

void write_exit_msg(const char* msg, size_t len) {
    const char* path = g_exit_msg_path.load();
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    static const char nl = '\n';
    struct iovec iov[2] = {{const_cast<char*>(msg), len}, {const_cast<char*>(&nl), 1}};
    write_all_fd(fd, iov, 2);
    ::close(fd);
}

// The common end of qox_err, qox_fatal and qox_bug_at: log at level 0
// (whatever the log level), record the exit message, flush.
void final_message(const char* msg, size_t len) {
    char prefix[96];
    size_t plen = format_prefix(prefix, sizeof(prefix), 0);
    bool locked = lock_for_exit();
    emit_locked(0, prefix, plen, msg, len);
    bool to_file = qox_logimpl::sink_active();
    flush_locked();
    if (locked) pthread_mutex_unlock(&g_mu);
    if (to_file) {
        // Also on standard error, where whoever started the process looks.
        static const char nl = '\n';
        struct iovec iov[3] = {{prefix, plen}, {const_cast<char*>(msg), len}, {const_cast<char*>(&nl), 1}};
        write_all_fd(STDERR_FILENO, iov, 3);
    }
    write_exit_msg(msg, len);
}

[[noreturn]] void vexit_with(const char* fmt, va_list ap) {
    char* heap;
    char* text;
    size_t len = format_msg(fmt, ap, &text, &heap);
    final_message(text, len);
    _exit(1);
}

}  // namespace

// ---- public interface ---------------------------------------------------------------

namespace {
// Traces (levels 7 and 8) are also written when trace_list is set.
bool level_on(int level) { return qox_log_on(level); }
}  // namespace

void qox_vlog(int level, const char* fmt, va_list ap) {
    if (!level_on(level)) return;
    char* heap;
    char* text;
    size_t len = format_msg(fmt, ap, &text, &heap);
    log_text(level, text, len);
    free(heap);
}

void(qox_log)(int level, const char* fmt, ...) {
    if (!level_on(level)) return;
    va_list ap;
    va_start(ap, fmt);
    qox_vlog(level, fmt, ap);
    va_end(ap);
}

void qox_log_hexdump(int level, const char* title, const void* data, size_t len) {
    if (!level_on(level)) return;
    const auto* p = static_cast<const unsigned char*>(data);
    if (!p) len = 0;
    (qox_log)(level, "%s: %zu bytes", title ? title : "", len);
    static const char hex[] = "0123456789abcdef";
    for (size_t off = 0; off < len; off += 16) {
        char row[128];
        int n = snprintf(row, sizeof(row), "%08zx:", off);
        size_t pos = static_cast<size_t>(n);
        for (size_t i = 0; i < 16; i++) {
            row[pos++] = ' ';
            if (off + i < len) {
                row[pos++] = hex[p[off + i] >> 4];
                row[pos++] = hex[p[off + i] & 15];
            } else {
                row[pos++] = ' ';
                row[pos++] = ' ';
            }
        }
        row[pos++] = ' ';
        row[pos++] = ' ';
        for (size_t i = 0; i < 16 && off + i < len; i++) {
            unsigned char c = p[off + i];
            row[pos++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        log_text(level, row, pos);
    }
}

void qox_err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexit_with(fmt, ap);
}

void qox_fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vexit_with(fmt, ap);
}

void qox_bug_at(const qox_srcloc* where, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* heap;
    char* text;
    size_t len = format_msg(fmt, ap, &text, &heap);
    va_end(ap);
    char msg[2048];
    int n = snprintf(msg, sizeof(msg), "BUG at %s:%d %s: %.*s", where ? where->file : "?", where ? where->line : 0,
                     where ? where->func : "?", static_cast<int>(len > 1900 ? 1900 : len), text);
    if (n < 0) n = 0;
    final_message(msg, static_cast<size_t>(n) < sizeof(msg) ? static_cast<size_t>(n) : sizeof(msg) - 1);
    abort();
}

int qox_set_logfile(const char* path) {
    pthread_mutex_lock(&g_mu);
    flush_locked();
    int r = 0;
    pthread_mutex_lock(&g_sink_mu);   // a handed-off buffer may still be in writing
    if (!path || !*path) {
        qox_logimpl::sink_close();
    } else {
        r = qox_logimpl::sink_open(path);
    }
    pthread_mutex_unlock(&g_sink_mu);
    if (path && *path && r == 0) {
        install_hooks_locked();
        start_flusher_locked();
    }
    pthread_mutex_unlock(&g_mu);
    return r;
}

void qox_set_logrotate_filenum(uint64_t count) {
    pthread_mutex_lock(&g_mu);
    pthread_mutex_lock(&g_sink_mu);
    qox_logimpl::sink_set_filenum(count);
    pthread_mutex_unlock(&g_sink_mu);
    pthread_mutex_unlock(&g_mu);
}

void qox_set_logrotate_size(uint64_t bytes) {
    pthread_mutex_lock(&g_mu);
    pthread_mutex_lock(&g_sink_mu);
    qox_logimpl::sink_set_size(bytes);
    pthread_mutex_unlock(&g_sink_mu);
    pthread_mutex_unlock(&g_mu);
}

void qox_ext_logrotate_sighandler(int) { g_rotate_req.store(1, std::memory_order_relaxed); }

int qox_log_rotate(void) {
    pthread_mutex_lock(&g_mu);
    g_rotate_req.store(0);
    write_pending_locked(false);
    pthread_mutex_lock(&g_sink_mu);
    int r = qox_logimpl::sink_rotate();
    pthread_mutex_unlock(&g_sink_mu);
    pthread_mutex_unlock(&g_mu);
    return r;
}

void qox_log_flush(void) {
    pthread_mutex_lock(&g_mu);
    flush_locked();
    pthread_mutex_unlock(&g_mu);
}

void qox_set_exit_msg_file(const char* path) {
    char* copy = path ? strdup(path) : nullptr;
    // The old name is kept: a thread on its way out may still read it.
    g_exit_msg_path.store(copy);
}

void qox_log_set_thread_name(const char* name) {
    snprintf(t_name, sizeof(t_name), "%s", name ? name : "");
}

// ---- error texts ----------------------------------------------------------------

namespace {
struct UnknownErr {
    int err;
    UnknownErr* next;
    char text[40];
};
std::atomic<UnknownErr*> g_unknown{nullptr};
pthread_mutex_t g_unknown_mu = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

const char* qox_strerror(int err) {
    int e = err == INT_MIN ? INT_MAX : (err < 0 ? -err : err);
    if (const char* d = strerrordesc_np(e)) return d;
    // Unknown values get a text made once and kept for the process.
    pthread_mutex_lock(&g_unknown_mu);
    UnknownErr* u = g_unknown.load();
    for (; u; u = u->next)
        if (u->err == e) break;
    if (!u) {
        u = static_cast<UnknownErr*>(malloc(sizeof(UnknownErr)));
        if (u) {
            u->err = e;
            snprintf(u->text, sizeof(u->text), "Unknown error %d", e);
            u->next = g_unknown.load();
            g_unknown.store(u);
        }
    }
    pthread_mutex_unlock(&g_unknown_mu);
    return u ? u->text : "Unknown error";
}
