// The log file sink, private to the logger. Every call here runs under the
// logger's sink lock; the sink itself keeps no lock. sink_active alone may
// be asked without it.
//
// A sink writes whole flush units: a plain file gets the bytes appended, a
// ".gz" file gets one complete gzip member per unit, so that a reader of a
// file cut short by a crash finds every unit written before the cut. The
// file is opened O_APPEND, which keeps units of forked children that share
// it whole as well.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace qox_logimpl {

// Open `path` as the log file (replacing the current one). 0 or -errno.
int sink_open(const char* path);
// Close the file; output goes back to standard error.
void sink_close();
bool sink_active();
// Write one flush unit made of `n` pieces. Failures are counted, not
// reported: the logger must not stop the process because a disk is full.
void sink_write(const struct iovec* iov, int n);
// Rotate: "x.log.gz" -> "x.log.1.gz" ..., the oldest removed, a new
// current file. 0 or -errno (the logger keeps writing to whatever file is
// open afterwards).
int sink_rotate();
// True when the current file has reached the rotation size.
bool sink_rotation_due();
void sink_set_filenum(uint64_t count);
void sink_set_size(uint64_t bytes);

}  // namespace qox_logimpl
