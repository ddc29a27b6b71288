// The RPC engine: request/response messaging over TCP between the processes
// of a cluster, on the loop of the process (qox/loop.h), the loop's sockets
// (qox/sock.h) and pooled messages (qox/msg.h). The frame layout is in
// qox/rpc_wire.h.
//
// Objects
// -------
// - qox_rpc_engine: one per process (embedded by its owner). It carries the
//   host information, the node id, the cluster id every connection is tagged
//   with, the authentication module it demands, the transaction-id counter,
//   the idle-connection collector and the two counters.
// - qox_rpc: made by qox_rpc_create; it becomes a server endpoint when it
//   listens (qox_rpc_listen_ext), otherwise it is a client with one
//   connection at a time to the address set on it.
// - qox_rpc_conn: one TCP connection. Received requests point at the one
//   they came on (m->conn) and hold a reference to it, so a reply can always
//   be handed to qox_rpc_send, even after the peer went away.
//
// Connection set-up
// -----------------
// Both sides send a hello with the cluster id and node id; a peer of another
// cluster (or another wire version) is refused on both sides. A connector
// whose engine has no cluster id (all zero) takes the acceptor's (the peer_id
// operation sees it), and an acceptor that demands a module takes such a
// connector: the module proves it belongs to the cluster. Then the
// authentication module runs (role 1 on the side that connected, 0 on the
// side that accepted). Each side demands a module: its endpoint's or
// client's own (qox_rpc_set_auth), else its engine's
// (qox_rpc_set_auth_module; "digest" unless set). The acceptor names its
// module in its hello; the connector refuses any module other than its own
// (code 3), so a peer posing as the acceptor can never pick a weaker one
// or none. A program that wants "simple" (or "") sets it on both sides.
// The acceptor learns the outcome through its endpoint's authenticate
// operation and accepts the peer with qox_rpc_alloc_auth_response +
// qox_rpc_complete_auth; nothing else can accept it, and a peer that its
// module refused cannot be accepted. A refused peer gets code 3 and is
// disconnected. No application message is sent or delivered on a connection
// before both sides have completed the handshake. The empty module name ""
// runs no module (programs and tests without the authentication library);
// the cluster id check still holds.
//
// Calls
// -----
// qox_rpc_call hands a request to a client. Its completion (m->complete)
// runs exactly once, on the loop, never inside qox_rpc_call: with the reply
// attached as m->response and status 0; with an error reply attached and its
// code in the status word (bit 31 clear: the peer's code); or with a code the
// engine raised (bit 31 set):
//   2  the message itself is unusable: shorter than its 24-byte head, its
//      length field differs from its size, or it is longer than the client's
//      largest message or than the peer takes (its hello says) (never sent;
//      not 14, since sending it again would fail the same way forever); an
//      error reply with code 0
//   3  authentication refused (by either side's module or the acceptor)
//   4  a transient local shortage: descriptors, ports, buffers or memory for
//      the connection; try again after a pause
//   10 the connection was closed: the peer closed it in order, or the owner
//      reset, closed or destroyed the client, while the call was waiting
//   11 no connection could be made: no address, refused, unreachable, a peer
//      of another cluster or another wire version
//   12 the connection failed: reset by the peer, a read or write error, a
//      malformed frame from the peer (which drops the connection)
//   13 time-out: the connection and its handshake did not complete within
//      the connect time, or no reply came within the reply time-out
//   14 any other engine failure: a call on an endpoint, a second call with
//      the transaction id of one still waiting, an engine frame the peer
//      refused with an unexpected code
// The client's connection-aborted operation runs with the same code when its
// connection fails; it does not run when the owner resets or closes the
// client, nor when an idle connection with nothing waiting is closed in
// order by either side (the next call connects again).
//
// Threads: everything runs on the engine's loop thread, except
// qox_rpc_get_new_xid, the message allocators and qox_free_msg (which drops
// the message's connection reference from any thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/base.h"
#include "qox/hostinfo.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"

enum : uint32_t {
    QOX_RPC_HDR_SIZE = 24,           // the engine's head of every message
    QOX_RPC_MAX_MSG = 0x21000,       // largest message, head included
    QOX_RPC_ERR_SIZE = 48,           // an error response without data
    QOX_RPC_ERR_ENGINE_PART = 36,    // bytes of an error response the engine fills
    QOX_RPC_AUTH_NAME_MAX = 31,      // characters of a module name

    // Engine types given to qox_rpc_engine_init.
    QOX_RPC_ENGINE_CLIENT = 4,       // programs without endpoints
    QOX_RPC_ENGINE_SERVER = 5,       // daemons

