#include "qox/msg.h"
#include "qox/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

uint64_t cached_blocks() {
    uint64_t blocks;
    qox_msg_pool_stats(nullptr, &blocks);
    return blocks;
}

}  // namespace

TEST(Msg, AllocLayout) {
    qox_msg* m = qox_msg_alloc(1000, 16);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 1000u);
    EXPECT_EQ(m->done, 0u);
    EXPECT_EQ(m->status, 0u);
    EXPECT_EQ(m->inline_size, 16u);
    ASSERT_NE(m->data, nullptr);
    ASSERT_NE(m->inline_area, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(m->inline_area[i], 0);
    EXPECT_EQ(m->get_chunk, nullptr);
    EXPECT_EQ(m->response, nullptr);
    memset(m->data, 0xab, 1000);   // the whole area is ours (ASan checks)
    memset(m->inline_area, 0xcd, 16);
    qox_msg_free(m);

    qox_msg* e = qox_alloc_input_msg(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data, nullptr);
    EXPECT_EQ(e->inline_area, nullptr);
    qox_free_msg(e);
}

// A clone shares the data; the area goes back to its pool once, when the
// last sharer is freed. A second free of the same area would be caught by
// the pool's own check and, under ASan, as a use of poisoned memory.
TEST(Msg, CloneSharesDataAndFreesItOnce) {
    const uint32_t size = 100 * 1000;   // a size class of its own in this test
    qox_msg* m = qox_alloc_output_msg(size);
    ASSERT_NE(m, nullptr);
    memset(m->data, 0x11, size);
    qox_msg* c = qox_msg_clone(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data, m->data);
    EXPECT_EQ(c->size, size);
    EXPECT_EQ(c->shared, m->shared);
    uint8_t* data = m->data;

    uint64_t before = cached_blocks();
    qox_msg_free(m);
    EXPECT_EQ(cached_blocks(), before + 1);   // only the message block
    EXPECT_EQ(c->data[size - 1], 0x11);       // still alive for the clone
    qox_msg_free(c);
    EXPECT_EQ(cached_blocks(), before + 3);   // clone block and the data area

    // The pooled area is handed out again instead of fresh memory.
    qox_msg* again = qox_alloc_output_msg(size - 5);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data, data);
    qox_msg_free(again);
}

TEST(Msg, CloneCopiesInlineAreaAndFreeTakesResponse) {
    qox_msg* m = qox_msg_alloc(8, 24);
    ASSERT_NE(m, nullptr);
    memcpy(m->inline_area, "header-bytes", 12);
    qox_msg* c = qox_msg_clone(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->inline_size, 24u);
    EXPECT_NE(c->inline_area, m->inline_area);
    EXPECT_EQ(memcmp(c->inline_area, "header-bytes", 12), 0);
    // An attached response (with its own response) goes with the message;
    // LeakSanitizer reports it otherwise.
    c->response = qox_alloc_input_msg(64);
    ASSERT_NE(c->response, nullptr);
    c->response->response = qox_msg_clone(c->response);
    qox_msg_free(c);
    qox_msg_free(m);
}

TEST(Msg, FreedOnOtherThreads) {
    // Messages are made on one thread and freed on others: the pools stay
    // consistent.
    std::vector<qox_msg*> msgs;
    for (int i = 0; i < 400; i++) {
        qox_msg* m = qox_msg_alloc(static_cast<uint32_t>(1 + (i * 977) % 300000), static_cast<uint32_t>(i % 40));
        ASSERT_NE(m, nullptr);
        m->data[0] = static_cast<uint8_t>(i);
        msgs.push_back(m);
        if (i % 3 == 0) {
            qox_msg* c = qox_msg_clone(m);
            ASSERT_NE(c, nullptr);
            msgs.push_back(c);
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (size_t i = static_cast<size_t>(t); i < msgs.size(); i += 4) qox_msg_free(msgs[i]);
            for (int i = 0; i < 200; i++) {
                qox_msg* m = qox_msg_alloc(static_cast<uint32_t>(4096 * (1 + i % 7)), 8);
                ASSERT_NE(m, nullptr);
                m->data[m->size - 1] = 1;
                qox_msg_free(m);
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST(Msg, SizesBeyondEveryClass) {
    qox_msg* m = qox_alloc_input_msg(20u << 20);
    ASSERT_NE(m, nullptr);
    m->data[0] = 1;
    m->data[(20u << 20) - 1] = 2;
    qox_msg* c = qox_msg_clone(m);
    ASSERT_NE(c, nullptr);
    qox_msg_free(m);
    EXPECT_EQ(c->data[(20u << 20) - 1], 2);
    qox_msg_free(c);
}

// No memory: null, and nothing half-made stays behind (LeakSanitizer).
// Sizes of classes no other test here uses, so both blocks are fresh.
TEST(Msg, AllocationFailureLeavesNothing) {
    const uint32_t size = 5u << 20, inl = 3000;
    qox_malloc_fail_after(1);   // the message block
    EXPECT_EQ(qox_msg_alloc(size, inl), nullptr);
    qox_malloc_fail_after(2);   // the data area
    EXPECT_EQ(qox_msg_alloc(size, inl), nullptr);
    qox_malloc_fail_after(0);
    qox_msg* m = qox_msg_alloc(size, inl);
    ASSERT_NE(m, nullptr);
    qox_msg_free(m);
}

// A thread keeps a few freed blocks of its own; when it ends they go back to
// the shared pool, still counted as kept, and another thread gets those very
// blocks. Lost on the way, LeakSanitizer would report them. A size no other
// test here uses, so the blocks this thread takes are the ended thread's.
TEST(Msg, BlocksOfAnEndedThreadGoBackToThePool) {
    constexpr uint32_t kSize = 1500;
    constexpr int kCount = 6;
    std::vector<uint8_t*> freed;
    uint64_t kept_after_free = 0;
    std::thread t([&] {
        std::vector<qox_msg*> msgs;
        for (int i = 0; i < kCount; i++) {
            qox_msg* m = qox_msg_alloc(kSize, 0);
            ASSERT_NE(m, nullptr);
            msgs.push_back(m);
        }
        uint64_t before = cached_blocks();
        for (qox_msg* m : msgs) {
            freed.push_back(m->data);
            qox_msg_free(m);
        }
        kept_after_free = cached_blocks();
        EXPECT_GE(kept_after_free, before + kCount);   // the data areas at least
    });
    t.join();
    EXPECT_EQ(cached_blocks(), kept_after_free) << "blocks of the ended thread were dropped or counted twice";
    std::vector<qox_msg*> again;
    for (int i = 0; i < kCount; i++) {
        qox_msg* m = qox_msg_alloc(kSize, 0);
        ASSERT_NE(m, nullptr);
        memset(m->data, 0x5a, kSize);   // the whole area is ours again (ASan checks)
        EXPECT_NE(std::find(freed.begin(), freed.end(), m->data), freed.end()) << "block " << i << " is new";
        again.push_back(m);
    }
    for (qox_msg* m : again) qox_msg_free(m);
}
