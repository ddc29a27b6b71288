// Journal replay.
//
// Replay runs in phases over one read buffer:
//   SCAN     walk the transactions from the write position, checking every
//            sector and every record, until one fails or the file ends;
//   LATER    read on behind the failing one, looking for a sector of a
//            later batch (valid checksum, a non-zero sequence byte other
//            than the one the failing transaction should carry);
//   DELIVER  read the accepted transactions again and hand their records
//            on;
//   REPAIR   (a journal that is not read-only) write the last accepted
//            transaction again, cut the file behind it, sync.
//
// Why scan first. A crash can leave only the final batch incomplete: a
// batch is written only after the previous one was synced, and the space
// behind it is zero (pre-expanded) or absent. So a failing transaction
// with nothing valid behind it is that final batch, torn by the crash, and
// is dropped; every batch before it was synced. A failing transaction with
// a later batch behind it means synced data was lost: the replay refuses
// the journal before it has handed on or changed anything. A zero sequence
// byte where the next transaction would start is the normal clean end,
// read-only or not. Sectors carrying the failing transaction's own
// sequence byte belong to the torn batch itself and are not "later data",
// nor is the failing sector itself (its sequence byte is not covered by
// the checksum).
//
// Every length read from the file is checked against the bytes present
// before it is used; damage is reported through qox_stor_damage.
#include <sys/stat.h>

#include <lz4.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qox/base.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/journal_format.h"
#include "qox_quarn/stor_damage.h"

namespace {

constexpr uint32_t REPLAY_READ_MIN = 128 * 1024;

std::atomic<int> g_replay_quiet{0};

enum replay_phase { RP_SCAN, RP_LATER, RP_DELIVER };

struct replay_buf {
    uint8_t* data;
    uint64_t cap;
    uint64_t fill;
    uint64_t off;       // file offset of data[0]
    uint64_t pos;       // bytes consumed
    uint32_t eof;
    uint64_t want;      // bytes wanted at pos by the next read
    uint64_t asked;     // bytes asked by the read in flight
};

}  // namespace

void journal_set_replay_quiet(int on) { g_replay_quiet.store(on ? 1 : 0, std::memory_order_relaxed); }

int journal_replay_note_level(int level) { return g_replay_quiet.load(std::memory_order_relaxed) ? 7 : level; }

struct journal_replay_state {
    replay_buf rb;
    int phase;
    int scan_only;
    journal_replay_fn check;
    void* check_ctx;
    uint64_t file_size;
    uint64_t start;         // write position when the scan began
    uint8_t seq0;           // sequence byte expected there
    uint8_t seq;            // sequence byte the next transaction must carry
    // scan: where and why it stopped
    uint64_t stop_off;
    uint64_t later_from;
    int stop_clean;
    const char* why;
    uint64_t trans;
    uint64_t recs;
    // deliver: the last accepted transaction, written again by the repair
    uint8_t* recommit;
    uint64_t recommit_len;
    uint64_t recommit_off;
    // scratch: the transaction's stream without sector heads, decompressed records
    uint8_t* stream;
    uint64_t stream_cap;
    uint8_t* plain;
    uint64_t plain_cap;
};

void journal_replay_free(journal* j) {
    journal_replay_state* rp = j->rp;
    if (!rp) return;
    qox_free(rp->rb.data);
    qox_free(rp->recommit);
    qox_free(rp->stream);
    qox_free(rp->plain);
    qox_free(rp);
    j->rp = nullptr;
}

static uint32_t block_of(const journal* j) { return j->mode_4k ? JOURNAL_BLOCK_4K : JOURNAL_BLOCK_512; }

// Grow a scratch buffer to `len` bytes; false when memory ran out.
static bool scratch(uint8_t** buf, uint64_t* cap, uint64_t len) {
    if (*cap >= len) return true;
    void* p = qox_realloc(*buf, len ? len : 1);
    if (!p) return false;
    *buf = static_cast<uint8_t*>(p);
    *cap = len;
    return true;
}

