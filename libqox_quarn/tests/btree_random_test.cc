// Randomized B-tree test against std::map: inserts, deletes, value resizes
// and lookups with variable keys and the prefix flag, a structure check
// after every batch, and a full ordered scan now and then. It runs with
// every block always at hand, and with a block source that makes random
// gets wait, so that every operation runs again from its start, sometimes
// after another context changed the tree meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "btree_test_util.h"
#include "qox_quarn/stor_err.h"

namespace {

// 100000 operations; under the sanitizers 40000 keep the test within
// seconds (the full count runs in the plain build: scripts/build.sh release
// does not build tests, so configure one without QUARN_SANITIZE).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kOps = 40000;
#else
constexpr int kOps = 100000;
#endif
constexpr int kBatch = 1000;

struct Driver {
    TreeEnv& e;
    std::mt19937_64 rng;
    std::map<std::string, std::string> model;
    std::vector<std::string> pool;
    TestCtx other;
    bool interleave;
    uint64_t restarts = 0, interleaved = 0;

    Driver(TreeEnv& env, uint64_t seed, bool inter) : e(env), rng(seed), interleave(inter) {
        // Keys of 1 to 64 bytes; most share one of a few directory-like
        // beginnings, so nodes find common prefixes.
        std::uniform_int_distribution<int> ch(0, 3);
        for (int i = 0; i < 30000; i++) {
            std::string k;
            if (rng() % 10 == 0) {
                k.assign(1 + rng() % 3, char('A' + ch(rng)));
            } else {
                k = "dir/" + std::to_string(rng() % 12) + "/objects/";
                size_t extra = rng() % (64 - k.size() + 1);
                for (size_t j = 0; j < extra; j++) k += char('a' + ch(rng));
            }
            pool.push_back(k);
        }
    }

    std::string value(size_t n) {
        std::string v(n, '\0');
        for (auto& c : v) c = char(rng());
        return v;
    }

    // Run `body` until it completes; while it waits, another context may
    // run a whole operation of its own.
    int run(TestCtx& c, const std::function<int()>& body, int depth = 0) {
        for (;;) {
            c.status = 0;
            int st = body();
            if (c.status != QOX_STOR_WAITING) return st;
            restarts++;
            if (interleave && depth == 0 && rng() % 4 == 0) {
                interleaved++;
                one(other, depth + 1);
            }
            e.fs.wake_all();
        }
    }

    void fill(uint8_t* rec, const std::string& v) {
        ASSERT_EQ(qox_btree_vrec_len(rec), v.size());
        memcpy(qox_btree_vrec_val(rec), v.data(), v.size());
    }

    // One random operation on context c, checked against the model.
    void one(TestCtx& c, int depth = 0) {
        const std::string& k = pool[rng() % pool.size()];
        const uint8_t* kp = u8(k);
        int kl = int(k.size());
        unsigned what = rng() % 100;
        if (what < 45) {   // put: insert, or resize and overwrite
            std::string v = value(rng() % 201);
            int st = run(c, [&] {
                uint8_t* rec = qox_btree_lookup_vkey(&e.tree, &c, kp, kl);
                if (!rec && c.status == QOX_STOR_FAILED && c.error == QOX_ERR_NOT_FOUND) {
                    c.status = 0;
                    rec = qox_btree_insert_vkey(&e.tree, &c, kp, kl, int(v.size()));
                } else if (rec) {
                    rec = qox_btree_modify_vkey(&e.tree, &c, kp, kl, int(v.size()) - qox_btree_vrec_len(rec));
                }
                if (rec) fill(rec, v);
                return c.status;
            }, depth);
            ASSERT_EQ(st, 0) << c.error;
            model[k] = v;
        } else if (what < 70) {   // delete
            int st = run(c, [&] { return qox_btree_delete_vkey(&e.tree, &c, kp, kl); }, depth);
            if (model.erase(k)) {
                ASSERT_EQ(st, 0) << c.error;
            } else {
                ASSERT_EQ(st, -1);
                ASSERT_EQ(c.error, QOX_ERR_NOT_FOUND);
            }
        } else if (what < 85) {   // resize in place, keeping the common part
            auto it = model.find(k);
            size_t nl = rng() % 257;
            int st = run(c, [&] {
                uint8_t* rec = qox_btree_lookup_vkey(&e.tree, &c, kp, kl);
                if (!rec) return c.status;
                rec = qox_btree_modify_vkey(&e.tree, &c, kp, kl, int(nl) - qox_btree_vrec_len(rec));
                if (rec && it != model.end() && nl > it->second.size())
                    memset(qox_btree_vrec_val(rec) + it->second.size(), 0x5a, nl - it->second.size());
                return c.status;
            }, depth);
            if (it == model.end()) {
                ASSERT_EQ(st, -1);
                ASSERT_EQ(c.error, QOX_ERR_NOT_FOUND);
            } else {
                ASSERT_EQ(st, 0) << c.error;
                std::string& v = it->second;
                v.resize(nl, '\x5a');
            }
        } else {   // lookup
            std::string got;
            int st = run(c, [&] {
                uint8_t* rec = qox_btree_lookup_vkey(&e.tree, &c, kp, kl);
                if (rec) got.assign(reinterpret_cast<char*>(qox_btree_vrec_val(rec)), qox_btree_vrec_len(rec));
                return c.status;
            }, depth);
            auto it = model.find(k);
            if (it == model.end()) {
                ASSERT_EQ(st, -1);
                ASSERT_EQ(c.error, QOX_ERR_NOT_FOUND);
            } else {
                ASSERT_EQ(st, 0) << c.error;
                ASSERT_EQ(got, it->second) << k;
            }
        }
        c.reset();
    }

