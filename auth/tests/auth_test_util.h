// Shared pieces of the authentication tests: a private sysroot with the
// modules linked in from the build tree, key files, independent module
// instances ("hosts") and a driver that carries handshake payloads between
// a client and a server context.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "qox/paths.h"
#include "qox_auth.h"
#include "qox_auth_wire.h"

namespace authtest {

using Bytes = std::vector<uint8_t>;

inline std::string module_build_dir() {
    if (const char* b = getenv("QUARN_BUILD_DIR")) return std::string(b) + "/libexec/quarn";
    return QUARN_AUTH_MODULE_DIR;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    ASSERT_TRUE(f.good()) << path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh QUARN_SYSROOT with "<root>/usr/libexec/quarn" holding links to the
// built modules, "<root>/etc/dovranix/clusters" and a keys directory.
// Unloads every module and removes the folder at the end.
class Sysroot {
public:
    Sysroot() {
        char tmpl[] = "/tmp/quarn-auth-XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        root_ = d ? d : "/tmp/quarn-auth-failed";
        setenv("QUARN_SYSROOT", root_.c_str(), 1);
        qox_paths_reset_for_test();
        namespace fs = std::filesystem;
        fs::create_directories(module_dir());
        fs::create_directories(root_ + "/etc/dovranix/clusters");
        fs::create_directories(keys_dir());
        for (const char* m : {"digest", "simple"}) link_module(m, m);
    }
    ~Sysroot() {
        qox_unload_auth_modules();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
    }
    Sysroot(const Sysroot&) = delete;
    Sysroot& operator=(const Sysroot&) = delete;

    const std::string& root() const { return root_; }
    std::string module_dir() const { return root_ + "/usr/libexec/quarn"; }
    std::string keys_dir() const { return root_ + "/keys"; }
    std::string default_list() const { return root_ + "/etc/dovranix/auth.modules"; }

    // "<module dir>/libdovranix_auth_<as>.so" -> the built module `built`.
    void link_module(const std::string& built, const std::string& as) const {
        std::string target = module_build_dir() + "/libdovranix_auth_" + built + ".so";
        std::string link = module_dir() + "/libdovranix_auth_" + as + ".so";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }

private:
    std::string root_;
};

// Settings that a test changes are put back afterwards.
class SettingsGuard {
public:
    SettingsGuard() : policy_(qox_auth_get_passw_policy()) {}
    ~SettingsGuard() {
        qox_auth_set_passw_policy(policy_);
        qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);
    }

private:
    uint64_t policy_;
};

// The password callback of the tests hands out `g_password` (none when empty).
inline std::string g_password;
inline Bytes g_salt;

inline int test_passwd_cb(int type, void* buf, int size, void*) {
    if (type != QOX_AUTH_TYPE_DIGEST || g_password.empty()) return 0;
    int n = static_cast<int>(std::min<size_t>(g_password.size(), static_cast<size_t>(size)));
    memcpy(buf, g_password.data(), static_cast<size_t>(n));
    return n;
}

inline int test_salt_cb(void* buf, int size, void*) {
    if (g_salt.empty() || size < static_cast<int>(g_salt.size())) return -1;
    memcpy(buf, g_salt.data(), g_salt.size());
    return static_cast<int>(g_salt.size());
}

inline void use_test_callbacks(const std::string& password, const Bytes& salt) {
    g_password = password;
    g_salt = salt;
    qox_auth_set_callbacks(test_passwd_cb, nullptr, test_salt_cb, nullptr);
}

inline Bytes bytes_of(uint8_t fill, size_t n) { return Bytes(n, fill); }

// The cluster key as the key file holds it, computed here independently.
inline Bytes derive(const std::string& password, const Bytes& salt) {
    Bytes key(QOX_AUTH_KEY_LEN);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 2000, EVP_sha256(), static_cast<int>(key.size()),
                                key.data()),
              1);
    return key;
}

// Write a 48-byte key file (key, salt) into `dir` with plain system calls.
inline void write_key_file(const std::string& dir, const Bytes& key, const Bytes& salt) {
    ASSERT_EQ(key.size(), QOX_AUTH_KEY_LEN);
    ASSERT_EQ(salt.size(), QOX_AUTH_SALT_LEN);
    std::string data(key.begin(), key.end());
    data.append(salt.begin(), salt.end());
    std::string tmp = dir + "/key.tmp";
    write_file(tmp, data);
    ASSERT_EQ(rename(tmp.c_str(), (dir + "/" QOX_AUTH_DIGEST_KEY_FILE).c_str()), 0);
}

