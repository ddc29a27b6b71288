// The object server end to end: a real quarnos from the build tree in a
// private sysroot under QUARN_BENCH_DIR, reached over loopback RPC with the
// digest module, as clients use it.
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
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "qox/fs.h"
#include "qox/netaddr.h"
#include "qox/paths.h"
#include "qox/rpc.h"
#include "qox_auth.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSvc = 0x1000000000000b01ull;
constexpr uint32_t kPiece = 128 * 1024;
constexpr uint64_t kObject = 64ull << 20;
constexpr uint32_t kObjMsg = 672;

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    uint64_t x = 88172645463325252ull;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// ---- baselines ------------------------------------------------------------------------------

double raw_fdatasync_rate(const std::string& dir) {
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
    unlink(path.c_str());
    return s > 0 ? ops / s : 0.0;
}

double seq_write_mbps(const std::string& dir) {
    const std::string path = dir + "/seq";
    int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0.0;
    auto data = random_bytes(1 << 20);
    constexpr int n = 256;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) (void)qox_fs_pwrite(fd, data.data(), 1 << 20, static_cast<off_t>(i) << 20);
    qox_fs_fsync(fd);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    qox_fs_close(fd);
    unlink(path.c_str());
    return s > 0 ? n * 1.048576 / s : 0.0;
}

double loopback_mbps() {
    int fds[2];
    quarn_bench::tcp_pair(fds);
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
}

// ---- the server -------------------------------------------------------------------------------

std::string g_password = "bench password";
int password_cb(int, void* buf, int size, void*) {
    int n = std::min<int>(static_cast<int>(g_password.size()), size);
    memcpy(buf, g_password.data(), static_cast<size_t>(n));
    return n;
}
int salt_cb(void* buf, int size, void*) { return RAND_bytes(static_cast<unsigned char*>(buf), size) == 1 ? size : -1; }

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// ---- a minimal host agent ---------------------------------------------------------------------
// The server admits requests only once its framework client has a
// configuration: this agent answers registrations (epoch 1) and gives a
// configuration of the one object server over the whole tag space.
struct Agent {
    quarn_bench::Loop loop{"bench-agent"};
    qox_rpc_engine eng{};
    qox_rpc* ep = nullptr;
    uint16_t port = 0;

    static int msg_input(qox_rpc_conn* c, qox_msg* m) {
        if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
        qox_msg* out = nullptr;
        switch (qox_stor_hdr_type(m->data)) {
        case QOX_STOR_REGISTER_SVC_REQ: {
            qox_stor_reg_rsp rsp{3000, 1, 1, 1};
            out = qox_stor_alloc_response(m->data, QOX_STOR_REG_RSP_SIZE);
            qox_stor_reg_rsp_encode(&rsp, out->data);
            break;
        }
        case QOX_STOR_LIST_SVC_CFG_REQ: {
            qox_stor_svc_cfg_entry e{};
            e.id = kSvc;
            e.part.type = QOX_STOR_PART_HASHING;
            e.part.lo = 0;
            e.part.hi = 0xffffffffull;
            const uint32_t size = QOX_STOR_LSC_RSP_FIXED + qox_stor_cfg_entry_size(&e);
            out = qox_stor_alloc_response(m->data, size);
            qox_stor_cfg_entry_encode(&e, out->data + QOX_STOR_LSC_RSP_FIXED);
            qox_stor_list_page lp{1, 1, 0, 0};
            qox_stor_lsc_rsp_encode(out->data, &lp);
            qox_stor_hdr_set_length(out->data, size);
            break;
        }
        case QOX_STOR_LIST_SVC_REQ: {
            out = qox_stor_alloc_response(m->data, QOX_STOR_LS_RSP_FIXED);
            qox_stor_list_page lp{1, 0, 0, 0};
            qox_stor_ls_rsp_encode(out->data, &lp);
            break;
        }
        default:
            return QOX_ERR_PROTO;
        }
        qox_rpc_send(c, out);
        qox_free_msg(m);
        return 0;
    }

    bool start(const uint8_t cid[16], const std::string& root) {
        port = free_port();
        bool ok = false;
        loop.run([&] {
            if (qox_rpc_engine_init(&loop.p, &eng, QOX_RPC_ENGINE_SERVER) != 0) return;
            qox_rpc_set_cluster_id(&eng, cid);
            if (qox_rpc_set_auth_module(&eng, "digest") != 0) return;
            static const qox_rpc_params params = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};
            qox_rpc_ops ops{};
            ops.msg_input = msg_input;
            ep = qox_rpc_create(&eng, &params, &ops);
            qox_netaddr a;
            char text[32];
            snprintf(text, sizeof text, "127.0.0.1:%u", port);
            __qox_parse_netaddr(text, nullptr, &a);
            ok = ep && qox_rpc_listen_ext(ep, &a, 0) == 0;
        });
        write_file(root + "/var/run/quarn/.listen_addr", "127.0.0.1:" + std::to_string(port));
        return ok;
    }
};

