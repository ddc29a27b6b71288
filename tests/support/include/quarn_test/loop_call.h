// Running a piece of test code on a process loop's thread and waiting for it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "qox/loop.h"

namespace quarn_test {

// Runs `fn` on `proc`'s loop thread and returns once it ran. The loop
// touches the job after its routine returns: wait until the job is idle too,
// since it lives on this stack.
inline void run_on_loop(qox_process* proc, const std::function<void()>& fn) {
    struct Call {
        qox_job job;
        const std::function<void()>* fn;
        std::atomic<bool> ran{false};
    } call;
    call.fn = &fn;
    qox_job_init(
        &call.job, proc,
        [](qox_job* j) {
            auto* c = static_cast<Call*>(j->data);
            (*c->fn)();
            c->ran.store(true);
        },
        &call);
    qox_job_wakeup(&call.job);
    while (!call.ran.load() || call.job.state.load() != 0) std::this_thread::yield();
}

}  // namespace quarn_test
