// Storage URIs (see quarn_agent/uri.h).
#include "quarn_agent/uri.h"

#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"

namespace {

constexpr size_t kSchemeLen = sizeof(QOX_URI_SCHEME) - 1;   // 11
// Both resolvers follow up to 100 links and give -ELOOP on the next one, which ends a cycle of
// links.
constexpr int kMaxLinks = 100;

// A copy of sub-match `m` of `text`, or null when it is empty.
char* copy_match(const char* text, const regmatch_t& m) {
    // A group that took no part in the match has rm_so -1, and an empty one has equal ends; both
    // give null.
    if (m.rm_so < 0 || m.rm_eo <= m.rm_so) return nullptr;
    char* s = qox_strndup(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
    if (!s) qox_alloc_failed();
    return s;
}

// readlink into a std::string; the negated errno on failure. A target of
// `limit` bytes or more comes back cut to `limit` bytes, which the callers
// treat as too long.
int read_link(const std::string& path, size_t limit, std::string* out) {
    std::string buf(limit, '\0');
    ssize_t n = readlink(path.c_str(), buf.data(), limit);
    if (n < 0) return -errno;
    buf.resize(static_cast<size_t>(n));
    *out = std::move(buf);
    return 0;
}

// The canonical path of `path`, or false.
bool canonical(const std::string& path, std::string* out) {
    // With a null buffer realpath allocates the result itself, hence the free. It fails unless the
    // whole path exists, which the prefix search in resolve_path_new relies on.
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return false;
    *out = r;
    free(r);
    return true;
}

}  // namespace

qox_uri* qox_parse_uri(const char* text) {
    regex_t re;
    int rc = regcomp(&re, "^(dovranix://){1}([^/?#]*)?(/{1}[^?#]*){1}$", REG_EXTENDED);
    if (rc != 0) {
        qox_log(2, "qox_parse_uri: regcomp failed - %u", static_cast<unsigned>(rc));
        return nullptr;
    }
    regmatch_t m[4];
    qox_uri* uri = nullptr;
    if (text && regexec(&re, text, 4, m, 0) == 0) {
        uri = static_cast<qox_uri*>(qox_zalloc(sizeof(qox_uri)));
        if (!uri) qox_alloc_failed();
        uri->cluster = copy_match(text, m[2]);
        uri->path = copy_match(text, m[3]);
        if (!uri->path) {
            // Cannot happen: the expression demands a "/". Refuse all the same.
            qox_free_uri(uri);
            uri = nullptr;
        }
    }
    regfree(&re);
    return uri;
}

void qox_free_uri(qox_uri* uri) {
    if (!uri) return;
    qox_free(uri->cluster);
    qox_free(uri->path);
    qox_free(uri);
}

// Turns the URI into a local path by finding the mount of its cluster. If "c1" is mounted on
// /mnt/c1, path "/a/b" becomes "/mnt/c1/a/b", allocated for the caller. A failure to open or read
// the table leaves *out unset.
int qox_uri_resolve_uri(const qox_uri* uri, char** out) {
    // Without a cluster name no line can match; it is "not mounted", never
    // a match by accident.
    if (!uri->cluster) {
        *out = nullptr;
        return -ENOENT;
    }
    const char* table = qox_sys_path("/proc/mounts");
    int fd = qox_fs_open(table, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        // Taken before the close, which may change errno.
        int err = -errno;
        qox_fs_close(fd);
        return err;
    }
    char line[1024];
    int result = -ENOENT;
    char* found = nullptr;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, QOX_URI_SCHEME, kSchemeLen) != 0) continue;
        char* save = nullptr;
        char* dev = strtok_r(line, " \t\n", &save);
        char* mnt = strtok_r(nullptr, " \t\n", &save);
        if (!dev || strncmp(dev, QOX_URI_SCHEME, kSchemeLen) != 0) continue;
        // The whole rest of the device name must match, so cluster "c1" does not pick up a mount
        // of "c10".
        if (strcmp(dev + kSchemeLen, uri->cluster) != 0) continue;
        if (!mnt || mnt[0] != '/') continue;
        size_t a = strlen(mnt), b = strlen(uri->path);
        found = static_cast<char*>(qox_malloc(a + b + 1));
        if (!found) qox_alloc_failed();
        memcpy(found, mnt, a);
        // One byte more than the path's length brings the terminating null along.
        memcpy(found + a, uri->path, b + 1);
    }
    if (found) {
        *out = found;
        result = 0;
    } else if (ferror(f)) {
        result = -EIO;
    } else {
        *out = nullptr;
    }
    fclose(f);
    return result;
}

