// Bonding: which host of a data cluster runs each movable ("HA") service.
// The decision lives in the bonding file on the shared storage, which
// every agent of the data cluster reads and any of them may rewrite.
//
// Bonding file: "<local path of the own cluster URI>/bonding.cfg", an
// epoch-versioned configuration file (quarn_cfg/epoch_file.h) whose epoch
// is the cluster's bonding SN. Content, one item per line, each ending with
// a newline; the writer emits them in this order, the reader takes them in
// any order after the version line:
//   "version: %llu %llu #"            services and hosts configuration SN
//                                     of the snapshot; first non-empty line
//   "%016llx|%016llx_%016llx|%s#"     a service: id, partition low and
//                                     high bound, path (as services.cfg)
//   "%016llx|%s|%s#"                  a host: id, hostname, cluster URI
//                                     (as hosts.cfg)
//   "ban %016llx #"                   a banned host
//   "%016llx %016llX %016llX"         an HA service's placement: service,
//                                     current host, persistent host (hex
//                                     of either case on reading; 0: none)
// Empty lines are ignored. After the version line a line is tried as a
// ban, a service, a host, then a bonding line; one that fits none fails the
// read. Lines are rendered without a fixed buffer; a line of 4095
// characters or more (which a reader would take in pieces) is never
// written: the save fails instead.
//
// The bonding manager serves the control message 0x116e (below) one request
// at a time, loads the file whenever something may have changed, and runs
// at most one load or save file job at a time.
//
// 0x116e QOX_STOR_BONDING_CTRL_REQ, after the 80-byte storage header:
//   80  u32 op: 1 bind services to the host, 2 ban the host, 3 unban it
//   84  u32 n: service ids that follow (op 1; 0 otherwise)
//   88  u64 reserved, 0
//   96  u64 target host id
//   104 n x u64 service ids
// The reply (0x116f) is the plain reply; it is sent when the save that
// serves the request has completed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent.h"
#include "qox/fileio.h"

struct qox_stor_req;

enum : uint32_t {
    QOX_STOR_SET_BONDING_OP = 1,
    QOX_STOR_BAN_HOST_OP = 2,
    QOX_STOR_UNBAN_HOST_OP = 3,
    BONDING_CTRL_HEAD = 104,
    BONDING_LINE_MAX = 4094,   // characters of a written line, newline included
};

struct bonding_rec {
    uint64_t svc = 0;
    uint64_t cur = 0;    // 0: none
    uint64_t pers = 0;   // 0: none
};

// The image one load or save works on.
struct bonding_req {
    qox_file_job job{};                 // first: the completion finds the image
    agent_engine* eng = nullptr;
    qox_stor_req* req = nullptr;        // the control request served, or none
    uint64_t sn = 0;                    // based on; after the job, the file's epoch
    int32_t version = 0;                // load: version line read; save: file written
    uint64_t svc_cfg_sn = 0;
    uint64_t host_cfg_sn = 0;
    std::vector<bonding_rec> recs;
    std::vector<svc_entry*> svcs;
    std::vector<host_entry*> hosts;
    std::vector<uint64_t> bans;
    std::string uri_text;               // the own cluster URI, resolved in the job
    std::string path;                   // resolved by the job: the base file
    int result = 0;
};

// ---- bonding file (bonding_cfg.cc) ----

bonding_req* alloc_bonding_req(agent_engine* eng);
void destroy_bonding_req(bonding_req* r);
void build_bonding_cfg(agent_engine* eng, bonding_req* r);
void bonding_ctx_add_svc(bonding_req* r, uint64_t id, const qox_stor_partition& part, const std::string& path);
void bonding_ctx_add_host(bonding_req* r, uint64_t id, const std::string& hostname, const std::string& uri);
void bonding_ctx_add_ban(bonding_req* r, uint64_t host);
// File-job bodies.
int do_load_bonding(void* arg);
int do_save_bonding(void* arg);
// The line and write callbacks of the epoch file.
int read_bonding_cb(char* line, size_t len, void* ctx);
int save_bonding_cb(int fd, void* ctx);
// The content a save writes (without writing it): 0, or -EINVAL when a line
// would be 4095 characters or more.
int render_bonding_cfg(const bonding_req* r, std::string* out);

// ---- bonding manager (bonding_mgr.cc) ----

void init_bonding_mgr(agent_engine* eng);
void submit_load_bonding(agent_engine* eng);
// The 0x116e handler.
void bonding_ctrl_req(qox_stor_req* req);
void update_bonding(bonding_req* r);
// Placement steps on an image (the data cluster's host list in list order).
void relocate_services(uint64_t failed, bonding_req* r, data_cluster* dc);
void restore_services(host_entry* h, bonding_req* r);
