// Listening sockets on the loop.
//
// Every accepted descriptor is non-blocking, close-on-exec and has
// TCP_NODELAY before the owner sees it. When the process runs out of
// descriptors, the pending connection stays in the kernel's queue and the
// listener stops watching for a moment (the descriptor set is level
// triggered, so it would otherwise spin) instead of failing.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/sock.h"
#include "sock_internal.h"

namespace {

constexpr int kAcceptsPerEvent = 64;
constexpr uint64_t kPauseMs = 100;

}  // namespace

struct qox_socklisten {
    qox_ioconn io;
    qox_process* proc;
    qox_accept_fn fn;
    void* priv;
    qox_timer pause;
    bool in_accept;     // inside the accept callback
    bool free_asked;    // freed from inside it: free when it returns
};

namespace {

void destroy(qox_socklisten* l) {
    del_timer_sync(&l->pause);
    if (l->io.proc) qox_process_unregister_ioconn(l->io.proc, &l->io);
    close(l->io.fd);
    qox_free(l);
}

void resume(qox_timer* t) {
    auto* l = static_cast<qox_socklisten*>(t->data);
    if (l->io.proc) qox_ioconn_set_events(&l->io, EPOLLIN);
}

void on_accept(qox_ioconn* c, uint32_t events) {
    (void)events;
    qox_socklisten* l = qox_container_of(c, qox_socklisten, io);
    for (int i = 0; i < kAcceptsPerEvent; i++) {
        int fd = accept4(c->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == EHOSTUNREACH ||
                e == ENETUNREACH || e == ENOPROTOOPT || e == EHOSTDOWN || e == EOPNOTSUPP)
                continue;   // that one connection is gone; look at the next
            qox_log(1, "accept on %d failed: %s; pausing for %llu ms", c->fd, qox_strerror(e),
                    static_cast<unsigned long long>(kPauseMs));
            qox_ioconn_set_events(c, 0);
            mod_timer(&l->pause, kPauseMs);
            return;
        }
        int rc = qox_fd_set_nodelay(fd);
        if (rc) {
            qox_log(1, "accepted socket %d: TCP_NODELAY failed: %s", fd, qox_strerror(rc));
            close(fd);
            continue;
        }
        l->in_accept = true;
        l->fn(l, fd);
        l->in_accept = false;
        if (l->free_asked) {
            destroy(l);
            return;
        }
    }
}

}  // namespace

qox_socklisten* qox_socklisten_init(qox_process* p, const qox_netaddr* addr, qox_accept_fn fn, void* priv) {
    sockaddr_storage ss;
    socklen_t len;
    if (!p || !fn || qox_netaddr_to_sockaddr(addr, &ss, &len) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    auto* l = static_cast<qox_socklisten*>(qox_zalloc(sizeof(qox_socklisten)));
    if (!l) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    l->io.fd = fd;
    l->io.events = EPOLLIN;
    l->io.handler = on_accept;
    l->proc = p;
    l->fn = fn;
    l->priv = priv;
    init_timer(&l->pause, p, resume, l);
    return l;
}

int qox_socklisten_start(qox_socklisten* l) {
    if (listen(l->io.fd, SOMAXCONN) != 0) return -errno;
    if (l->io.proc) return 0;
    l->io.events = EPOLLIN;
    return qox_process_register_ioconn(l->proc, &l->io);
}

void qox_socklisten_free(qox_socklisten* l) {
    if (!l) return;
    if (l->in_accept) {
        l->free_asked = true;
        return;
    }
    destroy(l);
}

void* qox_socklisten_priv(const qox_socklisten* l) { return l->priv; }
qox_ioconn* qox_socklisten_ioconn(qox_socklisten* l) { return &l->io; }

int qox_socklisten_getsockname(const qox_socklisten* l, qox_netaddr* out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(l->io.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -errno;
    return qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len, out);
}

int qox_socklisten_getpeername(int fd, qox_netaddr* out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -errno;
    return qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len, out);
}

