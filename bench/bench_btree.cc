// B-tree throughput over the block cache: inserts, point lookups and range
// scans (100 records each) on 1M variable keys of 16 to 64 bytes with
// 16-byte values, in 32 KiB nodes with common prefixes and node CRCs.
// "hot": every node in the cache; "budget": the cache may hold a quarter of
// the tree, so nodes are evicted and read back from the index file through
// the asynchronous read path. Beside each figure, std::map<std::string,
// std::string> does the same operations on the same keys in the same run.
// Inserts commit every 100000 keys and checkpoint every 500000 (their
// figure includes logging the changed nodes and the journal syncs).
//
// Files go to QUARN_BENCH_DIR, or a fresh folder under /var/tmp.
#include <benchmark/benchmark.h>
#include <ftw.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../libqox_quarn/tests/test_storage.h"
#include "qox/loop.h"
#include "bench_util.h"

namespace {

using quarn_bench::remove_tree;

constexpr size_t kKeys = 1000000;
constexpr size_t kVal = 16;

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(kKeys);
        std::mt19937_64 rng(12345);
        std::map<std::string, int> seen;
        while (v.size() < kKeys) {
            // Objects under a few hundred "directories", as names are.
            std::string s = "b";
            s += std::to_string(rng() % 300);
            s += '/';
            size_t len = 16 + rng() % 49;
            while (s.size() < len) s += char('a' + rng() % 26);
            if (seen.emplace(s, 0).second) v.push_back(std::move(s));
        }
        return v;
    }();
    return k;
}

qox_btree_descr descr() {
    qox_btree_descr d{};
    d.log2_blk = 15;
    d.key_size = 16;
    d.val_size = 8;
    d.max_key_units = 4;
    d.max_rec_units = 8;
    d.flags = BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC;
    if (qox_btree_init_descr(&d) != 0) abort();
    return d;
}

// The storage over a loop of its own; operations run on the loop as a
// chain: each step runs again when its context is woken.
struct Bench {
    qox_process proc{};
    TestStorage s;
    std::string dir;
    LoopOp op;
    std::function<int(size_t)> step;
    size_t i = 0, n = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int failed = 0;

    explicit Bench(const char* what) : dir(quarn_bench::make_dir(what)) {
        keys();   // made before any timing
        if (qox_process_init(&proc, 0) != 0 || qox_process_start(&proc, "bench-loop") != 0) abort();
        int r = -1;
        on_loop([&] { r = s.open(&proc, dir, descr(), true); });
        if (r != 0) {
            fprintf(stderr, "storage open failed at step %d\n", r);
            abort();
        }
    }
    ~Bench() {
        wait_quiet();
        on_loop([&] { s.close(); });
        qox_process_terminate(&proc, 0);
        qox_process_wait(&proc);
        qox_process_fini(&proc);
        remove_tree(dir);
    }

