// The RPC engine's authentication drive with the real modules: a server
// process (tools/rpc_auth_tool.cc) with a sysroot and key file of its own,
// and clients in this process with theirs. Keys are made by the library
// (qox_auth_make_keys) from a password and a salt.
#include <signal.h>

#include <random>
#include <string>

#include "../../platform/tests/rpc_raw.h"
#include "../../platform/tests/rpc_test_util.h"
#include "../../platform/tests/test_child.h"
#include "auth_test_util.h"
#include "qox/util.h"

namespace {

using namespace rpctest;
using namespace rpcraw;

// The tests drive handshakes between RPC engines in this process and a child server, a raw socket
// that plays one side frame by frame, or an endpoint in this process. The fixture gives client and
// server a sysroot each, makes the client's key file, and sets cluster id and module on both local
// engines. A test then changes a key, salt, id or module and reads the outcome as a call's status
// or as frames on the socket. Engine state belongs to the loop thread, so the tests reach it
// through on_loop. The last tests add an authenticate operation that records its calls in globals.
constexpr uint32_t kEngine = QOX_MSG_STATUS_ENGINE;
const char* const kCluster = "test";

const authtest::Bytes kSaltA = authtest::bytes_of(0xa5, 16);
const authtest::Bytes kSaltB = authtest::bytes_of(0x5b, 16);

// Writes two lowercase digits for each byte, high half first: 0xa5 becomes "a5". Sixteen bytes
// give 32 characters, the exact length the tool accepts for -c and -S.
std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class RpcAuthTest : public RpcFixture {
protected:
    void SetUp() override {
        // The server's sysroot first: the client's (this process's) is the
        // one QUARN_SYSROOT names afterwards.
        server_root_ = std::make_unique<authtest::Sysroot>();
        client_root_ = std::make_unique<authtest::Sysroot>();
        // Both roots list both modules, because some tests run a server or a client on "simple"
        // while the rest use "digest".
        for (auto* r : {server_root_.get(), client_root_.get()})
            authtest::write_file(r->default_list(), "# modules\nsimple\ndigest\n");
        // The bytes run from 0x10 to 0x1f. They must be filled in before the engines below,
        // start_tool or a raw hello use them.
        for (int i = 0; i < 16; i++) cluster_id_[i] = static_cast<uint8_t>(0x10 + i);
        RpcFixture::SetUp();
        // Has to come before client_key, which makes its key file through the library set up here
        // with the client's key folder.
        ASSERT_EQ(qox_auth_init(kCluster, nullptr, client_root_->keys_dir().c_str()), 0);
        client_key("pw1", kSaltA);
        on_loop([&] {
            qox_rpc_set_cluster_id(&cli_, cluster_id_);
            qox_rpc_set_cluster_id(&srv_, cluster_id_);
            qox_rpc_set_auth_module(&cli_, "digest");   // every client proves the cluster key
            qox_rpc_set_auth_module(&srv_, "digest");
        });
    }

    // The client's key file, made by the library from a password and salt.
    void client_key(const std::string& password, const authtest::Bytes& salt) {
        // The library asks these callbacks for the password and the salt while qox_auth_make_keys
        // runs, so they must be in place first.
        authtest::use_test_callbacks(password, salt);
        // As root with group 0 a key file goes to the group "dovranix",
        // which a test machine lacks: make it under another group.
        bool regroup = geteuid() == 0 && getegid() == 0;
        if (regroup) {
            ASSERT_EQ(setegid(65534), 0);
        }
        // The result is checked only after the group is set back, so that a failure does not leave
        // the process in group 65534.
        int rc = qox_auth_make_keys("digest", 1);
        if (regroup) {
            ASSERT_EQ(setegid(0), 0);
        }
        ASSERT_EQ(rc, 0);
        // Handshakes use the key file only.
        qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);
    }

