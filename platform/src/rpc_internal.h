// Inside the RPC engine: the engine, endpoint/client and connection objects
// shared by the rpc_*.cc files (not exported).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "qox/log.h"
#include "qox/rpc.h"
#include "qox/rpc_wire.h"
#include "qox/sock.h"
#include "qox_auth.h"

struct rpc_obj;
struct qox_rpc_engine_impl;
struct rpc_guard;
struct rpc_peer;

// Connection states, in order.
enum conn_state : int {
    CS_CONNECTING,   // connector: TCP connect in flight
    CS_HELLO,        // hello sent, waiting for the peer's
    CS_AUTH,         // module steps
    CS_AUTH_APP,     // acceptor: module done, waiting for the endpoint to accept
    CS_OPEN,         // application messages flow
    CS_CLOSING,      // a refuse frame is going out, then the socket closes
    CS_ENDED,        // failed or closed; the object lives while referenced
};

// Message states of a call (low bits of m->rpc_state) and flags.
enum : uint32_t {
    MS_NONE = 0,
    MS_QUEUED = 1,      // on its client's wait queue
    MS_SENDING = 2,     // the socket holds it; also in the in-flight tree
    MS_AWAIT = 3,       // sent, waiting for its reply
    MS_DONEQ = 4,       // on the engine's completion queue
    MS_STATE = 7,
    MS_REPLIED = 0x10,  // reply attached while it was still being sent
    MS_FINAL = 0x20,    // final status (rpc_final) decided while it was still being sent
    MS_REQUEST = 0x100, // a delivered request, counted in its connection's outstanding
    MS_CONNREF = 0x200, // m->conn is the engine's reference (other owners may use m->conn for
                        // themselves when they never hand the message to the engine)
    MS_KEEP = MS_REQUEST | MS_CONNREF,   // kept across state changes
};

// Set the call state, keeping the reference flags.
inline void rpc_set_state(qox_msg* m, uint32_t st) { m->rpc_state = (m->rpc_state & MS_KEEP) | st; }
// Make `m` hold a reference to `c`.
void rpc_msg_hold_conn(qox_msg* m, qox_rpc_conn* c);

struct qox_rpc_conn {
    rpc_obj* rpc;                   // holds a reference to it
    qox_rpc_engine_impl* eng;
    uint64_t id;                    // for traces
    int refs;                       // loop thread only (see attn below)
    int role;                       // QOX_AUTH_ROLE_CLIENT (connected) or _SERVER (accepted)
    conn_state state;
    bool ended;
    bool counted;                   // in the engine's count of open connections
    bool established;               // reached CS_OPEN once
    uint32_t code;                  // the code it ended with
    qox_list link;                  // engine's list of connections with a socket or connect

    qox_sock* sock;
    qox_sockconnect* connecting;
    qox_timer hs_timer;             // connect + handshake deadline
    uint64_t last_active_ms;        // last frame sent or received whole
    bool rx_busy;                   // a frame is being received
    uint64_t rx_started_ms;         // since when
    qox_netaddr peer;
    uint64_t peer_node;
    uint32_t peer_max;              // the largest frame the peer takes (its hello)

    // Handshake.
    char module[QOX_RPC_AUTH_NAME_MAX + 1];
    qox_auth_ctx* auth;
    uint32_t auth_steps;
    bool module_done;               // this side's module reported done
    bool in_auth;                   // inside do_request
    bool step_busy;                 // a step was handed to the module and has not completed
    qox_auth_req* auth_req;         // completed inside do_request, handled after it returns
    uint8_t* final_reply;           // acceptor: the module's last payload, for the accept frame
    uint32_t final_len;

    // Connector: calls in flight (sent, or being sent), by xid and in order.
    rb_root inflight;
    qox_list inflight_list;
    uint32_t n_inflight;
    bool enabled;

    // Acceptor: requests delivered and not yet freed (messages are freed on
    // any thread).
    std::atomic<uint32_t> outstanding;
    bool window_throttled;

