// The shared state: built from the service table at every publication and
// handed to the gossip engine; the blobs of the other agents are applied
// here, record by record.
#include "shared_state.h"

#include "bonding.h"
#include "gossip.h"
#include "qox/clock.h"
#include "qox/log.h"

namespace {

// The URIs are compared as text, so two spellings of one place count as different. The result is
// false while this agent's own host is unknown.
bool same_cluster_uri(const agent_engine* eng, const host_entry* peer) {
    return eng->my_host && peer->uri_text == eng->my_host->uri_text;
}

}  // namespace

// While the own host is unknown the blob has no records but is still well formed, just the 88-byte
// header. One ACTIVE and one OFFLINE service give 88 + (64 + 24) + 64 = 240 bytes.
std::vector<uint8_t> make_shared_state(agent_engine* eng) {
    ss_builder b;
    for (void* p : eng->svc_cache.records) {
        auto* s = static_cast<svc_entry*>(p);
        if (!eng->my_host || s->cur_host != eng->my_host) continue;
        ss_record r;
        r.id = s->id;
        r.status = static_cast<uint32_t>(s->status);
        r.uptime = s->uptime;
        r.bond_sn = s->bond_sn;
        // This must be the id under which the receivers know this host: update_service_info there
        // refuses a record whose current host is not the sender.
        r.cur_host = eng->host_id;
        r.pers_host = s->pers_host ? s->pers_host->id : 0;
        b.add(r, s->status == SVC_ACTIVE ? &s->addr : nullptr);
    }
    return b.finish(eng->svc_cache.sn, eng->hosts_cache.sn, eng->bonding_sn);
}

void engine_svc_cfg_changed(agent_engine* eng) {
    std::vector<uint8_t> blob = make_shared_state(eng);
    if (eng->gossip && eng->gossip->local) {
        // A blob past the gossip limit cannot travel; the agent goes on and
        // the others keep the last one they had.
        int rc = gossip_update_cfg(eng->gossip, 0, blob.data(), static_cast<uint32_t>(blob.size()));
        if (rc == -EMSGSIZE)
            qox_log(0, "shared state of %zu bytes is above the gossip limit, not published", blob.size());
        else if (rc != 0)
            qox_err("allocation failed");
    }
    // The epoch grows even without gossip or after an oversized blob: the local list has changed
    // either way, and a client between two pages must notice.
    eng->status_epoch++;
    mod_timer(&eng->notify_timer, qox_period_ms(30000));
}

int gossip_cfg_update(gossip_peer* p) {
    auto* he = static_cast<host_entry*>(p->user);
    if (!he || !he->eng) return 0;
    agent_engine* eng = he->eng;
    if (he == eng->my_host) return 0;
    qox_trace(8, "host=%016llX, epoch=%llu", static_cast<unsigned long long>(he->id),
              static_cast<unsigned long long>(p->epoch));
    return parse_shared_state(eng, he, p->blob.data(), p->blob.size());
}

int gossip_reach_update(gossip_peer* p) {
    auto* he = static_cast<host_entry*>(p->user);
    if (!he || !he->eng || he == he->eng->my_host) return 0;
    if (p->lost)
        qox_log(2, "host %016llx (%s) not heard from by gossip: its services are listed UNREACHABLE",
                static_cast<unsigned long long>(he->id), he->hostname.c_str());
    else
        qox_log(2, "host %016llx (%s) is heard from again", static_cast<unsigned long long>(he->id),
                he->hostname.c_str());
    // No service entry is touched here. listed_svc_status derives UNREACHABLE from the peer's lost
    // flag at listing time, so the last known status shows again once the host is heard from.
    he->eng->status_epoch++;
    return 0;
}

int32_t listed_svc_status(const agent_engine* eng, const svc_entry* s) {
    const host_entry* h = s->cur_host;
    if (h && h != eng->my_host && h->peer && h->peer->lost) return SVC_UNREACHABLE;
    return s->status;
}

