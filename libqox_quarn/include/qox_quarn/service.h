// The daemon skeleton shared by every server of the system (name server,
// object server, host agent, configuration service).
//
// A daemon embeds qox_stor_service at the head of its own object, zeroes
// it, fills the callbacks and then calls, in this order:
//   qox_stor_service_parse_opts    the shared command line (or its own)
//   qox_stor_init_env              cluster name and id (qox_quarn/stor_env.h)
//   qox_stor_service_init          user, service directory with its lock and
//                                  saved id, daemon, signals, log, the
//                                  authentication library, the RPC engine
//                                  and endpoint, the pid file, post_init
//   qox_quarn_service_start_listening
//   qox_stor_service_execute       runs the loop on the thread "service"
// qox_stor_service_terminate may be called at any time on the loop.
//
// Service directory "<root>/services/%016llx":
//   control/id           16 hexadecimal digits, the service id (written by
//                        whoever made the directory); without it the -i id
//                        is taken
//   control/listen_addr  optional, one line "host[:port]"
//   control/.lock        flocked exclusively for the life of the process
//   control/.exit.msg    receives the message of a fatal exit
// Pid file "/var/run/quarn/%016llx.pid" (under QUARN_SYSROOT): the decimal
// pid, mode 0600, written durably after the RPC set-up and removed when the
// loop ends.
//
// Shutdown drains: on SIGINT, SIGTERM, SIGQUIT or qox_stor_service_terminate
// the service stops admitting messages (they are answered with
// QOX_ERR_TRY_LATER, which clients retry), waits until every request in
// flight has been put and every reply handed to the RPC engine has gone
// out, then runs the shutdown callback, waits for the holds the callback
// took (qox_stor_service_hold), closes its endpoint and lets the loop end.
// The whole wait is bounded (QOX_STOR_DRAIN_MS, divided by
// QUARN_TIME_DIVISOR); past the bound it logs what was left and ends anyway.
#pragma once

#include <cstdint>
#include <string>

#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/perfcounter.h"
#include "qox/rpc.h"
#include "qox_quarn/stor_env.h"

struct qox_stor_service;

enum : uint32_t {
    QOX_STOR_LOG_FILES_DEFAULT = 10,
    QOX_STOR_MIN_NOFILE = 1024,
    QOX_STOR_DRAIN_MS = 10000,
};
constexpr uint64_t QOX_STOR_LOG_SIZE_DEFAULT = 104857600;   // 100 MiB

// The shared daemon options.
#define QOX_STOR_SERVICE_OPTSTRING "i:nr:l:d:vhL:Du:m:"

struct qox_stor_service_opts {
    qox_stor_env env;           // -r sets env.root
    uint64_t service_id;        // -i
    const char* user;           // -u: switch to this user when started as root
    const char* service_dir;    // a daemon's explicit service directory instead of the one under the root
    const char* keys_dir;       // keys directory of the authentication library; null: the cluster root
    const char* auth_module;    // the module every peer must pass; null: the engine's default, "digest"
    uint32_t daemonize;         // -D
    uint32_t create;            // -n (read by the daemons)
    uint32_t no_root;           // 1 when -r was not given: no service directory
    uint32_t id_given;          // 1 when -i parsed
    const char* log_file;       // -l; null: standard error
    uint64_t log_file_count;    // -L
    uint64_t log_file_size;     // -L, bytes
    uint64_t cache_budget;      // -m SIZE[K|M|G|T]: bytes of block data the storage's block cache
                                // keeps (0: no budget); default qox_stor_cache_budget_default()
};

// The block cache budget of a daemon that is given none: a sixteenth of the
// host's physical memory (a host runs several servers), at least 64 MiB and
// at most 4 GiB.
uint64_t qox_stor_cache_budget_default(void);

// A daemon's own options: > 0 taken, 0 not its own (the shared parser
// handles it), < 0 refused.
typedef int (*qox_stor_opt_hook)(qox_stor_service_opts* opts, int opt);

// The five software statistics the requests feed (qox_quarn/qox_quarn_req.h),
// then published by the daemons as performance counters.
struct qox_stor_service_stat {
    uint64_t start_ms;          // monotonic, at init
    uint64_t created;           // requests created
    uint64_t in_flight;         // requests not yet put
    qox_sw_stat lat_nodata;     // µs, requests completed without committed data
    qox_sw_stat lat_committed;  // µs, requests whose data was committed
    qox_sw_stat commit_time;    // µs, commit time of their data
    qox_sw_stat blocks;         // blocks acquired per request × 256
    qox_sw_stat waits;          // waits per request × 256
};

// The daemon's callbacks, in this slot order.
struct qox_stor_service_ops {
    // End of init; non-zero fails init.
    int (*post_init)(qox_stor_service* svc);
    // On the loop, once the drain has finished (see above).
    void (*shutdown)(qox_stor_service* svc);
    // After a SIGUSR2 dump of the memory accounting.
    void (*dump)(qox_process* p, int signo, qox_stor_service* svc);
    // An incoming message of at least 80 bytes: 0 when taken (the daemon
    // replies and frees it), else an error code the peer gets as an error
    // reply. Required.
    int (*handle_request)(qox_stor_service* svc, qox_rpc_conn* c, qox_msg* m);
    // Optional: an accepted connection ended.
    void (*conn_aborted)(qox_rpc_conn* c, int err);
    // Optional: decides on a peer its module proved; takes the message on 0
    // (see qox_rpc_ops::authenticate). Without it a proven peer is accepted.
    int (*authenticate)(qox_stor_service* svc, qox_msg* m);
};

