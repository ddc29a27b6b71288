// Power cuts during checkpoints of a storage over the block cache: a B-tree
// takes batches of random changes, each committed and acknowledged once
// durable, while a checkpoint writes the logged blocks into the index file,
// syncs it and retires the older journal. The power fails at one changing
// file call after another across that stretch (journal writes and syncs,
// block writes, the file sync, the control block, the journal's
// recreation); the storage reopened afterwards (replaying the log into the
// index file) must hold exactly the acknowledged state, or that state plus
// the one commit that was in flight, and must go on working.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "btree_test_util.h"
#include "journal_test_util.h"
#include "qox/fs.h"
#include "test_storage.h"

namespace {

using Model = std::map<std::string, std::string>;

qox_btree_descr descr() { return make_descr(12, 8, 8, 8, 40, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC); }

struct Outcome {
    uint64_t changes = 0;   // changing file calls of the checkpoint stretch
    bool cut = false;
};

// Open the storage in `dir`, check it holds `want` (or `alt` when given),
// run a few batches with a checkpoint, close, open again and check.
void reopen_and_go_on(const std::string& dir, const Model& want, const Model* alt, uint64_t seed) {
    Model got;
    {
        jt::Loop loop;
        TestStorage s;
        int r = -1;
        loop.run([&] { r = s.open(loop.proc(), dir, descr(), false); });
        ASSERT_EQ(r, 0) << "reopen failed at step " << r;
        loop.run([&] { r = scan_tree(&s.tree, &got); });
        ASSERT_EQ(r, 0);
        int64_t n = -1;
        loop.run([&] {
            TestCtx sync;
            sync.wakeup = nullptr;
            n = qox_btree_check(&s.tree, &sync);
        });
        ASSERT_EQ(n, int64_t(got.size()));
        if (got != want) {
            ASSERT_TRUE(alt && got == *alt) << "reopened with " << got.size() << " records; acknowledged "
                                            << want.size() << (alt ? ", in flight " + std::to_string(alt->size()) : "");
        }
        Workload w(s, seed);
        w.model = w.acked = got;
        w.chkpt_every = 2;
        loop.run([&] { w.start(3); });
        ASSERT_TRUE(loop.wait([&] { return w.finished || w.dead; }));
        ASSERT_FALSE(w.dead);
        ASSERT_TRUE(w.failures.empty()) << w.failures.front();
        ASSERT_TRUE(loop.wait([&] { return s.quiet() && s.cache.chkpt_state == QOX_CHKPT_IDLE; }));
        got = w.acked;
        loop.run([&] { s.close(); });
    }
    jt::Loop loop;
    TestStorage s;
    int r = -1;
    loop.run([&] { r = s.open(loop.proc(), dir, descr(), false); });
    ASSERT_EQ(r, 0);
    Model again;
    loop.run([&] { r = scan_tree(&s.tree, &again); });
    EXPECT_EQ(again, got);
    loop.run([&] { s.close(); });
}

// One life of a storage: batches with checkpoints, then a checkpoint that
// runs beside two more batches, with the power failing after `cut_after`
// changing file calls of that stretch (0: never).
Outcome one_life(uint64_t cut_after, uint64_t seed) {
    Outcome out;
    jt::TempDir dir;
    qox::PowerCutOptions opts;
    opts.seed = seed;
    opts.tear_last_write = seed % 2;
    auto pcfs = qox::PowerCutFs::create(dir.path, opts);
    jt::TestFs fs(pcfs.get());
    Model acked, committing;
    bool in_commit = false;
    {
        jt::BackendScope scope(&fs);
        jt::Loop loop;
        TestStorage s;
        int r = -1;
        loop.run([&] { r = s.open(loop.proc(), dir.path, descr(), true); });
        EXPECT_EQ(r, 0);
        if (r != 0) return out;
        Workload w(s, 5);
        w.chkpt_every = 3;
        loop.run([&] { w.start(6); });
        EXPECT_TRUE(loop.wait([&] { return (w.finished || w.dead) && s.quiet() && s.cache.chkpt_state == QOX_CHKPT_IDLE; }));
        EXPECT_FALSE(w.dead);
        uint64_t c0 = fs.changes();
        if (cut_after) fs.arm_cut(cut_after, [&] { pcfs->cut(); });
        loop.run([&] {
            w.chkpt_every = 0;
            qox_stor_blk_cache_chkpoint(&s.cache);
            w.start(2);
        });
        EXPECT_TRUE(loop.wait([&] {
            return (w.finished || w.dead) && s.quiet() && (s.cache.chkpt_state == QOX_CHKPT_IDLE || s.cache.io_error);
        }));
        out.changes = fs.changes() - c0;
        out.cut = fs.dead();
        if (w.dead) {
            EXPECT_TRUE(out.cut);
        }
        EXPECT_TRUE(w.failures.empty()) << w.failures.front();
        acked = w.acked;
        committing = w.committing;
        in_commit = w.in_commit;
        loop.run([&] { s.close(); });
    }
    reopen_and_go_on(dir.path, acked, in_commit ? &committing : nullptr, seed + 1000);
    return out;
}

struct StorCut : ::testing::Test {
    void SetUp() override {
        journal_set_io_errors_fatal(0);
        qox_stor_blk_cache_set_io_errors_fatal(0);
        // The simulator copies whole files at every sync: keep journals small.
        journal_set_preexpand_for_test(128 << 10, 32 << 10);
    }
    void TearDown() override {
        journal_set_io_errors_fatal(1);
        qox_stor_blk_cache_set_io_errors_fatal(1);
        journal_set_preexpand_for_test(0, 0);
    }
};

// Every changing call of the stretch is a cut point; three shards share
// them so that they run side by side.
class StorCutShard : public StorCut, public ::testing::WithParamInterface<int> {};

TEST_P(StorCutShard, EveryStepOfACheckpointReopensToTheCommittedState) {
    const int shard = GetParam();
    Outcome whole = one_life(0, 1);
    ASSERT_FALSE(whole.cut);
    ASSERT_GT(whole.changes, 10u);
    int runs = 0, cuts = 0;
    for (uint64_t k = 1 + shard; k <= whole.changes + 2; k += 3) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(whole.changes));
        Outcome o = one_life(k, 100 + k);
        runs++;
        cuts += o.cut;
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A stretch may come out a call or two shorter in a later run (group
    // commits depend on timing); nearly every point must have cut.
    EXPECT_GE(cuts, runs - 2);
}

INSTANTIATE_TEST_SUITE_P(Shards, StorCutShard, ::testing::Values(0, 1, 2));

}  // namespace
