// The cluster environment of a process: the cluster root directory it was
// given, the cluster name and the 16-byte cluster id.
//
// Files in the root directory:
//   "name"  text; its first line is the cluster name (1 to 63 characters).
//           The same text names the configuration service's host (and
//           optional port) for the host agent.
//   ".id"   optional; 32 hexadecimal digits in four groups of 8. The groups
//           are the id's four little-endian u32 words from the last to the
//           first: the first group is bytes 12..15, the fourth bytes 0..3.
//           Without a usable file the id is the MD5 digest of the name, so
//           every process of a cluster derives the same one.
#pragma once

#include <cstdint>

enum : uint32_t {
    QOX_STOR_CLUSTER_NAME_MAX = 63,     // characters, without the terminating zero
    QOX_STOR_CLUSTER_ID_LEN = 16,
};

struct qox_stor_env {
    const char* root;                               // not owned (a command-line argument)
    char cluster_name[QOX_STOR_CLUSTER_NAME_MAX + 1];
    uint8_t cluster_id[QOX_STOR_CLUSTER_ID_LEN];
};

// Load the name and the id of the environment whose root is set. 0, or -1
// after a level-0 message (no root; a name file that cannot be read, is
// empty, too long, or not one plain component of printable characters).
// Once, before the service or the client library starts.
[[nodiscard]] int qox_stor_init_env(qox_stor_env* env);

// Parse the 32 hexadecimal digits that begin `text` (what follows them is
// not looked at) into an id as ".id" holds it. 0, or -1 when `text` does not
// begin with 32 digits.
[[nodiscard]] int qox_stor_parse_cluster_id(const char* text, uint8_t id[QOX_STOR_CLUSTER_ID_LEN]);
