/*
 * Checks the platform's utility functions against fixed vectors and against properties a correct
 * version must have: checksum and digest, the two-generation bit set and its hash positions, and
 * the random generator. The checksum and digest tests run their vectors in one call and again in
 * pieces, so the incremental path has to agree with the one-shot path. The bit set test also
 * drives the allocator's failure switch and compares block totals around it, and it turns the
 * switch off before it ends.
 */
#include "qox/util.h"

#include "qox/mem.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The high four bits come first, so the byte 0xd4 gives "d4", the order in which the expected
// digests are written.
std::string hex(const uint8_t* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

TEST(Crc32, KnownVectorsAndContinuation) {
    // The 32 zero bytes are built by count, since a string made from a plain literal would end at
    // its first zero byte.
    struct {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"a", 0xe8b7be43u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
        {std::string(32, '\0'), 0x190a55adu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qox_crc32(0, c.data.data(), c.data.size()), c.crc) << c.data;
        // Split anywhere, the continued checksum is the same.
        for (size_t cut = 0; cut <= c.data.size(); cut++) {
            // With cut 3 of "123456789", the first call covers "123" from 0 and its result is the
            // start value for "456789". Cut 0 and a cut at the full size make one of the two calls
            // empty.
            uint32_t part = qox_crc32(0, c.data.data(), cut);
            EXPECT_EQ(qox_crc32(part, c.data.data() + cut, c.data.size() - cut), c.crc) << c.data << " at " << cut;
        }
    }
    // An empty update keeps the value, also with no buffer.
    EXPECT_EQ(qox_crc32(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Md5, Rfc1321SuiteOneShotAndIncremental) {
    struct {
        std::string data;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        uint8_t d[16];
        qox_md5(c.data.data(), c.data.size(), d);
        EXPECT_EQ(hex(d, 16), c.digest) << c.data;

        // Fed in uneven pieces (including empty ones) through the context.
        QOX_MD5_CTX ctx;
        MD5Init(&ctx);
        size_t off = 0, step = 0;
        while (off < c.data.size()) {
            // The piece sizes run 0, 1, 2, 3, 4, 0 and so on, so "abc" goes in as 0, 1 and 2
            // bytes. The 80-byte vector also crosses MD5's 64-byte block in the middle of the
            // feeding. The empty message skips the loop and goes straight from MD5Init to
            // MD5Final.
            size_t n = std::min(step % 5, c.data.size() - off);
            MD5Update(&ctx, c.data.data() + off, n);
            off += n;
            step++;
        }
        MD5Final(d, &ctx);
        EXPECT_EQ(hex(d, 16), c.digest) << c.data;
        // MD5Final has to leave no digest object behind in the context, because callers such as
        // this one free nothing afterwards.
        EXPECT_EQ(ctx.evp, nullptr);
    }
}

TEST(BitHash, MarksFadeAfterTwoCleanups) {
    qox_bhash_ageing h;
    // Order 10 means 2^10 = 1024 positions, so 1023 is the last one and 1024 + 7 further down
    // wraps to 7.
    ASSERT_EQ(qox_bhash_ageing_init(&h, 10), 0);
    qox_bhash_ageing_set(&h, 5);
    qox_bhash_ageing_set(&h, 1023);
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 5));
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 1023));
    EXPECT_FALSE(qox_bhash_ageing_test(&h, 6));

    // A mark outlives one cleanup and is gone after the second unless it is set again in between.
    // Position 5 is set once and is lost at the second cleanup; 1023 is set again after the first
    // and so lasts until the third.
    qox_bhash_ageing_cleanup(&h);
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 5));     // still in the older generation
    qox_bhash_ageing_set(&h, 1023);                // refreshed
    qox_bhash_ageing_cleanup(&h);
    EXPECT_FALSE(qox_bhash_ageing_test(&h, 5));
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 1023));
    qox_bhash_ageing_cleanup(&h);
    EXPECT_FALSE(qox_bhash_ageing_test(&h, 1023));

    // Positions past the set wrap instead of writing outside it.
    qox_bhash_ageing_set(&h, 1024 + 7);
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 7));
    qox_bhash_ageing_fini(&h);

    // Orders below one word and an unusable order.
    ASSERT_EQ(qox_bhash_ageing_init(&h, 0), 0);
    qox_bhash_ageing_set(&h, 0);
    EXPECT_TRUE(qox_bhash_ageing_test(&h, 0));
    qox_bhash_ageing_fini(&h);
    // The set was released just above, so a refused init leaves nothing to free here.
    EXPECT_EQ(qox_bhash_ageing_init(&h, 33), -EINVAL);

    // The second generation failing to allocate releases the first.
    int64_t bytes0, blocks0, bytes1, blocks1;
    qox_malloc_totals(&bytes0, &blocks0);
    // Armed after the totals are read, so that the failing allocation is the second one made by
    // the init below.
    qox_malloc_fail_after(2);
    EXPECT_EQ(qox_bhash_ageing_init(&h, 12), -ENOMEM);
    // Zero turns the failure off again; left armed, it could hit a later allocation.
    qox_malloc_fail_after(0);
    qox_malloc_totals(&bytes1, &blocks1);
    EXPECT_EQ(blocks1, blocks0);
    EXPECT_EQ(h.cur, nullptr);
    EXPECT_EQ(h.old, nullptr);
}

