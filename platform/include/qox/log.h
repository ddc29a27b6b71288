// Logging. One logger per process (the platform is one shared library).
//
// Levels: 0 errors, 1 and 2 notices, higher levels detail; 7 and 8 are
// traces, written by qox_trace only when qox_log_level is above 6 (level 7)
// or above 7 (level 8), or when trace_list is non-zero. A line is written
// when its level is at most qox_log_level.
//
// Output goes to standard error until qox_set_logfile names a file. A file
// whose name ends in ".gz" is written gzip-compressed: every flush ends a
// complete gzip member (Z_FULL_FLUSH + member boundary), so after a crash
// `zcat` still yields every line up to the last flush. Files rotate by size
// and count: "x.log.gz" -> "x.log.1.gz" ... up to the file count. SIGHUP
// (through qox_ext_logrotate_sighandler) asks for a rotation at the next
// write. Lines are flushed at least every 100 ms and at every level-0 line.
//
// Writers are thread-safe; lines from different threads never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qox/base.h"

QOX_EXPORT int qox_log_level;   // default 2
QOX_EXPORT int trace_list;      // non-zero: every qox_trace is written

QOX_EXPORT void qox_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
QOX_EXPORT void qox_vlog(int level, const char* fmt, va_list ap);

// Whether a line of `level` is written: at most the log level, or a trace
// (7 and above) while trace_list is set.
#define qox_log_on(level) ((level) <= qox_log_level || (trace_list != 0 && (level) >= 7))
// Every qox_log call tests the level first, where it is made: a line the
// level drops costs one comparison, its arguments are not even evaluated
// (so a caller may pass what takes work to compute). An expression of type
// void, usable with the comma operator; `level` is evaluated twice.
#define qox_log(level, ...) (qox_log_on(level) ? (qox_log)((level), __VA_ARGS__) : (void)0)

#define qox_trace_enabled(level) qox_log_on(level)
#define qox_trace(level, ...)                                  \
    do {                                                       \
        if (qox_trace_enabled(level)) (qox_log)((level), __VA_ARGS__); \
    } while (0)

// Hex dump of `len` bytes at `level`, 16 bytes a line with offsets.
QOX_EXPORT void qox_log_hexdump(int level, const char* title, const void* data, size_t len);

// Messages that end the process. qox_err and qox_fatal log at level 0,
// write the message to the exit-message file (if set), flush the log and
// exit with status 1; qox_bug and qox_bug_at log the broken invariant with
// its place, flush and abort().
QOX_EXPORT void qox_err(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
QOX_EXPORT void qox_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
QOX_EXPORT void qox_bug_at(const qox_srcloc* where, const char* fmt, ...)
    __attribute__((format(printf, 2, 3), noreturn));
#define qox_bug(...) qox_bug_at(QOX_SRCLOC_HERE, __VA_ARGS__)
// Check an invariant of our own code; a failure is a broken invariant.
#define qox_assert(cond)                                                 \
    do {                                                                 \
        if (QOX_UNLIKELY(!(cond))) qox_bug("assertion failed: %s", #cond); \
    } while (0)
// The message of a failed allocation, with the caller's place.
#define qox_alloc_failed() qox_err("allocation failed %s:%d %s", __FILE__, __LINE__, __func__)

// Log to `path` (".gz" suffix: compressed). 0 or a negative errno.
QOX_EXPORT int qox_set_logfile(const char* path);
QOX_EXPORT void qox_set_logrotate_filenum(uint64_t count);   // default 10
QOX_EXPORT void qox_set_logrotate_size(uint64_t bytes);      // default 100 MiB
// Parse a byte size "SIZE[UNIT]" ("0", "512", "64M"; units K, M, G, T,
// powers of 1024). 0, or -1 for a malformed size or an overflow.
QOX_EXPORT int qox_parse_size(const char* spec, uint64_t* bytes);
// Parse a rotation spec "COUNTxSIZE[UNIT]" ("10x100M", "5x64M",
// "10x1048576"; units K, M, G, T, powers of 1024). 0, or -1 for a malformed
// spec, a zero count or size, or an overflow.
QOX_EXPORT int parse_logrotate_diskspace(const char* spec, uint64_t* count, uint64_t* size);
// Async-signal-safe SIGHUP handler (install with signal/sigaction): asks
// for a rotation at the next write.
QOX_EXPORT void qox_ext_logrotate_sighandler(int signo);
// Rotate now (also what the SIGHUP request leads to).
QOX_EXPORT int qox_log_rotate(void);
// Write buffered lines (and end the current gzip member).
QOX_EXPORT void qox_log_flush(void);
// File that receives the message of a fatal exit (qox_err, qox_fatal,
// qox_bug_at); null: none.
QOX_EXPORT void qox_set_exit_msg_file(const char* path);
// Name of the calling thread in log lines ("service", "api", ...).
QOX_EXPORT void qox_log_set_thread_name(const char* name);

// strerror for a positive or negative errno value; thread-safe, the text
// lives as long as the process.
QOX_EXPORT const char* qox_strerror(int err);
