// Name server throughput over loopback with digest authentication: durable
// creates, hot lookups and listings per second from 1, 16 and 128
// concurrent clients (one connection each, one request in flight each),
// next to the disk's raw 4 KiB write + fdatasync rate measured in the same
// run. A real quarnns in a private sysroot on the disk under test, with the
// stand-in host agent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_cluster.h"
#include "bench_util.h"
#include "ns_test_util.h"
#include "qox/rpc.h"

namespace {

using namespace nst;

using quarn_bench::raw_fdatasync_rate;

constexpr qox_rpc_params kParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 4, 60000, 1};

// One name server for the whole run, with a partition of one tag of its
// own. A ping is answered in maintenance too: the run starts once a lookup
// is (else every figure would time requests refused before the start-up
// commit).
struct Server {
    // Must stay declared before ok, whose initialiser starts this cluster: members are initialised
    // in declaration order.
    quarn_bench::Cluster cluster;
    // The probe runs only when start() succeeded, so a failed start leaves ok false at once
    // instead of spending the 60 second wait.
    bool ok = cluster.start({{kQuarnns, kNsId, kNsId & 0xffff, kNsId & 0xffff}}) && serving();
    // Any reply code other than the two refusals counts as serving, including an error for the
    // name itself, because the probe only has to get past start-up. A missing reply is tried again
    // like a refusal.
    bool serving() {
        quarn_test::Client probe(cluster.cluster_id());
        return quarn_test::eventually([&] {
            NameMsg m;
            m.op = NS_OP_LOOKUP;
            m.name = "x";
            auto r = probe.call(cluster.port(0), Client::request(QOX_STOR_NAME_REQ, cluster.id(0), m.payload()));
            return r && r->code() != QOX_ERR_MAINTENANCE && r->code() != QOX_ERR_TRY_LATER;
        }, std::chrono::seconds(60));
    }
    const uint8_t* cluster_id() const { return cluster.cluster_id(); }
    uint16_t port() const { return cluster.port(0); }
    uint64_t id() const { return cluster.id(0); }
};

Server& server() {
    // Built on the first call, which therefore blocks until the server answers or the probe gives
    // up, and shared by every later call. The object is never deleted, so its destructor plays no
    // part in process exit.
    static Server* s = new Server();
    return *s;
}

// Closed-loop load: `clients` connections, each with one request in flight,
// until `total` requests are answered.
class Driver {
public:
    explicit Driver(const uint8_t* cluster_id) {
        // Engine calls are made on the loop thread throughout this class. The cluster id and the
        // auth module are set here, before run() can create the first connection.
        loop_.run([&] {
            if (qox_rpc_engine_init(&loop_.p, &eng_, QOX_RPC_ENGINE_CLIENT) != 0) std::abort();
            qox_rpc_set_cluster_id(&eng_, cluster_id);
            if (qox_rpc_set_auth_module(&eng_, "digest") != 0) std::abort();
        });
    }
    ~Driver() {
        loop_.run([&] {
            for (qox_rpc* r : conns_) qox_rpc_destroy(r);
        });
        // Destroyed connections may still hold engine objects for a while, so the count is polled
        // up to 1000 times, 2 ms apart, about two seconds, before the engine itself is finished.
        for (int i = 0; i < 1000; i++) {
            uint32_t n = 1;
            loop_.run([&] { n = qox_rpc_engine_objects(&eng_); });
            if (n == 0) break;
            usleep(2000);
        }
        loop_.run([&] { qox_rpc_engine_fini(&eng_); });
    }

    using Builder = std::function<std::vector<uint8_t>(uint64_t i)>;

