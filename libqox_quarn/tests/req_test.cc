// Server requests in one process: an RPC endpoint whose message input makes
// requests for a test handler, and a client engine on the same loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "../../platform/tests/loop_test_util.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"

namespace {

// Sends messages from a client engine to a server endpoint on the loopback address and checks both
// the replies and the service's counters. A call is built by the test, posted to the loop, and
// reaches test_input, which wraps it in a request and runs whatever handler the test has put in
// g_handler. The reply comes back through the message's completion callback into a shared Result
// that the test polls. Handlers that must wait park their request on g_waitq, and the test wakes
// it from the loop. The service's counters are read inside on_loop as well, after settled() where
// a reply may still be on its way out.
constexpr uint64_t kEpoch = 0x55;
constexpr uint32_t kType = 0x1182;

// The head must stay the first member: run_test_handler casts the qox_stor_req pointer straight to
// test_req. The creating calls pass sizeof(test_req), which makes room for the field behind it.
struct test_req {
    qox_stor_req head;
    int runs;
};

// Set it before making the call, since the loop reads it when the request runs. The lambdas stored
// here capture nothing, so a handler that runs twice keeps its place in req->pos.
qox_stor_req_fn g_handler;
qox_list g_waitq;

// Looks g_handler up on each run, so a request that was parked and woken enters the same test
// handler again.
void run_test_handler(qox_stor_req* req) {
    reinterpret_cast<test_req*>(req)->runs++;
    g_handler(req);
}

// The length check comes first because the stamp writes into the header. The service is found
// through the connection's priv, which depends on SetUp storing it in the endpoint.
int test_input(qox_rpc_conn* c, qox_msg* m) {
    auto* svc = static_cast<qox_stor_service*>(qox_rpc_conn_priv(c));
    if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
    // Stamped before the request is made, so the epoch and arrival time are in the header that the
    // replies are checked against.
    qox_stor_hdr_stamp(qox_msg_get_hdr(m), kEpoch);
    qox_stor_req* req = qox_stor_req_create_msg(svc, m, sizeof(test_req));
    req->handler = run_test_handler;
    // A handler may finish the request inside this call, so req must not be used after it.
    qox_stor_req_process(req);
    return 0;
}

// Shared by the completion callback and the polling test. Only done is atomic; status and rsp may
// be read once done is seen as true, because the callback sets it last.
struct Result {
    std::atomic<bool> done{false};
    uint32_t status = 0;
    std::vector<uint8_t> rsp;
};

class Requests : public qox_test::LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        qox_list_init(&g_waitq);
        on_loop([&] {
            qox_stor_service_stat_init(&svc_.stat);
            ASSERT_EQ(qox_rpc_engine_init(&proc_, &srv_, QOX_RPC_ENGINE_SERVER), 0);
            ASSERT_EQ(qox_rpc_engine_init(&proc_, &cli_, QOX_RPC_ENGINE_CLIENT), 0);
            qox_rpc_set_auth_module(&srv_, "");
            qox_rpc_set_auth_module(&cli_, "");
            qox_rpc_params sp = {24, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};
            qox_rpc_ops ops{};
            ops.msg_input = test_input;
            ep_ = qox_rpc_create(&srv_, &sp, &ops);
            ASSERT_NE(ep_, nullptr);
            ep_->priv = &svc_;
            qox_netaddr a;
            // Port 0 lets the system pick a free port. The address is read back into the same
            // variable after listening, and that is the one the client is given.
            ASSERT_EQ(__qox_parse_netaddr("127.0.0.1:0", nullptr, &a), 0);
            ASSERT_EQ(qox_rpc_listen_ext(ep_, &a, 0), 0);
            ASSERT_EQ(qox_rpc_get_local_addr(ep_, &a), 0);
            qox_rpc_params cp = {24, QOX_STOR_MAX_MSG, 5000, 50, 30000, 1};
            client_ = qox_rpc_create(&cli_, &cp, nullptr);
            ASSERT_NE(client_, nullptr);
            // Nothing in the fixture connects the client by hand; it relies on this flag, also for
            // the call that follows a reset.
            client_->flags = QOX_RPC_F_AUTOCONNECT;
            qox_rpc_set_address(client_, &a);
        });
    }

    void TearDown() override {
        on_loop([&] {
            qox_rpc_destroy(client_);
            qox_rpc_destroy(ep_);
        });
        // Destroying the two endpoints need not free their objects at once. The engines are torn
        // down after both object counts, read in a single loop turn, have reached zero.
        EXPECT_TRUE(qox_test::eventually([&] {
            uint32_t n = 0;
            on_loop([&] { n = qox_rpc_engine_objects(&cli_) + qox_rpc_engine_objects(&srv_); });
            return n == 0;
        }));
        on_loop([&] {
            qox_rpc_engine_fini(&cli_);
            qox_rpc_engine_fini(&srv_);
        });
        LoopFixture::TearDown();
    }

    // Returns without waiting, which the tests with a parked request need, as they must wake it
    // before a reply can come.
    std::shared_ptr<Result> call_async(const std::vector<uint8_t>& payload = {}) {
        auto res = std::make_shared<Result>();
        qox_msg* m = qox_rpc_alloc_output_msg(static_cast<uint32_t>(QOX_STOR_HDR_SIZE + payload.size()));
        qox_stor_hdr_init(m->data, m->size, kType, 0);
        qox_rpc_get_new_xid(&cli_, m->data + 8);
        if (!payload.empty()) memcpy(m->data + QOX_STOR_HDR_SIZE, payload.data(), payload.size());
        // A heap copy of the shared pointer travels with the message, so the Result stays alive
        // even if the test has given up on it. The callback deletes the copy.
        m->priv[0] = new std::shared_ptr<Result>(res);
        m->complete = [](qox_msg* done) {
            auto* r = static_cast<std::shared_ptr<Result>*>(done->priv[0]);
            (*r)->status = done->status;
            // A call can end without a response; rsp then stays empty and the status alone tells
            // the outcome. The bytes are copied out here because the message is freed next.
            if (done->response)
                (*r)->rsp.assign(done->response->data, done->response->data + done->response->size);
            qox_free_msg(done);
            (*r)->done.store(true);
            delete r;
        };
        on_loop([&] { qox_rpc_call(client_, m); });
        return res;
    }

    // Blocks until the reply is in, so it suits handlers that finish without help. A handler that
    // parks on g_waitq would run this into its timeout.
    std::shared_ptr<Result> call(const std::vector<uint8_t>& payload = {}) {
        auto r = call_async(payload);
        EXPECT_TRUE(qox_test::eventually([&] { return r->done.load(); }));
        return r;
    }

    // Requests in flight and replies not yet completed, once both settle.
    bool settled() {
        // The client can see its reply before the server has completed sending it, so the counters
        // may lag behind done. Tests wait here before they compare them.
        return qox_test::eventually([&] {
            bool idle = false;
            on_loop([&] { idle = svc_.stat.in_flight == 0 && svc_.replies_out == 0; });
            return idle;
        });
    }

    qox_stor_service svc_{};
    qox_rpc_engine srv_{};
    qox_rpc_engine cli_{};
    qox_rpc* ep_ = nullptr;
    qox_rpc* client_ = nullptr;
};

