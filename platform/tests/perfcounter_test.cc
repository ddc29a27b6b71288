/*
 * Checks that counter records written by the put functions come back intact through
 * qox_perfcounter_pull, and that writer and reader refuse bad input without side effects. A record
 * is an 8-byte little-endian header (16-bit kind, 16-bit total length, 32-bit key) and a payload
 * padded to a multiple of 8. Both sides share one cursor protocol: a position and a count of bytes
 * left, which move together on success and stay put on failure. The accumulators behind the rate,
 * stat and software-stat records are also tested directly: samples go in first, then a roll,
 * update or resetting put closes the period.
 */
#include "qox/perfcounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a raw record for the malformed-input cases.
std::vector<uint8_t> raw_record(uint16_t kind, uint16_t len, size_t actual_bytes) {
    std::vector<uint8_t> b(actual_bytes, 0);
    // Below 8 bytes there is no room for a header, so the buffer stays all zero; the
    // truncated-header case asks for 7 bytes and relies on this. The len argument goes into the
    // header as given and need not match actual_bytes, which is how the cases build lying lengths.
    if (actual_bytes >= 8) {
        qox_put_le16(&b[0], kind);
        qox_put_le16(&b[2], len);
        qox_put_le32(&b[4], 77);
    }
    return b;
}

TEST(PerfCounter, EveryKindRoundTrips) {
    uint8_t buf[512];
    // The non-zero fill makes the later padding check meaningful: a padding byte that reads 0 must
    // have been written by the put, not left over from the buffer.
    std::memset(buf, 0xee, sizeof(buf));
    uint8_t* w = buf;
    size_t room = sizeof(buf);

    qox_perfcounter_rate rate{};
    rate.total = 1000;
    qox_perfcounter_up_rate(&rate);
    // Two samples, a roll and one more sample give the finished and the running period different
    // values. The roll turns 5 and 9 into count 2, average 7, maximum 9; the 3 added afterwards
    // belongs to the new period only.
    qox_perfcounter_stat st{};
    qox_perfcounter_stat_add(&st, 5);
    qox_perfcounter_stat_add(&st, 9);
    qox_perfcounter_stat_roll(&st);
    qox_perfcounter_stat_add(&st, 3);

    ASSERT_EQ(qox_perfcounter_put_u64(&w, &room, 1, 0x0102030405060708ull), 0);
    ASSERT_EQ(qox_perfcounter_put_str(&w, &room, 2, "hello"), 0);
    ASSERT_EQ(qox_perfcounter_put_str(&w, &room, 3, ""), 0);
    ASSERT_EQ(qox_perfcounter_put_str(&w, &room, 4, "123456"), 0);   // 2 + 6 fills 8 exactly
    ASSERT_EQ(qox_perfcounter_put_dist(&w, &room, 5, 1, 9, 4, 3), 0);
    ASSERT_EQ(qox_perfcounter_put_rate(&w, &room, 6, &rate), 0);
    ASSERT_EQ(qox_perfcounter_stat_put(&w, &room, 7, &st), 0);
    size_t used = static_cast<size_t>(w - buf);
    // The sizes are header plus payload, rounded up to 8. For "hello" that is 8 + 2 + 5 = 15, so
    // 16; the empty string needs 10 and also takes 16; dist carries four 32-bit values, rate five
    // 64-bit ones and stat six. The sum is 192.
    EXPECT_EQ(used, 16u + 16 + 16 + 16 + 24 + 48 + 56);
    EXPECT_EQ(room, sizeof(buf) - used);

    // Reading uses a second cursor limited to the bytes written, so the final pull meets the end
    // of the data and not the 0xee fill behind it.
    const uint8_t* r = buf;
    size_t left = used;
    const uint8_t* rec;

    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_U64), nullptr);
    EXPECT_EQ(qox_perfcounter_key(rec), 1u);
    EXPECT_EQ(qox_perfcounter_u64(rec), 0x0102030405060708ull);
    // Exact bytes of the first record: kind, length, key, value.
    const uint8_t expect_u64[16] = {8, 0, 16, 0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(rec, expect_u64, 16), 0);

    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_STR), nullptr);
    EXPECT_EQ(qox_get_le16(rec + 2), 16);
    EXPECT_EQ(qox_get_le16(rec + 8), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 10), 5), "hello");
    // The text starts at offset 10 and its 5 bytes end at 14, so byte 15 is the one byte of
    // padding.
    EXPECT_EQ(rec[15], 0);   // padding is zeroed
    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_STR), nullptr);
    EXPECT_EQ(qox_get_le16(rec + 8), 0);
    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_STR), nullptr);
    EXPECT_EQ(qox_get_le16(rec + 2), 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 10), 6), "123456");

    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_DIST), nullptr);
    EXPECT_EQ(qox_perfcounter_key(rec), 5u);
    EXPECT_EQ(qox_get_le32(rec + 8), 1u);
    EXPECT_EQ(qox_get_le32(rec + 12), 9u);
    EXPECT_EQ(qox_get_le32(rec + 16), 4u);
    EXPECT_EQ(qox_get_le32(rec + 20), 3u);

    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_RATE), nullptr);
    EXPECT_EQ(qox_get_le64(rec + 8), 1000u);
    // The first update starts from a zeroed rate, so the whole total of 1000 counts as the
    // increase of the last step and appears a second time here.
    EXPECT_EQ(qox_get_le64(rec + 16), 1000u);
    EXPECT_EQ(qox_get_le64(rec + 24), rate.av1);
    EXPECT_EQ(qox_get_le64(rec + 32), rate.av5);
    EXPECT_EQ(qox_get_le64(rec + 40), rate.av15);

    ASSERT_NE(rec = qox_perfcounter_pull(&r, &left, QOX_PERF_STAT), nullptr);
    // Running sum, count and maximum come first (3, 1, 3), then count, average and maximum of the
    // rolled period (2, 7, 9).
    const uint64_t expect_stat[6] = {3, 1, 3, 2, 7, 9};
    for (int i = 0; i < 6; i++) EXPECT_EQ(qox_get_le64(rec + 8 + 8 * i), expect_stat[i]) << i;

    EXPECT_EQ(left, 0u);
    EXPECT_EQ(qox_perfcounter_pull(&r, &left, QOX_PERF_U64), nullptr);   // end of the data
}

