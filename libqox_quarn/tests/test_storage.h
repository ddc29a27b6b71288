// A small storage for the block-cache tests, standing in for the B-tree
// storage file: one index file whose block 0 keeps the checkpoint number and
// the B-tree's root id, get-file, checkpoint-notify, an fsync of the index
// file, replay of the log into the file at open, a block allocator and one
// B-tree. Everything but construction runs on the loop thread. (Shared with
// the B-tree benchmark: no test framework in here.)
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blk_fake.h"
#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox_quarn/blk_alloc.h"
#include "qox_quarn/blk_cache.h"
#include "qox_quarn/btree.h"
#include "qox_quarn/stor_log.h"

struct TestStorage;

// `cb` must stay the first member: `TestStorage::of` casts the pointer the library hands back to
// the enclosing struct to find `owner`. TsFile follows the same rule with `file`.
struct TsCallbacks {
    qox_stor_callbacks cb;
    TestStorage* owner;
};
struct TsFile {
    qox_stor_file file;
    TestStorage* owner;
};

struct TestStorage {
    static constexpr uint32_t kBlk = 4096;
    static constexpr uint32_t kSuperChkpt = 0;
    static constexpr uint32_t kSuperRoot = 8;

    TsCallbacks cb{};
    TsFile f{};
    qox_list fsync_waiters;
    // There is one request object, so one fsync at a time; `fsync_busy` guards it from submit to
    // completion.
    qox_sync_ioreq fsync_req{};
    bool fsync_busy = false;
    qox_stor_blk_cache cache{};
    qox_stor_log log{};
    bool log_open = false;
    // Block 0, held from `open` to `close`, so the callbacks can write to it without a lookup that
    // might have to wait.
    qox_stor_blk* super = nullptr;
    qox_stor_blk_allocator alloc{};
    bool alloc_open = false;
    qox_btree tree{};
    bool tree_open = false;
    qox_btree_descr descr{};
    std::string dir;
    std::function<void(const char*)> hook;   // "notify", "fsync", "fsync-done"
    uint64_t fsyncs = 0;

    std::string index_path() const { return dir + "/index"; }
    std::string log_base() const { return dir + "/log"; }
    qox_stor_file* file() { return &f.file; }

    static TestStorage* of(qox_stor_callbacks* c) { return reinterpret_cast<TsCallbacks*>(c)->owner; }
    static TestStorage* of(qox_stor_file* fl) { return reinterpret_cast<TsFile*>(fl)->owner; }

    static qox_stor_file* get_file(qox_stor_callbacks* c, uint64_t id) {
        return qox_stor_blk_is_data(id) ? nullptr : of(c)->file();
    }
    static void chkpt_notify(qox_stor_callbacks* c, uint64_t n) {
        TestStorage* s = of(c);
        // Checkpoint numbers go up by exactly one: with 6 in block 0, only 7 is accepted. The
        // block is marked dirty before its bytes change, as in root_changed.
        qox_assert(s->super && n == qox_get_le64(s->super->data + kSuperChkpt) + 1);
        s->cache.ops.dirty(&s->cache.ops, s->super);
        qox_put_le64(s->super->data + kSuperChkpt, n);
        if (s->hook) s->hook("notify");
    }
    static void fsync_done(qox_sync_ioreq* r) {
        auto* s = static_cast<TestStorage*>(r->priv);
        // Cleared before the waiters wake, because a woken context may start the next fsync at
        // once and `fsync` asserts that none is running.
        s->fsync_busy = false;
        if (s->hook) s->hook("fsync-done");
        qox_stor_clnt_wakeup(&s->fsync_waiters, r->result < 0 ? int(QOX_ERR_IO) : 0);
    }
    static int fsync(qox_stor_file* fl, qox_stor_clnt_ctx* ctx) {
        TestStorage* s = of(fl);
        if (s->hook) s->hook("fsync");
        qox_assert(!s->fsync_busy);
        s->fsync_busy = true;
        s->fsyncs++;
        qox_sync_ioreq_init_fsync(&s->fsync_req, fl->fd, 0);
        s->fsync_req.done = fsync_done;
        s->fsync_req.priv = s;
        if (qox_sync_ioreq_submit(&fl->sio, &s->fsync_req) != 0) qox_bug("fsync submit");
        return qox_stor_clnt_queue(ctx, &s->fsync_waiters);
    }
    // Keeps the root id in block 0 current, since `open` without `create` finds the tree only
    // through it.
    static void root_changed(qox_btree* t) {
        auto* s = static_cast<TestStorage*>(t->user);
        s->cache.ops.dirty(&s->cache.ops, s->super);
        qox_put_le64(s->super->data + kSuperRoot, qox_btree_root_id(t));
    }

