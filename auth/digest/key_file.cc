// The digest key file: reading (no lock), writing (under the writers' lock
// file beside it) and change detection.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "digest.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "qox/log.h"

namespace {

// The group that may read the key besides its owner: for root its
// effective group, or "dovranix" when that is root's group 0; for anybody
// else the primary group of the effective user.
int key_file_group(gid_t* gid) {
    uid_t uid = geteuid();
    char buf[4096];
    if (uid == 0) {
        *gid = getegid();
        if (*gid != 0) return 0;
        struct group gr, *res = nullptr;
        int rc = getgrnam_r("dovranix", &gr, buf, sizeof buf, &res);
        if (rc != 0 || !res) {
            qox_log(0, "Unable find group dovranix - %s", rc ? qox_strerror(rc) : "no such group");
            return -1;
        }
        *gid = res->gr_gid;
        return 0;
    }
    struct passwd pw, *res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf, sizeof buf, &res);
    if (rc != 0 || !res) {
        qox_log(0, "getpwuid failed - %s", rc ? qox_strerror(rc) : "no such user");
        return -1;
    }
    *gid = res->pw_gid;
    return 0;
}

// How long a key writer tries to take the lock before it gives up.
constexpr uint64_t kLockWaitMs = 10000;
constexpr useconds_t kLockPollUs = 20000;

// The writers' exclusive lock on ".digest_auth.lock". Readers never take
// it: a writer replaces the key file by rename, so a reader sees the old
// file or the new one, whole. The lock file is the effective user's alone
// (0400), so that no other local user can open it and hold the lock; a
// lock file left by an older installation with a looser mode is tightened.
// The lock is tried without waiting, within a bound: a writer never hangs
// on a holder that does not let go. Closing the descriptor releases it.
class KeyLock {
public:
    // 0, or -1 (logged).
    int take(auth_digest_ctx* mc) {
        const char* path = mc->lock_path;
        int fd = qox_fs_open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0400);
        if (fd < 0) {
            qox_log(0, "Can't open file %s - %s", path, qox_strerror(fd));
            return -1;
        }
        fd_.reset(fd);
        struct stat st;
        int rc = qox_fs_fstat(fd, &st);
        if (rc < 0) {
            qox_log(0, "Unable stat file %s - %s", path, qox_strerror(rc));
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            qox_log(0, "lock file %s is not a regular file", path);
            return -1;
        }
        // Root's lock file belongs to group 0, anybody else's to the user's
        // own group; only its owner may open it.
        uid_t uid = geteuid();
        gid_t gid = uid == 0 ? 0 : getegid();
        if ((st.st_uid != uid || (uid == 0 && st.st_gid != gid)) && fchown(fd, uid, gid) != 0)
            qox_log(2, "Unable set owner of %s - %s", path, qox_strerror(errno));
        if ((st.st_mode & 07777) != 0400 && fchmod(fd, 0400) != 0)
            qox_log(2, "Unable set mode of %s - %s", path, qox_strerror(errno));

        qox_might_block();
        uint64_t waited_us = 0;
        const uint64_t bound_us = qox_period_ms(kLockWaitMs) * 1000;
        for (;;) {
            rc = qox_fs_flock(fd, LOCK_EX | LOCK_NB);
            if (rc == 0) return 0;
            if (rc == -EINTR) continue;
            if (rc != -EWOULDBLOCK) {
                qox_log(0, "flock for file %s failed - %s", path, qox_strerror(rc));
                return -1;
            }
            if (waited_us >= bound_us) {
                qox_log(0, "Unable lock file %s: another process has held it for more than %llu ms", path,
                        static_cast<unsigned long long>(waited_us / 1000));
                return -1;
            }
            usleep(kLockPollUs);
            waited_us += kLockPollUs;
        }
    }

private:
    qox::Fd fd_;
};

void remember_identity(auth_digest_ctx* mc, const struct stat& st) {
    mc->mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    mc->mtime_nsec = static_cast<uint64_t>(st.st_mtim.tv_nsec);
    mc->ino = st.st_ino;
    mc->dev = st.st_dev;
}

