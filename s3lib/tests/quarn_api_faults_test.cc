// Faults under the client API's puts, against two real name servers and two
// real object servers: a server killed with SIGKILL and started again in the
// middle of a batch of puts (every put either completes and reads back, or
// fails with an error), a partition moved to another server while puts are
// retried, and a streaming put cancelled half-way (nothing readable stays,
// and the collector gives back every block).
#include <signal.h>

#include <atomic>
#include <map>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api_msg.h"
#include "quarn_api_test_util.h"

namespace {

using namespace qapi;

// One put submitted without waiting for it.
struct AsyncPut {
    std::string name;
    uint64_t size = 0, seed = 0, stat_id = 0;
    bool hold = false;                      // keep lent buffers until handed back by the test
    std::vector<quarn_op_buf*> held;        // loop thread only
    quarn_op* op = nullptr;
    std::atomic<bool> done{false};
    int32_t state = 1;
    uint32_t err = 0;
    uint8_t record[QUARN_REC_HDR_SIZE]{};
};

// `n` names "<dir>o<i>" whose objects live on object server 1 (the lower
// half of the tag space).
std::vector<std::string> names_on_os1(const std::string& dir, size_t n) {
    std::vector<std::string> names;
    for (int i = 0; names.size() < n; i++) {
        std::string name = dir + "o" + std::to_string(i);
        qox_stor_name_desc d{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(dir.size()), 0};
        uint32_t crc[2];
        qox_stor_get_path(reinterpret_cast<const uint8_t*>(name.data()), &d, crc);
        if (crc[1] <= 0x7fffffff) names.push_back(name);
    }
    return names;
}

void fill_next(AsyncPut* ap, quarn_op_buf* b, bool data = true) {
    const uint64_t off = ap->op->args->put.write_end;
    const uint32_t n = data ? static_cast<uint32_t>(std::min<uint64_t>(ap->size - off, b->io.size)) : 0;
    fill_pattern(b->data, off, n, ap->seed);
    b->io.off = off;
    b->io.size = n;
    b->flags = off + n >= ap->size ? 1 : 0;
    b->done(b);
}

class ApiFaults : public ::testing::Test, public DataCluster {
protected:
    std::shared_ptr<AsyncPut> start_put(const std::string& name, uint64_t size, uint64_t seed, bool hold = false,
                                        uint64_t stat_id = 0) {
        auto ap = std::make_shared<AsyncPut>();
        ap->name = name;
        ap->size = size;
        ap->seed = seed;
        ap->hold = hold;
        ap->stat_id = stat_id;
        api().on_loop([&] {
            quarn_op* op = quarn_op_alloc(api().api(), QUARN_OP_PUT);
            ap->op = op;
            op->ctx = ap.get();
            op->callback = [](quarn_op* o) {
                auto* a = static_cast<AsyncPut*>(o->ctx);
                a->state = o->state;
                a->err = o->err;
                memcpy(a->record, o->args->put.record, sizeof a->record);
                a->done = true;
            };
            quarn_put_args* p = &op->args->put;
            p->name = put_name(op, name, 0, quarn_api_mk_epoch(op->api));
            p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME;
            qox_put_le64(p->inode + 144, size);
            qox_put_le64(p->inode + 192, 0x5157);
            qox_put_le64(p->inode + 200, stat_id);
            if (size > 4031) {
                p->flags |= QUARN_PUT_STREAM;
                p->write_len = size;
                p->write_cb = [](quarn_op_buf* b) {
                    auto* a = static_cast<AsyncPut*>(quarn_op_from_buff(b)->ctx);
                    if (a->hold)
                        a->held.push_back(b);
                    else
                        fill_next(a, b);
                };
            } else if (size) {
                fill_pattern(op->payload + 4096, 0, static_cast<uint32_t>(size), seed);
                p->inline_data = {4096, static_cast<uint32_t>(size)};
            }
            quarn_op_submit(op);
        });
        return ap;
    }

