// Data pools of a B-tree storage: pool choice, freed blocks held back until
// their free is durable, numbered fsyncs, the flush limit, failed writes and
// fsyncs that never report durable, damaged pool files, and regions whose
// creation never became durable.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <tuple>
#include <utility>

#include <string>
#include <vector>

#include "bts_test_util.h"
#include "qox/fs.h"
#include "qox_quarn/stor_damage.h"

namespace {

using bt::Stor;

struct PoolFixture : ::testing::Test {
    jt::TempDir dir;
    jt::Loop loop;
    Stor st{loop};

    void SetUp() override {
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
    }
    qox_stor_data_allocator* data() { return qox_stor_bts_data(&st.s); }
    qox_stor_file* file(uint32_t pool) { return &data()->pools[pool].file; }

    // A new block of `pool` for `c` (its kept head from the workload's image).
    uint64_t alloc(TestCtx& c, uint32_t pool) {
        uint64_t id = 0;
        loop.run([&] {
            std::vector<uint8_t> img = bw::block_image(9, 9, 0, pool);
            qox_stor_blk* b = qox_stor_data_alloc(data(), &c, bw::pool_blk(pool), bw::kept(pool), img.data(), bw::kept(pool));
            id = b ? b->id : 0;
        });
        return id;
    }
    // Write the direct part of a block and wait: (code, fsync number).
    std::pair<int, uint64_t> write(uint64_t id, uint32_t off, uint32_t len, uint8_t fill) {
        std::vector<uint8_t> buf(len, fill);
        qox_stor_data_io io{};
        std::atomic<int> code{-1};
        int r = -2;
        loop.run([&] {
            r = qox_stor_data_write(
                data(), &io, id, off, buf.data(), len,
                [](qox_stor_data_io* i, int c) { static_cast<std::atomic<int>*>(i->priv)->store(c); }, &code);
        });
        if (r != 0) return {r, 0};
        EXPECT_TRUE(loop.wait([&] { return code.load() != -1; }));
        return {code.load(), io.fsync_sn};
    }
    std::pair<int, std::vector<uint8_t>> read(uint64_t id, uint32_t off, uint32_t len) {
        std::vector<uint8_t> buf(len);
        qox_stor_data_io io{};
        std::atomic<int> code{-1};
        int r = -2;
        loop.run([&] {
            r = qox_stor_data_read(
                data(), &io, id, off, buf.data(), len,
                [](qox_stor_data_io* i, int c) { static_cast<std::atomic<int>*>(i->priv)->store(c); }, &code);
        });
        if (r != 0) return {r, {}};
        EXPECT_TRUE(loop.wait([&] { return code.load() != -1; }));
        return {code.load(), buf};
    }
    // Until no freed block of `pool` waits for its space to go back.
    bool settled(uint32_t pool) {
        return loop.wait([&] {
            const qox_stor_data_pool* p = &data()->pools[pool];
            return p->punches_inflight == 0 && static_cast<const std::deque<std::pair<uint64_t, uint64_t>>*>(p->punch_q)->empty();
        });
    }
    // Bytes the pool file takes on disk.
    uint64_t disk_bytes(uint32_t pool) {
        struct stat st {};
        EXPECT_EQ(fstat(file(pool)->fd, &st), 0);
        return uint64_t(st.st_blocks) * 512;
    }
    // Wait until fsync `sn` of `pool` completed: the context's outcome.
    int fsync_dirty(uint32_t pool, uint64_t sn) {
        TestCtx c;
        int r = -2;
        loop.run([&] { r = data_pool_fsync_dirty(file(pool), sn, &c); });
        if (r == 1) {
            EXPECT_TRUE(loop.wait([&] { return c.status != QOX_STOR_WAITING; }));
            r = c.status;
        }
        return r == 0 ? 0 : c.error;
    }
};

TEST(DataPoolDescr, PoolsAreChosenBySizeClass) {
    // The object server's pools: 4 KiB up to 8 MiB.
    qox_stor_data_allocator a{};
    a.descr = qox_stor_data_descr{1, 65536, 0, 4096, 12};
    for (uint32_t i = 0; i < 12; i++) a.pools[i].blk_size = 4096u << i;
    EXPECT_TRUE(qox_stor_data_descr_valid(&a.descr));
    EXPECT_EQ(qox_stor_data_pool_for_size(&a, 1), 0u);
    EXPECT_EQ(qox_stor_data_pool_for_size(&a, 4096), 0u);
    EXPECT_EQ(qox_stor_data_pool_for_size(&a, 4097), 1u);
    EXPECT_EQ(qox_stor_data_pool_for_size(&a, 8u << 20), 11u);
    const qox_stor_data_descr bad[] = {
        {2, 65536, 0, 4096, 12},       // version
        {1, 65536, 0, 4096, 16},       // too many pools
        {1, 65536, 0, 4096, 0},        // none
        {1, 65536, 1000, 4096, 12},    // blocks per region not a multiple of 1024
        {1, 4096, 65536, 4096, 12},    // more blocks than the bitmap holds
        {1, 65536, 0, 1000, 12},       // block size
        {1, 65536, 0, 1u << 30, 4},    // the largest block beyond 2 GiB
    };
    for (const auto& d : bad) EXPECT_FALSE(qox_stor_data_descr_valid(&d)) << d.version << " " << d.npools;
}

// The block a free gives back is handed out again only once that free is
// durable: before, a crash would return it to its old owner while a new one
// may already have written into it.
TEST_F(PoolFixture, AFreedBlockIsNotHandedOutBeforeItsFreeIsDurable) {
    TestCtx a, b, c;
    const uint64_t x = alloc(a, 1);
    ASSERT_NE(x, 0u);
    ASSERT_EQ(st.commit(a), 0);
    a.reset();
    loop.run([&] { qox_stor_data_release(data(), &b, x); });
    // The allocator would take the highest free bit of the region's first
    // word, which is x's again.
    const uint64_t y = alloc(c, 1);
    EXPECT_NE(y, 0u);
    EXPECT_NE(y, x);
    ASSERT_EQ(st.commit(b), 0);
    ASSERT_EQ(st.commit(c), 0);
    b.reset();
    c.reset();
    ASSERT_TRUE(settled(1));
    TestCtx d;
    EXPECT_EQ(alloc(d, 1), x) << "a durable free makes the block available again";
    ASSERT_EQ(st.commit(d), 0);
    EXPECT_EQ(data()->pools[1].alloc.allocated, 2u);
}

// A freed block's bytes go back to the file system once its free is
// durable, never before (a crash would give the block back to its owner),
// and the block is handed out again after that.
TEST_F(PoolFixture, AFreedBlockGoesBackToTheFileSystemOnceItsFreeIsDurable) {
    constexpr uint32_t kPool = 2;
    const uint32_t len = bw::pool_blk(kPool) - bw::kept(kPool);
    TestCtx a, b;
    const uint64_t x = alloc(a, kPool);
    ASSERT_NE(x, 0u);
    ASSERT_EQ(st.commit(a), 0);
    a.reset();
    ASSERT_EQ(write(x, bw::kept(kPool), len, 0x5a).first, 0);
    const uint64_t full = disk_bytes(kPool);
    ASSERT_GE(full, len);
    loop.run([&] { qox_stor_data_release(data(), &b, x); });
    // Not durable yet: the bytes stay.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(disk_bytes(kPool), full);
    auto [code, bytes] = read(x, bw::kept(kPool), len);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(len, 0x5a));
    ASSERT_EQ(st.commit(b), 0);
    b.reset();
    ASSERT_TRUE(settled(kPool));
    EXPECT_EQ(data()->pools[kPool].punched, 1u);
    EXPECT_LE(disk_bytes(kPool) + len, full) << "the block's space went back";
    std::tie(code, bytes) = read(x, bw::kept(kPool), len);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(len, 0));
    TestCtx c;
    EXPECT_EQ(alloc(c, kPool), x) << "then the block is handed out again";
    ASSERT_EQ(st.commit(c), 0);
}

