// The "digest" module: peers prove to each other that they hold the same
// cluster key (PBKDF2-HMAC-SHA256 of the cluster password with a salt) by a
// mutual HMAC-SHA1 challenge and response over 32-byte random challenges.
// Internal to the module.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qox_auth.h"
#include "qox_auth_wire.h"

// One per loaded module.
struct auth_digest_ctx {
    // Guards key_loaded, the key file identity, key and salt: contexts may be
    // made and driven on several threads.
    pthread_mutex_t lock;
    int32_t key_loaded;          // 1 once a key is held (file, make_keys, or proven derived key)
    // The key file as last read or written. Its modification time with
    // nanoseconds and its inode, so that a file replaced within the same
    // second is still seen as changed.
    uint64_t mtime;
    uint64_t mtime_nsec;
    uint64_t ino;
    uint64_t dev;
    char keys_dir[QOX_AUTH_PATH_MAX + 1];
    char key_path[QOX_AUTH_PATH_MAX + 32];
    char lock_path[QOX_AUTH_PATH_MAX + 32];
    uint8_t cluster_md5[QOX_AUTH_HELLO_LEN];
    uint8_t key[QOX_AUTH_KEY_LEN];
    uint8_t salt[QOX_AUTH_SALT_LEN];
};

// Key file helpers (key_file.cc). All return 0 or -1 unless said. They do
// file I/O: on a loop thread only through a file job (digest.cc).
// Read the key file (no lock); `required` 0 makes a missing file no
// failure. A file other than the 48 bytes save_key writes, writable by
// group or others, or owned by neither this user nor root is refused.
int load_key(auth_digest_ctx* mc, int required);
// Bring the module's key up to date with the file before a handshake step:
// a server (`server` 1) reloads a replaced file and fails when it cannot
// (or holds no key); a client reads the file when it holds no key (a
// missing one is no failure) and keeps its old key when a reload fails.
int key_refresh(auth_digest_ctx* mc, int server);
// Write key and salt as the key file, durably, under the writers' lock
// (tried within a bound). Records the new file's
// identity in `mc` on success.
int save_key(auth_digest_ctx* mc, const uint8_t key[QOX_AUTH_KEY_LEN], const uint8_t salt[QOX_AUTH_SALT_LEN]);
// 1 when the key file differs from the one last read, 0 when not, -1 when
// it cannot be examined.
int key_file_changed(auth_digest_ctx* mc);
// Key from the password callback's material and `salt` into `key`.
int auth_digest_derive_key(const uint8_t salt[QOX_AUTH_SALT_LEN], uint8_t key[QOX_AUTH_KEY_LEN]);

// RAII hold of the module context's lock.
class DigestLock {
public:
    explicit DigestLock(auth_digest_ctx* mc) : mc_(mc) { pthread_mutex_lock(&mc_->lock); }
    ~DigestLock() { pthread_mutex_unlock(&mc_->lock); }
    DigestLock(const DigestLock&) = delete;
    DigestLock& operator=(const DigestLock&) = delete;

private:
    auth_digest_ctx* mc_;
};
