// Private state of a process loop, shared by the loop, job, timer and
// signal sources. Not installed: nothing outside platform/src includes it.
#pragma once

#include <signal.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qox/list.h"
#include "qox/loop.h"

namespace qox::loop {

// Job states (qox_job::state).
enum : uint32_t {
    JOB_IDLE = 0,
    JOB_QUEUED = 1,    // on the shared run queue or in the batch being run
    JOB_RUNNING = 2,
    JOB_RERUN = 3,     // running and woken again: queue once more afterwards
};

// One registered descriptor. Events carry (generation << 32 | fd); an event
// whose generation no longer matches its slot belongs to an ioconn that was
// unregistered earlier in the same batch and is dropped.
struct IoSlot {
    qox_ioconn* conn = nullptr;
    uint32_t gen = 0;
};

struct SignalHandler {
    sigset_t set;
    qox_signal_fn fn;
    void* arg;
};

// Loop-load samples: cumulative busy time at a point in time.
struct LoadSample {
    uint64_t at_ns;
    uint64_t busy_ns;
};

}  // namespace qox::loop

struct qox_loop_impl {
    qox_process* proc = nullptr;
    int epfd = -1;
    int evfd = -1;      // wake-ups from other threads
    std::atomic<int> sigfd{-1};     // signalfd, created with the first signal handler

    std::thread thread;
    bool thread_started = false;
    std::atomic<pid_t> loop_tid{0};         // kernel id of the loop thread while it runs

    // ---- jobs: run_queue and sleeping under run_lock
    std::mutex run_lock;
    qox_list run_queue;
    bool sleeping = false;      // the loop may be (about to be) in epoll_wait
    qox_list batch;             // loop thread only: jobs taken for this turn

    // ---- timers (loop thread only)
    std::vector<qox_timer*> heap;
    uint64_t timer_seq = 0;

    // ---- descriptors (loop thread only)
    std::vector<qox::loop::IoSlot> slots;   // indexed by fd
    uint32_t io_gen = 0;

    // ---- signals
    std::mutex sig_lock;
    std::vector<qox::loop::SignalHandler> sig_handlers;
    sigset_t sig_mask;                      // union of handled signals
    std::atomic<bool> sig_mask_dirty{false};    // the loop thread must block more signals

    // ---- termination
    std::mutex term_lock;
    std::atomic<bool> terminating{false};
    int result = 0;
    qox_list term_jobs;             // most recent first
    bool term_phase = false;        // loop thread: running termination jobs
    qox_term_job* term_current = nullptr;
    bool stop = false;

    // ---- load accounting
    std::atomic<uint64_t> busy_total_ns{0};
    std::atomic<uint64_t> awake_since_ns{0};    // 0 while sleeping
    uint64_t start_ns = 0;
    uint64_t last_sample_ns = 0;    // loop thread only
    std::mutex load_lock;
    qox::loop::LoadSample samples[5] = {};
    unsigned nsamples = 0;
    unsigned sample_head = 0;

    // live-loop registry (for the manual clock)
    qox_loop_impl* live_next = nullptr;
};

namespace qox::loop {

// Wake the loop from any thread (eventfd write).
void wake(qox_loop_impl* impl);
// Wake every loop that exists (the manual clock moved).
void wake_all();

// Timers: loop thread.
// Microseconds until the first timer is due: 0 if due now, -1 if none (or,
// with the manual clock, none due yet: only advancing the clock makes it due).
int64_t timers_wait_us(qox_loop_impl* impl);
void timers_run(qox_loop_impl* impl);

// Jobs: loop thread.
bool jobs_pending(qox_loop_impl* impl);   // caller holds run_lock
void jobs_run(qox_loop_impl* impl);

// Signals: loop thread.
void signals_read(qox_loop_impl* impl);
void signals_block_on_loop(qox_loop_impl* impl);

// Reserved epoll tokens (fd slots use gen << 32 | fd with gen >= 1).
constexpr uint64_t TOKEN_WAKE = ~0ull;
constexpr uint64_t TOKEN_SIGNAL = ~0ull - 1;

uint64_t mono_ns();

}  // namespace qox::loop
