// The configuration service's request handlers: lists, changes and host
// heartbeats (layouts in quarn_cfg/cfg_msg.h). Changes only check and
// start a save here; update_done answers them once the file is durable.
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg_service.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_cfg/cfg_msg.h"

namespace {

uint32_t msg_len(const qox_stor_req* req) { return req->msg->size; }
const uint8_t* msg_bytes(const qox_stor_req* req) { return req->msg->data; }

// A list reply of the largest size; cut to what it holds by finish_list.
uint8_t* start_list(qox_stor_req* req) {
    // Allocated before the page's length is known, so that entries can be encoded straight into it
    // behind the QUARN_CFG_LIST_RSP_FIXED bytes.
    req->rsp = qox_stor_alloc_response(req->hdr, QOX_STOR_MAX_MSG);
    return req->rsp->data;
}

// A list request that holds its fields (`decode_err` 0) and whose position
// continues the current epoch; otherwise the error is set and false.
bool list_admit(qox_stor_req* req, uint32_t decode_err, uint64_t version, uint32_t pos, uint64_t epoch) {
    // A decode error is tested first, so the version and position of a request that did not decode
    // are not looked at.
    uint32_t err = decode_err ? uint32_t{QOX_ERR_PROTO} : qox_stor_list_check_req(version, pos, epoch);
    if (err) qox_stor_req_set_err(req, err);
    return err == 0;
}

// Ends a list reply. entry_bytes counts only the entries, without the fixed part, so 0 gives a
// reply of exactly QUARN_CFG_LIST_RSP_FIXED bytes. The length is set both in the message header
// and in rsp->size, and the two must agree.
void finish_list(qox_stor_req* req, uint32_t entry_bytes) {
    uint32_t len = QUARN_CFG_LIST_RSP_FIXED + entry_bytes;
    qox_stor_hdr_set_length(req->rsp->data, len);
    req->rsp->size = len;
    qox_stor_req_done(req);
}

// The change's pair for the save callback is the request itself: the
// table is the callback's own argument.
void* change_ctx(qox_stor_req* req) { return req; }

}  // namespace

// ---- lists -----------------------------------------------------------------------------------

void quarn_cfg_list_hosts(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_list_hosts_req r{};
    uint32_t rc = quarn_cfg_list_hosts_req_decode(msg_bytes(req), msg_len(req), &r);
    if (!list_admit(req, rc, r.version, r.pos, cs->hosts.epoch)) return;
    uint8_t* out = start_list(req);
    uint32_t placed = 0, count = 0, more = 0;
    // Starts at the item for the requested position. A null item skips the loop, and the reply
    // then has count 0 and more 0.
    for (cfg_item* it = cfg_item_at(&cs->hosts, r.pos); it;) {
        // The cast holds only while the cfg_item is at the very start of cfg_host; the same goes
        // for cfg_svc in quarn_cfg_list_svc.
        auto* h = reinterpret_cast<cfg_host*>(it);
        quarn_cfg_host_entry e{h->item.id, h->state, h->hostname, h->uri, h->addr};
        // Only the two strings of the new entry are counted here, so the limit has to leave room
        // for the entry's other fields as well.
        if (placed + e.hostname.size() + e.uri.size() > QUARN_CFG_HOSTS_FILL_LIMIT) {
            more = 1;
            break;
        }
        quarn_cfg_host_entry_encode(&e, out + QUARN_CFG_LIST_RSP_FIXED + placed);
        placed += static_cast<uint32_t>(quarn_cfg_host_entry_size(&e));
        count++;
        // The list is circular: the last host's next link is the list head, which is not inside a
        // cfg_item and must not be turned into one.
        if (it->link.next == &cs->hosts.list) break;
        it = qox_list_entry(it->link.next, cfg_item, link);
    }
    // Written after the walk because count and more are known only now. The position is sent back
    // as it was asked for.
    quarn_cfg_list_hosts_rsp rsp{.epoch = cs->hosts.epoch, .pos = r.pos, .count = count, .more = more};
    quarn_cfg_list_hosts_rsp_encode(&rsp, out);
    finish_list(req, placed);
}

