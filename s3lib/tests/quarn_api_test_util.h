// Helpers of the client API's process tests: real name servers (and object
// servers) behind the stand-in agent, and a client API in the test process
// driven from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/loop.h"
#include "quarn_api.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"

namespace qapi {

using namespace quarn_test;

inline std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

// A server process (quarnns or quarnos) of its own with a hashing
// partition [lo, hi] at the stand-in agent.
class Server {
public:
    Server(Sysroot& sys, StandInAgent& agent, const char* bin, uint64_t id, uint64_t lo, uint64_t hi)
        : sys_(sys), bin_(bin), id_(id) {
        dir_ = sys_.service_dir(id_);
        port_ = free_port();
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        agent.add_service(id_, lo, hi);
    }
    std::vector<std::string> args(bool create) const {
        std::vector<std::string> a{"-r", sys_.cluster_root(), "-i", hex_id(id_), "-d", "5"};
        if (create) a.push_back("-n");
        return a;
    }
    void create() {
        Daemon& d = sys_.start(bin_, args(true));
        ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    Daemon& start() {
        launch();
        EXPECT_TRUE(d_->wait_listening(port_)) << d_->log();
        return *d_;
    }
    // Start without waiting (several servers start side by side).
    Daemon& launch() {
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=20"};
        d_ = &sys_.start(bin_, args(false), so);
        return *d_;
    }
    // From its next start the server listens on another port, as a movable
    // server does once it is bound to another host.
    void listen_elsewhere() {
        port_ = free_port();
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
    }
    Daemon* daemon() { return d_; }
    const char* binary() const { return bin_; }
    uint64_t id() const { return id_; }
    uint16_t port() const { return port_; }

private:
    Sysroot& sys_;
    const char* bin_;
    uint64_t id_;
    std::string dir_;
    uint16_t port_ = 0;
    Daemon* d_ = nullptr;
};

// The result of one op, copied out in its completion callback.
struct Result {
    int32_t state = 1;
    uint32_t err = 0;
    quarn_op_args args{};
    std::vector<uint8_t> reply;
    std::vector<std::string> items;     // listing: names in delivery order
    uint32_t pages = 0;
};

// A client API on its own loop, in the test process.
class Api {
public:
    Api() {
        if (const char* t = getenv("QUARN_API_TRACE")) qox_log_level = atoi(t);
        EXPECT_EQ(qox_process_init(&proc_, 0), 0);
        qox_job_init(&job_, &proc_, run_queue, this);
        api_ = quarn_api_alloc();
        EXPECT_EQ(quarn_api_init(api_, &proc_, 0), 0);
        EXPECT_EQ(quarn_api_start(api_, nullptr), 0);
    }
    ~Api() {
        // An op left running by a failed test must not hold the stop for ever.
        on_loop([&] {
            if (api_->live_ops)
                quarn_api_abort(api_);
            else
                quarn_api_stop(api_);
        });
        quarn_api_wait(api_);
        quarn_api_release(api_);
        qox_process_fini(&proc_);
    }
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    quarn_api* api() { return api_; }

    // Run `fn` on the API's loop and wait for it.
    void on_loop(const std::function<void()>& fn) {
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> l(qmu_);
            queue_.push_back([&] {
                fn();
                done.set_value();
            });
        }
        qox_job_wakeup(&job_);
        done.get_future().wait();
    }

    // Ops not yet released: a put goes on after its callback (the removal
    // of its object or of its collector entry).
    int64_t live_ops() {
        int64_t n = 0;
        on_loop([&] { n = api_->live_ops; });
        return n;
    }

    bool ready() {
        bool r = false;
        on_loop([&] { r = quarn_api_ready(api_); });
        return r;
    }

