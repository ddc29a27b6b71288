// The B-tree storage file: creation and reopening (epochs, saved sequence
// numbers), the start-up commit, damaged and foreign superblocks, log
// records that fit no file, and damaged data pools.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bts_test_util.h"
#include "qox/fs.h"
#include "qox_quarn/stor_damage.h"

namespace {

using bt::Stor;

// A name-server-like storage: two indexes, no data pools.
void ns_descrs(qox_btree_descr d[2]) {
    d[0] = bw::make(8, 8, 1, 1, BT_FLAG_CRC);
    d[1] = bw::make(4, 8, 4, 28, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
}

// Put `n` records into index 0 of the workload storage and commit them.
void put_records(Stor& st, uint32_t n) {
    TestCtx c;
    c.wakeup = nullptr;
    st.loop.run([&] {
        for (uint32_t k = 0; k < n; k++) {
            uint8_t key[8];
            bw::key8(k, key);
            uint8_t* v = qox_btree_insert(qox_stor_bts_index(&st.s, 0), &c, key);
            ASSERT_NE(v, nullptr);
            memset(v, int(k), st.s.trees[0].descr.val_size);
        }
    });
    c.wakeup = [](qox_stor_clnt_ctx*) {};
    ASSERT_EQ(st.commit(c), 0);
    c.reset();
}

void checkpoint(Stor& st) {
    st.loop.run([&] { qox_stor_blk_cache_chkpoint(&st.s.cache); });
    ASSERT_TRUE(st.loop.wait([&] { return st.s.cache.chkpt_state == QOX_CHKPT_IDLE && !qox_stor_bts_busy(&st.s); }));
}

TEST(BtStorage, CreateThenReopenRaisesTheEpochAndTheSavedSequenceNumber) {
    jt::TempDir dir;
    jt::Loop loop;
    {
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        EXPECT_EQ(qox_stor_bts_epoch(&st.s), 1u);
        EXPECT_EQ(qox_stor_bts_saved_sn(&st.s), 8192u);
        uint64_t sn = 0;
        loop.run([&] { sn = qox_stor_bts_new_sn(&st.s); });
        EXPECT_EQ(sn, 8193u);
        ASSERT_EQ(st.startup_commit(), 0);
        put_records(st, 50);
    }
    for (uint64_t epoch = 2; epoch <= 3; epoch++) {
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, false), 0);
        EXPECT_EQ(qox_stor_bts_epoch(&st.s), epoch);
        // Fewer than 4096 numbers were handed out since the last save.
        EXPECT_EQ(qox_stor_bts_saved_sn(&st.s), 8192u * epoch);
        uint64_t sn = 0;
        loop.run([&] { sn = qox_stor_bts_new_sn(&st.s); });
        EXPECT_EQ(sn, 8192u * epoch + 1);
        ASSERT_EQ(st.startup_commit(), 0);
        std::vector<std::pair<std::string, std::string>> recs;
        bool ok = false;
        loop.run([&] { ok = bt::scan_tree(qox_stor_bts_index(&st.s, 0), &recs); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(recs.size(), 50u);
    }
    // The name server's shape: no data pools.
    jt::TempDir ns;
    qox_btree_descr d[2];
    ns_descrs(d);
    for (int create = 1; create >= 0; create--) {
        Stor st(loop);
        ASSERT_EQ(st.open_dir(ns.path, "ns", d, 2, nullptr, create), 0);
        EXPECT_EQ(qox_stor_bts_epoch(&st.s), create ? 1u : 2u);
        EXPECT_EQ(qox_stor_bts_data(&st.s), nullptr);
        ASSERT_EQ(st.startup_commit(), 0);
    }
}

TEST(BtStorage, SequenceNumbersAreSavedEvery4096AndNeverHandedOutTwice) {
    jt::TempDir dir;
    jt::Loop loop;
    {
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        uint64_t sn = 0, saved_at_12288 = 0;
        bool dirty_after = false;
        loop.run([&] {
            while ((sn = qox_stor_bts_new_sn(&st.s)) < 12288) {
            }
            saved_at_12288 = qox_stor_bts_saved_sn(&st.s);
            dirty_after = st.s.super->state == QOX_BLK_DIRTY;
            sn = qox_stor_bts_new_sn(&st.s);
        });
        EXPECT_EQ(saved_at_12288, 12288u);
        EXPECT_TRUE(dirty_after);
        EXPECT_EQ(sn, 12289u);
        EXPECT_EQ(qox_stor_bts_saved_sn(&st.s), 12288u);
        TestCtx c;
        loop.run([&] { qox_stor_clnt_data_dirty(&c, st.s.super->sn); });
        ASSERT_EQ(st.commit(c), 0);
    }
    {
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, false), 0);
        EXPECT_EQ(qox_stor_bts_saved_sn(&st.s), 20480u);
        // A stored number that is not a multiple of 4096 is rounded down first.
        loop.run([&] {
            qox_stor_bts_superblk_dirty(&st.s);
            qox_put_le64(st.s.super->data + BTS_SAVED_SN_OFF, 12289);
            qox_stor_clnt_data_dirty(&st.ctx, st.s.super->sn);
        });
        ASSERT_EQ(st.startup_commit(), 0);
    }
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir.path, false), 0);
    EXPECT_EQ(qox_stor_bts_saved_sn(&st.s), 20480u);
    uint64_t sn = 0;
    loop.run([&] { sn = qox_stor_bts_new_sn(&st.s); });
    EXPECT_EQ(sn, 20481u);
}

