// Shared between the framework client's registration (fw_client.cc) and its
// registry (svc_registry.cc).
#pragma once

#include "qox_quarn/fw_client.h"

// What messages in flight refer to (m->priv[1]); it outlives the client,
// whose pointer it clears at fini, so a late completion finds it gone.
// The resolve job lives here too: its completion may run after fini.
struct qox_stor_fw_anchor {
    qox_stor_fw* fw;
    qox_stor_fw_anchor* next;   // the list of retired anchors
    qox_file_job resolve_job;
    qox_netaddr resolved;       // written by the resolve job
};

// The client of a message made by qox_stor_alloc_msg, or null once it
// stopped.
inline qox_stor_fw* fw_of_msg(const qox_msg* m) {
    auto* a = static_cast<qox_stor_fw_anchor*>(m->priv[1]);
    return a ? a->fw : nullptr;
}

// RPC client for the agent and for registry entries, with the framework's
// two settings (label 5, connect on demand). Ends the process without memory.
qox_rpc* fw_create_client(qox_stor_fw* fw, const qox_rpc_ops* ops, void* priv);

// Bring the next registration forward (fw_client.cc): at once, or once
// QOX_STOR_FW_REG_SOON_GAP_MS have passed since the last one went out.
// Nothing while the agent's address is being read again (a registration
// follows that anyway).
void fw_register_soon(qox_stor_fw* fw);

// Registry (svc_registry.cc).
void fw_registry_init(qox_stor_fw* fw);
void fw_registry_fini(qox_stor_fw* fw);
// The hold timer: ends the messages held longer than the client's bound.
void fw_hold_timer_cb(qox_timer* t);
// Paged fetches on the agent client, started by a registration reply.
void fw_fetch_cfg(qox_stor_fw* fw, uint64_t epoch);
void fw_fetch_svcs(qox_stor_fw* fw, uint64_t epoch);
