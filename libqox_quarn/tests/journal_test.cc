// Journal files and transactions: header checks, packing at sector and
// block boundaries, sequence bytes, group commit, pre-expansion and the
// kind of sync, failures that must never be reported durable, abort, stop
// and move.
#include "qox_quarn/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "journal_test_util.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/journal_format.h"
#include "qox_quarn/stor_err.h"

namespace {

// Completions of records, in the order they ran (on the loop).
struct Acks {
    // One completed record. The journal is kept as well, because a moved transaction completes on
    // another journal than the one it was added to.
    struct Done {
        uint64_t txn;
        uint32_t idx;
        int code;
        journal* j;
    };
    std::vector<Done> done;
    // The completion gets the record's bytes back, so txn and idx are read from the payload itself
    // and show which record finished, and in what order.
    static void cb(journal* j, void* ctx, int code, const uint8_t* p, uint32_t len) {
        jt::Parsed r = jt::parse_payload(p, len);
        static_cast<Acks*>(ctx)->done.push_back(Done{r.txn, r.idx, code, j});
    }
};

// Gives each test a temporary directory, a loop and one journal, with I/O failures not fatal and
// small expansion steps. Tests that need other settings change them, and TearDown puts back the
// defaults.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        journal_set_io_errors_fatal(0);
        journal_set_preexpand_for_test(256 << 10, 64 << 10);
    }
    void TearDown() override {
        // Closes what the test left open. A test that closes its journal itself must set j_ to
        // null afterwards, or it would be closed twice.
        if (j_) loop_.run([&] { jt::close_journal(j_); });
        journal_set_io_errors_fatal(1);
        journal_set_preexpand_for_test(0, 0);
    }

    // Create and open a journal at `name` (version 16 when v16).
    journal* make(const char* name = "j", bool v16 = false, uint32_t flags = 0) {
        // path_ and j_ are overwritten here, so an earlier journal from make has to be closed
        // first; a test that calls this in a loop does so at the end of each pass.
        path_ = dir_ / name;
        if (v16)
            EXPECT_TRUE(jt::write_v16_journal(path_, flags));
        else
            EXPECT_EQ(journal_create(loop_.fmgr(), path_.c_str(), nullptr), 0);
        j_ = jt::open_journal(loop_, path_, 0);
        EXPECT_NE(j_, nullptr);
        return j_;
    }

    // Adds the records of one transaction without committing them, so that tests can leave it open
    // or do something else before the commit. It is called on the loop.
    void add(journal* j, uint64_t txn, uint32_t nrec, uint32_t len) {
        for (uint32_t i = 0; i < nrec; i++) {
            auto p = jt::payload(txn, i, nrec, len);
            journal_add(j, p.data(), static_cast<int>(p.size()), Acks::cb, &acks_);
        }
    }

    // n is the total since acks_ was last cleared, not the number still to come. A failed
    // assertion here leaves only this helper, so a test that must not go on has to check for it.
    void wait_acks(size_t n) {
        ASSERT_TRUE(loop_.wait([&] { return acks_.done.size() >= n; }));
    }

    // One batch committed and acknowledged, and the pre-expansion it started
    // done: that writes and syncs the same file in the background, so a
    // fault set after this is for the next batch.
    void first_batch_settled(journal* j) {
        loop_.run([&] {
            add(j, 1, 1, 100);
            journal_commit(j);
        });
        wait_acks(1);
        ASSERT_EQ(acks_.done[0].code, 0);
        // A null `pre` means that no pre-expansion is running.
        ASSERT_TRUE(loop_.wait([&] { return j->pre == nullptr; }));
    }

    // Opens a journal of its own and leaves j_ alone, so it can read any file in the directory. An
    // error shows up through `err`, not in the records returned.
    std::vector<std::vector<uint8_t>> replay(const std::string& path, int read_only, int* err = nullptr,
                                             journal_end* end = nullptr) {
        jt::Replayed out;
        journal* j = jt::open_journal(loop_, path, read_only);
        EXPECT_NE(j, nullptr);
        if (!j) return {};
        int r = journal_replay(j, jt::Replayed::cb, &out, nullptr);
        if (err) *err = r;
        if (end) *end = j->end;
        jt::close_journal(j);
        return out.recs;
    }

    jt::TempDir dir_;
    jt::Loop loop_;
    std::string path_;
    journal* j_ = nullptr;
    Acks acks_;
};

// ---- header ---------------------------------------------------------------------------

