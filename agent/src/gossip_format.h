// The gossip protocol between host agents, on TCP.
//
// Every frame is a 24-byte header followed by its payload, little-endian:
//   0   u32 protocol version, 1
//   4   u32 message type
//   8   u32 payload size (bytes after the header)
//   12  u32 reserved, 0
//   16  8 bytes: gossip id of the sender (its host id, raw bytes)
//
// Configuration descriptor, 32 bytes:
//   0   u64 epoch of the described peer
//   8   8 bytes: gossip id of the described peer
//   16  u64 reserved, 0
//   24  u64 seq of the described peer's blob
//
// Types:
//   2 KNOWN_CONFIG  u32 count n at 24, 4 reserved, n descriptors from 32
//   3 PUT_CONFIG    one descriptor at 24, the described peer's blob from 56
//   4 KEEPALIVE     reserved, never sent; refused
//   5 GET_DATA      one descriptor at 24 (the one asked for)
//   6 AUTH          one step of the authentication handshake (the digest
//                   module's payload as it is); at most GOSSIP_AUTH_MAX bytes
//
// A connection first runs the digest module's handshake with the cluster
// key, the connecting side as client: its steps travel in AUTH frames.
// Until this side's handshake is over only AUTH frames of at most
// GOSSIP_AUTH_MAX bytes are taken; afterwards AUTH frames are refused and a
// payload may be up to GOSSIP_MAX_PAYLOAD bytes. The connecting side sends
// its first KNOWN_CONFIG only after the acceptor proved the key, and the
// acceptor handles nothing before the connector proved it.
#pragma once

#include <cstdint>
#include <cstring>

#include "qox/base.h"

enum : uint32_t {
    GOSSIP_PROTO = 1,
    GOSSIP_HDR_SIZE = 24,
    GOSSIP_DESC_SIZE = 32,
    GOSSIP_MAX_MSG = 8388608,                                            // 8 MiB, header included
    GOSSIP_MAX_PAYLOAD = GOSSIP_MAX_MSG - GOSSIP_HDR_SIZE,              // 8388584
    GOSSIP_MAX_BLOB = GOSSIP_MAX_MSG - GOSSIP_HDR_SIZE - GOSSIP_DESC_SIZE,   // 8388552
    GOSSIP_AUTH_MAX = 4096,
    GOSSIP_SOCK_BACKLOG = 1048576,   // unsent bytes a socket may hold

    GOSSIP_OFF_VERSION = 0,
    GOSSIP_OFF_TYPE = 4,
    GOSSIP_OFF_SIZE = 8,
    GOSSIP_OFF_SENDER = 16,

    GOSSIP_DESC_OFF_EPOCH = 0,
    GOSSIP_DESC_OFF_ID = 8,
    GOSSIP_DESC_OFF_SEQ = 24,

    GOSSIP_KNOWN_OFF_COUNT = 24,
    GOSSIP_KNOWN_OFF_DESC = 32,
    GOSSIP_PUT_OFF_DESC = 24,
    GOSSIP_PUT_OFF_BLOB = 56,
};

enum gossip_msg_type : uint32_t {
    MSG_TYPE_KNOWN_CONFIG = 2,
    MSG_TYPE_PUT_CONFIG = 3,
    MSG_TYPE_KEEPALIVE = 4,
    MSG_TYPE_GET_DATA = 5,
    MSG_TYPE_AUTH = 6,
};

inline const char* gossip_type_name(uint32_t type) {
    switch (type) {
    case MSG_TYPE_KNOWN_CONFIG:
        return "MSG_TYPE_KNOWN_CONFIG";
    case MSG_TYPE_PUT_CONFIG:
        return "MSG_TYPE_PUT_CONFIG";
    case MSG_TYPE_KEEPALIVE:
        return "MSG_TYPE_KEEPALIVE";
    case MSG_TYPE_GET_DATA:
        return "MSG_TYPE_GET_DATA";
    case MSG_TYPE_AUTH:
        return "MSG_TYPE_AUTH";
    default:
        return "Unknown";
    }
}

struct gossip_hdr {
    uint32_t version = GOSSIP_PROTO;
    uint32_t type = 0;
    uint32_t size = 0;
    uint64_t sender = 0;   // the 8 id bytes read as a little-endian number
};

struct gossip_desc {
    uint64_t epoch = 0;
    uint64_t id = 0;
    uint64_t seq = 0;
};

inline void gossip_hdr_encode(const gossip_hdr& h, uint8_t* p) {
    memset(p, 0, GOSSIP_HDR_SIZE);
    qox_put_le32(p + GOSSIP_OFF_VERSION, h.version);
    qox_put_le32(p + GOSSIP_OFF_TYPE, h.type);
    qox_put_le32(p + GOSSIP_OFF_SIZE, h.size);
    qox_put_le64(p + GOSSIP_OFF_SENDER, h.sender);
}

inline gossip_hdr gossip_hdr_decode(const uint8_t* p) {
    gossip_hdr h;
    h.version = qox_get_le32(p + GOSSIP_OFF_VERSION);
    h.type = qox_get_le32(p + GOSSIP_OFF_TYPE);
    h.size = qox_get_le32(p + GOSSIP_OFF_SIZE);
    h.sender = qox_get_le64(p + GOSSIP_OFF_SENDER);
    return h;
}

inline void gossip_desc_encode(const gossip_desc& d, uint8_t* p) {
    memset(p, 0, GOSSIP_DESC_SIZE);
    qox_put_le64(p + GOSSIP_DESC_OFF_EPOCH, d.epoch);
    qox_put_le64(p + GOSSIP_DESC_OFF_ID, d.id);
    qox_put_le64(p + GOSSIP_DESC_OFF_SEQ, d.seq);
}

inline gossip_desc gossip_desc_decode(const uint8_t* p) {
    return {qox_get_le64(p + GOSSIP_DESC_OFF_EPOCH), qox_get_le64(p + GOSSIP_DESC_OFF_ID),
            qox_get_le64(p + GOSSIP_DESC_OFF_SEQ)};
}

// The largest payload a connection takes in its phase: before this side's
// handshake is over only AUTH frames of at most GOSSIP_AUTH_MAX bytes, then
// any other type up to GOSSIP_MAX_PAYLOAD. 0 with the limit, or -1 when the
// header must be refused.
inline int gossip_hdr_admit(const gossip_hdr& h, bool authenticated) {
    if (!authenticated) return h.type == MSG_TYPE_AUTH && h.size <= GOSSIP_AUTH_MAX ? 0 : -1;
    if (h.type == MSG_TYPE_AUTH) return -1;
    return h.size <= GOSSIP_MAX_PAYLOAD ? 0 : -1;
}
