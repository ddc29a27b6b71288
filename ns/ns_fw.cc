/*
 * Connects the name server to the framework client. The service pointer is kept in the client's
 * priv, which lets the performance callbacks find their way back from the client alone. Guard
 * probes leave through ns_fw_send_probe and return in guard_msg_resp, which passes the answer to
 * ns_guard_probe_done.
 */
#include "ns_fw.h"

#include <cstring>

#include "ns_req.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

ns_service* ns_of(qox_stor_fw* fw) { return static_cast<ns_service*>(fw->priv); }

uint32_t perf_size(qox_stor_fw* fw) { return ns_get_perf_pld_size(ns_of(fw)); }
void perf_fill(qox_stor_fw* fw, uint8_t* buf, uint32_t len) { ns_fill_perf_pld(ns_of(fw), buf, len); }

void guard_msg_resp(qox_msg* m) {
    auto* g = static_cast<ns_guard_entry*>(m->priv[0]);
    // Read the result before the message is freed.
    const uint32_t err = qox_stor_check_response(m);
    qox_free_msg(m);
    // Null once ns_fw_orphan_probe has cut the link: the guard is gone and the answer is dropped.
    if (g) ns_guard_probe_done(g, err);
}

}  // namespace

int ns_fw_init(ns_service* ns) {
    if (qox_stor_fw_init(&ns->fw.fw, &ns->svc.proc, &ns->svc.rpc, ns->svc.id) != 0) return -1;
    ns->fw.fw.priv = ns;
    qox_stor_fw_set_perf_cb(&ns->fw.fw, perf_size, perf_fill);
    return 0;
}

void ns_fw_fini(ns_service* ns) { qox_stor_fw_fini(&ns->fw.fw); }

void ns_fw_set_listen_addr(ns_service* ns) {
    if (ns->svc.listen_addr) ns->fw.fw.listen_addr = *ns->svc.listen_addr;
}

uint64_t ns_fw_cfg_epoch(ns_service* ns) { return qox_stor_fw_cfg_epoch(&ns->fw.fw); }

void ns_fw_send_probe(ns_service* ns, ns_guard_entry* g) {
    qox_stor_obj_id oid;
    // Skips the 8-byte reference id; the 64-byte object id alone picks the server.
    memcpy(oid.b, g->loc + 8, sizeof oid.b);
    const uint64_t dest = qox_stor_obj_svc_id(&ns->fw.fw, &oid);
    qox_msg* m = qox_stor_alloc_msg(&ns->fw.fw, dest, QOX_STOR_OBJ_REQ, NS_PROBE_MSG_SIZE);
    memcpy(m->data + NS_PROBE_OFF_LOC, g->loc, NS_LOC_SIZE);
    qox_put_le32(m->data + NS_PROBE_OFF_OP, NS_PROBE_OP);
    qox_put_le32(m->data + NS_PROBE_OFF_FLAGS, NS_PROBE_FLAGS);
    m->priv[0] = g;
    m->complete = guard_msg_resp;
    // Set before the submit, so that a completion can clear it.
    g->probe = m;
    qox_stor_submit(m);
}

void ns_fw_orphan_probe(qox_msg* m) { m->priv[0] = nullptr; }
