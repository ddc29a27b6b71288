// The agent's requests: admission and dispatch, registration of the local
// services (0x1102), the running-services list (0x110a), the service
// configuration list (0x1132) and the local services' performance blocks
// (0x115a). Layouts in qox_quarn/fw_format.h; 0x115a is the agent's own:
//   request, 112 bytes or more: u64 list version at 88, u32 offset at 100
//   reply: u64 version at 88, u32 count at 96, u32 offset at 100, u32 more at
//   104, 4 reserved, entries from 112: u64 service id, u32 payload length n,
//   4 reserved, the n counter bytes zero-padded to a multiple of 8.
#include <cstring>

#include "agent.h"
#include "bonding.h"
#include "gossip.h"
#include "shared_state.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

constexpr uint32_t kMaxMsg = 135168;
constexpr uint32_t kReqSize = 488;

// The cast holds only while the service object sits at the very start of agent_engine. msg_input
// relies on the same layout.
agent_engine* eng_of(qox_stor_req* req) { return reinterpret_cast<agent_engine*>(req->svc); }

// The length goes both into the wire header and into rsp->size, because list replies are allocated
// at kMaxMsg and filled only in part. The response is attached before the request is marked done.
void reply(qox_stor_req* req, qox_msg* rsp, uint32_t used) {
    qox_stor_hdr_set_length(rsp->data, used);
    rsp->size = used;
    req->rsp = rsp;
    qox_stor_req_done(req);
}

// Zeroing from byte 80 on lets the handlers skip reserved fields and padding: what they do not
// write goes out as 0. The size must be at least 80, or the unsigned subtraction wraps to a huge
// count.
qox_msg* alloc_rsp(qox_stor_req* req, uint32_t size) {
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, size);
    if (!rsp) qox_err("allocation failed");
    memset(rsp->data + 80, 0, size - 80);
    return rsp;
}

void register_svc_req(qox_stor_req* req) {
    agent_engine* eng = eng_of(req);
    qox_stor_reg_req r{};
    if (qox_stor_reg_req_decode(req->msg->data, req->msg->size, &r)) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    if (r.id != 0) {
        int z = qox_is_zero_netaddr(&r.addr);
        if (z < 0) {
            qox_trace(8, "Invalid address");
            qox_stor_req_set_err(req, QOX_ERR_PROTO);
            return;
        }
        svc_entry* s = find_service(eng, r.id);
        // A service may register only while this agent has it placed on its own host. One that
        // moved away gets NOT_FOUND even if its old process still runs.
        if (!s || !eng->my_host || s->cur_host != eng->my_host) {
            qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
            return;
        }
        // A block shorter than the head counts as kind 0 and clears the stored counters. Kind 1
        // thus implies a full head, so the subtraction below cannot wrap: with 40 bytes after the
        // head, n may be at most 40.
        uint32_t kind = r.perf_len >= QOX_STOR_PERF_HEAD_SIZE ? qox_get_le32(r.perf) : 0;
        if (kind == 1) {
            uint64_t n = qox_get_le64(r.perf + 8);
            if (n > r.perf_len - QOX_STOR_PERF_HEAD_SIZE) {
                qox_stor_req_set_err(req, QOX_ERR_PROTO);
                return;
            }
            s->perf.assign(r.perf + QOX_STOR_PERF_HEAD_SIZE, r.perf + QOX_STOR_PERF_HEAD_SIZE + n);
            if (qox_fill_svc_perf(&eng->perf, s->perf.data(), s->perf.size(), s->id, &s->acc) != 0) {
                qox_stor_req_set_err(req, QOX_ERR_PROTO);
                return;
            }
        } else {
            s->perf.clear();
            s->perf.shrink_to_fit();
        }
        s->uptime = r.uptime_ms;
        bool changed = false;
        // The first report after a start only makes the service ACTIVE. The failure count is
        // cleared by a later report, from a service already ACTIVE and up for more than 1800000 ms
        // (30 minutes), so one that keeps crashing early keeps its count.
        if (s->status != SVC_ACTIVE) {
            qox_trace(3, "service %016llx became active", static_cast<unsigned long long>(s->id));
            changed = true;
        } else if (s->fails != 0 && r.uptime_ms > 1800000) {
            qox_trace(3, "clear counter of hard fails");
            s->fails = 0;
            set_svc_fail_num(eng, s->id, 0);
        }
        s->status = SVC_ACTIVE;
        s->last_reg_ms = get_abs_time_ms();
        qox_netaddr a = r.addr;
        if (z == 1) {
            a = eng->rpc_addr;
            qox_netaddr_set_port(&a, qox_netaddr_port(&r.addr));
        }
        if (qox_netaddr_cmp(&a, &s->addr) != 0) {
            s->addr = a;
            changed = true;
        }
        // This comes before the reply is built, so the status_epoch sent back already counts the
        // change. A repeated report from an ACTIVE service with the same address publishes
        // nothing.
        if (changed) engine_svc_cfg_changed(eng);
    }
    qox_msg* rsp = alloc_rsp(req, QOX_STOR_REG_RSP_SIZE);
    qox_stor_reg_rsp out{eng->num.register_interval, static_cast<uint32_t>(engine_uptime(eng)), eng->svc_cache.sn,
                         eng->status_epoch};
    qox_stor_reg_rsp_encode(&out, rsp->data);
    reply(req, rsp, QOX_STOR_REG_RSP_SIZE);
}

