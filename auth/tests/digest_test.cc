// The digest module: handshakes between two hosts, refusals, key file
// reloads, the password path of a client, and key making.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "qox/log.h"

namespace {

// Lock waits of key writers are bounded by a period: shortened here (read
// once, before anything asks for a period).
[[maybe_unused]] const int g_divisor = setenv("QUARN_TIME_DIVISOR", "20", 0);

// The process's log lines while it lives.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : path_(path) { EXPECT_EQ(qox_set_logfile(path.c_str()), 0); }
    ~LogCapture() { qox_set_logfile(nullptr); }
    std::string text() const {
        qox_log_flush();
        return authtest::read_file(path_);
    }

private:
    std::string path_;
};

using authtest::Bytes;
using authtest::CtxPtr;
using authtest::Host;
using authtest::Outcome;
using authtest::Sysroot;

const Bytes kSaltA = authtest::bytes_of(0xa1, 16);
const Bytes kSaltB = authtest::bytes_of(0xb2, 16);

// As root with group 0 a key file goes to the group "dovranix"; the tests
// that write key files run with another effective group instead.
class KeyGroup {
public:
    KeyGroup() {
        if (geteuid() == 0 && getegid() == 0) {
            changed_ = setegid(65534) == 0;
            EXPECT_TRUE(changed_);
        }
        gid_ = geteuid() == 0 ? getegid() : primary_gid();
    }
    ~KeyGroup() {
        if (changed_) {
            EXPECT_EQ(setegid(0), 0);
        }
    }
    gid_t gid() const { return gid_; }

private:
    static gid_t primary_gid() {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res);
        return res ? res->pw_gid : static_cast<gid_t>(-1);
    }
    bool changed_ = false;
    gid_t gid_;
};

class Digest : public ::testing::Test {
protected:
    void SetUp() override {
        authtest::write_file(sys_.default_list(), "digest\nsimple\n");
        ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
        ops_ = authtest::module_ops("digest");
        ASSERT_NE(ops_, nullptr);
        key_a_ = authtest::derive("password A", kSaltA);
        key_b_ = authtest::derive("password B", kSaltA);
    }
    // A keys directory of its own for another host.
    std::string dir(const std::string& name) {
        std::string d = sys_.root() + "/" + name;
        std::filesystem::create_directories(d);
        return d;
    }
    std::string dir_with_key(const std::string& name, const Bytes& key, const Bytes& salt) {
        std::string d = dir(name);
        authtest::write_key_file(d, key, salt);
        return d;
    }

    Sysroot sys_;
    authtest::SettingsGuard settings_;
    const qox_auth_ops* ops_ = nullptr;
    Bytes key_a_, key_b_;
};

TEST_F(Digest, SameKeySucceedsThroughTheLibrary) {
    authtest::write_key_file(sys_.keys_dir(), key_a_, kSaltA);
    qox_unload_auth_modules();   // let the next load read the key file
    qox_auth_ctx* client = qox_alloc_auth_ctx_by_name("digest", QOX_AUTH_ROLE_CLIENT);
    qox_auth_ctx* server = qox_alloc_auth_ctx(QOX_AUTH_TYPE_DIGEST, QOX_AUTH_ROLE_SERVER);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->conn->state, 1);
    EXPECT_EQ(server->conn->state, 0);

    Outcome o = authtest::handshake(client, server);
    EXPECT_FALSE(o.bad_completion);
    EXPECT_EQ(o.refused_by, -1);
    EXPECT_TRUE(o.client_done);
    EXPECT_TRUE(o.server_done);
    // hello, challenge, response, proof; the client sends nothing at the end.
    EXPECT_EQ(o.sizes, (std::vector<size_t>{16, 48, 100, 68}));
    qox_free_auth_ctx(client);
    qox_free_auth_ctx(server);
}

