// Round trips of 128 KiB requests and 128 KiB replies over loopback through
// the RPC engine (client and endpoint each on its own loop thread, the
// endpoint sending the request back as its reply), next to the baseline of
// the same round trips with plain blocking send/recv between two threads,
// in the same run; and round trips of 64-byte frames, 1, 16 and 128 in
// flight on the one connection (what a gateway's lookups to its name
// server look like: the replies of one turn should leave in one write).
// Items per second are round trips; bytes count both directions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qox/loop.h"
#include "qox/rpc.h"
#include "qox/rpc_wire.h"
#include "bench_util.h"

namespace {

using quarn_bench::Loop;
using quarn_bench::tcp_pair;

constexpr uint32_t kSize = 128 * 1024;   // each way, head included
constexpr int kPerIteration = 64;        // round trips a round
constexpr uint32_t kSmall = 64;
constexpr int kSmallPerIteration = 4096;
constexpr uint32_t kEcho = 0x3002;

// ---- baseline: blocking send/recv ------------------------------------------------------

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        // Zero means the peer has closed. Even in the middle of a frame this is a failure, and it
        // is also how the echo thread learns that it should stop.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_Baseline_TcpEcho128K(benchmark::State& state) {
    int fds[2];
    tcp_pair(fds);
    std::thread echo([&] {
        std::vector<uint8_t> buf(kSize);
        // A frame is read completely before it is sent back, and the other side sends completely
        // before it reads, so the two never block each other with full socket buffers.
        while (recv_all(fds[1], buf.data(), kSize) && send_all(fds[1], buf.data(), kSize)) {
        }
    });
    std::vector<uint8_t> out(kSize, 0x5a), in(kSize);
    for (auto _ : state) {
        for (int i = 0; i < kPerIteration; i++) {
            if (!send_all(fds[0], out.data(), kSize) || !recv_all(fds[0], in.data(), kSize)) abort();
        }
    }
    // Wakes the echo thread out of recv. The descriptors are closed only after the join, so the
    // thread cannot use a closed or reused number.
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration);
    // Both directions count: 64 round trips of 2 x 131072 bytes are 16777216 bytes per iteration.
    // The leading cast keeps the product in 64 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration * 2 * kSize);
}
BENCHMARK(BM_Baseline_TcpEcho128K)->UseRealTime();

// ---- the RPC engine ---------------------------------------------------------------------

int echo_input(qox_rpc_conn* c, qox_msg* m) {
    // The clone keeps the size and the xid of the request, and only the type is rewritten, from
    // 0x3002 to 0x3003. That xid ties the reply to the waiting call.
    qox_msg* r = qox_rpc_clone_msg(m);
    if (!r) return 1;
    qox_put_le32(r->data + 4, kEcho | 1);
    qox_msg_io_start(m, qox_free_msg);
    qox_rpc_send(c, r);
    return 0;
}

// Keeps `depth` calls in flight until `left` round trips are done.
struct Driver {
    qox_rpc_engine* engine;
    qox_rpc* client;
    uint32_t size = kSize;
    // left and in_flight are plain integers because only the client loop touches them. rounds and
    // failed are atomic because the benchmark thread reads them.
    int left = 0;
    int in_flight = 0;
    std::atomic<uint64_t> rounds{0};
    std::atomic<bool> failed{false};

    void issue(int depth) {
        while (in_flight < depth && left > 0) {
            // Both counters are moved before the call is made, so they are already right whenever
            // its completion runs.
            left--;
            in_flight++;
            qox_msg* m = qox_rpc_alloc_output_msg(size);
            qox_put_le32(m->data, size);
            qox_put_le32(m->data + 4, kEcho);
            qox_rpc_get_new_xid(engine, m->data + 8);
            m->priv[0] = this;
            // The depth is stored as an integer in the pointer slot, so the completion can top up
            // to the same level without another field.
            m->priv[1] = reinterpret_cast<void*>(static_cast<intptr_t>(depth));
            m->complete = done;
            qox_rpc_call(client, m);
        }
    }