    // A completed put reads back whole; a failed one left either nothing
    // under its name or the whole object.
    void check_outcome(AsyncPut& ap) {
        SCOPED_TRACE(ap.name);
        Result q = query(ap.name);
        if (ap.state != 0) {
            EXPECT_NE(ap.err, 0u);
            if (q.state != 0) {
                EXPECT_EQ(q.err, QOX_ERR_NOT_FOUND);
                return;
            }
        } else {
            ASSERT_EQ(q.state, 0) << "an acknowledged put is gone: " << q.err;
            EXPECT_EQ(memcmp(q.args.query.record + 32, ap.record + 32, QOX_STOR_OBJ_LOC_SIZE), 0);
        }
        EXPECT_EQ(inode_size(q.args.query.inode), ap.size);
        int64_t bad = 0;
        uint64_t got = 0;
        Result rd = read(q.args.query.record + 32, 0, ap.size, ap.seed, &bad, &got);
        EXPECT_EQ(rd.state, 0) << rd.err;
        EXPECT_EQ(bad, -1);
        EXPECT_EQ(got, ap.size);
    }

    // Kill `s` with SIGKILL while a batch of puts runs, start it again, and
    // check every put.
    void kill_during_puts(Server& s) {
        std::vector<std::shared_ptr<AsyncPut>> puts;
        const uint64_t sizes[] = {0, 100, 4031, 70000, 600000, 3 << 20};
        for (int i = 0; i < 30; i++)
            puts.push_back(start_put("batch" + std::to_string(i % 7) + "/o" + std::to_string(i), sizes[i % 6],
                                     500 + i));
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            for (auto& p : puts) n += p->done;
            return n >= 5;
        }));
        s.daemon()->signal(SIGKILL);
        EXPECT_EQ(s.daemon()->wait_exit(), 128 + SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A supervisor would see the process end: the service is listed
        // without an address until the new process registers.
        agent_.set_status(s.id(), QOX_STOR_SVC_ST_INACTIVE, 0);
        s.start();
        for (auto& p : puts) ASSERT_TRUE(eventually([&] { return p->done.load(); }, 120s)) << p->name;
        int ok = 0;
        std::map<uint32_t, int> errs;
        for (auto& p : puts) {
            ok += p->state == 0;
            if (p->state) errs[p->err]++;
            check_outcome(*p);
        }
        std::string summary;
        for (auto [e, n] : errs) summary += " " + std::to_string(n) + "x" + std::to_string(e);
        fprintf(stderr, "%d of %zu puts completed; failures:%s\n", ok, puts.size(), summary.c_str());
        EXPECT_GT(ok, 5);
    }
};

TEST_F(ApiFaults, ObjectServerKilledDuringPuts) { kill_during_puts(os1_); }

TEST_F(ApiFaults, NameServerKilledDuringPuts) { kill_during_puts(ns2_); }

// An op that opens a new connection to a server that has died is refused
// (11). The agent still lists the server at its address (nothing told it
// of the death), so each resend after asking the agent again is refused
// too; after a bounded number of them the op fails with 11 -- a reported
// failure, nothing acknowledged is lost. Ops that were talking to the
// server when it died see 10 and wait for its new address, within the same
// bound (the tests above and below); a server that moved is found at its new address
// (quarn_api_move_test.cc).
TEST_F(ApiFaults, NewOpToDeadServerFailsAfterBoundedResends) {
    // Two names whose objects live on object server 1.
    const std::vector<std::string> names = names_on_os1("down/", 2);
    // The first put makes the connection and proves the address known.
    ASSERT_EQ(put(names[0], 200000, 1).state, 0);
    os1_.daemon()->signal(SIGKILL);
    EXPECT_EQ(os1_.daemon()->wait_exit(), 128 + SIGKILL);
    // Once the client has seen its connection end, a new op connects anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Result r = put(names[1], 200000, 2);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_CONN_11);
    EXPECT_EQ(query(names[1]).err, QOX_ERR_NOT_FOUND);
    // Back again: puts complete and the acknowledged one reads back.
    agent_.set_status(kOs1, QOX_STOR_SVC_ST_INACTIVE, 0);
    os1_.start();
    ASSERT_TRUE(eventually([&] { return put(names[1], 200000, 2).state == 0; }));
    for (int i = 0; i < 2; i++) {
        int64_t bad = 0;
        Result q = query(names[i]);
        ASSERT_EQ(q.state, 0);
        EXPECT_EQ(read(q.args.query.record + 32, 0, 200000, 1 + i, &bad).state, 0);
        EXPECT_EQ(bad, -1);
    }
}

