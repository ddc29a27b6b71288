// Helpers of the client API's process tests: real name servers (and object
// servers) behind the stand-in agent, and a client API in the test process
// driven from the test thread.
#pragma once

#include <gtest/gtest.h>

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
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=20"};
        d_ = &sys_.start(bin_, args(false), so);
        EXPECT_TRUE(d_->wait_listening(port_)) << d_->log();
        return *d_;
    }
    Daemon* daemon() { return d_; }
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
        EXPECT_EQ(qox_process_init(&proc_, 0), 0);
        qox_job_init(&job_, &proc_, run_queue, this);
        api_ = quarn_api_alloc();
        EXPECT_EQ(quarn_api_init(api_, &proc_, 0), 0);
        EXPECT_EQ(quarn_api_start(api_, nullptr), 0);
    }
    ~Api() {
        on_loop([&] { quarn_api_stop(api_); });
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

    bool ready() {
        bool r = false;
        on_loop([&] { r = quarn_api_ready(api_); });
        return r;
    }

    // Allocate an op of `kind`, let `fill` set its payload and arguments,
    // submit it and wait for its completion callback.
    Result run(int kind, const std::function<void(quarn_op*)>& fill, quarn_op** keep = nullptr) {
        auto st = std::make_shared<State>();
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
            fill(op);
            if (keep) {
                quarn_op_acquire(op);
                *keep = op;
            }
            quarn_op_submit(op);
        });
        std::unique_lock<std::mutex> l(st->mu);
        EXPECT_TRUE(st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->done; }));
        return st->res;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Result res;
    };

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
