// Pieces the benchmarks share: a scratch folder on the disk under test, a
// loop to run work on, a connected loopback TCP pair, and the baselines the
// figures are set against (the disk's rate of 4 KiB write + fdatasync, its
// sequential write bandwidth, loopback TCP bandwidth), each measured once
// per run.
#pragma once

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qox/fs.h"
#include "qox/loop.h"

namespace quarn_bench {

// The log level scripts/cluster.sh installs for the daemons (its
// default_log_level): benchmarked daemons log as installed ones do.
inline constexpr const char* kInstalledLogLevel = "2";

// A fresh folder "quarn-bench-<what>.XXXXXX" under QUARN_BENCH_DIR (default
// /var/tmp), so that figures measure the disk the operator chose.
inline std::string make_dir(const char* what) {
    const char* env = std::getenv("QUARN_BENCH_DIR");
    std::string base = env && *env ? env : "/var/tmp";
    std::string tmpl = base + "/quarn-bench-" + what + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* d = mkdtemp(buf.data());
    if (!d) {
        std::perror("mkdtemp");
        std::abort();
    }
    return d;
}

inline void remove_tree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A loop on its own thread; run() executes a function on it and waits.
struct Loop {
    qox_process p{};
    explicit Loop(const char* name = "bench-loop") {
        if (qox_process_init(&p, 0) != 0 || qox_process_start(&p, name) != 0) std::abort();
    }
    ~Loop() {
        qox_process_terminate(&p, 0);
        qox_process_wait(&p);
        qox_process_fini(&p);
    }
    void run(const std::function<void()>& fn) {
        struct Call {
            qox_job job;
            const std::function<void()>* fn;
        } c{{}, &fn};
        qox_job_init(&c.job, &p, [](qox_job* j) { (*static_cast<Call*>(j->data)->fn)(); }, &c);
        qox_job_wakeup(&c.job);
        while (c.job.state.load() != 0) std::this_thread::yield();
    }
};

// A connected blocking TCP pair on loopback with TCP_NODELAY: fds[0] the
// connecting side, fds[1] the accepted one.
inline void tcp_pair(int fds[2]) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || listen(l, 1) != 0)
        std::abort();
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) std::abort();
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) std::abort();
    close(l);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fds[0] = c;
    fds[1] = s;
}

// The next value of a fixed xorshift sequence (the same in every run).
struct Xorshift {
    uint64_t x = 88172645463325252ull;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// `n` bytes that do not compress.
inline std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    Xorshift g;
    for (auto& b : v) b = static_cast<uint8_t>(g.next());
    return v;
}

// ---- baselines ------------------------------------------------------------------------------

// 4 KiB writes each followed by fdatasync, per second, in a scratch folder
// of QUARN_BENCH_DIR (the disk the figures are about).
inline double raw_fdatasync_rate() {
    static const double rate = [] {
        const std::string dir = make_dir("raw");
        const std::string path = dir + "/raw";
        int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0.0;
        auto data = random_bytes(4096);
        constexpr int ops = 300;
        std::vector<uint8_t> zeros(ops * 4096);
        (void)qox_fs_pwrite(fd, zeros.data(), zeros.size(), 0);
        qox_fs_fsync(fd);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < ops; i++) {
            (void)qox_fs_pwrite(fd, data.data(), 4096, static_cast<off_t>(i) * 4096);
            qox_fs_fdatasync(fd);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        qox_fs_close(fd);
        remove_tree(dir);
        return s > 0 ? ops / s : 0.0;
    }();
    return rate;
}

// MB/s of 256 MiB written in 1 MiB pieces into a new file and synced once.
inline double seq_write_mbps() {
    static const double mbps = [] {
        const std::string dir = make_dir("seq");
        const std::string path = dir + "/seq";
        int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 0.0;
        constexpr uint32_t piece = 1u << 20;
        auto data = random_bytes(piece);
        constexpr int n = 256;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; i++) (void)qox_fs_pwrite(fd, data.data(), piece, static_cast<off_t>(i) * piece);
        qox_fs_fsync(fd);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        qox_fs_close(fd);
        remove_tree(dir);
        return s > 0 ? n * (piece / 1e6) / s : 0.0;
    }();
    return mbps;
}

// MB/s through a loopback TCP pair for one second, 1 MiB writes.
inline double loopback_mbps() {
    static const double mbps = [] {
        int fds[2];
        tcp_pair(fds);
        std::thread sink([fd = fds[1]] {
            std::vector<uint8_t> buf(1 << 20);
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
        });
        auto data = random_bytes(1 << 20);
        uint64_t sent = 0;
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
            ssize_t n = write(fds[0], data.data(), data.size());
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(fds[0]);
        sink.join();
        close(fds[1]);
        return s > 0 ? sent / 1e6 / s : 0.0;
    }();
    return mbps;
}

// The main of a benchmark program whose scratch folder `dir` (made once
// by the program) is removed after the run.
inline int run_benchmarks(int argc, char** argv, const std::function<std::string()>& dir) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_tree(dir());
    return 0;
}

}  // namespace quarn_bench
