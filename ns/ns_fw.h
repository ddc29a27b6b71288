// What the name server asks of the framework client: the configuration
// epoch that admission waits for, and the routing of guard probes to the
// object server of a location.
#pragma once

#include <cstdint>

struct ns_service;
struct ns_guard_entry;

struct ns_fw {
    uint64_t cfg_epoch;
};

// 0, or -1 after a level-0 message.
int ns_fw_init(ns_service* ns);
void ns_fw_fini(ns_service* ns);
// Copy the bound address into the client before the loop runs.
void ns_fw_set_listen_addr(ns_service* ns);
// The applied configuration epoch, 0 while none.
uint64_t ns_fw_cfg_epoch(ns_service* ns);
// Send the probe of a guard; its completion calls ns_guard_probe_done.
void ns_fw_send_probe(ns_service* ns, ns_guard_entry* g);
