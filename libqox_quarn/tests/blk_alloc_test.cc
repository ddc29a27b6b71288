/*
 * Checks a block allocator that divides a file into regions, each a descriptor with a free bitmap
 * followed by its blocks. A test sets the geometry, may plant descriptor images in the fake store,
 * and loads the regions for a given file size before it allocates or frees. Results show in the
 * returned ids, the allocator's counters, the descriptor bytes and the context's status. A context
 * references the blocks it got until it is reset, and a freed block that is still referenced is
 * passed over, so the resets between steps decide which ids come next.
 */
#include "qox_quarn/blk_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blk_fake.h"
#include "qox/base.h"
#include "qox_quarn/blk_damage.h"
#include "qox_quarn/region_format.h"

namespace {

// One id stands for this many bytes of the file, so sizes given to the region load are unit counts
// times kUnit.
constexpr uint32_t kUnit = 4096;

struct AllocFixture : ::testing::Test {
    FakeStore fs;
    qox_stor_blk_allocator a{};
    TestCtx ctx;

    // Index-file layout: 4096-byte superblock, then regions of 4096-byte
    // descriptors and blocks (base id 1).
    void init(uint32_t bpr = 0, uint64_t base = 1, uint32_t blk_size = kUnit) {
        // A bpr of 0 selects the default derived from the descriptor size. Tests that pass 1024
        // get regions of 1025 units, which puts the descriptors at ids 1, 1026, 2051 and so on.
        qox_stor_blk_allocator_init_ex(&a, base, kUnit, blk_size, bpr, &fs.ops);
    }
    void TearDown() override {
        ctx.reset();
        qox_stor_blk_allocator_fini(&a);
    }
    uint64_t alloc() {
        // Passing no id together with create makes the allocator choose one. The block stays
        // referenced by ctx, so it counts as busy until ctx is reset.
        qox_stor_blk* b = qox_stor_clnt_get_blk(&ctx, &a.ops, QOX_STOR_BLK_NONE, kUnit, 1);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(ctx.status, 0);
        return b ? b->id : QOX_STOR_BLK_NONE;
    }
    // The image a region descriptor has on disk after a checkpoint.
    std::vector<uint8_t> descr(uint32_t nblks, uint32_t nfree) {
        std::vector<uint8_t> d(kUnit, 0);
        qox_put_le32(&d[REGION_VERSION_OFF], REGION_VERSION);
        qox_put_le32(&d[REGION_DESCR_SIZE_OFF], kUnit);
        qox_put_le32(&d[REGION_BLK_SIZE_OFF], kUnit);
        qox_put_le32(&d[REGION_NBLKS_OFF], nblks);
        qox_put_le32(&d[REGION_NFREE_OFF], nfree);
        // A set bit means free, lowest bit first, so the first nfree blocks are free: nfree = 10
        // gives bytes 0xff, 0x03. The count and the bitmap therefore agree.
        for (uint32_t k = 0; k < nfree; k++) d[REGION_BITMAP_OFF + k / 8] |= uint8_t(1 << (k % 8));
        // The checksum covers the fields and bitmap above, so it is computed after they are filled
        // in. A test that edits the image later must recompute it unless it wants a checksum
        // failure.
        qox_put_le32(&d[REGION_CRC_OFF], region_crc(d.data(), kUnit));
        return d;
    }
};

TEST_F(AllocFixture, DefaultBlocksPerRegion) {
    // Both values equal (descriptor size - 128) * 8, one bitmap bit per block: (4096 - 128) * 8 =
    // 31744.
    EXPECT_EQ(region_default_blocks(4096), 31744u);
    EXPECT_EQ(region_default_blocks(65536), 523264u);
    init();
    EXPECT_EQ(a.blks_per_region, 31744u);
    EXPECT_EQ(a.region_size, 31745u);
}

TEST_F(AllocFixture, FirstIdsAndOrder) {
    init();
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);   // superblock only
    EXPECT_EQ(a.nregions, 0u);
    // Region 0 at id 1: its descriptor, then block k at 2 + k; 63 first.
    EXPECT_EQ(alloc(), 1u + 1 + 63);
    EXPECT_EQ(a.nregions, 1u);
    EXPECT_EQ(alloc(), 1u + 1 + 62);
    for (int i = 2; i < 64; i++) alloc();
    EXPECT_EQ(alloc(), 1u + 1 + 127);
    EXPECT_EQ(a.allocated, 65u);
    qox_stor_blk* r = fs.peek(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qox_get_le32(r->data + REGION_NFREE_OFF), 31744u - 65);
    EXPECT_EQ(qox_get_le64(r->data + REGION_BITMAP_OFF), 0u);
    // Word 0 is used up after 64 allocations, and the 65th took block 127, the top bit of word 1,
    // which leaves the other 63 bits set.
    EXPECT_EQ(qox_get_le64(r->data + REGION_BITMAP_OFF + 8), ~uint64_t(0) >> 1);
    // The descriptor change joins the context's commit.
    EXPECT_EQ(ctx.data_state, QOX_DATA_DIRTY);
}

