// 4 KiB write + fdatasync through the file layer, next to the same work
// done with plain system calls on the same disk in the same run:
//   - baseline: pwrite + fdatasync in a loop;
//   - the blocking helpers over the file backend (qox_sync_nwrite, then
//     qox_fs_fdatasync): the cost of the backend indirection;
//   - a sync I/O context: write and fdatasync requests submitted together
//     (the sync waits for the write on a worker), completion on the loop,
//     the caller woken from the loop: the full asynchronous path.
// The folder is QUARN_BENCH_DIR, or a new one under /var/tmp (not tmpfs, so
// fdatasync reaches the disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "bench_util.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr uint64_t kBlocks = 256;   // the writes cycle over 1 MiB

const std::string& bench_dir() {
    static const std::string dir = quarn_bench::make_dir("fileio");
    return dir;
}

// A file of kBlocks blocks, written once so that the measured writes do not
// allocate.
struct BenchFile {
    std::string path;
    int fd;
    alignas(4096) char block[kBlock];
    explicit BenchFile(const char* name) : path(bench_dir() + "/" + name) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        memset(block, 'q', sizeof(block));
        for (uint64_t i = 0; i < kBlocks; i++)
            if (::pwrite(fd, block, kBlock, static_cast<off_t>(i * kBlock)) != static_cast<ssize_t>(kBlock)) abort();
        if (::fsync(fd) != 0) abort();
    }
    ~BenchFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    off_t offset(uint64_t i) const { return static_cast<off_t>((i % kBlocks) * kBlock); }
};

void BM_Baseline_PwriteFdatasync(benchmark::State& state) {
    BenchFile f("baseline");
    uint64_t i = 0;
    for (auto _ : state) {
        if (::pwrite(f.fd, f.block, kBlock, f.offset(i++)) != static_cast<ssize_t>(kBlock)) abort();
        if (::fdatasync(f.fd) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_Baseline_PwriteFdatasync)->UseRealTime();

void BM_Backend_NwriteFdatasync(benchmark::State& state) {
    BenchFile f("backend");
    uint64_t i = 0;
    for (auto _ : state) {
        if (qox_sync_nwrite(f.fd, f.block, kBlock, f.offset(i++)) != static_cast<ssize_t>(kBlock)) abort();
        if (qox_fs_fdatasync(f.fd) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_Backend_NwriteFdatasync)->UseRealTime();

struct Pair {
    qox_sync_ioreq write;
    qox_sync_ioreq sync;
    std::atomic<uint32_t> done{0};
};

void BM_SyncIoCtx_WriteFdatasync(benchmark::State& state) {
    BenchFile f("ctx");
    qox_process p{};
    if (qox_process_init(&p, 0) != 0 || qox_process_start(&p, "bench-loop") != 0) abort();
    qox_sync_io_ctx ctx;
    if (qox_sync_io_ctx_init(&ctx, &p) != 0) abort();
    Pair pr;
    pr.write.done = [](qox_sync_ioreq* r) {
        if (r->result != static_cast<int64_t>(kBlock)) abort();
    };
    pr.sync.priv = &pr;
    pr.sync.done = [](qox_sync_ioreq* r) {
        if (r->result != 0) abort();
        auto* x = static_cast<Pair*>(r->priv);
        x->done.fetch_add(1, std::memory_order_release);
        x->done.notify_one();
    };
    uint64_t i = 0;
    for (auto _ : state) {
        uint32_t before = pr.done.load(std::memory_order_acquire);
        qox_sync_ioreq_init_write(&pr.write, f.fd, f.block, kBlock, static_cast<uint64_t>(f.offset(i++)), 0);
        qox_sync_ioreq_init_fsync(&pr.sync, f.fd, 1);
        if (qox_sync_ioreq_submit(&ctx, &pr.write) != 0 || qox_sync_ioreq_submit(&ctx, &pr.sync) != 0) abort();
        pr.done.wait(before, std::memory_order_acquire);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
    // The write's completion runs before the sync's, so none is pending.
    qox_sync_io_ctx_fini(&ctx);
    qox_process_terminate(&p, 0);
    qox_process_wait(&p);
    qox_process_fini(&p);
}
BENCHMARK(BM_SyncIoCtx_WriteFdatasync)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quarn_bench::run_benchmarks(argc, argv, [] { return bench_dir(); }); }
