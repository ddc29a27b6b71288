// The whole storage engine under crashes: a workload of inserts, deletes,
// resizes and data-pool writes over a two-index storage with data pools
// (bts_workload.h) is stopped at random moments, and the storage reopened
// afterwards must hold every acknowledged change, no change in part, and
// no freed pool block inside another object.
//
// - SIGKILL: a child process runs the workload and prints its lines; the
//   test kills it (also while it opens and replays), reopens the storage
//   and checks. The page cache survives a kill, so this catches ordering
//   faults of the engine itself.
// - Power cuts: the workload runs in this process over the power-cut
//   simulator, which after a cut leaves only what was synced (plus a random
//   part of the rest, sometimes a torn last write). Cuts land during opens
//   and replays, commits, pool writes and fsyncs, and checkpoints.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn_test/child.h"
#include "bts_test_util.h"
#include "qox/fs.h"

extern char** environ;

namespace {

using bt::Stor;

std::string tool_path() {
    const char* dir = std::getenv("QUARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/libqox_quarn/bts_torture_tool";
}

// The tool as a child whose standard output is read line by line; its
// standard error goes to a file.
using Child = quarn_test::ChildProcess;

// Reopen the storage as a server would (replay, start-up commit), read it
// back and check it against the run. Updates the state, the highest
// version and the durable epoch for the next run.
void reopen_and_verify(const std::string& dir, const std::vector<bw::Line>& lines, bool ready, uint64_t ready_epoch,
                       bw::State* base, uint64_t* max_ver, uint64_t* epoch) {
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir, false), 0) << "the storage does not open after the crash";
    ASSERT_EQ(st.startup_commit(), 0);
    bw::Snapshot snap;
    const std::string err = bt::read_snapshot(loop, &st.s, &snap);
    ASSERT_EQ(err, "");
    bw::State next;
    const std::string why = bw::verify(*base, lines, snap, max_ver, &next);
    ASSERT_EQ(why, "");
    if (ready) {
        EXPECT_EQ(ready_epoch, *epoch + 1) << "the run's epoch";
        EXPECT_EQ(snap.epoch, ready_epoch + 1) << "the epoch of the run after its start-up commit was lost";
    } else {
        EXPECT_TRUE(snap.epoch == *epoch + 1 || snap.epoch == *epoch + 2) << snap.epoch << " after " << *epoch;
    }
    *epoch = snap.epoch;
    *base = next;
}

TEST(BtsTorture, SigkillAtRandomMomentsKeepsEveryAcknowledgedChange) {
    jt::TempDir dir;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    std::mt19937_64 rng(20261);
    bw::State base;
    uint64_t max_ver = 0, epoch = 1, total_acks = 0;
    int killed_running = 0;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child child;
        ASSERT_TRUE(child.start({tool_path(), dir.path, std::to_string(rng())}, dir / "child.log")) << tool_path();
        std::vector<std::string> text;
        if (round % 6 == 5) {
            // Somewhere in the open: replay, log reset, start-up commit.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        } else {
            std::string s;
            ASSERT_TRUE(child.read_line(&s)) << "the child ended before it was ready; see " << dir / "child.log";
            text.push_back(s);
            ASSERT_EQ(s.rfind("ready ", 0), 0u) << s;
            const uint64_t want = rng() % 120;
            uint64_t acks = 0;
            while (acks < want && child.read_line(&s)) {
                text.push_back(s);
                acks += s.rfind("ack ", 0) == 0;
            }
            if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
            killed_running++;
        }
        const int status = child.kill_and_wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
        text.insert(text.end(), child.rest().begin(), child.rest().end());
        std::vector<bw::Line> lines;
        bool ready = false;
        uint64_t ready_epoch = 0;
        for (const std::string& t : text) {
            bw::Line l = bw::parse_line(t);
            if (l.kind == bw::Line::READY) {
                ready = true;
                ready_epoch = l.ver;
            }
            total_acks += l.kind == bw::Line::ACK;
            lines.push_back(l);
        }
        reopen_and_verify(dir.path, lines, ready, ready_epoch, &base, &max_ver, &epoch);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed_running, kRounds / 2);
    EXPECT_GT(total_acks, 200u);
}

// ---- power cuts ------------------------------------------------------------------------------

struct BtsPowerCut : ::testing::TestWithParam<int> {
    void SetUp() override {
        journal_set_io_errors_fatal(0);
        qox_stor_set_io_errors_fatal(0);
        // The simulator keeps images of every file: keep journals small.
        journal_set_preexpand_for_test(128 << 10, 32 << 10);
    }
    void TearDown() override {
        journal_set_io_errors_fatal(1);
        qox_stor_set_io_errors_fatal(1);
        journal_set_preexpand_for_test(0, 0);
    }
};

