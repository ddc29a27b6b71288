// The simple module: the hello with the MD5 of the cluster name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace {

using authtest::Bytes;
using authtest::CtxPtr;
using authtest::Host;
using authtest::Sysroot;

// Drives the simple module without a network by handing one context's reply to another as its
// message. The first test goes through the library's own contexts for cluster "alpha"; the second
// builds hosts from the module's operation table, so that two cluster names can exist in one
// process. SetUp writes the module list before it initializes the library and looks up the table.
class Simple : public ::testing::Test {
protected:
    void SetUp() override {
        authtest::write_file(sys_.default_list(), "simple\n");
        ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
        ops_ = authtest::module_ops("simple");
        ASSERT_NE(ops_, nullptr);
    }
    Sysroot sys_;
    const qox_auth_ops* ops_ = nullptr;
};

TEST_F(Simple, SameClusterSucceeds) {
    qox_auth_ctx* client = qox_alloc_auth_ctx(QOX_AUTH_TYPE_SIMPLE, QOX_AUTH_ROLE_CLIENT);
    qox_auth_ctx* server = qox_alloc_auth_ctx(QOX_AUTH_TYPE_SIMPLE, QOX_AUTH_ROLE_SERVER);
    ASSERT_TRUE(client && server);

    // The client is done with its hello, which is the cluster name's MD5.
    authtest::Step hello = authtest::do_step(client, {});
    EXPECT_EQ(hello.status, QOX_AUTH_ST_OK);
    EXPECT_EQ(hello.done, 1u);
    EXPECT_EQ(hello.level, 3u);
    Bytes md5(16);
    unsigned n = 0;
    // The expected hello is computed here independently, over the 5 bytes of "alpha" without a
    // closing zero.
    EVP_Digest("alpha", 5, md5.data(), &n, EVP_md5(), nullptr);
    EXPECT_EQ(hello.reply, md5);
    // Its next step sends nothing.
    authtest::Step again = authtest::do_step(client, {1, 2, 3});
    EXPECT_EQ(again.status, QOX_AUTH_ST_OK);
    EXPECT_TRUE(again.reply.empty());

    authtest::Step accept = authtest::do_step(server, hello.reply);
    EXPECT_EQ(accept.status, QOX_AUTH_ST_OK);
    EXPECT_EQ(accept.done, 1u);
    EXPECT_TRUE(accept.reply.empty());
    // The server checks every message as a hello.
    EXPECT_EQ(authtest::do_step(server, hello.reply).status, QOX_AUTH_ST_OK);
    EXPECT_EQ(authtest::do_step(server, {}).status, QOX_AUTH_ST_REFUSED);

    qox_free_auth_ctx(client);
    qox_free_auth_ctx(server);
    // This module has no keys, so asking for some must fail.
    EXPECT_EQ(qox_auth_make_keys("simple", 1), -1);
}

TEST_F(Simple, RefusedHellos) {
    Host server(ops_, "alpha", sys_.keys_dir());
    Host other(ops_, "beta", sys_.keys_dir());
    ASSERT_TRUE(server.ok() && other.ok());
    CtxPtr from_other(other.new_ctx(QOX_AUTH_ROLE_CLIENT));
    Bytes other_hello = authtest::do_step(from_other.get(), {}).reply;
    CtxPtr from_us(server.new_ctx(QOX_AUTH_ROLE_CLIENT));
    Bytes hello = authtest::do_step(from_us.get(), {}).reply;
    // The cases below cut this hello by a byte and flip a bit in b[15], so it must have all 16
    // bytes.
    ASSERT_EQ(hello.size(), 16u);

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"another cluster", other_hello},
        {"15 bytes", Bytes(hello.begin(), hello.end() - 1)},
        {"17 bytes", [&] { Bytes b = hello; b.push_back(0); return b; }()},
        {"empty", {}},
        {"one bit off", [&] { Bytes b = hello; b[15] ^= 1; return b; }()},
    };
    for (const auto& [what, msg] : cases) {
        SCOPED_TRACE(what);
        // Each case gets a fresh server context, so one refusal cannot influence the next.
        CtxPtr s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        authtest::Step st = authtest::do_step(s.get(), msg);
        EXPECT_EQ(st.status, QOX_AUTH_ST_REFUSED);
        EXPECT_EQ(st.done, 0u);
        // A refused step must still complete, and exactly once.
        EXPECT_EQ(st.completions, 1);
    }
}

}  // namespace
