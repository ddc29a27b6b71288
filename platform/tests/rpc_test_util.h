// A fixture for RPC tests: a loop, a client engine and a server engine on
// it (no authentication module unless a test sets one), an in-process echo
// service, and calls made from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "loop_test_util.h"
#include "qox/log.h"
#include "qox/rpc.h"
#include "rpc_echo.h"

namespace rpctest {

struct Result {
    std::atomic<int> completions{0};
    uint32_t status = 0;
    std::vector<uint8_t> rsp;
    bool has_rsp = false;
};

inline void result_cb(qox_msg* m) {
    auto* r = static_cast<Result*>(m->priv[0]);
    r->status = m->status;
    if (m->response) {
        r->has_rsp = true;
        r->rsp.assign(m->response->data, m->response->data + m->response->size);
    }
    qox_free_msg(m);
    r->completions.fetch_add(1);
}

class RpcFixture : public qox_test::LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        on_loop([&] {
            ASSERT_EQ(qox_rpc_engine_init(&proc_, &cli_, QOX_RPC_ENGINE_CLIENT), 0);
            ASSERT_EQ(qox_rpc_engine_init(&proc_, &srv_, QOX_RPC_ENGINE_SERVER), 0);
            qox_rpc_set_auth_module(&cli_, "");
            qox_rpc_set_auth_module(&srv_, "");
        });
    }

    void TearDown() override {
        on_loop([&] {
            for (qox_rpc* r : rpcs_) qox_rpc_destroy(r);
            if (svc_) qox_rpc_destroy(svc_->ep);
        });
        on_loop([&] { svc_.reset(); });
        EXPECT_TRUE(qox_test::eventually([&] {
            uint32_t n = 0;
            on_loop([&] { n = qox_rpc_engine_objects(&cli_) + qox_rpc_engine_objects(&srv_); });
            return n == 0;
        })) << "engine objects left behind";
        on_loop([&] {
            qox_rpc_engine_fini(&cli_);
            qox_rpc_engine_fini(&srv_);
        });
        LoopFixture::TearDown();
        results_.clear();
    }

    // The in-process echo service; its port.
    uint16_t start_server(const qox_rpc_params& p = params(), int (*authenticate)(qox_msg*, void*, int) = nullptr) {
        uint16_t port = 0;
        on_loop([&] {
            svc_ = std::make_unique<EchoService>();
            ASSERT_EQ(svc_->start(&srv_, p, loopback(0), authenticate), 0);
            qox_netaddr a;
            ASSERT_EQ(qox_rpc_get_local_addr(svc_->ep, &a), 0);
            port = qox_netaddr_port(&a);
        });
        return port;
    }

    static qox_rpc_params client_params(uint32_t timeout_ms = 30000, uint32_t idle = 1, uint32_t max = QOX_RPC_MAX_MSG) {
        return params(max, 5000, 50, timeout_ms, idle);
    }

    // A result that outlives the test body (calls still pending when a test
    // ends complete during TearDown).
    Result& res() {
        results_.push_back(std::make_unique<Result>());
        return *results_.back();
    }

    qox_rpc* client(uint16_t port, const qox_rpc_params& p = client_params(),
                    uint32_t flags = QOX_RPC_F_AUTOCONNECT, const qox_rpc_ops* ops = nullptr,
                    qox_rpc_engine* e = nullptr) {
        qox_rpc* r = nullptr;
        on_loop([&] {
            r = qox_rpc_create(e ? e : &cli_, &p, ops);
            if (!r) return;
            r->flags = flags;
            qox_netaddr a = loopback(port);
            qox_rpc_set_address(r, &a);
        });
        if (r) rpcs_.push_back(r);
        return r;
    }

    // Start a call from the loop; the result fills in when it completes.
    void call_async(qox_rpc* r, qox_msg* m, Result* res) {
        m->priv[0] = res;
        m->complete = result_cb;
        on_loop([&] { qox_rpc_call(r, m); });
    }

    // A call and its completion; checks that it completed exactly once.
    void call(qox_rpc* r, qox_msg* m, Result* res) {
        call_async(r, m, res);
        ASSERT_TRUE(qox_test::eventually([&] { return res->completions.load() > 0; }));
        sync_timers();
        EXPECT_EQ(res->completions.load(), 1);
    }

    qox_msg* req(uint32_t type, uint32_t size, qox_rpc_engine* e = nullptr) {
        return request(e ? e : &cli_, type, size);
    }

    // A request whose payload is two u32 words.
    qox_msg* req2(uint32_t type, uint32_t a, uint32_t b) {
        qox_msg* m = req(type, 32);
        qox_put_le32(m->data + 24, a);
        qox_put_le32(m->data + 28, b);
        return m;
    }

    uint32_t conns(qox_rpc_engine* e) {
        uint32_t n = 0;
        on_loop([&] { n = qox_rpc_engine_conns(e); });
        return n;
    }

    qox_rpc_engine cli_{};
    qox_rpc_engine srv_{};
    std::vector<qox_rpc*> rpcs_;
    std::unique_ptr<EchoService> svc_;
    std::vector<std::unique_ptr<Result>> results_;
};

}  // namespace rpctest
