// Calls through the RPC engine: completion exactly once with the right
// payload, connection loss and recovery against a real server process,
// size limits, error replies, time-outs, idle collection, counters and the
// client's connection operations.
#include <signal.h>

#include <cmath>
#include <random>
#include <string>

#include "qox/perfcounter.h"
#include "rpc_test_util.h"
#include "test_child.h"

namespace {

using namespace rpctest;

// Marks a status produced by the local engine. An error code that arrived in the peer's reply has
// no such mark, so the same number with and without it tells the two sources apart.
constexpr uint32_t kEngine = QOX_MSG_STATUS_ENGINE;

struct Driver;
class RpcCallTest : public RpcFixture {
protected:
    void TearDown() override {
        // The driver is destroyed after the fixture's own teardown because completions reach it
        // through m->priv[0]. Freeing it first would leave that pointer dangling for a call still
        // pending.
        RpcFixture::TearDown();
        driver_.reset();
    }
    std::unique_ptr<Driver> driver_;
};

// The echo tool as a child process; its port.
uint16_t start_echo_child(qox_test::Child* child, uint16_t port = 0) {
    std::string line;
    // With port 0 the tool's own output tells which port it got; a restart passes the earlier port
    // to get the same address. Reading the line also waits until the tool reports that it listens.
    // The number starts after the 10 characters of "listening ", and a return of 0 means failure.
    if (!child->start({qox_test::tool_path("rpc_echo_tool"), "-p", std::to_string(port)})) return 0;
    if (!child->read_line(&line) || line.rfind("listening ", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(10)));
}

// Connection-aborted operations seen by a client.
struct Aborts {
    // Written by the operation on the loop and read by the test thread, hence atomic.
    std::atomic<int> count{0};
    std::atomic<int> last{0};
    static void op(qox_rpc_conn* c, int err) {
        auto* a = static_cast<Aborts*>(qox_rpc_conn_priv(c));
        // The error is stored before the count rises, so a reader that has seen the new count also
        // sees its error.
        a->last = err;
        a->count++;
    }
};

qox_rpc_ops abort_ops() {
    qox_rpc_ops ops{};
    ops.conn_aborted = Aborts::op;
    return ops;
}

// ---- many calls -----------------------------------------------------------------------

struct Driver {
    static constexpr int kCalls = 10000;
    static constexpr int kInFlight = 64;
    qox_rpc_engine* engine;
    qox_rpc* client;
    // The plain fields from here on are used by issue and done_cb, which both run on the loop, so
    // they need no lock. The test thread reads completions only after all calls are done.
    std::mt19937 rng{12345};
    int issued = 0;
    int in_flight = 0;
    std::vector<int> completions = std::vector<int>(kCalls, 0);
    std::vector<uint32_t> crcs = std::vector<uint32_t>(kCalls, 0);
    std::vector<uint32_t> sizes = std::vector<uint32_t>(kCalls, 0);
    // These two are polled from the test thread while the loop still updates them.
    std::atomic<int> done{0};
    std::atomic<int> bad{0};

    // Sizes spread evenly over the logarithm, so that small and large
    // messages both come often; the first two are the extremes.
    uint32_t next_size(int i) {
        if (i == 0) return 80;
        if (i == 1) return QOX_RPC_MAX_MSG;
        std::uniform_real_distribution<double> d(std::log(80.0), std::log(double(QOX_RPC_MAX_MSG)));
        // The exponential of a value near the upper bound can round to just above the limit, so
        // the result is capped; an oversized message would be refused rather than echoed.
        return std::min<uint32_t>(QOX_RPC_MAX_MSG, static_cast<uint32_t>(std::exp(d(rng))));
    }

    void issue() {
        // Tops the window up to kInFlight. It is called once to start and then from each
        // completion, so the load stays at 64 calls until the last index has been issued.
        while (in_flight < kInFlight && issued < kCalls) {
            int i = issued++;
            uint32_t size = next_size(i);
            qox_msg* m = request(engine, i % 2 ? T_ECHO_SELF : T_ECHO, size);
            // The payload starts at byte 28: 24 bytes of message header, then the 32-bit CRC at
            // 24. The smallest size, 80, leaves 52 random bytes.
            for (uint32_t p = 28; p < size; p++) m->data[p] = static_cast<uint8_t>(rng());
            uint32_t crc = qox_crc32(0, m->data + 28, size - 28);
            qox_put_le32(m->data + 24, crc);
            crcs[i] = crc;
            sizes[i] = size;
            m->priv[0] = this;
            // The call's index travels inside the pointer value itself, so nothing has to be
            // allocated or freed per call.
            m->priv[1] = reinterpret_cast<void*>(static_cast<intptr_t>(i));
            m->complete = done_cb;
            // Counted before the call is handed over, so that its completion can never lower the
            // number ahead of this increment.
            in_flight++;
            qox_rpc_call(client, m);
        }
    }

