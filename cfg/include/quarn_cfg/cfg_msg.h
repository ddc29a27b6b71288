// Messages of the configuration service, one struct per message with its
// explicit little-endian encode and decode. The configuration service, the
// host agent and the control tool all speak them through this header.
//
// Every message is the 80-byte storage header (qox_quarn/stor_msg.h) with
// destination 0, followed by the body below; offsets are from the start of
// the message; "len" is the header's total length. A reply carries the
// request type with bit 0 set; errors travel as error replies. A successful
// change (0x1114, 0x1120, 0x1128, 0x112a) is answered with the request
// itself sent back, once the new configuration file is durable.
//
// Paged lists (0x1110, 0x1132, 0x1164): the first request carries version
// 0 and position 0; a reply holds at most QOX_STOR_MAX_MSG bytes of whole
// entries from the position on and "more" 1 when the next one did not fit;
// the next request carries the first reply's version and the number of
// entries received so far. A position other than 0 with a version other
// than the current epoch is answered with 72. The version is the services
// epoch for 0x1132 and the hosts epoch for 0x1110 and 0x1164.
//
// 0x1110 list hosts, request 104 bytes: u64 version at 80, u32 position at
//   88, 12 bytes not read. Reply: u64 hosts epoch at 80, u32 position at 88,
//   u32 count at 92, u32 more at 96, 4 reserved, entries from 104.
//   Host entry: u64 host id at 0, u32 state of the last heartbeat at 8,
//   u32 hostname length h at 12, u32 cluster URI length c at 16, 4 reserved,
//   24-byte network address of the last heartbeat at 24, 16 reserved, the
//   hostname at 64, the cluster URI at 64 + h (no terminators).
// 0x1132 list service configuration: the request, the reply and its
//   service entries as qox_quarn/fw_format.h lays them out (the host agents
//   answer the same list); its codec is the one there.
// 0x1164 list performance, request 104 bytes: u64 version at 80, 4 bytes
//   not read, u32 position at 92. Reply: u64 hosts epoch at 80, u32 count
//   at 88, u32 position at 92, u32 more at 96, u32 bytes of entries at 100,
//   entries from 104. Entry: u64 host id at 0, u32 name length n at 8, u32
//   data length d at 12, the name at 16, the performance data at 16 + n.
//   At position 0 the first entry is the cluster total, named "total".
// 0x1114 host control, 104 + n + u bytes: u32 op at 80 (1 add, 2 delete,
//   3 set), u32 hostname length n at 84, u32 cluster URI length u at 88,
//   4 bytes not read, u64 host id at 96, hostname at 104, URI at 104 + n.
// 0x1120 add service, 104 + m bytes: u64 service id at 80, u64 host id at
//   88, u32 parameter length m at 96, parameters at 100 (they end at their
//   first NUL; the control tool sends one), 4 trailing bytes not read.
// 0x1128 set service path, 96 + p bytes: u64 service id at 80, u32 path
//   length p at 88, path at 92.
// 0x112a remove service, 96 bytes: u64 service id at 80, u32 0 at 88.
// 0x111e split service, 96 bytes: nothing read (always refused).
// 0x113c host heartbeat, 128 + x bytes: u64 host id at 80, 16 bytes not
//   read, u32 state at 104, 4 not read, u64 uptime ms at 112, u32 block
//   length x at 120, the performance block at 124: u32 kind (2 host) at 124,
//   u32 (1) at 128, u64 data length L at 132, 24 bytes not read, L data
//   bytes at 164 (x = 40 + L). Reply 128 bytes: 8 reserved, u64 services
//   epoch at 88, u64 hosts epoch at 96, u64 0 at 104, u64 0 at 112, u32 0
//   at 120, 4 reserved.
// 0x1146 generate id, request 96 bytes (nothing read after the header);
//   reply 96 bytes: 8 bytes not written, u64 the new number at 88.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qox/netaddr.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_msg.h"

enum : uint32_t {
    QUARN_CFG_LIST_HOSTS_REQ_SIZE = 104,
    QUARN_CFG_LIST_SVC_REQ_SIZE = QOX_STOR_LSC_REQ_SIZE,
    QUARN_CFG_LIST_PERF_REQ_SIZE = 104,
    QUARN_CFG_LIST_RSP_FIXED = 104,         // every list reply: entries from here
    QUARN_CFG_HOST_ENTRY_HEAD = 64,
    QUARN_CFG_SVC_ENTRY_HEAD = QOX_STOR_CFG_ENTRY_HEAD,
    QUARN_CFG_PERF_ENTRY_HEAD = 16,
    QUARN_CFG_CTL_HOST_REQ_FIXED = 104,
    QUARN_CFG_ADD_SVC_REQ_FIXED = 104,
    QUARN_CFG_ADD_SVC_PARAMS_OFF = 100,
    QUARN_CFG_SET_SVC_REQ_FIXED = 96,
    QUARN_CFG_SET_SVC_PATH_OFF = 92,
    QUARN_CFG_RM_SVC_REQ_SIZE = 96,
    QUARN_CFG_SPLIT_SVC_REQ_SIZE = 96,
    QUARN_CFG_REG_HOST_REQ_FIXED = 128,
    QUARN_CFG_REG_HOST_BLOCK_OFF = 124,
    QUARN_CFG_REG_HOST_BLOCK_HEAD = 40,     // kind, 1, L, 24 bytes: the data follows
    QUARN_CFG_REG_HOST_RSP_SIZE = 128,
    QUARN_CFG_GEN_ID_REQ_SIZE = 96,
    QUARN_CFG_GEN_ID_RSP_SIZE = 96,