struct qox_stor_service {
    qox_stor_service_opts opts;
    char* dir;                  // service directory; null without a root
    int lock_fd;                // holds the lock on control/.lock
    uint64_t id;
    qox_process proc;
    qox_term_job term_job;
    qox_rpc_engine rpc;         // node id = the service id
    qox_netaddr listen_addr_buf;
    qox_netaddr* listen_addr;   // null until the endpoint listens
    qox_rpc* ep;                // the server endpoint; its priv is the service
    qox_stor_service_stat stat;

    // Drain at shutdown.
    uint32_t draining;          // 1 once termination began: nothing is admitted
    uint32_t drain_phase;
    uint64_t replies_out;       // replies handed to the RPC engine, not yet completed
    uint32_t holds;             // qox_stor_service_hold
    uint32_t drain_ms;          // bound; 0: QOX_STOR_DRAIN_MS
    qox_job drain_job;
    qox_timer drain_timer;
    char* pid_path;             // set while the pid file exists

    qox_stor_service_ops ops;
};

// Parse the command line with `optstring` (QOX_STOR_SERVICE_OPTSTRING) and an
// optional hook for a daemon's own letters. 1 parsed; -1 for an error or -h.
[[nodiscard]] int qox_stor_service_parse_opts(qox_stor_service_opts* opts, int argc, char** argv, const char* optstring,
                                              qox_stor_opt_hook hook);
// Parse a service id as the command line and control/id give it: 1 to 16
// hexadecimal digits and nothing else. 0 or -1.
[[nodiscard]] int qox_stor_parse_service_id(const char* text, uint64_t* id);

// Set up the service (see above). `ops`: the endpoint's operations, null for
// the default ones (every daemon). 0, or -1 after a level-0 message.
[[nodiscard]] int qox_stor_service_init(qox_stor_service* svc, const qox_stor_service_opts* opts, const qox_rpc_ops* ops);
// Run the loop until the service terminates; the loop's result.
int qox_stor_service_execute(qox_stor_service* svc);
void qox_stor_service_terminate(qox_stor_service* svc);
// Open the service's storage with `try_open(arg)` (0, or a storage error
// code). A full disk does not end the server: while the open fails with
// QOX_ERR_NO_SPACE it is tried again whenever the filesystem of `dir` has
// QOX_STOR_OPEN_RETRY_GAIN more bytes available than at the last try, and
// at least every QOX_STOR_OPEN_RETRY_MS; the wait is logged at level 0 when
// it starts ("waiting for space"), every QOX_STOR_OPEN_NOTE_MS while it
// lasts and when the open succeeds. The process is not registered with its
// agent meanwhile (the agent shows it INACTIVE). A termination signal ends
// the wait. 0 once opened; the code of another failure; -1 when a
// termination signal came (the pid file is gone: the process ends with
// status 0).
inline constexpr uint64_t QOX_STOR_OPEN_POLL_MS = 1000;
inline constexpr uint64_t QOX_STOR_OPEN_RETRY_MS = 30000;
inline constexpr uint64_t QOX_STOR_OPEN_RETRY_GAIN = 1ull << 20;
inline constexpr uint64_t QOX_STOR_OPEN_NOTE_MS = 600000;
[[nodiscard]] int qox_stor_service_open_storage(qox_stor_service* svc, const char* dir, uint32_t (*try_open)(void*),
                                                void* arg);
// Demand the authentication module `name` from every peer of the service's
// endpoint and insist on it as a client. 0, or the non-zero result of
// loading it (a start-up failure).
[[nodiscard]] int qox_stor_service_set_auth(qox_stor_service* svc, const char* name);
// Listen on `addr`, or where control/listen_addr says, or on any address
// with a port the system picks. 0 or -1.
[[nodiscard]] int qox_quarn_service_start_listening(qox_stor_service* svc, const qox_netaddr* addr);
// The addresses the service can be reached at: its listen address, or for a
// wildcard one every local address with its port. *count in: capacity
// (at least 1), out: filled. 0 or the local-address lookup's error.
int quarn_service_get_listening_addrs(qox_stor_service* svc, qox_netaddr* addrs, int* count);
// The host id the RPC engine loaded. 0, or -1 without host information.
int qox_stor_get_service_host(qox_stor_service* svc, uint64_t* host_id);
// The pid in the pid file of service `id`. 0; -errno when it cannot be
// opened; the negative read error; -1 when it holds no number.
int qox_stor_get_service_pid(uint64_t id, int* pid);
// 1 when process `pid` runs with "-r <root>" and "-i <id>" (exactly these two
// matches on its command line), 0 when not, -errno when its command line
// cannot be read.
int qox_stor_test_service_process(int pid, const char* root, uint64_t id);

// Keep the drain from ending (a daemon's shutdown callback that finishes
// asynchronously, e.g. a checkpoint); every hold is released once.
void qox_stor_service_hold(qox_stor_service* svc);
void qox_stor_service_release(qox_stor_service* svc);

// Pieces of init, exposed for daemons with their own set-up and for tests.
void qox_stor_service_stat_init(qox_stor_service_stat* st);
// Connections the idle collector keeps for a soft RLIMIT_NOFILE of `limit`
// (unlimited counts as 1024).
uint32_t qox_stor_rpc_gc_conns(uint64_t limit);
// The path of the pid file of service `id`.
std::string qox_stor_pid_path(uint64_t id);