TEST_F(PoolFixture, WritesReadBackAndAreDurableByNumberedFsyncs) {
    TestCtx c;
    const uint64_t id = alloc(c, 2);
    ASSERT_EQ(st.commit(c), 0);
    auto [code, sn] = write(id, bw::kHead, 8000, 0x33);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(sn, 1u);
    EXPECT_EQ(data_pool_fsync_compl_sn(file(2)), 0u);
    EXPECT_EQ(fsync_dirty(2, sn), 0);
    EXPECT_EQ(data_pool_fsync_compl_sn(file(2)), 1u);
    // Already durable: nothing queued, no fsync started.
    int r = -2;
    const uint64_t fsyncs = data()->pools[2].sync.fsyncs;
    loop.run([&] { r = data_pool_fsync_dirty(file(2), 1, &c); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(data()->pools[2].sync.fsyncs, fsyncs);
    // A number never handed out (as a client might send) waits for the
    // next fsync instead of ending the process.
    EXPECT_EQ(fsync_dirty(2, 1000), 0);
    EXPECT_EQ(data_pool_fsync_compl_sn(file(2)), 2u);
    auto [rc, got] = read(id, bw::kHead, 8000);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(8000, 0x33));
    // Ranges that leave the block, ids of no block.
    EXPECT_EQ(write(id, 16000, 1000, 1).first, int(QOX_ERR_INVAL));
    EXPECT_EQ(read(id, 0, 0).first, int(QOX_ERR_INVAL));
    EXPECT_EQ(read(id + 1, 0, 100).first, int(QOX_ERR_IO));
    EXPECT_EQ(read(QOX_STOR_BLK_DATA | (uint64_t(5) << 56) | 7, 0, 100).first, int(QOX_ERR_IO));
}

// Two contexts want the next fsync number while one fsync runs: the running
// one covers neither, the one that starts when it ends covers both.
TEST_F(PoolFixture, FsyncsRunOneAtATimeAndServeEveryWaiterInTurn) {
    TestCtx a, b, c;
    int ra = -2, rb = -2, rc = -2;
    uint64_t sn_b = 0;
    loop.run([&] {
        ra = data_pool_fsync_dirty(file(1), data_pool_fsync_sn(file(1)), &a);   // starts fsync 1
        sn_b = data_pool_fsync_sn(file(1));                                      // 2: after the running one
        rb = data_pool_fsync_dirty(file(1), sn_b, &b);
        rc = data_pool_fsync_dirty(file(1), sn_b, &c);
    });
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 1);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(sn_b, 2u);
    ASSERT_TRUE(loop.wait([&] { return a.woken == 1; }));
    ASSERT_TRUE(loop.wait([&] { return b.woken == 1 && c.woken == 1; }));
    EXPECT_EQ(data_pool_fsync_compl_sn(file(1)), 2u);
    EXPECT_EQ(data()->pools[1].sync.fsyncs, 2u);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
}

