// The host agent quarn-agent: its engine and the records it keeps.
//
// One engine per process. Everything here runs on the loop thread
// "service", except the bodies of file jobs (cache files, name resolution,
// the address file, starting and signalling service processes), which run
// on the file-job worker and touch only their own request.
//
// Records:
//   svc_entry   one per service of the cluster configuration (not only the
//               local ones), keyed by id; the services cache's list keeps
//               them in list order.
//   host_entry  one per host of the cluster configuration, keyed by id; the
//               hosts cache's list keeps them in list order.
//   data_cluster the hosts whose cluster URI names one cluster.
// Both caches mirror the configuration service's lists in
// "<service dir>/hosts.cache" and "services.cache" (cache_file.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qox/fileio.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/service.h"
#include "quarn_agent/uri.h"
#include "quarn_cfg/perf_stats.h"

struct agent_engine;
struct host_entry;
struct gossip_eng;
struct gossip_peer;
struct qox_stor_req;

// ---- parameters ------------------------------------------------------------------------

struct agent_numbers {
    uint32_t register_interval;     // ms (divided by QUARN_TIME_DIVISOR)
    uint32_t inactivity_limit;      // ms, 3 x register interval
    uint32_t restart_delay;         // ms, restart_timeout x 1000 (from the file, undivided)
    uint32_t restart_first;         // ms, the first restart after a hard failure (divided)
    uint32_t max_fails;
    uint32_t poll_period;           // ms
    uint32_t log_level;
    uint32_t log_rotate_num;
    uint32_t log_max_size;
    uint32_t spawn_services;
};

struct agent_params {
    qox_stor_service_opts opts;
    agent_numbers num;
    std::string log_dir;
    std::string agent_log_file;
};

// Read the configuration file into `p` (fixed values and the seven keys).
// 0, or -1 after a message.
int load_params(agent_params* p, const char* path);
// The wait before a start after `fails` hard failures in a row: the first
// restart delay, doubled at each further failure, never above the restart
// delay of the configuration (restart_timeout).
uint64_t svc_restart_wait(const agent_numbers& n, int32_t fails);
// The rotation argument "%dx%llu%c" of the services' -L, or "" when
// rotation is off.
std::string svc_log_rotate_arg(uint32_t count, uint64_t size);

// ---- services ----------------------------------------------------------------------------

// UNREACHABLE is only listed (0x110a), never stored nor published: the
// service's host is lost to gossip (gossip.h).
enum svc_status : int32_t { SVC_OFFLINE = 1, SVC_INACTIVE = 2, SVC_ACTIVE = 3, SVC_FAILED = 4, SVC_UNREACHABLE = 5 };
enum svc_pstate : uint32_t { PS_STOPPED = 0, PS_STARTING = 1, PS_STOP_REQ = 2, PS_RUNNING = 4, PS_SIGNALLED = 5 };

struct svc_job {
    qox_file_job job;
    struct svc_entry* svc;
    int pid;                    // start job: the child made
    int kill_pid;               // stop job: the pid signalled
    // A process of the service that an earlier agent of this host left
    // running, being ended by the start jobs (kept from one job to the next).
    int left_pid;
    uint64_t left_since_ms;     // when it was first signalled
};

struct svc_entry {
    uint32_t pid = 0;
    int32_t status = SVC_OFFLINE;
    uint32_t local = 0;
    uint64_t uptime = 0;
    uint64_t last_reg_ms = 0;
    qox_netaddr addr{};
    uint32_t pstate = PS_STOPPED;
    uint32_t job = 0;
    int32_t fails = 0;
    uint32_t deleted = 0;
    uint32_t restart = 0;
    host_entry* cur_host = nullptr;
    host_entry* pers_host = nullptr;
    uint64_t bond_sn = 0;
    agent_engine* eng = nullptr;
    qox_timer timer{};
    uint32_t timer_init = 0;
    uint32_t cfg_status = 0;
    std::vector<uint8_t> perf;      // the counters of the last service block
    qox_perf_acc acc{};
    uint64_t id = 0;
    std::string path;
    std::string next_path;          // a new path waiting for the job in flight
    uint32_t has_next_path = 0;
    qox_stor_partition part{};
    svc_job sjob{};
};

