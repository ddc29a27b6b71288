// Settings, loading, use counts and unloading of modules.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qox/mem.h"

#include "auth_test_util.h"

namespace {

using authtest::Sysroot;

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        authtest::write_file(sys_.default_list(), "# modules\ndigest\nsimple\n");
        ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
    }

    Sysroot sys_;
    authtest::SettingsGuard settings_;
};

TEST_F(Loader, ClusterNameIsCheckedBeforeUse) {
    std::string max(QOX_AUTH_CLUSTER_NAME_MAX, 'c');
    EXPECT_EQ(qox_auth_init(max.c_str(), nullptr, sys_.keys_dir().c_str()), 0);
    EXPECT_EQ(qox_auth_get_cluster_name(), max);

    const std::vector<std::string> refused = {max + "c", "a/b", "..", ".", "", "/x", "../etc"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qox_auth_init(name.c_str(), nullptr, nullptr), -1);
        EXPECT_EQ(qox_auth_get_cluster_name(), max) << "a refused init changed the settings";
    }
    struct stat st;
    EXPECT_NE(stat((sys_.root() + "/etc/dovranix/etc").c_str(), &st), 0);
}

TEST_F(Loader, DefaultKeysDirectory) {
    std::string def = sys_.root() + "/etc/dovranix/clusters/beta";
    ASSERT_EQ(qox_auth_init("beta", nullptr, nullptr), 0);
    EXPECT_EQ(qox_auth_get_keys_dir(), def);
    struct stat st;
    if (geteuid() == 0) {
        ASSERT_EQ(stat(def.c_str(), &st), 0);   // root makes it
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }

    // Something that is not a directory in its place fails the init.
    authtest::write_file(sys_.root() + "/etc/dovranix/clusters/gamma", "x");
    EXPECT_EQ(qox_auth_init("gamma", nullptr, nullptr), -1);
    EXPECT_EQ(qox_auth_get_cluster_name(), std::string("beta"));
}

TEST_F(Loader, CallbacksAndPolicy) {
    char buf[16];
    EXPECT_EQ(qox_auth_request_passwd(QOX_AUTH_TYPE_DIGEST, buf, sizeof buf), -1);
    EXPECT_EQ(qox_auth_request_salt(buf, sizeof buf), -1);
    authtest::use_test_callbacks("pw", authtest::bytes_of(7, 16));
    EXPECT_EQ(qox_auth_request_passwd(QOX_AUTH_TYPE_DIGEST, buf, sizeof buf), 2);
    EXPECT_EQ(qox_auth_request_salt(buf, sizeof buf), 16);

    uint64_t old = qox_auth_set_passw_policy(1);
    EXPECT_EQ(qox_auth_set_passw_policy(old), 1u);
}

TEST_F(Loader, MessagesCarryACopyOfThePayload) {
    qox_auth_req* empty = qox_alloc_auth_req(5, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->payload, empty->inline_data);
    EXPECT_EQ(empty->len, 0u);
    EXPECT_EQ(empty->owner, 5u);
    qox_free_auth_req(empty);

    uint8_t data[3] = {1, 2, 3};
    qox_auth_req* req = qox_alloc_auth_req(0, data, 3);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->payload, req->inline_data);
    EXPECT_EQ(req->len, 3u);
    EXPECT_EQ(memcmp(req->payload, data, 3), 0);
    EXPECT_EQ(req->done + req->status + req->level, 0u);
    // A longer reply moves to its own buffer, freed with the message.
    uint8_t* out = qox_auth_req_reply_buf(req, 100);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(req->payload, req->inline_data);
    memset(out, 0, 100);
    qox_free_auth_req(req);
}

