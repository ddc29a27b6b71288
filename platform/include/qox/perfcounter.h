// Performance counters and their one byte encoding, used by every writer
// (daemons, agent, configuration service) and reader (agent, configuration
// service, control tool).
//
// A payload is a sequence of counter records, each aligned to 8 bytes,
// all integers little-endian:
//
//   offset size  field
//   0      2     kind: 8 u64, 11 string, 16 min/max/average/median,
//                40 rate, 48 stat
//   2      2     record length in bytes (header included, a multiple of 8)
//   4      4     key: the counter's id
//   8      ...   value, by kind:
//     8   u64 value                                           (record 16)
//     11  u16 length, then the text (no NUL), padded           (record 8 + align8(2 + n))
//     16  u32 minimum, u32 maximum, u32 average, u32 median    (record 24)
//     40  u64 total, u64 count of the last 5 s, u64 averages   (record 48)
//         over 1, 5 and 15 minutes (counts per 5 s)
//     48  u64 sum, u64 count, u64 maximum of the current      (record 56)
//         period, u64 count, u64 average, u64 maximum of the
//         last one
//
// qox_perfcounter_pull returns a pointer to a record inside the payload
// whose bytes read exactly as above (key at 4, value from 8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/base.h"

enum : uint32_t {
    QOX_PERF_U64 = 8,
    QOX_PERF_STR = 11,
    QOX_PERF_DIST = 16,
    QOX_PERF_RATE = 40,
    QOX_PERF_STAT = 48,
};

// A rate counter: the running total and its moving averages. The owner
// adds to `total`; qox_perfcounter_up_rate, called every 5 seconds, computes
// the count of the last 5 seconds and the 1, 5 and 15 minute averages.
struct qox_perfcounter_rate {
    uint64_t total;
    uint64_t last5;
    uint64_t av1, av5, av15;    // counts per 5 s, fixed point inside (see up_rate)
    uint64_t prev_total;        // total at the previous update
    uint64_t fav1, fav5, fav15; // internal: averages with 11 fraction bits
};

// A stat counter: sum, count and maximum of the current period, and count,
// average and maximum of the last one.
struct qox_perfcounter_stat {
    uint64_t sum, count, max;
    uint64_t last_count, last_avg, last_max;
};

// A software statistic of samples (latencies in µs, sizes): minimum,
// maximum, average and median of the samples since the last reset.
struct qox_sw_stat {
    uint32_t min;           // all ones while empty
    uint32_t max;
    uint64_t sum;
    uint64_t count;
    uint32_t hist[64];      // log-scale buckets for the median
};

QOX_EXPORT void qox_perfcounter_up_rate(qox_perfcounter_rate* r);
QOX_EXPORT void qox_perfcounter_stat_add(qox_perfcounter_stat* s, uint64_t value);
// End a period: last average = sum / count (0 when count is 0), last count
// = count, last maximum = maximum; then sum, count and maximum become 0.
QOX_EXPORT void qox_perfcounter_stat_roll(qox_perfcounter_stat* s);

QOX_EXPORT void qox_sw_stat_init(qox_sw_stat* s);
QOX_EXPORT void qox_sw_stat_add(qox_sw_stat* s, uint64_t sample);   // clamped to 32 bits
QOX_EXPORT uint32_t qox_sw_stat_avg(const qox_sw_stat* s);
QOX_EXPORT uint32_t qox_sw_stat_median(const qox_sw_stat* s);

// Writers: append one record at *pos, advancing *pos and reducing *room.
// 0, or -1 when the room is too small (nothing written).
QOX_EXPORT int qox_perfcounter_put_u64(uint8_t** pos, size_t* room, uint32_t key, uint64_t value);
QOX_EXPORT int qox_perfcounter_put_str(uint8_t** pos, size_t* room, uint32_t key, const char* text);
QOX_EXPORT int qox_perfcounter_put_dist(uint8_t** pos, size_t* room, uint32_t key, uint32_t min, uint32_t max,
                                        uint32_t avg, uint32_t median);
QOX_EXPORT int qox_perfcounter_put_rate(uint8_t** pos, size_t* room, uint32_t key, const qox_perfcounter_rate* r);
QOX_EXPORT int qox_perfcounter_stat_put(uint8_t** pos, size_t* room, uint32_t key, const qox_perfcounter_stat* s);
// A software statistic as a kind-16 record (then resets it when `reset`).
QOX_EXPORT int qox_perfcounter_put_sw_stat_from(uint8_t** pos, size_t* room, uint32_t key, qox_sw_stat* s,
                                                int reset);

// Reader: the next record if it is of `kind` and lies wholly inside the
// remaining bytes (its length checked against its kind), advancing *pos and
// *remaining; else null and nothing moves.
QOX_EXPORT const uint8_t* qox_perfcounter_pull(const uint8_t** pos, size_t* remaining, uint32_t kind);

// Field readers of a pulled record.
inline uint32_t qox_perfcounter_key(const uint8_t* rec) { return qox_get_le32(rec + 4); }
inline uint64_t qox_perfcounter_u64(const uint8_t* rec) { return qox_get_le64(rec + 8); }
