// The FastCGI responder behind nginx. Requests per second (wrk) through
// nginx to the FastCGI test application for empty and 4 KiB responses at 1,
// 16 and 64 connections, next to nginx serving a 4 KiB static file in the
// same run; and 256 MiB bodies each way through nginx, next to plain
// loopback TCP bandwidth measured in the same run. Every figure is printed
// with its baseline and the ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "quarn_test/fcgi_test_app.h"
#include "quarn_test/http_client.h"
#include "quarn_test/nginx.h"

// Starts a FastCGI application as a child process, points an nginx instance at the port it
// reports, and drives both with an external load tool and with an in-process HTTP client. The
// application has to come first because its port goes into the nginx options, and it is stopped
// only after nginx and the clients have gone out of scope. Failures in set-up end the run early,
// while a bad transfer still prints its figures and shows up in the exit code.
extern char** environ;

namespace {

using namespace quarn_test;

std::string self_dir() {
    char buf[4096];
    // readlink does not terminate its result, so one byte of the buffer is held back for the
    // terminator.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) std::abort();
    buf[n] = '\0';
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

// Start the test application; its port, from its "listening on" line.
pid_t start_app(uint16_t* port) {
    std::string prog = self_dir() + "/../tests/support/fcgi/quarn-fcgi-test-app";
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Port 0 lets the kernel pick a free port, which is why the real one has to be read back from
    // the child's output.
    std::string addr = "127.0.0.1:0";
    char* argv[] = {prog.data(), addr.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) {
        fprintf(stderr, "cannot start %s\n", prog.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read loop would never see end of file when the
    // child exits before finishing a line.
    close(fds[1]);
    std::string out;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') out += c;
    close(fds[0]);
    size_t colon = out.rfind(':');
    *port = colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(out.c_str() + colon + 1));
    if (!*port) {
        fprintf(stderr, "the test application did not start: %s\n", out.c_str());
        std::exit(1);
    }
    return pid;
}

// wrk's requests per second for `url` with `conns` connections.
double wrk_rate(const std::string& url, int conns, int seconds) {
    // wrk wants at least as many connections as threads, so a single connection gets one thread
    // and higher counts get two. Its stderr is merged in so that the loop below sees messages from
    // both streams.
    std::string cmd = "wrk -t" + std::to_string(conns < 2 ? 1 : 2) + " -c" + std::to_string(conns) + " -d" +
                      std::to_string(seconds) + "s " + url + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0;
    char line[512];
    // Stays 0 when no "Requests/sec:" line appears, for instance when wrk is not installed;
    // callers have to guard their ratios against that. Reported errors only cause a warning, and
    // the rate is still returned.
    double rate = 0;
    bool errors = false;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "Requests/sec: %lf", &rate) == 1) continue;
        if (strstr(line, "Non-2xx") || strstr(line, "Socket errors")) errors = true;
    }
    pclose(f);
    if (errors) fprintf(stderr, "wrk reported errors for %s\n", url.c_str());
    return rate;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Plain loopback TCP: `bytes` from one thread to another, bytes per second.
double loopback_rate(uint64_t bytes) {
    int fds[2];
    quarn_bench::tcp_pair(fds);
    std::vector<char> buf(1 << 20, 'x');
    auto t0 = std::chrono::steady_clock::now();
    std::thread rx([&] {
        std::vector<char> in(1 << 20);
        for (uint64_t got = 0; got < bytes;) {
            ssize_t n = recv(fds[1], in.data(), in.size(), 0);
            if (n <= 0) std::abort();
            got += static_cast<uint64_t>(n);
        }
    });
    // send may take less than asked, so progress follows its return value, and the last chunk is
    // cut to the bytes remaining so that the receiver's total matches exactly.
    for (uint64_t sent = 0; sent < bytes;) {
        ssize_t n = send(fds[0], buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<uint64_t>(n);
    }
    // The clock stops after the join, so the time covers the last byte received and not just the
    // last byte handed to the kernel.
    rx.join();
    double s = seconds_since(t0);
    close(fds[0]);
    close(fds[1]);
    return static_cast<double>(bytes) / s;
}

// Fills the whole buffer with the repeating pattern as it stands at body offset `pos`, so
// successive calls join up whatever their sizes. With a pattern of 1000 bytes, pos 900 and cap
// 300, it copies 100 bytes from offset 900, then wraps and copies 200 from offset 0.
size_t pattern_gen(uint64_t pos, char* buf, size_t cap) {
    const uint8_t* p = fcgi_test_pattern();
    size_t done = 0;
    while (done < cap) {
        uint64_t at = (pos + done) % kFcgiPatternSize;
        size_t n = std::min<uint64_t>(cap - done, kFcgiPatternSize - at);
        memcpy(buf + done, p + at, n);
        done += n;
    }
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    // bench.sh passes its arguments to every benchmark: only a plain number
    // (seconds per wrk run) is ours.
    int seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 3;
    // Set before any child is spawned: an ignored signal stays ignored across exec, so the
    // application starts with SIGPIPE ignored too.
    signal(SIGPIPE, SIG_IGN);
    std::string dir = quarn_bench::make_dir("fcgi");
    std::string root = dir + "/www";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/static").c_str(), 0755);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx can be asked for it.
    std::ofstream(root + "/static/4k") << std::string(4096, 'k');

    uint16_t app_port = 0;
    pid_t app = start_app(&app_port);
    NginxOptions no;
    no.upstream = "127.0.0.1:" + std::to_string(app_port);
    no.keepalive = true;
    no.workers = 2;
    no.static_root = root;
    int rc = 0;
    {
        Nginx nginx(no);
        if (!nginx.ok()) {
            fprintf(stderr, "nginx did not start:\n%s\n", nginx.error_log().c_str());
            kill(app, SIGTERM);
            return 1;
        }
        std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
        printf("%-34s %14s %14s %8s\n", "requests per second", "FastCGI", "static 4 KiB", "ratio");
        for (int conns : {1, 16, 64}) {
            // Measured once per connection count and used as the baseline of both rows below.
            double stat = wrk_rate(base + "/static/4k", conns, seconds);
            for (const char* what : {"/4k", "/empty"}) {
                double r = wrk_rate(base + what, conns, seconds);
                char label[64];
                snprintf(label, sizeof(label), "%s at %d connection%s", strcmp(what, "/4k") == 0 ? "4 KiB" : "empty",
                         conns, conns == 1 ? "" : "s");
                printf("%-34s %14.0f %14.0f %8.2f\n", label, r, stat, stat > 0 ? r / stat : 0.0);
            }
        }

        const uint64_t size = 256ull << 20;
        double lo = loopback_rate(size);
        HttpClient up(nginx.port());
        auto t0 = std::chrono::steady_clock::now();
        HttpResponse r = up.request_gen("PUT", "/count", size, pattern_gen);
        double up_rate = static_cast<double>(size) / seconds_since(t0);
        if (r.status != 200) rc = 1;
        HttpClient down(nginx.port());
        uint64_t got = 0;
        t0 = std::chrono::steady_clock::now();
        r = down.request("GET", "/gen?size=" + std::to_string(size), "", {}, [&](const char*, size_t n) { got += n; });
        double down_rate = static_cast<double>(size) / seconds_since(t0);
        // Counting the delivered bytes catches a body cut short after a 200 status, which would
        // otherwise inflate the download rate.
        if (r.status != 200 || got != size) rc = 1;
        printf("\n%-34s %14s %14s %8s\n", "256 MiB bodies, GB/s", "FastCGI", "loopback TCP", "ratio");
        printf("%-34s %14.2f %14.2f %8.2f\n", "upload (PUT)", up_rate / 1e9, lo / 1e9, up_rate / lo);
        printf("%-34s %14.2f %14.2f %8.2f\n", "download (GET)", down_rate / 1e9, lo / 1e9, down_rate / lo);
    }
    kill(app, SIGTERM);
    // Reaps the child, so the application has really ended before its working data is removed and
    // the program returns.
    waitpid(app, nullptr, 0);
    quarn_bench::remove_tree(dir);
    return rc;
}
