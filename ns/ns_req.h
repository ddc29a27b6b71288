// The name server: its service object, its one request type and the calls
// its parts make of each other. Everything runs on the loop thread
// "service"; nothing here is locked.
#pragma once

#include <cstdint>

#include "ns_format.h"
#include "ns_fw.h"
#include "ns_gc.h"
#include "ns_guard.h"
#include "ns_inst_ver_cache.h"
#include "ns_lease.h"
#include "qox/loop.h"
#include "qox/perfcounter.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/space_watch.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/service.h"

inline constexpr uint32_t NS_INDEX_NAMES = 0;
inline constexpr uint32_t NS_INDEX_GC = 1;
inline constexpr uint32_t NS_CHKPT_DELAY_MS = 10000;
inline constexpr uint32_t NS_CHKPT_NOW_BLOCKS = 1000;
// Space a create or update is counted for besides its name and data (the
// journal's image of the node it changes).
inline constexpr uint32_t NS_WRITE_COST = 32768;
inline constexpr uint32_t NS_PERF_PERIOD_MS = 5000;

struct ns_service {
    qox_stor_service svc;           // first: the skeleton's callbacks get it
    ns_fw fw;
    qox_stor_bts bts;
    qox_perfcounter_rate load;
    qox_perfcounter_rate commits;
    qox_perfcounter_rate commit_blks;
    qox_perfcounter_rate log_size;
    qox_perfcounter_rate req_rate;
    qox_timer chkpt_timer;
    qox_timer perf_timer;
    qox_timer close_timer;          // polls the storage until it is idle at shutdown
    ns_gc gc;
    ns_guard_table guards;
    ns_dir_name_table leases;
    ns_inst_ver_cache ivc;
    qox_stor_space space;           // refuses creates and updates while the disk is nearly full
    uint64_t start_us;
    uint32_t maintenance;           // from the open until the start-up commit is durable
    uint32_t marker;                // started because of control/.init: remove it once safe
    uint32_t storage_open;
    uint32_t closing;
    qox_job startup_job;
    qox_stor_clnt_ctx startup_ctx;
    uint8_t* perf_buf;
};

// The state of a name request: the next-key lookup slot of the parent and
// directory-empty checks, and the progress of a changing operation.
struct ns_name_state {
    uint8_t key[NS_NAME_MAX + 1];
    uint32_t klen;
    uint32_t found;
    uint8_t* rec;                   // the found record's value, in a held leaf
    uint32_t changed;               // the names index holds the change: only the GC entry is left
    uint32_t gc_needed;
    uint8_t gc_loc[NS_LOC_SIZE];
};

// The state of a listing.
struct ns_readdir_ctx {
    qox_btree_iter_cbs cbs;
    uint8_t key[NS_NAME_MAX + 1];
    uint32_t has_key;
    uint32_t klen;
    int32_t skip_pos;
    uint32_t marker_prefix;
    uint32_t version_klen;
    uint32_t delim_skip;
    uint32_t delim_len;
    uint32_t after;
    uint32_t end;
    uint32_t n;                     // items made
    uint32_t last_item;             // offset of the last item made (0: none)
    uint32_t free_end;              // names and data go below this offset
    uint32_t flags;
    uint32_t limit;
    uint32_t prefix_len;
    const uint8_t* prefix;
    char delim[8];
    qox_msg* rsp;
    uint8_t* out;                   // the reply's bytes
    uint32_t started;
};

struct ns_req {
    qox_stor_req head;              // first
    union {
        ns_name_state name;
        ns_readdir_ctx rd;
        ns_lease_waiter lw;
    };
};

inline ns_req* ns_req_of(qox_stor_req* r) { return reinterpret_cast<ns_req*>(r); }
inline ns_service* ns_req_service(qox_stor_req* r) { return reinterpret_cast<ns_service*>(r->svc); }
inline qox_btree* ns_names(ns_service* ns) { return qox_stor_bts_index(&ns->bts, NS_INDEX_NAMES); }

// ns_engine
// 0: ready to run; -1: failed (logged); 1: stopped by a signal before the
// storage opened (the process ends with status 0).
int qox_stor_ns_init(ns_service* ns, qox_stor_service_opts* opts);
int qox_stor_ns_exec(ns_service* ns);

// ns_stor
// 0, -1 (failed), 1 (a signal ended the wait for space; see
// qox_stor_service_open_storage).
int ns_storage_init(ns_service* ns);
void ns_storage_fini(ns_service* ns);
int ns_storage_commit(ns_service* ns, qox_stor_clnt_ctx* ctx);
void ns_commit_req(qox_stor_req* req);
// Shutdown: stop the timers and hold the drain until the storage is idle.
void ns_storage_quiesce(ns_service* ns);
// Remove control/.init (and sync its folder).
void ns_remove_marker(ns_service* ns);

// ns_stor_req
void ns_storage_name_req(qox_stor_req* req);
// Fail a request, dropping a dirty mark first (its blocks stay in the open
// commit, shared with others).
void ns_req_fail_(qox_stor_req* req, uint32_t err, const char* file, int line);
#define ns_req_fail(req, err) ns_req_fail_((req), (err), __FILE__, __LINE__)

// ns_rddir_req
void ns_storage_readdir_req(qox_stor_req* req);

// ns_perf
void ns_perf_timer(qox_timer* t);
void ns_storage_monitor_req(qox_stor_req* req);
uint32_t ns_get_perf_pld_size(ns_service* ns);
void ns_fill_perf_pld(ns_service* ns, uint8_t* dst, uint32_t len);
uint64_t ns_perf_health(ns_service* ns);
