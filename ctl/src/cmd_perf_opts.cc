// Options of the perf and stat commands.
#include "quarn_ctl/perf_opts.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/password.h"
#include "quarn_ctl/perf_print.h"

namespace {

constexpr int AVG_MASK = 0x1e;

// -a: "5s", "1m", "5m" by their first two characters, "15m" by three.
int parse_avg(const char* arg, int* flags) {
    int bit = 0;
    if (strncmp(arg, "5s", 2) == 0)
        bit = QUARN_PERF_AV5S;
    else if (strncmp(arg, "1m", 2) == 0)
        bit = QUARN_PERF_AV1M;
    else if (strncmp(arg, "5m", 2) == 0)
        bit = QUARN_PERF_AV5M;
    else if (strncmp(arg, "15m", 3) == 0)
        bit = QUARN_PERF_AV15M;
    if (!bit) {
        qox_log(0, "Wrong argument of (-a): not between {5s|1m|5m|15m}");
        return -1;
    }
    *flags = (*flags & ~AVG_MASK) | bit;
    return 0;
}

void set_qps(int* flags) { *flags = (*flags | QUARN_PERF_QPS) & ~QUARN_PERF_LAT; }
void set_lat(int* flags) { *flags = (*flags | QUARN_PERF_LAT) & ~QUARN_PERF_QPS; }

// A whole, non-empty number in `base`.
bool parse_number(const char* arg, int base, unsigned long long* v) {
    if (!*arg || *arg == '-' || *arg == '+') return false;
    char* end = nullptr;
    errno = 0;
    *v = strtoull(arg, &end, base);
    return errno == 0 && *end == '\0';
}

}  // namespace

bool perf_type_matches(const std::string& type_opt, const char* type_name) {
    return type_opt.size() >= 2 && strlen(type_name) >= 2 && strncasecmp(type_opt.c_str(), type_name, 2) == 0;
}

namespace {

const option kPerfLongs[] = {{"id", required_argument, nullptr, 'i'},
                             {"type", required_argument, nullptr, 't'},
                             {"name", required_argument, nullptr, 'n'},
                             {"hostname", required_argument, nullptr, 'H'},
                             {"raw", no_argument, nullptr, 'r'},
                             {"avg", required_argument, nullptr, 'a'},
                             {"qps", no_argument, nullptr, 'q'},
                             {"lat", no_argument, nullptr, 'l'},
                             {"repeat", required_argument, nullptr, 'R'},
                             {"verbose", no_argument, nullptr, 'v'},
                             {"stdin-password", no_argument, nullptr, 'P'},
                             {nullptr, 0, nullptr, 0}};

const option kStatusLongs[] = {{"name", required_argument, nullptr, 'n'},
                               {"hostname", required_argument, nullptr, 'H'},
                               {"verbose", no_argument, nullptr, 'v'},
                               {"stdin-password", no_argument, nullptr, 'P'},
                               {nullptr, 0, nullptr, 0}};

}  // namespace

int agent_cmd_parse_opts(int argc, char** argv, const char* shortopts, const option* longs, perf_opts* o) {
    cmd_opts_begin();
    int opt;
    unsigned long long v;
    while ((opt = getopt_long(argc, argv, shortopts, longs, nullptr)) != -1) {
        switch (opt) {
        case 'i':
            if (!parse_number(optarg, 16, &v)) {
                qox_log(0, "Wrong format for argument of (-i)");
                return -1;
            }
            o->have_id = true;
            o->svc_id = v;
            break;
        case 't':
            if (!perf_type_matches(optarg, "S3") && !perf_type_matches(optarg, "NS") &&
                !perf_type_matches(optarg, "OS")) {
                qox_log(0, "Wrong argument of (-t): not between {s3gw|ns|os}");
                return -1;
            }
            o->type = optarg;
            break;
        case 'n':
            o->name = optarg;
            break;
        case 'H':
            o->host = optarg;
            break;
        case 'r':
            o->flags = QUARN_PERF_RAW;
            break;
        case 'a':
            if (parse_avg(optarg, &o->flags) < 0) return -1;
            break;
        case 'q':
            set_qps(&o->flags);
            break;
        case 'l':
            set_lat(&o->flags);
            break;
        case 'R':
            // 0 would list again without pause: refused with the format error.
            if (!parse_number(optarg, 10, &v) || v == 0 || v > UINT32_MAX) {
                qox_log(0, "Wrong format for argument of (-R)");
                return -1;
            }
            o->repeat = static_cast<unsigned>(v);
            break;
        case 'v':
            cmd_opt_verbose();
            break;
        case 'P':
            set_passw_src(QUARN_PASSW_SRC_STDIN);
            break;
        default:
            return cmd_opt_unknown(optopt ? optopt : opt);
        }
    }
    return 0;
}

