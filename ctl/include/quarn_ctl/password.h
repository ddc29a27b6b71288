// The cluster password: read from the terminal with echo off (twice for a
// new cluster) or from standard input (-P), and turned into 32 bytes of key
// material: PBKDF2-HMAC-SHA256 of the password with a salt text (the
// cluster name), 2000 iterations. The digest module derives the cluster key
// from that material and the cluster id, so the same password and cluster
// name give the same key on every host. Typed text and key material are
// wiped with OPENSSL_cleanse.
//
// The prompt runs on a file-job worker while SIGINT or SIGTERM end the loop
// on the loop thread; the terminal settings are saved, switched and
// restored under one mutex, and the loop's termination job restores them,
// so an interrupted prompt leaves the terminal echoing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/loop.h"

enum : int {
    QUARN_PASSW_SRC_TTY = 1,
    QUARN_PASSW_SRC_STDIN = 2,
    QUARN_PASSW_BUF = 64,
    QUARN_PASSW_KEY_LEN = 32,
    QUARN_PASSW_ITER = 2000,
};

void set_passw_src(int src);
int get_passw_src(void);
// Both prompts (null: the default "Please enter password for cluster:" and
// "Verify password:"). The texts must outlive the prompts.
void set_passw_prompt(const char* prompt, const char* verify);
// One line from the terminal into `buf` without its newline (at most
// size - 2 characters); its length, or -1 ("stdin isn't terminal", or the
// terminal could not be switched).
int get_password(const char* prompt, char* buf, size_t size, bool echo_off);
void restore_tty(void);
// Register the termination job that restores the terminal (once per loop).
void add_restore_tty_job(qox_process* p);
// Characters of standard input up to `delim` (not stored), at most `max`,
// in a new buffer (*out, released with qox_free after OPENSSL_cleanse);
// the count (0 for an empty line), or -1 when the input ended before any
// character or line end ("no data in stdin"), or no memory.
int read_stdin(char** out, size_t max, int delim);

// 32 (material written), 0 (empty password) or -1.
int __ask_cluster_passw(bool once, uint8_t* out, int size, const char* salt);
// The password callback of a new cluster (verified): 32 or -1.
int ask_cluster_passw(int module_type, void* out, int size, void* salt);
// Without verification: 32, 0 or -1.
int ask_cluster_passw_once(int module_type, void* out, int size, void* salt);
// The salt callback: the 16-byte cluster id; 16, or 0 for a small buffer.
int get_salt_cb(void* out, int size, void* cluster_id);
// 32 bytes of key material of `password` (`len` bytes) salted with `salt`.
// 0 or -1.
int quarn_passw_derive(const char* password, size_t len, const char* salt, uint8_t out[QUARN_PASSW_KEY_LEN]);
// The key file "auth_digest.key" of a new configuration root, from a
// password typed twice. 0 or the library's error.
int make_auth_keys(const char* root, const char* cluster_name, const uint8_t cluster_id[16]);
