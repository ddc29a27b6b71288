// Put and read of objects through the client API against two real name
// servers and two real object servers splitting the tag space, behind the
// stand-in agent: sizes around the inline and piece limits, streams that
// end short, cancellation, restart of a kept put, lease mode, write-only
// puts, reads of ranges and usage statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qox_quarn/stor_err.h"
#include "quarn_api_msg.h"
#include "quarn_api_test_util.h"

namespace {

using namespace qapi;

class ApiData : public ::testing::Test, public DataCluster {
protected:
    // `name` names an object of `size` bytes of the pattern of `seed`.
    void expect_stored(const std::string& name, uint64_t size, uint64_t seed) {
        Result q = query(name);
        ASSERT_EQ(q.state, 0) << name << ": " << q.err;
        EXPECT_EQ(inode_size(q.args.query.inode), size) << name;
        int64_t bad = 0;
        Result rd = read(q.args.query.record + 32, 0, size, seed, &bad);
        EXPECT_EQ(rd.state, 0) << name << ": " << rd.err;
        EXPECT_EQ(bad, -1) << name;
    }

    // A write-only put of `n` bytes of the pattern of `seed` into the object
    // of the earlier put `r`. `handed` sees each filled buffer just before it
    // goes back (with whether it is the last).
    Result write_only(const Result& r, uint64_t n, uint64_t seed,
                      const std::function<void(quarn_op_buf*, bool last)>& handed = {}) {
        return api().run(
            QUARN_OP_PUT,
            [&](quarn_op* op) {
                quarn_put_args* p = &op->args->put;
                memcpy(p->record, r.args.put.record, QUARN_REC_HDR_SIZE);
                p->flags = QUARN_PUT_STREAM;
                p->write_len = n;
            },
            nullptr,
            [&](quarn_op_buf* b) {
                quarn_op* op = quarn_op_from_buff(b);
                const uint64_t off = op->args->put.write_end;
                const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - off, b->io.size));
                fill_pattern(b->data, off, k, seed);
                b->io.off = off;
                b->io.size = k;
                if (handed) handed(b, off + k == n);
                b->done(b);
            });
    }
};

// Put, query and read back byte-exact, for sizes at the edges of inline
// data (1 to 4031 bytes travel in the create) and of one write message.
TEST_F(ApiData, PutThenReadSizes) {
    struct Case {
        uint64_t size;
        bool stream;
    };
    const Case cases[] = {{0, false},          {1, false},       {4031, false},      {1, true},
                          {4031, true},        {4032, true},     {134496, true},     {134497, true},
                          {1 << 20, true},     {(1 << 20) + 7, true}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.stream ? " streamed" : " inline"));
        const std::string name = "sizes/obj" + std::to_string(i++);
        const uint64_t seed = 1000 + i;
        PutOpts o;
        o.stream = c.stream;
        Result r = put(name, c.size, seed, o);
        ASSERT_EQ(r.state, 0) << r.err;
        EXPECT_EQ(r.args.put.state_flags & 0x1, 0x1);
        EXPECT_EQ(qox_get_le32(r.args.put.record) & QREC_F_OBJ, QREC_F_OBJ);
        EXPECT_EQ(inode_size(r.args.put.inode), c.size);

        Result q = query(name);
        ASSERT_EQ(q.state, 0) << q.err;
        EXPECT_EQ(inode_size(q.args.query.inode), c.size);
        EXPECT_EQ(memcmp(q.args.query.record + 32, loc_of(r), QOX_STOR_OBJ_LOC_SIZE), 0);

        int64_t bad = 0;
        uint64_t got = 0;
        Result rd = read(loc_of(r), 0, c.size, seed, &bad, &got);
        ASSERT_EQ(rd.state, 0) << rd.err;
        EXPECT_EQ(bad, -1);
        EXPECT_EQ(got, c.size);
        EXPECT_EQ(rd.args.read.data_end, c.size);
    }
}

