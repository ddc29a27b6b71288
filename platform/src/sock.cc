// Connected sockets: a queue of messages to send and a receive model of
// fixed-size headers, on the loop of their process (see qox/sock.h for the
// contract the rest of the system relies on).
//
// Sending. qox_sock_sendmsg only queues and wakes the socket's job; the job
// (or the handler, once the descriptor reported room) gathers the queued
// bytes into one sendmsg of at most `batch` bytes, advances the messages and
// completes those that are fully written, in order. Deferring the write to
// the job batches everything queued during one callback into few system
// calls, and keeps completions out of the caller's stack. A socket may hand
// its writes to worker threads while a backlog is queued
// (qox_sock_set_send_offload): the loop gathers up to 4 MiB of the queue
// and a worker makes the non-blocking writes until they are out or the
// socket is full, so that a process serving several busy connections
// copies their bytes into the kernel on several cores; a socket that keeps
// up is written on the loop (a hop to a worker and back costs latency). One such write per socket is in
// flight at a time; its result comes back to the loop, which advances and
// completes the messages exactly as after a write of its own. Until it is
// back the loop neither writes to the socket nor ends it.
//
// Receiving. Bytes arrive in a small staging buffer (so that a header and
// the short records behind it cost one read) or, for the body of a record,
// straight into the message's memory with readv; the staging buffer is the
// last element of that readv, so the bytes after the record are read in the
// same call. A read that comes back short has emptied the socket: the
// records it brought are parsed and the socket waits for the descriptor
// again, so a record that arrives alone costs one read, not a read and an
// EAGAIN. A message covers the stream from the start of its header: its
// `done` bytes are taken as present, the rest are copied from staging or
// read. A header refused with the socket throttled stays in staging and is
// offered again when the socket is unthrottled.
//
// End. The first failure (read or write error, peer close, a refused
// header, qox_sock_error/abort) marks the socket failed, takes it off the
// loop's descriptor set and arms a zero timer. The timer completes the
// message being received and every queued message with the error, runs the
// eof callback, closes the descriptor and frees the socket. It is a timer,
// not the job, because the socket is freed from it: the loop touches a job
// after its routine returns, never a timer.
#include "qox/sock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>

#include "fileio_internal.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "sock_internal.h"

namespace {

constexpr uint32_t kDefaultBatch = 256 * 1024;
constexpr uint32_t kStaging = 16 * 1024;
constexpr int kIov = 64;
// Work done for one socket before others get their turn.
constexpr int64_t kRecvBudget = 4 << 20;
constexpr int64_t kSendBudget = 8 << 20;

// A write on a worker takes up to this much of the queue at once.
constexpr uint64_t kOffloadBatch = 4 << 20;
constexpr unsigned kSendWorkers = 4;
// The offload threshold of sockets made from now on (0: none).
std::atomic<uint32_t> g_send_offload{0};

}  // namespace

struct qox_sock {
    qox_ioconn io;
    qox_process* proc;
    qox_sock_hdr_fn hdr_fn;
    qox_sock_eof_fn eof_fn;
    void* priv;
    uint32_t batch;
    uint32_t hdr_size;

    // send side
    qox_list sendq;         // head may be partly written
    uint64_t queued;        // bytes queued and not yet written
    bool want_out;          // waiting for the descriptor to report room
    bool plain_write;       // not a socket: writev instead of sendmsg
    uint32_t offload_min;   // with this many bytes queued, writes go to a worker (0: never)
    bool tx_busy;           // a worker is writing tx_iov
    int tx_cnt;
    uint64_t tx_sent;       // the worker's result: bytes written,
    int tx_err;             // then the errno that stopped it (0: none)
    iovec tx_iov[kIov];

    // receive side
    qox_msg* rx;            // message being filled
    uint8_t* rbuf;          // staging: bytes rstart..rend not yet consumed
    uint32_t rstart, rend;
    bool throttled;

    // deferred work and end
    qox_job job;
    bool job_send, job_recv;
    qox_timer end_timer;
    bool failed;
    bool reset_on_close;    // aborted: close with a reset
    int err;                // what the eof callback gets
};

