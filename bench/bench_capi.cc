// The client API end to end: puts and reads of 4 KiB, 1 MiB and 64 MiB
// objects with 1 and 32 operations in flight, through a client API in this
// process, against two real name servers and two real object servers
// (the tag space split between them) on loopback with the digest module,
// behind the stand-in host agent, in a private sysroot on the disk under
// test (bench_cluster.h).
//
//   put   a named object: guard, create, streamed writes, commit, name and
//         GC drop, each put durable when it calls back; beside the disk's
//         raw rate of 4 KiB write + fdatasync (for 4 KiB puts)
//   read  the objects just put, read whole in pieces lent by the API;
//         beside loopback TCP bandwidth of one stream
//
// Figures are MB/s (and puts/s) with the ratio to the baseline measured in
// the same run.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "bench_cluster.h"
#include "bench_util.h"
#include "qox/base.h"
#include "qox/loop.h"
#include "quarn_api.h"

namespace {

using namespace quarn_test;

constexpr uint64_t kIds[4] = {0x0800000000000001ull, 0x0800000000000002ull, 0x1000000000000001ull,
                              0x1000000000000002ull};

// The cluster and the API of the whole run.
struct Env {
    quarn_bench::Cluster cluster;
    qox_process proc{};
    qox_job kick{};
    quarn_api* api = nullptr;
    std::vector<uint8_t> pattern;   // what puts write
    double raw = 0, net = 0;
    bool ok = false;

    // One batch: `total` ops, `conc` in flight at a time.
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> on_kick;
    uint64_t started = 0, total = 0;
    std::atomic<uint64_t> finished{0}, failed{0};
    uint32_t conc = 0;
    uint64_t size = 0;
    uint64_t seq = 0;
    std::vector<std::vector<uint8_t>> locs;   // objects of the current size (reads)
    std::map<uint64_t, std::vector<std::vector<uint8_t>>> by_size;
    bool reading = false;

    Env() {
        pattern.resize(134496);
        RAND_bytes(pattern.data(), static_cast<int>(pattern.size()));
        std::vector<quarn_bench::ServerSpec> servers;
        for (int i = 0; i < 4; i++)
            servers.push_back({i < 2 ? "ns/quarnns" : "os/quarnos", kIds[i], i % 2 ? 0x80000000ull : 0,
                               i % 2 ? 0xffffffffull : 0x7fffffffull});
        if (!cluster.start(servers)) return;
        if (qox_process_init(&proc, 0) != 0) return;
        qox_job_init(&kick, &proc, [](qox_job* j) { static_cast<Env*>(j->data)->on_kick(); }, this);
        api = quarn_api_alloc();
        if (quarn_api_init(api, &proc, 0) != 0 || quarn_api_start(api, nullptr) != 0) return;
        ok = eventually([&] {
            std::atomic<int> r{-1};
            run_on_loop([&] { r = quarn_api_ready(api); });
            return r.load() == 1;
        });
        raw = quarn_bench::raw_fdatasync_rate();
        net = quarn_bench::loopback_mbps();
    }

    void run_on_loop(std::function<void()> fn) {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> l(mu);
            on_kick = [&] {
                fn();
                done = true;
            };
        }
        qox_job_wakeup(&kick);
        while (!done.load()) std::this_thread::yield();
    }

    // ---- ops (loop thread) ----

