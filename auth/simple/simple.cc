// The "simple" authentication module: the connecting side sends the MD5 of
// the cluster name and the accepting side compares it with its own. It
// proves no secret; it only keeps hosts of different clusters apart.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_auth.h"
#include "qox_auth_wire.h"

namespace {

enum {
    CLIENT_START = 1,
    CLIENT_DONE = 4,
    SERVER_START = 0,
};

struct simple_ctx {
    uint8_t cluster_md5[QOX_AUTH_HELLO_LEN];
};

struct simple_conn {
    qox_auth_ctx head;
    qox_auth_conn conn;
};

void* auth_simple_init(void*, int argc, char** argv) {
    if (argc != 4) return nullptr;
    qox_log(2, "[auth_simple] set cluster name to %s", argv[1]);
    auto* mc = static_cast<simple_ctx*>(qox_zalloc(sizeof(simple_ctx)));
    if (!mc) return nullptr;
    unsigned md_len = 0;
    if (EVP_Digest(argv[1], strlen(argv[1]), mc->cluster_md5, &md_len, EVP_md5(), nullptr) != 1 ||
        md_len != QOX_AUTH_HELLO_LEN) {
        qox_free(mc);
        return nullptr;
    }
    return mc;
}

void auth_simple_fini(void* p) { qox_free(p); }

qox_auth_ctx* auth_simple_new(qox_auth_module* module, int role) {
    auto* c = static_cast<simple_conn*>(qox_zalloc(sizeof(simple_conn)));
    if (!c) return nullptr;
    bool client = role != QOX_AUTH_ROLE_SERVER;
    c->head.reserved = 0;
    c->head.module = module;
    c->head.conn = &c->conn;
    c->conn.role = client ? QOX_AUTH_ROLE_CLIENT : QOX_AUTH_ROLE_SERVER;
    c->conn.state = client ? CLIENT_START : SERVER_START;
    return &c->head;
}

void auth_simple_free(qox_auth_ctx* ctx) { qox_free(ctx); }

uint32_t client_step(simple_conn* c, const simple_ctx* mc, qox_auth_req* req) {
    switch (c->conn.state) {
    case CLIENT_START: {
        // The client counts itself authenticated once its hello is out.
        uint8_t* out = qox_auth_req_reply_buf(req, QOX_AUTH_HELLO_LEN);
        if (!out) return QOX_AUTH_ST_NOMEM;
        memcpy(out, mc->cluster_md5, QOX_AUTH_HELLO_LEN);
        req->done = 1;
        req->level = QOX_AUTH_LEVEL_DONE;
        c->conn.state = CLIENT_DONE;
        return QOX_AUTH_ST_OK;
    }
    case CLIENT_DONE:
        req->len = 0;
        return QOX_AUTH_ST_OK;
    default:
        qox_log(0, "do_request_client: state=%d", c->conn.state);
        return QOX_AUTH_ST_REFUSED;
    }
}

// Every message a server receives is checked as a hello. Refusals of what
// a peer sent are traces (the RPC engine logs refused handshakes per peer
// address and interval, with a count).
uint32_t server_step(simple_conn* c, const simple_ctx* mc, qox_auth_req* req) {
    if (c->conn.state != SERVER_START) {
        qox_log(0, "do_request_server: bad state=%d", c->conn.state);
        return QOX_AUTH_ST_REFUSED;
    }
    if (req->len != QOX_AUTH_HELLO_LEN) {
        qox_trace(7, "[auth_simple] bad HELLO message size");
        return QOX_AUTH_ST_REFUSED;
    }
    if (CRYPTO_memcmp(req->payload, mc->cluster_md5, QOX_AUTH_HELLO_LEN) != 0) {
        qox_trace(7, "[auth_simple] bad cluster name");
        return QOX_AUTH_ST_REFUSED;
    }
    req->done = 1;
    req->level = QOX_AUTH_LEVEL_DONE;
    req->len = 0;
    return QOX_AUTH_ST_OK;
}

void auth_simple_do_request(qox_auth_ctx* ctx, qox_auth_req* req) {
    req->status = QOX_AUTH_ST_REFUSED;
    auto* c = reinterpret_cast<simple_conn*>(ctx);
    auto* mc = static_cast<const simple_ctx*>(ctx->module->mod_ctx);
    uint32_t st = c->conn.role == QOX_AUTH_ROLE_CLIENT ? client_step(c, mc, req) : server_step(c, mc, req);
    qox_auth_req_finish(req, st);
}

int auth_simple_make_keys(void*, int) {
    qox_trace(7, "make_keys method not supported");
    return -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qox_auth_ops _auth_ops = {
    /* type */ QOX_AUTH_TYPE_SIMPLE,
    /* name */ "simple",
    /* init */ auth_simple_init,
    /* fini */ auth_simple_fini,
    /* free_ctx */ auth_simple_free,
    /* new_ctx */ auth_simple_new,
    /* do_request */ auth_simple_do_request,
    /* make_keys */ auth_simple_make_keys,
};
