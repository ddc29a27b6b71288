// Guard probing through the framework's routing, on a shortened clock
// (QUARN_TIME_DIVISOR 40: a timer run every second), with a stand-in object
// server whose answer to a probe depends on the location's reference id:
// ref % 10 == 0 answers 0 (still creating), 8 answers 8, 5 answers 8 late,
// 7 never answers.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ns_guard.h"
#include "ns_test_util.h"
#include "qox/clock.h"
#include "qox/netaddr.h"
#include "qox/perfcounter.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/qox_quarn_req.h"

namespace {

using namespace nst;

constexpr uint64_t kOsId = 0x1000000000000031ull;
constexpr qox_rpc_params kParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};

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
            ep_ = qox_rpc_create(&eng_, &kParams, &ops);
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
        return seen_[ref];
    }
    uint32_t bad_probes() { return bad_.load(); }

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
    void on_loop(const std::function<void()>& fn) {
        struct Call {
            qox_job job;
            const std::function<void()>* fn;
            std::atomic<bool> ran{false};
        } call;
        call.fn = &fn;
        qox_job_init(
            &call.job, &proc_,
            [](qox_job* j) {
                auto* c = static_cast<Call*>(j->data);
                (*c->fn)();
                c->ran.store(true);
            },
            &call);
        qox_job_wakeup(&call.job);
        while (!call.ran.load() || call.job.state.load() != 0) std::this_thread::yield();
    }

    qox_process proc_{};
    qox_rpc_engine eng_{};
    qox_rpc* ep_ = nullptr;
    uint16_t port_ = 0;
    qox_timer late_timer_{};
    std::vector<Held> held_;    // loop thread only
    std::mutex mu_;
    std::map<uint64_t, uint32_t> seen_;
    std::atomic<uint32_t> bad_{0};
};

class NsGuards : public ::testing::Test {
protected:
    void SetUp() override {
        agent_.set_interval(100);
        agent_.add_service(kOsId, 0, 0xffffffffu);
        agent_.set_status(kOsId, QOX_STOR_SVC_ST_ACTIVE, os_.port());
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=40"};
        srv_.create(so);
        srv_.start(client_, so);
    }
    NameMsg guard(const std::string& name, uint64_t ref) {
        NameMsg m;
        m.op = NS_OP_GUARD;
        m.name = name;
        m.ref = ref;
        m.loc_fill = static_cast<uint8_t>(ref);
        return m;
    }
    NameMsg guarded_create(const std::string& name, uint64_t ref) {
        NameMsg m = guard(name, ref);
        m.op = NS_OP_CREATE;
        m.flags = NS_F_GUARDED;
        m.epoch = 1;
        m.rflags = NS_REC_F_OBJ;
        return m;
    }
    uint32_t call(const NameMsg& m) {
        return client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), m.payload()))->code();
    }
    uint64_t guards() {
        auto r = client_.call(srv_.port(), Client::request(QOX_STOR_MONITOR_REQ, srv_.id(), std::vector<uint8_t>(16)));
        const uint8_t* pos = r->bytes.data() + NS_MON_REQ_SIZE;
        size_t left = r->bytes.size() - NS_MON_REQ_SIZE;
        while (left >= 8) {
            const uint8_t* rec = qox_perfcounter_pull(&pos, &left, qox_get_le16(pos));
            if (!rec) break;
            if (qox_perfcounter_key(rec) == 48) return qox_perfcounter_u64(rec);
        }
        ADD_FAILURE() << "no GUARDS counter";
        return 0;
    }

    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    StandInAgent agent_{sys_};
    StandInOs os_{sys_};
    NsServer srv_{sys_, agent_};
};

TEST_F(NsGuards, ProbesEndGuardsTheObjectServerDisowns) {
    ASSERT_EQ(call(guard("d/yes", 10)), 0u);
    ASSERT_EQ(call(guard("d/no", 18)), 0u);
    ASSERT_EQ(call(guard("d/never", 27)), 0u);
    EXPECT_EQ(guards(), 3u);
    // Answered 8: the guard goes, and a late guarded create is refused.
    ASSERT_TRUE(eventually([&] { return guards() == 2; })) << srv_.daemon()->log();
    EXPECT_EQ(os_.probes(18), 1u);
    EXPECT_EQ(call(guarded_create("d/no", 18)), uint32_t{QOX_ERR_VERSION_MISMATCH});
    // Confirmed guards are probed again; an unanswered probe keeps its guard.
    ASSERT_TRUE(eventually([&] { return os_.probes(10) >= 3; }));
    EXPECT_EQ(os_.probes(27), 1u);
    EXPECT_EQ(guards(), 2u);
    EXPECT_EQ(call(guarded_create("d/yes", 10)), 0u);
    EXPECT_EQ(guards(), 1u);
    EXPECT_EQ(os_.bad_probes(), 0u);

    // Registrations carry the counters: the head, then the list ("STATUS"
    // among them, with the guard flag) and the engine's two.
    ASSERT_TRUE(eventually([&] {
        auto regs = agent_.registrations_of(srv_.id());
        if (regs.empty()) return false;
        const auto& perf = regs.back().perf;
        uint64_t len = 0;
        if (qox_stor_perf_head_decode(perf.data(), static_cast<uint32_t>(perf.size()), &len) != 0) return false;
        const uint8_t* pos = perf.data() + QOX_STOR_PERF_HEAD_SIZE;
        size_t left = len;
        bool status = false, engine = false;
        while (left >= 8) {
            const uint8_t* rec = qox_perfcounter_pull(&pos, &left, qox_get_le16(pos));
            if (!rec) break;
            if (qox_perfcounter_key(rec) == 8) status = (qox_perfcounter_u64(rec) & 0x10) != 0;
            if (qox_perfcounter_key(rec) == QOX_RPC_PERF_CONNECTIONS) engine = true;
        }
        return status && engine && left == 0;
    }));
}

TEST_F(NsGuards, AGuardDroppedWithItsProbeInFlightLeavesAtOnce) {
    ASSERT_EQ(call(guard("d/late", 15)), 0u);
    ASSERT_TRUE(eventually([&] { return os_.probes(15) == 1; }));
    // The probe is held by the object server for 2.5 s: drop the guard now.
    // It leaves the tree at once (and is counted until its probe ends).
    ASSERT_EQ(call(guarded_create("d/late", 15)), 0u);
    EXPECT_EQ(call(guarded_create("d/late2", 15)), uint32_t{QOX_ERR_VERSION_MISMATCH});
    // The location is free for a new guard at once.
    ASSERT_EQ(call(guard("d/again", 15)), 0u);
    EXPECT_EQ(guards(), 2u);
    // The late answer (8) releases only the dropped guard; the new one is
    // probed by itself later and goes with its own answer.
    ASSERT_TRUE(eventually([&] { return srv_.daemon()->log().find("(removed)") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return guards() == 0; }));
    EXPECT_GE(os_.probes(15), 2u);
}

}  // namespace
