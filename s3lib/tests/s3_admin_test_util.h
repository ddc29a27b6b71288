// Helpers of the account-task tests (and of the admin tool's tests): two
// real name servers and an object server behind the stand-in agent, a
// client API in the test process, many records written at once, and the
// records of buckets and uploads as the gateway writes them.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qox/base.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_api_test_util.h"
#include "s3_account_records.h"
#include "s3_admin.h"
#include "s3_bucket_meta.h"

namespace s3admin_test {

using namespace quarn_test;
using qapi::Api;
using qapi::Result;

// Starts name and object servers as child processes and drives them from the test's thread through
// one Api. Record lists come from rec(), bucket_records() and upload_records(). put_all() and
// delete_all() push them through detail::bulk(), which keeps a window of ops in flight on the
// Api's loop, while query() and list() read the result back. run_task() runs a gateway task on
// that same loop and blocks until it ends. Cluster::start() has to come before any request, and
// the blocking helpers belong on a thread other than the loop's.
constexpr uint64_t kNs1 = 0x0800000000000001ull;
constexpr uint64_t kNs2 = 0x0800000000000002ull;
constexpr uint64_t kOs1 = 0x1000000000000001ull;

// A name or object server at a log level of the test's choice.
class LeveledServer {
public:
    // Starts no process: it picks the port, writes it where the server will read it and registers
    // the inclusive range lo to hi with the agent. Cluster builds all its servers before running
    // one, so every range is registered by the first launch.
    LeveledServer(Sysroot& sys, StandInAgent& agent, const char* bin, uint64_t id, uint64_t lo, uint64_t hi,
                  int level)
        : sys_(sys), bin_(bin), id_(id), level_(level) {
        dir_ = sys_.service_dir(id_);
        port_ = free_port();
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        agent.add_service(id_, lo, hi);
    }
    // Launches the binary twice, first with -n, which must exit with 0, then without it to serve.
    // A failed ASSERT leaves only this function, so the caller carries on with the next server.
    void run() {
        auto args = [&](bool create) {
            std::vector<std::string> a{"-r", sys_.cluster_root(), "-i", qapi::hex_id(id_), "-d",
                                       std::to_string(level_)};
            if (create) a.push_back("-n");
            return a;
        };
        Daemon& c = sys_.start(bin_, args(true));
        ASSERT_EQ(c.wait_exit(), 0) << c.log();
        StartOptions so;
        so.env = {"QUARN_TIME_DIVISOR=20"};
        // The pointer is kept while later servers start, so it relies on Sysroot leaving its
        // Daemon objects in place.
        d_ = &sys_.start(bin_, args(false), so);
        ASSERT_TRUE(d_->wait_listening(port_)) << d_->log();
    }
    Daemon* daemon() { return d_; }

private:
    Sysroot& sys_;
    const char* bin_;
    uint64_t id_;
    int level_;
    std::string dir_;
    uint16_t port_ = 0;
    // Null until the serving launch, which is why Cluster::logs() tests it.
    Daemon* d_ = nullptr;
};

// Two name servers splitting the tag space and one object server.
class Cluster {
public:
    // The two name ranges meet without gap or overlap, as 0x7fffffff + 1 = 0x80000000; the object
    // server takes the whole range.
    explicit Cluster(int level = 5)
        : ns1_(sys_, agent_, "ns/quarnns", kNs1, 0, 0x7fffffff, level),
          ns2_(sys_, agent_, "ns/quarnns", kNs2, 0x80000000, 0xffffffff, level),
          os1_(sys_, agent_, "os/quarnos", kOs1, 0, 0xffffffff, level) {}
    void start() {
        ns1_.run();
        ns2_.run();
        os1_.run();
    }
    // Every daemon's log and output.
    std::string logs() {
        std::string s;
        for (auto* d : {ns1_.daemon(), ns2_.daemon(), os1_.daemon()})
            if (d) s += d->log();
        return s;
    }
    Sysroot& sys() { return sys_; }
    StandInAgent& agent() { return agent_; }

private:
    // Declared ahead of the servers, whose constructors use both and which keep a reference to
    // sys_; destruction runs in reverse.
    Sysroot sys_;
    StandInAgent agent_{sys_};
    LeveledServer ns1_, ns2_, os1_;
};

// One record to write: a name (with its directory-prefix length), its
// data and the name record's flags.
struct Rec {
    // Holds the full name; prefix_len counts the leading bytes of it that form the directory part.
    std::string name;
    uint16_t prefix_len;
    std::string data;
    uint32_t flags = 0;
    uint32_t obj_size = 0;      // an object of this many bytes (inline, at most 4031)
    // Written only when obj_size is not zero.
    uint64_t stat_id = 0;       // whose usage the object counts to
};

// Copies by length, so zero bytes in the data survive and the caller may reuse its name buffer at
// once. Null data gives an empty string whatever len says.
inline Rec rec(const char* name, s3_name_len n, const void* data = nullptr, size_t len = 0, uint32_t flags = 0) {
    return Rec{std::string(name, n.len), n.prefix_len, std::string(static_cast<const char*>(data), data ? len : 0),
               flags};
}

namespace detail {

// Runs `n` ops on the API's loop with at most `window` in flight.
struct Bulk {
    // Guards the counters and errs, which both the loop's callbacks and the waiting thread use.
    std::mutex mu;
    std::condition_variable cv;
    // While mu is free, next == done + inflight, and inflight never exceeds window.
    size_t next = 0, done = 0, inflight = 0, n = 0, window = 0;
    int kind = 0;
    std::function<void(quarn_op*, size_t)> fill;
    std::vector<uint32_t> errs;
    Api* api = nullptr;

