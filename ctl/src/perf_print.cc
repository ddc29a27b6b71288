// Performance counter printing: formatters, key names, the four counter
// tables and the printers.
#include "quarn_ctl/perf_print.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/perfcounter.h"
#include "quarn_ctl/cmd.h"

namespace {

// snprintf into buf; the length of what the buffer holds (a text longer than
// the buffer is cut, never reported longer than it is), or -EINVAL.
__attribute__((format(printf, 3, 4))) int fmt(char* buf, size_t size, const char* f, ...) {
    // Without this check, size - 1 below would wrap around for an empty buffer.
    if (size == 0) return -ENOSPC;
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    if (n < 0) return -EINVAL;
    // vsnprintf reports the length it wanted. Ten characters into a buffer of 8 are reported as 7,
    // the number really stored before the terminator.
    if (static_cast<size_t>(n) >= size) n = static_cast<int>(size - 1);
    return n;
}

// Lets rate_text share one record layout among plain numbers, sizes and request rates; the
// function chosen decides only the unit and scaling.
typedef int (*value_text_fn)(uint64_t v, char* buf, size_t size);

int num_text(uint64_t v, char* buf, size_t size) {
    return fmt(buf, size, "%llu", static_cast<unsigned long long>(v));
}

// A rate record: the total, then the window counts (per 5 seconds) of the
// last 5 seconds and the 1, 5 and 15 minute averages.
int rate_text(const uint8_t* rec, char* buf, size_t size, int flags, value_text_fn text) {
    uint64_t total = qox_get_le64(rec + 8);
    uint64_t w[4];
    // Each window holds a count per 5 seconds, so dividing gives a per-second rate, rounded down:
    // 52 becomes 10 and 4 becomes 0. The total above is left undivided.
    for (int i = 0; i < 4; i++) w[i] = qox_get_le64(rec + 16 + 8 * i) / 5;
    if (!(flags & QUARN_PERF_RAW)) {
        // When several window flags are set, the shortest window wins; with none set, the 15
        // minute average is shown.
        int i = (flags & QUARN_PERF_AV5S) ? 0 : (flags & QUARN_PERF_AV1M) ? 1 : (flags & QUARN_PERF_AV5M) ? 2 : 3;
        return text(w[i], buf, size);
    }
    static constexpr const char* parts[] = {"(total=", ",rate=", ",av1=", ",av5=", ",av15="};
    // The order must match parts above, since label and value are paired by index. A plain number
    // record comes out as, say, (total=100,rate=2,av1=2,av5=1,av15=0).
    uint64_t vals[5] = {total, w[0], w[1], w[2], w[3]};
    size_t used = 0;
    for (int i = 0; i < 5; i++) {
        int n = fmt(buf + used, size - used, "%s", parts[i]);
        if (n < 0) return n;
        // fmt reports at most one less than the space it was given, so used stays below size and
        // the next piece has room for at least a terminator. A long text is therefore cut instead
        // of overrunning.
        used += static_cast<size_t>(n);
        n = text(vals[i], buf + used, size - used);
        if (n < 0) return n;
        used += static_cast<size_t>(n);
    }
    int n = fmt(buf + used, size - used, ")");
    if (n < 0) return n;
    return static_cast<int>(used) + n;
}

}  // namespace

// ---- value texts ------------------------------------------------------------------------

int perf_size_text(uint64_t n, char* buf, size_t size) {
    // Units are powers of 1024 and the limits sit one below the next unit: 1048575 is still
    // printed in KB, 1048576 as 1.0MB. The leading space in the byte form makes up for its
    // one-letter unit, so 500 gives " 500.0B" and 1536 gives "  1.5KB", both 7 characters.
    double d = static_cast<double>(n);
    if (n < 1024) return fmt(buf, size, " %5.1lfB", d);
    if (n <= 0xfffffULL) return fmt(buf, size, "%5.1lfKB", d / 1024.0);
    if (n <= 0x3fffffffULL) return fmt(buf, size, "%5.1lfMB", d / 1048576.0);
    // Tested before the GB fallback, which thereby covers just the range from 1 GB up to below 1
    // TB.
    if (n > 0xffffffffffULL) return fmt(buf, size, "%5.1lfTB", d / 1099511627776.0);
    return fmt(buf, size, "%5.1lfGB", d / 1073741824.0);
}

