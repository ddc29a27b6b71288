// The framework client: every process that talks to name servers and
// object servers (the two servers, the S3 gateway, the S3 administration
// tool) runs one `qox_stor_fw`. It registers with the host agent of its host
// and keeps the registry of the cluster's name and object servers, through
// which every request to them is routed.
//
// Registration. The agent's RPC address is read from
// "/var/run/quarn/.listen_addr" ("host[:port]", port 2530 by default) in a
// file job. A registration (0x1102, qox_quarn/fw_format.h) goes out every
// interval, whether or not the last one was answered: 5000 ms (a constant of
// the process, divided by QUARN_TIME_DIVISOR) until a reply carries another
// interval (used as given). A connection error to a registered service
// brings the next registration forward (at most one every 200 ms, divided
// too), so that a service that moved is found at its new address at once
// rather than after an interval. A reply with a configuration epoch above the
// applied one fetches the service configuration (0x1132); a smaller agent
// uptime than before (the agent restarted) forgets the applied service
// epoch; a service epoch above the applied one fetches the running services
// (0x110a). A fetch collects every page and applies only when complete and
// still newer than what is applied. Error 8 in a reply means this service
// is not in the host's configuration: the process logs it at level 0 and
// exits with status 255. Errors 10 to 13 on the agent connection make the
// client read the address file again at once.
//
// Use (on the owner's loop thread):
//   qox_stor_fw_init(&fw, proc, engine, own_id);
//   fw.ops.config_changed = ...;                     // optional
//   qox_stor_fw_set_perf_cb(&fw, perf_size, perf_fill); // optional
//   fw.listen_addr = <the address the process listens on>;   // before the loop runs
//   ... the loop runs: the first registration leaves at once ...
//   qox_stor_fw_fini(&fw);                           // programs that stop it
//
// Routing. The registry holds one `qox_stor_svc` per name server (type 8)
// and object server (type 16) of the applied configuration (never the
// process itself), with its hashing partition of the 32-bit tag space and an
// RPC client. A sender finds the destination (qox_stor_name_svc_id: the
// name server of the CRC-32 of the name's directory prefix;
// qox_stor_obj_svc_id: the object server of the object id's bytes 4..7),
// makes the message with qox_stor_alloc_msg, fills its payload and
// completion and hands it to qox_stor_submit. The completion runs exactly
// once:
//   - with the reply (m->response) and no error;
//   - with 8 at once when the destination id is not in the registry;
//   - with 9 at once for destination 0 (no partition holds the tag; senders
//     treat it as transient and retry);
//   - with 10 when the destination leaves the configuration while the
//     message waits for an address;
//   - with the peer's or the RPC engine's code otherwise.
// A message to a known service without an address waits, in order, and is
// sent when a service list gives the service an address; with a hold bound
// (qox_stor_fw_set_hold) it ends with 11 once the service has been without
// an address for that long (at once when it already has been).
// qox_stor_check_response gives the error of a completed message (0 on
// success); errors 10 to 13 also mark the destination's address stale until
// the next service list, which the client fetches again at its next
// registration (brought forward, above). A message may be submitted again after it failed
// (it is routed afresh by its header's destination).
//
// Message private pointers: m->priv[0] is the caller's; m->priv[1] belongs
// to the framework.
#pragma once

#include <cstdint>
#include <vector>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/rbtree.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"

struct qox_stor_fw;
struct qox_stor_fw_anchor;

// The owner's callbacks, in this slot order; null slots are not called.
struct qox_stor_fw_ops {
    // Once, when the first configuration has been applied.
    void (*first_config)(qox_stor_fw* fw);
    // Each time a configuration is applied.
    void (*config_changed)(qox_stor_fw* fw, uint64_t epoch);
    // Length of the performance payload of a registration (0: none).
    uint32_t (*perf_size)(qox_stor_fw* fw);
    // Write the payload: `len` bytes at `buf` (a 40-byte head, see
    // qox_stor_perf_head_encode, then the counters).
    void (*perf_fill)(qox_stor_fw* fw, uint8_t* buf, uint32_t len);
};

