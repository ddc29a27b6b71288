// A raw peer for RPC tests: blocking loopback sockets in the test thread
// that speak (or break) the engine's frames byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qox/rpc.h"
#include "qox/rpc_wire.h"

namespace rpcraw {

// A hello of the all-zero cluster (or `cluster`) naming `module`.
inline std::vector<uint8_t> valid_hello(const char* module, const uint8_t* cluster = nullptr) {
    std::vector<uint8_t> f(QOX_RPC_HELLO_LEN, 0);
    qox_put_le32(f.data(), QOX_RPC_HELLO_LEN);
    qox_put_le32(f.data() + 4, QOX_RPC_FRAME_HELLO);
    qox_rpc_set_kind(f.data(), QOX_RPC_KIND_ENGINE);
    qox_put_le32(f.data() + QOX_RPC_HELLO_OFF_VERSION, QOX_RPC_WIRE_VERSION);
    qox_put_le32(f.data() + QOX_RPC_HELLO_OFF_MAXMSG, QOX_RPC_MAX_MSG);
    qox_put_le32(f.data() + QOX_RPC_HELLO_OFF_NAMELEN, static_cast<uint32_t>(strlen(module)));
    memcpy(f.data() + QOX_RPC_HELLO_OFF_NAME, module, strlen(module));
    if (cluster) memcpy(f.data() + QOX_RPC_HELLO_OFF_CLUSTER, cluster, 16);
    return f;
}

// An engine frame of `type` carrying `payload`.
inline std::vector<uint8_t> engine_frame(uint32_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(24 + payload.size(), 0);
    qox_put_le32(f.data(), static_cast<uint32_t>(f.size()));
    qox_put_le32(f.data() + 4, type);
    qox_rpc_set_kind(f.data(), QOX_RPC_KIND_ENGINE);
    if (!payload.empty()) memcpy(f.data() + 24, payload.data(), payload.size());
    return f;
}

// A connected socket to 127.0.0.1:port whose reads give up after
// `timeout_ms`; from the loopback address 127.0.0.<from> when `from` is
// not 0 (an endpoint counts failed handshakes per peer address).
inline int raw_connect(uint16_t port, int timeout_ms = 200, uint8_t from = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    if (fd >= 0 && from) {
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
            close(fd);
            return -1;
        }
    }
    sin = sockaddr_in{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void raw_send(int fd, const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += static_cast<size_t>(r);
    }
}

// Read exactly n bytes (false on close, error or the receive time-out).
inline bool raw_read(int fd, uint8_t* buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = recv(fd, buf + off, n - off, 0);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

// Read one frame (head checked loosely); empty on failure.
inline std::vector<uint8_t> raw_frame(int fd) {
    uint8_t head[24];
    if (!raw_read(fd, head, 24)) return {};
    uint32_t len = qox_get_le32(head);
    if (len < 24 || len > QOX_RPC_MAX_MSG) return {};
    std::vector<uint8_t> f(len);
    memcpy(f.data(), head, 24);
    if (!raw_read(fd, f.data() + 24, len - 24)) return {};
    return f;
}

// True when the peer closes (after draining what it sent).
inline bool raw_closed(int fd) {
    uint8_t sink[4096];
    for (;;) {
        ssize_t r = recv(fd, sink, sizeof sink, 0);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

// A listener in the test thread that plays a hostile server for one
// connection at a time.
class RawServer {
public:
    RawServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
    }
    ~RawServer() { close(fd_); }
    uint16_t port() const { return port_; }
    int accept_one() {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return -1;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return c;
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

}  // namespace rpcraw
