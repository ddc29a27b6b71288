// The "digest" authentication module.
//
// Handshake (layouts in qox_auth_wire.h):
//   client                                server
//   state 1: hello (MD5 of cluster) --->  state 0: cluster must match
//            <--- challenge (salt, server challenge)       -> state 3
//   state 2: response (client challenge, HMAC(key, server challenge))
//                                    ---> state 3: HMAC must prove the key;
//            <--- proof (HMAC(key, client challenge))      done
//   state 4: proof must prove the key; done
//
// Each connection takes a snapshot of the key it uses for its whole
// handshake, so that a key reloaded or derived by another connection
// meanwhile never mixes with this one.
//
// Before the step that needs the key (a server's hello, a client's
// challenge) the module brings its key up to date with the key file. On a
// loop thread that file work runs in a file job and the step completes
// later, on the loop: a slow or replaced key file never stalls the loop.
// Elsewhere (no loop on this thread) it runs in place.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "digest.h"
#include <new>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/loop.h"
#include "qox/mem.h"

namespace {

enum {
    CLIENT_START = 1,
    CLIENT_HELLO_SENT = 2,
    CLIENT_RESPONSE_SENT = 4,
    SERVER_START = 0,
    SERVER_CHALLENGE_SENT = 3,
};

struct digest_conn {
    qox_auth_ctx head;
    qox_auth_conn conn;
    uint8_t challenge[QOX_AUTH_CHALLENGE_LEN];   // our own
    uint8_t key[QOX_AUTH_KEY_LEN];               // key of this handshake
    uint8_t salt[QOX_AUTH_SALT_LEN];
    int has_key;
    int derived;   // key made from the password: the module keeps it once the server proved it
    qox_file_job refresh;       // key refresh before the step in `pending`
    qox_auth_req* pending;
};

auth_digest_ctx* module_ctx(qox_auth_ctx* ctx) { return static_cast<auth_digest_ctx*>(ctx->module->mod_ctx); }

digest_conn* conn_of(qox_auth_ctx* ctx) { return reinterpret_cast<digest_conn*>(ctx); }

bool client_password_policy() { return (qox_auth_get_passw_policy() & QOX_AUTH_POLICY_CLIENT_PASSWORD) != 0; }

// HMAC-SHA1(key, challenge). 0 or -1.
int hmac_challenge(const uint8_t key[QOX_AUTH_KEY_LEN], const uint8_t* challenge, uint8_t out[QOX_AUTH_HMAC_LEN]) {
    size_t out_len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key, QOX_AUTH_KEY_LEN, challenge,
                   QOX_AUTH_CHALLENGE_LEN, out, QOX_AUTH_HMAC_LEN, &out_len) ||
        out_len != QOX_AUTH_HMAC_LEN) {
        qox_log(0, "[auth_digest] HMAC failed");
        return -1;
    }
    return 0;
}

// The received digest proves the key when it is the HMAC of our own
// challenge: length exactly 20 and the same 20 bytes.
bool auth_digest_check_digest(const digest_conn* c, const uint8_t* digest, uint32_t len) {
    if (!c->has_key || len != QOX_AUTH_HMAC_LEN) return false;
    uint8_t mine[QOX_AUTH_HMAC_LEN];
    if (hmac_challenge(c->key, c->challenge, mine) < 0) return false;
    bool ok = CRYPTO_memcmp(mine, digest, QOX_AUTH_HMAC_LEN) == 0;
    OPENSSL_cleanse(mine, sizeof mine);
    return ok;
}

// Digest field: u32 length 20, the HMAC, zero padding to 64 bytes.
void put_digest(uint8_t* p, const uint8_t hmac[QOX_AUTH_HMAC_LEN]) {
    qox_put_le32(p, QOX_AUTH_HMAC_LEN);
    memcpy(p + 4, hmac, QOX_AUTH_HMAC_LEN);
    memset(p + 4 + QOX_AUTH_HMAC_LEN, 0, QOX_AUTH_DIGEST_AREA - QOX_AUTH_HMAC_LEN);
}

