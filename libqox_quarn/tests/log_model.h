// A small storage over the log, for crash tests: a store file of fixed
// slots, block images logged as REC_BLK records, checkpoints that write the
// images into the store and move the log's head, and a replay that follows
// the generation rules of the block cache.
//
// Transaction t (ids are unique across a test) writes the keys txn_keys(t),
// each slot's image naming t; several keys per transaction, so a
// transaction half applied shows. Given the store before a run and the
// transactions of the run in commit order, a replayed store must equal the
// state after some prefix of them that includes every acknowledged one.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/loop.h"
#include "qox/util.h"
#include "qox_quarn/log_format.h"
#include "qox_quarn/stor_log.h"

namespace logmodel {

constexpr uint32_t kKeys = 48;
constexpr uint32_t kData = 200;         // REC_BLK data bytes
constexpr uint32_t kSlot = 256;
constexpr uint64_t kHeaderSlot = kKeys; // the store's generation lives behind the keys

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// 1 to 3 distinct keys.
inline std::vector<uint32_t> txn_keys(uint64_t id) {
    std::vector<uint32_t> keys;
    uint64_t h = mix(id + 1);
    const uint32_t n = 1 + static_cast<uint32_t>(h % 3);
    while (keys.size() < n) {
        h = mix(h);
        const uint32_t k = static_cast<uint32_t>(h % kKeys);
        bool dup = false;
        for (uint32_t x : keys) dup = dup || x == k;
        if (!dup) keys.push_back(k);
    }
    return keys;
}

// Image of key `k` written by transaction `id`: key, id, derived bytes, CRC.
inline void image(uint8_t* out, uint32_t k, uint64_t id) {
    qox_put_le32(out, k);
    qox_put_le64(out + 4, id);
    uint64_t x = mix(id * 131 + k);
    for (uint32_t i = 12; i < kData - 4; i++) {
        x = mix(x + i);
        out[i] = static_cast<uint8_t>(x);
    }
    qox_put_le32(out + kData - 4, qox_crc32(0, out, kData - 4));
}

// Transaction id held by a slot: 0 for a never written slot, UINT64_MAX for
// a damaged one.
inline uint64_t image_id(const uint8_t* in, uint32_t k) {
    bool zero = true;
    for (uint32_t i = 0; i < kData; i++) zero = zero && in[i] == 0;
    if (zero) return 0;
    if (qox_get_le32(in + kData - 4) != qox_crc32(0, in, kData - 4) || qox_get_le32(in) != k) return UINT64_MAX;
    uint64_t id = qox_get_le64(in + 4);
    uint8_t want[kData];
    image(want, k, id);
    return memcmp(want, in, kData) == 0 ? id : UINT64_MAX;
}

using State = std::vector<uint64_t>;     // per key: the transaction whose image it holds

inline State apply(State s, const std::vector<uint64_t>& txns, size_t n) {
    for (size_t i = 0; i < n; i++)
        for (uint32_t k : txn_keys(txns[i])) s[k] = txns[i];
    return s;
}

// The store file, through the file backend.
struct Store {
    int fd = -1;
    std::string path;

    int open(const std::string& dir) {
        path = dir + "/store";
        fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fd;
        return qox_fs_fsync_parent(path.c_str());
    }
    void close() {
        if (fd >= 0) qox_fs_close(fd);
        fd = -1;
    }
    int write(uint64_t slot, const uint8_t* data) {
        ssize_t n = qox_sync_nwrite(fd, data, kData, static_cast<off_t>(slot * kSlot));
        return n == static_cast<ssize_t>(kData) ? 0 : (n < 0 ? static_cast<int>(n) : -EIO);
    }
    int sync() { return qox_fs_fsync(fd); }
    int read_state(State* s, uint64_t* gen) {
        s->assign(kKeys, 0);
        uint8_t buf[kData];
        for (uint32_t k = 0; k < kKeys; k++) {
            ssize_t n = qox_sync_nread(fd, buf, kData, static_cast<off_t>(k * kSlot));
            if (n < 0) return static_cast<int>(n);
            if (n < static_cast<ssize_t>(kData)) memset(buf + n, 0, kData - static_cast<size_t>(n));
            (*s)[k] = image_id(buf, k);
        }
        *gen = 0;
        ssize_t n = qox_sync_nread(fd, buf, 8, static_cast<off_t>(kHeaderSlot * kSlot));
        if (n == 8) *gen = qox_get_le64(buf);
        return 0;
    }
    int write_gen(uint64_t gen) {
        uint8_t buf[kData] = {};
        qox_put_le64(buf, gen);
        return write(kHeaderSlot, buf);
    }
};

// Replay the log into the store with the block cache's generation rules,
// then sync the store. Returns 0 or the replay's error; *gen is the
// generation to continue with.
struct ReplayCtx {
    Store* st;
    uint64_t cur = 0;
    int malformed = 0;
};

inline int replay_rec(void* arg, const uint8_t* rec, uint32_t len) {
    auto* c = static_cast<ReplayCtx*>(arg);
    const uint16_t type = qox_get_le16(rec + LOG_REC_TYPE_OFF);
    if (type == REC_BLK) {
        const uint64_t gen = qox_get_le64(rec + LOG_BLK_GEN_OFF);
        if (gen > c->cur) {
            if (c->cur != 0) return c->malformed = 1, -1;
            c->cur = gen;
        } else if (gen < c->cur) {
            return 0;
        }
        const uint64_t key = qox_get_le64(rec + LOG_BLK_ID_OFF);
        if (key >= kKeys || len != LOG_BLK_DATA_OFF + kData) return c->malformed = 1, -1;
        return c->st->write(key, rec + LOG_BLK_DATA_OFF);
    }
    if (type == REC_CHKPT) {
        const uint64_t gen = qox_get_le64(rec + LOG_CHKPT_GEN_OFF);
        if (gen > c->cur) {
            if (c->cur != 0 && c->cur + 1 != gen) return c->malformed = 1, -1;
            c->cur = gen;
        }
        return 0;
    }
    return c->malformed = 1, -1;
}

inline int replay(qox_process* p, const std::string& dir, Store* st, uint64_t* gen) {
    ReplayCtx ctx{st};
    int r = qox_stor_log_replay(p, (dir + "/log").c_str(), replay_rec, &ctx);
    if (r != 0) return r;
    r = st->sync();
    if (r != 0) return r;
    State s;
    uint64_t stored = 0;
    if ((r = st->read_state(&s, &stored)) != 0) return r;
    *gen = ctx.cur > stored ? ctx.cur : stored;
    if (*gen == 0) *gen = 1;
    return 0;
}

// The live side: runs on the loop. Committers each keep one transaction in
// flight; a checkpoint runs every `chkpt_every` acknowledged transactions.
struct Live {
    qox_stor_log log{};
    Store* st = nullptr;
    uint64_t gen = 1;
    uint64_t next_id = 0;
    uint32_t committers = 8;
    uint32_t chkpt_every = 25;
    bool stopping = false;
    bool failed = false;
    uint32_t in_flight = 0;             // transactions not yet completed
    uint64_t since_chkpt = 0;
    int chkpt_state = 0;                // 0 idle, 1 marker pending, 2 completing
    std::vector<uint64_t> committed;    // ids in commit order
    std::function<void(uint64_t)> on_ack;
    // Images committed since the last checkpoint's marker: key -> id.
    std::map<uint32_t, uint64_t> modified;

