// The S3 stack of process tests (see quarn_test/s3_cluster.h).
#include "quarn_test/s3_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/loop.h"
#include "qox/base.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "s3_account_records.h"
#include "s3_admin.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"

namespace quarn_test {

namespace fs = std::filesystem;

namespace {

// Runs an S3 stack for tests on loopback ports: storage servers, nginx and one or two gateway
// processes, all started under one sysroot. The constructor starts the agent first, then the
// storage servers, nginx and, if asked, the gateway. Users, buckets and objects are stored through
// a client API inside the test process: calls are queued to its loop and waited for, so the
// helpers look synchronous. That API exists only once storage is announced; until then the put
// helpers return 1 and listings are empty.
std::string hex_id(uint64_t id) {
    // Sixteen digits and the NUL take 17 bytes. The zero padding keeps the width fixed: 0x2a
    // becomes 000000000000002a.
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

}  // namespace

// Asking for "Connection: close" lets the loop read up to the end of the stream without parsing a
// length. If connecting or sending fails, the default HttpStatus comes back.
HttpStatus http_get_status(uint16_t port, const std::string& path) {
    HttpStatus out;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    // The limit holds for each recv, not for the whole exchange. A timeout ends the loop just as a
    // close does, and what has arrived is still parsed.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            std::string resp;
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) resp.append(buf, static_cast<size_t>(n));
            // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 503 ..." the number starts at
            // offset 9 and atoi stops at the next space.
            if (resp.size() > 12) out.status = atoi(resp.c_str() + 9);
            const size_t end = resp.find("\r\n\r\n");
            // The body is kept as received; no transfer encoding is undone.
            if (end != std::string::npos) out.body = resp.substr(end + 4);
        }
    }
    close(fd);
    return out;
}

// A client API on its own loop in this process.
struct S3Cluster::Api {
    qox_process proc{};
    qox_job job{};
    std::mutex mu;
    // Guarded by mu: on_loop appends from the calling threads and run_queue takes from the front
    // on the loop.
    std::deque<std::function<void()>> queue;
    quarn_api* api = nullptr;

    // The process comes first because both the job and the API are set up on it. EXPECT records a
    // failure and goes on, so a broken start shows up as a failed test.
    Api() {
        EXPECT_EQ(qox_process_init(&proc, 0), 0);
        qox_job_init(&job, &proc, run_queue, this);
        api = quarn_api_alloc();
        EXPECT_EQ(quarn_api_init(api, &proc, 0), 0);
        EXPECT_EQ(quarn_api_start(api, nullptr), 0);
    }
    // The stop is issued on the loop, but the wait is done by the calling thread, which leaves the
    // loop free meanwhile. The process goes last, since the API runs on it.
    ~Api() {
        on_loop([&] { quarn_api_stop(api); });
        quarn_api_wait(api);
        quarn_api_release(api);
        qox_process_fini(&proc);
    }
    // Empties the whole queue at each wakeup, so it does not matter if several wakeups arrive as
    // one. The lock covers only the pop: fn runs without it, and other threads can queue more work
    // in the meantime.
    static void run_queue(qox_job* j) {
        auto* self = static_cast<Api*>(j->data);
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> l(self->mu);
                if (self->queue.empty()) return;
                fn = std::move(self->queue.front());
                self->queue.pop_front();
            }
            fn();
        }
    }
    // Blocks until fn has run, which is why callers may capture their locals by reference. It must
    // not be called from the loop itself: the wait would block the very thread that has to run the
    // queue.
    void on_loop(const std::function<void()>& fn) {
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> l(mu);
            queue.push_back([&] {
                fn();
                done.set_value();
            });
        }
        // The wakeup comes after the push; the other way round, run_queue could find the queue
        // empty and leave fn waiting.
        qox_job_wakeup(&job);
        done.get_future().wait();
    }
    bool ready() {
        bool r = false;
        on_loop([&] { r = quarn_api_ready(api); });
        return r;
    }
    // Run one op built by `fill`; its error (0 done).
    uint32_t run(int kind, const std::function<void(quarn_op*)>& fill) {
        // Links the calling thread with the op's completion. The callback is a lambda without
        // captures, so it finds this state through op->ctx.
        struct State {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            uint32_t err = 0;
        } st;
        // This returns once the op is submitted, not when it is complete; the condition variable
        // below waits for the end.
        on_loop([&] {
            quarn_op* op = quarn_op_alloc(api, kind);
            op->ctx = &st;
            op->callback = [](quarn_op* o) {
                auto* s = static_cast<State*>(o->ctx);
                std::lock_guard<std::mutex> l(s->mu);
                // A failed op that carries no error code is reported as 1, so that 0 always means
                // done.
                s->err = o->state == QUARN_OP_DONE ? 0 : (o->err ? o->err : 1);
                s->done = true;
                // Notified with the lock held: the waiter cannot return and destroy the state
                // before the callback has finished with cv.
                s->cv.notify_all();
            };
            fill(op);
            quarn_op_submit(op);
        });
        std::unique_lock<std::mutex> l(st.mu);
        EXPECT_TRUE(st.cv.wait_for(l, std::chrono::seconds(60), [&] { return st.done; }));
        return st.done ? st.err : 1;
    }
};