TEST_F(ApiData, ReadRangesAndErrors) {
    const uint64_t size = 3 * 134496 + 100, seed = 77;
    Result r = put("ranges/o", size, seed);
    ASSERT_EQ(r.state, 0) << r.err;
    int64_t bad = 0;
    uint64_t got = 0;
    // A range across piece boundaries, from an odd offset.
    Result rd = read(loc_of(r), 134490, 134496 + 20, seed, &bad, &got);
    ASSERT_EQ(rd.state, 0) << rd.err;
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(got, 134516u);
    EXPECT_EQ(inode_size(rd.args.read.inode), size);
    // Length 0: nothing asked, success.
    rd = read(loc_of(r), 5, 0, seed, &bad, &got);
    EXPECT_EQ(rd.state, 0);
    EXPECT_EQ(got, 0u);
    // Beyond the object's size: the object server refuses (30).
    rd = read(loc_of(r), size - 10, 11, seed, &bad, &got);
    EXPECT_EQ(rd.state, -1);
    EXPECT_EQ(rd.err, QOX_ERR_INVAL);
    // A reference the object does not hold: 8.
    uint8_t other[QOX_STOR_OBJ_LOC_SIZE];
    memcpy(other, loc_of(r), sizeof other);
    qox_put_le64(other, qox_get_le64(other) ^ 1);
    rd = read(other, 0, 10, seed, &bad, &got);
    EXPECT_EQ(rd.state, -1);
    EXPECT_EQ(rd.err, QOX_ERR_NOT_FOUND);
}

// A caller that keeps its buffers holds the read back: a read holds at most
// QUARN_READ_WINDOW pieces (a client that stops reading costs that much),
// all reads of the API at most their budget, beyond which each read asks
// for a piece only when it holds none, so every read still ends. A read
// completes only once every buffer is back. Cases: reads at once, the
// API's budget (0: the default).
TEST_F(ApiData, ReadsHoldFewPieces) {
    const uint64_t piece = 134496, size = (2 * QUARN_READ_WINDOW + 4) * piece + 1, seed = 5;
    Result r = put("held/o", size, seed);
    ASSERT_EQ(r.state, 0) << r.err;

    struct Held {
        std::mutex mu;
        std::vector<quarn_op_buf*> bufs;
        uint64_t peak = 0;   // the API's pieces at most, seen from the loop
    };
    static Held* sink;
    struct {
        size_t reads;
        uint64_t budget;
    } cases[] = {{1, 0}, {3, 10}, {4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reads << " reads, budget " << c.budget);
        Held held;
        sink = &held;
        const uint64_t saved = api().api()->read_msg_max;
        const uint64_t budget = c.budget ? c.budget : saved;
        std::vector<quarn_op*> ops(c.reads);
        std::vector<std::atomic<bool>> done(c.reads);
        api().on_loop([&] {
            api().api()->read_msg_max = budget;
            for (size_t i = 0; i < c.reads; i++) {
                quarn_op* op = ops[i] = quarn_op_alloc(api().api(), QUARN_OP_READ);
                op->ctx = &done[i];
                op->callback = [](quarn_op* o) { static_cast<std::atomic<bool>*>(o->ctx)->store(true); };
                memcpy(op->args->read.loc, loc_of(r), QOX_STOR_OBJ_LOC_SIZE);
                op->args->read.length = size;
                op->args->read.buf_cb = [](quarn_op_buf* b) {
                    std::lock_guard<std::mutex> l(sink->mu);
                    sink->bufs.push_back(b);
                    sink->peak = std::max(sink->peak, quarn_op_from_buff(b)->api->read_msgs);
                };
                quarn_op_acquire(op);
                quarn_op_submit(op);
            }
        });
        // Every read gets pieces, up to its window and the budget.
        const size_t most = std::min<uint64_t>(c.reads * QUARN_READ_WINDOW, std::max<uint64_t>(budget, c.reads));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(held.mu);
            return held.bufs.size() >= most;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard<std::mutex> l(held.mu);
            EXPECT_LE(held.bufs.size(), budget + c.reads) << "no piece beyond the budget while every buffer is held";
            for (quarn_op* op : ops) {
                const auto n = std::count_if(held.bufs.begin(), held.bufs.end(),
                                             [&](quarn_op_buf* b) { return quarn_op_from_buff(b) == op; });
                EXPECT_GE(n, 1) << "every read goes on";
                EXPECT_LE(n, QUARN_READ_WINDOW) << "no piece beyond the window while every buffer is held";
            }
        }
        for (auto& d : done) EXPECT_FALSE(d.load());
        // Hand them back as they come (checking the data, in order per read)
        // until every read has ended.
        std::vector<uint64_t> next(c.reads, 0);
        for (size_t i = 0;; i++) {
            quarn_op_buf* b = nullptr;
            auto all_done = [&] { return std::all_of(done.begin(), done.end(), [](auto& d) { return d.load(); }); };
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> l(held.mu);
                if (i < held.bufs.size()) b = held.bufs[i];
                return b != nullptr || all_done();
            }));
            if (!b) break;
            const size_t k = std::find(ops.begin(), ops.end(), quarn_op_from_buff(b)) - ops.begin();
            ASSERT_LT(k, c.reads);
            api().on_loop([&] {
                EXPECT_EQ(b->io.off, next[k]);
                EXPECT_EQ(check_pattern(b->data, b->io.off, b->io.size, seed), -1);
                next[k] = b->io.off + b->io.size;
                EXPECT_EQ(b->flags & 1, next[k] == size ? 1u : 0u);
                EXPECT_EQ(b->done(b), 0);
            });
        }
        for (size_t k = 0; k < c.reads; k++) EXPECT_EQ(next[k], size) << k;
        uint64_t left = 1;
        api().on_loop([&] {
            for (quarn_op* op : ops) {
                EXPECT_EQ(op->state, 0);
                quarn_op_release(op);
            }
            left = api().api()->read_msgs;
            api().api()->read_msg_max = saved;
        });
        EXPECT_EQ(left, 0u);
        EXPECT_LE(held.peak, budget + c.reads);
    }
}

