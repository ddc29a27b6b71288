// Directory leases over RPC, on a shortened clock (QUARN_TIME_DIVISOR 4:
// leases last 2.5 s, waits 1.25 s, no lease in the first 2.5 s).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns_test_util.h"

namespace {

using namespace nst;

// Builds the part of a lease request that follows the storage header. The NS_LEASE_OFF_* offsets
// count from the start of the whole message, so each write subtracts QOX_STOR_HDR_SIZE. The vector
// starts zeroed, so fields not set here go out as 0.
std::vector<uint8_t> lease_msg(uint32_t op, uint32_t flags, uint64_t id, const std::string& name) {
    std::vector<uint8_t> p(NS_LEASE_MSG_SIZE - QOX_STOR_HDR_SIZE + name.size());
    qox_put_le32(p.data() + NS_LEASE_OFF_OP - QOX_STOR_HDR_SIZE, op);
    qox_put_le32(p.data() + NS_LEASE_OFF_FLAGS - QOX_STOR_HDR_SIZE, flags);
    qox_put_le64(p.data() + NS_LEASE_OFF_ID - QOX_STOR_HDR_SIZE, id);
    qox_put_le16(p.data() + NS_LEASE_OFF_NAME_LEN - QOX_STOR_HDR_SIZE, static_cast<uint16_t>(name.size()));
    qox_put_le16(p.data() + NS_LEASE_OFF_NAME_LEN + 2 - QOX_STOR_HDR_SIZE, static_cast<uint16_t>(name.size()));
    // Unlike the write positions, this value stays relative to the whole message, header included;
    // the copy below puts the name at that same place.
    qox_put_le32(p.data() + NS_LEASE_OFF_NAME_OFF - QOX_STOR_HDR_SIZE, NS_LEASE_MSG_SIZE);
    memcpy(p.data() + NS_LEASE_MSG_SIZE - QOX_STOR_HDR_SIZE, name.data(), name.size());
    return p;
}

constexpr uint32_t SH = NS_LEASE_SHARED, EX = NS_LEASE_EXCLUSIVE;

class NsLeases : public ::testing::Test {
protected:
    void SetUp() override {
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=4"};
        srv_.create(so);
        srv_.start(client_, so);
        // Names ending in a slash serve as lease directories; "d/plain" comes after its parent and
        // is the ordinary name that a lease must refuse.
        for (const char* d : {"d/", "e/", "f/"}) mk(d);
        mk("d/plain");
    }
    void mk(const std::string& name) {
        NameMsg m;
        m.op = NS_OP_CREATE;
        m.name = name;
        m.epoch = 1;
        ASSERT_EQ(client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), m.payload()))->code(), 0u);
    }
    // Returns without waiting, so a test can leave a request queued at the server while it sends
    // others. Op 1 in the message is a get, op 2 in put() a release.
    std::shared_ptr<Reply> get_async(uint32_t flags, uint64_t id, const std::string& name) {
        return client_.call_async(srv_.port(),
                                  Client::request(QOX_STOR_LEASE_REQ, srv_.id(), lease_msg(1, flags, id, name)));
    }
    uint32_t get(uint32_t flags, uint64_t id, const std::string& name) {
        auto r = get_async(flags, id, name);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(Client::wait(r));
        return r->code();
    }
    uint32_t put(uint32_t flags, uint64_t id, const std::string& name) {
        return client_.call(srv_.port(), Client::request(QOX_STOR_LEASE_REQ, srv_.id(), lease_msg(2, flags, id, name)))
            ->code();
    }
    static bool answered(const std::shared_ptr<Reply>& r) { return r->done.load(); }

    // Declaration order matters: the later members are built from the earlier ones and destroyed
    // before them, so the server goes first and the sysroot last.
    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    StandInAgent agent_{sys_};
    NsServer srv_{sys_, agent_};
};