int perf_check_selection(const perf_opts* o) {
    if (!o->have_id && o->type.empty()) {
        qox_log(0, "Missing -i SVCID or -t SVCTYPE options");
        return -1;
    }
    if (o->have_id && !o->type.empty()) {
        qox_log(0, "-i SVCID and -t SVCTYPE options can not be mixed");
        return -1;
    }
    return 0;
}

int perf_parse_only(int argc, char** argv, perf_opts* o) {
    return agent_cmd_parse_opts(argc, argv, "i:t:n:H:ra:vPqlR:", kPerfLongs, o);
}

int status_parse_opts(int argc, char** argv, perf_opts* o) {
    return agent_cmd_parse_opts(argc, argv, "n:H:vP", kStatusLongs, o);
}

int perf_parse_opts(int argc, char** argv, perf_opts* o) {
    if (perf_parse_only(argc, argv, o) < 0) return -1;
    return perf_check_selection(o);
}

int stat_parse_opts(int argc, char** argv, stat_opts* o) {
    static const option longs[] = {{"name", required_argument, nullptr, 'n'},
                                   {"s3gw", no_argument, nullptr, 'g'},
                                   {"avg", required_argument, nullptr, 'a'},
                                   {"qps", no_argument, nullptr, 'q'},
                                   {"lat", no_argument, nullptr, 'l'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"stdin-password", no_argument, nullptr, 'P'},
                                   {nullptr, 0, nullptr, 0}};
    cmd_opts_begin();
    int opt;
    while ((opt = getopt_long(argc, argv, "n:ga:qlvP", longs, nullptr)) != -1) {
        switch (opt) {
        case 'n':
            o->name = optarg;
            break;
        case 'g':
            o->flags = (o->flags | QUARN_PERF_S3GW) & ~QUARN_PERF_STOR;
            break;
        case 'a':
            if (parse_avg(optarg, &o->flags) < 0) return -1;
            break;
        case 'q':
            set_qps(&o->flags);
            break;
        case 'l':
            set_lat(&o->flags);
            break;
        case 'v':
            cmd_opt_verbose();
            break;
        case 'P':
            set_passw_src(QUARN_PASSW_SRC_STDIN);
            break;
        default:
            return cmd_opt_unknown(optopt ? optopt : opt);
        }
    }
    return 0;
}

const char* perf_cfg_usage(void) {
    return "perf options:\n"
           " -i,--id SVCID            The service ID.\n"
           " -t,--type {s3gw|ns|os}   The service type.\n"
           " -n,--name NAME           The hostname of configuration service.\n"
           " -H,--hostname HOSTNAME   The hostname of agent service (optional).\n"
           " -r,--raw                 Print all perf counters in raw mode (default,optional).\n"
           " -a,--avg {5s|1m|5m|15m}  Print average for 5s (default), 1m, 5m, 15m for rate counters (optional).\n"
           " -q,--qps                 Print qps for stat counters (default,optional).\n"
           " -l,--lat                 Print latency in format [avg/max] for stat counters (optional).\n"
           " -R,--repeat INTERVAL     Print perf counters every interval seconds (optional).\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,--stdin-password      Read the password from stdin (optional).\n\n";
}

const char* stor_stat_cfg_usage(void) {
    return "stat options:\n"
           " -n,--name NAME           The hostname of configuration service.\n"
           " -g,--s3gw                Print S3 gateway statistics.\n"
           " -a,--avg {5s|1m|5m|15m}  Print average for 5s (default), 1m, 5m, 15m for rate counters (optional).\n"
           " -q,--qps                 Print qps for stat counters (default,optional).\n"
           " -l,--lat                 Print latency in format [avg/max] for stat counters (optional).\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,--stdin-password      Read the password from stdin (optional).\n\n";
}
