// The object server's side of the garbage collector and of the framework
// client.
#include "os_gc.h"

#include <cstring>

#include "qox/log.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

// Passes the object server's calls on to the collector and the framework client, whose state sits
// inside os_service as os->gc and os->fw. Callers hand over raw message bytes, which are cast or
// decoded here, and callbacks from the two libraries find their way back to the service from the
// embedded member. Most functions only forward; os_gc_drop has steps of its own and may be entered
// several times for one request, with r->phase telling it where to go on.
const qox_stor_obj_loc* as_loc(const uint8_t* p) { return reinterpret_cast<const qox_stor_obj_loc*>(p); }
const qox_stor_obj_id* as_oid(const uint8_t* p) { return reinterpret_cast<const qox_stor_obj_id*>(p); }

// Works only for the gc embedded in an os_service: the service's address is computed from the
// member's, with no check.
os_service* os_of_gc(qox_stor_gc* gc) { return qox_container_of(gc, os_service, gc); }
qox_stor_req* gc_factory(qox_stor_gc* gc, uint8_t* image) { return os_gc_req_get(os_of_gc(gc), image); }

os_service* os_of_fw(qox_stor_fw* fw) { return qox_container_of(fw, os_service, fw); }
uint32_t perf_size_cb(qox_stor_fw* fw) { return os_get_perf_pld_size(os_of_fw(fw)); }
void perf_fill_cb(qox_stor_fw* fw, uint8_t* buf, uint32_t len) { os_fill_perf_pld(os_of_fw(fw), buf, len); }

}  // namespace

void os_gc_init(os_service* os) {
    // Fetches the OS_IDX_GC index from os->stor, so the storage must be set up before this call.
    qox_stor_gc_init(&os->gc, &os->fw, &os->stor, qox_stor_bts_index(&os->stor, OS_IDX_GC), gc_factory);
}

void os_gc_fini(os_service* os) {
    del_timer_sync(&os->gc.hot_timer);
    del_timer_sync(&os->gc.scan_timer);
}

void os_gc_make_id(const uint8_t* loc, uint8_t id[16]) { qox_stor_gc_make_id(as_loc(loc), id); }

int os_gc_prepare(os_service* os, qox_stor_req* req, const uint8_t* id) { return qox_stor_gc_prepare(&os->gc, req, id); }

int os_gc_add(os_service* os, qox_stor_req* req, const uint8_t* id, uint32_t op, const uint8_t* loc,
              const uint8_t* name_descr, const uint8_t* name_base) {
    qox_stor_name_desc d{};
    if (name_descr) qox_stor_name_desc_decode(name_descr, &d);
    // Without a descriptor the collector gets null rather than the zeroed d, so "no name" stays
    // distinct from an empty one.
    return qox_stor_gc_add(&os->gc, req, id, op, as_loc(loc), name_descr ? &d : nullptr, name_base);
}

int os_gc_lookup_id(os_service* os, qox_stor_req* req, const uint8_t* id) { return qox_stor_gc_lookup_id(&os->gc, req, id); }

int os_gc_drop_id(os_service* os, qox_stor_req* req, const uint8_t* id) { return qox_stor_gc_drop_id(&os->gc, req, id); }

int os_gc_chk_pending(os_service* os, const uint8_t* id, const uint8_t* loc) {
    return qox_stor_gc_chk_pending(&os->gc, id, as_loc(loc));
}

void os_gc_hot_item(os_service* os, const uint8_t* obj_id) { qox_stor_gc_hot_item(&os->gc, as_oid(obj_id)); }

int os_gc_is_hot_item(os_service* os, const uint8_t* obj_id) { return qox_stor_gc_is_hot_item(&os->gc, as_oid(obj_id)); }

// Drop message 0x1008: every entry is read first, so that the deletions
// never wait between two changes; then the deletions commit before the
// reply.
void os_gc_drop(os_service* os, qox_stor_req* req) {
    os_req* r = os_req_of(req);
    if (r->phase == OS_PH_COMMIT) {
        qox_stor_req_done(req);
        return;
    }
    const uint8_t* h = req->hdr;
    const uint32_t len = req->msg ? req->msg->size : 0;
    const uint32_t count = len >= DROP_OFF_IDS ? qox_get_le32(h + DROP_OFF_COUNT) : 0;
    // The sum is done in 64 bits: with 16-byte ids, a count of 0x10000000 would wrap to 0 in 32
    // bits and pass the check.
    if (count && uint64_t(DROP_OFF_IDS) + uint64_t(GC_ID_SIZE) * count <= len) {
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* id = h + DROP_OFF_IDS + GC_ID_SIZE * i;
            // The phase is unchanged here, so the next entry repeats the loop from the first id.
            if (qox_stor_gc_lookup_id(&os->gc, req, id) == QOX_STOR_WAITING) return;
            if (req->ctx.status == QOX_STOR_FAILED) {
                if (req->ctx.error != static_cast<int>(QOX_ERR_NOT_FOUND))
                    return qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
                // An id with no entry is no error for a drop; the failed status is cleared before
                // the next lookup.
                qox_stor_clnt_set_running(&req->ctx);
            }
        }
    }
    int st = qox_stor_gc_drop(&os->gc, req);
    if (st < 0) {
        // Throws away the changes made so far, so a failed drop leaves no half-done deletion to
        // commit.
        if (qox_stor_clnt_data_is_dirty(&req->ctx)) qox_stor_clnt_data_ignore_dirty(&req->ctx);
        return;
    }
    if (QOX_UNLIKELY(st > 0 && qox_stor_clnt_data_is_dirty(&req->ctx)))
        qox_bug("%p: a drop waits after its pre-read", static_cast<void*>(req));
    if (st > 0) return;
    // Nothing was changed, so there is no commit to wait for.
    if (!qox_stor_clnt_data_is_dirty(&req->ctx)) {
        qox_stor_req_done(req);
        return;
    }
    // Set before the commit, which may wait: the resumed request then takes the branch at the top
    // and only replies, without deleting again.
    r->phase = OS_PH_COMMIT;
    st = os_storage_commit(os, &req->ctx, 1);
    if (st == QOX_STOR_RUNNING) qox_stor_req_done(req);
    else if (st == QOX_STOR_FAILED) qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
}

int os_fw_init(os_service* os) {
    if (qox_stor_fw_init(&os->fw, &os->svc.proc, &os->svc.rpc, os->svc.id) != 0) return -1;
    qox_stor_fw_set_perf_cb(&os->fw, perf_size_cb, perf_fill_cb);
    return 0;
}

// The client lives as long as the process.
void os_fw_fini(os_service*) {}

uint64_t os_cfg_epoch(os_service* os) { return qox_stor_fw_cfg_epoch(&os->fw); }