// Units here are powers of 1000, unlike the sizes: 2500 gives "  2.5Kqps". The extra space below
// 1000 keeps the width equal to the K and M forms.
int perf_qps_text(uint64_t q, char* buf, size_t size) {
    double d = static_cast<double>(q);
    if (q < 1000) return fmt(buf, size, " %5.1lfqps", d);
    if (q > 999999) return fmt(buf, size, "%5.1lfMqps", d / 1e6);
    return fmt(buf, size, "%5.1lfKqps", d / 1000.0);
}

// Takes average and maximum in microseconds and picks the unit mainly from the maximum. The order
// of the tests matters, as later branches rely on earlier ones having taken the small values.
int perf_latency_text(uint64_t a, uint64_t m, char* buf, size_t size) {
    // Both values are below a millisecond when the average does not exceed the maximum, so the
    // microseconds serve as three decimals: 120 and 850 give 0.120/0.850ms.
    if (m > 0 && m < 1000)
        return fmt(buf, size, "0.%03lu/0.%03lums", static_cast<unsigned long>(a), static_cast<unsigned long>(m));
    // The average is still below a millisecond but the maximum is not: 250 and 1500 give "0.250/
    // 1.5ms". This also catches maxima of a second or more, which then stay in ms.
    if (a < 1000 && m != 0)
        return fmt(buf, size, "0.%03lu/%5.1lfms", static_cast<unsigned long>(a), static_cast<double>(m) / 1000.0);
    // From one second up the maximum is shown in seconds. An average below a second is reduced to
    // whole milliseconds and printed as decimals, so 20000 and 2500000 give " 0.020/  2.5S".
    if (m > 999999) {
        if (a <= 999999)
            return fmt(buf, size, " 0.%03lu/%5.1lfS", static_cast<unsigned long>(a / 1000),
                       static_cast<double>(m) / 1e6);
        return fmt(buf, size, " %5.1lf/%5.1lfS", static_cast<double>(a) / 1e6, static_cast<double>(m) / 1e6);
    }
    // Reached for values in the millisecond range and also for a maximum of 0, so an idle counter
    // prints as "  0.0/  0.0ms".
    return fmt(buf, size, "%5.1lf/%5.1lfms", static_cast<double>(a) / 1000.0, static_cast<double>(m) / 1000.0);
}

// ---- formatters -------------------------------------------------------------------------

int qox_perfcounter_print_u64(const uint8_t* rec, char* buf, size_t size, int) {
    return num_text(qox_perfcounter_u64(rec), buf, size);
}

int perf_print_size(const uint8_t* rec, char* buf, size_t size, int) {
    return perf_size_text(qox_perfcounter_u64(rec), buf, size);
}

// Flags are passed on because they select the averaging window or the raw form with all five
// values.
int perf_print_rate_num(const uint8_t* rec, char* buf, size_t size, int flags) {
    return rate_text(rec, buf, size, flags, num_text);
}

int perf_print_rate_size(const uint8_t* rec, char* buf, size_t size, int flags) {
    return rate_text(rec, buf, size, flags, perf_size_text);
}

int qox_perfcounter_print_rate_qps(const uint8_t* rec, char* buf, size_t size, int flags) {
    return rate_text(rec, buf, size, flags, perf_qps_text);
}

// The pull has checked the text's length against the record.
int perf_print_text(const uint8_t* rec, char* buf, size_t size, int) {
    // The text follows a 16-bit length and need not end in a NUL, so the precision bounds how much
    // is read.
    int len = qox_get_le16(rec + 8);
    return fmt(buf, size, "%.*s", len, reinterpret_cast<const char*>(rec + 10));
}

