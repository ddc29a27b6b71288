// Checks of received frames. Every length the peer sends is checked here
// against the bytes the frame may have before anything is allocated or read:
// these functions see only the bytes they are given.
#include "qox/rpc_wire.h"

#include <cerrno>
#include <cstring>

namespace {

// Smallest and largest length of a frame of `type` and `kind` in `stage`;
// false when the frame is not allowed there at all.
bool frame_bounds(uint32_t stage, uint32_t kind, uint32_t type, uint32_t max_frame, uint32_t* lo, uint32_t* hi) {
    *hi = max_frame;
    switch (stage) {
    case QOX_RPC_RX_HELLO:
        if (kind != QOX_RPC_KIND_ENGINE || type != QOX_RPC_FRAME_HELLO) return false;
        *lo = *hi = QOX_RPC_HELLO_LEN;
        return true;
    case QOX_RPC_RX_AUTH_CONNECTOR:
    case QOX_RPC_RX_AUTH_ACCEPTOR:
        if (kind != QOX_RPC_KIND_ENGINE) return false;
        switch (type) {
        case QOX_RPC_FRAME_AUTH:
            *lo = QOX_RPC_HEAD + 1;
            *hi = QOX_RPC_HEAD + QOX_RPC_AUTH_PAYLOAD_MAX;
            return true;
        case QOX_RPC_FRAME_ACCEPT:
            if (stage != QOX_RPC_RX_AUTH_CONNECTOR) return false;
            *lo = QOX_RPC_HEAD;
            *hi = QOX_RPC_HEAD + QOX_RPC_AUTH_PAYLOAD_MAX;
            return true;
        case QOX_RPC_FRAME_REFUSE:
            *lo = *hi = QOX_RPC_REFUSE_LEN;
            return true;
        default:
            return false;
        }
    case QOX_RPC_RX_OPEN_ACCEPTOR:
        if (kind != QOX_RPC_KIND_REQUEST) return false;
        *lo = QOX_RPC_HEAD;
        return true;
    case QOX_RPC_RX_OPEN_CONNECTOR:
        if (kind == QOX_RPC_KIND_REPLY) {
            *lo = QOX_RPC_HEAD;
            return true;
        }
        if (kind == QOX_RPC_KIND_ERROR) {
            *lo = QOX_RPC_ERR_MIN;
            return true;
        }
        return false;
    default:
        return false;
    }
}

}  // namespace

int qox_rpc_check_head(const uint8_t head[24], uint32_t stage, uint32_t max_frame, qox_rpc_head* out) {
    out->len = qox_get_le32(head);
    out->type = qox_get_le32(head + 4);
    out->xid0 = qox_get_le64(head + 8);
    out->xid1 = qox_get_le64(head + 16);
    out->kind = static_cast<uint32_t>(out->xid0 >> QOX_RPC_XID_KIND_SHIFT) & 3u;
    if (stage >= QOX_RPC_RX_STAGES || max_frame < QOX_RPC_HEAD) return -EPROTO;
    uint32_t lo, hi;
    // Engine frames have bounds of their own; application frames end at the
    // receiver's largest message.
    if (!frame_bounds(stage, out->kind, out->type, max_frame, &lo, &hi)) return -EPROTO;
    if (out->len < lo || out->len > hi) return -EPROTO;
    return 0;
}

int qox_rpc_module_name_ok(const char* name) {
    if (!name) return 0;
    size_t n = 0;
    for (; name[n]; n++) {
        char c = name[n];
        if (n >= QOX_RPC_HELLO_NAME_AREA - 1) return 0;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return 0;
    }
    return 1;
}

int qox_rpc_parse_hello(const uint8_t* f, uint32_t len, qox_rpc_hello* out) {
    if (len != QOX_RPC_HELLO_LEN || qox_get_le32(f) != len) return -EPROTO;
    memcpy(out->cluster_id, f + QOX_RPC_HELLO_OFF_CLUSTER, 16);
    out->node_id = qox_get_le64(f + QOX_RPC_HELLO_OFF_NODE);
    out->version = qox_get_le32(f + QOX_RPC_HELLO_OFF_VERSION);
    out->engine_type = qox_get_le32(f + QOX_RPC_HELLO_OFF_TYPE);
    out->max_msg = qox_get_le32(f + QOX_RPC_HELLO_OFF_MAXMSG);
    if (out->max_msg < QOX_RPC_ERR_MIN) return -EPROTO;   // takes not even an error reply
    uint32_t m = qox_get_le32(f + QOX_RPC_HELLO_OFF_NAMELEN);
    if (m >= QOX_RPC_HELLO_NAME_AREA) return -EPROTO;
    const uint8_t* name = f + QOX_RPC_HELLO_OFF_NAME;
    // The name and nothing but zeros after it.
    for (uint32_t i = m; i < QOX_RPC_HELLO_NAME_AREA; i++)
        if (name[i]) return -EPROTO;
    memcpy(out->module, name, m);
    out->module[m] = 0;
    if (strlen(out->module) != m || !qox_rpc_module_name_ok(out->module)) return -EPROTO;
    return 0;
}

int qox_rpc_parse_refuse(const uint8_t* f, uint32_t len, uint32_t* code) {
    if (len != QOX_RPC_REFUSE_LEN || qox_get_le32(f) != len) return -EPROTO;
    *code = qox_get_le32(f + QOX_RPC_REFUSE_OFF_CODE);
    return 0;
}