void snapshot_key(auth_digest_ctx* mc, digest_conn* c) {
    memcpy(c->key, mc->key, QOX_AUTH_KEY_LEN);
    memcpy(c->salt, mc->salt, QOX_AUTH_SALT_LEN);
    c->has_key = 1;
    c->derived = 0;
}

// `refresh_rc`: the result of the key refresh run before this step (0 when
// the step needs none).
uint32_t client_step(digest_conn* c, qox_auth_req* req, int refresh_rc) {
    auth_digest_ctx* mc = module_ctx(&c->head);
    switch (c->conn.state) {
    case CLIENT_START: {
        uint8_t* out = qox_auth_req_reply_buf(req, QOX_AUTH_HELLO_LEN);
        if (!out) return QOX_AUTH_ST_NOMEM;
        memcpy(out, mc->cluster_md5, QOX_AUTH_HELLO_LEN);
        c->conn.state = CLIENT_HELLO_SENT;
        return QOX_AUTH_ST_OK;
    }
    case CLIENT_HELLO_SENT: {
        if (req->len != QOX_AUTH_CHALLENGE_MSG_LEN || refresh_rc < 0) return QOX_AUTH_ST_REFUSED;
        const uint8_t* salt = req->payload + QOX_AUTH_CHALLENGE_OFF_SALT;
        const uint8_t* server_chal = req->payload + QOX_AUTH_CHALLENGE_OFF_CHAL;
        bool loaded;
        {
            DigestLock l(mc);
            loaded = mc->key_loaded != 0;
        }
        if (loaded) {
            DigestLock l(mc);
            if (CRYPTO_memcmp(salt, mc->salt, QOX_AUTH_SALT_LEN) != 0) {
                qox_log(0, "[auth_digest] server use different salt");
                return QOX_AUTH_ST_REFUSED;
            }
            snapshot_key(mc, c);
        } else {
            if (auth_digest_derive_key(salt, c->key) < 0) return QOX_AUTH_ST_REFUSED;
            memcpy(c->salt, salt, QOX_AUTH_SALT_LEN);
            c->has_key = 1;
            c->derived = 1;
        }
        uint8_t hmac[QOX_AUTH_HMAC_LEN];
        if (hmac_challenge(c->key, server_chal, hmac) < 0) return QOX_AUTH_ST_REFUSED;
        // The received bytes are no longer needed: the reply may replace them.
        uint8_t* out = qox_auth_req_reply_buf(req, QOX_AUTH_RESPONSE_MSG_LEN);
        if (!out) {
            OPENSSL_cleanse(hmac, sizeof hmac);
            return QOX_AUTH_ST_NOMEM;
        }
        memcpy(out + QOX_AUTH_RESPONSE_OFF_CHAL, c->challenge, QOX_AUTH_CHALLENGE_LEN);
        put_digest(out + QOX_AUTH_RESPONSE_OFF_DLEN, hmac);
        OPENSSL_cleanse(hmac, sizeof hmac);
        c->conn.state = CLIENT_RESPONSE_SENT;
        return QOX_AUTH_ST_OK;
    }
    case CLIENT_RESPONSE_SENT: {
        if (req->len != QOX_AUTH_PROOF_MSG_LEN) return QOX_AUTH_ST_REFUSED;
        uint32_t dlen = qox_get_le32(req->payload + QOX_AUTH_PROOF_OFF_DLEN);
        if (!auth_digest_check_digest(c, req->payload + QOX_AUTH_PROOF_OFF_DIGEST, dlen)) {
            qox_log(0, "client: Received bad digest");
            return QOX_AUTH_ST_REFUSED;
        }
        if (c->derived) {
            // The server proved that the key made from the password is the
            // cluster's: keep it for the connections that follow.
            DigestLock l(mc);
            memcpy(mc->key, c->key, QOX_AUTH_KEY_LEN);
            memcpy(mc->salt, c->salt, QOX_AUTH_SALT_LEN);
            mc->key_loaded = 1;
        }
        req->done = 1;
        req->level = QOX_AUTH_LEVEL_DONE;
        req->len = 0;
        return QOX_AUTH_ST_OK;
    }
    default:
        qox_log(0, "client: unknown state=%d", c->conn.state);
        return QOX_AUTH_ST_REFUSED;
    }
}

