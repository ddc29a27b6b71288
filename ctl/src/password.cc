// The cluster password and the key file of a new configuration root (see
// quarn_ctl/password.h).
#include "quarn_ctl/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_auth.h"

namespace {

// Reads a cluster password from the terminal or from stdin, turns it into a key with PBKDF2, and
// hands it to the authentication library through callbacks. make_auth_keys registers those
// callbacks and starts key making; they reach __ask_cluster_passw, which picks the input by
// g_passw_src, derives the key and wipes its own buffers. The source and prompts are plain
// globals, so set them before a password is asked for. Echo is off only during the prompt, and a
// termination job can restore the terminal if the process ends in the middle.
int g_passw_src = QUARN_PASSW_SRC_TTY;
const char* g_prompt = nullptr;
const char* g_verify_prompt = nullptr;

// The terminal settings saved while echo is off; g_saved_tty is set only
// then. Both under g_tty_lock.
std::mutex g_tty_lock;
termios g_tty_settings;
termios* g_saved_tty = nullptr;

qox_term_job g_restore_job;
qox_process* g_restore_proc = nullptr;

void set_tty(const termios* t) {
    while (tcsetattr(STDIN_FILENO, TCSANOW, t) != 0) {
        if (errno != EINTR) {
            qox_log(0, "tcsetattr failed - %s", qox_strerror(errno));
            return;
        }
    }
}

// The job is reported done after the terminal is back to normal, so termination waiting on it does
// not overtake the restore.
void restore_tty_job(qox_term_job* tj) {
    restore_tty();
    qox_term_job_done(tj);
}

}  // namespace

void set_passw_src(int src) { g_passw_src = src; }
int get_passw_src(void) { return g_passw_src; }

// The pointers are kept, not the text, so the strings must outlive later prompts. Null selects the
// built-in wording.
void set_passw_prompt(const char* prompt, const char* verify) {
    g_prompt = prompt;
    g_verify_prompt = verify;
}

// Returns the text length without the newline, or -1. End of input gives 0, the same as an empty
// line.
int get_password(const char* prompt, char* buf, size_t size, bool echo_off) {
    qox_assert(buf && size > 0);
    if (!isatty(STDIN_FILENO)) {
        qox_log(0, "stdin isn't terminal");
        return -1;
    }
    fputs(prompt, stdout);
    fflush(stdout);
    if (echo_off) {
        std::lock_guard<std::mutex> l(g_tty_lock);
        // A second save before the restore would record the silent settings as the normal ones.
        qox_assert(!g_saved_tty);
        if (tcgetattr(STDIN_FILENO, &g_tty_settings) != 0) {
            qox_log(0, "tcgetattr failed - %s", qox_strerror(errno));
            return -1;
        }
        termios quiet = g_tty_settings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline while ECHO is off, so the cursor moves on after Enter.
        quiet.c_lflag |= ECHONL;
        while (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
            if (errno != EINTR) {
                qox_log(0, "tcsetattr failed - %s", qox_strerror(errno));
                return -1;
            }
        }
        // Set only after the change succeeded, so a failed attempt leaves nothing to restore.
        g_saved_tty = &g_tty_settings;
    }
    buf[0] = '\0';
    if (!fgets(buf, static_cast<int>(size > 1 ? size - 1 : 1), stdin)) buf[0] = '\0';
    buf[size - 1] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    if (echo_off) restore_tty();
    return static_cast<int>(strlen(buf));
}

// Clearing the pointer under the lock makes repeated calls harmless: get_password and the
// termination job may both call this, and the later one returns early.
void restore_tty(void) {
    std::lock_guard<std::mutex> l(g_tty_lock);
    if (!g_saved_tty) return;
    set_tty(g_saved_tty);
    g_saved_tty = nullptr;
}

// Repeating the call for the same process registers nothing new, which matters because there is a
// single static job object.
void add_restore_tty_job(qox_process* p) {
    if (g_restore_proc == p) return;
    g_restore_proc = p;
    qox_add_termination_job(p, &g_restore_job, restore_tty_job, nullptr);
}

// Reads up to the delimiter, end of input or max bytes. On success the caller owns *out, should
// wipe it and release it with qox_free; the count excludes the delimiter and the added terminator.
int read_stdin(char** out, size_t max, int delim) {
    char* buf = nullptr;
    size_t cap = 0, n = 0;
    bool line_end = false;
    for (;;) {
        if (n >= max) break;
        int ch = fgetc(stdin);
        if (ch == EOF) break;
        if (ch == delim) {
            line_end = true;
            break;
        }
        // One byte stays reserved for the terminator: with a capacity of 2048, the buffer grows
        // when n reaches 2047.
        if (n + 1 >= cap) {
            // Grow by hand so that no copy of the text is left behind unwiped.
            char* bigger = static_cast<char*>(qox_malloc(cap + 2048));
            if (!bigger) {
                if (buf) OPENSSL_cleanse(buf, cap);
                qox_free(buf);
                qox_log(0, "Unable allocate memory");
                return -1;
            }
            if (buf) {
                memcpy(bigger, buf, n);
                OPENSSL_cleanse(buf, cap);
                qox_free(buf);
            }
            buf = bigger;
            cap += 2048;
        }
        buf[n++] = static_cast<char>(ch);
    }
    // Immediate end of input is an error, whereas a bare delimiter sets line_end and counts as an
    // empty line.
    if (n == 0 && !line_end) {
        if (buf) OPENSSL_cleanse(buf, cap);
        qox_free(buf);
        qox_log(0, "no data in stdin");
        return -1;
    }
    if (!buf) {
        // An empty line: an empty text, which the caller refuses as an
        // empty password.
        buf = static_cast<char*>(qox_malloc(1));
        if (!buf) {
            qox_log(0, "Unable allocate memory");
            return -1;
        }
    }
    buf[n] = '\0';
    *out = buf;
    return static_cast<int>(n);
}