// A server that has died and that the agent lists without an address (its
// process ended, nothing took its place) holds no op without bound either:
// a message waits for an address for a while, then the op fails with 11
// (it never reached the server), and a new op meets the same bound. Once
// the server is back, puts complete again.
TEST_F(ApiFaults, OpToServerListedWithoutAddressFailsWithinBound) {
    const std::vector<std::string> names = names_on_os1("gone/", 3);
    ASSERT_EQ(put(names[0], 200000, 1).state, 0);
    os1_.daemon()->signal(SIGKILL);
    EXPECT_EQ(os1_.daemon()->wait_exit(), 128 + SIGKILL);
    agent_.set_status(kOs1, QOX_STOR_SVC_ST_FAILED, 0);
    for (int i = 1; i < 3; i++) {
        auto ap = start_put(names[i], 200000, 1 + i);
        ASSERT_TRUE(eventually([&] { return ap->done.load(); }, 60s)) << names[i] << ": still waiting";
        EXPECT_EQ(ap->state, -1);
        EXPECT_EQ(ap->err, QOX_ERR_CONN_11);
    }
    agent_.set_status(kOs1, QOX_STOR_SVC_ST_INACTIVE, 0);
    os1_.start();
    ASSERT_TRUE(eventually([&] { return put(names[1], 200000, 2).state == 0; }));
    int64_t bad = 0;
    Result q = query(names[0]);
    ASSERT_EQ(q.state, 0);
    EXPECT_EQ(read(q.args.query.record + 32, 0, 200000, 1, &bad).state, 0);
    EXPECT_EQ(bad, -1);
}

