// Performance counters: the record encoding described in qox/perfcounter.h,
// the rate and stat counters, and the software sample statistics.
#include "qox/perfcounter.h"

#include <cstring>

namespace {

constexpr size_t kHdr = 8;
constexpr size_t kLenU64 = 16;
constexpr size_t kLenDist = 24;
constexpr size_t kLenRate = 48;
constexpr size_t kLenStat = 56;
// The longest record whose length still fits the u16 length field and is a
// multiple of 8.
constexpr size_t kMaxRecord = 0xfff8;

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Reserve `len` bytes at *pos and write the header; null when they do not
// fit (nothing written).
uint8_t* begin_record(uint8_t** pos, size_t* room, uint32_t kind, size_t len, uint32_t key) {
    if (*room < len) return nullptr;
    uint8_t* r = *pos;
    qox_put_le16(r, static_cast<uint16_t>(kind));
    qox_put_le16(r + 2, static_cast<uint16_t>(len));
    qox_put_le32(r + 4, key);
    *pos += len;
    *room -= len;
    return r;
}

// Fixed-point moving averages, as for a load average sampled every 5 s:
// f' = f * e + n * (1 - e) with e = exp(-5 s / window), 11 fraction bits.
constexpr unsigned kFShift = 11;
constexpr uint64_t kFixed1 = uint64_t(1) << kFShift;
constexpr uint64_t kExp1 = 1884;    // 2048 * exp(-5/60)
constexpr uint64_t kExp5 = 2014;    // 2048 * exp(-5/300)
constexpr uint64_t kExp15 = 2037;   // 2048 * exp(-5/900)

uint64_t ewma(uint64_t avg, uint64_t e, uint64_t sample) {
    using u128 = unsigned __int128;
    u128 n = u128(sample) << kFShift;
    u128 v = u128(avg) * e + n * (kFixed1 - e);
    // Rounding up while rising lets a constant rate reach its exact value
    // instead of stalling a fraction below it.
    if (n >= avg) v += kFixed1 - 1;
    v >>= kFShift;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

uint64_t fixed_to_int(uint64_t f) { return (f >> kFShift) + ((f >> (kFShift - 1)) & 1); }

// Histogram buckets of a sample: 0 and 1 have their own; above that each
// power of two is split into two halves by the bit below the top one, so
// that bucket 2*b + h covers [2^b + h*2^(b-1), 2^b + (h+1)*2^(b-1)).
unsigned sw_bucket(uint32_t v) {
    if (v < 2) return v;
    unsigned b = 31 - static_cast<unsigned>(__builtin_clz(v));
    return 2 * b + ((v >> (b - 1)) & 1);
}

void sw_bucket_range(unsigned idx, uint64_t* lo, uint64_t* hi) {
    if (idx < 2) {
        *lo = *hi = idx;
        return;
    }
    unsigned b = idx / 2;
    uint64_t half = uint64_t(1) << (b - 1);
    *lo = (uint64_t(1) << b) + (idx & 1) * half;
    *hi = *lo + half - 1;
}

}  // namespace

// ---- counters ------------------------------------------------------------------

void qox_perfcounter_up_rate(qox_perfcounter_rate* r) {
    // A total below the previous one means its owner started again from 0.
    r->last5 = r->total >= r->prev_total ? r->total - r->prev_total : r->total;
    r->prev_total = r->total;
    r->fav1 = ewma(r->fav1, kExp1, r->last5);
    r->fav5 = ewma(r->fav5, kExp5, r->last5);
    r->fav15 = ewma(r->fav15, kExp15, r->last5);
    r->av1 = fixed_to_int(r->fav1);
    r->av5 = fixed_to_int(r->fav5);
    r->av15 = fixed_to_int(r->fav15);
}

void qox_perfcounter_stat_add(qox_perfcounter_stat* s, uint64_t value) {
    s->sum += value;
    s->count++;
    if (value > s->max) s->max = value;
}

void qox_perfcounter_stat_roll(qox_perfcounter_stat* s) {
    s->last_avg = s->count ? s->sum / s->count : 0;
    s->last_count = s->count;
    s->last_max = s->max;
    s->sum = s->count = s->max = 0;
}

void qox_sw_stat_init(qox_sw_stat* s) {
    std::memset(s, 0, sizeof(*s));
    s->min = UINT32_MAX;
}

void qox_sw_stat_add(qox_sw_stat* s, uint64_t sample) {
    uint32_t v = sample > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sample);
    if (v < s->min) s->min = v;
    if (v > s->max) s->max = v;
    s->sum += v;
    s->count++;
    uint32_t& h = s->hist[sw_bucket(v)];
    if (h != UINT32_MAX) h++;
}

uint32_t qox_sw_stat_avg(const qox_sw_stat* s) {
    return s->count ? static_cast<uint32_t>(s->sum / s->count) : 0;
}