TEST(PerfCounter, PullRefusesMalformedRecordsWithoutMoving) {
    struct {
        const char* what;
        // The kind passed to the pull, which may differ from the one in the bytes. The "unknown
        // kind asked" case uses 9 in both places, so a mere match of the two is not enough for the
        // record to be accepted.
        uint32_t want_kind;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong kind", QOX_PERF_RATE, raw_record(QOX_PERF_U64, 16, 16)},
        {"unknown kind asked", 9, raw_record(9, 16, 16)},
        {"truncated header", QOX_PERF_U64, raw_record(QOX_PERF_U64, 16, 7)},
        {"truncated record", QOX_PERF_U64, raw_record(QOX_PERF_U64, 16, 15)},
        {"length zero", QOX_PERF_U64, raw_record(QOX_PERF_U64, 0, 16)},
        {"length short for u64", QOX_PERF_U64, raw_record(QOX_PERF_U64, 8, 16)},
        {"length short for rate", QOX_PERF_RATE, raw_record(QOX_PERF_RATE, 40, 48)},
        {"length short for stat", QOX_PERF_STAT, raw_record(QOX_PERF_STAT, 48, 56)},
        {"length short for dist", QOX_PERF_DIST, raw_record(QOX_PERF_DIST, 16, 24)},
        {"length beyond data", QOX_PERF_STAT, raw_record(QOX_PERF_STAT, 56, 48)},
        {"length not multiple of 8", QOX_PERF_U64, raw_record(QOX_PERF_U64, 17, 24)},
        {"string length zero", QOX_PERF_STR, raw_record(QOX_PERF_STR, 0, 16)},
        {"string header only", QOX_PERF_STR, raw_record(QOX_PERF_STR, 8, 16)},
    };
    for (auto& c : cases) {
        // The cursor is compared with its starting values after the refusal, because a caller must
        // be able to try another kind at the same position.
        const uint8_t* pos = c.bytes.data();
        size_t left = c.bytes.size();
        EXPECT_EQ(qox_perfcounter_pull(&pos, &left, c.want_kind), nullptr) << c.what;
        EXPECT_EQ(pos, c.bytes.data()) << c.what;
        EXPECT_EQ(left, c.bytes.size()) << c.what;
    }

    // A string whose text length runs past its record (or leaves a whole
    // spare word) is refused.
    for (uint16_t text_len : {7, 200, 0}) {
        // The buffer holds 24 bytes while the header says 16, so the record itself fits and only
        // the text length is wrong. A 16-byte record has room for 16 - 8 - 2 = 6 bytes of text,
        // which makes 7 the smallest length that runs over.
        auto b = raw_record(QOX_PERF_STR, 16, 24);
        qox_put_le16(&b[8], text_len);
        // An empty text needs 10 bytes, padded to 16. Raising the record length to 24 leaves a
        // whole unused word, so the lengths disagree in the other direction.
        if (text_len == 0) qox_put_le16(&b[2], 24);
        const uint8_t* pos = b.data();
        size_t left = b.size();
        EXPECT_EQ(qox_perfcounter_pull(&pos, &left, QOX_PERF_STR), nullptr) << text_len;
        EXPECT_EQ(left, b.size());
    }
}

