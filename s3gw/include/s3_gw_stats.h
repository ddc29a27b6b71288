// The gateway's statistics: request, error, transfer and latency counters
// per operation type, rolled every 5 seconds, traced, and handed to the host
// agent as the performance payload of every registration.
//
// Writers add to the plain totals (requests, errors, bytes, per-type
// counts, size classes); the 5-second timer feeds the rate counters from
// them, so a writer never touches a rate counter.
//
// Payload (registration): the 40-byte head of qox_stor_perf_head_encode
// (u32 1, u32 1, u64 length of the counters, 24 zero bytes), then in the
// platform's counter encoding (qox/perfcounter.h):
//   1 u64 uptime ms, 4 rate load, 2 string version, 129 rate requests,
//   130 rate errors, 145 rate FastCGI bytes written, 146 rate FastCGI bytes
//   read, 149 stat FastCGI transfer latency (µs), 113 rate storage bytes
//   written, 114 rate storage bytes read, 1025..1048 stat request latency
//   of the types 0..23 (µs), then the RPC engine's own two counters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/perfcounter.h"

struct gw_buf;
struct s3_gw_engine;
struct qox_timer;
struct qox_stor_fw;

// Operation types (statistics index): 0..23.
constexpr int S3_GW_OP_TYPES = 24;
// Object size classes: 0 up to 1024 bytes, k (1..9) up to 1024 << k,
// 10 above 524288.
constexpr int S3_GW_SIZE_CLASSES = 11;
// The payload buffer of one registration.
constexpr size_t S3_GW_PERF_PLD_SIZE = 135016;
constexpr uint32_t S3_GW_PERF_PERIOD_MS = 5000;
inline constexpr char S3_GW_BUILD_VERSION[] = "6.0.10-19";

struct s3_gw_stats {
    uint64_t start_time_ms;
    // Totals, fed by the request life, the error responses and the steps.
    uint64_t requests;              // requests that started an operation
    int64_t pending;                // started, not completed (internal ones not counted)
    uint64_t errors;                // error responses of started operations
    uint64_t fcgi_bytes_written;    // finished sends; error responses but to HEAD
    uint64_t fcgi_bytes_read;       // finished receives
    uint64_t storage_bytes_read;
    uint64_t storage_bytes_written;
    struct {
        uint64_t count;             // started
        uint64_t errors;            // error responses
        uint64_t latency_sum_us;    // completed in the period (carried while no request started)
        uint64_t latency_max_us;    // the period's largest
    } op[S3_GW_OP_TYPES];
    uint64_t put_by_size[S3_GW_SIZE_CLASSES];
    uint64_t get_by_size[S3_GW_SIZE_CLASSES];

    // Sampled by the timer.
    uint64_t mem_rss;               // pages
    uint64_t mem_vsize;             // 4096-byte pages

    // FastCGI transfer latency (µs).
    uint64_t fcgi_lat_count, fcgi_lat_sum;
    uint64_t fcgi_lat_max, fcgi_lat_max_last;
    qox_perfcounter_stat fcgi_lat_stat;

    // Rate counters, fed from the totals every 5 seconds.
    qox_perfcounter_rate load;
    qox_perfcounter_rate requests_rate, errors_rate;
    qox_perfcounter_rate fcgi_write_rate, fcgi_read_rate;
    qox_perfcounter_rate storage_write_rate, storage_read_rate;
    qox_perfcounter_rate fcgi_lat_avg;
    qox_perfcounter_rate requests_by_type[S3_GW_OP_TYPES];
    qox_perfcounter_rate errors_by_type[S3_GW_OP_TYPES];
    qox_perfcounter_rate lat_avg_by_type[S3_GW_OP_TYPES];
    qox_perfcounter_rate put_by_size_rate[S3_GW_SIZE_CLASSES];
    qox_perfcounter_rate get_by_size_rate[S3_GW_SIZE_CLASSES];
    uint64_t lat_max_last_by_type[S3_GW_OP_TYPES];
    qox_perfcounter_stat lat_stat_by_type[S3_GW_OP_TYPES];
};

// The size class of an object of `size` bytes.
int s3_gw_size_class(uint64_t size);
// One object put / read of `size` bytes (the engine's statistics).
void s3_gw_count_put(uint64_t size);
void s3_gw_count_get(uint64_t size);

// One finished FastCGI transfer (its start stamped in the buffer).
void update_latency_stats(s3_gw_stats* st, const gw_buf* b);
// One completed request of `type` that took `latency_us`.
void s3_gw_request_latency(s3_gw_stats* st, int type, uint64_t latency_us);

// The 5-second timer (data: the engine): re-arm, then roll and trace.
void s3_gw_perf_timer_cb(qox_timer* t);
// Roll the counters; `busy` is the loop's busy-time counter.
void s3_gw_perf_timer(s3_gw_stats* st, uint64_t busy);
// The process's resident and virtual sizes; unchanged when unreadable.
void read_proc_mem_stat(s3_gw_stats* st);

// Build the payload into `buf` (at least S3_GW_PERF_PLD_SIZE bytes) from
// `st`, with the RPC counters of `rpc` (none: left out); its total size.
size_t s3_gw_build_perf_pld(const s3_gw_stats* st, uint64_t now_ms, struct qox_rpc_engine* rpc, uint8_t* buf,
                            size_t size);
// The framework client's callbacks (the engine reached through the client
// API's owner): build the payload and return its size (0: none), then copy
// it into the registration and free it.
uint32_t gw_get_perf_pld_size(qox_stor_fw* fw);
void gw_fill_perf_pld(qox_stor_fw* fw, uint8_t* dst, uint32_t size);
