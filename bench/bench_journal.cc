// Journal commit path: a lone committer, 16 and 256 committers, each
// keeping one 4024-byte record in flight (commit, wait until durable,
// commit the next), with LZ4 (the daemons' default) and without.
//
// Every record is different and compresses about as name records do
// (name-like text, ids and sizes; identical records would compress 8:1
// and flatter LZ4). The journal is warmed before timing (its first
// pre-expansion done); later pre-expansions fall inside the timing, as they
// do in a daemon.
//
// The baseline is the raw cost of a 4 KiB pwrite + fdatasync at successive
// offsets of a pre-zeroed file in the same folder.
//
// The lone committer (BM_JournalLoneCommit) alternates, on the loop thread,
// one raw write + fdatasync and one commit, and times each: both meet the
// same disk, op by op, which a loaded machine (whose sync latency swings
// several-fold within seconds) otherwise hides. It reports the medians:
// commit_us, raw_us, and x_raw = raw_us / commit_us (commits per second as
// a fraction of the raw rate); submit_us is the loop's own share of a
// commit (adding the record, packing and handing the batch to the writer).
//
// Several committers (BM_JournalCommit) take 15 samples, each a short raw
// run followed by a timed window of commits, so that both meet the same
// load on the disk, and report medians: commits_per_s,
// raw_fdatasync_per_s and x_raw (the median of the per-sample ratios
// commits per second / raw rate).
//
// Files go to QUARN_BENCH_DIR, or a fresh folder under /var/tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "qox_quarn/journal.h"
#include "bench_util.h"