// The hello's checks, made before the key refresh so that garbage costs no
// file work.
//
// A server's refusals of what a peer sent are traces: a hostile peer
// could otherwise fill the log line by line. The RPC engine logs refused
// handshakes per peer address and interval, with a count.
bool server_hello_ok(const digest_conn* c, const qox_auth_req* req) {
    const auth_digest_ctx* mc = static_cast<const auth_digest_ctx*>(c->head.module->mod_ctx);
    if (req->len != QOX_AUTH_HELLO_LEN) {
        qox_trace(7, "[auth_digest] %d bad input size", SERVER_START);
        return false;
    }
    if (CRYPTO_memcmp(req->payload, mc->cluster_md5, QOX_AUTH_HELLO_LEN) != 0) {
        qox_trace(7, "[auth_digest] bad cluster name");
        return false;
    }
    return true;
}

uint32_t server_step(digest_conn* c, qox_auth_req* req, int refresh_rc) {
    auth_digest_ctx* mc = module_ctx(&c->head);
    switch (c->conn.state) {
    case SERVER_START: {
        // The hello passed server_hello_ok; a key file that can no longer
        // be read refuses rather than go on with a key it no longer holds.
        if (refresh_rc < 0) return QOX_AUTH_ST_REFUSED;
        {
            DigestLock l(mc);
            if (mc->key_loaded) snapshot_key(mc, c);
        }
        if (!c->has_key && qox_auth_request_salt(c->salt, QOX_AUTH_SALT_LEN) != QOX_AUTH_SALT_LEN) {
            qox_log(9, "[auth_digest] salt not available");
            return QOX_AUTH_ST_REFUSED;
        }
        uint8_t* out = qox_auth_req_reply_buf(req, QOX_AUTH_CHALLENGE_MSG_LEN);
        if (!out) return QOX_AUTH_ST_NOMEM;
        memcpy(out + QOX_AUTH_CHALLENGE_OFF_SALT, c->salt, QOX_AUTH_SALT_LEN);
        memcpy(out + QOX_AUTH_CHALLENGE_OFF_CHAL, c->challenge, QOX_AUTH_CHALLENGE_LEN);
        c->conn.state = SERVER_CHALLENGE_SENT;
        return QOX_AUTH_ST_OK;
    }
    case SERVER_CHALLENGE_SENT: {
        if (req->len != QOX_AUTH_RESPONSE_MSG_LEN) {
            qox_trace(7, "[auth_digest] %d bad input size", SERVER_CHALLENGE_SENT);
            return QOX_AUTH_ST_REFUSED;
        }
        uint32_t dlen = qox_get_le32(req->payload + QOX_AUTH_RESPONSE_OFF_DLEN);
        if (!auth_digest_check_digest(c, req->payload + QOX_AUTH_RESPONSE_OFF_DIGEST, dlen)) {
            qox_trace(7, "[auth_digest] Received bad digest");
            return QOX_AUTH_ST_REFUSED;
        }
        uint8_t hmac[QOX_AUTH_HMAC_LEN];
        if (hmac_challenge(c->key, req->payload + QOX_AUTH_RESPONSE_OFF_CHAL, hmac) < 0)
            return QOX_AUTH_ST_REFUSED;
        uint8_t* out = qox_auth_req_reply_buf(req, QOX_AUTH_PROOF_MSG_LEN);   // fits: written over the response
        put_digest(out + QOX_AUTH_PROOF_OFF_DLEN, hmac);
        OPENSSL_cleanse(hmac, sizeof hmac);
        req->done = 1;
        req->level = QOX_AUTH_LEVEL_DONE;
        return QOX_AUTH_ST_OK;
    }
    default:
        qox_log(0, "do_request_server: bad state=%d", c->conn.state);
        return QOX_AUTH_ST_REFUSED;
    }
}