    // Records a failure, then frees the slot before pumping so that the next op can take it: with
    // a window of 100, inflight drops to 99 and one more op goes out. Errors are stored in order
    // of completion and carry no index; a failed op without a code counts as 2.
    static void complete(quarn_op* op) {
        auto* b = static_cast<Bulk*>(op->ctx);
        std::lock_guard<std::mutex> l(b->mu);
        if (op->state != QUARN_OP_DONE) b->errs.push_back(op->err ? op->err : 2);
        b->inflight--;
        b->done++;
        b->pump_locked();
        b->cv.notify_all();
    }
    // The caller holds mu, and so does the submit call. As mu is not recursive, completions have
    // to arrive later, not from inside quarn_op_submit.
    void pump_locked() {
        while (inflight < window && next < n) {
            quarn_op* op = quarn_op_alloc(api->api(), kind);
            // next has not moved yet, so the following completion tries the same index again.
            if (!op) return;
            op->ctx = this;
            op->callback = complete;
            fill(op, next++);
            inflight++;
            quarn_op_submit(op);
        }
    }
};

// Blocks until n ops have completed and returns the errors, empty when all succeeded. Because it
// waits, fill may refer to the caller's locals. With n = 0 nothing is submitted and the wait ends
// at once.
inline std::vector<uint32_t> bulk(Api& api, int kind, size_t n, std::function<void(quarn_op*, size_t)> fill,
                                  size_t window) {
    auto b = std::make_shared<Bulk>();
    b->n = n;
    b->window = window;
    b->kind = kind;
    b->fill = std::move(fill);
    b->api = &api;
    api.on_loop([&] {
        std::lock_guard<std::mutex> l(b->mu);
        b->pump_locked();
    });
    std::unique_lock<std::mutex> l(b->mu);
    EXPECT_TRUE(b->cv.wait_for(l, std::chrono::seconds(300), [&] { return b->done == b->n; }));
    // Unlocked first, since a callback waiting for mu would hold up the loop that the next call
    // waits on. That call in turn keeps the Bulk from being freed while complete() is still
    // releasing its lock.
    l.unlock();
    api.on_loop([] {});     // the last completion has returned
    return b->errs;
}

// Puts the name at the start of the payload, so the other helpers must place their data behind it.
inline quarn_name_tag tag_of(quarn_op* op, const Rec& r, uint64_t epoch) {
    memcpy(op->payload, r.name.data(), r.name.size());
    return quarn_name_tag{static_cast<uint16_t>(r.name.size()), r.prefix_len, 0, epoch};
}

}  // namespace detail

// Payload layout: name at 0, record data at S3_NAME_BUF, object bytes at 4096. A record that also
// has an object must therefore end its data before 4096.
inline std::vector<uint32_t> put_all(Api& api, const std::vector<Rec>& recs, size_t window = 100) {
    return detail::bulk(api, QUARN_OP_PUT, recs.size(), [&](quarn_op* op, size_t i) {
        const Rec& r = recs[i];
        quarn_put_args* p = &op->args->put;
        p->name = detail::tag_of(op, r, quarn_api_mk_epoch(op->api));
        qox_put_le32(p->record + QREC_OFF_FLAGS, r.flags);
        memcpy(op->payload + S3_NAME_BUF, r.data.data(), r.data.size());
        p->name_data = {static_cast<uint32_t>(S3_NAME_BUF), static_cast<uint32_t>(r.data.size())};
        p->flags = QUARN_PUT_NAME | QUARN_PUT_REPLACE;
        if (r.obj_size) {
            // An object with its data inline: inode size, owner, statistics id.
            p->flags |= QUARN_PUT_OBJ;
            qox_put_le64(p->inode + 144, r.obj_size);
            qox_put_le64(p->inode + 192, 0x5157);
            qox_put_le64(p->inode + 200, r.stat_id);
            memset(op->payload + 4096, 'o', r.obj_size);
            // For obj_size 100 this covers payload bytes 4096 to 4195.
            p->inline_data = {4096, r.obj_size};
        }
    }, window);
}

// Uses only name and prefix_len, so the list given to put_all() can be passed again to remove the
// same records.
inline std::vector<uint32_t> delete_all(Api& api, const std::vector<Rec>& recs, size_t window = 100) {
    return detail::bulk(api, QUARN_OP_DELETE, recs.size(), [&](quarn_op* op, size_t i) {
        op->args->del.name = detail::tag_of(op, recs[i], 0);
    }, window);
}

inline Result query(Api& api, const std::string& name, uint16_t prefix_len) {
    return api.run(QUARN_OP_QUERY, [&](quarn_op* op) {
        memcpy(op->payload, name.data(), name.size());
        op->args->query.name = {static_cast<uint16_t>(name.size()), prefix_len, 0, 0};
        op->args->query.flags = QUARN_QUERY_NAME;
    });
}

// Needs the Result of a successful query(), because offset and length are taken from its reply.
inline std::string data_of(const Result& r) {
    return std::string(reinterpret_cast<const char*>(r.reply.data() + r.args.query.name_data.off),
                       r.args.query.name_data.len);
}

// One copy of the prefix in the payload serves as both marker and filter. A failed request fails
// the test, but the items are still returned.
inline std::vector<std::string> list(Api& api, const std::string& prefix) {
    Result r = api.run(QUARN_OP_RDDIR, [&](quarn_op* op) {
        quarn_rddir_args* a = &op->args->rddir;
        memcpy(op->payload, prefix.data(), prefix.size());
        a->marker = {0, static_cast<uint16_t>(prefix.size()), 0};
        a->prefix = {0, static_cast<uint32_t>(prefix.size())};
        a->flags = QUARN_RDDIR_PREFIX;
    });
    EXPECT_EQ(r.state, 0) << prefix << " " << r.err;
    return r.items;
}

// `acl` null: the owner's full control.
inline std::vector<Rec> bucket_records(const std::string& bucket, const std::string& owner_id,
                                       const std::string& owner_email, uint64_t stat_id, time_t ctime = 1700000000,
                                       uint32_t versioning = 0, const s3_acl* given = nullptr) {
    // Yields three records in a fixed order: the bucket with its metadata, the owner's link
    // without data, and the statistics entry. stat_id ties the first to the third.
    std::vector<Rec> out;
    char name[S3_NAME_BUF];
    s3_acl acl{};
    init_acl_container(&acl);
    set_default_acl(&acl);
    uint8_t meta[S3_BUCKET_META_BUF];
    int len = 0;
    EXPECT_EQ(generate_bucket_metadata(given ? given : &acl, owner_id.c_str(), owner_email.c_str(), &ctime, versioning,
                                       stat_id, meta, &len, sizeof meta),
              0);
    // Frees just the local ACL; one passed in stays the caller's.
    release_acl_container(&acl);
    // The inner call fills name while the arguments are evaluated, and rec() reads it only
    // afterwards, so one buffer serves all three records.
    out.push_back(rec(name, s3_bucket_name(bucket.c_str(), name), meta, static_cast<size_t>(len)));
    out.push_back(rec(name, s3_user_bucket_link_name(owner_id.c_str(), bucket.c_str(), name)));
    uint8_t st[S3_STAT_REC_SIZE + S3_BUCKET_NAME_MAX];
    const size_t sl = s3_bucket_stat_record_encode(stat_id, bucket.c_str(), st);
    out.push_back(rec(name, s3_stat_entry_name(stat_id, name), st, sl));
    return out;
}

inline std::vector<Rec> upload_records(const std::string& bucket, const std::string& key, const std::string& upload16,
                                       int parts) {
    // For bucket b, key k and upload 0123456789abcdef the upload is /m/b/u/k0123456789abcdef with
    // prefix length 7, and part 1 is /m/b/p/k0123456789abcdef/0001 with prefix length 25. Zero
    // parts leaves just the upload record.
    std::vector<Rec> out;
    const std::string up = "/m/" + bucket + "/u/";
    out.push_back(Rec{up + key + upload16, static_cast<uint16_t>(up.size()), "upload", 0});
    const std::string pp = "/m/" + bucket + "/p/" + key + upload16 + "/";
    for (int i = 1; i <= parts; i++) {
        char num[16];
        // Padding to four digits makes name order match part order up to 9999.
        snprintf(num, sizeof num, "%04d", i);
        out.push_back(Rec{pp + num, static_cast<uint16_t>(pp.size()), "part", 0});
    }
    return out;
}

// Returns the context's error once the task has ended, or -1 for an unknown tag, in which case ctx
// is untouched.
inline int32_t run_task(Api& api, const char* tag, s3_admin_ctx* ctx) {
    const gateway_task* row = get_user_op_task_by_tag(tag);
    EXPECT_NE(row, nullptr) << tag;
    if (!row) return -1;
    std::promise<void> ended;
    ctx->api = api.api();
    // The end callback captures nothing and receives only the context, so the promise's address
    // travels in owner.
    ctx->owner = reinterpret_cast<uintptr_t>(&ended);
    api.on_loop([&] {
        gateway_task* t = s3_admin_task_new(row, ctx, [](s3_admin_ctx* c) {
            reinterpret_cast<std::promise<void>*>(static_cast<uintptr_t>(c->owner))->set_value();
        });
        start_cur_sub_task(t);
    });
    // The task may already have ended here; the promise keeps its result, so nothing is lost.
    auto f = ended.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(300)), std::future_status::ready) << tag;
    return ctx->error;
}

// A zero-filled context; released (on the API's loop) with the pointer.
struct CtxDeleter {
    // Used again at release, so the Api must outlive every Ctx made from it.
    Api* api;
    void operator()(s3_admin_ctx* c) const;
};
using Ctx = std::unique_ptr<s3_admin_ctx, CtxDeleter>;

inline void CtxDeleter::operator()(s3_admin_ctx* c) const {
    // on_loop() returns after the release has run, so the delete cannot overtake it.
    api->on_loop([&] { s3_admin_ctx_release(c); });
    delete c;
}

inline Ctx new_ctx(Api& api) {
    Ctx c(new s3_admin_ctx{}, CtxDeleter{&api});
    c->api = api.api();
    return c;
}

}  // namespace s3admin_test
