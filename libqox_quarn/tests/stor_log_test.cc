// The log manager: control block, journal order, checkpoints, record checks,
// and a damaged log refused before the storage sees any record.
#include "qox_quarn/stor_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "journal_test_util.h"
#include "qox/fs.h"
#include "qox_quarn/log_format.h"

namespace {

using Rec = std::vector<uint8_t>;

Rec blk(uint64_t id, uint64_t gen, uint32_t len = 64) {
    Rec r(LOG_BLK_DATA_OFF + len);
    log_rec_blk_build(r.data(), id, id, gen, 1, len, 0);
    for (uint32_t i = 0; i < len; i++) r[LOG_BLK_DATA_OFF + i] = static_cast<uint8_t>(id + i);
    return r;
}

Rec chkpt(uint64_t gen) {
    Rec r(LOG_CHKPT_REC_SIZE);
    log_rec_chkpt_build(r.data(), gen);
    return r;
}

class StorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_ / "log";
        journal_set_preexpand_for_test(256 << 10, 64 << 10);
    }
    void TearDown() override {
        if (open_) close();
        journal_set_preexpand_for_test(0, 0);
    }

    void open() {
        int r = -1;
        loop_.run([&] { r = qox_stor_log_open(&log_, loop_.proc(), base_.c_str()); });
        ASSERT_EQ(r, 0);
        open_ = true;
    }
    // Once nothing of the log is in flight (a pre-expansion may still run
    // after the last commit).
    void close() {
        ASSERT_TRUE(loop_.wait([&] { return !qox_stor_log_busy(&log_); }));
        loop_.run([&] { qox_stor_log_close(&log_); });
        open_ = false;
    }

    // Add the records as one commit and wait until they are durable.
    void commit(const std::vector<Rec>& recs) {
        int done = 0, failed = 0;
        struct Ctx {
            int* done;
            int* failed;
        } ctx{&done, &failed};
        loop_.run([&] {
            for (const Rec& r : recs) {
                journal_piece piece{r.data(), static_cast<uint32_t>(r.size())};
                qox_stor_log_add(
                    &log_, &piece, 1,
                    [](journal*, void* c, int code, const uint8_t*, uint32_t) {
                        auto* x = static_cast<Ctx*>(c);
                        ++*(code ? x->failed : x->done);
                    },
                    &ctx);
            }
            qox_stor_log_commit(&log_);
        });
        ASSERT_TRUE(loop_.wait([&] { return done + failed == static_cast<int>(recs.size()); }));
        ASSERT_EQ(failed, 0);
    }

    int checkpoint_complete() {
        int code = -1;
        loop_.run([&] {
            qox_stor_log_chkpt_complete(
                &log_, [](void* arg, int c) { *static_cast<int*>(arg) = c; }, &code);
        });
        EXPECT_TRUE(loop_.wait([&] { return code != -1; }));
        return code;
    }

    struct Seen {
        std::vector<Rec> recs;
        int fail_at = -1;   // the handler fails on this record (0-based)
    };
    static int handler(void* arg, const uint8_t* rec, uint32_t len) {
        auto* s = static_cast<Seen*>(arg);
        if (static_cast<int>(s->recs.size()) == s->fail_at) return -1;
        s->recs.emplace_back(rec, rec + len);
        return 0;
    }

    int replay(Seen* seen) {
        int r = -1;
        loop_.run([&] { r = qox_stor_log_replay(loop_.proc(), base_.c_str(), handler, seen); });
        return r;
    }

    uint32_t head_on_disk() {
        auto img = jt::read_file(base_ + ".j");
        EXPECT_EQ(img.size(), LOG_CTL_BLK_SIZE);
        uint32_t head = 99;
        EXPECT_EQ(log_ctl_blk_check(img.data(), &head), nullptr);
        return head;
    }

    void write_ctl(uint32_t head) {
        std::vector<uint8_t> img(LOG_CTL_BLK_SIZE);
        log_ctl_blk_build(img.data(), head);
        ASSERT_TRUE(jt::write_file(base_ + ".j", img));
    }

    jt::TempDir dir_;
    jt::Loop loop_;
    std::string base_;
    qox_stor_log log_{};
    bool open_ = false;
};

