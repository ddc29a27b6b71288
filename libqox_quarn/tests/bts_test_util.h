// Helpers for the storage tests: a storage opened on a test loop, its
// start-up commit and close, and a full read-back of the workload's state
// (bts_workload.h) with the allocators' view of every block.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "blk_fake.h"
#include "bts_workload.h"
#include "journal_test_util.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/region_format.h"

namespace bt {

// A storage on a test loop. Calls run on the loop and wait for it.
struct Stor {
    explicit Stor(jt::Loop& l) : loop(l) {}
    // Closing runs calls on the loop, so the loop has to be declared before the storage and
    // outlive it.
    ~Stor() { close(); }
    Stor(const Stor&) = delete;
    Stor& operator=(const Stor&) = delete;

    jt::Loop& loop;
    qox_stor_bts s{};
    TestCtx ctx;
    bool is_open = false;

    // The workload's storage ("os" in `dir`): 0, or the error code.
    int open_workload(const std::string& dir, bool create) {
        qox_btree_descr d[2];
        bw::descrs(d);
        const qox_stor_data_descr dd = bw::data_descr();
        return open_dir(dir, "os", d, 2, &dd, create);
    }
    int open_dir(const std::string& dir, const char* name, const qox_btree_descr* d, uint32_t n,
                 const qox_stor_data_descr* dd, bool create) {
        // The starting value -2 is neither success nor the expected failure code, so an open that
        // never ran on the loop also trips the check below.
        int r = -2;
        ctx.reset();
        loop.run([&] { r = qox_stor_bts_open_dir(&s, dir.c_str(), name, d, n, dd, &ctx, loop.proc(), create); });
        if (r == 0) {
            // Set on success only, which makes close() do nothing after a failed open or a second
            // close.
            is_open = true;
            return 0;
        }
        EXPECT_EQ(r, -1);
        return ctx.error;
    }
    // Commit `c` and wait: 0 or the error code.
    int commit(TestCtx& c) {
        int r = -2;
        loop.run([&] { r = qox_stor_bts_commit(&s, &c); });
        // A return of 1 means the commit is still under way. The context's final status then
        // replaces it, so immediate and delayed commits share the check at the end.
        if (r == 1) {
            bool ok = loop.wait([&] { return c.status != QOX_STOR_WAITING; });
            EXPECT_TRUE(ok) << "commit never completed";
            r = c.status;
        }
        return r == 0 ? 0 : c.error;
    }
    // Uses the context that was handed to the open, so it belongs after a successful open and
    // before close(), which resets that context.
    int startup_commit() { return commit(ctx); }
    void settle() { EXPECT_TRUE(loop.wait([&] { return !qox_stor_bts_busy(&s); })); }
    void close() {
        if (!is_open) return;
        // Work still under way must end first; only then is the open's context reset and the
        // storage closed.
        settle();
        ctx.reset();
        loop.run([&] { qox_stor_bts_close(&s); });
        is_open = false;
    }
};

// Every record of a tree, in order, read with a synchronous context (loop
// thread). Keys and values as strings; false when the walk failed.
inline bool scan_tree(qox_btree* t, std::vector<std::pair<std::string, std::string>>* out) {
    struct Acc {
        std::vector<std::pair<std::string, std::string>>* out;
        const qox_btree* t;
    } acc{out, t};
    qox_btree_iter_cbs cbs{};
    cbs.arg = &acc;
    cbs.record = [](const uint8_t* p, int pl, const uint8_t* k, int kl, uint8_t* rec, void* arg) {
        auto* a = static_cast<Acc*>(arg);
        // A node may store a key as a shared prefix and a rest: "n00" and "17" give "n0017".
        // Without a prefix, p is null and the string starts empty, with k standing in only as a
        // valid pointer.
        std::string key(reinterpret_cast<const char*>(p ? p : k), p ? pl : 0);
        key.append(reinterpret_cast<const char*>(k), kl);
        std::string val;
        // Variable-length records carry their own length; in other trees the descriptor fixes it,
        // such as 80 bytes for the workload's object records.
        if (a->t->descr.flags & BT_FLAG_VKEY)
            val.assign(reinterpret_cast<char*>(qox_btree_vrec_val(rec)), qox_btree_vrec_len(rec));
        else
            val.assign(reinterpret_cast<char*>(rec), a->t->descr.val_size);
        a->out->emplace_back(key, val);
    };
    const bool vkey = t->descr.flags & BT_FLAG_VKEY;
    std::string last;
    bool have = false;
    for (;;) {
        TestCtx c;
        c.wakeup = nullptr;
        size_t before = out->size();
        // A null key starts at the first record. Later rounds continue behind the last key
        // collected, each with a fresh context.
        const uint8_t* k = have ? reinterpret_cast<const uint8_t*>(last.data()) : nullptr;
        int st = vkey ? qox_btree_next_vkey(t, &c, k, int(last.size()), 1, &cbs, 0) : qox_btree_next(t, &c, k, 1, &cbs, 0);
        // The walk ends through an error return, and only "not found" is the regular end. Anything
        // else means the list is incomplete.
        if (st != 0) return c.error == QOX_ERR_NOT_FOUND;
        // A round that succeeds without delivering a record would leave the key unchanged and
        // repeat forever.
        if (out->size() == before) return false;
        last = out->back().first;
        have = true;
    }
}

// Whether data block `id` is marked allocated in its region (loop thread).
inline bool allocated_in_region(qox_stor_bts* s, uint64_t id) {
    qox_stor_data_allocator* d = qox_stor_bts_data(s);
    qox_stor_data_pool* p = &d->pools[qox_stor_blk_container(id)];
    qox_stor_blk_allocator* a = &p->alloc;
    // Must come first: the unsigned arithmetic below makes sense only for an id within this
    // allocator's range.
    if (!qox_stor_blk_allocator_owns(a, id)) return false;
    // Regions follow each other from base, each led by its descriptor. With base 100, regions of
    // 1000 units, a 10-unit descriptor and 4-unit blocks, id 2350 lies in region 2, which starts
    // at 2100, and is its block (250 - 10) / 4 = 60.
    const uint64_t r = (id - a->base) / a->region_size;
    const uint64_t rid = a->base + r * a->region_size;
    const uint64_t k = (id - rid - a->descr_units) / a->blk_units;
    TestCtx c;
    c.wakeup = nullptr;
    qox_stor_blk* rb = s->cache.ops.get(&s->cache.ops, &c, rid, a->descr_size, 0);
    if (!rb) return false;
    // Block 70 is bit 6 of the second word. The word is copied out before the descriptor block is
    // released.
    const uint64_t word = qox_get_le64(rb->data + REGION_BITMAP_OFF + 8 * (k / 64));
    s->cache.ops.release(&s->cache.ops, rb);
    // A set bit marks a free block, hence the negation.
    return !(word & (uint64_t(1) << (k % 64)));
}

// Read the whole workload state back: "" or what is wrong with the
// storage's structure (content is judged by bw::verify).
inline std::string read_snapshot(jt::Loop& loop, qox_stor_bts* s, bw::Snapshot* snap) {
    std::string err;
    struct Pending {
        uint64_t id;
        uint32_t key, idx, pool;
        uint64_t ver;
        std::vector<uint8_t> buf;
        qox_stor_data_io io;
        int code = -1;
    };
    std::vector<Pending> reads;
    std::atomic<int> outstanding{0};
    loop.run([&] {
        snap->st.clear();
        snap->intact.clear();
        snap->epoch = qox_stor_bts_epoch(s);
        std::vector<std::pair<std::string, std::string>> objs, names;
        if (!scan_tree(qox_stor_bts_index(s, 0), &objs) || !scan_tree(qox_stor_bts_index(s, 1), &names)) {
            err = "reading an index failed";
            return;
        }
        for (uint32_t i = 0; i < 2; i++) {
            TestCtx c;
            c.wakeup = nullptr;
            // The check yields the number of records it found, which must equal what the walk
            // collected.
            int64_t n = qox_btree_check(qox_stor_bts_index(s, i), &c);
            if (n != int64_t(i ? names.size() : objs.size())) err = "index " + std::to_string(i) + " fails its check";
        }
        if (!err.empty()) return;
        // The map folds equal names together, so a duplicate name shows up as a count mismatch.
        std::map<std::string, std::string> by_name(names.begin(), names.end());
        if (by_name.size() != objs.size()) err = std::to_string(objs.size()) + " objects, " + std::to_string(names.size()) + " names";
        std::map<uint32_t, uint64_t> per_pool;
        qox_stor_data_allocator* d = qox_stor_bts_data(s);
        for (auto& [k, v] : objs) {
            uint32_t key = 0;
            // Keys are stored as eight big-endian bytes. The leading zeros shift out of the 32-bit
            // value, and the cast keeps bytes above 127 from being sign-extended.
            for (char ch : k) key = (key << 8) | static_cast<uint8_t>(ch);
            bw::Obj o;
            if (!bw::decode_obj(reinterpret_cast<const uint8_t*>(v.data()), &o)) {
                err = "bad object record";
                return;
            }
            auto it = by_name.find(bw::name_key(key));
            std::vector<uint8_t> nv = bw::name_value(key, o.ver, o.name_len);
            if (it == by_name.end() || it->second != std::string(nv.begin(), nv.end())) {
                err = "key " + std::to_string(key) + ": name record does not match its object record";
                return;
            }
            for (uint32_t i = 0; i < o.blks.size(); i++) {
                const bw::Blk& b = o.blks[i];
                const uint32_t pool = b.pool();
                // The pool bound is tested before allocated_in_region, which uses the pool number
                // as an array index.
                if (!qox_stor_blk_is_data(b.id) || pool >= bw::kPools || !allocated_in_region(s, b.id)) {
                    err = "key " + std::to_string(key) + ": block #" + std::to_string(b.id) + " is not allocated";
                    return;
                }
                per_pool[pool]++;
                std::vector<uint8_t> img = bw::block_image(key, b.ver, i, pool);
                TestCtx c;
                c.wakeup = nullptr;
                qox_stor_blk* h = qox_stor_data_lookup(d, &c, b.id, bw::kept(pool));
                // A failed lookup or a wrong image is recorded, not reported, because some blocks
                // of an unacknowledged change may hold anything.
                snap->intact[b.id] = h && memcmp(h->data, img.data(), bw::kept(pool)) == 0;
                c.reset();
                // Reads are only collected here. Starting one now would be wrong, since a growing
                // vector moves the elements that running reads point into.
                if (pool > 0) reads.push_back(Pending{b.id, key, i, pool, b.ver, {}, {}, -1});
            }
            snap->st[key] = o;
        }
        // Catches both leaked blocks (allocated, but in no object) and blocks referenced without
        // being counted as allocated.
        for (uint32_t p = 0; p < bw::kPools; p++)
            if (d->pools[p].alloc.allocated != per_pool[p])
                err = "pool " + std::to_string(p) + ": " + std::to_string(d->pools[p].alloc.allocated) +
                      " blocks allocated, " + std::to_string(per_pool[p]) + " referenced";
        for (Pending& r : reads) {
            // The cached head was compared above, leaving 8192 - 64 = 8128 bytes for pool 1 and
            // 16320 for pool 2.
            r.buf.resize(bw::pool_blk(r.pool) - bw::kHead);
            // Raised before the read starts, so its completion cannot lower a count that does not
            // include it yet.
            outstanding++;
            int rc = qox_stor_data_read(
                d, &r.io, r.id, bw::kHead, r.buf.data(), uint32_t(r.buf.size()),
                [](qox_stor_data_io* io, int code) {
                    auto* pr = static_cast<std::pair<int*, std::atomic<int>*>*>(io->priv);
                    *pr->first = code;
                    (*pr->second)--;
                    delete pr;
                },
                new std::pair<int*, std::atomic<int>*>(&r.code, &outstanding));
            // A read refused at once is uncounted here, and its code makes the block count as not
            // intact.
            if (rc != 0) {
                r.code = rc;
                outstanding--;
            }
        }
    });
    if (!loop.wait([&] { return outstanding.load() == 0; })) return "reads never completed";
    for (Pending& r : reads) {
        std::vector<uint8_t> img = bw::block_image(r.key, r.ver, r.idx, r.pool);
        bool ok = r.code == 0 && memcmp(r.buf.data(), img.data() + bw::kHead, r.buf.size()) == 0;
        // A block is intact only if both its cached head and its direct part match.
        snap->intact[r.id] = snap->intact[r.id] && ok;
    }
    return err;
}

// Capture of the log while a scope lives (for the reasons of failures).
struct LogCapture {
    std::string path;
    explicit LogCapture(const std::string& dir) : path(dir + "/capture.log") { qox_set_logfile(path.c_str()); }
    ~LogCapture() { qox_set_logfile(nullptr); }
    std::string text() {
        // Flushed first so that lines still buffered reach the file before it is read.
        qox_log_flush();
        auto v = jt::read_file(path);
        return std::string(v.begin(), v.end());
    }
};

}  // namespace bt
