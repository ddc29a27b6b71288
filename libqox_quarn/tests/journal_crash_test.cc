// Power cuts at random points of a journal under load, with the power-cut
// simulator: every acknowledged transaction replays whole, nothing else is
// half there, and the repaired journal takes new commits.
//
// Variants: 4K blocks with and without LZ4, and the older 512-byte format
// (whose header an older writer left), with and without LZ4.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "journal_test_util.h"
#include "qox_quarn/journal.h"

namespace {

struct Variant {
    const char* name;
    bool v16;
    bool lz4;
};

// The parameter picks the on-disk format and the compression; the power-cut test below runs once
// for each of the four variants.
class JournalCrashTest : public ::testing::TestWithParam<Variant> {};

// Drives one journal from its loop. pump tops up the open transactions, and done calls pump again
// as one finishes, so the load keeps itself going until a record fails. After that pump adds
// nothing, and in_flight can drain to zero.
struct Workload {
    journal* j = nullptr;
    uint64_t next = 0;
    uint32_t in_flight = 0;
    bool failed = false;
    std::vector<uint64_t> committed;    // in commit order
    std::vector<uint64_t> acked;        // in completion order
    std::mt19937_64 rng{1};

    // Shared by the records of one transaction. It lives on the heap until its last completion,
    // which finds left at zero and deletes it.
    struct Txn {
        Workload* w;
        uint64_t id;
        uint32_t left;
        int code;
    };

    static void done(journal*, void* ctx, int code, const uint8_t*, uint32_t) {
        auto* t = static_cast<Txn*>(ctx);
        // A failure of one record sticks: a later completion with code 0 does not clear it, so a
        // transaction counts as acknowledged only if all its records succeeded.
        if (code) t->code = code;
        if (--t->left) return;
        Workload* w = t->w;
        w->in_flight--;
        if (t->code)
            w->failed = true;
        else
            w->acked.push_back(t->id);
        delete t;
        w->pump();
    }

    // Ids come from a counter, so they run 0, 1, 2 in commit order, and the replay check can
    // compare them with a counter of its own. The payload carries id, index and record count,
    // which lets the replay find the transaction boundaries.
    void commit_one() {
        const uint64_t id = next++;
        const uint32_t nrec = 1 + static_cast<uint32_t>(rng() % 4);
        auto* t = new Txn{this, id, nrec, 0};
        for (uint32_t i = 0; i < nrec; i++) {
            // Mostly small records, now and then one over several sectors.
            const uint32_t len = rng() % 8 == 0 ? 2000 + static_cast<uint32_t>(rng() % 6000)
                                                : 20 + static_cast<uint32_t>(rng() % 700);
            auto p = jt::payload(id, i, nrec, len);
            journal_add(j, p.data(), static_cast<int>(p.size()), done, t);
        }
        // Recorded and counted before the commit, so that a completion running from inside
        // journal_commit would find in_flight already raised.
        committed.push_back(id);
        in_flight++;
        journal_commit(j);
    }