TEST_F(StorLogTest, OpeningOverAnExistingLogStartsEmptyAtHeadZero) {
    open();
    commit({blk(1, 1)});
    loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
    commit({blk(2, 1)});
    ASSERT_EQ(checkpoint_complete(), 0);
    EXPECT_EQ(head_on_disk(), 1u);
    close();
    open();
    EXPECT_EQ(head_on_disk(), 0u);
    // Empty: a header and the reserve's zeros.
    EXPECT_EQ(jt::file_size(base_ + ".j0"), int64_t(journal_reserve_size()));
    EXPECT_EQ(jt::file_size(base_ + ".j1"), int64_t(journal_reserve_size()));
    close();
    Seen seen;
    EXPECT_EQ(replay(&seen), 0);
    EXPECT_TRUE(seen.recs.empty());
}

TEST_F(StorLogTest, ReplayReadsTheHeadJournalFirst) {
    open();
    commit({blk(1, 1), blk(2, 1)});
    loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
    commit({chkpt(2), blk(3, 2)});
    close();
    Seen seen;
    EXPECT_EQ(replay(&seen), 0);
    EXPECT_EQ(seen.recs, (std::vector<Rec>{blk(1, 1), blk(2, 1), chkpt(2), blk(3, 2)}));
    write_ctl(1);
    Seen seen1;
    EXPECT_EQ(replay(&seen1), 0);
    EXPECT_EQ(seen1.recs, (std::vector<Rec>{chkpt(2), blk(3, 2), blk(1, 1), blk(2, 1)}));
    // Replay changes no file.
    auto j0 = jt::read_file(base_ + ".j0");
    Seen again;
    EXPECT_EQ(replay(&again), 0);
    EXPECT_EQ(jt::read_file(base_ + ".j0"), j0);
}

