// A block source for tests that stands in for the block cache: blocks live
// in memory, a "disk" map holds what was flushed. It follows the cache's
// rules for callers: create of a referenced block fails with 40 and keeps
// the data of an unreferenced one; dirty raises the version and stamps the
// open sequence number. With `wait_permille` set, gets of blocks the caller
// does not hold make an asynchronous context wait at random (as a read
// would), so every operation above it must survive a restart.
#pragma once

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "qox/mem.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/stor_err.h"

struct FakeStore {
    qox_stor_blk_ops ops{};
    std::map<uint64_t, std::vector<uint8_t>> disk;
    std::map<uint64_t, qox_stor_blk*> cache;
    uint64_t open_sn = 1;
    bool missing_reads_fail = false;    // a block never written reads as error 6 (else as zeros)
    uint32_t wait_permille = 0;
    std::mt19937_64 rng{42};
    qox_list waiters;
    uint64_t reads = 0, waits = 0;

    FakeStore() {
        qox_list_init(&waiters);
        ops.get = [](qox_stor_blk_ops* o, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size, int create) {
            return self(o)->get(ctx, id, size, create);
        };
        ops.dirty = [](qox_stor_blk_ops* o, qox_stor_blk* b) { self(o)->dirty(b); };
        ops.release = [](qox_stor_blk_ops*, qox_stor_blk* b) {
            if (b->ref <= 0) abort();
            b->ref--;
        };
    }
    ~FakeStore() {
        for (auto& [id, b] : cache) drop(b);
    }
    FakeStore(const FakeStore&) = delete;
    FakeStore& operator=(const FakeStore&) = delete;

    static FakeStore* self(qox_stor_blk_ops* o) { return reinterpret_cast<FakeStore*>(o); }

    static void drop(qox_stor_blk* b) {
        qox_free(b->data);
        delete b;
    }

    qox_stor_blk* make(uint64_t id, uint32_t size) {
        auto* b = new qox_stor_blk();
        b->id = id;
        b->size = size;
        b->data = static_cast<uint8_t*>(qox_zalloc(size));
        qox_list_init(&b->waiters);
        cache[id] = b;
        return b;
    }

    void dirty(qox_stor_blk* b) {
        b->version++;
        b->sn = open_sn;
        b->state = QOX_BLK_DIRTY;
    }

    qox_stor_blk* get(qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size, int create) {
        auto it = cache.find(id);
        if (create) {
            qox_stor_blk* b;
            if (it != cache.end()) {
                b = it->second;
                if (b->ref > 0) {
                    qox_stor_clnt_set_err(ctx, QOX_ERR_TRY_LATER);
                    return nullptr;
                }
                memset(b->priv, 0, sizeof b->priv);
            } else {
                b = make(id, size);
            }
            b->ref++;
            dirty(b);
            qox_stor_clnt_set_running(ctx);
            return b;
        }
        if (ctx->wakeup && wait_permille && rng() % 1000 < wait_permille) {
            waits++;
            qox_stor_clnt_queue(ctx, &waiters);
            return nullptr;
        }
        qox_stor_blk* b;
        if (it != cache.end()) {
            b = it->second;
        } else {
            auto d = disk.find(id);
            if (d == disk.end() && missing_reads_fail) {
                qox_stor_clnt_set_err(ctx, QOX_ERR_IO);
                return nullptr;
            }
            reads++;
            b = make(id, size);
            if (d != disk.end()) memcpy(b->data, d->second.data(), std::min<size_t>(size, d->second.size()));
            b->state = QOX_BLK_CLEAN;
        }
        b->ref++;
        qox_stor_clnt_set_running(ctx);
        return b;
    }

    // Wake every context a get made wait.
    void wake_all(int err = 0) { qox_stor_clnt_wakeup(&waiters, err); }

    // Write every changed block to the disk map (as a checkpoint would,
    // calling the on-save hooks) and drop the unreferenced ones, so the next
    // get reads them again.
    void flush(bool evict) {
        for (auto it = cache.begin(); it != cache.end();) {
            qox_stor_blk* b = it->second;
            if (b->state == QOX_BLK_DIRTY) {
                if (b->on_save) b->on_save(b);
                disk[b->id].assign(b->data, b->data + b->size);
                b->state = QOX_BLK_CLEAN;
            }
            if (evict && b->ref == 0) {
                drop(b);
                it = cache.erase(it);
            } else {
                ++it;
            }
        }
    }

    qox_stor_blk* peek(uint64_t id) {
        auto it = cache.find(id);
        return it == cache.end() ? nullptr : it->second;
    }
};

// A context that counts its wake-ups.
struct TestCtx : qox_stor_clnt_ctx {
    int woken = 0;
    TestCtx() {
        qox_stor_clnt_init(this);
        wakeup = [](qox_stor_clnt_ctx* c) { static_cast<TestCtx*>(c)->woken++; };
    }
    ~TestCtx() { qox_stor_clnt_release_blks(this); }
    void reset() {
        qox_stor_clnt_release_blks(this);
        qox_stor_clnt_data_ignore_dirty(this);
        status = 0;
        error = 0;
    }
};