TEST_F(JournalTest, CreateTakesCompressionFromTheEnvironment) {
    struct Row {
        const char* value;
        uint32_t flags;
    } rows[] = {{nullptr, 1}, {"1", 1}, {"0", 0}, {"yes", 0}, {"", 0}};
    // Unset and "1" turn compression on; any other text in the table, the empty one included,
    // turns it off.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        jt::EnvScope env("QOX_JOURNAL_LZ4", row.value);
        std::string path = dir_ / "env";
        // The path is the same for each row, so from the second row on the call must also succeed
        // over an existing file and replace its flags.
        ASSERT_EQ(journal_create(loop_.fmgr(), path.c_str(), nullptr), 0);
        auto bytes = jt::read_file(path);
        ASSERT_EQ(bytes.size(), JOURNAL_HDR_SIZE);
        EXPECT_EQ(qox_get_le32(&bytes[JOURNAL_HDR_VERSION_OFF]), JOURNAL_VERSION);
        EXPECT_EQ(qox_get_le32(&bytes[JOURNAL_HDR_FLAGS_OFF]), row.flags);
        journal* j = jt::open_journal(loop_, path, 0);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->lz4, row.flags);
        EXPECT_EQ(j->write_pos, 4096u);
        jt::close_journal(j);
        // A fresh journal replays to nothing, read-only or not, and ends clean.
        for (int ro : {1, 0}) {
            int err = -1;
            journal_end end{};
            EXPECT_TRUE(replay(path, ro, &err, &end).empty());
            EXPECT_EQ(err, 0);
            EXPECT_EQ(end.kind, JOURNAL_END_CLEAN);
        }
    }
}

