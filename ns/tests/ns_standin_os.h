// A stand-in object server for the name server's process tests: its own
// loop and RPC endpoint with digest authentication. Guard probes (0x1202 op
// 7) are answered by the location's reference id: ref % 10 == 0 answers 0
// (still creating), 5 answers 8 late (2.5 s), 7 never answers, anything
// else 8. Unreferences of the garbage collector (op 3) succeed and are
// recorded.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/loop_call.h"
#include "ns_guard.h"
#include "ns_test_util.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/qox_quarn_req.h"

namespace nst {

// Answers a name server's object messages over an RPC endpoint, so a test picks the outcome of a
// probe through the reference id in the location. Messages enter through msg_input on the loop
// thread; handle() records them and then replies, refuses or parks them, and late_cb answers the
// parked ones that are due a reply. The test thread reads the records through the accessors, so
// those sit behind mu_ or are atomic, while held_ and the RPC objects are used just from the loop,
// by way of on_loop.
constexpr uint64_t kOsId = 0x1000000000000031ull;
constexpr qox_rpc_params kOsParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};

class StandInOs {
public:
    explicit StandInOs(const Sysroot& sys) {
        EXPECT_EQ(qox_process_init(&proc_, 0), 0);
        EXPECT_EQ(qox_process_start(&proc_, "os"), 0);
        port_ = free_port();
        on_loop([&] {
            EXPECT_EQ(qox_rpc_engine_init(&proc_, &eng_, QOX_RPC_ENGINE_SERVER), 0);
            qox_rpc_set_cluster_id(&eng_, sys.cluster_id());
            EXPECT_EQ(qox_rpc_set_auth_module(&eng_, "digest"), 0);
            qox_rpc_ops ops{};
            ops.msg_input = msg_input;
            ep_ = qox_rpc_create(&eng_, &kOsParams, &ops);
            // ASSERT_NE returns from the lambda alone, so after a failure the constructor still
            // completes with ep_ null; the destructor checks for that.
            ASSERT_NE(ep_, nullptr);
            ep_->priv = this;
            qox_netaddr a{};
            EXPECT_EQ(__qox_parse_netaddr(("127.0.0.1:" + std::to_string(port_)).c_str(), nullptr, &a), 0);
            EXPECT_EQ(qox_rpc_listen_ext(ep_, &a, 0), 0);
            init_timer(&late_timer_, &proc_, late_cb, this);
        });
    }
    ~StandInOs() {
        on_loop([&] {
            del_timer_sync(&late_timer_);
            for (auto& h : held_) qox_free_msg(h.m);
            held_.clear();
            if (ep_) qox_rpc_destroy(ep_);
        });
        // Waits for the engine's object count to reach 0 before qox_rpc_engine_fini. Each poll is
        // a separate on_loop call, which leaves the loop free in between to finish the teardown.
        eventually([&] {
            uint32_t n = 0;
            on_loop([&] { n = qox_rpc_engine_objects(&eng_); });
            return n == 0;
        });
        on_loop([&] { qox_rpc_engine_fini(&eng_); });
        qox_process_terminate(&proc_, 0);
        qox_process_wait(&proc_);
        qox_process_fini(&proc_);
    }
    uint16_t port() const { return port_; }
    // Probes seen per reference id.
    uint32_t probes(uint64_t ref) {
        std::lock_guard<std::mutex> g(mu_);
        // operator[] adds a zero entry for an id not seen yet, so an unprobed reference yields 0.
        return seen_[ref];
    }
    uint32_t bad_probes() { return bad_.load(); }
    // GC ids of the unreferences (object op 3) received.
    std::vector<std::vector<uint8_t>> unref_ids() {
        std::lock_guard<std::mutex> g(mu_);
        return unref_ids_;
    }

private:
    struct Held {
        qox_rpc_conn* c;
        qox_msg* m;
        bool answer;
    };

