// A B-tree over a block allocator over the fake block source, with helpers
// that run an operation again after every wait, as a wakeup callback would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blk_fake.h"
#include "qox_quarn/blk_alloc.h"
#include "qox_quarn/btree.h"

// Sets the caller's six fields and lets init derive the capacities. A refused descriptor is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value; the
// descriptor is returned even then.
inline qox_btree_descr make_descr(uint8_t log2, uint16_t ks, uint16_t vs, uint16_t kunits, uint16_t runits,
                                  uint16_t flags) {
    qox_btree_descr d{};
    d.log2_blk = log2;
    d.key_size = ks;
    d.val_size = vs;
    d.max_key_units = kunits;
    d.max_rec_units = runits;
    d.flags = flags;
    EXPECT_EQ(qox_btree_init_descr(&d), 0);
    return d;
}

// Joins the node's prefix and the stored part, so "ab" and "cd" give "abcd". For an uncompressed
// record the prefix is null: plen is then ignored and skey stands in with length 0, so the string
// is not built from a null pointer.
inline std::string full_key(const uint8_t* prefix, int plen, const uint8_t* skey, int slen) {
    std::string k(reinterpret_cast<const char*>(prefix ? prefix : skey), prefix ? plen : 0);
    k.append(reinterpret_cast<const char*>(skey), slen);
    return k;
}

// The pointer lives only as long as the string, so keys used over several calls need a named
// variable.
inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The tree's callback keeps a pointer to this object, so it must not be copied or moved once
// constructed. The store is declared first and so is destroyed last, after everything built on it.
struct TreeEnv {
    FakeStore fs;
    qox_stor_blk_allocator alloc{};
    qox_btree tree{};
    qox_btree_descr descr{};
    TestCtx ctx;
    int root_changes = 0;

    explicit TreeEnv(const qox_btree_descr& d, uint32_t blocks_per_region = 0) : descr(d) {
        // The allocator works in units of 4096 bytes, so log2_blk must be at least 12; below that,
        // bs / 4096 would be 0.
        uint32_t bs = 1u << d.log2_blk;
        qox_stor_blk_allocator_init_ex(&alloc, bs / 4096, 4096, bs, blocks_per_region, &fs.ops);
        EXPECT_EQ(qox_stor_blk_allocator_init_regions(&alloc, bs), 0);
        // A final argument of 1 with no block id creates an empty tree; reopen passes 0 and a root
        // id to open an existing one. The callback is set afterwards, so root_changes counts from
        // the finished empty tree.
        EXPECT_EQ(qox_btree_init(&tree, &ctx, &alloc.ops, QOX_STOR_BLK_NONE, &descr, 1), 0);
        set_root_cb();
        ctx.reset();
    }
    // Teardown runs opposite to construction: the context is reset first, then the tree is closed,
    // then the allocator.
    ~TreeEnv() {
        ctx.reset();
        qox_btree_fini(&tree);
        qox_stor_blk_allocator_fini(&alloc);
    }
    void set_root_cb() {
        tree.user = this;
        tree.root_cb = [](qox_btree* t) { static_cast<TreeEnv*>(t->user)->root_changes++; };
    }
    // Close and open the tree again from its root id (after a flush, so it
    // reads every node back).
    void reopen(bool evict = true) {
        uint64_t root = qox_btree_root_id(&tree);
        ctx.reset();
        fs.flush(false);
        qox_btree_fini(&tree);
        fs.flush(evict);
        ASSERT_EQ(qox_btree_init(&tree, &ctx, &alloc.ops, root, &descr, 0), 0);
        set_root_cb();
        ctx.reset();
    }

    // Run `op` until it does not wait; returns the final status.
    int run(qox_stor_clnt_ctx& c, const std::function<int()>& op) {
        for (;;) {
            c.status = 0;
            int st = op();
            if (c.status != QOX_STOR_WAITING) return st;
            fs.wake_all();
        }
    }

    // Returns the number of records, or a negative value on failure. It uses its own context
    // without a wakeup callback, so it needs no retry loop and leaves ctx alone.
    int64_t check() {
        TestCtx sync;
        sync.wakeup = nullptr;
        int64_t n = qox_btree_check(&tree, &sync);
        EXPECT_GE(n, 0) << "structure check failed";
        return n;
    }

    // Every record in order through the iteration interface.
    std::vector<std::pair<std::string, std::string>> scan(int count = 0) {
        struct Acc {
            std::vector<std::pair<std::string, std::string>> out;
            const qox_btree* t;
        } acc{{}, &tree};
        qox_btree_iter_cbs cbs{};
        cbs.arg = &acc;
        cbs.record = [](const uint8_t* p, int pl, const uint8_t* k, int kl, uint8_t* rec, void* arg) {
            auto* a = static_cast<Acc*>(arg);
            std::string val;
            if (a->t->descr.flags & BT_FLAG_VKEY)
                val.assign(reinterpret_cast<char*>(qox_btree_vrec_val(rec)), qox_btree_vrec_len(rec));
            else
                val.assign(reinterpret_cast<char*>(rec), a->t->descr.val_size);
            a->out.emplace_back(full_key(p, pl, k, kl), val);
        };
        std::string last;
        bool have = false;
        bool vkey = tree.descr.flags & BT_FLAG_VKEY;
        // Each round continues strictly after the last key received, and the first passes null to
        // start at the beginning. The loop ends with the not-found error that follows the final
        // record.
        for (;;) {
            size_t before = acc.out.size();
            int st = run(ctx, [&] {
                return vkey ? qox_btree_next_vkey(&tree, &ctx, have ? u8(last) : nullptr, int(last.size()), 1, &cbs, count)
                            : qox_btree_next(&tree, &ctx, have ? u8(last) : nullptr, 1, &cbs, count);
            });
            // The error is copied before the reset, which comes first so that the next round
            // starts with a clean context.
            int err = ctx.error;
            ctx.reset();
            if (st != 0) {
                EXPECT_EQ(err, QOX_ERR_NOT_FOUND);
                break;
            }
            // Success without a new record would repeat the same call forever, so it is reported
            // as a failure and the scan stops.
            if (acc.out.size() == before) {
                ADD_FAILURE() << "iteration made no progress";
                break;
            }
            last = acc.out.back().first;
            have = true;
        }
        return acc.out;
    }
};
