// What the name server asks of the framework client: registration with the
// host agent (with the performance payload), the configuration epoch that
// admission waits for, and the routing of guard probes to the object server
// of a location.
#pragma once

#include <cstdint>

#include "qox_quarn/fw_client.h"

struct ns_service;
struct ns_guard_entry;

struct ns_fw {
    qox_stor_fw fw;
};

// 0, or -1 (the caller logs).
int ns_fw_init(ns_service* ns);
void ns_fw_fini(ns_service* ns);
// Copy the bound address into the client before the loop runs, so that the
// first registration carries it.
void ns_fw_set_listen_addr(ns_service* ns);
// The applied configuration epoch, 0 while none.
uint64_t ns_fw_cfg_epoch(ns_service* ns);
// Send the probe of a guard (0x1202 op 7) to the object server of its
// location; its completion calls ns_guard_probe_done.
void ns_fw_send_probe(ns_service* ns, ns_guard_entry* g);
// Forget the guard of a probe still in flight (the process is ending).
void ns_fw_orphan_probe(qox_msg* m);
