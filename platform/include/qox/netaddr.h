// The 24-byte network address. It travels in messages and is kept in
// caches and files, so it is a byte layout, not a host structure:
//
//   offset size  field
//   0      2     family, u16 little-endian: 0 none, 2 IPv4 (AF_INET), 10 IPv6 (AF_INET6)
//   2      2     port, u16 little-endian (host value, 0 = any)
//   4      4     IPv6 scope id, u32 little-endian; 0 for IPv4
//   8      16    address in network byte order: IPv4 in bytes 8..11 and
//                zeros after it; IPv6 in all 16 bytes
//
// The all-zero address is "no address". An IPv4 or IPv6 address whose
// address bytes are all zero is a wildcard.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "qox/base.h"

struct qox_netaddr {
    uint8_t b[24];
};
static_assert(sizeof(qox_netaddr) == 24, "the network address is a 24-byte format");

enum : uint16_t { QOX_NETADDR_NONE = 0, QOX_NETADDR_IPV4 = 2, QOX_NETADDR_IPV6 = 10 };

inline uint16_t qox_netaddr_family(const qox_netaddr* a) { return qox_get_le16(a->b); }
inline uint16_t qox_netaddr_port(const qox_netaddr* a) { return qox_get_le16(a->b + 2); }
inline void qox_netaddr_set_port(qox_netaddr* a, uint16_t port) { qox_put_le16(a->b + 2, port); }

// Parse errors of __qox_parse_netaddr (named by qox_parse_netaddr_err).
enum {
    QOX_NETADDR_ERR_EMPTY = 1,      // no text
    QOX_NETADDR_ERR_SYNTAX = 2,     // malformed host, brackets or separators
    QOX_NETADDR_ERR_PORT = 3,       // port not a number in 0..65535
    QOX_NETADDR_ERR_RESOLVE = 4,    // host is neither an address nor a resolvable name
};

// Parse "host", "host:port", "[v6]:port" or a bare IPv6 address. The host
// is a numeric IPv4 or IPv6 address or "*" (IPv4 wildcard); any other name
// is resolved with getaddrinfo (blocking: at start-up or on a worker).
// `default_port` (text, may be null = 0) applies when the text has no port.
// 0 or a QOX_NETADDR_ERR_* code.
QOX_EXPORT int __qox_parse_netaddr(const char* text, const char* default_port, qox_netaddr* out);
QOX_EXPORT const char* qox_parse_netaddr_err(int code);

// Format as "host:port" ("[v6]:port" for IPv6), or only the host when
// `with_port` is 0. Writes at most `size` bytes including the NUL; the
// length written (without the NUL), or -1 for a malformed address.
QOX_EXPORT int qox_format_netaddr(const qox_netaddr* a, char* buf, size_t size, int with_port);

// Total order over the 24 bytes' meaning (family, address, port, scope).
QOX_EXPORT int qox_netaddr_cmp(const qox_netaddr* a, const qox_netaddr* b);
// -1 malformed (unknown family, IPv4 with non-zero padding), 1 wildcard or
// none, 0 a real address.
QOX_EXPORT int qox_is_zero_netaddr(const qox_netaddr* a);

// Conversions to and from socket addresses. 0 or -EINVAL.
QOX_EXPORT int qox_netaddr_to_sockaddr(const qox_netaddr* a, sockaddr_storage* ss, socklen_t* len);
QOX_EXPORT int qox_netaddr_from_sockaddr(const sockaddr* sa, socklen_t len, qox_netaddr* out);

// Resolve `host` (port text, null = 0) into at most *count addresses
// (in: capacity, out: number filled). Blocking: run it in a file job.
// 0, or a negative errno (-ENOENT when the name does not resolve).
QOX_EXPORT int qox_resolve_hostname(const char* host, const char* port, qox_netaddr* out, int* count, int flags);

// The host's configured non-loopback addresses (loopback when there is no
// other), each with `port`. *count in: capacity, out: number filled.
// 0 or -errno.
QOX_EXPORT int qox_get_local_addrs(qox_netaddr* out, int* count, uint16_t port);