// Without 0x20 the declared length is the object's size: a stream that
// ends short fails with 2 and names nothing. With 0x20 a short end is
// normal and becomes the size.
TEST_F(ApiData, ShortStreams) {
    PutOpts o;
    o.end_at = 300000;
    Result r = put("short/strict", 1 << 20, 9, o);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_PROTO);
    EXPECT_EQ(query("short/strict").err, QOX_ERR_NOT_FOUND);

    for (int64_t end : {int64_t{300000}, int64_t{0}, int64_t{134496}}) {
        SCOPED_TRACE(end);
        o.extra_flags = QUARN_PUT_SET_SIZE;
        o.end_at = end;
        const std::string name = "short/loose" + std::to_string(end);
        r = put(name, 1 << 20, 10, o);
        ASSERT_EQ(r.state, 0) << r.err;
        EXPECT_EQ(inode_size(r.args.put.inode), static_cast<uint64_t>(end));
        Result q = query(name);
        ASSERT_EQ(q.state, 0);
        EXPECT_EQ(inode_size(q.args.query.inode), static_cast<uint64_t>(end));
        int64_t bad = 0;
        Result rd = read(loc_of(r), 0, static_cast<uint64_t>(end), 10, &bad);
        EXPECT_EQ(rd.state, 0) << rd.err;
        EXPECT_EQ(bad, -1);
    }
}

// Metadata: inline on the create, or carried by the final commit (0x40).
TEST_F(ApiData, ObjectMetadata) {
    for (bool stream : {false, true}) {
        PutOpts o;
        o.stream = stream;
        if (stream) o.extra_flags = QUARN_PUT_COMMIT_META;
        o.more = [](quarn_op* op) {
            memcpy(op->payload + 9000, "meta-data!", 10);
            op->args->put.obj_meta = {9000, 10};
            memcpy(op->payload + 9100, "name-data", 9);
            op->args->put.name_data = {9100, 9};
        };
        const std::string name = stream ? "meta/s" : "meta/i";
        ASSERT_EQ(put(name, stream ? 200000 : 100, 3, o).state, 0);
        Result q = query(name);
        ASSERT_EQ(q.state, 0) << q.err;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.reply.data() + q.args.query.name_data.off),
                              q.args.query.name_data.len),
                  "name-data");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.reply.data() + q.args.query.obj_meta.off),
                              q.args.query.obj_meta.len),
                  "meta-data!");
    }
}

// Usage of the statistics ids the objects were put with, summed over both
// object servers.
TEST_F(ApiData, StatOfUsage) {
    const uint64_t a = 0xa11ce, b = 0xb0b;
    uint64_t want_a = 0, want_b = 0;
    for (int i = 0; i < 12; i++) {
        PutOpts o;
        o.stat_id = i % 3 ? a : b;
        const uint64_t size = 1000 + 37 * i + (i == 5 ? 500000 : 0);
        o.stream = i % 2;
        ASSERT_EQ(put("stat" + std::to_string(i) + "/x", size, i, o).state, 0);
        (i % 3 ? want_a : want_b) += size;
    }
    Result r;
    std::vector<uint64_t> got = usage({a, 0x404, b}, &r);
    ASSERT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(got, (std::vector<uint64_t>{want_a, 0, want_b}));
}

