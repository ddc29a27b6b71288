// A child process commits through a storage log on real files and prints
// its acknowledgements; it is killed with SIGKILL at random moments (while
// starting up and replaying too). After each kill the log replays into the
// store, which must hold every acknowledged transaction and no transaction
// in part. The next child starts on what the last one left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarn_test/child.h"
#include "journal_test_util.h"
#include "log_model.h"

extern char** environ;

namespace {

using logmodel::State;

std::string tool_path() {
    const char* dir = std::getenv("QUARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/libqox_quarn/stor_log_crash_tool";
}

// The tool as a child whose standard output is read line by line.
using Child = quarn_test::ChildProcess;

int64_t matching_prefix(const State& prev, uint64_t first, size_t acked, size_t max_len, const State& got) {
    std::vector<uint64_t> txns;
    for (size_t i = 0; i < max_len; i++) txns.push_back(first + i);
    State s = logmodel::apply(prev, txns, acked);
    for (size_t n = acked;; n++) {
        if (s == got) return static_cast<int64_t>(n);
        if (n == txns.size()) return -1;
        for (uint32_t k : logmodel::txn_keys(txns[n])) s[k] = txns[n];
    }
}

TEST(StorLogKillTest, ReplayHoldsEveryAcknowledgedTransactionAfterSigkill) {
    jt::TempDir dir;
    std::mt19937_64 rng(4242);
    State prev(logmodel::kKeys, 0);
    uint64_t first = 1;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        jt::EnvScope env("QOX_JOURNAL_LZ4", round % 2 ? "1" : "0");
        Child child;
        ASSERT_TRUE(child.start({tool_path(), dir.path, std::to_string(first)})) << tool_path();
        std::vector<uint64_t> acked;
        if (round % 6 == 5) {
            // Somewhere in the replay or the open of the log.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        } else {
            std::string s;
            ASSERT_TRUE(child.read_line(&s));
            ASSERT_EQ(s, "ready");
            const size_t want = rng() % 80;
            while (acked.size() < want && child.read_line(&s)) {
                ASSERT_EQ(s.rfind("ack ", 0), 0u) << s;
                acked.push_back(std::stoull(s.substr(4)));
            }
        }
        const int status = child.kill_and_wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
        for (const std::string& s : child.rest())
            if (s.rfind("ack ", 0) == 0) acked.push_back(std::stoull(s.substr(4)));
        for (size_t i = 0; i < acked.size(); i++) ASSERT_EQ(acked[i], first + i) << "acknowledged out of order";

        jt::Loop loop;
        logmodel::Store st;
        ASSERT_EQ(st.open(dir.path), 0);
        State got;
        if (jt::file_size(dir / "log.j") >= 0) {
            uint64_t gen = 0;
            int r = -1;
            loop.run([&] { r = logmodel::replay(loop.proc(), dir.path, &st, &gen); });
            ASSERT_EQ(r, 0);
        }
        uint64_t stored_gen = 0;
        ASSERT_EQ(st.read_state(&got, &stored_gen), 0);
        st.close();
        // At most the committers' worth beyond the acknowledged ones was in flight.
        const int64_t n = matching_prefix(prev, first, acked.size(), acked.size() + 64, got);
        ASSERT_GE(n, 0) << acked.size() << " acknowledged";
        prev = got;
        first += acked.size() + 1000;
    }
}

}  // namespace