    // The server process with keys from `password` and `salt`; its port.
    uint16_t start_tool(qox_test::Child* child, const std::string& password, const authtest::Bytes& salt,
                        const char* module = "digest", const uint8_t* cluster = nullptr) {
        std::string tool = std::string(getenv("QUARN_BUILD_DIR") ? getenv("QUARN_BUILD_DIR") : ".") +
                           "/auth/rpc_auth_tool";
        // A null `cluster` means the fixture's own id, so by default server and client agree on
        // it.
        std::vector<std::string> args{tool, "-s", server_root_->root(), "-n", kCluster, "-c",
                                      hex(cluster ? cluster : cluster_id_, 16), "-a", module};
        if (strcmp(module, "digest") == 0) {   // the only module with keys
            args.insert(args.end(), {"-P", password, "-S", hex(salt.data(), salt.size())});
        }
        // Port 0 stands for failure, whether the process did not start or its first line was not
        // the expected one; callers assert on it.
        if (!child->start(args)) return 0;
        std::string line;
        // The tool prints this line after its endpoint is bound, so a caller can connect at once.
        // From "listening 4711", substr(10) drops the word and the blank and leaves "4711".
        if (!child->read_line(&line) || line.rfind("listening ", 0) != 0) return 0;
        return static_cast<uint16_t>(std::stoi(line.substr(10)));
    }

    void echo_ok(qox_rpc* c) {
        Result& r = res();
        call(c, req(T_ECHO, 200), &r);
        EXPECT_EQ(r.status, 0u);
    }

    uint32_t echo_status(qox_rpc* c) {
        Result& r = res();
        call(c, req(T_ECHO, 200), &r);
        return r.status;
    }

    // An accepted connection is not authenticated again, so tests that change a key call this to
    // make the next call go through a new handshake.
    void reset(qox_rpc* c) {
        on_loop([&] { qox_rpc_reset(c); });
    }

    std::unique_ptr<authtest::Sysroot> server_root_;
    std::unique_ptr<authtest::Sysroot> client_root_;
    authtest::SettingsGuard settings_;
    uint8_t cluster_id_[16];
};

TEST_F(RpcAuthTest, TheDigestHandshakeBetweenTwoProcessesWithTheSameKeySucceeds) {
    qox_test::Child server;
    uint16_t port = start_tool(&server, "pw1", kSaltA);
    ASSERT_NE(port, 0);
    qox_rpc* c = client(port);
    echo_ok(c);
    reset(c);   // and again on a new connection
    echo_ok(c);
}

TEST_F(RpcAuthTest, AnotherKeyOrSaltIsRefusedAndEveryQueuedCallEndsWith3) {
    qox_test::Child server;
    uint16_t port = start_tool(&server, "pw1", kSaltA);
    ASSERT_NE(port, 0);
    qox_rpc* c = client(port);

    // The key changes after the client object is made but before its first call, and it is the new
    // key that the handshake uses.
    client_key("pw2", kSaltA);
    Result* queued[3];
    // All three calls are started before any is waited for, so the refusal has to end the whole
    // queue and not just the call at its head.
    for (auto*& r : queued) {
        r = &res();
        call_async(c, req(T_ECHO, 100), r);
    }
    for (Result* r : queued) {
        ASSERT_TRUE(qox_test::eventually([&] { return r->completions.load() > 0; }));
        EXPECT_EQ(r->status, kEngine | QOX_RPC_E_AUTH);
    }

    client_key("pw1", kSaltB);   // the client refuses a server of another salt
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_AUTH);

    client_key("pw1", kSaltA);   // the server is still there for the right key
    echo_ok(c);
}

// Key and salt match here and only the id differs. The expected code is the connect error, which
// sets this case apart from a failed key proof.
TEST_F(RpcAuthTest, AServerOfAnotherClusterIdIsRefused) {
    qox_test::Child server;
    uint8_t other[16];
    memset(other, 0x77, sizeof other);
    uint16_t port = start_tool(&server, "pw1", kSaltA, "digest", other);
    ASSERT_NE(port, 0);
    qox_rpc* c = client(port);
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_CONNECT);
}