static void rb_reset(replay_buf* rb, uint64_t off) {
    rb->fill = 0;
    rb->pos = 0;
    rb->off = off;
    rb->eof = 0;
    rb->want = JOURNAL_SECTOR;
}

// ---- records -----------------------------------------------------------------------

enum { REC_OK = 0, REC_DAMAGED = 1 };

struct rec_walk {
    journal* j;
    journal_replay_state* rp;
    int deliver;
    uint64_t toff;
    int err;                // a callback's failure
};

static int rec_emit(rec_walk* w, const uint8_t* payload, uint32_t len, uint64_t approx_off) {
    journal* j = w->j;
    w->rp->recs++;
    if (j->debug) {
        qox_log(6, "%08llx: rec len 0x%x: ", static_cast<unsigned long long>(approx_off), len);
        qox_log_hexdump(9, "  ", payload, len);
    }
    if (len == 0) return 0;
    if (!w->deliver) {
        if (w->rp->check && w->rp->check(j, w->rp->check_ctx, payload, len) != 0) {
            qox_stor_damage(j->path, approx_off, "record refused by its reader");
            w->err = -EINVAL;
            return -1;
        }
        return 0;
    }
    int r = j->rec_cb ? j->rec_cb(j, j->rec_ctx, payload, len) : 0;
    if (r != 0) {
        w->err = r < 0 ? r : -EIO;
        return -1;
    }
    return 0;
}

// Records of an uncompressed transaction, from its stream of `slen` bytes.
static int rec_walk_plain(rec_walk* w, const uint8_t* s, uint64_t slen, uint32_t tlen, const char** why) {
    const uint32_t block = block_of(w->j);
    uint64_t pos = JOURNAL_TRANS_LEN_SIZE;
    while (slen - pos >= JOURNAL_REC_LEN_SIZE) {
        const uint32_t rl = qox_get_le32(s + pos);
        const uint64_t sector_off = pos / JOURNAL_SECTOR_PAYLOAD * JOURNAL_SECTOR;
        if (rl == 0) {
            if (sector_off + block < tlen) {
                *why = "record length 0 before the last block";
                return REC_DAMAGED;
            }
            return REC_OK;
        }
        if (rl < JOURNAL_REC_LEN_SIZE) {
            *why = "record length below 4";
            return REC_DAMAGED;
        }
        if (rl > slen - pos) {
            *why = "record runs past its transaction";
            return REC_DAMAGED;
        }
        if (rec_emit(w, s + pos + JOURNAL_REC_LEN_SIZE, rl - JOURNAL_REC_LEN_SIZE, w->toff + sector_off) != 0)
            return REC_OK;
        pos += rl;
    }
    return REC_OK;
}

// Records of an LZ4 transaction.
static int rec_walk_lz4(rec_walk* w, const uint8_t* s, uint64_t slen, const char** why) {
    journal_replay_state* rp = w->rp;
    const uint64_t head = JOURNAL_TRANS_LEN_SIZE + JOURNAL_LZ4_HEAD;
    const uint32_t csize = qox_get_le32(s + JOURNAL_TRANS_LEN_SIZE);
    const uint32_t usize = qox_get_le32(s + JOURNAL_TRANS_LEN_SIZE + 4);
    if (csize > slen - head || csize > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE)) {
        *why = "compressed size runs past its transaction";
        return REC_DAMAGED;
    }
    // LZ4 expands at most about 255 times; a larger claim is not ours.
    if (usize > JOURNAL_TRANS_MAX || usize > static_cast<uint64_t>(csize) * 255 + 16) {
        *why = "uncompressed size out of range";
        return REC_DAMAGED;
    }
    if (!scratch(&rp->plain, &rp->plain_cap, usize)) {
        w->err = -ENOMEM;
        return REC_OK;
    }
    qox_trace(8, "uncompress %d -> %d", static_cast<int>(csize), static_cast<int>(usize));
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(s + head), reinterpret_cast<char*>(rp->plain),
                                        static_cast<int>(csize), static_cast<int>(usize));
    if (got < 0 || static_cast<uint32_t>(got) != usize) {
        *why = "decompression does not give the stored size";
        return REC_DAMAGED;
    }
    uint64_t pos = 0;
    while (pos < usize) {
        if (usize - pos < JOURNAL_REC_LEN_SIZE) {
            *why = "records end inside a length field";
            return REC_DAMAGED;
        }
        const uint32_t rl = qox_get_le32(rp->plain + pos);
        if (rl < JOURNAL_REC_LEN_SIZE) {
            *why = rl == 0 ? "record length 0 in a compressed transaction" : "record length below 4";
            return REC_DAMAGED;
        }
        if (rl > usize - pos) {
            *why = "record runs past its transaction";
            return REC_DAMAGED;
        }
        if (rec_emit(w, rp->plain + pos + JOURNAL_REC_LEN_SIZE, rl - JOURNAL_REC_LEN_SIZE, w->toff) != 0)
            return REC_OK;
        pos += rl;
    }
    return REC_OK;
}

