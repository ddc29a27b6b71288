// The S3 gateway behind nginx: authenticated GET Service requests per
// second (wrk, Signature V2, a user with three buckets) at 1, 16 and 64
// connections, next to nginx serving a static 4 KiB file in the same run,
// with the ratio. The whole stack is real: name server, object server,
// quarns3 and nginx on loopback. The request is signed once (the Date
// stays well inside the allowed skew for the run); the gateway checks the
// signature of every request, with the user from its cache.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;

std::string http_date() {
    char b[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(b, sizeof(b), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return b;
}

std::string sign(const std::string& secret, const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), md, &len);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// wrk's requests per second for `url` with `conns` connections; `bad` is set
// when wrk saw non-2xx answers or socket errors.
double wrk_rate(const std::string& url, int conns, int seconds, const std::string& headers, bool* bad) {
    std::string cmd = "wrk -t" + std::to_string(conns < 2 ? 1 : 2) + " -c" + std::to_string(conns) + " -d" +
                      std::to_string(seconds) + "s " + headers + " " + url + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0;
    char line[512];
    double rate = 0;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "Requests/sec: %lf", &rate) == 1) continue;
        if (strstr(line, "Non-2xx") || strstr(line, "Socket errors")) *bad = true;
    }
    pclose(f);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    // bench.sh passes its arguments to every benchmark: only a plain number
    // (seconds per wrk run) is ours.
    const int seconds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 3;
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = quarn_bench::make_dir("s3gw");
    const std::string root = dir + "/www";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/static").c_str(), 0755);
    std::ofstream(root + "/static/4k") << std::string(4096, 'k');

    int rc = 0;
    {
        S3ClusterOptions o;
        o.gw_log_level = 1;
        o.static_root = root;
        o.nginx_workers = 2;
        S3Cluster c(o);
        const S3User u = c.add_user("bench@example.com");
        for (const char* b : {"alpha", "beta", "gamma"}) c.add_bucket(u, b, time(nullptr));
        if (!c.wait_ready()) {
            fprintf(stderr, "the S3 stack did not start\n%s\n", c.gateway().log().c_str());
            return 1;
        }
        const std::string date = http_date();
        const std::string sig = sign(u.secret, "GET\n\n\n" + date + "\n/");
        const std::string headers =
            "-H 'Date: " + date + "' -H 'Authorization: AWS " + u.access_key + ":" + sig + "'";
        const std::string base = "http://127.0.0.1:" + std::to_string(c.port());
        printf("%-34s %14s %14s %8s\n", "requests per second", "GET Service", "static 4 KiB", "ratio");
        for (int conns : {1, 16, 64}) {
            bool bad = false, bad_static = false;
            const double stat = wrk_rate(base + "/static/4k", conns, seconds, "", &bad_static);
            const double r = wrk_rate(base + "/", conns, seconds, headers, &bad);
            if (bad || bad_static) {
                fprintf(stderr, "wrk reported errors at %d connections\n", conns);
                rc = 1;
            }
            char label[64];
            snprintf(label, sizeof(label), "signed, %d connection%s", conns, conns == 1 ? "" : "s");
            printf("%-34s %14.0f %14.0f %8.2f\n", label, r, stat, stat > 0 ? r / stat : 0.0);
        }
    }
    quarn_bench::remove_tree(dir);
    return rc;
}