int perf_print_dist(const uint8_t* rec, char* buf, size_t size, int flags) {
    // Four 32-bit values follow the 8-byte record head: minimum, maximum, average, median. The
    // short form shows average/maximum, so the order differs from the record.
    uint32_t mn = qox_get_le32(rec + 8), mx = qox_get_le32(rec + 12);
    uint32_t avg = qox_get_le32(rec + 16), med = qox_get_le32(rec + 20);
    if (flags & QUARN_PERF_RAW) return fmt(buf, size, "(min=%u,max=%u,avg=%u,med=%u)", mn, mx, avg, med);
    return fmt(buf, size, "%u/%u", avg, mx);
}

// A timed operation: the last period's count (5 seconds), average and
// maximum latency in microseconds.
int qox_perfcounter_print_stat(const uint8_t* rec, char* buf, size_t size, int flags) {
    uint64_t count = qox_get_le64(rec + 32), avg = qox_get_le64(rec + 40), max = qox_get_le64(rec + 48);
    // Raw output uses whole milliseconds, so an average of 900 microseconds is shown as 0ms.
    if (flags & QUARN_PERF_RAW)
        return fmt(buf, size, "(rate=%luqps,avg=%lums,max=%lums)", static_cast<unsigned long>(count / 5),
                   static_cast<unsigned long>(avg / 1000), static_cast<unsigned long>(max / 1000));
    // The raw flag is tested first and overrides this one. Without either, the column shows
    // operations per second, the period count divided by 5.
    if (flags & QUARN_PERF_LAT) return perf_latency_text(avg, max, buf, size);
    return perf_qps_text(count / 5, buf, size);
}

// The first statistics counter: in the S3 gateway view a host without
// gateways (value 0) prints nothing, and its line is left out.
int perf_print_stat_count(const uint8_t* rec, char* buf, size_t size, int flags) {
    uint64_t v = qox_perfcounter_u64(rec);
    if ((flags & QUARN_PERF_S3GW) && v == 0) {
        if (size) buf[0] = '\0';
        // Zero length is a signal, not an error: collect_columns turns it into COLLECT_SKIP when
        // empty_skips is set, as print_stat_host does.
        return 0;
    }
    return num_text(v, buf, size);
}

// ---- key names --------------------------------------------------------------------------

const perf_key_name perf_key_names[] = {
    {1, "UPTIME"}, {2, "BLDVER"}, {4, "LOAD"}, {8, "STATUS"}, {16, "IDX_BLK"}, {32, "BLOCKS"},
    {33, "TOTAL_SZ"}, {48, "GUARDS"}, {64, "CACHED_BLK"}, {65, "UNREAD_BLK"}, {66, "DIRTY_BLK"},
    {67, "MDF_BLK"}, {68, "PEND_BLK"}, {81, "COMMIT_CNT"}, {82, "COMMIT_BLK"}, {83, "DAT_CMT"},
    {113, "QUARN_WR"}, {114, "QUARN_RD"}, {129, "REQ_RT"}, {130, "ERR_NUM"}, {131, "S3_REQ_RT"},
    {132, "NS_REQ_RT"}, {133, "OS_REQ_RT"}, {142, "PEND_SZ"}, {145, "FCGI_WR"}, {146, "FCGI_RD"},
    {149, "FCGI_REQ"}, {257, "CRD_BLK"}, {258, "CWR_BLK"}, {259, "CPT_BLK"}, {513, "RD_BLK"},
    {514, "WR_BLK"}, {515, "DATSYNC"}, {769, "QUE_REQ"}, {770, "UPD_REQ"}, {771, "CMT_REQ"},
    {833, "ACQUIR_BLK"}, {834, "WAIT_BLK"}, {1025, "GET_SVC"}, {1026, "PUT_BKT"}, {1027, "HEAD_BKT"},
    {1028, "DEL_BKT"}, {1029, "GET_BKT"}, {1030, "PUT_BACL"}, {1031, "GET_BACL"}, {1032, "PUT_BVERG"},
    {1033, "GET_BVERG"}, {1034, "GET_BVERS"}, {1035, "GET_BUPLD"}, {1036, "PUT_OBJ"}, {1037, "HEAD_OBJ"},
    {1038, "GET_OBJ"}, {1039, "DEL_OBJ"}, {1040, "PUT_OACL"}, {1041, "GET_OACL"},
    {1042, "INIT_MULTUPART"}, {1043, "UPLD_PART"}, {1044, "LIST_UPLD_PARTS"}, {1045, "ABORT_UPLD"},
    {1046, "COMPL_UPLD"}, {1047, "POST_OBJ"}, {1048, "GET_BLOC"}, {1281, "S3_NUM"}, {1282, "NS_NUM"},
    {1283, "OS_NUM"}, {1284, "S3_FAIL"}, {1285, "NS_FAIL"}, {1286, "OS_FAIL"}, {65537, "MSGCNT"},
    {65538, "CONNS"},
};
// The key list has no end marker, so code that walks it from elsewhere needs this count.
const size_t perf_key_names_count = QOX_ARRAY_SIZE(perf_key_names);