TEST_F(RpcAuthTest, AClientWithoutAClusterIdLearnsItFromAServerThatDemandsAModule) {
    qox_test::Child server;
    uint8_t other[16];
    memset(other, 0x77, sizeof other);
    uint16_t port = start_tool(&server, "pw1", kSaltA, "digest", other);
    ASSERT_NE(port, 0);
    // Sixteen zero bytes set the client back to having no cluster id, undoing what SetUp gave it.
    uint8_t none[16] = {};
    on_loop([&] { qox_rpc_set_cluster_id(&cli_, none); });
    qox_rpc* c = client(port);
    echo_ok(c);   // the key, not the id, proves the client
    // With the wrong key the same server must now be refused for authentication, which shows that
    // the missing id did not weaken the key check.
    client_key("pw2", kSaltA);
    reset(c);
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_AUTH);
}

// Plays a client by hand and breaks the handshake in a different way on each connection. One
// server process takes all the cases and must still serve a real client at the end.
TEST_F(RpcAuthTest, TruncatedOrBadResponsesAndEarlyRequestsAreRefusedWithoutHarm) {
    qox_test::Child server;
    uint16_t port = start_tool(&server, "pw1", kSaltA);
    ASSERT_NE(port, 0);
    uint8_t md5[16];
    qox_md5(kCluster, strlen(kCluster), md5);
    std::vector<uint8_t> hello_payload(md5, md5 + 16);
    // The fixed seed makes the garbage the same in every run, so a failure can be repeated.
    std::mt19937 rng(5);

    enum { kShort, kLong, kGarbage, kRequestFirst, kAcceptFromClient, kCount };
    for (int k = 0; k < kCount; k++) {
        int fd = raw_connect(port, 5000);
        ASSERT_GE(fd, 0);
        raw_send(fd, valid_hello("digest", cluster_id_));
        auto hello = raw_frame(fd);
        // The size is asserted first because the parse below is told to read 96 bytes.
        ASSERT_EQ(hello.size(), size_t{QOX_RPC_HELLO_LEN});
        qox_rpc_hello h;
        ASSERT_EQ(qox_rpc_parse_hello(hello.data(), 96, &h), 0);
        EXPECT_STREQ(h.module, "digest");
        // Sends a 40 byte request, its length at offset 0 and its type at offset 4, where the
        // server waits for the first authentication frame.
        if (k == kRequestFirst) {
            std::vector<uint8_t> r(40, 0);
            qox_put_le32(r.data(), 40);
            qox_put_le32(r.data() + 4, T_ECHO);
            raw_send(fd, r);
            EXPECT_TRUE(raw_closed(fd));   // dropped, never answered
            close(fd);
            continue;
        }
        // The digest exchange opens with the MD5 of the cluster name, so this step is valid and
        // the server goes on to its challenge.
        raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, hello_payload));
        auto challenge = raw_frame(fd);
        // 24 bytes of frame header, then 48 of challenge: the 16 byte salt and 32 random bytes,
        // the layout the raw server further down builds itself.
        ASSERT_EQ(challenge.size(), 24u + 48u);
        std::vector<uint8_t> bad;
        // A proper response is 100 bytes, so 99 and 101 miss it by one on either side, and the
        // garbage case has the right length with the wrong content.
        switch (k) {
        case kShort: bad.assign(99, 1); break;
        case kLong: bad.assign(101, 1); break;
        case kGarbage:
            bad.resize(100);
            for (auto& b : bad) b = static_cast<uint8_t>(rng());
            // A random number here could be the reason for the refusal; with 20, as in the forged
            // proof below, the random bytes around it have to be what fails.
            qox_put_le32(bad.data() + 32, 20);
            break;
        case kAcceptFromClient: break;
        }
        // Accepting is the server's part, so a client that sends this frame is cut off; the other
        // cases get a refusal with a code before the close.
        if (k == kAcceptFromClient) {
            raw_send(fd, engine_frame(QOX_RPC_FRAME_ACCEPT, {}));
            EXPECT_TRUE(raw_closed(fd));
        } else {
            raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, bad));
            auto refuse = raw_frame(fd);
            ASSERT_EQ(refuse.size(), size_t{QOX_RPC_REFUSE_LEN}) << k;
            uint32_t code = 0;
            EXPECT_EQ(qox_rpc_parse_refuse(refuse.data(), 32, &code), 0);
            EXPECT_EQ(code, uint32_t{QOX_RPC_E_AUTH});
            EXPECT_TRUE(raw_closed(fd));
        }
        close(fd);
    }
    // A real client with the right key shows that none of the broken handshakes stopped the
    // server.
    qox_rpc* c = client(port);
    echo_ok(c);
}

