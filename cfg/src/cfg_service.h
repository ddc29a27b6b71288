// The configuration service process: the service object, its request
// object and the handlers of its messages.
//
// Start-up order: service set-up (directory "services/ffffffffffffffff"
// under the root, lock, log, authentication with "digest" demanded, RPC),
// listening (on "0.0.0.0:2532", or where control/listen_addr says), the
// file-job connection, the statistics timer, then the loads of
// services.cfg, hosts.cfg and id_gen on that connection. Requests are
// admitted only once all three have loaded (before: 9); a failed load ends
// the process.
//
// Changes (0x1114, 0x111e, 0x1120, 0x1128, 0x112a) wait in one queue and
// run strictly one at a time: a change's checks run when its turn comes,
// and it is answered once its new file is durable (6 when the save
// failed). Everything else is answered at once from memory, also while a
// save is in flight (a list then sees the old epoch).
#pragma once

#include <cstdint>

#include "cfg_table.h"
#include "id_gen.h"
#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/loop.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/service.h"
#include "quarn_cfg/perf_stats.h"

enum : uint32_t {
    CFG_PORT = 2532,
    CFG_STAT_PERIOD_MS = 5000,
    // Flags word.
    CFG_SVC_LOADED = 1u << 0,
    CFG_HOSTS_LOADED = 1u << 2,
    CFG_IDS_LOADED = 1u << 3,
    CFG_LOADED = 1u << 1,       // all three loaded: requests are admitted
};

struct cfg_service {
    qox_stor_service svc;       // first: the skeleton's callbacks get this
    cfg_table services;
    cfg_table hosts;
    qox_list change_queue;      // change requests in arrival order
    qox_stor_req* change;       // the change whose save runs
    qox_file_job_conn* conn;
    qox_timer update_timer;
    qox_timer stat_timer;
    id_generator idgen;
    uint32_t flags;
    qox_perf_stats stats;
};

struct cfg_req {
    qox_stor_req head;          // first
    qox_list link;              // the change queue or the id generator's list
    uint32_t is_change;
};

inline cfg_req* cfg_req_of(qox_stor_req* r) { return reinterpret_cast<cfg_req*>(r); }
inline cfg_service* cfg_service_of(qox_stor_req* r) { return reinterpret_cast<cfg_service*>(r->svc); }

int quarn_cfg_init_engine(cfg_service* cs, qox_stor_service_opts* opts);

// Handlers (requests.cc; 0x1146 in id_gen.cc).
void quarn_cfg_list_hosts(qox_stor_req* req);
void quarn_cfg_ctl_host(qox_stor_req* req);
void quarn_cfg_split_svc(qox_stor_req* req);
void quarn_cfg_add_svc(qox_stor_req* req);
void quarn_cfg_set_svc(qox_stor_req* req);
void quarn_cfg_rm_svc(qox_stor_req* req);
void quarn_cfg_list_svc(qox_stor_req* req);
void quarn_cfg_register_host(qox_stor_req* req);
void quarn_cfg_list_perf(qox_stor_req* req);

// Save completion of either table: answers the change in progress and
// starts the next one.
void update_done(cfg_table* t, void* ctx, int status);