void list_svc_req(qox_stor_req* req) {
    agent_engine* eng = eng_of(req);
    uint64_t version = 0;
    uint32_t pos = 0;
    if (qox_stor_ls_req_decode(req->msg->data, req->msg->size, &version, &pos)) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    if (eng->svc_cache.sn == 0) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_READY);
        return;
    }
    // A follow-up page names the epoch of the page before it. If the epoch has grown since, the
    // pages would not fit together and the client has to start over. A first page is served
    // whatever version it names.
    if (pos != 0 && version != eng->status_epoch) {
        qox_stor_req_set_err(req, QOX_ERR_EPOCH_MISMATCH);
        return;
    }
    qox_msg* rsp = alloc_rsp(req, kMaxMsg);
    qox_stor_list_page pg{eng->status_epoch, 0, pos, 0};
    uint32_t used = 0;
    uint32_t skip = pos;
    for (void* p : eng->svc_cache.records) {
        auto* s = static_cast<svc_entry*>(p);
        if (skip) {
            skip--;
            continue;
        }
        qox_stor_svc_status_entry e{};
        e.id = s->id;
        int32_t status = listed_svc_status(eng, s);
        e.status = static_cast<uint32_t>(status);
        e.uptime_ms = s->uptime;
        e.bond_seq = s->bond_sn;
        e.host_id = s->cur_host ? s->cur_host->id : 0;
        // The address goes with the listed status, not the stored one: a service on a host that
        // gossip has lost is sent as UNREACHABLE and without its last known address.
        if (status == SVC_ACTIVE) e.addrs.push_back(s->addr);
        uint32_t size = qox_stor_status_entry_size(&e);
        // The entry that does not fit opens the next page. Positions count records, so a page from
        // pos 200 with 300 entries is followed by one from pos 500.
        if (used + size > kMaxMsg - QOX_STOR_LS_RSP_FIXED) {
            pg.more = 1;
            break;
        }
        qox_stor_status_entry_encode(&e, rsp->data + QOX_STOR_LS_RSP_FIXED + used);
        used += size;
        pg.count++;
    }
    qox_stor_ls_rsp_encode(rsp->data, &pg);
    reply(req, rsp, QOX_STOR_LS_RSP_FIXED + used);
}

void cfg_list_svc_req(qox_stor_req* req) {
    agent_engine* eng = eng_of(req);
    uint64_t epoch = 0;
    uint32_t pos = 0;
    if (qox_stor_lsc_req_decode(req->msg->data, req->msg->size, &epoch, &pos)) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    qox_trace(5, "pos=%u, epoch=%llu:%llu", pos, static_cast<unsigned long long>(epoch),
              static_cast<unsigned long long>(eng->svc_cache.sn));
    // These pages are tied to the epoch of the services list, not to status_epoch, so services
    // going up or down do not interrupt a client reading the configuration.
    if (pos != 0 && epoch != eng->svc_cache.sn) {
        qox_stor_req_set_err(req, QOX_ERR_EPOCH_MISMATCH);
        return;
    }
    qox_msg* rsp = alloc_rsp(req, kMaxMsg);
    qox_stor_list_page pg{eng->svc_cache.sn, 0, pos, 0};
    uint32_t used = 0, skip = pos;
    for (void* p : eng->svc_cache.records) {
        auto* s = static_cast<svc_entry*>(p);
        if (skip) {
            skip--;
            continue;
        }
        qox_stor_svc_cfg_entry e;
        e.status = s->cfg_status;
        e.id = s->id;
        e.part = s->part;
        e.path = s->path;
        uint32_t size = qox_stor_cfg_entry_size(&e);
        if (used + size > kMaxMsg - QOX_STOR_LSC_RSP_FIXED) {
            pg.more = 1;
            break;
        }
        qox_stor_cfg_entry_encode(&e, rsp->data + QOX_STOR_LSC_RSP_FIXED + used);
        used += size;
        pg.count++;
    }
    qox_stor_lsc_rsp_encode(rsp->data, &pg);
    qox_trace(8, "len=%u nr=%u, pos=%u more=%u", QOX_STOR_LSC_RSP_FIXED + used, pg.count, pos, pg.more);
    reply(req, rsp, QOX_STOR_LSC_RSP_FIXED + used);
}

