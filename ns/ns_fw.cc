#include "ns_fw.h"

#include "ns_req.h"
#include "qox_quarn/stor_err.h"

// Without a framework client every configuration counts as known and no
// object server can be reached: a probe ends as one without a route.
int ns_fw_init(ns_service* ns) {
    ns->fw.cfg_epoch = 1;
    return 0;
}

void ns_fw_fini(ns_service*) {}

void ns_fw_set_listen_addr(ns_service*) {}

uint64_t ns_fw_cfg_epoch(ns_service* ns) { return ns->fw.cfg_epoch; }

void ns_fw_send_probe(ns_service*, ns_guard_entry* g) {
    g->probe = nullptr;
    ns_guard_probe_done(g, QOX_ERR_NOT_READY);
}
