// Printing of performance counters: one service's counters (name server,
// object server, S3 gateway), raw or as a one-line table, and the per-host
// statistics table of the configuration service.
//
// Counter data is the payload encoding of qox/perfcounter.h. A counter
// table lists the payload's counters one row at a time: the kind to pull,
// the formatter of its value, and either the column flag (service tables)
// or the view mask (host statistics). The row sequences are those of the
// aggregation tables in quarn_cfg/perf_stats.h. A row of zeros ends a table.
//
// The printers write to a FILE* (standard output in the tool); errors in
// the data are logged and end the printout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Print flags, set by the options of perf and stat.
enum : int {
    QUARN_PERF_RAW = 0x1,
    QUARN_PERF_AV5S = 0x2,          // rates: window of the last 5 seconds
    QUARN_PERF_AV1M = 0x4,          // ... 1 minute
    QUARN_PERF_AV5M = 0x8,          // ... 5 minutes (none of these: 15 minutes)
    QUARN_PERF_AV15M = 0x10,
    QUARN_PERF_QPS = 0x40,          // timed operations: operations per second
    QUARN_PERF_LAT = 0x80,          // timed operations: latency pair
    QUARN_PERF_STOR = 0x100,        // statistics: storage view
    QUARN_PERF_S3GW = 0x200,        // statistics: S3 gateway view
};

// Column flag of a service table row.
constexpr int QUARN_PERF_COLUMN = 1;
// Size of each value text, and the most columns a table can have.
constexpr size_t QUARN_PERF_TEXT_SIZE = 100;
constexpr size_t QUARN_PERF_MAX_COLS = 100;

// A formatter writes the value of a pulled record into buf (size bytes,
// NUL-terminated) and returns the length of the text, or a negative error.
typedef int (*perf_cnt_fmt)(const uint8_t* rec, char* buf, size_t size, int flags);

struct perf_cnt_row {
    uint32_t kind;          // QOX_PERF_*; 0 ends the table
    perf_cnt_fmt fmt;       // null ends the table
    int flags;              // column flag, or the statistics view mask
};

extern const perf_cnt_row ns_perf_cnts[];       // 26 rows
extern const perf_cnt_row os_perf_cnts[];       // 30 rows
extern const perf_cnt_row gw_perf_cnts[];       // 36 rows
extern const perf_cnt_row stor_stat_cnts[];     // 33 rows

// Value formatters.
int qox_perfcounter_print_u64(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_size(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_rate_num(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_rate_size(const uint8_t* rec, char* buf, size_t size, int flags);
int qox_perfcounter_print_rate_qps(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_text(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_dist(const uint8_t* rec, char* buf, size_t size, int flags);
int qox_perfcounter_print_stat(const uint8_t* rec, char* buf, size_t size, int flags);
int perf_print_stat_count(const uint8_t* rec, char* buf, size_t size, int flags);

// Value texts shared by the formatters.
int perf_size_text(uint64_t n, char* buf, size_t size);
int perf_qps_text(uint64_t q, char* buf, size_t size);
int perf_latency_text(uint64_t avg_us, uint64_t max_us, char* buf, size_t size);

// The name of a counter key, "UNKNWN" for a key outside the list.
const char* qox_get_perf_key_string(uint32_t key);
// The names table itself (for its tests).
struct perf_key_name {
    uint32_t key;
    const char* name;
};
extern const perf_key_name perf_key_names[];
extern const size_t perf_key_names_count;

// One service: its type and id line, then " NAME:value" per counter.
void print_perf_raw(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, const perf_cnt_row* table,
                    int flags);
// One service as a header line of column names and one line of values.
void print_perf_table(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, const perf_cnt_row* table,
                      int flags);
// Raw with QUARN_PERF_RAW, else as a table, with the type's table.
void ns_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags);
void os_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags);
void gw_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags);

// One entry of the configuration service's statistics list: a host and its
// summed counters (the name is not NUL-terminated).
struct quarn_stat_host {
    uint64_t host_id;
    uint32_t name_len;
    uint32_t cnts_len;
    const char* name;
    const uint8_t* cnts;
};

// One host's line (and the header first while *header is set, then clears
// it), columns by the view mask in flags.
void print_stat_host(FILE* out, const quarn_stat_host* host, int* header, int flags);
// The whole table, then an empty line.
void print_stat(FILE* out, const quarn_stat_host* hosts, size_t n, int flags);
