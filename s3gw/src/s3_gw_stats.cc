// The gateway's statistics and performance payload (see s3_gw_stats.h).
#include "s3_gw_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/fw_format.h"
#include "quarn_api.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"

namespace {

// Collects the gateway's counters, turns them into rates once per period and packs them for the
// storage framework. Requests, buffers and lookups add to running totals in the shared
// s3_gw_stats; the timer copies those totals into rate counters, closes the latency period and
// samples memory. When a registration needs a payload, the framework first asks for its size,
// which builds it, and then has it copied out. The values here are the counter ids used in that
// payload.
enum : uint32_t {
    PERF_UPTIME = 1,
    PERF_BLDVER = 2,
    PERF_LOAD = 4,
    PERF_STORAGE_WR = 113,
    PERF_STORAGE_RD = 114,
    PERF_REQ_RT = 129,
    PERF_ERR_RT = 130,
    PERF_FCGI_WR = 145,
    PERF_FCGI_RD = 146,
    PERF_FCGI_LAT = 149,
    PERF_TYPE_LAT = 1025,
};

void roll_lat(qox_perfcounter_stat* s) { qox_perfcounter_stat_roll(s); }

// Latencies are kept in microseconds and divided by 1000 to print milliseconds.
void trace_stats(const s3_gw_stats* st) {
    qox_trace(7, "s3 gateway stat: req.rate=%ld, req_err.rate=%ld, req_pending=%ld",
              static_cast<long>(st->requests_rate.last5), static_cast<long>(st->errors_rate.last5),
              static_cast<long>(st->pending));
    qox_trace(7, "s3 gateway stat: load.rate=%ld, mem_rss=%ld, mem_vsize=%ld", static_cast<long>(st->load.last5),
              static_cast<long>(st->mem_rss), static_cast<long>(st->mem_vsize));
    qox_trace(7,
              "s3 gateway stat: fcgi_write_size.rate=%ld, fcgi_read_size.rate=%ld, quarn_write_size.rate=%ld, "
              "quarn_read_size.rate=%ld",
              static_cast<long>(st->fcgi_write_rate.last5), static_cast<long>(st->fcgi_read_rate.last5),
              static_cast<long>(st->storage_write_rate.last5), static_cast<long>(st->storage_read_rate.last5));
    qox_trace(7, "s3 gateway stat: fcgi_latency=%.2f ms, fcgi_latency_max_last=%.2f ms",
              static_cast<double>(st->fcgi_lat_avg.last5) / 1000, static_cast<double>(st->fcgi_lat_max_last) / 1000);
    for (int t = 0; t < S3_GW_OP_TYPES; t++)
        qox_trace(7,
                  "s3 gateway stat: req type=%d, req_by_type.rate=%ld, req_err_by_type.rate=%ld, "
                  "req_latency_by_type=%.2f ms, req_latency_by_type_max_last=%.2f ms, "
                  "req_latstat_by_type.val_total=%.2f ms",
                  t, static_cast<long>(st->requests_by_type[t].last5), static_cast<long>(st->errors_by_type[t].last5),
                  static_cast<double>(st->lat_avg_by_type[t].last5) / 1000,
                  static_cast<double>(st->lat_max_last_by_type[t]) / 1000,
                  static_cast<double>(st->lat_stat_by_type[t].sum) / 1000);
    // Prints the bounds that s3_gw_size_class uses: k = 0 gives 0 to 1024, k = 1 gives 1025 to
    // 2048. The last class has no upper bound and is traced separately.
    for (int k = 0; k < S3_GW_SIZE_CLASSES - 1; k++)
        qox_trace(7, "s3 gateway stat: put: range=[%ld;%ld], put_req_by_size.rate=%ld, get_req_by_size.rate=%ld",
                  k == 0 ? 0L : (1024L << (k - 1)) + 1, 1024L << k, static_cast<long>(st->put_by_size_rate[k].last5),
                  static_cast<long>(st->get_by_size_rate[k].last5));
    qox_trace(7, "s3 gateway stat: put: range=[%ld, ...), put_req_by_size.rate=%ld, get_req_by_size.rate=%ld",
              524288L, static_cast<long>(st->put_by_size_rate[S3_GW_SIZE_CLASSES - 1].last5),
              static_cast<long>(st->get_by_size_rate[S3_GW_SIZE_CLASSES - 1].last5));
}

// Works because fw is embedded in quarn_api, and needs api->owner, which engine start-up sets
// before it registers the callbacks.
s3_gw_engine* engine_of(qox_stor_fw* fw) {
    quarn_api* api = qox_container_of(fw, quarn_api, fw);
    return static_cast<s3_gw_engine*>(api->owner);
}

}  // namespace

// Classes double in width and include their upper bound: 1024 is class 0, 1025 is class 1, and
// 3000 passes 2048 but fits 4096, so it is class 2. What exceeds the last bound goes to the final
// class, so the result is a valid index for any size.
int s3_gw_size_class(uint64_t size) {
    if (size <= 1024) return 0;
    for (int k = 1; k < S3_GW_SIZE_CLASSES - 1; k++)
        if (size <= (uint64_t{1024} << k)) return k;
    return S3_GW_SIZE_CLASSES - 1;
}

