// Options of perf and stat: print flags, the -i/-t rule and the checks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_ctl/perf_opts.h"

namespace {

// Runs the perf, stat and agent-status option parsers over tables of command lines and compares
// the return code and the flag word. Each case turns its words into an argv_of and parses them
// into a fresh options struct, so values from one case can't leak into the next. Flags are
// compared only where parsing should succeed, so the 0 in failing rows is a filler. Further tests
// look at the parsed values, the matching of type names and the edges of the usage texts.
struct argv_of {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    // The pointers lead into the strings of this object's own words, so a copied argv_of would
    // still point at the original's strings. The closing null follows the argv convention and is
    // not counted by argc().
    explicit argv_of(std::vector<std::string> w) : words(std::move(w)) {
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

TEST(PerfOpts, PerfCases) {
    struct {
        std::vector<std::string> args;
        int rc;
        // Without options the word is 0x42, which is 0x40 | 0x2. An average swaps the low bit (5m
        // gives 0x48) and -l swaps 0x40 for 0x80. -r drops everything set before it and leaves
        // 0x1, so a later -a 1m gives 0x5 while an earlier one is lost.
        int flags;
    } cases[] = {
        {{"perf", "-t", "ns"}, 0, 0x42},
        {{"perf", "-t", "S3"}, 0, 0x42},
        {{"perf", "-t", "s3gw"}, 0, 0x42},
        {{"perf", "-t", "nsx"}, 0, 0x42},
        {{"perf", "-t", "Os"}, 0, 0x42},
        {{"perf", "-t", "xx"}, -1, 0},
        {{"perf", "-t", "n"}, -1, 0},
        {{"perf"}, -1, 0},                                      // neither -i nor -t
        {{"perf", "-i", "800000000000003", "-t", "ns"}, -1, 0},    // both
        {{"perf", "-i", "80000000000000zz"}, -1, 0},
        {{"perf", "-i", ""}, -1, 0},
        {{"perf", "-i", "0800000000000001"}, 0, 0x42},
        {{"perf", "-t", "ns", "-r", "-a", "1m"}, 0, 0x1 | 0x4},    // -r then -a
        {{"perf", "-t", "ns", "-a", "1m", "-r"}, 0, 0x1},          // -a then -r
        {{"perf", "-t", "ns", "-a", "5m"}, 0, 0x48},
        {{"perf", "-t", "ns", "--avg", "15m"}, 0, 0x50},
        {{"perf", "-t", "ns", "-a", "5sec"}, 0, 0x42},
        {{"perf", "-t", "ns", "-a", "1h"}, -1, 0},
        {{"perf", "-t", "ns", "-a", "15"}, -1, 0},
        {{"perf", "-t", "ns", "-l"}, 0, 0x82},
        {{"perf", "-t", "ns", "-l", "-q"}, 0, 0x42},
        {{"perf", "-t", "ns", "-R", "5"}, 0, 0x42},
        {{"perf", "-t", "ns", "-R", "5s"}, -1, 0},
        {{"perf", "-t", "ns", "-R", "0"}, -1, 0},
        {{"perf", "-t", "ns", "-R", "-1"}, -1, 0},
        {{"perf", "-t", "ns", "-x"}, -1, 0},
    };
    for (auto& c : cases) {
        argv_of a(c.args);
        perf_opts o;
        std::string line;
        for (auto& w : c.args) line += w + " ";
        EXPECT_EQ(perf_parse_opts(a.argc(), a.argv(), &o), c.rc) << line;
        if (c.rc == 0) {
            EXPECT_EQ(o.flags, c.flags) << line;
        }
    }
}

TEST(PerfOpts, PerfValues) {
    argv_of a({"perf", "-i", "800000000000000a", "-n", "c1", "-H", "h1:2600", "-R", "3"});
    perf_opts o;
    ASSERT_EQ(perf_parse_opts(a.argc(), a.argv(), &o), 0);
    EXPECT_TRUE(o.have_id);
    // The ID is read as hexadecimal and has its top bit set, so it needs all 64 unsigned bits.
    EXPECT_EQ(o.svc_id, 0x800000000000000aULL);
    EXPECT_EQ(o.name, "c1");
    EXPECT_EQ(o.host, "h1:2600");
    EXPECT_EQ(o.repeat, 3u);
}

// Case is ignored and the lengths may differ in either direction: "s3" matches S3GW and "nsx"
// matches NS, as their first two characters agree.
TEST(PerfOpts, TypeMatch) {
    EXPECT_TRUE(perf_type_matches("s3", "S3GW"));
    EXPECT_TRUE(perf_type_matches("S3GW", "S3GW"));
    EXPECT_TRUE(perf_type_matches("nsx", "NS"));
    EXPECT_FALSE(perf_type_matches("ns", "OS"));
    EXPECT_FALSE(perf_type_matches("os", "UNKWN"));
}

// Unlike perf, stat needs neither -i nor -t and refuses -r. Its default adds 0x100 to perf's 0x42,
// and -g puts 0x200 in that place.
TEST(PerfOpts, StatCases) {
    struct {
        std::vector<std::string> args;
        int rc;
        int flags;
    } cases[] = {
        {{"stat"}, 0, 0x142},
        {{"stat", "-g"}, 0, 0x242},
        {{"stat", "--s3gw", "-l"}, 0, 0x282},
        {{"stat", "-a", "15m"}, 0, 0x150},
        {{"stat", "-a", "2m"}, -1, 0},
        {{"stat", "-r"}, -1, 0},
    };
    for (auto& c : cases) {
        argv_of a(c.args);
        stat_opts o;
        EXPECT_EQ(stat_parse_opts(a.argc(), a.argv(), &o), c.rc) << c.args.size();
        if (c.rc == 0) {
            EXPECT_EQ(o.flags, c.flags);
        }
    }
}

TEST(PerfOpts, AgentStatusTakesItsOwnOptionsOnly) {
    struct {
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {{"agent-status"}, 0},
        {{"agent-status", "-n", "c1", "-H", "node1:2600", "-v", "-P"}, 0},
        {{"agent-status", "--hostname", "node1"}, 0},
        {{"agent-status", "-i", "0800000000000001"}, -1},
        {{"agent-status", "-t", "ns"}, -1},
        {{"agent-status", "-r"}, -1},
        {{"agent-status", "--raw"}, -1},
    };
    for (auto& c : cases) {
        argv_of a(c.args);
        perf_opts o;
        EXPECT_EQ(status_parse_opts(a.argc(), a.argv(), &o), c.rc) << c.args.back();
    }
    // The host is kept as typed, with brackets and port, and is not split by the parser.
    argv_of a({"agent-status", "-H", "[::1]:2600", "-n", "c1"});
    perf_opts o;
    ASSERT_EQ(status_parse_opts(a.argc(), a.argv(), &o), 0);
    EXPECT_EQ(o.host, "[::1]:2600");
    EXPECT_EQ(o.name, "c1");
}

TEST(PerfOpts, UsageTexts) {
    EXPECT_TRUE(std::string(perf_cfg_usage()).starts_with("perf options:\n -i,--id SVCID            The service ID.\n"));
    EXPECT_TRUE(std::string(stor_stat_cfg_usage()).ends_with(
        " -P,--stdin-password      Read the password from stdin (optional).\n\n"));
}

}  // namespace