// A power cut right after an open: the new epoch survives only when the
// start-up commit made it durable. Without that, a server that answered
// with the new epoch would come back with it again after the crash, and
// writers could not tell that unsynced data was lost.
TEST(BtStorage, TheStartupCommitMakesTheNewEpochDurable) {
    jt::TempDir dir;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    qox_stor_set_io_errors_fatal(0);
    journal_set_io_errors_fatal(0);
    auto epoch_after_cut = [&](bool commit) {
        qox::PowerCutOptions opts;
        opts.keep_random_unsynced = false;
        auto pcfs = qox::PowerCutFs::create(dir.path, opts);
        uint64_t seen = 0;
        {
            jt::BackendScope scope(pcfs.get());
            jt::Loop loop;
            Stor st(loop);
            EXPECT_EQ(st.open_workload(dir.path, false), 0);
            seen = qox_stor_bts_epoch(&st.s);
            if (commit) {
                EXPECT_EQ(st.startup_commit(), 0);
            }
            pcfs->cut();
        }
        jt::Loop loop;
        Stor st(loop);
        EXPECT_EQ(st.open_workload(dir.path, false), 0);
        uint64_t now = qox_stor_bts_epoch(&st.s);
        EXPECT_EQ(st.startup_commit(), 0);
        return std::make_pair(seen, now);
    };
    auto [seen1, now1] = epoch_after_cut(true);
    EXPECT_EQ(seen1, 2u);
    EXPECT_EQ(now1, 3u);
    auto [seen2, now2] = epoch_after_cut(false);
    EXPECT_EQ(seen2, 4u);
    EXPECT_EQ(now2, 4u) << "an epoch that was never committed cannot survive";
    qox_stor_set_io_errors_fatal(1);
    journal_set_io_errors_fatal(1);
}