// Walk (and, delivering, hand on) the records of the transaction of
// `tlen` bytes at `t`. REC_OK with w->err set when a callback failed or
// memory ran out.
static int rec_walk_trans(rec_walk* w, const uint8_t* t, uint32_t tlen, const char** why) {
    journal_replay_state* rp = w->rp;
    const uint64_t nsec = tlen / JOURNAL_SECTOR;
    const uint64_t slen = nsec * JOURNAL_SECTOR_PAYLOAD;
    if (!scratch(&rp->stream, &rp->stream_cap, slen)) {
        w->err = -ENOMEM;
        return REC_OK;
    }
    for (uint64_t i = 0; i < nsec; i++)
        memcpy(rp->stream + i * JOURNAL_SECTOR_PAYLOAD, t + i * JOURNAL_SECTOR + JOURNAL_SECTOR_HEAD,
               JOURNAL_SECTOR_PAYLOAD);
    if (w->j->lz4) return rec_walk_lz4(w, rp->stream, slen, why);
    return rec_walk_plain(w, rp->stream, slen, tlen, why);
}

// ---- transactions ----------------------------------------------------------------

enum tx_kind { TX_OK, TX_NEED, TX_STOP, TX_FAIL };

struct tx_result {
    int kind;
    uint32_t len;           // TX_OK: the transaction's length; TX_NEED: bytes wanted
    int err;                // TX_FAIL
};

// Note where and why the scan stops. `bad` is the failing sector, if any.
static tx_result tx_stop(journal_replay_state* rp, uint64_t toff, uint64_t bad, int clean, const char* why) {
    rp->stop_off = toff;
    rp->stop_clean = clean;
    rp->why = why;
    uint64_t from = toff + JOURNAL_SECTOR;
    if (bad != UINT64_MAX && bad + JOURNAL_SECTOR > from) from = bad + JOURNAL_SECTOR;
    rp->later_from = from;
    return tx_result{TX_STOP, 0, 0};
}