    // Open (or create) the storage in `d`. 0, or the step that failed.
    int open(qox_process* p, const std::string& d, const qox_btree_descr& bd, bool create, bool with_tree = true) {
        dir = d;
        descr = bd;
        qox_list_init(&fsync_waiters);
        cb.cb.get_file = get_file;
        cb.cb.chkpt_notify = chkpt_notify;
        cb.owner = this;
        f.owner = this;
        f.file.fsync = fsync;
        f.file.cb = &cb.cb;
        f.file.name = "index";
        qox_stor_clnt_init(&f.file.ctx);
        f.file.fd = qox_fs_open(index_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (create ? O_TRUNC : 0), 0600);
        if (f.file.fd < 0) return 1;
        if (qox_sync_io_ctx_init(&f.file.sio, p) != 0) return 2;
        qox_stor_blk_cache_init(&cache, &cb.cb);
        // Bring the file up to date before block 0 is read, as the log may hold newer contents for
        // it. The fsync makes the replayed blocks durable before the log is opened for new records
        // below.
        if (!create) {
            int r = qox_stor_log_replay(
                p, log_base().c_str(),
                [](void* arg, const uint8_t* rec, uint32_t len) {
                    return qox_stor_blk_cache_replay(&static_cast<TestStorage*>(arg)->cache, rec, len) ? -1 : 0;
                },
                this);
            if (r != 0) return 3;
            if (qox_fs_fsync(f.file.fd) != 0) return 4;
        }
        TestCtx sync;
        // With no wakeup function the context is synchronous, so a null block below is a failure,
        // not a wait.
        sync.wakeup = nullptr;
        super = cache.ops.get(&cache.ops, &sync, 0, kBlk, create);
        if (!super) return 5;
        if (create) memset(super->data, 0, kBlk);
        uint64_t chk = qox_get_le64(super->data + kSuperChkpt);
        // A new block 0 is zeroed, so the checkpoint number starts at 0, but the root must be
        // QOX_STOR_BLK_NONE: a zero read from the block would be the id of block 0 itself.
        uint64_t root = create ? QOX_STOR_BLK_NONE : qox_get_le64(super->data + kSuperRoot);
        if (qox_stor_log_open(&log, p, log_base().c_str()) != 0) return 6;
        log_open = true;
        if (qox_stor_blk_cache_start(&cache, &log, chk) != 0) return 7;
        cache.ops.dirty(&cache.ops, super);
        qox_stor_blk_allocator_init_ex(&alloc, kBlk / 4096, 4096, 1u << descr.log2_blk, 1024, &cache.ops);
        alloc_open = true;
        struct stat st;
        // Taken after the replay, which may have made the file longer.
        if (qox_fs_fstat(f.file.fd, &st) != 0) return 8;
        if (qox_stor_blk_allocator_init_regions(&alloc, uint64_t(st.st_size)) != 0) return 9;
        if (with_tree) {
            if (qox_btree_init(&tree, &sync, &alloc.ops, root, &descr, create) != 0) return 10;
            tree_open = true;
            tree.user = this;
            tree.root_cb = root_changed;
            // `root_cb` was not yet set while the tree was created, so its first root id is stored
            // by hand; block 0 is already marked dirty above.
            if (create) qox_put_le64(super->data + kSuperRoot, qox_btree_root_id(&tree));
        }
        return 0;
    }

    // Nothing of the storage is in flight any more (also after a failure).
    bool quiet() {
        return cache.recs_in_flight == 0 && !fsync_busy && qox_sync_io_ctx_inflight(&f.file.sio) == 0 &&
               cache.chkpt_state != QOX_CHKPT_LOG && !(log_open && qox_stor_log_busy(&log));
    }

