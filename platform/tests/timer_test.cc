// Timers on the loop, driven by the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "loop_test_util.h"
#include "qox/clock.h"
#include "qox/loop.h"

using qox_test::eventually;

namespace {

class TimerTest : public qox_test::LoopFixture {
protected:
    void SetUp() override {
        qox_clock_set_manual(1);
        LoopFixture::SetUp();
    }
    void TearDown() override {
        LoopFixture::TearDown();
        qox_clock_set_manual(0);
    }

    void advance_ms(uint64_t ms) {
        qox_clock_advance_us(ms * 1000);
        sync_timers();
    }
};

struct Fired {
    std::vector<int> order;   // loop thread only
};

struct NumTimer {
    qox_timer t;
    int id;
    Fired* fired;
};

void record(qox_timer* t) {
    auto* n = qox_container_of(t, NumTimer, t);
    n->fired->order.push_back(n->id);
}

// Due timers fire in order of expiry, ties in arming order; advancing the
// clock fires exactly the timers that became due, and nothing fires on wall
// time while the clock is manual.
TEST_F(TimerTest, FireInExpiryThenArmingOrderAsTheClockAdvances) {
    static constexpr struct {
        int id;
        uint64_t delay_ms;
    } kArm[] = {
        {0, 30}, {1, 10}, {2, 20}, {3, 10}, {4, 0}, {5, 5}, {6, 20}, {7, 1000}, {8, 10},
    };
    struct Step {
        uint64_t advance_ms;
        std::vector<int> fired_so_far;
    };
    const Step steps[] = {
        {0, {4}},
        {4, {4}},
        {1, {4, 5}},
        {5, {4, 5, 1, 3, 8}},
        {9, {4, 5, 1, 3, 8}},
        {1, {4, 5, 1, 3, 8, 2, 6}},
        {500, {4, 5, 1, 3, 8, 2, 6, 0}},
        {500, {4, 5, 1, 3, 8, 2, 6, 0, 7}},
    };
    Fired fired;
    std::vector<NumTimer> timers(QOX_ARRAY_SIZE(kArm));
    on_loop([&] {
        for (size_t i = 0; i < QOX_ARRAY_SIZE(kArm); i++) {
            timers[i].id = kArm[i].id;
            timers[i].fired = &fired;
            init_timer(&timers[i].t, &proc_, record, nullptr);
            mod_timer(&timers[i].t, kArm[i].delay_ms);
        }
        EXPECT_TRUE(fired.order.empty());   // not even the 0 ms one, inside the call
    });
    // Wall time passes, the manual clock does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const Step& s : steps) {
        advance_ms(s.advance_ms);
        std::vector<int> got;
        on_loop([&] { got = fired.order; });
        EXPECT_EQ(got, s.fired_so_far) << "after advancing " << s.advance_ms << " ms";
    }
    on_loop([&] {
        for (auto& t : timers) EXPECT_FALSE(timer_pending(&t.t));
    });
}

// A timer re-armed inside its callback fires again; mod_timer(0) from its
// own callback waits for the next pass, so other work keeps running.
TEST_F(TimerTest, RearmInsideCallback) {
    struct Ctx {
        qox_timer periodic, spinner;
        qox_job stopper;
        int periodic_runs = 0;
        int spins = 0;
        std::atomic<bool> stopped{false};
    } c;
    on_loop([&] {
        init_timer(&c.periodic, &proc_, [](qox_timer* t) {
            auto* c = static_cast<Ctx*>(t->data);
            if (++c->periodic_runs < 3) mod_timer(t, 10);
            EXPECT_FALSE(timer_pending(t) && c->periodic_runs >= 3);
        }, &c);
        mod_timer(&c.periodic, 10);
    });
    for (int i = 0; i < 5; i++) advance_ms(10);
    on_loop([&] { EXPECT_EQ(c.periodic_runs, 3); });

    // A timer that re-arms itself with 0 forever must not starve a job.
    on_loop([&] {
        init_timer(&c.spinner, &proc_, [](qox_timer* t) {
            auto* c = static_cast<Ctx*>(t->data);
            c->spins++;
            if (!c->stopped.load()) mod_timer(t, 0);
        }, &c);
        qox_job_init(&c.stopper, &proc_, [](qox_job* j) { static_cast<Ctx*>(j->data)->stopped = true; }, &c);
        mod_timer(&c.spinner, 0);
        qox_job_wakeup(&c.stopper);
    });
    ASSERT_TRUE(eventually([&] { return c.stopped.load(); }));
    sync_timers();
    on_loop([&] {
        EXPECT_GE(c.spins, 1);
        EXPECT_FALSE(timer_pending(&c.spinner));
    });
}

