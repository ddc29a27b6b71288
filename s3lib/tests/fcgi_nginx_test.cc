// The responder behind a real nginx (Debian package), with the FastCGI test
// application in its own process: many concurrent requests, 256 MiB bodies
// each way byte-exact, long headers, a client that aborts mid-upload, a
// slow reader, and no allocation left behind after 10k requests; with the
// upstream connection kept (fastcgi_keep_conn, upstream keepalive) and not.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quarn_test/fcgi_test_app.h"
#include "quarn_test/harness.h"
#include "quarn_test/http_client.h"
#include "quarn_test/nginx.h"

namespace {

using namespace quarn_test;

// Sends HTTP requests through an nginx started by the fixture to a FastCGI application process
// that the same fixture runs, then checks both the answers and the application's own counters.
// SetUp starts the application first, because nginx needs its port as upstream. Large uploads are
// generated by pattern_gen and large downloads are fed to Sha, so neither is held whole in memory,
// and both are compared with fcgi_test_pattern_sha. stats() reads the counters over HTTP, so every
// reading is itself a request through an nginx. Each test runs once with kept upstream connections
// and once without.
struct Sha {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    void add(const char* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    // Ends the digest, so call it once, after the last add().
    std::string hex() {
        uint8_t md[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        char out[65];
        // Each call writes two digits and a NUL that the next call overwrites; the last starts at
        // offset 62 and puts its NUL at 64, the end of the 65 bytes.
        for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", md[i]);
        return out;
    }
};

// Fills all of buf with the repeating pattern as it stands at stream position pos. The bytes
// depend on the position alone, so the sender may ask for pieces of any size. With a pattern of
// 1000 bytes, pos 990 and cap 30 would copy 10 bytes from its end and then 20 from its start.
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

// Parses "name=value" pairs separated by spaces. For "conns=1 blocks=20" the first round finds '='
// at 5 and the space at 7 and goes on at 8; the second finds no space, takes the body's end, and
// the loop stops. A name that is missing reads as 0 through operator[].
std::map<std::string, long long> stats(uint16_t port) {
    HttpClient c(port);
    HttpResponse r = c.request("GET", "/stats");
    std::map<std::string, long long> out;
    size_t at = 0;
    while (at < r.body.size()) {
        size_t eq = r.body.find('=', at), sp = r.body.find(' ', at);
        if (eq == std::string::npos) break;
        if (sp == std::string::npos) sp = r.body.size();
        // atoll stops at the first character that is not a digit, so the value need not be cut out
        // first.
        out[r.body.substr(at, eq - at)] = atoll(r.body.c_str() + eq + 1);
        at = sp + 1;
    }
    return out;
}

// The bool parameter says whether nginx keeps its upstream connections.
class FcgiNginx : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SysrootOptions so;
        so.make_keys = false;
        sys_ = std::make_unique<Sysroot>(so);
        StartOptions st;
        st.log_file = false;
        // Port 0 lets the system pick a free port, which wait_listen_port then reports. The
        // pointer is borrowed, so TearDown looks at it before sys_ goes.
        app_ = &sys_->start("tests/support/fcgi/quarn-fcgi-test-app", {"127.0.0.1:0"}, st);
        app_port_ = app_->wait_listen_port();
        ASSERT_NE(app_port_, 0);
        NginxOptions no;
        no.upstream = "127.0.0.1:" + std::to_string(app_port_);
        no.keepalive = GetParam();
        // Header lines up to 40000 bytes, parameters up to 64 KiB: the
        // responder's side of long headers.
        no.header_buffers = "8 64k";
        nginx_ = std::make_unique<Nginx>(no);
        ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
        port_ = nginx_->port();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so nginx_ and app_ may
        // still be null here.
        if (HasFailure() && nginx_) {
            nginx_->keep_logs();
        }
        nginx_.reset();
        if (app_) {
            // Catches an application that died although the test's own checks passed.
            EXPECT_TRUE(app_->running()) << "the application ended";
        }
        sys_.reset();
    }

