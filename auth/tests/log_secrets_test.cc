// No key, password, challenge response or HMAC ever reaches the log, at any
// level, on success or on refusal.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "qox/log.h"

namespace {

using authtest::Bytes;
using authtest::CtxPtr;
using authtest::Host;

// The separator goes before each byte except the first, so the bytes 0a and ff with ":" give
// "0a:ff". Each buffer needs only two digits and the terminating null.
std::string hex(const uint8_t* p, size_t n, bool upper, const char* sep) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        char b[4];
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", p[i]);
        if (i) s += sep;
        s += b;
    }
    return s;
}

// Every way a piece of `secret` could show in a log line.
std::vector<std::string> forms(const Bytes& secret) {
    std::vector<std::string> out;
    // Windows of 8 bytes start every 4 bytes. A 28-byte password has windows at 0, 4, 8, 12, 16
    // and 20, each searched in seven forms, which makes 42 strings. A leaked run of 11 bytes
    // always contains a whole window, while a secret shorter than 8 bytes yields none.
    for (size_t off = 0; off + 8 <= secret.size(); off += 4) {
        const uint8_t* p = secret.data() + off;
        // The explicit length keeps zero bytes inside the raw form.
        out.emplace_back(reinterpret_cast<const char*>(p), 8);
        for (bool upper : {false, true})
            for (const char* sep : {"", " ", ":"}) out.push_back(hex(p, 8, upper, sep));
    }
    return out;
}

TEST(LogSecrets, NothingSecretIsLogged) {
    authtest::Sysroot sys;
    authtest::SettingsGuard settings;
    authtest::write_file(sys.default_list(), "digest\nsimple\n");
    std::string log = sys.root() + "/auth.log";
    ASSERT_EQ(qox_set_logfile(log.c_str()), 0);
    int old_level = qox_log_level;
    // Raised before the init, so that its messages are captured too.
    qox_log_level = 9;
    trace_list = 1;
    ASSERT_EQ(qox_auth_init("alpha", "", sys.keys_dir().c_str()), 0);
    const qox_auth_ops* ops = authtest::module_ops("digest");
    ASSERT_NE(ops, nullptr);

    const std::string password = "correct horse battery staple";
    Bytes salt = authtest::bytes_of(0x42, 16);
    // The derived keys use the salt that the callbacks hand out below, so they match the keys the
    // modules work with.
    std::vector<Bytes> secrets = {Bytes(password.begin(), password.end()), authtest::derive(password, salt),
                                  authtest::derive("a wrong password", salt)};
    std::vector<Bytes> wire;
    auto keep = [&](size_t, Bytes& b) { wire.push_back(b); };

    // Keys made from the password, then handshakes that succeed and fail.
    // (As root with group 0 the key file would go to the group "dovranix".)
    bool regrouped = geteuid() == 0 && getegid() == 0;
    if (regrouped) {
        ASSERT_EQ(setegid(65534), 0);
    }
    authtest::use_test_callbacks(password, salt);
    std::string sdir = sys.root() + "/server";
    std::filesystem::create_directories(sdir);
    Host server(ops, "alpha", sdir);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.make_keys(1), 0);
    if (regrouped) {
        ASSERT_EQ(setegid(0), 0);
    }

    std::string cdir = sys.root() + "/client";
    std::filesystem::create_directories(cdir);
    Host client(ops, "alpha", cdir);
    for (const char* pw : {"a wrong password", password.c_str(), ""}) {
        authtest::g_password = pw;
        CtxPtr c(client.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(c && s);
        authtest::handshake(c.get(), s.get(), keep);
    }
    {
        CtxPtr c(client.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        authtest::handshake(c.get(), s.get(), [&](size_t i, Bytes& b) {
            // Byte 40 lies in the HMAC at 36 to 55. The copy is taken after the flip, but the
            // windows at 8 and 12 of that HMAC do not cover the changed byte and still hold what
            // the client computed.
            if (i == 2) b[40] ^= 1;   // garbled response
            wire.push_back(b);
        });
    }
    // Lines still buffered would be missing from the file, and the search below would pass without
    // having seen them.
    qox_log_flush();
    qox_log_level = old_level;
    trace_list = 0;

    // The digests and challenges that travelled.
    for (const Bytes& m : wire) {
        // The length tells the messages apart. A response has 100 bytes: the client's 32-byte
        // challenge, a 4-byte length, then the 20-byte HMAC. A proof has 68 bytes and starts with
        // the length, so its HMAC is at 4 to 23.
        if (m.size() == 100) {
            secrets.emplace_back(m.begin(), m.begin() + 32);
            secrets.emplace_back(m.begin() + 36, m.begin() + 56);
        } else if (m.size() == 68) {
            secrets.emplace_back(m.begin() + 4, m.begin() + 24);
        }
    }
    std::string text = authtest::read_file(log);
    // An empty log would pass every search below. This line shows that logging reached the file
    // and that a handshake was refused on its digest.
    ASSERT_NE(text.find("Received bad digest"), std::string::npos) << "the log was not captured";
    for (const Bytes& s : secrets)
        for (const std::string& f : forms(s)) EXPECT_EQ(text.find(f), std::string::npos) << "secret in the log";
}

}  // namespace