    void close() {
        // Taken down from the top: the tree uses the allocator, the allocator the cache, and the
        // cache the log. The flags skip parts that a failed `open` never reached, and block 0 is
        // released before its cache ends.
        if (tree_open) qox_btree_fini(&tree);
        tree_open = false;
        if (alloc_open) qox_stor_blk_allocator_fini(&alloc);
        alloc_open = false;
        if (super) cache.ops.release(&cache.ops, super);
        super = nullptr;
        qox_stor_blk_cache_fini(&cache);
        if (log_open) qox_stor_log_close(&log);
        log_open = false;
        if (f.file.fd >= 0) {
            qox_sync_io_ctx_fini(&f.file.sio);
            qox_fs_close(f.file.fd);
        }
        f.file.fd = -1;
    }
};

// An operation for a context that runs it again at every wakeup and calls
// `done` with its final status.
struct LoopOp : TestCtx {
    // Runs from its beginning at every wakeup, so it must cope with being repeated and return the
    // context's status.
    std::function<int()> body;
    std::function<void(int)> done;
    LoopOp() {
        wakeup = [](qox_stor_clnt_ctx* c) { static_cast<LoopOp*>(c)->resume(); };
    }
    void start() {
        status = 0;
        error = 0;
        resume();
    }
    void resume() {
        // A wait that ended in failure is reported without another run. Otherwise the old status
        // is cleared first, as `Workload::body` returns `op.status` and a leftover value would
        // pass for its result.
        if (status == QOX_STOR_FAILED) return done(QOX_STOR_FAILED);
        status = 0;
        int st = body();
        if (st != QOX_STOR_WAITING) done(st);
    }
};

// Every record of a variable-key tree, read with a synchronous context.
inline int scan_tree(qox_btree* t, std::map<std::string, std::string>* out) {
    TestCtx sync;
    sync.wakeup = nullptr;
    qox_btree_iter_cbs cbs{};
    cbs.arg = out;
    cbs.record = [](const uint8_t* p, int pl, const uint8_t* k, int kl, uint8_t* rec, void* a) {
        std::string key(reinterpret_cast<const char*>(p ? p : k), p ? pl : 0);
        key.append(reinterpret_cast<const char*>(k), kl);
        (*static_cast<std::map<std::string, std::string>*>(a))[key] =
            std::string(reinterpret_cast<char*>(qox_btree_vrec_val(rec)), qox_btree_vrec_len(rec));
    };
    std::string last;
    bool have = false;
    for (;;) {
        size_t before = out->size();
        int st = qox_btree_next_vkey(t, &sync, have ? reinterpret_cast<const uint8_t*>(last.data()) : nullptr,
                                     int(last.size()), 1, &cbs, 0);
        int err = sync.error;
        sync.reset();
        if (st != 0) return err == QOX_ERR_NOT_FOUND ? 0 : err;
        // No new key although the call succeeded: the next round could ask with the same key for
        // ever, so give up.
        if (out->size() == before) return -1;
        last = out->rbegin()->first;
        have = true;
    }
}

// Batches of random changes to the storage's B-tree, run on the loop: each
// change with a context of its own (run again at every wakeup), then a
// commit of the batch waited for until it is durable; a checkpoint every
// `chkpt_every` batches, overlapping the next batch. `acked` is the state
// whose commit was reported durable; while a commit runs, `committing` is
// the state it makes durable.
struct Workload {
    TestStorage& s;
    std::mt19937_64 rng;
    std::vector<std::string> pool;
    std::map<std::string, std::string> model, acked, committing;
    bool in_commit = false;
    int ops_per_batch = 40;
    int chkpt_every = 0;
    int batches_left = 0, ops_left = 0, batch_no = 0;
    bool finished = false, dead = false;
    std::vector<std::string> failures;
    LoopOp op, commit_op;
    std::string key, val;
    unsigned kind = 0;
    size_t new_len = 0;

    Workload(TestStorage& st, uint64_t seed, size_t keys = 3000) : s(st), rng(seed) {
        for (size_t i = 0; i < keys; i++) {
            // Up to 40 letters out of only four, behind eight bucket names, give keys with much in
            // common. Short ones can repeat, as only 32 keys have a single letter.
            std::string k = "bucket/" + std::to_string(rng() % 8) + "/obj-";
            size_t extra = 1 + rng() % 40;
            for (size_t j = 0; j < extra; j++) k += char('a' + rng() % 4);
            pool.push_back(k);
        }
    }

    void start(int batches) {
        finished = false;
        batches_left = batches;
        next_batch();
    }