// A linear search, so the order of the list does not matter. An unlisted key yields a placeholder
// name rather than null, which lets callers print or measure the result directly. The returned
// strings are static and must not be freed.
const char* qox_get_perf_key_string(uint32_t key) {
    for (const perf_key_name& k : perf_key_names)
        if (k.key == key) return k.name;
    return "UNKNWN";
}

// ---- counter tables ---------------------------------------------------------------------

namespace {

// Row templates for the tables below. Each ties a record kind to a formatter that understands its
// layout; the two must agree, because the formatter reads fixed offsets without checking the kind.
// The _C variants differ from their plain twins in flags alone, which print_perf_table tests with
// QUARN_PERF_COLUMN.
constexpr perf_cnt_row NUM = {.kind = QOX_PERF_U64, .fmt = qox_perfcounter_print_u64, .flags = 0};
constexpr perf_cnt_row NUM_C = {.kind = QOX_PERF_U64, .fmt = qox_perfcounter_print_u64, .flags = 1};
constexpr perf_cnt_row SIZE_C = {.kind = QOX_PERF_U64, .fmt = perf_print_size, .flags = 1};
constexpr perf_cnt_row TEXT = {.kind = QOX_PERF_STR, .fmt = perf_print_text, .flags = 0};
constexpr perf_cnt_row RNUM = {.kind = QOX_PERF_RATE, .fmt = perf_print_rate_num, .flags = 0};
constexpr perf_cnt_row RNUM_C = {.kind = QOX_PERF_RATE, .fmt = perf_print_rate_num, .flags = 1};
constexpr perf_cnt_row RSIZE = {.kind = QOX_PERF_RATE, .fmt = perf_print_rate_size, .flags = 0};
constexpr perf_cnt_row RSIZE_C = {.kind = QOX_PERF_RATE, .fmt = perf_print_rate_size, .flags = 1};
constexpr perf_cnt_row RQPS_C = {.kind = QOX_PERF_RATE, .fmt = qox_perfcounter_print_rate_qps, .flags = 1};
constexpr perf_cnt_row DIST = {.kind = QOX_PERF_DIST, .fmt = perf_print_dist, .flags = 0};
constexpr perf_cnt_row STAT = {.kind = QOX_PERF_STAT, .fmt = qox_perfcounter_print_stat, .flags = 0};
constexpr perf_cnt_row STAT_C = {.kind = QOX_PERF_STAT, .fmt = qox_perfcounter_print_stat, .flags = 1};
// Ends a table. The walkers stop at a zero kind or a null formatter, so a table without this row
// would be read past its end.
constexpr perf_cnt_row END = {.kind = 0, .fmt = nullptr, .flags = 0};

// Statistics rows: the mask says in which view the row is a column.
constexpr perf_cnt_row S_COUNT = {.kind = QOX_PERF_U64, .fmt = perf_print_stat_count, .flags = 0x300};
constexpr perf_cnt_row S_NUM = {.kind = QOX_PERF_U64, .fmt = qox_perfcounter_print_u64, .flags = 0x100};
constexpr perf_cnt_row S_QPS = {.kind = QOX_PERF_RATE, .fmt = qox_perfcounter_print_rate_qps, .flags = 0x100};
// A mask of 0 matches no view. Such rows still belong in the table, because their records sit in
// the data and have to be stepped over.
constexpr perf_cnt_row S_OP = {.kind = QOX_PERF_STAT, .fmt = qox_perfcounter_print_stat, .flags = 0};
constexpr perf_cnt_row S_OP_GW = {.kind = QOX_PERF_STAT, .fmt = qox_perfcounter_print_stat, .flags = 0x200};

}  // namespace

