// The B-tree storage as an object server drives it: small name-record
// inserts from many contexts sharing group commits, and 1 MiB chunks
// written straight into a data pool, synced, then referenced by a record
// whose commit is durable; alone and mixed. Beside the figures, the disk's
// raw rate of 4 KiB write + fdatasync and its sequential write bandwidth
// (1 MiB writes, one fsync at the end), measured in the same run, and the
// ratios to them.
//
// Memory under a block-cache budget: random lookups with every node cached
// (the baseline) and with a budget of a sixteenth of the tree, reporting
// the cache's peak and the process's resident peak; and the mixed run under
// a 4 MiB budget. A budget bounds clean blocks only: blocks changed since
// the last checkpoint (and its copies) stay until the checkpoint has
// written them, so a write-heavy cache runs above it by that much.
//
// Files go to QUARN_BENCH_DIR, or a fresh folder under /var/tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "qox/util.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/stor_err.h"

namespace {

constexpr uint32_t kChunk = 1u << 20;       // pool 8 of the object server's pools
constexpr uint32_t kHead = 64;
constexpr uint32_t kNameVal = 100;

using quarn_bench::random_bytes;
using quarn_bench::raw_fdatasync_rate;
using quarn_bench::seq_write_mbps;

// ---- the storage and its workers -------------------------------------------------------------------

struct Bench;

// One context running operations back to back: a small insert, or a chunk
// write (allocate, write, fsync, reference, commit, and drop the chunk
// written 32 operations earlier so that the pool stays small).
struct Worker {
    Bench* b = nullptr;
    bool chunk = false;
    bool lookup = false;        // random lookups of the names inserted so far
    qox_stor_clnt_ctx ctx{};
    qox_job job{};
    int phase = 0;
    uint64_t seq = 0;
    uint64_t blk = 0;
    qox_stor_data_io io{};
    int io_code = 0;
    uint64_t sync_sn = 0;
    std::deque<std::pair<uint64_t, uint64_t>> written;   // (key, block)
};

struct Bench {
    quarn_bench::Loop loop{"bench"};
    qox_process* proc = &loop.p;
    qox_stor_bts s{};
    qox_stor_clnt_ctx start_ctx{};
    std::string dir;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<uint8_t> chunk_data = random_bytes(kChunk);
    std::mt19937_64 rng{42};
    uint64_t next_key = 0;
    uint64_t inserted = 0;      // names 0 to inserted - 1 exist
    bool stop = false;
    uint32_t running = 0;
    uint64_t failures = 0;
    uint64_t cache_peak = 0;
    uint64_t commits_since_chkpt = 0;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t small_done = 0, chunks_done = 0;   // under mu
    uint64_t goal_small = 0, goal_chunks = 0;   // under mu

    bool open() {
        dir = quarn_bench::make_dir("storage");
        qox_btree_descr d[2]{};
        d[0].log2_blk = d[1].log2_blk = 13;
        d[0].key_size = 8;
        d[0].val_size = 16;
        d[0].max_key_units = d[0].max_rec_units = 1;
        d[0].flags = BT_FLAG_CRC;
        d[1].key_size = 8;
        d[1].val_size = 8;
        d[1].max_key_units = 4;
        d[1].max_rec_units = 12;
        d[1].flags = BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC;
        if (qox_btree_init_descr(&d[0]) != 0 || qox_btree_init_descr(&d[1]) != 0) return false;
        const qox_stor_data_descr dd{1, 65536, 0, 4096, 12};
        int r = -1;
        qox_stor_clnt_init(&start_ctx);
        loop.run([&] { r = qox_stor_bts_open_dir(&s, dir.c_str(), "os", d, 2, &dd, &start_ctx, proc, 1); });
        if (r != 0) return false;
        static std::atomic<int> started;
        started = 0;
        start_ctx.wakeup = [](qox_stor_clnt_ctx*) { started = 1; };
        loop.run([&] {
            if (qox_stor_bts_commit(&s, &start_ctx) == 0) started = 1;
        });
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loop.run([&] { qox_stor_clnt_release(&start_ctx); });
        return true;
    }

    // Let the workers finish what they do and start nothing more; then
    // they are gone.
    void drain() {
        stop_workers();
        loop.run([&] {
            workers.clear();
            stop = false;
        });
    }