// The salt is read as a C string, so its bytes end at the first NUL. On failure the output is
// wiped so no partial key remains.
int quarn_passw_derive(const char* password, size_t len, const char* salt, uint8_t out[QUARN_PASSW_KEY_LEN]) {
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(len), reinterpret_cast<const unsigned char*>(salt),
                          static_cast<int>(strlen(salt)), QUARN_PASSW_ITER, EVP_sha256(), QUARN_PASSW_KEY_LEN,
                          out) != 1) {
        OPENSSL_cleanse(out, QUARN_PASSW_KEY_LEN);
        return -1;
    }
    return 0;
}

// Returns QUARN_PASSW_KEY_LEN on success, -1 on failure and 0 for an empty password, so a caller
// must compare with the key length rather than test for a negative value.
int __ask_cluster_passw(bool once, uint8_t* out, int size, const char* salt) {
    if (size < QUARN_PASSW_KEY_LEN) return -1;
    char pw[QUARN_PASSW_BUF] = {};
    char again[QUARN_PASSW_BUF] = {};
    int result = 0;
    size_t len = 0;
    if (g_passw_src == QUARN_PASSW_SRC_TTY) {
        const char* prompt = g_prompt ? g_prompt : "Please enter password for cluster:";
        if (get_password(prompt, pw, sizeof pw, true) < 0) {
            result = -1;
        } else if (!once) {
            const char* verify = g_verify_prompt ? g_verify_prompt : "Verify password:";
            if (get_password(verify, again, sizeof again, true) < 0) {
                // Comparing whole buffers works because both start zeroed, and CRYPTO_memcmp takes
                // the same time wherever they differ.
                result = -1;
            } else if (CRYPTO_memcmp(pw, again, sizeof pw) != 0) {
                qox_log(0, "Entered different passwords.");
                result = -1;
            }
        }
        len = strnlen(pw, sizeof pw);
    } else if (g_passw_src == QUARN_PASSW_SRC_STDIN) {
        char* line = nullptr;
        int n = read_stdin(&line, QUARN_PASSW_BUF, '\n');
        if (n < 0) {
            result = -1;
        } else {
            line[strcspn(line, "\r")] = '\0';
            line[strcspn(line, "\n")] = '\0';
            // read_stdin stops at QUARN_PASSW_BUF bytes, so the copy fits. A full buffer leaves pw
            // without a terminator, which is why the explicit len is passed on.
            len = strnlen(line, QUARN_PASSW_BUF);
            memcpy(pw, line, len);
            OPENSSL_cleanse(line, static_cast<size_t>(n));
            qox_free(line);
        }
    } else {
        qox_bug("unknown password source %d", g_passw_src);
    }
    if (result == 0 && len == 0) {
        qox_log(0, "Entered empty password.");
    } else if (result == 0) {
        if (quarn_passw_derive(pw, len, salt, out) < 0) {
            qox_log(0, "PKCS5_PBKDF2_HMAC failed");
            result = -1;
        } else {
            result = QUARN_PASSW_KEY_LEN;
        }
    }
    OPENSSL_cleanse(pw, sizeof pw);
    OPENSSL_cleanse(again, sizeof again);
    return result;
}

// Asks twice and folds the empty-password result 0 into -1. The salt argument is whatever pointer
// was registered with the callback; make_auth_keys registers the cluster name.
int ask_cluster_passw(int module_type, void* out, int size, void* salt) {
    if (module_type != QOX_AUTH_TYPE_DIGEST || size < QUARN_PASSW_KEY_LEN)
        qox_bug("password asked for module type %d with %d bytes", module_type, size);
    int rc = __ask_cluster_passw(false, static_cast<uint8_t*>(out), size, static_cast<const char*>(salt));
    if (rc != QUARN_PASSW_KEY_LEN) {
        qox_log(0, "Unable set password for cluster.");
        return -1;
    }
    return rc;
}

// Asks once, without verification, and passes the raw result through, including 0 for an empty
// password.
int ask_cluster_passw_once(int, void* out, int size, void* salt) {
    return __ask_cluster_passw(true, static_cast<uint8_t*>(out), size, static_cast<const char*>(salt));
}

// Here 0 means failure; success returns the 16 bytes copied.
int get_salt_cb(void* out, int size, void* cluster_id) {
    if (size < 16) {
        qox_log(0, "%s: input buffer too small", "get_salt_cb");
        return 0;
    }
    memcpy(out, cluster_id, 16);
    return 16;
}

int make_auth_keys(const char* root, const char* cluster_name, const uint8_t cluster_id[16]) {
    char priv[4200];
    // This is the same services directory that init_svc_root creates under the root.
    snprintf(priv, sizeof priv, "%s/services/ffffffffffffffff", root);
    int rc = qox_auth_init(cluster_name, priv, root);
    if (rc != 0) return rc;
    // The callbacks receive these pointers as untyped arguments, so both objects must stay valid
    // while keys are being made. The casts only fit the void pointer type; the callbacks here just
    // read through them.
    qox_auth_set_callbacks(ask_cluster_passw, const_cast<char*>(cluster_name), get_salt_cb,
                           const_cast<uint8_t*>(cluster_id));
    return qox_auth_make_keys("digest", 1);
}