namespace {

void end_socket(qox_timer* t);
void sock_job(qox_job* job);

void update_events(qox_sock* s) {
    if (s->failed) return;
    // A throttled socket reads nothing, so only EPOLLRDHUP tells it that
    // the peer has gone: it watches for that instead.
    uint32_t ev = (s->throttled ? uint32_t{EPOLLRDHUP} : uint32_t{EPOLLIN}) | (s->want_out ? uint32_t{EPOLLOUT} : 0u);
    if (!s->io.proc) {
        s->io.events = ev;   // used when it is registered
        return;
    }
    if (ev != s->io.events) {
        int rc = qox_ioconn_set_events(&s->io, ev);
        if (rc) qox_log(1, "socket %d: cannot change events: %s", s->io.fd, qox_strerror(rc));
    }
}

// Fail the connection; the rest happens in end_socket on a later turn.
void sock_fail(qox_sock* s, int err) {
    if (s->failed) return;
    s->failed = true;
    s->err = err;
    // Off the descriptor set at once: a reset peer keeps reporting errors
    // until the descriptor is gone.
    if (s->io.proc) qox_process_unregister_ioconn(s->io.proc, &s->io);
    mod_timer(&s->end_timer, 0);
}

void kick(qox_sock* s, bool send, bool recv) {
    if (s->failed) return;
    s->job_send |= send;
    s->job_recv |= recv;
    qox_job_wakeup(&s->job);
}

void complete_msg(qox_msg* m) {
    if (m->complete)
        m->complete(m);
    else
        qox_msg_free(m);
}

// The place of byte `pos` of `m` and how many bytes follow it contiguously
// (clamped to the message).
uint32_t msg_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    uint32_t left = m->size - pos;
    if (m->get_chunk) {
        uint32_t n = m->get_chunk(m, pos, ptr);
        if (n == 0 || !*ptr) qox_bug("chunk callback of message %p gave nothing at %u of %u", (void*)m, pos, m->size);
        return n < left ? n : left;
    }
    if (!m->data) qox_bug("message %p of %u bytes has neither data nor chunk callback", (void*)m, m->size);
    *ptr = m->data + pos;
    return left;
}

// Add the chunks of `m` from byte `p` to `iov` while fewer than `max` are
// there and fewer than `limit` bytes (*total counts them; a chunk is taken
// whole). The position after the last chunk added.
uint32_t add_chunks(qox_msg* m, uint32_t p, iovec* iov, int* cnt, int max, uint64_t* total, uint64_t limit) {
    while (p < m->size && *cnt < max && *total < limit) {
        uint8_t* ptr;
        uint32_t n = msg_chunk(m, p, &ptr);
        iov[*cnt].iov_base = ptr;
        iov[*cnt].iov_len = n;
        (*cnt)++;
        *total += n;
        p += n;
    }
    return p;
}

// ---- sending ---------------------------------------------------------------------

// `n` bytes went out: advance the messages; complete the finished ones (and
// empty ones reached on the way) in order.
void advance_sent(qox_sock* s, uint64_t n) {
    qox_list done;
    qox_list_init(&done);
    s->queued -= n;
    while (!qox_list_empty(&s->sendq)) {
        qox_msg* m = qox_list_first_entry(&s->sendq, qox_msg, link);
        uint32_t left = m->size - m->done;
        if (n < left) {
            m->done += static_cast<uint32_t>(n);
            break;
        }
        n -= left;
        m->done = m->size;
        qox_list_del(&m->link);
        qox_list_add_tail(&m->link, &done);
    }
    while (!qox_list_empty(&done)) {
        qox_msg* m = qox_list_first_entry(&done, qox_msg, link);
        qox_list_del(&m->link);
        m->status = 0;
        complete_msg(m);
    }
}

void tx_start(qox_sock* s, const iovec* iov, int cnt);

