/*
 * Runs the logger end to end: lines are captured from stderr or read back from a plain or gzip
 * file in a temporary directory, then compared with the expected text. The logger's settings are
 * process-wide, so a fixture puts them back after each test. Ordinary lines may still sit in
 * memory, so the file tests first flush, log a level-0 line or wait for the background flusher.
 * Fatal exits and the kill test run in child processes, whose files and stderr the parent then
 * inspects.
 */
#include "qox/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_child.h"

namespace {

using qox_test::run_command;
using qox_test::split_lines;
using qox_test::TempDir;

// Group 1 is the thread name, group 2 the one-digit level and group 3 the message.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[([^\]]*)\] (\d): (.*)$)");

// A file that cannot be opened reads as an empty string, so a polling caller simply does not find
// its text yet.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Restores the logger's globals and output after each test.
class Log : public ::testing::Test {
protected:
    // Runs after the test body, also when an ASSERT ended it early, so tests can change these
    // settings without undoing them. A TempDir local to the body is already destroyed here, while
    // its log may still be the output.
    void TearDown() override {
        qox_set_logfile(nullptr);
        qox_log_level = 2;
        trace_list = 0;
        qox_set_logrotate_filenum(10);
        qox_set_logrotate_size(100ull << 20);
    }
};

TEST_F(Log, LineFormatAndLevelGating) {
    qox_log_set_thread_name("tester");
    testing::internal::CaptureStderr();
    qox_log(2, "hello %d", 5);
    qox_log(3, "too detailed");
    qox_log(0, "with newline\n");
    qox_trace(7, "trace off");
    // With the level still at 2, a non-zero trace_list alone lets this level-8 trace through;
    // raising the level to 7 and then 8 below is the other way to turn traces on.
    trace_list = 1;
    qox_trace(8, "trace by list");
    trace_list = 0;
    qox_log_level = 7;
    qox_trace(7, "trace 7 on");
    qox_trace(8, "trace 8 off");
    qox_log_level = 8;
    qox_trace(8, "trace 8 on");
    std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStderr());

    std::vector<std::string> msgs;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        EXPECT_EQ(m[1], "tester");
        msgs.push_back(m[2].str() + " " + m[3].str());
    }
    // Of the eight calls, the level-3 line, the first level-7 trace and the level-8 trace at level
    // 7 are dropped. The message logged with its own newline looks like the others.
    EXPECT_EQ(msgs, (std::vector<std::string>{"2 hello 5", "0 with newline", "8 trace by list", "7 trace 7 on",
                                              "8 trace 8 on"}));
}

// A line the level drops costs a comparison: its arguments are not
// evaluated, so nothing is formatted for it (the callers on loop threads
// rely on that).
TEST_F(Log, DroppedLinesEvaluateNoArguments) {
    int evaluated = 0;
    // Counts its own calls, which shows whether an argument was evaluated even when no output
    // appears.
    auto arg = [&evaluated]() {
        evaluated++;
        return "x";
    };
    testing::internal::CaptureStderr();
    qox_log_level = 2;
    qox_log(3, "%s", arg());
    qox_log(6, "%s", arg());
    qox_trace(7, "%s", arg());
    EXPECT_EQ(evaluated, 0);
    qox_log(2, "%s", arg());
    trace_list = 1;
    qox_trace(8, "%s", arg());
    qox_log(5, "%s", arg());   // the trace list turns on traces only
    EXPECT_EQ(evaluated, 2);
    // The form with the comma operator keeps working.
    auto fails = [&]() { return qox_log(4, "%s", arg()), -1; };
    EXPECT_EQ(fails(), -1);
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(split_lines(testing::internal::GetCapturedStderr()).size(), 2u);
}