    // Allocate an op of `kind`, let `fill` set its payload and arguments,
    // submit it and wait for its completion callback.
    // `on_buf`: called on the loop with every buffer a put or read lends.
    Result run(int kind, const std::function<void(quarn_op*)>& fill, quarn_op** keep = nullptr,
               std::function<void(quarn_op_buf*)> on_buf = nullptr) {
        auto st = std::make_shared<State>();
        st->on_buf = std::move(on_buf);
        on_loop([&] {
            quarn_op* op = quarn_op_alloc(api_, kind);
            ASSERT_NE(op, nullptr);
            op->ctx = st.get();
            op->callback = [](quarn_op* o) {
                auto* s = static_cast<State*>(o->ctx);
                std::lock_guard<std::mutex> l(s->mu);
                s->res.state = o->state;
                s->res.err = o->err;
                s->res.args = *o->args;
                s->res.reply.assign(o->reply, o->reply + QUARN_OP_REPLY_SIZE);
                s->done = true;
                s->cv.notify_all();
            };
            if (kind == QUARN_OP_RDDIR) {
                op->args->rddir.page_cb = [](quarn_op_buf* b) {
                    quarn_op* o = quarn_op_from_buff(b);
                    auto* s = static_cast<State*>(o->ctx);
                    const uint8_t* items = reinterpret_cast<const uint8_t*>(b->io.off);
                    std::lock_guard<std::mutex> l(s->mu);
                    s->res.pages++;
                    for (uint32_t i = 0; i < b->io.size; i++) {
                        const uint8_t* it = items + 128 * i;
                        s->res.items.emplace_back(reinterpret_cast<const char*>(b->data + qox_get_le32(it + 104)),
                                                  qox_get_le32(it + 108));
                    }
                    b->done(b);
                };
            }
            if (kind == QUARN_OP_PUT) op->args->put.write_cb = buf_trampoline;
            if (kind == QUARN_OP_READ) op->args->read.buf_cb = buf_trampoline;
            fill(op);
            if (keep) {
                quarn_op_acquire(op);
                *keep = op;
            }
            quarn_op_submit(op);
        });
        std::unique_lock<std::mutex> l(st->mu);
        EXPECT_TRUE(st->cv.wait_for(l, std::chrono::seconds(run_limit_s), [&] { return st->done; }));
        return st->res;
    }

    // Submit a kept op again (a put restart) and wait for its callback.
    Result resubmit(quarn_op* op, const std::function<void(quarn_op*)>& fill) {
        auto st = std::make_shared<State>();
        on_loop([&] {
            op->ctx = st.get();
            fill(op);
            quarn_op_submit(op);
        });
        std::unique_lock<std::mutex> l(st->mu);
        EXPECT_TRUE(st->cv.wait_for(l, std::chrono::seconds(run_limit_s), [&] { return st->done; }));
        return st->res;
    }

    int run_limit_s = 60;

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Result res;
        std::function<void(quarn_op_buf*)> on_buf;
    };

    static void buf_trampoline(quarn_op_buf* b) {
        auto* s = static_cast<State*>(quarn_op_from_buff(b)->ctx);
        if (s->on_buf)
            s->on_buf(b);
        else
            b->done(b);
    }

    static void run_queue(qox_job* j) {
        auto* self = static_cast<Api*>(j->data);
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> l(self->qmu_);
                if (self->queue_.empty()) return;
                fn = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            fn();
        }
    }

    qox_process proc_{};
    qox_job job_{};
    std::mutex qmu_;
    std::deque<std::function<void()>> queue_;
    quarn_api* api_ = nullptr;
};

// Write `name` into the payload at `off`; its tag (prefix: up to the last
// '/', a directory "a/b/" names itself).
inline quarn_name_tag put_name(quarn_op* op, const std::string& name, uint32_t off = 0, uint64_t epoch = 0) {
    memcpy(op->payload + off, name.data(), name.size());
    quarn_name_tag t{};
    t.len = static_cast<uint16_t>(name.size());
    size_t p = name.back() == '/' ? name.size() - 1 : name.rfind('/');
    t.prefix_len = static_cast<uint16_t>(p == std::string::npos ? 0 : (name.back() == '/' ? name.size() : p + 1));
    t.off = off;
    t.epoch = epoch;
    return t;
}

}  // namespace qapi