enum : uint32_t {
    QOX_STOR_FW_REG_INTERVAL_MS = 5000,
    QOX_STOR_FW_REG_SOON_GAP_MS = 200,  // least time between two registrations brought forward
    QOX_STOR_AGENT_PORT_DEFAULT = 2530,
    QOX_STOR_AGENT_ADDR_MAX = 80,       // bytes read from the address file
    QOX_STOR_SVC_F_ADDR = 1,            // registry entry: has an address, messages go at once
};

// One name server or object server of the registry.
struct qox_stor_svc {
    uint64_t id;
    uint32_t flags;                 // QOX_STOR_SVC_F_ADDR
    qox_list link;                  // the framework's list of entries
    rb_node id_node;
    rb_node part_node;
    qox_rpc* conn;                  // client to the service; priv = this entry
    qox_list waiting;               // messages submitted without an address (m->link)
    uint64_t no_addr_ms;            // when it last lost (or was made without) its address
    qox_stor_fw* fw;                // owner, null until added
    qox_stor_partition part;
    qox_netaddr addr;               // address set on the connection (valid with QOX_STOR_SVC_F_ADDR)
};

struct qox_stor_fw {
    qox_process* proc;
    qox_rpc_engine* rpc;

    // Registry.
    qox_list svcs;
    rb_root by_id;
    rb_root by_part;

    uint64_t id;                    // own service id (0: no service)
    qox_netaddr listen_addr;        // copied in by the owner before the loop runs
    uint64_t start_ms;

    qox_file_job_conn* fjc;
    qox_timer reg_timer;
    qox_rpc* agent;                 // client to the host agent; priv = this
    uint32_t resolving;             // 1 while the resolve job runs
    uint32_t addr_known;
    uint32_t agent_answered;        // a reply came since the address was last read
    qox_netaddr agent_addr;
    uint64_t cfg_epoch;             // applied configuration (0: none yet)
    uint64_t svc_epoch;             // applied service list
    uint32_t agent_uptime;          // as in the last registration reply
    uint32_t reg_interval;          // ms
    uint64_t last_reg_ms;           // when the last registration went out (monotonic)

    // Bound of the wait for an address (0: none, the default of servers):
    // a message for a service that has had no address for hold_ms ends
    // with 11 instead of waiting (it never left, so a resend is safe).
    uint32_t hold_ms;
    qox_timer hold_timer;           // ends held messages once their service's bound passed

    qox_stor_fw_ops ops;
    void* priv;                     // the owner's
    qox_stor_fw_anchor* anchor;     // what messages in flight refer to (outlives the client)
};

// Prepare the client and arm the first registration at 0 ms. 0, or -1 when
// the file-job connection cannot be started.
[[nodiscard]] int qox_stor_fw_init(qox_stor_fw* fw, qox_process* p, qox_rpc_engine* rpc, uint64_t id);
// Stop it: file jobs, agent client, timer, every registry entry (waiting
// messages complete with 10). Completions of messages still in flight run
// later and find the client gone.
void qox_stor_fw_fini(qox_stor_fw* fw);
void qox_stor_fw_set_perf_cb(qox_stor_fw* fw, uint32_t (*perf_size)(qox_stor_fw*),
                             void (*perf_fill)(qox_stor_fw*, uint8_t*, uint32_t));
// Bound the wait of messages for a service without an address (see
// hold_ms; 0: wait until the service list gives it one). Clients that must
// answer their own callers in bounded time set it; servers leave it.
void qox_stor_fw_set_hold(qox_stor_fw* fw, uint32_t ms);
// The applied configuration epoch; 0 while there is none (servers answer
// requests with 40 then).
uint64_t qox_stor_fw_cfg_epoch(const qox_stor_fw* fw);

// ---- routing -------------------------------------------------------------------------

// A message of `size` bytes (at most QOX_STOR_MAX_MSG) for `dest`: header
// with length, type, a new xid, version 1 and the destination; the rest of
// the header and the payload zeroed. Ends the process when memory runs out.
qox_msg* qox_stor_alloc_msg(qox_stor_fw* fw, uint64_t dest, uint32_t type, uint32_t size);
// Route a message made by qox_stor_alloc_msg (see above).
void qox_stor_submit(qox_msg* m);
// 0, or the error of the completed message (10 to 13 mark the destination
// stale).
uint32_t qox_stor_check_response(qox_msg* m);