TEST_F(RpcAuthTest, AClientRefusesAServerWhoseProofIsBadOrMissing) {
    RawServer srv;
    qox_rpc* c = client(srv.port());
    std::mt19937 rng(6);
    for (int k = 0; k < 2; k++) {
        // Both rounds use the same client object. Its first connection ends in a refusal, so the
        // second call has to connect anew.
        Result& r = res();
        call_async(c, req(T_ECHO, 64), &r);
        int fd = srv.accept_one();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(raw_frame(fd).size(), size_t{QOX_RPC_HELLO_LEN});
        raw_send(fd, valid_hello("digest", cluster_id_));
        auto step = raw_frame(fd);   // the client's hello payload
        ASSERT_EQ(step.size(), 24u + 16u);
        // The salt must be the client's own: with another one the client would refuse at the
        // challenge and never get as far as judging the proof.
        std::vector<uint8_t> challenge(kSaltA);
        for (int i = 0; i < 32; i++) challenge.push_back(static_cast<uint8_t>(rng()));
        raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, challenge));
        auto response = raw_frame(fd);
        ASSERT_EQ(response.size(), 24u + 100u);
        std::vector<uint8_t> proof;
        // Builds 68 bytes with the number 20 in front and twenty random bytes after it, at offsets
        // 4 to 23. The form is that of a proof, but no key made it.
        if (k == 0) {   // a proof of the wrong key
            proof.assign(68, 0);
            qox_put_le32(proof.data(), 20);
            for (int i = 4; i < 24; i++) proof[i] = static_cast<uint8_t>(rng());
        }               // else: accepted without any proof
        raw_send(fd, engine_frame(QOX_RPC_FRAME_ACCEPT, proof));
        // The client tells the server of its refusal in a frame of its own, besides ending the
        // local call with the authentication error.
        auto refuse = raw_frame(fd);
        ASSERT_EQ(refuse.size(), size_t{QOX_RPC_REFUSE_LEN});
        ASSERT_TRUE(qox_test::eventually([&] { return r.completions.load() > 0; }));
        EXPECT_EQ(r.status, kEngine | QOX_RPC_E_AUTH) << k;
        close(fd);
    }
}

// The server process runs on through all three steps, so it has to notice the new key file by
// itself.
TEST_F(RpcAuthTest, AKeyFileChangedOnDiskIsPickedUpByTheNextConnection) {
    qox_test::Child server;
    uint16_t port = start_tool(&server, "pw1", kSaltA);
    ASSERT_NE(port, 0);
    qox_rpc* c = client(port);
    echo_ok(c);

    // A new key file under the server (new inode and modification time) and
    // the matching key here.
    authtest::write_key_file(server_root_->keys_dir(), authtest::derive("pw3", kSaltA), kSaltA);
    client_key("pw3", kSaltA);
    reset(c);
    echo_ok(c);

    client_key("pw1", kSaltA);   // the old key no longer opens it
    reset(c);
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_AUTH);
}