int parse_shared_state(agent_engine* eng, host_entry* peer, const uint8_t* blob, uint64_t len) {
    ss_header h;
    switch (ss_parse_header(blob, len, &h)) {
    case SS_OK:
        break;
    case SS_ERR_SHORT:
        qox_trace(7, "wrong size");
        return -1;
    case SS_ERR_VERSION:
        qox_trace(7, "Unsupported shared state version %d", static_cast<int>(h.version));
        return -1;
    default:
        qox_trace(7, "wrong size for v1");
        return -1;
    }
    int reload = 0, changed = 0;
    // The sender must have newer bonding, the same cluster URI and a services list not ahead of
    // ours. With our bonding SN at 11 and list at 7, a peer at 12 and 7 sets the flag, while a
    // peer at 12 and 8 does not set it here.
    if (h.bond_sn > eng->bonding_sn && h.svc_epoch <= eng->svc_cache.sn && same_cluster_uri(eng, peer)) {
        qox_trace(3, "force reload bonding configuration new SN %llu", static_cast<unsigned long long>(h.bond_sn));
        reload = 1;
    }
    uint64_t pos = SS_HDR_SIZE;
    int rc = 0;
    // Both flags gather over the whole loop, so a blob that moves 50 services leads to one
    // publication and one reload, not 50. The bound is the blob's own size, so bytes received
    // beyond it are ignored.
    for (uint32_t i = 0; i < h.count; i++) {
        ss_record r;
        if (ss_next_record(blob, h.size, &pos, &r) != SS_OK) {
            qox_trace(7, "wrong size for v1");
            return -1;
        }
        if (update_service_info(peer, r, &changed, &reload) != 0) {
            rc = -1;
            break;
        }
    }
    if (rc != 0) return rc;
    if (changed) engine_svc_cfg_changed(eng);
    if (reload) submit_load_bonding(eng);
    return 0;
}

int update_service_info(host_entry* peer, const ss_record& r, int* changed, int* reload) {
    agent_engine* eng = peer->eng;
    if (r.cur_host != peer->id) {
        qox_log(1, "wrong host ID in shared status");
        return -1;
    }
    if (qox_trace_enabled(8)) {
        char addr[96] = "none";
        if (r.naddr) {
            qox_netaddr a;
            memcpy(a.b, r.addrs, SS_ADDR_SIZE);
            if (qox_format_netaddr(&a, addr, sizeof addr, 1) < 0) snprintf(addr, sizeof addr, "?");
        }
        qox_log(8, "%p host %s (epoch %llu) svc_id=%016llx status=%u nr=%d uptime=%llu addr=%s",
                static_cast<const void*>(&r), peer->hostname.c_str(), static_cast<unsigned long long>(r.bond_sn),
                static_cast<unsigned long long>(r.id), r.status, static_cast<int>(r.naddr),
                static_cast<unsigned long long>(r.uptime), addr);
    }
    svc_entry* s = find_service(eng, r.id);
    // An unknown service is no error: the sender may have a newer services list. Returning 0 lets
    // the rest of its blob be applied.
    if (!s) {
        qox_trace(7, "service %016llx not found", static_cast<unsigned long long>(r.id));
        return 0;
    }
    if (r.bond_sn > s->bond_sn) {
        if (s->cur_host == eng->my_host) {
            // This agent must first learn the newer placement from the file.
            qox_trace(3, "my svc %016llx controlled by host %s", static_cast<unsigned long long>(r.id),
                      peer->hostname.c_str());
            *reload = 1;
            return 0;
        }
        if (same_cluster_uri(eng, peer)) *reload = 1;
    }
    if (update_svc_bonding(s, r.cur_host, r.pers_host, r.bond_sn, 0) != 0) *changed = 1;
    // Status and address only of a service that runs on the sender as far
    // as this agent knows: never of one running here, and a stale record of
    // a service that moved on never hides its new place.
    if (s->cur_host == eng->my_host || s->cur_host != peer) return 0;
    bool seen = false;
    // A status outside 1 to 4 is ignored and the old one stays, so a value this agent does not
    // know never enters its table.
    if (r.status >= SVC_OFFLINE && r.status <= SVC_FAILED && s->status != static_cast<int32_t>(r.status)) {
        s->status = static_cast<int32_t>(r.status);
        seen = true;
    }
    s->uptime = r.uptime;
    // Only the first address is used, however many the record carries. A record without one leaves
    // the last known address in place.
    if (r.naddr) {
        qox_netaddr a;
        memcpy(a.b, r.addrs, SS_ADDR_SIZE);
        if (qox_netaddr_cmp(&a, &s->addr) != 0) {
            s->addr = a;
            seen = true;
        }
    }
    // The service runs on another host and this agent's blob carries only its own, so the epoch
    // grows without a publication. A new uptime alone does not count as a change.
    if (seen) eng->status_epoch++;
    return 0;
}
