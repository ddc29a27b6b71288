// Helpers for tests that drive a process loop from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <thread>

#include "qox/loop.h"

namespace qox_test {

// A started loop; terminated and released at the end of the test.
class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qox_process_init(&proc_, 0), 0);
        ASSERT_EQ(qox_process_start(&proc_, "test-loop"), 0);
    }
    void TearDown() override {
        qox_process_terminate(&proc_, 0);
        qox_process_wait(&proc_);
        qox_process_fini(&proc_);
    }

    // Run `fn` on the loop thread and wait for it.
    void on_loop(std::function<void()> fn) {
        struct Call {
            qox_job job;
            std::function<void()> fn;
        } call;
        call.fn = std::move(fn);
        qox_job_init(&call.job, &proc_, [](qox_job* j) { static_cast<Call*>(j->data)->fn(); }, &call);
        qox_job_wakeup(&call.job);
        // The job is idle again only once the loop is done with it (its
        // state is written after the routine returns).
        spin_until([&] { return call.job.state.load() == 0; });
    }

    // Wait until every timer due at the current (manual) time has fired: a
    // timer armed now with delay 0 fires after all of them.
    void sync_timers() {
        qox_timer t;
        std::atomic<bool> fired{false};
        on_loop([&] {
            init_timer(&t, &proc_, [](qox_timer* tt) { static_cast<std::atomic<bool>*>(tt->data)->store(true); },
                       &fired);
            mod_timer(&t, 0);
        });
        spin_until([&] { return fired.load(); });
    }

    static void spin_until(const std::function<bool()>& cond) {
        for (unsigned i = 0; !cond(); i++) {
            if (i < 100)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    qox_process proc_{};
};

// Poll `cond` until true or a generous deadline passes (a liveness bound for
// a loaded machine, not a timing assertion).
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qox_test