TEST(PerfCounter, PullSurvivesRandomBytes) {
    // Every pulled record must lie inside the buffer; ASan catches over-reads
    // because each round gets an exactly sized heap buffer.
    std::mt19937 rng(7);
    const uint32_t kinds[] = {QOX_PERF_U64, QOX_PERF_STR, QOX_PERF_DIST, QOX_PERF_RATE, QOX_PERF_STAT};
    for (int round = 0; round < 20000; round++) {
        // Sizes run from 0 to 95, so empty buffers and ones shorter than a header come up as well.
        size_t n = rng() % 96;
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // Make plausible headers common enough to reach the deeper checks.
        if (n >= 4 && rng() % 2) {
            qox_put_le16(&data[0], static_cast<uint16_t>(kinds[rng() % 5]));
            // Lengths are multiples of 8 from 0 to 72, which covers too short, fitting and longer
            // than the data.
            qox_put_le16(&data[2], static_cast<uint16_t>((rng() % 10) * 8));
        }
        const uint8_t* pos = data.data();
        size_t left = n;
        for (int step = 0; step < 8; step++) {
            const uint8_t* before = pos;
            const uint8_t* rec = qox_perfcounter_pull(&pos, &left, kinds[rng() % 5]);
            if (!rec) {
                ASSERT_EQ(pos, before);
                // After a refusal the cursor has not moved, so the next step asks again at the
                // same place, possibly for another kind.
                continue;
            }
            size_t len = qox_get_le16(rec + 2);
            ASSERT_EQ(rec, before);
            // The pull must advance by exactly the length in the header; any other distance would
            // put the next record out of step.
            ASSERT_EQ(pos, before + len);
            ASSERT_LE(static_cast<size_t>(pos - data.data()), n);
        }
    }
}

