// The one RPC client of quarn-ctl (`g_client`): it talks to the
// configuration service (port 2532) or to a host agent, connects and
// reconnects, asks the cluster password when the digest module needs key
// material and none is held, allocates request messages and runs the five
// paged list requests of the printing commands.
//
// Connection errors (the client's connection-aborted operation):
//   10 to 13  reconnect (at once after a connection that was made; after a
//             failed attempt 100 ms later, so a refusing peer is not hammered)
//   4         reconnect after 2500 ms
//   3         when the module asked for key material and none is held: one
//             password prompt on the client's file-job worker, then connect
//             again; otherwise (a wrong password) the command ends with 3
//   else      the command ends with the error
// Only the command time-out ends the retries.
//
// Paged lists: each reply names its epoch, the position it starts at, a
// count of entries and a "more" flag. A reply shorter than its head or than
// its count needs, or one that starts at another position than the entries
// received so far, ends the list with 2; an epoch other than the first
// page's with 72; an entry whose texts run past the reply with 2.
#pragma once

#include <cstdint>
#include <vector>

#include "qox/fileio.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/rpc.h"
#include "quarn_cfg/cfg_msg.h"

struct quarn_ctl_cmd;

enum : uint32_t {
    QUARN_CFG_KEY_LEN = 32,
    QUARN_CFG_NAME_MAX = 255,
};

struct quarn_cfg_client {
    qox_rpc_engine engine;              // first: its host information is ours
    qox_rpc* conn;
    qox_process* proc;
    qox_file_job_conn* fjc;             // password prompt and local file work
    qox_timer timeout_timer;
    qox_timer reconnect_timer;
    char name[QUARN_CFG_NAME_MAX + 1];  // the peer's name, as the command gave it
    char auth_name[QUARN_CFG_NAME_MAX + 1];   // the cluster name: password salt
    uint8_t cluster_id[16];             // the peer's, from its hello
    int have_cluster_id;
    qox_file_job passwd_job;
    int key_wanted;
    int passwd_pending;
    int passwd_result;
    uint8_t key[QUARN_CFG_KEY_LEN];
    int key_len;
    int was_connected;                  // the current attempt completed its handshake
    quarn_ctl_cmd* cmd;
    void (*connected)(quarn_cfg_client* c);
    void (*aborted)(quarn_cfg_client* c, int err);
    void (*timeout)(quarn_cfg_client* c);
};

extern quarn_cfg_client g_client;

// Set the client up on `proc` before the loop starts: the password prompt
// for `name`, the authentication library (cluster `auth_name`, or `name`
// when null; keys in `keys_dir`), the engine, the file-job worker, the host
// information and the connection. 0 or the file-job start error.
int quarn_cfg_client_init(quarn_cfg_client* c, qox_process* proc, const char* name, const char* keys_dir,
                          const char* auth_name);
void quarn_cfg_client_connect(quarn_cfg_client* c, const qox_netaddr* addr);
void quarn_cfg_client_set_timeout(quarn_cfg_client* c, uint64_t ms);
void quarn_cfg_client_reconnect(quarn_cfg_client* c, uint64_t ms);
int quarn_cfg_client_reconnect_pending(quarn_cfg_client* c);
void quarn_cfg_client_abort(quarn_cfg_client* c, int err);
// A request of `size` bytes (at most 135168): the storage header with the
// type, a new transaction id, version 1 and destination 0; the rest zero.
qox_msg* quarn_cfg_client_alloc_msg(quarn_cfg_client* c, uint32_t type, uint32_t size);
// A new transaction id in the header of `m` (after an encoder rewrote it).
void quarn_cfg_client_new_xid(quarn_cfg_client* c, qox_msg* m);
// Send `m`; `done` runs on the loop with the reply attached (or an error
// code in the status word) and frees the message.
void quarn_cfg_client_call(quarn_cfg_client* c, qox_msg* m, qox_msg_complete_fn done);
bool cfg_client_transient_error(int err);
// Wipe the key material the client holds (end of the run).
void quarn_cfg_client_wipe(quarn_cfg_client* c);
// The password callback the client gives the authentication library.
int cfg_client_passwd_cb(int module_type, void* buf, int size, void* arg);

// ---- paged lists ---------------------------------------------------------------------------

enum quarn_cfg_list_kind : int {
    QUARN_LIST_HOSTS,       // 0x1110, configuration service
    QUARN_LIST_SERVICES,    // 0x1132, configuration service
    QUARN_LIST_STATUS,      // 0x110a, host agent
    QUARN_LIST_PERF,        // 0x115a, host agent
    QUARN_LIST_STOR_STAT,   // 0x1164, configuration service
};