// Where I/O errors are not fatal (tests), a checkpoint whose file sync
// cannot start, because an earlier sync of that file failed, ends with the
// error instead of waiting for ever; the storage closes, and the log still
// holds every commit for the next open.
TEST(BtStorage, ACheckpointWhoseSyncCannotStartEndsWithItsErrorAndCloses) {
    jt::TempDir dir;
    qox_stor_set_io_errors_fatal(0);
    journal_set_io_errors_fatal(0);
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        put_records(st, 300);
        // An earlier sync of the index file failed.
        loop.run([&] { qox_stor_fsync_failed(&st.s.index_sync, QOX_ERR_IO, "test: index sync failed"); });
        TestCtx idle;
        int r = -2;
        loop.run([&] {
            qox_stor_blk_cache_chkpoint(&st.s.cache);
            r = qox_stor_blk_cache_idle_wait(&st.s.cache, &idle);
        });
        ASSERT_EQ(r, QOX_STOR_WAITING);
        ASSERT_TRUE(loop.wait([&] { return idle.status != QOX_STOR_WAITING; })) << "the checkpoint never ended";
        EXPECT_EQ(idle.error, int(QOX_ERR_IO));
        loop.run([&] { EXPECT_EQ(st.s.cache.io_error, int(QOX_ERR_IO)); });
        st.close();
    }
    qox_stor_set_io_errors_fatal(1);
    journal_set_io_errors_fatal(1);
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir.path, false), 0);
    std::vector<std::pair<std::string, std::string>> recs;
    bool ok = false;
    loop.run([&] { ok = bt::scan_tree(qox_stor_bts_index(&st.s, 0), &recs); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(recs.size(), 300u);
}

// A journal's pre-expansion (zeros written ahead of its records, with their
// own fsync) runs on a worker and completes on the loop, and may still run
// when the last commit is durable. Until that completion has run the
// storage is busy: its closers wait for it, so that whoever ends the loop
// right after the close finds nothing of the storage left to come.
TEST(BtStorage, APreExpansionStillRunningKeepsTheStorageBusy) {
    // Holds the first large write of zeros (a pre-expansion: a batch of
    // records is never all zeros) until let go.
    struct HoldZeros : qox::ForwardingBackend {
        std::mutex mu;
        std::condition_variable cv;
        bool armed = false, held = false, go = false;
        ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) override {
            static const std::vector<uint8_t> zeros(64 << 10, 0);
            if (len >= zeros.size() && memcmp(buf, zeros.data(), zeros.size()) == 0) {
                std::unique_lock<std::mutex> l(mu);
                if (armed && !held) {
                    held = true;
                    cv.notify_all();
                    cv.wait(l, [&] { return go; });
                }
            }
            return b->pwrite(fd, buf, len, off);
        }
        bool wait_held() {
            std::unique_lock<std::mutex> l(mu);
            return cv.wait_for(l, std::chrono::seconds(60), [&] { return held; });
        }
        void let_go() {
            std::lock_guard<std::mutex> l(mu);
            go = true;
            cv.notify_all();
        }
    } hold;
    // Small steps keep the zeros few (reserve 128 KiB, steps of 192-256 KiB).
    journal_set_preexpand_for_test(256 << 10, 64 << 10);
    struct Restore {
        ~Restore() { journal_set_preexpand_for_test(0, 0); }
    } restore;
    jt::TempDir dir;
    jt::BackendScope scope(&hold);
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir.path, true), 0);
    {
        std::lock_guard<std::mutex> l(hold.mu);
        hold.armed = true;   // after the open: the journals' reserves are zeros too
    }
    ASSERT_EQ(st.startup_commit(), 0);
    const bool running = hold.wait_held();
    bool busy = false;
    loop.run([&] { busy = qox_stor_bts_busy(&st.s); });
    hold.let_go();
    ASSERT_TRUE(running) << "no pre-expansion started after the first commit";
    EXPECT_TRUE(busy) << "the storage counts as idle while a pre-expansion of its log runs";
    st.close();
}

// A storage made, filled, checkpointed and closed, so that its superblock
// lives in the index file and the log holds nothing.
void make_checkpointed(const std::string& dir) {
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir, true), 0);
    ASSERT_EQ(st.startup_commit(), 0);
    put_records(st, 300);
    checkpoint(st);
}

struct SuperCase {
    const char* name;
    uint32_t off;       // byte of the superblock to change (UINT32_MAX: none)
    uint64_t value;     // written little-endian, 8 bytes (4 for offsets below 120 that hold u32s)
    int width;
    int opener;         // 0 the workload's, 1 without data pools, 2 another index format
    const char* reason;
};