bool perf_ready(const agent_engine* eng) {
    if (eng->bonding_sn != 0) return true;
    // Without shared storage there is no bonding state to wait for.
    return eng->my_host && eng->my_host->uri_text.empty() && (eng->flags & ENG_F_SVC_LOADED);
}

void get_svc_perf_req(qox_stor_req* req) {
    agent_engine* eng = eng_of(req);
    const uint8_t* d = req->msg->data;
    // The check covers the fixed reads below: the version ends at byte 96 and the offset at byte
    // 104.
    if (req->msg->size < 112) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    if (!perf_ready(eng)) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_READY);
        return;
    }
    uint64_t version = qox_get_le64(d + 88);
    uint32_t pos = qox_get_le32(d + 100);
    if (pos != 0 && version != eng->status_epoch) {
        qox_stor_req_set_err(req, QOX_ERR_EPOCH_MISMATCH);
        return;
    }
    qox_msg* rsp = alloc_rsp(req, kMaxMsg);
    uint8_t* o = rsp->data;
    uint32_t used = 0, count = 0, more = 0, skip = pos;
    for (void* p : eng->svc_cache.records) {
        auto* s = static_cast<svc_entry*>(p);
        // The filter stands before the skip, so pos counts only local services that are not
        // OFFLINE: pos 2 starts at the third of those, not at the third record.
        if (s->cur_host != eng->my_host || s->status == SVC_OFFLINE) continue;
        if (skip) {
            skip--;
            continue;
        }
        uint32_t n = static_cast<uint32_t>(s->perf.size());
        // A 16-byte entry head plus the counters rounded up to 8: 13 counter bytes take 16, so the
        // entry is 32 bytes long while its length field still says 13. A service without counters
        // takes 16 bytes.
        uint32_t size = 16 + ((n + 7) & ~7u);
        if (used + size > kMaxMsg - 112) {
            more = 1;
            break;
        }
        uint8_t* e = o + 112 + used;
        qox_put_le64(e, s->id);
        qox_put_le32(e + 8, n);
        if (n) memcpy(e + 16, s->perf.data(), n);
        used += size;
        count++;
    }
    qox_put_le64(o + 88, eng->status_epoch);
    qox_put_le32(o + 96, count);
    qox_put_le32(o + 100, pos);
    qox_put_le32(o + 104, more);
    reply(req, rsp, 112 + used);
}

}  // namespace

int msg_input(qox_stor_service* svc, qox_rpc_conn*, qox_msg* m) {
    auto* eng = reinterpret_cast<agent_engine*>(svc);
    if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
    // One of the two flags is enough to get in, so a handler that needs more checks for itself, as
    // list_svc_req does with the list's sn and get_svc_perf_req with perf_ready.
    if (!(eng->flags & (ENG_F_HOST_SET | ENG_F_SVC_LOADED))) return QOX_ERR_NOT_READY;
    uint8_t* h = m->data;
    if (qox_stor_hdr_version(h) > 1) qox_trace(3, "client version %u is higher than the server %u", qox_stor_hdr_version(h), 1u);
    qox_stor_hdr_set_srv_version(h, 1);
    qox_stor_hdr_set_epoch(h, 0);
    qox_stor_hdr_set_arrival(h, get_abs_time_us());
    qox_stor_req_fn fn = nullptr;
    switch (qox_stor_hdr_type(h)) {
    case QOX_STOR_REGISTER_SVC_REQ:
        fn = register_svc_req;
        break;
    case QOX_STOR_LIST_SVC_REQ:
        fn = list_svc_req;
        break;
    case QOX_STOR_LIST_SVC_CFG_REQ:
        fn = cfg_list_svc_req;
        break;
    case QOX_STOR_GET_SVC_PERF_REQ:
        fn = get_svc_perf_req;
        break;
    case QOX_STOR_BONDING_CTRL_REQ:
        fn = bonding_ctrl_req;
        break;
    default:
        // No request exists yet, so errors up to this point are the return value. The handlers
        // above report theirs through qox_stor_req_set_err, and this function then returns 0.
        return QOX_ERR_PROTO;
    }
    qox_stor_req* req = qox_stor_req_create_msg(svc, m, kReqSize);
    if (!req) qox_err("allocation failed");
    qox_trace(8, QOX_STOR_LABEL_FMT " -> %p", QOX_STOR_LABEL_ARGS(h), static_cast<void*>(req));
    req->handler = fn;
    qox_stor_req_handle(req);
    // A request that is DONE when its handler returns is completed here. One still open is left
    // alone, so whoever finishes it later has to complete it.
    if (req->done == QOX_STOR_REQ_DONE) qox_stor_req_complete(req);
    return 0;
}
