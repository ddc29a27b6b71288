// An echo service on an RPC endpoint, for the RPC tests (in the test
// process and in tools/rpc_echo_tool.cc as a separate process), and the
// small helpers of building and checking test messages.
//
// Request types (payload from byte 24):
//   ECHO       a response carrying the same payload
//   ECHO_SELF  the request itself sent back (clone + I/O hand-over, as the
//              storage layer answers with the request message)
//   ERROR      u32 code, u32 n: an error response of 48 + n bytes with data
//              (36: 1 when n > 0, 40: n, 44: 0x5a5a5a5a, data byte i = i*7+1)
//   HOLD       never answered (kept until the service ends)
//   STATS      a response: u64 requests seen, u64 engine connections now
//   CODE       u32 code: the message-input operation returns it
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qox/rpc.h"
#include "qox/rpc_wire.h"
#include "qox/util.h"

namespace rpctest {

enum : uint32_t {
    T_ECHO = 0x3000,
    T_ECHO_SELF = 0x3002,
    T_ERROR = 0x3004,
    T_HOLD = 0x3006,
    T_STATS = 0x3008,
    T_CODE = 0x300a,
};

constexpr uint32_t kErrValue = 0x5a5a5a5a;

// The status the last error reply of T_ERROR completed with at the service.
inline std::atomic<uint32_t> g_error_reply_status{0};
inline void error_reply_done(qox_msg* m) {
    g_error_reply_status.store(m->status);
    qox_free_msg(m);
}
inline uint8_t err_data_byte(uint32_t i) { return static_cast<uint8_t>(i * 7 + 1); }

struct EchoService {
    qox_rpc_engine* engine = nullptr;
    qox_rpc* ep = nullptr;
    uint64_t requests = 0;
    std::vector<qox_msg*> held;

    ~EchoService() {
        for (qox_msg* m : held) qox_free_msg(m);
    }

    static int input(qox_rpc_conn* c, qox_msg* m) {
        auto* s = static_cast<EchoService*>(qox_rpc_conn_priv(c));
        s->requests++;
        const uint8_t* d = m->data;
        uint32_t type = qox_get_le32(d + 4);
        switch (type) {
        case T_ECHO: {
            qox_msg* r = qox_alloc_response(d, m->size);
            if (!r) return 1;
            memcpy(r->data + 24, d + 24, m->size - 24);
            qox_free_msg(m);
            qox_rpc_send(c, r);
            return 0;
        }
        case T_ECHO_SELF: {
            qox_msg* r = qox_rpc_clone_msg(m);
            if (!r) return 1;
            qox_put_le32(r->data + 4, type | 1);
            qox_msg_io_start(m, qox_free_msg);
            qox_rpc_send(c, r);
            return 0;
        }
        case T_ERROR: {
            if (m->size < 32) return 2;
            uint32_t code = qox_get_le32(d + 24), n = qox_get_le32(d + 28);
            qox_msg* r = qox_rpc_alloc_error_response(c, d, code, 48 + n);
            if (!r) return 2;   // too long for the connection
            if (n) {
                qox_put_le32(r->data + 36, 1);
                qox_put_le32(r->data + 40, n);
                qox_put_le32(r->data + 44, kErrValue);
                for (uint32_t i = 0; i < n; i++) r->data[48 + i] = err_data_byte(i);
            }
            r->complete = error_reply_done;
            qox_free_msg(m);
            qox_rpc_send(c, r);
            return 0;
        }
        case T_HOLD:
            s->held.push_back(m);
            return 0;
        case T_STATS: {
            qox_msg* r = qox_alloc_response(d, 40);
            if (!r) return 1;
            qox_put_le64(r->data + 24, s->requests);
            qox_put_le64(r->data + 32, qox_rpc_engine_conns(s->engine));
            qox_free_msg(m);
            qox_rpc_send(c, r);
            return 0;
        }
        case T_CODE:
            return m->size >= 28 ? static_cast<int>(qox_get_le32(d + 24)) : 2;
        default:
            return 2;
        }
    }

    // Listen on `addr` with `params`; 0 or -errno. Loop thread (or before
    // the loop starts).
    // `authenticate`: the endpoint's authenticate operation (null: the
    // engine's default).
    int start(qox_rpc_engine* e, const qox_rpc_params& params, const qox_netaddr& addr,
              int (*authenticate)(qox_msg*, void*, int) = nullptr) {
        engine = e;
        qox_rpc_ops ops{};
        ops.msg_input = input;
        ops.authenticate = authenticate;
        ep = qox_rpc_create(e, &params, &ops);
        if (!ep) return -1;
        ep->priv = this;
        return qox_rpc_listen_ext(ep, &addr, 0);
    }
};

inline qox_rpc_params params(uint32_t max = QOX_RPC_MAX_MSG, uint32_t connect_ms = 5000, uint32_t window = 1000,
                             uint32_t timeout_ms = 30000, uint32_t idle = 3) {
    return qox_rpc_params{24, max, connect_ms, window, timeout_ms, idle};
}

inline qox_netaddr loopback(uint16_t port) {
    qox_netaddr a;
    if (__qox_parse_netaddr("127.0.0.1", nullptr, &a) != 0) memset(&a, 0, sizeof a);
    qox_netaddr_set_port(&a, port);
    return a;
}

// A request of `size` bytes (>= 24) with a fresh xid.
inline qox_msg* request(qox_rpc_engine* e, uint32_t type, uint32_t size) {
    qox_msg* m = qox_rpc_alloc_output_msg(size);
    if (!m) return nullptr;
    qox_put_le32(m->data, size);
    qox_put_le32(m->data + 4, type);
    qox_rpc_get_new_xid(e, m->data + 8);
    return m;
}

}  // namespace rpctest
