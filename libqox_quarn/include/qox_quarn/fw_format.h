// Wire layouts between a process and its host agent: registration (0x1102),
// the service configuration list (0x1132) and the running-services list
// (0x110a), with the partition and entry formats they carry and the head of
// the performance payload. Every integer is little-endian; offsets count
// from the start of the message (its 80-byte header, qox_quarn/stor_msg.h).
// Both sides (the framework client and the host agent, and the stand-in
// agent of the tests) read and write them through the helpers below only.
//
// Registration request 0x1102, destination 0, 152 + n bytes:
//   80  u64 own service id (0: a program that is no service)
//   88  u64 uptime, ms since the framework client started
//   96  u64 configuration epoch the client has applied
//   104 u32 n, length of the performance payload
//   108 4   reserved
//   112 24  listen address of the process (qox/netaddr.h)
//   136 16  reserved
//   152 n   performance payload: a 40-byte head (u32 1, u32 1, u64 length
//           of the counters that follow, 24 zero bytes), then the counters
// Registration reply 0x1103, 104 bytes:
//   80  u32 registration interval in ms (0 keeps the current one)
//   84  u32 agent uptime (grows while the agent runs, restarts from 0)
//   88  u64 configuration epoch of the agent
//   96  u64 service epoch of the agent
//
// Partition, 24 bytes then k bytes of key data:
//   0   u32 type: 1 hashing, 2 lexical
//   4   u32 k, key-data length (0 for hashing)
//   8   u64 hashing: lowest tag (inclusive); lexical: u32 low-key length at
//           8, u32 high-key length at 12
//   16  u64 hashing: highest tag (inclusive); lexical: reserved
//   24  k   lexical: low key then high key
//
// Configuration list 0x1132 (paged, qox_quarn/stor_msg.h). Request, 96
// bytes: 80 u64 epoch, 88 u32 position, 92 4 reserved. Reply 0x1133: 80 u64
// epoch, 88 u32 count, 92 u32 position echoed, 96 u32 more, 100 4 reserved,
// then from 104 `count` configuration entries of 56 + k + p bytes:
//   0   u32 1
//   4   u32 status word (0 from the configuration service; passed on)
//   8   u64 service id
//   16  8   reserved
//   24  u32 p, path length
//   28  4   reserved
//   32  24  partition head
//   56  k   partition key data
//   56+k p  the service's path, no terminator
//
// Services list 0x110a (paged). Request, 112 bytes: 80 8 reserved, 88 u64
// epoch, 96 4 reserved, 100 u32 position, 104 8 reserved. Reply 0x110b: 80 8
// reserved, 88 u64 epoch, 96 u32 count, 100 u32 position, 104 u32 more, 108 4
// reserved, then from 112 `count` status entries of 64 + 24a bytes:
//   0   u64 service id
//   8   u32 status (1 OFFLINE, 2 INACTIVE, 3 ACTIVE, 4 FAILED)
//   12  4   reserved
//   16  u64 uptime in ms as the service last registered
//   24  u32 a, number of addresses
//   28  4   reserved
//   32  u64 bonding sequence number
//   40  u64 id of the host that runs the service, 0 when none
//   48  16  reserved
//   64  24a listen addresses
// Readers ignore reserved fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qox/netaddr.h"

enum : uint32_t {
    // 0x1102 / 0x1103
    QOX_STOR_REG_OFF_ID = 80,
    QOX_STOR_REG_OFF_UPTIME = 88,
    QOX_STOR_REG_OFF_CFG_EPOCH = 96,
    QOX_STOR_REG_OFF_PERF_LEN = 104,
    QOX_STOR_REG_OFF_ADDR = 112,
    QOX_STOR_REG_SIZE = 152,
    QOX_STOR_REG_RSP_OFF_INTERVAL = 80,
    QOX_STOR_REG_RSP_OFF_UPTIME = 84,
    QOX_STOR_REG_RSP_OFF_CFG_EPOCH = 88,
    QOX_STOR_REG_RSP_OFF_SVC_EPOCH = 96,
    QOX_STOR_REG_RSP_SIZE = 104,
    QOX_STOR_PERF_HEAD_SIZE = 40,

    // partitions
    QOX_STOR_PART_HASHING = 1,
    QOX_STOR_PART_LEXICAL = 2,
    QOX_STOR_PART_HEAD_SIZE = 24,

    // 0x1132 / 0x1133
    QOX_STOR_LSC_OFF_EPOCH = 80,
    QOX_STOR_LSC_OFF_POS = 88,
    QOX_STOR_LSC_REQ_SIZE = 96,
    QOX_STOR_LSC_RSP_OFF_EPOCH = 80,
    QOX_STOR_LSC_RSP_OFF_COUNT = 88,
    QOX_STOR_LSC_RSP_OFF_POS = 92,
    QOX_STOR_LSC_RSP_OFF_MORE = 96,
    QOX_STOR_LSC_RSP_FIXED = 104,
    QOX_STOR_CFG_ENTRY_HEAD = 56,

    // 0x110a / 0x110b
    QOX_STOR_LS_OFF_EPOCH = 88,
    QOX_STOR_LS_OFF_POS = 100,
    QOX_STOR_LS_REQ_SIZE = 112,
    QOX_STOR_LS_RSP_OFF_EPOCH = 88,
    QOX_STOR_LS_RSP_OFF_COUNT = 96,
    QOX_STOR_LS_RSP_OFF_POS = 100,
    QOX_STOR_LS_RSP_OFF_MORE = 104,
    QOX_STOR_LS_RSP_FIXED = 112,
    QOX_STOR_SVC_ENTRY_HEAD = 64,
};

