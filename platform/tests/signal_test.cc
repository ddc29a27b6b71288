// Signals on the loop, termination by SIGTERM in a real child process, and
// the time divisor as a fresh process reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "loop_test_util.h"
#include "qox/log.h"
#include "qox/loop.h"

// The tests cover two kinds of process. Those that need a process of their own start a helper tool
// through Child, which connects the tool's standard output to a pipe; the test reads the expected
// lines and then collects the exit status. The rest run a loop inside the test process and learn
// what happened on it from atomics or captured stderr. Fatal signals are raised in death-test
// children, so the test process itself survives them.
extern char** environ;

namespace {

std::string tool_path() {
    const char* dir = getenv("QUARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/platform/loop_signal_tool";
}

// A child process whose standard output we read line by line.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
        int fds[2];
        // With close-on-exec the child keeps only the copy that dup2 makes as descriptor 1. If the
        // pipe cannot be made, pid_ stays -1 and started() reports false.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        std::string path = tool_path();
        argv.push_back(path.data());
        // argv holds pointers into path and these copies, so both must stay alive and unchanged
        // until posix_spawn returns.
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        // The list is filled completely before pointers into it are taken, because a growing
        // vector moves its strings and would leave envp dangling.
        std::vector<std::string> env_store;
        for (char** e = environ; *e; e++) env_store.push_back(*e);
        for (const auto& e : extra_env) env_store.push_back(e);
        std::vector<char*> envp;
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held this write end open, reading would never reach end of output, even
        // after the child had exited.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        // Only a child that has not been reaped is killed: wait_status() resets pid_ to -1, so a
        // process id the system may have reused is never signalled.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Next line of output; false at end of output.
    bool line(std::string* l) {
        l->clear();
        char c;
        for (;;) {
            ssize_t n = read(out_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // Text without a final newline still counts as a line; the call after it finds nothing
            // and returns false. Read errors other than EINTR end the output too.
            if (n <= 0) return !l->empty();
            if (c == '\n') return true;
            l->push_back(c);
        }
    }
    std::vector<std::string> rest() {
        std::vector<std::string> v;
        std::string l;
        while (line(&l)) v.push_back(l);
        return v;
    }
    // Reaps the child, so call it once. Read long output first, as a child blocked on a full pipe
    // does not exit.
    int wait_status() {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(Signal, SigtermRunsTerminationJobsAndEndsTheLoop) {
    Child c({"term"});
    ASSERT_TRUE(c.started());
    std::string l;
    ASSERT_TRUE(c.line(&l));
    ASSERT_EQ(l, "ready");
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    // The order matters: the job named second finishes draining before first runs. SIGTERM is 15,
    // which shows up both in the last line and in the exit status.
    std::vector<std::string> want = {"signal on loop", "second draining", "second done", "first", "result 15"};
    EXPECT_EQ(c.rest(), want);
    int st = c.wait_status();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), SIGTERM);
}

TEST(Signal, TimeDivisorIsReadOncePerProcess) {
    // Each expected line is the divisor, then the resulting period. With divisor 10, 1500 becomes
    // 150, 5 becomes 1 rather than 0, and 0 stays 0. Zero, negative or not fully numeric settings
    // count as divisor 1.
    static const struct {
        const char* env;
        const char* arg;
        const char* out;
    } kCases[] = {
        {nullptr, "1500", "1 1500"},
        {"QUARN_TIME_DIVISOR=10", "1500", "10 150"},
        {"QUARN_TIME_DIVISOR=10", "5", "10 1"},
        {"QUARN_TIME_DIVISOR=10", "0", "10 0"},
        {"QUARN_TIME_DIVISOR=0", "1500", "1 1500"},
        {"QUARN_TIME_DIVISOR=abc", "1500", "1 1500"},
        {"QUARN_TIME_DIVISOR=-4", "1500", "1 1500"},
        {"QUARN_TIME_DIVISOR=3x", "1500", "1 1500"},
    };
    for (const auto& k : kCases) {
        std::vector<std::string> env;
        if (k.env) env.push_back(k.env);
        // Child appends its extra entries after the inherited environment, so an inherited setting
        // would come first and could hide the one under test.
        unsetenv("QUARN_TIME_DIVISOR");
        Child c({"period", k.arg}, env);
        ASSERT_TRUE(c.started());
        std::string l;
        ASSERT_TRUE(c.line(&l));
        EXPECT_EQ(l, k.out) << (k.env ? k.env : "(unset)") << " " << k.arg;
        int st = c.wait_status();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

// Handlers run on the loop thread with the signal number, for handlers
// added before the loop starts and, from another thread, while it runs.
TEST(Signal, HandlersRunOnTheLoop) {
    struct Ctx {
        qox_process p{};
        std::atomic<int> usr1{0}, usr2{0}, off_loop{0};
    };
    // Static storage keeps the context valid for the loop thread even if a failed ASSERT leaves
    // the test early.
    static Ctx c;
    ASSERT_EQ(qox_process_init(&c.p, 0), 0);
    sigset_t s1, s2;
    sigemptyset(&s1);
    sigaddset(&s1, SIGUSR1);
    sigemptyset(&s2);
    sigaddset(&s2, SIGUSR2);
    auto fn = [](qox_process* p, int signo, void* arg) {
        auto* c = static_cast<Ctx*>(arg);
        if (!qox_process_on_loop(p)) c->off_loop++;
        (signo == SIGUSR1 ? c->usr1 : c->usr2)++;
    };
    ASSERT_EQ(qox_signal_add_handler(&c.p, &s1, fn, &c), 0);
    ASSERT_EQ(qox_process_start(&c.p, "sig-loop"), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(qox_test::eventually([&] { return c.usr1.load() == 1; }));

    // Added while the loop runs: it blocks the signal itself on a later turn.
    std::thread other([&] { qox_signal_add_handler(&c.p, &s2, fn, &c); });
    other.join();
    // A signal sent to the process may go to any thread that does not block it, and the default
    // action of SIGUSR2 ends the process, so this thread must block it too.
    qox_signal_block(&s2);
    // Two turns of the loop: the second starts after it applied the new mask.
    for (int i = 0; i < 2; i++) {
        struct Barrier {
            qox_job j;
            std::atomic<bool> done{false};
        } b;
        qox_job_init(&b.j, &c.p, [](qox_job* j) { qox_container_of(j, Barrier, j)->done = true; }, nullptr);
        qox_job_wakeup(&b.j);
        // done is set inside the callback, while the loop may still be using the job. Waiting for
        // state 0 as well keeps b from leaving scope too soon.
        ASSERT_TRUE(qox_test::eventually([&] { return b.done.load() && b.j.state.load() == 0; }));
    }
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    ASSERT_TRUE(qox_test::eventually([&] { return c.usr2.load() == 1; }));
    EXPECT_EQ(c.usr1.load(), 1);
    EXPECT_EQ(c.off_loop.load(), 0);
    qox_process_terminate(&c.p, 0);
    EXPECT_EQ(qox_process_wait(&c.p), 0);
    qox_process_fini(&c.p);
}

// Each fatal signal is reported with its name and a backtrace through the
// log, and the process still dies by that signal.
TEST(Signal, FatalSignalsAreLoggedWithABacktraceThenReraised) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // it does not inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        // sigabbrev_np leaves out the prefix: SIGSEGV gives "SEGV".
        std::string name = std::string("SIG") + sigabbrev_np(signo);
        EXPECT_EXIT(
            {
                qox_signal_set_fatal_handlers();
                if (signo == SIGABRT)
                    abort();
                else
                    raise(signo);
            },
            ::testing::KilledBySignal(signo), "fatal signal " + name + " \\(" + std::to_string(signo) + "\\).*\n.*#0 ")
            << name;
    }
}

// A blocking call on a loop thread leaves a level-8 trace; elsewhere none.
TEST(Signal, MightBlockIsTracedOnLoopThreadsOnly) {
    int saved = qox_log_level;
    qox_log_level = 8;
    qox_process p{};
    ASSERT_EQ(qox_process_init(&p, 0), 0);
    ::testing::internal::CaptureStderr();
    qox_might_block();   // not a loop thread
    qox_job j;
    qox_job_init(&j, &p, [](qox_job* jj) {
        qox_might_block();
        qox_process_terminate(jj->proc, 0);
    }, nullptr);
    qox_job_wakeup(&j);
    EXPECT_EQ(qox_process_run(&p, "blocky"), 0);
    qox_log_flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    // The level is global, so it is restored before the first ASSERT that could return early and
    // leave later tests at level 8.
    qox_log_level = saved;
    qox_process_fini(&p);
    // Two calls were made but just one trace may appear: the first search must succeed, and a
    // second one starting past it must fail. The loop's name in brackets ties the trace to the
    // call made in the job.
    size_t first = err.find("blocking call on the loop thread");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("blocking call on the loop thread", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("[blocky]"), std::string::npos) << err;
}

}  // namespace