// The bytes on the wire, computed here from the key: a peer built from this
// description alone must interoperate.
TEST_F(Digest, MessagesHaveTheDocumentedLayout) {
    Host server(ops_, "alpha", dir_with_key("s", key_a_, kSaltA));
    ASSERT_TRUE(server.ok());
    CtxPtr sctx(server.new_ctx(QOX_AUTH_ROLE_SERVER));
    ASSERT_TRUE(sctx);

    Bytes hello(16);
    unsigned n = 0;
    EVP_Digest("alpha", 5, hello.data(), &n, EVP_md5(), nullptr);
    authtest::Step ch = authtest::do_step(sctx.get(), hello);
    ASSERT_EQ(ch.status, QOX_AUTH_ST_OK);
    ASSERT_EQ(ch.reply.size(), 48u);
    EXPECT_EQ(Bytes(ch.reply.begin(), ch.reply.begin() + 16), kSaltA);
    Bytes server_chal(ch.reply.begin() + 16, ch.reply.end());
    EXPECT_NE(server_chal[0] & 0x80, 0);

    auto hmac = [](const Bytes& key, const Bytes& data) {
        Bytes out(20);
        size_t len = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), data.data(), data.size(),
                  out.data(), out.size(), &len);
        return out;
    };
    Bytes my_chal = authtest::bytes_of(0x5c, 32);
    Bytes resp(my_chal);
    resp.insert(resp.end(), {20, 0, 0, 0});
    Bytes mac = hmac(key_a_, server_chal);
    resp.insert(resp.end(), mac.begin(), mac.end());
    resp.resize(100, 0);
    authtest::Step proof = authtest::do_step(sctx.get(), resp);
    ASSERT_EQ(proof.status, QOX_AUTH_ST_OK);
    EXPECT_EQ(proof.done, 1u);
    EXPECT_EQ(proof.level, 3u);
    Bytes want{20, 0, 0, 0};
    Bytes pmac = hmac(key_a_, my_chal);
    want.insert(want.end(), pmac.begin(), pmac.end());
    want.resize(68, 0);
    EXPECT_EQ(proof.reply, want);
}

struct RefusalCase {
    const char* what;
    bool client_key_b;        // client holds key B (server key A)
    bool client_salt_b;       // client's key file carries salt B
    const char* client_cluster;
    authtest::Tamper tamper;
    int refused_by;
};

