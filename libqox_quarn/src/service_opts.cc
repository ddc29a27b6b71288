// The shared daemon command line.
#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "qox_quarn/service.h"

// Turns a daemon's command line into a qox_stor_service_opts. The parser clears the struct and
// fills in defaults, then offers each option letter to the caller's hook and hands what the hook
// declines to shared_option. Parsing stops at the first failure with -1, leaving the struct partly
// filled; 1 means every option was taken.
int qox_stor_parse_service_id(const char* text, uint64_t* id) {
    // Whole text only: "12zz" must not quietly become service 0x12.
    size_t len = text ? strlen(text) : 0;
    // Sixteen hex digits fill 64 bits exactly, so the shifts below never push a digit out.
    if (len == 0 || len > 16) return -1;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *id = v;
    return 0;
}

// A sixteenth of physical memory, held between 64 MiB and 4 GiB: 32 GiB of memory gives 2 GiB, 512
// MiB gives the minimum and 128 GiB the maximum.
uint64_t qox_stor_cache_budget_default(void) {
    constexpr uint64_t k_min = 64ull << 20, k_max = 4ull << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return k_min;
    const uint64_t b = uint64_t(pages) * uint64_t(page) / 16;
    return b < k_min ? k_min : b > k_max ? k_max : b;
}

namespace {

int shared_option(qox_stor_service_opts* o, int opt, const char* arg) {
    switch (opt) {
    case 'i':
        if (qox_stor_parse_service_id(arg, &o->service_id) != 0) {
            qox_log(0, "Wrong format for argument of (-i)");
            return -1;
        }
        o->id_given = 1;
        return 0;
    case 'n':
        o->create = 1;
        return 0;
    // The text options keep pointers, not copies, so the argument strings must outlive the struct.
    case 'r':
        o->env.root = arg;
        return 0;
    case 'l':
        o->log_file = arg;
        return 0;
    case 'd':
        // The level is global and options apply in order: "-d 3 -v" ends at 4, "-v -d 3" at 3.
        qox_log_level = atoi(arg);
        return 0;
    case 'v':
        qox_log_level++;
        return 0;
    case 'h':
        return -1;
    case 'L':
        if (parse_logrotate_diskspace(arg, &o->log_file_count, &o->log_file_size) != 0) {
            qox_log(0, "Wrong format for argument of (-L)");
            return -1;
        }
        return 0;
    case 'D':
        o->daemonize = 1;
        return 0;
    case 'u':
        o->user = arg;
        return 0;
    case 'm':
        if (qox_parse_size(arg, &o->cache_budget) != 0) {
            qox_log(0, "Wrong format for argument of (-m)");
            return -1;
        }
        return 0;
    default:
        qox_log(0, "Unknown option - %c", opt);
        return -1;
    }
}

}  // namespace

int qox_stor_service_parse_opts(qox_stor_service_opts* o, int argc, char** argv, const char* optstring,
                                qox_stor_opt_hook hook) {
    memset(o, 0, sizeof(*o));
    o->log_file_count = QOX_STOR_LOG_FILES_DEFAULT;
    o->log_file_size = QOX_STOR_LOG_SIZE_DEFAULT;
    o->cache_budget = qox_stor_cache_budget_default();
    // getopt keeps state between calls: start it afresh, and let it stay
    // quiet (an unknown letter is reported below, in the log).
    optind = 0;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, optstring)) != -1) {
        // On an error getopt returns a marker and leaves the offending letter in optopt.
        int c = opt == '?' || opt == ':' ? optopt : opt;
        if (opt == '?' || opt == ':') {
            qox_log(0, "Unknown option - %c", c);
            return -1;
        }
        if (hook) {
            // A positive result means the hook consumed the option, zero passes it on to the
            // shared ones, negative rejects it. Running first, the hook can override a shared
            // letter.
            int r = hook(o, c);
            if (r > 0) continue;
            if (r < 0) {
                qox_log(0, "Unknown option - %c", c);
                return -1;
            }
        }
        if (shared_option(o, c, optarg) != 0) return -1;
    }
    o->no_root = o->env.root ? 0 : 1;
    qox_trace(8, "user=%s", o->user ? o->user : "NULL");
    qox_trace(8, "root_dir=%s", o->env.root ? o->env.root : "NULL");
    qox_trace(8, "srv_id=%016llx", static_cast<unsigned long long>(o->service_id));
    qox_trace(8, "cache_budget=%llu", static_cast<unsigned long long>(o->cache_budget));
    qox_trace(8, "log { %s, %lu, %llu }", o->log_file ? o->log_file : "NULL",
              static_cast<unsigned long>(o->log_file_count), static_cast<unsigned long long>(o->log_file_size));
    return 1;
}
