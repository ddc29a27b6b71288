#include "qox_quarn/blk_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "btree_test_util.h"
#include "journal_test_util.h"
#include "qox/fs.h"
#include "qox_quarn/log_format.h"
#include "qox_quarn/stor_err.h"
#include "test_storage.h"

namespace {

constexpr uint32_t kBlk = TestStorage::kBlk;

struct CacheFixture : ::testing::Test {
    jt::TempDir dir;
    jt::Loop loop;
    TestStorage s;

    void SetUp() override {
        journal_set_preexpand_for_test(128 << 10, 0);
        int r = -1;
        loop.run([&] { r = s.open(loop.proc(), dir.path, make_descr(12, 8, 8, 8, 40, 0x103), true, false); });
        ASSERT_EQ(r, 0);
    }
    void TearDown() override {
        ASSERT_TRUE(loop.wait([&] { return s.quiet(); }));
        loop.run([&] { s.close(); });
        journal_set_preexpand_for_test(0, 0);
    }
    // Put a block image straight into the index file.
    void put_file_block(uint64_t id, uint8_t fill) {
        std::vector<uint8_t> img(kBlk, fill);
        ASSERT_EQ(qox_fs_pwrite(s.f.file.fd, img.data(), kBlk, off_t(id * kBlk)), ssize_t(kBlk));
    }
    // A get on the loop; `st` receives the status it left (a read may
    // complete before the test thread looks).
    qox_stor_blk* get(TestCtx& c, uint64_t id, int create = 0, int* st = nullptr) {
        qox_stor_blk* b = nullptr;
        loop.run([&] {
            b = qox_stor_clnt_get_blk(&c, &s.cache.ops, id, kBlk, create);
            if (st) *st = c.status;
        });
        return b;
    }
    // The same, waiting for a read when the block is not cached.
    qox_stor_blk* get_wait(TestCtx& c, uint64_t id) {
        int woken = c.woken, st = 0;
        qox_stor_blk* b = get(c, id, 0, &st);
        if (b || st != QOX_STOR_WAITING) return b;
        EXPECT_TRUE(loop.wait([&] { return c.woken > woken; }));
        EXPECT_EQ(c.status, 0) << "block " << id << " error " << c.error;
        return get(c, id);
    }
    void release(TestCtx& c) {
        loop.run([&] { c.reset(); });
    }
    // Commit what `c` changed and wait until it is durable.
    void commit(TestCtx& c) {
        int r = -2;
        loop.run([&] { r = qox_stor_blk_cache_commit(&s.cache, &c); });
        if (r == 1) {
            ASSERT_TRUE(loop.wait([&] { return c.status != QOX_STOR_WAITING; }));
        }
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.data_state, QOX_DATA_COMMITTED);
    }
    void wait_idle() {
        ASSERT_TRUE(loop.wait([&] { return s.cache.chkpt_state == QOX_CHKPT_IDLE && s.quiet(); }));
    }
    // Every log record of the current log, as replay would see them.
    std::vector<std::vector<uint8_t>> log_records() {
        std::vector<std::vector<uint8_t>> recs;
        int r = -1;
        loop.run([&] {
            r = qox_stor_log_replay(
                loop.proc(), s.log_base().c_str(),
                [](void* a, const uint8_t* rec, uint32_t len) {
                    static_cast<std::vector<std::vector<uint8_t>>*>(a)->emplace_back(rec, rec + len);
                    return 0;
                },
                &recs);
        });
        EXPECT_EQ(r, 0);
        return recs;
    }
};

TEST_F(CacheFixture, ReadSharedByTwoContextsThenServedFromCache) {
    put_file_block(5, 0xab);
    TestCtx a, b;
    qox_stor_blk *ga = nullptr, *gb = nullptr;
    uint32_t unread = 0;
    loop.run([&] {
        ga = qox_stor_clnt_get_blk(&a, &s.cache.ops, 5, kBlk, 0);
        gb = qox_stor_clnt_get_blk(&b, &s.cache.ops, 5, kBlk, 0);
        unread = s.cache.nunread;
    });
    EXPECT_EQ(ga, nullptr);
    EXPECT_EQ(gb, nullptr);
    EXPECT_EQ(unread, 1u);
    ASSERT_TRUE(loop.wait([&] { return a.woken == 1 && b.woken == 1; }));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(s.cache.read_lat.count, 1u);
    qox_stor_blk* x = get(a, 5);
    qox_stor_blk* y = get(b, 5);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x, y);
    EXPECT_EQ(x->data[100], 0xab);
    EXPECT_EQ(x->state, QOX_BLK_CLEAN);
    EXPECT_EQ(s.cache.read_lat.count, 1u);
    release(a);
    release(b);
}