// With announce_storage off, the storage servers run but the agent does not list them. A test can
// then call announce_storage() later, which also creates the client API.
S3Cluster::S3Cluster(const S3ClusterOptions& opts) : opts_(opts) {
    sys_ = std::make_unique<Sysroot>();
    agent_ = std::make_unique<StandInAgent>(*sys_);
    agent_->add_service(kGwId, 0, 0xffffffff);
    if (opts_.gateways > 1) agent_->add_service(kGw2Id, 0, 0xffffffff);
    start_servers();
    if (opts_.announce_storage) announce_storage();
    // Chosen before nginx starts because its config names them as upstreams, even though the
    // gateways begin to listen on them only later.
    fcgi_port_ = free_port();
    if (opts_.gateways > 1) fcgi_port2_ = free_port();
    fs::create_directories(gw_root());
    std::string conf;
    for (const auto& l : opts_.gw_conf) conf += l + "\n";
    sys_->write(gw_root() + "/gw.conf", conf);
    start_nginx();
    if (opts_.announce_storage) {
        api_ = std::make_unique<Api>();
        EXPECT_TRUE(eventually([&] { return api_->ready(); })) << "client API never became ready";
    }
    if (opts_.start_gateway) start_gateway();
}

S3Cluster::~S3Cluster() {
    // Must come before the nginx objects are destroyed, as their destructors decide whether to
    // print the logs or delete them.
    if (::testing::Test::HasFailure() && nginx_) nginx_->keep_logs();
    if (::testing::Test::HasFailure() && nginx2_) nginx2_->keep_logs();
    // The client goes first, while the servers it talks to are still running.
    api_.reset();
    nginx2_.reset();
    nginx_.reset();
    agent_.reset();
    // The servers end with the sysroot; detached mounts go once unused.
    unmount_storage();
    sys_.reset();
}