TEST_F(Loader, InitLoadsSimpleOnlyWhenListed) {
    EXPECT_EQ(qox_check_auth_module("simple"), 1);
    EXPECT_EQ(qox_check_auth_module("digest"), 0);
    qox_unload_auth_modules();
    EXPECT_EQ(qox_check_auth_module("simple"), 0);

    // A list without it is the usual case and no error; a module asked for
    // by name that is not listed still is one.
    authtest::write_file(sys_.default_list(), "digest\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
    EXPECT_EQ(qox_check_auth_module("simple"), 0);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("no entry found"), std::string::npos) << quiet;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qox_resolve_auth_module("simple", nullptr), -1);
    std::string loud = testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("[resolve_auth_module] no entry found for 'simple'"), std::string::npos) << loud;
    // A listed "simple" that fails to load is reported.
    authtest::write_file(sys_.default_list(), "simple a b c extra\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
    loud = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qox_check_auth_module("simple"), 0);
    EXPECT_NE(loud.find("[resolve_auth_module] no entry found for 'simple'"), std::string::npos) << loud;
}

TEST_F(Loader, ByTypeNeverLoadsByNameDoes) {
    EXPECT_EQ(qox_get_auth_module(QOX_AUTH_TYPE_DIGEST), nullptr);
    EXPECT_EQ(qox_alloc_auth_ctx(QOX_AUTH_TYPE_DIGEST, QOX_AUTH_ROLE_CLIENT), nullptr);

    qox_auth_module* m = qox_get_auth_module_by_name("digest");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "digest");
    EXPECT_EQ(m->ops->type, QOX_AUTH_TYPE_DIGEST);
    EXPECT_EQ(m->use_count, 1u);
    void* mod_ctx = m->mod_ctx;

    qox_auth_module* again = qox_get_auth_module(QOX_AUTH_TYPE_DIGEST);
    EXPECT_EQ(again, m);
    EXPECT_EQ(m->use_count, 2u);
    qox_put_auth_module(again);
    qox_put_auth_module(m);
    EXPECT_EQ(m->use_count, 0u);

    // Resolving a loaded module is a no-op: no second init.
    EXPECT_EQ(qox_resolve_auth_module("digest", nullptr), 0);
    m = qox_get_auth_module(QOX_AUTH_TYPE_DIGEST);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mod_ctx, mod_ctx);
    qox_put_auth_module(m);

    EXPECT_EQ(qox_resolve_auth_module(nullptr, nullptr), -1);
    EXPECT_EQ(qox_get_auth_module_by_name("absent"), nullptr);
}

TEST_F(Loader, ContextsHoldTheirModule) {
    qox_auth_ctx* ctx = qox_alloc_auth_ctx_by_name("simple", QOX_AUTH_ROLE_CLIENT);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->reserved, 0u);
    ASSERT_EQ(ctx->conn->role, QOX_AUTH_ROLE_CLIENT);
    EXPECT_EQ(ctx->conn->state, 1);
    qox_auth_module* m = ctx->module;
    EXPECT_EQ(m->use_count, 1u);
    qox_auth_ctx* server = qox_alloc_auth_ctx(QOX_AUTH_TYPE_SIMPLE, QOX_AUTH_ROLE_SERVER);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->conn->state, 0);
    EXPECT_EQ(m->use_count, 2u);

    qox_unload_auth_modules();   // in use: stays
    EXPECT_EQ(qox_check_auth_module("simple"), 1);
    qox_free_auth_ctx(server);
    qox_free_auth_ctx(ctx);
    qox_free_auth_ctx(nullptr);
    qox_unload_auth_modules();
    EXPECT_EQ(qox_check_auth_module("simple"), 0);

    // A module that refuses a context gives its use count back: a digest
    // server needs a key and there is none.
    m = qox_get_auth_module_by_name("digest");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(qox_alloc_auth_ctx(QOX_AUTH_TYPE_DIGEST, QOX_AUTH_ROLE_SERVER), nullptr);
    EXPECT_EQ(m->use_count, 1u);
    qox_put_auth_module(m);
}

// A reply a module allocated may be freed by the transport after the module
// was unloaded, and the memory table keeps the module's allocation sites:
// both must stay valid once the module is gone.
TEST_F(Loader, ModuleMemoryOutlivesTheModule) {
    qox_auth_ctx* ctx = qox_alloc_auth_ctx_by_name("simple", QOX_AUTH_ROLE_CLIENT);
    ASSERT_NE(ctx, nullptr);
    qox_auth_req* req = qox_alloc_auth_req(0, nullptr, 0);
    ASSERT_NE(req, nullptr);
    ctx->module->ops->do_request(ctx, req);   // the hello, in a buffer of the module's
    ASSERT_EQ(req->len, QOX_AUTH_HELLO_LEN);
    ASSERT_NE(req->payload, req->inline_data);
    qox_free_auth_ctx(ctx);
    qox_unload_auth_modules();
    ASSERT_EQ(qox_check_auth_module("simple"), 0);
    qox_malloc_dump(0);
    qox_free_auth_req(req);
}

