// Hourly usage statistics: one record per statistics id in the usage
// index, changed in the transaction of the object change, and message
// 0x1208 which returns records brought forward to a given hour.
#include <cstring>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

// Keeps a running usage total per statistics id, to which each hour adds its recorded maximum. A
// change takes two steps: os_stat_lookup runs first and may have to wait for the index, then
// os_stat_update changes the record and treats a wait as a broken invariant. os_stat_apply does
// the arithmetic of a change, os_stat_forward that of hours without one. os_stat_req answers
// queries and resumes after a wait from the position in the request and the count in its response.
qox_btree* stat_index(qox_stor_req* req) { return qox_stor_bts_index(&os_of(req)->stor, OS_IDX_STAT); }

}  // namespace

uint64_t os_stat_hour(void) { return get_real_time_ms() / 3600000; }

// STAT_OFF_HINT already includes the maximum of the hour in STAT_OFF_LAST_TS, so within that hour
// only a rise above the maximum is added. An `h` older than the record counts as the record's own
// hour, which keeps time from running backwards.
void os_stat_apply(uint8_t rec[32], uint64_t h, int64_t delta) {
    const uint64_t last = qox_get_le64(rec + STAT_OFF_LAST_TS);
    const uint64_t curr = qox_get_le64(rec + STAT_OFF_CURR);
    uint64_t hmax = qox_get_le64(rec + STAT_OFF_HMAX);
    uint64_t hint = qox_get_le64(rec + STAT_OFF_HINT);
    if (QOX_UNLIKELY(delta < 0 && static_cast<uint64_t>(-delta) > curr))
        qox_bug("usage record below zero: %llu%+lld", static_cast<unsigned long long>(curr), static_cast<long long>(delta));
    // A negative delta works through unsigned wrap-around: 100 with -30 gives 70. The check above
    // rules out a result below zero.
    const uint64_t now = curr + static_cast<uint64_t>(delta);
    if (last < h) {
        // Hours strictly between the two changes count at the old value, the new hour at the new
        // one. With last 10, h 13, curr 100 and delta 50, hours 11 and 12 add 200 and hour 13 adds
        // 150.
        hint += (h - last - 1) * curr;
        qox_put_le64(rec + STAT_OFF_LAST_TS, h);
        hmax = now;
        hint += now;
    } else if (now > hmax) {
        hint += now - hmax;
        hmax = now;
    }
    qox_put_le64(rec + STAT_OFF_CURR, now);
    qox_put_le64(rec + STAT_OFF_HMAX, hmax);
    qox_put_le64(rec + STAT_OFF_HINT, hint);
}

void os_stat_forward(uint8_t rec[32], uint64_t hour) {
    const uint64_t last = qox_get_le64(rec + STAT_OFF_LAST_TS);
    if (last >= hour) return;
    const uint64_t curr = qox_get_le64(rec + STAT_OFF_CURR);
    // The target hour itself is included: last 10, hour 13 and curr 100 add 300, for hours 11 to
    // 13.
    qox_put_le64(rec + STAT_OFF_HINT, qox_get_le64(rec + STAT_OFF_HINT) + (hour - last) * curr);
    qox_put_le64(rec + STAT_OFF_HMAX, curr);
}

// Returns 0 for a missing record as well, since os_stat_update creates it; any other result means
// the caller must wait or fail before changing anything.
int os_stat_lookup(qox_stor_req* req, uint64_t id) {
    uint8_t key[8];
    qox_put_le64(key, id);
    if (qox_btree_lookup(stat_index(req), &req->ctx, key)) return 0;
    if (req->ctx.status == QOX_STOR_FAILED && req->ctx.error == static_cast<int>(QOX_ERR_NOT_FOUND)) {
        qox_stor_clnt_set_running(&req->ctx);
        return 0;
    }
    return req->ctx.status;
}