    // Counter ids appended by perfcnt_collect_rpc.
    QOX_RPC_PERF_MESSAGES = 65537,
    QOX_RPC_PERF_CONNECTIONS = 65538,
};

// Codes the engine raises (see above); the same numbers as the system's
// error table.
enum : uint32_t {
    QOX_RPC_E_MSG = 2,
    QOX_RPC_E_AUTH = 3,
    QOX_RPC_E_RETRY = 4,
    QOX_RPC_E_CLOSED = 10,
    QOX_RPC_E_CONNECT = 11,
    QOX_RPC_E_RESET = 12,
    QOX_RPC_E_TIMEOUT = 13,
    QOX_RPC_E_ENGINE = 14,
};

struct qox_rpc_engine_impl;

struct qox_rpc_engine {
    // First, so that an owner that embeds the engine at its own head can
    // hand itself to qox_load_host_info.
    qox_host_info host;
    uint64_t node_id;               // sent in every hello (daemons: the service id)
    void* priv;                     // the owner's
    int type;                       // QOX_RPC_ENGINE_*
    uint8_t cluster_id[16];         // tags every connection (qox_rpc_set_cluster_id)
    char auth_module[QOX_RPC_AUTH_NAME_MAX + 1];   // "digest" unless set
    int auth_explicit;              // set by qox_rpc_set_auth_module (informative)
    qox_rpc_engine_impl* impl;
};

// The six parameters of an endpoint or client, in this order.
//   hdr_size     24: the engine's head (anything else is refused)
//   max_msg      largest message either way, head included (at most 0x21000);
//                a longer frame from the peer drops the connection
//   connect_ms   the connect, the hellos and the authentication together must
//                finish within this (0: no limit); else 13 (a client's calls)
//                or the connection is dropped (an endpoint's peer)
//   window       endpoint: requests one connection may have delivered and
//                not yet freed before the engine stops reading from it;
//                client: calls sent and not answered; later ones wait, in order
//   timeout_ms   client: a call without reply completes with 13 after this
//                (0: never); also the unit of idle_periods
//   idle_periods a connection with nothing outstanding and no traffic for
//                idle_periods x timeout_ms is closed in order (0: never by
//                time). Endpoints use a larger value than clients (3 and 1),
//                so that clients close idle connections before servers do.
// The system's endpoints pass {24, 0x21000, 5000, 1000, 30000, 3}, its
// clients {24, 0x21000, 5000, 50, 30000, 1}.
struct qox_rpc_params {
    uint32_t hdr_size;
    uint32_t max_msg;
    uint32_t connect_ms;
    uint32_t window;
    uint32_t timeout_ms;
    uint32_t idle_periods;
};

struct qox_rpc_conn;

// Operations of an endpoint or client; null slots are not called.
struct qox_rpc_ops {
    // 0 (endpoints) A request arrived on `c`. 0: the operation took the
    // message (it replies with qox_rpc_send and frees it); non-zero: the
    // engine answers with an error response of that code and frees it.
    int (*msg_input)(qox_rpc_conn* c, qox_msg* m);
    // 1 (endpoints) The peer's module finished: `authenticated` 1 when it
    // proved itself, 0 when the module refused it. m->conn is the connection.
    // Accept with qox_rpc_alloc_auth_response + qox_rpc_complete_auth (now
    // or later) and free the message: 0. Non-zero (1 no memory, 3 refused):
    // the engine frees the message and refuses the peer with that code.
    // Without this operation a proven peer is accepted.
    int (*authenticate)(qox_msg* m, void* reserved, int authenticated);
    // 2 (clients) The connection completed its handshake. A client with
    // this operation holds its calls until qox_rpc_enable; one without it
    // sends them at once.
    void (*connected)(qox_rpc_conn* c);
    // 3 The connection ended: clients when it failed (the code its calls got),
    // endpoints whenever an accepted connection that had completed its
    // handshake ends (10 for an orderly close).
    void (*conn_aborted)(qox_rpc_conn* c, int err);
    // 4 (clients) The acceptor's hello (96 bytes, qox/rpc_wire.h; the
    // cluster id follows the 24-byte head). Non-zero refuses the peer (11).
    int (*peer_id)(qox_rpc_conn* c, const uint8_t* hello, uint32_t len);
};

// The owner's part of an endpoint or client.
struct qox_rpc {
    void* priv;         // the owner's
    uint8_t cls;        // the owner's label, printed in the engine's traces
    uint32_t flags;     // QOX_RPC_F_*
};