TEST(BtStorage, DamagedOrForeignSuperblocksFailTheOpenWithError6) {
    const uint32_t root0 = bts_entry_off(0) + BTS_ENTRY_ROOT_OFF;
    const SuperCase cases[] = {
        {"version", BTS_VERSION_OFF, 1, 4, 0, "incompatible version"},
        {"index count", BTS_NINDEXES_OFF, 3, 4, 0, "unexpected number of indexes"},
        {"pool count", BTS_DATA_DESCR_OFF + DATA_DESCR_NPOOLS_OFF, 4, 4, 0, "incompatible associated data descriptor"},
        {"opened without pools", UINT32_MAX, 0, 0, 1, "data descriptor is not specified"},
        {"another index format", UINT32_MAX, 0, 0, 2, "incompatible index format"},
        {"reserved word of an entry", bts_entry_off(1), 1, 4, 0, "incompatible index format"},
        {"block size", BTS_BLK_SIZE_OFF, 8192, 4, 0, "incompatible block size"},
        {"root 0", root0, 0, 8, 0, "invalid root block"},
        {"root 1", root0, 1, 8, 0, "invalid root block"},
        {"root of no block", root0, ~uint64_t(0), 8, 0, "invalid root block"},
        {"root in a data pool", root0, QOX_STOR_BLK_DATA | 70, 8, 0, "invalid root block"},
        {"a byte outside the checked fields", 2000, 0x5a, 4, 0, "invalid checksum"},
        {"epoch", BTS_EPOCH_OFF, 77, 8, 0, "invalid checksum"},
    };
    for (const SuperCase& c : cases) {
        SCOPED_TRACE(c.name);
        jt::TempDir dir;
        make_checkpointed(dir.path);
        if (HasFatalFailure()) return;
        const std::string index = dir / "os.data";
        std::vector<uint8_t> img = jt::read_file(index);
        ASSERT_GE(img.size(), 4096u);
        if (c.off != UINT32_MAX) {
            if (c.width == 8)
                qox_put_le64(img.data() + c.off, c.value);
            else
                qox_put_le32(img.data() + c.off, static_cast<uint32_t>(c.value));
            ASSERT_TRUE(jt::write_file(index, img));
        }
        const uint64_t damage_before = qox_stor_damage_count();
        bt::LogCapture log(dir.path);
        jt::Loop loop;
        Stor st(loop);
        qox_btree_descr d[2];
        bw::descrs(d);
        const qox_stor_data_descr dd = bw::data_descr();
        if (c.opener == 2) d[1] = bw::make(4, 8, 4, 27, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
        EXPECT_EQ(st.open_dir(dir.path, "os", d, 2, c.opener == 1 ? nullptr : &dd, false), int(QOX_ERR_IO));
        EXPECT_GT(qox_stor_damage_count(), damage_before);
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        EXPECT_EQ(jt::read_file(index), img) << "a failed open changed the index file";
    }
}

TEST(BtStorage, AnIndexFileWithoutItsSuperblockFailsTheOpen) {
    jt::TempDir dir;
    make_checkpointed(dir.path);
    ASSERT_EQ(::truncate((dir / "os.data").c_str(), 100), 0);
    jt::Loop loop;
    Stor st(loop);
    EXPECT_EQ(st.open_workload(dir.path, false), int(QOX_ERR_IO));
}

// A log whose records name blocks that no file of the storage holds (here:
// a pool the storage is opened without) fails the open before a single
// image reaches the files.
TEST(BtStorage, LogRecordsThatFitNoFileFailTheOpenBeforeAnythingIsWritten) {
    jt::TempDir dir;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        TestCtx c;
        loop.run([&] {
            std::vector<uint8_t> img = bw::block_image(1, 1, 0, 2);
            ASSERT_NE(qox_stor_data_alloc(qox_stor_bts_data(&st.s), &c, bw::pool_blk(2), bw::kHead, img.data(), bw::kHead),
                      nullptr);
        });
        ASSERT_EQ(st.commit(c), 0);
    }
    // Never checkpointed: the superblock lives only in the log.
    ASSERT_EQ(jt::file_size(dir / "os.data"), 0);
    qox_btree_descr d[2];
    bw::descrs(d);
    qox_stor_data_descr two = bw::data_descr();
    two.npools = 2;
    bt::LogCapture log(dir.path);
    jt::Loop loop;
    Stor st(loop);
    EXPECT_EQ(st.open_dir(dir.path, "os", d, 2, &two, false), int(QOX_ERR_IO));
    EXPECT_NE(log.text().find("fits no file"), std::string::npos) << log.text();
    EXPECT_EQ(jt::file_size(dir / "os.data"), 0) << "an image was written before the log was judged";
    // With the right descriptor it opens.
    Stor again(loop);
    EXPECT_EQ(again.open_workload(dir.path, false), 0);
}

