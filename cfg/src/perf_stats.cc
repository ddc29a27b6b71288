// Aggregation of performance counters (see quarn_cfg/perf_stats.h).
#include "quarn_cfg/perf_stats.h"

#include <cerrno>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_msg.h"

namespace {

// Record fields (qox/perfcounter.h): a rate's running total at 8; a stat
// counter's last-period count, average and maximum at 32, 40 and 48.
uint64_t rate_total(const uint8_t* rec) { return qox_get_le64(rec + 8); }

// Into the rate of one kind, from a source's running total: the growth
// since its last report, or the whole value when it went down (the source
// restarted and its counter began again).
int add_rate(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc, uint32_t kind) {
    uint64_t value = rate_total(rec);
    uint64_t& last = acc->v[QOX_PERF_ACC_RATE + kind];
    st->rates[kind].total += value >= last ? value - last : value;
    last = value;
    return 0;
}

int fill_rate_s3(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc) {
    return add_rate(st, rec, acc, QOX_PERF_KIND_S3);
}
int fill_rate_ns(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc) {
    return add_rate(st, rec, acc, QOX_PERF_KIND_NS);
}
int fill_rate_os(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc) {
    return add_rate(st, rec, acc, QOX_PERF_KIND_OS);
}

// 1281..1283 into the current-period numbers, 1284..1286 into the failure
// numbers, by the change since the source's last report.
int fill_num(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc) {
    uint32_t key = qox_perfcounter_key(rec);
    if (key < QOX_PERF_NUM_FIRST || key >= QOX_PERF_NUM_FIRST + 6) return -1;
    uint32_t i = key - QOX_PERF_NUM_FIRST;
    uint64_t value = qox_perfcounter_u64(rec);
    uint64_t* target = i < 3 ? &st->cur_num[i] : &st->fail_num[i - 3];
    uint64_t& last = acc->v[QOX_PERF_ACC_NUM + i];
    *target += value - last;
    last = value;
    return 0;
}

// A stat counter 1025..1048: the changes of the source's last-period count
// and count times average; the largest maximum. Another number has no slot
// in the totals: the payload is refused as unparsable.
int fill_stat(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc) {
    uint32_t key = qox_perfcounter_key(rec);
    if (key < QOX_PERF_STAT_FIRST || key >= QOX_PERF_STAT_FIRST + QOX_PERF_S3_OPS) return -1;
    uint32_t i = key - QOX_PERF_STAT_FIRST;
    uint64_t c = qox_get_le64(rec + 32);
    uint64_t a = qox_get_le64(rec + 40);
    uint64_t m = qox_get_le64(rec + 48);
    qox_perfcounter_stat& s = st->ops[i];
    s.count += c - acc->v[i];
    acc->v[i] = c;
    s.sum += c * a - acc->v[QOX_PERF_ACC_SUM + i];
    acc->v[QOX_PERF_ACC_SUM + i] = c * a;
    if (m > s.max) s.max = m;
    return 0;
}

constexpr qox_perf_fill_row U64 = {QOX_PERF_U64, nullptr};
constexpr qox_perf_fill_row STR = {QOX_PERF_STR, nullptr};
constexpr qox_perf_fill_row DIST = {QOX_PERF_DIST, nullptr};
constexpr qox_perf_fill_row RATE = {QOX_PERF_RATE, nullptr};
constexpr qox_perf_fill_row STAT = {QOX_PERF_STAT, nullptr};
constexpr qox_perf_fill_row STAT_H = {QOX_PERF_STAT, fill_stat};
constexpr qox_perf_fill_row NUM_H = {QOX_PERF_U64, fill_num};
constexpr qox_perf_fill_row END = {0, nullptr};

#define ROWS24(r) r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r

}  // namespace

const qox_perf_fill_row ns_perf_fill_tbl[] = {
    U64, RATE, STR, U64, U64,
    {QOX_PERF_RATE, fill_rate_ns},      // its request rate (129)
    U64, U64, U64, U64, U64, U64, U64,
    RATE, RATE, RATE,
    DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST,
    U64, U64,
    END,
};

const qox_perf_fill_row os_perf_fill_tbl[] = {
    U64, RATE, STR, U64, U64, U64, U64, U64,
    {QOX_PERF_RATE, fill_rate_os},      // its request rate (129)
    U64, U64, U64, U64, U64,
    RATE, RATE, RATE,
    DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST,
    U64, U64,
    END,
};

const qox_perf_fill_row gw_perf_fill_tbl[] = {
    U64, RATE, STR,
    {QOX_PERF_RATE, fill_rate_s3},      // its request rate (129)
    RATE, RATE, RATE, STAT, RATE, RATE,
    ROWS24(STAT_H),                     // the S3 operation types 1025..1048
    U64, U64,
    END,
};

