// The line grammar of services.cfg and hosts.cfg, and the text checks that
// keep every file the service writes loadable.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cfg_table.h"
#include "qox_quarn/stor_err.h"

namespace {

// Runs tables of literal lines through the two line parsers and compares the return code and, for
// accepted lines, the parsed fields. A parser gives 0 for a parsed line, 1 for a blank one that
// holds nothing, and -EINVAL for a refused one. The last test goes the other way: it checks the
// text that will be put into a line, using the same 1024-character limit the parsers enforce.
int parse_svc(const std::string& line, cfg_svc_line* out) { return cfg_parse_svc_line(line.c_str(), line.size(), out); }
int parse_host(const std::string& line, cfg_host_line* out) {
    return cfg_parse_host_line(line.c_str(), line.size(), out);
}

// The form is id|low_high|path#, with the numbers in hex, so "10" is 0x10. The path runs to the
// first "#" and may contain "|"; what follows the "#" is ignored. An empty line or a single blank
// gives 1, but two blanks are refused: one is skipped and the number conversion then finds no
// digits.
TEST(CfgLines, ServicesGrammar) {
    struct Case {
        std::string line;
        int rc;
        uint64_t id, low, high;
        std::string path;
    } cases[] = {
        {"0800000000000001|0000000000000000_00000000ffffffff|dovranix://c/p/services/0800000000000001#", 0,
         0x0800000000000001ull, 0, 0xffffffff, "dovranix://c/p/services/0800000000000001"},
        {"8000000000000005|0000000000000000_0000000000000000|svc://0000000000000042/?address=1#tail", 0,
         0x8000000000000005ull, 0, 0, "svc://0000000000000042/?address=1"},
        {"\t10|1_2|p#", 0, 0x10, 1, 2, "p"},
        {"  10|1_2|p#", 0, 0x10, 1, 2, "p"},              // the number conversion skips the second blank
        {"10|1_2|p|q#r#", 0, 0x10, 1, 2, "p|q"},
        {"", 1, 0, 0, 0, ""},
        {" ", 1, 0, 0, 0, ""},
        {"\t", 1, 0, 0, 0, ""},
        {"  ", -EINVAL, 0, 0, 0, ""},
        {"0800000000000001|0000000000000000_00000000ffffffff|path", -EINVAL, 0, 0, 0, ""},   // no terminator
        {"10|1_2|#", -EINVAL, 0, 0, 0, ""},              // empty path
        {"10|1|p#", -EINVAL, 0, 0, 0, ""},               // no range
        {"10|1_|p#", -EINVAL, 0, 0, 0, ""},
        {"10 1_2|p#", -EINVAL, 0, 0, 0, ""},
        {"x10|1_2|p#", -EINVAL, 0, 0, 0, ""},
        {"# a comment", -EINVAL, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        cfg_svc_line l{};
        EXPECT_EQ(parse_svc(c.line, &l), c.rc) << c.line;
        // The output is compared only after success; the zeros in the refused rows are fillers.
        if (c.rc != 0) continue;
        EXPECT_EQ(l.id, c.id) << c.line;
        EXPECT_EQ(l.low, c.low) << c.line;
        EXPECT_EQ(l.high, c.high) << c.line;
        EXPECT_EQ(l.path, c.path) << c.line;
    }
}

// Here the last field may be empty and the hostname may not, whereas a service line needs its
// path.
TEST(CfgLines, HostsGrammar) {
    struct Case {
        std::string line;
        int rc;
        uint64_t id;
        std::string hostname, uri;
    } cases[] = {
        {"0000000000000042|host-a|dovranix://cluster#", 0, 0x42, "host-a", "dovranix://cluster"},
        {"0000000000000042|host-a|#", 0, 0x42, "host-a", ""},
        {"42|h|u|v#x", 0, 0x42, "h", "u|v"},
        {"42|h#x|u#", 0, 0x42, "h#x", "u"},             // the hostname ends at the second "|"
        {"0000000000000042||uri#", -EINVAL, 0, "", ""},
        {"0000000000000042|host-a|uri", -EINVAL, 0, "", ""},
        {"0000000000000042|host-a", -EINVAL, 0, "", ""},
        {"0000000000000042", -EINVAL, 0, "", ""},
        {"zz|h|u#", -EINVAL, 0, "", ""},
    };
    for (const Case& c : cases) {
        cfg_host_line l{};
        EXPECT_EQ(parse_host(c.line, &l), c.rc) << c.line;
        if (c.rc != 0) continue;
        EXPECT_EQ(l.id, c.id);
        EXPECT_EQ(l.hostname, c.hostname);
        EXPECT_EQ(l.uri, c.uri);
    }
}

TEST(CfgLines, LinesOf1025CharactersOrMoreAreRefused) {
    std::string head = "0000000000000042|h|";
    // The head is 19 characters, so 1004 of "u" and the closing "#" make exactly 1024; one more
    // "u" crosses the limit.
    std::string l1024 = head + std::string(1024 - head.size() - 1, 'u') + "#";
    std::string l1025 = head + std::string(1025 - head.size() - 1, 'u') + "#";
    ASSERT_EQ(l1024.size(), 1024u);
    cfg_host_line hl;
    EXPECT_EQ(parse_host(l1024, &hl), 0);
    EXPECT_EQ(parse_host(l1025, &hl), -EINVAL);
    // This head is 7 characters, so the accepted line holds a path of 1016. Both parsers share the
    // limit.
    std::string shead = "10|1_2|";
    cfg_svc_line sl;
    EXPECT_EQ(parse_svc(shead + std::string(1024 - shead.size() - 1, 'p') + "#", &sl), 0);
    EXPECT_EQ(parse_svc(shead + std::string(1025 - shead.size() - 1, 'p') + "#", &sl), -EINVAL);
}

TEST(CfgLines, TextChecksRefuseWhatTheReaderWouldRefuseOrWhatLeavesTheLocalDirectory) {
    // A "|" in the hostname would move the split: "a|b" with "u" would read back as host "a" with
    // uri "b|u". A "#" in the hostname is refused here although the parser accepts it, so the
    // check is stricter than the reader. Control characters, the zero byte and 0x7f are refused
    // too; the zero byte needs the explicit length to get into the string.
    struct HostCase {
        std::string hostname, uri;
        uint32_t err;
    } hosts[] = {
        {"host-a", "dovranix://c", 0},
        {"host-a", "", 0},
        {"", "u", QOX_ERR_INVAL},
        {"a|b", "u", QOX_ERR_INVAL},
        {"a#b", "u", QOX_ERR_INVAL},
        {"host", "u#", QOX_ERR_INVAL},
        {"a\nb", "u", QOX_ERR_INVAL},
        {"host", std::string("u\0v", 3), QOX_ERR_INVAL},
        {"host", "u\x7f", QOX_ERR_INVAL},
        {"h", std::string(1024 - 19 - 1, 'u'), 0},      // renders to 1024 characters
        {"h", std::string(1025 - 19 - 1, 'u'), QOX_ERR_INVAL},
    };
    for (const HostCase& c : hosts)
        EXPECT_EQ(cfg_check_host_text(c.hostname, c.uri), c.err) << c.hostname << " " << c.uri;

    struct PathCase {
        std::string path;
        uint32_t err;
    } paths[] = {
        {"svc://0000000000000042/?address=127.0.0.1:9000", 0},
        {"svc://0000000000000042/", 0},
        {"svc://0000000000000042/gw/a..b?x=..", 0},
        {"dovranix://c/../x", 0},                    // shared storage: not a local directory
        {"", QOX_ERR_INVAL},
        {"svc://0000000000000042/..", QOX_ERR_INVAL},
        {"svc://0000000000000042/../etc", QOX_ERR_INVAL},
        {"svc://0000000000000042/a/../../b?x", QOX_ERR_INVAL},
        {"svc://0000000000000042//..//x", QOX_ERR_INVAL},
        {"svc://0000000000000042/a#b", QOX_ERR_INVAL},
        {"svc://0000000000000042/a\tb", QOX_ERR_INVAL},
        {std::string(1024 - 52, 'p'), 0},
        {std::string(1025 - 52, 'p'), QOX_ERR_INVAL},
    };
    for (const PathCase& c : paths) EXPECT_EQ(cfg_check_svc_path(c.path), c.err) << c.path;
}

}  // namespace