TEST_F(StorLogTest, ControlBlockChecksTable) {
    open();
    commit({blk(1, 1)});
    close();
    auto good = jt::read_file(base_ + ".j");
    struct Row {
        const char* name;
        std::vector<uint8_t> img;   // empty: no file
        int err;
    };
    auto with = [&](uint32_t off, uint32_t v) {
        auto img = good;
        qox_put_le32(&img[off], v);
        return img;
    };
    const std::vector<Row> rows = {
        {"missing", {}, -ENOENT},
        {"10 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 10), -EINVAL},
        {"version 2", with(LOG_CTL_VERSION_OFF, 2), -EINVAL},
        {"head index 2", with(LOG_CTL_HEAD_OFF, 2), -EINVAL},
        {"bad signature", with(LOG_CTL_SIG_OFF, 0x12345678), -EINVAL},
        {"sound", good, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink((base_ + ".j").c_str());
        if (!row.img.empty()) {
            ASSERT_TRUE(jt::write_file(base_ + ".j", row.img));
        }
        Seen seen;
        EXPECT_EQ(replay(&seen), row.err);
        EXPECT_EQ(seen.recs.size(), row.err ? 0u : 1u);
    }
}

TEST_F(StorLogTest, AJournalBehindTheHeadThatCannotBeOpenedIsSkipped) {
    open();
    commit({blk(1, 1)});
    close();
    struct Row {
        const char* name;
        const char* file;
        bool garbage;   // else removed
        int err;
        size_t recs;
    } rows[] = {
        {"other journal missing", ".j1", false, 0, 1},
        {"other journal with a broken header", ".j1", true, 0, 1},
        {"head journal missing", ".j0", false, -ENOENT, 0},
        {"head journal with a broken header", ".j0", true, -EINVAL, 0},
    };
    const auto j0 = jt::read_file(base_ + ".j0"), j1 = jt::read_file(base_ + ".j1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(jt::write_file(base_ + ".j0", j0));
        ASSERT_TRUE(jt::write_file(base_ + ".j1", j1));
        const std::string victim = base_ + row.file;
        if (row.garbage)
            ASSERT_TRUE(jt::write_file(victim, std::vector<uint8_t>(300, 0xa5)));
        else
            ::unlink(victim.c_str());
        Seen seen;
        EXPECT_EQ(replay(&seen), row.err);
        EXPECT_EQ(seen.recs.size(), row.recs);
    }
}

TEST_F(StorLogTest, CheckpointsAlternateTheHeadAndCountRetiredBytes) {
    open();
    EXPECT_EQ(qox_stor_log_total_size(&log_), 0u);
    uint64_t last = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        commit({blk(10 + round, 1)});
        EXPECT_GT(qox_stor_log_total_size(&log_), last);
        last = qox_stor_log_total_size(&log_);
        loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
        EXPECT_EQ(log_.active, static_cast<uint32_t>((round + 1) % 2));
        commit({blk(20 + round, 2)});
        EXPECT_GT(qox_stor_log_total_size(&log_), last);
        last = qox_stor_log_total_size(&log_);
        ASSERT_EQ(checkpoint_complete(), 0);
        EXPECT_EQ(head_on_disk(), static_cast<uint32_t>((round + 1) % 2));
        // The retired journal was recreated empty (a header and the
        // reserve's zeros); its bytes still count.
        EXPECT_EQ(jt::file_size(base_ + (round == 0 ? ".j0" : ".j1")), int64_t(journal_reserve_size()));
        EXPECT_EQ(qox_stor_log_total_size(&log_), last);
    }
    EXPECT_EQ(head_on_disk(), 0u);
    EXPECT_EQ(log_.active, 0u);
    commit({blk(30, 3)});
    close();
    Seen seen;
    EXPECT_EQ(replay(&seen), 0);
    EXPECT_EQ(seen.recs, (std::vector<Rec>{blk(21, 2), blk(30, 3)}));
}

TEST_F(StorLogTest, MalformedRecordsFailTheReplayBeforeAnythingIsHandedOn) {
    struct Row {
        const char* name;
        Rec rec;
    };
    Rec reserved = blk(5, 1);
    qox_put_le16(&reserved[LOG_REC_RESERVED_OFF], 1);
    Rec disagree = blk(5, 1);
    qox_put_le32(&disagree[LOG_REC_LEN_OFF], 3);
    Rec type = blk(5, 1);
    qox_put_le16(&type[LOG_REC_TYPE_OFF], 5);
    Rec chk12(20);
    log_rec_head_build(chk12.data(), REC_CHKPT, 12);
    Rec data_len = blk(5, 1);
    qox_put_le32(&data_len[LOG_BLK_DATA_LEN_OFF], 63);
    const std::vector<Row> rows = {
        {"7 bytes", Rec(7, 0)},
        {"reserved field 1", reserved},
        {"length field disagrees", disagree},
        {"unknown type", type},
        {"checkpoint record of 20 bytes", chk12},
        {"block data length disagrees", data_len},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        commit({blk(1, 1), blk(2, 1)});
        loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
        commit({row.rec, blk(4, 1)});
        close();
        Seen seen;
        EXPECT_EQ(replay(&seen), -EINVAL);
        EXPECT_TRUE(seen.recs.empty());
    }
}

TEST_F(StorLogTest, AFailingHandlerStopsTheReplay) {
    open();
    commit({blk(1, 1), blk(2, 1), blk(3, 1)});
    commit({blk(4, 1)});
    close();
    Seen seen;
    seen.fail_at = 2;
    EXPECT_EQ(replay(&seen), -EINVAL);
    EXPECT_EQ(seen.recs.size(), 2u);
}

TEST_F(StorLogTest, ACheckSeesBothJournalsBeforeTheHandlerSeesAnything) {
    open();
    commit({blk(1, 1)});
    loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
    commit({blk(2, 1), blk(3, 1)});
    close();
    struct Ctx {
        int checked = 0;
        Seen seen;
    } ctx;
    int r = -1;
    loop_.run([&] {
        r = qox_stor_log_replay_checked(
            loop_.proc(), base_.c_str(),
            [](void* arg, const uint8_t* rec, uint32_t) {
                auto* c = static_cast<Ctx*>(arg);
                c->checked++;
                return qox_get_le64(rec + LOG_BLK_ID_OFF) == 3 ? -1 : 0;
            },
            [](void* arg, const uint8_t* rec, uint32_t len) { return handler(&static_cast<Ctx*>(arg)->seen, rec, len); },
            &ctx);
    });
    EXPECT_EQ(r, -EINVAL);
    EXPECT_EQ(ctx.checked, 3);
    EXPECT_TRUE(ctx.seen.recs.empty());
}

// Synced data lost in the middle of a journal: the log is refused and left
// as it is, even though the damaged journal is the head and the other one
// holds data.
TEST_F(StorLogTest, DamageFollowedByLaterDataRefusesTheLogAndChangesNothing) {
    open();
    uint64_t second = 0;
    commit({blk(1, 1)});
    loop_.run([&] { second = log_.journals[0]->write_pos; });
    commit({blk(2, 1)});
    commit({blk(3, 1)});
    loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
    commit({blk(4, 2)});
    close();
    auto j0 = jt::read_file(base_ + ".j0");
    j0[second + 100] ^= 0x08;
    ASSERT_TRUE(jt::write_file(base_ + ".j0", j0));
    const auto j1 = jt::read_file(base_ + ".j1"), ctl = jt::read_file(base_ + ".j");
    Seen seen;
    EXPECT_EQ(replay(&seen), -EINVAL);
    EXPECT_TRUE(seen.recs.empty());
    EXPECT_EQ(jt::read_file(base_ + ".j0"), j0);
    EXPECT_EQ(jt::read_file(base_ + ".j1"), j1);
    EXPECT_EQ(jt::read_file(base_ + ".j"), ctl);
}

// Between a checkpoint switch and the control-block rewrite the head ends
// with the checkpoint record and every later commit is in the other
// journal: any failure to open or read that journal fails the replay with
// -EIO and changes nothing, and a clean replay afterwards hands on every
// commit. When the head does not end so, the other journal may be skipped
// only as an interrupted recreate leaves it (missing, empty or unwritten
// header); an I/O error fails the replay all the same.
TEST_F(StorLogTest, TheJournalBehindTheHeadIsSkippedOnlyWhenNothingNeedsIt) {
    struct Row {
        const char* name;
        bool needed;        // the head ends with a checkpoint record
        const char* op;     // injected failure on ".j1", or null
        int err;
        int damage;         // 0 none, 1 removed, 2 empty file, 3 a 4096-byte header of zeros
        int want;
    } rows[] = {
        {"needed, open EIO", true, "open", EIO, 0, -EIO},
        {"needed, open EMFILE", true, "open", EMFILE, 0, -EIO},
        {"needed, open ENOMEM", true, "open", ENOMEM, 0, -EIO},
        {"needed, open EACCES", true, "open", EACCES, 0, -EIO},
        {"needed, header read EIO", true, "pread", EIO, 0, -EIO},
        {"needed, missing", true, nullptr, 0, 1, -EIO},
        {"needed, empty", true, nullptr, 0, 2, -EIO},
        {"not needed, open EIO", false, "open", EIO, 0, -EIO},
        {"not needed, header read EIO", false, "pread", EIO, 0, -EIO},
        {"not needed, missing", false, nullptr, 0, 1, 0},
        {"not needed, empty", false, nullptr, 0, 2, 0},
        {"not needed, unwritten header", false, nullptr, 0, 3, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        std::vector<Rec> want = {blk(1, 1)};
        if (row.needed) {
            // The cache logs the checkpoint record last, then switches.
            commit({blk(1, 1), chkpt(2)});
            loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
            commit({blk(2, 2)});
            want = {blk(1, 1), chkpt(2), blk(2, 2)};
        } else {
            commit({blk(1, 1)});
        }
        close();   // the crash: the control block still names journal 0
        ASSERT_EQ(head_on_disk(), 0u);
        const auto j0 = jt::read_file(base_ + ".j0"), j1 = jt::read_file(base_ + ".j1"),
                   ctl = jt::read_file(base_ + ".j");
        if (row.damage == 1) ::unlink((base_ + ".j1").c_str());
        if (row.damage == 2) {
            ASSERT_TRUE(jt::write_file(base_ + ".j1", {}));
        }
        if (row.damage == 3) {
            ASSERT_TRUE(jt::write_file(base_ + ".j1", std::vector<uint8_t>(4096, 0)));
        }
        Seen seen;
        {
            jt::TestFs fs(qox::posix_backend());
            jt::BackendScope scope(&fs);
            if (row.op) fs.fail(row.op, "log.j1", row.err, 1);
            EXPECT_EQ(replay(&seen), row.want);
        }
        EXPECT_EQ(jt::read_file(base_ + ".j0"), j0);
        EXPECT_EQ(jt::read_file(base_ + ".j"), ctl);
        if (row.want != 0) {
            EXPECT_TRUE(seen.recs.empty());
        } else {
            EXPECT_EQ(seen.recs, want);
        }
        if (!row.damage) {
            // The fault was passing: a clean replay holds every commit.
            EXPECT_EQ(jt::read_file(base_ + ".j1"), j1);
            Seen again;
            EXPECT_EQ(replay(&again), 0);
            EXPECT_EQ(again.recs, want);
        }
        ::unlink((base_ + ".j0").c_str());
        ::unlink((base_ + ".j1").c_str());
        ::unlink((base_ + ".j").c_str());
    }
}

// Starting an empty log over a storage whose control block names journal
// 1: a control block that cannot be opened or read fails the start and
// changes no file (guessing "no control block" would recreate the head in
// place while the control block still names it).
TEST_F(StorLogTest, AControlBlockReadErrorFailsTheResetAndChangesNothing) {
    for (const char* op : {"open", "pread"}) {
        SCOPED_TRACE(op);
        open();
        commit({blk(1, 1), chkpt(2)});
        loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
        commit({blk(2, 2)});
        ASSERT_EQ(checkpoint_complete(), 0);
        commit({blk(3, 2)});
        close();
        ASSERT_EQ(head_on_disk(), 1u);
        const auto j0 = jt::read_file(base_ + ".j0"), j1 = jt::read_file(base_ + ".j1"),
                   ctl = jt::read_file(base_ + ".j");
        {
            jt::TestFs fs(qox::posix_backend());
            jt::BackendScope scope(&fs);
            fs.fail(op, "log.j", EIO, 1);   // the control block is the first file the reset reads
            int r = 0;
            loop_.run([&] { r = qox_stor_log_open(&log_, loop_.proc(), base_.c_str()); });
            EXPECT_EQ(r, -EIO);
        }
        EXPECT_EQ(jt::read_file(base_ + ".j0"), j0);
        EXPECT_EQ(jt::read_file(base_ + ".j1"), j1);
        EXPECT_EQ(jt::read_file(base_ + ".j"), ctl);
        Seen seen;
        EXPECT_EQ(replay(&seen), 0);
        EXPECT_EQ(seen.recs, (std::vector<Rec>{blk(2, 2), blk(3, 2)}));
        // And the reset then works.
        open();
        close();
        EXPECT_EQ(head_on_disk(), 0u);
    }
}

// A block image as logged in generation `gen` (contents differ by generation).
Rec image(uint64_t id, uint64_t gen) {
    Rec r(LOG_BLK_DATA_OFF + 64);
    log_rec_blk_build(r.data(), id, id, gen, gen, 64, 0);
    for (uint32_t i = 0; i < 64; i++) r[LOG_BLK_DATA_OFF + i] = static_cast<uint8_t>(id * 31 + gen * 7 + i);
    return r;
}

// Replayed records applied to a storage (block id -> image) by the block
// cache's generation rule: the first record sets the generation, older
// block images are skipped. False on an order the cache refuses.
using Blocks = std::map<uint64_t, Rec>;
bool apply_replayed(Blocks* store, const std::vector<Rec>& recs) {
    uint64_t cur = 0;
    for (const Rec& r : recs) {
        if (qox_get_le16(r.data() + LOG_REC_TYPE_OFF) == REC_CHKPT) {
            const uint64_t gen = qox_get_le64(r.data() + LOG_CHKPT_GEN_OFF);
            if (gen > cur) {
                if (cur != 0 && cur + 1 != gen) return false;
                cur = gen;
            }
            continue;
        }
        const uint64_t gen = qox_get_le64(r.data() + LOG_BLK_GEN_OFF);
        if (gen > cur) {
            if (cur != 0) return false;
            cur = gen;
        } else if (gen < cur) {
            continue;
        }
        (*store)[qox_get_le64(r.data() + LOG_BLK_ID_OFF)] = r;
    }
    return true;
}

// Starting an empty log over the log that a crash inside a checkpoint left
// (the storage has already replayed and synced it), with the power failing
// at each changing file call of the start in turn: afterwards the storage
// opens, and replaying the log over the storage changes nothing. Emptying
// the journal with the newer commits while the older one could still be
// replayed alone would put older images back over newer ones; emptying the
// journal a closing checkpoint record needs would leave a storage that no
// longer opens.
TEST_F(StorLogTest, ACutAtAnyStepOfStartingAnEmptyLogLeavesTheStorageAsReplayed) {
    struct Row {
        const char* name;
        bool chkpt;     // journal 0 ends with a checkpoint record
        bool newer;     // commits after the switch, in journal 1
        uint32_t head;  // the control block names journal 0 or 1
        bool swap;      // the journals' files swapped (the mirror image)
    } rows[] = {
        {"switched, control block not rewritten", true, true, 0, false},
        {"switched, control block not rewritten (mirror)", true, true, 1, true},
        {"control block rewritten, old journal not recreated", true, true, 1, false},
        {"control block rewritten, old journal not recreated (mirror)", true, true, 0, true},
        {"switched, nothing logged since", true, false, 0, false},
        {"switched, nothing logged since (mirror)", true, false, 1, true},
        {"no checkpoint", false, false, 0, false},
        {"no checkpoint (mirror)", false, false, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        open();
        if (row.chkpt) {
            commit({image(1, 1), image(2, 1), image(3, 1)});
            commit({chkpt(2)});
            loop_.run([&] { qox_stor_log_chkpt_start(&log_); });
            if (row.newer) commit({image(1, 2), image(4, 2)});
        } else {
            commit({image(1, 1), image(2, 1)});
            commit({image(1, 1), image(3, 1)});
        }
        close();
        auto j0 = jt::read_file(base_ + ".j0"), j1 = jt::read_file(base_ + ".j1");
        if (row.swap) std::swap(j0, j1);
        std::vector<uint8_t> ctl(LOG_CTL_BLK_SIZE);
        log_ctl_blk_build(ctl.data(), row.head);
        auto restore = [&] {
            ASSERT_TRUE(jt::write_file(base_ + ".j0", j0));
            ASSERT_TRUE(jt::write_file(base_ + ".j1", j1));
            ASSERT_TRUE(jt::write_file(base_ + ".j", ctl));
        };
        restore();
        Seen first;
        ASSERT_EQ(replay(&first), 0);
        Blocks want;
        ASSERT_TRUE(apply_replayed(&want, first.recs));
        bool opened = false;
        for (uint64_t step = 1; step < 100 && !opened; step++) {
            SCOPED_TRACE("cut at change " + std::to_string(step));
            restore();
            int r = -1;
            bool cut = false;
            {
                // What is judged is the order of the changes, which the
                // cut ends on the real files: their flushes are skipped.
                struct NoFlush : qox::ForwardingBackend {
                    int fsync(int) override { return 0; }
                    int fdatasync(int) override { return 0; }
                    int fsync_dir(const char*) override { return 0; }
                } no_flush;
                jt::TestFs fs(&no_flush);
                jt::BackendScope scope(&fs);
                fs.arm_cut(step, [] {});
                loop_.run([&] { r = qox_stor_log_open(&log_, loop_.proc(), base_.c_str()); });
                cut = fs.dead();
                if (r == 0) loop_.run([&] { qox_stor_log_close(&log_); });
            }
            if (!cut) {
                ASSERT_EQ(r, 0);
                opened = true;
            }
            Seen seen;
            const int rr = replay(&seen);
            EXPECT_EQ(rr, 0) << "the storage no longer opens";
            if (rr != 0) continue;
            Blocks got = want;
            EXPECT_TRUE(apply_replayed(&got, seen.recs));
            EXPECT_EQ(got, want) << "older images replayed over newer ones";
        }
        ASSERT_TRUE(opened);
        Seen empty;
        ASSERT_EQ(replay(&empty), 0);
        EXPECT_TRUE(empty.recs.empty());
        EXPECT_EQ(head_on_disk(), 0u);
    }
}

}  // namespace