// Check the transaction at the buffer's position; on success its records
// have been walked (and delivered when delivering).
static tx_result tx_next(journal* j, journal_replay_state* rp, int deliver) {
    replay_buf* rb = &rp->rb;
    const uint64_t toff = rb->off + rb->pos;
    const uint64_t avail = rb->fill - rb->pos;
    const uint8_t* t = rb->data + rb->pos;
    const uint32_t block = block_of(j);
    const uint64_t present = rp->file_size > toff ? rp->file_size - toff : 0;

    if (avail < JOURNAL_SECTOR) {
        if (!rb->eof) return tx_result{TX_NEED, JOURNAL_SECTOR, 0};
        if (avail == 0) return tx_stop(rp, toff, UINT64_MAX, 1, "end of file");
        qox_log(journal_replay_note_level(2), "journal: abort partial transaction at %lld", static_cast<long long>(toff));
        return tx_stop(rp, toff, UINT64_MAX, 0, "partial sector at end of file");
    }
    const uint32_t tlen = qox_get_le32(t + JOURNAL_SECTOR_HEAD);
    if (j->debug)
        qox_log(6, "%08llx: trans hdr: len 0x%x, seq %02x", static_cast<unsigned long long>(toff), tlen, t[0]);
    if (t[0] == 0) {
        qox_log(journal_replay_note_level(2), "journal: finish replay at %lld", static_cast<long long>(toff));
        return tx_stop(rp, toff, UINT64_MAX, 1, "zero sequence byte");
    }
    if (t[0] != rp->seq) {
        qox_log(journal_replay_note_level(2), "journal: corrupted commit seq at %lld", static_cast<long long>(toff));
        return tx_stop(rp, toff, toff, 0, "wrong sequence byte");
    }
    if (!journal_sector_crc_ok(t)) {
        qox_log(journal_replay_note_level(2), "journal: sector checksum mismatch at %lld", static_cast<long long>(toff));
        return tx_stop(rp, toff, toff, 0, "sector checksum mismatch");
    }
    if (tlen < block || tlen % block != 0)
        return tx_stop(rp, toff, toff, 0, "transaction length not a multiple of the block size");
    if (tlen > present) {
        qox_log(journal_replay_note_level(2), "journal: abort partial transaction at %lld", static_cast<long long>(toff));
        return tx_stop(rp, toff, toff, 0, "transaction runs past the end of the file");
    }
    if (avail < tlen) {
        if (!rb->eof) return tx_result{TX_NEED, tlen, 0};
        return tx_stop(rp, toff, toff, 0, "transaction runs past the end of the file");
    }
    for (uint32_t s = JOURNAL_SECTOR; s < tlen; s += JOURNAL_SECTOR) {
        const uint8_t* sec = t + s;
        if (sec[0] == 0) {
            qox_log(journal_replay_note_level(2), "journal: abort last transaction at %lld+%lld", static_cast<long long>(toff),
                    static_cast<long long>(toff + s));
            return tx_stop(rp, toff, toff + s, 0, "transaction lacks a sector");
        }
        if (sec[0] != rp->seq) {
            qox_log(journal_replay_note_level(2), "journal: corrupted commit seq at %lld", static_cast<long long>(toff + s));
            return tx_stop(rp, toff, toff + s, 0, "wrong sequence byte inside a transaction");
        }
        if (!journal_sector_crc_ok(sec)) {
            qox_log(journal_replay_note_level(2), "journal: sector checksum mismatch at %lld", static_cast<long long>(toff + s));
            return tx_stop(rp, toff, toff + s, 0, "sector checksum mismatch inside a transaction");
        }
    }
    // Every sector is as written: damage in the records themselves is no
    // crash artefact, and the journal is refused whatever follows.
    rec_walk w{j, rp, deliver, toff, 0};
    const char* why = nullptr;
    if (rec_walk_trans(&w, t, tlen, &why) == REC_DAMAGED) {
        qox_stor_damage(j->path, toff, "%s", why);
        j->end.kind = JOURNAL_END_DAMAGED;
        j->end.stop_offset = toff;
        j->end.valid_end = toff;
        j->end.why = why;
        return tx_result{TX_FAIL, 0, -EINVAL};
    }
    if (w.err == -EINVAL && !deliver) {
        j->end.kind = JOURNAL_END_DAMAGED;
        j->end.stop_offset = toff;
        j->end.valid_end = toff;
        j->end.why = "record refused by its reader";
    }
    if (w.err) return tx_result{TX_FAIL, 0, w.err};
    return tx_result{TX_OK, tlen, 0};
}

// ---- the replay operation ---------------------------------------------------------------

static int rp_read(journal_op* op);
static int rp_parse(journal_op* op);
static int rp_repair_recommit(journal_op* op);