// Reads the marker link of the path until a target starts with the scheme, then returns its
// length. The buffer doubles as scratch space, so its content counts only when the result is
// positive.
int qox_uri_resolve_path_old(const char* path, char* buf, int size) {
    if (size <= 0) return -ENAMETOOLONG;
    std::string marker;
    try {
        marker = std::string(path) + QOX_URI_OLD_MARKER;
        for (int redirections = 0;; redirections++) {
            ssize_t n = readlink(marker.c_str(), buf, static_cast<size_t>(size));
            if (n < 0) return -1;
            // readlink cuts silently, so a full buffer may hold a shortened target. It also has no
            // room for the null: with size 16, a target of 15 bytes fits and one of 16 is refused.
            if (n == size) return -ENAMETOOLONG;
            std::string target(buf, static_cast<size_t>(n));
            if (target.size() >= kSchemeLen && target.compare(0, kSchemeLen, QOX_URI_SCHEME) == 0) {
                buf[n] = '\0';
                return static_cast<int>(n);
            }
            if (redirections == kMaxLinks) return -ELOOP;
            if (target[0] == '/') {
                marker = target + QOX_URI_OLD_MARKER;
            } else {
                // A relative target counts from the directory the link is in, so everything up to
                // the last slash of the link's own path goes in front.
                size_t slash = marker.rfind('/');
                std::string dir = slash == std::string::npos ? std::string() : marker.substr(0, slash + 1);
                marker = dir + target + QOX_URI_OLD_MARKER;
            }
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

namespace {

// Works for names that do not exist yet: the existing part is made canonical, the cluster name is
// read from a marker file above it, and the missing part is appended unchanged.
int resolve_path_new(const char* path, char* buf, size_t size) {
    if (size < 2 || strlen(path) >= size) return -ENAMETOOLONG;
    std::string name = path;

    // Follow the links of the name itself.
    for (int links = 0;; links++) {
        std::string target;
        int rc = read_link(name, size, &target);
        // EINVAL means the name is no symbolic link, ENOENT that it does not exist. Both end the
        // chain normally; other errors are returned.
        if (rc == -EINVAL || rc == -ENOENT) break;
        if (rc < 0) return rc;
        if (links == kMaxLinks) return -ELOOP;
        if (target.size() >= size) return -ENAMETOOLONG;
        if (target[0] == '/') {
            name = target;
        } else {
            size_t slash = name.rfind('/');
            name = slash == std::string::npos ? target : name.substr(0, slash + 1) + target;
        }
        if (name.size() >= size) return -ENAMETOOLONG;
    }

    // The longest prefix that exists; the rest (which may name several
    // components that do not exist) is the tail.
    std::string real, tail;
    if (!canonical(name, &real)) {
        bool found = false;
        size_t end = name.size();
        // For "/m/a/x/y" with only "/m/a" present, "/m/a/x" fails, "/m/a" succeeds, and the tail
        // is "x/y". The root itself is not tried.
        while (!found) {
            size_t slash = end == 0 ? std::string::npos : name.rfind('/', end - 1);
            if (slash == std::string::npos || slash == 0) break;
            found = canonical(name.substr(0, slash), &real);
            if (found) tail = name.substr(slash + 1);
            end = slash;
        }
        if (!found) {
            if (name[0] == '/') return -EINVAL;
            tail = name;
            // A relative name with no existing prefix belongs under the working directory, so that
            // becomes the real part.
            if (!canonical(".", &real)) return -EINVAL;
        }
    }
    if (size < real.size() + 28) return -ENAMETOOLONG;

    // Walk up to the directory that holds the marker file.
    std::string dir = real;
    int fd;
    // From "/m/a" this tries "/m/a", "/m" and the empty string, then gives up with -EINVAL. Any
    // failure to open moves one level up.
    for (;;) {
        fd = qox_fs_open((dir + QOX_URI_NEW_MARKER).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) break;
        if (dir.empty()) return -EINVAL;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    qox::Fd marker(fd);
    std::string cluster(size, '\0');
    ssize_t n = qox_fs_pread(fd, cluster.data(), size, 0);
    if (n < 0) return static_cast<int>(n);
    if (static_cast<size_t>(n) >= size) return -ENAMETOOLONG;
    cluster.resize(static_cast<size_t>(n));
    while (!cluster.empty() && cluster.back() == '\n') cluster.pop_back();
    if (cluster.empty()) return -EINVAL;

    // The part of the real path below the marker's directory, empty when the path is that
    // directory itself.
    std::string rel = real.substr(dir.size());
    // 13 covers the 11 bytes of the scheme, one slash and the null. Cluster "c1", rel "/a" and
    // tail "x/y" need 3 + 2 + 2 + 13 = 20 bytes, and the call then returns 19.
    if (size < tail.size() + rel.size() + cluster.size() + 13) return -ENAMETOOLONG;
    std::string uri = std::string(QOX_URI_SCHEME) + cluster + rel;
    if (!tail.empty())
        uri += "/" + tail;
    else if (rel.empty())
        uri += "/";
    memcpy(buf, uri.c_str(), uri.size() + 1);
    return static_cast<int>(uri.size());
}

}  // namespace

int qox_uri_resolve_path_new(const char* path, char* buf, int size) {
    // Tested while size is still signed; a negative value would turn into a huge size_t in the
    // call below.
    if (size < 2) return -ENAMETOOLONG;
    try {
        return resolve_path_new(path, buf, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

int qox_uri_resolve_path(const char* path, char* buf, int size) {
    int rc = qox_uri_resolve_path_old(path, buf, size);
    // A target too long for the buffer is final. Other failures of the old lookup, a missing
    // marker link or -ELOOP among them, lead on to the new one.
    if (rc > 0 || rc == -ENAMETOOLONG) return rc;
    return qox_uri_resolve_path_new(path, buf, size);
}