TEST_F(Digest, RefusalsEndWithStatus3) {
    auto at = [](size_t index, std::function<void(Bytes&)> f) {
        return [index, f](size_t i, Bytes& b) {
            if (i == index) f(b);
        };
    };
    const int kServer = QOX_AUTH_ROLE_SERVER, kClient = QOX_AUTH_ROLE_CLIENT;
    // Payload indexes: 0 hello, 1 challenge, 2 response, 3 proof.
    const std::vector<RefusalCase> cases = {
        {"another key", true, false, "alpha", nullptr, kServer},
        {"another salt", false, true, "alpha", nullptr, kClient},
        {"another cluster", false, false, "beta", nullptr, kServer},
        {"hello of 15", false, false, "alpha", at(0, [](Bytes& b) { b.resize(15); }), kServer},
        {"hello of 17", false, false, "alpha", at(0, [](Bytes& b) { b.push_back(0); }), kServer},
        {"challenge of 47", false, false, "alpha", at(1, [](Bytes& b) { b.resize(47); }), kClient},
        {"challenge salt changed", false, false, "alpha", at(1, [](Bytes& b) { b[3] ^= 1; }), kClient},
        {"response of 99", false, false, "alpha", at(2, [](Bytes& b) { b.resize(99); }), kServer},
        {"response of 101", false, false, "alpha", at(2, [](Bytes& b) { b.push_back(0); }), kServer},
        {"response digest length 0", false, false, "alpha", at(2, [](Bytes& b) { b[32] = 0; }), kServer},
        {"response digest length 21", false, false, "alpha", at(2, [](Bytes& b) { b[32] = 21; }), kServer},
        {"response digest length huge", false, false, "alpha", at(2, [](Bytes& b) { b[35] = 0x80; }), kServer},
        {"response digest garbled", false, false, "alpha", at(2, [](Bytes& b) { b[36 + 19] ^= 0x40; }), kServer},
        {"proof of 67", false, false, "alpha", at(3, [](Bytes& b) { b.resize(67); }), kClient},
        {"proof digest length 0", false, false, "alpha", at(3, [](Bytes& b) { b[0] = 0; }), kClient},
        {"proof digest garbled", false, false, "alpha", at(3, [](Bytes& b) { b[4] ^= 1; }), kClient},
        {"proof replaced by the response", false, false, "alpha",
         at(3, [](Bytes& b) { b.assign(68, 0); }), kClient},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Host server(ops_, "alpha", dir_with_key("s" + std::to_string(n), key_a_, kSaltA));
        Host client(ops_, c.client_cluster,
                    dir_with_key("c" + std::to_string(n), c.client_key_b ? key_b_ : key_a_,
                                 c.client_salt_b ? kSaltB : kSaltA));
        n++;
        ASSERT_TRUE(server.ok() && client.ok());
        CtxPtr cctx(client.new_ctx(QOX_AUTH_ROLE_CLIENT));
        CtxPtr sctx(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(cctx && sctx);
        Outcome o = authtest::handshake(cctx.get(), sctx.get(), c.tamper);
        EXPECT_FALSE(o.bad_completion);
        EXPECT_EQ(o.refused_by, c.refused_by);
        EXPECT_EQ(o.status, QOX_AUTH_ST_REFUSED);
        EXPECT_FALSE(o.client_done && o.server_done);
        if (c.refused_by == kClient) {
            EXPECT_FALSE(o.client_done);
        }
    }
}

TEST_F(Digest, ServerNeedsAKeyClientDoesNot) {
    Host host(ops_, "alpha", dir("empty"));
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.new_ctx(QOX_AUTH_ROLE_SERVER), nullptr);
    CtxPtr client(host.new_ctx(QOX_AUTH_ROLE_CLIENT));
    EXPECT_TRUE(client);

    // A keys directory that is not a directory, or a key file too short,
    // makes the module refuse to load.
    std::string file = sys_.root() + "/plain";
    authtest::write_file(file, "x");
    Host bad(ops_, "alpha", file);
    EXPECT_FALSE(bad.ok());
    std::string shortdir = dir("short");
    authtest::write_file(shortdir + "/" QOX_AUTH_DIGEST_KEY_FILE, std::string(47, 'k'));
    Host short_key(ops_, "alpha", shortdir);
    EXPECT_FALSE(short_key.ok());
}