// Where each list keeps its fields (offsets from the message start, header
// included; all integers little-endian).
struct quarn_cfg_list_layout {
    uint32_t req_type;
    uint32_t req_size;
    uint32_t req_off_epoch;   // u64
    uint32_t req_off_pos;     // u32
    uint32_t fixed;           // reply head
    uint32_t off_epoch;       // u64
    uint32_t off_count;       // u32
    uint32_t off_pos;         // u32
    uint32_t off_more;        // u32
    uint32_t min_entry;       // bytes per counted entry (0: total length at 100)
    bool nul;                 // a NUL follows each copied entry
};
const quarn_cfg_list_layout* quarn_cfg_list_layout_of(quarn_cfg_list_kind kind);

struct quarn_cfg_list;
typedef void (*quarn_cfg_list_cb)(quarn_cfg_list* list, int err);

struct quarn_cfg_list {
    quarn_cfg_list_kind kind;
    std::vector<std::vector<uint8_t>> entries;   // raw entries in arrival order (plus NUL)
    uint64_t epoch;           // 0 until the first reply
    uint32_t position;        // entries received so far
    quarn_cfg_client* client;
    quarn_cfg_list_cb result;
    void* priv;               // the caller's
};

quarn_cfg_list* quarn_cfg_alloc_list(quarn_cfg_client* c, quarn_cfg_list_kind kind, quarn_cfg_list_cb result);
void quarn_cfg_destroy_list(quarn_cfg_list* list);
// Send the first page (`epoch` 0: any).
void quarn_cfg_submit_list(quarn_cfg_list* list, uint64_t epoch);
void quarn_cfg_submit_list_hosts(quarn_cfg_list* list, uint64_t epoch);
void quarn_cfg_submit_list_services(quarn_cfg_list* list, uint64_t epoch);
void quarn_cfg_submit_status(quarn_cfg_list* list, uint64_t epoch);
void quarn_cfg_submit_get_perf(quarn_cfg_list* list, uint64_t epoch);
void quarn_cfg_submit_stor_stat(quarn_cfg_list* list, uint64_t epoch);

// Take one reply page of `len` bytes into the list: 0 with *more, or 2
// (malformed) or 72 (epoch changed). Nothing is added on an error.
uint32_t quarn_cfg_list_take_page(quarn_cfg_list* list, const uint8_t* rsp, uint32_t len, bool* more);
// Bytes of the entry at `p` with `avail` bytes left, or 0 when its head or
// its variable part does not fit. *step: where the next entry starts.
uint32_t quarn_cfg_entry_len(quarn_cfg_list_kind kind, const uint8_t* p, uint32_t avail, uint32_t* step);

// ---- entry fields the printing commands use ------------------------------------------------
// Hosts: u64 host id at 0, u32 hostname length at 12, u32 cluster-URI
// length at 16, the hostname at 64 and the URI right after it.
// Services: u64 service id at 8, u32 path length at 24, u32 extra length at
// 36, the extra bytes after the 56-byte head, then the path.
// (The layouts of quarn_cfg/cfg_msg.h, which the configuration service
// fills.)
// Service status (host agent, qox_quarn/fw_format.h): u64 service id at 0,
// u32 status at 8, u64 uptime in ms at 16, u32 address count at 24, u64
// host id at 40, the 24-byte addresses from 64.
// Performance counters (host agent): u64 service id at 0, u32 data length
// at 8, the counters from 16.
// Storage statistics (configuration service): u64 host id at 0, u32 name
// length at 8, u32 counters length at 12, the name at 16, the counters
// right after it.
constexpr uint32_t QUARN_HOST_ENTRY_HEAD = QUARN_CFG_HOST_ENTRY_HEAD;
constexpr uint32_t QUARN_SVC_ENTRY_HEAD = QUARN_CFG_SVC_ENTRY_HEAD;
enum : uint32_t {
    QUARN_HOST_OFF_ID = 0,
    QUARN_HOST_OFF_NAME_LEN = 12,
    QUARN_HOST_OFF_URI_LEN = 16,
    QUARN_SVC_OFF_ID = 8,
    QUARN_SVC_OFF_PATH_LEN = 24,
    QUARN_SVC_OFF_EXTRA_LEN = 36,
    QUARN_STATUS_OFF_ID = 0,
    QUARN_STATUS_OFF_STATUS = 8,
    QUARN_STATUS_OFF_UPTIME = 16,
    QUARN_STATUS_OFF_NADDRS = 24,
    QUARN_STATUS_OFF_HOST = 40,
    QUARN_STATUS_ENTRY_HEAD = 64,
    QUARN_PERF_OFF_ID = 0,
    QUARN_PERF_OFF_LEN = 8,
    QUARN_PERF_ENTRY_HEAD = 16,
    QUARN_STAT_OFF_HOST = 0,
    QUARN_STAT_OFF_NAME_LEN = 8,
    QUARN_STAT_OFF_CNTS_LEN = 12,
    QUARN_STAT_ENTRY_HEAD = 16,
};
