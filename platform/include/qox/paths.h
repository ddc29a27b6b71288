// Built-in absolute paths. Every default absolute path of the system
// ("/var/lib/quarn/", "/var/run/quarn/", "/etc/dovranix/", "/usr/bin/",
// "/usr/libexec/quarn", "/proc/mounts") is made here, prefixed once with
// QUARN_SYSROOT when that is set (read once, at first use). A path given on a
// command line, in a configuration file or in a message is used as given and
// never passes through here.
#pragma once

#include <string>

#include "qox/base.h"

// The sysroot prefix ("" when unset), without a trailing slash.
QOX_EXPORT const char* qox_sysroot(void);

// `abs_path` (which must start with '/') under the sysroot, as a string the
// process keeps for its whole life (interned: the same pointer for the same
// input). Never null.
QOX_EXPORT const char* qox_sys_path(const char* abs_path);

// The same as a std::string, for paths built from a default plus a name.
std::string qox_sys_path_str(const std::string& abs_path);

// Tests only: forget the cached QUARN_SYSROOT and read it again.
QOX_EXPORT void qox_paths_reset_for_test(void);
