// Stream sockets on the loop: listeners, outgoing connects, and the socket
// object that moves messages (qox/msg.h) over a connected descriptor.
// TCP_NODELAY is set on every TCP socket opened or accepted here.
//
// Sending: qox_sock_sendmsg queues a message; messages go out in order and
// each completes exactly once (status 0, or an error when the connection
// failed first). Every queued message has completed before the eof callback
// runs. Completions never run inside qox_sock_sendmsg; a message without a
// completion callback is freed by the socket when it is done with it.
// `batch` bounds how many bytes of several chunks or messages are gathered
// into one write; a single contiguous chunk is written whole.
//
// Receiving: the socket reads a fixed-size header (hdr_size bytes, given at
// qox_sockio_fdinit) and calls the header callback with it. The callback
// returns the message that receives the record: its `done` says how many
// bytes are already present (normally the header, which the callback copies
// into the message's inline area or data), and the socket fills bytes
// done..size through the chunk callback or the data area, then completes
// the message. A null return with the socket throttled (qox_sock_throttle)
// means "not now": the socket reads nothing more, and when it is
// unthrottled it calls the header callback again, on a later loop turn,
// with the same header. A null return without throttling refuses the
// record: the connection fails with EPROTO. A throttled socket still
// watches for the peer's close: the connection then ends (ECONNRESET) with
// whatever it had not read.
//
// End: when the peer closes, a read or write fails, or the owner calls
// qox_sock_error / qox_sock_abort, the socket completes every queued and
// in-progress message with the error (status bit 31 set), then runs the eof
// callback once with the error (0 for an orderly close by the peer between
// records), closes the descriptor and frees itself after the callback
// returns. None of this runs inside qox_sock_error or qox_sock_abort: it
// happens on a later loop turn.
#pragma once

#include <cstdint>

#include "qox/base.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"

// ---- connected sockets ----------------------------------------------------------

struct qox_sock;
typedef qox_msg* (*qox_sock_hdr_fn)(qox_sock* s, const uint8_t* hdr);
typedef void (*qox_sock_eof_fn)(qox_sock* s, int err);

// Wrap a connected descriptor. `batch` is the most bytes gathered into one
// writev (0: a default); `hdr_size` the fixed header size of received
// records (1..64). Null when no memory. The socket starts working when it
// is registered with qox_process_register_ioconn.
QOX_EXPORT qox_sock* qox_sockio_fdinit(qox_process* p, int fd, uint32_t batch, uint32_t hdr_size);
QOX_EXPORT void qox_sock_set_handlers(qox_sock* s, qox_sock_hdr_fn hdr, qox_sock_eof_fn eof, void* priv);
QOX_EXPORT void* qox_sock_priv(const qox_sock* s);
QOX_EXPORT void qox_sock_set_priv(qox_sock* s, void* priv);
QOX_EXPORT qox_ioconn* qox_sock_ioconn(qox_sock* s);
QOX_EXPORT int qox_sock_fd(const qox_sock* s);

// Queue a message for sending. 0, or -EPIPE when the socket has already
// failed (the message is then not taken and stays the caller's).
QOX_EXPORT int qox_sock_sendmsg(qox_sock* s, qox_msg* m);
// Bytes queued and not yet written.
QOX_EXPORT uint64_t qox_sock_queued(const qox_sock* s);
// While at least `min_bytes` (0: never) are queued, writes are made by
// worker threads, one at a time per socket, so that a loop serving several
// busy connections does not copy all their bytes itself; everything above
// holds unchanged (order, completions on the loop, the end after the last
// write).
QOX_EXPORT void qox_sock_set_send_offload(qox_sock* s, uint32_t min_bytes);
// The same for every socket wrapped from now on in this process.
QOX_EXPORT void qox_sock_default_send_offload(uint32_t min_bytes);
// Stop (on = 1) or resume (0) reading; see the receive model above.
QOX_EXPORT void qox_sock_throttle(qox_sock* s, int on);
QOX_EXPORT int qox_sock_throttled(const qox_sock* s);
// Fail the connection with `err` (a positive code), or abort it (ECONNABORTED).
QOX_EXPORT void qox_sock_error(qox_sock* s, int err);
QOX_EXPORT void qox_sock_abort(qox_sock* s);
// The peer's / our address. 0 or -errno.
QOX_EXPORT int qox_sock_getpeername(const qox_sock* s, qox_netaddr* out);
QOX_EXPORT int qox_sock_getsockname(const qox_sock* s, qox_netaddr* out);