// Pages through the services table the same way quarn_cfg_list_hosts does for hosts, with the
// position checked against the epoch of the services table.
void quarn_cfg_list_svc(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    uint64_t version = 0;
    uint32_t pos = 0;
    uint32_t rc = qox_stor_lsc_req_decode(msg_bytes(req), msg_len(req), &version, &pos);
    if (!list_admit(req, rc, version, pos, cs->services.epoch)) return;
    qox_trace(8, "pos=%u, epoch=%llu", pos, static_cast<unsigned long long>(cs->services.epoch));
    uint8_t* out = start_list(req);
    uint32_t placed = 0, count = 0, more = 0;
    for (cfg_item* it = cfg_item_at(&cs->services, pos); it;) {
        auto* s = reinterpret_cast<cfg_svc*>(it);
        qox_stor_svc_cfg_entry e;
        e.status = 0;
        e.id = s->item.id;
        // Each service is listed as a hash partition from low to high, with status 0.
        e.part = {QOX_STOR_PART_HASHING, s->low, s->high, 0, 0, {}};
        e.path = s->path;
        // As with hosts, only the variable part, here the path, is measured against the limit; the
        // limit has to cover the rest of the entry.
        if (placed + e.path.size() > QUARN_CFG_SVC_FILL_LIMIT) {
            more = 1;
            break;
        }
        qox_stor_cfg_entry_encode(&e, out + QUARN_CFG_LIST_RSP_FIXED + placed);
        placed += qox_stor_cfg_entry_size(&e);
        count++;
        if (it->link.next == &cs->services.list) break;
        it = qox_list_entry(it->link.next, cfg_item, link);
    }
    qox_trace(8, "len=%u nr=%u, pos=%u more=%u", QUARN_CFG_LIST_RSP_FIXED + placed, count, pos, more);
    qox_stor_list_page rsp{cs->services.epoch, count, pos, more};
    qox_stor_lsc_rsp_encode(out, &rsp);
    finish_list(req, placed);
}

// Pages through one sequence made of the cluster total followed by the hosts. The total is encoded
// fresh from cs->stats, while each host's entry carries the counter block from its last heartbeat
// as it was received.
void quarn_cfg_list_perf(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_list_perf_req r{};
    uint32_t rc = quarn_cfg_list_perf_req_decode(msg_bytes(req), msg_len(req), &r);
    if (!list_admit(req, rc, r.version, r.pos, cs->hosts.epoch)) return;
    uint8_t* out = start_list(req);
    uint8_t* entries = out + QUARN_CFG_LIST_RSP_FIXED;
    uint32_t placed = 0, count = 0, more = 0;
    if (r.pos == 0) {
        // Entry 0: the cluster total.
        quarn_cfg_perf_entry e{0, "total", {}};
        // Encoded with an empty payload first to lay down the head and name. The counters are then
        // written directly behind the name, and the entry's length is set once their size is
        // known.
        quarn_cfg_perf_entry_encode(&e, entries);
        uint8_t* pos = entries + QUARN_CFG_PERF_ENTRY_HEAD + e.name.size();
        uint8_t* start = pos;
        size_t room = QUARN_CFG_PERF_TOTAL_ROOM;
        size_t left = static_cast<size_t>(out + QOX_STOR_MAX_MSG - pos);
        // The room for the totals is cut to what is left in the reply buffer, so qox_collect_perf
        // is never told it may write past QOX_STOR_MAX_MSG.
        if (room > left) room = left;
        if (qox_collect_perf(&cs->stats, &pos, &room) != 0) qox_bug("the cluster totals do not fit a list page");
        uint32_t d = static_cast<uint32_t>(pos - start);
        quarn_cfg_perf_entry_set_len(entries, d);
        // Head, the 5 bytes of "total", and the d bytes of counters: the first host entry goes
        // right after them.
        placed = QUARN_CFG_PERF_ENTRY_HEAD + static_cast<uint32_t>(e.name.size()) + d;
        count = 1;
    }
    // Position p > 0 starts at the p-th host: entry 0 is the total.
    for (cfg_item* it = cfg_item_at(&cs->hosts, r.pos ? r.pos - 1 : 0); it;) {
        // Positions 0 and 1 both start at the first host, but only 0 puts the total in front. A
        // page from 0 with the total and three hosts has count 4, and position 4 then maps to
        // index 3, the fourth host.
        auto* h = reinterpret_cast<cfg_host*>(it);
        quarn_cfg_perf_entry e{h->item.id, h->hostname, {h->perf, h->perf_len}};
        uint64_t size = quarn_cfg_perf_entry_size(&e);
        // Here the whole encoded size is checked, head included, since a host's counter block can
        // be of any length its heartbeat sent. size is 64-bit, so the sum is not cut to 32 bits.
        if (placed + size > QUARN_CFG_PERF_FILL_LIMIT) {
            more = 1;
            break;
        }
        quarn_cfg_perf_entry_encode(&e, entries + placed);
        placed += static_cast<uint32_t>(size);
        count++;
        if (it->link.next == &cs->hosts.list) break;
        it = qox_list_entry(it->link.next, cfg_item, link);
    }
    quarn_cfg_list_perf_rsp rsp{.epoch = cs->hosts.epoch, .pos = r.pos, .count = count, .more = more, .bytes = placed};
    quarn_cfg_list_perf_rsp_encode(&rsp, out);
    finish_list(req, placed);
}

