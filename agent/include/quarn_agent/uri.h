// Storage URIs: a place on the cluster's shared file system named
// independently of where that file system is mounted on a host:
//
//   "dovranix://" CLUSTER PATH
//
// CLUSTER is any run of characters other than "/", "?" and "#" (possibly
// empty); PATH begins with "/" and holds no "?" or "#". Nothing follows it.
//
// A URI becomes a local path through the mount table ("/proc/mounts" under
// the sysroot): the first line whose device field is "dovranix://" followed
// by exactly the cluster name gives its mount point, and the local path is
// that mount point followed by PATH (as written in the table: octal escapes
// are not decoded).
//
// A local path becomes a URI through one of two markers:
// - old scheme: a symbolic link named <local path> + "#._DOVRANIX_URI_"
//   whose target is either a URI or another local path whose marker is read
//   next (at most 100 redirections);
// - new scheme: a file ".dovranix.info/clustername" in the top directory of
//   the mounted cluster file system, holding the cluster name (trailing
//   newlines ignored); the URI's path is the local path below that directory.
//
// Everything here is synchronous and may block on the file system: the
// agent runs it in file jobs; the control tool in its preparation steps and
// file jobs. No state, re-entrant.
#pragma once

#include <cstddef>

struct qox_uri {
    char* cluster;   // owned; null when the URI's cluster part is empty
    char* path;      // owned; never null, always begins with "/"
};

// The parsed URI, or null when `text` is not a storage URI (no message:
// callers report it).
qox_uri* qox_parse_uri(const char* text);
void qox_free_uri(qox_uri* uri);

// The local path of `uri` in *out (a new text, released with qox_free), or
// a negative errno: -ENOENT when the cluster is not mounted (or the URI has
// no cluster name; *out is then null), -EIO for a read error of the mount
// table (*out untouched), the negated errno of its open.
int qox_uri_resolve_uri(const qox_uri* uri, char** out);

// The URI text of local `path` written into `buf` (`size` bytes with the
// terminating zero): its length (> 0), or a negative value. The old scheme
// is asked first; its answer stands when it found one or when the buffer was
// too small; otherwise the new scheme answers. A text that does not fit is
// never cut: -ENAMETOOLONG.
int qox_uri_resolve_path(const char* path, char* buf, int size);
// Old scheme alone: length, -ENAMETOOLONG, -ELOOP, -ENOMEM, or -1 when a
// marker cannot be read.
int qox_uri_resolve_path_old(const char* path, char* buf, int size);
// New scheme alone: length, or -ENAMETOOLONG, -ELOOP, -EINVAL, -ENOMEM or a
// negated errno of reading a link.
int qox_uri_resolve_path_new(const char* path, char* buf, int size);

// The marker suffix of the old scheme and the marker file of the new one.
inline constexpr const char QOX_URI_SCHEME[] = "dovranix://";
inline constexpr const char QOX_URI_OLD_MARKER[] = "#._DOVRANIX_URI_";
inline constexpr const char QOX_URI_NEW_MARKER[] = "/.dovranix.info/clustername";