// ---- listeners ----------------------------------------------------------------

struct qox_socklisten;
// A new connection; the callback owns `fd` (already non-blocking, CLOEXEC,
// TCP_NODELAY).
typedef void (*qox_accept_fn)(qox_socklisten* l, int fd);

// Make a listening socket bound to `addr` (SO_REUSEADDR). Null on failure,
// with errno set.
QOX_EXPORT qox_socklisten* qox_socklisten_init(qox_process* p, const qox_netaddr* addr, qox_accept_fn fn,
                                               void* priv);
// Listen and register with the loop. 0 or -errno.
QOX_EXPORT int qox_socklisten_start(qox_socklisten* l);
// Unregister, close and free.
QOX_EXPORT void qox_socklisten_free(qox_socklisten* l);
QOX_EXPORT void* qox_socklisten_priv(const qox_socklisten* l);
QOX_EXPORT qox_ioconn* qox_socklisten_ioconn(qox_socklisten* l);
// The bound address (with the port the system picked). 0 or -errno.
QOX_EXPORT int qox_socklisten_getsockname(const qox_socklisten* l, qox_netaddr* out);
// The peer address of an accepted descriptor. 0 or -errno.
QOX_EXPORT int qox_socklisten_getpeername(int fd, qox_netaddr* out);
// The user owning the peer's socket of accepted TCP descriptor `fd`, when
// that socket is on this host: the peer connected from a loopback address
// or from the connection's own local address, and the host's socket table
// (the kernel's socket diagnostics) holds its connected socket. 0 and
// *uid; -EREMOTE when the peer is not on this host; -ENOENT when it is but
// its socket is no longer connected; another -errno when the user cannot
// be told otherwise. A few system calls, no waiting: once per accepted
// connection, not per message.
QOX_EXPORT int qox_socklisten_peer_uid(int fd, uint32_t* uid);

// ---- outgoing connects ------------------------------------------------------------

struct qox_sockconnect;
// err 0 and a connected descriptor (non-blocking, CLOEXEC, TCP_NODELAY),
// which the callback owns; or a positive errno and fd -1.
typedef void (*qox_connect_fn)(qox_sockconnect* c, int err, int fd);

QOX_EXPORT qox_sockconnect* qox_sockconnect_init(qox_process* p, const qox_netaddr* addr, qox_connect_fn fn,
                                                 void* priv);
// Start the non-blocking connect; the callback runs once, on a later loop
// turn, after success, failure or `timeout_ms` (0: no time limit).
// 0 or -errno (then no callback).
QOX_EXPORT int qox_sockconnect_start(qox_sockconnect* c, uint64_t timeout_ms);
QOX_EXPORT void* qox_sockconnect_priv(const qox_sockconnect* c);
// Release the connect object (cancels a connect in flight: no callback).
QOX_EXPORT void qox_sockconnect_free(qox_sockconnect* c);

// Register a socket or listener with the loop, by the names the rest of the
// system uses.
inline int qox_process_register_ioconn(qox_process* p, qox_sock* s) {
    return qox_process_register_ioconn(p, qox_sock_ioconn(s));
}
inline int qox_process_unregister_ioconn(qox_process* p, qox_sock* s) {
    return qox_process_unregister_ioconn(p, qox_sock_ioconn(s));
}
inline int qox_process_unregister_ioconn(qox_process* p, qox_socklisten* l) {
    return qox_process_unregister_ioconn(p, qox_socklisten_ioconn(l));
}
