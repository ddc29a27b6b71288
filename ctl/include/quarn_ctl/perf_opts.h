// Options of the perf, stat and agent-status commands: the parsed values
// and the print flags they set (see quarn_ctl/perf_print.h for the flags).
// perf and agent-status share one parser; each passes its own option
// string and long options, so an option of the other is refused as unknown.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <span>
#include <string>

struct perf_opts {
    int flags = 0x42;           // compact table, 5-second window, operations per second
    bool have_id = false;
    uint64_t svc_id = 0;        // -i
    std::string type;           // -t; its first two characters select the type
    std::string name;           // -n: cluster name for authentication
    std::string host;           // -H: the agent's host, with an optional ":port"
    unsigned repeat = 0;        // -R: seconds between prints, 0 for one print
};

struct stat_opts {
    int flags = 0x142;          // storage view, operations per second, 5-second window
    std::string name;           // -n: configuration service's host name
};

// Parse argv (argv[0] the command word) into *o. 0, or -1 after logging the
// reason. The name files are not consulted here.
int agent_cmd_parse_opts(int argc, char** argv, const char* shortopts, std::span<const option> longs, perf_opts* o);
// perf's options ("i:t:n:H:ra:vPqlR:") without the -i/-t rule, and the rule
// itself ("Missing ..." or "... can not be mixed"); perf_parse_opts is both.
int perf_parse_only(int argc, char** argv, perf_opts* o);
int perf_check_selection(const perf_opts* o);
int perf_parse_opts(int argc, char** argv, perf_opts* o);
// agent-status's options ("n:H:vP").
int status_parse_opts(int argc, char** argv, perf_opts* o);
int stat_parse_opts(int argc, char** argv, stat_opts* o);

// Does a service of this type name ("NS", "OS", "S3GW", ...) match the -t text?
bool perf_type_matches(const std::string& type_opt, const char* type_name);

const char* perf_cfg_usage(void);
const char* stor_stat_cfg_usage(void);