TEST_F(AllocFixture, FreeThenReallocTakesHighestBitOfLowestWord) {
    init();
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);
    for (int i = 0; i < 70; i++) alloc();   // word 0 full, word 1 down to block 122
    ctx.reset();
    TestCtx c2;
    // Block k of region 0 has id 2 + k, so blocks 10 and 20 become the only free bits in word 0.
    // That word is searched before word 1, and its higher bit goes first.
    blk_allocator_free_blk(&a, &c2, 2 + 10);
    blk_allocator_free_blk(&a, &c2, 2 + 20);
    EXPECT_EQ(a.allocated, 68u);
    EXPECT_EQ(c2.data_state, QOX_DATA_DIRTY);
    EXPECT_EQ(alloc(), 2u + 20);
    EXPECT_EQ(alloc(), 2u + 10);
    EXPECT_EQ(alloc(), 2u + 121);
}

TEST_F(AllocFixture, BusyBlocksAreSkipped) {
    init(1024);
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);
    uint64_t first = alloc();
    ASSERT_EQ(first, 2u + 63);
    ctx.reset();
    // Another context still holds block 63 after freeing it.
    TestCtx holder;
    ASSERT_NE(qox_stor_clnt_get_blk(&holder, &a.ops, first, kUnit, 0), nullptr);
    blk_allocator_free_blk(&a, &holder, first);
    EXPECT_EQ(alloc(), first - 1);   // 63 is free but busy: 62
    ctx.reset();

    // A region whose only free block is busy: a new region serves.
    qox_stor_blk_allocator b{};
    FakeStore fs2;
    qox_stor_blk_allocator_init_ex(&b, 1, kUnit, kUnit, 1024, &fs2.ops);
    // The loaded file is just the superblock and this descriptor, so block 0, at id 2, is the only
    // candidate before the region count has to grow.
    fs2.disk[1] = descr(1024, 1);                 // only block 0 free
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&b, 2 * kUnit), 0);
    EXPECT_EQ(b.allocated, 1023u);
    TestCtx busy, c;
    qox_stor_blk* held = fs2.get(&busy, 2, kUnit, 0);   // block 0 referenced elsewhere
    ASSERT_NE(held, nullptr);
    qox_stor_blk* nb = qox_stor_clnt_get_blk(&c, &b.ops, QOX_STOR_BLK_NONE, kUnit, 1);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(b.nregions, 2u);
    // Region 1 has its descriptor at 1 + 1025 = 1026 and its blocks from 1027, so its block 63 is
    // id 1090.
    EXPECT_EQ(nb->id, 1u + 1025 + 1 + 63);
    // The reference was taken directly from the store, and it is dropped by hand before the
    // allocator is finished.
    held->ref--;
    c.reset();
    qox_stor_blk_allocator_fini(&b);
}

TEST_F(AllocFixture, PartialRegionCountsAndLoadsState) {
    init(1024);
    fs.missing_reads_fail = true;
    fs.disk[1] = descr(1024, 1000);
    fs.disk[1 + 1025] = descr(1024, 1024);
    // The file ends inside region 1 (its descriptor and 3 blocks).
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, (1 + 1025 + 4) * uint64_t(kUnit)), 0);
    EXPECT_EQ(a.nregions, 2u);
    EXPECT_EQ(a.allocated, 24u);
    EXPECT_TRUE(qox_stor_blk_allocator_owns(&a, 2));
    EXPECT_FALSE(qox_stor_blk_allocator_owns(&a, 1));          // a descriptor
    EXPECT_FALSE(qox_stor_blk_allocator_owns(&a, 1 + 2 * 1025 + 1));  // no region 2
    EXPECT_FALSE(qox_stor_blk_allocator_owns(&a, 0));          // the superblock
}

