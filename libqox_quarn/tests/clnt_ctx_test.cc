/*
 * Checks how a storage client context takes blocks from a source, waits on lists, is woken, and
 * tracks its own unsaved changes. A fake block source and a recording context stand in for the
 * real surroundings: the source serves, queues or fails each request, and the context logs its
 * wakeups and data state changes. The tests run on one thread and call the wakeups themselves, so
 * the order of calls decides each expected value. Contexts and lists mostly live on the stack, so
 * a context that was queued is woken off its list before the test ends.
 */
#include "qox_quarn/clnt_ctx.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

// A block source that hands out blocks from a map, counting calls; it can
// be told to make the caller wait or fail.
struct CountingSource {
    // Must stay the first member: the callbacks get only a pointer to ops and cast it back to the
    // whole source.
    qox_stor_blk_ops ops{};
    std::map<uint64_t, std::unique_ptr<qox_stor_blk>> blocks;
    int gets = 0, releases = 0;
    int mode = 0;               // 0 serve, 1 wait, -1 fail with 6
    qox_list waiters = QOX_LIST_INIT(waiters);

    CountingSource() {
        ops.get = [](qox_stor_blk_ops* o, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t, int) -> qox_stor_blk* {
            auto* s = reinterpret_cast<CountingSource*>(o);
            s->gets++;
            if (s->mode == 1) {
                // Queueing is what puts the context into the waiting state; the null return alone
                // would not tell a wait from a failure.
                qox_stor_clnt_queue(ctx, &s->waiters);
                return nullptr;
            }
            if (s->mode == -1) {
                qox_stor_clnt_set_err(ctx, 6);
                return nullptr;
            }
            auto& b = s->blocks[id];
            if (!b) {
                b = std::make_unique<qox_stor_blk>();
                b->id = id;
                // The number follows from the id, so tests can predict it: block 5 starts at 105,
                // and one dirty call makes it 106.
                b->sn = 100 + id;
            }
            b->ref++;
            qox_stor_clnt_set_running(ctx);
            return b.get();
        };
        ops.dirty = [](qox_stor_blk_ops*, qox_stor_blk* b) { b->sn++; };
        ops.release = [](qox_stor_blk_ops* o, qox_stor_blk* b) {
            reinterpret_cast<CountingSource*>(o)->releases++;
            b->ref--;
        };
    }
};

// Deriving from the C struct lets the captureless callbacks reach the counters with a static_cast
// from the pointer they are given.
struct Ctx : qox_stor_clnt_ctx {
    int woken = 0;
    std::vector<uint32_t> hook_states;
    std::vector<int> hook_status;   // status at the time of each hook call
    Ctx() {
        // Runs before the callbacks are assigned, so nothing it writes to those fields can replace
        // them.
        qox_stor_clnt_init(this);
        wakeup = [](qox_stor_clnt_ctx* c) { static_cast<Ctx*>(c)->woken++; };
        data_hook = [](qox_stor_clnt_ctx* c, uint32_t st) {
            static_cast<Ctx*>(c)->hook_states.push_back(st);
            static_cast<Ctx*>(c)->hook_status.push_back(c->status);
        };
    }
};

// The list is circular and its head is not an entry, so the walk ends on returning to the head and
// an empty list gives 0.
int count(const qox_list* l) {
    int n = 0;
    for (const qox_list* p = l->next; p != l; p = p->next) n++;
    return n;
}

