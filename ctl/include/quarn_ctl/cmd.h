// The control tool `quarn-ctl`: one administrative command per run. The
// first argument names the command; the rest are its options. A static
// table of 12 rows gives each command its option parser, options text,
// preparation step and start job. The command runs on one event loop
// ("quarn-tool"), stores its result and ends the loop; the process exits
// with that result:
//   0    success
//   255  (-1) usage and preparation errors
//   1    ended by SIGINT or SIGTERM
//   13   the 30-second command time-out
//   else the error code that ended the command (the system's numbering, or
//        a failed local step's)
#pragma once

#include <getopt.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "qox/fileio.h"
#include "qox/loop.h"
#include "qox/netaddr.h"

struct quarn_cfg_client;

struct quarn_ctl_cmd {
    int id = 0;
    const char* name = nullptr;
    const char* usage = nullptr;              // one line of the general usage, with its newline
    qox_process* proc = nullptr;              // filled by the entry
    quarn_cfg_client* client = nullptr;       // filled by the preparation step
    int result = 0;                           // the exit status
    qox_job start_job{};
    // Options; argv[0] is the command word. Negative: a usage error.
    int (*get_opts)(quarn_ctl_cmd* row, int argc, char** argv) = nullptr;
    const char* (*get_usage)(void) = nullptr;       // null for help
    int (*prepare)(quarn_ctl_cmd* row) = nullptr;   // non-zero ends the run with it
    void (*start)(quarn_ctl_cmd* row) = nullptr;    // first job of the loop
};

enum : int {
    QUARN_CTL_CREATE = 1,
    QUARN_CTL_INIT_STORAGE = 2,
    QUARN_CTL_ADD_HOST = 3,
    QUARN_CTL_RM_HOST = 4,
    QUARN_CTL_GET_CONFIG = 6,
    QUARN_CTL_AGENT_STATUS = 7,
    QUARN_CTL_STAT = 8,
    QUARN_CTL_PERF = 9,
    QUARN_CTL_ADD_S3GW = 10,
    QUARN_CTL_RM_S3GW = 11,
    QUARN_CTL_BIND = 13,
    QUARN_CTL_HELP = 14,
};

// Command time-out of the network commands, and the ports of the peers.
constexpr uint64_t QUARN_CTL_CMD_TIMEOUT_MS = 30000;
constexpr const char* QUARN_CFG_PORT = "2532";
constexpr const char* QUARN_AGENT_RPC_PORT = "2531";
constexpr const char* QUARN_AGENT_GOSSIP_PORT = "2530";

// ---- table and run --------------------------------------------------------------------

// The 12 rows in table order, and their count.
quarn_ctl_cmd* quarn_ctl_cmds(void);
int quarn_ctl_ncmds(void);
quarn_ctl_cmd* lookup_cmd(const char* name);
// The whole program: returns the exit status (0..255).
int quarn_ctl_main(int argc, char** argv);
// General usage on standard error, then exit with `status`.
[[noreturn]] void help_get_usage(int status);

// ---- shared by the network commands ----------------------------------------------------

// The peer address every network command connects to (set by preparation).
extern qox_netaddr g_connect_addr;

void cmd_connect_job(quarn_ctl_cmd* row);
void cmd_terminate(quarn_cfg_client* client, int result);
// 0 when `error` is transient (10 to 13: the client reconnects and the
// command's connected handler sends again); otherwise logs "<message> - <text>"
// when a message is given, ends the command with the error and returns 1.
int cmd_test_term_error(quarn_cfg_client* client, int error, const char* message);
void cmd_timeout_expired(quarn_cfg_client* client);
void cmd_client_aborted(quarn_cfg_client* client, int error);
// Text of one of the system's error codes, for messages.
const char* cmd_err_text(int error);

// Keep a name given with -n (non-null *name); otherwise read it from
// "/var/lib/quarn/name". 1, or -1 after "The hostname of configuration
// server (-n) must be specified.".
int cmd_test_cfg_name(char** name);
// At most 1023 bytes of `path` as a new text (released with qox_free) in
// *text: 0, -EINVAL for an empty file, or a negative errno.
int read_file(const char* path, char** text);
// The name file in `dir`: its text up to the first newline.
int cmd_read_cfg_name(const char* dir, char** text);
// "/var/run/quarn/.listen_addr": the host and the port after it (null
// without one), split as cmd_split_host_port does; new texts.
int cmd_read_agent_addr(char** host, char** port);
// Resolve `name` into g_connect_addr. A name may carry ":port", which then
// replaces `port`. 0, or the resolver's non-zero result after "Can't
// resolve name '%s'".
int cmd_resolve_cfg_service(const char* name, const char* port);
// Split "host:port" (one colon) or "[v6]:port" into its parts; without a
// port the whole text (without brackets) is the host and *port is `dflt`.
void cmd_split_host_port(const char* name, const char* dflt, std::string* host, std::string* port);
// The preparation the printing commands share: resolve `peer` (default
// `port`), set up g_client for it with `connected` as its connected handler
// and the command's aborted and time-out handlers. `auth_name` is the
// cluster name when the peer is an agent (null: the peer's name). 0, -1 or
// the client's set-up error.
int prepare_cfg_cmd(quarn_ctl_cmd* row, const char* port, void (*connected)(quarn_cfg_client*), const char* peer,
                    const char* auth_name);

// ---- option helpers ------------------------------------------------------------------------