    void verify_scan() {
        auto all = e.scan();
        ASSERT_EQ(all.size(), model.size());
        auto it = model.begin();
        for (size_t i = 0; i < all.size(); i++, ++it) {
            ASSERT_EQ(all[i].first, it->first) << i;
            ASSERT_EQ(all[i].second, it->second) << it->first;
        }
    }

    void go(int ops) {
        for (int n = 0; n < ops; n++) {
            one(e.ctx);
            if (::testing::Test::HasFatalFailure()) return;
            if ((n + 1) % kBatch == 0) {
                ASSERT_EQ(e.check(), int64_t(model.size())) << "after " << n + 1;
                int batch = (n + 1) / kBatch;
                if (batch % 5 == 0) e.fs.flush(true);   // nodes are read back and checked again
                if (batch % 10 == 0) verify_scan();
                if (batch % 20 == 0) e.reopen();
            }
        }
        verify_scan();
        printf("%zu records, root level %u, %u nodes, %llu restarts, %llu interleaved, %llu reads\n", model.size(),
               qox_get_le16(e.tree.root->data + BT_NODE_LEVEL_OFF), unsigned(e.alloc.allocated),
               (unsigned long long)restarts, (unsigned long long)interleaved, (unsigned long long)e.fs.reads);
    }
};

qox_btree_descr random_descr() {
    // 4 KiB nodes, 8-byte key unit, keys up to 64 bytes, records up to 320
    // bytes (values up to 256), common prefixes, node CRC.
    return make_descr(12, 8, 8, 8, 40, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
}

TEST(BtreeRandom, AlwaysCached) {
    TreeEnv e(random_descr());
    Driver d(e, 1, false);
    d.go(kOps);
    EXPECT_GT(e.tree.root ? int(qox_get_le16(e.tree.root->data + BT_NODE_LEVEL_OFF)) : 0, 1);
}

TEST(BtreeRandom, RestartFuzz) {
    TreeEnv e(random_descr());
    e.fs.wait_permille = 150;
    Driver d(e, 2, true);
    d.go(kOps);
    EXPECT_GT(d.restarts, uint64_t(kOps / 10));
    EXPECT_GT(d.interleaved, uint64_t(kOps / 100));
}

TEST(BtreeRandom, FixedKeysAgainstMap) {
    TreeEnv e(make_descr(12, 8, 24, 0, 0, BT_FLAG_CRC));
    e.fs.wait_permille = 100;
    std::mt19937_64 rng(3);
    std::map<std::string, std::string> model;
    for (int n = 0; n < kOps / 4; n++) {
        uint64_t v = rng() % 5000;
        std::string k(8, '\0');
        for (int i = 0; i < 8; i++) k[7 - i] = char(v >> (8 * i));
        std::string val(24, char(rng()));
        if (rng() % 3) {
            int st = e.run(e.ctx, [&] {
                uint8_t* rec = qox_btree_modify(&e.tree, &e.ctx, u8(k));
                if (!rec && e.ctx.status == QOX_STOR_FAILED && e.ctx.error == QOX_ERR_NOT_FOUND) {
                    e.ctx.status = 0;
                    rec = qox_btree_insert(&e.tree, &e.ctx, u8(k));
                }
                if (rec) memcpy(rec, val.data(), 24);
                return e.ctx.status;
            });
            ASSERT_EQ(st, 0);
            model[k] = val;
        } else {
            int st = e.run(e.ctx, [&] { return qox_btree_delete(&e.tree, &e.ctx, u8(k)); });
            ASSERT_EQ(st, model.erase(k) ? 0 : -1);
        }
        e.ctx.reset();
        if ((n + 1) % kBatch == 0) {
            ASSERT_EQ(e.check(), int64_t(model.size()));
            e.fs.flush(true);
        }
    }
    auto all = e.scan();
    ASSERT_EQ(all.size(), model.size());
    auto it = model.begin();
    for (auto& [k, v] : all) {
        EXPECT_EQ(k, it->first);
        EXPECT_EQ(v, it->second);
        ++it;
    }
}

}  // namespace