    static int msg_input(qox_rpc_conn* c, qox_msg* m) {
        auto* self = static_cast<StandInOs*>(qox_rpc_conn_priv(c));
        return self->handle(c, m);
    }
    int handle(qox_rpc_conn* c, qox_msg* m) {
        const uint8_t* h = m->data;
        // Unreferences and probes share size and message type; the op tells them apart. An
        // unreference with other flags falls through to the probe check, fails there on its op and
        // counts as bad.
        if (m->size == NS_PROBE_MSG_SIZE && qox_stor_hdr_type(h) == QOX_STOR_OBJ_REQ &&
            qox_get_le32(h + QOX_GC_OBJ_OFF_OP) == QOX_GC_OBJ_OP_UNREF &&
            qox_get_le32(h + QOX_GC_OBJ_OFF_FLAGS) == QOX_GC_OBJ_DEL_FLAGS) {
            {
                std::lock_guard<std::mutex> g(mu_);
                unrefs_.emplace_back(h + QOX_GC_OBJ_OFF_LOC, h + QOX_GC_OBJ_OFF_LOC + NS_LOC_SIZE);
                unref_ids_.emplace_back(h + QOX_GC_OBJ_OFF_GC_ID, h + QOX_GC_OBJ_OFF_GC_ID + 16);
            }
            qox_stor_reply(c, m);
            return 0;
        }
        if (m->size != NS_PROBE_MSG_SIZE || qox_stor_hdr_type(h) != QOX_STOR_OBJ_REQ ||
            qox_get_le32(h + NS_PROBE_OFF_OP) != NS_PROBE_OP || qox_get_le32(h + NS_PROBE_OFF_FLAGS) != NS_PROBE_FLAGS ||
            qox_stor_hdr_dest(h) != kOsId) {
            bad_++;
            return QOX_ERR_PROTO;
        }
        const uint64_t ref = qox_get_le64(h + NS_PROBE_OFF_LOC);
        {
            std::lock_guard<std::mutex> g(mu_);
            seen_[ref]++;
        }
        switch (ref % 10) {
        case 0:
            qox_stor_reply(c, m);
            return 0;
        case 5:
            // Returning 0 without a reply keeps the message, which late_cb or the destructor then
            // frees. Reference 25 lands here, since 25 % 10 is 5. One timer serves all late
            // probes, so late_cb answers every one parked by then.
            held_.push_back({c, m, true});
            mod_timer(&late_timer_, 2500);
            return 0;
        case 7:
            held_.push_back({c, m, false});
            return 0;
        default:
            return QOX_ERR_NOT_FOUND;
        }
    }
    // handle() has long returned, so the error reply is built here from the request's header, and
    // the request is freed only after that. Probes that never get an answer stay parked until the
    // destructor.
    static void late_cb(qox_timer* t) {
        auto* self = static_cast<StandInOs*>(t->data);
        std::vector<Held> keep;
        for (auto& h : self->held_) {
            if (!h.answer) {
                keep.push_back(h);
                continue;
            }
            qox_msg* e = qox_rpc_alloc_error_response(h.c, h.m->data, QOX_ERR_NOT_FOUND, QOX_STOR_ERR_SIZE);
            qox_rpc_send(h.c, e);
            qox_free_msg(h.m);
        }
        self->held_ = keep;
    }
    // Callers capture locals by reference and read them right after, so this relies on run_on_loop
    // returning once fn has run.
    void on_loop(const std::function<void()>& fn) {
        quarn_test::run_on_loop(&proc_, fn);
    }

    qox_process proc_{};
    qox_rpc_engine eng_{};
    qox_rpc* ep_ = nullptr;
    uint16_t port_ = 0;
    qox_timer late_timer_{};
    std::vector<Held> held_;    // loop thread only
    std::mutex mu_;
    std::map<uint64_t, uint32_t> seen_;
    std::vector<std::vector<uint8_t>> unrefs_;
    std::vector<std::vector<uint8_t>> unref_ids_;
    std::atomic<uint32_t> bad_{0};
};

}  // namespace nst