// Bind `name` of the storage tmpfs (made at the first call) onto `dir`.
void S3Cluster::mount_storage(const std::string& dir, const std::string& name) {
    // The tmpfs needs root. If it cannot be mounted, storage_dir_ stays empty and the service
    // keeps its plain directory without a test failure; the next call tries again. Once the tmpfs
    // exists, a failed bind does fail the test.
    if (storage_dir_.empty()) {
        const std::string mnt = sys_->path("/mnt/storage-tmpfs");
        fs::create_directories(mnt);
        // 512 MiB gives "size=512m,mode=0700". The limit is shared by all the services, since each
        // gets a folder of this one tmpfs.
        const std::string o = "size=" + std::to_string(opts_.storage_tmpfs_mib) + "m,mode=0700";
        if (geteuid() != 0 || ::mount("quarn-test-storage", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, o.c_str()) != 0)
            return;
        // Recorded ahead of the bind mounts made from it, so that unmounting in reverse order
        // takes those away first.
        mounts_.push_back(mnt);
        storage_dir_ = mnt;
    }
    const std::string src = storage_dir_ + "/" + name;
    fs::create_directories(src);
    fs::create_directories(dir);
    if (::mount(src.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind mount of " << src << " on " << dir << ": " << strerror(errno);
        return;
    }
    mounts_.push_back(dir);
}

void S3Cluster::unmount_storage() {
    // MNT_DETACH takes the mount out of the tree at once even if a server still has files open
    // there; a plain umount would fail as busy.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        if (::umount2(it->c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << *it << ": " << strerror(errno);
    // Makes a second call do nothing.
    mounts_.clear();
}

std::string S3Cluster::pid_file() const { return sys_->path("/var/run/quarn/" + hex_id(kGwId) + ".pid"); }
std::string S3Cluster::gw_root() const { return sys_->path("/var/lib/quarn/local"); }

// Each server binary runs twice: once with -n, which has to exit with 0, and then without it as
// the lasting daemon. Only the second run gets the time divisor, and restart_server has to pass
// the same one.
void S3Cluster::start_servers() {
    StartOptions so;
    so.env = {"QUARN_TIME_DIVISOR=20"};
    auto one = [&](const char* bin, uint64_t id, uint16_t* port) -> Daemon* {
        const std::string dir = sys_->service_dir(id);
        if (opts_.storage_tmpfs_mib > 0) {
            mount_storage(dir, hex_id(id));
            sys_->service_dir(id);   // its control/id again, on the mounted folder
        }
        *port = free_port();
        // The command line carries no address, so the port goes in through this file. It stays in
        // place for restart_server, which expects the same port.
        sys_->write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(*port) + "\n");
        std::vector<std::string> args{"-r", sys_->cluster_root(), "-i", hex_id(id), "-d", "5"};
        auto create = args;
        create.push_back("-n");
        Daemon& c = sys_->start(bin, create);
        EXPECT_EQ(c.wait_exit(), 0) << c.log();
        Daemon& d = sys_->start(bin, args, so);
        EXPECT_TRUE(d.wait_listening(*port)) << d.log();
        return &d;
    };
    ns_ = one("ns/quarnns", kNsId, &ns_port_);
    if (opts_.name_servers > 1) ns2_ = one("ns/quarnns", kNs2Id, &ns2_port_);
    os_ = one("os/quarnos", kOsId, &os_port_);
}

// Kills the server without a clean shutdown and starts it again on the same directory and port,
// without the -n run. The id must be one of the three storage ids, as anything else falls through
// to os_.
Daemon& S3Cluster::restart_server(uint64_t id, bool wait_listening) {
    // A reference to the member pointer, so the assignment below makes the cluster use the new
    // process. A Daemon& obtained earlier still means the old one.
    Daemon*& d = id == kNsId ? ns_ : id == kNs2Id ? ns2_ : os_;
    const uint16_t port = server_port(id);
    if (d->running()) d->signal(SIGKILL);
    // The old process has to be gone before the new one starts, because both use the same port.
    EXPECT_NE(d->wait_exit(), -1);
    StartOptions so;
    so.env = {"QUARN_TIME_DIVISOR=20"};
    const std::vector<std::string> args{"-r", sys_->cluster_root(), "-i", hex_id(id), "-d", "5"};
    d = &sys_->start(id == kOsId ? "os/quarnos" : "ns/quarnns", args, so);
    // Without the wait, the caller gets a process that may not accept connections yet.
    if (wait_listening) {
        EXPECT_TRUE(d->wait_listening(port)) << d->log();
    }
    return *d;
}

uint16_t S3Cluster::server_port(uint64_t id) const {
    return id == kNsId ? ns_port_ : id == kNs2Id ? ns2_port_ : os_port_;
}

void S3Cluster::announce_storage() {
    if (ns2_) {
        // The two ranges meet without a gap or overlap: a first tag of 0x80000000 gives 0 to
        // 0x7fffffff here and the rest to the second server. The first tag must be above 0, since
        // this range ends one below it.
        agent_->add_service(kNsId, 0, opts_.ns2_first_tag - 1);
        agent_->add_service(kNs2Id, opts_.ns2_first_tag, 0xffffffff);
    } else {
        agent_->add_service(kNsId, 0, 0xffffffff);
    }
    agent_->add_service(kOsId, 0, 0xffffffff);
    // Created only after the services are known to the agent, and only if there is none yet.
    if (!api_ && sys_) {
        api_ = std::make_unique<Api>();
        EXPECT_TRUE(eventually([&] { return api_->ready(); })) << "client API never became ready";
    }
}

