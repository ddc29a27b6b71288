// A workload over a whole B-tree storage with two indexes and data pools,
// shared by the crash tests and their child process, and the rules that a
// storage reopened after a crash must satisfy.
//
// Each key k has, while it exists, an object record in index 0 (version,
// name length, up to four data blocks with the version each was written
// at) and a name record in index 1 whose value length varies (version, then
// filler), changed together in one commit. An operation puts a key (new
// version; the blocks beyond the new count are freed, missing ones are
// allocated and written; the name record is resized) or deletes it (its
// blocks freed). Blocks of pool 0 are kept whole by the block cache; blocks
// of the larger pools keep 64 bytes there and the rest is written straight
// into the pool file, synced before the commit.
//
// Workers run operations side by side (each on a key no other worker has),
// and report through a line callback:
//   "chg K V del" / "chg K V NAMELEN N id:ver ..."  the changes are made
//                  (printed before the loop turns, so before any commit
//                  could carry them)
//   "ack K V"      the changes (and their data) are durable
//   "fail ..."     something that must not happen
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qox/loop.h"
#include "qox/util.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/stor_err.h"

namespace bw {

constexpr uint32_t kKeys = 40;
constexpr uint32_t kMaxBlks = 4;
constexpr uint32_t kObjVal = 16 + kMaxBlks * 16;
constexpr uint32_t kNameMin = 8;
constexpr uint32_t kNameMax = 300;
constexpr uint32_t kPools = 3;
constexpr uint32_t kHead = 64;
constexpr uint32_t kMagic = 0x4b4c4251;

inline qox_btree_descr make(uint16_t ks, uint16_t vs, uint16_t ku, uint16_t ru, uint16_t flags) {
    qox_btree_descr d{};
    d.log2_blk = 12;
    d.key_size = ks;
    d.val_size = vs;
    d.max_key_units = ku;
    d.max_rec_units = ru;
    d.flags = flags;
    if (qox_btree_init_descr(&d) != 0) abort();
    return d;
}
inline void descrs(qox_btree_descr out[2]) {
    out[0] = make(8, kObjVal, 1, 1, BT_FLAG_CRC);
    out[1] = make(4, 8, 4, 28, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
}
inline qox_stor_data_descr data_descr() { return qox_stor_data_descr{1, 4096, 1024, 4096, kPools}; }

inline uint32_t pool_blk(uint32_t pool) { return 4096u << pool; }
inline uint32_t kept(uint32_t pool) { return pool == 0 ? pool_blk(0) : kHead; }

inline void key8(uint32_t k, uint8_t out[8]) {
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(uint64_t(k) >> (56 - 8 * i));
}
inline std::string name_key(uint32_t k) {
    char b[16];
    snprintf(b, sizeof b, "n%04u", k);
    return b;
}

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// The whole image of block i of key k written at version v.
inline std::vector<uint8_t> block_image(uint32_t k, uint64_t v, uint32_t i, uint32_t pool) {
    std::vector<uint8_t> b(pool_blk(pool));
    qox_put_le32(b.data(), kMagic);
    qox_put_le32(b.data() + 4, k);
    qox_put_le64(b.data() + 8, v);
    qox_put_le32(b.data() + 16, i);
    qox_put_le32(b.data() + 20, pool);
    uint64_t x = mix(k * 1000003ull + v * 7919 + i);
    for (size_t o = kHead; o < b.size(); o += 8) {
        x = mix(x + o);
        memcpy(b.data() + o, &x, 8);
    }
    return b;
}

inline std::vector<uint8_t> name_value(uint32_t k, uint64_t v, uint32_t len) {
    std::vector<uint8_t> b(len);
    qox_put_le64(b.data(), v);
    for (uint32_t o = 8; o < len; o++) b[o] = static_cast<uint8_t>(mix(k + v * 31 + o));
    return b;
}

struct Blk {
    uint64_t id = 0;
    uint64_t ver = 0;
    bool known = true;   // its content is expected to be intact
    uint32_t pool() const { return qox_stor_blk_container(id); }
};
struct Obj {
    uint64_t ver = 0;
    uint32_t name_len = 0;
    std::vector<Blk> blks;
};
using State = std::map<uint32_t, Obj>;

inline bool same(const Obj& a, const Obj& b) {
    if (a.ver != b.ver || a.name_len != b.name_len || a.blks.size() != b.blks.size()) return false;
    for (size_t i = 0; i < a.blks.size(); i++)
        if (a.blks[i].id != b.blks[i].id || a.blks[i].ver != b.blks[i].ver) return false;
    return true;
}

inline void encode_obj(const Obj& o, uint8_t* v) {
    memset(v, 0, kObjVal);
    qox_put_le64(v, o.ver);
    qox_put_le32(v + 8, o.name_len);
    qox_put_le32(v + 12, static_cast<uint32_t>(o.blks.size()));
    for (size_t i = 0; i < o.blks.size(); i++) {
        qox_put_le64(v + 16 + 16 * i, o.blks[i].id);
        qox_put_le64(v + 24 + 16 * i, o.blks[i].ver);
    }
}
inline bool decode_obj(const uint8_t* v, Obj* o) {
    o->ver = qox_get_le64(v);
    o->name_len = qox_get_le32(v + 8);
    uint32_t n = qox_get_le32(v + 12);
    if (n > kMaxBlks) return false;
    o->blks.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        o->blks[i].id = qox_get_le64(v + 16 + 16 * i);
        o->blks[i].ver = qox_get_le64(v + 24 + 16 * i);
    }
    return true;
}

inline std::string describe(const Obj* o) {
    if (!o) return "absent";
    std::ostringstream s;
    s << "v" << o->ver << " name " << o->name_len << " [";
    for (const Blk& b : o->blks) s << " #" << std::hex << b.id << std::dec << "@" << b.ver;
    s << " ]";
    return s.str();
}

// ---- the lines ----------------------------------------------------------------------------

struct Line {
    enum Kind { CHG, ACK, READY, FAIL, OTHER } kind = OTHER;
    uint32_t key = 0;
    uint64_t ver = 0;
    bool del = false;
    Obj obj;
    std::string text;
};

inline std::string chg_line(uint32_t k, uint64_t v, const Obj* o) {
    std::ostringstream s;
    s << "chg " << k << " " << v;
    if (!o) {
        s << " del";
    } else {
        s << " " << o->name_len << " " << o->blks.size();
        for (const Blk& b : o->blks) s << " " << b.id << ":" << b.ver;
    }
    return s.str();
}

inline Line parse_line(const std::string& t) {
    Line l;
    l.text = t;
    std::istringstream s(t);
    std::string w;
    s >> w;
    if (w == "chg") {
        l.kind = Line::CHG;
        s >> l.key >> l.ver;
        std::string x;
        s >> x;
        if (x == "del") {
            l.del = true;
        } else {
            l.obj.ver = l.ver;
            l.obj.name_len = static_cast<uint32_t>(std::stoul(x));
            size_t n = 0;
            s >> n;
            for (size_t i = 0; i < n; i++) {
                std::string p;
                s >> p;
                Blk b;
                b.id = std::stoull(p.substr(0, p.find(':')));
                b.ver = std::stoull(p.substr(p.find(':') + 1));
                l.obj.blks.push_back(b);
            }
        }
    } else if (w == "ack") {
        l.kind = Line::ACK;
        s >> l.key >> l.ver;
    } else if (w == "ready") {
        l.kind = Line::READY;
        s >> l.ver;   // the epoch
    } else if (w == "fail") {
        l.kind = Line::FAIL;
    }
    return l;
}

// ---- what a reopened storage must hold --------------------------------------------------------------

// What a storage holds, as read back: the objects, and per block whether
// its content (kept head and direct part) is the image its record names.
struct Snapshot {
    State st;
    std::map<uint64_t, bool> intact;
    uint64_t epoch = 0;
};

// Check `got` against the state before the run (`base`) and the lines of
// the run; "" when it holds, else what is wrong. `next` becomes the state
// the next run starts from. Rules: each key holds its last acknowledged
// state or, when a change of it was made and not acknowledged, that
// change; every block of an acknowledged state is intact (no freed block
// reused while its free could still be undone); a block is referenced
// once; versions handed out after a restart are above every earlier one.
inline std::string verify(const State& base, const std::vector<Line>& lines, const Snapshot& got, uint64_t* max_ver,
                          State* next) {
    State acked = base;
    std::map<uint32_t, Line> pending;
    const uint64_t before = *max_ver;
    for (const Line& l : lines) {
        if (l.kind == Line::FAIL) return "the run reported: " + l.text;
        if (l.kind == Line::CHG) {
            if (pending.count(l.key)) return "two changes of key " + std::to_string(l.key) + " in flight";
            if (l.ver <= before) return "version " + std::to_string(l.ver) + " handed out again (had " + std::to_string(before) + ")";
            if (l.ver > *max_ver) *max_ver = l.ver;
            pending[l.key] = l;
        } else if (l.kind == Line::ACK) {
            auto it = pending.find(l.key);
            if (it == pending.end() || it->second.ver != l.ver) return "acknowledged without its change: " + l.text;
            if (it->second.del) {
                acked.erase(l.key);
            } else {
                Obj o = it->second.obj;
                const Obj* prev = acked.count(l.key) ? &acked[l.key] : nullptr;
                for (Blk& b : o.blks) {
                    b.known = true;
                    if (prev)
                        for (const Blk& p : prev->blks)
                            if (p.id == b.id) b.known = p.known;
                }
                acked[l.key] = o;
            }
            pending.erase(it);
        }
    }
    next->clear();
    std::set<uint64_t> seen;
    for (uint32_t k = 0; k < kKeys; k++) {
        const Obj* a = acked.count(k) ? &acked.at(k) : nullptr;
        const Line* p = pending.count(k) ? &pending.at(k) : nullptr;
        const Obj* g = got.st.count(k) ? &got.st.at(k) : nullptr;
        auto matches = [&](const Obj* want, bool del) { return del || !want ? !g : g && same(*g, *want); };
        const Obj* model = nullptr;
        bool fresh = false;   // the unacknowledged change: its new blocks may hold anything
        if (matches(a, !a)) {
            model = a;
        } else if (p && matches(p->del ? nullptr : &p->obj, p->del)) {
            model = p->del ? nullptr : &p->obj;
            fresh = true;
        } else {
            return "key " + std::to_string(k) + ": got " + describe(g) + ", acknowledged " + describe(a) +
                   (p ? ", in flight " + (p->del ? std::string("delete") : describe(&p->obj)) : std::string());
        }
        if (!g) continue;
        Obj o = *g;
        for (Blk& b : o.blks) {
            if (!seen.insert(b.id).second) return "block #" + std::to_string(b.id) + " referenced twice";
            bool known = false, from_acked = false;
            if (a)
                for (const Blk& x : a->blks)
                    if (x.id == b.id && x.ver == b.ver) {
                        known = x.known;
                        from_acked = true;
                    }
            if (!fresh) from_acked = true;
            auto it = got.intact.find(b.id);
            const bool ok = it != got.intact.end() && it->second;
            if (from_acked && known && !ok)
                return "key " + std::to_string(k) + ": block #" + std::to_string(b.id) + " (v" + std::to_string(b.ver) +
                       ") does not hold its data";
            b.known = from_acked ? known && ok : ok;
        }
        (void)model;
        (*next)[k] = o;
    }
    return "";
}

// ---- the workload ---------------------------------------------------------------------------------

class Runner;

struct Worker {
    Runner* r = nullptr;
    qox_stor_clnt_ctx ctx;
    qox_job job;
    int phase = 0;
    bool active = false;
    uint32_t key = 0;
    uint64_t ver = 0;
    int decided = 0;        // 0 undecided, 1 put, 2 delete
    uint32_t new_n = 0, new_name = 0, new_pool = 0;
    Obj target;
    qox_stor_data_io io[kMaxBlks];
    std::vector<uint8_t> bufs[kMaxBlks];
    uint32_t io_pending = 0;
    int io_err = 0;
    uint64_t sync_sn[kPools] = {};
};

class Runner {
public:
    Runner(qox_stor_bts* s, qox_process* p, uint64_t seed, uint32_t nworkers) : s_(s), proc_(p), rng_(seed) {
        for (uint32_t i = 0; i < nworkers; i++) workers_.push_back(std::make_unique<Worker>());
        for (auto& wp : workers_) {
            Worker& w = *wp;
            w.r = this;
            qox_stor_clnt_init(&w.ctx);
            w.ctx.owner = &w;
            w.ctx.wakeup = [](qox_stor_clnt_ctx* c) { qox_job_wakeup(&static_cast<Worker*>(c->owner)->job); };
            qox_job_init(&w.job, p, [](qox_job* j) { static_cast<Worker*>(j->data)->r->step(static_cast<Worker*>(j->data)); },
                         &w);
        }
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    std::function<void(const std::string&)> out;
    std::function<void()> on_chkpt;     // a checkpoint was just asked for
    uint32_t chkpt_every = 20;
    bool stop = false;                  // finish the operations under way, start no more
    bool io_failures_expected = false;  // storage calls may fail (the power goes)
    uint64_t acked = 0, changed = 0, failed = 0;
    std::string first_failure;

    // Loop thread.
    void start() {
        for (auto& w : workers_) next_op(w.get());
    }
    bool idle() const {
        for (const auto& w : workers_)
            if (w->active) return false;
        return true;
    }
    // Loop thread, once idle: no job of a worker may run any more.
    void quiesce() {
        for (auto& w : workers_) qox_job_cancel(&w->job);
    }

private:
    qox_stor_data_allocator* data() { return qox_stor_bts_data(s_); }

    void emit(const std::string& l) {
        if (out) out(l);
    }

    // `io`: a failed storage call, expected once the files fail (power cut);
    // otherwise a broken rule of the storage.
    void fail(Worker* w, const std::string& what, bool io = true) {
        failed++;
        if (first_failure.empty()) first_failure = what;
        if (!io || !io_failures_expected) emit("fail " + what);
        stop = true;
        qox_stor_clnt_data_ignore_dirty(&w->ctx);
        qox_stor_clnt_release_blks(&w->ctx);
        w->active = false;
        busy_.erase(w->key);
    }

    void reset_ctx(Worker* w) {
        qox_stor_clnt_release(&w->ctx);
        qox_stor_wakeup_fn wake = w->ctx.wakeup;
        qox_stor_clnt_init(&w->ctx);
        w->ctx.owner = w;
        w->ctx.wakeup = wake;
    }

    void next_op(Worker* w) {
        if (stop) {
            w->active = false;
            return;
        }
        std::vector<uint32_t> free_keys;
        for (uint32_t k = 0; k < kKeys; k++)
            if (!busy_.count(k)) free_keys.push_back(k);
        if (free_keys.empty()) {
            w->active = false;
            return;
        }
        w->active = true;
        w->key = free_keys[rng_() % free_keys.size()];
        busy_.insert(w->key);
        w->ver = qox_stor_bts_new_sn(s_);
        w->decided = 0;
        w->new_n = static_cast<uint32_t>(rng_() % (kMaxBlks + 1));
        w->new_name = kNameMin + static_cast<uint32_t>(rng_() % (kNameMax - kNameMin + 1));
        w->new_pool = static_cast<uint32_t>(rng_() % kPools);
        w->phase = 0;
        w->io_pending = 0;
        w->io_err = 0;
        for (uint64_t& sn : w->sync_sn) sn = 0;
        qox_job_wakeup(&w->job);
    }

    void step(Worker* w) {
        if (!w->active) return;
        if (w->ctx.status == QOX_STOR_FAILED) return fail(w, "storage error " + std::to_string(w->ctx.error));
        switch (w->phase) {
        case 0: return change(w);
        case 1: return;   // direct writes complete through io_done
        case 2:
            if (w->io_pending) return;
            if (w->io_err) return fail(w, "data write failed with " + std::to_string(w->io_err));
            return sync_data(w);
        case 3: return commit(w);
        case 4: return done(w);
        }
    }

    // Lookups (which may wait), then every change in one go (which may not).
    void change(Worker* w) {
        qox_btree* t0 = qox_stor_bts_index(s_, 0);
        qox_btree* t1 = qox_stor_bts_index(s_, 1);
        uint8_t k8[8];
        key8(w->key, k8);
        const std::string nk = name_key(w->key);
        qox_stor_clnt_ctx* c = &w->ctx;
        uint8_t* rec0 = qox_btree_lookup(t0, c, k8);
        if (!rec0) {
            if (c->status == QOX_STOR_WAITING) return;
            if (c->error != QOX_ERR_NOT_FOUND) return fail(w, "lookup failed with " + std::to_string(c->error));
            qox_stor_clnt_set_running(c);
            c->error = 0;
        }
        uint8_t* rec1 = qox_btree_lookup_vkey(t1, c, reinterpret_cast<const uint8_t*>(nk.data()), int(nk.size()));
        if (!rec1) {
            if (c->status == QOX_STOR_WAITING) return;
            if (c->error != QOX_ERR_NOT_FOUND) return fail(w, "name lookup failed with " + std::to_string(c->error));
            qox_stor_clnt_set_running(c);
            c->error = 0;
        }
        if (!rec0 != !rec1) return fail(w, "key " + std::to_string(w->key) + ": the indexes disagree", false);
        Obj old;
        if (rec0 && !decode_obj(rec0, &old)) return fail(w, "key " + std::to_string(w->key) + ": bad record", false);
        if (rec0 && (qox_get_le64(qox_btree_vrec_val(rec1)) != old.ver || qox_btree_vrec_len(rec1) != old.name_len))
            return fail(w, "key " + std::to_string(w->key) + ": name record of another version", false);
        if (!w->decided) w->decided = rec0 && rng_() % 10 < 3 ? 2 : 1;

        // From here on nothing may wait: every node is held.
        qox_stor_data_allocator* d = data();
        if (w->decided == 2) {
            for (const Blk& b : old.blks) qox_stor_data_release(d, c, b.id);
            if (qox_btree_delete(t0, c, k8) != 0 ||
                qox_btree_delete_vkey(t1, c, reinterpret_cast<const uint8_t*>(nk.data()), int(nk.size())) != 0)
                return fail(w, "delete did not complete at once: status " + std::to_string(c->status), false);
            emit(chg_line(w->key, w->ver, nullptr));
            changed++;
            w->phase = 3;
            return commit(w);
        }
        Obj o;
        o.ver = w->ver;
        o.name_len = w->new_name;
        const uint32_t keep = std::min<uint32_t>(static_cast<uint32_t>(old.blks.size()), w->new_n);
        for (uint32_t i = 0; i < keep; i++) o.blks.push_back(old.blks[i]);
        for (uint32_t i = keep; i < old.blks.size(); i++) qox_stor_data_release(d, c, old.blks[i].id);
        for (uint32_t i = keep; i < w->new_n; i++) {
            const uint32_t pool = w->new_pool;
            std::vector<uint8_t> img = block_image(w->key, w->ver, i, pool);
            qox_stor_blk* b = qox_stor_data_alloc(d, c, pool_blk(pool), kept(pool), img.data(), kept(pool));
            if (!b) return fail(w, "allocation failed with " + std::to_string(c->error), false);
            Blk nb;
            nb.id = b->id;
            nb.ver = w->ver;
            o.blks.push_back(nb);
            if (pool > 0) {
                const uint32_t j = i - keep;
                w->bufs[j] = std::move(img);
            }
        }
        uint8_t* v0 = rec0 ? qox_btree_modify(t0, c, k8) : qox_btree_insert(t0, c, k8);
        uint8_t* v1 = rec1 ? qox_btree_modify_vkey(t1, c, reinterpret_cast<const uint8_t*>(nk.data()), int(nk.size()),
                                                   int(o.name_len) - int(old.name_len))
                           : qox_btree_insert_vkey(t1, c, reinterpret_cast<const uint8_t*>(nk.data()), int(nk.size()),
                                                   int(o.name_len));
        if (!v0 || !v1) return fail(w, "change did not complete at once: status " + std::to_string(c->status), false);
        encode_obj(o, v0);
        std::vector<uint8_t> nv = name_value(w->key, w->ver, o.name_len);
        if (qox_btree_vrec_len(v1) != o.name_len) return fail(w, "name record of the wrong length", false);
        memcpy(qox_btree_vrec_val(v1), nv.data(), nv.size());
        emit(chg_line(w->key, w->ver, &o));
        changed++;

        // The direct part of each new block of the larger pools; the job
        // goes on (phase 2) once they are all done.
        w->phase = 1;
        for (uint32_t i = keep; i < w->new_n; i++) {
            const uint32_t pool = w->new_pool;
            if (pool == 0) continue;
            const uint32_t j = i - keep;
            const uint32_t len = pool_blk(pool) - kHead;
            int r = qox_stor_data_write(d, &w->io[j], o.blks[i].id, kHead, w->bufs[j].data() + kHead, len, io_done, w);
            if (r != 0) {
                w->io_err = r;
                continue;
            }
            w->io_pending++;
        }
        w->phase = 2;
        if (w->io_pending == 0) qox_job_wakeup(&w->job);
    }

    static void io_done(qox_stor_data_io* io, int code) {
        auto* w = static_cast<Worker*>(io->priv);
        Runner* r = w->r;
        if (code && !w->io_err) w->io_err = code;
        if (!code) {
            qox_stor_data_pool* p = io->pool;
            if (io->fsync_sn > w->sync_sn[p->num]) w->sync_sn[p->num] = io->fsync_sn;
            if (p->num == 2) data_pool_flush_range(&p->file, qox_stor_blk_off(io->blk_id), pool_blk(2));
        }
        (void)r;
        if (--w->io_pending == 0) qox_job_wakeup(&w->job);
    }

    void sync_data(Worker* w) {
        for (uint32_t p = 0; p < kPools; p++) {
            if (!w->sync_sn[p]) continue;
            int st = data_pool_fsync_dirty(&data()->pools[p].file, w->sync_sn[p], &w->ctx);
            if (st == QOX_STOR_WAITING) return;
            if (st != 0) return fail(w, "data sync failed with " + std::to_string(w->ctx.error));
        }
        w->phase = 3;
        commit(w);
    }

    void commit(Worker* w) {
        int st = qox_stor_bts_commit(s_, &w->ctx);
        if (st == QOX_STOR_WAITING) {
            w->phase = 4;
            return;
        }
        if (st != 0) return fail(w, "commit failed with " + std::to_string(w->ctx.error));
        done(w);
    }

    void done(Worker* w) {
        emit("ack " + std::to_string(w->key) + " " + std::to_string(w->ver));
        acked++;
        busy_.erase(w->key);
        reset_ctx(w);
        if (chkpt_every && acked % chkpt_every == 0) {
            qox_stor_blk_cache_chkpoint(&s_->cache);
            if (on_chkpt) on_chkpt();
        }
        next_op(w);
    }

    qox_stor_bts* s_;
    qox_process* proc_;
    std::mt19937_64 rng_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::set<uint32_t> busy_;
};

}  // namespace bw