// A kept put whose name create failed (the name exists with another
// epoch) is submitted again with 0x4: only the name is created, for the
// object the first run made, even under a new epoch.
TEST_F(ApiData, RestartOfKeptPut) {
    Result first = api().run(QUARN_OP_PUT, [&](quarn_op* op) {
        op->args->put.name = put_name(op, "rs/x", 0, quarn_api_mk_epoch(op->api));
        op->args->put.flags = QUARN_PUT_NAME;
    });
    ASSERT_EQ(first.state, 0);

    quarn_op* kept = nullptr;
    const uint64_t size = 400000, seed = 31;
    Result r = put("rs/x", size, seed, {}, &kept);
    ASSERT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_EXISTS);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(r.args.put.state_flags & 0x1, 0x1) << "the object was made";

    ASSERT_EQ(api().run(QUARN_OP_DELETE, [&](quarn_op* op) { op->args->del.name = put_name(op, "rs/x"); }).state, 0);
    r = api().resubmit(kept, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        p->name = put_name(op, "rs/x", 0, quarn_api_mk_epoch(op->api));
        p->flags |= QUARN_PUT_RESTART;
        op->err = 0;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    expect_stored("rs/x", size, seed);
}

// A kept put of a directory checked by version, restarted after that
// directory was deleted and made again, when the name server has lost the
// first run's guard meanwhile (it restarted; a probe may also drop it): the
// restart guards its object again in the new directory, then names it.
// (It used to send the first run's guard again, checked against the old
// directory's version: refused with 76 on every restart, for ever.)
TEST_F(ApiData, RestartInADirectoryMadeAgainGuardsItsObjectAgain) {
    auto mkdir = [&] {
        return api().run(QUARN_OP_PUT, [&](quarn_op* op) {
            op->args->put.name = put_name(op, "rd/", 0, quarn_api_mk_epoch(op->api));
            op->args->put.flags = QUARN_PUT_NAME;
        });
    };
    ASSERT_EQ(mkdir().state, 0);
    Result dir = api().run(QUARN_OP_QUERY, [&](quarn_op* op) {
        op->args->query.name = put_name(op, "rd/");
        op->args->query.flags = QUARN_QUERY_NAME;
    });
    ASSERT_EQ(dir.state, 0) << dir.err;
    uint8_t ver[QUARN_INST_VER_SIZE];
    memcpy(ver, dir.args.query.record + QREC_OFF_SN, sizeof ver);
    ASSERT_EQ(api().run(QUARN_OP_PUT, [&](quarn_op* op) {
                  op->args->put.name = put_name(op, "rd/x", 0, quarn_api_mk_epoch(op->api));
                  op->args->put.flags = QUARN_PUT_NAME;
              }).state,
              0);
    // The first run streams its object under a guard checked against the
    // directory's version; its name is taken, so the put is kept.
    quarn_op* kept = nullptr;
    const uint64_t size = 300000, seed = 41;
    PutOpts o;
    o.stream = true;
    o.extra_flags = QUARN_PUT_CHK_DIR;
    o.more = [&](quarn_op* op) { memcpy(op->args->put.dir_ver, ver, sizeof ver); };
    Result r = put("rd/x", size, seed, o, &kept);
    ASSERT_EQ(r.state, -1);
    ASSERT_EQ(r.err, QOX_ERR_EXISTS);
    ASSERT_NE(kept, nullptr);
    // The directory is deleted and made again (a new version), and its name
    // server (tags below 0x80000000: "rd/" is 0x0274f6d6) restarts: the
    // guard is gone.
    auto del = [&](const std::string& name, uint8_t flags) {
        return api().run(QUARN_OP_DELETE, [&](quarn_op* op) {
            op->args->del.name = put_name(op, name);
            op->args->del.flags = flags;
        });
    };
    ASSERT_EQ(del("rd/x", 0).state, 0);
    ASSERT_EQ(del("rd/", QUARN_DELETE_DIR).state, 0);
    ASSERT_EQ(mkdir().state, 0);
    ASSERT_EQ(ns1_.daemon()->stop(), 0);
    ns1_.start();
    // Restarted as the gateway restarts it: into the directory as it is now.
    r = api().resubmit(kept, [&](quarn_op* op) {
        quarn_put_args* p = &op->args->put;
        p->flags &= static_cast<uint8_t>(~(QUARN_PUT_CHK_DIR | QUARN_PUT_REPLACE));
        p->name = put_name(op, "rd/x", 0, quarn_api_mk_epoch(op->api));
        p->flags |= QUARN_PUT_RESTART;
        op->err = 0;
    });
    // Unguarded meanwhile, the object may have gone to its collector on a
    // slow run: the put then fails whole with 8, and names nothing.
    if (r.state != 0 && r.err == QOX_ERR_NOT_FOUND) {
        EXPECT_EQ(query("rd/x").err, QOX_ERR_NOT_FOUND);
        return;
    }
    ASSERT_EQ(r.state, 0) << r.err;
    expect_stored("rd/x", size, seed);
}