    struct Txn {
        Live* live;
        uint64_t id;
        uint32_t left;
        int code;
    };

    static void rec_done(journal*, void* ctx, int code, const uint8_t*, uint32_t) {
        auto* t = static_cast<Txn*>(ctx);
        if (code != 0) t->code = code;
        if (--t->left != 0) return;
        Live* l = t->live;
        const uint64_t id = t->id;
        const int c = t->code;
        delete t;
        l->in_flight--;
        if (c != 0) {
            l->failed = true;
            return;
        }
        for (uint32_t k : txn_keys(id)) l->modified[k] = id;
        l->since_chkpt++;
        if (l->on_ack) l->on_ack(id);
        l->pump();
    }

    void commit_one() {
        const uint64_t id = next_id++;
        const auto keys = txn_keys(id);
        auto* t = new Txn{this, id, static_cast<uint32_t>(keys.size()), 0};
        for (size_t i = 0; i < keys.size(); i++) {
            uint8_t head[LOG_BLK_DATA_OFF];
            uint8_t data[kData];
            log_rec_blk_build(head, keys[i], id, gen, id, kData, i + 1 == keys.size() ? LOG_BLK_FLAG_LAST : 0);
            image(data, keys[i], id);
            journal_piece pieces[2] = {{head, sizeof head}, {data, kData}};
            qox_stor_log_add(&log, pieces, 2, rec_done, t);
        }
        committed.push_back(id);
        in_flight++;
        qox_stor_log_commit(&log);
    }

    static void marker_done(journal*, void* ctx, int code, const uint8_t*, uint32_t) {
        auto* l = static_cast<Live*>(ctx);
        l->in_flight--;
        if (code != 0) {
            l->failed = true;
            return;
        }
        // The marker is durable: new records carry the new generation and
        // go to the other journal; the store takes the images.
        l->gen++;
        qox_stor_log_chkpt_start(&l->log);
        std::map<uint32_t, uint64_t> snap;
        snap.swap(l->modified);
        uint8_t data[kData];
        for (auto& [k, id] : snap) {
            image(data, k, id);
            if (l->st->write(k, data) != 0) l->failed = true;
        }
        if (l->st->write_gen(l->gen) != 0 || l->st->sync() != 0) l->failed = true;
        if (l->failed) return;
        l->chkpt_state = 2;
        qox_stor_log_chkpt_complete(&l->log, chkpt_done, l);
        l->pump();
    }

    static void chkpt_done(void* arg, int code) {
        auto* l = static_cast<Live*>(arg);
        l->chkpt_state = 0;
        if (code != 0) l->failed = true;
        l->pump();
    }

    void start_checkpoint() {
        chkpt_state = 1;
        since_chkpt = 0;
        uint8_t rec[LOG_CHKPT_REC_SIZE];
        log_rec_chkpt_build(rec, gen + 1);
        journal_piece piece{rec, sizeof rec};
        in_flight++;
        qox_stor_log_add(&log, &piece, 1, marker_done, this);
        qox_stor_log_commit(&log);
    }

    // Keep the committers busy; checkpoint when due and nothing is in flight.
    void pump() {
        if (failed || stopping) return;
        if (chkpt_state == 1) return;
        if (chkpt_state == 0 && since_chkpt >= chkpt_every) {
            if (in_flight == 0) start_checkpoint();
            return;
        }
        while (in_flight < committers) commit_one();
    }
};

}  // namespace logmodel