void s3_gw_count_put(uint64_t size) { g_s3gw.stats.put_by_size[s3_gw_size_class(size)]++; }
void s3_gw_count_get(uint64_t size) { g_s3gw.stats.get_by_size[s3_gw_size_class(size)]++; }

void update_latency_stats(s3_gw_stats* st, const gw_buf* b) {
    const uint64_t now = get_abs_time_us();
    // A clock reading not past the start counts as 0; the unsigned difference would otherwise wrap
    // to a huge latency.
    const uint64_t lat = now > b->start_us ? now - b->start_us : 0;
    // Count, sum and maximum cover the current period and are reset by s3_gw_perf_timer;
    // fcgi_lat_stat gathers the same samples for the payload.
    st->fcgi_lat_count++;
    st->fcgi_lat_sum += lat;
    if (lat > st->fcgi_lat_max) st->fcgi_lat_max = lat;
    qox_perfcounter_stat_add(&st->fcgi_lat_stat, lat);
}

void s3_gw_request_latency(s3_gw_stats* st, int type, uint64_t latency_us) {
    // The type indexes the arrays below, so one outside the range is dropped without being
    // counted.
    if (type < 0 || type >= S3_GW_OP_TYPES) return;
    auto& s = st->op[type];
    s.latency_sum_us += latency_us;
    if (latency_us > s.latency_max_us) s.latency_max_us = latency_us;
    qox_perfcounter_stat_add(&st->lat_stat_by_type[type], latency_us);
}

// Any failure leaves the previous memory figures in place, so a missed sample does not show up as
// zero.
void read_proc_mem_stat(s3_gw_stats* st) {
    // The kernel's view of this process (not a path of the installation).
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(getpid()));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    // One byte is held back for the terminator that sscanf needs.
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    int pid, ppid, pgrp, session, tty, tpgid;
    // As large as the read buffer, so the unbounded %s cannot overflow it.
    char comm[4096], state;
    unsigned flags;
    unsigned long minflt, cminflt, majflt, cmajflt, utime, stime, vsize;
    long cutime, cstime, priority, nice, threads, itreal, rss;
    unsigned long long starttime;
    const int got = sscanf(buf, "%d %s %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %llu %lu %ld",
                           &pid, comm, &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt,
                           &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice, &threads, &itreal,
                           &starttime, &vsize, &rss);
    // Both figures come last in the format, so anything short of all 24 fields means they were not
    // read.
    if (got != 24) return;
    st->mem_rss = static_cast<uint64_t>(rss);
    // The kernel gives rss in pages but vsize in bytes; the shift turns it into 4 KiB units, so
    // 409600 bytes become 100.
    st->mem_vsize = vsize >> 12;
}

// Meant to run once per period. The rates come first, because the latency per request type further
// down divides by a rate refreshed here.
void s3_gw_perf_timer(s3_gw_stats* st, uint64_t busy) {
    // 1. Rates from the totals.
    st->load.total = busy / 1000;
    st->requests_rate.total = st->requests;
    st->errors_rate.total = st->errors;
    st->fcgi_write_rate.total = st->fcgi_bytes_written;
    st->fcgi_read_rate.total = st->fcgi_bytes_read;
    st->storage_write_rate.total = st->storage_bytes_written;
    st->storage_read_rate.total = st->storage_bytes_read;
    // The totals must be copied in before this loop, which derives each rate from its total.
    for (qox_perfcounter_rate* r : {&st->load, &st->requests_rate, &st->errors_rate, &st->fcgi_write_rate,
                                    &st->fcgi_read_rate, &st->storage_write_rate, &st->storage_read_rate})
        qox_perfcounter_up_rate(r);
    for (int t = 0; t < S3_GW_OP_TYPES; t++) {
        st->requests_by_type[t].total = st->op[t].count;
        st->errors_by_type[t].total = st->op[t].errors;
        qox_perfcounter_up_rate(&st->requests_by_type[t]);
        qox_perfcounter_up_rate(&st->errors_by_type[t]);
    }
    for (int k = 0; k < S3_GW_SIZE_CLASSES; k++) {
        st->put_by_size_rate[k].total = st->put_by_size[k];
        st->get_by_size_rate[k].total = st->get_by_size[k];
        qox_perfcounter_up_rate(&st->put_by_size_rate[k]);
        qox_perfcounter_up_rate(&st->get_by_size_rate[k]);
    }

    // 2. Memory.
    read_proc_mem_stat(st);

    // 3. FastCGI latency.
    st->fcgi_lat_max_last = st->fcgi_lat_max;
    st->fcgi_lat_max = 0;
    if (st->fcgi_lat_count != 0) {
        // The mean is added to a running total, as the rate counter works on totals: samples of
        // 200 and 400 give 600 / 2, so the total grows by 300. An idle period adds nothing and
        // avoids a division by zero.
        st->fcgi_lat_avg.total += st->fcgi_lat_sum / st->fcgi_lat_count;
        st->fcgi_lat_count = 0;
        st->fcgi_lat_sum = 0;
    }
    qox_perfcounter_up_rate(&st->fcgi_lat_avg);
    roll_lat(&st->fcgi_lat_stat);

    // 4. Request latency per type: the sum carries over a period in which
    // no request of the type started.
    for (int t = 0; t < S3_GW_OP_TYPES; t++) {
        st->lat_max_last_by_type[t] = st->op[t].latency_max_us;
        st->op[t].latency_max_us = 0;
        // Already updated for this period in step 1; it serves as the divisor, so 0 has to be kept
        // out.
        const uint64_t rate = st->requests_by_type[t].last5;
        if (rate != 0) {
            st->lat_avg_by_type[t].total += st->op[t].latency_sum_us / rate;
            st->op[t].latency_sum_us = 0;
        }
        qox_perfcounter_up_rate(&st->lat_avg_by_type[t]);
        roll_lat(&st->lat_stat_by_type[t]);
    }

    // 5. Trace.
    if (qox_log_level > 6 || trace_list) trace_stats(st);
}

