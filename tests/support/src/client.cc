// The process tests' RPC client (see quarn_test/client.h).
#include "quarn_test/loop_call.h"
#include "quarn_test/client.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "qox/log.h"
#include "quarn_test/harness.h"
#include "qox_quarn/stor_msg.h"

namespace quarn_test {

namespace {

// Runs an RPC client on a qox process of its own, for use from a test's thread. Connections are
// created, used, reset and destroyed inside on_loop, one per port and kept in rpcs_. A test builds
// a frame with request and hands it to call_async or call; call_done then copies the outcome into
// a shared Reply, whose done flag is what wait polls.
constexpr qox_rpc_params k_client_params = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 50, 30000, 1};

struct CallCtx {
    std::shared_ptr<Reply> reply;
};

void call_done(qox_msg* m) {
    auto* ctx = static_cast<CallCtx*>(m->priv[0]);
    Reply& r = *ctx->reply;
    r.status = m->status;
    if (m->response) {
        r.has_reply = true;
        r.bytes.assign(m->response->data, m->response->data + m->response->size);
    }
    qox_free_msg(m);
    // done is set last: the waiting thread reads status and bytes as soon as it sees the flag, so
    // they must be filled in before.
    r.done.store(true);
    delete ctx;
}

}  // namespace

Client::Client(const uint8_t cluster_id[16], const std::string& module) {
    EXPECT_EQ(qox_process_init(&proc_, 0), 0);
    EXPECT_EQ(qox_process_start(&proc_, "test-client"), 0);
    on_loop([&] {
        EXPECT_EQ(qox_rpc_engine_init(&proc_, &eng_, QOX_RPC_ENGINE_CLIENT), 0);
        qox_rpc_set_cluster_id(&eng_, cluster_id);
        EXPECT_EQ(qox_rpc_set_auth_module(&eng_, module.c_str()), 0);
    });
}

Client::~Client() {
    on_loop([&] {
        for (auto& [port, r] : rpcs_) qox_rpc_destroy(r);
    });
    rpcs_.clear();
    // The engine is torn down after its object count has been polled down to zero, and the loop
    // must still be running for that poll.
    bool gone = eventually([&] {
        uint32_t n = 0;
        on_loop([&] { n = qox_rpc_engine_objects(&eng_); });
        return n == 0;
    });
    EXPECT_TRUE(gone) << "client objects left behind";
    on_loop([&] { qox_rpc_engine_fini(&eng_); });
    qox_process_terminate(&proc_, 0);
    qox_process_wait(&proc_);
    qox_process_fini(&proc_);
}

void Client::on_loop(const std::function<void()>& fn) {
    quarn_test::run_on_loop(&proc_, fn);
}

std::vector<uint8_t> Client::request(uint32_t type, uint64_t dest, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(QOX_STOR_HDR_SIZE + payload.size());
    qox_stor_hdr_init(f.data(), static_cast<uint32_t>(f.size()), type, dest);
    if (!payload.empty()) memcpy(f.data() + QOX_STOR_HDR_SIZE, payload.data(), payload.size());
    return f;
}

qox_rpc* Client::client_for(uint16_t port) {
    auto it = rpcs_.find(port);
    if (it != rpcs_.end()) return it->second;
    qox_rpc* r = qox_rpc_create(&eng_, &k_client_params, nullptr);
    if (!r) return nullptr;
    r->flags = QOX_RPC_F_AUTOCONNECT;
    qox_netaddr a;
    char text[80];
    auto route = routes_.find(port);
    snprintf(text, sizeof(text), "%s:%u", route == routes_.end() ? "127.0.0.1" : route->second.c_str(), port);
    EXPECT_EQ(__qox_parse_netaddr(text, nullptr, &a), 0);
    qox_rpc_set_address(r, &a);
    rpcs_[port] = r;
    return r;
}

std::shared_ptr<Reply> Client::call_async(uint16_t port, std::vector<uint8_t> frame) {
    auto reply = std::make_shared<Reply>();
    qox_msg* m = qox_rpc_alloc_output_msg(static_cast<uint32_t>(frame.size()));
    EXPECT_NE(m, nullptr);
    if (!m) return reply;
    if (!frame.empty()) memcpy(m->data, frame.data(), frame.size());
    // The new transaction id goes in at byte 8 of the frame. A frame shorter than 24 bytes is sent
    // as the test made it, which allows malformed input.
    if (frame.size() >= 24) qox_rpc_get_new_xid(&eng_, m->data + 8);
    // The context holds its own reference to the Reply, so a completion that arrives after the
    // caller has given up still writes to live memory.
    m->priv[0] = new CallCtx{reply};
    m->complete = call_done;
    on_loop([&] {
        qox_rpc* r = client_for(port);
        if (r) {
            qox_rpc_call(r, m);
        } else {
            // Without a client nothing would complete the message, so it is failed by hand;
            // call_done frees it and wakes the waiter.
            m->status = QOX_MSG_STATUS_ENGINE | QOX_RPC_E_CONNECT;
            call_done(m);
        }
    });
    return reply;
}

bool Client::wait(const std::shared_ptr<Reply>& r) {
    return eventually([&] { return r->done.load(); });
}

std::shared_ptr<Reply> Client::call(uint16_t port, std::vector<uint8_t> frame) {
    auto r = call_async(port, std::move(frame));
    EXPECT_TRUE(wait(r)) << "no completion";
    return r;
}

void Client::reset(uint16_t port) {
    on_loop([&] {
        auto it = rpcs_.find(port);
        if (it != rpcs_.end()) qox_rpc_reset(it->second);
    });
}

}  // namespace quarn_test