TEST_F(NsLeases, SharedExclusiveWaitingAndExpiry) {
    // No lease in the first moments of a server; puts are always answered.
    ASSERT_TRUE(eventually([&] { return get(SH, 1, "d/") == 0; }));
    EXPECT_EQ(get(SH, 2, "d/"), 0u);
    EXPECT_EQ(get(SH, 2, "d/"), 0u) << "a holder asking again";
    auto ex = get_async(EX, 3, "d/");
    auto sh = get_async(SH, 4, "d/");   // behind the waiting exclusive request
    EXPECT_EQ(put(SH, 1, "d/"), 0u);
    EXPECT_FALSE(answered(ex)) << "one shared lease is still held";
    // Id 2 asked twice but is put once, so a repeated get must not count as a second hold, or the
    // exclusive request would stay blocked.
    EXPECT_EQ(put(SH, 2, "d/"), 0u);
    ASSERT_TRUE(Client::wait(ex));
    EXPECT_EQ(ex->code(), 0u);
    EXPECT_EQ(ex->bytes.size(), size_t{NS_LEASE_MSG_SIZE});
    // Id 3 now holds the lease for 2.5 s and nobody puts it, so this request gives up after about
    // 1.25 s, while the lease is still held.
    auto ex2 = get_async(EX, 5, "d/");
    // Both wait past their wait time, which is shorter than a lease.
    ASSERT_TRUE(Client::wait(sh));
    EXPECT_EQ(sh->code(), uint32_t{QOX_ERR_LEASE_TIMEOUT});
    ASSERT_TRUE(Client::wait(ex2));
    EXPECT_EQ(ex2->code(), uint32_t{QOX_ERR_LEASE_TIMEOUT}) << "an exclusive lease is held";

    // Two waiting requests of one lease id are granted together.
    auto a = get_async(EX, 6, "d/");
    auto b = get_async(EX, 6, "d/");
    EXPECT_EQ(put(EX, 3, "d/"), 0u);
    ASSERT_TRUE(Client::wait(a) && Client::wait(b));
    EXPECT_EQ(a->code(), 0u);
    EXPECT_EQ(b->code(), 0u);
    // Unput, a lease ends by itself.
    ASSERT_TRUE(eventually([&] { return get(EX, 7, "d/") == 0; }));

    EXPECT_EQ(put(EX, 99, "e/"), 0u) << "nothing held";
    EXPECT_EQ(get(SH, 1, "nodir/"), uint32_t{QOX_ERR_NO_DIR});
    EXPECT_EQ(get(SH, 1, "d/plain"), uint32_t{QOX_ERR_NO_DIR}) << "an ordinary name";
    // The directory exists, so the refusal comes from the flags, which name neither a shared nor
    // an exclusive lease.
    EXPECT_EQ(get(0, 1, "d/"), uint32_t{QOX_ERR_INVAL});
}

TEST_F(NsLeases, DeletesByHoldersAndWaitersOfADeletedDirectory) {
    ASSERT_TRUE(eventually([&] { return get(EX, 1, "e/") == 0; }));
    auto waiter = get_async(EX, 2, "e/");
    NameMsg del;
    del.op = NS_OP_DELETE;
    del.name = "e/";
    del.flags = NS_F_LEASED | NS_F_PUT_LEASE;
    // Id 1 holds the lease, so a delete naming id 9 is refused, and the waiter stays queued.
    del.lease_id = 9;
    auto call = [&](const NameMsg& m) {
        return client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), m.payload()))->code();
    };
    EXPECT_EQ(call(del), uint32_t{QOX_ERR_NO_LEASE});
    // A failed delete with 0x4000 puts the holder's lease back.
    del.lease_id = 1;
    // The directory was created with epoch 1, so expecting 77 matches no record although the lease
    // is the right one.
    del.exp_epoch = 77;
    EXPECT_EQ(call(del), uint32_t{QOX_ERR_NOT_FOUND});
    ASSERT_TRUE(Client::wait(waiter));
    EXPECT_EQ(waiter->code(), 0u) << "the released lease went to the waiter";
    // A delete by the holder ends the waiting requests with 75.
    auto late = get_async(EX, 3, "e/");
    // The lease passed to id 2 above, so the delete must now name that id; exp_epoch 0 lets it
    // through without matching epoch 1.
    del.lease_id = 2;
    del.exp_epoch = 0;
    EXPECT_EQ(call(del), 0u);
    ASSERT_TRUE(Client::wait(late));
    EXPECT_EQ(late->code(), uint32_t{QOX_ERR_NO_DIR});
}

}  // namespace