// Approximate median: the middle of the histogram bucket that holds the
// middle sample, kept inside the observed minimum and maximum (so a single
// sample, or samples that are all equal, give the exact value).
uint32_t qox_sw_stat_median(const qox_sw_stat* s) {
    uint64_t n = 0;
    for (uint32_t h : s->hist) n += h;
    if (n == 0) return 0;
    uint64_t want = (n + 1) / 2, seen = 0;
    unsigned idx = 0;
    for (; idx < QOX_ARRAY_SIZE(s->hist); idx++) {
        seen += s->hist[idx];
        if (seen >= want) break;
    }
    uint64_t lo, hi;
    sw_bucket_range(idx, &lo, &hi);
    uint64_t mid = lo + (hi - lo) / 2;
    if (mid < s->min) mid = s->min;
    if (mid > s->max) mid = s->max;
    return static_cast<uint32_t>(mid);
}

// ---- writers ------------------------------------------------------------------

int qox_perfcounter_put_u64(uint8_t** pos, size_t* room, uint32_t key, uint64_t value) {
    uint8_t* r = begin_record(pos, room, QOX_PERF_U64, kLenU64, key);
    if (!r) return -1;
    qox_put_le64(r + 8, value);
    return 0;
}

int qox_perfcounter_put_str(uint8_t** pos, size_t* room, uint32_t key, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    size_t len = kHdr + align8(2 + n);
    if (len > kMaxRecord) return -1;
    uint8_t* r = begin_record(pos, room, QOX_PERF_STR, len, key);
    if (!r) return -1;
    qox_put_le16(r + 8, static_cast<uint16_t>(n));
    if (n) std::memcpy(r + 10, text, n);
    std::memset(r + 10 + n, 0, len - 10 - n);
    return 0;
}

int qox_perfcounter_put_dist(uint8_t** pos, size_t* room, uint32_t key, uint32_t min, uint32_t max, uint32_t avg,
                             uint32_t median) {
    uint8_t* r = begin_record(pos, room, QOX_PERF_DIST, kLenDist, key);
    if (!r) return -1;
    qox_put_le32(r + 8, min);
    qox_put_le32(r + 12, max);
    qox_put_le32(r + 16, avg);
    qox_put_le32(r + 20, median);
    return 0;
}

int qox_perfcounter_put_rate(uint8_t** pos, size_t* room, uint32_t key, const qox_perfcounter_rate* rt) {
    uint8_t* r = begin_record(pos, room, QOX_PERF_RATE, kLenRate, key);
    if (!r) return -1;
    qox_put_le64(r + 8, rt->total);
    qox_put_le64(r + 16, rt->last5);
    qox_put_le64(r + 24, rt->av1);
    qox_put_le64(r + 32, rt->av5);
    qox_put_le64(r + 40, rt->av15);
    return 0;
}

int qox_perfcounter_stat_put(uint8_t** pos, size_t* room, uint32_t key, const qox_perfcounter_stat* s) {
    uint8_t* r = begin_record(pos, room, QOX_PERF_STAT, kLenStat, key);
    if (!r) return -1;
    qox_put_le64(r + 8, s->sum);
    qox_put_le64(r + 16, s->count);
    qox_put_le64(r + 24, s->max);
    qox_put_le64(r + 32, s->last_count);
    qox_put_le64(r + 40, s->last_avg);
    qox_put_le64(r + 48, s->last_max);
    return 0;
}

// An empty statistic reports 0 for every field rather than its internal
// all-ones minimum. The statistic is reset only when the record was written,
// so samples are not lost to a full buffer.
int qox_perfcounter_put_sw_stat_from(uint8_t** pos, size_t* room, uint32_t key, qox_sw_stat* s, int reset) {
    uint32_t min = s->count ? s->min : 0;
    if (qox_perfcounter_put_dist(pos, room, key, min, s->max, qox_sw_stat_avg(s), qox_sw_stat_median(s)) != 0)
        return -1;
    if (reset) qox_sw_stat_init(s);
    return 0;
}

// ---- reader ------------------------------------------------------------------

const uint8_t* qox_perfcounter_pull(const uint8_t** pos, size_t* remaining, uint32_t kind) {
    if (*remaining < kHdr) return nullptr;
    const uint8_t* r = *pos;
    if (qox_get_le16(r) != kind) return nullptr;
    size_t len = qox_get_le16(r + 2);
    if (len > *remaining || len % 8 != 0) return nullptr;
    switch (kind) {
    case QOX_PERF_U64:
        if (len != kLenU64) return nullptr;
        break;
    case QOX_PERF_DIST:
        if (len != kLenDist) return nullptr;
        break;
    case QOX_PERF_RATE:
        if (len != kLenRate) return nullptr;
        break;
    case QOX_PERF_STAT:
        if (len != kLenStat) return nullptr;
        break;
    case QOX_PERF_STR:
        // The text length must be present and agree with the record length.
        if (len < kHdr + 8) return nullptr;
        if (kHdr + align8(2 + size_t(qox_get_le16(r + 8))) != len) return nullptr;
        break;
    default:
        return nullptr;
    }
    *pos += len;
    *remaining -= len;
    return r;
}