TEST(ClntCtx, HeldBlockComesBackWithoutSource) {
    CountingSource src;
    Ctx ctx;
    qox_stor_blk* b = qox_stor_clnt_get_blk(&ctx, &src.ops, 7, 4096, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(src.gets, 1);
    EXPECT_EQ(ctx.blk_cnt, 1);

    src.mode = -1;   // a call to the source would now fail
    // Sets a status that a successful call to the source would replace with running, so the check
    // below can tell the two paths apart.
    qox_stor_clnt_set_err(&ctx, 40);
    EXPECT_EQ(qox_stor_clnt_get_blk(&ctx, &src.ops, 7, 4096, 0), b);
    EXPECT_EQ(src.gets, 1);
    EXPECT_EQ(ctx.blk_cnt, 1);
    EXPECT_EQ(ctx.wait_cnt, 0);
    EXPECT_EQ(ctx.status, QOX_STOR_FAILED);   // untouched by a held hit
    qox_stor_clnt_release(&ctx);
    // Two gets but a single release: the second get took no further reference. The source still
    // owns the block, so reading it here is valid.
    EXPECT_EQ(b->ref, 0);
}

TEST(ClntCtx, NinthLinkFromHeapPreallocatedReturnToFreeList) {
    CountingSource src;
    Ctx ctx;
    std::vector<qox_stor_blk_link*> links;
    for (uint64_t id = 1; id <= 9; id++) {
        ASSERT_NE(qox_stor_clnt_get_blk(&ctx, &src.ops, id, 4096, 0), nullptr);
        // New links go in at the front of the held list, so the first entry is the one this get
        // just added.
        links.push_back(qox_list_first_entry(&ctx.held, qox_stor_blk_link, link));
    }
    for (int i = 0; i < 8; i++) EXPECT_TRUE(links[i] >= ctx.prealloc && links[i] < ctx.prealloc + 8) << i;
    EXPECT_FALSE(links[8] >= ctx.prealloc && links[8] < ctx.prealloc + 8);
    EXPECT_EQ(count(&ctx.held), 9);
    EXPECT_EQ(count(&ctx.free_links), 0);

    // Newest first: release walks 9, 8, ..., 1.
    qox_stor_clnt_release_blks(&ctx);
    EXPECT_EQ(src.releases, 9);
    EXPECT_TRUE(qox_list_empty(&ctx.held));
    // Nine links were released but only eight come back: the ninth, from outside prealloc, must
    // not join the free list.
    EXPECT_EQ(count(&ctx.free_links), 8);
    for (qox_list* p = ctx.free_links.next; p != &ctx.free_links; p = p->next) {
        auto* bl = qox_list_entry(p, qox_stor_blk_link, link);
        EXPECT_TRUE(bl >= ctx.prealloc && bl < ctx.prealloc + 8);
    }
}

TEST(ClntCtx, GetThatWaitsOrFails) {
    CountingSource src;
    Ctx ctx;
    src.mode = 1;
    EXPECT_EQ(qox_stor_clnt_get_blk(&ctx, &src.ops, 3, 4096, 0), nullptr);
    EXPECT_EQ(ctx.status, QOX_STOR_WAITING);
    EXPECT_EQ(ctx.wait_cnt, 1);
    EXPECT_EQ(ctx.blk_cnt, 0);
    qox_stor_clnt_wakeup(&src.waiters, 0);
    EXPECT_EQ(ctx.woken, 1);
    src.mode = -1;
    EXPECT_EQ(qox_stor_clnt_get_blk(&ctx, &src.ops, 3, 4096, 0), nullptr);
    EXPECT_EQ(ctx.status, QOX_STOR_FAILED);
    EXPECT_EQ(ctx.error, 6);
    // Still 1 from the earlier wait: a get that fails does not count as a wait.
    EXPECT_EQ(ctx.wait_cnt, 1);
}

TEST(ClntCtx, CreateMarksDataDirtyWithBlockSn) {
    CountingSource src;
    Ctx ctx;
    qox_stor_blk* b = qox_stor_clnt_get_blk(&ctx, &src.ops, 5, 4096, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ctx.data_state, QOX_DATA_DIRTY);
    // 100 + 5: asking for a new block already marks the context dirty with the block's current
    // number.
    EXPECT_EQ(ctx.dirty_sn, 105u);
    qox_stor_clnt_dirty_blk(&ctx, b, &src.ops);
    EXPECT_EQ(ctx.dirty_sn, 106u);
    qox_stor_clnt_release(&ctx);
}

TEST(ClntCtx, WakeupEmptyListDoesNothing) {
    qox_list l = QOX_LIST_INIT(l);
    qox_stor_clnt_wakeup(&l, 0);
    qox_stor_clnt_wakeup_sn(&l, 0, 100);
    EXPECT_TRUE(qox_list_empty(&l));
}

TEST(ClntCtx, WakeupSnWakesOnlyReachedNumbersInOrder) {
    qox_list l = QOX_LIST_INIT(l);
    // Static because a captureless lambda cannot reach a local variable; cleared so that a
    // repeated run starts empty.
    static std::vector<int> order;
    order.clear();
    Ctx c[3];
    const uint64_t sns[3] = {9, 12, 10};
    for (int i = 0; i < 3; i++) {
        // Used here only as a tag, so the wakeup can record which of the three contexts it was
        // called for.
        c[i].owner_cnt = i;
        c[i].wakeup = [](qox_stor_clnt_ctx* ctx) { order.push_back(ctx->owner_cnt); };
        EXPECT_EQ(qox_stor_clnt_queue_sn(&c[i], &l, sns[i]), 1);
    }
    // Numbers 9 and 10 are reached, 12 is not. The 12 sits between them, so the pass must skip it
    // and go on rather than stop there.
    qox_stor_clnt_wakeup_sn(&l, 0, 10);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_EQ(count(&l), 1);
    EXPECT_EQ(c[1].status, QOX_STOR_WAITING);
    EXPECT_EQ(c[0].status, QOX_STOR_RUNNING);
    EXPECT_EQ(c[2].status, QOX_STOR_RUNNING);
    qox_stor_clnt_wakeup(&l, 0);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

TEST(ClntCtx, WakeupErrorSetsStatus) {
    qox_list l = QOX_LIST_INIT(l);
    Ctx a, b;
    qox_stor_clnt_queue(&a, &l);
    qox_stor_clnt_wakeup(&l, 0);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.error, 0);
    qox_stor_clnt_queue(&b, &l);
    qox_stor_clnt_wakeup(&l, 6);
    EXPECT_EQ(b.status, -1);
    EXPECT_EQ(b.error, 6);
}

TEST(ClntCtx, RequeueDuringWakeupNotWokenAgainInPass) {
    // Static so that the captureless wakeup can queue on it again. It outlives the context, which
    // therefore has to be off it by the end.
    static qox_list l = QOX_LIST_INIT(l);
    Ctx a;
    a.wakeup = [](qox_stor_clnt_ctx* c) {
        static_cast<Ctx*>(c)->woken++;
        qox_stor_clnt_queue(c, &l);
    };
    qox_stor_clnt_queue(&a, &l);
    // The wakeup puts the context straight back on the list; a pass that looped until the list was
    // empty would never return.
    qox_stor_clnt_wakeup(&l, 0);
    EXPECT_EQ(a.woken, 1);
    EXPECT_EQ(count(&l), 1);
    a.wakeup = [](qox_stor_clnt_ctx* c) { static_cast<Ctx*>(c)->woken++; };
    qox_stor_clnt_wakeup(&l, 0);
    EXPECT_EQ(a.woken, 2);
}

TEST(ClntCtx, CommittingContextWokenIsCommittedEvenOnError) {
    for (int err : {0, 6}) {
        qox_list l = QOX_LIST_INIT(l);
        Ctx a;
        qox_stor_clnt_data_dirty(&a, 42);
        qox_stor_clnt_data_committing(&a);
        qox_stor_clnt_queue_sn(&a, &l, 42);
        qox_stor_clnt_wakeup_sn(&l, err, 42);
        EXPECT_EQ(a.data_state, QOX_DATA_COMMITTED) << err;
        EXPECT_EQ(a.dirty_sn, 0u) << err;
        // The states are dirty (1), committing (3) and committed (4). State 2 is absent because
        // queueing moves only a dirty context to it, not one already committing.
        EXPECT_EQ(a.hook_states, (std::vector<uint32_t>{1, 3, 4})) << err;
    }
}

TEST(ClntCtx, QueueingDirtyContextMovesToWaitedBeforeStatus) {
    qox_list l = QOX_LIST_INIT(l);
    Ctx a;
    qox_stor_clnt_data_dirty(&a, 5);
    EXPECT_EQ(qox_stor_clnt_queue(&a, &l), 1);
    ASSERT_EQ(a.hook_states, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(a.hook_status[1], QOX_STOR_RUNNING);   // hook saw the old status
    EXPECT_EQ(a.status, QOX_STOR_WAITING);
    EXPECT_EQ(a.data_state, QOX_DATA_DIRTY_WAITED);
    EXPECT_TRUE(qox_stor_clnt_data_is_dirty(&a));
    // Waking leaves the data state at dirty-waited; it is the ignore call that follows which
    // clears both state and number.
    qox_stor_clnt_wakeup(&l, 0);
    qox_stor_clnt_data_ignore_dirty(&a);
    EXPECT_EQ(a.data_state, QOX_DATA_NONE);
    EXPECT_EQ(a.dirty_sn, 0u);
}

TEST(ClntCtx, DirtySnOnlyRises) {
    Ctx a;
    qox_stor_clnt_data_dirty(&a, 20);
    qox_stor_clnt_data_dirty(&a, 10);
    EXPECT_EQ(a.dirty_sn, 20u);
    // Same state: the hook is not called again.
    EXPECT_EQ(a.hook_states.size(), 1u);
}

// Runs in the death test's child process, where the second queue call is expected to end it.
void queue_twice() {
    qox_list l = QOX_LIST_INIT(l);
    Ctx a;
    qox_stor_clnt_queue(&a, &l);
    qox_stor_clnt_queue(&a, &l);
}

void dirty_after_wait() {
    qox_list l = QOX_LIST_INIT(l);
    Ctx a;
    qox_stor_clnt_data_dirty(&a, 1);
    qox_stor_clnt_queue(&a, &l);
    // The context is running again here, yet its state is still 2, so marking new data dirty is
    // fatal even after the wait is over.
    qox_stor_clnt_wakeup(&l, 0);
    qox_stor_clnt_data_dirty(&a, 2);
}

TEST(ClntCtxDeath, BrokenRulesAreFatal) {
    // The threadsafe style runs the test binary anew for each death check instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(queue_twice(), "wait twice");
    EXPECT_DEATH(dirty_after_wait(), "data state 2");
}

}  // namespace
