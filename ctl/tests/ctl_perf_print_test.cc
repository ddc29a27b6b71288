// Performance counter printing: value texts, formatters, key names, the
// counter tables against the aggregation tables, and the three printers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/perfcounter.h"
#include "quarn_cfg/perf_stats.h"
#include "quarn_ctl/perf_print.h"

namespace {

// Renders performance counters and compares the resulting text with exact strings, so a change of
// padding, rounding or unit fails a test. Records are written into a payload, singly or by fill(),
// which follows a printing table row by row. From there fmt_rec() runs one formatter on the first
// record, while capture() collects what a whole printer writes to a stream. Keys are matched to
// table rows by position, so the key lists must keep the order of the tables.
std::string capture(const std::function<void(FILE*)>& fn) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(f);
    // The stream sets buf and len reliably only on a flush or close, so it is closed before they
    // are read. The buffer then belongs to the caller, hence the free() below.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

using text_fn = int (*)(uint64_t, char*, size_t);
std::string text_of(text_fn fn, uint64_t v) {
    char buf[QUARN_PERF_TEXT_SIZE];
    int n = fn(v, buf, sizeof buf);
    // The text functions must return the length without the terminator; callers can then pad
    // without measuring again.
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    return buf;
}

// The unit is chosen from the exact value, before rounding: 0xfffff is one byte short of a
// megabyte, so it stays in KB and 1023.999 shows as 1024.0KB. Plain bytes get an extra leading
// blank in place of the unit letter, which keeps 0.0B and 1.0KB both 7 wide.
TEST(PerfPrint, SizeTexts) {
    struct {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "   0.0B"},
        {1023, " 1023.0B"},
        {1024, "  1.0KB"},
        {0xfffff, "1024.0KB"},
        {0x100000, "  1.0MB"},
        {1ULL << 30, "  1.0GB"},
        {(1ULL << 40) - 1, "1024.0GB"},
        {1ULL << 40, "  1.0TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(perf_size_text, c.n), c.text) << c.n;
}

// Rates step by 1000, not 1024, but round in the same way: 999999 is still in thousands and shows
// as 1000.0Kqps.
TEST(PerfPrint, QpsTexts) {
    struct {
        uint64_t q;
        const char* text;
    } cases[] = {
        {0, "   0.0qps"},
        {999, " 999.0qps"},
        {1000, "  1.0Kqps"},
        {999999, "1000.0Kqps"},
        {1000000, "  1.0Mqps"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(perf_qps_text, c.q), c.text) << c.q;
}

// Input is in microseconds, and the one unit at the end holds for both numbers. The maximum picks
// it: with 1500 and 2000000 the average is shown in seconds as well, as 0.001, because the part
// below a millisecond is cut off and not rounded. An average below a millisecond gets three
// decimals, except when both values are 0.
TEST(PerfPrint, LatencyPairs) {
    struct {
        uint64_t avg, max;
        const char* text;
    } cases[] = {
        {5, 900, "0.005/0.900ms"},              // below a millisecond
        {500, 2500, "0.500/  2.5ms"},           // average below a millisecond
        {0, 1000, "0.000/  1.0ms"},
        {1500, 2000000, " 0.001/  2.0S"},       // maximum above a second
        {1500000, 2000000, "   1.5/  2.0S"},    // both above a second
        {1500, 2500, "  1.5/  2.5ms"},
        {0, 0, "  0.0/  0.0ms"},                // no operation
    };
    for (const auto& c : cases) {
        char buf[QUARN_PERF_TEXT_SIZE];
        int n = perf_latency_text(c.avg, c.max, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.avg << "/" << c.max;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

TEST(PerfPrint, KeyNames) {
    EXPECT_EQ(perf_key_names_count, 70u);
    std::set<uint32_t> keys;
    for (size_t i = 0; i < perf_key_names_count; i++) {
        EXPECT_TRUE(keys.insert(perf_key_names[i].key).second) << "key twice: " << perf_key_names[i].key;
        EXPECT_STREQ(qox_get_perf_key_string(perf_key_names[i].key), perf_key_names[i].name);
    }
    EXPECT_STREQ(qox_get_perf_key_string(1), "UPTIME");
    EXPECT_STREQ(qox_get_perf_key_string(1042), "INIT_MULTUPART");
    EXPECT_STREQ(qox_get_perf_key_string(65538), "CONNS");
    // These are values between and just past the runs of known keys, such as 1049 after 1048. The
    // lookup must answer with a text for them too.
    for (uint32_t k : {0u, 3u, 1049u, 65539u}) EXPECT_STREQ(qox_get_perf_key_string(k), "UNKNWN") << k;
}

// Counts up to the closing row of kind 0; a table without one would be read past its end.
size_t rows_of(const perf_cnt_row* t) {
    size_t n = 0;
    while (t[n].kind != 0) n++;
    return n;
}

// The printing tables walk the same counter sequences as the aggregation.
TEST(PerfPrint, TablesFollowTheCounterSequences) {
    struct {
        const perf_cnt_row* print;
        const qox_perf_fill_row* fill;
        size_t rows;
    } cases[] = {
        {ns_perf_cnts, ns_perf_fill_tbl, 26},
        {os_perf_cnts, os_perf_fill_tbl, 30},
        {gw_perf_cnts, gw_perf_fill_tbl, 36},
        {stor_stat_cnts, host_perf_fill_tbl, 33},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(rows_of(c.print), c.rows);
        // The loop includes the closing row, so a longer aggregation table fails there. The row
        // count is asserted first, since a shorter printing table would otherwise be read out of
        // bounds.
        for (size_t i = 0; i <= c.rows; i++) {
            EXPECT_EQ(c.print[i].kind, c.fill[i].kind) << "row " << i + 1;
            EXPECT_EQ(c.print[i].fmt == nullptr, c.print[i].kind == 0) << "row " << i + 1;
        }
    }
}

// ---- payload builders ---------------------------------------------------------------------

struct payload {
    // pos and room are initialised from bytes, so bytes must stay declared first. A copy of a
    // payload would keep writing through pos into the original's buffer.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16384);
    uint8_t* pos = bytes.data();
    size_t room = bytes.size();
    size_t len() const { return bytes.size() - room; }
    const uint8_t* data() const { return bytes.data(); }

    // A failed ASSERT in these helpers leaves only the helper; the calling test runs on with a
    // shorter payload.
    void u64(uint32_t key, uint64_t v) { ASSERT_EQ(qox_perfcounter_put_u64(&pos, &room, key, v), 0); }
    void str(uint32_t key, const char* s) { ASSERT_EQ(qox_perfcounter_put_str(&pos, &room, key, s), 0); }
    void dist(uint32_t key, uint32_t mn, uint32_t mx, uint32_t avg, uint32_t med) {
        ASSERT_EQ(qox_perfcounter_put_dist(&pos, &room, key, mn, mx, avg, med), 0);
    }
    // The recent windows hold five times the rate per second, as the printers divide by 5: 50 in
    // l5 prints as 10. The total is printed undivided.
    void rate(uint32_t key, uint64_t total, uint64_t l5, uint64_t a1, uint64_t a5, uint64_t a15) {
        qox_perfcounter_rate r{};
        r.total = total;
        r.last5 = l5;
        r.av1 = a1;
        r.av5 = a5;
        r.av15 = a15;
        ASSERT_EQ(qox_perfcounter_put_rate(&pos, &room, key, &r), 0);
    }
    void stat(uint32_t key, uint64_t count, uint64_t avg, uint64_t max) {
        qox_perfcounter_stat s{};
        s.last_count = count;
        s.last_avg = avg;
        s.last_max = max;
        ASSERT_EQ(qox_perfcounter_stat_put(&pos, &room, key, &s), 0);
    }
    // One counter per row of `table` with the given keys; values from `v`.
    void fill(const perf_cnt_row* table, const std::vector<uint32_t>& keys, uint64_t v) {
        // at() throws when there are fewer keys than rows, but surplus keys go unnoticed. The
        // factors of 5 cancel the division in the printers, so v = 7 comes back as a rate of 7
        // with a total of 700.
        for (size_t i = 0; table[i].kind != 0; i++) {
            uint32_t key = keys.at(i);
            switch (table[i].kind) {
            case QOX_PERF_U64: u64(key, v); break;
            case QOX_PERF_STR: str(key, "1.2.3"); break;
            case QOX_PERF_DIST: dist(key, 1, 9, 4, 3); break;
            case QOX_PERF_RATE: rate(key, v * 100, v * 5, v * 5, v * 5, v * 5); break;
            case QOX_PERF_STAT: stat(key, v * 5, 1500, 2500); break;
            }
        }
    }
};

std::string fmt_rec(perf_cnt_fmt fn, const payload& p, uint32_t kind, int flags) {
    const uint8_t* pos = p.data();
    size_t rem = p.len();
    const uint8_t* rec = qox_perfcounter_pull(&pos, &rem, kind);
    EXPECT_NE(rec, nullptr);
    if (!rec) return "";
    char buf[QUARN_PERF_TEXT_SIZE];
    int n = fn(rec, buf, sizeof buf, flags);
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    return buf;
}

// TB is the largest unit, so the highest 64-bit value prints as 16777216.0TB. The same stored 5 *
// 3000000 gives 2.9MB as a size and 3.0Mqps as a rate, because the steps differ. With no average
// flag the 15-minute value is shown, and with two flags the shorter window wins. Raw latencies are
// cut to whole milliseconds, so 900 becomes 0ms.
TEST(PerfPrint, Formatters) {
    payload num, text, dist, rate, big, op, zero;
    num.u64(1, 18446744073709551615ULL);
    text.str(2, "build-42");
    dist.dist(3, 1, 90, 40, 30);
    rate.rate(4, 12345, 50, 25, 10, 5);
    big.rate(5, 1ULL << 40, 5 * 2048, 5 * 3000000, 5 * 1000, 0);
    op.stat(6, 5000, 5, 900);
    zero.u64(1281, 0);
    struct {
        perf_cnt_fmt fn;
        const payload* p;
        uint32_t kind;
        int flags;
        const char* text;
    } cases[] = {
        {qox_perfcounter_print_u64, &num, QOX_PERF_U64, 0, "18446744073709551615"},
        {perf_print_size, &num, QOX_PERF_U64, 0, "16777216.0TB"},
        {perf_print_text, &text, QOX_PERF_STR, 0, "build-42"},
        {perf_print_dist, &dist, QOX_PERF_DIST, QUARN_PERF_RAW, "(min=1,max=90,avg=40,med=30)"},
        {perf_print_dist, &dist, QOX_PERF_DIST, 0, "40/90"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, QUARN_PERF_RAW, "(total=12345,rate=10,av1=5,av5=2,av15=1)"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, QUARN_PERF_AV5S, "10"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, QUARN_PERF_AV1M, "5"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, QUARN_PERF_AV5M, "2"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, 0, "1"},
        {perf_print_rate_num, &rate, QOX_PERF_RATE, QUARN_PERF_AV5S | QUARN_PERF_AV1M, "10"},
        {perf_print_rate_size, &big, QOX_PERF_RATE, QUARN_PERF_RAW,
         "(total=  1.0TB,rate=  2.0KB,av1=  2.9MB,av5= 1000.0B,av15=   0.0B)"},
        {qox_perfcounter_print_rate_qps, &big, QOX_PERF_RATE, QUARN_PERF_AV1M, "  3.0Mqps"},
        {qox_perfcounter_print_rate_qps, &big, QOX_PERF_RATE, QUARN_PERF_AV5S, "  2.0Kqps"},
        {qox_perfcounter_print_stat, &op, QOX_PERF_STAT, QUARN_PERF_RAW, "(rate=1000qps,avg=0ms,max=0ms)"},
        {qox_perfcounter_print_stat, &op, QOX_PERF_STAT, QUARN_PERF_QPS, "  1.0Kqps"},
        {qox_perfcounter_print_stat, &op, QOX_PERF_STAT, QUARN_PERF_LAT, "0.005/0.900ms"},
        {perf_print_stat_count, &zero, QOX_PERF_U64, QUARN_PERF_STOR, "0"},
        {perf_print_stat_count, &zero, QOX_PERF_U64, QUARN_PERF_S3GW, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_rec(c.fn, *c.p, c.kind, c.flags), c.text);
}

// A text longer than the value buffer is cut to it, and its length says so.
TEST(PerfPrint, LongTextIsCut) {
    payload p;
    // snprintf() would report 300 here, so a formatter that hands its result on unchanged fails
    // the length check in fmt_rec().
    std::string long_text(300, 'x');
    p.str(2, long_text.c_str());
    EXPECT_EQ(fmt_rec(perf_print_text, p, QOX_PERF_STR, 0), std::string(QUARN_PERF_TEXT_SIZE - 1, 'x'));
}

// Expands pairs of first key and count: {129, 2} becomes 129, 130.
std::vector<uint32_t> seq(std::initializer_list<std::pair<uint32_t, size_t>> runs) {
    std::vector<uint32_t> v;
    for (auto [first, n] : runs)
        for (size_t i = 0; i < n; i++) v.push_back(first + static_cast<uint32_t>(i));
    return v;
}

// Keys of a gateway's payload and of a host's statistics.
const std::vector<uint32_t> kGwKeys = seq({{1, 1}, {2, 1}, {8, 1}, {129, 2}, {145, 2}, {149, 1},
                                           {113, 2}, {1025, 24}, {65537, 2}});
// The runs add up to 6 + 3 + 24 = 33 keys, one for each row of stor_stat_cnts.
const std::vector<uint32_t> kHostKeys = seq({{1281, 6}, {131, 3}, {1025, 24}});
const std::vector<uint32_t> kNsKeys = seq({{1, 1}, {2, 1}, {8, 1}, {4, 1}, {32, 1}, {129, 1}, {64, 3},
                                           {81, 3}, {83, 1}, {513, 2}, {142, 1}, {257, 3}, {769, 3},
                                           {833, 2}, {65537, 2}});

// The title of raw output follows the ID and not the printer called: os_print_perf() with this ID
// still prints NS.
constexpr uint64_t kNsId = 0x0800000000000001ULL;
constexpr uint64_t kGwId = 0x8000000000000003ULL;

TEST(PerfPrint, EmptyPayload) {
    EXPECT_EQ(capture([](FILE* f) { ns_print_perf(f, kNsId, nullptr, 0, QUARN_PERF_RAW); }),
              "NS     0800000000000001\n No perf counters are received\n");
    EXPECT_EQ(capture([](FILE* f) { ns_print_perf(f, kNsId, nullptr, 0, 0); }),
              " No perf counters are received\n");
}

TEST(PerfPrint, RawPrintsEveryCounter) {
    payload p;
    p.fill(ns_perf_cnts, kNsKeys, 7);
    std::string out = capture([&](FILE* f) { ns_print_perf(f, kNsId, p.data(), p.len(), QUARN_PERF_RAW); });
    EXPECT_TRUE(out.starts_with(
              "NS     0800000000000001\n UPTIME:7\n BLDVER:(total=700,rate=7,av1=7,av5=7,av15=7)\n")) << out;
    EXPECT_NE(out.find("\n STATUS:1.2.3\n"), std::string::npos);
    EXPECT_NE(out.find("\n CRD_BLK:(min=1,max=9,avg=4,med=3)\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(" MSGCNT:7\n CONNS:7\n")) << out;
}

// Raw output is written counter by counter, while a table needs the complete set before it prints
// even its header. Two counters are therefore enough for raw lines but not for a table.
TEST(PerfPrint, ShortPayload) {
    payload p;
    p.u64(1, 42);
    p.rate(2, 10, 5, 5, 5, 5);
    // Raw: what was read before the missing counter stays printed.
    EXPECT_EQ(capture([&](FILE* f) { os_print_perf(f, kNsId, p.data(), p.len(), QUARN_PERF_RAW); }),
              "NS     0800000000000001\n UPTIME:42\n BLDVER:(total=10,rate=1,av1=1,av5=1,av15=1)\n");
    // Table: nothing.
    EXPECT_EQ(capture([&](FILE* f) { os_print_perf(f, kNsId, p.data(), p.len(), 0); }), "");
    // A record cut in the middle is no counter either.
    EXPECT_EQ(capture([&](FILE* f) { os_print_perf(f, kNsId, p.data(), p.len() - 3, 0); }), "");
    // Nor is a counter of another kind than the row's.
    payload q;
    // Key 1 is the right one for the first row, so only the kind differs. The title still appears,
    // without the message for an empty payload.
    q.str(1, "x");
    EXPECT_EQ(capture([&](FILE* f) { gw_print_perf(f, kGwId, q.data(), q.len(), QUARN_PERF_RAW); }),
              "S3GW   8000000000000003\n");
}

// Each value starts as 2000: the rates store 10000 and divide back to 2.0Kqps, the sizes give 2000
// / 1024, rounded to 2.0KB, and the error count stays plain. Only 13 of the 36 counters get a
// column.
TEST(PerfPrint, GatewayTable) {
    payload p;
    p.fill(gw_perf_cnts, kGwKeys, 2000);
    std::string out = capture([&](FILE* f) { gw_print_perf(f, kGwId, p.data(), p.len(), QUARN_PERF_AV5S); });
    // Golden lines, column by column: the width is the longer of name and text.
    const char* want =
        "SVC_ID              REQ_RT ERR_NUM QUARN_WR QUARN_RD   PUT_BKT  HEAD_BKT   DEL_BKT   GET_BKT "
        "GET_BUPLD   PUT_OBJ  HEAD_OBJ   GET_OBJ   DEL_OBJ\n"
        "8000000000000003   2.0Kqps    2000    2.0KB    2.0KB   2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps   "
        "2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps   2.0Kqps\n\n";
    EXPECT_EQ(out, want);
}

TEST(PerfPrint, GatewayTableLatency) {
    payload p;
    p.fill(gw_perf_cnts, kGwKeys, 1);
    std::string out = capture([&](FILE* f) { gw_print_perf(f, kGwId, p.data(), p.len(), QUARN_PERF_LAT); });
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(out.find(" PUT_BKT"), std::string::npos);
    // "  1.5/  2.5ms" is 13 wide: wider than the names.
    EXPECT_NE(out.find("8000000000000003 "), std::string::npos);
    // Two of the three leading blanks belong to the text itself and one separates the columns, so
    // this also proves that neighbouring columns carry no further padding.
    EXPECT_NE(out.find("   1.5/  2.5ms   1.5/  2.5ms"), std::string::npos) << out;
}

// Copies the used bytes out, since the payload ends with this function. A quarn_stat_host only
// points at its counters, so callers must keep the returned vector alive while printing.
std::vector<uint8_t> host_counters(uint64_t v) {
    payload p;
    p.fill(stor_stat_cnts, kHostKeys, v);
    return std::vector<uint8_t>(p.data(), p.data() + p.len());
}

TEST(PerfPrint, StatStorageView) {
    // The name "node2xxx" with a length of 5 prints as node2: the length decides, not the
    // terminator. 123456 fills the six columns of S3_NUM exactly.
    auto a = host_counters(3), b = host_counters(123456);
    quarn_stat_host hosts[] = {
        {.host_id = 1, .name_len = 5, .cnts_len = static_cast<uint32_t>(a.size()), .name = "node1", .cnts = a.data()},
        {.host_id = 2, .name_len = 5, .cnts_len = static_cast<uint32_t>(b.size()), .name = "node2xxx",
         .cnts = b.data()},
    };
    std::string out = capture([&](FILE* f) { print_stat(f, hosts, 2, QUARN_PERF_STOR | QUARN_PERF_AV5S); });
    EXPECT_EQ(out,
              "HOSTNAME              S3_NUM NS_NUM OS_NUM S3_FAIL NS_FAIL OS_FAIL S3_REQ_RT NS_REQ_RT OS_REQ_RT\n"
              "node1                      3      3      3       3       3       3    3.0qps    3.0qps    3.0qps\n"
              "node2                 123456 123456 123456  123456  123456  123456 123.5Kqps 123.5Kqps 123.5Kqps\n"
              "\n");
}

TEST(PerfPrint, StatGatewayViewLeavesOutHostsWithoutGateways) {
    auto none = host_counters(0), some = host_counters(10);
    // A name longer than its column is printed whole and pushes its row to the right of the
    // header. The other two hosts get no line, one for having zero gateways and one for having no
    // counters at all.
    std::string name(25, 'h');
    quarn_stat_host hosts[] = {
        {.host_id = 1, .name_len = 2, .cnts_len = static_cast<uint32_t>(none.size()), .name = "n0", .cnts = none.data()},
        {.host_id = 2, .name_len = 25, .cnts_len = static_cast<uint32_t>(some.size()), .name = name.c_str(),
         .cnts = some.data()},
        {.host_id = 3, .name_len = 2, .cnts_len = 0, .name = "n3", .cnts = nullptr},
    };
    std::string out = capture([&](FILE* f) { print_stat(f, hosts, 3, QUARN_PERF_S3GW | QUARN_PERF_QPS); });
    EXPECT_EQ(out,
              "HOSTNAME              S3_NUM   PUT_BKT  HEAD_BKT   DEL_BKT   GET_BKT GET_BUPLD   PUT_OBJ  HEAD_OBJ"
              "   GET_OBJ   DEL_OBJ\n" +
                  name +
                  "      10   10.0qps   10.0qps   10.0qps   10.0qps   10.0qps   10.0qps   10.0qps   10.0qps   10.0qps\n\n");
}

TEST(PerfPrint, StatShortCountersPrintNothing) {
    auto c = host_counters(4);
    // Only the stated length is short, the buffer behind it is complete, so a printer that ignored
    // cnts_len would print a full row. Not even the header appears, just the closing empty line.
    quarn_stat_host h = {.host_id = 1, .name_len = 1, .cnts_len = static_cast<uint32_t>(c.size() - 56),
                         .name = "n", .cnts = c.data()};
    EXPECT_EQ(capture([&](FILE* f) { print_stat(f, &h, 1, QUARN_PERF_STOR); }), "\n");
}

}  // namespace