void S3Cluster::start_nginx() {
    NginxOptions no;
    no.upstream = "127.0.0.1:" + std::to_string(fcgi_port_);
    no.server_name = "127.0.0.1";
    no.request_buffering = true;
    // Gives port2_ the opposite request buffering: port_ collects a body before passing it on,
    // port2_ streams it.
    no.second_server = true;
    no.fastcgi_timeout_s = opts_.fastcgi_timeout_s;
    no.static_root = opts_.static_root;
    no.workers = opts_.nginx_workers;
    nginx_ = std::make_unique<Nginx>(no);
    EXPECT_TRUE(nginx_->ok()) << nginx_->error_log();
    // Read back after the start, since each attempt inside Nginx picks new ports.
    port_ = nginx_->port();
    port2_ = nginx_->port2();
    if (opts_.gateways > 1) {
        // The second gateway's nginx reuses the options with its own upstream and without the
        // extra port, so it offers request buffering only.
        no.upstream = "127.0.0.1:" + std::to_string(fcgi_port2_);
        no.second_server = false;
        nginx2_ = std::make_unique<Nginx>(no);
        EXPECT_TRUE(nginx2_->ok()) << nginx2_->error_log();
        port_gw2_ = nginx2_->port();
    }
}

// Both gateways share the root directory, environment, log level and extra arguments; they differ
// in id and FastCGI port. The first one is returned, even when two are started.
Daemon& S3Cluster::start_gateway() {
    StartOptions so;
    so.env = opts_.gw_env;
    std::vector<std::string> args{"-r", gw_root(), "-i", hex_id(kGwId), "-a", "127.0.0.1:" + std::to_string(fcgi_port_),
                                  "-d", std::to_string(opts_.gw_log_level), "-L", "5x64M"};
    // Appended last, so a test's own arguments follow the defaults.
    args.insert(args.end(), opts_.gw_args.begin(), opts_.gw_args.end());
    gw_ = &sys_->start("s3gw/quarns3", args, so);
    EXPECT_TRUE(gw_->wait_listening(fcgi_port_)) << gw_->log();
    if (opts_.gateways > 1) {
        std::vector<std::string> args2{"-r", gw_root(), "-i", hex_id(kGw2Id), "-a",
                                       "127.0.0.1:" + std::to_string(fcgi_port2_), "-d",
                                       std::to_string(opts_.gw_log_level), "-L", "5x64M"};
        args2.insert(args2.end(), opts_.gw_args.begin(), opts_.gw_args.end());
        gw2_ = &sys_->start("s3gw/quarns3", args2, so);
        EXPECT_TRUE(gw2_->wait_listening(fcgi_port2_)) << gw2_->log();
    }
    return *gw_;
}

// A status of 0 means no usable answer, and 502 is what nginx sends while the gateway does not
// accept. Any other status except 503 counts as ready, even a refusal such as 403.
bool S3Cluster::wait_ready() {
    return eventually([&] {
        const int s = http_get_status(port_, "/").status;
        return s != 0 && s != 503 && s != 502;
    });
}

uint32_t S3Cluster::put_name(const std::string& name, const std::string& data, uint32_t prefix_len,
                             uint32_t rec_flags) {
    return run_put(name, data, prefix_len, rec_flags);
}