// Read `len` bytes at offset 0 (fewer only at end of file). Bytes read or -errno.
ssize_t read_full(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = qox_fs_pread(fd, buf + got, len - got, static_cast<off_t>(got));
        if (r < 0) return r;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t write_full(int fd, const uint8_t* buf, size_t len) {
    size_t put = 0;
    while (put < len) {
        ssize_t r = qox_fs_pwrite(fd, buf + put, len - put, static_cast<off_t>(put));
        if (r < 0) return r;
        if (r == 0) return -EIO;
        put += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(put);
}

// A fresh temporary file "<key file>.XXXXXX" opened for writing, its name in
// `tmp`. A descriptor or -errno.
int create_temp(const char* key_path, char* tmp, size_t tmp_size) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int fd = -EEXIST;
    for (int attempt = 0; attempt < 16 && fd == -EEXIST; attempt++) {
        uint8_t rnd[6];
        if (RAND_bytes(rnd, sizeof rnd) != 1) return -EIO;
        char suffix[7];
        for (int i = 0; i < 6; i++) suffix[i] = kChars[rnd[i] % (sizeof kChars - 1)];
        suffix[6] = '\0';
        int n = snprintf(tmp, tmp_size, "%s.%s", key_path, suffix);
        if (n < 0 || static_cast<size_t>(n) >= tmp_size) return -ENAMETOOLONG;
        fd = qox_fs_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    }
    return fd;
}

}  // namespace

int key_file_changed(auth_digest_ctx* mc) {
    struct stat st;
    if (qox_fs_stat(mc->key_path, &st) < 0) return -1;
    DigestLock l(mc);
    bool same = mc->mtime == static_cast<uint64_t>(st.st_mtim.tv_sec) &&
                mc->mtime_nsec == static_cast<uint64_t>(st.st_mtim.tv_nsec) && mc->ino == st.st_ino &&
                mc->dev == st.st_dev;
    return same ? 0 : 1;
}

// A key file is used only when it is exactly what save_key writes: a
// regular file of 48 bytes that no group or other user may write, owned by
// this user or root. Anything else is refused with a line naming the file.
static int check_key_file(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        qox_log(0, "key file %s is not a regular file, refused", path);
        return -1;
    }
    if (st.st_size < static_cast<off_t>(QOX_AUTH_KEY_FILE_LEN)) {
        qox_log(0, "file %s too small", path);
        return -1;
    }
    if (st.st_size != static_cast<off_t>(QOX_AUTH_KEY_FILE_LEN)) {
        qox_log(0, "key file %s has %lld bytes, not %u, refused", path, static_cast<long long>(st.st_size),
                unsigned{QOX_AUTH_KEY_FILE_LEN});
        return -1;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        qox_log(0, "key file %s is writable by group or others (mode %04o), refused", path,
                static_cast<unsigned>(st.st_mode & 07777));
        return -1;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        qox_log(0, "key file %s belongs to user %u, neither this user nor root, refused", path,
                static_cast<unsigned>(st.st_uid));
        return -1;
    }
    return 0;
}

