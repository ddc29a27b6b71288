// Listening sockets on the loop.
//
// Every accepted descriptor is non-blocking, close-on-exec and has
// TCP_NODELAY before the owner sees it. When the process runs out of
// descriptors, the pending connection stays in the kernel's queue and the
// listener stops watching for a moment (the descriptor set is level
// triggered, so it would otherwise spin) instead of failing.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