// Rows are matched to the received records by position, so inserting, dropping or reordering one
// shifts every later record onto the wrong row. The numbers in the margin are those that error
// messages print, counted from 1.
const perf_cnt_row ns_perf_cnts[] = {
    NUM, RNUM, TEXT, NUM, NUM_C, RQPS_C,        // 1..6
    NUM, NUM, NUM,                              // 7..9
    NUM_C, NUM_C, NUM_C,                        // 10..12
    NUM,                                        // 13
    RNUM_C, RNUM_C, RSIZE_C,                    // 14..16
    DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST,   // 17..24
    NUM, NUM,                                   // 25, 26: messages, connections
    END,
};

// Same positional rule as the table above. Plain rows appear in raw output alone; the _C rows are
// also columns of the short table.
const perf_cnt_row os_perf_cnts[] = {
    NUM, RNUM, TEXT, NUM, NUM, NUM,             // 1..6
    SIZE_C, NUM_C, RQPS_C,                      // 7..9
    NUM, NUM,                                   // 10, 11
    NUM_C, NUM_C, NUM_C,                        // 12..14
    RNUM_C, RNUM_C, RSIZE_C,                    // 15..17
    DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST, DIST,   // 18..28
    NUM, NUM,                                   // 29, 30
    END,
};

// The STAT_C columns here are the ones that switch from operations per second to average/maximum
// latency when QUARN_PERF_LAT is given; the rate columns keep their form.
const perf_cnt_row gw_perf_cnts[] = {
    NUM, RNUM, TEXT,                            // 1..3
    RQPS_C, RNUM_C,                             // 4, 5
    RSIZE, RSIZE, STAT,                         // 6..8
    RSIZE_C, RSIZE_C,                           // 9, 10
    STAT,                                       // 11
    STAT_C, STAT_C, STAT_C, STAT_C,             // 12..15
    STAT, STAT, STAT, STAT, STAT,               // 16..20
    STAT_C, STAT_C, STAT_C, STAT_C, STAT_C,     // 21..25
    STAT, STAT, STAT, STAT, STAT, STAT, STAT, STAT, STAT,   // 26..34
    NUM, NUM,                                   // 35, 36
    END,
};

// Used by print_stat_host, which compares row masks with the requested view instead of
// QUARN_PERF_COLUMN.
const perf_cnt_row stor_stat_cnts[] = {
    S_COUNT,                                    // 1
    S_NUM, S_NUM, S_NUM, S_NUM, S_NUM,          // 2..6
    S_QPS, S_QPS, S_QPS,                        // 7..9
    S_OP,                                       // 10
    S_OP_GW, S_OP_GW, S_OP_GW, S_OP_GW,         // 11..14
    S_OP, S_OP, S_OP, S_OP, S_OP,               // 15..19
    S_OP_GW, S_OP_GW, S_OP_GW, S_OP_GW, S_OP_GW,    // 20..24
    S_OP, S_OP, S_OP, S_OP, S_OP, S_OP, S_OP, S_OP, S_OP,   // 25..33
    END,
};

// ---- printers ---------------------------------------------------------------------------