void os_stat_update(qox_stor_req* req, uint64_t id, int64_t delta) {
    uint8_t key[8];
    qox_put_le64(key, id);
    const uint64_t h = os_stat_hour();
    qox_btree* t = stat_index(req);
    uint8_t* rec = qox_btree_modify(t, &req->ctx, key);
    if (!rec) {
        if (req->ctx.status != QOX_STOR_FAILED || req->ctx.error != static_cast<int>(QOX_ERR_NOT_FOUND))
            qox_bug("%p: usage record %#llx not cached for its change", static_cast<void*>(req),
                    static_cast<unsigned long long>(id));
        // The failed lookup left its error in the context, which must be running again before the
        // insert.
        qox_stor_clnt_set_running(&req->ctx);
        rec = qox_btree_insert(t, &req->ctx, key);
        if (QOX_UNLIKELY(!rec)) qox_bug("%p: usage record %#llx cannot be inserted", static_cast<void*>(req),
                                        static_cast<unsigned long long>(id));
        memset(rec, 0, STAT_REC_SIZE);
        qox_put_le64(rec + STAT_OFF_LAST_TS, h);
    }
    qox_trace(8, "%p [%#llx] %llu%+lld", static_cast<void*>(req), static_cast<unsigned long long>(id),
              static_cast<unsigned long long>(qox_get_le64(rec + STAT_OFF_CURR)), static_cast<long long>(delta));
    os_stat_apply(rec, h, delta);
}

void os_stat_req(qox_stor_req* req) {
    const uint32_t len = req->msg->size;
    const uint8_t* h = req->hdr;
    if (len < STATMSG_OFF_IDS) return qox_stor_req_set_err(req, QOX_ERR_PROTO);
    const uint32_t n = qox_get_le32(h + STATMSG_OFF_COUNT);
    // Widened to 64 bits because a count of 0x20000000 times 8 would wrap to 0 in 32 bits and
    // pass.
    if (uint64_t(n) * 8 + STATMSG_OFF_IDS > len) return qox_stor_req_set_err(req, QOX_ERR_PROTO);
    if (n > STATMSG_MAX_IDS) return qox_stor_req_set_err(req, QOX_ERR_INVAL);
    // How many ids exist is not known yet, so records are first placed behind room for all `n`
    // ids.
    const uint32_t area = STATMSG_OFF_IDS + 8 * n;
    if (!req->rsp) {
        req->rsp = qox_stor_alloc_response(h, QOX_STOR_MAX_MSG);
        uint8_t* out = qox_msg_get_hdr(req->rsp);
        memcpy(out + QOX_STOR_HDR_SIZE, h + QOX_STOR_HDR_SIZE, STATMSG_OFF_IDS - QOX_STOR_HDR_SIZE);
        // The copied fields include the request's count, which must not be taken for records
        // already found when the count is read back below.
        qox_put_le32(out + STATMSG_OFF_COUNT, 0);
    }
    uint8_t* out = qox_msg_get_hdr(req->rsp);
    const uint64_t hour = qox_get_le64(h + STATMSG_OFF_HOUR);
    uint32_t m = qox_get_le32(out + STATMSG_OFF_COUNT);
    // From the last id to the first; `pos` counts the ids done.
    for (; req->pos < n; req->pos++) {
        const uint64_t id = qox_get_le64(h + STATMSG_OFF_IDS + 8 * (n - 1 - req->pos));
        uint8_t key[8];
        qox_put_le64(key, id);
        const uint8_t* rec = qox_btree_lookup(stat_index(req), &req->ctx, key);
        if (!rec) {
            // `pos` is not advanced, so the next call looks up this same id again and continues in
            // the same response.
            if (qox_stor_clnt_waiting(&req->ctx)) return;
            if (req->ctx.error != static_cast<int>(QOX_ERR_NOT_FOUND))
                return qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
            qox_stor_clnt_set_running(&req->ctx);
            continue;
        }
        qox_put_le64(out + STATMSG_OFF_IDS + 8 * m, id);
        uint8_t* copy = out + area + STAT_REC_SIZE * m;
        // The record is brought forward in the response only; the one in the index stays as it
        // was.
        memcpy(copy, rec, STAT_REC_SIZE);
        os_stat_forward(copy, hour);
        m++;
        qox_put_le32(out + STATMSG_OFF_COUNT, m);
    }
    const uint32_t recs = STATMSG_OFF_IDS + 8 * m;
    // Closes the gap left by ids without a record. With three ids asked and two found, 64 bytes
    // move down by 8, so source and destination overlap and memcpy would not do.
    memmove(out + recs, out + area, STAT_REC_SIZE * m);
    qox_put_le32(out + STATMSG_OFF_REC_OFF, recs);
    qox_put_le32(out + STATMSG_OFF_COUNT, m);
    const uint32_t total = STATMSG_OFF_IDS + 40 * m;
    req->rsp->size = total;
    qox_stor_hdr_set_length(out, total);
    qox_stor_req_done(req);
}