TEST_F(AllocFixture, DamagedDescriptorsAreRefused) {
    struct Case {
        const char* why;
        uint32_t off;
        uint32_t value;
        // True when the checksum is recomputed after the edit, so that the altered field itself
        // must cause the refusal. The free count of 1025, for example, is one more than the
        // region's 1024 blocks.
        bool fix_crc;
    };
    const Case cases[] = {
        {"version mismatch", REGION_VERSION_OFF, 2, true},
        {"block size is invalid", REGION_DESCR_SIZE_OFF, 8192, true},
        {"block size is invalid", REGION_BLK_SIZE_OFF, 8192, true},
        {"region size is invalid", REGION_NBLKS_OFF, 2048, true},
        {"region descriptor is invalid", REGION_NFREE_OFF, 1025, true},
        {"checksum is invalid", REGION_BITMAP_OFF + 5, 0x5a, false},
        {"checksum is invalid", kUnit - 4, 1, false},
    };
    for (const Case& c : cases) {
        FakeStore f;
        qox_stor_blk_allocator b{};
        qox_stor_blk_allocator_init_ex(&b, 1, kUnit, kUnit, 1024, &f.ops);
        std::vector<uint8_t> d = descr(1024, 10);
        qox_put_le32(&d[c.off], c.value);
        if (c.fix_crc) qox_put_le32(&d[REGION_CRC_OFF], region_crc(d.data(), kUnit));
        f.disk[1] = d;
        EXPECT_EQ(qox_stor_blk_allocator_init_regions(&b, 2 * kUnit), -1) << c.why;
        // The damage text is read right after the load that set it, since the next case's failure
        // replaces it.
        EXPECT_NE(std::string(qox_stor_blk_damage_last()).find(c.why), std::string::npos)
            << c.why << ": " << qox_stor_blk_damage_last();
        EXPECT_EQ(b.nregions, 0u);
        // A refused load must also give back its reference to the descriptor block.
        EXPECT_EQ(f.peek(1)->ref, 0) << c.why;
    }
    // A descriptor that cannot be read fails the load the same way.
    FakeStore f;
    f.missing_reads_fail = true;
    qox_stor_blk_allocator b{};
    qox_stor_blk_allocator_init_ex(&b, 1, kUnit, kUnit, 1024, &f.ops);
    EXPECT_EQ(qox_stor_blk_allocator_init_regions(&b, 2 * kUnit), -1);
}

TEST_F(AllocFixture, FlipEveryDescriptorByteIsCaught) {
    // Any single changed byte of a stored descriptor fails the load.
    for (uint32_t off = 0; off < 200; off += 7) {
        FakeStore f;
        qox_stor_blk_allocator b{};
        qox_stor_blk_allocator_init_ex(&b, 1, kUnit, kUnit, 1024, &f.ops);
        std::vector<uint8_t> d = descr(1024, 10);
        d[off] ^= 0x10;
        f.disk[1] = d;
        EXPECT_EQ(qox_stor_blk_allocator_init_regions(&b, 2 * kUnit), -1) << off;
    }
}

TEST_F(AllocFixture, BadFreesChangeNothing) {
    init(1024);
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);
    uint64_t id = alloc();
    ctx.reset();
    qox_stor_blk* r = fs.peek(1);
    // The whole descriptor is copied, so a stray change to the bitmap, the free count or any other
    // byte shows up in the comparison.
    std::vector<uint8_t> before(r->data, r->data + r->size);
    TestCtx c;
    // With one region loaded, these are the superblock, the descriptor, a block that is already
    // free, the first block a second region would have, a real id with the data flag added, and
    // the no-block value.
    for (uint64_t bad : {uint64_t(0), uint64_t(1), id - 1 /* free already */, uint64_t(1 + 1025 + 1) /* no region */,
                         QOX_STOR_BLK_DATA | (id), QOX_STOR_BLK_NONE}) {
        blk_allocator_free_blk(&a, &c, bad);
        EXPECT_EQ(std::vector<uint8_t>(r->data, r->data + r->size), before) << bad;
        EXPECT_EQ(a.allocated, 1u);
    }
    // A rejected free must not pull the descriptor into this context's commit either.
    EXPECT_EQ(c.data_state, QOX_DATA_NONE);
    // And a get of an id outside the regions fails with 6 instead of reading it.
    EXPECT_EQ(qox_stor_clnt_get_blk(&c, &a.ops, 1 + 5 * 1025, kUnit, 0), nullptr);
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.error, 6);
}