// No lock: see KeyLock. O_NONBLOCK keeps a FIFO put in its place from
// stalling the open.
int load_key(auth_digest_ctx* mc, int required) {
    qox_might_block();
    int fd = qox_fs_open(mc->key_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        if (fd == -ENOENT && !required) return 0;
        qox_log(0, "Can't open file %s - %s", mc->key_path, qox_strerror(fd));
        return -1;
    }
    qox::Fd file(fd);
    struct stat st;
    int rc = qox_fs_fstat(fd, &st);
    if (rc < 0) {
        qox_log(0, "Unable stat file %s - %s", mc->key_path, qox_strerror(rc));
        return -1;
    }
    if (check_key_file(mc->key_path, st) < 0) return -1;
    uint8_t buf[QOX_AUTH_KEY_FILE_LEN];
    ssize_t r = read_full(fd, buf, sizeof buf);
    file.reset();
    int result = -1;
    if (r == static_cast<ssize_t>(sizeof buf)) {
        DigestLock l(mc);
        memcpy(mc->key, buf + QOX_AUTH_KEY_FILE_OFF_KEY, QOX_AUTH_KEY_LEN);
        memcpy(mc->salt, buf + QOX_AUTH_KEY_FILE_OFF_SALT, QOX_AUTH_SALT_LEN);
        mc->key_loaded = 1;
        remember_identity(mc, st);
        result = 0;
    } else if (r >= 0) {
        qox_log(0, "file %s too small", mc->key_path);
    } else {
        qox_log(0, "Can't read file %s - %s", mc->key_path, qox_strerror(static_cast<int>(r)));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return result;
}

int key_refresh(auth_digest_ctx* mc, int server) {
    bool loaded;
    {
        DigestLock l(mc);
        loaded = mc->key_loaded != 0;
    }
    if (!loaded) return server ? -1 : load_key(mc, 0);
    if (key_file_changed(mc) != 1) return 0;
    qox_trace(7, server ? "reloading key" : "reload key");
    int rc = load_key(mc, 1);
    return server ? rc : 0;   // a client keeps its old key when the reload fails
}

// The new file replaces the old one by rename alone: removing the old file
// first would leave a moment (and, after a crash, a state) with no key file.
int save_key(auth_digest_ctx* mc, const uint8_t key[QOX_AUTH_KEY_LEN], const uint8_t salt[QOX_AUTH_SALT_LEN]) {
    KeyLock lock;
    if (lock.take(mc) < 0) return -1;
    gid_t gid;
    if (key_file_group(&gid) < 0) return -1;

    char tmp[sizeof mc->key_path + 8];
    int fd = create_temp(mc->key_path, tmp, sizeof tmp);
    if (fd < 0) {
        qox_log(0, "Can't create file %s - %s", mc->key_path, qox_strerror(fd));
        return -1;
    }
    qox::Fd file(fd);
    uint8_t buf[QOX_AUTH_KEY_FILE_LEN];
    memcpy(buf + QOX_AUTH_KEY_FILE_OFF_KEY, key, QOX_AUTH_KEY_LEN);
    memcpy(buf + QOX_AUTH_KEY_FILE_OFF_SALT, salt, QOX_AUTH_SALT_LEN);
    int err = 0;
    ssize_t w = write_full(fd, buf, sizeof buf);
    OPENSSL_cleanse(buf, sizeof buf);
    if (w < 0) err = static_cast<int>(w);
    if (!err && fchown(fd, geteuid(), gid) != 0) err = -errno;
    if (!err && fchmod(fd, 0440) != 0) err = -errno;
    if (!err) err = qox_fs_fsync(fd);
    if (!err) err = qox_fs_close(file.release());
    if (err < 0) {
        qox_log(0, "Unable write file %s - %s", tmp, qox_strerror(err));
        file.reset();
        qox_fs_unlink(tmp);
        return -1;
    }
    int rc = qox_fs_rename(tmp, mc->key_path);
    if (rc < 0) {
        qox_log(0, "Can't rename %s to %s - %s", tmp, mc->key_path, qox_strerror(rc));
        qox_fs_unlink(tmp);
        return -1;
    }
    rc = qox_fs_fsync_dir(mc->keys_dir);
    if (rc < 0) {
        qox_log(0, "Unable sync directory %s - %s", mc->keys_dir, qox_strerror(rc));
        return -1;
    }
    struct stat st;
    if (qox_fs_stat(mc->key_path, &st) == 0) {
        DigestLock l(mc);
        remember_identity(mc, st);
    }
    return 0;
}

int auth_digest_derive_key(const uint8_t salt[QOX_AUTH_SALT_LEN], uint8_t key[QOX_AUTH_KEY_LEN]) {
    uint8_t material[QOX_AUTH_PASSWD_MAX];
    int n = qox_auth_request_passwd(QOX_AUTH_TYPE_DIGEST, material, sizeof material);
    int result = -1;
    if (n <= 0) {
        qox_log(2, "[auth_digest] password not available");
    } else if (n > static_cast<int>(sizeof material)) {
        // The callback claims more than the buffer holds: never read past it.
        qox_log(0, "[auth_digest] password callback returned %d bytes for a %zu-byte buffer", n, sizeof material);
    } else if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(material), n, salt, QOX_AUTH_SALT_LEN,
                                 QOX_AUTH_PBKDF2_ITER, EVP_sha256(), QOX_AUTH_KEY_LEN, key) != 1) {
        OPENSSL_cleanse(key, QOX_AUTH_KEY_LEN);
        qox_log(0, "[auth_digest] can't make key");
    } else {
        result = 0;
    }
    OPENSSL_cleanse(material, sizeof material);
    return result;
}
