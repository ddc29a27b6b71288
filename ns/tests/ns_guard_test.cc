// Guard probing through the framework's routing, on a shortened clock
// (QUARN_TIME_DIVISOR 40: a timer run every second), with a stand-in object
// server whose answer to a probe depends on the location's reference id:
// ref % 10 == 0 answers 0 (still creating), 8 answers 8, 5 answers 8 late,
// 7 never answers. The garbage collector reaches the same object server.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ns_standin_os.h"
#include "qox/clock.h"
#include "qox/netaddr.h"
#include "qox/perfcounter.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/qox_quarn_req.h"

namespace {

using namespace nst;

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
    uint64_t counter(uint32_t id) {
        auto r = client_.call(srv_.port(), Client::request(QOX_STOR_MONITOR_REQ, srv_.id(), std::vector<uint8_t>(16)));
        const uint8_t* pos = r->bytes.data() + NS_MON_REQ_SIZE;
        size_t left = r->bytes.size() - NS_MON_REQ_SIZE;
        while (left >= 8) {
            const uint8_t* rec = qox_perfcounter_pull(&pos, &left, qox_get_le16(pos));
            if (!rec) break;
            if (qox_perfcounter_key(rec) == id) return qox_perfcounter_u64(rec);
        }
        ADD_FAILURE() << "no counter " << id;
        return 0;
    }
    uint64_t guards() { return counter(48); }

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

// The garbage collector of the name server sends the unreference of a
// deleted name's object to the object server of its location, and forgets
// the entry once it succeeded.
TEST_F(NsGuards, TheCollectorUnreferencesTheObjectOfADeletedName) {
    NameMsg c = guarded_create("d/obj", 20);
    c.flags = 0;
    ASSERT_EQ(call(c), 0u);
    NameMsg del;
    del.op = NS_OP_DELETE;
    del.name = "d/obj";
    auto r = client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), del.payload()));
    ASSERT_EQ(r->code(), 0u);
    const std::vector<uint8_t> id(r->bytes.begin() + NS_MSG_OFF_GC_ID, r->bytes.begin() + NS_MSG_OFF_GC_ID + 16);
    ASSERT_TRUE(eventually([&] {
        for (const auto& u : os_.unref_ids())
            if (u == id) return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return (counter(8) & 0x8) == 0; })) << "the entry left the GC index";
}

}  // namespace
