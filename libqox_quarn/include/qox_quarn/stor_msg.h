// Storage messages: the 80-byte header every message of the object storage
// starts with, the message types of the whole system, the reply rule, the
// status word of a message, service ids and states, and the paging rule of
// list replies.
//
// Header layout (all integers little-endian; the payload of the type starts
// at offset 80):
//
//   offset size  field
//   0      4     u32 length of the message, header included
//   4      4     u32 type; a reply carries its request's type with bit 0 set
//   8      16    transaction id (two u64 words), made by the RPC engine;
//                bits 10..11 of word 0 are the engine's frame kind
//   24     2     u16 protocol version of the sender (QOX_STOR_PROTO_VERSION)
//   26     2     u16 server version: 0 when sent; the server that admits the
//                request writes its version, so replies carry it back
//   28     4     reserved, 0
//   32     8     u64 destination service id (0 for a host agent and for the
//                configuration service)
//   40     8     u64 storage epoch: 0 when sent; written by the admitting
//                server (0 from servers without storage)
//   48     8     u64 arrival time, µs of the server's monotonic clock
//   56     8     u64 service time: in a reply, µs from arrival to reply
//   64     16    reserved, 0
//
// Bytes 0..23 are the RPC engine's own head. A sender zeroes 24..79 and
// writes version and destination; a reply starts as a copy of bytes 24..79
// of its request, so epoch and arrival time travel back.
//
// Messages are at most QOX_STOR_MAX_MSG bytes; list replies stay within it
// by paging (below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/base.h"
#include "qox/msg.h"
#include "qox/rpc_wire.h"

// ---- header -------------------------------------------------------------------------------

enum : uint32_t {
    QOX_STOR_HDR_SIZE = 80,
    QOX_STOR_MAX_MSG = 0x21000,
    QOX_STOR_PROTO_VERSION = 1,
    QOX_STOR_RESP_BIT = 1,

    QOX_STOR_HDR_OFF_LENGTH = 0,
    QOX_STOR_HDR_OFF_TYPE = 4,
    QOX_STOR_HDR_OFF_XID = 8,
    QOX_STOR_HDR_OFF_VERSION = 24,
    QOX_STOR_HDR_OFF_SRV_VERSION = 26,
    QOX_STOR_HDR_OFF_RESERVED = 28,
    QOX_STOR_HDR_OFF_DEST = 32,
    QOX_STOR_HDR_OFF_EPOCH = 40,
    QOX_STOR_HDR_OFF_ARRIVAL = 48,
    QOX_STOR_HDR_OFF_SERVICE = 56,
    QOX_STOR_HDR_OFF_RESERVED2 = 64,

    // The storage's part of the header, copied from a request into its reply.
    QOX_STOR_HDR_OWN_OFF = 24,
    QOX_STOR_HDR_OWN_SIZE = 56,
};

// The header with host values. The wire image is only ever read and written
// through qox_stor_hdr_decode / qox_stor_hdr_encode or the accessors below.
struct qox_stor_msg_hdr {
    uint32_t length;
    uint32_t type;
    uint64_t xid[2];
    uint16_t version;
    uint16_t server_version;
    uint32_t reserved;
    uint64_t dest;
    uint64_t epoch;
    uint64_t arrival_us;
    uint64_t service_us;
    uint8_t reserved2[16];
};

// Decode the 80 bytes at `p`.
void qox_stor_hdr_decode(const uint8_t* p, qox_stor_msg_hdr* h);
// Encode into the 80 bytes at `p`.
void qox_stor_hdr_encode(const qox_stor_msg_hdr* h, uint8_t* p);
// Start a request header at `p` (80 bytes): length, type, the sender's
// version and the destination; every other byte from 8 on zero (the RPC
// engine's transaction id is filled by the caller through
// qox_rpc_get_new_xid).
void qox_stor_hdr_init(uint8_t* p, uint32_t length, uint32_t type, uint64_t dest);