TEST_F(Log, HexdumpRowsWithOffsetsAndText) {
    testing::internal::CaptureStderr();
    // Sixteen letters fill the first row; the unprintable byte 1 and 'z' go to a second one. The
    // length 18 leaves out the terminating NUL.
    const char data[] = "ABCDEFGHIJKLMNOP\x01z";
    qox_log_hexdump(2, "blob", data, 18);
    std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStderr());
    // One header line and two rows. The second row's offset is hexadecimal, 00000010 for byte 16,
    // and byte 1 appears as a dot in its text column.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("blob: 18 bytes"), std::string::npos);
    EXPECT_NE(lines[1].find("00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("00000010: 01 7a"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "  .z");
}

TEST_F(Log, StrerrorTakesEitherSignAndKeepsUnknownTexts) {
    EXPECT_STREQ(qox_strerror(EINVAL), "Invalid argument");
    EXPECT_STREQ(qox_strerror(-ENOENT), "No such file or directory");
    // The pointer is kept across the threads below and compared again at the end, so the text of
    // an unknown code must outlive later calls and stay at the same address.
    const char* a = qox_strerror(123456);
    EXPECT_STREQ(a, "Unknown error 123456");
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        th.emplace_back([&] {
            // The remainder limits the codes to 100000 to 100006, so four threads keep asking for
            // the same seven texts and collide on their first use.
            for (int i = 0; i < 1000; i++)
                if (strcmp(qox_strerror(-(100000 + i % 7)), ("Unknown error " + std::to_string(100000 + i % 7)).c_str()))
                    bad++;
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(qox_strerror(-123456), a);   // same text, kept
    // INT_MIN has no positive counterpart in an int, so plain negation would overflow; only a
    // non-null text is required.
    EXPECT_NE(qox_strerror(INT_MIN), nullptr);
}

// Many threads, one plain file: every line arrives whole and in each
// thread's order.
TEST_F(Log, ThreadsWriteWholeLines) {
    TempDir dir;
    std::string path = dir.file("t.log");
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    constexpr int kThreads = 4, kLines = 3000;
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([t] {
            qox_log_set_thread_name(("w" + std::to_string(t)).c_str());
            // The padding varies from 0 to 299 characters, so lines of many lengths meet the
            // buffer ends at different places.
            for (int i = 0; i < kLines; i++) qox_log(2, "thread %d line %d %s", t, i, std::string(i % 300, 'x').c_str());
        });
    for (auto& t : th) t.join();
    qox_log_flush();
    // Holds the number expected next from each thread. Lines of different threads may mix freely,
    // but within one thread a gap, repeat or swap breaks the count.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : split_lines(read_file(path))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        int t, i;
        ASSERT_EQ(sscanf(m[3].str().c_str(), "thread %d line %d", &t, &i), 2) << l;
        EXPECT_EQ(m[1], "w" + std::to_string(t));
        EXPECT_EQ(i, next[t]);
        EXPECT_EQ(m[3].str().size(), std::string("thread " + std::to_string(t) + " line " + std::to_string(i) + " ").size() + i % 300);
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kLines);
}

// Level-0 lines are on disk when the call returns; others get there
// without any flush call (the background flusher).
TEST_F(Log, ErrorsAreWrittenAtOnceOthersSoonAfter) {
    TempDir dir;
    std::string path = dir.file("t.log");
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    qox_log(2, "notice before");
    qox_log(0, "an error");
    // There is no flush call before this read: the level-0 line alone must bring itself and the
    // earlier notice to the file.
    std::string s = read_file(path);
    EXPECT_NE(s.find("2: notice before\n"), std::string::npos);
    EXPECT_NE(s.find("0: an error\n"), std::string::npos);

    qox_log(2, "idle line");
    // Polls for up to 500 times 10 ms, about five seconds of sleep, and stops as soon as the line
    // shows up.
    for (int i = 0; i < 500 && read_file(path).find("idle line") == std::string::npos; i++) usleep(10000);
    EXPECT_NE(read_file(path).find("2: idle line\n"), std::string::npos);
}

// Full buffers go to the background writer; a level-0 line still finds
// every earlier line on disk before it when the call returns, also those
// of buffers handed off and not yet written, each exactly once.
TEST_F(Log, ErrorLineFollowsHandedOffBuffers) {
    TempDir dir;
    for (const char* name : {"h.log", "h.log.gz"}) {
        SCOPED_TRACE(name);
        std::string path = dir.file(name);
        ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
        constexpr int kLines = 2000;   // about 5 buffers
        const std::string pad(100, 'p');
        // The second round writes to the same open file, so lines already forced out in the first
        // would show up here if they were written again.
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < kLines; i++) qox_log(2, "r%d line %d %s", round, i, pad.c_str());
            qox_log(0, "r%d error", round);
            int st = 0;
            // The gzip file is read while the logger still has it open; the zero status required
            // below means zcat finds a complete stream after the level-0 line.
            std::string text = std::string(name).find(".gz") != std::string::npos
                                   ? run_command("zcat '" + path + "'", &st)
                                   : read_file(path);
            ASSERT_EQ(st, 0);
            std::vector<std::string> lines = split_lines(text);
            // A round adds 2000 lines and one error: 2001 lines after the first and 4002 after the
            // second, whose lines start at index 2001.
            ASSERT_EQ(lines.size(), static_cast<size_t>((round + 1) * (kLines + 1)));
            size_t at = static_cast<size_t>(round * (kLines + 1));
            for (int i = 0; i < kLines; i++) {
                const std::string& l = lines[at + i];
                const std::string want = "] 2: r" + std::to_string(round) + " line " + std::to_string(i) + " " + pad;
                // Only the tail is compared, because the time and thread name in front vary. The
                // size test comes first, as the subtraction would wrap on a shorter line.
                ASSERT_TRUE(l.size() > want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0) << l;
            }
            EXPECT_NE(lines[at + kLines].find("0: r" + std::to_string(round) + " error"), std::string::npos);
        }
        qox_set_logfile(nullptr);
    }
}