enum : uint32_t {
    // A call on a client without a connection connects. Without this flag
    // the owner connects with qox_rpc_connect and calls wait until then.
    QOX_RPC_F_AUTOCONNECT = 8,
};

// ---- engine ------------------------------------------------------------------------

// Prepare the engine on the loop of `p`. `type`: QOX_RPC_ENGINE_*. The
// module demanded by default is "digest"; the cluster id starts all zero;
// host, node_id and priv are left as the owner set them. 0 or -errno.
QOX_EXPORT int qox_rpc_engine_init(qox_process* p, qox_rpc_engine* e, int type);
// Release the engine (loop thread) after every endpoint and client was
// destroyed; its memory goes once the last connection is gone.
QOX_EXPORT void qox_rpc_engine_fini(qox_rpc_engine* e);
QOX_EXPORT void qox_rpc_set_cluster_id(qox_rpc_engine* e, const uint8_t id[16]);
// The most connections the engine keeps: beyond it the longest-idle ones are
// closed (0: no limit).
QOX_EXPORT void qox_rpc_init_gc(qox_rpc_engine* e, uint32_t max_conns);
// The module the engine's endpoints demand and its clients insist on
// ("digest" unless set): "" for none, else [a-z0-9_]{1,31}. 0 or -EINVAL.
QOX_EXPORT int qox_rpc_set_auth_module(qox_rpc_engine* e, const char* name);
// A new transaction id (16 bytes, as bytes 8..23 of a head); any thread.
QOX_EXPORT void qox_rpc_get_new_xid(qox_rpc_engine* e, void* xid);
// Append the two counters (65537 application messages sent and received,
// 65538 connections open now) as u64 records. 0, or -1 when `*room` cannot
// hold both (nothing written).
QOX_EXPORT int perfcnt_collect_rpc(uint8_t** pos, size_t* room, qox_rpc_engine* e);
// Connections open now (tests and counters).
QOX_EXPORT uint32_t qox_rpc_engine_conns(const qox_rpc_engine* e);
// Endpoints, clients and connection objects still alive (tests: an owner
// waits for 0 before qox_rpc_engine_fini to leave nothing behind).
QOX_EXPORT uint32_t qox_rpc_engine_objects(const qox_rpc_engine* e);

// ---- endpoints and clients -------------------------------------------------------------

// A new endpoint or client (the operations are copied; null: none). Null
// for unusable parameters or no memory.
QOX_EXPORT qox_rpc* qox_rpc_create(qox_rpc_engine* e, const qox_rpc_params* params, const qox_rpc_ops* ops);
// This endpoint's (or client's) own module, over the engine's. 0 or -EINVAL.
QOX_EXPORT int qox_rpc_set_auth(qox_rpc* r, const char* name);
// Listen on `addr` (port 0: the system picks); `flags` reserved (0).
// 0 or -errno.
QOX_EXPORT int qox_rpc_listen_ext(qox_rpc* r, const qox_netaddr* addr, unsigned flags);
// The endpoint's bound address. 0 or -errno.
QOX_EXPORT int qox_rpc_get_local_addr(qox_rpc* r, qox_netaddr* out);
// The client's peer address; takes effect at the next connection. 0 or -EINVAL.
QOX_EXPORT int qox_rpc_set_address(qox_rpc* r, const qox_netaddr* addr);
// Start a connection when the client has none. 0, or -EDESTADDRREQ (no
// address), -EINVAL (an endpoint or a closed client), -errno.
QOX_EXPORT int qox_rpc_connect(qox_rpc* r);
// Drop the client's connection: its waiting calls complete with 10; the
// next call (or qox_rpc_connect) connects again.
QOX_EXPORT void qox_rpc_reset(qox_rpc* r);
// Fail the client's connection with `err` as if the transport had: its
// calls complete with `err`; `notify` 1 runs the connection-aborted operation.
QOX_EXPORT void qox_rpc_abort(qox_rpc* r, int notify, int err);
// Stop: a client drops its connection and completes every call with 10
// (also later ones); an endpoint stops listening and closes its
// connections. No operation runs afterwards.
QOX_EXPORT void qox_rpc_close(qox_rpc* r);
// Close and release (the memory goes with its last connection).
QOX_EXPORT void qox_rpc_destroy(qox_rpc* r);
// Let calls flow on a client connection that completed its handshake
// (`hold` 0), or hold them again (1). 0 or -EINVAL.
QOX_EXPORT int qox_rpc_enable(qox_rpc_conn* c, int hold);
// Send a request (see Calls above). The engine owns the message until its
// completion; a response from an earlier call is freed first, and a
// connection reference from an earlier call is dropped.
QOX_EXPORT void qox_rpc_call(qox_rpc* r, qox_msg* m);
// Send a reply or error reply on an accepted connection. The engine owns
// the message: it completes once (m->complete, or it is freed when that is
// null), sent or with an error in its status word, never inside this call.
// 0, or -EPIPE (the connection is gone), -EINVAL (a malformed message),
// -EMSGSIZE (longer than the peer takes, its hello says: completes with 2;
// the peer's call gets an error reply 2 instead and the connection stays).
QOX_EXPORT int qox_rpc_send(qox_rpc_conn* c, qox_msg* m);

