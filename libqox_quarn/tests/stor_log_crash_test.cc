// Power cuts at random points of a storage's life over the log: opening an
// empty log over the previous one, commits from several committers,
// checkpoints that switch journals and rewrite the control block. After
// each cut the log replays into the store, which must hold exactly the
// state after a prefix of the committed transactions that includes every
// acknowledged one; the next round starts from there.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "journal_test_util.h"
#include "log_model.h"

namespace {

using logmodel::State;

class StorLogCrashTest : public ::testing::TestWithParam<bool> {};

std::string describe(const State& s) {
    std::string out;
    for (uint64_t v : s) out += std::to_string(static_cast<int64_t>(v)) + " ";
    return out;
}

// Index n of the prefix of `txns` that turns `prev` into `got`, at least
// `acked` long; -1 when there is none.
int64_t matching_prefix(const State& prev, const std::vector<uint64_t>& txns, size_t acked, const State& got) {
    State s = logmodel::apply(prev, txns, acked);
    for (size_t n = acked;; n++) {
        if (s == got) return static_cast<int64_t>(n);
        if (n == txns.size()) return -1;
        for (uint32_t k : logmodel::txn_keys(txns[n])) s[k] = txns[n];
    }
}

TEST_P(StorLogCrashTest, ReplayAfterAPowerCutHoldsEveryAcknowledgedTransaction) {
    const bool lz4 = GetParam();
    jt::EnvScope env("QOX_JOURNAL_LZ4", lz4 ? "1" : "0");
    journal_set_io_errors_fatal(0);
    // The simulator copies whole files at every sync: keep them small.
    journal_set_preexpand_for_test(128 << 10, 32 << 10);
    jt::TempDir dir;
    std::mt19937_64 rng(lz4 ? 77 : 78);
    State prev(logmodel::kKeys, 0);
    bool have_log = false;
    uint64_t next_id = 1;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        qox::PowerCutOptions opts;
        opts.seed = rng();
        opts.tear_last_write = round % 3 == 2;
        auto pcfs = qox::PowerCutFs::create(dir.path, opts);
        jt::TestFs fs(pcfs.get());
        logmodel::Live live;
        logmodel::Store store;
        std::vector<uint64_t> acked;
        {
            jt::BackendScope scope(&fs);
            jt::Loop loop;
            ASSERT_EQ(store.open(dir.path), 0);
            if (have_log) {
                // Bring the store up to date from the log the last cut left.
                uint64_t gen = 0;
                int r = -1;
                loop.run([&] { r = logmodel::replay(loop.proc(), dir.path, &store, &gen); });
                ASSERT_EQ(r, 0);
                live.gen = gen;
            }
            // From here the power may fail at any change, the log's open included.
            fs.arm_cut(1 + rng() % 500, [&] { pcfs->cut(); });
            int r = -1;
            loop.run([&] { r = qox_stor_log_open(&live.log, loop.proc(), (dir.path + "/log").c_str()); });
            if (r == 0) {
                have_log = true;
                live.st = &store;
                live.next_id = next_id;
                live.chkpt_every = 10 + static_cast<uint32_t>(rng() % 30);
                live.on_ack = [&](uint64_t id) { acked.push_back(id); };
                loop.run([&] { live.pump(); });
                ASSERT_TRUE(loop.wait([&] { return fs.dead() || live.committed.size() > 2000; }));
                if (!fs.dead()) {
                    fs.arm_cut(1, [&] { pcfs->cut(); });
                    loop.wait([&] { return fs.dead(); }, std::chrono::seconds(30));
                }
                ASSERT_TRUE(loop.wait(
                    [&] { return live.in_flight == 0 && live.chkpt_state != 2 && !qox_stor_log_busy(&live.log); }));
                loop.run([&] { qox_stor_log_close(&live.log); });
            } else {
                ASSERT_TRUE(fs.dead()) << "open failed with " << r;
            }
            store.close();
        }
        ASSERT_EQ(acked, std::vector<uint64_t>(live.committed.begin(), live.committed.begin() + acked.size()));
        next_id = live.next_id > next_id ? live.next_id : next_id;
        if (!have_log) continue;
        // Recover as the storage would, without the simulator.
        jt::Loop loop;
        logmodel::Store st;
        ASSERT_EQ(st.open(dir.path), 0);
        uint64_t gen = 0;
        int r = -1;
        loop.run([&] { r = logmodel::replay(loop.proc(), dir.path, &st, &gen); });
        ASSERT_EQ(r, 0);
        State got;
        uint64_t stored_gen = 0;
        ASSERT_EQ(st.read_state(&got, &stored_gen), 0);
        st.close();
        const int64_t n = matching_prefix(prev, live.committed, acked.size(), got);
        ASSERT_GE(n, 0) << "acknowledged " << acked.size() << " of " << live.committed.size()
                        << "; store: " << describe(got);
        prev = got;
    }
    journal_set_io_errors_fatal(1);
    journal_set_preexpand_for_test(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Compression, StorLogCrashTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "lz4" : "plain"; });

}  // namespace
