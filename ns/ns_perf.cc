// Performance counters of the name server: the list written into every
// registration payload and into the reply of the monitor message 0x1002,
// and the 5-second timer that feeds its rate counters.
#include <cstring>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"

namespace {

// Writes numbered counters one after another into a buffer, moving a position forward and the
// remaining room down. ns_perf_fill does this for both users. A registration takes two steps:
// ns_get_perf_pld_size builds the payload in ns->perf_buf and returns its length, then
// ns_fill_perf_pld copies it out and frees the buffer. ns_storage_monitor_req writes straight into
// its reply instead. ns_perf_timer samples the totals behind the rate counters, while the other
// values are read at the moment of filling.
inline constexpr uint32_t PERF_UPTIME = 1;
inline constexpr uint32_t PERF_BLDVER = 2;
inline constexpr uint32_t PERF_LOAD = 4;
inline constexpr uint32_t PERF_STATUS = 8;
inline constexpr uint32_t PERF_IDX_BLK = 16;
inline constexpr uint32_t PERF_GUARDS = 48;
inline constexpr uint32_t PERF_CACHED_BLK = 64;
inline constexpr uint32_t PERF_UNREAD_BLK = 65;
inline constexpr uint32_t PERF_DIRTY_BLK = 66;
inline constexpr uint32_t PERF_MDF_BLK = 67;
inline constexpr uint32_t PERF_PEND_BLK = 68;
inline constexpr uint32_t PERF_COMMIT_CNT = 81;
inline constexpr uint32_t PERF_COMMIT_BLK = 82;
inline constexpr uint32_t PERF_DAT_CMT = 83;
inline constexpr uint32_t PERF_REQ_RT = 129;
inline constexpr uint32_t PERF_PEND_SZ = 142;
inline constexpr uint32_t PERF_CRD_BLK = 257;
inline constexpr uint32_t PERF_CWR_BLK = 258;
inline constexpr uint32_t PERF_CPT_BLK = 259;
inline constexpr uint32_t PERF_QUE_REQ = 769;
inline constexpr uint32_t PERF_UPD_REQ = 770;
inline constexpr uint32_t PERF_CMT_REQ = 771;
inline constexpr uint32_t PERF_ACQUIR_BLK = 833;
inline constexpr uint32_t PERF_WAIT_BLK = 834;

// Bits of the PERF_STATUS value, put together by ns_perf_health.
inline constexpr uint32_t NS_STATUS_NAMES = 0x1;
inline constexpr uint32_t NS_STATUS_GC = 0x8;
inline constexpr uint32_t NS_STATUS_GUARDS = 0x10;

// The largest message less the fixed part of a registration.
inline constexpr uint32_t NS_PERF_PLD_SIZE = QOX_STOR_MAX_MSG - 152;
// Bytes before the first counter: two 32-bit ones, the 64-bit length of the counters at offset 8,
// and zeros up to 40.
inline constexpr uint32_t NS_PERF_HEAD = 40;

constexpr const char* kBuildVersion = "6.0.10-18";

// Whether an index holds a key: its root is not an empty leaf.
bool index_has_keys(qox_btree* t) {
    // The walk starts without a key, and its callback sets the flag as soon as it is handed one.
    // The result of the walk is ignored, so a failed read gives the same answer as an empty index:
    // false.
    qox_stor_clnt_ctx ctx;
    qox_stor_clnt_init(&ctx);
    bool any = false;
    qox_btree_iter_cbs cbs{nullptr,
                           [](const uint8_t*, int, const uint8_t*, int, uint8_t*, void* arg) {
                               *static_cast<bool*>(arg) = true;
                           },
                           &any};
    // A synchronous context never waits: cached nodes answer at once, and an
    // uncached one is read in place.
    (void)qox_btree_next_vkey(t, &ctx, nullptr, 0, 0, &cbs, 1);
    qox_stor_clnt_release(&ctx);
    return any;
}

void ns_perf_fill(ns_service* ns, uint8_t** pos, size_t* room) {
    qox_stor_service_stat* st = &ns->svc.stat;
    qox_stor_blk_cache* c = &ns->bts.cache;
    // Uptime is unsigned, so a clock reading before start_ms must give 0 and not wrap to a huge
    // number.
    const uint64_t now = get_abs_time_ms();
    (void)qox_perfcounter_put_u64(pos, room, PERF_UPTIME, now > st->start_ms ? now - st->start_ms : 0);
    (void)qox_perfcounter_put_rate(pos, room, PERF_LOAD, &ns->load);
    (void)qox_perfcounter_put_str(pos, room, PERF_BLDVER, kBuildVersion);
    (void)qox_perfcounter_put_u64(pos, room, PERF_STATUS, ns_perf_health(ns));
    (void)qox_perfcounter_put_u64(pos, room, PERF_PEND_SZ, st->in_flight);
    (void)qox_perfcounter_put_rate(pos, room, PERF_REQ_RT, &ns->req_rate);
    (void)qox_perfcounter_put_u64(pos, room, PERF_IDX_BLK, ns->bts.index_alloc.allocated);
    (void)qox_perfcounter_put_u64(pos, room, PERF_CACHED_BLK, c->nblocks);
    (void)qox_perfcounter_put_u64(pos, room, PERF_UNREAD_BLK, c->nunread);
    (void)qox_perfcounter_put_u64(pos, room, PERF_DIRTY_BLK, c->ndirty);
    (void)qox_perfcounter_put_u64(pos, room, PERF_MDF_BLK, c->nmodified);
    (void)qox_perfcounter_put_u64(pos, room, PERF_PEND_BLK, c->recs_in_flight);
    (void)qox_perfcounter_put_u64(pos, room, PERF_GUARDS, ns->guards.count);
    (void)qox_perfcounter_put_rate(pos, room, PERF_COMMIT_CNT, &ns->commits);
    (void)qox_perfcounter_put_rate(pos, room, PERF_COMMIT_BLK, &ns->commit_blks);
    (void)qox_perfcounter_put_rate(pos, room, PERF_DAT_CMT, &ns->log_size);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_CRD_BLK, &c->read_lat, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_CWR_BLK, &c->chkpt_write_lat, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_CPT_BLK, &c->chkpt_dur, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_QUE_REQ, &st->lat_nodata, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_UPD_REQ, &st->lat_committed, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_CMT_REQ, &st->commit_time, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_ACQUIR_BLK, &st->blocks, 0);
    (void)qox_perfcounter_put_sw_stat_from(pos, room, PERF_WAIT_BLK, &st->waits, 0);
}

}  // namespace