// ---- connections -----------------------------------------------------------------------

QOX_EXPORT qox_rpc* qox_rpc_conn_rpc(const qox_rpc_conn* c);
// The endpoint's or client's private pointer.
QOX_EXPORT void* qox_rpc_conn_priv(const qox_rpc_conn* c);
QOX_EXPORT int qox_rpc_conn_peer(const qox_rpc_conn* c, qox_netaddr* out);
QOX_EXPORT uint64_t qox_rpc_conn_peer_node(const qox_rpc_conn* c);
// Extra references (loop thread); the last one frees the connection object.
QOX_EXPORT void qox_rpc_conn_get(qox_rpc_conn* c);
QOX_EXPORT void qox_rpc_conn_put(qox_rpc_conn* c);
// Drop the reference `m` holds on the connection it came or was sent on,
// and clear m->conn (nothing when it holds none).
QOX_EXPORT void qox_rpc_put(qox_msg* m);

// ---- messages --------------------------------------------------------------------------
// The allocators zero the data, so no bytes of an earlier message in the
// pools can reach a peer.

// A message with one contiguous, zeroed data area of `size` bytes; null
// when no memory.
QOX_EXPORT qox_msg* qox_rpc_alloc_output_msg(uint32_t size);
// A response of `size` bytes (at least 24) to the request whose head is
// `req_hdr`: length, the request's type with bit 0 set and its xid; the rest
// zero. Null for a size below 24 or no memory.
QOX_EXPORT qox_msg* qox_alloc_response(const void* req_hdr, uint32_t size);
// The one exception to zeroing, for a large reply built in place (a
// listing page): a response as above whose bytes after the 24-byte head are
// left as the pool had them. The caller writes every byte up to the size it
// sends and cuts the size to that, so nothing of an earlier message leaves.
QOX_EXPORT qox_msg* qox_alloc_response_unzeroed(const void* req_hdr, uint32_t size);
// An error response of `size` bytes (48, or 48 + n with data) on `c` to the
// request whose head is `req_hdr`: the engine fills bytes 0..35 (head and
// code) and zeroes the rest. Null for a size below 48 or above the
// connection's largest message, or no memory.
QOX_EXPORT qox_msg* qox_rpc_alloc_error_response(qox_rpc_conn* c, const void* req_hdr, uint32_t code,
                                                  uint32_t size);
// A message sharing `m`'s data (and size); null when no memory.
QOX_EXPORT qox_msg* qox_rpc_clone_msg(qox_msg* m);

// I/O holds on a message (loop thread). qox_msg_io_sched takes a hold,
// qox_msg_io_end drops one. qox_msg_io_start hands the message to I/O with
// `fn` as the completion that runs when no hold is left (at once when none
// is held); a message is handed to I/O once. When the last hold of a message
// that was never handed to I/O drops, the message is freed.
QOX_EXPORT void qox_msg_io_start(qox_msg* m, qox_msg_complete_fn fn);
QOX_EXPORT void qox_msg_io_sched(qox_msg* m);
QOX_EXPORT void qox_msg_io_end(qox_msg* m);

// ---- authentication --------------------------------------------------------------------

// The accept frame for the connection of the authentication message `m`
// (given to the authenticate operation): it carries the module's last
// payload. `flags` reserved (0). Null when no memory, or when the
// connection's module has not proven the peer.
QOX_EXPORT qox_msg* qox_rpc_alloc_auth_response(qox_msg* m, unsigned flags);
// Accept the peer: send the accept frame; application messages flow from
// now on. 0; -EINVAL when `resp` is not this connection's accept frame or the
// module has not proven the peer (the frame is freed either way); -EPIPE when
// the connection is gone.
QOX_EXPORT int qox_rpc_complete_auth(qox_rpc_conn* c, qox_msg* resp);
