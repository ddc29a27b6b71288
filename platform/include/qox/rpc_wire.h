// The frames of the RPC engine on the wire. All integers little-endian.
//
// Head, the first 24 bytes of every frame (the engine's; the application's
// message layout starts after it):
//
//   offset size  field
//   0      4     u32 length of the frame, head included: 24 up to the
//                receiver's largest message (at most 0x21000); a longer or
//                shorter frame drops the connection
//   4      4     u32 type: the application's message type; in engine frames
//                the engine frame type below
//   8      8     xid word 0: bits 0..9 zero; bits 10..11 the frame kind;
//                bits 12..63 the sending engine's sequence number
//   16     8     xid word 1: the sending engine's instance stamp (random per
//                engine), so that ids of engines restarted on one node differ
//
// Frame kinds (bits 10 and 11 of xid word 0, which message labels print):
//   0 request; 1 reply; 2 error reply; 3 engine frame.
// A reply and an error reply carry their request's xid with the kind
// changed; the application's type field is never used to tell them apart.
//
// Error reply (kind 2), 48 bytes, or 48 + n with data:
//   24     4     u32 error code (non-zero; 0 counts as a malformed reply, 2)
//   28     8     zero (the engine's, reserved)
//   36     ...   the application's (the storage layer: u32 1 when data
//                follows, u32 n, u32 a value of its own, n bytes from 48)
//
// Engine frames (kind 3), by type:
//   1 hello, 96 bytes. Each side sends it first, as soon as the connection
//     is made:
//       24  16   cluster id
//       40   8   u64 node id of the sender
//       48   4   u32 wire version, 1
//       52   4   u32 engine type (4 client program, 5 daemon)
//       56   4   u32 largest frame the sender receives (at least 48); the
//                other side sends nothing longer: a longer call or reply is
//                refused unsent with code 2 (a reply is replaced by an
//                error reply 2)
//       60   4   u32 module name length m, 0..31
//       64  32   module name: m bytes of [a-z0-9_], then zeros: the module
//                the sender demands ("" for none). The acceptor's is the one
//                that runs; a connector refuses any other than its own.
//   2 auth step, 24 + n bytes, 1 <= n <= 4096: one handshake payload of the
//     module, in either direction.
//   3 accept, 24 + n bytes, 0 <= n <= 4096, acceptor to connector only: the
//     acceptor took the peer; the payload is the module's last reply (the
//     digest proof), which the connector checks before it counts the
//     connection as made.
//   4 refuse, 32 bytes: u32 code at 24 (3 authentication refused, 11 another
//     cluster or wire version, 4 no resources), u32 0 at 28. The sender
//     closes the connection after it.
//
// Order: hello both ways; the connector checks the acceptor's hello and runs
// its module's first step (empty input), sending auth steps; the acceptor
// answers with auth steps until its module is done, then asks its
// endpoint's authenticate operation and sends accept or refuse; the
// connector feeds the accept's payload to its module, which must then be
// done. Only then do requests (connector to acceptor) and replies flow. Any
// frame out of this order drops the connection.
#pragma once

#include <cstdint>

#include "qox/base.h"

enum : uint32_t {
    QOX_RPC_HEAD = 24,

    QOX_RPC_XID_KIND_SHIFT = 10,
    QOX_RPC_XID_KIND_MASK = 3u << 10,
    QOX_RPC_XID_SEQ_SHIFT = 12,

    QOX_RPC_KIND_REQUEST = 0,
    QOX_RPC_KIND_REPLY = 1,
    QOX_RPC_KIND_ERROR = 2,
    QOX_RPC_KIND_ENGINE = 3,

    QOX_RPC_ERR_OFF_CODE = 24,
    QOX_RPC_ERR_MIN = 48,

    QOX_RPC_FRAME_HELLO = 1,
    QOX_RPC_FRAME_AUTH = 2,
    QOX_RPC_FRAME_ACCEPT = 3,
    QOX_RPC_FRAME_REFUSE = 4,

    QOX_RPC_HELLO_LEN = 96,
    QOX_RPC_HELLO_OFF_CLUSTER = 24,
    QOX_RPC_HELLO_OFF_NODE = 40,
    QOX_RPC_HELLO_OFF_VERSION = 48,
    QOX_RPC_HELLO_OFF_TYPE = 52,
    QOX_RPC_HELLO_OFF_MAXMSG = 56,
    QOX_RPC_HELLO_OFF_NAMELEN = 60,
    QOX_RPC_HELLO_OFF_NAME = 64,
    QOX_RPC_HELLO_NAME_AREA = 32,
    QOX_RPC_WIRE_VERSION = 1,

    QOX_RPC_AUTH_PAYLOAD_MAX = 4096,
    QOX_RPC_REFUSE_LEN = 32,
    QOX_RPC_REFUSE_OFF_CODE = 24,
};

// What the receiver of a connection may take next.
enum : uint32_t {
    QOX_RPC_RX_HELLO = 0,          // the peer's hello
    QOX_RPC_RX_AUTH_CONNECTOR,     // connector in the handshake: auth step, accept, refuse
    QOX_RPC_RX_AUTH_ACCEPTOR,      // acceptor in the handshake: auth step, refuse
    QOX_RPC_RX_OPEN_ACCEPTOR,      // requests
    QOX_RPC_RX_OPEN_CONNECTOR,     // replies and error replies
    QOX_RPC_RX_NONE,               // nothing (closing)
    QOX_RPC_RX_STAGES
};

struct qox_rpc_head {
    uint32_t len;
    uint32_t type;
    uint64_t xid0;
    uint64_t xid1;
    uint32_t kind;
};

struct qox_rpc_hello {
    uint8_t cluster_id[16];
    uint64_t node_id;
    uint32_t version;
    uint32_t engine_type;
    uint32_t max_msg;
    char module[33];               // NUL-terminated
};

inline uint32_t qox_rpc_kind_of(const void* head) {
    return (qox_get_le32(static_cast<const uint8_t*>(head) + 8) >> QOX_RPC_XID_KIND_SHIFT) & 3u;
}
inline void qox_rpc_set_kind(void* head, uint32_t kind) {
    uint8_t* p = static_cast<uint8_t*>(head) + 8;
    qox_put_le32(p, (qox_get_le32(p) & ~uint32_t{QOX_RPC_XID_KIND_MASK}) | (kind << QOX_RPC_XID_KIND_SHIFT));
}

// Check a received head against what `stage` allows and the receiver's
// largest frame `max_frame`; fill `out`. 0, or -EPROTO when the frame must
// not be taken (the connection is then dropped).
QOX_EXPORT int qox_rpc_check_head(const uint8_t head[24], uint32_t stage, uint32_t max_frame, qox_rpc_head* out);
// Parse a whole hello frame of `len` bytes. 0 or -EPROTO.
QOX_EXPORT int qox_rpc_parse_hello(const uint8_t* frame, uint32_t len, qox_rpc_hello* out);
// Parse a whole refuse frame. 0 or -EPROTO.
QOX_EXPORT int qox_rpc_parse_refuse(const uint8_t* frame, uint32_t len, uint32_t* code);
// 1 when `name` is a module name the wire can carry ("" or [a-z0-9_]{1,31}).
QOX_EXPORT int qox_rpc_module_name_ok(const char* name);