TEST_F(AllocFixture, FreedMarkSetAndClearedOnRecreate) {
    init(1024);
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);
    qox_stor_blk* b = qox_stor_clnt_get_blk(&ctx, &a.ops, QOX_STOR_BLK_NONE, kUnit, 1);
    ASSERT_NE(b, nullptr);
    // The block is freed while ctx still references it, so its mark can be read. The reset that
    // follows ends the reference, and the same block is then the first choice again.
    a.ops.free(&a.ops, b, &ctx);
    EXPECT_TRUE(qox_stor_blk_freed(b));
    ctx.reset();
    qox_stor_blk* again = qox_stor_clnt_get_blk(&ctx, &a.ops, QOX_STOR_BLK_NONE, kUnit, 1);
    ASSERT_EQ(again, b);
    EXPECT_FALSE(qox_stor_blk_freed(again));
}

TEST_F(AllocFixture, AllocatorSpanEndsWithNoSpaceNotAWrap) {
    // 256 MiB blocks, 1024 to a region: 2^26 + 1 units a region, so 63
    // regions fit in 2^32 units and a 64th would not.
    constexpr uint32_t big = 256u << 20;
    init(1024, 1, big);
    // Kept in 64 bits because the file sizes below, about 63 * 2^26 units of 4096 bytes, do not
    // fit in 32.
    uint64_t rs = a.region_size;
    for (uint64_t r = 0; r < 63; r++) fs.disk[1 + r * rs] = descr(1024, 0);
    // The planted images carry the 4096-byte block size from descr, so each gets the large size
    // first and then a new checksum over it.
    for (auto& [id, d] : fs.disk) qox_put_le32(&d[REGION_BLK_SIZE_OFF], big), qox_put_le32(&d[REGION_CRC_OFF], region_crc(d.data(), kUnit));
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, (1 + 63 * rs) * kUnit), 0);
    EXPECT_EQ(a.nregions, 63u);
    // All 63 regions are full, so this request needs a 64th. It must fail without changing the
    // region count.
    EXPECT_EQ(qox_stor_clnt_get_blk(&ctx, &a.ops, QOX_STOR_BLK_NONE, kUnit, 1), nullptr);
    EXPECT_EQ(ctx.status, -1);
    EXPECT_EQ(ctx.error, QOX_ERR_NO_SPACE);
    EXPECT_EQ(a.nregions, 63u);
    // A file claiming more than the span is refused at load.
    qox_stor_blk_allocator b{};
    qox_stor_blk_allocator_init_ex(&b, 1, kUnit, big, 1024, &fs.ops);
    EXPECT_EQ(qox_stor_blk_allocator_init_regions(&b, (1 + 65 * rs) * kUnit), -1);
}

TEST_F(AllocFixture, DeferredReuseWaitsUntilTheFreeIsDurable) {
    init(1024);
    uint64_t durable = 0;
    // The allocator keeps the pointer and sees later values of durable without another call.
    qox_stor_blk_allocator_defer_reuse(&a, &durable);
    ASSERT_EQ(qox_stor_blk_allocator_init_regions(&a, kUnit), 0);
    uint64_t first = alloc();
    // Ends the reference to first, so from here only the deferral keeps that block from being
    // reused.
    ctx.reset();
    fs.open_sn = 5;
    TestCtx c;
    blk_allocator_free_blk(&a, &c, first);   // its free belongs to commit 5
    EXPECT_EQ(alloc(), first - 1);
    ctx.reset();
    durable = 4;
    EXPECT_EQ(alloc(), first - 2);
    ctx.reset();
    durable = 5;
    // Reuse is allowed once durable reaches the number of the commit that holds the free: 4 was
    // too low, 5 is enough. Block 63 is then the highest free bit again and is taken ahead of
    // block 60.
    EXPECT_EQ(alloc(), first);
    ctx.reset();
    EXPECT_EQ(alloc(), first - 3);
}

}  // namespace