TEST_F(Log, LongLineIsWrittenWhole) {
    TempDir dir;
    std::string path = dir.file("t.log.gz");
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    // The message exceeds 200000 bytes and must come out as one line, neither cut nor split; the
    // short line after it shows that output carries on.
    std::string big(200000, 'q');
    qox_log(2, "big %s end", big.c_str());
    qox_log(2, "after");
    qox_log_flush();
    int st;
    std::vector<std::string> lines = split_lines(run_command("zcat '" + path + "'", &st));
    EXPECT_EQ(st, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("big " + big + " end"), std::string::npos);
    EXPECT_NE(lines[1].find("after"), std::string::npos);
}

// A fork neither loses nor repeats buffered lines, and the child can log.
TEST_F(Log, ForkKeepsLinesOnce) {
    TempDir dir;
    std::string path = dir.file("f.log.gz");
    ASSERT_EQ(qox_set_logfile(path.c_str()), 0);
    // Not flushed before the fork, so the line may still be in memory, where parent and child
    // would both hold a copy.
    qox_log(2, "before fork");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qox_log(2, "in child");
        qox_log_flush();
        // _exit skips exit handlers and static destructors, so the child's line depends on the
        // explicit flush before it.
        _exit(0);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(st, 0);
    qox_log(2, "parent after");
    qox_log_flush();
    std::string text = run_command("zcat '" + path + "'", &st);
    EXPECT_EQ(st, 0);
    for (const char* s : {"before fork", "in child", "parent after"}) {
        size_t at = text.find(s);
        EXPECT_NE(at, std::string::npos) << s;
        // Searching again from just past the first hit must find nothing, which rules out a second
        // copy of the line.
        EXPECT_EQ(text.find(s, at + 1), std::string::npos) << s;
    }
}

// qox_err and qox_fatal leave their message in the exit-message file and
// exit with status 1; qox_bug aborts with its place in the source.
TEST_F(Log, FatalWritesExitMessageAndExitsOne) {
    TempDir dir;
    std::string msg = dir.file("exit.msg");
    std::string logp = dir.file("d.log");
    // EXPECT_EXIT runs the block in a child process and matches the pattern against its stderr.
    // The parent's logger keeps its settings, and the files left behind are read afterwards. The
    // message must reach stderr although a log file is set.
    EXPECT_EXIT(
        {
            qox_set_logfile(logp.c_str());
            qox_set_exit_msg_file(msg.c_str());
            qox_fatal("cannot go on: %s", "disk gone");
        },
        testing::ExitedWithCode(1), "cannot go on: disk gone");
    EXPECT_EQ(read_file(msg), "cannot go on: disk gone\n");
    EXPECT_NE(read_file(logp).find("0: cannot go on: disk gone\n"), std::string::npos);

    // Reuses the message file of the first child. The pattern names this source file, so the
    // reported place is that of the caller.
    EXPECT_EXIT(
        {
            qox_set_exit_msg_file(msg.c_str());
            qox_alloc_failed();
        },
        testing::ExitedWithCode(1), "allocation failed .*log_test.cc:[0-9]+");
    EXPECT_NE(read_file(msg).find("allocation failed"), std::string::npos);
}

TEST_F(Log, BugAbortsWithPlace) {
    TempDir dir;
    std::string msg = dir.file("exit.msg");
    EXPECT_EXIT(
        {
            qox_set_exit_msg_file(msg.c_str());
            qox_bug("state %d impossible", 3);
        },
        testing::KilledBySignal(SIGABRT), "BUG at .*log_test.cc:[0-9]+ .*: state 3 impossible");
    EXPECT_NE(read_file(msg).find("state 3 impossible"), std::string::npos);
    int x = 1;
    // The message must carry the condition as written in the source, not its value.
    EXPECT_EXIT(qox_assert(x == 2), testing::KilledBySignal(SIGABRT), "assertion failed: x == 2");
}

// A child logging to a .gz file is killed with SIGKILL: every line up to its
// last reported flush is readable.
TEST_F(Log, GzipSurvivesKill) {
    TempDir dir;
    std::string path = dir.file("crash.log.gz");
    qox_test::Child child;
    ASSERT_TRUE(child.start({qox_test::tool_path("log_crash_tool"), path}));
    std::string line;
    int flushed = -1;
    // Takes up to 20 reports and keeps the latest number. If none arrives, flushed stays -1 and
    // the next check fails.
    for (int reports = 0; reports < 20 && child.read_line(&line); reports++) flushed = std::stoi(line);
    ASSERT_GE(flushed, 0);
    child.signal(SIGKILL);
    child.wait();

    int st;
    // The kill can leave the gzip stream unfinished, so zcat may complain and return an error; its
    // stderr is dropped and its status is not checked.
    std::vector<std::string> lines = split_lines(run_command("zcat '" + path + "' 2>/dev/null", &st));
    // Line numbers start at 0, so a report of n needs at least n + 1 lines. Lines beyond the last
    // report may be there too and are not examined.
    ASSERT_GT(lines.size(), static_cast<size_t>(flushed));
    for (int i = 0; i <= flushed; i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
        EXPECT_EQ(m[3], "crash line " + std::to_string(i));
    }
}

}  // namespace