    void next_batch() {
        if (dead) return;
        if (batches_left-- <= 0) {
            finished = true;
            return;
        }
        ops_left = ops_per_batch;
        next_op();
    }

    const uint8_t* kp() const { return reinterpret_cast<const uint8_t*>(key.data()); }
    int kl() const { return int(key.size()); }

    // One change or lookup, repeated from the top after each wait, so `key`, `val` and `kind` stay
    // fixed until the operation finishes. Of `kind`, 0 to 49 is a put, 50 to 79 a delete and 80 to
    // 99 a lookup.
    int body() {
        qox_btree* t = &s.tree;
        if (kind < 50) {   // put
            uint8_t* rec = qox_btree_lookup_vkey(t, &op, kp(), kl());
            // For a put, a missing key is the cue to insert. The failed status is cleared so that
            // the insert starts afresh and the lookup's failure is not reported as the put's.
            if (!rec && op.status == QOX_STOR_FAILED && op.error == QOX_ERR_NOT_FOUND) {
                op.status = 0;
                rec = qox_btree_insert_vkey(t, &op, kp(), kl(), int(val.size()));
            } else if (rec) {
                // Takes the change in length, not the new length: from 120 bytes to 30 it is -90.
                rec = qox_btree_modify_vkey(t, &op, kp(), kl(), int(val.size()) - qox_btree_vrec_len(rec));
            }
            if (rec) memcpy(qox_btree_vrec_val(rec), val.data(), val.size());
            return op.status;
        }
        if (kind < 80) return qox_btree_delete_vkey(t, &op, kp(), kl());
        uint8_t* rec = qox_btree_lookup_vkey(t, &op, kp(), kl());
        if (rec && val != std::string(reinterpret_cast<char*>(qox_btree_vrec_val(rec)), qox_btree_vrec_len(rec)))
            failures.push_back("value of " + key);
        return op.status;
    }

    void finish(int st) {
        if (st == QOX_STOR_FAILED && op.error != QOX_ERR_NOT_FOUND) {
            dead = true;   // a read failed: the power went
            op.reset();
            return;
        }
        // Looked up before the model changes; a delete or lookup must succeed exactly when the
        // model has the key.
        bool present = model.count(key);
        if (kind < 50) {
            if (st != 0) failures.push_back("put " + key);
            model[key] = val;
        } else if (kind < 80) {
            if ((st == 0) != present) failures.push_back("delete " + key);
            model.erase(key);
        } else if ((st == 0) != present) {
            failures.push_back("lookup " + key);
        }
        op.reset();
        next_op();
    }

    void next_op() {
        if (ops_left-- <= 0) return commit();
        key = pool[rng() % pool.size()];
        kind = unsigned(rng() % 100);
        if (kind < 50) {
            val.assign(rng() % 200, '\0');
            for (auto& c : val) c = char(rng());
        } else if (kind >= 80) {
            auto it = model.find(key);
            val = it == model.end() ? std::string() : it->second;
        }
        op.body = [this] { return body(); };
        op.done = [this](int st) { finish(st); };
        op.start();
    }

    void commit() {
        // Nothing dirty and no record in flight, as can happen after a batch of lookups alone,
        // leaves nothing to wait for.
        if (s.cache.ndirty == 0 && s.cache.recs_in_flight == 0) return acknowledged(0);
        // The changes ran on `op`, which is reset after each one, so `commit_op` is given the open
        // sequence number before it asks for the commit.
        qox_stor_clnt_data_dirty(&commit_op, s.cache.cq.open_sn);
        // Both are set before `start`, since a commit that finishes at once calls `acknowledged`
        // from inside it.
        committing = model;
        in_commit = true;
        commit_op.body = [this] { return qox_stor_blk_cache_commit(&s.cache, &commit_op); };
        commit_op.done = [this](int st) { acknowledged(st); };
        commit_op.start();
    }

    void acknowledged(int st) {
        commit_op.reset();
        if (st != 0) {
            dead = true;   // `in_commit` stays: that commit may or may not have reached the disk
            return;
        }
        in_commit = false;
        // No change runs between `commit` and this point, so `model` is still the state that was
        // committed.
        acked = model;
        batch_no++;
        if (chkpt_every && batch_no % chkpt_every == 0) qox_stor_blk_cache_chkpoint(&s.cache);
        next_batch();
    }
};
