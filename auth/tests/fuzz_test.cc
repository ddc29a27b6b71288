// Random and mangled payloads into both modules, on both sides, in every
// state: every step completes exactly once with status 0, 1 or 3, never
// reads past the payload (ASan), and a refused step leaves the state alone.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace {

using authtest::Bytes;
using authtest::CtxPtr;
using authtest::Host;
using authtest::Sysroot;

struct Target {
    const char* module;
    int role;
    int state;
    // Bytes of the genuine message that the step checks: changing any of
    // them, or the length, must be refused. {0, 0}: the step reads nothing
    // (a client's first step, a simple client after its hello). The rest is
    // not checked here: a changed challenge is found out at the proof, and
    // the zero padding after a digest carries nothing.
    size_t chk_begin, chk_end;
};

class Fuzz : public ::testing::Test {
protected:
    void SetUp() override {
        authtest::write_file(sys_.default_list(), "digest\nsimple\n");
        std::string kdir = sys_.keys_dir();
        Bytes salt = authtest::bytes_of(0x33, 16);
        authtest::write_key_file(kdir, authtest::derive("pw", salt), salt);
        ASSERT_EQ(qox_auth_init("alpha", "", kdir.c_str()), 0);
    }

    // A fresh context of `t` brought to its state with genuine messages
    // from a peer; `genuine` is what that state normally receives.
    static CtxPtr prepare(Host& host, Host& peer, const Target& t, Bytes* genuine) {
        CtxPtr ctx(host.new_ctx(t.role));
        if (!ctx) return ctx;
        genuine->clear();
        if (t.role == QOX_AUTH_ROLE_SERVER) {
            CtxPtr client(peer.new_ctx(QOX_AUTH_ROLE_CLIENT));
            Bytes hello = authtest::do_step(client.get(), {}).reply;
            *genuine = hello;
            if (t.state == 3) {
                Bytes challenge = authtest::do_step(ctx.get(), hello).reply;
                *genuine = authtest::do_step(client.get(), challenge).reply;   // response
            }
            return ctx;
        }
        CtxPtr server(peer.new_ctx(QOX_AUTH_ROLE_SERVER));
        if (t.state == 1) return ctx;
        Bytes hello = authtest::do_step(ctx.get(), {}).reply;
        if (std::string(t.module) == "simple") return ctx;
        *genuine = authtest::do_step(server.get(), hello).reply;               // challenge
        if (t.state == 4) {
            Bytes response = authtest::do_step(ctx.get(), *genuine).reply;
            *genuine = authtest::do_step(server.get(), response).reply;        // proof
        }
        return ctx;
    }

    Sysroot sys_;
};

TEST_F(Fuzz, NoStepCrashesOrOverreads) {
    const std::vector<Target> targets = {
        {"digest", QOX_AUTH_ROLE_CLIENT, 1, 0, 0},   // reads nothing
        {"digest", QOX_AUTH_ROLE_CLIENT, 2, 0, 16},  // challenge: the salt
        {"digest", QOX_AUTH_ROLE_CLIENT, 4, 0, 24},  // proof: length and HMAC
        {"digest", QOX_AUTH_ROLE_SERVER, 0, 0, 16},  // hello
        {"digest", QOX_AUTH_ROLE_SERVER, 3, 32, 56}, // response: length and HMAC
        {"simple", QOX_AUTH_ROLE_CLIENT, 1, 0, 0},
        {"simple", QOX_AUTH_ROLE_CLIENT, 4, 0, 0},
        {"simple", QOX_AUTH_ROLE_SERVER, 0, 0, 16},
    };
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const auto& t : targets) {
        SCOPED_TRACE(std::string(t.module) + " role " + std::to_string(t.role) + " state " + std::to_string(t.state));
        const qox_auth_ops* ops = authtest::module_ops(t.module);
        ASSERT_NE(ops, nullptr);
        Host host(ops, "alpha", sys_.keys_dir());
        Host peer(ops, "alpha", sys_.keys_dir());
        ASSERT_TRUE(host.ok() && peer.ok());
        for (int i = 0; i < 250; i++) {
            Bytes genuine;
            CtxPtr ctx = prepare(host, peer, t, &genuine);
            ASSERT_TRUE(ctx);
            ASSERT_EQ(ctx->conn->state, t.state);

            Bytes input;
            if (i % 2 == 0 || genuine.empty()) {
                input.resize(std::uniform_int_distribution<size_t>(0, 600)(rng));
                for (auto& b : input) b = static_cast<uint8_t>(rng());
            } else {
                input = genuine;
                int flips = std::uniform_int_distribution<int>(1, 4)(rng);
                size_t span = t.chk_end - t.chk_begin;
                for (int f = 0; f < flips && span; f++)
                    input[t.chk_begin + rng() % span] ^= static_cast<uint8_t>(1 + rng() % 255);
                if (rng() % 4 == 0) input.resize(rng() % (input.size() + 8));
                if (input == genuine) input.push_back(0);
            }
            authtest::Step s = authtest::do_step(ctx.get(), input);
            ASSERT_EQ(s.completions, 1);
            ASSERT_TRUE(s.status == QOX_AUTH_ST_OK || s.status == QOX_AUTH_ST_REFUSED || s.status == QOX_AUTH_ST_NOMEM)
                << s.status;
            if (s.status == QOX_AUTH_ST_REFUSED) {
                ASSERT_EQ(s.done, 0u);
                ASSERT_EQ(ctx->conn->state, t.state) << "a refusal moved the state";
            } else if (t.chk_end != 0) {
                FAIL() << "a mangled message was accepted";
            }
        }
    }
}

}  // namespace