static int rp_fail(journal_op* op, int err) {
    journal_op_fail(op, err, err == -ENOMEM ? QOX_ERR_NOMEM : QOX_ERR_IO);
    op->next = nullptr;
    return JOURNAL_STEP_GO;
}

// Make room for `want` bytes at the buffer's position and read on.
static int rp_need(journal_op* op, uint64_t want) {
    replay_buf* rb = &op->j->rp->rb;
    if (rb->pos > 0) {
        memmove(rb->data, rb->data + rb->pos, rb->fill - rb->pos);
        rb->off += rb->pos;
        rb->fill -= rb->pos;
        rb->pos = 0;
    }
    rb->want = want;
    uint64_t cap = want > REPLAY_READ_MIN ? want : REPLAY_READ_MIN;
    if (cap < rb->fill + JOURNAL_SECTOR) cap = rb->fill + REPLAY_READ_MIN;
    if (!scratch(&rb->data, &rb->cap, cap)) return rp_fail(op, -ENOMEM);
    op->next = rp_read;
    return JOURNAL_STEP_GO;
}

static int rp_read_done(journal_op* op) {
    journal* j = op->j;
    replay_buf* rb = &j->rp->rb;
    const int64_t r = op->io->result;
    journal_op_release_io(op);
    if (r < 0) {
        qox_log(0, "journal: can't read at %lld/%d err=%d(%s)", static_cast<long long>(rb->off + rb->fill),
                static_cast<int>(rb->asked), static_cast<int>(-r), qox_strerror(static_cast<int>(r)));
        return rp_fail(op, static_cast<int>(r));
    }
    rb->fill += static_cast<uint64_t>(r);
    // Reads come back short only at the end of the file.
    if (static_cast<uint64_t>(r) < rb->asked) rb->eof = 1;
    op->next = rp_parse;
    return JOURNAL_STEP_GO;
}

static int rp_read(journal_op* op) {
    journal* j = op->j;
    replay_buf* rb = &j->rp->rb;
    rb->asked = rb->cap - rb->fill;
    qox_io_op* io = journal_op_io(op, j->file);
    op->next = rp_read_done;
    return journal_op_issued(op, j->file->ops->read(io, rb->data + rb->fill, rb->asked, rb->off + rb->fill),
                             &io->result);
}

// Classification is complete: record it and go on with the delivery, or end.
static int rp_classified(journal_op* op, uint64_t later) {
    journal* j = op->j;
    journal_replay_state* rp = j->rp;
    journal_end* e = &j->end;
    e->valid_end = rp->stop_off;
    e->stop_offset = rp->stop_off;
    e->transactions = rp->trans;
    e->records = rp->recs;
    e->next_seq = rp->seq;
    e->why = rp->why;
    if (later != UINT64_MAX) {
        e->kind = JOURNAL_END_DAMAGED;
        e->later_offset = later;
        qox_stor_damage(j->path, rp->stop_off, "%s, and a later batch follows at %llu: journal refused", rp->why,
                        static_cast<unsigned long long>(later));
        return rp_fail(op, -EINVAL);
    }
    e->kind = rp->stop_clean ? JOURNAL_END_CLEAN : JOURNAL_END_TORN;
    qox_log(journal_replay_note_level(2), "journal %s: %llu transactions end at %llu: %s (%s)", j->path,
            static_cast<unsigned long long>(rp->trans), static_cast<unsigned long long>(rp->stop_off),
            rp->stop_clean ? "clean end" : "final batch torn and dropped", rp->why);
    if (rp->scan_only) {
        op->next = nullptr;
        return JOURNAL_STEP_GO;
    }
    rp->phase = RP_DELIVER;
    rp->seq = rp->seq0;
    rp->trans = 0;
    rp->recs = 0;
    rb_reset(&rp->rb, rp->start);
    if (e->transactions == 0) {
        op->next = rp_repair_recommit;
        return JOURNAL_STEP_GO;
    }
    return rp_need(op, JOURNAL_SECTOR);
}

