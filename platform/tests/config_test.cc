/*
 * Checks the configuration reader from the smallest unit up: one line parsed into a config, a
 * stored value converted to an integer, then whole files read from disk. The table tests build a
 * new config for each row, so no row sees another's entries. The file tests share a fixture that
 * rewrites one scratch file, and cover repeated keys, the number of the rejected line and open
 * errors. The last test moves an injected allocation failure through a load and compares block
 * counts before and after.
 */
#include "qox/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "qox/mem.h"
#include "test_child.h"

namespace {

// Lets a unique_ptr release the config through the library's own free call, even when a failed
// ASSERT leaves the test early.
struct ConfigDeleter {
    void operator()(qox_config* c) const { qox_free_config(c); }
};
using ConfigPtr = std::unique_ptr<qox_config, ConfigDeleter>;

TEST(Config, LineTable) {
    struct Row {
        const char* line;
        int result;
        const char* key;     // looked up afterwards (null: nothing set)
        // Null means the line must store nothing. Blanks around the key and value are trimmed but
        // inner ones stay, and the first '=' splits the line, so "eq=a=b" stores "a=b" under "eq".
        const char* value;
    } rows[] = {
        {"a=1", 0, "a", "1"},
        {"  spaced.key-1  =   some value  ", 0, "spaced.key-1", "some value"},
        {"quoted = \"x y\"", 0, "quoted", "\"x y\""},
        {"empty=", 0, "empty", ""},
        {"eq=a=b", 0, "eq", "a=b"},
        {"crlf=v\r\n", 0, "crlf", "v"},
        {"tab\t=\tv\tw", 0, "tab", "v\tw"},
        {"S3_GW_REQUEST_TIMEOUT=300000", 0, "S3_GW_REQUEST_TIMEOUT", "300000"},
        {"", 0, nullptr, nullptr},
        {"   \t ", 0, nullptr, nullptr},
        {"# comment = not a key", 0, "# comment", nullptr},
        {"   # indented comment", 0, nullptr, nullptr},
        {"novalue", -EINVAL, "novalue", nullptr},
        {"=value", -EINVAL, nullptr, nullptr},
        {"  = value", -EINVAL, nullptr, nullptr},
        {"bad key=1", -EINVAL, "bad", nullptr},
        {"bad/key=1", -EINVAL, nullptr, nullptr},
        {"k=line\nbreak", -EINVAL, "k", nullptr},
        {"k=esc\x1b", -EINVAL, "k", nullptr},
        {"k=del\x7f", -EINVAL, "k", nullptr},
    };
    for (const auto& r : rows) {
        ConfigPtr cfg(qox_create_config());
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(qox_parse_config_line(cfg.get(), r.line), r.result) << r.line;
        if (r.key) {
            const char* v = qox_config_getstr(cfg.get(), r.key);
            if (r.value) {
                ASSERT_NE(v, nullptr) << r.line;
                EXPECT_STREQ(v, r.value) << r.line;
            } else {
                EXPECT_EQ(v, nullptr) << r.line;
            }
        }
        // Looking up one key is not enough for a rejected line: "bad key=1" could have been stored
        // under its full name. An empty list rules that out.
        if (!r.value) {
            EXPECT_EQ(cfg->head, nullptr) << r.line;
        }
    }
    EXPECT_EQ(qox_parse_config_line(nullptr, "a=1"), -EINVAL);
}

// A leading zero does not mean octal, so "010" is 10 and not 8, while a sign may precede a hex
// prefix, so "-0x10" is -16. One past either end of the 64-bit range is refused, not clamped.
TEST(Config, GetintRangeAndForms) {
    struct Row {
        const char* value;
        int result;
        int64_t out;
    } rows[] = {
        {"0", 0, 0},
        {"42", 0, 42},
        {"-5", 0, -5},
        {"+7", 0, 7},
        {"010", 0, 10},
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"-0x10", 0, -16},
        {"9223372036854775807", 0, INT64_MAX},
        {"-9223372036854775808", 0, INT64_MIN},
        {"0x7fffffffffffffff", 0, INT64_MAX},
        {"9223372036854775808", -EINVAL, 0},
        {"-9223372036854775809", -EINVAL, 0},
        {"0x8000000000000000", -EINVAL, 0},
        {"99999999999999999999999", -EINVAL, 0},
        {"12a", -EINVAL, 0},
        {"1 2", -EINVAL, 0},
        {"0x", -EINVAL, 0},
        {"0xg", -EINVAL, 0},
        {"-", -EINVAL, 0},
        {"--1", -EINVAL, 0},
        {"", -EINVAL, 0},
        {"1.5", -EINVAL, 0},
    };
    for (const auto& r : rows) {
        ConfigPtr cfg(qox_create_config());
        ASSERT_EQ(qox_parse_config_line(cfg.get(), ("n=" + std::string(r.value)).c_str()), 0);
        // A marker value: a failed conversion must leave the caller's variable as it was, so 12345
        // has to survive.
        int64_t out = 12345;
        EXPECT_EQ(qox_config_getint(cfg.get(), "n", &out), r.result) << r.value;
        EXPECT_EQ(out, r.result == 0 ? r.out : 12345) << r.value;
    }
    ConfigPtr cfg(qox_create_config());
    int64_t out = 9;
    // A missing key gives -ENOENT, which callers can tell from the -EINVAL of a key whose value is
    // malformed.
    EXPECT_EQ(qox_config_getint(cfg.get(), "absent", &out), -ENOENT);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(qox_config_getstr(cfg.get(), "absent"), nullptr);
}