// A connector runs only the module it demands ("digest" on defaults): a
// server (or a peer posing as one) that names "simple" or none is refused;
// "simple" works where both sides set it.
TEST_F(RpcAuthTest, AConnectorRefusesAnyModuleButItsOwn) {
    qox_test::Child server;
    uint16_t port = start_tool(&server, "pw1", kSaltA, "simple");
    ASSERT_NE(port, 0);
    qox_rpc* insists = client(port);   // this engine set digest
    EXPECT_EQ(echo_status(insists), kEngine | QOX_RPC_E_AUTH);

    // Each round has an engine of its own, so the setting on the fixture's client engine stays as
    // it is. The "default" round sets no module at all.
    for (const char* own : {"default", "simple"}) {
        SCOPED_TRACE(own);
        qox_rpc_engine eng{};
        on_loop([&] {
            ASSERT_EQ(qox_rpc_engine_init(&proc_, &eng, QOX_RPC_ENGINE_CLIENT), 0);
            qox_rpc_set_cluster_id(&eng, cluster_id_);
            if (strcmp(own, "simple") == 0) qox_rpc_set_auth_module(&eng, "simple");
        });
        qox_rpc* f = client(port, client_params(), QOX_RPC_F_AUTOCONNECT, nullptr, &eng);
        if (strcmp(own, "simple") == 0) {
            echo_ok(f);
        } else {
            EXPECT_EQ(echo_status(f), kEngine | QOX_RPC_E_AUTH);
        }
        on_loop([&] { qox_rpc_destroy(f); });
        // Drops the pointer just destroyed from the fixture's list. This works only while that
        // client is the last one added.
        rpcs_.pop_back();
        // Destroying a client may leave objects alive for a while, and the engine is taken down
        // only once the count is zero. `n` starts at 1 so that zero can only come from the engine.
        ASSERT_TRUE(qox_test::eventually([&] {
            uint32_t n = 1;
            on_loop([&] { n = qox_rpc_engine_objects(&eng); });
            return n == 0;
        }));
        on_loop([&] { qox_rpc_engine_fini(&eng); });
    }

    // A rogue acceptor that names "simple" or no module, to a client on
    // defaults: refused before anything is sent.
    RawServer rogue;
    qox_rpc_engine eng{};
    on_loop([&] {
        ASSERT_EQ(qox_rpc_engine_init(&proc_, &eng, QOX_RPC_ENGINE_CLIENT), 0);
        qox_rpc_set_cluster_id(&eng, cluster_id_);
    });
    qox_rpc* c = client(rogue.port(), client_params(), QOX_RPC_F_AUTOCONNECT, nullptr, &eng);
    for (const char* named : {"simple", ""}) {
        SCOPED_TRACE(named);
        Result& r = res();
        call_async(c, req(T_ECHO, 64), &r);
        int fd = rogue.accept_one();
        ASSERT_GE(fd, 0);
        auto hello = raw_frame(fd);
        qox_rpc_hello h;
        ASSERT_EQ(qox_rpc_parse_hello(hello.data(), static_cast<uint32_t>(hello.size()), &h), 0);
        EXPECT_STREQ(h.module, "digest");   // what the connector demands
        raw_send(fd, valid_hello(named, cluster_id_));
        // The accept follows the hello at once, without a key step. A client that adopted the
        // module named by its peer would now send its request; this one must send a refusal.
        raw_send(fd, engine_frame(QOX_RPC_FRAME_ACCEPT, {}));
        auto refuse = raw_frame(fd);
        ASSERT_EQ(refuse.size(), size_t{QOX_RPC_REFUSE_LEN});
        ASSERT_TRUE(qox_test::eventually([&] { return r.completions.load() > 0; }));
        EXPECT_EQ(r.status, kEngine | QOX_RPC_E_AUTH);
        close(fd);
    }
    on_loop([&] { qox_rpc_destroy(c); });
    rpcs_.pop_back();
    ASSERT_TRUE(qox_test::eventually([&] {
        uint32_t n = 1;
        on_loop([&] { n = qox_rpc_engine_objects(&eng); });
        return n == 0;
    }));
    on_loop([&] { qox_rpc_engine_fini(&eng); });
}

