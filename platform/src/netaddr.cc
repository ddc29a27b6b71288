// The 24-byte network address: parsing, formatting, ordering and the
// conversions to and from socket addresses. The layout is described in
// qox/netaddr.h; everything here reads and writes it byte by byte.
#include "qox/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netaddr_internal.h"

namespace {

// Longest text we look at. A host name is at most 253 characters; an IPv6
// address with brackets, scope and port fits easily. Anything longer is
// not an address.
constexpr size_t kMaxText = 512;
constexpr size_t kMaxHost = 253;

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// A port text: 1..5 decimal digits, value at most 65535, nothing else.
bool parse_port(const char* s, size_t len, uint16_t* out) {
    if (len == 0 || len > 5) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Characters of a host name we hand to the resolver.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Text made only of digits and dots is meant as an IPv4 address; the
// resolver would read "1.2.3" as 1.2.0.3, which nobody means.
bool looks_dotted(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (!(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) return false;
    return true;
}

// "fe80::1%eth0" or "fe80::1%3": split off and resolve the scope.
bool parse_scope(const char* s, uint32_t* scope) {
    if (*s == 0) return false;
    bool numeric = true;
    for (const char* p = s; *p; p++)
        if (*p < '0' || *p > '9') numeric = false;
    if (numeric) {
        if (strlen(s) > 10) return false;
        unsigned long long v = strtoull(s, nullptr, 10);
        if (v > 0xffffffffull) return false;
        *scope = static_cast<uint32_t>(v);
        return true;
    }
    if (strlen(s) >= IF_NAMESIZE) return false;
    unsigned idx = if_nametoindex(s);
    if (idx == 0) return false;
    *scope = idx;
    return true;
}

// A numeric IPv6 address, optionally with "%scope". 0 or a parse error.
int parse_v6(const char* s, size_t len, qox_netaddr* out) {
    char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (len == 0) return QOX_NETADDR_ERR_SYNTAX;
    if (len >= sizeof(buf)) return QOX_NETADDR_ERR_SYNTAX;
    memcpy(buf, s, len);
    buf[len] = 0;
    uint32_t scope = 0;
    char* pct = strchr(buf, '%');
    if (pct) {
        *pct = 0;
        if (!parse_scope(pct + 1, &scope)) return QOX_NETADDR_ERR_SYNTAX;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, buf, &a6) != 1) return QOX_NETADDR_ERR_SYNTAX;
    memset(out, 0, sizeof(*out));
    qox_put_le16(out->b, QOX_NETADDR_IPV6);
    qox_put_le32(out->b + 4, scope);
    memcpy(out->b + 8, &a6, 16);
    return 0;
}

void make_v4(qox_netaddr* out, const void* addr4) {
    memset(out, 0, sizeof(*out));
    qox_put_le16(out->b, QOX_NETADDR_IPV4);
    memcpy(out->b + 8, addr4, 4);
}

// Resolve a name into the first IPv4 result, else the first IPv6 one.
int resolve_one(const char* host, qox_netaddr* out) {
    qox_netaddr tmp[8];
    int n = static_cast<int>(QOX_ARRAY_SIZE(tmp));
    if (qox_resolve_hostname(host, nullptr, tmp, &n, 0) != 0 || n == 0) return QOX_NETADDR_ERR_RESOLVE;
    *out = tmp[0];
    return 0;
}

// The host part (no port, no brackets): "*", an IPv4 or IPv6 number, or a
// name. 0 or a parse error.
int parse_host(const char* s, size_t len, qox_netaddr* out) {
    if (len == 0) return QOX_NETADDR_ERR_SYNTAX;
    if (len == 1 && s[0] == '*') {
        memset(out, 0, sizeof(*out));
        qox_put_le16(out->b, QOX_NETADDR_IPV4);
        return 0;
    }
    if (memchr(s, ':', len)) return parse_v6(s, len, out);
    if (len > kMaxHost) return QOX_NETADDR_ERR_SYNTAX;
    char buf[kMaxHost + 1];
    memcpy(buf, s, len);
    buf[len] = 0;
    if (looks_dotted(buf, len)) {
        in_addr a4;
        if (inet_pton(AF_INET, buf, &a4) != 1) return QOX_NETADDR_ERR_SYNTAX;
        make_v4(out, &a4);
        return 0;
    }
    for (size_t i = 0; i < len; i++)
        if (!name_char(buf[i])) return QOX_NETADDR_ERR_SYNTAX;
    if (buf[0] == '-' || buf[0] == '.') return QOX_NETADDR_ERR_SYNTAX;
    return resolve_one(buf, out);
}

}  // namespace

int qox_netaddr_port_text(const char* text, uint16_t* port) {
    if (!text) {
        *port = 0;
        return 0;
    }
    return parse_port(text, strlen(text), port) ? 0 : -EINVAL;
}

int __qox_parse_netaddr(const char* text, const char* default_port, qox_netaddr* out) {
    if (!text || !*text) return QOX_NETADDR_ERR_EMPTY;
    size_t len = strnlen(text, kMaxText + 1);
    if (len > kMaxText) return QOX_NETADDR_ERR_SYNTAX;

    const char* host = text;
    size_t host_len = len;
    const char* port = nullptr;
    size_t port_len = 0;

    if (text[0] == '[') {
        // "[v6]" or "[v6]:port"
        const char* close = static_cast<const char*>(memchr(text, ']', len));
        if (!close) return QOX_NETADDR_ERR_SYNTAX;
        host = text + 1;
        host_len = static_cast<size_t>(close - host);
        const char* rest = close + 1;
        if (*rest == ':') {
            port = rest + 1;
            port_len = len - static_cast<size_t>(port - text);
        } else if (*rest != 0) {
            return QOX_NETADDR_ERR_SYNTAX;
        }
        if (!memchr(host, ':', host_len)) return QOX_NETADDR_ERR_SYNTAX;   // brackets hold IPv6 only
    } else {
        const char* first = static_cast<const char*>(memchr(text, ':', len));
        const char* last = static_cast<const char*>(memrchr(text, ':', len));
        if (memchr(text, '[', len) || memchr(text, ']', len)) return QOX_NETADDR_ERR_SYNTAX;
        if (first && first == last) {   // "host:port"
            host_len = static_cast<size_t>(first - text);
            port = first + 1;
            port_len = len - host_len - 1;
        }
        // Two or more colons: a bare IPv6 address without port.
    }

    uint16_t port_val = 0;
    if (port) {
        if (!parse_port(port, port_len, &port_val)) return QOX_NETADDR_ERR_PORT;
    } else if (default_port) {
        if (!parse_port(default_port, strlen(default_port), &port_val)) return QOX_NETADDR_ERR_PORT;
    }

    qox_netaddr a;
    int rc = parse_host(host, host_len, &a);
    if (rc) return rc;
    qox_netaddr_set_port(&a, port_val);
    *out = a;
    return 0;
}

const char* qox_parse_netaddr_err(int code) {
    switch (code) {
    case 0: return "no error";
    case QOX_NETADDR_ERR_EMPTY: return "empty address";
    case QOX_NETADDR_ERR_SYNTAX: return "malformed address";
    case QOX_NETADDR_ERR_PORT: return "bad port number";
    case QOX_NETADDR_ERR_RESOLVE: return "host name does not resolve";
    default: return "unknown address error";
    }
}

int qox_format_netaddr(const qox_netaddr* a, char* buf, size_t size, int with_port) {
    if (!buf || size == 0) return -1;
    buf[0] = 0;
    if (!a || qox_is_zero_netaddr(a) < 0) return -1;
    uint16_t fam = qox_netaddr_family(a);
    if (fam == QOX_NETADDR_NONE) return -1;

    char host[INET6_ADDRSTRLEN + 16];
    if (fam == QOX_NETADDR_IPV4) {
        if (!inet_ntop(AF_INET, a->b + 8, host, sizeof(host))) return -1;
    } else {
        if (!inet_ntop(AF_INET6, a->b + 8, host, sizeof(host))) return -1;
        uint32_t scope = qox_get_le32(a->b + 4);
        if (scope) {
            size_t l = strlen(host);
            snprintf(host + l, sizeof(host) - l, "%%%u", scope);
        }
    }
    char tmp[sizeof(host) + 16];
    int n;
    if (!with_port)
        n = snprintf(tmp, sizeof(tmp), "%s", host);
    else if (fam == QOX_NETADDR_IPV6)
        n = snprintf(tmp, sizeof(tmp), "[%s]:%u", host, qox_netaddr_port(a));
    else
        n = snprintf(tmp, sizeof(tmp), "%s:%u", host, qox_netaddr_port(a));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp)) return -1;
    // A cut address is worse than none: it could match another one.
    if (static_cast<size_t>(n) >= size) return -1;
    memcpy(buf, tmp, static_cast<size_t>(n) + 1);
    return n;
}