namespace qapi {

// Deterministic object contents: the byte at offset o of an object with
// `seed` is byte o % 8 of mix(seed, o / 8). Generated and checked in place,
// so large objects are never held in memory.
inline uint64_t pattern_word(uint64_t seed, uint64_t i) {
    uint64_t z = seed + (i + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

inline void fill_pattern(uint8_t* p, uint64_t off, uint32_t n, uint64_t seed) {
    for (uint32_t i = 0; i < n;) {
        const uint64_t o = off + i;
        const uint64_t w = pattern_word(seed, o / 8);
        if (o % 8 == 0 && n - i >= 8) {
            memcpy(p + i, &w, 8);   // little-endian hosts only, like the formats
            i += 8;
        } else {
            p[i++] = static_cast<uint8_t>(w >> (8 * (o % 8)));
        }
    }
}

// Offset of the first byte that differs from the pattern, or -1.
inline int64_t check_pattern(const uint8_t* p, uint64_t off, uint32_t n, uint64_t seed) {
    for (uint32_t i = 0; i < n;) {
        const uint64_t o = off + i;
        const uint64_t w = pattern_word(seed, o / 8);
        if (o % 8 == 0 && n - i >= 8) {
            if (memcmp(p + i, &w, 8) != 0) {
                for (uint32_t k = 0; k < 8; k++)
                    if (p[i + k] != static_cast<uint8_t>(w >> (8 * k))) return static_cast<int64_t>(o + k);
            }
            i += 8;
        } else {
            if (p[i] != static_cast<uint8_t>(w >> (8 * (o % 8)))) return static_cast<int64_t>(o);
            i++;
        }
    }
    return -1;
}

}  // namespace qapi

namespace qapi {

constexpr uint64_t kNs1 = 0x0800000000000001ull;
constexpr uint64_t kNs2 = 0x0800000000000002ull;
constexpr uint64_t kOs1 = 0x1000000000000001ull;
constexpr uint64_t kOs2 = 0x1000000000000002ull;

struct PutOpts {
    bool stream = true;             // else the data travels inline (1 to 4031 bytes) or there is none
    uint64_t stat_id = 0;
    uint8_t extra_flags = 0;        // 0x20, 0x40, 0x8, ...
    int64_t end_at = -1;            // streaming: hand back an empty last buffer at this offset
    bool lease = false;
    std::function<void(quarn_op*)> more;   // last touches on the op before submission
};

// Two name servers and two object servers splitting the tag space, behind
// the stand-in agent, and a client API in the test process.
class DataCluster {
public:
    DataCluster() {
        // The four creations and starts run side by side.
        std::vector<Daemon*> made;
        for (Server* s : servers()) made.push_back(&sys_.start(s->binary(), s->args(true)));
        for (Daemon* d : made) EXPECT_EQ(d->wait_exit(), 0) << d->log();
        for (Server* s : servers()) s->launch();
        for (Server* s : servers()) EXPECT_TRUE(s->daemon()->wait_listening(s->port())) << s->daemon()->log();
        api_ = std::make_unique<Api>();
        EXPECT_TRUE(eventually([&] { return api_->ready(); })) << "API never became ready";
    }

    Api& api() { return *api_; }
    std::vector<Server*> servers() { return {&ns1_, &ns2_, &os1_, &os2_}; }

    Result put(const std::string& name, uint64_t size, uint64_t seed, const PutOpts& o = {},
               quarn_op** keep = nullptr) {
        std::function<void(quarn_op_buf*)> on_buf;
        if (o.stream && size > 0) {
            const uint64_t end = o.end_at >= 0 ? static_cast<uint64_t>(o.end_at) : size;
            on_buf = [end, seed](quarn_op_buf* b) {
                quarn_op* op = quarn_op_from_buff(b);
                const uint64_t off = op->args->put.write_end;
                const uint64_t left = end > off ? end - off : 0;
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, b->io.size));
                fill_pattern(b->data, off, n, seed);
                b->io.off = off;
                b->io.size = n;
                b->flags = off + n >= end ? 1 : 0;
                b->done(b);
            };
        }
        return api_->run(
            QUARN_OP_PUT,
            [&](quarn_op* op) {
                quarn_put_args* p = &op->args->put;
                p->name = put_name(op, name, 0, quarn_api_mk_epoch(op->api));
                p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | o.extra_flags;
                qox_put_le64(p->inode + 144, size);
                qox_put_le64(p->inode + 192, 0x5157);   // owner
                qox_put_le64(p->inode + 200, o.stat_id);
                if (o.stream && size > 0) {
                    p->flags |= QUARN_PUT_STREAM;
                    p->write_start = 0;
                    p->write_len = size;
                } else if (size > 0) {
                    fill_pattern(op->payload + 4096, 0, static_cast<uint32_t>(size), seed);
                    p->inline_data = {4096, static_cast<uint32_t>(size)};
                }
                if (o.lease) p->state_flags |= 0x2;
                if (o.more) o.more(op);
            },
            keep, on_buf);
    }

    // Read [off, off+len) of the object at `loc` and check it against the
    // pattern; *bad gets the first wrong offset (-1: none).
    Result read(const uint8_t* loc, uint64_t off, uint64_t len, uint64_t seed, int64_t* bad,
                uint64_t* got = nullptr) {
        auto first_bad = std::make_shared<std::atomic<int64_t>>(-1);
        auto bytes = std::make_shared<std::atomic<uint64_t>>(0);
        auto next = std::make_shared<uint64_t>(off);
        Result r = api_->run(
            QUARN_OP_READ,
            [&](quarn_op* op) {
                memcpy(op->args->read.loc, loc, QOX_STOR_OBJ_LOC_SIZE);
                op->args->read.offset = off;
                op->args->read.length = len;
            },
            nullptr,
            [=](quarn_op_buf* b) {
                if (b->io.off != *next && *first_bad < 0) *first_bad = static_cast<int64_t>(b->io.off);
                *next = b->io.off + b->io.size;
                int64_t w = check_pattern(b->data, b->io.off, b->io.size, seed);
                if (w >= 0 && *first_bad < 0) *first_bad = w;
                *bytes += b->io.size;
                b->done(b);
            });
        if (bad) *bad = *first_bad;
        if (got) *got = *bytes;
        return r;
    }

    Result query(const std::string& name) {
        return api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
            op->args->query.name = put_name(op, name);
            op->args->query.flags = QUARN_QUERY_NAME | QUARN_QUERY_OBJ;
        });
    }

    // Usage of `ids` summed over the object servers: size_curr of each.
    std::vector<uint64_t> usage(const std::vector<uint64_t>& ids, Result* out = nullptr) {
        Result r = api_->run(QUARN_OP_STAT, [&](quarn_op* op) {
            for (size_t i = 0; i < ids.size(); i++) qox_put_le64(op->payload + 8 * i, ids[i]);
            op->args->stat.count = static_cast<uint32_t>(ids.size());
        });
        if (out) *out = r;
        std::vector<uint64_t> v;
        for (size_t i = 0; i < ids.size(); i++) v.push_back(qox_get_le64(r.reply.data() + 32 * i + 8));
        return v;
    }

    Sysroot sys_;
    StandInAgent agent_{sys_};
    Server ns1_{sys_, agent_, "ns/quarnns", kNs1, 0, 0x7fffffff};
    Server ns2_{sys_, agent_, "ns/quarnns", kNs2, 0x80000000, 0xffffffff};
    Server os1_{sys_, agent_, "os/quarnos", kOs1, 0, 0x7fffffff};
    Server os2_{sys_, agent_, "os/quarnos", kOs2, 0x80000000, 0xffffffff};
    std::unique_ptr<Api> api_;
};

inline const uint8_t* loc_of(const Result& r) { return r.args.put.record + 32; }
inline uint64_t inode_size(const uint8_t* inode) { return qox_get_le64(inode + 144); }

}  // namespace qapi