namespace {

// A peer address that only this host can connect from: loopback (127/8,
// ::1, IPv4-mapped 127/8), or the local address of the connection itself
// (a connection to one of the host's own addresses leaves from it).
bool local_peer(const sockaddr_storage& peer, const sockaddr_storage& self) {
    if (peer.ss_family != self.ss_family) return false;
    if (peer.ss_family == AF_INET) {
        auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        auto* s = reinterpret_cast<const sockaddr_in*>(&self);
        return (ntohl(p->sin_addr.s_addr) >> 24) == 127 || p->sin_addr.s_addr == s->sin_addr.s_addr;
    }
    if (peer.ss_family == AF_INET6) {
        auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        auto* s = reinterpret_cast<const sockaddr_in6*>(&self);
        if (IN6_IS_ADDR_LOOPBACK(&p->sin6_addr)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&p->sin6_addr) && p->sin6_addr.s6_addr[12] == 127) return true;
        return memcmp(&p->sin6_addr, &s->sin6_addr, sizeof p->sin6_addr) == 0;
    }
    return false;
}

}  // namespace

int qox_socklisten_peer_uid(int fd, uint32_t* uid) {
    sockaddr_storage peer, self;
    socklen_t plen = sizeof peer, slen = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return -errno;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) return -errno;
    if (!local_peer(peer, self)) return -EREMOTE;

    // The peer's socket is the one whose own end is our peer's address and
    // whose far end is ours. An IPv4-mapped pair is looked up as IPv4 by the
    // kernel, so an IPv4 socket that reached an IPv6 listener is found too.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } q;
    memset(&q, 0, sizeof q);
    q.nlh.nlmsg_len = sizeof q;
    q.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.nlh.nlmsg_flags = NLM_F_REQUEST;
    q.nlh.nlmsg_seq = 1;
    q.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    q.req.sdiag_protocol = IPPROTO_TCP;
    q.req.idiag_states = 1u << TCP_ESTABLISHED;
    q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET) {
        auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        auto* s = reinterpret_cast<const sockaddr_in*>(&self);
        q.req.id.idiag_sport = p->sin_port;
        q.req.id.idiag_dport = s->sin_port;
        memcpy(q.req.id.idiag_src, &p->sin_addr, 4);
        memcpy(q.req.id.idiag_dst, &s->sin_addr, 4);
    } else {
        auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        auto* s = reinterpret_cast<const sockaddr_in6*>(&self);
        q.req.id.idiag_sport = p->sin6_port;
        q.req.id.idiag_dport = s->sin6_port;
        memcpy(q.req.id.idiag_src, &p->sin6_addr, 16);
        memcpy(q.req.id.idiag_dst, &s->sin6_addr, 16);
    }
    const uint16_t want_sport = q.req.id.idiag_sport, want_dport = q.req.id.idiag_dport;

    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int rc = -ENOENT;
    if (sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof q) {
        rc = -errno;
    } else {
        // The kernel answers a single lookup before sendto returns.
        alignas(nlmsghdr) uint8_t buf[1024];
        ssize_t n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            rc = errno == EAGAIN || errno == EWOULDBLOCK ? -EIO : -errno;
        } else {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            size_t len = static_cast<size_t>(n);
            if (NLMSG_OK(h, len) && h->nlmsg_seq == 1) {
                if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                    rc = err < 0 ? err : -EIO;
                } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                           h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                    // Only a connected full socket tells its owner: a
                    // closed one left as a time-wait record reports user 0.
                    if (m->idiag_state == TCP_ESTABLISHED && m->id.idiag_sport == want_sport &&
                        m->id.idiag_dport == want_dport) {
                        *uid = m->idiag_uid;
                        rc = 0;
                    }
                } else {
                    rc = -EIO;
                }
            } else {
                rc = -EIO;
            }
        }
    }
    close(nl);
    return rc;
}
