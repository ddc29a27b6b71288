// Options of the perf and stat commands.
#include "quarn_ctl/perf_opts.h"

#include <getopt.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/perf_print.h"

namespace {

// Turns command-line words into perf_opts and stat_opts. The perf and status parsers share one
// option switch and differ in the short and long option tables they pass to it, while stat has its
// own switch. Both switches run as callbacks of cmd_getopt, which handles -v and -P itself and
// stops at the first callback that fails. The average and the qps or latency choice are bits in
// one flags word, so each setter clears the bits it replaces and the last option given wins.
constexpr int AVG_MASK = 0x1e;

// -a: "5s", "1m", "5m" by their first two characters, "15m" by three.
int parse_avg(const char* arg, int* flags) {
    // Stays 0 when no prefix matches, which is how a wrong argument is recognised. "15m" can't be
    // taken for "1m", as its second character is '5', and a bare "15" is refused because three
    // characters are compared.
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

// Qps and latency exclude each other: "-q -l" leaves latency set, "-l -q" leaves qps.
void set_qps(int* flags) { *flags = (*flags | QUARN_PERF_QPS) & ~QUARN_PERF_LAT; }
void set_lat(int* flags) { *flags = (*flags | QUARN_PERF_LAT) & ~QUARN_PERF_QPS; }

}  // namespace

// Compares the first two characters without regard to case, so "s3gw" and "S3" match. Both strings
// must have at least two characters: a lone "s" matches nothing. The same test checks the -t
// argument and later filters the entries of a reply.
bool perf_type_matches(const std::string& type_opt, const char* type_name) {
    return type_opt.size() >= 2 && strlen(type_name) >= 2 && strncasecmp(type_opt.c_str(), type_name, 2) == 0;
}

namespace {

// Each long option returns the letter of its short form, so one switch serves both spellings.
constexpr auto kPerfLongs = cmd_long_opts({{"id", required_argument, nullptr, 'i'},
                                           {"type", required_argument, nullptr, 't'},
                                           {"name", required_argument, nullptr, 'n'},
                                           {"hostname", required_argument, nullptr, 'H'},
                                           {"raw", no_argument, nullptr, 'r'},
                                           {"avg", required_argument, nullptr, 'a'},
                                           {"qps", no_argument, nullptr, 'q'},
                                           {"lat", no_argument, nullptr, 'l'},
                                           {"repeat", required_argument, nullptr, 'R'}});

// Only the names of the two hosts can be given here, so the shared switch never sees the perf
// letters through this table.
constexpr auto kStatusLongs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                             {"hostname", required_argument, nullptr, 'H'}});

}  // namespace

// The option strings decide which cases can be reached; a letter left out of them comes back from
// getopt as an error and does not get to the switch. Values are stored in o as they are read, so
// after a failure o may be partly filled.
int agent_cmd_parse_opts(int argc, char** argv, const char* shortopts, std::span<const option> longs, perf_opts* o) {
    return cmd_getopt(argc, argv, shortopts, longs, [o](int opt, const char* arg) {
        switch (opt) {
        case 'i':
            if (!cmd_parse_hex_id(arg, &o->svc_id)) {
                qox_log(0, "Wrong format for argument of (-i)");
                return CMD_OPT_FAILED;
            }
            // Kept apart from the value because 0 parses as a valid id and could not serve as a
            // mark for "not given".
            o->have_id = true;
            return CMD_OPT_OK;
        case 't':
            // Checked against the three known names now, so that a wrong type is reported before
            // any connection is made.
            if (!perf_type_matches(arg, "S3") && !perf_type_matches(arg, "NS") && !perf_type_matches(arg, "OS")) {
                qox_log(0, "Wrong argument of (-t): not between {s3gw|ns|os}");
                return CMD_OPT_FAILED;
            }
            o->type = arg;
            return CMD_OPT_OK;
        case 'n':
            o->name = arg;
            return CMD_OPT_OK;
        case 'H':
            o->host = arg;
            return CMD_OPT_OK;
        case 'r':
            // Replaces the whole flags word, so an earlier -a, -q or -l is dropped, while a later
            // one is combined with raw.
            o->flags = QUARN_PERF_RAW;
            return CMD_OPT_OK;
        case 'a':
            return parse_avg(arg, &o->flags) < 0 ? CMD_OPT_FAILED : CMD_OPT_OK;
        case 'q':
            set_qps(&o->flags);
            return CMD_OPT_OK;
        case 'l':
            set_lat(&o->flags);
            return CMD_OPT_OK;
        case 'R': {
            // 0 would list again without pause: refused with the format error.
            char* end = nullptr;
            errno = 0;
            // The digit test keeps out signs and blanks, which strtoull would accept. When it
            // fails, v is 0 and the next condition stops there, before the null end pointer would
            // be read.
            unsigned long long v = isdigit(static_cast<unsigned char>(*arg)) ? strtoull(arg, &end, 10) : 0;
            // "5s" is refused because end stops at the 's', and 4294967296 because it is one more
            // than 32 bits hold.
            if (v == 0 || errno == ERANGE || *end || v > UINT32_MAX) {
                qox_log(0, "Wrong format for argument of (-R)");
                return CMD_OPT_FAILED;
            }
            o->repeat = static_cast<unsigned>(v);
            return CMD_OPT_OK;
        }
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
}

// Requires exactly one of id and type: with neither there is nothing to select, with both the
// request is ambiguous. Returns 0 when the choice is valid and -1 after logging the reason.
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

// Parses without checking the selection, which lets perf_cfg_opts fill in the host names between
// the two steps. The letters v and P must stand in the string although cmd_getopt consumes them,
// or getopt would reject them.
int perf_parse_only(int argc, char** argv, perf_opts* o) {
    return agent_cmd_parse_opts(argc, argv, "i:t:n:H:ra:vPqlR:", kPerfLongs, o);
}

int status_parse_opts(int argc, char** argv, perf_opts* o) {
    return agent_cmd_parse_opts(argc, argv, "n:H:vP", kStatusLongs, o);
}

// Does both steps in one call, for callers that need nothing done between parsing and the
// selection check.
int perf_parse_opts(int argc, char** argv, perf_opts* o) {
    if (perf_parse_only(argc, argv, o) < 0) return -1;
    return perf_check_selection(o);
}

int stat_parse_opts(int argc, char** argv, stat_opts* o) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"s3gw", no_argument, nullptr, 'g'},
                                                 {"avg", required_argument, nullptr, 'a'},
                                                 {"qps", no_argument, nullptr, 'q'},
                                                 {"lat", no_argument, nullptr, 'l'}});
    return cmd_getopt(argc, argv, "n:ga:qlvP", longs, [o](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            o->name = arg;
            return CMD_OPT_OK;
        case 'g':
            // Switches the output from storage to gateway statistics: the two bits are exclusive,
            // so setting one clears the other.
            o->flags = (o->flags | QUARN_PERF_S3GW) & ~QUARN_PERF_STOR;
            return CMD_OPT_OK;
        case 'a':
            return parse_avg(arg, &o->flags) < 0 ? CMD_OPT_FAILED : CMD_OPT_OK;
        case 'q':
            set_qps(&o->flags);
            return CMD_OPT_OK;
        case 'l':
            set_lat(&o->flags);
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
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