// Field accessors on a wire image.
inline uint32_t qox_stor_hdr_length(const uint8_t* p) { return qox_get_le32(p + QOX_STOR_HDR_OFF_LENGTH); }
inline uint32_t qox_stor_hdr_type(const uint8_t* p) { return qox_get_le32(p + QOX_STOR_HDR_OFF_TYPE); }
inline uint64_t qox_stor_hdr_xid0(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_XID); }
inline uint64_t qox_stor_hdr_xid1(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_XID + 8); }
inline uint16_t qox_stor_hdr_version(const uint8_t* p) { return qox_get_le16(p + QOX_STOR_HDR_OFF_VERSION); }
inline uint16_t qox_stor_hdr_srv_version(const uint8_t* p) { return qox_get_le16(p + QOX_STOR_HDR_OFF_SRV_VERSION); }
inline uint64_t qox_stor_hdr_dest(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_DEST); }
inline uint64_t qox_stor_hdr_epoch(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_EPOCH); }
inline uint64_t qox_stor_hdr_arrival(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_ARRIVAL); }
inline uint64_t qox_stor_hdr_service(const uint8_t* p) { return qox_get_le64(p + QOX_STOR_HDR_OFF_SERVICE); }

inline void qox_stor_hdr_set_length(uint8_t* p, uint32_t v) { qox_put_le32(p + QOX_STOR_HDR_OFF_LENGTH, v); }
inline void qox_stor_hdr_set_type(uint8_t* p, uint32_t v) { qox_put_le32(p + QOX_STOR_HDR_OFF_TYPE, v); }
inline void qox_stor_hdr_set_srv_version(uint8_t* p, uint16_t v) { qox_put_le16(p + QOX_STOR_HDR_OFF_SRV_VERSION, v); }
inline void qox_stor_hdr_set_dest(uint8_t* p, uint64_t v) { qox_put_le64(p + QOX_STOR_HDR_OFF_DEST, v); }
inline void qox_stor_hdr_set_epoch(uint8_t* p, uint64_t v) { qox_put_le64(p + QOX_STOR_HDR_OFF_EPOCH, v); }
inline void qox_stor_hdr_set_arrival(uint8_t* p, uint64_t v) { qox_put_le64(p + QOX_STOR_HDR_OFF_ARRIVAL, v); }
inline void qox_stor_hdr_set_service(uint8_t* p, uint64_t v) { qox_put_le64(p + QOX_STOR_HDR_OFF_SERVICE, v); }

// Admission stamp of a server: its version, its storage epoch (0 for
// servers without storage) and the arrival time now.
void qox_stor_hdr_stamp(uint8_t* p, uint64_t epoch);

// Message label of traces: "[%u.%llu:%llu][%#x]" with the frame kind
// (bits 10 and 11 of xid word 0), the two xid words and the type.
#define QOX_STOR_LABEL_FMT "[%u.%llu:%llu][%#x]"
#define QOX_STOR_LABEL_ARGS(p)                                                               \
    static_cast<unsigned>((qox_stor_hdr_xid0(p) >> QOX_RPC_XID_KIND_SHIFT) & 3u),               \
        static_cast<unsigned long long>(qox_stor_hdr_xid0(p)),                                 \
        static_cast<unsigned long long>(qox_stor_hdr_xid1(p)), qox_stor_hdr_type(p)

// ---- message types ---------------------------------------------------------------------------
// The reply to a request of type T has type T | QOX_STOR_RESP_BIT.

