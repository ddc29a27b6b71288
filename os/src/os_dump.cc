// The dump of the object index and the usage index to the log on SIGUSR2.
// It only reads, without a transaction, one leaf per turn of the loop so
// that requests are still served during a large dump; changes made
// meanwhile may or may not be seen.
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

// Walks the object index and then the usage index, logging records through a callback. os_dump
// resets the shared state in g_os.dump and wakes g_dump_job; each dump_step run asks the tree for
// the next records, and dump_obj_cb or dump_stat_cb saves the last key so that the next run can
// resume there. When the tree has to wait, the walk pauses until dump_complete_cb wakes the job
// again. The end of an index arrives as QOX_ERR_NOT_FOUND in on_dump_err, which moves from step 0
// to step 1 or finishes.
constexpr int kLevel = 2;
qox_job g_dump_job;

os_dump_ctx* D() { return &g_os.dump; }

void fini_dump_context() {
    qox_stor_clnt_release_blks(&D()->ctx);
    D()->in_progress = 0;
}

void log_slots(const uint8_t* ext) {
    // Signed, because an inode starts at -1: slot 0, the metadata block, prints as [-1] and chunk
    // 0 as [0]. Extent 1 starts at 15 and prints [15] to [30].
    const int32_t first = static_cast<int32_t>(qox_get_le32(ext + EXT_OFF_FIRST));
    for (uint32_t s = 0; s < EXT_SLOTS; s++)
        qox_log(kLevel, "\t[%d] -> #%llx", first + static_cast<int32_t>(s),
                static_cast<unsigned long long>(qox_get_le64(ext + EXT_OFF_SLOTS + 8 * s)));
}

void dump_obj_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void*) {
    os_dump_ctx* d = D();
    uint8_t key[OBJ_ID_SIZE] = {};
    const int klen = plen + slen;
    if (klen != OBJ_ID_SIZE) return;
    if (plen) memcpy(key, prefix, static_cast<size_t>(plen));
    memcpy(key + plen, skey, static_cast<size_t>(slen));
    // Saved before the length check below, so the walk also moves past a record too short to
    // print.
    memcpy(d->last_key, key, OBJ_ID_SIZE);
    d->has_key = 1;
    const uint32_t vlen = qox_btree_vrec_len(rec);
    if (vlen < EXTENT_SIZE) return;
    const uint8_t* v = qox_btree_vrec_val(rec);
    // An extent's key is the object id with its last word raised by the extent number, so extent 1
    // of INODE {50} prints as EXTENT {51}.
    const unsigned long long tag = static_cast<unsigned long long>(qox_get_le64(key + OBJ_ID_SIZE - 8));
    // Extent n from 1 up starts at chunk 16n-1, which is at least 15, so -1 marks an inode.
    if (static_cast<int32_t>(qox_get_le32(v + EXT_OFF_FIRST)) == -1 && vlen >= INODE_SIZE) {
        const int k = v[INO_OFF_CHUNK_BITS];
        qox_log(kLevel, "INODE {%llx}", tag);
        qox_log(kLevel, "\tmetadata size = %llu", static_cast<unsigned long long>(qox_get_le32(v + INO_OFF_META_SIZE)));
        qox_log(kLevel, "\tdata size     = %llu", static_cast<unsigned long long>(qox_get_le64(v + INO_OFF_SIZE)));
        qox_log(kLevel, "\tattrib        = %#llx", static_cast<unsigned long long>(qox_get_le64(v + INO_OFF_ATTRS)));
        qox_log(kLevel, "\tchunk size    = %u", k ? 1u << k : 1u);
        // The references follow on the same line.
        std::string refs = "\treferences:";
        const uint32_t n = v[INO_OFF_NREFS];
        // The bound of 16 keeps a larger stored count from reading past the inode: 256 + 16 * 8 =
        // 384.
        for (uint32_t i = 0; i < n && i < INO_MAX_REFS; i++) {
            char buf[24];
            snprintf(buf, sizeof buf, " #%llx", static_cast<unsigned long long>(qox_get_le64(v + INO_OFF_REFS + 8 * i)));
            refs += buf;
        }
        qox_log(kLevel, "%s", refs.c_str());
        log_slots(v);
        d->inodes++;
    } else {
        qox_log(kLevel, "EXTENT {%llx}", tag);
        log_slots(v);
        d->extents++;
    }
}

