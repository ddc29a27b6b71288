// The authentication library: process-wide settings (cluster name, private
// and keys directories, password policy, the application's password and
// salt callbacks), the module list "auth.modules", loading of
// authentication modules from the module directory, their use counts, and
// the per-connection contexts and messages through which a transport (the
// RPC engine) drives a handshake.
//
// Everything here has C linkage: the modules are plug-ins linked to no
// library of ours and find these functions in the process that loaded them.
//
// Driving a handshake (one per connection)
// ----------------------------------------
// The side that opens the connection is the client (role 1), the side that
// accepts it the server (role 0). Each side makes a context with
// qox_alloc_auth_ctx(type, role) or qox_alloc_auth_ctx_by_name(name, role),
// and one message per step with qox_alloc_auth_req(owner, payload, len),
// whose completion callback it sets before calling do_request:
//
//   1. The client calls do_request with an empty payload (length 0).
//   2. After every do_request the completion callback runs (always, also on
//      a refusal, and before do_request returns for both modules here):
//        status 3 (QOX_AUTH_ST_REFUSED): the received payload was refused;
//                 the connection must be dropped;
//        status 1 (QOX_AUTH_ST_NOMEM):   no memory for the reply;
//        status 0: payload/len is the reply; send it when len > 0;
//        done 1:   this side has finished the handshake (level 3).
//   3. Each payload received from the peer goes into a fresh message (or
//      the same one) as the payload of the next do_request on that side.
//   4. The handshake is over for a side once it saw done == 1 with status 0;
//      a reply produced together with done (the server's proof) must still
//      be sent. Digest: hello -> challenge -> response -> proof (the server
//      is done after the response, the client after the proof). Simple: the
//      client is done as soon as it produced its hello, the server when it
//      accepted it.
//   5. qox_free_auth_req for every message, qox_free_auth_ctx when the
//      connection closes; the context holds a use count of its module.
//
// A transport must bound the size of what it feeds in (the modules refuse
// any payload whose length is not the exact length of the expected step).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/base.h"
#include "qox/list.h"
#include "qox/mem.h"

// Module type numbers.
enum {
    QOX_AUTH_TYPE_DIGEST = 13,
    QOX_AUTH_TYPE_SIMPLE = 14,
};

// Roles of a per-connection context.
enum {
    QOX_AUTH_ROLE_SERVER = 0,   // accepted the connection
    QOX_AUTH_ROLE_CLIENT = 1,   // opened the connection
};

// Status of a message after do_request: the storage error numbering
// (0 success, 1 no memory, 3 authentication refused).
enum {
    QOX_AUTH_ST_OK = 0,
    QOX_AUTH_ST_NOMEM = 1,
    QOX_AUTH_ST_REFUSED = 3,
};

// Level reported together with done by both modules.
enum { QOX_AUTH_LEVEL_DONE = 3 };

// Password policy bits.
enum : uint64_t {
    // The digest client derives its key from the password callback's key
    // material and the server's salt, and never reads the key file.
    QOX_AUTH_POLICY_CLIENT_PASSWORD = 1,
};

// Limits of the library's settings.
enum {
    QOX_AUTH_CLUSTER_NAME_MAX = 127,   // characters, without the NUL
    QOX_AUTH_PATH_MAX = 4095,          // characters of a directory, longer ones are cut
    QOX_AUTH_ARGV_MAX = 32,            // entries of a module's argument vector
};

struct qox_auth_ops;
struct qox_auth_ctx;
struct qox_auth_req;

// One loaded module. Its layout is shared with the modules, which reach
// their module context (mod_ctx) through it.
struct qox_auth_module {
    qox_list link;                 // the library's module list (next, prev)
    const char* name;              // the ops table's name
    void* mod_ctx;                 // what the module's init returned
    void* handle;                  // dlopen handle of the module file
    uint32_t use_count;            // contexts and holders of get_* results
    const qox_auth_ops* ops;
};

// The operations table a module exports under the symbol "_auth_ops":
// eight slots of one machine word each, 64 bytes.
struct qox_auth_ops {
    int type;                                                        // QOX_AUTH_TYPE_*
    const char* name;                                                // equals the module-list name
    void* (*init)(void* reserved, int argc, char** argv);            // module context or null
    void (*fini)(void* mod_ctx);
    void (*free_ctx)(qox_auth_ctx* ctx);                             // frees what new_ctx made
    qox_auth_ctx* (*new_ctx)(qox_auth_module* module, int role);     // null on failure
    void (*do_request)(qox_auth_ctx* ctx, qox_auth_req* req);        // always completes req
    int (*make_keys)(void* mod_ctx, int flag);                       // 0 or negative
};
static_assert(sizeof(qox_auth_ops) == 64, "the module table is eight words");
static_assert(offsetof(qox_auth_ops, name) == 8 && offsetof(qox_auth_ops, make_keys) == 56,
              "module table slots are one word each");

// The part of a per-connection context that every module starts its own
// part with; modules add their fields after it.
struct qox_auth_conn {
    int role;    // QOX_AUTH_ROLE_*
    int state;   // module's handshake state: a client starts at 1, a server at 0
};

// A per-connection context, made by a module's new_ctx. The module part
// (conn) lives in the same allocation, after this head.
struct qox_auth_ctx {
    uint32_t reserved;            // 0
    qox_auth_module* module;      // module that made it (holds one use count)
    qox_auth_conn* conn;          // module part
};

typedef void (*qox_auth_req_cb)(qox_auth_req* req);