// From one configuration entry.
svc_entry* allocate_svc_entry(const qox_stor_svc_cfg_entry* e);
void free_svc_entry(svc_entry* s);
svc_entry* find_service(agent_engine* eng, uint64_t id);
void update_service_list(agent_engine* eng, std::vector<void*>* list);
void add_service(agent_engine* eng, svc_entry* s);
void delete_service(svc_entry* s);
void restart_service(svc_entry* s);
int update_svc_bonding(svc_entry* s, uint64_t cur_id, uint64_t pers_id, uint64_t sn, int forced);
// The host id of a local path "svc://%llx/...": 1 and *host, else 0.
int svc_path_host(const std::string& path, uint64_t* host);

// Supervision.
void submit_start_svc(svc_entry* s);
void submit_stop_svc(svc_entry* s);
void destroy_svc(svc_entry* s);
void set_svc_fail_num(agent_engine* eng, uint64_t id, int32_t count);
void svc_timer_cb(qox_timer* t);
void wait_services();

// The root and parameters of a local service's path; 0, or -EINVAL for an
// invalid path. The root is built from the local default (sysroot-prefixed).
int svc_local_root(const std::string& path, std::string* root, std::string* params);
// The argument vector of a start.
std::vector<std::string> svc_argv(const agent_engine* eng, const svc_entry* s, const std::string& exe,
                                  const std::string& root, const std::string& params, const std::string& log);

// ---- hosts -------------------------------------------------------------------------------

struct dns_req;

struct data_cluster {
    std::string name;
    uint32_t refs = 0;
    std::vector<host_entry*> hosts;
};

struct host_entry {
    uint64_t id = 0;
    std::string hostname;
    uint32_t banned = 0;
    dns_req* resolve = nullptr;
    agent_engine* eng = nullptr;
    // The host's gossip peer: its resolved gossip address (the gossip
    // engine plugs in here).
    uint32_t has_peer = 0;
    qox_netaddr peer_addr{};
    gossip_peer* peer = nullptr;    // made once the address is known (gossip.h)
    data_cluster* cluster = nullptr;
    std::string uri_text;
    qox_uri* uri = nullptr;         // null: the empty URI
    std::set<svc_entry*> cur_svcs;
    std::set<svc_entry*> pers_svcs;
};

typedef void (*dns_cb)(dns_req* r);

struct dns_req {
    qox_file_job job;
    agent_engine* eng;
    qox_timer timer;
    uint32_t in_flight;
    uint32_t cancelled;
    int naddr;
    qox_netaddr addrs[3];
    std::string host;
    std::string port;
    host_entry* he;
    dns_cb cb;
};

host_entry* allocate_host_entry(uint64_t id, std::string_view hostname, std::string_view uri);
void destroy_host_entry(host_entry* h);
host_entry* find_host(agent_engine* eng, uint64_t id);
void update_hosts_list(agent_engine* eng, std::vector<void*>* list);
dns_req* submit_dns_resolve(agent_engine* eng, const std::string& text, dns_cb cb, host_entry* he,
                            const char* default_port);
void dns_resolve_cancel(dns_req* r);

// ---- caches ------------------------------------------------------------------------------

struct cfg_cache;
struct cache_req;

struct cfg_cache_ops {
    qox_msg* (*list_req)(cfg_cache* c, cache_req* r);
    uint32_t (*take_reply)(cfg_cache* c, cache_req* r, const uint8_t* msg, uint32_t len);
    void (*free_records)(cache_req* r);
    void (*update_done)(cache_req* r, int err);
    void (*loaded)(cache_req* r, int err);
    // Append one record in its file layout to the image being saved.
    int (*write_rec)(std::vector<uint8_t>* out, void* rec);
    // One record at `p` of `avail` bytes: the record and the bytes taken, or
    // null when it is refused.
    void* (*read_rec)(const uint8_t* p, uint64_t avail, uint64_t* used);
};