// An endpoint on defaults demands "digest": a hello that insists on
// "simple" is refused, and so is a simple handshake.
TEST_F(RpcAuthTest, AnEndpointOnDefaultsRefusesASimpleHello) {
    // No module is set on this engine, so what its hello names is the built-in default.
    qox_rpc_engine eng{};
    on_loop([&] {
        ASSERT_EQ(qox_rpc_engine_init(&proc_, &eng, QOX_RPC_ENGINE_SERVER), 0);
        qox_rpc_set_cluster_id(&eng, cluster_id_);
    });
    EchoService svc;
    uint16_t port = 0;
    on_loop([&] {
        // Port 0 lets the system pick a free port, which is then read back from the bound
        // endpoint.
        ASSERT_EQ(svc.start(&eng, params(), loopback(0)), 0);
        qox_netaddr a;
        ASSERT_EQ(qox_rpc_get_local_addr(svc.ep, &a), 0);
        port = qox_netaddr_port(&a);
    });
    int fd = raw_connect(port, 5000);
    ASSERT_GE(fd, 0);
    raw_send(fd, valid_hello("simple", cluster_id_));
    auto hello = raw_frame(fd);
    qox_rpc_hello h;
    ASSERT_EQ(qox_rpc_parse_hello(hello.data(), static_cast<uint32_t>(hello.size()), &h), 0);
    EXPECT_STREQ(h.module, "digest");
    uint8_t md5[16];
    qox_md5(kCluster, strlen(kCluster), md5);
    raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, std::vector<uint8_t>(md5, md5 + 16)));   // a simple hello
    auto next = raw_frame(fd);   // the digest challenge: a simple hello proves nothing
    EXPECT_EQ(next.size(), 24u + 48u);
    // The digest exchange is still open at this point, so a request must close the connection
    // instead of reaching the service.
    std::vector<uint8_t> r(40, 0);   // a simple client would send its requests now
    qox_put_le32(r.data(), 40);
    qox_put_le32(r.data() + 4, T_ECHO);
    raw_send(fd, r);
    EXPECT_TRUE(raw_closed(fd));
    close(fd);
    // A client set to "simple" is refused by the endpoint's demand.
    qox_rpc_engine ce{};
    on_loop([&] {
        ASSERT_EQ(qox_rpc_engine_init(&proc_, &ce, QOX_RPC_ENGINE_CLIENT), 0);
        qox_rpc_set_cluster_id(&ce, cluster_id_);
        qox_rpc_set_auth_module(&ce, "simple");
    });
    qox_rpc* c = client(port, client_params(), QOX_RPC_F_AUTOCONNECT, nullptr, &ce);
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_AUTH);
    // Starts at 1 so that the zero expected below has to come from the service's own counter.
    size_t delivered = 1;
    on_loop([&] { delivered = svc.requests; });
    EXPECT_EQ(delivered, 0u);
    on_loop([&] {
        qox_rpc_destroy(c);
        qox_rpc_destroy(svc.ep);
    });
    rpcs_.pop_back();
    ASSERT_TRUE(qox_test::eventually([&] {
        uint32_t n = 1;
        // The sum is zero only when both engines are empty, so neither is taken down while the
        // other still has objects.
        on_loop([&] { n = qox_rpc_engine_objects(&ce) + qox_rpc_engine_objects(&eng); });
        return n == 0;
    }));
    on_loop([&] {
        qox_rpc_engine_fini(&ce);
        qox_rpc_engine_fini(&eng);
    });
}

// ---- the endpoint's authenticate operation ----------------------------------------------

qox_msg* g_pending_auth;
// The operations below write these globals on the loop thread. A flag of -1 means that no
// operation has run, as the engine passes 0 or 1.
int g_auth_calls;
int g_auth_flag = -1;
bool g_refused_alloc_null;

// Returning 0 without completing leaves the connection waiting. The message now belongs to the
// test, which must complete the authentication and then free it.
int deferring_op(qox_msg* m, void*, int authenticated) {
    g_auth_calls++;
    g_auth_flag = authenticated;
    g_pending_auth = m;   // accepted later
    return 0;
}

// A nonzero return is the refusal itself. The message is not freed here, unlike in the operations
// that return 0 and take it over.
int refusing_op(qox_msg*, void*, int authenticated) {
    g_auth_calls++;
    g_auth_flag = authenticated;
    return QOX_RPC_E_AUTH;
}