// One handshake message in either direction. On entry to do_request the
// payload is what was received (len 0 for the client's first step); on
// completion it is the reply (len 0: nothing to send).
struct qox_auth_req {
    uint32_t done;               // 1 once this side completed the handshake
    uint32_t status;             // QOX_AUTH_ST_*
    uint32_t level;              // QOX_AUTH_LEVEL_DONE with done
    qox_auth_req_cb complete;    // set by the transport, called by do_request
    uint64_t owner;              // the transport's word, never read here
    uint8_t* payload;            // inline_data, or a separate buffer for a longer reply
    uint32_t len;
    uint8_t inline_data[];       // sized to the payload given at allocation
};

// ---- settings ------------------------------------------------------------------------
typedef int (*qox_auth_passwd_cb)(int module_type, void* buf, int size, void* arg);
typedef int (*qox_auth_salt_cb)(void* buf, int size, void* arg);

// Keep the cluster name (1..127 characters, no '/', not "." or ".."), the
// private directory (null: unchanged) and the keys directory (null: the
// default "/etc/dovranix/clusters/<cluster>" under the sysroot, created
// when missing and running as root), then load the module "simple" when the
// module list names it. 0 or -1 (nothing changed on -1).
QOX_EXPORT int qox_auth_init(const char* cluster, const char* private_dir, const char* keys_dir);
QOX_EXPORT const char* qox_auth_get_cluster_name(void);
QOX_EXPORT const char* qox_auth_get_private_dir(void);
QOX_EXPORT const char* qox_auth_get_keys_dir(void);
// Returns the previous policy.
QOX_EXPORT uint64_t qox_auth_set_passw_policy(uint64_t policy);
QOX_EXPORT uint64_t qox_auth_get_passw_policy(void);
QOX_EXPORT void qox_auth_set_callbacks(qox_auth_passwd_cb passwd, void* passwd_arg, qox_auth_salt_cb salt,
                                       void* salt_arg);
// The callbacks' results; -1 when the callback is not set.
QOX_EXPORT int qox_auth_request_passwd(int module_type, void* buf, int size);
QOX_EXPORT int qox_auth_request_salt(void* buf, int size);

// ---- module list and modules -----------------------------------------------------------
typedef int (*qox_auth_load_cb)(int argc, char** argv);

// Read the module list `path` (null: "<private dir>/auth.modules" when a
// private directory is set and that file opens, else the default list) and
// call `load` for the first line whose first word is `name`, or for every
// line when `name` is null. Lines are split by shell word expansion without
// command substitution; a line that uses one, or an undefined variable, is
// skipped. argv: the first word, the cluster name, the private directory,
// the keys directory, then the fifth and later words (argc 4..32).
// 0, or -1 when `name` was asked for and no matching line loaded. No lock.
QOX_EXPORT int qox_read_auth_module_cfg(const char* name, const char* path, qox_auth_load_cb load);
// Load the module `name` from the list `path` (null: default choice).
QOX_EXPORT int qox_resolve_auth_module(const char* name, const char* path);
// Load every module of the list.
QOX_EXPORT void qox_load_auth_modules(const char* path);
// The most detailed log level at which a module's start-up lines are written
// (default: whatever the process logs). The command-line tools set 1: a
// module's start-up notice belongs in a daemon's log, not on the terminal of
// whoever runs a tool.
QOX_EXPORT void qox_auth_set_module_init_log_level(int level);
// Unload every module whose use count is 0.
QOX_EXPORT void qox_unload_auth_modules(void);
// 1 when a module of that name is loaded.
QOX_EXPORT int qox_check_auth_module(const char* name);
// A loaded module of that type, with its use count raised; never loads.
QOX_EXPORT qox_auth_module* qox_get_auth_module(int type);
// The module of that name with its use count raised, loaded from the
// default list when needed; null when it cannot be had.
QOX_EXPORT qox_auth_module* qox_get_auth_module_by_name(const char* name);
QOX_EXPORT void qox_put_auth_module(qox_auth_module* module);
// Keys of the module `name` (flag 1: new keys even when it holds some).
QOX_EXPORT int qox_auth_make_keys(const char* name, int flag);

// ---- contexts and messages ---------------------------------------------------------
QOX_EXPORT qox_auth_ctx* qox_alloc_auth_ctx(int type, int role);
QOX_EXPORT qox_auth_ctx* qox_alloc_auth_ctx_by_name(const char* name, int role);
QOX_EXPORT void qox_free_auth_ctx(qox_auth_ctx* ctx);
// A zeroed message carrying a copy of `len` bytes of `payload`; null when
// memory is short.
QOX_EXPORT qox_auth_req* qox_alloc_auth_req(uint64_t owner, const void* payload, int len);
QOX_EXPORT void qox_free_auth_req(qox_auth_req* req);

// For modules: make room for a reply of `len` bytes. The received bytes are
// overwritten when the reply fits in them; otherwise the old buffer (when
// not the inline area) is freed and a new one allocated. Sets req->len.
// Null when no memory was available (the message then carries nothing).
inline uint8_t* qox_auth_req_reply_buf(qox_auth_req* req, uint32_t len) {
    if (len <= req->len) {
        req->len = len;
        return req->payload;
    }
    if (req->payload != req->inline_data) qox_free(req->payload);
    req->payload = req->inline_data;
    req->len = 0;
    auto* buf = static_cast<uint8_t*>(qox_malloc(len));
    if (!buf) return nullptr;
    req->payload = buf;
    req->len = len;
    return buf;
}

// For modules: end do_request with `status`.
inline void qox_auth_req_finish(qox_auth_req* req, uint32_t status) {
    req->status = status;
    if (req->complete) req->complete(req);
}
