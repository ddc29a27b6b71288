// Aggregation of performance counters: every daemon sends a payload with
// its registration at its host agent; the agent sums its services into a
// host total and sends it with its heartbeat; the configuration service
// sums the hosts into the cluster total that the control tool prints.
//
// Payloads use the one counter encoding of qox/perfcounter.h. A counter
// table says how a kind of payload is read: its rows follow the payload's
// counters one by one (kind, then an aggregation handler or none); a row of
// zeros ends it. The control tool prints with the same row sequences.
//
// Counter numbers of the totals: 1025..1048 the 24 S3 operation types
// (stat counters); 1281..1283 the numbers of S3 gateway, name server and
// object server services of the last period, 1284..1286 their failure
// numbers (u64); 131, 132, 133 the S3, name server and object server
// request rates; 129 a daemon's own request rate.
//
// Only the event loop of the owning process touches the totals and the
// accumulators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/perfcounter.h"

enum : uint32_t {
    QOX_PERF_S3_OPS = 24,
    QOX_PERF_STAT_FIRST = 1025,     // .. 1048
    QOX_PERF_NUM_FIRST = 1281,      // 1281..1283 numbers, 1284..1286 failures
    QOX_PERF_S3_REQ_RT = 131,
    QOX_PERF_NS_REQ_RT = 132,
    QOX_PERF_OS_REQ_RT = 133,
    QOX_PERF_REQ_RT = 129,
    QOX_PERF_ACC_VALUES = 57,
};

// Service kinds in the order of every per-kind array: S3, NS, OS.
enum qox_perf_kind : uint32_t { QOX_PERF_KIND_S3 = 0, QOX_PERF_KIND_NS = 1, QOX_PERF_KIND_OS = 2 };

// The totals block (zeroed with its owner).
struct qox_perf_stats {
    qox_perfcounter_stat ops[QOX_PERF_S3_OPS];  // 1025..1048
    qox_perfcounter_rate rates[3];              // S3, NS, OS requests (131..133)
    uint64_t cur_num[3];                        // services counted in the current period
    uint64_t last_num[3];                       // ... in the last one (1281..1283)
    uint64_t fail_num[3];                       // failures (1284..1286)
};

// Per-source accumulator (the agent: one per local service; the
// configuration service: one per host):
//   [0..23]  last count received for each stat counter
//   [24..47] last count times average received for each
//   [48..50] last running totals received for the S3, NS and OS rates
//   [51..53] agent: "counted in the current period" flags of S3, NS, OS;
//            configuration service: last values received for 1281..1283
//   [54..56] last values received for 1284..1286
struct qox_perf_acc {
    uint64_t v[QOX_PERF_ACC_VALUES];
};
enum : uint32_t {
    QOX_PERF_ACC_SUM = 24,
    QOX_PERF_ACC_RATE = 48,
    QOX_PERF_ACC_NUM = 51,
    QOX_PERF_ACC_FAIL = 54,
};

// Aggregation handler of a row: 0, or -1 when the counter cannot be taken
// (the payload is then unparsable).
typedef int (*qox_perf_fill_fn)(qox_perf_stats* st, const uint8_t* rec, qox_perf_acc* acc);

struct qox_perf_fill_row {
    uint64_t kind;                  // QOX_PERF_*; 0 ends the table
    qox_perf_fill_fn fill;          // or null: the counter is only stepped over
};

// The four tables (each ends with a row of zeros).
extern const qox_perf_fill_row ns_perf_fill_tbl[];      // 26 rows
extern const qox_perf_fill_row os_perf_fill_tbl[];      // 30 rows
extern const qox_perf_fill_row gw_perf_fill_tbl[];      // 36 rows
extern const qox_perf_fill_row host_perf_fill_tbl[];    // 33 rows

// Walk `payload` with `table`: for each row pull the next counter of the
// row's kind and apply its handler. A counter missing or of another kind
// logs "error parsing perf counter #%u" (the row counted from 1) and gives
// -1; rows already handled stay applied. 0 otherwise.
int perf_fill_counters(qox_perf_stats* st, const uint8_t* payload, size_t len, const qox_perf_fill_row* table,
                       qox_perf_acc* acc);
// A service's registration payload (agent): the table by the id's type
// (8, 16, 128); the type's service number counts once per period. -EINVAL
// for another type (nothing changes) or an unparsable payload.
int qox_fill_svc_perf(qox_perf_stats* st, const uint8_t* payload, size_t len, uint64_t svc_id, qox_perf_acc* acc);
// A host heartbeat's payload (configuration service). 0 or -1.
int qox_fill_host_perf(qox_perf_stats* st, const uint8_t* payload, size_t len, qox_perf_acc* acc);
// Write the totals at *pos: 1281..1286, the rates 131..133, the stat
// counters 1025..1048, in that order. 0, or -1 when the room ran out
// (what fitted stays written).
int qox_collect_perf(const qox_perf_stats* st, uint8_t** pos, size_t* room);
// Bytes qox_collect_perf writes.
size_t qox_collect_perf_size(void);

// The configuration service's five-second roll: the stat counters end their
// period; each host's accumulator forgets what the next period must count
// again; the rates are updated (NS, OS, then S3); the current service
// numbers become the last period's.
void qox_perf_stats_roll(qox_perf_stats* st);
void qox_perf_acc_roll_host(qox_perf_acc* acc);