    void on_loop(std::function<void()> fn) {
        struct Call {
            qox_job job;
            std::function<void()> fn;
            std::atomic<int> done{0};
        } call;
        call.fn = std::move(fn);
        qox_job_init(&call.job, &proc, [](qox_job* j) {
            auto* c = static_cast<Call*>(j->data);
            c->fn();
            c->done = 1;
        }, &call);
        qox_job_wakeup(&call.job);
        while (!(call.done.load() && call.job.state.load() == 0)) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    void wait_quiet() {
        for (;;) {
            bool q = false;
            on_loop([&] { q = s.quiet() && s.cache.chkpt_state == QOX_CHKPT_IDLE; });
            if (q) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Run step(0..count-1) on the loop, each to completion; seconds taken.
    double run(size_t count, std::function<int(size_t)> fn) {
        step = std::move(fn);
        i = 0;
        n = count;
        done = false;
        op.body = [this] { return step(i); };
        op.done = [this](int st) { next(st); };
        auto t0 = std::chrono::steady_clock::now();
        on_loop([&] { op.start(); });
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return done; });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void next(int st) {
        // Each step returns 0 or fails as it expects; a wait never gets here.
        for (;;) {
            if (st < 0 && op.error != QOX_ERR_NOT_FOUND) failed++;
            op.reset();
            if (++i == n) {
                std::lock_guard<std::mutex> g(mu);
                done = true;
                cv.notify_all();
                return;
            }
            op.status = 0;
            st = step(i);
            if (st == QOX_STOR_WAITING) return;
        }
    }

    const uint8_t* k(size_t j) { return reinterpret_cast<const uint8_t*>(keys()[j].data()); }
    int kl(size_t j) { return int(keys()[j].size()); }

    // Commit what the steps changed (their contexts dropped their marks).
    int commit_open() {
        if (op.data_state == QOX_DATA_NONE) {
            if (s.cache.ndirty == 0) return 0;
            qox_stor_clnt_data_dirty(&op, s.cache.cq.open_sn);
        }
        return qox_stor_blk_cache_commit(&s.cache, &op);
    }
    // Insert every key (in the keys' own random order), committing every
    // 100000 and checkpointing every 500000.
    double insert_all() {
        constexpr size_t every = 100000;
        return run(kKeys + kKeys / every, [this](size_t j) -> int {
            size_t key = j - j / (every + 1);
            if (j % (every + 1) == every) {
                int st = commit_open();
                if (st == 0 && (j / (every + 1)) % 5 == 4) qox_stor_blk_cache_chkpoint(&s.cache);
                return st;
            }
            uint8_t* rec = qox_btree_insert_vkey(&s.tree, &op, k(key), kl(key), kVal);
            if (rec) memcpy(qox_btree_vrec_val(rec), k(key), kVal);
            if (op.status == 0) qox_stor_clnt_data_ignore_dirty(&op);
            return op.status;
        });
    }
    // Commit and checkpoint what is left, then let the cache hold at most
    // `budget` bytes.
    void settle(uint64_t budget) {
        run(1, [this](size_t) { return commit_open(); });
        on_loop([&] { qox_stor_blk_cache_chkpoint(&s.cache); });
        wait_quiet();
        on_loop([&] { qox_stor_blk_cache_set_budget(&s.cache, budget); });
    }
    uint64_t tree_bytes() { return s.alloc.allocated * s.alloc.blk_size; }
};

struct Scan {
    int left;
    std::string last;
    static void rec(const uint8_t* p, int pl, const uint8_t* k, int kl, uint8_t*, void* a) {
        auto* sc = static_cast<Scan*>(a);
        sc->last.assign(reinterpret_cast<const char*>(p ? p : k), p ? pl : 0);
        sc->last.append(reinterpret_cast<const char*>(k), kl);
        sc->left--;
    }
};

// One storage with all keys, shared by the lookup and scan figures.
Bench& loaded() {
    static std::unique_ptr<Bench> b = [] {
        auto x = std::make_unique<Bench>("btree");
        x->insert_all();
        x->settle(0);
        return x;
    }();
    return *b;
}

std::map<std::string, std::string>& loaded_map() {
    static std::map<std::string, std::string> m = [] {
        std::map<std::string, std::string> x;
        for (auto& k : keys()) x.emplace(k, k.substr(0, kVal));
        return x;
    }();
    return m;
}

void BM_Insert_Btree(benchmark::State& state) {
    bool budget = state.range(0);
    for (auto _ : state) {
        Bench b("btree-insert");
        if (budget) {
            // A quarter of what the finished tree takes (measured on the
            // shared storage).
            uint64_t cap = loaded().tree_bytes() / 4;
            b.on_loop([&] { qox_stor_blk_cache_set_budget(&b.s.cache, cap); });
        }
        state.SetIterationTime(b.insert_all());
        state.counters["nodes"] = double(b.s.alloc.allocated);
        if (b.failed) state.SkipWithError("operations failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_Insert_Btree)->Arg(0)->Arg(1)->ArgName("budget")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Insert_StdMap(benchmark::State& state) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::map<std::string, std::string> m;
        for (auto& k : keys()) m.emplace(k, k.substr(0, kVal));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_Insert_StdMap)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr size_t kLookups = 200000;

void set_budget(Bench& b, bool budget) {
    uint64_t cap = budget ? b.tree_bytes() / 4 : 0;
    b.on_loop([&] { qox_stor_blk_cache_set_budget(&b.s.cache, cap); });
}

// Bring every node into the cache (no budget) before a hot figure.
void warm(Bench& b) {
    b.run(kKeys / 1000, [&](size_t j) -> int {
        size_t key = j * 1000;
        uint8_t* rec = qox_btree_lookup_vkey(&b.s.tree, &b.op, b.k(key), b.kl(key));
        benchmark::DoNotOptimize(rec);
        return b.op.status;
    });
    Scan sc{int(kKeys), {}};
    qox_btree_iter_cbs cbs{};
    cbs.record = Scan::rec;
    cbs.arg = &sc;
    b.run(1, [&](size_t) -> int {
        for (;;) {
            int st = qox_btree_next_vkey(&b.s.tree, &b.op, sc.last.empty() ? nullptr : reinterpret_cast<const uint8_t*>(sc.last.data()),
                                         int(sc.last.size()), 1, &cbs, 0);
            if (st != 0) return st == QOX_STOR_FAILED && b.op.error == QOX_ERR_NOT_FOUND ? 0 : st;
            qox_stor_clnt_release_blks(&b.op);
        }
    });
}

void BM_Lookup_Btree(benchmark::State& state) {
    Bench& b = loaded();
    const bool budget = state.range(0);
    set_budget(b, budget);
    if (!budget) warm(b);
    // Misses go to the file one by one: fewer lookups keep the run short.
    const size_t count = budget ? kLookups / 10 : kLookups;
    std::mt19937_64 rng(7);
    std::vector<size_t> order(count);
    for (auto& x : order) x = rng() % kKeys;
    uint64_t reads0 = b.s.cache.read_lat.count;
    for (auto _ : state) {
        state.SetIterationTime(b.run(count, [&](size_t j) -> int {
            uint8_t* rec = qox_btree_lookup_vkey(&b.s.tree, &b.op, b.k(order[j]), b.kl(order[j]));
            benchmark::DoNotOptimize(rec);
            return b.op.status;
        }));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count));
    state.counters["reads"] = double(b.s.cache.read_lat.count - reads0);
    state.counters["cached_MiB"] = double(b.s.cache.mem_bytes) / (1 << 20);
    if (b.failed) state.SkipWithError("lookups failed");
    set_budget(b, false);
}
BENCHMARK(BM_Lookup_Btree)->Arg(0)->Arg(1)->ArgName("budget")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Lookup_StdMap(benchmark::State& state) {
    auto& m = loaded_map();
    std::mt19937_64 rng(7);
    std::vector<size_t> order(kLookups);
    for (auto& x : order) x = rng() % kKeys;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t j : order) benchmark::DoNotOptimize(m.find(keys()[j]));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kLookups));
}
BENCHMARK(BM_Lookup_StdMap)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr size_t kScans = 5000;
constexpr int kScanLen = 100;

