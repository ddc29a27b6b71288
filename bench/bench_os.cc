// The object server end to end: a real quarnos from the build tree in a
// private sysroot under QUARN_BENCH_DIR (bench_cluster.h), reached over
// loopback RPC with the digest module, as clients use it.
//
//   streamed writes  a 64 MiB object created, written in 128 KiB pieces (8
//                    in flight) and made durable by the final commit (fsync
//                    of the pool file and commit); beside the disk's
//                    sequential write bandwidth with one fsync at the end
//   cached reads     the same object read back in 128 KiB pieces, 8 in
//                    flight; beside loopback TCP bandwidth
//   small creates    1 KiB objects created inline, each durable on its
//                    reply, by 64 clients at once; beside the disk's raw
//                    rate of 4 KiB write + fdatasync
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench_cluster.h"
#include "bench_util.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_msg.h"

namespace {

constexpr uint64_t kSvc = 0x1000000000000b01ull;
constexpr uint32_t kPiece = 128 * 1024;
constexpr uint64_t kObject = 64ull << 20;
// Length of the fixed part of an object request; obj_frame places the payload directly behind it.
constexpr uint32_t kObjMsg = 672;

using quarn_bench::random_bytes;

// ---- the client -------------------------------------------------------------------------------

struct Client {
    quarn_bench::Loop loop{"bench-client"};
    qox_rpc_engine eng{};
    std::vector<qox_rpc*> conns;
    // Both only grow during the life of a client. Callers compare done with absolute counts, so a
    // new iteration starts from its current value, not from zero.
    std::atomic<uint64_t> done{0}, failed{0};
    qox_job send_job{};
    std::mutex qmu;
    // Guarded by qmu: filled by callers in call() and emptied on the loop in send_queued().
    std::vector<std::pair<qox_rpc*, qox_msg*>> queue;