void s3_gw_perf_timer_cb(qox_timer* t) {
    auto* e = static_cast<s3_gw_engine*>(t->data);
    // Rearmed before the work, so the time the update takes is not added to the period.
    mod_timer(t, qox_period_ms(S3_GW_PERF_PERIOD_MS));
    s3_gw_perf_timer(&e->stats, qox_process_load(&e->loop));
}

// Writes the counters behind a space left for the head and returns the length of both together.
// The size must be at least the head's, or the unsigned room would wrap.
size_t s3_gw_build_perf_pld(const s3_gw_stats* st, uint64_t now_ms, qox_rpc_engine* rpc, uint8_t* buf, size_t size) {
    uint8_t* pos = buf + QOX_STOR_PERF_HEAD_SIZE;
    size_t room = size - QOX_STOR_PERF_HEAD_SIZE;
    // Every counter fits: the buffer is sized for far more than the list.
    int rc = 0;
    // Results are OR-ed together, so one test after the last counter covers them all. Uptime is 0
    // if the clock is not past the start time.
    rc |= qox_perfcounter_put_u64(&pos, &room, PERF_UPTIME, now_ms > st->start_time_ms ? now_ms - st->start_time_ms : 0);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_LOAD, &st->load);
    rc |= qox_perfcounter_put_str(&pos, &room, PERF_BLDVER, S3_GW_BUILD_VERSION);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_REQ_RT, &st->requests_rate);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_ERR_RT, &st->errors_rate);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_FCGI_WR, &st->fcgi_write_rate);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_FCGI_RD, &st->fcgi_read_rate);
    rc |= qox_perfcounter_stat_put(&pos, &room, PERF_FCGI_LAT, &st->fcgi_lat_stat);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_STORAGE_WR, &st->storage_write_rate);
    rc |= qox_perfcounter_put_rate(&pos, &room, PERF_STORAGE_RD, &st->storage_read_rate);
    for (uint32_t t = 0; t < S3_GW_OP_TYPES; t++)
        rc |= qox_perfcounter_stat_put(&pos, &room, PERF_TYPE_LAT + t, &st->lat_stat_by_type[t]);
    // RPC counters are added only when the caller has an RPC engine to read.
    if (rpc) rc |= perfcnt_collect_rpc(&pos, &room, rpc);
    if (rc != 0) qox_bug("the gateway's counters do not fit %zu bytes", size);
    // Encoded last, because the head carries the body's length, known only once every counter is
    // written.
    qox_stor_perf_head_encode(buf, static_cast<uint64_t>(pos - (buf + QOX_STOR_PERF_HEAD_SIZE)));
    return static_cast<size_t>(pos - buf);
}

// Building the payload already here fixes its size: counters that move before the copy cannot
// change it. The buffer stays with the engine until gw_fill_perf_pld; a second call before that
// rebuilds it in the same memory.
uint32_t gw_get_perf_pld_size(qox_stor_fw* fw) {
    s3_gw_engine* e = engine_of(fw);
    if (!e->perf_buf) {
        e->perf_buf = static_cast<uint8_t*>(qox_zalloc(S3_GW_PERF_PLD_SIZE));
        if (!e->perf_buf) return 0;     // this registration goes without a payload
    }
    return static_cast<uint32_t>(
        s3_gw_build_perf_pld(&e->stats, get_abs_time_ms(), fw->rpc, e->perf_buf, S3_GW_PERF_PLD_SIZE));
}

// Follows gw_get_perf_pld_size and uses up its buffer, so the next registration starts with fresh
// numbers. Without a buffer, dst is left untouched.
void gw_fill_perf_pld(qox_stor_fw* fw, uint8_t* dst, uint32_t size) {
    s3_gw_engine* e = engine_of(fw);
    if (!e->perf_buf) return;
    // The cap keeps the copy inside the buffer if more is asked for than it holds.
    memcpy(dst, e->perf_buf, size <= S3_GW_PERF_PLD_SIZE ? size : S3_GW_PERF_PLD_SIZE);
    qox_free(e->perf_buf);
    e->perf_buf = nullptr;
}