TEST_F(CacheFixture, FailedReadWakesWithErrorAndIsReadAgain) {
    TestCtx a;
    EXPECT_EQ(get(a, 40), nullptr);   // past the end of the file
    ASSERT_TRUE(loop.wait([&] { return a.woken == 1; }));
    EXPECT_EQ(a.status, QOX_STOR_FAILED);
    EXPECT_EQ(a.error, QOX_ERR_IO);
    uint32_t blocks = 0;
    loop.run([&] { blocks = s.cache.nblocks; });
    EXPECT_EQ(blocks, 1u);   // only the superblock
    put_file_block(40, 0x11);
    a.status = 0;
    EXPECT_EQ(get(a, 40), nullptr);
    ASSERT_TRUE(loop.wait([&] { return a.woken == 2; }));
    qox_stor_blk* b = get(a, 40);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data[0], 0x11);
    release(a);
    // A synchronous context reads at once; past the end it fails with 6.
    TestCtx sync;
    sync.wakeup = nullptr;
    EXPECT_EQ(get(sync, 41), nullptr);
    EXPECT_EQ(sync.error, QOX_ERR_IO);
}

TEST_F(CacheFixture, CreateOfHeldBlockIsBusyAndRecreateKeepsData) {
    put_file_block(7, 0x77);
    TestCtx sync;
    qox_stor_blk* b = get_wait(sync, 7);
    ASSERT_NE(b, nullptr);
    TestCtx other;
    EXPECT_EQ(get(other, 7, 1), nullptr);
    EXPECT_EQ(other.error, QOX_ERR_TRY_LATER);
    // Dirty it twice and commit: one record, the later version.
    loop.run([&] {
        qox_stor_clnt_dirty_blk(&sync, b, &s.cache.ops);
        qox_stor_clnt_dirty_blk(&sync, b, &s.cache.ops);
    });
    EXPECT_EQ(b->version, 2u);
    b->priv[100] = 9;
    commit(sync);
    release(sync);
    // Unreferenced now: a create keeps its data and version, clears the
    // private area and makes it dirty in the open commit.
    uint64_t open_sn = s.cache.cq.open_sn;
    other.status = 0;
    qox_stor_blk* again = get(other, 7, 1);
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->data[10], 0x77);
    EXPECT_EQ(again->version, 2u);
    EXPECT_EQ(again->priv[100], 0);
    EXPECT_EQ(again->state, QOX_BLK_DIRTY);
    EXPECT_EQ(again->sn, open_sn);
    EXPECT_EQ(other.dirty_sn, open_sn);
    commit(other);   // really waits for the open commit
    release(other);
    auto recs = log_records();
    int blk7 = 0;
    for (auto& r : recs)
        if (qox_get_le16(r.data()) == REC_BLK && qox_get_le64(&r[LOG_BLK_ID_OFF]) == 7) blk7++;
    EXPECT_EQ(blk7, 2);
}