// Handle the end of a write: `n` bytes went out, then `err` (0: all of
// them; else the errno that stopped it). True when sending may go on now.
bool sent(qox_sock* s, uint64_t n, int err, int64_t* budget) {
    if (n) {
        advance_sent(s, n);
        *budget -= static_cast<int64_t>(n);
    }
    if (err == EINTR) return true;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        s->want_out = true;
        update_events(s);
        return false;
    }
    if (err) {
        qox_trace(7, "socket %d: write failed: %s", s->io.fd, qox_strerror(err));
        sock_fail(s, err);
        return false;
    }
    if (*budget <= 0 && !qox_list_empty(&s->sendq)) {
        // Come back when the loop has served the others.
        s->want_out = true;
        update_events(s);
        return false;
    }
    return true;
}

// Gather the queued bytes into `iov`: chunks while fewer than `limit`
// bytes are gathered (a chunk is taken whole). Their count; the bytes in *total.
int gather(qox_sock* s, iovec* iov, uint64_t limit, uint64_t* total) {
    int cnt = 0;
    *total = 0;
    qox_list_for_each(pos, &s->sendq) {
        qox_msg* m = qox_list_entry(pos, qox_msg, link);
        add_chunks(m, m->done, iov, &cnt, kIov, total, limit);
        if (cnt == kIov || *total >= limit) break;
    }
    return cnt;
}

void sock_send(qox_sock* s) {
    int64_t budget = kSendBudget;
    while (!s->failed && !s->tx_busy && !qox_list_empty(&s->sendq)) {
        iovec iov[kIov];
        uint64_t total;
        const bool offload = s->offload_min && !s->plain_write && s->queued >= s->offload_min;
        int cnt = gather(s, iov, offload ? kOffloadBatch : s->batch, &total);
        if (total == 0) {   // only empty messages at the head
            advance_sent(s, 0);
            continue;
        }
        if (offload) {
            tx_start(s, iov, cnt);
            return;
        }
        ssize_t r;
        if (!s->plain_write) {
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = static_cast<size_t>(cnt);
            r = sendmsg(s->io.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno == ENOTSOCK) {
                s->plain_write = true;
                continue;
            }
        } else {
            r = writev(s->io.fd, iov, cnt);
        }
        if (!sent(s, r < 0 ? 0 : static_cast<uint64_t>(r), r < 0 ? errno : 0, &budget)) return;
    }
    if (s->want_out && !s->failed && !s->tx_busy) {
        s->want_out = false;
        update_events(s);
    }
}

// ---- writes on worker threads ------------------------------------------------------

qox::fio::WorkerPool* send_pool() {
    static qox::fio::WorkerPool* pool = new qox::fio::WorkerPool("qox-send", kSendWorkers);
    return pool;
}

