// Loop costs, each next to what the kernel or the standard library does for
// the same work in the same run:
//   - cross-thread job round trip  vs  eventfd ping-pong between two threads;
//   - cross-thread wake-up bursts (coalescing) and same-thread wake-ups
//     vs  an eventfd write + read on one thread;
//   - timer arm + fire on the loop  vs  std::priority_queue push + pop.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "qox/clock.h"
#include "qox/loop.h"
#include "bench_util.h"

namespace {

using quarn_bench::Loop;

void efd_write(int fd) {
    uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) != sizeof(one)) abort();
}

void efd_read(int fd) {
    uint64_t v;
    if (read(fd, &v, sizeof(v)) != sizeof(v)) abort();
}

// ---- cross-thread round trips -------------------------------------------------------

void BM_Baseline_EventfdPingPong(benchmark::State& state) {
    int ping = eventfd(0, EFD_CLOEXEC), pong = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            efd_read(ping);
            if (stop.load()) return;
            efd_write(pong);
        }
    });
    for (auto _ : state) {
        efd_write(ping);
        efd_read(pong);
    }
    stop = true;
    efd_write(ping);
    peer.join();
    close(ping);
    close(pong);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_EventfdPingPong)->UseRealTime();

void BM_JobRoundTripCrossThread(benchmark::State& state) {
    Loop loop;
    int pong = eventfd(0, EFD_CLOEXEC);
    qox_job job;
    qox_job_init(&job, &loop.p, [](qox_job* j) { efd_write(*static_cast<int*>(j->data)); }, &pong);
    for (auto _ : state) {
        qox_job_wakeup(&job);
        efd_read(pong);
    }
    loop.run([] {});
    close(pong);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobRoundTripCrossThread)->UseRealTime();

// ---- wake-up bursts -----------------------------------------------------------------

void BM_Baseline_EventfdWriteRead(benchmark::State& state) {
    int fd = eventfd(0, EFD_CLOEXEC);
    for (auto _ : state) {
        efd_write(fd);
        efd_read(fd);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_EventfdWriteRead);

// Another thread wakes a set of jobs as fast as it can; most wake-ups
// coalesce. "runs" is how many routine runs that took.
void BM_JobWakeupCrossThread(benchmark::State& state) {
    Loop loop;
    constexpr int kJobs = 16;
    std::atomic<uint64_t> runs{0};
    std::vector<qox_job> jobs(kJobs);
    for (auto& j : jobs)
        qox_job_init(&j, &loop.p, [](qox_job* jj) { static_cast<std::atomic<uint64_t>*>(jj->data)->fetch_add(1, std::memory_order_relaxed); }, &runs);
    unsigned i = 0;
    for (auto _ : state) qox_job_wakeup(&jobs[i++ % kJobs]);
    loop.run([] {});
    loop.run([] {});
    state.SetItemsProcessed(state.iterations());
    state.counters["runs"] = static_cast<double>(runs.load());
}
BENCHMARK(BM_JobWakeupCrossThread)->UseRealTime();

// On the loop thread: a batch of jobs, each woken once and run (no system
// call at all when the loop wakes its own jobs).
void BM_JobWakeupSameThread(benchmark::State& state) {
    Loop loop;
    const auto n = static_cast<size_t>(state.range(0));
    struct Ctx {
        explicit Ctx(size_t n) : jobs(n) {}
        std::vector<qox_job> jobs;
        std::atomic<size_t> runs{0};
    } c(n);
    for (auto& j : c.jobs)
        qox_job_init(&j, &loop.p, [](qox_job* jj) { static_cast<Ctx*>(jj->data)->runs.fetch_add(1, std::memory_order_relaxed); }, &c);
    for (auto _ : state) {
        c.runs = 0;
        loop.run([&] {
            for (auto& j : c.jobs) qox_job_wakeup(&j);
        });
        while (c.runs.load() != n) std::this_thread::yield();
    }
    loop.run([] {});
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JobWakeupSameThread)->Arg(4096)->UseRealTime();

// ---- timers -------------------------------------------------------------------------

std::vector<uint64_t> delays(size_t n) {
    std::vector<uint64_t> d(n);
    quarn_bench::Xorshift g;
    for (auto& v : d) v = g.next() % 1000;
    return d;
}

void BM_Baseline_PriorityQueue(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto d = delays(n);
    using Item = std::pair<std::pair<uint64_t, uint64_t>, void*>;
    for (auto _ : state) {
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
        uint64_t seq = 0;
        for (size_t i = 0; i < n; i++) q.push({{d[i], ++seq}, nullptr});
        while (!q.empty()) {
            benchmark::DoNotOptimize(q.top());
            q.pop();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Baseline_PriorityQueue)->Arg(4096);

// Arm n timers with scattered delays on the loop, then move the manual clock
// past all of them and let them fire.
void BM_TimerArmFire(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto d = delays(n);
    qox_clock_set_manual(1);
    {
        Loop loop;
        struct Ctx {
            std::vector<qox_timer> timers;
            std::atomic<size_t> fired{0};
        } c;
        c.timers.resize(n);
        for (auto& t : c.timers)
            init_timer(&t, &loop.p, [](qox_timer* tt) { static_cast<Ctx*>(tt->data)->fired.fetch_add(1, std::memory_order_relaxed); }, &c);
        for (auto _ : state) {
            c.fired = 0;
            loop.run([&] {
                for (size_t i = 0; i < n; i++) mod_timer_us(&c.timers[i], d[i]);
            });
            qox_clock_advance_us(1000);
            while (c.fired.load() != n) std::this_thread::yield();
        }
        loop.run([] {});
    }
    qox_clock_set_manual(0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TimerArmFire)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