    // Fill limits of one list page: bytes of entries already placed plus
    // the next entry's text (and for 0x1164 its 16-byte head) stay within
    // these, so a page never exceeds QOX_STOR_MAX_MSG.
    QUARN_CFG_HOSTS_FILL_LIMIT = 135000,
    QUARN_CFG_SVC_FILL_LIMIT = 135008,
    QUARN_CFG_PERF_FILL_LIMIT = 135064,
    QUARN_CFG_PERF_TOTAL_ROOM = 135048,
};

enum quarn_cfg_host_op : uint32_t {
    QOX_STOR_ADD_HOST_OP = 1,
    QOX_STOR_DEL_HOST_OP = 2,
    QOX_STOR_SET_HOST_OP = 3,
};

// Performance block kind of a host heartbeat.
enum : uint32_t { QOX_STOR_PERF_BLOCK_HOST = 2 };

// Decoders return 0, or QOX_ERR_PROTO when the message does not hold what
// it declares; text and data fields then point into the message. Encoders
// write a whole request (header with length, type and destination 0, then
// the body) into a buffer of the size the matching _size call gives; the
// RPC engine fills the transaction id.

// ---- list heads of 0x1110 and 0x1164 ---------------------------------------------------------
// The two lists this service alone answers (0x1110, 0x1164) carry the same
// fields; only their places differ. One request and one reply head serve
// both.
struct quarn_cfg_list_req {
    uint64_t version;
    uint32_t pos;
};
struct quarn_cfg_list_rsp {
    uint64_t epoch;
    uint32_t pos;
    uint32_t count;
    uint32_t more;
    uint32_t bytes = 0;             // 0x1164: bytes of the entries; 0x1110: 0
};
using quarn_cfg_list_hosts_req = quarn_cfg_list_req;
using quarn_cfg_list_hosts_rsp = quarn_cfg_list_rsp;
using quarn_cfg_list_perf_req = quarn_cfg_list_req;
using quarn_cfg_list_perf_rsp = quarn_cfg_list_rsp;

// ---- 0x1110 list hosts ----------------------------------------------------------------------
void quarn_cfg_list_hosts_req_encode(const quarn_cfg_list_hosts_req* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_list_hosts_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_hosts_req* out);

// Writes the fixed part (80..103) of a reply whose header is in place.
void quarn_cfg_list_hosts_rsp_encode(const quarn_cfg_list_hosts_rsp* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_list_hosts_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_hosts_rsp* out);

struct quarn_cfg_host_entry {
    uint64_t id;
    uint32_t state;
    std::string_view hostname;
    std::string_view uri;
    qox_netaddr addr;
};
inline uint64_t quarn_cfg_host_entry_size(const quarn_cfg_host_entry* e) {
    return QUARN_CFG_HOST_ENTRY_HEAD + e->hostname.size() + e->uri.size();
}
void quarn_cfg_host_entry_encode(const quarn_cfg_host_entry* e, uint8_t* p);
// One entry from `p` with `remaining` bytes: 0 with *used, or QOX_ERR_PROTO.
[[nodiscard]] uint32_t quarn_cfg_host_entry_decode(const uint8_t* p, uint64_t remaining, quarn_cfg_host_entry* e,
                                                   uint64_t* used);

// ---- 0x1164 list performance ---------------------------------------------------------------
void quarn_cfg_list_perf_req_encode(const quarn_cfg_list_perf_req* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_list_perf_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_perf_req* out);

void quarn_cfg_list_perf_rsp_encode(const quarn_cfg_list_perf_rsp* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_list_perf_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_perf_rsp* out);

struct quarn_cfg_perf_entry {
    uint64_t id;
    std::string_view name;
    std::span<const uint8_t> data;
};
inline uint64_t quarn_cfg_perf_entry_size(const quarn_cfg_perf_entry* e) {
    return QUARN_CFG_PERF_ENTRY_HEAD + e->name.size() + e->data.size();
}
// Writes the head and the name; the data follows at 16 + name length (the
// caller copies it, or writes the counters there and then sets `data`
// length with quarn_cfg_perf_entry_set_len).
void quarn_cfg_perf_entry_encode(const quarn_cfg_perf_entry* e, uint8_t* p);
inline void quarn_cfg_perf_entry_set_len(uint8_t* p, uint32_t d) { qox_put_le32(p + 12, d); }
[[nodiscard]] uint32_t quarn_cfg_perf_entry_decode(const uint8_t* p, uint64_t remaining, quarn_cfg_perf_entry* e,
                                                   uint64_t* used);

