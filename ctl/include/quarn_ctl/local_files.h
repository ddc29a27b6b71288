// Local file and host routines of the commands that write configuration
// and shared-storage files (create, add-host, init-storage). They run in
// file jobs and preparation steps. Every file and directory they create is
// made durable: the file is fsynced, then its directory, so a command that
// reported success loses nothing to a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The owner given to directories as they are made.
struct quarn_owner {
    uid_t uid;
    gid_t gid;
};

// Write `len` bytes as `dir`/`name` (created or truncated, no link
// followed), fsync it and its directory. 0 or a negative errno.
int make_file(const char* dir, const char* name, const void* data, size_t len, mode_t mode);
// First generation of an epoch-versioned file: "<name>.1" with the content,
// then "<name>" with the two bytes "1" and NUL; modes 0644.
int make_cfg(const char* dir, const char* name, const void* content, size_t len);
int make_empty_cfg(const char* dir, const char* name);
// At most `size` bytes of `dir`/`name`: the count or a negative errno.
ssize_t read_file_at(const char* dir, const char* name, void* buf, size_t size);
// mkdir with every missing parent (mode, and the owner when given).
// 0 or a negative errno (-EEXIST for an existing directory).
int mkdir_recursive(const char* path, mode_t mode, const quarn_owner* owner);
int chown_safe(const char* path, uid_t uid, gid_t gid);
// The skeleton of a service root: "services", "services/ffffffffffffffff",
// its "control" (0775), and "name" and ".id" (0640). A null `cluster_id`
// is generated. 0 or a negative error.
int init_svc_root(const char* root, const char* cluster_name, const uint8_t* cluster_id);
// ".id" text of a cluster id: 32 lower-case hexadecimal digits, its four
// little-endian u32 words from the last to the first.
void format_cluster_id(const uint8_t id[16], char out[33]);
// Effective group of the system user "quarn". 0 or a negative errno.
int impersonate_quarn_group(void);
// User and primary group of "quarn". 0 or a negative errno.
int lookup_quarn_user(uid_t* uid, gid_t* gid);
// This host's name as the other hosts see it: `given` (at most 64
// characters) or the system's name (not "localhost", resolvable), with
// ":2530" appended unless it has a port. 0 or -1.
int get_host_name(const char* given, char* buf, size_t size);