    // Acceptor in its handshake: the guard's accounting (rpc_guard.cc).
    rpc_peer* guard_peer;           // its peer's record while in the handshake
    qox_list guard_peer_link;       // its peer's list
    qox_timer turn_timer;           // a delayed handshake's turn
    bool turn_armed;
    bool guard_counted;             // its failure was counted
    bool guard_claimed;             // its hello claimed guard_node
    uint64_t guard_node;            // the node id its hello claimed

    // References dropped off the loop thread, handed to the loop.
    std::atomic<uint32_t> deferred_puts;
    std::atomic<bool> attn;
    qox_list attn_link;
};

struct rpc_obj : qox_rpc {
    qox_rpc_engine_impl* eng;
    qox_list link;                  // engine's list
    int refs;                       // the owner's (until destroy) and one per connection object
    qox_rpc_params params;
    qox_rpc_ops ops;
    bool endpoint;
    bool closed;
    bool destroyed;
    char auth[QOX_RPC_AUTH_NAME_MAX + 1];
    bool auth_set;

    // Endpoint.
    qox_socklisten* listener;

    // Client.
    qox_netaddr addr;
    bool has_addr;
    qox_rpc_conn* cur;              // current connection (holds a reference)
    qox_list waitq;                 // calls not yet sent, in order
    qox_timer call_timer;           // earliest reply deadline
};

// The engine's functions that the authentication library exports; found in
// the process at run time, since that library links this one.
struct rpc_auth_api {
    qox_auth_ctx* (*alloc_ctx_by_name)(const char* name, int role);
    void (*free_ctx)(qox_auth_ctx* ctx);
    qox_auth_req* (*alloc_req)(uint64_t owner, const void* payload, int len);
    void (*free_req)(qox_auth_req* req);
};

struct qox_rpc_engine_impl {
    qox_rpc_engine* pub;
    qox_process* proc;
    std::atomic<uint64_t> seq;
    uint64_t stamp;
    uint32_t gc_max;
    qox_list rpcs;
    qox_list conns;
    uint32_t n_conns;               // open sockets and connects in flight
    std::atomic<uint64_t> n_msgs;   // application messages sent and received
    uint64_t next_conn_id;
    int live;                       // endpoints/clients and connection objects alive
    bool fini;

    rpc_guard* guard;               // endpoints' bounds on handshakes (rpc_guard.cc)

    qox_list doneq;                 // messages whose completion runs on the next turn
    qox_job done_job;
    qox_timer gc_timer;

    std::mutex attn_lock;
    qox_list attn;
    qox_job attn_job;
};

// ---- rpc_engine.cc ----
const rpc_auth_api* rpc_auth(void);
uint64_t rpc_now_ms(void);
// Complete `m` with `status` on a later turn of the loop (its owner's
// completion, or free when none).
void rpc_complete_later(qox_rpc_engine_impl* e, qox_msg* m, uint32_t status);
void rpc_engine_release(qox_rpc_engine_impl* e);
void rpc_new_xid(qox_rpc_engine_impl* e, uint32_t kind, uint8_t* xid16);

// ---- rpc_conn.cc ----
qox_rpc_conn* rpc_conn_new(rpc_obj* r, int role);
void rpc_conn_ref(qox_rpc_conn* c);
void rpc_conn_unref(qox_rpc_conn* c);
// Attach a connected descriptor; the hello goes out. 0 or -errno (fd closed).
int rpc_conn_attach(qox_rpc_conn* c, int fd);
// End the connection with `code` (an engine code); `sock_err` the errno its
// socket fails with; `notify` runs the connection-aborted operation.
void rpc_conn_fail(qox_rpc_conn* c, uint32_t code, int sock_err, bool notify);
// Refuse the peer: a refuse frame with `wire_code` goes out, then the socket
// closes once it is written; this side ends with `code`.
void rpc_conn_refuse(qox_rpc_conn* c, uint32_t code, uint32_t wire_code);
// Close in order because it is idle or its owner asked (no operation runs
// for a client).
void rpc_conn_close(qox_rpc_conn* c, uint32_t code);
bool rpc_conn_idle(const qox_rpc_conn* c);
void rpc_conn_send_frame(qox_rpc_conn* c, qox_msg* m);
// Map a socket or connect errno to an engine code.
uint32_t rpc_code_of_errno(int err, bool connecting);
void rpc_conn_hs_start(qox_rpc_conn* c);
// An acceptor whose handshake waited for its turn (rpc_guard_hello): the
// turn came; its module starts and its socket is read again.
void rpc_conn_hello_turn(qox_rpc_conn* c);
void rpc_conn_attention(qox_rpc_conn* c);
// The connect or socket is gone: off the engine's list, its reference dropped.
void rpc_conn_transport_end(qox_rpc_conn* c);