TEST_F(Requests, AHandlerThatFinishesAtOnceIsAnsweredWithItsOwnMessage) {
    g_handler = [](qox_stor_req* req) { qox_stor_req_done(req); };
    // The two clock readings bracket the call. Client and server share one process and clock, so
    // arrival must not precede the first, nor arrival plus service time pass the second.
    uint64_t before = get_abs_time_us();
    auto r = call({1, 2, 3, 4});
    uint64_t after = get_abs_time_us();
    ASSERT_EQ(r->status, 0u);
    ASSERT_EQ(r->rsp.size(), QOX_STOR_HDR_SIZE + 4);
    qox_stor_msg_hdr h;
    qox_stor_hdr_decode(r->rsp.data(), &h);
    // A reply's type is the request's with the lowest bit set: 0x1182 becomes 0x1183.
    EXPECT_EQ(h.type, kType | 1);
    EXPECT_EQ(h.server_version, 1);
    EXPECT_EQ(h.epoch, kEpoch);
    EXPECT_GE(h.arrival_us, before);
    EXPECT_LE(h.arrival_us + h.service_us, after);
    // The payload starts at byte 80, right behind the header, and comes back unchanged because the
    // incoming message itself serves as the reply.
    EXPECT_EQ(std::vector<uint8_t>(r->rsp.begin() + 80, r->rsp.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_TRUE(settled());
    on_loop([&] {
        EXPECT_EQ(svc_.stat.created, 1u);
        // No data was made dirty, so the latency lands in lat_nodata and both commit counters stay
        // at zero. Blocks and waits still take one sample for a request that never waited.
        EXPECT_EQ(svc_.stat.lat_nodata.count, 1u);
        EXPECT_EQ(svc_.stat.lat_committed.count, 0u);
        EXPECT_EQ(svc_.stat.commit_time.count, 0u);
        EXPECT_EQ(svc_.stat.blocks.count, 1u);
        EXPECT_EQ(svc_.stat.waits.count, 1u);
    });
}

TEST_F(Requests, APreparedResponseIsSentCutToWhatItHolds) {
    g_handler = [](qox_stor_req* req) {
        // List replies are made at the largest size and cut to their content.
        qox_msg* rsp = qox_stor_alloc_response(req->hdr, QOX_STOR_MAX_MSG);
        for (uint32_t i = 0; i < 20; i++) rsp->data[QOX_STOR_HDR_SIZE + i] = static_cast<uint8_t>(0xc0 + i);
        // The length in the header and the size of the message are separate and must be cut
        // together, here to the header plus 20 bytes.
        qox_stor_hdr_set_length(rsp->data, QOX_STOR_HDR_SIZE + 20);
        rsp->size = QOX_STOR_HDR_SIZE + 20;
        req->rsp = rsp;
        qox_stor_req_done(req);
    };
    // Two bytes go in and twenty come back, so an answer made from the incoming message would fail
    // the size check.
    auto r = call({9, 9});
    ASSERT_EQ(r->status, 0u);
    ASSERT_EQ(r->rsp.size(), QOX_STOR_HDR_SIZE + 20);
    EXPECT_EQ(qox_stor_hdr_type(r->rsp.data()), kType | 1);
    EXPECT_EQ(qox_stor_hdr_epoch(r->rsp.data()), kEpoch);
    EXPECT_NE(qox_stor_hdr_arrival(r->rsp.data()), 0u);
    EXPECT_EQ(r->rsp[QOX_STOR_HDR_SIZE + 19], 0xc0 + 19);
    EXPECT_TRUE(settled()) << "the incoming message and the request are freed";
}

TEST_F(Requests, AWaitingRequestIsAnsweredWhenWokenAndFailsWithTheWakeUpError) {
    g_handler = [](qox_stor_req* req) {
        // The first run sees 0 and parks; the run after the wake-up sees 1 and finishes.
        if (req->pos++ == 0) {
            qox_stor_clnt_queue(&req->ctx, &g_waitq);
            return;
        }
        qox_stor_req_done(req);
    };
    for (uint32_t err : {0u, uint32_t{QOX_ERR_IO}}) {
        auto r = call_async();
        ASSERT_TRUE(qox_test::eventually([&] {
            bool queued = false;
            on_loop([&] { queued = !qox_list_empty(&g_waitq); });
            return queued;
        }));
        // The request is known to be on the queue here, so this shows that parking alone sends no
        // reply.
        EXPECT_FALSE(r->done.load());
        on_loop([&] { qox_stor_clnt_wakeup(&g_waitq, static_cast<int>(err)); });
        ASSERT_TRUE(qox_test::eventually([&] { return r->done.load(); }));
        EXPECT_EQ(r->status, err);
        // The call has no payload, so success returns a bare header, while a failure returns the
        // fixed error reply with no data behind it.
        EXPECT_EQ(r->rsp.size(), err ? size_t{QOX_STOR_ERR_SIZE} : size_t{QOX_STOR_HDR_SIZE});
        ASSERT_TRUE(settled());
    }
    on_loop([&] {
        // Only the request that succeeded counts in the latencies.
        EXPECT_EQ(svc_.stat.lat_nodata.count, 1u);
        EXPECT_EQ(svc_.stat.created, 2u);
    });
}

TEST_F(Requests, CommittedDataIsAccountedWithItsCommitTime) {
    g_handler = [](qox_stor_req* req) {
        if (req->pos++ == 0) {
            // The order matters: data is marked dirty, then committing, and then the request
            // waits. The wake-up with 0 ends the commit and gives commit_time its sample.
            qox_stor_clnt_data_dirty(&req->ctx, 7);
            qox_stor_clnt_data_committing(&req->ctx);
            qox_stor_clnt_queue(&req->ctx, &g_waitq);   // the commit's wait list
            return;
        }
        qox_stor_req_done(req);
    };
    auto r = call_async();
    ASSERT_TRUE(qox_test::eventually([&] {
        bool queued = false;
        on_loop([&] { queued = !qox_list_empty(&g_waitq); });
        return queued;
    }));
    on_loop([&] { qox_stor_clnt_wakeup(&g_waitq, 0); });   // durable: committed
    ASSERT_TRUE(qox_test::eventually([&] { return r->done.load(); }));
    EXPECT_EQ(r->status, 0u);
    ASSERT_TRUE(settled());
    on_loop([&] {
        EXPECT_EQ(svc_.stat.lat_committed.count, 1u);
        EXPECT_EQ(svc_.stat.commit_time.count, 1u);
        EXPECT_EQ(svc_.stat.lat_nodata.count, 0u);
    });
}

TEST_F(Requests, AnErrorWithDataIsTheOnlyReply) {
    g_handler = [](qox_stor_req* req) {
        uint8_t data[16];
        for (int i = 0; i < 16; i++) data[i] = static_cast<uint8_t>(i * 3);
        qox_stor_req_set_err(req, QOX_ERR_NO_DIR);
        // The handler does not call qox_stor_req_done afterwards. The settled() check below passes
        // only if this reply has finished the request too.
        qox_stor_specific_err_req_reply(req, 0x77, sizeof(data), data);
    };
    auto r = call();
    EXPECT_EQ(r->status, uint32_t{QOX_ERR_NO_DIR});
    ASSERT_EQ(r->rsp.size(), QOX_STOR_ERR_SIZE + 16);
    EXPECT_EQ(qox_get_le32(r->rsp.data() + 36), 1u);
    // Byte 40 holds the data length and byte 44 the specific code. The data begins at 48, so its
    // last byte is at 48 + 15 and holds 15 * 3 = 45.
    EXPECT_EQ(qox_get_le32(r->rsp.data() + 40), 16u);
    EXPECT_EQ(qox_get_le32(r->rsp.data() + 44), 0x77u);
    EXPECT_EQ(r->rsp[48 + 15], 45);
    ASSERT_TRUE(settled());
    // The next call on the connection is answered normally.
    g_handler = [](qox_stor_req* req) { qox_stor_req_done(req); };
    EXPECT_EQ(call()->status, 0u);
}

TEST_F(Requests, ARequestWithoutAPeerRunsItsHookAndSendsNothing) {
    // Static because the hook lambda captures nothing; set to zero by hand so that a repeated run
    // of the test starts afresh.
    static int hooked;
    hooked = 0;
    on_loop([&] {
        uint8_t image[QOX_STOR_HDR_SIZE];
        qox_stor_hdr_init(image, sizeof(image), kType, 0);
        // Made from a bare header image instead of a message, so there is no connection to answer.
        // The handler is set directly and g_handler plays no part.
        qox_stor_req* req = qox_stor_req_create(&svc_, image, sizeof(test_req));
        req->handler = [](qox_stor_req* rq) { qox_stor_req_done(rq); };
        req->complete_hook = [](qox_stor_req*) { hooked++; };
        qox_stor_req_process(req);
        // No settled() is needed: the handler finishes inside qox_stor_req_process, so both
        // counters are already back at zero.
        EXPECT_EQ(svc_.stat.in_flight, 0u);
        EXPECT_EQ(svc_.replies_out, 0u);
    });
    EXPECT_EQ(hooked, 1);
}

TEST_F(Requests, AReplyToAPeerThatLeftIsDroppedAndTheServerGoesOn) {
    g_handler = [](qox_stor_req* req) {
        if (req->pos++ == 0) {
            qox_stor_clnt_queue(&req->ctx, &g_waitq);
            return;
        }
        qox_stor_req_done(req);
    };
    auto r = call_async();
    ASSERT_TRUE(qox_test::eventually([&] {
        bool queued = false;
        on_loop([&] { queued = !qox_list_empty(&g_waitq); });
        return queued;
    }));
    on_loop([&] { qox_rpc_reset(client_); });
    ASSERT_TRUE(qox_test::eventually([&] { return r->done.load(); }));
    // The engine bit marks a failure raised on the client's side, which tells it apart from a
    // status sent by the server.
    EXPECT_EQ(r->status, QOX_MSG_STATUS_ENGINE | QOX_ERR_CONN_CLOSED);
    // The server sees the close on a later turn; the wake-up may come first.
    on_loop([&] { qox_stor_clnt_wakeup(&g_waitq, 0); });
    EXPECT_TRUE(settled());
    g_handler = [](qox_stor_req* req) { qox_stor_req_done(req); };
    // Shows that the client connects again after the reset and that the server still answers.
    EXPECT_EQ(call()->status, 0u);
}

}  // namespace