// Start of every parser: password source terminal, getopt reset.
void cmd_opts_begin(void);
// -v: one more log level.
void cmd_opt_verbose(void);
// An option whose text the command keeps: replaces *dst with a copy of arg.
void cmd_opt_set_text(char** dst, const char* arg);
// "Unknown option '%c'"; -1.
int cmd_opt_unknown(int opt);

// What a command's option handler returns for one option.
enum cmd_opt_result : int {
    CMD_OPT_OK = 0,         // taken; go on
    CMD_OPT_FAILED = -1,    // refused, the reason logged
    CMD_OPT_UNKNOWN = 1,    // not an option of this command
};
// The long options of a command: its own, then --verbose and
// --stdin-password (which cmd_getopt takes), then the end row.
template <size_t N>
constexpr std::array<option, N + 3> cmd_long_opts(const option (&own)[N]) {
    std::array<option, N + 3> all{};
    for (size_t i = 0; i < N; i++) all[i] = own[i];
    all[N] = {"verbose", no_argument, nullptr, 'v'};
    all[N + 1] = {"stdin-password", no_argument, nullptr, 'P'};
    all[N + 2] = {nullptr, 0, nullptr, 0};
    return all;
}

// The option loop of every command: cmd_opts_begin, then getopt_long over
// `shortopts` and `longs` (ending with a row of zeros, as cmd_long_opts
// makes them). -v and -P are taken here;
// every other option goes to `take` with its argument. An option `take`
// does not know, or that getopt refuses (unknown, argument missing), is
// "Unknown option '%c'". 0 after the last option, or -1.
int cmd_getopt(int argc, char** argv, const char* shortopts, std::span<const option> longs,
               const std::function<cmd_opt_result(int opt, const char* arg)>& take);
// A whole hexadecimal id (an optional "0x", no sign, no blanks, at most
// 64 bits): true with *id.
bool cmd_parse_hex_id(const char* text, uint64_t* id);

// ---- the commands ------------------------------------------------------------------------

int get_create_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* get_create_cmd_usage(void);
int prepare_create_cmd(quarn_ctl_cmd* row);
void create_cmd_job(quarn_ctl_cmd* row);

int add_host_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* add_host_usage(void);
int rm_host_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* rm_host_usage(void);
int prepare_host_cmd(quarn_ctl_cmd* row);

int init_cluster_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* init_cluster_usage(void);
int prepare_init_cluster_cmd(quarn_ctl_cmd* row);

int add_s3gw_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* add_s3gw_usage(void);
int rm_s3gw_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* rm_s3gw_usage(void);
int prepare_s3_cmd(quarn_ctl_cmd* row);

int bind_svc_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* bind_svc_usage(void);
int prepare_bind_cmd(quarn_ctl_cmd* row);

int list_cfg_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* list_cfg_usage(void);
int prepare_list_cfg_cmd(quarn_ctl_cmd* row);

int status_cfg_opts(quarn_ctl_cmd* row, int argc, char** argv);
const char* status_cfg_usage(void);
int prepare_status_cfg_cmd(quarn_ctl_cmd* row);

int perf_cfg_opts(quarn_ctl_cmd* row, int argc, char** argv);
int prepare_perf_cfg_cmd(quarn_ctl_cmd* row);
int stor_stat_cfg_opts(quarn_ctl_cmd* row, int argc, char** argv);
int prepare_stor_stat_cfg_cmd(quarn_ctl_cmd* row);

// ---- create's pieces (unit tests) ---------------------------------------------------------

struct qox_uri;

// One -c option of create: the cluster's shared storage and how many name
// and object servers it gets.
struct cluster_descr {
    uint64_t ns_count;
    uint64_t os_count;
    std::string uri_text;   // as typed
    qox_uri* uri;           // parsed, owned
};

// Parse "URI NS OS" (a fourth word is ignored). False on a malformed text.
bool parse_cluster(const char* text, cluster_descr* out);
void free_cluster_descr(cluster_descr* d);
// The service lines of the first "services.cfg" for the descriptions in
// order: name servers then object servers of each, partitions of the 32-bit
// tag space per type across all descriptions, ids from *counter on.
std::string build_svc_lines(const cluster_descr* descrs, size_t n, uint64_t* counter);

// ---- get-config's tables (unit tests) -------------------------------------------------------

struct quarn_cfg_list;
// "NS", "OS", "S3GW" or "UNKWN" by the top byte of a service id.
const char* qox_get_service_string(uint64_t id);
std::string print_services(const quarn_cfg_list* list);
std::string print_hosts(const quarn_cfg_list* list);

// ---- agent-status, perf and stat (unit tests) ---------------------------------------------

struct perf_opts;
// "OFFLINE", "INACTIVE", "ACTIVE", "FAILED" or "UNKWN".
const char* qox_get_status_string(uint32_t status);
// The status table of a service-status list (nothing for an empty list).
std::string print_status(const quarn_cfg_list* list);
// The agent and cluster names of agent-status and perf: the cluster name
// from -n or the name file, the agent from -H (host[:port]) or the local
// agent's address file, port and all. 0, or -1 after logging why.
int agent_cmd_names(perf_opts* o);
// The services of a performance-counter list that -i or -t selects, each
// with its type's printer.
void perf_print_entries(FILE* out, const quarn_cfg_list* list, const perf_opts* o);
// The statistics table of a storage-statistics list.
void print_stat_list(FILE* out, const quarn_cfg_list* list, int flags);

// init-storage: a service directory lies under the shared storage's URI
// only at a path-component boundary ("dovranix://c1/data" does not take
// "dovranix://c1/data2/...").
bool svc_path_under_uri(const std::string& path, const std::string& uri);