void dump_stat_cb(const uint8_t* prefix, int plen, const uint8_t* skey, int slen, uint8_t* rec, void*) {
    os_dump_ctx* d = D();
    uint8_t key[8] = {};
    if (plen + slen != 8) return;
    if (plen) memcpy(key, prefix, static_cast<size_t>(plen));
    memcpy(key + plen, skey, static_cast<size_t>(slen));
    memcpy(d->last_key, key, 8);
    d->has_key = 1;
    qox_log(kLevel, "STAT #%llx", static_cast<unsigned long long>(qox_get_le64(key)));
    // The values are printed as stored, not brought forward; compare last_ts with the current hour
    // logged at the start of this pass.
    qox_log(kLevel, "\tlast_ts   = %llu", static_cast<unsigned long long>(qox_get_le64(rec + STAT_OFF_LAST_TS)));
    qox_log(kLevel, "\tsize_curr = %llu", static_cast<unsigned long long>(qox_get_le64(rec + STAT_OFF_CURR)));
    qox_log(kLevel, "\tsize_hmax = %llu", static_cast<unsigned long long>(qox_get_le64(rec + STAT_OFF_HMAX)));
    qox_log(kLevel, "\tsize_hint = %llu", static_cast<unsigned long long>(qox_get_le64(rec + STAT_OFF_HINT)));
    d->stats++;
}

// The end of a walk (error 8) or its failure.
void on_dump_err(int err) {
    os_dump_ctx* d = D();
    if (err != static_cast<int>(QOX_ERR_NOT_FOUND)) {
        qox_trace(7, "failed, err=%d", err);
        fini_dump_context();
        return;
    }
    // The end of the first walk came as a failure, so the context is set running again before the
    // second index uses it.
    qox_stor_clnt_set_running(&d->ctx);
    qox_stor_clnt_release_blks(&d->ctx);
    if (d->step == 0) {
        qox_log(kLevel, "DUMP stat, current hour %llu", static_cast<unsigned long long>(os_stat_hour()));
        d->step = 1;
        // last_key now holds a 64-byte object id, which must not serve as the 8-byte starting key
        // of the usage index.
        d->has_key = 0;
        qox_job_wakeup(&g_dump_job);
        return;
    }
    qox_log(kLevel, "DUMP completed: %u inodes, %u extents, %u stat entries", d->inodes, d->extents, d->stats);
    fini_dump_context();
}

// One leaf per run.
void dump_step(qox_job*) {
    os_dump_ctx* d = D();
    if (!d->in_progress || qox_stor_clnt_waiting(&d->ctx)) return;
    qox_stor_bts* s = &g_os.stor;
    int st;
    if (d->step == 0) {
        static const qox_btree_iter_cbs cbs = {nullptr, dump_obj_cb, nullptr};
        st = qox_btree_next_vkey(qox_stor_bts_index(s, OS_IDX_OBJ), &d->ctx, d->has_key ? d->last_key : nullptr,
                                 d->has_key ? OBJ_ID_SIZE : 0, d->has_key, &cbs, 0);
    } else {
        static const qox_btree_iter_cbs cbs = {nullptr, dump_stat_cb, nullptr};
        st = qox_btree_next(qox_stor_bts_index(s, OS_IDX_STAT), &d->ctx, d->has_key ? d->last_key : nullptr,
                            d->has_key, &cbs, 0);
    }
    if (st == QOX_STOR_WAITING) return;
    if (st == QOX_STOR_FAILED) {
        on_dump_err(d->ctx.error);
        return;
    }
    // The callbacks copied the key, so the next run needs no pointer into the leaf and its blocks
    // need not stay held between runs.
    qox_stor_clnt_release_blks(&d->ctx);
    qox_job_wakeup(&g_dump_job);
}

void dump_complete_cb(qox_stor_clnt_ctx* ctx) {
    if (ctx->status == QOX_STOR_FAILED) {
        on_dump_err(ctx->error);
        return;
    }
    qox_job_wakeup(&g_dump_job);
}

void init_dump_context() {
    os_dump_ctx* d = D();
    memset(static_cast<void*>(d), 0, sizeof(*d));
    qox_stor_clnt_init(&d->ctx);
    d->ctx.wakeup = dump_complete_cb;
    d->in_progress = 1;
}

}  // namespace

void os_dump(qox_process* p, int, qox_stor_service*) {
    // There is one context, and resetting it under a running walk would lose its position and the
    // blocks it holds.
    if (D()->in_progress) {
        qox_trace(7, "in progress");
        qox_log(kLevel, "DUMP in progress");
        return;
    }
    if (!g_os.opened || qox_process_terminating(p)) return;
    // The job is global and reused, so just the first dump that gets this far initialises it.
    static bool job_ready = false;
    if (!job_ready) {
        qox_job_init(&g_dump_job, p, dump_step, nullptr);
        job_ready = true;
    }
    init_dump_context();
    qox_log(kLevel, "DUMP objects");
    qox_job_wakeup(&g_dump_job);
}
