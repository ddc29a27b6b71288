// The agent's shared state: the blob (shared_state_format.h) it publishes
// by gossip about the services running on its host, and how a peer's blob
// is applied to this agent's service table.
#pragma once

#include <cstdint>
#include <vector>

#include "agent.h"
#include "shared_state_format.h"

// The blob of this agent: every service whose current host is this host,
// in the services list's order.
std::vector<uint8_t> make_shared_state(agent_engine* eng);
// The gossip engine's configuration-update callback: applies the blob of
// the peer's host. 0 or -1.
int gossip_cfg_update(gossip_peer* p);
// The gossip engine's reachability callback: a host lost or heard from
// again changes how its services are listed (the status epoch grows). 0.
int gossip_reach_update(gossip_peer* p);
// The status this agent lists for a service: UNREACHABLE while gossip has
// lost its current host (another host), else its status.
int32_t listed_svc_status(const agent_engine* eng, const svc_entry* s);
// Apply the blob of the host `peer`. 0, or -1 for a malformed blob (the
// records before the fault stay applied).
int parse_shared_state(agent_engine* eng, host_entry* peer, const uint8_t* blob, uint64_t len);
// One record of the host `peer`'s blob. *changed: a service's bonding
// changed; *reload: the bonding file must be read again. 0, or -1 when the
// record names another host than its sender.
int update_service_info(host_entry* peer, const ss_record& r, int* changed, int* reload);