    // Seconds for `total` requests; errors counted.
    double run(uint16_t port, int clients, uint64_t total, Builder b) {
        // These plain fields may be written from the calling thread because the previous run
        // returned only after all its requests were answered, so no callback is left to touch
        // them. The loop sees the new values through the loop_.run below.
        build_ = std::move(b);
        port_ = port;
        total_ = total;
        issued_ = 0;
        errors_ = 0;
        done_.store(0);
        auto t0 = std::chrono::steady_clock::now();
        // Connections are kept between runs and only added when there are too few. They are
        // created after t0, so the first run on a Driver also pays for setting them up.
        loop_.run([&] {
            while (static_cast<int>(conns_.size()) < clients) conns_.push_back(connect());
            // Starts one request per connection; from then on each completion issues the next one,
            // which keeps exactly one in flight on each. The second condition covers a total
            // smaller than the number of clients.
            for (int c = 0; c < clients && issued_ < total_; c++) issue(conns_[c]);
        });
        while (done_.load() < total_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    uint64_t errors() const { return errors_; }

private:
    // The address is fixed here from port_, so run() has to store the port first. A connection
    // that already exists keeps its old address even if a later run names another port.
    qox_rpc* connect() {
        qox_rpc* r = qox_rpc_create(&eng_, &kParams, nullptr);
        r->flags = QOX_RPC_F_AUTOCONNECT;
        qox_netaddr a;
        __qox_parse_netaddr(("127.0.0.1:" + std::to_string(port_)).c_str(), nullptr, &a);
        qox_rpc_set_address(r, &a);
        return r;
    }
    // Runs on the loop thread, as does the builder it calls. Builders get the indexes 0 to total -
    // 1, each once per run.
    void issue(qox_rpc* r) {
        std::vector<uint8_t> f = build_(issued_++);
        qox_msg* m = qox_rpc_alloc_output_msg(static_cast<uint32_t>(f.size()));
        memcpy(m->data, f.data(), f.size());
        qox_rpc_get_new_xid(&eng_, m->data + 8);
        m->priv[0] = this;
        m->priv[1] = r;
        // The callback is a plain function pointer and cannot capture, so the driver and the
        // connection travel in priv.
        m->complete = [](qox_msg* msg) {
            auto* self = static_cast<Driver*>(msg->priv[0]);
            auto* conn = static_cast<qox_rpc*>(msg->priv[1]);
            // The top bit of the status is masked off: a status with only that bit set is not
            // counted as an error.
            if (msg->status & 0x7fffffffu) self->errors_++;
            qox_free_msg(msg);
            // The next request is issued before done_ is raised. Once the waiting thread sees
            // done_ reach total_, no callback will touch issued_, errors_ or build_ again, and
            // errors() can be read without a lock.
            if (self->issued_ < self->total_) self->issue(conn);
            self->done_.fetch_add(1);
        };
        qox_rpc_call(r, m);
    }

    quarn_bench::Loop loop_{"bench-clients"};
    qox_rpc_engine eng_{};
    std::vector<qox_rpc*> conns_;
    Builder build_;
    uint16_t port_ = 0;
    uint64_t total_ = 0;
    uint64_t issued_ = 0;   // loop thread
    uint64_t errors_ = 0;   // loop thread
    std::atomic<uint64_t> done_{0};
};

std::vector<uint8_t> name_frame(const NameMsg& m) { return Client::request(QOX_STOR_NAME_REQ, server().id(), m.payload()); }

constexpr int kHot = 1000;

void preload_hot() {
    // The static initialiser makes this happen once per process, whichever benchmark asks first.
    // Creates use 16 connections and leave the names h/100000 to h/100999.
    static bool done = [] {
        if (!server().ok) std::abort();
        Driver d(server().cluster_id());
        d.run(server().port(), 16, kHot, [](uint64_t i) {
            NameMsg m;
            m.op = NS_OP_CREATE;
            // Starting at 100000 gives all names the same width, so their text order is their
            // numeric order; the listing benchmark relies on this when it computes markers.
            m.name = "h/" + std::to_string(100000 + i);
            m.epoch = 1;
            m.data = "0123456789abcdef";
            return name_frame(m);
        });
        // Lookups of names that are not there would be timed as lookups.
        if (d.errors()) {
            std::fprintf(stderr, "preload: %llu of %d creates failed\n", (unsigned long long)d.errors(), kHot);
            std::abort();
        }
        return true;
    }();
    (void)done;
}

void report(benchmark::State& state, double secs, uint64_t ops, uint64_t errors, bool vs_raw) {
    state.SetIterationTime(secs);
    const double rate = ops / secs;
    // Counters are assigned, not summed, so with several iterations the figures of the last one
    // remain.
    state.counters["ops_s"] = rate;
    state.counters["errors"] = static_cast<double>(errors);
    if (vs_raw) {
        // Measured after the load has finished, so the raw writes do not compete with the requests
        // they are compared with.
        const double raw = raw_fdatasync_rate();
        state.counters["raw_fdatasync_s"] = raw;
        state.counters["vs_raw_fdatasync"] = raw > 0 ? rate / raw : 0;
    }
}

void BM_DurableCreates(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    // Static, so it keeps counting across iterations and client counts: prefixes run c0/, c1/, c2/
    // and no create meets a name left by an earlier round.
    static int round = 0;
    Driver d(server().cluster_id());
    // 200 creates per client with a ceiling of 6000: 16 clients make 3200, while 128 would make
    // 25600 and are held to 6000. A single client makes 300.
    const uint64_t total = clients == 1 ? 300 : 200ull * clients > 6000 ? 6000 : 200ull * clients;
    for (auto _ : state) {
        std::string base = "c";
        base += std::to_string(round++);
        base += '/';
        // Capturing base by reference is sound because run() returns only after the last request
        // has been built and answered.
        double s = d.run(server().port(), clients, total, [&](uint64_t i) {
            NameMsg m;
            m.op = NS_OP_CREATE;
            m.name = base + std::to_string(i);
            m.epoch = 1;
            return name_frame(m);
        });
        report(state, s, total, d.errors(), true);
    }
}

void BM_HotLookups(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    preload_hot();
    Driver d(server().cluster_id());
    const uint64_t total = clients == 1 ? 20000 : 100000;
    for (auto _ : state) {
        double s = d.run(server().port(), clients, total, [](uint64_t i) {
            NameMsg m;
            m.op = NS_OP_LOOKUP;
            // The index wraps over the preloaded names, so 20000 lookups visit each of them 20
            // times and 100000 visit each 100 times.
            m.name = "h/" + std::to_string(100000 + i % kHot);
            return name_frame(m);
        });
        report(state, s, total, d.errors(), false);
    }
}

void BM_Listings100(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    preload_hot();
    Driver d(server().cluster_id());
    const uint64_t total = clients == 1 ? 2000 : 10000;
    for (auto _ : state) {
        double s = d.run(server().port(), clients, total, [](uint64_t i) {
            ListMsg m;
            m.prefix = "h/";
            m.limit = 100;
            m.marker = true;
            // The modulus leaves a full page after every marker: the highest is h/100899, followed
            // by h/100900 to h/100999. The step of 97 spreads the starts: i = 10 gives 970 % 900 =
            // 70, so the marker is h/100070.
            m.marker_name = "h/" + std::to_string(100000 + (i * 97) % (kHot - 100));
            m.flags = NS_RD_AFTER;
            return Client::request(QOX_STOR_READDIR_REQ, server().id(), m.payload());
        });
        report(state, s, total, d.errors(), false);
        // Derived from the limit of 100 names per listing, not from counting names in the replies.
        state.counters["names_s"] = total * 100.0 / s;
    }
}

}  // namespace

BENCHMARK(BM_DurableCreates)->Arg(1)->Arg(16)->Arg(128)->ArgName("clients")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HotLookups)->Arg(1)->Arg(16)->Arg(128)->ArgName("clients")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Listings100)->Arg(1)->Arg(16)->Arg(128)->ArgName("clients")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
