// Epoch-versioned configuration files: a configuration that is replaced
// whole at every change and carries a 64-bit version, the epoch.
//
// A file with the path P is two files in one directory:
//   P          the base file: the current epoch as decimal ASCII digits,
//              read from its first 31 bytes (whatever follows the digits is
//              ignored). It is never truncated: each write puts the new
//              number at offset 0, and since epochs only grow the new
//              number is never shorter than the old one.
//   P.<epoch>  the content file of that epoch ("%s.%llu"), line by line.
//
// An open handle is the base file's descriptor, which holds an exclusive
// flock while it is open, and the epoch read from it. A second opener (a
// writer and a reader, two processes, two jobs) does not wait: it fails
// with -EBUSY.
//
// A write makes the next epoch current in this order: the new content file
// is written and fsynced, its directory is fsynced (so its name survives a
// power cut), then the new number is written over the base file and
// fsynced, then the old content file is removed. After a crash the base
// file therefore always names a content file that was completely written.
//
// All four calls block: they run only in file jobs on worker threads, never
// on an event loop. Every file access goes through the file backend
// (qox/fs.h). Failures are logged at level 0 and returned; nothing is
// retried here.
#pragma once

#include <cstddef>
#include <cstdint>

// One line of a content file: its newline replaced by NUL, `len` without
// it. A line longer than 4095 bytes arrives as several chunks of at most
// 4095 bytes. 0 goes on; anything else stops the read and is returned.
typedef int (*quarn_cfg_line_cb)(char* line, size_t len, void* ctx);
// Write the whole content into the new content file `fd`: 0 when every
// byte was written, non-zero otherwise.
typedef int (*quarn_cfg_write_cb)(int fd, void* ctx);

enum : uint32_t {
    QUARN_CFG_EPOCH_READ = 31,      // bytes of the base file that hold the epoch
    QUARN_CFG_LINE_CHUNK = 4096,    // line buffer: chunks of at most 4095 bytes
    QUARN_CFG_PATH_MAX = 4064,      // longest base path (room for ".<epoch>")
};

// Open the base file (read-write when `write` is non-zero; never created),
// lock it and read its epoch. 0 with *epoch and *fd, or a negative errno
// (-EBUSY when another holder has it locked, -EINVAL when it holds no
// number).
[[nodiscard]] int quarn_open_cfg(const char* path, uint64_t* epoch, int* fd, int write);
// Read the content file of `epoch` line by line. `fd` is not used. 0, a
// negative errno, or the callback's non-zero result.
[[nodiscard]] int quarn_read_config(const char* path, int fd, quarn_cfg_line_cb cb, void* ctx, uint64_t epoch);
// Write the content of the base file's epoch + 1 through `cb` and make it
// current (see above); *epoch becomes the new epoch. `fd` must be open for
// writing. 0, a negative errno, the callback's result, or -1 when the new
// epoch could not be saved (the new content file stays).
[[nodiscard]] int quarn_write_config(const char* path, int fd, quarn_cfg_write_cb cb, void* ctx, uint64_t* epoch);
// Close the base file, which releases the lock.
void quarn_close_cfg(int fd);