// On a worker: write the gathered bytes until they are out or the socket
// takes no more; then the result goes back to the loop. The socket stays
// until then (the loop does not end a socket while it is busy).
void tx_run(qox::fio::Task* t) {
    auto* c = qox_container_of(t, qox::fio::Carrier, task);
    auto* s = static_cast<qox_sock*>(c->obj);
    iovec* iov = s->tx_iov;
    int cnt = s->tx_cnt;
    uint64_t n = 0;
    int err = 0;
    while (cnt > 0) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(cnt);
        ssize_t r = sendmsg(s->io.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        n += static_cast<uint64_t>(r);
        auto left = static_cast<size_t>(r);
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    s->tx_sent = n;
    s->tx_err = err;
    qox::fio::carrier_fire(c);
}

// On the loop: the worker's write is back.
void tx_done(qox::fio::Carrier* c) {
    auto* s = static_cast<qox_sock*>(c->obj);
    s->tx_busy = false;
    if (s->failed) {
        mod_timer(&s->end_timer, 0);   // the end waited for the write
        return;
    }
    int64_t budget = kSendBudget;
    if (s->tx_err == ENOTSOCK) {
        s->plain_write = true;
    } else if (!sent(s, s->tx_sent, s->tx_err, &budget)) {
        return;
    }
    sock_send(s);
}

void tx_start(qox_sock* s, const iovec* iov, int cnt) {
    qox::fio::Carrier* c = qox::fio::carrier_new(s->proc, tx_done, s);
    if (!c) qox_alloc_failed();
    memcpy(s->tx_iov, iov, sizeof(iovec) * static_cast<size_t>(cnt));
    s->tx_cnt = cnt;
    s->tx_busy = true;
    if (s->want_out) {
        // The worker's write decides whether room is to be waited for.
        s->want_out = false;
        update_events(s);
    }
    c->task.run = tx_run;
    send_pool()->submit(&c->task);
}

// ---- receiving -------------------------------------------------------------------

// Copy staged bytes into the message being received.
void fill_from_staging(qox_sock* s, qox_msg* m) {
    while (m->done < m->size && s->rstart < s->rend) {
        uint8_t* ptr;
        uint32_t n = msg_chunk(m, m->done, &ptr);
        uint32_t have = s->rend - s->rstart;
        if (n > have) n = have;
        memcpy(ptr, s->rbuf + s->rstart, n);
        s->rstart += n;
        m->done += n;
    }
    if (s->rstart == s->rend) s->rstart = s->rend = 0;
}

enum class rd { more, wait, stop };

// One pass of reading. A read that returns less than it asked for has
// emptied the receive queue: the pass parses what it got and then waits for
// the descriptor instead of asking again for an EAGAIN (the descriptor is
// level-triggered, so bytes that came in the meantime are reported on the
// next turn). Small records one to a read then cost one system call each.
struct rx_pass {
    int64_t budget = kRecvBudget;
    bool drained = false;
};

// Read the rest of the message straight into its memory, and whatever
// follows it into staging (which is empty here).
rd read_body(qox_sock* s, qox_msg* m, rx_pass* pass) {
    if (pass->drained) return rd::wait;
    iovec iov[kIov];
    int cnt = 0;
    uint64_t want = 0;   // the message's own bytes in this read
    const uint32_t p = add_chunks(m, m->done, iov, &cnt, kIov - 1, &want, UINT64_MAX);
    uint64_t asked = want;
    if (p == m->size) {
        iov[cnt].iov_base = s->rbuf;
        iov[cnt].iov_len = kStaging;
        cnt++;
        asked += kStaging;
    }
    ssize_t r = readv(s->io.fd, iov, cnt);
    if (r < 0) {
        if (errno == EINTR) return rd::more;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return rd::wait;
        qox_trace(7, "socket %d: read failed: %s", s->io.fd, qox_strerror(errno));
        sock_fail(s, errno);
        return rd::stop;
    }
    if (r == 0) {   // closed in the middle of a record
        sock_fail(s, ECONNRESET);
        return rd::stop;
    }
    pass->budget -= r;
    if (static_cast<uint64_t>(r) < asked) pass->drained = true;
    if (static_cast<uint64_t>(r) <= want) {
        m->done += static_cast<uint32_t>(r);
    } else {
        m->done = m->size;
        s->rstart = 0;
        s->rend = static_cast<uint32_t>(static_cast<uint64_t>(r) - want);
    }
    return rd::more;
}

// Make sure staging holds a whole header. more: it does (or try again);
// wait: the descriptor has nothing now; stop: the socket failed.
rd read_header(qox_sock* s, rx_pass* pass) {
    if (s->rend - s->rstart >= s->hdr_size) return rd::more;
    if (pass->drained) return rd::wait;
    if (s->rstart) {
        memmove(s->rbuf, s->rbuf + s->rstart, s->rend - s->rstart);
        s->rend -= s->rstart;
        s->rstart = 0;
    }
    uint32_t asked = kStaging - s->rend;
    ssize_t r = read(s->io.fd, s->rbuf + s->rend, asked);
    if (r < 0) {
        if (errno == EINTR) return rd::more;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return rd::wait;
        qox_trace(7, "socket %d: read failed: %s", s->io.fd, qox_strerror(errno));
        sock_fail(s, errno);
        return rd::stop;
    }
    if (r == 0) {
        // Between records the close is orderly; inside a header it is not.
        sock_fail(s, s->rend == 0 ? 0 : ECONNRESET);
        return rd::stop;
    }
    s->rend += static_cast<uint32_t>(r);
    pass->budget -= r;
    if (static_cast<uint32_t>(r) < asked) pass->drained = true;
    return rd::more;
}

// Offer the staged header to the owner. True when a message now receives
// the record.
bool take_header(qox_sock* s) {
    qox_msg* m = s->hdr_fn ? s->hdr_fn(s, s->rbuf + s->rstart) : nullptr;
    if (!m) {
        if (s->failed) return false;
        if (s->throttled) {   // not now: the header waits in staging
            update_events(s);
            return false;
        }
        qox_trace(7, "socket %d: record refused", s->io.fd);
        sock_fail(s, EPROTO);
        return false;
    }
    if (m->done > m->size || m->done > s->hdr_size)
        qox_bug("message %p for a %u-byte header claims %u of %u bytes", (void*)m, s->hdr_size, m->done, m->size);
    qox_list_init(&m->link);
    s->rstart += m->done;
    s->rx = m;   // a socket failed inside the callback completes it with the error
    return !s->failed;
}

void sock_recv(qox_sock* s) {
    rx_pass pass;
    while (!s->failed) {
        if (qox_msg* m = s->rx) {
            fill_from_staging(s, m);
            if (m->done < m->size) {
                if (s->throttled) return;
                rd r = read_body(s, m, &pass);
                if (r != rd::more) return;
                if (m->done < m->size) {
                    if (pass.budget <= 0) break;
                    continue;
                }
            }
            s->rx = nullptr;
            m->status = 0;
            complete_msg(m);
        } else {
            if (s->throttled) return;
            rd r = read_header(s, &pass);
            if (r != rd::more) return;
            if (s->rend - s->rstart < s->hdr_size) continue;
            if (!take_header(s)) return;
        }
        if (pass.budget <= 0) break;
    }
    // Out of budget with work left: let the others run first.
    if (!s->failed) kick(s, false, true);
}

void sock_io(qox_ioconn* c, uint32_t events) {
    qox_sock* s = qox_container_of(c, qox_sock, io);
    if (s->failed) return;
    if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && s->throttled) {
        // Not reading now, so the read cannot report it; the connection is
        // gone either way (a peer's close ends it, as a read would; the
        // bytes it sent before are dropped with the connection).
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
        sock_fail(s, err);
        return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) sock_recv(s);
    if (!s->failed && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (s->want_out || !qox_list_empty(&s->sendq)))
        sock_send(s);
}

