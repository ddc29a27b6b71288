// The event loop of a process: one thread runs every callback (jobs,
// timers, signals, socket and file completions), one at a time, on Linux
// epoll with an eventfd for wake-ups, a signalfd and a timer heap.
//
// Rules every user relies on:
// - qox_job_wakeup and mod_timer never run their routine inside the call;
//   it runs later, on the loop thread.
// - qox_job_wakeup may be called from any thread; wake-ups coalesce: a job
//   woken several times before it runs runs once; woken while running, it
//   runs once more afterwards.
// - Timers and ioconns are touched only on the loop thread (or by the owner
//   thread before qox_process_start).
// - qox_process_terminate (any thread) runs the termination jobs on the
//   loop, in reverse order of registration, each one after the previous one
//   has reported done (a job may finish asynchronously, so a daemon can
//   drain first); then the loop ends and qox_process_wait returns the result.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "qox/base.h"
#include "qox/list.h"

struct qox_loop_impl;

// The process object: owns the loop and its thread. Embeddable; everything
// else lives behind `impl`.
struct qox_process {
    qox_loop_impl* impl;
};

// ---- process ---------------------------------------------------------------

// Prepare the loop (epoll, eventfd). `flags` is reserved (0). 0 or -errno.
QOX_EXPORT int qox_process_init(qox_process* p, unsigned flags);
// Start the loop thread named `thread_name`. 0, or non-zero on failure.
QOX_EXPORT int qox_process_start(qox_process* p, const char* thread_name);
// Run the loop on the calling thread until it ends; its result.
QOX_EXPORT int qox_process_run(qox_process* p, const char* thread_name);
// Wait for the loop thread to end; the loop's result.
QOX_EXPORT int qox_process_wait(qox_process* p);
// Ask the loop to end with `result` (first call wins): termination jobs
// run first. Any thread, also before the loop starts.
QOX_EXPORT void qox_process_terminate(qox_process* p, int result);
// Release the loop's resources after qox_process_wait.
QOX_EXPORT void qox_process_fini(qox_process* p);
// True on the loop thread of `p`.
QOX_EXPORT int qox_process_on_loop(const qox_process* p);
// The process whose loop runs on the calling thread, or null.
QOX_EXPORT qox_process* qox_current_process(void);
// Busy share of the loop thread over the last few seconds, in thousandths
// (0..1000 per core's worth of work on the loop).
QOX_EXPORT uint64_t qox_process_load(const qox_process* p);

// ---- jobs ------------------------------------------------------------------

struct qox_job;
typedef void (*qox_job_fn)(qox_job* job);

struct qox_job {
    qox_list link;                  // on the loop's run queue while queued
    qox_job_fn fn;
    void* data;
    qox_process* proc;
    std::atomic<uint32_t> state;    // internal: idle / queued / running / rerun
};

QOX_EXPORT void qox_job_init(qox_job* job, qox_process* p, qox_job_fn fn, void* data);
QOX_EXPORT void qox_job_wakeup(qox_job* job);
// Loop thread only: take a queued job off the run queue (no-op otherwise).
QOX_EXPORT void qox_job_cancel(qox_job* job);

// ---- timers ----------------------------------------------------------------

struct qox_timer;
typedef void (*qox_timer_fn)(qox_timer* t);

struct qox_timer {
    qox_process* proc;
    qox_timer_fn fn;
    void* data;
    uint64_t expires_us;    // on the monotonic clock (qox/clock.h)
    uint64_t seq;           // arming order: equal expiry fires in arming order
    int32_t heap_idx;       // -1 when not pending
};

QOX_EXPORT void init_timer(qox_timer* t, qox_process* p, qox_timer_fn fn, void* data);
// Arm (or re-arm) to fire after `ms` milliseconds; 0 fires on the next turn
// of the loop, never inside this call. Callable from the timer's own callback.
QOX_EXPORT void mod_timer(qox_timer* t, uint64_t ms);
// Microsecond variant.
QOX_EXPORT void mod_timer_us(qox_timer* t, uint64_t us);
// Stop the timer, pending or not; 1 when it was pending, else 0. On return
// its callback neither runs nor will run (callable from its own callback).
QOX_EXPORT int del_timer_sync(qox_timer* t);
QOX_EXPORT int timer_pending(const qox_timer* t);

// ---- termination -----------------------------------------------------------

struct qox_term_job;
typedef void (*qox_term_fn)(qox_term_job* tj);

struct qox_term_job {
    qox_list link;
    qox_term_fn fn;
    void* data;
    qox_process* proc;
};

// Register a termination job; it runs on the loop when the process
// terminates and must call qox_term_job_done (then or later, on the loop).
QOX_EXPORT void qox_add_termination_job(qox_process* p, qox_term_job* tj, qox_term_fn fn, void* data);
QOX_EXPORT void qox_term_job_done(qox_term_job* tj);
// True once qox_process_terminate has been called.
QOX_EXPORT int qox_process_terminating(const qox_process* p);

// ---- file descriptors on the loop --------------------------------------------

struct qox_ioconn;
// Called on the loop with the epoll events that fired.
typedef void (*qox_ioconn_fn)(qox_ioconn* c, uint32_t events);

struct qox_ioconn {
    int fd;
    uint32_t events;        // EPOLLIN / EPOLLOUT wanted (edge-triggered internally: no)
    qox_ioconn_fn handler;
    qox_process* proc;      // set while registered
};

// Add the descriptor to the loop. 0 or -errno.
QOX_EXPORT int qox_process_register_ioconn(qox_process* p, qox_ioconn* c);
// Remove it (the descriptor stays open). 0 or -errno.
QOX_EXPORT int qox_process_unregister_ioconn(qox_process* p, qox_ioconn* c);
// Change the wanted events of a registered ioconn. 0 or -errno.
QOX_EXPORT int qox_ioconn_set_events(qox_ioconn* c, uint32_t events);

// ---- signals ---------------------------------------------------------------

// Signal callback, run on the loop thread.
typedef void (*qox_signal_fn)(qox_process* p, int signo, void* arg);

// Block the signals of `set` in the calling thread (call in main before any
// thread starts, so that every thread inherits the mask). 0 or -1.
QOX_EXPORT int qox_signal_block(const sigset_t* set);
// Deliver the signals of `set` to `fn` on the loop of `p` (through a
// signalfd; blocks them in the calling thread too). 0 or -1.
QOX_EXPORT int qox_signal_add_handler(qox_process* p, const sigset_t* set, qox_signal_fn fn, void* arg);
// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that log the
// signal and a backtrace, flush the log and re-raise.
QOX_EXPORT void qox_signal_set_fatal_handlers(void);

// ---- blocking hint -----------------------------------------------------------

// Called by code about to block the calling thread (synchronous file I/O);
// on a loop thread it is logged at level 8 so stalls can be found.
QOX_EXPORT void qox_might_block(void);