static int rp_parse_later(journal_op* op) {
    journal_replay_state* rp = op->j->rp;
    replay_buf* rb = &rp->rb;
    while (rb->fill - rb->pos >= JOURNAL_SECTOR) {
        const uint8_t* s = rb->data + rb->pos;
        if (s[0] != 0 && s[0] != rp->seq && journal_sector_crc_ok(s)) return rp_classified(op, rb->off + rb->pos);
        rb->pos += JOURNAL_SECTOR;
    }
    if (rb->eof) return rp_classified(op, UINT64_MAX);
    return rp_need(op, JOURNAL_SECTOR);
}

static int rp_parse(journal_op* op) {
    journal* j = op->j;
    journal_replay_state* rp = j->rp;
    replay_buf* rb = &rp->rb;
    if (rp->phase == RP_LATER) return rp_parse_later(op);
    const int deliver = rp->phase == RP_DELIVER;
    for (;;) {
        if (deliver && rp->trans == j->end.transactions) {
            if (rb->off + rb->pos != j->end.valid_end) return rp_fail(op, -EIO);
            op->next = j->read_only ? nullptr : rp_repair_recommit;
            return JOURNAL_STEP_GO;
        }
        tx_result r = tx_next(j, rp, deliver);
        switch (r.kind) {
        case TX_NEED:
            return rp_need(op, r.len);
        case TX_FAIL:
            return rp_fail(op, r.err);
        case TX_STOP:
            if (deliver) {
                // The file no longer reads as it did during the scan.
                qox_log(0, "journal %s: changed during replay at %llu", j->path,
                        static_cast<unsigned long long>(rb->off + rb->pos));
                return rp_fail(op, -EIO);
            }
            rp->phase = RP_LATER;
            rb_reset(rb, rp->later_from);
            if (rp->later_from >= rp->file_size) return rp_classified(op, UINT64_MAX);
            return rp_need(op, JOURNAL_SECTOR);
        case TX_OK:
            break;
        }
        if (deliver && !j->read_only && rp->trans + 1 == j->end.transactions) {
            if (!scratch(&rp->recommit, &rp->recommit_len, r.len)) return rp_fail(op, -ENOMEM);
            memcpy(rp->recommit, rb->data + rb->pos, r.len);
            rp->recommit_len = r.len;
            rp->recommit_off = rb->off + rb->pos;
        }
        rp->seq = journal_seq_next(rp->seq);
        rp->trans++;
        rb->pos += r.len;
    }
}

// ---- repair ---------------------------------------------------------------------------

static int rp_repair_synced(journal_op* op) {
    const int64_t r = op->io->result;
    journal_op_release_io(op);
    if (r < 0) {
        qox_log(0, "journal: failed to sync with err=%d", static_cast<int>(r));
        return rp_fail(op, static_cast<int>(r));
    }
    return JOURNAL_STEP_GO;
}

static int rp_repair_truncated(journal_op* op) {
    journal* j = op->j;
    const int64_t r = op->io->result;
    journal_op_release_io(op);
    if (r < 0) {
        qox_log(0, "journal: failed to truncate with err=%d", static_cast<int>(r));
        return rp_fail(op, static_cast<int>(r));
    }
    qox_io_op* io = journal_op_io(op, j->file);
    op->next = rp_repair_synced;
    return journal_op_issued(op, j->file->ops->fsync(io), &io->result);
}

static int rp_repair_truncate(journal_op* op) {
    journal* j = op->j;
    qox_log(journal_replay_note_level(2), "journal: truncating at %lld", static_cast<long long>(j->end.valid_end));
    qox_io_op* io = journal_op_io(op, j->file);
    op->next = rp_repair_truncated;
    return journal_op_issued(op, j->file->ops->truncate(io, j->end.valid_end), &io->result);
}