TEST(PerfCounter, PutWithoutRoomWritesNothing) {
    qox_perfcounter_rate rate{};
    qox_perfcounter_stat st{};
    qox_sw_stat sw;
    qox_sw_stat_init(&sw);
    qox_sw_stat_add(&sw, 10);
    struct {
        const char* what;
        size_t need;
        // One signature serves all the cases: the lambdas capture nothing, so they convert to
        // plain function pointers, and each ignores the accumulators it does not need.
        int (*put)(uint8_t**, size_t*, qox_perfcounter_rate*, qox_perfcounter_stat*, qox_sw_stat*);
    } cases[] = {
        {"u64", 16, [](uint8_t** p, size_t* r, qox_perfcounter_rate*, qox_perfcounter_stat*, qox_sw_stat*) {
             return qox_perfcounter_put_u64(p, r, 1, 2);
         }},
        {"str", 24, [](uint8_t** p, size_t* r, qox_perfcounter_rate*, qox_perfcounter_stat*, qox_sw_stat*) {
             // Eight characters need 8 + 2 + 8 = 18 bytes, which pads to 24.
             return qox_perfcounter_put_str(p, r, 1, "abcdefgh");
         }},
        {"dist", 24, [](uint8_t** p, size_t* r, qox_perfcounter_rate*, qox_perfcounter_stat*, qox_sw_stat*) {
             return qox_perfcounter_put_dist(p, r, 1, 1, 2, 3, 4);
         }},
        {"rate", 48, [](uint8_t** p, size_t* r, qox_perfcounter_rate* rt, qox_perfcounter_stat*, qox_sw_stat*) {
             return qox_perfcounter_put_rate(p, r, 1, rt);
         }},
        {"stat", 56, [](uint8_t** p, size_t* r, qox_perfcounter_rate*, qox_perfcounter_stat* s, qox_sw_stat*) {
             return qox_perfcounter_stat_put(p, r, 1, s);
         }},
        {"sw stat", 24, [](uint8_t** p, size_t* r, qox_perfcounter_rate*, qox_perfcounter_stat*, qox_sw_stat* s) {
             return qox_perfcounter_put_sw_stat_from(p, r, 1, s, 1);
         }},
    };
    for (auto& c : cases) {
        uint8_t buf[64];
        std::memset(buf, 0xab, sizeof(buf));
        uint8_t* w = buf;
        // One byte too few comes first, while the buffer still holds only the fill pattern, so a
        // partial write would show. The same cursor is then used again with exactly enough room,
        // which must succeed and leave 0.
        size_t room = c.need - 1;
        EXPECT_EQ(c.put(&w, &room, &rate, &st, &sw), -1) << c.what;
        EXPECT_EQ(w, buf) << c.what;
        EXPECT_EQ(room, c.need - 1) << c.what;
        for (uint8_t b : buf) ASSERT_EQ(b, 0xab) << c.what;
        room = c.need;
        EXPECT_EQ(c.put(&w, &room, &rate, &st, &sw), 0) << c.what;
        EXPECT_EQ(room, 0u) << c.what;
    }
    // The failed sw-stat put kept its sample; the successful one reset it.
    EXPECT_EQ(sw.count, 0u);
    EXPECT_EQ(sw.min, UINT32_MAX);

    // A text too long for the 16-bit record length is refused.
    std::string huge(70000, 'x');
    // The buffer is larger than the text, so lack of room cannot explain the refusal; 70000 simply
    // does not fit a length field that ends at 65535.
    std::vector<uint8_t> big(80000);
    uint8_t* w = big.data();
    size_t room = big.size();
    EXPECT_EQ(qox_perfcounter_put_str(&w, &room, 1, huge.c_str()), -1);
    EXPECT_EQ(room, big.size());
}

TEST(PerfCounter, StatRollTable) {
    struct {
        std::vector<uint64_t> samples;
        uint64_t last_count, last_avg, last_max;
    } cases[] = {
        {{}, 0, 0, 0},
        {{7}, 1, 7, 7},
        {{1, 2}, 2, 1, 2},          // integer division
        {{10, 30, 20}, 3, 20, 30},
        {{0, 0, 0, 0}, 4, 0, 0},
    };
    for (auto& c : cases) {
        qox_perfcounter_stat s{};
        s.last_count = s.last_avg = s.last_max = 99;   // a previous period is overwritten
        // With no samples the roll must give an average of 0 and not divide by the zero count. The
        // running sum, count and maximum are cleared afterwards, so the next period starts empty.
        for (uint64_t v : c.samples) qox_perfcounter_stat_add(&s, v);
        qox_perfcounter_stat_roll(&s);
        EXPECT_EQ(s.last_count, c.last_count);
        EXPECT_EQ(s.last_avg, c.last_avg);
        EXPECT_EQ(s.last_max, c.last_max);
        EXPECT_EQ(s.sum, 0u);
        EXPECT_EQ(s.count, 0u);
        EXPECT_EQ(s.max, 0u);
    }
}