enum qox_stor_msg_type : uint32_t {
    QOX_STOR_PING_REQ = 0x1000,             // name and object servers; empty payload
    QOX_STOR_MONITOR_REQ = 0x1002,          // name and object servers: performance counters
    QOX_STOR_GC_DROP_REQ = 0x1008,          // object server (the name server serves it too)
    QOX_STOR_REGISTER_SVC_REQ = 0x1102,     // host agent
    QOX_STOR_LIST_SVC_REQ = 0x110a,         // host agent
    QOX_STOR_LIST_HOSTS_REQ = 0x1110,       // configuration service
    QOX_STOR_CTL_HOST_REQ = 0x1114,         // configuration service
    QOX_STOR_SPLIT_SVC_REQ = 0x111e,        // configuration service (always refused with 2)
    QOX_STOR_ADD_SVC_REQ = 0x1120,          // configuration service
    QOX_STOR_SET_SVC_REQ = 0x1128,          // configuration service
    QOX_STOR_RM_SVC_REQ = 0x112a,           // configuration service
    QOX_STOR_LIST_SVC_CFG_REQ = 0x1132,     // host agent; configuration service
    QOX_STOR_REGISTER_HOST_REQ = 0x113c,    // configuration service
    QOX_STOR_GEN_ID_REQ = 0x1146,           // configuration service
    QOX_STOR_GET_SVC_PERF_REQ = 0x115a,     // host agent
    QOX_STOR_LIST_PERF_REQ = 0x1164,        // configuration service
    QOX_STOR_BONDING_CTRL_REQ = 0x116e,     // host agent
    QOX_STOR_NAME_REQ = 0x1182,             // name server
    QOX_STOR_LEASE_REQ = 0x1184,            // name server
    QOX_STOR_READDIR_REQ = 0x1188,          // name server
    QOX_STOR_OBJ_REQ = 0x1202,              // object server
    QOX_STOR_STAT_REQ = 0x1208,             // object server
};

// Name of a request type, also given its reply type ("QOX_STOR_PING_REQ"
// for 0x1000 and 0x1001), or null for a type the system does not have.
const char* qox_stor_msg_type_name(uint32_t type);

inline uint32_t qox_stor_reply_type(uint32_t type) { return type | QOX_STOR_RESP_BIT; }
inline bool qox_stor_is_reply_type(uint32_t type) { return (type & QOX_STOR_RESP_BIT) != 0; }

// ---- status word -----------------------------------------------------------------------------
// Bits 0..30 of a message's status word hold an error code (0 success);
// bit 31 belongs to the RPC engine and is never changed here.

inline bool qox_msg_has_err(const qox_msg* m) { return qox_msg_err(m->status) != 0; }
inline uint32_t qox_msg_get_err(const qox_msg* m) { return qox_msg_err(m->status); }
inline void qox_msg_set_err(qox_msg* m, uint32_t code) {
    m->status = (m->status & QOX_MSG_STATUS_ENGINE) | (code & ~QOX_MSG_STATUS_ENGINE);
}
inline void qox_msg_clear_err(qox_msg* m) { m->status &= QOX_MSG_STATUS_ENGINE; }
// The header: the first bytes of the message's one contiguous data area.
inline uint8_t* qox_msg_get_hdr(qox_msg* m) { return m->data; }
inline const uint8_t* qox_msg_get_hdr(const qox_msg* m) { return m->data; }

// `len` bytes at offset `off` of a received message, or null when the
// message does not hold them all (never reads past its size).
inline const uint8_t* qox_stor_msg_part(const qox_msg* m, uint64_t off, uint64_t len) {
    if (!m->data || off > m->size || len > m->size - off) return nullptr;
    return m->data + off;
}

// ---- error replies with data --------------------------------------------------------------------
// After the RPC engine's 36 bytes: u32 1 (data present), u32 n, u32 a value
// of the server's own, then n data bytes.
enum : uint32_t {
    QOX_STOR_ERR_OFF_HAS_DATA = 36,
    QOX_STOR_ERR_OFF_DATA_LEN = 40,
    QOX_STOR_ERR_OFF_VALUE = 44,
    QOX_STOR_ERR_OFF_DATA = 48,
    QOX_STOR_ERR_SIZE = 48,
};

// The data of an error reply of `len` bytes as a client received it:
// 0 with *data, *n and *value set; -1 when it carries none; -2 when its
// declared data length does not fit the reply.
int qox_stor_err_reply_data(const uint8_t* rsp, uint32_t len, const uint8_t** data, uint32_t* n, uint32_t* value);