// ---- changes ---------------------------------------------------------------------------------

void quarn_cfg_ctl_host(qox_stor_req* req) {
    // Each operation is checked against the table in memory first, and a failed check is answered
    // at once without a save. When a branch ends in one of the cfg_ calls, the request is left
    // unanswered on return and must not be touched here again.
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_ctl_host_req r;
    if (quarn_cfg_ctl_host_req_decode(msg_bytes(req), msg_len(req), &r) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    switch (r.op) {
    case QOX_STOR_ADD_HOST_OP:
        qox_trace(7, "%p - QOX_STOR_ADD_HOST_OP", static_cast<void*>(req));
        // A new host needs both an unused id and an unused hostname. This comes before the text
        // check, so a duplicate is reported as existing even if its text is also bad.
        if (cfg_find_host(&cs->hosts, r.host_id) || cfg_find_hostname(&cs->hosts, r.hostname)) {
            qox_stor_req_set_err(req, QOX_ERR_EXISTS);
            return;
        }
        // The check gives 0 for good text, otherwise an error code that goes to the client
        // unchanged.
        if (uint32_t err = cfg_check_host_text(r.hostname, r.uri)) {
            qox_stor_req_set_err(req, err);
            return;
        }
        cfg_add_host(&cs->hosts, change_ctx(req), r.host_id, r.hostname, r.uri);
        return;
    case QOX_STOR_DEL_HOST_OP:
        qox_trace(7, "%p - QOX_STOR_DEL_HOST_OP", static_cast<void*>(req));
        if (!cfg_find_host(&cs->hosts, r.host_id)) {
            qox_trace(7, "host %016llx not found", static_cast<unsigned long long>(r.host_id));
            qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
            return;
        }
        cfg_delete_host(&cs->hosts, change_ctx(req), r.host_id);
        return;
    case QOX_STOR_SET_HOST_OP:
        qox_trace(7, "%p - QOX_STOR_SET_HOST_OP", static_cast<void*>(req));
        if (!cfg_find_host(&cs->hosts, r.host_id)) {
            qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
            return;
        }
        if (uint32_t err = cfg_check_host_text(r.hostname, r.uri)) {
            qox_stor_req_set_err(req, err);
            return;
        }
        cfg_update_host(&cs->hosts, change_ctx(req), r.host_id, r.hostname, r.uri);
        return;
    // An unknown operation gets the same error as a request that does not decode.
    default:
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
}

void quarn_cfg_split_svc(qox_stor_req* req) {
    if (msg_len(req) >= QUARN_CFG_SPLIT_SVC_REQ_SIZE) qox_trace(7, "split not imlemented yet");
    qox_stor_req_set_err(req, QOX_ERR_PROTO);
}

// Checks run in a fixed order: service type, duplicate id, host, then path. The first one to fail
// decides the error the client sees, and nothing is changed before all have passed.
void quarn_cfg_add_svc(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_add_svc_req r;
    if (quarn_cfg_add_svc_req_decode(msg_bytes(req), msg_len(req), &r) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    uint32_t type = qox_stor_id_type(r.svc_id);
    // The type is taken from the service id itself, and only S3 gateway ids can be added through
    // this message.
    if (type != QOX_STOR_SVC_TYPE_S3GW) {
        qox_trace(7, "Wrong service type %d", static_cast<int>(type));
        qox_stor_req_set_err(req, QOX_ERR_INVAL);
        return;
    }
    if (cfg_find_service(&cs->services, r.svc_id)) {
        qox_stor_req_set_err(req, QOX_ERR_EXISTS);
        return;
    }
    // The path built below names the host by id, so the host has to be in the table already.
    if (!cfg_find_host(&cs->hosts, r.host_id)) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
        return;
    }
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "svc://%016llx/", static_cast<unsigned long long>(r.host_id));
    std::string path = std::string(prefix) + std::string(quarn_cfg_add_svc_params_text(&r));
    // Checks the full path, prefix included, because that is the string that gets stored.
    if (uint32_t err = cfg_check_svc_path(path)) {
        qox_stor_req_set_err(req, err);
        return;
    }
    qox_trace(7, "add service %016llx path='%s'", static_cast<unsigned long long>(r.svc_id), path.c_str());
    cfg_add_svc(&cs->services, change_ctx(req), r.svc_id, path);
}

void quarn_cfg_set_svc(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_set_svc_req r;
    if (quarn_cfg_set_svc_req_decode(msg_bytes(req), msg_len(req), &r) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    if (!cfg_find_service(&cs->services, r.svc_id)) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
        return;
    }
    if (uint32_t err = cfg_check_svc_path(r.path)) {
        qox_stor_req_set_err(req, err);
        return;
    }
    cfg_update_svc(&cs->services, change_ctx(req), r.svc_id, r.path);
}

// Removes a service by id. Looking it up first lets an unknown id be answered at once, without
// starting a save.
void quarn_cfg_rm_svc(qox_stor_req* req) {
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_rm_svc_req r;
    if (quarn_cfg_rm_svc_req_decode(msg_bytes(req), msg_len(req), &r) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    if (!cfg_find_service(&cs->services, r.svc_id)) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
        return;
    }
    cfg_remove_svc(&cs->services, change_ctx(req), r.svc_id);
}

// ---- heartbeat -------------------------------------------------------------------------------

void quarn_cfg_register_host(qox_stor_req* req) {
    // A heartbeat changes only fields in memory, so it starts no save and is answered before this
    // function returns.
    cfg_service* cs = cfg_service_of(req);
    quarn_cfg_register_host_req r;
    if (quarn_cfg_register_host_req_decode(msg_bytes(req), msg_len(req), &r) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    cfg_host* h = cfg_find_host(&cs->hosts, r.host_id);
    // A heartbeat does not create a host: it has to be added through quarn_cfg_ctl_host first.
    if (!h) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
        return;
    }
    // A heartbeat with another kind of block skips the counters but still refreshes the state,
    // uptime and address below.
    if (r.block_kind == QOX_STOR_PERF_BLOCK_HOST) {
        uint32_t l = static_cast<uint32_t>(r.perf.size());
        // The buffer only grows. After blocks of 300, 200 and 250 bytes, perf_cap is still 300 and
        // perf_len is 250, with a single allocation made.
        if (l > h->perf_cap) {
            auto* p = static_cast<uint8_t*>(qox_realloc(h->perf, l));
            if (!p) qox_alloc_failed();
            h->perf = p;
            h->perf_cap = l;
        }
        // Skipped for an empty block, where either pointer may be null; memcpy does not allow that
        // even for a length of 0.
        if (l) memcpy(h->perf, r.perf.data(), l);
        h->perf_len = l;
        // The counters are read from the host's own copy, which quarn_cfg_list_perf also sends
        // out. h->acc remembers this host's earlier values, so that repeated running totals are
        // added to the cluster only by their growth. If the block is refused, state, uptime and
        // address keep their old values.
        if (qox_fill_host_perf(&cs->stats, h->perf, l, &h->acc) != 0) {
            qox_stor_req_set_err(req, QOX_ERR_PROTO);
            return;
        }
    }
    h->state = r.state;
    h->uptime_ms = r.uptime_ms;
    qox_netaddr peer{};
    // The address is taken from the connection, not from the message. If the peer can't be
    // determined, the last known address stays.
    if (qox_rpc_conn_peer(static_cast<qox_rpc_conn*>(req->msg->conn), &peer) == 0) h->addr = peer;
    req->rsp = qox_stor_alloc_response(req->hdr, QUARN_CFG_REG_HOST_RSP_SIZE);
    // Both epochs go back, services first. They are the same values the list replies carry, so a
    // host can compare them with what it last listed.
    quarn_cfg_register_host_rsp rsp{cs->services.epoch, cs->hosts.epoch};
    quarn_cfg_register_host_rsp_encode(&rsp, req->rsp->data);
    qox_stor_req_done(req);
}
