// Local file and host routines (see quarn_ctl/local_files.h).
#include "quarn_ctl/local_files.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/base.h"
#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/hostinfo.h"
#include "qox/log.h"

namespace {

// Builds the on-disk skeleton of a service root and gathers host facts: the ids of one account and
// the local host name with a port. init_svc_root drives the file side: it makes the root and its
// nested directories, then writes two small text files through make_file. Failures come back as
// negative values, some of them negated errno values and some plain codes such as -1 or -5, so
// test the sign rather than one number. Created files and directories are followed by an fsync of
// their parent, because syncing a file alone need not make its directory entry durable.
std::string join(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// fsync of the directory that holds `path`; logged, not fatal to the
// caller's own result when the caller decides so.
int sync_parent(const std::string& path) {
    int rc = qox_fs_fsync_parent(path.c_str());
    if (rc < 0) qox_log(0, "fsync of the directory of %s failed - %s", path.c_str(), qox_strerror(rc));
    return rc;
}

}  // namespace

// Returns 0 once the data, the file and its directory entry have been synced. An existing file is
// truncated in place, and O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link.
int make_file(const char* dir, const char* name, const void* data, size_t len, mode_t mode) {
    std::string path = join(dir, name);
    int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        qox_log(0, "Can't open/create file %s - %s", path.c_str(), qox_strerror(fd));
        return fd;
    }
    qox::Fd file(fd);
    if (len) {
        ssize_t w = qox_sync_nwrite(fd, data, len, 0);
        // A short write carries no error code of its own, so 20 bytes written out of 32 is turned
        // into -EIO.
        if (w < 0 || static_cast<size_t>(w) != len) {
            int err = w < 0 ? static_cast<int>(w) : -EIO;
            qox_log(0, "Can't write file %s - %s", path.c_str(), qox_strerror(err));
            return err;
        }
    }
    int rc = qox_fs_fsync(fd);
    if (rc < 0) {
        qox_log(0, "fsync for %s failed - %s", path.c_str(), qox_strerror(rc));
        return rc;
    }
    // Ownership is released first so that the guard does not close the same descriptor again, and
    // closing by hand lets the error reach the caller.
    rc = qox_fs_close(file.release());
    if (rc < 0) return rc;
    return sync_parent(path);
}

// The content goes to a file with the suffix ".1" and must be on disk before the plain name is
// written. For "foo", foo.1 gets the content, then foo gets two bytes: the digit 1 and its
// terminating NUL.
int make_cfg(const char* dir, const char* name, const void* content, size_t len) {
    std::string content_name = std::string(name) + ".1";
    int rc = make_file(dir, content_name.c_str(), content, len, 0644);
    if (rc == 0) rc = make_file(dir, name, "1", 2, 0644);
    return rc;
}

int make_empty_cfg(const char* dir, const char* name) { return make_cfg(dir, name, nullptr, 0); }

// Returns the byte count of the read or a negative error. No terminator is added, so callers must
// rely on the count.
ssize_t read_file_at(const char* dir, const char* name, void* buf, size_t size) {
    std::string path = join(dir, name);
    int fd = qox_fs_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        qox_log(0, "Can't open file %s - %s", path.c_str(), qox_strerror(fd));
        return fd;
    }
    qox::Fd file(fd);
    ssize_t n = qox_sync_nread(fd, buf, size, 0);
    if (n < 0) qox_log(0, "Can't read file %s - %s", path.c_str(), qox_strerror(static_cast<int>(n)));
    return n;
}

// Retries while a signal interrupts the call. On failure it returns -1 and leaves the reason in
// errno, which mkdir_once reads straight away.
int chown_safe(const char* path, uid_t uid, gid_t gid) {
    int rc;
    while ((rc = chown(path, uid, gid)) != 0 && errno == EINTR) {
    }
    return rc;
}

namespace {

// An existing directory gives -EEXIST before the chown, so its owner stays as it was.
int mkdir_once(const std::string& path, mode_t mode, const quarn_owner* owner) {
    int rc = qox_fs_mkdir(path.c_str(), mode);
    if (rc == 0 && owner && chown_safe(path.c_str(), owner->uid, owner->gid) != 0) rc = -errno;
    if (rc == 0) rc = qox_fs_fsync_parent(path.c_str());
    return rc;
}

}  // namespace

// Tries the full path first and climbs to the parent only on -ENOENT, then retries the leaf on the
// way back. For "/a/b/c" with only "/a" present, it creates "/a/b" and then "/a/b/c". An existing
// leaf is reported as -EEXIST, not as success.
int mkdir_recursive(const char* path, mode_t mode, const quarn_owner* owner) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    int rc = mkdir_once(p, mode, owner);
    if (rc == 0) return 0;
    if (rc != -ENOENT) {
        qox_trace(7, "Can't create directory '%s': %s", p.c_str(), qox_strerror(rc));
        return rc;
    }
    size_t slash = p.rfind('/');
    // With no parent left to create, the first -ENOENT is the answer; this also ends the
    // recursion.
    if (slash == std::string::npos || slash == 0) return rc;
    std::string parent = p.substr(0, slash);
    rc = mkdir_recursive(parent.c_str(), mode, owner);
    // The parent may have appeared since the first attempt, so -EEXIST is no obstacle here.
    if (rc != 0 && rc != -EEXIST) return rc;
    return mkdir_once(p, mode, owner);
}

