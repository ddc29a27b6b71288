// Handshake messages and the digest key file. Integers are little-endian.
//
// hello (client -> server, both modules), 16 bytes:
//    0  16  MD5 of the cluster name
//
// Digest handshake: hello -> challenge -> response -> proof.
//   challenge (server -> client), 48 bytes:
//      0  16  salt of the server's key
//     16  32  server challenge (random)
//   response (client -> server), 100 bytes:
//      0  32  client challenge (random)
//     32   4  u32 digest length, 20
//     36  64  HMAC-SHA1(key, server challenge), 20 bytes, then 44 zero bytes
//   proof (server -> client), 68 bytes:
//      0   4  u32 digest length, 20
//      4  64  HMAC-SHA1(key, client challenge), 20 bytes, then 44 zero bytes
//
// Digest key file "auth_digest.key" in the keys directory, 48 bytes, no
// header, mode 0440, owned by its writer:
//      0  32  key: PBKDF2-HMAC-SHA256(key material, salt, 2000 iterations)
//     32  16  salt
// A reader refuses any other size, a file that group or others may write,
// or one owned by neither the reading user nor root. Writers replace the
// file by rename (never in place) and hold an exclusive flock on
// ".digest_auth.lock" (mode 0400, openable by its owner only) in the same
// directory, tried within a bound; readers take no lock.
#pragma once

#include <cstdint>

enum : uint32_t {
    QOX_AUTH_HELLO_LEN = 16,

    QOX_AUTH_SALT_LEN = 16,
    QOX_AUTH_KEY_LEN = 32,
    QOX_AUTH_CHALLENGE_LEN = 32,
    QOX_AUTH_HMAC_LEN = 20,          // HMAC-SHA1
    QOX_AUTH_DIGEST_AREA = 64,       // digest field: HMAC then zero bytes
    QOX_AUTH_PBKDF2_ITER = 2000,
    QOX_AUTH_PASSWD_MAX = 256,       // key material buffer handed to the password callback

    QOX_AUTH_CHALLENGE_MSG_LEN = 48,
    QOX_AUTH_CHALLENGE_OFF_SALT = 0,
    QOX_AUTH_CHALLENGE_OFF_CHAL = 16,

    QOX_AUTH_RESPONSE_MSG_LEN = 100,
    QOX_AUTH_RESPONSE_OFF_CHAL = 0,
    QOX_AUTH_RESPONSE_OFF_DLEN = 32,
    QOX_AUTH_RESPONSE_OFF_DIGEST = 36,

    QOX_AUTH_PROOF_MSG_LEN = 68,
    QOX_AUTH_PROOF_OFF_DLEN = 0,
    QOX_AUTH_PROOF_OFF_DIGEST = 4,

    QOX_AUTH_KEY_FILE_LEN = 48,
    QOX_AUTH_KEY_FILE_OFF_KEY = 0,
    QOX_AUTH_KEY_FILE_OFF_SALT = 32,
};

#define QOX_AUTH_DIGEST_KEY_FILE "auth_digest.key"
#define QOX_AUTH_DIGEST_LOCK_FILE ".digest_auth.lock"