// Tries to let in a peer its module refused.
int overriding_op(qox_msg* m, void*, int authenticated) {
    g_auth_calls++;
    g_auth_flag = authenticated;
    // Asks for a response with status 0, an acceptance. For a peer the module refused this is
    // expected to give null, and then there is nothing to complete.
    qox_msg* resp = qox_rpc_alloc_auth_response(m, 0);
    g_refused_alloc_null = resp == nullptr;
    if (resp) qox_rpc_complete_auth(static_cast<qox_rpc_conn*>(m->conn), resp);
    qox_free_msg(m);
    return 0;
}

class RpcAuthOpTest : public RpcAuthTest {
protected:
    void SetUp() override {
        // The globals outlive a single test, so they are cleared before the fixture starts
        // anything that could call an operation.
        g_pending_auth = nullptr;
        g_auth_calls = 0;
        g_auth_flag = -1;
        g_refused_alloc_null = false;
        RpcAuthTest::SetUp();
    }
};

TEST_F(RpcAuthOpTest, TheEndpointAcceptsWhenItsOperationCompletesTheAuthentication) {
    uint16_t port = start_server(params(), deferring_op);
    qox_rpc* c = client(port);
    Result& r = res();
    call_async(c, req(T_ECHO, 64), &r);
    ASSERT_TRUE(qox_test::eventually([&] {
        int n = 0;
        on_loop([&] { n = g_auth_calls; });
        return n == 1;
    }));
    sync_timers();
    EXPECT_EQ(g_auth_flag, 1);
    EXPECT_EQ(r.completions.load(), 0);   // nothing flows before the accept
    size_t delivered = 1;
    on_loop([&] { delivered = svc_->requests; });
    EXPECT_EQ(delivered, 0u);
    // The connection is reached through the message, so the message is freed only after the
    // authentication is completed.
    on_loop([&] {
        qox_msg* m = g_pending_auth;
        qox_msg* resp = qox_rpc_alloc_auth_response(m, 0);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(qox_rpc_complete_auth(static_cast<qox_rpc_conn*>(m->conn), resp), 0);
        qox_free_msg(m);
    });
    ASSERT_TRUE(qox_test::eventually([&] { return r.completions.load() > 0; }));
    EXPECT_EQ(r.status, 0u);
}

TEST_F(RpcAuthOpTest, AnOperationThatRefusesEndsTheClientsCallsWith3) {
    uint16_t port = start_server(params(), refusing_op);
    qox_rpc* c = client(port);
    EXPECT_EQ(echo_status(c), kEngine | QOX_RPC_E_AUTH);
    EXPECT_EQ(g_auth_flag, 1);
}

TEST_F(RpcAuthOpTest, APeerItsModuleRefusedCannotBeLetInByTheOperation) {
    uint16_t port = start_server(params(), overriding_op);
    int fd = raw_connect(port, 5000);
    ASSERT_GE(fd, 0);
    raw_send(fd, valid_hello("digest", cluster_id_));
    ASSERT_EQ(raw_frame(fd).size(), size_t{QOX_RPC_HELLO_LEN});
    uint8_t md5[16];
    qox_md5(kCluster, strlen(kCluster), md5);
    raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, std::vector<uint8_t>(md5, md5 + 16)));
    ASSERT_EQ(raw_frame(fd).size(), 24u + 48u);
    // The length is right and the number at offset 32 is 20, but the rest is filled with 3, so the
    // module itself has to reject the response.
    std::vector<uint8_t> bad(100, 3);
    qox_put_le32(bad.data() + 32, 20);
    raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, bad));
    auto refuse = raw_frame(fd);
    EXPECT_EQ(refuse.size(), size_t{QOX_RPC_REFUSE_LEN});
    EXPECT_TRUE(raw_closed(fd));
    close(fd);
    int calls = 0, flag = -1;
    bool null_resp = false;
    on_loop([&] {
        calls = g_auth_calls;
        flag = g_auth_flag;
        null_resp = g_refused_alloc_null;
    });
    // The operation is called once even for a peer its module refused, with flag 0, and cannot get
    // a response to accept it with.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(null_resp);
}

}  // namespace