// Prints the id as one little-endian 128-bit number, highest word first. An id whose first byte is
// 1 and the rest 0 becomes 31 zeros followed by a 1.
void format_cluster_id(const uint8_t id[16], char out[33]) {
    snprintf(out, 33, "%08x%08x%08x%08x", qox_get_le32(id + 12), qox_get_le32(id + 8), qox_get_le32(id + 4),
             qox_get_le32(id));
}

int init_svc_root(const char* root, const char* cluster_name, const uint8_t* cluster_id) {
    uint8_t id[16];
    if (cluster_id) {
        memcpy(id, cluster_id, sizeof id);
    } else if (qox_generate_cluster_id(id) != 0) {
        qox_log(0, "Can't generate storage ID");
        return -5;
    }
    struct stat st;
    int rc = qox_fs_stat(root, &st);
    if (rc == -ENOENT || (rc == 0 && !S_ISDIR(st.st_mode))) {
        // rc is 0 here when the path exists but is not a directory; the short circuit then fails
        // without trying to create anything.
        if (rc == 0 || mkdir_recursive(root, 0775, nullptr) != 0) {
            qox_log(0, "Can't create directory %s", root);
            return -1;
        }
    } else if (rc < 0) {
        qox_log(0, "Can't open root directory %s - %s", root, qox_strerror(rc));
        return rc;
    }
    // The chain stops at the first directory that exists already.
    for (const char* dir : {"services", "services/ffffffffffffffff", "services/ffffffffffffffff/control"}) {
        std::string path = join(root, dir);
        rc = mkdir_once(path, 0775, nullptr);
        if (rc == -EEXIST) break;
        if (rc < 0) {
            qox_log(0, "mkdirat failed - %s", qox_strerror(rc));
            return rc;
        }
    }
    char text[33];
    format_cluster_id(id, text);
    rc = make_file(root, "name", cluster_name, strlen(cluster_name), 0640);
    // Exactly the 32 hex digits are stored, without the terminator.
    if (rc == 0) rc = make_file(root, ".id", text, 32, 0640);
    return rc;
}

int lookup_quarn_user(uid_t* uid, gid_t* gid) {
    char buf[4096];
    struct passwd pw, *res = nullptr;
    int rc = getpwnam_r("quarn", &pw, buf, sizeof buf, &res);
    if (rc != 0 || !res) {
        // getpwnam_r returns its error number directly, and an unknown user is a return of 0 with
        // a null result, hence ENOENT.
        int err = rc ? rc : ENOENT;
        qox_log(0, "Unable get uid for user 'quarn' - %s", qox_strerror(err));
        return -err;
    }
    *uid = res->pw_uid;
    *gid = res->pw_gid;
    return 0;
}

// Changes just the effective group; the user id is looked up but left unapplied.
int impersonate_quarn_group(void) {
    uid_t uid;
    gid_t gid;
    int rc = lookup_quarn_user(&uid, &gid);
    if (rc < 0) return rc;
    if (setegid(gid) != 0) {
        rc = -errno;
        qox_log(0, "setegid(%u) failed - %s", static_cast<unsigned>(gid), qox_strerror(rc));
        return rc;
    }
    return 0;
}

int get_host_name(const char* given, char* buf, size_t size) {
    if (size < 2) return -1;
    if (given) {
        size_t n = strnlen(given, 64);
        if (n > size - 1) n = size - 1;
        memcpy(buf, given, n);
        buf[n] = '\0';
    } else {
        if (gethostname(buf, size) != 0) {
            qox_log(0, "Can't get hostname - %s", qox_strerror(errno));
            return -1;
        }
        // gethostname may leave a truncated name unterminated.
        buf[size - 1] = '\0';
        if (strcmp(buf, "localhost") == 0 || strcmp(buf, "localhost.localdomain") == 0) {
            qox_log(0, "Unable use hostname '%s'", buf);
            return -1;
        }
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // The lookup serves as a check that the name resolves; the addresses are dropped.
        int rc = getaddrinfo(buf, "2530", &hints, &res);
        if (rc != 0) {
            qox_log(0, "Can't resolve hostname '%s' - %s", buf, gai_strerror(rc));
            return -1;
        }
        freeaddrinfo(res);
    }
    if (!strchr(buf, ':')) {
        size_t n = strlen(buf);
        // The suffix needs five characters plus the terminator: with size 64 a name of 58
        // characters still fits, one of 59 does not. A name that already holds a colon skips this
        // step.
        if (n + 6 > size) {
            qox_log(0, "Hostname '%s' is too long", buf);
            return -1;
        }
        memcpy(buf + n, ":2530", 6);
    }
    return 0;
}
