/*
 * Checks the parsing of size and rotation settings, then log rotation itself on real files. The
 * parser tests run tables of accepted and refused strings. The rotation tests set small limits or
 * damage a file, log through the ordinary calls, and look at which numbered files exist and what
 * they hold. They flush before reading, and their fixture closes the log and restores the
 * process-wide limits afterwards.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qox/log.h"
#include "test_child.h"

namespace {

using qox_test::run_command;
using qox_test::split_lines;
using qox_test::TempDir;

// A spec is a count, a lowercase x and a size with an optional binary unit. 16777215T is (2^24 -
// 1) * 2^40, which still fits in 64 bits, while 16777216T is exactly 2^64 and does not. Signs,
// spaces and trailing text are refused, although strtoull alone would accept some of them.
TEST(LogrotateSpec, Table) {
    struct Row {
        const char* spec;
        int result;
        uint64_t count, size;
    } rows[] = {
        {"10x100M", 0, 10, 100ull << 20},
        {"5x64M", 0, 5, 64ull << 20},
        {"10x1048576", 0, 10, 1048576},
        {"3x2K", 0, 3, 2048},
        {"1x1G", 0, 1, 1ull << 30},
        {"2x7T", 0, 2, 7ull << 40},
        {"2x16777215T", 0, 2, 16777215ull << 40},
        {"2x16777216T", -1, 0, 0},          // size overflows
        {"99999999999999999999x1M", -1, 0, 0},
        {"2x99999999999999999999", -1, 0, 0},
        {"0x100M", -1, 0, 0},
        {"10x0", -1, 0, 0},
        {"10x0M", -1, 0, 0},
        {"-1x100M", -1, 0, 0},
        {"10x-5M", -1, 0, 0},
        {"10x100MB", -1, 0, 0},
        {"10x100M ", -1, 0, 0},
        {"10x100Q", -1, 0, 0},
        {" 10x100M", -1, 0, 0},
        {"10 x100M", -1, 0, 0},
        {"10X100M", -1, 0, 0},
        {"10x", -1, 0, 0},
        {"x100M", -1, 0, 0},
        {"10", -1, 0, 0},
        {"", -1, 0, 0},
        {"10xM", -1, 0, 0},
        {"+10x100M", -1, 0, 0},
    };
    for (const auto& r : rows) {
        // 77 marks the outputs, so a refused spec is also seen to leave both of them untouched.
        uint64_t c = 77, s = 77;
        EXPECT_EQ(parse_logrotate_diskspace(r.spec, &c, &s), r.result) << r.spec;
        EXPECT_EQ(c, r.result == 0 ? r.count : 77) << r.spec;
        EXPECT_EQ(s, r.result == 0 ? r.size : 77) << r.spec;
    }
    EXPECT_EQ(parse_logrotate_diskspace(nullptr, nullptr, nullptr), -1);
}

// Unlike the size in a rotation spec, a plain size may be 0. A lowercase unit is accepted too:
// 256m is 256 * 2^20 bytes.
TEST(ParseSize, UnitsZeroAndRefusals) {
    const struct {
        const char* spec;
        int result;
        uint64_t bytes;
    } rows[] = {
        {"0", 0, 0},
        {"4096", 0, 4096},
        {"64K", 0, 64ull << 10},
        {"256m", 0, 256ull << 20},
        {"2G", 0, 2ull << 30},
        {"1T", 0, 1ull << 40},
        {"16777215T", 0, 16777215ull << 40},
        {"16777216T", -1, 0},
        {"99999999999999999999", -1, 0},
        {"", -1, 0},
        {"M", -1, 0},
        {"-1M", -1, 0},
        {" 1M", -1, 0},
        {"1MB", -1, 0},
        {"1M ", -1, 0},
        {"1Q", -1, 0},
    };
    for (const auto& r : rows) {
        uint64_t b = 77;
        EXPECT_EQ(qox_parse_size(r.spec, &b), r.result) << r.spec;
        EXPECT_EQ(b, r.result == 0 ? r.bytes : 77) << r.spec;
    }
    EXPECT_EQ(qox_parse_size(nullptr, nullptr), -1);
}

class Rotate : public ::testing::Test {
protected:
    void TearDown() override {
        qox_set_logfile(nullptr);
        qox_set_logrotate_filenum(10);
        qox_set_logrotate_size(100ull << 20);
        // The default action of SIGHUP ends the process, so a thread that raises it must be joined
        // before this point.
        signal(SIGHUP, SIG_DFL);
    }
    // A member rather than a local of the test, so the directory outlives TearDown and the log is
    // closed before it goes.
    TempDir dir_;
};

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Groups 1 and 2 are the thread digit from the line's header and from its message, group 3 is the
// number and group 4 the padding. Comparing the first two catches a header joined to another
// thread's message.
const std::regex kWorkLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[w(\d)\] 2: w(\d) n(\d+) (x*)$)");

// Several threads log while rotations happen by size, on request and by
// SIGHUP. Afterwards at most three files exist, each a valid gzip file of
// whole lines, and each thread's numbers rise from the oldest file to the
// newest.
TEST_F(Rotate, UnderLoadFilesStayWholeAndOrdered) {
    std::string path = dir_.file("load.log.gz");
    qox_set_logrotate_filenum(3);
    // With only 4096 bytes per file, the 16000 lines cause many rotations by size on top of the
    // requested ones.
    qox_set_logrotate_size(4096);
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    signal(SIGHUP, qox_ext_logrotate_sighandler);
    constexpr int kThreads = 4, kLines = 4000;
    std::atomic<bool> stop{false};
    std::thread rotator([&] {
        for (int i = 0; !stop; i++) {
            // Even passes raise the signal and odd ones call directly, about a millisecond apart.
            // raise delivers to the calling thread, so the handler runs here while the other
            // threads are logging.
            if (i % 2)
                qox_log_rotate();
            else
                raise(SIGHUP);
            usleep(1000);
        }
    });
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([t] {
            qox_log_set_thread_name(("w" + std::to_string(t)).c_str());
            for (int i = 0; i < kLines; i++) {
                qox_log(2, "w%d n%d %s", t, i, std::string(i % 97, 'x').c_str());
                if (i % 500 == 0) qox_log_flush();
            }
        });
    for (auto& t : th) t.join();
    stop = true;
    rotator.join();
    // The workers and the rotator have ended, so this is the last line. It continues w0's numbers,
    // which stopped at 3999, with 4000. The space after the number is needed by kWorkLine, which
    // then accepts empty padding.
    qox_log_set_thread_name("w0");
    qox_log(2, "w0 n%d ", kLines);
    qox_log_flush();

    // The limit of 3 counts the current file as well, leaving room for .1 and .2 only. The number
    // goes before the .gz ending, and a higher number means an older file.
    EXPECT_FALSE(exists(dir_.file("load.log.3.gz")));
    std::vector<std::string> files = {dir_.file("load.log.2.gz"), dir_.file("load.log.1.gz"), path};
    std::map<int, int> last;   // thread -> last number seen
    int seen = 0;
    for (const auto& f : files) {
        ASSERT_TRUE(exists(f)) << f;
        int st;
        run_command("zcat -t '" + f + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << f;
        std::string text = run_command("zcat '" + f + "'", &st);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << f;
        for (const auto& l : split_lines(text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, kWorkLine)) << f << ": " << l;
            int t = std::stoi(m[1]), n = std::stoi(m[3]);
            EXPECT_EQ(m[2], m[1]);
            EXPECT_EQ(m[4].length(), n < kLines ? static_cast<size_t>(n % 97) : 0u);
            // Rotation deletes old files, so a thread's first surviving number can be anything.
            // From there on the numbers must rise across file borders too.
            if (last.count(t)) {
                EXPECT_GT(n, last[t]) << l;
            }
            last[t] = n;
            seen++;
        }
    }
    EXPECT_GT(seen, 0);
    EXPECT_EQ(last[0], kLines);   // the newest line is kept
}

TEST_F(Rotate, PlainFileBySizeKeepsCount) {
    std::string path = dir_.file("p.log");
    qox_set_logrotate_filenum(2);
    qox_set_logrotate_size(1000);
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    for (int i = 0; i < 200; i++) {
        qox_log(2, "line %03d", i);
        // Flushing after every line lets the size limit be noticed within one line's length, which
        // is why the rotated file is between 1000 and 1100 bytes.
        qox_log_flush();
    }
    EXPECT_TRUE(exists(dir_.file("p.log.1")));
    EXPECT_FALSE(exists(dir_.file("p.log.2")));
    int st;
    std::string cur = run_command("cat '" + path + "'", &st);
    std::string old = run_command("cat '" + dir_.file("p.log.1") + "'", &st);
    EXPECT_NE(cur.find("line 199\n"), std::string::npos);
    EXPECT_LE(old.size(), 1100u);   // rotated at the first flush past the size
    EXPECT_GE(old.size(), 1000u);
    // A line takes at least 42 bytes, so 200 lines make 8400 or more. That is several files'
    // worth, and the first line has been rotated out.
    EXPECT_EQ(old.find("line 000"), std::string::npos);
}

// A .gz file cut short by a crash is moved aside when the next process
// opens it, instead of hiding the new lines behind a broken member.
TEST_F(Rotate, TornGzipFileIsMovedAsideOnOpen) {
    std::string path = dir_.file("torn.log.gz");
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    for (int i = 0; i < 100; i++) qox_log(2, "old line %d", i);
    qox_log_flush();
    qox_set_logfile(nullptr);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A gzip member ends with an 8-byte trailer, so cutting 5 bytes damages only that. The file
    // counts as torn, yet its text can still be unpacked.
    ASSERT_EQ(::truncate(path.c_str(), st.st_size - 5), 0);

    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    qox_log(2, "new line");
    qox_log_flush();
    int rc;
    std::string cur = run_command("zcat '" + path + "'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(cur.find("new line"), std::string::npos);
    EXPECT_EQ(cur.find("old line"), std::string::npos);
    // zcat reports the damaged trailer, so its stderr is dropped and its status ignored; the last
    // old line must still come out.
    std::string old = run_command("zcat '" + dir_.file("torn.log.1.gz") + "' 2>/dev/null", &rc);
    EXPECT_NE(old.find("old line 99"), std::string::npos);

    // A complete file is appended to.
    qox_set_logfile(nullptr);
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    qox_log(2, "appended");
    qox_log_flush();
    cur = run_command("zcat '" + path + "'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(cur.find("new line"), std::string::npos);
    EXPECT_NE(cur.find("appended"), std::string::npos);
    // Opening the complete file must not move it aside, so no second numbered file has appeared.
    EXPECT_FALSE(exists(dir_.file("torn.log.2.gz")));
}

TEST_F(Rotate, OpenFailsForMissingDirectory) {
    // Failure comes back as a negative errno value. With no log file open, the rotation request
    // after it succeeds and does nothing.
    EXPECT_EQ(qox_set_logfile(dir_.file("no/such/dir.log").c_str()), -ENOENT);
    EXPECT_EQ(qox_log_rotate(), 0);   // nothing to rotate
}

}  // namespace
