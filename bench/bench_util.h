// Pieces the benchmarks share: a scratch folder on the disk under test, a
// loop to run work on, and a connected loopback TCP pair for the baselines.
#pragma once

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qox/loop.h"

namespace quarn_bench {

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

}  // namespace quarn_bench