void* auth_digest_init(void*, int argc, char** argv) {
    if (argc != 4) return nullptr;
    const char* keys_dir = argv[3];
    struct stat st;
    int rc = qox_fs_stat(keys_dir, &st);
    if (rc < 0) {
        qox_log(0, "[auth_digest_init] can't stat %s - %s", keys_dir, qox_strerror(rc));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        qox_log(0, "[auth_digest_init] %s not directory", keys_dir);
        return nullptr;
    }
    auto* mc = static_cast<auth_digest_ctx*>(qox_zalloc(sizeof(auth_digest_ctx)));
    if (!mc) return nullptr;
    pthread_mutex_init(&mc->lock, nullptr);
    size_t n = strnlen(keys_dir, QOX_AUTH_PATH_MAX);
    memcpy(mc->keys_dir, keys_dir, n);
    mc->keys_dir[n] = '\0';
    snprintf(mc->key_path, sizeof mc->key_path, "%s/%s", mc->keys_dir, QOX_AUTH_DIGEST_KEY_FILE);
    snprintf(mc->lock_path, sizeof mc->lock_path, "%s/%s", mc->keys_dir, QOX_AUTH_DIGEST_LOCK_FILE);

    unsigned md_len = 0;
    bool ok = EVP_Digest(argv[1], strlen(argv[1]), mc->cluster_md5, &md_len, EVP_md5(), nullptr) == 1 &&
              md_len == QOX_AUTH_HELLO_LEN;
    if (ok && !client_password_policy()) ok = load_key(mc, 0) == 0;
    if (!ok) {
        pthread_mutex_destroy(&mc->lock);
        OPENSSL_cleanse(mc, sizeof *mc);
        qox_free(mc);
        return nullptr;
    }
    return mc;
}

void auth_digest_fini(void* p) {
    auto* mc = static_cast<auth_digest_ctx*>(p);
    if (!mc) return;
    pthread_mutex_destroy(&mc->lock);
    OPENSSL_cleanse(mc, sizeof *mc);
    qox_free(mc);
}

qox_auth_ctx* auth_digest_new(qox_auth_module* module, int role) {
    auto* mc = static_cast<auth_digest_ctx*>(module->mod_ctx);
    bool client = role != QOX_AUTH_ROLE_SERVER;
    if (!client) {
        bool loaded;
        {
            DigestLock l(mc);
            loaded = mc->key_loaded != 0;
        }
        if (!loaded) {
            qox_log(0, "[auth_digest_new] server must known key");
            return nullptr;
        }
    }
    // The key file is looked at by the step that needs the key.
    void* mem = qox_zalloc(sizeof(digest_conn));
    if (!mem) return nullptr;
    auto* c = new (mem) digest_conn();
    c->head.reserved = 0;
    c->head.module = module;
    c->head.conn = &c->conn;
    c->conn.role = client ? QOX_AUTH_ROLE_CLIENT : QOX_AUTH_ROLE_SERVER;
    c->conn.state = client ? CLIENT_START : SERVER_START;
    if (RAND_bytes(c->challenge, sizeof c->challenge) != 1) {
        c->~digest_conn();
        qox_free(c);
        qox_log(0, "[auth_digest_new] get_rand failed");
        return nullptr;
    }
    c->challenge[0] |= 0x80;   // a 256-bit number with its top bit set
    return &c->head;
}

void auth_digest_free(qox_auth_ctx* ctx) {
    if (!ctx) return;
    digest_conn* c = conn_of(ctx);
    // A transport frees a context only once its steps have completed.
    if (c->pending) qox_bug("digest context freed with a step in progress");
    c->~digest_conn();
    OPENSSL_cleanse(c, sizeof *c);
    qox_free(c);
}

void finish_step(digest_conn* c, qox_auth_req* req, int refresh_rc) {
    uint32_t st = c->conn.role == QOX_AUTH_ROLE_CLIENT ? client_step(c, req, refresh_rc)
                                                       : server_step(c, req, refresh_rc);
    qox_auth_req_finish(req, st);
}