    void pump() {
        while (!failed && in_flight < 6) commit_one();
    }
};

TEST_P(JournalCrashTest, AcknowledgedTransactionsSurviveAPowerCut) {
    const Variant v = GetParam();
    // After the cut the journal's writes and syncs fail. With failures fatal that would end the
    // test process instead of completing the records with a code.
    journal_set_io_errors_fatal(0);
    // The simulator copies whole files at every sync: keep them small.
    journal_set_preexpand_for_test(128 << 10, 32 << 10);
    jt::TempDir dir;
    const std::string path = dir / "j";
    // A fixed seed for each variant: v16 * 2 + lz4 gives 0 to 3, so the four variants draw
    // different but repeatable sequences.
    std::mt19937_64 rng(0x5eed + v.v16 * 2 + v.lz4);
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh journal, every file durable as the round starts.
        ASSERT_TRUE(jt::write_v16_journal(path, 0));
        // The 4K header is built by hand over the file just written, because the flags are to come
        // from the variant and not from the environment, as they do in journal_create.
        if (!v.v16) {
            std::vector<uint8_t> hdr(JOURNAL_HDR_SIZE);
            journal_hdr_build(hdr.data(), JOURNAL_VERSION, v.lz4 ? JOURNAL_FLAG_LZ4 : 0);
            ASSERT_TRUE(jt::write_file(path, hdr));
        } else if (v.lz4) {
            ASSERT_TRUE(jt::write_v16_journal(path, JOURNAL_FLAG_LZ4));
        }
        qox::PowerCutOptions opts;
        opts.seed = rng();
        // Rounds 1, 3, 5 and 7 also tear the last write; the even rounds do not.
        opts.tear_last_write = round % 2 == 1;
        auto pcfs = qox::PowerCutFs::create(dir.path, opts);
        jt::TestFs fs(pcfs.get());
        Workload w;
        w.rng.seed(rng());
        {
            jt::BackendScope scope(&fs);
            jt::Loop loop;
            w.j = jt::open_journal(loop, path, 0);
            ASSERT_NE(w.j, nullptr);
            fs.arm_cut(1 + rng() % 120, [&] { pcfs->cut(); });
            loop.run([&] { w.pump(); });
            // Until the power fails (or, rarely, enough has been written).
            ASSERT_TRUE(loop.wait([&] { return fs.dead() || w.committed.size() > 3000; }));
            // The load passed 3000 commits before the cut came, so the cut is armed again with the
            // lowest count.
            if (!fs.dead()) {
                fs.arm_cut(1, [&] { pcfs->cut(); });
                loop.wait([&] { return fs.dead() || w.in_flight == 0; });
            }
            // Completions still hold pointers to w and to the journal, so none may be left when
            // the journal is closed and w goes away.
            ASSERT_TRUE(loop.wait([&] { return w.in_flight == 0; }));
            loop.run([&] { jt::close_journal(w.j); });
        }
        // What the cut left: every acknowledged transaction, whole; the rest
        // either whole or absent, in commit order.
        ASSERT_EQ(w.acked, std::vector<uint64_t>(w.committed.begin(), w.committed.begin() + w.acked.size()));
        jt::Loop loop;
        // Read-only first: it sees exactly what the cut left, before the repairing pass may
        // shorten the file. Both must hand on whole transactions.
        for (int ro : {1, 0}) {
            SCOPED_TRACE(ro ? "read-only" : "repairing");
            journal* j = jt::open_journal(loop, path, ro);
            ASSERT_NE(j, nullptr);
            jt::Replayed out;
            ASSERT_EQ(journal_replay(j, jt::Replayed::cb, &out, nullptr), 0);
            // A torn end is a normal result of a cut. A damaged one would mean that a bad batch
            // has a sound one behind it.
            EXPECT_NE(j->end.kind, static_cast<uint32_t>(JOURNAL_END_DAMAGED));
            uint64_t expect_txn = 0;
            uint32_t expect_idx = 0, count = 0;
            for (auto& r : out.recs) {
                jt::Parsed p = jt::parse_payload(r.data(), static_cast<uint32_t>(r.size()));
                ASSERT_TRUE(p.intact);
                // Index 0 opens a transaction and tells its record count. With a count of 3 the
                // indexes 0, 1, 2 must follow, then expect_txn moves on by one.
                if (expect_idx == 0) {
                    ASSERT_EQ(p.txn, expect_txn);
                    count = p.count;
                }
                ASSERT_EQ(p.txn, expect_txn);
                ASSERT_EQ(p.idx, expect_idx);
                if (++expect_idx == count) {
                    expect_idx = 0;
                    expect_txn++;
                }
            }
            EXPECT_EQ(expect_idx, 0u) << "a transaction replayed in part";
            // As ids start at 0, expect_txn is also the number of whole transactions. With 40
            // acknowledged and 46 committed, 40 to 46 may be there: a batch can reach the disk
            // without its completion having been reported.
            EXPECT_GE(expect_txn, w.acked.size());
            EXPECT_LE(expect_txn, w.committed.size());
            if (!ro) {
                // The repaired journal continues behind what it kept.
                int code = -1;
                loop.run([&] {
                    auto p = jt::payload(1u << 30, 0, 1, 100);
                    journal_add(
                        j, p.data(), static_cast<int>(p.size()),
                        [](journal*, void* c, int cd, const uint8_t*, uint32_t) { *static_cast<int*>(c) = cd; },
                        &code);
                    journal_commit(j);
                });
                ASSERT_TRUE(loop.wait([&] { return code != -1; }));
                EXPECT_EQ(code, 0);
            }
            loop.run([&] { jt::close_journal(j); });
        }
        journal* j = jt::open_journal(loop, path, 1);
        ASSERT_NE(j, nullptr);
        jt::Replayed out;
        ASSERT_EQ(journal_replay(j, jt::Replayed::cb, &out, nullptr), 0);
        ASSERT_FALSE(out.recs.empty());
        // The id 1 << 30 lies far above the workload's ids, so the last record can only be the one
        // added after the repair; 100 is the length it was built with.
        EXPECT_EQ(jt::parse_payload(out.recs.back().data(), 100).txn, 1u << 30);
        jt::close_journal(j);
    }
    journal_set_io_errors_fatal(1);
    journal_set_preexpand_for_test(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, JournalCrashTest,
                         ::testing::Values(Variant{"blocks4k_lz4", false, true}, Variant{"blocks4k_plain", false, false},
                                           Variant{"blocks512_plain", true, false},
                                           Variant{"blocks512_lz4", true, true}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return i.param.name; });

}  // namespace