// Replacing the key file makes the next server context use the new key,
// also when the new file carries the very same modification time (a
// replacement within the same second).
TEST_F(Digest, ChangedKeyFileIsPickedUp) {
    std::string sdir = dir_with_key("server", key_a_, kSaltA);
    Host server(ops_, "alpha", sdir);
    Host client_b(ops_, "alpha", dir_with_key("client_b", key_b_, kSaltA));
    ASSERT_TRUE(server.ok() && client_b.ok());
    {
        CtxPtr c(client_b.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        EXPECT_EQ(authtest::handshake(c.get(), s.get()).refused_by, QOX_AUTH_ROLE_SERVER);
    }
    std::string path = sdir + "/" QOX_AUTH_DIGEST_KEY_FILE;
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    authtest::write_key_file(sdir, key_b_, kSaltA);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    {
        CtxPtr c(client_b.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(c && s);
        Outcome o = authtest::handshake(c.get(), s.get());
        EXPECT_EQ(o.refused_by, -1);
        EXPECT_TRUE(o.client_done && o.server_done);
    }
    // A key file that became unreadable makes the server refuse rather
    // than go on with a key the file no longer holds.
    authtest::write_file(path, "short");
    {
        CtxPtr c(client_b.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(c && s);
        EXPECT_EQ(authtest::handshake(c.get(), s.get()).refused_by, QOX_AUTH_ROLE_SERVER);
    }
}

TEST_F(Digest, ClientDerivesItsKeyFromThePassword) {
    authtest::use_test_callbacks("password A", kSaltA);
    qox_auth_set_passw_policy(QOX_AUTH_POLICY_CLIENT_PASSWORD);
    // The client's keys directory holds another key: with the policy set it
    // is never read.
    Host client(ops_, "alpha", dir_with_key("client", key_b_, kSaltB));
    qox_auth_set_passw_policy(0);
    Host server(ops_, "alpha", dir_with_key("server", key_a_, kSaltA));
    qox_auth_set_passw_policy(QOX_AUTH_POLICY_CLIENT_PASSWORD);
    ASSERT_TRUE(client.ok() && server.ok());

    struct Case {
        const char* what;
        const char* password;
        int refused_by;
    };
    const std::vector<Case> cases = {
        {"no password", "", QOX_AUTH_ROLE_CLIENT},
        {"wrong password", "password B", QOX_AUTH_ROLE_SERVER},
        {"right password", "password A", -1},
        // Once proven, the key is held: no password needed any more.
        {"held key", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        authtest::g_password = c.password;
        CtxPtr cc(client.new_ctx(QOX_AUTH_ROLE_CLIENT));
        CtxPtr sc(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(cc && sc);
        Outcome o = authtest::handshake(cc.get(), sc.get());
        EXPECT_EQ(o.refused_by, c.refused_by);
        if (c.refused_by < 0) {
            EXPECT_TRUE(o.client_done && o.server_done);
        }
    }

    // A client holding a key refuses a server with another salt.
    qox_auth_set_passw_policy(0);
    Host other(ops_, "alpha", dir_with_key("other", authtest::derive("password A", kSaltB), kSaltB));
    qox_auth_set_passw_policy(QOX_AUTH_POLICY_CLIENT_PASSWORD);
    CtxPtr sc(other.new_ctx(QOX_AUTH_ROLE_SERVER));
    CtxPtr cc(client.new_ctx(QOX_AUTH_ROLE_CLIENT));
    ASSERT_TRUE(sc && cc);
    EXPECT_EQ(authtest::handshake(cc.get(), sc.get()).refused_by, QOX_AUTH_ROLE_CLIENT);
}

// A client without a key file, policy clear, also derives from the password.
TEST_F(Digest, ClientWithoutKeyFileUsesThePassword) {
    authtest::use_test_callbacks("password A", kSaltA);
    Host client(ops_, "alpha", dir("nokey"));
    Host server(ops_, "alpha", dir_with_key("server", key_a_, kSaltA));
    ASSERT_TRUE(client.ok() && server.ok());
    CtxPtr cc(client.new_ctx(QOX_AUTH_ROLE_CLIENT)), sc(server.new_ctx(QOX_AUTH_ROLE_SERVER));
    Outcome o = authtest::handshake(cc.get(), sc.get());
    EXPECT_EQ(o.refused_by, -1);
    EXPECT_TRUE(o.client_done && o.server_done);
}

TEST_F(Digest, MakeKeysWritesTheKeyFile) {
    KeyGroup group;
    authtest::use_test_callbacks("secret", kSaltA);
    std::string kdir = dir("made");
    Host host(ops_, "alpha", kdir);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.make_keys(1), 0);

    std::string path = kdir + "/" QOX_AUTH_DIGEST_KEY_FILE;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, group.gid());
    Bytes want = authtest::derive("secret", kSaltA);
    want.insert(want.end(), kSaltA.begin(), kSaltA.end());
    std::string got = authtest::read_file(path);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
    // The writers' lock file: no other user can open it to hold the lock.
    ASSERT_EQ(lstat((kdir + "/" QOX_AUTH_DIGEST_LOCK_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Only the key file and its lock remain: no temporary file.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(kdir)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2);

    // Flag 0 with a held key writes the held key and salt again; a new salt
    // from the callback is not used.
    authtest::use_test_callbacks("other", kSaltB);
    unlink(path.c_str());
    ASSERT_EQ(host.make_keys(0), 0);
    got = authtest::read_file(path);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);

    // Flag 1 makes a new key; without a salt callback the held salt is used.
    authtest::use_test_callbacks("other", {});
    ASSERT_EQ(host.make_keys(1), 0);
    got = authtest::read_file(path);
    Bytes want2 = authtest::derive("other", kSaltA);
    want2.insert(want2.end(), kSaltA.begin(), kSaltA.end());
    EXPECT_EQ(Bytes(got.begin(), got.end()), want2);

    // Nothing to make keys from.
    Host fresh(ops_, "alpha", dir("fresh"));
    EXPECT_EQ(fresh.make_keys(1), -1);               // no salt, no old key
    authtest::use_test_callbacks("", kSaltA);
    EXPECT_EQ(fresh.make_keys(1), -1);               // no password
    EXPECT_FALSE(std::filesystem::exists(sys_.root() + "/fresh/" QOX_AUTH_DIGEST_KEY_FILE));
}

TEST_F(Digest, MakeKeysThroughTheLibrary) {
    KeyGroup group;
    authtest::use_test_callbacks("secret", kSaltB);
    ASSERT_EQ(qox_auth_make_keys("digest", 1), 0);
    std::string got = authtest::read_file(sys_.keys_dir() + "/" QOX_AUTH_DIGEST_KEY_FILE);
    Bytes want = authtest::derive("secret", kSaltB);
    want.insert(want.end(), kSaltB.begin(), kSaltB.end());
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
}

// Root with group 0 gives the key file to the group "dovranix"; without
// that group nothing is written.
TEST_F(Digest, RootKeyFileNeedsItsGroup) {
    if (geteuid() != 0 || getegid() != 0) GTEST_SKIP() << "needs root with group 0";
    if (getgrnam("dovranix")) GTEST_SKIP() << "group dovranix exists here";
    authtest::use_test_callbacks("secret", kSaltA);
    std::string kdir = dir("rootkeys");
    Host host(ops_, "alpha", kdir);
    EXPECT_EQ(host.make_keys(1), -1);
    for (auto& e : std::filesystem::directory_iterator(kdir))
        EXPECT_EQ(e.path().filename(), QOX_AUTH_DIGEST_LOCK_FILE);
}

// A writer waits for the lock file's holder.
TEST_F(Digest, KeyWriterWaitsForTheLock) {
    KeyGroup group;
    authtest::use_test_callbacks("secret", kSaltA);
    std::string kdir = dir("locked");
    Host host(ops_, "alpha", kdir);
    ASSERT_TRUE(host.ok());
    std::string lock = kdir + "/" QOX_AUTH_DIGEST_LOCK_FILE;
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0444);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<int> rc{1};
    std::thread writer([&] { rc = host.make_keys(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(kdir + "/" QOX_AUTH_DIGEST_KEY_FILE));
    EXPECT_EQ(rc.load(), 1);
    flock(fd, LOCK_UN);
    close(fd);
    writer.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_TRUE(std::filesystem::exists(kdir + "/" QOX_AUTH_DIGEST_KEY_FILE));
}

// A key file is used only as a writer makes it: 48 bytes, written by no
// group or other user, owned by this user or root. Anything else is refused
// with a line that names the file, at start and when it replaces a good one.
TEST_F(Digest, KeyFilesOfAnotherSizeModeOrOwnerAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Row {
        const char* what;
        size_t size;
        mode_t mode;
        uid_t owner;
        const char* message;
    };
    const Row rows[] = {
        {"47 bytes", 47, 0440, 0, "too small"},
        {"49 bytes", 49, 0440, 0, "has 49 bytes, not 48, refused"},
        {"4096 bytes", 4096, 0440, 0, "has 4096 bytes, not 48, refused"},
        {"mode 0666", 48, 0666, 0, "is writable by group or others (mode 0666), refused"},
        {"mode 0460", 48, 0460, 0, "is writable by group or others (mode 0460), refused"},
        {"mode 0644 owned by nobody", 48, 0644, 65534, "belongs to user 65534, neither this user nor root"},
    };
    LogCapture log(sys_.root() + "/checks.log");
    std::string good = dir_with_key("good", key_a_, kSaltA);
    Host server(ops_, "alpha", good);
    Host client(ops_, "alpha", dir_with_key("client", key_a_, kSaltA));
    ASSERT_TRUE(server.ok() && client.ok());
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string d = dir("bad" + std::to_string(n++));
        std::string path = d + "/" QOX_AUTH_DIGEST_KEY_FILE;
        std::string bytes(key_a_.begin(), key_a_.end());
        bytes.append(kSaltA.begin(), kSaltA.end());
        bytes.resize(row.size, 'k');
        authtest::write_file(path, bytes);
        ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        ASSERT_EQ(chown(path.c_str(), row.owner, static_cast<gid_t>(-1)), 0);
        Host h(ops_, "alpha", d);
        EXPECT_FALSE(h.ok());
        std::string text = log.text();
        EXPECT_NE(text.find(path), std::string::npos) << text;
        EXPECT_NE(text.find(row.message), std::string::npos) << text;

        // The same file put in place of a good one: the server refuses.
        std::string tmp = good + "/swap";
        ASSERT_EQ(rename(path.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(rename(tmp.c_str(), (good + "/" QOX_AUTH_DIGEST_KEY_FILE).c_str()), 0);
        CtxPtr c(client.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(server.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(c && s);
        EXPECT_EQ(authtest::handshake(c.get(), s.get()).refused_by, QOX_AUTH_ROLE_SERVER);
    }

    // What a writer makes stays 0440 whatever the umask.
    KeyGroup group;
    authtest::use_test_callbacks("secret", kSaltA);
    mode_t old = umask(0);
    Host maker(ops_, "alpha", dir("made"));
    ASSERT_TRUE(maker.ok());
    EXPECT_EQ(maker.make_keys(1), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((sys_.root() + "/made/" QOX_AUTH_DIGEST_KEY_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
}

// Another local user who holds the writers' lock (a lock file left open to
// everybody by an older installation) neither stalls a reader nor hangs a
// writer: the writer gives up within its bound with a line that says so,
// and makes the lock file its owner's alone.
TEST_F(Digest, ALockHeldByAnotherUserStallsNoReaderAndBoundsTheWriter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
    KeyGroup group;
    authtest::use_test_callbacks("secret", kSaltA);
    std::string kdir = dir("held");
    for (const std::string& d : {sys_.root(), kdir}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    std::string lock = kdir + "/" QOX_AUTH_DIGEST_LOCK_FILE;
    authtest::write_file(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0444), 0);
    Host host(ops_, "alpha", kdir);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.make_keys(1), 0);
    ASSERT_EQ(chmod(lock.c_str(), 0444), 0);   // as an older installation left it

    // The holder: a process of the user nobody (only system calls after
    // the fork) that opens the lock file, locks it and waits to be killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        char c = 'h';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder could not lock";
    close(ready[0]);
    struct Reaper {
        pid_t pid;
        ~Reaper() { stop(); }
        void stop() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
    } reaper{holder};

    // Readers take no lock: a new module reads the key and a handshake runs.
    Host reader(ops_, "alpha", kdir);
    ASSERT_TRUE(reader.ok());
    {
        CtxPtr c(reader.new_ctx(QOX_AUTH_ROLE_CLIENT)), s(host.new_ctx(QOX_AUTH_ROLE_SERVER));
        ASSERT_TRUE(c && s);
        EXPECT_EQ(authtest::handshake(c.get(), s.get()).refused_by, -1);
    }
    LogCapture log(sys_.root() + "/lock.log");
    EXPECT_EQ(host.make_keys(1), -1);
    EXPECT_NE(log.text().find("Unable lock file " + lock + ": another process has held it"), std::string::npos)
        << log.text();
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    reaper.stop();
    EXPECT_EQ(host.make_keys(1), 0);
}

// Key files are opened without following links.
TEST_F(Digest, KeyFileLinkIsNotFollowed) {
    std::string real = dir_with_key("real", key_a_, kSaltA);
    std::string kdir = dir("linked");
    ASSERT_EQ(symlink((real + "/" QOX_AUTH_DIGEST_KEY_FILE).c_str(), (kdir + "/" QOX_AUTH_DIGEST_KEY_FILE).c_str()), 0);
    Host host(ops_, "alpha", kdir);
    EXPECT_FALSE(host.ok());
}

}  // namespace