// The steps that use the key: a server's hello and a client's challenge
// (unless the client's key always comes from the password).
bool step_needs_key(const digest_conn* c) {
    if (c->conn.role != QOX_AUTH_ROLE_CLIENT) return c->conn.state == SERVER_START;
    return c->conn.state == CLIENT_HELLO_SENT && !client_password_policy();
}

int refresh_routine(void* arg) {
    auto* c = static_cast<digest_conn*>(arg);
    return key_refresh(module_ctx(&c->head), c->conn.role != QOX_AUTH_ROLE_CLIENT);
}

void refresh_done(qox_file_job* job, int result) {
    digest_conn* c = static_cast<digest_conn*>(job->arg);
    qox_auth_req* req = c->pending;
    c->pending = nullptr;
    finish_step(c, req, result);
}

void auth_digest_do_request(qox_auth_ctx* ctx, qox_auth_req* req) {
    req->status = QOX_AUTH_ST_REFUSED;
    digest_conn* c = conn_of(ctx);
    if (c->pending) {   // a transport feeding a step before the last one completed
        qox_log(0, "[auth_digest] step while another is in progress");
        qox_auth_req_finish(req, QOX_AUTH_ST_REFUSED);
        return;
    }
    int refresh_rc = 0;
    if (step_needs_key(c)) {
        bool client = c->conn.role == QOX_AUTH_ROLE_CLIENT;
        if (client ? req->len != QOX_AUTH_CHALLENGE_MSG_LEN : !server_hello_ok(c, req)) {
            qox_auth_req_finish(req, QOX_AUTH_ST_REFUSED);
            return;
        }
        if (qox_process* p = qox_current_process()) {
            qox_file_job_init(&c->refresh, p, refresh_routine, c, refresh_done);
            c->pending = req;
            if (qox_file_job_submit(nullptr, &c->refresh) == 0) return;   // completes in refresh_done
            c->pending = nullptr;
        }
        refresh_rc = refresh_routine(c);
    }
    finish_step(c, req, refresh_rc);
}

int auth_digest_make_keys(void* p, int flag) {
    auto* mc = static_cast<auth_digest_ctx*>(p);
    uint8_t salt[QOX_AUTH_SALT_LEN];
    uint8_t key[QOX_AUTH_KEY_LEN];
    bool have_salt = qox_auth_request_salt(salt, sizeof salt) == QOX_AUTH_SALT_LEN;
    bool held;
    {
        DigestLock l(mc);
        held = mc->key_loaded != 0;
        if (!have_salt && held) memcpy(salt, mc->salt, sizeof salt);
        // Without a new key, the held key and its salt are written again.
        if (held && !flag) {
            memcpy(key, mc->key, sizeof key);
            memcpy(salt, mc->salt, sizeof salt);
        }
    }
    int result = -1;
    if (!have_salt) qox_log(9, "[auth_digest] salt not available");
    if (!have_salt && !held) {
        qox_log(0, "Old keys not available");
    } else if ((flag || !held) && auth_digest_derive_key(salt, key) < 0) {
        // logged by the derivation
    } else if (save_key(mc, key, salt) < 0) {
        qox_log(0, "Unable save key file %s", mc->key_path);
    } else {
        // Held only once it is on disk, so that the module and the file agree.
        DigestLock l(mc);
        memcpy(mc->key, key, sizeof key);
        memcpy(mc->salt, salt, sizeof salt);
        mc->key_loaded = 1;
        result = 0;
    }
    OPENSSL_cleanse(salt, sizeof salt);
    OPENSSL_cleanse(key, sizeof key);
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qox_auth_ops _auth_ops = {
    /* type */ QOX_AUTH_TYPE_DIGEST,
    /* name */ "digest",
    /* init */ auth_digest_init,
    /* fini */ auth_digest_fini,
    /* free_ctx */ auth_digest_free,
    /* new_ctx */ auth_digest_new,
    /* do_request */ auth_digest_do_request,
    /* make_keys */ auth_digest_make_keys,
};
