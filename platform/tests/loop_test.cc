// The process loop: jobs, descriptors, termination and the loop thread.
#include "qox/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop_test_util.h"
#include "qox/clock.h"

using qox_test::eventually;
using qox_test::LoopFixture;

namespace {

using LoopTest = LoopFixture;

// ---- jobs ------------------------------------------------------------------------

struct StressJob {
    qox_job job;
    std::atomic<uint64_t> wakes{0};   // incremented before each wake-up
    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> seen{0};    // `wakes` as the latest run saw it
    std::atomic<int> off_loop{0};
    std::atomic<int> inside{0};       // detects overlapping runs
    std::atomic<int> overlaps{0};
};

void stress_fn(qox_job* j) {
    auto* s = static_cast<StressJob*>(j->data);
    if (s->inside.fetch_add(1) != 0) s->overlaps++;
    if (!qox_process_on_loop(j->proc) || qox_current_process() != j->proc) s->off_loop++;
    s->seen.store(s->wakes.load());
    s->runs++;
    s->inside.fetch_sub(1);
}

// Many threads hammer a set of jobs. Each job runs only on the loop, never
// twice at once, no more often than it was woken, and a run always follows
// the last wake-up (a lost wake-up leaves `seen` behind `wakes` for good).
TEST_F(LoopTest, CrossThreadWakeupsCoalesceAndAreNeverLost) {
    constexpr int kJobs = 13;
    constexpr int kThreads = 8;
    constexpr int kWakes = 100000;
    std::vector<std::unique_ptr<StressJob>> jobs;
    for (int i = 0; i < kJobs; i++) {
        jobs.push_back(std::make_unique<StressJob>());
        qox_job_init(&jobs.back()->job, &proc_, stress_fn, jobs.back().get());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWakes; i++) {
                StressJob* s = jobs[static_cast<size_t>((i * 7 + t) % kJobs)].get();
                s->wakes++;
                qox_job_wakeup(&s->job);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& s : jobs) {
        ASSERT_TRUE(eventually([&] { return s->seen.load() == s->wakes.load() && s->job.state.load() == 0; }))
            << "a wake-up was lost: woken " << s->wakes << " times, last run saw " << s->seen;
        EXPECT_GE(s->runs.load(), 1u);
        EXPECT_LE(s->runs.load(), s->wakes.load());
        EXPECT_EQ(s->off_loop.load(), 0);
        EXPECT_EQ(s->overlaps.load(), 0);
    }
}

// Wake-ups from the loop itself: never run inside the call, a job woken by
// its own routine runs exactly once more, and wake-ups before the run
// coalesce into one run.
TEST_F(LoopTest, WakeupNeverRunsInsideTheCallAndCoalesces) {
    struct Ctx {
        qox_job a, b;
        int a_runs = 0, b_runs = 0;
        bool ran_inside = false;
    } c;
    qox_job_init(&c.a, &proc_, [](qox_job* j) {
        auto* c = static_cast<Ctx*>(j->data);
        if (++c->a_runs == 1) qox_job_wakeup(j);   // once more, after this run
    }, &c);
    qox_job_init(&c.b, &proc_, [](qox_job* j) { static_cast<Ctx*>(j->data)->b_runs++; }, &c);
    on_loop([&] {
        for (int i = 0; i < 5; i++) {
            qox_job_wakeup(&c.a);
            qox_job_wakeup(&c.b);
            if (c.a_runs || c.b_runs) c.ran_inside = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return c.a.state.load() == 0 && c.b.state.load() == 0; }));
    on_loop([] {});   // settle: the counters are loop-thread data
    EXPECT_FALSE(c.ran_inside);
    EXPECT_EQ(c.a_runs, 2);
    EXPECT_EQ(c.b_runs, 1);
}

// A job woken before the loop starts runs once it does; a cancelled job
// does not run, and a job can cancel its own pending re-run.
TEST(Loop, JobsBeforeStartAndCancel) {
    qox_process p{};
    ASSERT_EQ(qox_process_init(&p, 0), 0);
    struct Ctx {
        qox_job early, cancelled, self, finisher;
        std::atomic<int> early_runs{0}, cancelled_runs{0}, self_runs{0};
    } c;
    qox_job_init(&c.early, &p, [](qox_job* j) { static_cast<Ctx*>(j->data)->early_runs++; }, &c);
    qox_job_init(&c.cancelled, &p, [](qox_job* j) { static_cast<Ctx*>(j->data)->cancelled_runs++; }, &c);
    qox_job_init(&c.self, &p, [](qox_job* j) {
        static_cast<Ctx*>(j->data)->self_runs++;
        qox_job_wakeup(j);
        qox_job_cancel(j);
    }, &c);
    // Runs in the same batch as `cancelled`, ahead of it, and cancels it.
    qox_job_init(&c.finisher, &p, [](qox_job* j) {
        auto* c = static_cast<Ctx*>(j->data);
        qox_job_cancel(&c->cancelled);
        qox_process_terminate(j->proc, 5);
    }, &c);
    qox_job_wakeup(&c.early);
    qox_job_wakeup(&c.self);
    qox_job_wakeup(&c.finisher);
    qox_job_wakeup(&c.cancelled);
    EXPECT_EQ(qox_process_on_loop(&p), 0);
    EXPECT_EQ(qox_process_run(&p, "main-loop"), 5);
    EXPECT_EQ(qox_current_process(), nullptr);
    EXPECT_EQ(c.early_runs.load(), 1);
    EXPECT_EQ(c.cancelled_runs.load(), 0);
    EXPECT_EQ(c.self_runs.load(), 1);
    EXPECT_EQ(qox_process_wait(&p), 5);
    qox_process_fini(&p);
}

// ---- termination -------------------------------------------------------------------

struct TermCtx {
    qox_process* p;
    qox_term_job tj[3];
    qox_timer later;
    std::vector<std::string> log;   // loop thread only
    bool running = false;           // a job has started and not reported done
    bool overlap = false;
};

void term_started(TermCtx* c, const char* name) {
    if (c->running) c->overlap = true;
    c->running = true;
    c->log.push_back(name);
}

void term_done(TermCtx* c, qox_term_job* tj, const char* name) {
    c->running = false;
    c->log.push_back(std::string(name) + " done");
    qox_term_job_done(tj);
}

// Termination jobs run on the loop in reverse order of registration, each
// after the previous one reported done - also when that happens later, from
// a timer; the first result wins and qox_process_wait returns it.
TEST(Loop, TerminationJobsRunInReverseOrderAndMayFinishLater) {
    qox_process p{};
    ASSERT_EQ(qox_process_init(&p, 0), 0);
    TermCtx c;
    c.p = &p;
    qox_add_termination_job(&p, &c.tj[0], [](qox_term_job* tj) {
        auto* c = static_cast<TermCtx*>(tj->data);
        term_started(c, "first");
        term_done(c, tj, "first");
    }, &c);
    qox_add_termination_job(&p, &c.tj[1], [](qox_term_job* tj) {
        auto* c = static_cast<TermCtx*>(tj->data);
        term_started(c, "second");
        term_done(c, tj, "second");
    }, &c);
    qox_add_termination_job(&p, &c.tj[2], [](qox_term_job* tj) {
        auto* c = static_cast<TermCtx*>(tj->data);
        term_started(c, "third");
        if (!qox_process_on_loop(c->p)) c->overlap = true;
        // Drain first: report done from a timer a little later.
        init_timer(&c->later, c->p, [](qox_timer* t) {
            auto* c = static_cast<TermCtx*>(t->data);
            term_done(c, &c->tj[2], "third");
        }, c);
        mod_timer(&c->later, 20);
    }, &c);
    ASSERT_EQ(qox_process_start(&p, "term-loop"), 0);
    EXPECT_EQ(qox_process_terminating(&p), 0);
    std::thread other([&] { qox_process_terminate(&p, 42); });
    other.join();
    qox_process_terminate(&p, 7);   // too late: the first result stands
    EXPECT_EQ(qox_process_terminating(&p), 1);
    EXPECT_EQ(qox_process_wait(&p), 42);
    EXPECT_FALSE(c.overlap);
    std::vector<std::string> want = {"third", "third done", "second", "second done", "first", "first done"};
    EXPECT_EQ(c.log, want);
    qox_process_fini(&p);
}

TEST(Loop, TerminateBeforeStartEndsWithoutJobs) {
    qox_process p{};
    ASSERT_EQ(qox_process_init(&p, 0), 0);
    qox_process_terminate(&p, 3);
    ASSERT_EQ(qox_process_start(&p, "x"), 0);
    EXPECT_EQ(qox_process_wait(&p), 3);
    qox_process_fini(&p);
}

// ---- descriptors ------------------------------------------------------------------

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() { close_all(); }
    void close_all() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
        r = w = -1;
    }
};

