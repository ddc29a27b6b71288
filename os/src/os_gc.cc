// The object server's side of the garbage collector and of the framework
// client.
//
// Interim: until the core library's collector and framework client are
// in, the entries are kept in the GC index here (the same entry layout),
// hot items in an ageing bit hash, and the configuration counts as known.
#include "os_gc.h"

#include <cstring>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/util.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

constexpr uint32_t kHotOrder = 17;
constexpr uint64_t kHotMs = 40000;
constexpr uint32_t kEntryHead = 104;
qox_bhash_ageing g_hot;

void hot_timer_cb(qox_timer* t) {
    qox_bhash_ageing_cleanup(&g_hot);
    mod_timer(t, qox_period_ms(kHotMs));
}

}  // namespace

void os_gc_init(os_service* os) {
    os_gc* gc = &os->gc;
    gc->idx = qox_stor_bts_index(&os->stor, OS_IDX_GC);
    gc->start_ms = get_abs_time_ms();
    if (qox_bhash_ageing_init(&g_hot, kHotOrder) != 0) qox_alloc_failed();
    init_timer(&gc->hot_timer, &os->svc.proc, hot_timer_cb, gc);
    mod_timer(&gc->hot_timer, qox_period_ms(kHotMs));
}

void os_gc_fini(os_service* os) { del_timer_sync(&os->gc.hot_timer); }

void os_gc_make_id(const uint8_t* loc, uint8_t id[16]) {
    qox_md5(loc, OBJ_LOC_SIZE, id);
    bool zero = true;
    for (int i = 0; i < 16; i++) zero = zero && id[i] == 0;
    if (zero) qox_put_le64(id + 8, 1);
}

int os_gc_prepare(os_service* os, qox_stor_req* req, const uint8_t* id) {
    if (qox_btree_lookup_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE)) {
        qox_stor_req_set_err(req, QOX_ERR_EXISTS);
        return -1;
    }
    if (qox_stor_clnt_waiting(&req->ctx)) return 1;
    if (req->ctx.error == static_cast<int>(QOX_ERR_NOT_FOUND)) {
        qox_stor_clnt_set_running(&req->ctx);
        return 0;
    }
    qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
    return -1;
}

void os_gc_add(os_service* os, qox_stor_req* req, const uint8_t* id, uint32_t op, const uint8_t* loc,
               const uint8_t* name_descr, const uint8_t* name_base) {
    const uint32_t n = name_descr ? qox_get_le16(name_descr) : 0;
    uint8_t* rec = qox_btree_insert_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE, static_cast<int>(kEntryHead + n));
    if (!rec) {
        qox_trace(7, "GC entry not added: %d", req->ctx.error);
        qox_stor_clnt_set_running(&req->ctx);
        return;
    }
    uint8_t* v = qox_btree_vrec_val(rec);
    memset(v, 0, kEntryHead);
    qox_put_le32(v, op);
    qox_put_le64(v + 8, qox_stor_hdr_epoch(req->hdr));
    qox_put_le64(v + 16, qox_stor_hdr_arrival(req->hdr));
    memcpy(v + 24, loc, OBJ_LOC_SIZE);
    if (n) {
        qox_put_le16(v + 96, static_cast<uint16_t>(n));
        qox_put_le16(v + 98, qox_get_le16(name_descr + 2));
        qox_put_le32(v + 100, kEntryHead);
        memcpy(v + kEntryHead, name_base + qox_get_le32(name_descr + 4), n);
    }
}

int os_gc_lookup_id(os_service* os, qox_stor_req* req, const uint8_t* id) {
    if (qox_btree_lookup_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE)) return 0;
    return req->ctx.status;
}

int os_gc_drop_id(os_service* os, qox_stor_req* req, const uint8_t* id) {
    return qox_btree_delete_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE);
}

int os_gc_chk_pending(os_service*, const uint8_t*, const uint8_t*) { return 0; }

static uint32_t hot_bit(const uint8_t* obj_id, uint32_t seed) { return qox_bhash_bit_idx(obj_id, 16, seed, kHotOrder); }

void os_gc_hot_item(os_service*, const uint8_t* obj_id) {
    qox_bhash_ageing_set(&g_hot, hot_bit(obj_id, 0x61c88646));
    qox_bhash_ageing_set(&g_hot, hot_bit(obj_id, 0x9e3779b9));
}

int os_gc_is_hot_item(os_service* os, const uint8_t* obj_id) {
    if (get_abs_time_ms() - os->gc.start_ms < qox_period_ms(kHotMs)) return 1;
    return qox_bhash_ageing_test(&g_hot, hot_bit(obj_id, 0x61c88646)) &&
           qox_bhash_ageing_test(&g_hot, hot_bit(obj_id, 0x9e3779b9));
}

void os_gc_drop(os_service* os, qox_stor_req* req) {
    const uint8_t* h = req->hdr;
    const uint32_t len = req->msg ? req->msg->size : 0;
    const uint32_t count = len >= DROP_OFF_IDS ? qox_get_le32(h + DROP_OFF_COUNT) : 0;
    if (count == 0 || uint64_t(DROP_OFF_IDS) + uint64_t(16) * count > len) return qox_stor_req_set_err(req, QOX_ERR_PROTO);
    // Every entry is read first, so that the deletions do not wait.
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* id = h + DROP_OFF_IDS + 16 * i;
        if (qox_btree_lookup_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE)) continue;
        if (qox_stor_clnt_waiting(&req->ctx)) return;
        if (req->ctx.error != static_cast<int>(QOX_ERR_NOT_FOUND))
            return qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
        qox_stor_clnt_set_running(&req->ctx);
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* id = h + DROP_OFF_IDS + 16 * i;
        int st = qox_btree_delete_vkey(os->gc.idx, &req->ctx, id, GC_ID_SIZE);
        if (st == 0)
            qox_trace(7, "[%llx:%llx] deleted", static_cast<unsigned long long>(qox_get_le64(id)),
                      static_cast<unsigned long long>(qox_get_le64(id + 8)));
        else
            qox_stor_clnt_set_running(&req->ctx);
    }
    qox_stor_req_done(req);
}

namespace {

os_service* os_of_fw(qox_stor_fw* fw) { return qox_container_of(fw, os_service, fw); }
uint32_t perf_size_cb(qox_stor_fw* fw) { return os_get_perf_pld_size(os_of_fw(fw)); }
void perf_fill_cb(qox_stor_fw* fw, uint8_t* buf, uint32_t len) { os_fill_perf_pld(os_of_fw(fw), buf, len); }

}  // namespace

int os_fw_init(os_service* os) {
    if (qox_stor_fw_init(&os->fw, &os->svc.proc, &os->svc.rpc, os->svc.id) != 0) return -1;
    qox_stor_fw_set_perf_cb(&os->fw, perf_size_cb, perf_fill_cb);
    return 0;
}

// The client lives as long as the process.
void os_fw_fini(os_service*) {}

uint64_t os_cfg_epoch(os_service* os) { return qox_stor_fw_cfg_epoch(&os->fw); }