static int rp_repair_recommitted(journal_op* op) {
    journal_replay_state* rp = op->j->rp;
    int64_t r = op->io->result;
    if (r >= 0 && static_cast<uint64_t>(r) != rp->recommit_len) r = -EIO;
    journal_op_release_io(op);
    if (r < 0) {
        qox_log(0, "journal: failed to recommit with err=%d", static_cast<int>(r));
        return rp_fail(op, static_cast<int>(r));
    }
    op->next = rp_repair_truncate;
    return JOURNAL_STEP_GO;
}

static int rp_repair_recommit(journal_op* op) {
    journal* j = op->j;
    journal_replay_state* rp = j->rp;
    if (j->read_only) return JOURNAL_STEP_GO;
    if (rp->recommit_len == 0) {
        op->next = rp_repair_truncate;
        return JOURNAL_STEP_GO;
    }
    qox_log(journal_replay_note_level(2), "journal: recommit %uB at %lld", static_cast<unsigned>(rp->recommit_len),
            static_cast<long long>(rp->recommit_off));
    qox_io_op* io = journal_op_io(op, j->file);
    op->next = rp_repair_recommitted;
    return journal_op_issued(op, j->file->ops->write(io, rp->recommit, rp->recommit_len, rp->recommit_off),
                             &io->result);
}

// ---- entry points ----------------------------------------------------------------------

static void rp_begin(journal* j, int scan_only, journal_replay_fn check, void* check_ctx) {
    if (!j->file) qox_bug("journal: replay of a journal that is not open");
    if (j->rp || j->op.running) qox_bug("journal %s: replay during a replay", j->path);
    auto* rp = static_cast<journal_replay_state*>(qox_zalloc(sizeof(journal_replay_state)));
    if (!rp) qox_alloc_failed();
    j->rp = rp;
    rp->scan_only = scan_only;
    rp->check = check;
    rp->check_ctx = check_ctx;
    rp->start = j->write_pos;
    rp->seq0 = rp->seq = j->next_seq;
    rp->file_size = UINT64_MAX;
    struct stat st;
    if (j->file->fd >= 0 && qox_fs_fstat(j->file->fd, &st) == 0) rp->file_size = static_cast<uint64_t>(st.st_size);
    rb_reset(&rp->rb, rp->start);
}

static int rp_first(journal_op* op) {
    journal* j = op->j;
    journal_replay_state* rp = j->rp;
    if (j->end.kind == JOURNAL_END_DAMAGED) return rp_fail(op, -EINVAL);
    if (j->end.kind != JOURNAL_END_NONE && !rp->scan_only) {
        // Scanned already: hand on what the scan accepted.
        rp->phase = RP_SCAN;
        rp->stop_off = j->end.stop_offset;
        rp->stop_clean = j->end.kind == JOURNAL_END_CLEAN;
        rp->why = j->end.why;
        rp->trans = j->end.transactions;
        rp->recs = j->end.records;
        rp->seq = j->end.next_seq;
        return rp_classified(op, UINT64_MAX);
    }
    rp->phase = RP_SCAN;
    return rp_need(op, JOURNAL_SECTOR);
}

// End of a scan or replay: called by the embedded operation's finalizer,
// before the completion runs.
void journal_replay_end(journal* j, int err) {
    journal_replay_state* rp = j->rp;
    if (!rp) return;
    if (err == 0 && !rp->scan_only) {
        j->write_pos = j->end.valid_end;
        j->durable_end = j->end.valid_end;
        j->next_seq = j->end.next_seq;
    }
    journal_replay_free(j);
    j->rec_cb = nullptr;
    j->rec_ctx = nullptr;
}

int journal_scan(journal* j, journal_replay_fn check, void* ctx, const journal_completion* c) {
    rp_begin(j, 1, check, ctx);
    return journal_op_start(&j->op, rp_first, c);
}

int journal_replay(journal* j, journal_replay_fn cb, void* ctx, const journal_completion* c) {
    rp_begin(j, 0, nullptr, nullptr);
    j->rec_cb = cb;
    j->rec_ctx = ctx;
    return journal_op_start(&j->op, rp_first, c);
}