// del_timer_sync from another timer's callback (same expiry, same pass)
// cancels it; from its own callback after re-arming it reports pending and
// the callback does not run again.
TEST_F(TimerTest, DelTimerSyncFromCallbacks) {
    struct Ctx {
        qox_timer killer, victim, self;
        int killer_ret = -1, self_ret = -1, self_again_ret = -1;
        int victim_runs = 0, self_runs = 0;
    } c;
    on_loop([&] {
        init_timer(&c.killer, &proc_, [](qox_timer* t) {
            auto* c = static_cast<Ctx*>(t->data);
            c->killer_ret = del_timer_sync(&c->victim);
        }, &c);
        init_timer(&c.victim, &proc_, [](qox_timer* t) { static_cast<Ctx*>(t->data)->victim_runs++; }, &c);
        init_timer(&c.self, &proc_, [](qox_timer* t) {
            auto* c = static_cast<Ctx*>(t->data);
            c->self_runs++;
            c->self_again_ret = del_timer_sync(t);   // not pending while it runs
            mod_timer(t, 0);
            c->self_ret = del_timer_sync(t);
        }, &c);
        mod_timer(&c.killer, 5);
        mod_timer(&c.victim, 5);
        mod_timer(&c.self, 5);
        EXPECT_EQ(timer_pending(&c.victim), 1);
    });
    advance_ms(5);
    advance_ms(100);
    on_loop([&] {
        EXPECT_EQ(c.killer_ret, 1);
        EXPECT_EQ(c.victim_runs, 0);
        EXPECT_EQ(c.self_runs, 1);
        EXPECT_EQ(c.self_again_ret, 0);
        EXPECT_EQ(c.self_ret, 1);
        EXPECT_EQ(del_timer_sync(&c.victim), 0);
    });
}

// Re-arming a pending timer moves it: it fires at the new time only.
TEST_F(TimerTest, ModTimerMovesAPendingTimer) {
    struct Ctx {
        qox_timer t;
        int runs = 0;
    } c;
    on_loop([&] {
        init_timer(&c.t, &proc_, [](qox_timer* t) { static_cast<Ctx*>(t->data)->runs++; }, &c);
        mod_timer(&c.t, 10);
        mod_timer(&c.t, 50);
        mod_timer_us(&c.t, 30000);
    });
    advance_ms(29);
    on_loop([&] { EXPECT_EQ(c.runs, 0); });
    advance_ms(1);
    on_loop([&] { EXPECT_EQ(c.runs, 1); });
    advance_ms(100);
    on_loop([&] { EXPECT_EQ(c.runs, 1); });
}

// Leaving manual mode never moves the monotonic time backwards, and timers
// then follow the real clock again.
TEST(Clock, ManualModeAndRealTimers) {
    uint64_t before = get_abs_time_us();
    qox_clock_set_manual(1);
    EXPECT_EQ(qox_clock_is_manual(), 1);
    uint64_t m = get_abs_time_us();
    EXPECT_GE(m, before);
    qox_clock_advance_us(3600ull * 1000000);
    EXPECT_EQ(get_abs_time_us(), m + 3600ull * 1000000);
    qox_clock_set_manual(0);
    EXPECT_EQ(qox_clock_is_manual(), 0);
    EXPECT_GE(get_abs_time_us(), m + 3600ull * 1000000);
    EXPECT_GE(get_abs_time_ms(), (m + 3600ull * 1000000) / 1000);
    EXPECT_GT(get_real_time_ms(), 1600000000000ull);   // after 2020

    qox_process p{};
    ASSERT_EQ(qox_process_init(&p, 0), 0);
    struct Ctx {
        qox_timer t;
        uint64_t armed_at = 0, fired_at = 0;
    } c;
    init_timer(&c.t, &p, [](qox_timer* t) {
        auto* c = static_cast<Ctx*>(t->data);
        c->fired_at = get_abs_time_us();
        qox_process_terminate(t->proc, 0);
    }, &c);
    c.armed_at = get_abs_time_us();
    mod_timer_us(&c.t, 2000);
    EXPECT_EQ(qox_process_run(&p, "clock"), 0);
    EXPECT_GE(c.fired_at, c.armed_at + 2000);   // never early
    qox_process_fini(&p);
}

TEST(Clock, PeriodsAreDividedButNeverBecomeZero) {
    // The divisor is read once per process: this test runs in its own
    // process under CTest, so it may set it first.
    setenv("QUARN_TIME_DIVISOR", "100", 1);
    if (qox_time_divisor() != 100) GTEST_SKIP() << "divisor already read in this process";
    static constexpr struct {
        uint64_t in, out;
    } kCases[] = {{0, 0}, {1, 1}, {99, 1}, {100, 1}, {250, 2}, {60000, 600}};
    for (const auto& c : kCases) EXPECT_EQ(qox_period_ms(c.in), c.out) << c.in;
}

}  // namespace
