// Loopback bandwidth of 128 KiB records through qox sockets (sender and
// receiver each on its own loop thread, messages from the pools, records
// received through the header callback) next to the baseline of the same
// records sent with plain blocking send/recv between two threads, in the
// same run.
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
#include "qox/sock.h"
#include "bench_util.h"

namespace {

using quarn_bench::Loop;
using quarn_bench::tcp_pair;

// Times two ways of moving the same records over a loopback TCP connection. Both benchmarks send a
// round of 64 records and then sleep on an atomic count until the receiving thread has counted
// them, so a round's time includes delivery and not just queuing. On the qox side, rx_header turns
// each header into a message that carries its RxSide pointer, and rx_done uses that pointer to
// count the record. Teardown waits for the receiving side before the shared counters leave the
// stack.
constexpr uint32_t kHdr = 8;
constexpr uint32_t kBody = 128 * 1024;
constexpr uint32_t kRecord = kHdr + kBody;
constexpr int kPerIteration = 64;   // 8 MiB a round

// ---- baseline: blocking send/recv ----------------------------------------------------

void BM_Baseline_BlockingTcp128K(benchmark::State& state) {
    int fds[2];
    tcp_pair(fds);
    std::atomic<uint64_t> received{0};
    std::thread rx([&] {
        std::vector<uint8_t> buf(kRecord);
        for (;;) {
            size_t got = 0;
            // TCP keeps no record boundaries, so one recv may return part of a record; only a full
            // 131080 bytes count as one.
            while (got < kRecord) {
                ssize_t r = recv(fds[1], buf.data() + got, kRecord - got, 0);
                if (r <= 0) return;
                got += static_cast<size_t>(r);
            }
            received.fetch_add(1, std::memory_order_release);
            received.notify_one();
        }
    });
    std::vector<uint8_t> rec(kRecord, 0x5a);
    uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPerIteration; i++) {
            size_t sent = 0;
            while (sent < kRecord) {
                // MSG_NOSIGNAL turns a broken connection into an error return that reaches the
                // abort, instead of a SIGPIPE.
                ssize_t r = send(fds[0], rec.data() + sent, kRecord - sent, MSG_NOSIGNAL);
                if (r <= 0) abort();
                sent += static_cast<size_t>(r);
            }
        }
        target += kPerIteration;
        // The count is never reset, so the target is cumulative: 64, 128, 192. wait(v) returns at
        // once if the count has moved on from v, so a notify between load and wait is not lost.
        for (uint64_t v; (v = received.load(std::memory_order_acquire)) < target;) received.wait(v);
    }
    // Ends the receiver's blocking recv, without which join would hang; the descriptors are closed
    // only once that thread has finished with them.
    shutdown(fds[0], SHUT_RDWR);
    rx.join();
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration * kRecord);
}
BENCHMARK(BM_Baseline_BlockingTcp128K)->UseRealTime();

// ---- qox sockets ----------------------------------------------------------------------

struct RxSide {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> gone{false};
};

void rx_done(qox_msg* m) {
    // Read before the free, since the message holds the pointer.
    auto* side = static_cast<RxSide*>(m->priv[0]);
    qox_msg_free(m);
    side->received.fetch_add(1, std::memory_order_release);
    side->received.notify_one();
}

qox_msg* rx_header(qox_sock* s, const uint8_t* hdr) {
    uint32_t len = qox_get_le32(hdr);
    // Bounds the length taken from the wire before it sizes an allocation.
    if (len > (1u << 20)) return nullptr;
    qox_msg* m = qox_alloc_input_msg(kHdr + len);
    if (!m) return nullptr;
    memcpy(m->data, hdr, kHdr);
    // The header bytes are already in place, so the body goes in after them.
    m->done = kHdr;
    m->complete = rx_done;
    m->priv[0] = qox_sock_priv(s);
    return m;
}

void on_gone(qox_sock* s, int) {
    static_cast<RxSide*>(qox_sock_priv(s))->gone.store(true);
}

void tx_done(qox_msg* m) { qox_msg_free(m); }

void BM_QoxSock128K(benchmark::State& state) {
    int fds[2];
    tcp_pair(fds);
    Loop tx_loop("bench-tx"), rx_loop("bench-rx");
    RxSide rx, tx_side;
    qox_sock *tx = nullptr, *rxs = nullptr;
    tx_loop.run([&] {
        tx = qox_sockio_fdinit(&tx_loop.p, fds[0], 0, kHdr);
        qox_sock_set_handlers(tx, rx_header, on_gone, &tx_side);
        qox_process_register_ioconn(&tx_loop.p, tx);
    });
    rx_loop.run([&] {
        rxs = qox_sockio_fdinit(&rx_loop.p, fds[1], 0, kHdr);
        qox_sock_set_handlers(rxs, rx_header, on_gone, &rx);
        qox_process_register_ioconn(&rx_loop.p, rxs);
    });
    if (!tx || !rxs) abort();

    uint64_t target = 0;
    for (auto _ : state) {
        tx_loop.run([&] {
            for (int i = 0; i < kPerIteration; i++) {
                qox_msg* m = qox_alloc_output_msg(kRecord);
                // The length field leaves out the header: 131072 here, and rx_header adds 8 to get
                // 131080.
                qox_put_le32(m->data, kBody);
                qox_put_le32(m->data + 4, static_cast<uint32_t>(i));
                m->complete = tx_done;
                if (qox_sock_sendmsg(tx, m) != 0) abort();
            }
        });
        target += kPerIteration;
        for (uint64_t v; (v = rx.received.load(std::memory_order_acquire)) < target;) rx.received.wait(v);
    }
    // Both sockets hold pointers to rx and tx_side, which are destroyed before the loops declared
    // above them, so both gone flags must be set before returning.
    tx_loop.run([&] { qox_sock_error(tx, ECONNABORTED); });
    while (!tx_side.gone.load() || !rx.gone.load()) std::this_thread::yield();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPerIteration * kRecord);
}
BENCHMARK(BM_QoxSock128K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