TEST_F(PoolFixture, FlushRequestsBeyond513InFlightAreDropped) {
    const int level = qox_log_level;
    qox_log_level = 7;
    bt::LogCapture log(dir.path);
    int32_t pending = 0;
    uint64_t dropped = 0;
    loop.run([&] {
        for (int i = 0; i < 514; i++) data_pool_flush_range(file(0), uint64_t(i) * 4096, 4096);
        pending = data()->pools[0].pending_flushes;
        dropped = data()->pools[0].flushes_dropped;
    });
    qox_log_level = level;
    EXPECT_EQ(pending, 513);
    EXPECT_EQ(dropped, 1u);
    EXPECT_NE(log.text().find("too many pending flush requests"), std::string::npos);
    EXPECT_TRUE(loop.wait([&] { return data()->pools[0].pending_flushes == 0; }));
}

// A failed fsync or write never lets the pool report data durable later,
// even when the next fsync would succeed (the kernel may have dropped the
// pages that failed).
TEST(DataPoolErrors, AFailedFsyncOrWriteNeverReportsDurableAfterwards) {
    qox_stor_set_io_errors_fatal(0);
    jt::TempDir dir;
    jt::TestFs fs(qox::posix_backend());
    {
        jt::BackendScope scope(&fs);
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
        qox_stor_file* f = &d->pools[1].file;
        TestCtx a;
        uint64_t id = 0;
        loop.run([&] {
            qox_stor_blk* b = qox_stor_data_alloc(d, &a, bw::pool_blk(1), bw::kHead, nullptr, 0);
            id = b ? b->id : 0;
        });
        ASSERT_EQ(st.commit(a), 0);
        fs.fail("fsync", "os.data.1", EIO, 1);
        TestCtx w;
        int r = -2;
        loop.run([&] { r = data_pool_fsync_dirty(f, data_pool_fsync_sn(f), &w); });
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(loop.wait([&] { return w.woken == 1; }));
        EXPECT_EQ(w.status, QOX_STOR_FAILED);
        EXPECT_EQ(w.error, int(QOX_ERR_IO));
        EXPECT_EQ(data_pool_fsync_compl_sn(f), 0u);
        // The next fsync would succeed; it is never asked for.
        TestCtx w2;
        loop.run([&] { r = data_pool_fsync_dirty(f, data_pool_fsync_sn(f), &w2); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(w2.error, int(QOX_ERR_IO));
        EXPECT_EQ(data_pool_fsync_compl_sn(f), 0u);
        // Writes are refused too.
        std::vector<uint8_t> buf(100);
        qox_stor_data_io io{};
        loop.run([&] { r = qox_stor_data_write(d, &io, id, bw::kHead, buf.data(), 100, [](qox_stor_data_io*, int) {}, nullptr); });
        EXPECT_EQ(r, int(QOX_ERR_IO));

        // A failed write of another pool sticks the same way.
        qox_stor_file* f2 = &d->pools[2].file;
        TestCtx b2;
        loop.run([&] {
            qox_stor_blk* b = qox_stor_data_alloc(d, &b2, bw::pool_blk(2), bw::kHead, nullptr, 0);
            id = b ? b->id : 0;
        });
        ASSERT_EQ(st.commit(b2), 0);
        fs.fail("pwrite", "os.data.2", EIO, 1);
        std::atomic<int> code{-1};
        loop.run([&] {
            r = qox_stor_data_write(d, &io, id, bw::kHead, buf.data(), 100,
                                    [](qox_stor_data_io* i, int c) { static_cast<std::atomic<int>*>(i->priv)->store(c); },
                                    &code);
        });
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(loop.wait([&] { return code.load() != -1; }));
        EXPECT_EQ(code.load(), int(QOX_ERR_IO));
        TestCtx w3;
        loop.run([&] { r = data_pool_fsync_dirty(f2, data_pool_fsync_sn(f2), &w3); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(data_pool_fsync_compl_sn(f2), 0u);
    }
    qox_stor_set_io_errors_fatal(1);
}

// A data write that meets a full disk (ENOSPC, EDQUOT) is refused with 5,
// in a server too: the write's request fails, nothing claims its bytes, and
// the pool's other writes and fsyncs go on.
TEST(DataPoolErrors, ADataWriteOnAFullDiskIsRefusedAndThePoolGoesOn) {
    ASSERT_EQ(qox_stor_io_errors_fatal(), 1);
    jt::TempDir dir;
    jt::TestFs fs(qox::posix_backend());
    jt::BackendScope scope(&fs);
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir.path, true), 0);
    ASSERT_EQ(st.startup_commit(), 0);
    qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
    TestCtx a;
    uint64_t id = 0;
    loop.run([&] {
        qox_stor_blk* b = qox_stor_data_alloc(d, &a, bw::pool_blk(2), bw::kHead, nullptr, 0);
        id = b ? b->id : 0;
    });
    ASSERT_EQ(st.commit(a), 0);
    auto write = [&](uint32_t off, uint8_t fill) {
        std::vector<uint8_t> buf(1000, fill);
        qox_stor_data_io io{};
        std::atomic<int> code{-1};
        int r = -2;
        loop.run([&] {
            r = qox_stor_data_write(d, &io, id, off, buf.data(), 1000,
                                    [](qox_stor_data_io* i, int c) { static_cast<std::atomic<int>*>(i->priv)->store(c); },
                                    &code);
        });
        if (r != 0) return r;
        EXPECT_TRUE(loop.wait([&] { return code.load() != -1; }));
        return code.load();
    };
    for (int err : {ENOSPC, EDQUOT}) {
        fs.fail("pwrite", "os.data.2", err, 1);
        EXPECT_EQ(write(bw::kHead, 0x11), int(QOX_ERR_NO_SPACE)) << err;
    }
    ASSERT_EQ(write(bw::kHead + 1000, 0x22), 0);
    TestCtx w;
    int r = -2;
    qox_stor_file* f = &d->pools[2].file;
    loop.run([&] { r = data_pool_fsync_dirty(f, data_pool_fsync_sn(f), &w); });
    if (r == 1) {
        ASSERT_TRUE(loop.wait([&] { return w.woken == 1; }));
        r = w.status;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(d->pools[2].nospace_refused, 2u);
}

// In a server the same failure ends the process.
TEST(DataPoolErrorsDeathTest, AFailedFsyncEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            jt::TempDir dir;
            jt::TestFs fs(qox::posix_backend());
            jt::BackendScope scope(&fs);
            jt::Loop loop;
            Stor st(loop);
            if (st.open_workload(dir.path, true) != 0) _exit(3);
            qox_stor_file* f = &qox_stor_bts_data(&st.s)->pools[0].file;
            fs.fail("fsync", "os.data.0", EIO, 1);
            TestCtx w;
            loop.run([&] { (void)data_pool_fsync_dirty(f, data_pool_fsync_sn(f), &w); });
            loop.wait([&] { return false; }, std::chrono::seconds(20));
            _exit(4);
        },
        ::testing::ExitedWithCode(1), "fsync of .*os.data.0 failed");
}

// Damaged pool files: one cut through a region descriptor fails the open;
// one cut inside data blocks opens, and the lost blocks read as error 6.
TEST(DataPoolDamage, ACutPoolFile) {
    for (bool through_descr : {true, false}) {
        SCOPED_TRACE(through_descr ? "through a region descriptor" : "inside data blocks");
        jt::TempDir dir;
        std::vector<uint64_t> ids;
        {
            jt::Loop loop;
            Stor st(loop);
            ASSERT_EQ(st.open_workload(dir.path, true), 0);
            ASSERT_EQ(st.startup_commit(), 0);
            qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
            TestCtx c;
            loop.run([&] {
                for (uint32_t i = 0; i < 8; i++) {
                    std::vector<uint8_t> img = bw::block_image(1, 1, i, 1);
                    qox_stor_blk* b = qox_stor_data_alloc(d, &c, bw::pool_blk(1), bw::kHead, img.data(), bw::kHead);
                    ASSERT_NE(b, nullptr);
                    ids.push_back(b->id);
                }
            });
            ASSERT_EQ(st.commit(c), 0);
            c.reset();
            for (uint32_t i = 0; i < ids.size(); i++) {
                std::vector<uint8_t> img = bw::block_image(1, 1, i, 1);
                std::vector<uint8_t> part(img.begin() + bw::kHead, img.end());
                qox_stor_data_io io{};
                std::atomic<int> code{-1};
                loop.run([&] {
                    ASSERT_EQ(qox_stor_data_write(d, &io, ids[i], bw::kHead, part.data(), uint32_t(part.size()),
                                                  [](qox_stor_data_io* x, int k) { static_cast<std::atomic<int>*>(x->priv)->store(k); },
                                                  &code),
                              0);
                });
                ASSERT_TRUE(loop.wait([&] { return code.load() != -1; }));
                ASSERT_EQ(code.load(), 0);
            }
            st.loop.run([&] { qox_stor_blk_cache_chkpoint(&st.s.cache); });
            ASSERT_TRUE(loop.wait([&] { return st.s.cache.chkpt_state == QOX_CHKPT_IDLE && !qox_stor_bts_busy(&st.s); }));
        }
        // Blocks were handed out from the highest of the first 64 down.
        std::sort(ids.begin(), ids.end());
        const std::string pool = dir / "os.data.1";
        const off_t cut = through_descr ? 2000 : off_t(qox_stor_blk_off(ids[4]) + 5000);
        ASSERT_EQ(::truncate(pool.c_str(), cut), 0);
        jt::Loop loop;
        Stor st(loop);
        if (through_descr) {
            EXPECT_EQ(st.open_workload(dir.path, false), int(QOX_ERR_IO));
            continue;
        }
        ASSERT_EQ(st.open_workload(dir.path, false), 0);
        qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
        for (uint32_t i = 0; i < ids.size(); i++) {
            std::vector<uint8_t> buf(bw::pool_blk(1) - bw::kHead);
            qox_stor_data_io io{};
            std::atomic<int> code{-1};
            loop.run([&] {
                ASSERT_EQ(qox_stor_data_read(d, &io, ids[i], bw::kHead, buf.data(), uint32_t(buf.size()),
                                             [](qox_stor_data_io* x, int k) { static_cast<std::atomic<int>*>(x->priv)->store(k); },
                                             &code),
                          0);
            });
            ASSERT_TRUE(loop.wait([&] { return code.load() != -1; }));
            EXPECT_EQ(code.load(), i < 4 ? 0 : int(QOX_ERR_IO)) << "block " << i;
            TestCtx c;
            c.wakeup = nullptr;
            bool head = false;
            loop.run([&] {
                head = qox_stor_data_lookup(d, &c, ids[i], bw::kHead) != nullptr;
                c.reset();
            });
            EXPECT_EQ(head, i <= 4) << "block " << i;
        }
    }
}

// Data written straight into a block of a new region reaches the pool file
// while the commit that made the region is lost: the open leaves that
// region out instead of failing on its empty descriptor.
TEST(DataPoolDamage, ARegionThatWasNeverCommittedIsLeftOut) {
    jt::TempDir dir;
    uint64_t id = 0;
    {
        jt::Loop loop;
        Stor st(loop);
        ASSERT_EQ(st.open_workload(dir.path, true), 0);
        ASSERT_EQ(st.startup_commit(), 0);
        qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
        TestCtx c;
        loop.run([&] {
            qox_stor_blk* b = qox_stor_data_alloc(d, &c, bw::pool_blk(2), bw::kHead, nullptr, 0);
            ASSERT_NE(b, nullptr);
            id = b->id;
        });
        std::vector<uint8_t> buf(bw::pool_blk(2) - bw::kHead, 0x77);
        qox_stor_data_io io{};
        std::atomic<int> code{-1};
        loop.run([&] {
            ASSERT_EQ(qox_stor_data_write(d, &io, id, bw::kHead, buf.data(), uint32_t(buf.size()),
                                          [](qox_stor_data_io* x, int k) { static_cast<std::atomic<int>*>(x->priv)->store(k); },
                                          &code),
                      0);
        });
        ASSERT_TRUE(loop.wait([&] { return code.load() != -1; }));
        c.reset();   // never committed
    }
    EXPECT_GT(jt::file_size(dir / "os.data.2"), off_t(qox_stor_blk_off(id)));
    jt::Loop loop;
    Stor st(loop);
    ASSERT_EQ(st.open_workload(dir.path, false), 0);
    qox_stor_data_allocator* d = qox_stor_bts_data(&st.s);
    EXPECT_EQ(d->pools[2].alloc.nregions, 0u);
    TestCtx c;
    uint64_t again = 0;
    loop.run([&] {
        qox_stor_blk* b = qox_stor_data_alloc(d, &c, bw::pool_blk(2), bw::kHead, nullptr, 0);
        again = b ? b->id : 0;
    });
    EXPECT_EQ(again, id);
    EXPECT_EQ(st.commit(c), 0);
}

}  // namespace
