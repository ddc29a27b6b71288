// The process loop: epoll, an eventfd for wake-ups, a signalfd, the timer
// heap and the job run queue. One thread runs every callback.
//
// One turn of the loop:
//   1. start or continue the termination jobs when terminating;
//   2. sleep in epoll until a descriptor is ready, a wake-up arrives or the
//      first timer is due (no sleep when jobs are queued);
//   3. run the ready descriptors' handlers, then the due timers, then the
//      jobs queued at that point (jobs queued by these run next turn).
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "loop_internal.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/loop.h"

using namespace qox::loop;

namespace {

// Set by loop_run for as long as a loop runs on this thread and null elsewhere.
// qox_current_process, qox_process_on_loop and qox_might_block answer from it without a lock.
thread_local qox_process* t_current = nullptr;

// Every initialised loop, so that the manual clock can wake them all.
std::mutex g_live_lock;
qox_loop_impl* g_live = nullptr;

void live_add(qox_loop_impl* impl) {
    std::lock_guard<std::mutex> l(g_live_lock);
    impl->live_next = g_live;
    g_live = impl;
}

void live_remove(qox_loop_impl* impl) {
    std::lock_guard<std::mutex> l(g_live_lock);
    // pp points at the link that leads to the entry, so the head and a middle entry are unlinked
    // by the same assignment.
    for (qox_loop_impl** pp = &g_live; *pp; pp = &(*pp)->live_next) {
        if (*pp == impl) {
            *pp = impl->live_next;
            return;
        }
    }
}

constexpr uint64_t LOAD_SAMPLE_NS = 1000000000ull;

// One sample a second at most; the query measures from the oldest kept.
void load_sample(qox_loop_impl* impl, uint64_t now) {
    // last_sample_ns is 0 before the first sample, so that one is taken at once.
    if (impl->last_sample_ns && now - impl->last_sample_ns < LOAD_SAMPLE_NS) return;
    impl->last_sample_ns = now;
    std::lock_guard<std::mutex> l(impl->load_lock);
    unsigned n = QOX_ARRAY_SIZE(impl->samples);
    // The ring overwrites its oldest entry once full. Samples are at least one second apart, but a
    // long sleep in epoll can put far more time between two of them.
    impl->samples[impl->sample_head] = {now, impl->busy_total_ns.load(std::memory_order_relaxed)};
    impl->sample_head = (impl->sample_head + 1) % n;
    if (impl->nsamples < n) impl->nsamples++;
}

// Reading an eventfd resets its counter to zero, so one read absorbs however many wakes came
// before it. The descriptor is non-blocking, and EAGAIN simply ends the loop.
void drain_wake(qox_loop_impl* impl) {
    uint64_t v;
    while (read(impl->evfd, &v, sizeof(v)) < 0 && errno == EINTR) {
    }
}

void dispatch(qox_loop_impl* impl, const epoll_event& ev) {
    uint64_t token = ev.data.u64;
    if (token == TOKEN_WAKE) {
        drain_wake(impl);
        return;
    }
    if (token == TOKEN_SIGNAL) {
        signals_read(impl);
        return;
    }
    // Low half is the descriptor, high half the generation: token 0x0000000300000007 is fd 7,
    // generation 3.
    auto fd = static_cast<uint32_t>(token);
    auto gen = static_cast<uint32_t>(token >> 32);
    if (fd >= impl->slots.size()) return;
    IoSlot& s = impl->slots[fd];
    // A handler earlier in this batch may have unregistered (and freed) it.
    if (!s.conn || s.gen != gen) return;
    // The slot must not be used after this call: a handler may register a descriptor, which can
    // resize slots and move every entry.
    s.conn->handler(s.conn, ev.events);
}

// Run termination jobs until one is left pending, or none are left.
void term_step(qox_loop_impl* impl) {
    // A job that calls qox_term_job_done inside its own routine clears term_current, and the next
    // one starts in the same pass. Otherwise the job stays current and the loop goes on serving
    // events until it is done.
    while (!impl->term_current && !impl->stop) {
        qox_term_job* tj;
        {
            std::lock_guard<std::mutex> l(impl->term_lock);
            if (qox_list_empty(&impl->term_jobs)) {
                // stop is set only when no job is current and the list is empty, so loop_run
                // leaves after the last job has finished.
                impl->stop = true;
                return;
            }
            tj = qox_list_first_entry(&impl->term_jobs, qox_term_job, link);
            qox_list_del(&tj->link);
        }
        // Set before the routine runs, because qox_term_job_done compares against it. The lock is
        // already released, so the routine may add further termination jobs.
        impl->term_current = tj;
        tj->fn(tj);
    }
}

// Sleep in epoll for at most `wait_us` (-1: no limit).
int wait_events(qox_loop_impl* impl, epoll_event* evs, int max, int64_t wait_us) {
    // Shared by all loops: after one ENOSYS each later call goes straight to epoll_wait.
    static std::atomic<bool> no_pwait2{false};
    if (!no_pwait2.load(std::memory_order_relaxed)) {
        timespec ts;
        timespec* tp = nullptr;
        if (wait_us >= 0) {
            // For example 2500000 us becomes 2 s and 500000000 ns.
            ts.tv_sec = wait_us / 1000000;
            ts.tv_nsec = (wait_us % 1000000) * 1000;
            tp = &ts;
        }
        int n = epoll_pwait2(impl->epfd, evs, max, tp, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        no_pwait2.store(true, std::memory_order_relaxed);
    }
    int ms = -1;
    // Rounded up, since rounding down would wake the loop before the timer is due and make it
    // spin: 1500 us waits 2 ms, 1 us waits 1 ms. The clamp keeps a distant timer within
    // epoll_wait's int.
    if (wait_us >= 0) ms = static_cast<int>(std::min<int64_t>((wait_us + 999) / 1000, INT_MAX));
    return epoll_wait(impl->epfd, evs, max, ms);
}

// Body of both qox_process_start's thread and qox_process_run. It returns the result given to
// qox_process_terminate once the termination jobs are through.
int loop_run(qox_loop_impl* impl, const char* thread_name) {
    qox_process* prev = t_current;
    t_current = impl->proc;
    if (thread_name && *thread_name) {
        // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones,
        // so snprintf cuts it here. The logger gets the full name.
        char name[16];
        snprintf(name, sizeof(name), "%s", thread_name);
        pthread_setname_np(pthread_self(), name);
        qox_log_set_thread_name(thread_name);
    }
    impl->loop_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    signals_block_on_loop(impl);

    impl->start_ns = mono_ns();
    impl->awake_since_ns.store(impl->start_ns, std::memory_order_relaxed);
    epoll_event evs[64];
    for (;;) {
        // The acquire pairs with the release store in qox_process_terminate. term_phase then stays
        // set, so later turns keep stepping through the jobs.
        if (!impl->term_phase && impl->terminating.load(std::memory_order_acquire)) impl->term_phase = true;
        if (impl->term_phase) term_step(impl);
        if (impl->stop) break;
        if (impl->sig_mask_dirty.load(std::memory_order_acquire)) signals_block_on_loop(impl);

        int64_t wait_us = timers_wait_us(impl);
        {
            // The queue check and the sleeping flag share one critical section. A job queued under
            // run_lock is therefore either seen here or queued when sleeping is already true, and
            // cannot slip in between unnoticed.
            std::lock_guard<std::mutex> l(impl->run_lock);
            if (jobs_pending(impl))
                wait_us = 0;
            else if (wait_us != 0)
                impl->sleeping = true;
        }

        uint64_t t0 = mono_ns();
        uint64_t since = impl->awake_since_ns.load(std::memory_order_relaxed);
        // Close the busy stretch that began at the last wake-up. awake_since_ns is 0 during the
        // wait, which tells qox_process_load to add no running stretch.
        impl->busy_total_ns.fetch_add(t0 - since, std::memory_order_relaxed);
        impl->awake_since_ns.store(0, std::memory_order_relaxed);
        int n = wait_events(impl, evs, QOX_ARRAY_SIZE(evs), wait_us);
        uint64_t t1 = mono_ns();
        impl->awake_since_ns.store(t1, std::memory_order_relaxed);
        load_sample(impl, t1);
        {
            std::lock_guard<std::mutex> l(impl->run_lock);
            impl->sleeping = false;
        }

        // n is -1 when the wait was interrupted or failed; no event is dispatched then, and the
        // turn goes on with timers and jobs.
        for (int i = 0; i < n; i++) dispatch(impl, evs[i]);
        timers_run(impl);
        jobs_run(impl);
    }

    // The final stretch has no following wait to account for it, so it is added here.
    impl->busy_total_ns.fetch_add(mono_ns() - impl->awake_since_ns.load(std::memory_order_relaxed));
    impl->awake_since_ns.store(0);
    impl->loop_tid.store(0);
    // Restored rather than cleared, so a loop run from inside another loop's callback gives the
    // outer one its identity back.
    t_current = prev;
    std::lock_guard<std::mutex> l(impl->term_lock);
    return impl->result;
}

}  // namespace

namespace qox::loop {

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void wake(qox_loop_impl* impl) {
    uint64_t one = 1;
    // EAGAIN means the counter is saturated: the loop is awake anyway.
    while (write(impl->evfd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void wake_all() {
    // Holding the lock across the writes keeps each loop alive meanwhile: qox_process_fini has to
    // pass live_remove before it closes the eventfd.
    std::lock_guard<std::mutex> l(g_live_lock);
    for (qox_loop_impl* i = g_live; i; i = i->live_next) wake(i);
}

}  // namespace qox::loop

// ---- process -------------------------------------------------------------------

int qox_process_init(qox_process* p, unsigned flags) {
    (void)flags;
    auto* impl = new qox_loop_impl();
    impl->proc = p;
    qox_list_init(&impl->run_queue);
    qox_list_init(&impl->batch);
    qox_list_init(&impl->term_jobs);
    sigemptyset(&impl->sig_mask);
    impl->epfd = epoll_create1(EPOLL_CLOEXEC);
    impl->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int err = 0;
    if (impl->epfd < 0 || impl->evfd < 0) {
        err = -errno;
    } else {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The reserved token lets dispatch tell a wake-up from a registered descriptor without
        // looking at the slots.
        ev.data.u64 = TOKEN_WAKE;
        if (epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->evfd, &ev) < 0) err = -errno;
    }
    if (err) {
        if (impl->epfd >= 0) close(impl->epfd);
        if (impl->evfd >= 0) close(impl->evfd);
        delete impl;
        p->impl = nullptr;
        return err;
    }
    p->impl = impl;
    // Last, because from here on wake_all may write to the eventfd from another thread.
    live_add(impl);
    return 0;
}

int qox_process_start(qox_process* p, const char* thread_name) {
    qox_loop_impl* impl = p->impl;
    if (!impl || impl->thread_started) return -EINVAL;
    // Copied because the new thread may read the name after the caller's string is gone.
    std::string name = thread_name ? thread_name : "";
    try {
        impl->thread = std::thread([impl, name] { loop_run(impl, name.c_str()); });
    } catch (...) {
        // thread_started is still false here, so the caller may try again.
        return -EAGAIN;
    }
    impl->thread_started = true;
    return 0;
}

int qox_process_run(qox_process* p, const char* thread_name) {
    return loop_run(p->impl, thread_name);
}

int qox_process_wait(qox_process* p) {
    qox_loop_impl* impl = p->impl;
    // The join comes before the lock: the loop thread takes term_lock in term_step and at its end,
    // and would deadlock against a holder waiting for it.
    if (impl->thread_started && impl->thread.joinable()) impl->thread.join();
    std::lock_guard<std::mutex> l(impl->term_lock);
    return impl->result;
}

void qox_process_terminate(qox_process* p, int result) {
    qox_loop_impl* impl = p->impl;
    {
        std::lock_guard<std::mutex> l(impl->term_lock);
        // The first call decides the result; later ones change nothing.
        if (impl->terminating.load(std::memory_order_relaxed)) return;
        impl->result = result;
        impl->terminating.store(true, std::memory_order_release);
    }
    // Without this a loop sleeping with no timer would not notice the request.
    wake(impl);
}

void qox_process_fini(qox_process* p) {
    qox_loop_impl* impl = p->impl;
    if (!impl) return;
    // This waits for the loop but does not ask it to end, so a started process needs
    // qox_process_terminate first.
    if (impl->thread.joinable()) impl->thread.join();
    // Off the live list before the eventfd is closed, or wake_all could write to a closed or
    // reused descriptor.
    live_remove(impl);
    if (impl->sigfd.load() >= 0) close(impl->sigfd.load());
    close(impl->evfd);
    close(impl->epfd);
    delete impl;
    p->impl = nullptr;
}

int qox_process_on_loop(const qox_process* p) {
    return p && t_current == p;
}

qox_process* qox_current_process(void) {
    return t_current;
}

// Load in thousandths over the window from the oldest kept sample to now: 250 ms busy in 1000 ms
// gives 250.
uint64_t qox_process_load(const qox_process* p) {
    qox_loop_impl* impl = p->impl;
    uint64_t now = mono_ns();
    uint64_t busy = impl->busy_total_ns.load(std::memory_order_relaxed);
    uint64_t since = impl->awake_since_ns.load(std::memory_order_relaxed);
    if (since && since < now) busy += now - since;
    // Until the first sample exists, measure from the start of the loop. start_ns is 0 before the
    // loop has run, and the load is then 0.
    LoadSample base{impl->start_ns, 0};
    {
        std::lock_guard<std::mutex> l(impl->load_lock);
        unsigned n = QOX_ARRAY_SIZE(impl->samples);
        // Oldest entry: with 5 slots, head 3 and 3 samples it is (3 + 5 - 3) % 5 = 0; with a full
        // ring it is the head itself, the next to be overwritten.
        if (impl->nsamples) base = impl->samples[(impl->sample_head + n - impl->nsamples) % n];
    }
    if (base.at_ns == 0 || now <= base.at_ns || busy < base.busy_ns) return 0;
    uint64_t load = (busy - base.busy_ns) * 1000 / (now - base.at_ns);
    // The counters are read one by one while the loop moves on, so the sum can overshoot; the cap
    // keeps the answer within 0 to 1000.
    return load > 1000 ? 1000 : load;
}

// ---- termination ------------------------------------------------------------------

void qox_add_termination_job(qox_process* p, qox_term_job* tj, qox_term_fn fn, void* data) {
    tj->fn = fn;
    tj->data = data;
    tj->proc = p;
    // The list links the caller's own struct, which must stay valid until its routine has run. A
    // job added during termination goes to the front and runs next.
    std::lock_guard<std::mutex> l(p->impl->term_lock);
    // Most recent first: they run in reverse order of registration.
    qox_list_add(&tj->link, &p->impl->term_jobs);
}

void qox_term_job_done(qox_term_job* tj) {
    qox_loop_impl* impl = tj->proc->impl;
    // The loop starts the next one on its next turn (or right away when the
    // job finished inside its own routine).
    if (impl->term_current == tj) impl->term_current = nullptr;
}

int qox_process_terminating(const qox_process* p) {
    return p->impl->terminating.load(std::memory_order_acquire) ? 1 : 0;
}

// ---- descriptors ------------------------------------------------------------------

int qox_process_register_ioconn(qox_process* p, qox_ioconn* c) {
    qox_loop_impl* impl = p->impl;
    if (c->fd < 0) return -EBADF;
    auto fd = static_cast<size_t>(c->fd);
    if (fd >= impl->slots.size()) impl->slots.resize(fd + 1);
    IoSlot& s = impl->slots[fd];
    if (s.conn) return -EEXIST;
    // One counter serves all slots, so a descriptor number closed and reused within a batch gets a
    // new generation and stale events miss it. 0 is skipped because it marks a free slot.
    if (++impl->io_gen == 0) impl->io_gen = 1;
    epoll_event ev{};
    ev.events = c->events;
    ev.data.u64 = (static_cast<uint64_t>(impl->io_gen) << 32) | fd;
    if (epoll_ctl(impl->epfd, EPOLL_CTL_ADD, c->fd, &ev) < 0) return -errno;
    // Filled only after epoll accepted the descriptor, so a failure leaves the slot free.
    s.conn = c;
    s.gen = impl->io_gen;
    c->proc = p;
    return 0;
}

int qox_process_unregister_ioconn(qox_process* p, qox_ioconn* c) {
    qox_loop_impl* impl = p->impl;
    if (c->fd < 0 || static_cast<size_t>(c->fd) >= impl->slots.size()) return -EINVAL;
    IoSlot& s = impl->slots[static_cast<size_t>(c->fd)];
    if (s.conn != c) return -ENOENT;
    // Clearing the slot makes dispatch drop events for this descriptor that were already fetched
    // in the current batch.
    s.conn = nullptr;
    s.gen = 0;
    c->proc = nullptr;
    // The descriptor may already be closed by a careless owner; the slot is
    // free either way.
    if (epoll_ctl(impl->epfd, EPOLL_CTL_DEL, c->fd, nullptr) < 0 && errno != EBADF && errno != ENOENT)
        return -errno;
    return 0;
}

int qox_ioconn_set_events(qox_ioconn* c, uint32_t events) {
    if (!c->proc) return -EINVAL;
    qox_loop_impl* impl = c->proc->impl;
    auto fd = static_cast<size_t>(c->fd);
    if (fd >= impl->slots.size() || impl->slots[fd].conn != c) return -ENOENT;
    epoll_event ev{};
    ev.events = events;
    // The generation is kept, so events already fetched for this registration still match. A new
    // one would make dispatch discard them.
    ev.data.u64 = (static_cast<uint64_t>(impl->slots[fd].gen) << 32) | fd;
    if (epoll_ctl(impl->epfd, EPOLL_CTL_MOD, c->fd, &ev) < 0) return -errno;
    c->events = events;
    return 0;
}

// ---- blocking hint ------------------------------------------------------------------

void qox_might_block(void) {
    // Only a thread that is running a loop is reported; blocking elsewhere holds up no callbacks.
    if (!t_current) return;
    qox_trace(8, "blocking call on the loop thread, from %p", __builtin_return_address(0));
}