// ---- registration --------------------------------------------------------------------

struct qox_stor_reg_req {
    uint64_t id;
    uint64_t uptime_ms;
    uint64_t cfg_epoch;
    qox_netaddr addr;
    const uint8_t* perf;    // decode: points into the message; encode: unused
    uint32_t perf_len;
};

struct qox_stor_reg_rsp {
    uint32_t interval_ms;
    uint32_t agent_uptime;
    uint64_t cfg_epoch;
    uint64_t svc_epoch;
};

// Write the fixed part (offsets 80..151) of a registration; the payload
// length is `r->perf_len`, the payload itself is written by the caller.
void qox_stor_reg_req_encode(const qox_stor_reg_req* r, uint8_t* msg);
// 0, or QOX_ERR_PROTO when `len` bytes cannot hold the fixed part and the
// payload it declares.
uint32_t qox_stor_reg_req_decode(const uint8_t* msg, uint32_t len, qox_stor_reg_req* r);
void qox_stor_reg_rsp_encode(const qox_stor_reg_rsp* r, uint8_t* msg);
// 0, or QOX_ERR_PROTO for a reply shorter than 104 bytes.
uint32_t qox_stor_reg_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_reg_rsp* r);

// The 40-byte head of a performance payload whose counters take
// `counters_len` bytes.
void qox_stor_perf_head_encode(uint8_t* head, uint64_t counters_len);
// 0 and *counters_len when `len` bytes start with a head of kind 1 whose
// counters lie within them, else QOX_ERR_PROTO.
uint32_t qox_stor_perf_head_decode(const uint8_t* p, uint32_t len, uint64_t* counters_len);

// ---- partitions ----------------------------------------------------------------------

struct qox_stor_partition {
    uint32_t type;              // QOX_STOR_PART_*
    uint64_t lo;                // hashing: lowest tag, inclusive
    uint64_t hi;                // hashing: highest tag, inclusive
    uint32_t lex_lo_len;        // lexical: key lengths
    uint32_t lex_hi_len;
    std::vector<uint8_t> key;   // key data (k bytes)
};

// "%016llx-%016llx" (hashing), low key "-" high key (lexical), or
// "Unknown partition type %d".
std::string qox_stor_format_partition(const qox_stor_partition* p);
// The head and key data at `p`, within `avail` bytes: 0, or QOX_ERR_PROTO.
uint32_t qox_stor_partition_decode(const uint8_t* p, uint64_t avail, qox_stor_partition* out);
// Writes 24 + key bytes.
void qox_stor_partition_encode(const qox_stor_partition* p, uint8_t* out);

// ---- configuration entries -----------------------------------------------------------

struct qox_stor_svc_cfg_entry {
    uint32_t status;
    uint64_t id;
    qox_stor_partition part;
    std::string path;
};

inline uint32_t qox_stor_cfg_entry_size(const qox_stor_svc_cfg_entry* e) {
    return QOX_STOR_CFG_ENTRY_HEAD + static_cast<uint32_t>(e->part.key.size() + e->path.size());
}
void qox_stor_cfg_entry_encode(const qox_stor_svc_cfg_entry* e, uint8_t* out);
// The entry at `off` of a reply of `len` bytes: 0 and its size in *size, or
// QOX_ERR_PROTO when it does not lie wholly within the reply.
uint32_t qox_stor_cfg_entry_decode(const uint8_t* msg, uint32_t len, uint32_t off, qox_stor_svc_cfg_entry* e,
                                   uint32_t* size);

// ---- status entries ------------------------------------------------------------------

struct qox_stor_svc_status_entry {
    uint64_t id;
    uint32_t status;            // qox_stor_svc_state
    uint64_t uptime_ms;
    uint64_t bond_seq;
    uint64_t host_id;
    std::vector<qox_netaddr> addrs;
};

inline uint32_t qox_stor_status_entry_size(const qox_stor_svc_status_entry* e) {
    return QOX_STOR_SVC_ENTRY_HEAD + 24 * static_cast<uint32_t>(e->addrs.size());
}
void qox_stor_status_entry_encode(const qox_stor_svc_status_entry* e, uint8_t* out);
uint32_t qox_stor_status_entry_decode(const uint8_t* msg, uint32_t len, uint32_t off, qox_stor_svc_status_entry* e,
                                      uint32_t* size);

// ---- list requests and reply heads ---------------------------------------------------

struct qox_stor_list_page {
    uint64_t epoch;
    uint32_t count;
    uint32_t pos;
    uint32_t more;
};

// The request's payload fields (the header is the caller's).
void qox_stor_lsc_req_encode(uint8_t* msg, uint64_t epoch, uint32_t pos);
void qox_stor_ls_req_encode(uint8_t* msg, uint64_t epoch, uint32_t pos);
// Epoch and position of a request of `len` bytes; QOX_ERR_PROTO when short.
uint32_t qox_stor_lsc_req_decode(const uint8_t* msg, uint32_t len, uint64_t* epoch, uint32_t* pos);
uint32_t qox_stor_ls_req_decode(const uint8_t* msg, uint32_t len, uint64_t* epoch, uint32_t* pos);
// The fixed part of a reply page (offsets 80 to the first entry).
void qox_stor_lsc_rsp_encode(uint8_t* msg, const qox_stor_list_page* pg);
void qox_stor_ls_rsp_encode(uint8_t* msg, const qox_stor_list_page* pg);
// Reads the fixed part; the caller checks the page (qox_stor_page_check).
// QOX_ERR_PROTO when shorter than the fixed part.
uint32_t qox_stor_lsc_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_list_page* pg);
uint32_t qox_stor_ls_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_list_page* pg);