// ---- 0x1114 host control ---------------------------------------------------------------------
struct quarn_cfg_ctl_host_req {
    uint32_t op;                    // quarn_cfg_host_op
    uint64_t host_id;
    std::string_view hostname;
    std::string_view uri;
};
inline uint64_t quarn_cfg_ctl_host_req_size(const quarn_cfg_ctl_host_req* r) {
    return QUARN_CFG_CTL_HOST_REQ_FIXED + r->hostname.size() + r->uri.size();
}
void quarn_cfg_ctl_host_req_encode(const quarn_cfg_ctl_host_req* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_ctl_host_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_ctl_host_req* out);

// ---- 0x1120 add service ---------------------------------------------------------------------
struct quarn_cfg_add_svc_req {
    uint64_t svc_id;
    uint64_t host_id;
    std::span<const uint8_t> params;    // as sent (the control tool includes a NUL)
};
inline uint64_t quarn_cfg_add_svc_req_size(const quarn_cfg_add_svc_req* r) {
    return QUARN_CFG_ADD_SVC_REQ_FIXED + r->params.size();
}
void quarn_cfg_add_svc_req_encode(const quarn_cfg_add_svc_req* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_add_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_add_svc_req* out);
// The parameters up to their first NUL.
std::string_view quarn_cfg_add_svc_params_text(const quarn_cfg_add_svc_req* r);

// ---- 0x1128 set service path ---------------------------------------------------------------
struct quarn_cfg_set_svc_req {
    uint64_t svc_id;
    std::string_view path;
};
inline uint64_t quarn_cfg_set_svc_req_size(const quarn_cfg_set_svc_req* r) {
    return QUARN_CFG_SET_SVC_REQ_FIXED + r->path.size();
}
void quarn_cfg_set_svc_req_encode(const quarn_cfg_set_svc_req* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_set_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_set_svc_req* out);

// ---- 0x112a remove service ------------------------------------------------------------------
struct quarn_cfg_rm_svc_req {
    uint64_t svc_id;
    uint32_t zero;                  // must be 0
};
void quarn_cfg_rm_svc_req_encode(const quarn_cfg_rm_svc_req* r, uint8_t* msg);
// Also QOX_ERR_PROTO when the word at 88 is not 0.
[[nodiscard]] uint32_t quarn_cfg_rm_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_rm_svc_req* out);

// ---- 0x111e split service (no fields) --------------------------------------------------------
void quarn_cfg_split_svc_req_encode(uint8_t* msg);

// ---- 0x113c host heartbeat -------------------------------------------------------------------
struct quarn_cfg_register_host_req {
    uint64_t host_id;
    uint32_t state;
    uint64_t uptime_ms;
    uint32_t block_len;             // x
    uint32_t block_kind;            // 0 when x < 40
    std::span<const uint8_t> perf;  // the L data bytes of a host block (kind 2), else empty
};
inline uint64_t quarn_cfg_register_host_req_size(const quarn_cfg_register_host_req* r) {
    return QUARN_CFG_REG_HOST_REQ_FIXED + (r->block_kind ? QUARN_CFG_REG_HOST_BLOCK_HEAD + r->perf.size() : 0);
}
// Writes a block (kind, 1, L, the data) when block_kind is not 0, else none
// (x = 0).
void quarn_cfg_register_host_req_encode(const quarn_cfg_register_host_req* r, uint8_t* msg);
// QOX_ERR_PROTO when len < 128 + x, or for a host block whose data runs
// past x.
[[nodiscard]] uint32_t quarn_cfg_register_host_req_decode(const uint8_t* msg, uint32_t len,
                                                          quarn_cfg_register_host_req* out);

struct quarn_cfg_register_host_rsp {
    uint64_t svc_epoch;
    uint64_t hosts_epoch;
};
void quarn_cfg_register_host_rsp_encode(const quarn_cfg_register_host_rsp* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_register_host_rsp_decode(const uint8_t* msg, uint32_t len,
                                                          quarn_cfg_register_host_rsp* out);

// ---- 0x1146 generate id ----------------------------------------------------------------------
void quarn_cfg_gen_id_req_encode(uint8_t* msg);
struct quarn_cfg_gen_id_rsp {
    uint64_t id;
};
void quarn_cfg_gen_id_rsp_encode(const quarn_cfg_gen_id_rsp* r, uint8_t* msg);
[[nodiscard]] uint32_t quarn_cfg_gen_id_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_gen_id_rsp* out);