    std::unique_ptr<Sysroot> sys_;
    Daemon* app_ = nullptr;
    std::unique_ptr<Nginx> nginx_;
    uint16_t port_ = 0;
    uint16_t app_port_ = 0;
};

TEST_P(FcgiNginx, ManyConcurrentRequestsAndLongHeaders) {
    // The threads only count mismatches here; the one expectation is made after the join.
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 24; t++) {
        ts.emplace_back([&, t] {
            HttpClient c(port_);
            for (int i = 0; i < 40; i++) {
                // Adding t shifts the order per thread, so different kinds of request overlap:
                // thread 0 starts with /params, thread 1 with /4k. Over 40 rounds each thread
                // sends each kind 10 times.
                switch ((t + i) % 4) {
                case 0: {
                    HttpResponse r = c.request("GET", "/params?x=" + std::to_string(i), "", {{"X-Amz-Meta-K", "v" + std::to_string(t)}});
                    // The closing newline keeps "v1" from matching a reply that holds "v12".
                    bool ok = r.status == 200 && r.body.find("HTTP_X_AMZ_META_K=v" + std::to_string(t) + "\n") != std::string::npos;
                    bad += !ok;
                    break;
                }
                case 1: {
                    HttpResponse r = c.request("GET", "/4k");
                    bad += r.status != 200 || r.body != std::string(4096, 'k');
                    break;
                }
                case 2: {
                    // Sizes run up to 1000 + 997 * 39 = 39883 bytes. With 24 threads the letter is
                    // unique to each, so a reply that reached the wrong thread would not match.
                    std::string body(1000 + 997 * i, static_cast<char>('a' + t % 26));
                    HttpResponse r = c.request("PUT", "/echo", body);
                    bad += r.status != 200 || r.body != body;
                    break;
                }
                default: {
                    HttpResponse r = c.request("GET", "/empty");
                    bad += r.status != 200 || r.body_len != 0;
                }
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);

    // Long header lines: nginx forwards up to 64 KiB of parameters, which
    // take more than one PARAMS record.
    HttpClient c(port_);
    std::map<std::string, std::string> hs;
    // This line alone has to fit one of the 64k header buffers. With the four headers below, the
    // values come to 56000 bytes, and each has its own letter so that swapped values show.
    hs["X-Long"] = std::string(40000, 'L');
    for (int i = 0; i < 4; i++) hs["X-Amz-Meta-" + std::to_string(i)] = std::string(4000, static_cast<char>('A' + i));
    HttpResponse r = c.request("GET", "/params", "", hs);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("HTTP_X_LONG=" + std::string(40000, 'L') + "\n"), std::string::npos);
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(r.body.find("HTTP_X_AMZ_META_" + std::to_string(i) + "=" + std::string(4000, static_cast<char>('A' + i)) + "\n"),
                  std::string::npos);
    }
}

TEST_P(FcgiNginx, LargeBodiesEachWayByteExact) {
    // 256 MiB with the upstream connection kept, 32 MiB without (the paths
    // are the same; the size only costs time under the sanitizers).
    const uint64_t size = GetParam() ? (256ull << 20) : (32ull << 20);
    HttpClient up(port_);
    HttpResponse r = up.request_gen("PUT", "/sha", size, pattern_gen);
    ASSERT_EQ(r.status, 200);
    std::string want = fcgi_test_pattern_sha(size);
    // The reply carries the byte count as well as the digest, both as the application saw them.
    EXPECT_EQ(r.body, std::to_string(size) + " " + want);

    HttpClient down(port_);
    Sha sha;
    r = down.request("GET", "/gen?size=" + std::to_string(size), "", {}, [&](const char* p, size_t n) { sha.add(p, n); });
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body_len, size);
    EXPECT_EQ(sha.hex(), want);
}

TEST_P(FcgiNginx, ClientAbortsMidUploadAndSlowReader) {
    // Taken before the abort, since the check is for an increase of exactly one. The polling
    // requests below must therefore not raise this counter themselves.
    long long closed = stats(port_)["closed"];
    {
        HttpClient c(port_);
        // Announces 64 MiB, of which only 8 are sent before the scope closes the connection.
        ASSERT_TRUE(c.send_head("PUT", "/sha", 64ull << 20));
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 8; i++) ASSERT_TRUE(c.send_all(chunk.data(), chunk.size()));
    }   // closed with 56 MiB missing
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The abort reaches the application through nginx some time after the close, hence the
    // polling, for 60 seconds at most.
    while (stats(port_)["closed"] < closed + 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stats(port_)["closed"], closed + 1);

