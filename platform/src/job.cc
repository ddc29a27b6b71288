// Jobs: routines woken from any thread and run on the loop thread.
//
// A job's state moves idle -> queued -> running -> idle; a wake-up while it
// runs moves it to rerun, and the loop queues it again when the routine
// returns. Wake-ups that find it queued (or rerun) coalesce. Every wake-up
// is a read-modify-write of the state with release order, and the loop takes
// it with acquire order, so the routine sees what the waker wrote before
// waking. The loop touches a job after its routine returns, and keeps queued
// jobs on its lists: a job's memory must outlive its routine, and a queued
// job must be cancelled before it is freed. The run queue lock is taken only for idle -> queued; the eventfd
// is written only when the loop may be sleeping, and only once per sleep.
#include "loop_internal.h"

using namespace qox::loop;

void qox_job_init(qox_job* job, qox_process* p, qox_job_fn fn, void* data) {
    qox_list_init(&job->link);
    job->fn = fn;
    job->data = data;
    job->proc = p ? p : qox_current_process();
    job->state.store(JOB_IDLE, std::memory_order_relaxed);
}

void qox_job_wakeup(qox_job* job) {
    uint32_t s = job->state.load(std::memory_order_relaxed);
    for (;;) {
        switch (s) {
        case JOB_QUEUED:
        case JOB_RERUN:
            // Already going to run; the RMW publishes our writes to it.
            if (job->state.compare_exchange_weak(s, s, std::memory_order_release, std::memory_order_relaxed))
                return;
            break;
        case JOB_RUNNING:
            if (job->state.compare_exchange_weak(s, JOB_RERUN, std::memory_order_release,
                                                 std::memory_order_relaxed))
                return;
            break;
        default: {
            qox_loop_impl* impl = job->proc->impl;
            bool need_wake = false;
            {
                std::lock_guard<std::mutex> l(impl->run_lock);
                if (!job->state.compare_exchange_strong(s, JOB_QUEUED, std::memory_order_release,
                                                        std::memory_order_relaxed))
                    break;   // changed under us: look again
                qox_list_add_tail(&job->link, &impl->run_queue);
                if (impl->sleeping) {
                    impl->sleeping = false;
                    need_wake = true;
                }
            }
            if (need_wake) wake(impl);
            return;
        }
        }
    }
}

void qox_job_cancel(qox_job* job) {
    qox_loop_impl* impl = job->proc->impl;
    std::lock_guard<std::mutex> l(impl->run_lock);
    uint32_t s = job->state.load(std::memory_order_relaxed);
    for (;;) {
        if (s == JOB_QUEUED) {
            // Idle -> queued happens under run_lock, so a queued job is on
            // the run queue or in the loop's current batch.
            if (job->state.compare_exchange_weak(s, JOB_IDLE, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                qox_list_del(&job->link);
                return;
            }
        } else if (s == JOB_RERUN) {
            // Cancelled from its own routine: drop the pending re-run.
            if (job->state.compare_exchange_weak(s, JOB_RUNNING, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                return;
        } else {
            return;
        }
    }
}

namespace qox::loop {

bool jobs_pending(qox_loop_impl* impl) {
    return !qox_list_empty(&impl->run_queue);
}

// Run the jobs queued before this point; jobs queued while they run (also
// re-runs) wait for the next turn, so descriptors and timers are not starved.
void jobs_run(qox_loop_impl* impl) {
    {
        std::lock_guard<std::mutex> l(impl->run_lock);
        qox_list_splice_tail(&impl->run_queue, &impl->batch);
    }
    while (!qox_list_empty(&impl->batch)) {
        qox_job* job = qox_list_first_entry(&impl->batch, qox_job, link);
        // The batch is the loop thread's own: wakers never touch the link of
        // a queued job, and qox_job_cancel runs on this thread.
        qox_list_del(&job->link);
        job->state.exchange(JOB_RUNNING, std::memory_order_acq_rel);
        job->fn(job);
        uint32_t s = JOB_RUNNING;
        if (job->state.compare_exchange_strong(s, JOB_IDLE, std::memory_order_acq_rel)) continue;
        // Woken while running: once more, next turn.
        std::lock_guard<std::mutex> l(impl->run_lock);
        job->state.store(JOB_QUEUED, std::memory_order_release);
        qox_list_add_tail(&job->link, &impl->run_queue);
    }
}

}  // namespace qox::loop