TEST_F(JournalTest, HeaderChecksTable) {
    auto header = [](uint32_t version, uint32_t flags) {
        std::vector<uint8_t> h(JOURNAL_HDR_SIZE);
        journal_hdr_build(h.data(), version, flags);
        return h;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
        int err;
        int code;
        uint64_t write_pos;
        uint32_t mode_4k;
    };
    // The headers are changed after they were built, so nothing recomputes the checksum over the
    // changed bytes. Versions 15 and 19 are built like the accepted ones, and it is the version
    // number alone that has them refused.
    std::vector<uint8_t> flipped = header(18, 1);
    flipped[100] ^= 0x10;
    std::vector<uint8_t> magic = header(18, 1);
    magic[5] = 'X';
    std::vector<uint8_t> v16 = header(16, 0);
    // Version 16 has a header of one sector, so its first transaction starts at 512; versions 17
    // and 18 use 4K blocks and start at 4096.
    v16.resize(512);
    std::vector<uint8_t> short300 = header(18, 1);
    short300.resize(300);
    std::vector<Row> rows = {
        {"version 18", header(18, 1), 0, 0, 4096, 1},
        {"version 17", header(17, 0), 0, 0, 4096, 1},
        {"version 16, one sector", v16, 0, 0, 512, 0},
        {"version 15", header(15, 0), -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
        {"version 19", header(19, 0), -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
        {"bit flipped in the checked bytes", flipped, -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
        {"wrong magic", magic, -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
        {"300-byte file", short300, -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
        {"empty file", {}, -EINVAL, QOX_ERR_BAD_JOURNAL, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir_ / "hdr";
        ASSERT_TRUE(jt::write_file(path, row.file));
        journal* j = journal_allocate();
        // Opened directly and without a completion, so the result is the return value: a negative
        // errno, while the journal's own code is left in sticky.
        int r = journal_open(j, loop_.fmgr(), path.c_str(), 0, 0, nullptr);
        EXPECT_EQ(r, row.err);
        EXPECT_EQ(j->sticky, row.code);
        if (r == 0) {
            EXPECT_EQ(j->write_pos, row.write_pos);
            EXPECT_EQ(j->mode_4k, row.mode_4k);
        } else {
            EXPECT_EQ(j->file, nullptr);   // closed again
        }
        jt::close_journal(j);
        EXPECT_EQ(jt::read_file(path), row.file);   // an open never changes the file
    }
    journal* j = journal_allocate();
    // A missing file gives the system's own error, not the code for a bad journal.
    EXPECT_EQ(journal_open(j, loop_.fmgr(), (dir_ / "missing").c_str(), 1, 0, nullptr), -ENOENT);
    jt::close_journal(j);
}

// The completion form of open, replay and close: each reports its code on
// the loop, never inside the call.
TEST_F(JournalTest, AsynchronousOpenReplayAndClose) {
    std::string path = dir_ / "async";
    ASSERT_EQ(journal_create(loop_.fmgr(), path.c_str(), nullptr), 0);
    std::string bad = dir_ / "bad";
    ASSERT_TRUE(jt::write_file(bad, std::vector<uint8_t>(600, 7)));
    // Counts calls as well as keeping the code, so a completion that ran twice or too early would
    // be seen.
    struct Result {
        int code = -1;
        int calls = 0;
        static void cb(journal*, void* ctx, int code) {
            auto* r = static_cast<Result*>(ctx);
            r->code = code;
            r->calls++;
        }
    } open_ok, open_bad, rep, cls;
    journal* j = journal_allocate();
    journal* jb = journal_allocate();
    loop_.run([&] {
        journal_completion c{Result::cb, &open_ok};
        ASSERT_EQ(journal_open(j, loop_.fmgr(), path.c_str(), 1, 0, &c), 0);
        journal_completion cb{Result::cb, &open_bad};
        // The call itself returns 0 even though this file is no journal: with a completion, what
        // is wrong with the file is reported there, and as the journal's code instead of -EINVAL.
        ASSERT_EQ(journal_open(jb, loop_.fmgr(), bad.c_str(), 1, 0, &cb), 0);
        // Still on the loop and inside the same callback: no completion may have run yet.
        EXPECT_EQ(open_ok.calls + open_bad.calls, 0);
    });
    ASSERT_TRUE(loop_.wait([&] { return open_ok.calls == 1 && open_bad.calls == 1; }));
    EXPECT_EQ(open_ok.code, 0);
    EXPECT_EQ(open_bad.code, static_cast<int>(QOX_ERR_BAD_JOURNAL));
    jt::Replayed out;
    loop_.run([&] {
        journal_completion c{Result::cb, &rep};
        // Replay may start only once the open has completed, hence the wait above.
        ASSERT_EQ(journal_replay(j, jt::Replayed::cb, &out, &c), 0);
    });
    ASSERT_TRUE(loop_.wait([&] { return rep.calls == 1; }));
    EXPECT_EQ(rep.code, 0);
    loop_.run([&] {
        journal_completion c{Result::cb, &cls};
        ASSERT_EQ(journal_close(j, &c), 0);
    });
    ASSERT_TRUE(loop_.wait([&] { return cls.calls == 1; }));
    EXPECT_EQ(cls.code, 0);
    // The close completed above does not free the journal, so it is released separately. jb never
    // opened, so it needs no close.
    journal_release(j);
    journal_release(jb);
}

// ---- packing ----------------------------------------------------------------------------

// Raw payload of `len` bytes (no head: sizes below the parseable minimum too).
std::vector<uint8_t> raw(uint32_t len, uint8_t seed) {
    std::vector<uint8_t> v(len);
    // i * 7 alone repeats after 256 bytes; adding i >> 8 breaks that. With seed 1, byte 0 is 31
    // and byte 256 is 32, so data shifted by a block does not compare equal.
    for (uint32_t i = 0; i < len; i++) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return v;
}

// Sizes around sector and block boundaries. Sizes are payload bytes; each
// record adds its 4-byte length and the transaction its own 4 bytes, so a
// stream of 504 bytes fills one sector exactly.
TEST_F(JournalTest, PackingEdgeCasesTable) {
    // A 512-byte sector carries 504 stream bytes, and a 4K block 4032. The record of 494 ends at
    // stream byte 502, so the next length field covers 502 to 505 and crosses the boundary. The
    // sizes 10000, 3 and 4000 give 4 + 10004 + 7 + 4004 = 14019 bytes: 28 sectors, or four blocks.
    struct Row {
        const char* name;
        std::vector<uint32_t> sizes;
        uint64_t packed_512;    // expected packed length, uncompressed, 512-byte mode
        uint64_t packed_4k;     // the same in 4K mode
    };
    const std::vector<Row> rows = {
        {"one record of 100 bytes with its length", {96}, 512, 4096},
        {"stream of exactly 504 bytes", {496}, 512, 4096},
        {"stream of 505 bytes", {497}, 1024, 4096},
        {"length field straddling a sector boundary", {494, 300}, 1024, 4096},
        {"record ending on a sector's last byte", {496, 50}, 1024, 4096},
        {"empty record between others", {10, 0, 10}, 512, 4096},
        {"stream of exactly eight sectors", {8 * 504 - 8}, 4096, 4096},
        {"one byte past eight sectors", {8 * 504 - 7}, 4608, 8192},
        {"record over many sectors", {10000, 3, 4000}, 28 * 512, 16384},
    };
    for (int v16 : {0, 1}) {
        for (uint32_t lz4 : {0u, 1u}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.name) + (v16 ? " 512-byte mode" : " 4K mode") + (lz4 ? " lz4" : ""));
                journal* j = nullptr;
                std::string path = dir_ / "pack";
                // The older format takes its flags straight from the written header, the 4K one
                // through the environment variable that journal_create reads.
                if (v16) {
                    ASSERT_TRUE(jt::write_v16_journal(path, lz4));
                } else {
                    jt::EnvScope env("QOX_JOURNAL_LZ4", lz4 ? "1" : "0");
                    ASSERT_EQ(journal_create(loop_.fmgr(), path.c_str(), nullptr), 0);
                }
                j = jt::open_journal(loop_, path, 0);
                ASSERT_NE(j, nullptr);
                std::vector<std::vector<uint8_t>> sent;
                int done = 0;
                const uint64_t start = j->write_pos;
                loop_.run([&] {
                    uint8_t seed = 1;
                    for (uint32_t s : row.sizes) {
                        // A seed of its own for each record, so that two records swapped or merged
                        // would show in the comparison.
                        sent.push_back(raw(s, seed++));
                        journal_add(
                            j, sent.back().data(), static_cast<int>(s),
                            [](journal*, void* ctx, int code, const uint8_t*, uint32_t) {
                                if (code == 0) ++*static_cast<int*>(ctx);
                            },
                            &done);
                    }
                    journal_commit(j);
                });
                // The empty record is counted too: it must be acknowledged although it leaves
                // nothing to replay.
                ASSERT_TRUE(loop_.wait([&] { return done == static_cast<int>(row.sizes.size()); }));
                const uint64_t packed = j->write_pos - start;
                // With LZ4 the length depends on how well the data compresses, so only its being a
                // whole number of blocks is checked.
                if (!lz4) {
                    EXPECT_EQ(packed, v16 ? row.packed_512 : row.packed_4k);
                }
                EXPECT_EQ(packed % (v16 ? 512 : 4096), 0u);
                loop_.run([&] { jt::close_journal(j); });
                // Every sector of the transaction carries its sequence byte and
                // a valid checksum, padding sectors included.
                auto bytes = jt::read_file(path);
                // The file may be longer than the transaction because of the pre-expanded zeros.
                ASSERT_GE(bytes.size(), start + packed);
                for (uint64_t s = start; s < start + packed; s += JOURNAL_SECTOR) {
                    // The first transaction of a fresh journal has sequence byte 1.
                    EXPECT_EQ(bytes[s], 1);
                    EXPECT_TRUE(journal_sector_crc_ok(&bytes[s]));
                }
                // Replay does not hand on empty records: sizes 10, 0, 10 come back as two records.
                std::vector<std::vector<uint8_t>> want;
                for (auto& s : sent)
                    if (!s.empty()) want.push_back(s);
                for (int ro : {1, 0}) {
                    int err = -1;
                    EXPECT_EQ(replay(path, ro, &err), want);
                    EXPECT_EQ(err, 0);
                }
            }
        }
    }
}

TEST_F(JournalTest, SequenceBytesWrapFrom255To1) {
    journal* j = make();
    constexpr int kTxns = 300;
    // One transaction at a time, each awaited: committed together, several would share one batch
    // and one sequence byte, and the offsets checked below would not hold.
    for (int t = 0; t < kTxns; t++) {
        loop_.run([&] {
            add(j, static_cast<uint64_t>(t), 1, 40);
            journal_commit(j);
        });
        wait_acks(static_cast<size_t>(t) + 1);
    }
    loop_.run([&] { jt::close_journal(j); });
    j_ = nullptr;
    auto bytes = jt::read_file(path_);
    // Each transaction takes one block behind the header. Transaction 254 has byte 255 and
    // transaction 255 has 1 again; 0 is left out, since it would look like the zeros of a
    // pre-expanded area.
    for (int t = 0; t < kTxns; t++) EXPECT_EQ(bytes[4096 + 4096 * static_cast<size_t>(t)], t % 255 + 1) << t;
    int err = -1;
    auto recs = replay(path_, 0, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(recs.size(), static_cast<size_t>(kTxns));
    for (int t = 0; t < kTxns; t++) EXPECT_EQ(jt::parse_payload(recs[t].data(), 40).txn, static_cast<uint64_t>(t));
    // After a replay the next transaction continues the sequence.
    j_ = jt::open_journal(loop_, path_, 0);
    ASSERT_NE(j_, nullptr);
    jt::Replayed again;
    ASSERT_EQ(journal_replay(j_, jt::Replayed::cb, &again, nullptr), 0);
    EXPECT_EQ(again.recs.size(), static_cast<size_t>(kTxns));
    // The last transaction, 299, had 299 % 255 + 1 = 45, so the next must be 46.
    EXPECT_EQ(j_->next_seq, kTxns % 255 + 1);
}

// ---- group commit ------------------------------------------------------------------------

TEST_F(JournalTest, TransactionsClosedDuringABatchAreWrittenAsOne) {
    journal* j = make();
    // All four are committed in one callback, so no completion can run in between and the grouping
    // does not depend on timing.
    loop_.run([&] {
        for (uint64_t t = 0; t < 4; t++) {
            add(j, t, 2, 100);
            journal_commit(j);
        }
        // The first is in flight and the second queued behind it; the
        // others wait.
        EXPECT_EQ(acks_.done.size(), 0u);
    });
    wait_acks(8);
    for (size_t i = 0; i < 8; i++) {
        // Two records each, in commit order: entry 5 is transaction 2, record 1. Sharing a batch
        // does not change the order of completions.
        EXPECT_EQ(acks_.done[i].txn, i / 2);
        EXPECT_EQ(acks_.done[i].idx, i % 2);
        EXPECT_EQ(acks_.done[i].code, 0);
    }
    // Four transactions but three batches: the first, the second, and the last two together.
    EXPECT_EQ(j->syncs_issued, 3u);
    EXPECT_EQ(j->trans_finished, 3u);
    EXPECT_EQ(j->write_pos, 4096u + 3 * 4096);
    auto bytes = jt::read_file(path_);
    EXPECT_EQ(bytes[8192], 2);
    EXPECT_EQ(bytes[12288], 3);                             // one sequence byte for the last two
    // The first 8 bytes of a sector are its head, and the length field follows. One length of 4096
    // covers both transactions, so they were written as a single one.
    EXPECT_EQ(qox_get_le32(&bytes[12288 + 8]), 4096u);
    EXPECT_EQ(bytes[16384], 0);                             // nothing behind it but zeros
    loop_.run([&] { jt::close_journal(j); });
    j_ = nullptr;
    int err = -1;
    EXPECT_EQ(replay(path_, 1, &err).size(), 8u);
    EXPECT_EQ(err, 0);
}

// A long queue is written as several batches, none far beyond the batch
// limit (which keeps every batch well inside what LZ4 and a u32 length take).
TEST_F(JournalTest, AQueueLongerThanTheBatchLimitIsSplit) {
    journal* j = make();
    constexpr uint32_t kTxns = 40;
    constexpr uint32_t kLen = 1u << 20;
    // Each record is 1 MiB, and the whole queue is there before the first batch completes. Behind
    // the first two transactions, 38 are left for batches three and four.
    loop_.run([&] {
        for (uint64_t t = 0; t < kTxns; t++) {
            add(j, t, 1, kLen);
            journal_commit(j);
        }
    });
    wait_acks(kTxns);
    for (uint32_t i = 0; i < kTxns; i++) {
        EXPECT_EQ(acks_.done[i].txn, i);
        EXPECT_EQ(acks_.done[i].code, 0);
    }
    // The first alone, the second queued behind it, then 32 MiB worth, then
    // the rest.
    EXPECT_EQ(j->syncs_issued, 4u);
    loop_.run([&] { jt::close_journal(j); });
    j_ = nullptr;
    int err = -1;
    // Splitting the queue must lose no transaction and write none twice.
    EXPECT_EQ(replay(path_, 1, &err).size(), kTxns);
    EXPECT_EQ(err, 0);
}

TEST_F(JournalTest, RecordsWithoutCommitAreNotWritten) {
    journal* j = make();
    loop_.run([&] {
        add(j, 1, 3, 64);
        // Memory is counted with each record's 4-byte length: 3 * (64 + 4) = 204.
        EXPECT_EQ(journal_get_mem_used(j), 3u * 68);
    });
    // An empty turn of the loop, so that a write started without a commit would have had a chance
    // to show.
    loop_.run([] {});
    EXPECT_TRUE(acks_.done.empty());
    // Still just the header: adding records neither writes nor pre-expands.
    EXPECT_EQ(jt::file_size(path_), 4096);
    loop_.run([&] { journal_commit(j); });
    wait_acks(3);
    // The memory is given back once the records have completed.
    loop_.run([&] { EXPECT_EQ(journal_get_mem_used(j), 0u); });
}

TEST_F(JournalTest, AutoCommitCommitsWhenTheTimerFires) {
    journal* j = make();
    loop_.run([&] {
        journal_set_auto_commit(j, loop_.proc(), 5);
        // No commit is called here, so the acknowledgement below can come only from the timer.
        add(j, 7, 1, 30);
    });
    wait_acks(1);
    EXPECT_EQ(acks_.done[0].code, 0);
}

// ---- pre-expansion and the kind of sync ---------------------------------------------------------

TEST_F(JournalTest, GrowthIsFsyncedAndPreexpandedLaterCommitsUseFdatasync) {
    journal_set_preexpand_for_test(0, 0);   // the daemons' 8 MiB
    jt::TestFs fs(qox::posix_backend());
    // Installed before the journal is made, so that the journal's file goes through the counting
    // backend from the start.
    jt::BackendScope scope(&fs);
    // Without compression the lengths are known, and the 9 MiB batch below is sure to run past the
    // expanded area.
    jt::EnvScope env("QOX_JOURNAL_LZ4", "0");
    journal* j = make();
    auto commit = [&](uint64_t txn, uint32_t len) {
        size_t before = acks_.done.size();
        loop_.run([&] {
            add(j, txn, 1, len);
            journal_commit(j);
        });
        wait_acks(before + 1);
        EXPECT_EQ(acks_.done.back().code, 0);
    };
    // The pre-expansion runs in the background, beside the commits.
    auto settle = [&] { ASSERT_TRUE(loop_.wait([&] { return j->pre == nullptr; })); };
    // Counted from here, after the file was created, so that syncs made while creating it do not
    // enter the sums.
    uint64_t fs0 = fs.fsyncs, fd0 = fs.fdatasyncs;
    commit(1, 100);
    settle();
    EXPECT_EQ(fs.fsyncs - fs0, 2u) << "the first batch grows the file, and so does the pre-expansion";
    EXPECT_EQ(fs.fdatasyncs - fd0, 0u);
    const off_t expanded = jt::file_size(path_);
    // The first batch ends at 8192, and up to 8 MiB of zeros follow. The check allows 1 MiB less,
    // so it does not depend on how the end is rounded.
    EXPECT_GE(expanded, 8192 + 7 * 1024 * 1024);
    EXPECT_LE(expanded, 8192 + 8 * 1024 * 1024);
    EXPECT_EQ(expanded % 512, 0);
    commit(2, 100);
    settle();
    EXPECT_EQ(fs.fsyncs - fs0, 2u);
    // This batch overwrites zeros already in the file. The size does not change, so fdatasync is
    // enough to make the data durable.
    EXPECT_EQ(fs.fdatasyncs - fd0, 1u);
    EXPECT_EQ(jt::file_size(path_), expanded);
    // A batch that grows the file past the expanded area is fsynced; the
    // next pre-expansion follows it.
    commit(3, 9u << 20);
    EXPECT_EQ(j->durable_end, j->write_pos);
    settle();
    EXPECT_EQ(fs.fsyncs - fs0, 4u);
    EXPECT_EQ(fs.fdatasyncs - fd0, 1u);
    EXPECT_GE(jt::file_size(path_), static_cast<off_t>(j->write_pos + 7 * 1024 * 1024));
}

// A full disk: a pre-expansion that fails is only "low space" (not fatal,
// even where failed writes are), the batch's own write and sync decide its
// durability, the file's growth is still fsynced, and the next attempt
// is smaller.
TEST_F(JournalTest, AFailedPreExpansionIsNotFatalAndGrowthIsStillFsynced) {
    // Refuses just the pre-expansion, known by its look: a write of at least 64 KiB that is all
    // zeros. The batches of this test are smaller and pass through.
    struct NoRoomForZeros : qox::ForwardingBackend {
        // Atomic, as the writes it counts need not run on the thread that reads it.
        std::atomic<int> refused{0};
        ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) override {
            const auto* p = static_cast<const uint8_t*>(buf);
            // Comparing the buffer with itself moved by one byte is zero only if all bytes are
            // equal; together with p[0] == 0 that means all zeros.
            if (len >= (64 << 10) && p[0] == 0 && p[len - 1] == 0 && std::memcmp(p, p + 1, len - 1) == 0) {
                refused++;
                // As a full disk does: part of it, then no space.
                ssize_t n = b->pwrite(fd, buf, 4096, off);
                return n < 0 ? n : -ENOSPC;
            }
            return b->pwrite(fd, buf, len, off);
        }
    };
    // Undoes what SetUp chose: if the refused pre-expansion counted as a failed write, it would
    // end the test process here.
    journal_set_io_errors_fatal(1);
    NoRoomForZeros nr;
    jt::TestFs fs(&nr);
    jt::BackendScope scope(&fs);
    jt::EnvScope env("QOX_JOURNAL_LZ4", "0");
    jt::TempDir logdir;
    qox_set_logfile((logdir / "log").c_str());
    journal* j = make();
    uint64_t fs0 = fs.fsyncs;
    constexpr uint64_t kCommits = 16;
    for (uint64_t txn = 1; txn <= kCommits; txn++) {
        loop_.run([&] {
            // 20000 bytes pack into five blocks, 20480 bytes. That is more than the 4096 zeros a
            // refused expansion leaves behind, so each batch does grow the file.
            add(j, txn, 1, 20000);
            journal_commit(j);
        });
        wait_acks(txn);
        ASSERT_EQ(acks_.done.back().code, 0);
    }
    // The last attempt must be over before its failures are compared, or the two counters could
    // differ by one.
    ASSERT_TRUE(loop_.wait([&] { return j->pre == nullptr; }));
    EXPECT_GE(nr.refused.load(), 2);
    EXPECT_EQ(j->preexp_failures, static_cast<uint64_t>(nr.refused.load()));
    EXPECT_GE(fs.fsyncs - fs0, kCommits) << "every batch grew the file: each needs an fsync";
    EXPECT_LT(j->preexp_step, 256u << 10) << "the next try is smaller";
    // The log has to be flushed before the file is read, or the message could be missing.
    qox_log_flush();
    const auto text = jt::read_file(logdir / "log");
    qox_set_logfile(nullptr);
    EXPECT_NE(std::string(text.begin(), text.end()).find("low space"), std::string::npos);
    loop_.run([&] { jt::close_journal(j); });
    j_ = nullptr;
    int err = -1;
    // The zeros left by refused expansions lie where later batches are written, and must not cut
    // the replay short.
    auto recs = replay(path_, 1, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(recs.size(), kCommits);
}

TEST_F(JournalTest, AsynchronousModeNeitherPreexpandsNorSyncs) {
    jt::TestFs fs(qox::posix_backend());
    jt::BackendScope scope(&fs);
    journal* j = make();
    const uint64_t fsyncs = fs.fsyncs;
    loop_.run([&] {
        journal_set_async_mode(j, 1);
        add(j, 1, 1, 100);
        journal_commit(j);
    });
    wait_acks(1);
    EXPECT_EQ(acks_.done[0].code, 0);
    // The header and one block: no zeros were added behind the batch.
    EXPECT_EQ(jt::file_size(path_), 8192);
    EXPECT_EQ(fs.fsyncs, fsyncs);
    // The journal's own counter still goes up although the backend saw no fsync, so it is no
    // measure of real sync calls.
    EXPECT_EQ(j->syncs_issued, 1u);
}

// ---- failures -------------------------------------------------------------------------------

TEST_F(JournalTest, AFailedWriteOrSyncIsStickyAndNeverReportedDurable) {
    struct Row {
        const char* op;
        int err;
        int code;
    } rows[] = {
        {"fdatasync", EIO, QOX_ERR_IO},
        {"pwrite", EMFILE, QOX_ERR_NO_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + std::to_string(row.err));
        jt::TestFs fs(qox::posix_backend());
        jt::BackendScope scope(&fs);
        // The entries are checked by position, so each row has to start with an empty list.
        acks_.done.clear();
        journal* j = make();
        // The pre-expansion must be over before the fault is armed; it writes and syncs the same
        // path and could use up the single failure.
        ASSERT_NO_FATAL_FAILURE(first_batch_settled(j));
        const uint64_t durable = j->durable_end;
        fs.fail(row.op, path_, row.err, 1);
        loop_.run([&] {
            add(j, 2, 2, 100);
            journal_commit(j);
        });
        wait_acks(3);
        EXPECT_EQ(acks_.done[1].code, row.code);
        EXPECT_EQ(acks_.done[2].code, row.code);
        EXPECT_EQ(j->sticky, row.code);
        // The durable end must not move past data whose write or sync failed.
        EXPECT_EQ(j->durable_end, durable);
        // Later commits finish at once with the same code, unwritten.
        const uint64_t writes = fs.pwrites, syncs = fs.fsyncs + fs.fdatasyncs;
        loop_.run([&] {
            add(j, 3, 1, 100);
            journal_commit(j);
        });
        wait_acks(4);
        // Only one failure was armed, so the file would work again by now. The sticky code still
        // refuses the commit, because what lies behind a failed batch cannot be called durable.
        EXPECT_EQ(acks_.done[3].code, row.code);
        EXPECT_EQ(fs.pwrites, writes);
        EXPECT_EQ(fs.fsyncs + fs.fdatasyncs, syncs);
        loop_.run([&] { jt::close_journal(j); });
        j_ = nullptr;
    }
}

// A full disk holds a batch instead of failing it: it is written again,
// whole and in place, until there is space; its records and those
// committed behind it complete only then, in order, and the process goes on
// even with failures fatal.
TEST_F(JournalTest, ABatchThatMeetsAFullDiskWaitsForSpaceAndIsWrittenAgain) {
    struct Row {
        // One case fails the write and one the sync; the third makes the journal try several times
        // before space comes back.
        const char* op;
        int err;
        int times;   // failed tries before space comes back
    } rows[] = {
        {"pwrite", ENOSPC, 1},
        {"fdatasync", EDQUOT, 1},
        {"pwrite", ENOSPC, 3},
    };
    journal_set_io_errors_fatal(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + std::to_string(row.err) + " x" + std::to_string(row.times));
        jt::TestFs fs(qox::posix_backend());
        jt::BackendScope scope(&fs);
        jt::TempDir logdir;
        qox_set_logfile((logdir / "log").c_str());
        acks_.done.clear();
        journal* j = make();
        ASSERT_NO_FATAL_FAILURE(first_batch_settled(j));
        const uint64_t durable = j->durable_end;
        fs.fail(row.op, path_, row.err, row.times);
        loop_.run([&] {
            add(j, 2, 2, 100);
            journal_commit(j);
        });
        // The batch is parked in this list while it waits, so a non-empty list shows that the
        // failure has been met and the next commit really comes during the wait.
        ASSERT_TRUE(loop_.wait([&] { return !qox_list_empty(&j->nospace); }));
        // Committed while the first waits: written only behind it.
        loop_.run([&] {
            EXPECT_EQ(acks_.done.size(), 1u);
            EXPECT_EQ(j->durable_end, durable);
            add(j, 3, 1, 100);
            journal_commit(j);
        });
        // One record from the first batch, two from the waiting one, and one committed behind it.
        wait_acks(4);
        for (size_t i = 0; i < acks_.done.size(); i++) EXPECT_EQ(acks_.done[i].code, 0) << i;
        EXPECT_EQ(acks_.done[1].txn, 2u);
        EXPECT_EQ(acks_.done[3].txn, 3u);
        // A full disk leaves no sticky code, unlike the failures in the test above, so the journal
        // can go on afterwards.
        EXPECT_EQ(j->sticky, 0);
        // Counts batches that had to wait, not tries: it is 1 even in the row with three failures.
        EXPECT_EQ(j->nospace_waits, 1u);
        EXPECT_GT(j->durable_end, durable);
        loop_.run([&] { jt::close_journal(j); });
        j_ = nullptr;
        qox_log_flush();
        const auto raw = jt::read_file(logdir / "log");
        qox_set_logfile(nullptr);
        const std::string text(raw.begin(), raw.end());
        const size_t at = text.find("its records wait for space");
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(text.find("its records wait for space", at + 1), std::string::npos) << "logged once";
        EXPECT_NE(text.find("space available again"), std::string::npos);
        int err = -1;
        auto recs = replay(path_, 1, &err);
        EXPECT_EQ(err, 0);
        // The waiting batch was tried more than once but in place, so its records are there once:
        // 1 + 2 + 1 = 4.
        ASSERT_EQ(recs.size(), 4u);
        EXPECT_EQ(jt::parse_payload(recs[3].data(), static_cast<uint32_t>(recs[3].size())).txn, 3u);
    }
}

// In a daemon a failed journal sync ends the process.
TEST_F(JournalTest, AFailedSyncEndsTheProcessByDefault) {
    // The loop may have threads of its own, and a plain fork would copy just the calling one. This
    // style runs the test binary again for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves with 0 if it gets past the wait, so exit code 1 together with the message
    // on stderr shows that the failed sync ended it.
    EXPECT_EXIT(
        {
            journal_set_io_errors_fatal(1);
            jt::TestFs fs(qox::posix_backend());
            jt::BackendScope scope(&fs);
            journal* j = make("fatal");
            // Every sync from now on fails: the journal's pre-expansion may
            // run (and fail, which alone is not fatal) before the commit's.
            fs.fail("fsync", path_, EIO, 1000);
            fs.fail("fdatasync", path_, EIO, 1000);
            loop_.run([&] {
                add(j, 1, 1, 100);
                journal_commit(j);
            });
            loop_.wait([&] { return !acks_.done.empty(); }, std::chrono::seconds(20));
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "sync failed");
}

// ---- abort, stop, move -------------------------------------------------------------------------

TEST_F(JournalTest, AbortFinishesOpenAndStoppedTransactionsWithNotReady) {
    journal* j = make();
    loop_.run([&] {
        add(j, 1, 1, 50);   // open, never committed
        journal_abort(j);
    });
    // Checked without a wait: abort completes the records before it returns.
    ASSERT_EQ(acks_.done.size(), 1u);
    EXPECT_EQ(acks_.done[0].code, static_cast<int>(QOX_ERR_NOT_READY));
    loop_.run([&] {
        journal_stop(j);
        // While stopped, committed transactions 2 and 3 are held back and 4 stays open. The abort
        // has to finish both kinds, in the order they were added.
        add(j, 2, 2, 50);
        journal_commit(j);
        add(j, 3, 1, 50);
        journal_commit(j);
        add(j, 4, 1, 50);
        EXPECT_EQ(acks_.done.size(), 1u);   // stopped: nothing written
        journal_abort(j);
        journal_unstop(j);
    });
    // One from the first abort, then 2 + 1 + 1 from the second.
    ASSERT_EQ(acks_.done.size(), 5u);
    for (auto& d : acks_.done) EXPECT_EQ(d.code, static_cast<int>(QOX_ERR_NOT_READY));
    EXPECT_EQ(acks_.done[1].txn, 2u);
    EXPECT_EQ(acks_.done[4].txn, 4u);
    // The unstop after the abort found nothing left to write, so the file is still just its
    // header.
    EXPECT_EQ(jt::file_size(path_), 4096);
    loop_.run([&] { EXPECT_EQ(journal_get_mem_used(j), 0u); });
}

TEST_F(JournalTest, UnstopWritesStoppedTransactionsBeforePendingOnes) {
    journal* j = make();
    loop_.run([&] {
        add(j, 1, 1, 50);
        journal_commit(j);   // in flight
        // The stop does not hold back the batch already in flight; its completion is the single
        // one awaited below.
        journal_stop(j);
        add(j, 2, 1, 50);
        journal_commit(j);   // stopped
    });
    wait_acks(1);
    loop_.run([&] {
        journal_unstop(j);
        // Added after the unstop but before the loop turns again. Transaction 2 was committed
        // earlier and so must reach the file and complete first.
        add(j, 3, 1, 50);
        journal_commit(j);
    });
    wait_acks(3);
    EXPECT_EQ(acks_.done[1].txn, 2u);
    EXPECT_EQ(acks_.done[2].txn, 3u);
    for (auto& d : acks_.done) EXPECT_EQ(d.code, 0);
}

TEST_F(JournalTest, MoveHandsStoppedTransactionsToAnotherJournal) {
    journal* j = make("a");
    std::string other_path = dir_ / "b";
    ASSERT_EQ(journal_create(loop_.fmgr(), other_path.c_str(), nullptr), 0);
    journal* other = jt::open_journal(loop_, other_path, 0);
    ASSERT_NE(other, nullptr);
    loop_.run([&] {
        // The source is stopped first, so that its transactions stay in memory and can still be
        // handed over.
        journal_stop(j);
        add(j, 5, 2, 80);
        journal_commit(j);
        add(j, 6, 1, 80);   // still open: moved as well
        journal_move(j, other);
    });
    // Nobody commits on the other journal: the move alone must have it write both transactions,
    // the open one included.
    wait_acks(3);
    for (auto& d : acks_.done) {
        EXPECT_EQ(d.code, 0);
        // The completion is called with the journal that wrote the record, not the one it was
        // added to.
        EXPECT_EQ(d.j, other);
    }
    loop_.run([&] {
        EXPECT_EQ(journal_get_mem_used(j), 0u);
        // TearDown knows just j_, so the second journal is closed here.
        jt::close_journal(other);
    });
    int err = -1;
    EXPECT_EQ(replay(other_path, 1, &err).size(), 3u);
    // Nothing of the moved transactions was written to the source file.
    EXPECT_EQ(jt::file_size(path_), 4096);
}

}  // namespace