namespace {

constexpr uint32_t kRecord = 4024;     // the largest record one 4 KiB journal block carries uncompressed
constexpr uint32_t kRaw = 4096;
constexpr uint32_t kPool = 2048;        // distinct records, used in turn (8 MiB: far beyond LZ4's window)

const std::string& bench_dir() {
    static const std::string dir = quarn_bench::make_dir("journal");
    return dir;
}

uint64_t next_rand(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// One record like a leaf of name records: entries of a path-like name, an
// object id, a size and a version.
std::vector<uint8_t> name_like_record(uint64_t seed) {
    static const char* const words[] = {"photos", "backup", "2026", "logs", "data", "users", "img", "video",
                                        "archive", "tmp", "reports", "shared"};
    std::vector<uint8_t> v;
    v.reserve(kRecord + 256);
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    while (v.size() < kRecord) {
        char name[96];
        const int n = snprintf(name, sizeof name, "bucket-%02u/%s/%s/%s-%08x.dat",
                               static_cast<unsigned>(next_rand(x) % 16), words[next_rand(x) % 12],
                               words[next_rand(x) % 12], words[next_rand(x) % 12],
                               static_cast<unsigned>(next_rand(x)));
        v.push_back(static_cast<uint8_t>(n));
        v.insert(v.end(), name, name + n);
        const uint64_t id = next_rand(x), size = next_rand(x) % 100000000, ver = seed;
        for (uint64_t f : {id, size, ver})
            for (int i = 0; i < 8; i++) v.push_back(static_cast<uint8_t>(f >> (8 * i)));
    }
    v.resize(kRecord);
    return v;
}

const std::vector<std::vector<uint8_t>>& records() {
    static const std::vector<std::vector<uint8_t>> pool = [] {
        std::vector<std::vector<uint8_t>> p;
        for (uint32_t i = 0; i < kPool; i++) p.push_back(name_like_record(i + 1));
        return p;
    }();
    return pool;
}

// 4 KiB write + fdatasync at successive offsets of a pre-zeroed file:
// what one durable commit costs without a journal. Operations per second.
double raw_rate(int ops) {
    const std::string path = bench_dir() + "/raw";
    int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<uint8_t> data(records()[0].begin(), records()[0].end());
    data.resize(kRaw, 0x5a);
    std::vector<uint8_t> zeros(1 << 20);
    const uint64_t size = static_cast<uint64_t>(ops) * kRaw;
    for (uint64_t off = 0; off < size; off += zeros.size())
        (void)qox_fs_pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(off));
    qox_fs_fsync(fd);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; i++) {
        data[0] = static_cast<uint8_t>(i);
        (void)qox_fs_pwrite(fd, data.data(), kRaw, static_cast<off_t>(i) * kRaw);
        qox_fs_fdatasync(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    qox_fs_close(fd);
    ::unlink(path.c_str());
    return s > 0 ? ops / s : 0;
}

constexpr int kSamples = 15;
constexpr int kRawOps = 100;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_RawWriteFdatasync(benchmark::State& state) {
    for (auto _ : state) {
        const double r = raw_rate(200);
        state.SetIterationTime(r > 0 ? 200 / r : 0);
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetBytesProcessed(state.iterations() * 200 * kRaw);
}
BENCHMARK(BM_RawWriteFdatasync)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- the lone committer ---------------------------------------------------------------------

struct Lone {
    journal* j = nullptr;
    int raw_fd = -1;
    uint64_t raw_size = 0;
    uint64_t raw_off = 0;
    std::vector<uint8_t> raw_buf;
    uint64_t next = 0;
    uint32_t warm = 0;              // pairs left before recording
    uint32_t left = 0;              // pairs left to record
    std::chrono::steady_clock::time_point t0;
    std::vector<double> raw_us, commit_us, submit_us;
    int failures = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;

    static double since_us(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
    }
    // On the loop: one raw write + fdatasync, then one commit.
    void step() {
        if (left == 0) {
            std::lock_guard<std::mutex> g(mu);
            finished = true;
            cv.notify_one();
            return;
        }
        raw_buf[0] = static_cast<uint8_t>(next);
        const auto t = std::chrono::steady_clock::now();
        if (::pwrite(raw_fd, raw_buf.data(), kRaw, static_cast<off_t>(raw_off)) != kRaw || ::fdatasync(raw_fd) != 0)
            failures++;
        const double raw = since_us(t);
        raw_off = (raw_off + kRaw) % raw_size;
        if (warm == 0) raw_us.push_back(raw);
        const std::vector<uint8_t>& r = records()[next++ % kPool];
        t0 = std::chrono::steady_clock::now();
        journal_add(j, r.data(), static_cast<int>(r.size()), done, this);
        journal_commit(j);
        if (warm == 0) submit_us.push_back(since_us(t0));
    }
    static void done(journal*, void* ctx, int code, const uint8_t*, uint32_t) {
        auto* l = static_cast<Lone*>(ctx);
        if (code) l->failures++;
        if (l->warm) {
            l->warm--;
        } else {
            l->commit_us.push_back(since_us(l->t0));
            l->left--;
        }
        l->step();
    }
};

void BM_JournalLoneCommit(benchmark::State& state) {
    const bool lz4 = state.range(0) != 0;
    setenv("QOX_JOURNAL_LZ4", lz4 ? "1" : "0", 1);
    (void)records();
    quarn_bench::Loop loop;
    qox_fmgr* fmgr = nullptr;
    Lone l;
    const std::string path = bench_dir() + "/lone-journal", raw_path = bench_dir() + "/lone-raw";
    bool ok = false;
    loop.run([&] {
        ok = qox_local_file_mgr_init(&loop.p, &fmgr) == 0 && journal_create(fmgr, path.c_str(), nullptr) == 0;
        if (!ok) return;
        l.j = journal_allocate();
        ok = journal_open(l.j, fmgr, path.c_str(), 0, 0, nullptr) == 0;
    });
    // The raw file: zeros, made durable before timing (as the journal's
    // first pre-expansion is); overwritten in turn once full.
    l.raw_size = 8ull << 20;
    l.raw_fd = ::open(raw_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!ok || l.raw_fd < 0) {
        state.SkipWithError("setup failed");
        return;
    }
    {
        std::vector<uint8_t> zeros(1 << 20);
        for (uint64_t off = 0; off < l.raw_size; off += zeros.size())
            if (::pwrite(l.raw_fd, zeros.data(), zeros.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(zeros.size()))
                l.failures++;
        if (::fsync(l.raw_fd) != 0) l.failures++;
    }
    l.raw_buf.assign(records()[0].begin(), records()[0].end());
    l.raw_buf.resize(kRaw, 0x5a);
    for (auto _ : state) {
        l.warm = 64;
        l.left = 1500;
        l.finished = false;
        const auto t = std::chrono::steady_clock::now();
        loop.run([&] { l.step(); });
        std::unique_lock<std::mutex> g(l.mu);
        l.cv.wait(g, [&] { return l.finished; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    const double commit = median(l.commit_us), raw = median(l.raw_us);
    state.counters["commit_us"] = commit;
    state.counters["submit_us"] = median(l.submit_us);
    state.counters["raw_us"] = raw;
    state.counters["commits_per_s"] = commit > 0 ? 1e6 / commit : 0;
    state.counters["raw_fdatasync_per_s"] = raw > 0 ? 1e6 / raw : 0;
    state.counters["x_raw"] = commit > 0 ? raw / commit : 0;
    if (l.failures) state.SkipWithError("writes failed");
    loop.run([&] {
        (void)journal_close(l.j, nullptr);
        journal_release(l.j);
        qox_local_file_mgr_fini(fmgr);
    });
    ::close(l.raw_fd);
    ::unlink(raw_path.c_str());
    ::unlink(path.c_str());
}
BENCHMARK(BM_JournalLoneCommit)
    ->ArgNames({"lz4"})
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

struct Bench {
    qox_process proc{};
    qox_fmgr* fmgr = nullptr;
    journal* j = nullptr;
    uint64_t next = 0;          // loop thread only: the next record of the pool
    std::mutex mu;
    std::condition_variable cv;
    uint64_t completed = 0;     // under mu
    uint64_t goal = 0;          // under mu
    bool stop = false;          // loop thread only
    uint32_t running = 0;       // loop thread only
    int failures = 0;

    static void done(journal*, void* ctx, int code, const uint8_t*, uint32_t) {
        auto* b = static_cast<Bench*>(ctx);
        if (code) b->failures++;
        {
            std::lock_guard<std::mutex> g(b->mu);
            b->completed++;
            if (b->completed >= b->goal) b->cv.notify_one();
        }
        if (b->stop) {
            b->running--;
            return;
        }
        b->commit();
    }
    void commit() {
        const std::vector<uint8_t>& r = records()[next++ % kPool];
        journal_add(j, r.data(), static_cast<int>(r.size()), done, this);
        journal_commit(j);
    }
};

void run_on_loop(qox_process* p, std::function<void()> fn) {
    struct Call {
        qox_job job;
        std::function<void()> fn;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } call;
    call.fn = std::move(fn);
    qox_job_init(
        &call.job, p,
        [](qox_job* jb) {
            auto* c = static_cast<Call*>(jb->data);
            c->fn();
            std::lock_guard<std::mutex> g(c->mu);
            c->done = true;
            c->cv.notify_one();
        },
        &call);
    qox_job_wakeup(&call.job);
    std::unique_lock<std::mutex> l(call.mu);
    call.cv.wait(l, [&] { return call.done; });
    l.unlock();
    while (call.job.state.load() != 0) std::this_thread::yield();
}

void BM_JournalCommit(benchmark::State& state) {
    const uint32_t committers = static_cast<uint32_t>(state.range(0));
    const bool lz4 = state.range(1) != 0;
    setenv("QOX_JOURNAL_LZ4", lz4 ? "1" : "0", 1);
    (void)records();
    const double raw = 0;
    Bench b;
    const std::string path = bench_dir() + "/journal";
    if (qox_process_init(&b.proc, 0) != 0 || qox_process_start(&b.proc, "bench") != 0 ||
        qox_local_file_mgr_init(&b.proc, &b.fmgr) != 0 || journal_create(b.fmgr, path.c_str(), nullptr) != 0) {
        state.SkipWithError("setup failed");
        return;
    }
    b.j = journal_allocate();
    if (journal_open(b.j, b.fmgr, path.c_str(), 0, 0, nullptr) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const uint64_t per_sample = committers < 16 ? 150 : 10ull * committers;
    run_on_loop(&b.proc, [&] {
        b.running = committers;
        for (uint32_t i = 0; i < committers; i++) b.commit();
    });
    // Warm-up: the first batches (and the first pre-expansion) out of the timing.
    {
        std::unique_lock<std::mutex> l(b.mu);
        b.goal = 64 + 2ull * committers;
        b.cv.wait(l, [&] { return b.completed >= b.goal; });
    }
    uint64_t syncs0 = 0;
    run_on_loop(&b.proc, [&] { syncs0 = b.j->syncs_issued; });
    uint64_t from = 0, total0 = 0;
    {
        std::lock_guard<std::mutex> g(b.mu);
        total0 = b.completed;
    }
    // Samples: a short raw run, then a timed run of commits, in turn, so
    // that both see the same load on the disk; medians of rates and ratios.
    std::vector<double> rates, raws, ratios;
    double elapsed = 0;
    uint64_t measured = 0;
    for (auto _ : state) {
        for (int k = 0; k < kSamples; k++) {
            // The committers keep going meanwhile; only the window counts.
            const double r = raw_rate(kRawOps);
            std::unique_lock<std::mutex> l(b.mu);
            from = b.completed;
            auto t0 = std::chrono::steady_clock::now();
            b.goal = from + per_sample;
            b.cv.wait(l, [&] { return b.completed >= b.goal; });
            const uint64_t got = b.completed - from;
            l.unlock();
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            elapsed += dt;
            measured += got;
            rates.push_back(dt > 0 ? got / dt : 0);
            raws.push_back(r);
            ratios.push_back(r > 0 && dt > 0 ? got / dt / r : 0);
        }
        state.SetIterationTime(elapsed);
    }
    uint64_t syncs = 0;
    run_on_loop(&b.proc, [&] {
        b.stop = true;
        syncs = b.j->syncs_issued;
    });
    while (true) {
        uint32_t left = 1;
        run_on_loop(&b.proc, [&] { left = b.running; });
        if (left == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetItemsProcessed(static_cast<int64_t>(measured));
    state.SetBytesProcessed(static_cast<int64_t>(measured * kRecord));
    (void)raw;
    state.counters["commits_per_s"] = median(rates);
    state.counters["raw_fdatasync_per_s"] = median(raws);
    // Median of (commits per second / raw rate) over the samples.
    state.counters["x_raw"] = median(ratios);
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> g(b.mu);
        total = b.completed;
    }
    state.counters["commits_per_sync"] =
        static_cast<double>(total - total0) / static_cast<double>(syncs > syncs0 ? syncs - syncs0 : 1);
    if (b.failures) state.SkipWithError("commits failed");
    run_on_loop(&b.proc, [&] {
        (void)journal_close(b.j, nullptr);
        journal_release(b.j);
    });
    qox_local_file_mgr_fini(b.fmgr);
    qox_process_terminate(&b.proc, 0);
    qox_process_wait(&b.proc);
    qox_process_fini(&b.proc);
    ::unlink(path.c_str());
}
BENCHMARK(BM_JournalCommit)
    ->ArgNames({"committers", "lz4"})
    ->ArgsProduct({{16, 256}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