    static void put_fill(quarn_op_buf* b) {
        Env* e = static_cast<Env*>(quarn_op_from_buff(b)->ctx);
        quarn_op* op = quarn_op_from_buff(b);
        const uint64_t off = op->args->put.write_end;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(e->size - off, b->io.size));
        memcpy(b->data, e->pattern.data(), n);
        b->io.off = off;
        b->io.size = n;
        b->flags = off + n == e->size ? 1 : 0;
        b->done(b);
    }

    static void read_data(quarn_op_buf* b) { b->done(b); }

    static void op_done(quarn_op* op) {
        Env* e = static_cast<Env*>(op->ctx);
        if (op->state != QUARN_OP_DONE) e->failed++;
        if (op->kind == QUARN_OP_PUT && op->state == QUARN_OP_DONE)
            e->by_size[e->size].emplace_back(op->args->put.record + 32, op->args->put.record + 32 + 72);
        if (e->started < e->total) e->submit_one();
        std::lock_guard<std::mutex> l(e->mu);
        if (++e->finished == e->total) e->cv.notify_all();
    }

    void submit_one() {
        const uint64_t i = started++;
        quarn_op* op = quarn_op_alloc(api, reading ? QUARN_OP_READ : QUARN_OP_PUT);
        op->ctx = this;
        op->callback = op_done;
        if (reading) {
            const auto& loc = locs[i % locs.size()];
            memcpy(op->args->read.loc, loc.data(), 72);
            op->args->read.length = size;
            op->args->read.buf_cb = read_data;
        } else {
            quarn_put_args* p = &op->args->put;
            char name[64];
            int n = snprintf(name, sizeof name, "bench%llu/o%llu", static_cast<unsigned long long>(seq % 64),
                             static_cast<unsigned long long>(seq));
            seq++;
            memcpy(op->payload, name, static_cast<size_t>(n));
            p->name.len = static_cast<uint16_t>(n);
            p->name.prefix_len = static_cast<uint16_t>(strchr(name, '/') - name + 1);
            p->name.epoch = quarn_api_mk_epoch(api);
            p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | QUARN_PUT_STREAM;
            qox_put_le64(p->inode + 144, size);
            qox_put_le64(p->inode + 192, 1);
            p->write_len = size;
            p->write_cb = put_fill;
        }
        quarn_op_submit(op);
    }

    // Run a batch and return its seconds.
    double batch(bool read, uint64_t obj_size, uint32_t in_flight, uint64_t ops) {
        reading = read;
        size = obj_size;
        conc = in_flight;
        total = ops;
        started = 0;
        finished = 0;
        failed = 0;
        if (read) locs = by_size[obj_size];
        auto t0 = std::chrono::steady_clock::now();
        run_on_loop([&] {
            for (uint32_t i = 0; i < conc && started < total; i++) submit_one();
        });
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return finished.load() == total; });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

Env& env() {
    static Env* e = new Env();   // the servers outlive the benchmarks; the cluster ends them at exit
    return *e;
}

uint64_t ops_for(uint64_t size, uint32_t conc) {
    if (size <= 4096) return conc == 1 ? 300 : 3000;
    if (size <= (1 << 20)) return conc == 1 ? 32 : 256;
    return conc == 1 ? 3 : 32;
}

void BM_Put(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("cluster did not start");
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    const uint32_t conc = static_cast<uint32_t>(state.range(1));
    const uint64_t n = ops_for(size, conc);
    double total_s = 0;
    uint64_t done = 0;
    for (auto _ : state) {
        double s = e.batch(false, size, conc, n);
        state.SetIterationTime(s);
        total_s += s;
        done += n;
        if (e.failed) return state.SkipWithError("a put failed");
    }
    const double ops = total_s > 0 ? done / total_s : 0;
    state.counters["MB_s"] = ops * size / 1e6;
    state.counters["puts_s"] = ops;
    state.counters["raw_fdatasync_s"] = e.raw;
    state.counters["vs_raw_fdatasync"] = e.raw > 0 ? ops / e.raw : 0;
}

void BM_Read(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("cluster did not start");
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    const uint32_t conc = static_cast<uint32_t>(state.range(1));
    if (e.by_size[size].empty()) e.batch(false, size, 32, std::max<uint64_t>(conc, 4));
    const uint64_t n = ops_for(size, conc);
    double total_s = 0;
    uint64_t done = 0;
    for (auto _ : state) {
        double s = e.batch(true, size, conc, n);
        state.SetIterationTime(s);
        total_s += s;
        done += n;
        if (e.failed) return state.SkipWithError("a read failed");
    }
    const double mbps = total_s > 0 ? done * size / 1e6 / total_s : 0;
    state.counters["MB_s"] = mbps;
    state.counters["per_stream_MB_s"] = mbps / conc;
    state.counters["loopback_MB_s"] = e.net;
    state.counters["vs_loopback_per_stream"] = e.net > 0 ? mbps / conc / e.net : 0;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{4096}, int64_t{1} << 20, int64_t{64} << 20})
        for (int64_t conc : {1, 32}) b->Args({size, conc});
    b->ArgNames({"size", "inflight"});
}

BENCHMARK(BM_Put)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Read)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