const qox_perf_fill_row host_perf_fill_tbl[] = {
    NUM_H, NUM_H, NUM_H, NUM_H, NUM_H, NUM_H,   // 1281..1286
    {QOX_PERF_RATE, fill_rate_s3},              // 131
    {QOX_PERF_RATE, fill_rate_ns},              // 132
    {QOX_PERF_RATE, fill_rate_os},              // 133
    ROWS24(STAT_H),                             // 1025..1048
    END,
};

int perf_fill_counters(qox_perf_stats* st, const uint8_t* payload, size_t len, const qox_perf_fill_row* table,
                       qox_perf_acc* acc) {
    const uint8_t* pos = payload;
    size_t remaining = len;
    for (uint32_t row = 0; table[row].kind != 0; row++) {
        const uint8_t* rec = qox_perfcounter_pull(&pos, &remaining, static_cast<uint32_t>(table[row].kind));
        if (!rec || (table[row].fill && table[row].fill(st, rec, acc) != 0)) {
            qox_log(0, "error parsing perf counter #%u", row + 1);
            return -1;
        }
    }
    return 0;
}

int qox_fill_svc_perf(qox_perf_stats* st, const uint8_t* payload, size_t len, uint64_t svc_id, qox_perf_acc* acc) {
    const qox_perf_fill_row* table;
    uint32_t kind;
    switch (qox_stor_id_type(svc_id)) {
    case QOX_STOR_SVC_TYPE_NS:
        table = ns_perf_fill_tbl;
        kind = QOX_PERF_KIND_NS;
        break;
    case QOX_STOR_SVC_TYPE_OS:
        table = os_perf_fill_tbl;
        kind = QOX_PERF_KIND_OS;
        break;
    case QOX_STOR_SVC_TYPE_S3GW:
        table = gw_perf_fill_tbl;
        kind = QOX_PERF_KIND_S3;
        break;
    default:
        qox_trace(7, "Unsupported service type %u", qox_stor_id_type(svc_id));
        return -EINVAL;
    }
    uint64_t& counted = acc->v[QOX_PERF_ACC_NUM + kind];
    if (counted == 0) {
        st->cur_num[kind]++;
        counted = 1;
    }
    return perf_fill_counters(st, payload, len, table, acc) == 0 ? 0 : -EINVAL;
}

int qox_fill_host_perf(qox_perf_stats* st, const uint8_t* payload, size_t len, qox_perf_acc* acc) {
    return perf_fill_counters(st, payload, len, host_perf_fill_tbl, acc);
}

int qox_collect_perf(const qox_perf_stats* st, uint8_t** pos, size_t* room) {
    for (uint32_t i = 0; i < 3; i++)
        if (qox_perfcounter_put_u64(pos, room, QOX_PERF_NUM_FIRST + i, st->last_num[i]) != 0) return -1;
    for (uint32_t i = 0; i < 3; i++)
        if (qox_perfcounter_put_u64(pos, room, QOX_PERF_NUM_FIRST + 3 + i, st->fail_num[i]) != 0) return -1;
    for (uint32_t i = 0; i < 3; i++)
        if (qox_perfcounter_put_rate(pos, room, QOX_PERF_S3_REQ_RT + i, &st->rates[i]) != 0) return -1;
    for (uint32_t i = 0; i < QOX_PERF_S3_OPS; i++)
        if (qox_perfcounter_stat_put(pos, room, QOX_PERF_STAT_FIRST + i, &st->ops[i]) != 0) return -1;
    return 0;
}

size_t qox_collect_perf_size(void) {
    static const size_t size = [] {
        static uint8_t buf[4096];
        qox_perf_stats st = {};
        uint8_t* pos = buf;
        size_t room = sizeof(buf);
        if (qox_collect_perf(&st, &pos, &room) != 0) qox_bug("the totals do not fit %zu bytes", sizeof(buf));
        return static_cast<size_t>(pos - buf);
    }();
    return size;
}

void qox_perf_stats_roll(qox_perf_stats* st) {
    for (auto& s : st->ops) qox_perfcounter_stat_roll(&s);
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_NS]);
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_OS]);
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_S3]);
    for (uint32_t i = 0; i < 3; i++) {
        st->last_num[i] = st->cur_num[i];
        st->cur_num[i] = 0;
    }
}

// Within one period each host's reported service numbers count once: the
// next report of 1281..1283 is taken whole again. A host that reported in
// this period also has its stat counters taken whole again.
void qox_perf_acc_roll_host(qox_perf_acc* acc) {
    if (acc->v[QOX_PERF_ACC_NUM] != 0)
        for (uint32_t i = 0; i < QOX_PERF_ACC_RATE; i++) acc->v[i] = 0;
    for (uint32_t i = 0; i < 3; i++) acc->v[QOX_PERF_ACC_NUM + i] = 0;
}