void BM_Scan_Btree(benchmark::State& state) {
    Bench& b = loaded();
    set_budget(b, state.range(0));
    if (!state.range(0)) warm(b);
    std::mt19937_64 rng(9);
    std::vector<size_t> starts(kScans);
    for (auto& x : starts) x = rng() % kKeys;
    Scan sc;
    qox_btree_iter_cbs cbs{};
    cbs.record = Scan::rec;
    cbs.arg = &sc;
    size_t cur = size_t(-1);
    for (auto _ : state) {
        state.SetIterationTime(b.run(kScans, [&](size_t j) -> int {
            // A restarted step resumes from the last key it saw.
            if (cur != j) {
                cur = j;
                sc.left = kScanLen;
                sc.last = keys()[starts[j]];
            }
            while (sc.left > 0) {
                int before = sc.left;
                std::string from = sc.last;
                int st = qox_btree_next_vkey(&b.s.tree, &b.op, reinterpret_cast<const uint8_t*>(from.data()),
                                             int(from.size()), before < kScanLen, &cbs, sc.left);
                if (st != 0) return st;
                qox_stor_clnt_release_blks(&b.op);
            }
            return 0;
        }));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kScans * kScanLen));
    if (b.failed) state.SkipWithError("scans failed");
    set_budget(b, false);
}
BENCHMARK(BM_Scan_Btree)->Arg(0)->Arg(1)->ArgName("budget")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Scan_StdMap(benchmark::State& state) {
    auto& m = loaded_map();
    std::mt19937_64 rng(9);
    std::vector<size_t> starts(kScans);
    for (auto& x : starts) x = rng() % kKeys;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t j : starts) {
            auto it = m.lower_bound(keys()[j]);
            for (int n = 0; n < kScanLen && it != m.end(); n++, ++it) benchmark::DoNotOptimize(it->second.data());
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kScans * kScanLen));
}
BENCHMARK(BM_Scan_StdMap)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