// One life of the storage under the simulator, ended by a cut somewhere.
struct Life {
    std::vector<bw::Line> lines;
    bool ready = false;
    uint64_t ready_epoch = 0;
    uint64_t acks = 0;
    bool cut_in_chkpt = false;
};

// Modes: 0 a cut in the open or the start-up commit; 1 in a checkpoint;
// 2 anywhere in the run; 3 after exactly `cut_at` changing calls of the run.
Life one_life(const std::string& dir, uint64_t seed, int mode, uint64_t cut_at = 0) {
    Life out;
    std::mt19937_64 rng(seed);
    qox::PowerCutOptions opts;
    opts.seed = rng();
    opts.tear_last_write = rng() % 3 == 0;
    auto pcfs = qox::PowerCutFs::create(dir, opts);
    jt::TestFs fs(pcfs.get());
    auto cut = [&] { pcfs->cut(); };
    jt::BackendScope scope(&fs);
    jt::Loop loop;
    Stor st(loop);
    if (mode == 0) fs.arm_cut(1 + rng() % 40, cut);   // in the open or the start-up commit
    if (st.open_workload(dir, false) != 0) {
        EXPECT_TRUE(fs.dead()) << "the open failed without a cut";
        return out;
    }
    if (st.startup_commit() != 0) {
        EXPECT_TRUE(fs.dead()) << "the start-up commit failed without a cut";
        return out;
    }
    out.ready = true;
    out.ready_epoch = qox_stor_bts_epoch(&st.s);
    bw::Runner runner(&st.s, loop.proc(), rng(), 6);
    runner.io_failures_expected = true;
    runner.chkpt_every = 8;
    std::vector<std::string> text;
    runner.out = [&](const std::string& l) { text.push_back(l); };
    const uint64_t cut_after = mode == 3 ? cut_at : 1 + rng() % (mode == 1 ? 40 : 1500);
    const uint64_t at_chkpt = 1 + rng() % 6;
    uint64_t chkpts = 0;
    if (mode == 1) {
        runner.on_chkpt = [&] {
            if (++chkpts == at_chkpt) {
                fs.arm_cut(cut_after, cut);
                out.cut_in_chkpt = true;
            }
        };
    } else if (mode >= 2) {
        fs.arm_cut(cut_after, cut);
    }
    loop.run([&] { runner.start(); });
    EXPECT_TRUE(loop.wait([&] { return fs.dead() || runner.acked >= 250 || runner.idle(); }));
    if (!fs.dead()) {
        loop.run([&] { fs.arm_cut(1 + rng() % 20, cut); });
        EXPECT_TRUE(loop.wait([&] { return fs.dead() || runner.idle(); }));
    }
    loop.run([&] { runner.stop = true; });
    EXPECT_TRUE(loop.wait([&] { return runner.idle() && !qox_stor_bts_busy(&st.s); }));
    loop.run([&] {
        runner.quiesce();
        out.acks = runner.acked;
        for (const std::string& t : text) out.lines.push_back(bw::parse_line(t));
    });
    EXPECT_TRUE(fs.dead()) << "the run ended without a cut: " << runner.first_failure;
    st.close();
    return out;
}

TEST_P(BtsPowerCut, CutsAtRandomPointsKeepEveryAcknowledgedChange) {
    const int shard = GetParam();
    jt::TempDir dir;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    std::mt19937_64 rng(777 + shard);
    bw::State base;
    uint64_t max_ver = 0, epoch = 1, acks = 0;
    int in_chkpt = 0;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int mode = round % 4 == 3 ? 0 : 1 + int(rng() % 2);
        Life life = one_life(dir.path, rng(), mode);
        if (HasFatalFailure()) return;
        acks += life.acks;
        in_chkpt += life.cut_in_chkpt;
        reopen_and_verify(dir.path, life.lines, life.ready, life.ready_epoch, &base, &max_ver, &epoch);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(acks, 100u);
    EXPECT_GT(in_chkpt, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, BtsPowerCut, ::testing::Values(0, 1, 2));

// A new storage's first allocations make the pools' first regions, and
// data written straight into their blocks reaches the pool files before
// the commits that made the regions: every cut point of that stretch must
// reopen.
TEST_F(BtsPowerCut, CutsWhileANewStorageMakesItsFirstRegions) {
    for (uint64_t k = 1; k <= 90; k += 4) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        jt::TempDir dir;
        {
            jt::Loop loop;
            Stor st(loop);
            ASSERT_EQ(st.open_workload(dir.path, true), 0);
            ASSERT_EQ(st.startup_commit(), 0);
        }
        Life life = one_life(dir.path, 5000 + k, 3, k);
        if (HasFatalFailure()) return;
        bw::State base;
        uint64_t max_ver = 0, epoch = 1;
        reopen_and_verify(dir.path, life.lines, life.ready, life.ready_epoch, &base, &max_ver, &epoch);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