    static void done(qox_msg* m) {
        auto* d = static_cast<Driver*>(m->priv[0]);
        int depth = static_cast<int>(reinterpret_cast<intptr_t>(m->priv[1]));
        // A failure is only noted. The round still runs to its end, because stopping here would
        // leave the benchmark thread waiting for a count that never comes.
        if (m->status || !m->response || m->response->size != d->size) d->failed = true;
        qox_free_msg(m);
        d->in_flight--;
        if (d->left > 0) {
            // One slot has just become free, so this normally sends a single new request.
            d->issue(depth);
        } else if (d->in_flight == 0) {
            // Reached once per round, by the last reply, when nothing is left to send or to wait
            // for. The release pairs with the acquire load in run_echo.
            d->rounds.fetch_add(1, std::memory_order_release);
            d->rounds.notify_one();
        }
    }
};

void run_echo(benchmark::State& state, uint32_t size, int per_iteration) {
    const int depth = static_cast<int>(state.range(0));
    Loop server_loop("bench-srv"), client_loop("bench-cli");
    qox_rpc_engine se{}, ce{};
    qox_rpc *ep = nullptr, *cl = nullptr;
    qox_rpc_params sp{24, QOX_RPC_MAX_MSG, 5000, 1000, 30000, 3};
    qox_rpc_params cp{24, QOX_RPC_MAX_MSG, 5000, 256, 30000, 1};
    uint16_t port = 0;
    // Listening on port 0 lets the system choose a free one, which is read back here. The client
    // is set up afterwards because it needs that number for its address.
    server_loop.run([&] {
        if (qox_rpc_engine_init(&server_loop.p, &se, QOX_RPC_ENGINE_SERVER) != 0) abort();
        qox_rpc_set_auth_module(&se, "");
        qox_rpc_ops ops{};
        ops.msg_input = echo_input;
        ep = qox_rpc_create(&se, &sp, &ops);
        qox_netaddr a;
        if (!ep || __qox_parse_netaddr("127.0.0.1", "0", &a) != 0 || qox_rpc_listen_ext(ep, &a, 0) != 0 ||
            qox_rpc_get_local_addr(ep, &a) != 0)
            abort();
        port = qox_netaddr_port(&a);
    });
    Driver d;
    d.size = size;
    client_loop.run([&] {
        if (qox_rpc_engine_init(&client_loop.p, &ce, QOX_RPC_ENGINE_CLIENT) != 0) abort();
        qox_rpc_set_auth_module(&ce, "");
        cl = qox_rpc_create(&ce, &cp, nullptr);
        if (!cl) abort();
        cl->flags = QOX_RPC_F_AUTOCONNECT;
        qox_netaddr a;
        if (__qox_parse_netaddr("127.0.0.1", nullptr, &a) != 0) abort();
        qox_netaddr_set_port(&a, port);
        qox_rpc_set_address(cl, &a);
        d.engine = &ce;
        d.client = cl;
    });
    uint64_t target = 0;
    for (auto _ : state) {
        // Started on the loop thread, which owns the counters. Resetting left is sound because the
        // previous round ended with both counters at zero.
        client_loop.run([&] {
            d.left = per_iteration;
            d.issue(depth);
        });
        target++;
        // rounds is never reset, so it is compared with the number of iterations so far. wait(v)
        // sleeps only while the value is still v, so a round that ends between the load and the
        // wait is not missed.
        for (uint64_t v; (v = d.rounds.load(std::memory_order_acquire)) < target;) d.rounds.wait(v);
    }
    if (d.failed) state.SkipWithError("a call failed");
    client_loop.run([&] { qox_rpc_destroy(cl); });
    server_loop.run([&] { qox_rpc_destroy(ep); });
    // Both engines have to report zero objects in the same pass before either is finished.
    // Starting n at 1 forces the first pass.
    for (uint32_t n = 1; n;) {
        client_loop.run([&] { n = qox_rpc_engine_objects(&ce); });
        uint32_t m = 0;
        server_loop.run([&] { m = qox_rpc_engine_objects(&se); });
        n += m;
        if (n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client_loop.run([&] { qox_rpc_engine_fini(&ce); });
    server_loop.run([&] { qox_rpc_engine_fini(&se); });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_iteration);
    // For 64-byte frames this is 4096 x 2 x 64 = 524288 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_iteration * 2 * size);
}

void BM_Rpc_Echo128K(benchmark::State& state) { run_echo(state, kSize, kPerIteration); }
void BM_Rpc_Echo64B(benchmark::State& state) { run_echo(state, kSmall, kSmallPerIteration); }
BENCHMARK(BM_Rpc_Echo128K)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_Rpc_Echo64B)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
