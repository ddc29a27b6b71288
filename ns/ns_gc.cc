#include "ns_gc.h"

#include <cstring>

#include "ns_req.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

// The factory of local requests: the name server's collector holds only
// gc_obj_del entries, which never ask for one.
qox_stor_req* ns_gc_req_get_cb(qox_stor_gc*, uint8_t*) {
    qox_log(0, "name server collector asked for a local object request");
    return nullptr;
}

qox_stor_obj_loc loc_of(const uint8_t* p) {
    qox_stor_obj_loc l;
    memcpy(l.b, p, sizeof l.b);
    return l;
}

}  // namespace

void ns_gc_init(ns_service* ns) {
    qox_stor_gc_init(&ns->gc.gc, &ns->fw.fw, &ns->bts, qox_stor_bts_index(&ns->bts, NS_INDEX_GC), ns_gc_req_get_cb);
    ns->gc.gc.priv = ns;
    ns->gc.started = 1;
}

void ns_gc_fini(ns_service* ns) {
    if (!ns->gc.started) return;
    // Entries whose message was in flight when the loop ended stay in the
    // index for the next run; their memory goes with the process.
    if (ns->gc.gc.in_flight) {
        qox_log(2, "%u GC entries still in flight at exit", ns->gc.gc.in_flight);
        return;
    }
    qox_stor_gc_fini(&ns->gc.gc);
    ns->gc.started = 0;
}

void ns_gc_make_id(const uint8_t* loc, uint8_t* id) {
    const qox_stor_obj_loc l = loc_of(loc);
    qox_stor_gc_make_id(&l, id);
}

int ns_gc_prepare(ns_service* ns, qox_stor_req* req, const uint8_t* id) {
    return qox_stor_gc_prepare(&ns->gc.gc, req, id);
}

int ns_gc_add(ns_service* ns, qox_stor_req* req, const uint8_t* id, const uint8_t* loc) {
    const qox_stor_obj_loc l = loc_of(loc);
    return qox_stor_gc_add(&ns->gc.gc, req, id, QOX_GC_OBJ_DEL, &l, nullptr, nullptr);
}

// The reply does not wait for a commit: the deletions become durable with
// the next commit of any request (an entry whose deletion is lost is only
// checked again by the collector).
void ns_req_gc_drop(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    int r = qox_stor_gc_drop(&ns->gc.gc, req);
    if (r == 1) return;
    if (qox_stor_clnt_data_is_dirty(&req->ctx)) qox_stor_clnt_data_ignore_dirty(&req->ctx);
    if (r == 0) qox_stor_req_done(req);
}