    Client(const uint8_t cid[16], uint16_t port, int nconns) {
        // Everything that touches the engine runs on the loop thread. The job is initialised here
        // too, before any call() can wake it.
        loop.run([&] {
            qox_rpc_engine_init(&loop.p, &eng, QOX_RPC_ENGINE_CLIENT);
            qox_job_init(&send_job, &loop.p, send_queued, this);
            qox_rpc_set_cluster_id(&eng, cid);
            qox_rpc_set_auth_module(&eng, "digest");
            static const qox_rpc_params params = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 64, 30000, 1};
            qox_netaddr a;
            char text[32];
            snprintf(text, sizeof text, "127.0.0.1:%u", port);
            __qox_parse_netaddr(text, nullptr, &a);
            for (int i = 0; i < nconns; i++) {
                qox_rpc* r = qox_rpc_create(&eng, &params, nullptr);
                r->flags = QOX_RPC_F_AUTOCONNECT;
                qox_rpc_set_address(r, &a);
                conns.push_back(r);
            }
        });
    }
    ~Client() {
        loop.run([&] {
            for (auto* r : conns) qox_rpc_destroy(r);
        });
        // Gives destroyed connections up to 500 polls of 10 ms, about five seconds, to release
        // their engine objects before the engine is finished.
        for (int i = 0; i < 500; i++) {
            uint32_t n = 1;
            loop.run([&] { n = qox_rpc_engine_objects(&eng); });
            if (n == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        loop.run([&] { qox_rpc_engine_fini(&eng); });
    }

    // Send a frame; `fn` runs on the client loop with the reply (null on failure).
    template <class Fn>
    void call(int conn, std::vector<uint8_t> frame, Fn fn) {
        struct Ctx {
            Client* c;
            Fn fn;
        };
        // Owned by the request from here on and deleted in the completion callback, which is the
        // only place that runs fn.
        auto* ctx = new Ctx{this, std::move(fn)};
        qox_msg* m = qox_rpc_alloc_output_msg(static_cast<uint32_t>(frame.size()));
        memcpy(m->data, frame.data(), frame.size());
        m->priv[0] = ctx;
        m->complete = [](qox_msg* msg) {
            auto* x = static_cast<Ctx*>(msg->priv[0]);
            const bool ok = msg->status == 0 && msg->response;
            if (!ok) x->c->failed++;
            // The reply is only for use inside fn, because the message is freed straight
            // afterwards.
            x->fn(ok ? msg->response : nullptr);
            // Raised after failed and after fn, so a thread that sees the new count also sees
            // everything the callback stored. The benchmarks depend on this when they read values
            // gathered from replies.
            x->c->done++;
            qox_free_msg(msg);
            delete x;
        };
        // Any non-negative number will do for conn, so callers pass a running index to spread
        // requests in turn: piece 511 on two connections goes to connection 1.
        qox_rpc* r = conns[static_cast<size_t>(conn) % conns.size()];
        {
            std::lock_guard<std::mutex> g(qmu);
            queue.push_back({r, m});
        }
        // Woken after the lock is released, so the loop does not run into a mutex still held by
        // this thread.
        qox_job_wakeup(&send_job);
    }

    // Messages go out from the client's loop, in the order they were queued.
    static void send_queued(qox_job* job) {
        auto* c = static_cast<Client*>(job->data);
        std::vector<std::pair<qox_rpc*, qox_msg*>> batch;
        {
            // The whole queue is taken in one swap. The lock is not held while sending, and
            // callers can go on queueing meanwhile.
            std::lock_guard<std::mutex> g(c->qmu);
            batch.swap(c->queue);
        }
        for (auto& [r, m] : batch) {
            // The xid is drawn here and not in call(), because call() runs on the benchmark's
            // thread and the engine is used only from its loop.
            qox_rpc_get_new_xid(&c->eng, m->data + 8);
            qox_rpc_call(r, m);
        }
    }
};

std::vector<uint8_t> obj_frame(const uint8_t id[64], uint32_t op, uint32_t flags, uint64_t size, uint64_t off,
                               const uint8_t* data, uint32_t len, uint32_t read_len = 0) {
    // Zero-filled, so any field not written below goes out as zero. A 128 KiB piece gives a frame
    // of 672 + 131072 = 131744 bytes.
    std::vector<uint8_t> f(kObjMsg + len);
    uint8_t* p = f.data();
    qox_stor_hdr_init(p, static_cast<uint32_t>(f.size()), QOX_STOR_OBJ_REQ, kSvc);
    memcpy(p + 88, id, 64);
    qox_put_le32(p + 152, op);
    qox_put_le32(p + 156, flags);
    qox_put_le64(p + 192, off);
    qox_put_le64(p + 248 + 144, size);
    qox_put_le64(p + 248 + 192, 1);
    if (len) {
        // A payload is described by its position in the frame and its length, and both must match
        // where the copy puts it.
        qox_put_le32(p + 648, kObjMsg);
        qox_put_le32(p + 652, len);
        memcpy(p + kObjMsg, data, len);
    } else if (read_len) {
        // A read carries no payload: the same length field says how many bytes are wanted, and the
        // frame stays at 672 bytes.
        qox_put_le32(p + 652, read_len);
    }
    return f;
}

struct Env {
    quarn_bench::Cluster cluster;
    double raw = 0, seq = 0, net = 0;
    bool ok = false;
    // The baselines are taken once, one after another, before any benchmark sends load, so they
    // disturb neither each other nor the timed sections.
    Env() {
        ok = cluster.start({{"os/quarnos", kSvc, 0, 0xffffffffull}});
        raw = quarn_bench::raw_fdatasync_rate();
        seq = quarn_bench::seq_write_mbps();
        net = quarn_bench::loopback_mbps();
    }
};

Env& env() {
    static Env e;
    return e;
}

void wait_for(Client& c, uint64_t n) {
    while (c.done.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Links two benchmarks: the streamed write leaves the id of its last object here and the cached
// read fetches that object. The write is registered first for this reason, and that order has to
// stay.
uint8_t g_obj[64];

// One iteration that began at `t0` is over.
void iteration_done(benchmark::State& state, std::chrono::steady_clock::time_point t0, double* elapsed) {
    // The time goes both to the library, which needs it under manual timing, and into the caller's
    // sum, from which the rates are worked out over all iterations.
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *elapsed += dt;
    state.SetIterationTime(dt);
}

// MB/s of one 64 MiB object per iteration as `key`, beside the baseline
// "<base>_MB_s" and the ratio "vs_<base>".
void report_mbps(benchmark::State& state, const Client& c, double elapsed, const char* key, const std::string& base,
                 double base_mbps) {
    if (c.failed) state.SkipWithError("requests failed");
    // Decimal megabytes: one object is 67.1 MB, so three iterations taking 0.6 s in total give
    // about 335 MB/s.
    const double mbps = state.iterations() * (kObject / 1e6) / elapsed;
    state.counters[key] = mbps;
    state.counters[base + "_MB_s"] = base_mbps;
    state.counters["vs_" + base] = base_mbps > 0 ? mbps / base_mbps : 0;
}

void BM_StreamedWrite64MiB(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.cluster.cluster_id(), e.cluster.port(0), 2);
    auto data = random_bytes(kPiece);
    std::mt19937_64 rng(1);
    double elapsed = 0;
    for (auto _ : state) {
        // Eight random words fill the 64-byte id. The generator lives outside the loop, so each
        // iteration writes a new object.
        for (int i = 0; i < 64; i += 8) qox_put_le64(g_obj + i, rng());
        auto t0 = std::chrono::steady_clock::now();
        // Filled by the callbacks on the client loop and read by this thread. They must outlive
        // every request that uses note, which the waits below ensure.
        std::atomic<uint64_t> epoch{0}, osn{0}, dsn{0};
        auto note = [&](qox_msg* r) {
            if (!r) return;
            epoch = qox_stor_hdr_epoch(r->data);
            uint64_t o = qox_get_le64(r->data + 216), d = qox_get_le64(r->data + 232);
            // Pieces travel on two connections, so replies can arrive out of order; keeping the
            // maximum makes the result independent of that order.
            if (o > osn) osn = o;
            if (d > dsn) dsn = d;
        };
        uint64_t sent = c.done.load();
        c.call(0, obj_frame(g_obj, 1, 0, kObject, 0, nullptr, 0), note);
        // The object has to exist before pieces are written to it, so the create is waited for
        // alone.
        wait_for(c, ++sent);
        constexpr uint64_t window = 8;
        for (uint64_t off = 0; off < kObject; off += kPiece) {
            while (sent - c.done.load() >= window) std::this_thread::sleep_for(std::chrono::microseconds(50));
            // Consecutive pieces alternate between the two connections, and the loop above holds
            // the number unanswered at eight or fewer.
            c.call(static_cast<int>(off / kPiece), obj_frame(g_obj, 3, 0x10, 0, off, data.data(), kPiece), note);
            sent++;
        }
        // The final request carries the highest values seen in the replies, so it can be built
        // only when every piece has been answered.
        wait_for(c, sent);
        auto fin = obj_frame(g_obj, 3, 0x20, 0, 0, nullptr, 0);
        qox_put_le64(fin.data() + 208, epoch);
        qox_put_le64(fin.data() + 216, osn);
        qox_put_le64(fin.data() + 232, dsn);
        c.call(0, fin, [](qox_msg*) {});
        // The clock stops after this reply, so the cost of the final commit is part of the
        // measured time.
        wait_for(c, ++sent);
        iteration_done(state, t0, &elapsed);
    }
    report_mbps(state, c, elapsed, "write_MB_s", "seq_write", e.seq);
}
BENCHMARK(BM_StreamedWrite64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedRead64MiB(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.cluster.cluster_id(), e.cluster.port(0), 2);
    double elapsed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t sent = c.done.load();
        constexpr uint64_t window = 8;
        for (uint64_t off = 0; off < kObject; off += kPiece) {
            while (sent - c.done.load() >= window) std::this_thread::sleep_for(std::chrono::microseconds(50));
            c.call(static_cast<int>(off / kPiece), obj_frame(g_obj, 2, 0x8, 0, off, nullptr, 0, kPiece), [](qox_msg*) {});
            sent++;
        }
        // The last pieces are still in flight when the loop ends; the iteration counts only when
        // they too have arrived.
        wait_for(c, sent);
        iteration_done(state, t0, &elapsed);
    }
    report_mbps(state, c, elapsed, "read_MB_s", "loopback", e.net);
}
BENCHMARK(BM_CachedRead64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SmallCreates64Clients(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.cluster.cluster_id(), e.cluster.port(0), 8);
    auto data = random_bytes(1024);
    std::mt19937_64 rng(2);
    // The 64 clients are a window of 64 unanswered requests shared by 8 connections, not separate
    // connections.
    constexpr uint64_t per_iter = 4000, clients = 64;
    double elapsed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t sent = c.done.load();
        const uint64_t end = sent + per_iter;
        while (sent < end) {
            while (sent - c.done.load() >= clients) std::this_thread::sleep_for(std::chrono::microseconds(20));
            uint8_t id[64];
            for (int i = 0; i < 64; i += 8) qox_put_le64(id + i, rng());
            // The id and the data are copied into the frame before call() returns, so the local id
            // can be reused at once. sent is also the connection index, which deals requests out
            // evenly.
            c.call(static_cast<int>(sent), obj_frame(id, 1, 0x10, 1024, 0, data.data(), 1024), [](qox_msg*) {});
            sent++;
        }
        wait_for(c, sent);
        iteration_done(state, t0, &elapsed);
    }
    if (c.failed) state.SkipWithError("requests failed");
    // Averaged over all iterations: three of them make 12000 creates, so 6 s in total would be
    // 2000 per second.
    const double ops = state.iterations() * per_iter / elapsed;
    state.counters["create_ops_s"] = ops;
    state.counters["raw_fdatasync_s"] = e.raw;
    state.counters["vs_raw_fdatasync"] = e.raw > 0 ? ops / e.raw : 0;
}
BENCHMARK(BM_SmallCreates64Clients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
