// key=value configuration files. One setting per line; blank lines and
// lines whose first non-blank character is '#' are ignored; spaces around
// the key and the value are trimmed; the value is the rest of the line after
// the first '=' (quotes are kept: callers that want them stripped do it).
// A key is letters, digits, '_', '.' and '-'. Later lines override earlier
// ones.
#pragma once

#include <cstdint>

#include "qox/base.h"

struct qox_config_entry {
    char* key;
    char* value;
    qox_config_entry* next;
};

struct qox_config {
    qox_config_entry* head;
};

// Read `path` through the file backend. 0, a negative errno, or
// -EINVAL with *bad_line set to the 1-based number of a malformed line
// (bad_line may be null).
QOX_EXPORT int qox_read_config(const char* path, qox_config** out, int* bad_line);
// An empty configuration (for building one up); null when no memory.
QOX_EXPORT qox_config* qox_create_config(void);
// Parse one line into `cfg`. 0 (set, or nothing on the line), -EINVAL
// malformed, -ENOMEM.
QOX_EXPORT int qox_parse_config_line(qox_config* cfg, const char* line);
// Integer value of `key` (decimal, or 0x hex), range-checked into *out.
// 0, -ENOENT (absent: *out untouched), -EINVAL (not a whole number or out of
// the int64 range).
QOX_EXPORT int qox_config_getint(const qox_config* cfg, const char* key, int64_t* out);
// The value text of `key`, or null.
QOX_EXPORT const char* qox_config_getstr(const qox_config* cfg, const char* key);
QOX_EXPORT void qox_free_config(qox_config* cfg);