int qox_netaddr_cmp(const qox_netaddr* a, const qox_netaddr* b) {
    auto sign = [](long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    int d = sign(static_cast<long>(qox_netaddr_family(a)) - qox_netaddr_family(b));
    if (d) return d;
    d = sign(memcmp(a->b + 8, b->b + 8, 16));
    if (d) return d;
    d = sign(static_cast<long>(qox_netaddr_port(a)) - qox_netaddr_port(b));
    if (d) return d;
    uint32_t sa = qox_get_le32(a->b + 4), sb = qox_get_le32(b->b + 4);
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

int qox_is_zero_netaddr(const qox_netaddr* a) {
    switch (qox_netaddr_family(a)) {
    case QOX_NETADDR_NONE:
        return all_zero(a->b + 2, 22) ? 1 : -1;
    case QOX_NETADDR_IPV4:
        if (!all_zero(a->b + 4, 4) || !all_zero(a->b + 12, 12)) return -1;
        return all_zero(a->b + 8, 4) ? 1 : 0;
    case QOX_NETADDR_IPV6:
        return all_zero(a->b + 8, 16) ? 1 : 0;
    default:
        return -1;
    }
}

int qox_netaddr_to_sockaddr(const qox_netaddr* a, sockaddr_storage* ss, socklen_t* len) {
    if (qox_is_zero_netaddr(a) < 0) return -EINVAL;
    memset(ss, 0, sizeof(*ss));
    switch (qox_netaddr_family(a)) {
    case QOX_NETADDR_IPV4: {
        auto* sin = reinterpret_cast<sockaddr_in*>(ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(qox_netaddr_port(a));
        memcpy(&sin->sin_addr, a->b + 8, 4);
        *len = sizeof(*sin);
        return 0;
    }
    case QOX_NETADDR_IPV6: {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(qox_netaddr_port(a));
        sin6->sin6_scope_id = qox_get_le32(a->b + 4);
        memcpy(&sin6->sin6_addr, a->b + 8, 16);
        *len = sizeof(*sin6);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int qox_netaddr_from_sockaddr(const sockaddr* sa, socklen_t len, qox_netaddr* out) {
    if (!sa || len < static_cast<socklen_t>(sizeof(sa_family_t))) return -EINVAL;
    if (sa->sa_family == AF_INET) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return -EINVAL;
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        make_v4(out, &sin.sin_addr);
        qox_netaddr_set_port(out, ntohs(sin.sin_port));
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return -EINVAL;
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        // A peer reaching a dual-stack listener over IPv4 shows up as
        // ::ffff:a.b.c.d; it is the IPv4 peer, and allow-lists and address
        // comparisons are written in that form.
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            in_addr v4;
            memcpy(&v4, reinterpret_cast<const uint8_t*>(&sin6.sin6_addr) + 12, 4);
            make_v4(out, &v4);
            qox_netaddr_set_port(out, ntohs(sin6.sin6_port));
            return 0;
        }
        memset(out, 0, sizeof(*out));
        qox_put_le16(out->b, QOX_NETADDR_IPV6);
        qox_netaddr_set_port(out, ntohs(sin6.sin6_port));
        qox_put_le32(out->b + 4, sin6.sin6_scope_id);
        memcpy(out->b + 8, &sin6.sin6_addr, 16);
        return 0;
    }
    return -EINVAL;
}