struct Server {
    std::string root, build, svc_dir;
    uint8_t cluster_id[16] = {};
    uint16_t port = 0;
    pid_t pid = -1;
    Agent agent;

    bool setup() {
        root = quarn_bench::make_dir("os");
        setenv("QUARN_SYSROOT", root.c_str(), 1);
        qox_paths_reset_for_test();
        build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
        for (const char* d : {"/etc/dovranix", "/usr/libexec", "/var/lib/quarn/services", "/var/run/quarn"})
            fs::create_directories(root + d);
        fs::create_symlink(build + "/libexec/quarn", root + "/usr/libexec/quarn");
        write_file(root + "/etc/dovranix/host_id", "5eed0b01\n");
        write_file(root + "/etc/dovranix/auth.modules", "digest\nsimple\n");
        const std::string croot = root + "/var/lib/quarn";
        write_file(croot + "/name", "quarn-bench\n");
        qox_stor_env env{};
        env.root = croot.c_str();
        if (qox_stor_init_env(&env) != 0) return false;
        memcpy(cluster_id, env.cluster_id, 16);
        if (qox_auth_init("quarn-bench", nullptr, croot.c_str()) != 0) return false;
        qox_auth_set_callbacks(password_cb, nullptr, salt_cb, nullptr);
        // As root in group 0 the key file would go to a group the machine may
        // lack: make it under another group (root reads it either way).
        const bool regroup = geteuid() == 0 && getegid() == 0;
        if (regroup && setegid(65534) != 0) return false;
        const int rc = qox_auth_make_keys("digest", 1);
        if (regroup && setegid(0) != 0) return false;
        if (rc != 0) return false;
        qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);
        char name[20];
        snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(kSvc));
        svc_dir = croot + "/services/" + name;
        fs::create_directories(svc_dir + "/control");
        write_file(svc_dir + "/control/id", name);
        port = free_port();
        write_file(svc_dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(port) + "\n");
        if (!agent.start(cluster_id, root)) return false;
        return run({"-n"}, true) == 0 && run({}, false) == 0 && configured();
    }

    // Until the server has its configuration (pings are then answered).
    bool configured();

    int run(std::vector<std::string> extra, bool wait_end) {
        char id[20];
        snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(kSvc));
        std::vector<std::string> args{build + "/os/quarnos", "-r", root + "/var/lib/quarn", "-i", id,
                                      "-l", root + "/quarnos.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        if (wait_end) {
            int st = 0;
            waitpid(pid, &st, 0);
            pid = -1;
            return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
        }
        // Until the start-up commit is done and requests are admitted.
        for (int i = 0; i < 3000; i++) {
            std::ifstream f(root + "/quarnos.log");
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (text.find("accepting requests") != std::string::npos) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) quarn_bench::remove_tree(root);
    }
};

// ---- the client -------------------------------------------------------------------------------

struct Client {
    quarn_bench::Loop loop{"bench-client"};
    qox_rpc_engine eng{};
    std::vector<qox_rpc*> conns;
    std::atomic<uint64_t> done{0}, failed{0};
    qox_job send_job{};
    std::mutex qmu;
    std::vector<std::pair<qox_rpc*, qox_msg*>> queue;

    Client(const uint8_t cid[16], uint16_t port, int nconns) {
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
        auto* ctx = new Ctx{this, std::move(fn)};
        qox_msg* m = qox_rpc_alloc_output_msg(static_cast<uint32_t>(frame.size()));
        memcpy(m->data, frame.data(), frame.size());
        m->priv[0] = ctx;
        m->complete = [](qox_msg* msg) {
            auto* x = static_cast<Ctx*>(msg->priv[0]);
            const bool ok = msg->status == 0 && msg->response;
            if (!ok) x->c->failed++;
            x->fn(ok ? msg->response : nullptr);
            x->c->done++;
            qox_free_msg(msg);
            delete x;
        };
        qox_rpc* r = conns[static_cast<size_t>(conn) % conns.size()];
        {
            std::lock_guard<std::mutex> g(qmu);
            queue.push_back({r, m});
        }
        qox_job_wakeup(&send_job);
    }

    // Messages go out from the client's loop, in the order they were queued.
    static void send_queued(qox_job* job) {
        auto* c = static_cast<Client*>(job->data);
        std::vector<std::pair<qox_rpc*, qox_msg*>> batch;
        {
            std::lock_guard<std::mutex> g(c->qmu);
            batch.swap(c->queue);
        }
        for (auto& [r, m] : batch) {
            qox_rpc_get_new_xid(&c->eng, m->data + 8);
            qox_rpc_call(r, m);
        }
    }
};