struct cfg_cache {
    uint64_t sn = 0;
    // The highest SN handed to a save: saves run one at a time in order, so
    // an update at or below it would put an older list on disk.
    uint64_t save_sn = 0;
    uint32_t loaded = 0;
    uint32_t load_busy = 0;
    std::string path;
    std::vector<void*> records;
    uint32_t count = 0;
    qox_file_job_conn* fjc = nullptr;
    qox_rpc* rpc = nullptr;
    const cfg_cache_ops* ops = nullptr;
    agent_engine* eng = nullptr;
    const char* name = "";
};

struct cache_req {
    qox_file_job job;               // first: the job's completion finds the request
    std::vector<void*> list;
    uint64_t sn = 0;
    uint32_t nr = 0;
    uint64_t total = 0;
    uint32_t more = 0;
    uint32_t saving = 0;
    cfg_cache* cache = nullptr;
    int result = 0;
};

void init_hosts_cache(agent_engine* eng);
void init_svc_cache(agent_engine* eng);
void load_hosts_cache(agent_engine* eng);
void load_svc_cache(agent_engine* eng);
void update_hosts_cache(agent_engine* eng, uint64_t epoch);
void update_svc_cache(agent_engine* eng, uint64_t epoch);

// ---- engine ------------------------------------------------------------------------------

enum : uint32_t {
    ENG_F_HOST_SET = 1,
    ENG_F_SVC_LOADED = 2,
};

struct agent_engine {
    qox_stor_service svc;           // first
    qox_rpc* cfg_rpc = nullptr;
    qox_file_job_conn* fjc = nullptr;
    cfg_cache svc_cache;
    std::map<uint64_t, svc_entry*> svcs;
    uint64_t status_epoch = 1;
    cfg_cache hosts_cache;
    std::map<uint64_t, host_entry*> hosts;
    uint64_t host_id = 0;
    host_entry* my_host = nullptr;
    uint64_t bonding_sn = 0;
    std::map<std::string, data_cluster*> clusters;
    uint64_t start_ms = 0;
    qox_timer register_timer{};
    qox_timer notify_timer{};
    qox_timer cfg_addr_timer{};
    qox_timer perf_timer{};
    uint32_t flags = 0;
    agent_numbers num{};
    std::string log_dir;
    qox_perf_stats perf{};
    qox_netaddr rpc_addr{};         // where the agent listens
    qox_file_job cfg_resolve_job{};
    int cfg_resolve_naddr = 0;
    qox_netaddr cfg_addr{};
    qox_file_job addr_job{};
    std::string addr_text;
    uint32_t running_as_root = 0;
    // Bonding manager (bonding.h).
    uint64_t bonding_wanted_sn = 1;
    int32_t bonding_busy = 0;
    uint32_t bonding_load_pending = 0;  // a load asked while a job ran
    uint64_t bonding_cfg_sn[2] = {0, 0};    // services, hosts
    std::deque<qox_stor_req*> bonding_queue;
    qox_job bonding_job{};
    // Another agent held the bonding file's lock: since when (0: not met),
    // the pause before the job is tried again, and whether that is a load.
    uint64_t bonding_locked_since = 0;
    qox_timer bonding_retry_timer{};
    uint32_t bonding_retry_load = 0;
    // Gossip with the other agents (gossip.h).
    gossip_eng* gossip = nullptr;
};

extern agent_engine* g_agent;

int init_engine(agent_engine* eng, agent_params* p);
void engine_setup_host(agent_engine* eng, host_entry* h);
void engine_hosts_cfg_loaded(cache_req* r, int err);
void engine_svc_cfg_loaded(cache_req* r, int err);
// Publish the shared state (shared_state.cc): the blob goes to gossip, the
// status epoch grows and the 30000 ms republication is re-armed.
void engine_svc_cfg_changed(agent_engine* eng);
uint64_t engine_uptime(const agent_engine* eng);
void engine_terminate(agent_engine* eng);

// Configuration-service link.
qox_msg* allocate_cfg_msg(agent_engine* eng, uint32_t type, uint32_t size);
void register_timer(qox_timer* t);
void submit_cfg_svc_resolve(qox_timer* t);
void engine_perf_timer(qox_timer* t);
void on_cfg_conn_aborted(qox_rpc_conn* c, int err);

// Requests.
int msg_input(qox_stor_service* svc, qox_rpc_conn* c, qox_msg* m);