namespace {

// Holds one printed line before output, so names and values can be aligned and nothing is printed
// for bad data. Entries below n are valid and the rest are uninitialised. The names point at
// static strings, while the texts are stored here.
struct perf_columns {
    size_t n = 0;
    const char* name[QUARN_PERF_MAX_COLS];
    int width[QUARN_PERF_MAX_COLS];
    char text[QUARN_PERF_MAX_COLS][QUARN_PERF_TEXT_SIZE];
};

// The callers print only on COLLECT_OK. The skip value differs from failure in that nothing is
// logged for it.
enum collect_result { COLLECT_OK, COLLECT_FAILED, COLLECT_SKIP };

// Walk the data with the table; rows for which `take` holds become columns.
// A formatted length of 0 ends the entry when `empty_skips` is set.
template <typename Take>
collect_result collect_columns(const uint8_t* data, size_t len, const perf_cnt_row* table, int flags,
                               perf_columns* cols, Take take, bool stat_errors, bool empty_skips) {
    const uint8_t* pos = data;
    size_t remaining = len;
    for (unsigned row = 0; table[row].kind != 0 && table[row].fmt != nullptr; row++) {
        // The pull comes before the take test because it moves pos and remaining forward; a row
        // left out of the view must still consume its record, or the next row would read the wrong
        // one.
        const uint8_t* rec = qox_perfcounter_pull(&pos, &remaining, table[row].kind);
        if (rec == nullptr) {
            // This flag changes just the message, adding the count of bytes left.
            if (stat_errors)
                qox_log(1, "error parsing perf counter #%u %d", row + 1, static_cast<int>(remaining));
            else
                qox_log(1, "error parsing perf counter #%u", row + 1);
            return COLLECT_FAILED;
        }
        if (!take(table[row])) continue;
        // Checked after take, so rows that are not shown do not count towards the limit.
        if (cols->n == QUARN_PERF_MAX_COLS) {
            qox_log(1, "too many perf counter columns (#%u)", row + 1);
            return COLLECT_FAILED;
        }
        size_t c = cols->n;
        // The text is formatted straight into the next free slot, and n grows only at the end of
        // the loop, so an entry that fails is not counted as a column.
        int r = table[row].fmt(rec, cols->text[c], QUARN_PERF_TEXT_SIZE, flags);
        if (r < 0) {
            qox_log(1, "error (%d) parsing perf counter #%u", r, row + 1);
            return COLLECT_FAILED;
        }
        if (r == 0 && empty_skips) return COLLECT_SKIP;
        cols->name[c] = qox_get_perf_key_string(qox_perfcounter_key(rec));
        int nl = static_cast<int>(strlen(cols->name[c]));
        // The wider of heading and value sets the column: BLOCKS with the value 1234567 gives 7,
        // with the value 42 it gives 6.
        cols->width[c] = nl > r ? nl : r;
        cols->n++;
    }
    return COLLECT_OK;
}

// Headings and values use the same widths and the same leading space, which is what lines them up.
// Both are aligned to the right.
void print_names(FILE* out, const perf_columns& cols) {
    for (size_t i = 0; i < cols.n; i++) fprintf(out, " %*s", cols.width[i], cols.name[i]);
    fputc('\n', out);
}

// Writes no newline; the callers end the line themselves, one of them with an extra blank line.
void print_texts(FILE* out, const perf_columns& cols) {
    for (size_t i = 0; i < cols.n; i++) fprintf(out, " %*s", cols.width[i], cols.text[i]);
}

}  // namespace

// Lists all records one per line, ignoring the column masks. Lines are written as they are
// decoded, so an error in record 5 leaves the first four on the output, unlike print_perf_table,
// which prints nothing on error.
void print_perf_raw(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, const perf_cnt_row* table,
                    int flags) {
    fprintf(out, "%-4s   %016llx\n", qox_get_service_string(svc_id), static_cast<unsigned long long>(svc_id));
    if (len == 0) {
        fputs(" No perf counters are received\n", out);
        // An empty reply is reported here as plain output; otherwise the first pull would find no
        // record and log a parse error.
        return;
    }
    const uint8_t* pos = data;
    size_t remaining = len;
    char text[QUARN_PERF_TEXT_SIZE];
    for (unsigned row = 0; table[row].kind != 0 && table[row].fmt != nullptr; row++) {
        const uint8_t* rec = qox_perfcounter_pull(&pos, &remaining, table[row].kind);
        if (rec == nullptr) {
            qox_log(1, "error parsing perf counter #%u", row + 1);
            return;
        }
        int r = table[row].fmt(rec, text, sizeof text, flags);
        if (r < 0) {
            qox_log(1, "error (%d) parsing perf counter #%u", r, row + 1);
            return;
        }
        fprintf(out, " %s:%s\n", qox_get_perf_key_string(qox_perfcounter_key(rec)), text);
    }
}