void sock_job(qox_job* job) {
    auto* s = static_cast<qox_sock*>(job->data);
    bool send = s->job_send, recv = s->job_recv;
    s->job_send = s->job_recv = false;
    if (recv && !s->failed) sock_recv(s);
    if (send && !s->failed && !s->want_out) sock_send(s);
}

void end_socket(qox_timer* t) {
    auto* s = static_cast<qox_sock*>(t->data);
    if (s->tx_busy) return;   // again when the worker's write is back
    qox_job_cancel(&s->job);
    if (s->io.proc) qox_process_unregister_ioconn(s->io.proc, &s->io);
    uint32_t code = static_cast<uint32_t>(s->err ? s->err : EPIPE);
    uint32_t status = QOX_MSG_STATUS_ENGINE | (code & 0x7fffffffu);
    if (qox_msg* m = s->rx) {
        s->rx = nullptr;
        m->status = status;
        complete_msg(m);
    }
    while (!qox_list_empty(&s->sendq)) {
        qox_msg* m = qox_list_first_entry(&s->sendq, qox_msg, link);
        qox_list_del(&m->link);
        s->queued -= m->size - m->done;
        m->status = status;
        complete_msg(m);
    }
    if (s->eof_fn) s->eof_fn(s, s->err);
    qox_job_cancel(&s->job);
    if (s->reset_on_close) {
        linger lg{1, 0};
        setsockopt(s->io.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(s->io.fd);
    qox_free(s->rbuf);
    qox_free(s);
}

}  // namespace

// ---- descriptor helpers ----------------------------------------------------------------

int qox_fd_set_nonblock_cloexec(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)) return -errno;
    int fdf = fcntl(fd, F_GETFD);
    if (fdf < 0 || (!(fdf & FD_CLOEXEC) && fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) < 0)) return -errno;
    return 0;
}

