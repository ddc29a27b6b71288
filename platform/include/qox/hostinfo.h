// Host identity, cluster ids and users.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "qox/base.h"

struct qox_host_info {
    uint64_t host_id;
    char hostname[256];
    int loaded;             // 1 once loaded
};

// Load the host id from "/etc/dovranix/host_id" (under QUARN_SYSROOT: one
// "%llx", surrounding white space allowed, non-zero) and the host name.
// `flags` is reserved (0). 0, a negative errno, or -EINVAL for bad contents.
QOX_EXPORT int qox_load_host_info(qox_host_info* info, unsigned flags);

// 16 random bytes from RAND_bytes. 0 or -1.
QOX_EXPORT int qox_generate_cluster_id(uint8_t id[16]);

QOX_EXPORT int is_root(void);
// Switch to `user` when running as root: supplementary groups, then gid,
// then uid, checking each step. 0 (also when not root), or a negative errno
// (-ENOENT for an unknown user).
QOX_EXPORT int set_user_if_root(const char* user);
// The gid of group `name`. 0 or a negative errno (-ENOENT unknown).
QOX_EXPORT int get_group(const char* name, gid_t* gid);
