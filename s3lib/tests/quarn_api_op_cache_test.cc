// Released ops are kept per kind and handed out again: a reused op must be
// indistinguishable from a fresh one in everything its user or its stages
// read before writing (header, arguments, slots, a claimed scratch area;
// its payload and reply areas are not zeroed: ApiMsg checks that a reused
// op's messages carry only what its own caller wrote), the cache is bounded
// per kind, and a cached op is poisoned under AddressSanitizer so that a use
// after release is still reported. No server runs.
#include <array>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_api_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace qapi;

class ApiOpCache : public ::testing::Test {
protected:
    void SetUp() override { api_ = std::make_unique<Api>(); }
    void TearDown() override { api_.reset(); }

    quarn_api* api() { return api_->api(); }

    // Released ops are freed (cached) by a job of the loop: wait for it.
    void wait_reaped() {
        for (int i = 0; i < 2000; i++) {
            int64_t live = -1;
            api_->on_loop([&] { live = api()->live_ops; });
            if (live == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "released ops were never reaped";
    }

    static size_t free_slots(quarn_op* op) {
        size_t n = 0;
        qox_list_for_each(it, &op->free_slots) n++;
        return n;
    }

    Sysroot sys_;
    std::unique_ptr<Api> api_;
};

TEST_F(ApiOpCache, ReusedOpIsLikeAFreshOne) {
    struct Case {
        int kind;
        uint32_t slots;
    };
    for (const Case c : {Case{QUARN_OP_READ, QUARN_READ_WINDOW}, Case{QUARN_OP_PUT, 133}, Case{QUARN_OP_QUERY, 4}}) {
        SCOPED_TRACE(quarn_op_kind_name(static_cast<uint32_t>(c.kind)));
        quarn_op* first = nullptr;
        api_->on_loop([&] {
            first = quarn_op_alloc(api(), c.kind);
            ASSERT_NE(first, nullptr);
            // Everything a user or a stage may leave behind.
            memset(first->payload, 0xa5, QUARN_OP_PAYLOAD_SIZE);
            memset(first->reply, 0x5a, QUARN_OP_REPLY_SIZE);
            memset(&first->a, 0x77, sizeof(first->a));
            op_scratch<uint64_t>(first)[0] = 42;
            first->ctx = first;
            first->err = 9;
            get_msg_ctx(first, {nullptr, nullptr, "taken"});
            first->slots[0].seq1 = 5;
            quarn_op_release(first);
        });
        wait_reaped();
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_TRUE(__asan_address_is_poisoned(first->payload_buf));
        EXPECT_TRUE(__asan_address_is_poisoned(&first->slots[c.slots - 1]));
#endif
        api_->on_loop([&] {
            quarn_op* op = quarn_op_alloc(api(), c.kind);
            ASSERT_EQ(op, first) << "a released op of the same kind is reused";
            EXPECT_EQ(op->kind, static_cast<uint32_t>(c.kind));
            EXPECT_EQ(op->state, QUARN_OP_IDLE);
            EXPECT_EQ(op->refs, 1);
            EXPECT_EQ(op->err, 0u);
            EXPECT_EQ(op->ctx, nullptr);
            EXPECT_EQ(op->scratch, nullptr);
            EXPECT_EQ(op->payload, op->payload_buf);
            EXPECT_EQ(op->reply, op->reply_buf);
            EXPECT_EQ(op->args, &op->a);
            EXPECT_EQ(op->slot_cnt, c.slots);
            EXPECT_EQ(op->slots_taken, 0u);
            EXPECT_EQ(free_slots(op), c.slots);
            for (uint32_t i = 0; i < c.slots; i++) {
                EXPECT_EQ(op->slots[i].op, op);
                EXPECT_EQ(op->slots[i].state, QUARN_MSG_FREE);
                EXPECT_EQ(op->slots[i].seq1, 0u);
            }
            // No blob or tag of the arguments names a byte of the payload
            // or the reply before the new user sets one.
            const std::vector<uint8_t> zero(sizeof(op->a));
            EXPECT_EQ(memcmp(&op->a, zero.data(), sizeof(op->a)), 0);
            EXPECT_EQ(memcmp(op_scratch<std::array<uint8_t, QUARN_OP_SCRATCH_SIZE>>(op), zero.data(),
                             QUARN_OP_SCRATCH_SIZE),
                      0);
            quarn_op_release(op);
        });
        wait_reaped();
    }
}

TEST_F(ApiOpCache, CacheIsPerKindAndBounded) {
    constexpr uint32_t kMany = QUARN_OP_CACHE_MAX + 5;
    std::set<quarn_op*> reads;
    api_->on_loop([&] {
        std::vector<quarn_op*> ops;
        for (uint32_t i = 0; i < kMany; i++) ops.push_back(quarn_op_alloc(api(), QUARN_OP_READ));
        reads.insert(ops.begin(), ops.end());
        for (quarn_op* op : ops) quarn_op_release(op);
    });
    wait_reaped();
    api_->on_loop([&] {
        EXPECT_EQ(api()->op_cached[QUARN_OP_READ], uint32_t{QUARN_OP_CACHE_MAX});
        EXPECT_EQ(api()->op_cached[QUARN_OP_QUERY], 0u);
        // Another kind never gets a read op (its slots would not fit): the
        // read cache keeps all it held. (Its address proves nothing: the
        // allocator may hand out the memory of a read op the cache let go.)
        quarn_op* q = quarn_op_alloc(api(), QUARN_OP_QUERY);
        EXPECT_EQ(api()->op_cached[QUARN_OP_READ], uint32_t{QUARN_OP_CACHE_MAX});
        EXPECT_EQ(q->kind, static_cast<uint32_t>(QUARN_OP_QUERY));
        EXPECT_EQ(q->slot_cnt, 4u);
        quarn_op_release(q);
        // The kept read ops go out again before any fresh one.
        std::vector<quarn_op*> again;
        for (uint32_t i = 0; i < QUARN_OP_CACHE_MAX; i++) {
            again.push_back(quarn_op_alloc(api(), QUARN_OP_READ));
            EXPECT_EQ(reads.count(again.back()), 1u) << i;
        }
        EXPECT_EQ(api()->op_cached[QUARN_OP_READ], 0u);
        for (quarn_op* op : again) quarn_op_release(op);
    });
    wait_reaped();
    // All kinds together keep no more than the byte budget.
    api_->on_loop([&] {
        std::vector<quarn_op*> ops;
        for (uint32_t i = 0; i < kMany; i++) ops.push_back(quarn_op_alloc(api(), QUARN_OP_PUT));
        for (quarn_op* op : ops) quarn_op_release(op);
    });
    wait_reaped();
    api_->on_loop([&] {
        EXPECT_LE(api()->op_cache_bytes, uint64_t{QUARN_OP_CACHE_BYTES});
        EXPECT_GT(api()->op_cached[QUARN_OP_PUT], 0u);
        EXPECT_LT(api()->op_cached[QUARN_OP_PUT], uint32_t{QUARN_OP_CACHE_MAX});
        EXPECT_GT(api()->op_cache_bytes + sizeof(quarn_op) + 133 * sizeof(quarn_msg_ctx), uint64_t{QUARN_OP_CACHE_BYTES});
    });
}

}  // namespace