int qox_fd_set_nodelay(int fd) {
    int proto = 0;
    socklen_t len = sizeof(proto);
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0) return errno == ENOTSOCK ? 0 : -errno;
    if (proto != IPPROTO_TCP) return 0;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return -errno;
    return 0;
}

// ---- public interface -------------------------------------------------------------------

qox_sock* qox_sockio_fdinit(qox_process* p, int fd, uint32_t batch, uint32_t hdr_size) {
    if (!p || fd < 0 || hdr_size < 1 || hdr_size > 64) {
        errno = EINVAL;
        return nullptr;
    }
    int rc = qox_fd_set_nonblock_cloexec(fd);
    if (rc == 0) rc = qox_fd_set_nodelay(fd);
    if (rc) {
        errno = -rc;
        return nullptr;
    }
    auto* s = static_cast<qox_sock*>(qox_zalloc(sizeof(qox_sock)));
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    s->rbuf = static_cast<uint8_t*>(qox_malloc(kStaging));
    if (!s->rbuf) {
        qox_free(s);
        errno = ENOMEM;
        return nullptr;
    }
    s->io.fd = fd;
    s->io.events = EPOLLIN;
    s->io.handler = sock_io;
    s->io.proc = nullptr;
    s->proc = p;
    s->batch = batch ? batch : kDefaultBatch;
    s->hdr_size = hdr_size;
    s->offload_min = g_send_offload.load(std::memory_order_relaxed);
    qox_list_init(&s->sendq);
    qox_job_init(&s->job, p, sock_job, s);
    init_timer(&s->end_timer, p, end_socket, s);
    return s;
}

void qox_sock_set_handlers(qox_sock* s, qox_sock_hdr_fn hdr, qox_sock_eof_fn eof, void* priv) {
    s->hdr_fn = hdr;
    s->eof_fn = eof;
    s->priv = priv;
}

void* qox_sock_priv(const qox_sock* s) { return s->priv; }
void qox_sock_set_priv(qox_sock* s, void* priv) { s->priv = priv; }
qox_ioconn* qox_sock_ioconn(qox_sock* s) { return &s->io; }
int qox_sock_fd(const qox_sock* s) { return s->io.fd; }

int qox_sock_sendmsg(qox_sock* s, qox_msg* m) {
    if (s->failed) return -EPIPE;
    qox_assert(m->size == 0 || m->data || m->get_chunk);
    m->done = 0;
    m->status = 0;
    qox_list_add_tail(&m->link, &s->sendq);
    s->queued += m->size;
    if (!s->want_out) kick(s, true, false);
    return 0;
}

uint64_t qox_sock_queued(const qox_sock* s) { return s->queued; }

void qox_sock_set_send_offload(qox_sock* s, uint32_t min_bytes) { s->offload_min = min_bytes; }

void qox_sock_default_send_offload(uint32_t min_bytes) { g_send_offload.store(min_bytes, std::memory_order_relaxed); }

void qox_sock_throttle(qox_sock* s, int on) {
    bool t = on != 0;
    if (t == s->throttled) return;
    s->throttled = t;
    update_events(s);
    // A waiting header is offered again from the job, never from here.
    if (!t && (s->rx || s->rend > s->rstart)) kick(s, false, true);
}

int qox_sock_throttled(const qox_sock* s) { return s->throttled ? 1 : 0; }

void qox_sock_error(qox_sock* s, int err) { sock_fail(s, err > 0 ? err : ECONNABORTED); }

void qox_sock_abort(qox_sock* s) {
    if (s->failed) return;
    s->reset_on_close = true;
    sock_fail(s, ECONNABORTED);
}

int qox_sock_getpeername(const qox_sock* s, qox_netaddr* out) { return qox_socklisten_getpeername(s->io.fd, out); }

int qox_sock_getsockname(const qox_sock* s, qox_netaddr* out) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(s->io.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -errno;
    return qox_netaddr_from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len, out);
}