// The registered service of `type` whose partition holds `tag`; 0 (logged
// at level 0) when none does.
uint64_t qox_stor_get_svc_id(qox_stor_fw* fw, uint32_t tag, uint32_t type);
// The smallest registered id of `type` above `id`; 0 when none.
uint64_t qox_stor_next_svc_id(qox_stor_fw* fw, uint32_t type, uint64_t id);
uint64_t qox_stor_next_ns_id_for_prefix(qox_stor_fw* fw, uint64_t id);
// Apply a whole configuration or service list under `epoch` as a completed
// fetch does (the same checks and effects; applied only when `epoch` is
// newer). For tests that fill a registry without an agent. 0, or the error
// that dropped it.
uint32_t qox_stor_fw_apply_cfg(qox_stor_fw* fw, uint64_t epoch, const std::vector<qox_stor_svc_cfg_entry>& entries);
uint32_t qox_stor_fw_apply_svcs(qox_stor_fw* fw, uint64_t epoch,
                                const std::vector<qox_stor_svc_status_entry>& entries);
// The registry entry of `id`, or null.
qox_stor_svc* qox_stor_fw_find_svc(qox_stor_fw* fw, uint64_t id);

// ---- names, object ids and locations -------------------------------------------------

// Name descriptor, as name messages and GC entries carry it (8 bytes: u16
// name length, u16 length of the directory prefix, u32 offset of the name
// bytes from a base the message or record defines).
struct qox_stor_name_desc {
    uint16_t len;
    uint16_t prefix_len;
    uint32_t off;
};
inline void qox_stor_name_desc_encode(const qox_stor_name_desc* d, uint8_t* p) {
    qox_put_le16(p, d->len);
    qox_put_le16(p + 2, d->prefix_len);
    qox_put_le32(p + 4, d->off);
}
inline void qox_stor_name_desc_decode(const uint8_t* p, qox_stor_name_desc* d) {
    d->len = qox_get_le16(p);
    d->prefix_len = qox_get_le16(p + 2);
    d->off = qox_get_le32(p + 4);
}

enum : uint32_t {
    QOX_STOR_OBJ_ID_SIZE = 64,
    QOX_STOR_OBJ_LOC_SIZE = 72,
    QOX_STOR_GC_ID_SIZE = 16,
};

// Object id: the SHA-512 of the full name, bytes 0..3 replaced by the u32
// CRC-32 of the directory prefix, 4..7 by the CRC-32 of the whole name (it
// chooses the object server), 8..15 by the caller's u64 (the name's epoch).
struct qox_stor_obj_id {
    uint8_t b[QOX_STOR_OBJ_ID_SIZE];
};
// Object location: u64 reference id at 0, then the object id at 8.
struct qox_stor_obj_loc {
    uint8_t b[QOX_STOR_OBJ_LOC_SIZE];
};
static_assert(sizeof(qox_stor_obj_id) == 64 && sizeof(qox_stor_obj_loc) == 72);

inline uint64_t qox_stor_obj_loc_ref(const qox_stor_obj_loc* l) { return qox_get_le64(l->b); }
inline const uint8_t* qox_stor_obj_loc_id(const qox_stor_obj_loc* l) { return l->b + 8; }

// CRC-32 of the directory prefix (out[0]) and of the whole name (out[1]) of
// the name at base + d->off.
void qox_stor_get_path(const uint8_t* base, const qox_stor_name_desc* d, uint32_t out[2]);
void qox_stor_get_obj_id(uint64_t value, const uint8_t* base, const qox_stor_name_desc* d, qox_stor_obj_id* out);
// The name server of the name's directory prefix; 0 when no partition holds it.
uint64_t qox_stor_name_svc_id(qox_stor_fw* fw, const uint8_t* base, const qox_stor_name_desc* d);
// The object server of the object (its bytes 4..7); 0 when none.
uint64_t qox_stor_obj_svc_id(qox_stor_fw* fw, const qox_stor_obj_id* oid);