TEST_F(CacheFixture, CommitOfThreeBlocksIsOneSequenceNumberFlaggedOnTheLast) {
    TestCtx c;
    for (uint64_t id : {10, 11, 12}) {
        qox_stor_blk* b = get(c, id, 1);
        ASSERT_NE(b, nullptr);
        memset(b->data, int(id), kBlk);
    }
    EXPECT_GE(s.cache.ndirty, 3u);   // and the superblock, dirty since the open
    uint64_t sn = s.cache.cq.open_sn;
    commit(c);
    EXPECT_EQ(s.cache.cq.durable_sn, sn);
    EXPECT_EQ(s.cache.cq.open_sn, sn + 1);
    release(c);
    auto recs = log_records();
    ASSERT_EQ(recs.size(), 4u);
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(qox_get_le64(&recs[i][LOG_BLK_SN_OFF]), sn);
        EXPECT_EQ(qox_get_le32(&recs[i][LOG_BLK_FLAGS_OFF]), i + 1 == recs.size() ? LOG_BLK_FLAG_LAST : 0u) << i;
    }
    // Already durable: committed at once.
    TestCtx d;
    loop.run([&] { qox_stor_clnt_data_dirty(&d, sn); });
    int r = -2;
    loop.run([&] { r = qox_stor_blk_cache_commit(&s.cache, &d); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(d.data_state, QOX_DATA_COMMITTED);
    EXPECT_EQ(d.woken, 0);
}

TEST_F(CacheFixture, CheckpointWaitsForTheCommitOfDirtyBlocks) {
    TestCtx c;
    for (uint64_t id = 20; id < 25; id++) ASSERT_NE(get(c, id, 1), nullptr);
    loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
    EXPECT_EQ(s.cache.chkpt_state, QOX_CHKPT_IDLE);
    EXPECT_EQ(s.cache.chkpt_requested, 1u);
    int r = -2;
    uint32_t state = 0;
    loop.run([&] {
        memset(qox_list_first_entry(&c.held, qox_stor_blk_link, link)->blk->data, 0x24, kBlk);   // block 24
        r = qox_stor_blk_cache_commit(&s.cache, &c);
        state = s.cache.chkpt_state;
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(state, QOX_CHKPT_MARKER);   // started by the commit that took the blocks
    ASSERT_TRUE(loop.wait([&] { return c.status != QOX_STOR_WAITING; }));
    wait_idle();
    EXPECT_EQ(s.cache.chkpt_sn, 1u);
    EXPECT_EQ(qox_get_le64(s.super->data + TestStorage::kSuperChkpt), 1u);
    std::vector<uint8_t> img(kBlk);
    ASSERT_EQ(qox_fs_pread(s.f.file.fd, img.data(), kBlk, 24 * kBlk), ssize_t(kBlk));
    EXPECT_EQ(img[0], 0x24);
    release(c);
    // Nothing modified now (the superblock is dirty, not modified: commit
    // it first): a checkpoint writes no marker.
    TestCtx d;
    loop.run([&] { qox_stor_clnt_data_dirty(&d, s.cache.cq.open_sn); });
    commit(d);
    wait_idle();
    loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
    wait_idle();
    uint64_t chk = s.cache.chkpt_sn;
    uint64_t size = 0;
    loop.run([&] { size = qox_stor_log_total_size(&s.log); });
    // The superblock's commit made one block modified: this checkpoint
    // writes it; the next one has nothing to do.
    loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
    wait_idle();
    uint64_t size2 = 0;
    loop.run([&] { size2 = qox_stor_log_total_size(&s.log); });
    EXPECT_EQ(s.cache.chkpt_sn, chk);
    EXPECT_EQ(size2, size);
    EXPECT_EQ(s.cache.nmodified, 0u);
}

TEST_F(CacheFixture, HalfOfTheCleanBlocksAreEvictedAfterACheckpoint) {
    for (uint64_t id = 100; id < 200; id++) put_file_block(id, uint8_t(id));
    TestCtx keep, tmp;
    for (uint64_t id = 100; id < 200; id++) ASSERT_NE(get_wait(id < 110 ? keep : tmp, id), nullptr);
    release(tmp);
    // One change and a checkpoint; then blocks 100 clean + superblock.
    TestCtx c;
    ASSERT_NE(get_wait(c, 150), nullptr);
    loop.run([&] { qox_stor_clnt_dirty_blk(&c, qox_list_first_entry(&c.held, qox_stor_blk_link, link)->blk, &s.cache.ops); });
    commit(c);
    release(c);
    ASSERT_EQ(s.cache.nblocks, 101u);
    uint64_t before = s.cache.evicted;
    loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
    wait_idle();
    // 100 blocks not dirty or modified (the superblock is dirty from the
    // checkpoint's own number): half of them go.
    EXPECT_EQ(s.cache.evicted - before, 50u);
    EXPECT_EQ(s.cache.nblocks, 51u);
    release(keep);
}

TEST_F(CacheFixture, BudgetBoundsAReadOnlyLoad) {
    for (uint64_t id = 100; id < 300; id++) put_file_block(id, uint8_t(id));
    loop.run([&] { qox_stor_blk_cache_set_budget(&s.cache, 20 * kBlk); });
    TestCtx c;
    for (uint64_t id = 100; id < 300; id++) {
        qox_stor_blk* b = get_wait(c, id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->data[1], uint8_t(id));
        release(c);
        EXPECT_LE(s.cache.mem_bytes, 20u * kBlk);
    }
    EXPECT_GE(s.cache.evicted, 180u);
    // Referenced blocks stay whatever the budget.
    TestCtx hold;
    for (uint64_t id = 100; id < 130; id++) ASSERT_NE(get_wait(hold, id), nullptr);
    EXPECT_EQ(s.cache.mem_bytes, 31u * kBlk);
    release(hold);
    EXPECT_LE(s.cache.mem_bytes, 20u * kBlk);
}

// ---- a full disk ------------------------------------------------------------------

// Writes to the files whose path holds `full` fail with ENOSPC while it is
// set, as on a disk another program filled.
struct FillableDisk : qox::ForwardingBackend {
    std::mutex mu;
    std::map<int, std::string> paths;
    std::string full;
    std::atomic<int> refused{0};
    void fill(const std::string& part) {
        std::lock_guard<std::mutex> g(mu);
        full = part;
    }
    bool refuse(int fd) {
        std::lock_guard<std::mutex> g(mu);
        auto it = paths.find(fd);
        if (full.empty() || it == paths.end() || it->second.find(full) == std::string::npos) return false;
        refused++;
        return true;
    }
    int open(const char* p, int f, mode_t m) override {
        const int fd = b->open(p, f, m);
        std::lock_guard<std::mutex> g(mu);
        if (fd >= 0) paths[fd] = p;
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> g(mu);
            paths.erase(fd);
        }
        return b->close(fd);
    }
    ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override {
        return refuse(fd) ? -ENOSPC : b->pwrite(fd, x, n, o);
    }
    ssize_t write(int fd, const void* x, size_t n) override { return refuse(fd) ? -ENOSPC : b->write(fd, x, n); }
};

struct FullDiskCache : CacheFixture {
    FillableDisk disk;
    jt::BackendScope scope{&disk};
};

// A checkpoint that meets a full disk, in its block writes or in making
// the journal that replaces the retired one, waits with the process alive
// (failures are fatal here, as in a daemon): commits go on meanwhile, and
// once space returns the checkpoint completes by itself with every block
// in its file, and the next one runs as usual.
TEST_F(FullDiskCache, ACheckpointWaitsForSpaceAndCompletesWhenItReturns) {
    struct Row {
        const char* what;
        bool journal;   // the retiring journal's path is full (else the index file)
    } rows[] = {{"block writes", false}, {"the retired journal's successor", true}};
    uint64_t id = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint64_t chk = s.cache.chkpt_sn;
        TestCtx c;
        ASSERT_NE(get(c, id, 1), nullptr);
        loop.run([&] { memset(qox_list_first_entry(&c.held, qox_stor_blk_link, link)->blk->data, int(id), kBlk); });
        commit(c);
        release(c);
        if (row.journal) {
            // Once the marker is durable: the journal about to retire.
            s.hook = [&](const char* what) {
                if (std::strcmp(what, "notify") == 0) disk.fill(s.log.paths[s.log.active]);
            };
        } else {
            disk.fill("/index");
        }
        loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
        if (row.journal)
            ASSERT_TRUE(loop.wait([&] { return s.log.nospace_since_ms != 0; }));
        else
            ASSERT_TRUE(loop.wait([&] { return !qox_list_empty(&s.cache.chkpt_nospace); }));
        EXPECT_NE(s.cache.chkpt_state, uint32_t(QOX_CHKPT_IDLE));
        // Commits go on while the checkpoint waits.
        TestCtx d;
        ASSERT_NE(get(d, id + 1, 1), nullptr);
        commit(d);
        release(d);
        const int refused = disk.refused.load();
        EXPECT_GT(refused, 0);
        s.hook = nullptr;
        disk.fill("");
        wait_idle();
        EXPECT_EQ(s.cache.chkpt_sn, chk + 1);
        EXPECT_EQ(s.cache.io_error, 0);
        std::vector<uint8_t> img(kBlk);
        ASSERT_EQ(qox_fs_pread(s.f.file.fd, img.data(), kBlk, off_t(id * kBlk)), ssize_t(kBlk));
        EXPECT_EQ(img[0], uint8_t(id));
        // What was committed during the wait is in the log's files.
        bool logged = false;
        for (const auto& rec : log_records())
            logged = logged ||
                     (qox_get_le16(rec.data()) == REC_BLK && qox_get_le64(rec.data() + LOG_BLK_ID_OFF) == id + 1);
        EXPECT_TRUE(logged) << "block " << id + 1;
        id += 2;
    }
    EXPECT_EQ(s.cache.nospace_waits, 1u);
    EXPECT_EQ(s.log.nospace_waits, 1u);
    // Both journals work on: two more checkpoints alternate them again.
    for (int i = 0; i < 2; i++) {
        TestCtx c;
        ASSERT_NE(get(c, 60 + uint64_t(i), 1), nullptr);
        commit(c);
        release(c);
        const uint64_t chk = s.cache.chkpt_sn;
        loop.run([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
        wait_idle();
        EXPECT_EQ(s.cache.chkpt_sn, chk + 1);
    }
    // And the log replays whole (checked inside).
    (void)log_records();
}

// ---- replay and start, without a loop --------------------------------------------

struct ReplayFixture : ::testing::Test {
    jt::TempDir dir;
    TestStorage s;   // only its callbacks and file
    void SetUp() override {
        s.cb.cb.get_file = TestStorage::get_file;
        s.cb.owner = &s;
        s.f.owner = &s;
        s.f.file.fd = qox_fs_open((dir.path + "/index").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(s.f.file.fd, 0);
        qox_stor_blk_cache_init(&s.cache, &s.cb.cb);
    }
    void TearDown() override { qox_fs_close(s.f.file.fd); }
    std::vector<uint8_t> blk(uint64_t id, uint64_t gen, uint8_t fill) {
        std::vector<uint8_t> r(LOG_BLK_DATA_OFF + 64, fill);
        log_rec_blk_build(r.data(), id, 5, gen, 1, 64, LOG_BLK_FLAG_LAST);
        return r;
    }
    std::vector<uint8_t> chk(uint64_t gen) {
        std::vector<uint8_t> r(LOG_CHKPT_REC_SIZE);
        log_rec_chkpt_build(r.data(), gen);
        return r;
    }
    int replay(const std::vector<uint8_t>& r) { return qox_stor_blk_cache_replay(&s.cache, r.data(), uint32_t(r.size())); }
    uint8_t file_byte(uint64_t id) {
        uint8_t b = 0;
        EXPECT_EQ(qox_fs_pread(s.f.file.fd, &b, 1, off_t(id * kBlk)), 1);
        return b;
    }
};

TEST_F(ReplayFixture, GenerationsDecideWhatIsWritten) {
    EXPECT_EQ(replay(blk(3, 7, 0x70)), 0);   // first record: 0 -> 7
    EXPECT_EQ(s.cache.chkpt_sn, 7u);
    EXPECT_EQ(file_byte(3), 0x70);
    EXPECT_EQ(replay(chk(8)), 0);
    EXPECT_EQ(s.cache.chkpt_sn, 8u);
    EXPECT_EQ(replay(blk(3, 7, 0x71)), 0);   // older generation: skipped
    EXPECT_EQ(file_byte(3), 0x70);
    EXPECT_EQ(replay(blk(3, 8, 0x80)), 0);
    EXPECT_EQ(file_byte(3), 0x80);
    EXPECT_EQ(replay(chk(8)), 0);            // not newer: ignored
    EXPECT_EQ(replay(blk(3, 9, 0x90)), -1);  // a newer generation without its marker
    EXPECT_EQ(replay(chk(10)), -1);          // a gap
    EXPECT_EQ(s.cache.nblocks, 0u);          // replay reads nothing into the cache
}

TEST_F(ReplayFixture, MalformedRecordsAreRefused) {
    EXPECT_EQ(replay(chk(9)), 0);
    auto r = blk(1, 9, 1);
    r[2] = 1;   // reserved
    EXPECT_EQ(replay(r), -1);
    r = blk(1, 9, 1);
    qox_put_le32(&r[LOG_BLK_DATA_LEN_OFF], 65);
    EXPECT_EQ(replay(r), -1);
    r = blk(1, 9, 1);
    qox_put_le16(r.data(), 2);   // unknown type
    EXPECT_EQ(replay(r), -1);
    r = chk(10);
    r.push_back(0);
    qox_put_le32(&r[LOG_REC_LEN_OFF], 9);
    EXPECT_EQ(replay(r), -1);
    r = blk(QOX_STOR_BLK_DATA | 1, 9, 1);   // no file holds it
    EXPECT_EQ(replay(r), -1);
    EXPECT_EQ(replay(std::vector<uint8_t>(4, 0)), -1);
}

TEST_F(ReplayFixture, StartRefusesALogOfAnotherState) {
    qox_stor_log log{};
    EXPECT_EQ(replay(chk(8)), 0);
    EXPECT_EQ(qox_stor_blk_cache_start(&s.cache, &log, 10), -1);
    EXPECT_EQ(s.cache.chkpt_sn, 8u);
    EXPECT_EQ(s.cache.log, nullptr);
    EXPECT_EQ(replay(chk(9)), 0);
    EXPECT_EQ(qox_stor_blk_cache_start(&s.cache, &log, 10), 0);
    EXPECT_EQ(s.cache.chkpt_sn, 10u);
    qox_stor_blk_cache c2;
    qox_stor_blk_cache_init(&c2, &s.cb.cb);
    EXPECT_EQ(qox_stor_blk_cache_start(&c2, &log, 10), 0);   // no records replayed
    EXPECT_EQ(c2.chkpt_sn, 10u);
}

// ---- a B-tree over the cache ---------------------------------------------------------

TEST(CacheBtree, RandomChangesWithBudgetCommitsCheckpointsAndReopen) {
    journal_set_preexpand_for_test(128 << 10, 0);
    jt::TempDir dir;
    qox_btree_descr d = make_descr(12, 8, 8, 8, 40, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
    std::map<std::string, std::string> expect;
    for (int round = 0; round < 3; round++) {
        jt::Loop loop;
        TestStorage s;
        int r = -1;
        loop.run([&] { r = s.open(loop.proc(), dir.path, d, round == 0); });
        ASSERT_EQ(r, 0) << round;
        std::map<std::string, std::string> got;
        loop.run([&] { r = scan_tree(&s.tree, &got); });
        ASSERT_EQ(r, 0);
        ASSERT_EQ(got, expect) << round;
        Workload w(s, 100 + round);
        w.model = w.acked = expect;
        w.chkpt_every = 4;
        // A budget far below the tree: nodes are evicted and read again.
        loop.run([&] {
            qox_stor_blk_cache_set_budget(&s.cache, 24 * TestStorage::kBlk);
            w.start(20);
        });
        ASSERT_TRUE(loop.wait([&] { return w.finished || w.dead; }));
        ASSERT_FALSE(w.dead);
        EXPECT_TRUE(w.failures.empty()) << w.failures.front();
        ASSERT_TRUE(loop.wait([&] { return s.quiet() && s.cache.chkpt_state == QOX_CHKPT_IDLE; }));
        EXPECT_GT(s.cache.evicted, 0u);
        EXPECT_GT(s.cache.chkpt_sn, 0u);
        int64_t n = -1;
        loop.run([&] {
            TestCtx sync;
            sync.wakeup = nullptr;
            n = qox_btree_check(&s.tree, &sync);
        });
        EXPECT_EQ(n, int64_t(w.acked.size()));
        expect = w.acked;
        loop.run([&] { s.close(); });
    }
    journal_set_preexpand_for_test(0, 0);
}

}  // namespace
