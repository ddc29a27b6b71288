// Pure parts of the object server: chunk sizes, chunk counts, the
// sequence-number cache and the usage-record arithmetic.
#include <cstring>

#include <gtest/gtest.h>

#include "os_format.h"
#include "os_service.h"
#include "sn_cache.h"

namespace {

TEST(OsChunks, ChunkBitsAndCounts) {
    const struct {
        uint64_t size;
        int k;
    } bits[] = {{0, 0},           {1, 12},          {4032, 12},       {4033, 13},         {131008, 17},
                {131009, 18},     {67108800, 18},   {67108801, 19},   {134217665, 20},    {1073741760, 22},
                {1073741761, 23}, {~uint64_t(0), 23}};
    for (auto& b : bits) EXPECT_EQ(os_chunk_bits(b.size), b.k) << b.size;
    EXPECT_EQ(nchunks(4032, 12), 1u);
    EXPECT_EQ(nchunks(4033, 12), 2u);
    EXPECT_EQ(nchunks(262080, 18), 1u);
    EXPECT_EQ(nchunks(262081, 18), 2u);
    EXPECT_EQ(nchunks(0, 0), 0u);
    EXPECT_EQ(os_nextents(0, 0), 1u);
    EXPECT_EQ(os_nextents(15 * 262080, 18), 1u);
    EXPECT_EQ(os_nextents(15 * 262080 + 1, 18), 2u);
    EXPECT_EQ(os_chunk_extent(14), 0u);
    EXPECT_EQ(os_chunk_extent(15), 1u);
    EXPECT_EQ(os_chunk_extent(31), 2u);
    // Every range a message can carry within an object touches at most two
    // chunks once the object is above 128 KiB.
    const uint64_t most = 0x21000 - 672;
    for (uint64_t size : {131009ull, 67108801ull, 1ull << 40})
        EXPECT_GT(os_chunk_data(os_chunk_bits(size)), most) << size;
}

TEST(OsSnCache, SlotsShareTheHighestNumber) {
    qox_stor_sn_cache c{};
    qox_stor_sn_cache_init(&c, 65536);
    uint8_t a[64] = {}, b[64] = {}, other[64] = {};
    qox_put_le64(a + 56, 5);
    qox_put_le64(b + 56, 5 + 3 * 65536ull);
    qox_put_le64(other + 56, 6);
    qox_stor_sn_cache_update(&c, a, 40);
    qox_stor_sn_cache_update(&c, b, 30);
    EXPECT_EQ(qox_stor_sn_cache_lookup(&c, b), 40u);
    EXPECT_EQ(qox_stor_sn_cache_lookup(&c, other), 0u);
    qox_stor_sn_cache_fini(&c);
    EXPECT_EQ(c.n, 0u);
    EXPECT_DEATH(qox_stor_sn_cache_init(&c, 1000), "");
}

void rec(uint8_t r[32], uint64_t ts, uint64_t curr, uint64_t hmax, uint64_t hint) {
    qox_put_le64(r, ts);
    qox_put_le64(r + 8, curr);
    qox_put_le64(r + 16, hmax);
    qox_put_le64(r + 24, hint);
}

TEST(OsUsage, HourlyMaximaAndForwarding) {
    uint8_t r[32] = {};
    rec(r, 100, 0, 0, 0);
    os_stat_apply(r, 100, 10);
    os_stat_apply(r, 100, 20);
    os_stat_apply(r, 100, -25);
    uint8_t want[32];
    rec(want, 100, 5, 30, 30);
    EXPECT_EQ(memcmp(r, want, 32), 0);
    // Two hours later: one hour at the old size, then the new hour's maximum.
    os_stat_apply(r, 102, 7);
    rec(want, 102, 12, 12, 30 + 5 + 12);
    EXPECT_EQ(memcmp(r, want, 32), 0);
    uint8_t f[32];
    memcpy(f, r, 32);
    os_stat_forward(f, 105);
    rec(want, 102, 12, 12, 47 + 3 * 12);
    EXPECT_EQ(memcmp(f, want, 32), 0);
    memcpy(f, r, 32);
    os_stat_forward(f, 101);
    EXPECT_EQ(memcmp(f, r, 32), 0);
}

}  // namespace