class ConfigFile : public ::testing::Test {
protected:
    // Replaces the file on each call. Binary mode keeps "\r\n" as written, and the temporary
    // stream is closed at the end of its statement, so the text is on file before the path is
    // returned.
    std::string write(const std::string& text) {
        std::string p = dir_.file("c.conf");
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    qox_test::TempDir dir_;
};

TEST_F(ConfigFile, ReadsSettingsLaterLinesWin) {
    std::string longv(1 << 20, 'v');
    std::string path = write("# settings\r\n\nlog_dir = /var/log/x\r\nmax_fails=5\nlong=" + longv +
                             "\nmax_fails = 0x10\n  # end\nlast=no newline");
    qox_config* raw = nullptr;
    // Starts at -1 so that the later check for 0 proves a successful read sets it.
    int bad = -1;
    ASSERT_EQ(qox_read_config(path.c_str(), &raw, &bad), 0);
    ConfigPtr cfg(raw);
    EXPECT_EQ(bad, 0);
    EXPECT_STREQ(qox_config_getstr(cfg.get(), "log_dir"), "/var/log/x");
    int64_t v;
    EXPECT_EQ(qox_config_getint(cfg.get(), "max_fails", &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(qox_config_getstr(cfg.get(), "long"), longv);
    EXPECT_STREQ(qox_config_getstr(cfg.get(), "last"), "no newline");
    int keys = 0;
    for (auto* e = cfg->head; e; e = e->next) keys++;
    // The four are log_dir, max_fails, long and last. The second max_fails replaces the first
    // entry instead of adding a fifth.
    EXPECT_EQ(keys, 4);
}

TEST_F(ConfigFile, BadLinesNameTheirNumber) {
    struct Row {
        std::string text;
        int line;
    } rows[] = {
        {"a=1\nb=2\nthis is wrong\nc=3\n", 3},
        {"a=1\nb\0=2\n", 2},
        {"\n\n\n\n" + std::string(100000, 'k') + "\n", 5},
        {"ok=1\n=\n", 2},
    };
    for (const auto& r : rows) {
        std::string path = write(r.text);
        // A non-null start value shows that a failed read clears the caller's pointer, so freeing
        // it afterwards cannot hit a stale address.
        qox_config* cfg = reinterpret_cast<qox_config*>(0x1);
        int bad = 0;
        EXPECT_EQ(qox_read_config(path.c_str(), &cfg, &bad), -EINVAL);
        EXPECT_EQ(bad, r.line);
        EXPECT_EQ(cfg, nullptr);
    }
    qox_config* cfg;
    // The line number is optional: null is accepted for it here, where no line is at fault.
    EXPECT_EQ(qox_read_config(dir_.file("missing.conf").c_str(), &cfg, nullptr), -ENOENT);
    EXPECT_EQ(qox_read_config(dir_.path().c_str(), &cfg, nullptr), -EISDIR);
}

TEST_F(ConfigFile, OutOfMemoryFailsCleanly) {
    std::string path = write("a=1\nb=2\nc=3\n");
    qox_config* warm = nullptr;   // lazy set-up of the file layer happens before the count
    ASSERT_EQ(qox_read_config(path.c_str(), &warm, nullptr), 0);
    qox_free_config(warm);
    int64_t bytes0, blocks0;
    qox_malloc_totals(&bytes0, &blocks0);
    // Small values of n fail early allocations and larger ones may let the read finish, so both
    // outcomes are accepted. A failure must be -ENOMEM with no config handed back.
    for (uint64_t n = 1; n < 14; n++) {
        qox_config* cfg = nullptr;
        qox_malloc_fail_after(n);
        int r = qox_read_config(path.c_str(), &cfg, nullptr);
        // Switched off before the checks, so that only the read runs under injected failure.
        qox_malloc_fail_after(0);
        if (r == 0) {
            EXPECT_STREQ(qox_config_getstr(cfg, "c"), "3");
            qox_free_config(cfg);
        } else {
            EXPECT_EQ(r, -ENOMEM) << n;
            EXPECT_EQ(cfg, nullptr);
        }
    }
    int64_t bytes1, blocks1;
    qox_malloc_totals(&bytes1, &blocks1);
    EXPECT_EQ(blocks1, blocks0);   // nothing left behind on any path
}

}  // namespace