// Puts whose object server tag no partition covers are retried (9) and go
// to the server that takes the partition over.
TEST_F(ApiFaults, RetriedPutsReachTheNewOwner) {
    // Names whose objects belong to the lower half (object server 1).
    std::vector<std::string> names;
    for (int i = 0; names.size() < 3; i++) {
        std::string n = "moved/o" + std::to_string(i);
        qox_stor_name_desc d{static_cast<uint16_t>(n.size()), 6, 0};
        uint32_t crc[2];
        qox_stor_get_path(reinterpret_cast<const uint8_t*>(n.data()), &d, crc);
        if (crc[1] <= 0x7fffffff && crc[1] != 0) names.push_back(n);
    }
    agent_.add_service(kOs1, 0, 0);
    ASSERT_TRUE(eventually([&] {
        uint64_t d = 1;
        api().on_loop([&] {
            qox_stor_obj_id oid{};
            qox_put_le32(oid.b + 4, 0x1234);
            d = qox_stor_obj_svc_id(&api().api()->fw, &oid);
        });
        return d == 0;
    }));
    std::vector<std::shared_ptr<AsyncPut>> puts;
    const uint64_t sizes[] = {1000, 200000, 2 << 20};
    for (size_t i = 0; i < names.size(); i++) puts.push_back(start_put(names[i], sizes[i], 70 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (auto& p : puts) EXPECT_FALSE(p->done.load()) << p->name << " err " << p->err;
    agent_.add_service(kOs2, 1, 0xffffffff);
    for (auto& p : puts) {
        ASSERT_TRUE(eventually([&] { return p->done.load(); }, 60s)) << p->name;
        EXPECT_EQ(p->state, 0) << p->name << " " << p->err;
        check_outcome(*p);
    }
}

// A streaming put cancelled half-way ends with 18, names nothing, and
// removes the object it began before its op ends (not left to the
// collector): its usage is back to zero and its location finds nothing.
TEST_F(ApiFaults, CancelledStreamLeavesNothing) {
    const uint64_t stat = 0xcafe;
    auto ap = start_put("cx/o", 4 << 20, 9, true, stat);
    // Hand back the buffers lent (four at a time, whatever the length), filled,
    // and cancel.
    constexpr size_t kLent = 4;
    ASSERT_TRUE(eventually([&] {
        size_t n = 0;
        api().on_loop([&] { n = ap->held.size(); });
        return n == kLent;
    }));
    api().on_loop([&] {
        for (size_t i = 0; i < kLent; i++) fill_next(ap.get(), ap->held[i]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    api().on_loop([&] {
        EXPECT_EQ(ap->held.size(), 2 * kLent) << "buffers lent at once";
        quarn_op_cancel(ap->op);
        // Every buffer still lent comes back: the next with data, the
        // others empty. The first answer already says the put is over.
        quarn_op_buf* b = ap->held[kLent];
        const uint64_t off = ap->op->args->put.write_end;
        fill_pattern(b->data, off, b->io.size, ap->seed);
        b->io.off = off;
        EXPECT_EQ(b->done(b), static_cast<int>(QOX_ERR_CANCELLED));
        for (size_t i = kLent + 1; i < ap->held.size(); i++) fill_next(ap.get(), ap->held[i], false);
    });
    ASSERT_TRUE(eventually([&] { return ap->done.load(); }));
    EXPECT_EQ(ap->state, -1);
    EXPECT_EQ(ap->err, QOX_ERR_CANCELLED);
    EXPECT_EQ(query("cx/o").err, QOX_ERR_NOT_FOUND);

    // The object was made and written to, and is hot at its collector for
    // seconds yet: only the put's own removal frees it by the time its op
    // has ended.
    ASSERT_TRUE(eventually([&] { return api().live_ops() == 0; })) << "the put's op never ended";
    EXPECT_EQ(usage({stat})[0], 0u) << "the object's blocks are still held";
    Result q = api().run(QUARN_OP_QUERY, [&](quarn_op* op) {
        memcpy(op->args->query.record + 32, ap->record + 32, QOX_STOR_OBJ_LOC_SIZE);
        op->args->query.flags = QUARN_QUERY_OBJ;
    });
    EXPECT_EQ(q.state, -1);
    EXPECT_EQ(q.err, QOX_ERR_NOT_FOUND);
}

// Streams whose caller has no data yet hold only the buffers lent to it:
// at most 4 each, and over all puts no new message beyond 256 except one
// for a put that holds none. Every message goes back when they end.
TEST_F(ApiFaults, StalledStreamsHoldFewBuffers) {
    constexpr size_t kPuts = 80, kLent = 4, kApiMax = 256;
    std::vector<std::shared_ptr<AsyncPut>> puts;
    for (size_t i = 0; i < kPuts; i++) puts.push_back(start_put("stall/o" + std::to_string(i), 4 << 20, 30 + i, true));
    auto lent = [&](size_t* least, size_t* most, size_t* total, uint64_t* msgs) {
        api().on_loop([&] {
            *least = SIZE_MAX;
            *most = *total = 0;
            for (auto& ap : puts) {
                *least = std::min(*least, ap->held.size());
                *most = std::max(*most, ap->held.size());
                *total += ap->held.size();
            }
            *msgs = api().api()->body_msgs;
        });
    };
    size_t least = 0, most = 0, total = 0;
    uint64_t msgs = 0;
    ASSERT_TRUE(eventually([&] {
        lent(&least, &most, &total, &msgs);
        return least >= 1;
    })) << "every stream gets a buffer";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lent(&least, &most, &total, &msgs);
    EXPECT_LE(most, kLent);
    EXPECT_LE(total, kApiMax + kPuts);
    EXPECT_EQ(msgs, total) << "write messages beyond those lent";
    api().on_loop([&] {
        for (auto& ap : puts) {
            quarn_op_cancel(ap->op);
            for (quarn_op_buf* b : ap->held) fill_next(ap.get(), b, false);
        }
    });
    for (auto& ap : puts) ASSERT_TRUE(eventually([&] { return ap->done.load(); }));
    api().on_loop([&] { msgs = api().api()->body_msgs; });
    EXPECT_EQ(msgs, 0u);
}

}  // namespace