TEST(PerfCounter, RateAveragesConvergeAndDecay) {
    qox_perfcounter_rate r{};
    for (int i = 0; i < 2000; i++) {      // about 2.8 hours of 5 s steps
        r.total += 1234;
        // The update takes the growth of the total since the previous update as last5, so the
        // total has to be raised before the call.
        qox_perfcounter_up_rate(&r);
        ASSERT_EQ(r.last5, 1234u);
    }
    EXPECT_EQ(r.av1, 1234u);
    EXPECT_EQ(r.av5, 1234u);
    EXPECT_EQ(r.av15, 1234u);

    // One minute after the rate stopped: the 1-minute average has fallen to
    // about 1/e of it, the longer ones less.
    for (int i = 0; i < 12; i++) qox_perfcounter_up_rate(&r);
    EXPECT_EQ(r.last5, 0u);
    // The factors are exp(-1), exp(-1/5) and exp(-1/15): 60 seconds against windows of 1, 5 and 15
    // minutes. The expected values are about 454, 1011 and 1155, with a tolerance of 10 for
    // rounding.
    EXPECT_NEAR(static_cast<double>(r.av1), 1234 * 0.368, 10);
    EXPECT_NEAR(static_cast<double>(r.av5), 1234 * 0.819, 10);
    EXPECT_NEAR(static_cast<double>(r.av15), 1234 * 0.936, 10);
    EXPECT_LT(r.av1, r.av5);
    EXPECT_LT(r.av5, r.av15);

    // After a long silence the averages must reach exactly 0; integer rounding that stalls at a
    // small value would fail here.
    for (int i = 0; i < 5000; i++) qox_perfcounter_up_rate(&r);
    EXPECT_EQ(r.av1, 0u);
    EXPECT_EQ(r.av15, 0u);

    // A total that starts again from 0 counts from there, not as a wrap.
    r.total = 10;
    // The previous total was 2000 * 1234 = 2468000, so a plain unsigned subtraction from 10 would
    // give a huge increase.
    qox_perfcounter_up_rate(&r);
    EXPECT_EQ(r.last5, 10u);
}

TEST(PerfCounter, SoftwareStatistic) {
    qox_sw_stat s;
    qox_sw_stat_init(&s);
    EXPECT_EQ(s.min, UINT32_MAX);
    EXPECT_EQ(qox_sw_stat_avg(&s), 0u);
    EXPECT_EQ(qox_sw_stat_median(&s), 0u);

    // Empty: every field of the record is 0.
    uint8_t buf[24];
    uint8_t* w = buf;
    size_t room = sizeof(buf);
    // With no samples min still holds UINT32_MAX internally, yet the record must show 0. The last
    // argument, 0, leaves the statistic as it is.
    ASSERT_EQ(qox_perfcounter_put_sw_stat_from(&w, &room, 3, &s, 0), 0);
    for (int off = 8; off < 24; off += 4) EXPECT_EQ(qox_get_le32(buf + off), 0u) << off;

    qox_sw_stat_add(&s, 1000);
    EXPECT_EQ(qox_sw_stat_median(&s), 1000u);   // one sample is exact

    // 1..999 plus 1000: median near 500, within its bucket's precision.
    for (uint32_t v = 1; v < 1000; v++) qox_sw_stat_add(&s, v);
    EXPECT_EQ(s.min, 1u);
    EXPECT_EQ(s.max, 1000u);
    // The samples are 1 to 1000 with sum 500500, so the average 500.5 is cut to 500.
    EXPECT_EQ(qox_sw_stat_avg(&s), 500u);
    uint32_t med = qox_sw_stat_median(&s);
    EXPECT_GE(med, 384u);
    EXPECT_LE(med, 640u);

    // Samples beyond 32 bits are clamped.
    qox_sw_stat_add(&s, uint64_t(1) << 40);
    EXPECT_EQ(s.max, UINT32_MAX);

    w = buf;
    room = sizeof(buf);
    // The last argument, 1, empties the statistic after the record is written: the bytes still
    // show minimum 1 and the clamped maximum, while count and min are back at their starting
    // values.
    ASSERT_EQ(qox_perfcounter_put_sw_stat_from(&w, &room, 3, &s, 1), 0);
    EXPECT_EQ(qox_get_le32(buf + 8), 1u);
    EXPECT_EQ(qox_get_le32(buf + 12), UINT32_MAX);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.min, UINT32_MAX);

    // Skewed latencies: the median follows the mass, not the outliers.
    for (int i = 0; i < 90; i++) qox_sw_stat_add(&s, 200);
    // The average of these 100 samples is 100180, far from the 200 that 90 of them share, so a
    // median taken from the average would miss the range.
    for (int i = 0; i < 10; i++) qox_sw_stat_add(&s, 1000000);
    med = qox_sw_stat_median(&s);
    EXPECT_GE(med, 192u);
    EXPECT_LE(med, 256u);
}

}  // namespace
