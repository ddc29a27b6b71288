// Outgoing connects on the loop.
//
// The connect is non-blocking; its result always comes through the
// callback on a later turn, also when connect() decided at once (a refused
// loopback port often does), so the caller never sees its callback inside
// qox_sockconnect_start. One timer serves both the deferred result and the
// time limit.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/sock.h"
#include "sock_internal.h"

namespace {

enum class cstate { idle, connecting, result_due };

}  // namespace

struct qox_sockconnect {
    qox_ioconn io;
    qox_process* proc;
    qox_netaddr addr;
    qox_connect_fn fn;
    void* priv;
    qox_timer timer;
    cstate state;
    int result;         // result_due: the error to report (0 success)
};

namespace {

// Hand the result to the owner; the callback may free the object, so it is
// the last thing done here.
void finish(qox_sockconnect* c, int err) {
    del_timer_sync(&c->timer);
    if (c->io.proc) qox_process_unregister_ioconn(c->io.proc, &c->io);
    int fd = c->io.fd;
    c->io.fd = -1;
    c->state = cstate::idle;
    if (err && fd >= 0) {
        close(fd);
        fd = -1;
    }
    c->fn(c, err, fd);
}

void on_ready(qox_ioconn* io, uint32_t events) {
    qox_sockconnect* c = qox_container_of(io, qox_sockconnect, io);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(io->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && (events & (EPOLLERR | EPOLLHUP))) err = ECONNRESET;
    if (err == 0 && !(events & EPOLLOUT)) return;
    finish(c, err);
}

void on_timer(qox_timer* t) {
    auto* c = static_cast<qox_sockconnect*>(t->data);
    if (c->state == cstate::result_due)
        finish(c, c->result);
    else if (c->state == cstate::connecting)
        finish(c, ETIMEDOUT);
}

}  // namespace

qox_sockconnect* qox_sockconnect_init(qox_process* p, const qox_netaddr* addr, qox_connect_fn fn, void* priv) {
    if (!p || !addr || !fn) return nullptr;
    auto* c = static_cast<qox_sockconnect*>(qox_zalloc(sizeof(qox_sockconnect)));
    if (!c) return nullptr;
    c->io.fd = -1;
    c->io.handler = on_ready;
    c->proc = p;
    c->addr = *addr;
    c->fn = fn;
    c->priv = priv;
    c->state = cstate::idle;
    init_timer(&c->timer, p, on_timer, c);
    return c;
}

int qox_sockconnect_start(qox_sockconnect* c, uint64_t timeout_ms) {
    if (c->state != cstate::idle) return -EBUSY;
    sockaddr_storage ss;
    socklen_t len;
    if (qox_netaddr_to_sockaddr(&c->addr, &ss, &len) != 0) return -EINVAL;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = qox_fd_set_nodelay(fd);
    if (rc) {
        close(fd);
        return rc;
    }
    c->io.fd = fd;
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    } while (r != 0 && errno == EINTR);
    if (r == 0 || errno != EINPROGRESS) {
        c->result = r == 0 ? 0 : errno;
        c->state = cstate::result_due;
        mod_timer(&c->timer, 0);
        return 0;
    }
    c->io.events = EPOLLOUT;
    rc = qox_process_register_ioconn(c->proc, &c->io);
    if (rc) {
        close(fd);
        c->io.fd = -1;
        return rc;
    }
    c->state = cstate::connecting;
    if (timeout_ms) mod_timer(&c->timer, timeout_ms);
    return 0;
}

void* qox_sockconnect_priv(const qox_sockconnect* c) { return c->priv; }

void qox_sockconnect_free(qox_sockconnect* c) {
    if (!c) return;
    del_timer_sync(&c->timer);
    if (c->io.proc) qox_process_unregister_ioconn(c->io.proc, &c->io);
    if (c->io.fd >= 0) close(c->io.fd);
    qox_free(c);
}