// The two indexes are looked at just while the storage is open and not in maintenance; the guard
// count is in memory and is reported in either case. Names present and one guard give 0x1 | 0x10 =
// 0x11. This runs with every filling of the counters and may read a block in place.
uint64_t ns_perf_health(ns_service* ns) {
    uint64_t f = 0;
    if (ns->storage_open && !ns->maintenance) {
        if (index_has_keys(ns_names(ns))) f |= NS_STATUS_NAMES;
        if (index_has_keys(qox_stor_bts_index(&ns->bts, NS_INDEX_GC))) f |= NS_STATUS_GC;
    }
    if (ns->guards.count) f |= NS_STATUS_GUARDS;
    return f;
}

// Restarts itself first, then samples. The totals must be set before the loop hands the counters
// to qox_perfcounter_up_rate, which would otherwise work on those of the previous run.
void ns_perf_timer(qox_timer* t) {
    auto* ns = static_cast<ns_service*>(t->data);
    mod_timer(t, qox_period_ms(NS_PERF_PERIOD_MS));
    ns->load.total = qox_process_load(&ns->svc.proc) / 1000;
    ns->commits.total = ns->bts.cache.commits;
    ns->commit_blks.total = ns->bts.cache.recs_committed;
    ns->log_size.total = ns->storage_open ? qox_stor_log_total_size(&ns->bts.log) : 0;
    ns->req_rate.total = ns->svc.stat.created;
    for (qox_perfcounter_rate* r : {&ns->req_rate, &ns->load, &ns->commits, &ns->commit_blks, &ns->log_size})
        qox_perfcounter_up_rate(r);
}

// Returns the length of head and counters, or 0 when the buffer cannot be allocated. A buffer left
// from an earlier call is reused and its contents are built anew.
uint32_t ns_get_perf_pld_size(ns_service* ns) {
    if (!ns->perf_buf) {
        ns->perf_buf = static_cast<uint8_t*>(qox_zalloc(NS_PERF_PLD_SIZE));
        if (!ns->perf_buf) return 0;
    }
    uint8_t* b = ns->perf_buf;
    memset(b, 0, NS_PERF_HEAD);
    qox_put_le32(b, 1);
    qox_put_le32(b + 4, 1);
    uint8_t* pos = b + NS_PERF_HEAD;
    size_t room = NS_PERF_PLD_SIZE - NS_PERF_HEAD;
    ns_perf_fill(ns, &pos, &room);
    (void)perfcnt_collect_rpc(&pos, &room, &ns->svc.rpc);
    // Known just after the counters are written, and without the head: 1000 bytes of counters
    // store 1000 here and return 1040.
    qox_put_le64(b + 8, static_cast<uint64_t>(pos - (b + NS_PERF_HEAD)));
    return static_cast<uint32_t>(pos - b);
}

// The length must be the one ns_get_perf_pld_size returned. The buffer is given up here, so a
// second call without a new size call leaves dst untouched, as does a call after a failed
// allocation.
void ns_fill_perf_pld(ns_service* ns, uint8_t* dst, uint32_t len) {
    if (!ns->perf_buf) return;
    memcpy(dst, ns->perf_buf, len);
    qox_free(ns->perf_buf);
    ns->perf_buf = nullptr;
}

void ns_storage_monitor_req(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    const qox_msg* m = req->msg;
    const uint8_t* p = m ? qox_stor_msg_part(m, 0, NS_MON_REQ_SIZE) : nullptr;
    if (!p) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    if (qox_get_le32(p + NS_MON_OFF_ZERO) != 0) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    // Allocated at full size because the length of the counters is not known yet. Afterwards the
    // header's length and rsp->size are both cut to the bytes written, and the two must agree.
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, QOX_STOR_MAX_MSG);
    memcpy(rsp->data + QOX_STOR_HDR_SIZE, p + QOX_STOR_HDR_SIZE, NS_MON_REQ_SIZE - QOX_STOR_HDR_SIZE);
    uint8_t* pos = rsp->data + NS_MON_REQ_SIZE;
    size_t room = QOX_STOR_MAX_MSG - NS_MON_REQ_SIZE;
    ns_perf_fill(ns, &pos, &room);
    (void)perfcnt_collect_rpc(&pos, &room, &ns->svc.rpc);
    const uint32_t len = static_cast<uint32_t>(pos - rsp->data);
    qox_stor_hdr_set_length(rsp->data, len);
    rsp->size = len;
    req->rsp = rsp;
    qox_stor_req_done(req);
}