bool Server::configured() {
    Client c(cluster_id, port, 1);
    for (int i = 0; i < 3000; i++) {
        std::atomic<bool> ok{false};
        uint64_t before = c.done.load();
        std::vector<uint8_t> ping(QOX_STOR_HDR_SIZE);
        qox_stor_hdr_init(ping.data(), QOX_STOR_HDR_SIZE, QOX_STOR_PING_REQ, kSvc);
        c.call(0, ping, [&](qox_msg* r) { ok = r != nullptr; });
        while (c.done.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<uint8_t> obj_frame(const uint8_t id[64], uint32_t op, uint32_t flags, uint64_t size, uint64_t off,
                               const uint8_t* data, uint32_t len, uint32_t read_len = 0) {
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
        qox_put_le32(p + 648, kObjMsg);
        qox_put_le32(p + 652, len);
        memcpy(p + kObjMsg, data, len);
    } else if (read_len) {
        qox_put_le32(p + 652, read_len);
    }
    return f;
}

struct Env {
    Server srv;
    double raw = 0, seq = 0, net = 0;
    bool ok = false;
    Env() {
        ok = srv.setup();
        raw = raw_fdatasync_rate(srv.root);
        seq = seq_write_mbps(srv.root);
        net = loopback_mbps();
    }
};

Env& env() {
    static Env e;
    return e;
}

void wait_for(Client& c, uint64_t n) {
    while (c.done.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

uint8_t g_obj[64];

void BM_StreamedWrite64MiB(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.srv.cluster_id, e.srv.port, 2);
    auto data = random_bytes(kPiece);
    std::mt19937_64 rng(1);
    double elapsed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 64; i += 8) qox_put_le64(g_obj + i, rng());
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<uint64_t> epoch{0}, osn{0}, dsn{0};
        auto note = [&](qox_msg* r) {
            if (!r) return;
            epoch = qox_stor_hdr_epoch(r->data);
            uint64_t o = qox_get_le64(r->data + 216), d = qox_get_le64(r->data + 232);
            if (o > osn) osn = o;
            if (d > dsn) dsn = d;
        };
        uint64_t sent = c.done.load();
        c.call(0, obj_frame(g_obj, 1, 0, kObject, 0, nullptr, 0), note);
        wait_for(c, ++sent);
        constexpr uint64_t window = 8;
        for (uint64_t off = 0; off < kObject; off += kPiece) {
            while (sent - c.done.load() >= window) std::this_thread::sleep_for(std::chrono::microseconds(50));
            c.call(static_cast<int>(off / kPiece), obj_frame(g_obj, 3, 0x10, 0, off, data.data(), kPiece), note);
            sent++;
        }
        wait_for(c, sent);
        auto fin = obj_frame(g_obj, 3, 0x20, 0, 0, nullptr, 0);
        qox_put_le64(fin.data() + 208, epoch);
        qox_put_le64(fin.data() + 216, osn);
        qox_put_le64(fin.data() + 232, dsn);
        c.call(0, fin, [](qox_msg*) {});
        wait_for(c, ++sent);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        elapsed += dt;
        state.SetIterationTime(dt);
    }
    if (c.failed) state.SkipWithError("requests failed");
    const double mbps = state.iterations() * (kObject / 1e6) / elapsed;
    state.counters["write_MB_s"] = mbps;
    state.counters["seq_write_MB_s"] = e.seq;
    state.counters["vs_seq_write"] = e.seq > 0 ? mbps / e.seq : 0;
}
BENCHMARK(BM_StreamedWrite64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedRead64MiB(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.srv.cluster_id, e.srv.port, 2);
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
        wait_for(c, sent);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        elapsed += dt;
        state.SetIterationTime(dt);
    }
    if (c.failed) state.SkipWithError("requests failed");
    const double mbps = state.iterations() * (kObject / 1e6) / elapsed;
    state.counters["read_MB_s"] = mbps;
    state.counters["loopback_MB_s"] = e.net;
    state.counters["vs_loopback"] = e.net > 0 ? mbps / e.net : 0;
}
BENCHMARK(BM_CachedRead64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SmallCreates64Clients(benchmark::State& state) {
    Env& e = env();
    if (!e.ok) return state.SkipWithError("server did not start");
    Client c(e.srv.cluster_id, e.srv.port, 8);
    auto data = random_bytes(1024);
    std::mt19937_64 rng(2);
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
            c.call(static_cast<int>(sent), obj_frame(id, 1, 0x10, 1024, 0, data.data(), 1024), [](qox_msg*) {});
            sent++;
        }
        wait_for(c, sent);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        elapsed += dt;
        state.SetIterationTime(dt);
    }
    if (c.failed) state.SkipWithError("requests failed");
    const double ops = state.iterations() * per_iter / elapsed;
    state.counters["create_ops_s"] = ops;
    state.counters["raw_fdatasync_s"] = e.raw;
    state.counters["vs_raw_fdatasync"] = e.raw > 0 ? ops / e.raw : 0;
}
BENCHMARK(BM_SmallCreates64Clients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