    static void done_cb(qox_msg* m) {
        auto* d = static_cast<Driver*>(m->priv[0]);
        int i = static_cast<int>(reinterpret_cast<intptr_t>(m->priv[1]));
        // Counting per index, not just in total, tells a call that completed twice from two calls
        // that completed once.
        d->completions[i]++;
        qox_msg* r = m->response;
        // The reply must have the request's size, the request's type with the low bit set, and the
        // stored CRC. The CRC is also computed afresh over the received bytes, so a damaged
        // payload with an intact CRC field is still noticed.
        bool ok = m->status == 0 && r && r->size == d->sizes[i] && qox_get_le32(r->data) == r->size &&
                  qox_get_le32(r->data + 4) == (qox_get_le32(m->data + 4) | 1) &&
                  qox_get_le32(r->data + 24) == d->crcs[i] &&
                  qox_crc32(0, r->data + 28, r->size - 28) == d->crcs[i] &&
                  qox_rpc_kind_of(r->data) == QOX_RPC_KIND_REPLY;
        if (!ok) d->bad++;
        // Everything needed from the message has been read by now; m must not be used after this.
        qox_free_msg(m);
        // The slot is given back before issue runs, otherwise the loop there would find the window
        // full. issue still reads the Driver after done has reached kCalls, so that count alone
        // does not allow the Driver to be freed.
        d->in_flight--;
        d->done++;
        d->issue();
    }
};

TEST_F(RpcCallTest, TenThousandCallsOfAllSizesCompleteOnceWithTheirPayload) {
    qox_test::Child echo;
    uint16_t port = start_echo_child(&echo);
    ASSERT_NE(port, 0);
    qox_rpc* c = client(port);
    // Kept until the loop is done with it, also when the test fails early.
    driver_ = std::make_unique<Driver>();
    Driver& d = *driver_;
    d.engine = &cli_;
    d.client = c;
    // The first batch is issued on the loop, because the completions that continue it change the
    // same fields there.
    on_loop([&] { d.issue(); });
    ASSERT_TRUE(qox_test::eventually([&] { return d.done.load() == Driver::kCalls; }, std::chrono::seconds(300)))
        << d.done.load() << " of " << Driver::kCalls;
    sync_timers();
    EXPECT_EQ(d.bad.load(), 0);
    for (int i = 0; i < Driver::kCalls; i++) ASSERT_EQ(d.completions[i], 1) << "call " << i;
    EXPECT_EQ(conns(&cli_), 1u);   // all on one connection
}

// ---- connection loss ------------------------------------------------------------------

TEST_F(RpcCallTest, KilledServerEndsPendingCallsAndARestartedOneIsReachedAgain) {
    qox_test::Child echo;
    uint16_t port = start_echo_child(&echo);
    ASSERT_NE(port, 0);
    Aborts aborts;
    qox_rpc_ops ops = abort_ops();
    qox_rpc* c = client(port, client_params(), QOX_RPC_F_AUTOCONNECT, &ops);
    on_loop([&] { c->priv = &aborts; });

    Result& ok = res();
    call(c, req(T_ECHO, 100), &ok);
    ASSERT_EQ(ok.status, 0u);

    Result* held[5];
    // The pointers are taken by reference so that the array is filled and the results can be
    // inspected after the kill.
    for (auto*& h : held) {
        h = &res();
        call_async(c, req(T_HOLD, 64), h);
    }
    Result& stats = res();   // answered only after the holds were delivered
    call(c, req(T_STATS, 24), &stats);
    ASSERT_EQ(stats.status, 0u);
    // One echo, five holds and the statistics request itself make 7, which proves the holds were
    // with the server when it is killed.
    EXPECT_EQ(qox_get_le64(stats.rsp.data() + 24), 7u);

    echo.signal(SIGKILL);
    // Waiting for the process to end makes sure it is really gone before the test tries the port
    // again.
    echo.wait();
    for (Result* h : held) {
        ASSERT_TRUE(qox_test::eventually([&] { return h->completions.load() > 0; }));
        // How the loss shows up depends on how the connection ends, as a close or as a reset, so
        // both codes are accepted.
        EXPECT_TRUE(h->status == (kEngine | QOX_RPC_E_CLOSED) || h->status == (kEngine | QOX_RPC_E_RESET))
            << std::hex << h->status;
    }
    sync_timers();
    for (Result* h : held) EXPECT_EQ(h->completions.load(), 1);
    // The operation runs once for the lost connection, not once for each of its five pending
    // calls.
    EXPECT_EQ(aborts.count.load(), 1);
    EXPECT_TRUE(aborts.last == int(QOX_RPC_E_CLOSED) || aborts.last == int(QOX_RPC_E_RESET));

    Result& down = res();   // nobody listens: the connect fails
    call(c, req(T_ECHO, 100), &down);
    EXPECT_EQ(down.status, kEngine | QOX_RPC_E_CONNECT);

    qox_test::Child again;
    // The port must be the same one, since the client keeps the address it was created with.
    ASSERT_EQ(start_echo_child(&again, port), port);
    Result& back = res();   // the next call connects again by itself
    call(c, req(T_ECHO, 100), &back);
    EXPECT_EQ(back.status, 0u);

    on_loop([&] { qox_rpc_reset(c); });
    Result& after_reset = res();
    call(c, req(T_ECHO, 100), &after_reset);
    EXPECT_EQ(after_reset.status, 0u);
    EXPECT_EQ(aborts.count.load(), 2);   // the refused connect; never the owner's reset
}

TEST_F(RpcCallTest, ResetCompletesWaitingCallsWithClosedAndRunsNoOperation) {
    uint16_t port = start_server();
    Aborts aborts;
    qox_rpc_ops ops = abort_ops();
    qox_rpc* c = client(port, client_params(), QOX_RPC_F_AUTOCONNECT, &ops);
    on_loop([&] { c->priv = &aborts; });
    Result& held = res();
    call_async(c, req(T_HOLD, 64), &held);
    // This call follows the hold on the same connection, so its answer shows that the hold has
    // already been sent. The reset then meets a call waiting for its reply, not one still in a
    // queue.
    Result& stats = res();
    call(c, req(T_STATS, 24), &stats);
    on_loop([&] { qox_rpc_reset(c); });
    ASSERT_TRUE(qox_test::eventually([&] { return held.completions.load() > 0; }));
    EXPECT_EQ(held.status, kEngine | QOX_RPC_E_CLOSED);
    sync_timers();
    // The operation reports a loss the owner did not ask for; the owner's own reset must leave the
    // count at 0.
    EXPECT_EQ(aborts.count.load(), 0);
}

// ---- size limits and malformed messages -----------------------------------------------

TEST_F(RpcCallTest, OversizedAndMalformedMessagesAreRefusedWithoutBeingSent) {
    uint16_t port = start_server();
    qox_rpc* c = client(port);
    // Opens the connection, so that the refusals below can be shown to leave it in place.
    Result& first = res();
    call(c, req(T_ECHO, 64), &first);
    ASSERT_EQ(first.status, 0u);

    Result& big = res();
    call(c, req(T_ECHO, QOX_RPC_MAX_MSG + 1), &big);
    EXPECT_EQ(big.status, kEngine | QOX_RPC_E_MSG);

    Result& lying = res();   // the length field must be the size
    qox_msg* m = req(T_ECHO, 64);
    // The buffer has 64 bytes but the length field now claims 65. Sending it would make the
    // receiver wait for a byte that never comes.
    qox_put_le32(m->data, 65);
    call(c, m, &lying);
    EXPECT_EQ(lying.status, kEngine | QOX_RPC_E_MSG);

    Result& tiny = res();
    // Ten bytes cannot hold the 24-byte header, so there is no complete type or xid to send.
    qox_msg* t = qox_rpc_alloc_output_msg(10);
    call(c, t, &tiny);
    EXPECT_EQ(tiny.status, kEngine | QOX_RPC_E_MSG);

    Result& stats = res();   // none of them reached the server, and the connection stayed
    call(c, req(T_STATS, 24), &stats);
    ASSERT_EQ(stats.status, 0u);
    // Only the first echo and this request were counted, so the three refused messages never
    // arrived.
    EXPECT_EQ(qox_get_le64(stats.rsp.data() + 24), 2u);
    EXPECT_EQ(conns(&cli_), 1u);
}

TEST_F(RpcCallTest, AMessageLongerThanThePeerTakesIsRefusedUnsent) {
    uint16_t port = start_server(params(8192));
    qox_rpc* c = client(port);
    Result& big = res();
    // One byte above the limit given to the server fails, and exactly 8192 passes below. Testing
    // both sides of the edge catches a comparison that is off by one.
    call(c, req(T_ECHO, 8193), &big);
    EXPECT_EQ(big.status, kEngine | QOX_RPC_E_MSG);
    Result& fits = res();   // on the same connection
    call(c, req(T_ECHO, 8192), &fits);
    EXPECT_EQ(fits.status, 0u);
    EXPECT_EQ(conns(&srv_), 1u);
}

// The receiver's hello bounds what the other side sends: a reply longer
// than the client takes is not sent; the service's send completes with 2,
// the client's call gets an error reply 2 at once, and the connection stays.
TEST_F(RpcCallTest, AReplyLongerThanThePeerTakesFailsWith2AndTheConnectionStays) {
    uint16_t port = start_server();
    qox_rpc* small = client(port, params(4096, 5000, 50, 30000, 1));
    // Cleared first, so that the wait for a non-zero value below cannot be satisfied by an earlier
    // status.
    g_error_reply_status.store(0);
    Result& r = res();   // the error reply would be 48 + 8000 bytes
    call(small, req2(T_ERROR, 75, 8000), &r);
    // The code carries no engine mark because it reached the client inside an error reply. The
    // service's own failed send, checked next, ends with the same code plus the mark.
    EXPECT_EQ(r.status, uint32_t{QOX_RPC_E_MSG});
    EXPECT_TRUE(qox_test::eventually([&] { return g_error_reply_status.load() != 0; }));
    EXPECT_EQ(g_error_reply_status.load(), kEngine | QOX_RPC_E_MSG);
    Result& fits = res();   // the same connection serves the next calls
    // 48 bytes of error header and 4048 of data make exactly 4096, the largest reply this client
    // takes, so the service's code 75 gets through.
    call(small, req2(T_ERROR, 75, 4096 - 48), &fits);
    EXPECT_EQ(fits.status, 75u);
    Result& again = res();
    call(small, req(T_ECHO, 100), &again);
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(conns(&srv_), 1u);
}

// ---- replies --------------------------------------------------------------------------

TEST_F(RpcCallTest, RepliesAndErrorRepliesReachTheCallerWithCodeAndData) {
    uint16_t port = start_server();
    qox_rpc* c = client(port);

    Result& echo = res();
    qox_msg* m = req(T_ECHO, 40);
    uint8_t xid[16];
    // Saved before the call, since the message is given away there and may no longer be read.
    memcpy(xid, m->data + 8, 16);
    call(c, m, &echo);
    ASSERT_EQ(echo.status, 0u);
    ASSERT_EQ(echo.rsp.size(), 40u);
    EXPECT_EQ(qox_get_le32(echo.rsp.data() + 4), T_ECHO | 1);
    EXPECT_EQ(qox_rpc_kind_of(echo.rsp.data()), uint32_t{QOX_RPC_KIND_REPLY});
    // The kind is kept within the xid bytes, so a reply differs from its request there. Setting it
    // back to a request makes the 16 bytes comparable.
    qox_rpc_set_kind(echo.rsp.data(), QOX_RPC_KIND_REQUEST);
    EXPECT_EQ(memcmp(echo.rsp.data() + 8, xid, 16), 0);

    Result& code = res();   // refused by the message-input operation: 48 bytes
    call(c, req2(T_CODE, 30, 0), &code);
    EXPECT_EQ(code.status, 30u);
    ASSERT_EQ(code.rsp.size(), 48u);
    EXPECT_EQ(qox_rpc_kind_of(code.rsp.data()), uint32_t{QOX_RPC_KIND_ERROR});
    EXPECT_EQ(qox_get_le32(code.rsp.data() + 24), 30u);

    Result& unknown = res();
    call(c, req(0x3ffe, 24), &unknown);
    // A type the service does not know is answered by the peer, so the status is the bare code.
    EXPECT_EQ(unknown.status, 2u);

    struct Case {
        uint32_t code, n;
    } cases[] = {{75, 0}, {75, 100}, {8, 4000}, {40, QOX_RPC_MAX_MSG - 48}};
    // The cases run from no data up to a reply of exactly QOX_RPC_MAX_MSG bytes, 48 of header plus
    // the rest as data.
    for (const Case& k : cases) {
        Result& e = res();
        call(c, req2(T_ERROR, k.code, k.n), &e);
        EXPECT_EQ(e.status, k.code) << k.n;
        ASSERT_EQ(e.rsp.size(), 48u + k.n);
        EXPECT_EQ(qox_get_le32(e.rsp.data() + 4), T_ERROR | 1);
        // With no data the reply ends at byte 48, so the checks of the data description and
        // contents apply only to the other cases.
        if (!k.n) continue;
        EXPECT_EQ(qox_get_le32(e.rsp.data() + 36), 1u);
        EXPECT_EQ(qox_get_le32(e.rsp.data() + 40), k.n);
        EXPECT_EQ(qox_get_le32(e.rsp.data() + 44), kErrValue);
        // The bytes are folded into one flag, so that a bad reply gives one failure instead of one
        // for each of up to QOX_RPC_MAX_MSG - 48 bytes.
        bool same = true;
        for (uint32_t i = 0; i < k.n; i++) same &= e.rsp[48 + i] == err_data_byte(i);
        EXPECT_TRUE(same) << k.n;
    }
}

TEST_F(RpcCallTest, ACallWithoutReplyTimesOutAndTheConnectionStays) {
    uint16_t port = start_server();
    // The fourth argument is 200 here against 30000 in other tests, so that the call held by the
    // service runs out of time quickly.
    qox_rpc* c = client(port, params(QOX_RPC_MAX_MSG, 5000, 50, 200, 0));
    Result& held = res();
    call(c, req(T_HOLD, 64), &held);
    EXPECT_EQ(held.status, kEngine | QOX_RPC_E_TIMEOUT);
    Result& echo = res();
    call(c, req(T_ECHO, 64), &echo);
    EXPECT_EQ(echo.status, 0u);
    // A single connection on the server side shows that the time-out ended the call alone and that
    // the echo did not have to reconnect.
    EXPECT_EQ(conns(&srv_), 1u);
}

TEST_F(RpcCallTest, AnEndpointStopsReadingAtItsWindowUntilRequestsAreFreed) {
    // The third argument is the window: the endpoint may have two requests unfreed before it stops
    // reading.
    uint16_t port = start_server(params(QOX_RPC_MAX_MSG, 5000, 2, 30000, 3));
    qox_rpc* c = client(port);
    Result& h1 = res();
    Result& h2 = res();
    Result& echo = res();
    call_async(c, req(T_HOLD, 64), &h1);
    call_async(c, req(T_HOLD, 64), &h2);
    call_async(c, req(T_ECHO, 64), &echo);
    ASSERT_TRUE(qox_test::eventually([&] {
        size_t n = 0;
        // The list belongs to the service on the loop, so its size is read there and not from the
        // test thread.
        on_loop([&] { n = svc_->held.size(); });
        return n == 2;
    }));
    sync_timers();
    EXPECT_EQ(echo.completions.load(), 0);   // two requests unfreed: the third is not read
    on_loop([&] {
        // Freeing the requests opens the window again, and the echo that was waiting unread gets
        // its answer. The list is cleared in the same step so that no freed pointer stays in it.
        for (qox_msg* m : svc_->held) qox_free_msg(m);
        svc_->held.clear();
    });
    ASSERT_TRUE(qox_test::eventually([&] { return echo.completions.load() > 0; }));
    EXPECT_EQ(echo.status, 0u);
}

// ---- idle connections -----------------------------------------------------------------

TEST_F(RpcCallTest, IdleConnectionsAreClosedQuietlyAndTheNextCallReconnects) {
    // The server gets the short idle limit, 100, so it is the side that closes.
    uint16_t port = start_server(params(QOX_RPC_MAX_MSG, 5000, 1000, 100, 1));
    Aborts aborts;
    qox_rpc_ops ops = abort_ops();
    // The client would keep its connection; the endpoint collects it.
    qox_rpc* c = client(port, params(QOX_RPC_MAX_MSG, 5000, 50, 30000, 0), QOX_RPC_F_AUTOCONNECT, &ops);
    on_loop([&] { c->priv = &aborts; });
    Result& first = res();
    call(c, req(T_ECHO, 64), &first);
    ASSERT_EQ(first.status, 0u);
    // Both ends must drop to zero: the client has to notice the close and let go of its side too.
    ASSERT_TRUE(qox_test::eventually([&] { return conns(&srv_) == 0 && conns(&cli_) == 0; }));
    Result& second = res();
    call(c, req(T_ECHO, 64), &second);
    EXPECT_EQ(second.status, 0u);
    // An idle close has no pending call to lose, so it must not be reported as an abort.
    EXPECT_EQ(aborts.count.load(), 0);

    // And a client collects its own idle connection.
    qox_rpc* d = client(port, params(QOX_RPC_MAX_MSG, 5000, 50, 100, 1));
    Result& third = res();
    call(d, req(T_ECHO, 64), &third);
    ASSERT_TRUE(qox_test::eventually([&] { return conns(&cli_) == 0; }));
    Result& fourth = res();
    call(d, req(T_ECHO, 64), &fourth);
    EXPECT_EQ(fourth.status, 0u);
}

TEST_F(RpcCallTest, BeyondTheCollectorsLimitTheLongestIdleConnectionsAreClosed) {
    uint16_t port = start_server();
    // The collector is restarted with room for one connection. The two clients below need one
    // each, so one of them has to go.
    on_loop([&] { qox_rpc_init_gc(&cli_, 1); });
    qox_rpc* a = client(port);
    qox_rpc* b = client(port);
    Result& ra = res();
    Result& rb = res();
    call(a, req(T_ECHO, 64), &ra);
    call(b, req(T_ECHO, 64), &rb);
    ASSERT_TRUE(qox_test::eventually([&] { return conns(&cli_) <= 1; }));
    Result& ra2 = res();
    Result& rb2 = res();
    // One of these clients has lost its connection, and which one does not matter: the call must
    // succeed either way, by reconnecting if needed.
    call(a, req(T_ECHO, 64), &ra2);
    call(b, req(T_ECHO, 64), &rb2);
    EXPECT_EQ(ra2.status, 0u);
    EXPECT_EQ(rb2.status, 0u);
}

// ---- counters -------------------------------------------------------------------------

TEST_F(RpcCallTest, CountersAreTwoU64RecordsOfMessagesAndConnections) {
    uint16_t port = start_server();
    qox_rpc* c = client(port);
    for (int i = 0; i < 5; i++) {
        Result& r = res();
        call(c, req(T_ECHO, 64), &r);
        ASSERT_EQ(r.status, 0u);
    }
    uint8_t buf[64];
    uint8_t* pos = buf;
    size_t room = sizeof buf;
    // Neither of the two expected results, so a collect that did not run cannot pass for one.
    int rc = -2;
    on_loop([&] { rc = perfcnt_collect_rpc(&pos, &room, &cli_); });
    ASSERT_EQ(rc, 0);
    // Two records of 16 bytes each.
    ASSERT_EQ(pos - buf, 32);
    const uint8_t* rp = buf;
    size_t left = 32;
    const uint8_t* m = qox_perfcounter_pull(&rp, &left, QOX_PERF_U64);
    const uint8_t* n = qox_perfcounter_pull(&rp, &left, QOX_PERF_U64);
    ASSERT_TRUE(m && n);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(qox_perfcounter_key(m), 65537u);
    EXPECT_EQ(qox_perfcounter_u64(m), 10u);   // five sent, five received
    EXPECT_EQ(qox_perfcounter_key(n), 65538u);
    EXPECT_EQ(qox_perfcounter_u64(n), 1u);

    uint8_t* p2 = buf;
    // One byte short of both records. The first alone would fit, but the function must write both
    // or move nothing, so the cursor stays where it was.
    size_t small = 31;
    on_loop([&] { rc = perfcnt_collect_rpc(&p2, &small, &cli_); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(p2, buf);
    EXPECT_EQ(small, 31u);
}

// ---- connection set-up ----------------------------------------------------------------

TEST_F(RpcCallTest, APeerOfAnotherClusterIsRefusedOnBothSides) {
    uint8_t other[16];
    memset(other, 0xab, sizeof other);
    on_loop([&] { qox_rpc_set_cluster_id(&srv_, other); });
    uint16_t port = start_server();
    Aborts aborts;
    qox_rpc_ops ops = abort_ops();
    qox_rpc* c = client(port, client_params(), QOX_RPC_F_AUTOCONNECT, &ops);
    on_loop([&] { c->priv = &aborts; });
    Result& r = res();
    call(c, req(T_ECHO, 64), &r);
    // The refusal comes while the connection is set up, so the caller sees a connect error and not
    // a reply from the service.
    EXPECT_EQ(r.status, kEngine | QOX_RPC_E_CONNECT);
    EXPECT_EQ(aborts.last.load(), int(QOX_RPC_E_CONNECT));
    ASSERT_TRUE(qox_test::eventually([&] { return conns(&srv_) == 0; }));
    // Starts at 1, so the expected 0 can only come from the value read on the loop.
    size_t delivered = 1;
    on_loop([&] { delivered = svc_->requests; });
    EXPECT_EQ(delivered, 0u);
}

TEST_F(RpcCallTest, AClientWithoutAClusterIdIsRefusedByAnEndpointWithoutAModule) {
    uint8_t id[16];
    memset(id, 0x5a, sizeof id);
    on_loop([&] { qox_rpc_set_cluster_id(&srv_, id); });   // the client's stays all zero
    uint16_t port = start_server();
    Result& r = res();
    call(client(port), req(T_ECHO, 64), &r);
    EXPECT_EQ(r.status, kEngine | QOX_RPC_E_CONNECT);
}

struct Connected {
    std::atomic<int> connected{0};
    // These plain fields are filled on the loop and read by the test only after it has seen
    // connected rise.
    uint8_t peer_cluster[16] = {};
    uint32_t hello_len = 0;
    qox_rpc_conn* conn = nullptr;
    static void on_connected(qox_rpc_conn* c) {
        auto* s = static_cast<Connected*>(qox_rpc_conn_priv(c));
        // The connection is stored before the counter is raised, since the test uses the pointer
        // as soon as it sees the count.
        s->conn = c;
        s->connected++;
    }
    static int on_peer(qox_rpc_conn* c, const uint8_t* hello, uint32_t len) {
        auto* s = static_cast<Connected*>(qox_rpc_conn_priv(c));
        s->hello_len = len;
        // The peer's cluster id takes bytes 24 to 39 of the hello. It is copied out because the
        // test compares it later, after this operation has returned.
        memcpy(s->peer_cluster, hello + 24, 16);
        return 0;
    }
};

TEST_F(RpcCallTest, AClientWithAConnectedOperationHoldsCallsUntilEnabled) {
    uint8_t id[16];
    for (int i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(i + 1);
    on_loop([&] {
        qox_rpc_set_cluster_id(&srv_, id);
        qox_rpc_set_cluster_id(&cli_, id);
    });
    uint16_t port = start_server();
    Connected st;
    qox_rpc_ops ops{};
    ops.connected = Connected::on_connected;
    ops.peer_id = Connected::on_peer;
    // Without the auto-connect flag a call does not open a connection by itself, so the echo waits
    // until qox_rpc_connect is called.
    qox_rpc* c = client(port, client_params(), 0, &ops);
    on_loop([&] { c->priv = &st; });
    Result& r = res();
    call_async(c, req(T_ECHO, 64), &r);   // no connection: it waits
    int rc = -1;
    on_loop([&] { rc = qox_rpc_connect(c); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(qox_test::eventually([&] { return st.connected.load() == 1; }));
    // The connection is up by now; this gives the loop a chance to send the call too early, which
    // the zero count below would then reveal.
    sync_timers();
    EXPECT_EQ(r.completions.load(), 0);   // held until enabled
    EXPECT_EQ(st.hello_len, uint32_t{QOX_RPC_HELLO_LEN});
    EXPECT_EQ(memcmp(st.peer_cluster, id, 16), 0);
    // The owner releases the waiting call by enabling the connection, on the loop like the other
    // engine calls here.
    on_loop([&] { rc = qox_rpc_enable(st.conn, 0); });
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(qox_test::eventually([&] { return r.completions.load() > 0; }));
    EXPECT_EQ(r.status, 0u);
}

TEST_F(RpcCallTest, CallsWithoutAnAddressOrOnAnEndpointFail) {
    uint16_t port = start_server();
    (void)port;
    qox_rpc* none = nullptr;
    on_loop([&] {
        qox_rpc_params p = params();
        none = qox_rpc_create(&cli_, &p, nullptr);
        // With auto-connect set the call tries to connect at once and fails for want of an
        // address, instead of waiting for a connection as in the test above.
        none->flags = QOX_RPC_F_AUTOCONNECT;
    });
    rpcs_.push_back(none);
    Result& r = res();
    call(none, req(T_ECHO, 64), &r);
    EXPECT_EQ(r.status, kEngine | QOX_RPC_E_CONNECT);
    int rc = 0;
    on_loop([&] { rc = qox_rpc_connect(none); });
    // A direct connect reports a negative errno value, whereas a call carries an engine status.
    EXPECT_EQ(rc, -EDESTADDRREQ);

    Result& e = res();
    // An endpoint answers calls and cannot start them, so the engine rejects this one with a code
    // of its own.
    call(svc_->ep, req(T_ECHO, 64), &e);
    EXPECT_EQ(e.status, kEngine | QOX_RPC_E_ENGINE);

    qox_rpc* bad = nullptr;
    on_loop([&] {
        qox_rpc_params p = params();
        p.hdr_size = 80;
        bad = qox_rpc_create(&cli_, &p, nullptr);
        p = params(QOX_RPC_MAX_MSG + 1);
        // The second attempt, one byte over the largest message, runs only if the first gave null;
        // otherwise it would overwrite the pointer that should make the check fail.
        if (!bad) bad = qox_rpc_create(&cli_, &p, nullptr);
    });
    EXPECT_EQ(bad, nullptr);
}

// ---- I/O holds ------------------------------------------------------------------------

TEST(RpcMsgIo, TheCompletionRunsWhenTheLastHoldEnds) {
    // Static, because the callback must be a plain function pointer and its lambda therefore
    // cannot capture a local. It is set to 0 separately, as the initial value would not return if
    // the test ran again in the same process.
    static int ran;
    ran = 0;
    auto fn = [](qox_msg* m) {
        ran++;
        qox_free_msg(m);
    };
    qox_msg* a = qox_rpc_alloc_output_msg(64);
    qox_msg_io_start(a, fn);   // nothing held: at once
    EXPECT_EQ(ran, 1);

    qox_msg* b = qox_rpc_alloc_output_msg(64);
    // Two holds are taken before the start, so the start only records the completion. The first
    // end leaves one hold and nothing runs; the second runs it, raising the count from 1 to 2.
    qox_msg_io_sched(b);
    qox_msg_io_sched(b);
    qox_msg_io_start(b, fn);
    EXPECT_EQ(ran, 1);
    qox_msg_io_end(b);
    EXPECT_EQ(ran, 1);
    qox_msg_io_end(b);
    EXPECT_EQ(ran, 2);

    // A held message never handed to I/O is freed by its last end (ASan
    // reports a leak otherwise).
    qox_msg* c = qox_rpc_alloc_output_msg(64);
    qox_msg_io_sched(c);
    qox_msg_io_end(c);
}

TEST(RpcMsgAlloc, ResponsesCarryTheRequestsTypeAndXidAndZeroedBytes) {
    uint8_t hdr[24] = {};
    // The request's length, 100, differs from the 200 asked for below, so a response that copied
    // the length field instead of setting it would be caught.
    qox_put_le32(hdr, 100);
    qox_put_le32(hdr + 4, 0x1102);
    for (int i = 8; i < 24; i++) hdr[i] = static_cast<uint8_t>(i);
    qox_msg* r = qox_alloc_response(hdr, 200);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qox_get_le32(r->data), 200u);
    // The response type is the request's with the low bit set, 0x1102 becoming 0x1103.
    EXPECT_EQ(qox_get_le32(r->data + 4), 0x1103u);
    EXPECT_EQ(qox_rpc_kind_of(r->data), uint32_t{QOX_RPC_KIND_REPLY});
    bool zero = true;
    for (uint32_t i = 24; i < 200; i++) zero &= r->data[i] == 0;
    EXPECT_TRUE(zero);
    qox_free_msg(r);
    // 23 bytes is one less than the header needs, so there is nothing to return.
    EXPECT_EQ(qox_alloc_response(hdr, 23), nullptr);

    qox_msg* e = qox_rpc_alloc_error_response(nullptr, hdr, 13, 48);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qox_rpc_kind_of(e->data), uint32_t{QOX_RPC_KIND_ERROR});
    EXPECT_EQ(qox_get_le32(e->data + 24), 13u);
    qox_free_msg(e);
    // An error reply needs at least its 48 fixed bytes, so 47 is refused, as is anything above the
    // largest message.
    EXPECT_EQ(qox_rpc_alloc_error_response(nullptr, hdr, 13, 47), nullptr);
    EXPECT_EQ(qox_rpc_alloc_error_response(nullptr, hdr, 13, QOX_RPC_MAX_MSG + 1), nullptr);
}

}  // namespace
