// The gossip engine: every agent keeps one peer record per cluster host, its
// own included, with the owner's latest configuration blob and two counters
// (epoch: the owner's heartbeat; seq: the version of its blob). Every few
// seconds the engine picks a random peer and the two compare what they
// know; whoever is behind gets the newer blobs. The engine knows nothing of
// what a blob means: the agent hands its own in with gossip_update_cfg and
// receives the others' through the configuration-update callback.
//
// Wire format and the authentication handshake that opens every connection:
// gossip_format.h. Everything runs on the agent's loop thread.
//
// Peer states:
//   1 disconnected
//   2 accepting: a record made for an incoming connection that has not
//     sent its first KNOWN_CONFIG; not in the tree
//   3 connecting: an outgoing connect or its handshake is in progress
//   4 established: the peer has a proven connection that carries messages
// A peer has at most one connection: an incoming one that takes a peer over
// ends the peer's own connect or handshake in progress.
//
// Reachability: a host raises its own epoch at each of its ticks and
// nowhere else, so a remote peer is heard from when a descriptor (from any
// agent) shows its epoch above the highest one seen, or when it sends this
// agent a message itself. A peer not heard from for `lost_ms` is lost until
// it is heard from again; the reachability callback is told of each change.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/sock.h"

struct gossip_eng;
struct gossip_peer;
struct gossip_conn;
struct qox_auth_ctx;

enum gossip_state : uint32_t {
    GOSSIP_DISCONNECTED = 1,
    GOSSIP_ACCEPTING = 2,
    GOSSIP_CONNECTING = 3,
    GOSSIP_ESTABLISHED = 4,
};

typedef std::array<uint8_t, 8> gossip_id;   // compared as raw bytes

typedef int (*gossip_update_fn)(gossip_peer* p);

struct gossip_peer {
    uint64_t host_id = 0;
    gossip_id gid{};
    qox_netaddr addr{};
    gossip_eng* eng = nullptr;
    int32_t refs = 0;
    uint32_t state = GOSSIP_DISCONNECTED;
    uint64_t epoch = 0;
    uint64_t seq = 0;
    std::vector<uint8_t> blob;          // the owner's blob as this agent knows it
    uint32_t has_blob = 0;
    gossip_conn* conn = nullptr;        // current connection
    qox_sockconnect* connect = nullptr; // outgoing connect in progress
    qox_timer handshake_timer{};
    qox_timer idle_timer{};
    qox_timer send_timer{};
    std::deque<qox_msg*> outq;          // messages not yet handed to the socket
    uint32_t in_tree = 0;
    void* user = nullptr;               // the agent's host_entry
    uint64_t heard_ms = 0;              // monotonic, when last heard from (remote peers)
    uint64_t heard_epoch = 0;           // the highest epoch of the peer seen
    uint32_t lost = 0;                  // not heard from for lost_ms
};

struct gossip_eng {
    qox_process* proc = nullptr;
    gossip_id local_id{};
    std::map<gossip_id, gossip_peer*> peers;
    uint64_t rnd = 0;
    qox_timer tick_timer{};
    gossip_peer* local = nullptr;
    int32_t count = 0;
    uint64_t handshake_ms = 5000;
    uint64_t idle_ms = 30000;
    uint64_t tick_ms = 3000;
    uint64_t lost_ms = 30000;
    qox_socklisten* listen = nullptr;
    gossip_update_fn update = nullptr;
    gossip_update_fn reach = nullptr;   // a remote peer's lost flag changed
    const char* auth_module = "digest";
};

// Zero the engine for `local_id` (the own host id) on `proc`.
void gossip_eng_init(qox_process* proc, gossip_eng* e, uint64_t local_id);
// Stop the engine: every connection aborted, every peer dropped, the
// listener closed (agent shutdown and tests).
void gossip_eng_fini(gossip_eng* e);
// A new peer for the host `host_id` at `addr`, or null. The local host's
// peer also opens the listening socket on `addr`.
gossip_peer* gossip_add(gossip_eng* e, uint64_t host_id, const qox_netaddr* addr);
void gossip_del(gossip_peer* p);
void gossip_set_address(gossip_peer* p, const qox_netaddr* addr);
// Store a copy of the local blob and raise the local seq. 0, -EMSGSIZE for
// a blob above GOSSIP_MAX_BLOB (nothing changes), or -ENOMEM.
int gossip_update_cfg(gossip_eng* e, uint64_t epoch, const uint8_t* blob, uint32_t len);
gossip_peer* gossip_find_by_id(gossip_eng* e, uint64_t id);
// The listening port of the local peer (tests pick port 0).
uint16_t gossip_listen_port(gossip_eng* e);
