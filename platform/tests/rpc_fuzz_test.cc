// Hostile frames against the RPC frame reader: random and mutated heads and
// engine frames into the checks (every buffer exactly as long as its
// frame, so AddressSanitizer sees any over-read), random bytes and frames
// into a live endpoint, and a hostile server answering a live client. The
// engine must drop what it cannot take, never crash, and keep serving.
#include <memory>
#include <random>
#include <thread>

#include "rpc_raw.h"
#include "rpc_test_util.h"

namespace {

using namespace rpctest;
using namespace rpcraw;

// ---- the checks themselves ------------------------------------------------------------

// What a head may claim for each stage, from the wire layout.
bool allowed(const qox_rpc_head& h, uint32_t stage, uint32_t max) {
    bool engine = h.kind == QOX_RPC_KIND_ENGINE;
    switch (stage) {
    case QOX_RPC_RX_HELLO:
        return engine && h.type == QOX_RPC_FRAME_HELLO && h.len == QOX_RPC_HELLO_LEN;
    case QOX_RPC_RX_AUTH_CONNECTOR:
    case QOX_RPC_RX_AUTH_ACCEPTOR:
        // Both handshake stages take engine frames alone, so the kind is settled once here and the
        // type then picks the length bound.
        if (!engine) return false;
        if (h.type == QOX_RPC_FRAME_REFUSE) return h.len == QOX_RPC_REFUSE_LEN;
        // An AUTH frame must carry at least one payload byte (25 bytes or more), while an ACCEPT
        // may be a bare 24-byte head. ACCEPT travels to the connector, so an acceptor that
        // receives one must refuse it.
        if (h.type == QOX_RPC_FRAME_AUTH) return h.len > 24 && h.len <= 24 + QOX_RPC_AUTH_PAYLOAD_MAX;
        if (h.type == QOX_RPC_FRAME_ACCEPT)
            return stage == QOX_RPC_RX_AUTH_CONNECTOR && h.len >= 24 && h.len <= 24 + QOX_RPC_AUTH_PAYLOAD_MAX;
        return false;
    case QOX_RPC_RX_OPEN_ACCEPTOR:
        return h.kind == QOX_RPC_KIND_REQUEST && h.len >= 24 && h.len <= max;
    case QOX_RPC_RX_OPEN_CONNECTOR:
        // An error reply needs 48 bytes where a plain reply needs 24, so a length of 47 passes for
        // one kind and fails for the other.
        return (h.kind == QOX_RPC_KIND_REPLY && h.len >= 24 && h.len <= max) ||
               (h.kind == QOX_RPC_KIND_ERROR && h.len >= 48 && h.len <= max);
    // Reached by the two stage numbers from QOX_RPC_RX_STAGES up that the random test also draws;
    // no head is valid there.
    default:
        return false;
    }
}

TEST(RpcFrameChecks, RandomHeadsAreTakenOnlyWithinTheirBounds) {
    // The seed is fixed, so a failing iteration comes back with the same bytes on the next run.
    std::mt19937_64 rng(7);
    const uint32_t interesting[] = {0, 1, 23, 24, 25, 32, 47, 48, 95, 96, 97, 4120, 4121, QOX_RPC_MAX_MSG,
                                    QOX_RPC_MAX_MSG + 1, 0x7fffffff, 0xffffffff};
    for (int i = 0; i < 200000; i++) {
        auto head = std::make_unique<uint8_t[]>(24);
        for (int k = 0; k < 24; k++) head[k] = static_cast<uint8_t>(rng());
        // A uniformly random 32-bit length almost always exceeds the maximum. Half the draws
        // therefore come from the table, which sits on both sides of limits such as 23/24, 47/48
        // and 96/97.
        uint32_t len = rng() % 2 ? interesting[rng() % std::size(interesting)] : static_cast<uint32_t>(rng());
        qox_put_le32(head.get(), len);
        if (rng() % 2) qox_put_le32(head.get() + 4, static_cast<uint32_t>(rng() % 6));
        uint32_t stage = static_cast<uint32_t>(rng() % (QOX_RPC_RX_STAGES + 2));
        // One draw in four uses a smaller maximum, which may even fall below the 24 bytes of a
        // head.
        uint32_t max = rng() % 4 ? uint32_t{QOX_RPC_MAX_MSG} : static_cast<uint32_t>(rng() % 0x30000);
        qox_rpc_head h;
        int rc = qox_rpc_check_head(head.get(), stage, max, &h);
        // The length must be filled in for refused heads too, since this is asserted before the
        // result is looked at.
        ASSERT_EQ(h.len, len);
        // Compared in both directions: a head wrongly taken fails, and so does one wrongly
        // refused. With a maximum below 24 nothing may pass, not even handshake frames, whose own
        // bounds ignore the maximum.
        ASSERT_EQ(rc == 0, max >= 24 && allowed(h, stage, max)) << "len " << len << " stage " << stage;
    }
}

TEST(RpcFrameChecks, MutatedAndTruncatedHellosNeverYieldABadModuleName) {
    std::mt19937 rng(11);
    qox_rpc_hello h;
    auto good = valid_hello("digest");
    ASSERT_EQ(qox_rpc_parse_hello(good.data(), 96, &h), 0);
    EXPECT_STREQ(h.module, "digest");
    for (int i = 0; i < 100000; i++) {
        std::vector<uint8_t> f = good;
        int flips = 1 + static_cast<int>(rng() % 4);
        // A flip may land on the same byte twice or write the value already there, so some copies
        // stay valid. That is why the loop checks what a successful parse yields and doesn't
        // demand failure.
        for (int k = 0; k < flips; k++) f[rng() % f.size()] = static_cast<uint8_t>(rng());
        // About one hello in eight is cut to 0..96 bytes; the buffer is cut with it.
        uint32_t len = rng() % 8 ? 96 : static_cast<uint32_t>(rng() % 97);
        auto buf = std::make_unique<uint8_t[]>(len ? len : 1);
        memcpy(buf.get(), f.data(), len);
        if (qox_rpc_parse_hello(buf.get(), len, &h) == 0) {
            ASSERT_EQ(len, 96u);
            ASSERT_TRUE(qox_rpc_module_name_ok(h.module)) << h.module;
            ASSERT_LT(strlen(h.module), 32u);
        }
        // The same bytes go to the refuse parser. Its result is ignored because the point here is
        // which memory it reads.
        uint32_t code;
        qox_rpc_parse_refuse(buf.get(), len, &code);
    }
    // Bytes after the name, or a name of forbidden characters, are refused.
    auto junk = valid_hello("simple");
    // "simple" fills bytes 0 to 5 of the name, and 6 to 9 stay zero. A parser that stopped at the
    // first zero would miss this stray byte.
    junk[QOX_RPC_HELLO_OFF_NAME + 10] = 'x';
    EXPECT_NE(qox_rpc_parse_hello(junk.data(), 96, &h), 0);
    auto slash = valid_hello("../x");
    EXPECT_NE(qox_rpc_parse_hello(slash.data(), 96, &h), 0);
    auto longname = valid_hello("simple");
    // The name bytes stay good and just the claimed length is wrong: 32 is one more than the
    // longest name the loop above lets through.
    qox_put_le32(longname.data() + QOX_RPC_HELLO_OFF_NAMELEN, 32);
    EXPECT_NE(qox_rpc_parse_hello(longname.data(), 96, &h), 0);
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A frame with a plausible head and a random body; its length field may lie.
std::vector<uint8_t> random_frame(std::mt19937& rng) {
    uint32_t body = rng() % 200;
    std::vector<uint8_t> f = random_bytes(rng, 24 + body);
    uint32_t len = 24 + body;
    // Two cases in five keep the true length. Too large a value leaves the receiver waiting for
    // bytes that don't come or exceeds the maximum, and a value under 24 can't even cover the
    // head.
    switch (rng() % 5) {
    case 0: len = static_cast<uint32_t>(rng()); break;
    case 1: len = QOX_RPC_MAX_MSG + 1 + rng() % 100; break;
    case 2: len = rng() % 24; break;
    default: break;
    }
    qox_put_le32(f.data(), len);
    qox_put_le32(f.data() + 4, rng() % 2 ? static_cast<uint32_t>(rng() % 6) : static_cast<uint32_t>(rng()));
    qox_rpc_set_kind(f.data(), rng() % 4);
    return f;
}

class RpcFuzzTest : public RpcFixture {};

TEST_F(RpcFuzzTest, AnEndpointSurvivesHostileBytesAndFramesAndKeepsServing) {
    uint16_t port = start_server();
    std::mt19937 rng(2024);
    for (int round = 0; round < 150; round++) {
        // Each round from an address of its own: the endpoint slows down
        // handshakes from an address that keeps failing them.
        int fd = raw_connect(port, 200, static_cast<uint8_t>(2 + round));
        ASSERT_GE(fd, 0);
        int scenario = round % 4;
        if (scenario == 0) {
            raw_send(fd, random_bytes(rng, 1 + rng() % 3000));
        } else {
            raw_send(fd, valid_hello(""));
            if (scenario >= 2) {
                // The endpoint's hello and its accept.
                auto h = raw_frame(fd);
                auto a = raw_frame(fd);
                ASSERT_FALSE(h.empty());
                ASSERT_FALSE(a.empty());
                EXPECT_EQ(qox_get_le32(a.data() + 4), uint32_t{QOX_RPC_FRAME_ACCEPT});
            }
            if (scenario == 3) {
                // A proper request first: answered.
                std::vector<uint8_t> r(40, 0);
                qox_put_le32(r.data(), 40);
                qox_put_le32(r.data() + 4, T_ECHO);
                raw_send(fd, r);
                auto reply = raw_frame(fd);
                ASSERT_EQ(reply.size(), 40u);
                EXPECT_EQ(qox_rpc_kind_of(reply.data()), uint32_t{QOX_RPC_KIND_REPLY});
            }
            int frames = 1 + static_cast<int>(rng() % 5);
            // The endpoint may drop the connection after the first bad frame; raw_send then
            // returns quietly, so the remaining sends do no harm.
            for (int k = 0; k < frames; k++) raw_send(fd, random_frame(rng));
        }
        uint8_t sink[4096];
        // Ends when the endpoint closes or after 200 ms of silence, as when a frame claimed more
        // bytes than were sent.
        while (recv(fd, sink, sizeof sink, 0) > 0) {
        }
        close(fd);
    }
    qox_rpc* c = client(port);
    Result& r = res();
    call(c, req(T_ECHO, 1000), &r);
    EXPECT_EQ(r.status, 0u);
    // Polled, because the endpoint notices the closed raw sockets some time after close() returns.
    // The one connection left is the client's.
    EXPECT_TRUE(qox_test::eventually([&] { return conns(&srv_) == 1; }));
}

TEST_F(RpcFuzzTest, APeerThatStopsInTheMiddleOfAFrameIsDropped) {
    // The last two arguments shorten timeout_ms to 100 and idle to 1, so the stalled peer is
    // dropped quickly.
    uint16_t port = start_server(params(QOX_RPC_MAX_MSG, 5000, 1000, 100, 1));
    // The 10 s read limit is far above the server's timeout. raw_closed returns false when a read
    // times out, so true means the server really closed.
    int fd = raw_connect(port, 10000);
    ASSERT_GE(fd, 0);
    raw_send(fd, valid_hello(""));
    ASSERT_FALSE(raw_frame(fd).empty());   // hello
    ASSERT_FALSE(raw_frame(fd).empty());   // accept
    std::vector<uint8_t> part(34, 0);      // a 1000-byte request, 34 bytes of it
    qox_put_le32(part.data(), 1000);
    qox_put_le32(part.data() + 4, T_ECHO);
    raw_send(fd, part);
    EXPECT_TRUE(raw_closed(fd));
    close(fd);
    EXPECT_TRUE(qox_test::eventually([&] { return conns(&srv_) == 0; }));
}

TEST_F(RpcFuzzTest, AClientSurvivesAHostileServerAndEachCallCompletesOnce) {
    RawServer srv;
    qox_rpc* c = client(srv.port());
    std::mt19937 rng(99);
    enum { kValid, kGarbage, kHuge, kShortError, kOtherXid, kTruncated, kErrorZero, kEngineFrame, kCount };
    for (int round = 0; round < 64; round++) {
        int scenario = round % kCount;
        Result& r = res();
        // Must not block: this same thread plays the server below and has yet to accept the
        // connection the call needs.
        call_async(c, req(T_ECHO, 64), &r);
        int fd = srv.accept_one();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(raw_frame(fd).size(), size_t{QOX_RPC_HELLO_LEN});   // the client's hello
        raw_send(fd, valid_hello(""));
        std::vector<uint8_t> accept(24, 0);
        qox_put_le32(accept.data(), 24);
        qox_put_le32(accept.data() + 4, QOX_RPC_FRAME_ACCEPT);
        qox_rpc_set_kind(accept.data(), QOX_RPC_KIND_ENGINE);
        raw_send(fd, accept);
        auto request = raw_frame(fd);
        ASSERT_EQ(request.size(), 64u);
        // Start from a correct reply, the request's bytes with the response type and kind, so that
        // each scenario below spoils one thing.
        std::vector<uint8_t> reply(64, 0);
        memcpy(reply.data(), request.data(), 64);
        qox_put_le32(reply.data() + 4, T_ECHO | 1);
        qox_rpc_set_kind(reply.data(), QOX_RPC_KIND_REPLY);
        switch (scenario) {
        case kValid: break;
        case kGarbage: reply = random_bytes(rng, 1 + rng() % 500); break;
        case kHuge: qox_put_le32(reply.data(), QOX_RPC_MAX_MSG + 1); break;
        case kShortError:
            qox_rpc_set_kind(reply.data(), QOX_RPC_KIND_ERROR);
            qox_put_le32(reply.data(), 40);
            reply.resize(40);
            break;
        case kOtherXid: reply[20] ^= 1; break;
        // The head still announces 64 bytes, so the stream ends in the middle of the frame.
        case kTruncated: reply.resize(30); break;
        case kErrorZero:
            qox_rpc_set_kind(reply.data(), QOX_RPC_KIND_ERROR);
            qox_put_le32(reply.data() + 24, 0);
            break;
        case kEngineFrame: qox_rpc_set_kind(reply.data(), QOX_RPC_KIND_ENGINE); break;
        }
        raw_send(fd, reply);
        if (scenario != kValid) {
            // End of stream finishes the cases in which the client would otherwise keep waiting,
            // such as the truncated frame or the reply with another xid.
            shutdown(fd, SHUT_WR);
            uint8_t sink[256];
            while (recv(fd, sink, sizeof sink, 0) > 0) {
            }
        }
        ASSERT_TRUE(qox_test::eventually([&] { return r.completions.load() > 0; })) << "scenario " << scenario;
        sync_timers();
        // The wait above stops at the first completion; this count, taken after sync_timers, is
        // what exposes a call completed twice.
        EXPECT_EQ(r.completions.load(), 1);
        if (scenario == kValid) {
            EXPECT_EQ(r.status, 0u);
        } else if (scenario == kErrorZero) {
            // An error reply with code 0 must not pass for success, which is also status 0, so the
            // engine reports its own error instead.
            EXPECT_EQ(r.status, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_MSG);
        } else {
            EXPECT_NE(r.status, 0u) << "scenario " << scenario;
            EXPECT_NE(r.status & QOX_MSG_STATUS_ENGINE, 0u);
        }
        // Without the reset, the connection of a valid round would stay up, the next call would
        // reuse it, and accept_one would block with nothing to accept.
        on_loop([&] { qox_rpc_reset(c); });
        close(fd);
    }
}

}  // namespace