    void close() {
        stop_workers();
        loop.run([&] { qox_stor_bts_close(&s); });
        quarn_bench::remove_tree(dir);
    }

    // Until no worker runs and the storage is idle; their jobs cancelled.
    void stop_workers() {
        loop.run([&] { stop = true; });
        for (;;) {
            bool idle = false;
            loop.run([&] { idle = running == 0 && !qox_stor_bts_busy(&s); });
            if (idle) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        loop.run([&] {
            for (auto& w : workers) qox_job_cancel(&w->job);
        });
    }

    void start(uint32_t small, uint32_t chunks, bool lookups = false) {
        loop.run([&] {
            for (uint32_t i = 0; i < small + chunks; i++) {
                auto w = std::make_unique<Worker>();
                w->b = this;
                w->chunk = i >= small;
                w->lookup = lookups;
                qox_stor_clnt_init(&w->ctx);
                w->ctx.owner = w.get();
                w->ctx.wakeup = [](qox_stor_clnt_ctx* c) { qox_job_wakeup(&static_cast<Worker*>(c->owner)->job); };
                qox_job_init(&w->job, proc, [](qox_job* j) { static_cast<Worker*>(j->data)->b->step(static_cast<Worker*>(j->data)); },
                             w.get());
                running++;
                next_op(w.get());
                workers.push_back(std::move(w));
            }
        });
    }

    void wait_for(uint64_t small, uint64_t chunks) {
        std::unique_lock<std::mutex> l(mu);
        goal_small = small_done + small;
        goal_chunks = chunks_done + chunks;
        cv.wait(l, [&] { return small_done >= goal_small && chunks_done >= goal_chunks; });
    }

    // ---- loop thread ----

    void next_op(Worker* w) {
        if (stop) {
            running--;
            return;
        }
        w->phase = 0;
        w->seq = w->lookup ? rng() % inserted : next_key++;
        qox_job_wakeup(&w->job);
    }

    void failed(Worker* w) {
        failures++;
        qox_stor_clnt_data_ignore_dirty(&w->ctx);
        qox_stor_clnt_release_blks(&w->ctx);
        w->ctx.status = 0;
        w->ctx.error = 0;
        finished(w, false);
    }

    void finished(Worker* w, bool ok) {
        qox_stor_clnt_release_blks(&w->ctx);
        qox_stor_wakeup_fn wake = w->ctx.wakeup;
        qox_stor_clnt_init(&w->ctx);
        w->ctx.owner = w;
        w->ctx.wakeup = wake;
        cache_peak = std::max(cache_peak, s.cache.mem_bytes);
        if (ok) {
            std::lock_guard<std::mutex> g(mu);
            (w->chunk ? chunks_done : small_done)++;
            if (small_done >= goal_small && chunks_done >= goal_chunks) cv.notify_one();
        }
        // Checkpoints as a server times them: by the log's growth.
        if (++commits_since_chkpt >= 2000 || s.cache.nmodified > 20000) {
            commits_since_chkpt = 0;
            qox_stor_blk_cache_chkpoint(&s.cache);
        }
        next_op(w);
    }

    void step(Worker* w) {
        if (w->ctx.status == QOX_STOR_FAILED) return failed(w);
        if (w->chunk) return step_chunk(w);
        if (w->lookup) return lookup_name(w);
        switch (w->phase) {
        case 0: return insert_name(w);
        case 1: return finished(w, true);   // commit durable
        }
    }

    void lookup_name(Worker* w) {
        char key[32];
        int klen = snprintf(key, sizeof key, "obj/%06llu/%08llu", static_cast<unsigned long long>(w->seq % 1000),
                            static_cast<unsigned long long>(w->seq));
        uint8_t* rec = qox_btree_lookup_vkey(qox_stor_bts_index(&s, 1), &w->ctx, reinterpret_cast<const uint8_t*>(key), klen);
        if (!rec && w->ctx.status == QOX_STOR_WAITING) return;
        if (!rec) return failed(w);
        finished(w, true);
    }

    void insert_name(Worker* w) {
        char key[32];
        int klen = snprintf(key, sizeof key, "obj/%06llu/%08llu", static_cast<unsigned long long>(w->seq % 1000),
                            static_cast<unsigned long long>(w->seq));
        qox_btree* t = qox_stor_bts_index(&s, 1);
        const uint8_t* k = reinterpret_cast<const uint8_t*>(key);
        uint8_t* rec = qox_btree_lookup_vkey(t, &w->ctx, k, klen);
        if (!rec) {
            if (w->ctx.status == QOX_STOR_WAITING) return;
            if (w->ctx.error != QOX_ERR_NOT_FOUND) return failed(w);
            qox_stor_clnt_set_running(&w->ctx);
            rec = qox_btree_insert_vkey(t, &w->ctx, k, klen, kNameVal);
        } else {
            rec = qox_btree_modify_vkey(t, &w->ctx, k, klen, 0);
        }
        if (!rec) return failed(w);
        memcpy(qox_btree_vrec_val(rec), chunk_data.data() + (w->seq % 1000), kNameVal);
        w->phase = 1;
        int st = qox_stor_bts_commit(&s, &w->ctx);
        if (st == 0) return finished(w, true);
        if (st < 0) return failed(w);
    }

    static void io_done(qox_stor_data_io* io, int code) {
        auto* w = static_cast<Worker*>(io->priv);
        w->io_code = code;
        w->sync_sn = io->fsync_sn;
        w->phase = 2;
        qox_job_wakeup(&w->job);
    }

    // Every change first (a context that waited may not change more before
    // it commits), then the data, its fsync and the commit, as the object
    // server orders a write that allocates.
    void step_chunk(Worker* w) {
        qox_stor_data_allocator* d = qox_stor_bts_data(&s);
        qox_btree* t = qox_stor_bts_index(&s, 0);
        switch (w->phase) {
        case 0: {
            uint8_t key[8], old[8] = {};
            qox_put_le64(key, __builtin_bswap64(w->seq));
            const bool drop = w->written.size() >= 32;
            if (drop) qox_put_le64(old, __builtin_bswap64(w->written.front().first));
            uint8_t* rec = qox_btree_lookup(t, &w->ctx, key);
            if (!rec && w->ctx.status == QOX_STOR_WAITING) return;
            if (drop && !qox_btree_lookup(t, &w->ctx, old)) {
                if (w->ctx.status == QOX_STOR_WAITING) return;
                return failed(w);
            }
            qox_stor_clnt_set_running(&w->ctx);
            qox_stor_blk* b = qox_stor_data_alloc(d, &w->ctx, kChunk, kHead, chunk_data.data(), kHead);
            if (!b) return failed(w);
            w->blk = b->id;
            rec = qox_btree_insert(t, &w->ctx, key);
            if (!rec) return failed(w);
            qox_put_le64(rec, w->blk);
            qox_put_le64(rec + 8, kChunk);
            if (drop) {
                if (qox_btree_delete(t, &w->ctx, old) != 0) return failed(w);
                qox_stor_data_release(d, &w->ctx, w->written.front().second);
                w->written.pop_front();
            }
            w->written.emplace_back(w->seq, w->blk);
            w->phase = 1;
            int r = qox_stor_data_write(d, &w->io, w->blk, kHead, chunk_data.data() + kHead, kChunk - kHead, io_done, w);
            if (r != 0) return failed(w);
            return;
        }
        case 1:
            return;
        case 2: {
            if (w->io_code) return failed(w);
            w->phase = 3;
            int st = data_pool_fsync_dirty(qox_stor_get_data_file(d, kChunk), w->sync_sn, &w->ctx);
            if (st == QOX_STOR_WAITING) return;
            if (st < 0) return failed(w);
            [[fallthrough]];
        }
        case 3: {
            w->phase = 4;
            int st = qox_stor_bts_commit(&s, &w->ctx);
            if (st == 0) return finished(w, true);
            if (st < 0) return failed(w);
            return;
        }
        case 4:
            return finished(w, true);
        }
    }
};

// Resident memory of the process now, from /proc/self/statm.
double rss_mib() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, res = 0;
    if (fscanf(f, "%llu %llu", &size, &res) != 2) res = 0;
    fclose(f);
    return res * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

void run(benchmark::State& state, uint32_t small, uint32_t chunks, uint64_t budget) {
    const double raw = raw_fdatasync_rate();
    const double seq = seq_write_mbps();
    Bench b;
    if (!b.open()) {
        state.SkipWithError("storage open failed");
        return;
    }
    if (budget) b.loop.run([&] { qox_stor_blk_cache_set_budget(&b.s.cache, budget); });
    b.start(small, chunks);
    // Warm up: the first region of the pool, the first splits.
    b.wait_for(small ? 200 : 0, chunks ? 8 : 0);
    const uint64_t per_small = small ? 20000 : 0, per_chunks = chunks ? 200 : 0;
    double elapsed = 0, rss_peak = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        b.wait_for(per_small, per_chunks);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        elapsed += dt;
        state.SetIterationTime(dt);
        rss_peak = std::max(rss_peak, rss_mib());
    }
    uint64_t failures = 0, cache_peak = 0;
    b.close();
    failures = b.failures;
    cache_peak = b.cache_peak;
    if (failures) state.SkipWithError("operations failed");
    const double n = static_cast<double>(state.iterations());
    if (small) {
        const double ops = n * per_small / elapsed;
        state.counters["insert_ops_s"] = ops;
        state.counters["raw_fdatasync_s"] = raw;
        state.counters["vs_raw_fdatasync"] = raw > 0 ? ops / raw : 0;
    }
    if (chunks) {
        const double mbps = n * per_chunks * (kChunk / 1e6) / elapsed;
        state.counters["chunk_MB_s"] = mbps;
        state.counters["chunk_ops_s"] = n * per_chunks / elapsed;
        state.counters["seq_write_MB_s"] = seq;
        state.counters["vs_seq_write"] = seq > 0 ? mbps / seq : 0;
    }
    if (budget) {
        state.counters["cache_budget_MiB"] = budget / 1048576.0;
        state.counters["cache_peak_MiB"] = cache_peak / 1048576.0;
        state.counters["rss_peak_MiB"] = rss_peak;
    }
}

// Small inserts, 64 contexts sharing group commits.
void BM_SmallInserts(benchmark::State& state) { run(state, 64, 0, 0); }
BENCHMARK(BM_SmallInserts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 1 MiB chunks, 4 writers: write, fsync, reference, commit.
void BM_ChunkWrites(benchmark::State& state) { run(state, 0, 4, 0); }
BENCHMARK(BM_ChunkWrites)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Random lookups of 200000 names from 64 contexts, all nodes in the cache
// (budget 0) and with a budget of a sixteenth of them, so that nodes are
// evicted and read back; the hot figure is the baseline.
void BM_LookupsUnderBudget(benchmark::State& state) {
    const bool with_budget = state.range(0) != 0;
    Bench b;
    if (!b.open()) {
        state.SkipWithError("storage open failed");
        return;
    }
    b.start(64, 0);
    b.wait_for(200000, 0);
    b.drain();
    b.loop.run([&] {
        b.inserted = b.next_key;
        qox_stor_blk_cache_chkpoint(&b.s.cache);
    });
    uint64_t tree = 0;
    for (;;) {
        bool idle = false;
        b.loop.run([&] {
            idle = b.s.cache.chkpt_state == QOX_CHKPT_IDLE && !qox_stor_bts_busy(&b.s);
            tree = b.s.index_alloc.allocated * b.s.blk_size;
        });
        if (idle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t budget = with_budget ? std::max<uint64_t>(tree / 16, 1u << 20) : 0;
    b.loop.run([&] {
        qox_stor_blk_cache_set_budget(&b.s.cache, budget);
        b.cache_peak = b.s.cache.mem_bytes;
    });
    b.start(64, 0, true);
    const uint64_t per = with_budget ? 20000 : 200000;
    double elapsed = 0, rss_peak = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        b.wait_for(per, 0);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        elapsed += dt;
        state.SetIterationTime(dt);
        rss_peak = std::max(rss_peak, rss_mib());
    }
    b.close();
    if (b.failures) state.SkipWithError("lookups failed");
    state.counters["lookup_ops_s"] = state.iterations() * per / elapsed;
    state.counters["tree_MiB"] = tree / 1048576.0;
    state.counters["cache_budget_MiB"] = budget / 1048576.0;
    state.counters["cache_peak_MiB"] = b.cache_peak / 1048576.0;
    state.counters["rss_peak_MiB"] = rss_peak;
}
BENCHMARK(BM_LookupsUnderBudget)->Arg(0)->Arg(1)->ArgName("budget")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Both at once under a 4 MiB block-cache budget.
void BM_Mixed(benchmark::State& state) { run(state, 64, 4, 4u << 20); }
BENCHMARK(BM_Mixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