TEST_F(LoopTest, IoconnDeliversLevelTriggeredEventsAndFollowsSetEvents) {
    Pipe pp;
    struct Ctx {
        qox_ioconn c;
        std::atomic<int> reads{0};
        std::atomic<int> writable{0};
    } c;
    c.c.fd = pp.r;
    c.c.events = EPOLLIN;
    c.c.handler = [](qox_ioconn* ic, uint32_t ev) {
        auto* c = qox_container_of(ic, Ctx, c);
        if (ev & EPOLLIN) {
            char b;
            // One byte per call: level triggering must call again for the rest.
            if (read(ic->fd, &b, 1) == 1) c->reads++;
        }
    };
    int rc = -1;
    on_loop([&] { rc = qox_process_register_ioconn(&proc_, &c.c); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c.c.proc, &proc_);
    ASSERT_EQ(write(pp.w, "abc", 3), 3);
    ASSERT_TRUE(eventually([&] { return c.reads.load() == 3; }));

    // Switch the write end on and off through set_events.
    struct WCtx {
        qox_ioconn ic{};
        std::atomic<int> hits{0};
    } w;
    w.ic.fd = pp.w;
    w.ic.events = 0;
    w.ic.handler = [](qox_ioconn* ic, uint32_t ev) {
        if (ev & EPOLLOUT) {
            qox_container_of(ic, WCtx, ic)->hits++;
            qox_ioconn_set_events(ic, 0);
        }
    };
    on_loop([&] { rc = qox_process_register_ioconn(&proc_, &w.ic); });
    ASSERT_EQ(rc, 0);
    on_loop([] {});
    EXPECT_EQ(w.hits.load(), 0);
    on_loop([&] { rc = qox_ioconn_set_events(&w.ic, EPOLLOUT); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return w.hits.load() == 1; }));
    on_loop([&] {
        EXPECT_EQ(qox_process_register_ioconn(&proc_, &c.c), -EEXIST);
        EXPECT_EQ(qox_process_unregister_ioconn(&proc_, &c.c), 0);
        EXPECT_EQ(qox_process_unregister_ioconn(&proc_, &w.ic), 0);
        EXPECT_EQ(c.c.proc, nullptr);
        EXPECT_EQ(qox_process_unregister_ioconn(&proc_, &c.c), -ENOENT);
    });
    EXPECT_EQ(w.hits.load(), 1);
}