TEST_F(Loader, PutBelowZeroIsABug) {
    qox_auth_module* m = qox_get_auth_module_by_name("simple");
    ASSERT_NE(m, nullptr);
    qox_put_auth_module(m);
    EXPECT_DEATH(qox_put_auth_module(m), "use count 0");
}

// Lines that must not load: names that could leave the module directory or
// are not ours, a table whose name differs from the file's, a missing file,
// and a fifth word (both modules take exactly four arguments).
TEST_F(Loader, RefusedModules) {
    sys_.link_module("digest", "other");       // a digest table under another name
    authtest::write_file(sys_.root() + "/usr/libexec/libdovranix_auth_x.so", "not a library");
    struct Case {
        const char* line;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"../x", "../x"},
        {"Digest", "Digest"},
        {"digest/../simple", "digest/../simple"},
        {"other", "other"},
        {"nosuch", "nosuch"},
        {"digest a b c extra", "digest"},
        {"simple a b c extra", "simple"},
    };
    qox_unload_auth_modules();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        authtest::write_file(sys_.default_list(), std::string(c.line) + "\n");
        EXPECT_EQ(qox_resolve_auth_module(c.name, nullptr), -1);
        EXPECT_EQ(qox_check_auth_module(c.name), 0);
        EXPECT_EQ(qox_get_auth_module_by_name(c.name), nullptr);
    }
    // Loading all of them leaves nothing behind either.
    authtest::write_file(sys_.default_list(), "../x\nDigest\nother\nnosuch\ndigest a b c extra\n");
    qox_load_auth_modules(nullptr);
    for (const char* n : {"digest", "simple", "other", "Digest"}) EXPECT_EQ(qox_check_auth_module(n), 0) << n;
}

TEST_F(Loader, LoadAllFromAGivenList) {
    std::string list = sys_.root() + "/mine";
    authtest::write_file(list, "simple\ndigest\n");
    qox_unload_auth_modules();
    qox_load_auth_modules(list.c_str());
    EXPECT_EQ(qox_check_auth_module("simple"), 1);
    EXPECT_EQ(qox_check_auth_module("digest"), 1);
    // Most recently loaded first: by type finds each.
    qox_auth_module* d = qox_get_auth_module(QOX_AUTH_TYPE_DIGEST);
    qox_auth_module* s = qox_get_auth_module(QOX_AUTH_TYPE_SIMPLE);
    ASSERT_TRUE(d && s);
    EXPECT_EQ(d->link.next, &s->link);
    qox_put_auth_module(d);
    qox_put_auth_module(s);
}

TEST_F(Loader, MakeKeysNeedsAModuleThatMakesKeys) {
    EXPECT_EQ(qox_auth_make_keys("absent", 1), -1);
    EXPECT_EQ(qox_auth_make_keys("simple", 1), -1);
}

// Contexts come and go on several threads while another thread unloads
// whatever is unused: a module is never unloaded under a context, and the
// unload walk never touches a freed record.
TEST_F(Loader, UnloadRacesWithUsers) {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread unloader([&] {
        while (!stop.load()) qox_unload_auth_modules();
    });
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++) {
        users.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                const char* name = (i + t) % 2 ? "simple" : "digest";
                qox_auth_ctx* ctx = qox_alloc_auth_ctx_by_name(name, QOX_AUTH_ROLE_CLIENT);
                if (!ctx) {
                    failures++;
                    continue;
                }
                if (strcmp(ctx->module->name, name) != 0) failures++;
                authtest::Step s = authtest::do_step(ctx, {});
                if (s.status != QOX_AUTH_ST_OK || s.reply.size() != QOX_AUTH_HELLO_LEN) failures++;
                qox_free_auth_ctx(ctx);
            }
        });
    }
    for (auto& u : users) u.join();
    stop = true;
    unloader.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