// Lease mode: into an existing directory the name is created at once;
// into a missing one the directory check fails (75) and so does the lease.
TEST_F(ApiData, LeaseMode) {
    ASSERT_EQ(api().run(QUARN_OP_PUT, [&](quarn_op* op) {
                  op->args->put.name = put_name(op, "ld/", 0, quarn_api_mk_epoch(op->api));
                  op->args->put.flags = QUARN_PUT_NAME;
              }).state,
              0);
    PutOpts o;
    o.lease = true;
    Result r = put("ld/a", 5000, 1, o);
    EXPECT_EQ(r.state, 0) << r.err;
    r = put("nodir/a", 5000, 1, o);
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_NO_DIR);
    EXPECT_EQ(query("nodir/a").err, QOX_ERR_NOT_FOUND);
}

// A write-only put streams into an existing object and sets its size to
// the end of the stream.
TEST_F(ApiData, WriteOnlyPut) {
    Result r = put("wo/o", 1 << 20, 1);
    ASSERT_EQ(r.state, 0) << r.err;
    const uint64_t n = 2 * 134496 + 11;
    Result w = write_only(r, n, 2);
    ASSERT_EQ(w.state, 0) << w.err;
    EXPECT_EQ(inode_size(w.args.put.inode), n);
    int64_t bad = 0;
    Result rd = read(loc_of(r), 0, n, 2, &bad);
    EXPECT_EQ(rd.state, 0) << rd.err;
    EXPECT_EQ(bad, -1);
}

// Buffers handed back while their caller still reads them (bit 1): the
// put writes them at once, but lends none of them again and does not end
// until each one's reading has ended. 160 buffers, more than the put has
// slots: a buffer being read that came back to the caller would be
// overwritten under the reader. The reader lags 100 buffers behind, and
// keeps the last ones past every commit before it lets them go.
TEST_F(ApiData, PutWaitsForBuffersBeingRead) {
    const uint64_t n = 160 * 134496 + 9, seed = 7;
    Result r = put("reading/o", n, 1);
    ASSERT_EQ(r.state, 0) << r.err;
    std::mutex mu;
    std::deque<quarn_op_buf*> reading;
    std::atomic<bool> last_in{false}, finished{false}, stop{false};
    std::atomic<int> relent{0}, damaged{0};
    auto read_end = [&](quarn_op_buf* b) {
        // Loop thread: the data is still what was handed back.
        if (check_pattern(b->data, b->io.off, b->io.size, seed) != -1) damaged++;
        quarn_put_buf_read_done(b);
    };
    std::thread reader([&] {
        while (!stop.load()) {
            quarn_op_buf* b = nullptr;
            {
                std::lock_guard<std::mutex> l(mu);
                const size_t keep = last_in.load() ? 0 : 100;
                if (reading.size() > keep) {
                    b = reading.front();
                    reading.pop_front();
                }
            }
            if (!b) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (last_in.load() && !finished.exchange(true)) {
                // Past the idle commit: everything is written and durable.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
            api().on_loop([&] { read_end(b); });
        }
    });
    Result w = write_only(r, n, seed, [&](quarn_op_buf* b, bool last) {
        std::lock_guard<std::mutex> l(mu);
        for (quarn_op_buf* x : reading)
            if (x == b) relent++;
        if (last) {
            last_in = true;
        } else {
            b->flags |= QUARN_BUF_READING;
            reading.push_back(b);
        }
    });
    size_t left = 0;
    {
        std::lock_guard<std::mutex> l(mu);
        left = reading.size();
    }
    const bool early = !finished.load() || left != 0;
    stop = true;
    reader.join();
    EXPECT_FALSE(early) << "the put ended while its caller still read buffers: " << left << " left, last "
                        << last_in.load();
    ASSERT_EQ(w.state, 0) << w.err;
    EXPECT_EQ(relent.load(), 0) << "buffers lent again while being read";
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(inode_size(w.args.put.inode), n);
    int64_t bad = 0;
    Result rd = read(loc_of(r), 0, n, seed, &bad);
    EXPECT_EQ(rd.state, 0) << rd.err;
    EXPECT_EQ(bad, -1);
}

// 200 MiB streamed in and out, checked byte by byte as it goes (never held
// in memory); commits go out every 8 kept buffers with 96 writes in flight.
TEST_F(ApiData, Put200MiBThenRead) {
    api().run_limit_s = 1200;
    const uint64_t size = 200ull << 20, seed = 200;
    Result r = put("big/o", size, seed);
    ASSERT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(inode_size(r.args.put.inode), size);
    int64_t bad = 0;
    uint64_t got = 0;
    Result rd = read(loc_of(r), 0, size, seed, &bad, &got);
    ASSERT_EQ(rd.state, 0) << rd.err;
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(got, size);
}

}  // namespace