// A replay whose image cannot be written, or whose files cannot be synced
// afterwards, fails the open; the log still holds everything, and the next
// open replays it in full.
TEST(BtStorage, AReplayThatCannotWriteOrSyncFailsTheOpenAndTheNextOneReplaysAgain) {
    const struct {
        const char* op;
        const char* file;
    } faults[] = {{"pwrite", "os.data"}, {"fsync", "os.data"}, {"fsync", "os.data.1"}};
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.op) + " " + f.file);
        jt::TempDir dir;
        {
            jt::Loop loop;
            Stor st(loop);
            ASSERT_EQ(st.open_workload(dir.path, true), 0);
            ASSERT_EQ(st.startup_commit(), 0);
            put_records(st, 200);
        }
        jt::TestFs fs(qox::posix_backend());
        {
            jt::BackendScope scope(&fs);
            fs.fail(f.op, f.file, EIO, 1);
            jt::Loop loop;
            Stor st(loop);
            EXPECT_EQ(st.open_workload(dir.path, false), int(QOX_ERR_IO));
        }
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, false), 0);
        std::vector<std::pair<std::string, std::string>> recs;
        bool ok = false;
        loop.run([&] { ok = bt::scan_tree(qox_stor_bts_index(&st.s, 0), &recs); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(recs.size(), 200u);
    }
}

TEST(BtStorage, ProbeTellsWhetherACommittedStorageMayExist) {
    jt::TempDir dir;
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 0);
    // An index file shorter than a superblock's descriptor part, no log.
    ASSERT_TRUE(jt::write_file(dir / "os.data", std::vector<uint8_t>(100)));
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 0);
    jt::Loop loop;
    {
        // A create that ended before its commit: the log exists, empty.
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
    }
    struct stat jb;
    ASSERT_EQ(::stat((dir / "journal/os.j").c_str(), &jb), 0);
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 0);
    {
        // A durable create commit, still only in the log.
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 1);
    {
        // And after a checkpoint wrote the superblock into the index file.
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, false), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 1);
    // A damaged log is never taken for no storage.
    ASSERT_TRUE(jt::write_file(dir / "journal/os.j", std::vector<uint8_t>(512, 0xee)));
    ASSERT_TRUE(jt::write_file(dir / "os.data", std::vector<uint8_t>(100)));
    EXPECT_EQ(qox_stor_bts_probe(dir.path.c_str(), "os"), 1);
    struct stat sb;
    ASSERT_EQ(::stat((dir / "os.data").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "os.data.2").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A storage file that is a symbolic link is not followed.
TEST(BtStorage, StorageFilesAreNotOpenedThroughSymbolicLinks) {
    jt::TempDir dir;
    make_checkpointed(dir.path);
    ASSERT_EQ(::rename((dir / "os.data.1").c_str(), (dir / "elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "os.data.1").c_str()), 0);
    jt::Loop loop;
    Stor st(loop);
    EXPECT_NE(st.open_workload(dir.path, false), 0);
}

}  // namespace
