#include "ns_gc.h"

#include <openssl/evp.h>

#include <cstring>

#include "ns_req.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

qox_btree* gc_index(ns_service* ns) { return qox_stor_bts_index(&ns->bts, NS_INDEX_GC); }

unsigned long long w0(const uint8_t* id) { return qox_get_le64(id); }
unsigned long long w1(const uint8_t* id) { return qox_get_le64(id + 8); }

enum : uint32_t {
    GC_DROP_OFF_COUNT = 84,
    GC_DROP_OFF_IDS = 88,
};

}  // namespace

void ns_gc_init(ns_service* ns) { ns->gc.added = 0; }

void ns_gc_fini(ns_service*) {}

void ns_gc_make_id(const uint8_t* loc, uint8_t* id) {
    unsigned int n = 0;
    if (EVP_Digest(loc, NS_LOC_SIZE, id, &n, EVP_md5(), nullptr) != 1 || n != NS_GC_ID_SIZE)
        qox_bug("MD5 of an object location failed");
    static const uint8_t zero[NS_GC_ID_SIZE] = {};
    if (memcmp(id, zero, NS_GC_ID_SIZE) == 0) qox_put_le64(id + 8, 1);
}

int ns_gc_prepare(ns_service* ns, qox_stor_req* req, const uint8_t* id) {
    uint8_t* rec = qox_btree_lookup_vkey(gc_index(ns), &req->ctx, id, NS_GC_ID_SIZE);
    if (rec) {
        qox_trace(7, "[%llx:%llx] exists", w0(id), w1(id));
        qox_stor_clnt_set_err(&req->ctx, QOX_ERR_EXISTS);
        return -1;
    }
    if (req->ctx.status == QOX_STOR_WAITING) return 1;
    if (req->ctx.error == static_cast<int32_t>(QOX_ERR_NOT_FOUND)) {
        qox_stor_clnt_set_running(&req->ctx);
        return 0;
    }
    return -1;
}

int ns_gc_add(ns_service* ns, qox_stor_req* req, const uint8_t* id, const uint8_t* loc) {
    qox_btree* t = gc_index(ns);
    if (qox_btree_lookup_vkey(t, &req->ctx, id, NS_GC_ID_SIZE)) return 0;
    if (req->ctx.status == QOX_STOR_WAITING) return 1;
    if (req->ctx.error != static_cast<int32_t>(QOX_ERR_NOT_FOUND)) return -1;
    qox_stor_clnt_set_running(&req->ctx);
    uint8_t* rec = qox_btree_insert_vkey(t, &req->ctx, id, NS_GC_ID_SIZE, NS_GC_ENTRY_SIZE);
    if (!rec) return req->ctx.status;
    uint8_t* v = qox_btree_vrec_val(rec);
    memset(v, 0, NS_GC_ENTRY_SIZE);
    qox_put_le32(v, NS_GC_OBJ_DEL);
    qox_put_le64(v + 8, qox_stor_hdr_epoch(req->hdr));
    qox_put_le64(v + 16, qox_stor_hdr_arrival(req->hdr));
    memcpy(v + 24, loc, NS_LOC_SIZE);
    ns->gc.added++;
    qox_trace(7, "gc_obj_del [%llx:%llx] {%llx} #%llx", w0(id), w1(id),
              static_cast<unsigned long long>(qox_get_le64(loc + 64)),
              static_cast<unsigned long long>(qox_get_le64(loc)));
    return 0;
}

// The drop message: u32 0 at 80, u32 count at 84, count ids from 88. Every
// id is deleted in the request's transaction; ids not in the index are
// skipped. The reply does not wait for a commit: the deletions become
// durable with the next commit of any request.
void ns_req_gc_drop(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    const qox_msg* m = req->msg;
    const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 8);
    const uint32_t count = p ? qox_get_le32(p + 4) : 0;
    if (!p || count == 0 || !qox_stor_msg_part(m, GC_DROP_OFF_IDS, uint64_t{count} * NS_GC_ID_SIZE)) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    for (; req->pos < count; req->pos++) {
        const uint8_t* id = m->data + GC_DROP_OFF_IDS + req->pos * NS_GC_ID_SIZE;
        int r = qox_btree_delete_vkey(gc_index(ns), &req->ctx, id, NS_GC_ID_SIZE);
        if (r == 1) return;
        if (r == 0) {
            qox_trace(7, "[%llx:%llx] deleted", w0(id), w1(id));
            continue;
        }
        if (req->ctx.error == static_cast<int32_t>(QOX_ERR_NOT_FOUND)) {
            qox_trace(7, "[%llx:%llx] not found", w0(id), w1(id));
            qox_stor_clnt_set_running(&req->ctx);
            continue;
        }
        qox_trace(7, "[%llx:%llx] err=%d", w0(id), w1(id), req->ctx.error);
        ns_req_fail(req, static_cast<uint32_t>(req->ctx.error));
        return;
    }
    qox_stor_clnt_data_ignore_dirty(&req->ctx);
    qox_stor_req_done(req);
}