std::vector<std::string> S3Cluster::list_names(const std::string& dir, uint32_t* err_out) {
    struct Listing {
        std::vector<std::string> names;
    };
    static thread_local Listing* current = nullptr;   // the Api loop runs one op at a time here
    Listing l;
    // Stays 1 if there is no client API, so an empty list from a missing API differs from an empty
    // directory through err_out.
    uint32_t err = 1;
    if (api_) {
        err = api_->run(QUARN_OP_RDDIR, [&](quarn_op* op) {
            // Set here and not before run(), because fill executes on the loop thread and a
            // thread_local has a separate copy in each thread.
            current = &l;
            memcpy(op->payload, dir.data(), dir.size());
            quarn_rddir_args* a = &op->args->rddir;
            // The marker and the prefix both use the bytes at the start of the payload: for a dir
            // of 4 bytes they are {4, 4, 0} and {0, 4}. The listing thus starts at the prefix
            // itself.
            a->marker = {static_cast<uint16_t>(dir.size()), static_cast<uint16_t>(dir.size()), 0};
            a->prefix = {0, static_cast<uint32_t>(dir.size())};
            a->max_items = 0;
            a->flags = QUARN_RDDIR_PREFIX;
            // Takes one page of results. In this buffer io.off holds the address of the item array
            // and io.size the number of items, not bytes.
            a->page_cb = [](quarn_op_buf* b) {
                const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
                for (uint32_t i = 0; i < b->io.size; i++) {
                    const uint8_t* it = items + 128 * i;
                    // Items are 128 bytes apart, with the name's offset and length as
                    // little-endian fields at 104 and 108. Item 2 starts at byte 256, so its
                    // offset field is at 360; the name itself lies in b->data.
                    const uint32_t off = qox_get_le32(it + 104), len = qox_get_le32(it + 108);
                    current->names.emplace_back(reinterpret_cast<const char*>(b->data + off), len);
                }
                // Hands the page back, so it comes after the names have been copied out and b is
                // not touched again.
                b->done(b);
            };
        });
    }
    if (err_out) *err_out = err;
    return l.names;
}

// Stores a name record without an object. The name sits at payload offset 0 and its data at 2048,
// so a name longer than 2048 bytes would run into the data; callers must keep to that.
uint32_t S3Cluster::run_put(const std::string& name, const std::string& data, uint32_t prefix_len,
                            uint32_t rec_flags) {
    if (!api_) return 1;
    return api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        memcpy(op->payload, name.data(), name.size());
        p->name = {static_cast<uint16_t>(name.size()), static_cast<uint16_t>(prefix_len), 0,
                   quarn_api_mk_epoch(op->api)};
        memcpy(op->payload + 2048, data.data(), data.size());
        p->name_data = {2048, static_cast<uint32_t>(data.size())};
        qox_put_le32(p->record + QREC_OFF_FLAGS, rec_flags);
        p->flags = QUARN_PUT_NAME;
    });
}

uint32_t S3Cluster::put_object(const std::string& name, const std::string& object, const std::string& name_data,
                               uint32_t prefix_len, uint32_t rec_flags) {
    // Sizes are checked before an op is allocated, and a refusal looks like a failed op. Name data
    // of 4096 bytes placed at 2048 ends at 6144, clear of the object at 8192.
    if (!api_ || object.empty() || object.size() > 4031 || name_data.size() > 4096) return 1;
    return api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        memcpy(op->payload, name.data(), name.size());
        p->name = {static_cast<uint16_t>(name.size()), static_cast<uint16_t>(prefix_len), 0,
                   quarn_api_mk_epoch(op->api)};
        memcpy(op->payload + 2048, name_data.data(), name_data.size());
        p->name_data = {2048, static_cast<uint32_t>(name_data.size())};
        memcpy(op->payload + 8192, object.data(), object.size());
        p->inline_data = {8192, static_cast<uint32_t>(object.size())};
        qox_put_le32(p->record + QREC_OFF_FLAGS, rec_flags);
        // The inode repeats the length of the inline data, so both must come from the same object.
        qox_put_le64(p->inode + 144, object.size());
        qox_put_le64(p->inode + 192, 1);   // owner
        // Object and name go in with a single op. Unlike run_put, this also sets the replace flag.
        p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | QUARN_PUT_REPLACE;
    });
}