// The operations table of a built module, loaded through the library.
inline const qox_auth_ops* module_ops(const char* name) {
    qox_auth_module* m = qox_get_auth_module_by_name(name);
    if (!m) return nullptr;
    const qox_auth_ops* ops = m->ops;
    qox_put_auth_module(m);
    return ops;
}

// An independent instance of a module (its own module context), standing
// for another host with its own cluster name and keys directory.
class Host {
public:
    Host(const qox_auth_ops* ops, const std::string& cluster, const std::string& keys_dir) {
        rec_.ops = ops;
        rec_.name = ops->name;
        qox_list_init(&rec_.link);
        std::string name = ops->name, priv;
        std::string c = cluster, k = keys_dir;
        char* argv[] = {name.data(), c.data(), priv.data(), k.data(), nullptr};
        rec_.mod_ctx = ops->init(nullptr, 4, argv);
    }
    ~Host() {
        if (rec_.mod_ctx) rec_.ops->fini(rec_.mod_ctx);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ok() const { return rec_.mod_ctx != nullptr; }
    qox_auth_module* record() { return &rec_; }
    // A per-connection context (null when the module refuses one).
    qox_auth_ctx* new_ctx(int role) { return rec_.ops->new_ctx(&rec_, role); }
    int make_keys(int flag) { return rec_.ops->make_keys(rec_.mod_ctx, flag); }

private:
    qox_auth_module rec_{};
};

// Frees a context made directly by a module (no use count held).
struct CtxDeleter {
    void operator()(qox_auth_ctx* c) const {
        if (c) c->module->ops->free_ctx(c);
    }
};
using CtxPtr = std::unique_ptr<qox_auth_ctx, CtxDeleter>;

// The outcome of one do_request.
struct Step {
    uint32_t status = 0;
    uint32_t done = 0;
    uint32_t level = 0;
    int completions = 0;
    Bytes reply;
};

inline void count_completion(qox_auth_req* req) { ++*reinterpret_cast<int*>(static_cast<uintptr_t>(req->owner)); }

// Feed `in` to the context as one received message.
inline Step do_step(qox_auth_ctx* ctx, const Bytes& in) {
    Step s;
    qox_auth_req* req =
        qox_alloc_auth_req(reinterpret_cast<uintptr_t>(&s.completions), in.data(), static_cast<int>(in.size()));
    EXPECT_NE(req, nullptr);
    if (!req) return s;
    req->complete = count_completion;
    ctx->module->ops->do_request(ctx, req);
    s.status = req->status;
    s.done = req->done;
    s.level = req->level;
    if (s.status == QOX_AUTH_ST_OK) s.reply.assign(req->payload, req->payload + req->len);
    qox_free_auth_req(req);
    return s;
}

// A handshake carried between two contexts, as a transport would.
struct Outcome {
    bool client_done = false;
    bool server_done = false;
    int refused_by = -1;              // role of the side that refused, -1 none
    uint32_t status = 0;              // status of the refusing step
    std::vector<size_t> sizes;        // sizes of the payloads sent, in order
    bool bad_completion = false;      // some step did not complete exactly once
};

// `tamper`(index of the payload, payload) may change what travels.
using Tamper = std::function<void(size_t, Bytes&)>;

inline Outcome handshake(qox_auth_ctx* client, qox_auth_ctx* server, const Tamper& tamper = nullptr) {
    Outcome o;
    Bytes msg;
    bool client_turn = true;
    for (int i = 0; i < 8; i++) {
        qox_auth_ctx* ctx = client_turn ? client : server;
        Step s = do_step(ctx, msg);
        if (s.completions != 1) o.bad_completion = true;
        if (s.status != QOX_AUTH_ST_OK) {
            o.refused_by = client_turn ? QOX_AUTH_ROLE_CLIENT : QOX_AUTH_ROLE_SERVER;
            o.status = s.status;
            break;
        }
        if (s.done) (client_turn ? o.client_done : o.server_done) = true;
        if (s.reply.empty()) break;
        o.sizes.push_back(s.reply.size());
        if (tamper) tamper(o.sizes.size() - 1, s.reply);
        msg = std::move(s.reply);
        client_turn = !client_turn;
    }
    return o;
}

}  // namespace authtest