// ---- rpc_client.cc ----
void rpc_client_pump(rpc_obj* r);
// A reply or error reply arrived on connector `c`.
void rpc_client_reply(qox_rpc_conn* c, qox_msg* rsp);
// Connection `c` of client r ended with `code`: its calls complete.
void rpc_client_conn_ended(qox_rpc_conn* c, uint32_t code);
void rpc_client_conn_open(qox_rpc_conn* c);
// The owner is done with the client: complete its queue with `code`.
void rpc_client_fail_queue(rpc_obj* r, uint32_t code);

// ---- rpc_server.cc ----
// A request arrived on acceptor `c`.
void rpc_server_request(qox_rpc_conn* c, qox_msg* m);
void rpc_server_ask_authenticate(qox_rpc_conn* c, int authenticated);

// ---- rpc_guard.cc ----
// At most `max_peers` peers are kept apart (more share one record).
rpc_guard* rpc_guard_new(size_t max_peers = 4096);
void rpc_guard_free(rpc_guard* g);
// Who the peer of accepted connection `fd` from `addr` is: its key in the
// guard's table, how log lines name it, and whether it is a local user.
struct rpc_peer_id {
    std::string key;
    std::string text;
    std::string user;
    bool local = false;
};
rpc_peer_id rpc_guard_identify(int fd, const qox_netaddr* addr);
// The record of peer `id`, made when it is new (in the place of an older
// idle one when the table is full, or the shared record).
rpc_peer* rpc_guard_peer(rpc_guard* g, const rpc_peer_id& id, uint64_t now);
// Peers in the table (not counting the shared record); whether it holds `key`.
size_t rpc_guard_peers(const rpc_guard* g);
bool rpc_guard_knows(const rpc_guard* g, const std::string& key);
// `p` was accepted claiming `node_id`.
void rpc_guard_proven(rpc_peer* p, uint64_t node_id, uint64_t now);
// A handshake of `p` (claiming *node_id when given) failed with `code`.
void rpc_guard_refused(rpc_guard* g, rpc_peer* p, uint32_t code, const uint64_t* node_id, uint64_t now);
// Log lines due and records no longer needed.
void rpc_guard_sweep(rpc_guard* g, uint64_t now);
bool rpc_guard_admit(qox_rpc_engine_impl* e, int fd, const qox_netaddr* addr, rpc_peer** out);
// The accepted connection `c` (with its socket) enters its handshake.
void rpc_guard_enter(qox_rpc_conn* c, rpc_peer* p);
// Acceptor `c`'s hello claimed `node_id`: false when the connection was
// ended (its turn too far off); else its handshake goes on at once, or,
// with c->turn_armed, at its turn through rpc_conn_hello_turn.
bool rpc_guard_hello(qox_rpc_conn* c, uint64_t node_id);
// `c` left its handshake (accepted or ended); nothing when it was not in one.
void rpc_guard_leave(qox_rpc_conn* c);
// The handshake of acceptor `c` failed with `code` (counted once).
void rpc_guard_failed(qox_rpc_conn* c, uint32_t code);
// Log lines due and records no longer needed (from the collector's tick).
void rpc_guard_tick(qox_rpc_engine_impl* e);

// ---- rpc_msg.cc ----
// The head of a message (through its chunks when it has no data area).
// False when the message has fewer than 24 bytes.
bool rpc_msg_head(qox_msg* m, uint8_t head[24]);
bool rpc_msg_put_head(qox_msg* m, const uint8_t head[24]);

void rpc_obj_ref(rpc_obj* r);
void rpc_obj_unref(rpc_obj* r);