TEST(BitHash, BitIndexInRangeAndSeedDependent) {
    uint8_t item[16];
    int differ = 0;
    for (int i = 0; i < 1000; i++) {
        // For i below 8 the second term is zero and the 16 bytes are equal; from 8 on they differ
        // within an item.
        for (int b = 0; b < 16; b++) item[b] = static_cast<uint8_t>(i * 31 + b * (i >> 3));
        for (uint32_t order : {1u, 7u, 20u, 31u}) {
            // Order 31 is the largest that can be tested this way, as shifting a 32-bit one by 32
            // is undefined.
            ASSERT_LT(qox_bhash_bit_idx(item, sizeof(item), 0x61c88646u, order), 1u << order);
        }
        if (qox_bhash_bit_idx(item, sizeof(item), 0x61c88646u, 20) != qox_bhash_bit_idx(item, sizeof(item), 0x9e3779b9u, 20))
            differ++;
        // Deterministic.
        EXPECT_EQ(qox_bhash_bit_idx(item, sizeof(item), 1, 20), qox_bhash_bit_idx(item, sizeof(item), 1, 20));
    }
    // Two seeds agree by chance about once in 2^20 items, so nearly all 1000 items should differ;
    // 990 leaves room for a few coincidences.
    EXPECT_GT(differ, 990);
    EXPECT_EQ(qox_bhash_bit_idx(item, sizeof(item), 1, 0), 0u);

    // Spread: 4096 distinct inputs over 256 positions fill most of them, and
    // a one-bit change of the input moves the position.
    std::set<uint32_t> seen;
    int moved = 0;
    for (uint32_t i = 0; i < 4096; i++) {
        uint32_t a = qox_bhash_bit_idx(&i, sizeof(i), 7, 8);
        // 0x800 is bit 11, inside the 12-bit range of i. About one in 256 pairs lands on the same
        // position by chance, 16 of 4096, so some 4080 moves are expected and 4000 is a loose
        // bound.
        uint32_t j = i ^ 0x800;
        moved += a != qox_bhash_bit_idx(&j, sizeof(j), 7, 8);
        seen.insert(a);
    }
    EXPECT_GT(seen.size(), 250u);
    EXPECT_GT(moved, 4000);
}

TEST(Random, SeededSequencesRepeatAndThreadsDiffer) {
    qox_srandom(42);
    std::vector<uint64_t> a;
    for (int i = 0; i < 16; i++) a.push_back(qox_random());
    qox_srandom(42);
    for (int i = 0; i < 16; i++) EXPECT_EQ(qox_random(), a[i]);
    qox_srandom(43);
    EXPECT_NE(qox_random(), a[0]);

    // Two other threads draw from streams of their own.
    std::vector<uint64_t> t1, t2;
    std::thread th1([&] { for (int i = 0; i < 16; i++) t1.push_back(qox_random()); });
    std::thread th2([&] { for (int i = 0; i < 16; i++) t2.push_back(qox_random()); });
    // The vectors are read after both joins, and each thread fills its own, so no lock is needed.
    th1.join();
    th2.join();
    EXPECT_NE(t1, t2);

    // Seeding from the system gives a different sequence each time, and every
    // bit of the output varies.
    qox_srandomdev();
    uint64_t first = qox_random();
    qox_srandomdev();
    EXPECT_NE(qox_random(), first);
    // A bit stuck at 0 would stay 0 in the OR, and a bit stuck at 1 would stay 1 in the AND; 256
    // draws make a chance failure practically impossible.
    uint64_t ored = 0, anded = ~uint64_t(0);
    for (int i = 0; i < 256; i++) {
        uint64_t v = qox_random();
        ored |= v;
        anded &= v;
    }
    EXPECT_EQ(ored, ~uint64_t(0));
    EXPECT_EQ(anded, 0u);
}

}  // namespace