S3User S3Cluster::add_user(const std::string& email) {
    // The account tasks' create-user, with credentials drawn here so that
    // the test knows them.
    S3User u;
    char id[17], key[S3_ACCESS_KEY_LEN + 1], secret[S3_SECRET_KEY_LEN + 1];
    EXPECT_EQ(s3_generate_user_id(id), 0);
    // The access key is made from the id, so the id has to be drawn first.
    EXPECT_EQ(s3_generate_access_key_id(id, key), 0);
    EXPECT_EQ(s3_generate_secret_key(secret), 0);
    u.id = id;
    u.email = email;
    u.access_key = key;
    u.secret = secret;
    // Without a client API the user is returned with its credentials, but nothing is stored.
    if (!api_) return u;
    auto* ctx = new s3_admin_ctx{};
    snprintf(ctx->user_id, sizeof(ctx->user_id), "%s", id);
    snprintf(ctx->email, sizeof(ctx->email), "%s", email.c_str());
    snprintf(ctx->access_key, sizeof(ctx->access_key), "%s", key);
    snprintf(ctx->secret_key, sizeof(ctx->secret_key), "%s", secret);
    std::promise<void> ended;
    ctx->api = api_->api;
    // The completion callback cannot capture anything, so the promise's address travels through
    // the context as an integer.
    ctx->owner = reinterpret_cast<uintptr_t>(&ended);
    api_->on_loop([&] {
        gateway_task* t = s3_admin_task_new(get_user_op_task_by_tag("create-user"), ctx, [](s3_admin_ctx* c) {
            reinterpret_cast<std::promise<void>*>(static_cast<uintptr_t>(c->owner))->set_value();
        });
        start_cur_sub_task(t);
    });
    // Taking the future after the task has started is fine: a promise keeps its value even if it
    // was set earlier.
    auto f = ended.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "create-user";
    EXPECT_EQ(ctx->error, 0) << "create-user " << email;
    // Released on the loop, where the task ran. on_loop waits, so the delete cannot overtake it.
    api_->on_loop([&] { s3_admin_ctx_release(ctx); });
    delete ctx;
    return u;
}

// Writes the bucket's metadata record directly, with a default ACL, instead of sending a request
// to the gateway. With link false, the owner gets no link record for the bucket.
void S3Cluster::add_bucket(const S3User& owner, const std::string& bucket, time_t ctime, bool link) {
    s3_acl acl;
    init_acl_container(&acl);
    set_default_acl(&acl);
    char email[S3_EMAIL_FIELD + 2] = {};
    snprintf(email, sizeof(email), "%s", owner.email.c_str());
    std::vector<uint8_t> buf(S3_BUCKET_META_BUF);
    int len = 0;
    EXPECT_EQ(generate_bucket_metadata(&acl, owner.id.c_str(), email, &ctime, 0, 0, buf.data(), &len, buf.size()), 0);
    // The ACL is no longer needed here: the metadata has been written to buf, and only buf is
    // stored.
    release_acl_container(&acl);
    char name[S3_NAME_BUF] = {};
    s3_name_len nl = s3_bucket_name(bucket.c_str(), name);
    // Name and metadata are passed with explicit lengths, so bytes of 0 in them do not cut them
    // short.
    EXPECT_EQ(run_put(std::string(name, nl.len), std::string(reinterpret_cast<char*>(buf.data()), len), nl.prefix_len),
              0u);
    if (link) add_link(owner, bucket);
}

void S3Cluster::add_link(const S3User& user, const std::string& bucket) {
    char name[S3_NAME_BUF] = {};
    s3_name_len nl = s3_user_bucket_link_name(user.id.c_str(), bucket.c_str(), name);
    // The record has no data; the user and bucket are expressed by the name alone.
    EXPECT_EQ(run_put(std::string(name, nl.len), "", nl.prefix_len), 0u);
}

// Values are written as they are, without escaping, so they must not contain quotes or
// backslashes. An empty list gives "[]".
std::string s3_users_json(const std::vector<S3User>& users) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < users.size(); i++) {
        const S3User& u = users[i];
        o << (i ? "," : "") << "{\"id\":\"" << u.id << "\",\"email\":\"" << u.email << "\",\"access_key\":\""
          << u.access_key << "\",\"secret\":\"" << u.secret << "\"}";
    }
    o << "]";
    return o.str();
}

}  // namespace quarn_test