// Two descriptors ready in the same epoll batch: whichever handler runs
// first unregisters and frees the other, closes its descriptors and
// registers a fresh, idle descriptor that usually gets the same number. The
// stale event of the freed one must reach neither it nor the newcomer.
TEST_F(LoopTest, UnregisterInsideHandlerDropsStaleEventsOfTheSameBatch) {
    struct Conn {
        qox_ioconn ic{};
        Pipe pipe;
        int calls = 0;
    };
    struct Ctx {
        qox_process* p;
        std::unique_ptr<Conn> a, b;
        Conn* fresh = nullptr;
        std::unique_ptr<Conn> fresh_owner;
        int freed_calls = 0;   // handler calls for a freed conn (must stay 0)
        int first = -1;
    } ctx;
    ctx.p = &proc_;
    static Ctx* g;
    g = &ctx;
    auto handler = [](qox_ioconn* ic, uint32_t) {
        Ctx* c = g;
        Conn* self = qox_container_of(ic, Conn, ic);
        if (self == c->fresh) {
            self->calls++;
            return;
        }
        if (c->first >= 0) {
            c->freed_calls++;   // the other one was freed: we must not be here
            return;
        }
        self->calls++;
        std::unique_ptr<Conn>& other = self == c->a.get() ? c->b : c->a;
        c->first = self == c->a.get() ? 0 : 1;
        int old_fd = other->ic.fd;
        EXPECT_EQ(qox_process_unregister_ioconn(c->p, &other->ic), 0);
        other.reset();   // closes its pipe
        c->fresh_owner = std::make_unique<Conn>();
        c->fresh = c->fresh_owner.get();
        c->fresh->ic.fd = c->fresh->pipe.r;
        c->fresh->ic.events = EPOLLIN;
        c->fresh->ic.handler = ic->handler;
        EXPECT_EQ(qox_process_register_ioconn(c->p, &c->fresh->ic), 0);
        (void)old_fd;
        // Drain our own byte so we do not fire again.
        char buf[8];
        while (read(ic->fd, buf, sizeof(buf)) > 0) {
        }
    };
    on_loop([&] {
        ctx.a = std::make_unique<Conn>();
        ctx.b = std::make_unique<Conn>();
        for (Conn* cn : {ctx.a.get(), ctx.b.get()}) {
            cn->ic.fd = cn->pipe.r;
            cn->ic.events = EPOLLIN;
            cn->ic.handler = handler;
            ASSERT_EQ(qox_process_register_ioconn(&proc_, &cn->ic), 0);
            ASSERT_EQ(write(cn->pipe.w, "x", 1), 1);
        }
    });
    ASSERT_TRUE(eventually([&] {
        int first = -1;
        on_loop([&] { first = ctx.first; });
        return first >= 0;
    }));
    on_loop([] {});
    on_loop([&] {
        EXPECT_EQ(ctx.freed_calls, 0);
        EXPECT_EQ(ctx.fresh->calls, 0);   // its pipe is empty: any call was a stale event
        Conn* survivor = ctx.first == 0 ? ctx.a.get() : ctx.b.get();
        EXPECT_EQ(survivor->calls, 1);
        EXPECT_EQ(qox_process_unregister_ioconn(&proc_, &survivor->ic), 0);
        EXPECT_EQ(qox_process_unregister_ioconn(&proc_, &ctx.fresh->ic), 0);
    });
}

// ---- loop thread --------------------------------------------------------------------

TEST_F(LoopTest, CurrentProcessAndLoadOfABusyLoop) {
    EXPECT_EQ(qox_current_process(), nullptr);
    EXPECT_EQ(qox_process_on_loop(&proc_), 0);
    qox_process* seen = nullptr;
    int on = 0;
    on_loop([&] {
        seen = qox_current_process();
        on = qox_process_on_loop(&proc_);
        // Keep the loop busy for a while (wall time, whatever the machine load).
        uint64_t until = get_abs_time_us() + 200000;
        while (get_abs_time_us() < until) {
        }
    });
    EXPECT_EQ(seen, &proc_);
    EXPECT_EQ(on, 1);
    uint64_t load = qox_process_load(&proc_);
    EXPECT_GT(load, 0u);
    EXPECT_LE(load, 1000u);
}

}  // namespace