// Prints a heading line and a value line for one service, using the flagged rows only. Everything
// is collected first, so a damaged record gives a log message and no half-finished table.
void print_perf_table(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, const perf_cnt_row* table,
                      int flags) {
    if (len == 0) {
        fputs(" No perf counters are received\n", out);
        return;
    }
    perf_columns cols_store;
    perf_columns* cols = &cols_store;
    auto take = [](const perf_cnt_row& r) { return (r.flags & QUARN_PERF_COLUMN) != 0; };
    if (collect_columns(data, len, table, flags, cols, take, false, false) == COLLECT_OK) {
        // The heading is padded to 16 characters to match the 16 hex digits of the id below it.
        fputs("SVC_ID          ", out);
        print_names(out, *cols);
        fprintf(out, "%016llx", static_cast<unsigned long long>(svc_id));
        print_texts(out, *cols);
        fputs("\n\n", out);
    }
}

// The raw flag selects both the full listing and, passed along in flags, the long form of each
// value. Without it, the remaining flags choose the averaging window or latency form of the
// columns.
void ns_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags) {
    if (flags & QUARN_PERF_RAW)
        print_perf_raw(out, svc_id, data, len, ns_perf_cnts, flags);
    else
        print_perf_table(out, svc_id, data, len, ns_perf_cnts, flags);
}

void os_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags) {
    if (flags & QUARN_PERF_RAW)
        print_perf_raw(out, svc_id, data, len, os_perf_cnts, flags);
    else
        print_perf_table(out, svc_id, data, len, os_perf_cnts, flags);
}

void gw_print_perf(FILE* out, uint64_t svc_id, const uint8_t* data, size_t len, int flags) {
    if (flags & QUARN_PERF_RAW)
        print_perf_raw(out, svc_id, data, len, gw_perf_cnts, flags);
    else
        print_perf_table(out, svc_id, data, len, gw_perf_cnts, flags);
}

// Prints at most one line for a host. Empty data, a parse error and a skipped host leave *header
// unchanged, so the heading waits for the first host that really has a line.
void print_stat_host(FILE* out, const quarn_stat_host* host, int* header, int flags) {
    if (host->cnts_len == 0) {
        qox_log(1, " No perf counters are received");
        return;
    }
    perf_columns cols_store;
    perf_columns* cols = &cols_store;
    // The same flags choose the columns here and are passed to the formatters, where the S3
    // gateway bit also triggers the skipping of zero counts.
    auto take = [flags](const perf_cnt_row& r) { return (r.flags & flags) != 0; };
    if (collect_columns(host->cnts, host->cnts_len, stor_stat_cnts, flags, cols, take, true, true) ==
        COLLECT_OK) {
        // Names and widths exist only after a host has been collected, so the heading cannot be
        // printed earlier.
        if (*header) {
            fprintf(out, "%-20s ", "HOSTNAME");
            print_names(out, *cols);
            *header = 0;
        }
        // The precision bounds the read to name_len, so the name needs no terminator. 20 is a
        // minimum width, so longer names are not cut.
        fprintf(out, "%-20.*s ", static_cast<int>(host->name_len), host->name ? host->name : "");
        print_texts(out, *cols);
        fputc('\n', out);
    }
}

// One header flag is shared by all hosts, which gives a single heading for the whole list. The
// closing blank line is printed even when n is 0.
void print_stat(FILE* out, const quarn_stat_host* hosts, size_t n, int flags) {
    int header = 1;
    for (size_t i = 0; i < n; i++) print_stat_host(out, &hosts[i], &header, flags);
    fputc('\n', out);
}