// ---- service ids and states ---------------------------------------------------------------------

enum : uint32_t {
    QOX_STOR_SVC_TYPE_NS = 8,
    QOX_STOR_SVC_TYPE_OS = 16,
    QOX_STOR_SVC_TYPE_S3GW = 128,
};
// 0 addresses a host agent; all ones is the configuration service.
constexpr uint64_t QOX_STOR_AGENT_ID = 0;
constexpr uint64_t QOX_STOR_CFG_SERVICE_ID = ~uint64_t(0);

inline uint32_t qox_stor_id_type(uint64_t id) { return static_cast<uint32_t>(id >> 56); }
inline uint64_t qox_stor_make_id(uint32_t type, uint64_t number) {
    return (static_cast<uint64_t>(type & 0xff) << 56) | (number & ((uint64_t(1) << 56) - 1));
}

enum qox_stor_svc_state : uint32_t {
    QOX_STOR_SVC_ST_OFFLINE = 1,
    QOX_STOR_SVC_ST_INACTIVE = 2,
    QOX_STOR_SVC_ST_ACTIVE = 3,
    QOX_STOR_SVC_ST_FAILED = 4,
    // Listed by a host agent (0x110a, never in a shared state) for a service
    // whose host the agent's gossip has lost; listed without an address.
    QOX_STOR_SVC_ST_UNREACHABLE = 5,
};

// ---- paging of list replies -------------------------------------------------------------------
// A list request carries the epoch of the list the requester expects and a
// position (entries received so far). The server answers position 0 with its
// current list whatever the epoch; another position with a different epoch
// is refused with 72. A page holds whole entries up to QOX_STOR_MAX_MSG
// bytes; "more" is 1 when an entry did not fit.

// Server: 0 to serve the request, or QOX_ERR_EPOCH_MISMATCH.
uint32_t qox_stor_list_check_req(uint64_t asked_epoch, uint64_t pos, uint64_t cur_epoch);

// Server: fills one page. `buf` holds `limit` bytes (the whole reply, header
// included), `used` bytes of which (header and the fixed part) are already
// written. Entries go in one by one with qox_stor_page_add until one does not
// fit.
struct qox_stor_page {
    uint8_t* buf;
    uint32_t limit;
    uint32_t used;
    uint32_t count;     // entries in this page
    uint32_t more;      // 1 once an entry did not fit
};
void qox_stor_page_init(qox_stor_page* pg, uint8_t* buf, uint32_t limit, uint32_t used);
// Append a copy of the `len` bytes at `entry`. False, with "more" set, when
// it does not fit; nothing is added after that.
bool qox_stor_page_add(qox_stor_page* pg, const void* entry, uint32_t len);
// Room for an entry of `len` bytes, or null with "more" set; the caller
// writes the entry there.
uint8_t* qox_stor_page_reserve(qox_stor_page* pg, uint32_t len);

// Requester: the checks of one received page, in order. `reply_len` bytes
// were received, `fixed` of them header and fixed part; the page declares
// `count` entries of at least `min_entry` bytes each, echoes position `pos`
// and carries `epoch`. 0, QOX_ERR_PROTO (a reply too short for its count, or
// a position other than `received`) or QOX_ERR_EPOCH_MISMATCH (an epoch
// other than `asked_epoch`).
uint32_t qox_stor_page_check(uint32_t reply_len, uint32_t fixed, uint64_t count, uint32_t min_entry, uint64_t pos,
                             uint64_t received, uint64_t epoch, uint64_t asked_epoch);
// Requester: true when an entry of `len` bytes at `off` lies within a reply
// of `reply_len` bytes.
inline bool qox_stor_page_entry_fits(uint64_t off, uint64_t len, uint32_t reply_len) {
    return off <= reply_len && len <= reply_len - off;
}