    // A reader that takes 16 KiB at a time with pauses: the response arrives
    // whole and in order.
    const uint64_t size = 8ull << 20;
    HttpClient slow(port_);
    // Set before the request goes out, so the response meets the small buffer from its start.
    slow.set_rcvbuf(16384);
    ASSERT_TRUE(slow.send_head("GET", "/gen?size=" + std::to_string(size), 0));
    Sha sha;
    int reads = 0;
    HttpResponse r = slow.read_response([&](const char* p, size_t n) { sha.add(p, n); }, [&] {
        if (++reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body_len, size);
    EXPECT_EQ(sha.hex(), fcgi_test_pattern_sha(size));
    // A new client shows that requests are still served after the abort and the slow read.
    HttpClient after(port_);
    EXPECT_EQ(after.request("GET", "/empty").status, 200);
}

TEST_P(FcgiNginx, NoAllocationLeftAfterTenThousandRequests) {
    // Runs 16 threads, each with its own client. Of every five requests one is a PUT, one /params,
    // one /4k and two /empty; the PUT sizes vary with thread and round, up to 100 + 150 + 620 =
    // 870 bytes.
    auto run = [&](uint16_t port, int per_thread) {
        std::vector<std::thread> ts;
        for (int t = 0; t < 16; t++) {
            ts.emplace_back([&, t] {
                HttpClient c(port);
                for (int i = 0; i < per_thread; i++) {
                    if (i % 5 == 0)
                        c.request("PUT", "/echo", std::string(100 + t * 10 + i, 'e'));
                    else
                        c.request("GET", i % 5 == 1 ? "/params" : i % 5 == 2 ? "/4k" : "/empty");
                }
            });
        }
        for (auto& t : ts) t.join();
    };
    // The figures are read through a second nginx without kept connections,
    // once the first has gone and taken its upstream connections along.
    NginxOptions probe_opts;
    probe_opts.upstream = "127.0.0.1:" + std::to_string(app_port_);
    probe_opts.keepalive = false;
    Nginx probe(probe_opts);
    ASSERT_TRUE(probe.ok()) << probe.error_log();
    // Polls until only one connection is left and, if blocks is not negative, until that block
    // count is reached. On timeout it returns the last reading, so the caller's checks fail with
    // real figures.
    auto settled = [&](long long blocks) {
        std::map<std::string, long long> st;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            st = stats(probe.port());
            // The one connection is that of the /stats request itself, since the probe keeps none
            // open.
            if (st["conns"] == 1 && (blocks < 0 || st["blocks"] == blocks)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return st;
    };
    run(port_, 10);   // warm-up: pools and first-use allocations
    // Ends the upstream connections of the warm-up, so that both readings are taken in the same
    // state.
    nginx_.reset();
    auto before = settled(-1);
    ASSERT_EQ(before["conns"], 1);
    NginxOptions no;
    no.upstream = probe_opts.upstream;
    no.keepalive = GetParam();
    nginx_ = std::make_unique<Nginx>(no);
    ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
    run(nginx_->port(), 625);   // 10000 requests
    nginx_.reset();
    auto after = settled(before["blocks"]);
    // At least, because the probe's own readings are requests too.
    EXPECT_GE(after["requests"], before["requests"] + 10000);
    EXPECT_EQ(after["conns"], 1);
    // Exact equality: a single block left per request would show up as 10000 more.
    EXPECT_EQ(after["blocks"], before["blocks"]);
    if (HasFailure()) {
        // TearDown knows only nginx_, so the probe's logs have to be kept here.
        probe.keep_logs();
    }
}

INSTANTIATE_TEST_SUITE_P(KeepConn, FcgiNginx, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kept" : "PerRequest"; });

}  // namespace
