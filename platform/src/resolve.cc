// Name resolution and the host's own addresses. Both block (the resolver
// may ask a name server): callers run them at start-up or in a file job.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "netaddr_internal.h"
#include "qox/loop.h"
#include "qox/netaddr.h"

namespace {

// Linear search over the n entries filled so far, which is how both functions below keep their
// output free of duplicates.
bool contains(const qox_netaddr* list, int n, const qox_netaddr* a) {
    for (int i = 0; i < n; i++)
        if (qox_netaddr_cmp(&list[i], a) == 0) return true;
    return false;
}

// Address bytes start at b[8]. The test matches fe80::/10: the first byte is fe and the top two
// bits of the second are 10, so fe80 to febf match and fec0 does not.
bool is_v6_link_local(const qox_netaddr* a) {
    return qox_netaddr_family(a) == QOX_NETADDR_IPV6 && a->b[8] == 0xfe && (a->b[9] & 0xc0) == 0x80;
}

bool is_loopback(const qox_netaddr* a) {
    if (qox_netaddr_family(a) == QOX_NETADDR_IPV4) return a->b[8] == 127;
    static const uint8_t v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return qox_netaddr_family(a) == QOX_NETADDR_IPV6 && memcmp(a->b + 8, v6_loop, 16) == 0;
}

}  // namespace

// IPv4 results come first, then IPv6, each in the resolver's order, without
// duplicates. `flags` is reserved.
int qox_resolve_hostname(const char* host, const char* port, qox_netaddr* out, int* count, int flags) {
    (void)flags;
    // *count carries the capacity in and the number of results out. It is written only once the
    // lookup has succeeded; earlier error returns leave it as it was.
    if (!host || !*host || !out || !count || *count <= 0) return -EINVAL;
    uint16_t port_val;
    if (qox_netaddr_port_text(port, &port_val) != 0) return -EINVAL;

    // "[v6]" is accepted as the bare address.
    char buf[256];
    size_t len = strnlen(host, sizeof(buf));
    // strnlen stops at 256, so this refuses names that would leave no room for the terminator; 255
    // characters is the longest accepted.
    if (len >= sizeof(buf)) return -EINVAL;
    if (host[0] == '[' && len >= 2 && host[len - 1] == ']') {
        // Drops both brackets: "[::1]" has length 5, so 3 bytes are copied and the terminator goes
        // to buf[3].
        memcpy(buf, host + 1, len - 2);
        buf[len - 2] = 0;
    } else {
        memcpy(buf, host, len + 1);
    }

    qox_might_block();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(buf, nullptr, &hints, &res);
    if (rc != 0) {
        // Resolver codes are not errno values. Only EAI_SYSTEM leaves the cause in errno; codes
        // not handled here are reported as -ENOENT.
        if (rc == EAI_SYSTEM && errno) return -errno;
        if (rc == EAI_MEMORY) return -ENOMEM;
        return -ENOENT;
    }
    int cap = *count, n = 0;
    // One pass per family gives the IPv4-first order; when IPv4 results fill the capacity, IPv6
    // ones are left out.
    for (int pass = 0; pass < 2; pass++) {
        int want = pass == 0 ? AF_INET : AF_INET6;
        for (addrinfo* ai = res; ai && n < cap; ai = ai->ai_next) {
            if (ai->ai_family != want) continue;
            qox_netaddr a;
            if (qox_netaddr_from_sockaddr(ai->ai_addr, ai->ai_addrlen, &a) != 0) continue;
            // getaddrinfo was given no service, so the port has to be set here on each address.
            qox_netaddr_set_port(&a, port_val);
            if (!contains(out, n, &a)) out[n++] = a;
        }
    }
    freeaddrinfo(res);
    *count = n;
    return n ? 0 : -ENOENT;
}

// Interfaces that are up, IPv4 first, then global IPv6 (link-local IPv6
// needs a scope no peer could use). Loopback only when nothing else is
// configured.
int qox_get_local_addrs(qox_netaddr* out, int* count, uint16_t port) {
    if (!out || !count || *count <= 0) return -EINVAL;
    qox_might_block();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -errno;
    int cap = *count, n = 0;
    qox_netaddr loop4{};
    bool have_loop4 = false;
    for (int pass = 0; pass < 2; pass++) {
        int want = pass == 0 ? AF_INET : AF_INET6;
        for (ifaddrs* ifa = list; ifa && n < cap; ifa = ifa->ifa_next) {
            // getifaddrs lists interfaces without an address too, with a null ifa_addr.
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != want) continue;
            if (!(ifa->ifa_flags & IFF_UP)) continue;
            // getifaddrs supplies no address length, so it follows from the family.
            socklen_t len = want == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            qox_netaddr a;
            if (qox_netaddr_from_sockaddr(ifa->ifa_addr, len, &a) != 0) continue;
            qox_netaddr_set_port(&a, port);
            // The interface flag also catches other addresses assigned to the loopback device. The
            // first IPv4 one is kept as the fallback; loopback IPv6 is dropped.
            if (is_loopback(&a) || (ifa->ifa_flags & IFF_LOOPBACK)) {
                if (want == AF_INET && !have_loop4) {
                    loop4 = a;
                    have_loop4 = true;
                }
                continue;
            }
            if (is_v6_link_local(&a)) continue;
            if (qox_is_zero_netaddr(&a) != 0) continue;
            if (!contains(out, n, &a)) out[n++] = a;
        }
    }
    freeifaddrs(list);
    if (n == 0) {
        if (!have_loop4) {
            memset(&loop4, 0, sizeof(loop4));
            qox_put_le16(loop4.b, QOX_NETADDR_IPV4);
            loop4.b[8] = 127;
            loop4.b[11] = 1;
            qox_netaddr_set_port(&loop4, port);
        }
        out[n++] = loop4;
    }
    *count = n;
    return 0;
}
