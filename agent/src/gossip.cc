// The gossip engine (gossip.h) and its TCP protocol (gossip_format.h).
//
// Connections. A gossip_conn wraps one socket. It holds a reference on the
// peer record it serves (a temporary record in state 2 for an accepted
// connection until its first KNOWN_CONFIG names a known peer) and is freed
// when its socket has ended and no handshake step is in flight. The socket's
// end handler acts on the peer only while the peer's current connection is
// this one.
//
// Every connection first runs the digest module's handshake, driven as the
// RPC engine drives it: the connector is the client and starts with an
// empty step, each payload a side produces travels in an AUTH frame, each
// one received feeds that side's next step, a refusal ends the connection.
// A step may complete later on the loop (the module refreshes its key in a
// file job), so a step holds a reference on its connection. Until this
// side's handshake is over a connection takes nothing but AUTH frames of at
// most a few KiB; a handshake that is not over within the handshake time
// ends the connection.
#include "gossip.h"

#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>

#include "gossip_format.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/util.h"
#include "qox_auth.h"

// Spreads each host's configuration blob among the agents by comparing versions over TCP. On a
// tick the engine raises the local epoch, marks silent peers as lost and contacts one random peer
// with the descriptors it knows; the receiver pushes what the sender lacks and asks for what is
// newer. In a descriptor seq versions the blob, while epoch serves as a heartbeat that also
// travels through third parties. Outgoing messages wait in the peer's queue until its send timer
// hands them to the socket, up to a backlog limit. References on peers and connections keep both
// alive across callbacks that may abort or replace them.
struct gossip_conn {
    gossip_eng* eng = nullptr;
    qox_sock* sock = nullptr;          // null once the socket has ended
    gossip_peer* peer = nullptr;       // holds a reference
    qox_auth_ctx* auth = nullptr;
    int role = QOX_AUTH_ROLE_SERVER;
    bool authed = false;               // this side's handshake is over
    // The connection is being ended, but its socket lives on until eof_cb runs. No message is sent
    // or handled from here on.
    bool aborted = false;
    // A step has been given to the module and its result is not handled yet; another AUTH frame
    // arriving meanwhile counts as out of order.
    bool step_busy = false;
    // True while do_request is on the stack, which lets step_done tell an immediate completion
    // from a later one.
    bool in_auth = false;
    qox_auth_req* step_req = nullptr;  // a step that completed inside do_request
    uint32_t steps = 0;
    int32_t refs = 0;                  // the socket, a step in flight, messages being sent
};

namespace {

constexpr uint32_t kMaxAuthSteps = 16;

// Ids are kept as little-endian bytes whatever the machine, so host 0x0102 becomes 02 01 followed
// by six zero bytes. id_num is the inverse.
gossip_id make_id(uint64_t host) {
    gossip_id id;
    qox_put_le64(id.data(), host);
    return id;
}

uint64_t id_num(const gossip_id& id) { return qox_get_le64(id.data()); }

uint64_t next_random(gossip_eng* e) {
    // splitmix64 over the engine's own state
    uint64_t z = (e->rnd += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::string peer_name(const gossip_peer* p) {
    char a[96] = "";
    if (qox_format_netaddr(&p->addr, a, sizeof a, 1) < 0) a[0] = '\0';
    char b[128];
    snprintf(b, sizeof b, "%llx:%s", static_cast<unsigned long long>(id_num(p->gid)), a);
    return b;
}

std::string addr_text(const gossip_peer* p) {
    char a[96] = "";
    if (qox_format_netaddr(&p->addr, a, sizeof a, 1) < 0) a[0] = '\0';
    return a;
}

// Lines about a peer that has not proven the key are traces: a stranger
// could otherwise fill the log.
int conn_level(const gossip_conn* c, int level) { return c && !c->authed ? 7 : level; }

void peer_get(gossip_peer* p) { p->refs++; }

// Queued messages hold no connection reference yet, as send_timer_cb takes it when handing them
// over, so freeing them is enough.
void drop_queue(gossip_peer* p) {
    for (qox_msg* m : p->outq) qox_free_msg(m);
    p->outq.clear();
}

void peer_put(gossip_peer* p) {
    qox_assert(p->refs > 0);
    if (--p->refs) return;
    del_timer_sync(&p->handshake_timer);
    del_timer_sync(&p->idle_timer);
    del_timer_sync(&p->send_timer);
    drop_queue(p);
    if (p->connect) qox_sockconnect_free(p->connect);
    p->connect = nullptr;
    // Only a record still in the tree may be erased. gossip_del and gossip_eng_fini have cleared
    // in_tree by now, and a temporary record was never entered under its gid.
    if (p->in_tree) {
        p->eng->peers.erase(p->gid);
        p->eng->count--;
    }
    delete p;
}

void conn_put(gossip_conn* c) {
    qox_assert(c->refs > 0);
    if (--c->refs) return;
    if (c->auth) qox_free_auth_ctx(c->auth);
    delete c;
}

// May be called with null and repeatedly. It neither frees the connection nor clears p->conn; that
// is left to eof_cb when the socket ends. The queue and send timer belong to the peer, so they are
// touched only if this is still its current connection.
void abort_conn(gossip_conn* c) {
    if (!c || c->aborted || !c->sock) return;
    gossip_peer* p = c->peer;
    qox_log(conn_level(c, 8), "aborting connection for %p, state=%d", static_cast<void*>(p), p ? static_cast<int>(p->state) : 0);
    c->aborted = true;
    if (p && p->conn == c) {
        drop_queue(p);
        del_timer_sync(&p->send_timer);
    }
    qox_sock_abort(c->sock);
}

// ---- sending ----

void sent_done(qox_msg* m) {
    auto* c = static_cast<gossip_conn*>(m->priv[0]);
    uint32_t err = qox_msg_err(m->status);
    if (err)
        qox_log(conn_level(c, 8), "msg %p (type=%d) failed, err=%d", static_cast<void*>(m),
                static_cast<int>(qox_get_le32(m->data + GOSSIP_OFF_TYPE)), static_cast<int>(err));
    gossip_peer* p = c->peer;
    // Sending resumes once the socket's backlog is below the limit. A connection that was aborted
    // or replaced must not restart the queue, which by then serves its successor.
    if (p && p->conn == c && c->sock && !c->aborted && qox_sock_queued(c->sock) < GOSSIP_SOCK_BACKLOG &&
        !p->outq.empty())
        mod_timer(&p->send_timer, 0);
    qox_free_msg(m);
    conn_put(c);
}

void send_timer_cb(qox_timer* t) {
    auto* p = static_cast<gossip_peer*>(t->data);
    gossip_conn* c = p->conn;
    if (!c || !c->sock || c->aborted) {
        drop_queue(p);
        return;
    }
    // Whatever exceeds the backlog stays queued; sent_done arms the timer again when a message has
    // left.
    while (!p->outq.empty() && qox_sock_queued(c->sock) < GOSSIP_SOCK_BACKLOG) {
        qox_msg* m = p->outq.front();
        p->outq.pop_front();
        m->complete = sent_done;
        m->priv[0] = c;
        // Each message in flight keeps the connection alive for sent_done, which reads it and
        // gives the reference back.
        c->refs++;
        if (qox_sock_sendmsg(c->sock, m) != 0) {
            // The reference is returned by hand here, so sent_done must not run for this message
            // as well.
            m->complete = nullptr;
            qox_free_msg(m);
            conn_put(c);
            abort_conn(c);
            return;
        }
    }
}

void queue_msg(gossip_peer* p, qox_msg* m) {
    bool was_empty = p->outq.empty();
    p->outq.push_back(m);
    // A queue that already held messages has its timer armed or is waiting for sent_done, so only
    // the change from empty needs a wake-up.
    if (was_empty) mod_timer(&p->send_timer, 0);
}

qox_msg* alloc_msg(gossip_eng* e, uint32_t type, uint32_t payload) {
    qox_msg* m = qox_alloc_output_msg(GOSSIP_HDR_SIZE + payload);
    if (!m) return nullptr;
    gossip_hdr h;
    // The size field counts the payload alone, without the header.
    h.type = type;
    h.size = payload;
    h.sender = id_num(e->local_id);
    gossip_hdr_encode(h, m->data);
    return m;
}

gossip_desc desc_of(const gossip_peer* p) { return {p->epoch, id_num(p->gid), p->seq}; }

int send_known_config(gossip_peer* g) {
    gossip_eng* e = g->eng;
    uint32_t n = static_cast<uint32_t>(e->peers.size());
    // The payload is the count, a zero word and one descriptor per record in the tree, so three
    // peers take 8 + 3 * GOSSIP_DESC_SIZE bytes. The receiver's own record is among them, which is
    // how a restarted agent finds out that its counters are behind.
    qox_msg* m = alloc_msg(e, MSG_TYPE_KNOWN_CONFIG, 8 + GOSSIP_DESC_SIZE * n);
    if (!m) return -1;
    qox_put_le32(m->data + GOSSIP_KNOWN_OFF_COUNT, n);
    qox_put_le32(m->data + GOSSIP_KNOWN_OFF_COUNT + 4, 0);
    uint8_t* d = m->data + GOSSIP_KNOWN_OFF_DESC;
    for (auto& [id, p] : e->peers) {
        gossip_desc_encode(desc_of(p), d);
        qox_trace(9, "to %p id=%llx epoch=%llu:%llu", static_cast<void*>(g), static_cast<unsigned long long>(id_num(id)),
                  static_cast<unsigned long long>(p->epoch), static_cast<unsigned long long>(p->seq));
        d += GOSSIP_DESC_SIZE;
    }
    queue_msg(g, m);
    return 0;
}

int send_put_config(gossip_peer* g, gossip_peer* p) {
    // A host is not sent its own blob: for a put about itself, handle_put_config looks at the
    // descriptor only. A record without a blob also goes out as a bare descriptor.
    uint32_t len = p == g || !p->has_blob ? 0 : static_cast<uint32_t>(p->blob.size());
    if (len > GOSSIP_MAX_BLOB) return -1;
    qox_msg* m = alloc_msg(g->eng, MSG_TYPE_PUT_CONFIG, GOSSIP_DESC_SIZE + len);
    if (!m) return -1;
    gossip_desc_encode(desc_of(p), m->data + GOSSIP_PUT_OFF_DESC);
    if (len) memcpy(m->data + GOSSIP_PUT_OFF_BLOB, p->blob.data(), len);
    qox_trace(8, "%s epoch=%llu:%llu to %s", peer_name(p).c_str(), static_cast<unsigned long long>(p->epoch),
              static_cast<unsigned long long>(p->seq), addr_text(g).c_str());
    queue_msg(g, m);
    return 0;
}

int send_get_data(gossip_peer* g, const gossip_desc& d) {
    qox_msg* m = alloc_msg(g->eng, MSG_TYPE_GET_DATA, GOSSIP_DESC_SIZE);
    if (!m) return -1;
    gossip_desc_encode(d, m->data + GOSSIP_PUT_OFF_DESC);
    qox_trace(8, "for %llx epoch=%llu:%llu to %s", static_cast<unsigned long long>(d.id),
              static_cast<unsigned long long>(d.epoch), static_cast<unsigned long long>(d.seq), addr_text(g).c_str());
    queue_msg(g, m);
    // A request counts as activity, which leaves the other side a full idle period to answer.
    mod_timer(&g->idle_timer, g->eng->idle_ms);
    return 0;
}

// ---- reachability ----

void heard(gossip_peer* p) {
    gossip_eng* e = p->eng;
    if (p == e->local) return;
    p->heard_ms = get_abs_time_ms();
    // reach is told of changes only, so a peer that was not lost stops here and merely has its
    // time refreshed.
    if (!p->lost) return;
    p->lost = 0;
    if (e->reach) e->reach(p);
}

void heard_epoch(gossip_peer* p, uint64_t epoch) {
    // A host raises its own epoch and the others just copy it, so a higher value proves recent
    // life even when a third party relays it. After 7, a 9 counts as heard; the same 9 from
    // another peer does not.
    if (epoch <= p->heard_epoch) return;
    p->heard_epoch = epoch;
    heard(p);
}

void check_lost(gossip_eng* e) {
    uint64_t now = get_abs_time_ms();
    // The lost peers are collected first, because a reach callback that changed the tree would
    // upset a loop over it. The test now > heard_ms keeps the unsigned difference from wrapping.
    // With lost_ms at 30000, a silence of 30000 ms is still accepted and 30001 is not.
    std::vector<gossip_peer*> lost;
    for (auto& [id, p] : e->peers)
        if (p != e->local && !p->lost && now > p->heard_ms && now - p->heard_ms > e->lost_ms) lost.push_back(p);
    for (gossip_peer* p : lost) {
        p->lost = 1;
        if (e->reach) e->reach(p);
    }
}

// ---- handlers ----

int store_blob(gossip_peer* p, const uint8_t* data, uint32_t len) {
    try {
        p->blob.assign(data, data + len);
    } catch (...) {
        return -1;
    }
    // An empty blob counts as having none.
    p->has_blob = len != 0;
    return 0;
}

int gossip_set_cfg(gossip_peer* p, const gossip_desc& d, const uint8_t* blob, uint32_t len) {
    // Callers must have checked that d is strictly newer. seq moves only after the blob is stored,
    // so a failed allocation leaves the old version number and the data can be fetched again. A
    // non-zero result from update is passed up and ends the connection, though the new blob is
    // already in place.
    qox_assert(p->seq < d.seq);
    if (store_blob(p, blob, len) != 0) return -1;
    p->seq = d.seq;
    return p->eng->update ? p->eng->update(p) : 0;
}

// The other side knows this agent's own counters ahead of it: this agent
// restarted and lost them. Jump past what the others remember, so that the
// blob it pushes now (and every later one) is taken as newer.
bool local_behind(gossip_peer* local, const gossip_desc& d) {
    if (d.epoch <= local->epoch && d.seq <= local->seq) return false;
    // Both counters jump even if just one was behind. Local 3:1 against a remembered 40:6 becomes
    // 41:7, and local 50:1 against 40:6 becomes 51:7.
    local->epoch = std::max(local->epoch, d.epoch) + 1;
    local->seq = std::max(local->seq, d.seq) + 1;
    qox_trace(3, "update my config epoch %llu:%llu", static_cast<unsigned long long>(local->epoch),
              static_cast<unsigned long long>(local->seq));
    return true;
}

int handle_known_config(gossip_peer* g, const uint8_t* msg, uint32_t size) {
    gossip_eng* e = g->eng;
    if (size < GOSSIP_KNOWN_OFF_DESC) return -1;
    uint32_t n = qox_get_le32(msg + GOSSIP_KNOWN_OFF_COUNT);
    // Computed in 64 bits, because in 32 bits a count of 0xffffffff plus one would wrap to 0 and
    // pass. The check also bounds n by the message's size before memory is reserved for it.
    if (uint64_t{size} < uint64_t{GOSSIP_DESC_SIZE} * (uint64_t{n} + 1)) return -1;
    qox_trace(8, "MSG_TYPE_KNOWN_CONFIG: cnt=%d", static_cast<int>(n));
    std::unordered_map<uint64_t, gossip_desc> index;
    try {
        index.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
            gossip_desc d = gossip_desc_decode(msg + GOSSIP_KNOWN_OFF_DESC + GOSSIP_DESC_SIZE * i);
            // If an id occurs twice, the last descriptor counts.
            index[d.id] = d;
        }
    } catch (...) {
        qox_log(1, "Unable allocate memory");
        return -1;
    }
    // The loop runs over this agent's own peers, so ids that only the sender knows are ignored.
    // The answer consists of puts and gets; no KNOWN_CONFIG is sent back.
    for (auto& [id, p] : e->peers) {
        auto it = index.find(id_num(id));
        if (it == index.end()) {
            if (send_put_config(g, p) != 0) return -1;
            continue;
        }
        const gossip_desc& d = it->second;
        heard_epoch(p, d.epoch);
        if (d.epoch == p->epoch && d.seq == p->seq) continue;
        // The local record must be handled before the epoch is copied below: its counters have to
        // jump past the remembered ones, not merely equal them.
        if (p == e->local && local_behind(p, d)) {
            if (send_put_config(g, p) != 0) return -1;
            continue;
        }
        // After this the epochs are equal unless ours is ahead. Ours 5:2 against 7:3 becomes epoch
        // 7 and requests seq 3; ours 7:3 against 5:2 fails the comparison and pushes our record.
        if (d.epoch > p->epoch) p->epoch = d.epoch;
        if (d.epoch == p->epoch) {
            if (d.seq > p->seq && send_get_data(g, d) != 0) return -1;
        } else if (send_put_config(g, p) != 0) {
            return -1;
        }
    }
    return 0;
}

int handle_put_config(gossip_peer* g, const uint8_t* msg, uint32_t size) {
    gossip_eng* e = g->eng;
    // hdr_cb sizes a message as header plus payload, so the subtraction cannot wrap.
    uint32_t payload = size - GOSSIP_HDR_SIZE;
    if (payload < GOSSIP_DESC_SIZE) {
        qox_trace(7, "Too short message, size %u", payload);
        return -1;
    }
    gossip_desc d = gossip_desc_decode(msg + GOSSIP_PUT_OFF_DESC);
    if (d.epoch == 0) {
        qox_trace(7, "%p gossip unknown epoch in request", static_cast<void*>(g));
        return -1;
    }
    gossip_peer* p = gossip_find_by_id(e, d.id);
    if (!p) {
        qox_trace(7, "unknown destination in request");
        return -1;
    }
    if (p == e->local) {
        // A put about this host never replaces the local blob. At most it shows that the counters
        // are behind, and then the record is pushed with the raised ones; a failed push is not
        // held against the connection.
        if (local_behind(p, d)) (void)send_put_config(g, p);
        return 0;
    }
    heard_epoch(p, d.epoch);
    // An equal or older version is dropped without error, since several peers may push the same
    // one. The blob is the rest of the payload after the descriptor, whose presence was checked
    // above.
    if (d.seq > p->seq) {
        if (gossip_set_cfg(p, d, msg + GOSSIP_PUT_OFF_BLOB, payload - GOSSIP_DESC_SIZE) != 0) {
            qox_trace(7, "gossip_set_cfg failed");
            return -1;
        }
    }
    return 0;
}

int handle_get_data(gossip_peer* g, const uint8_t* msg, uint32_t size) {
    uint32_t payload = size - GOSSIP_HDR_SIZE;
    if (payload != GOSSIP_DESC_SIZE) {
        qox_trace(7, "Too short message, size %u", payload);
        return -1;
    }
    gossip_desc d = gossip_desc_decode(msg + GOSSIP_PUT_OFF_DESC);
    if (d.seq == 0) {
        qox_trace(7, "%p gossip unknown epoch in request", static_cast<void*>(g));
        return -1;
    }
    gossip_peer* p = gossip_find_by_id(g->eng, d.id);
    if (!p) {
        qox_trace(7, "unknown source");
        return -1;
    }
    // The seq asked for is a minimum: a request for 4 while 6 is held is answered with 6, but a
    // request for 7 ends the connection.
    if (d.seq > p->seq) {
        qox_trace(7, "requested too new epoch %llu, current %llu", static_cast<unsigned long long>(d.seq),
                  static_cast<unsigned long long>(p->seq));
        return -1;
    }
    return send_put_config(g, p);
}

int gossip_handle_msg(gossip_peer* g, qox_msg* m) {
    uint32_t type = qox_get_le32(m->data + GOSSIP_OFF_TYPE);
    qox_trace(8, "%s from %s", gossip_type_name(type), addr_text(g).c_str());
    int rc;
    switch (type) {
    case MSG_TYPE_KNOWN_CONFIG:
        rc = handle_known_config(g, m->data, m->size);
        break;
    case MSG_TYPE_PUT_CONFIG:
        rc = handle_put_config(g, m->data, m->size);
        break;
    case MSG_TYPE_GET_DATA:
        rc = handle_get_data(g, m->data, m->size);
        break;
    default:
        rc = -1;
        break;
    }
    // Only a message that was handled without error keeps the connection from idling out and
    // counts as a sign of life. On any other result the callers abort the connection.
    if (rc == 0) {
        mod_timer(&g->idle_timer, g->eng->idle_ms);
        heard(g);
    }
    return rc;
}

// ---- connections ----

void on_authenticated(gossip_conn* c);

// Consumes the request and the reference that run_step took for the step, on every path. The
// caller must not touch the connection afterwards unless it holds a reference of its own.
void handle_step(gossip_conn* c, qox_auth_req* req) {
    c->step_busy = false;
    uint32_t status = req->status;
    bool done = req->done != 0;
    uint32_t n = status == QOX_AUTH_ST_OK ? req->len : 0;
    // The connection ended while the step was in flight, so there is nothing left but to release
    // what the step held.
    if (!c->sock || c->aborted) {
        qox_free_auth_req(req);
        conn_put(c);
        return;
    }
    if (status != QOX_AUTH_ST_OK || n > GOSSIP_AUTH_MAX) {
        qox_log(c->role == QOX_AUTH_ROLE_SERVER ? 7 : 1, "gossip: authentication of %s refused",
                c->peer ? addr_text(c->peer).c_str() : "");
        qox_free_auth_req(req);
        abort_conn(c);
        conn_put(c);
        return;
    }
    if (n) {
        qox_msg* m = alloc_msg(c->eng, MSG_TYPE_AUTH, n);
        if (!m) {
            qox_free_auth_req(req);
            abort_conn(c);
            conn_put(c);
            return;
        }
        memcpy(m->data + GOSSIP_HDR_SIZE, req->payload, n);
        // The last AUTH frame is queued before on_authenticated runs. Both use the same queue, so
        // the KNOWN_CONFIG that follows cannot overtake the frame the other side needs to finish
        // its handshake.
        queue_msg(c->peer, m);
    }
    qox_free_auth_req(req);
    if (done) {
        c->authed = true;
        on_authenticated(c);
    }
    conn_put(c);
}

void step_done(qox_auth_req* req) {
    auto* c = reinterpret_cast<gossip_conn*>(static_cast<uintptr_t>(req->owner));
    // Handling the result at once could abort the connection or release its reference while the
    // module is still working on it.
    if (c->in_auth) {
        c->step_req = req;   // handled once do_request has returned
        return;
    }
    handle_step(c, req);
}

void run_step(gossip_conn* c, const uint8_t* payload, uint32_t len) {
    // The counter is raised before it is compared, so 16 steps may run and the seventeenth ends
    // the connection.
    if (c->step_busy || ++c->steps > kMaxAuthSteps || !c->auth) {
        qox_log(conn_level(c, 2), "gossip: handshake out of order");
        abort_conn(c);
        return;
    }
    qox_auth_req* req = qox_alloc_auth_req(reinterpret_cast<uintptr_t>(c), payload, static_cast<int>(len));
    if (!req) {
        abort_conn(c);
        return;
    }
    req->complete = step_done;
    c->refs++;
    c->step_busy = true;
    c->in_auth = true;
    c->step_req = nullptr;
    c->auth->module->ops->do_request(c->auth, req);
    // The connection still exists here even if the step has completed: its reference is released
    // by handle_step alone, and step_done has only parked the request.
    c->in_auth = false;
    if (qox_auth_req* done = c->step_req) {
        c->step_req = nullptr;
        handle_step(c, done);
    }
}

void on_authenticated(gossip_conn* c) {
    gossip_peer* p = c->peer;
    // The accepting side's handshake timer keeps running until first_message, so a peer that
    // authenticates and then says nothing is cut off too.
    if (c->role == QOX_AUTH_ROLE_SERVER) return;   // the connector speaks first
    // An incoming connection may have taken the peer over while this handshake ran; the late one
    // then gives way.
    if (p->conn != c || p->state != GOSSIP_CONNECTING) {
        abort_conn(c);
        return;
    }
    del_timer_sync(&p->handshake_timer);
    p->state = GOSSIP_ESTABLISHED;
    mod_timer(&p->idle_timer, p->eng->idle_ms);
    if (send_known_config(p) != 0) {
        qox_trace(8, "Can't send known configuration, aborting connection for %p", static_cast<void*>(p));
        abort_conn(c);
    }
}

// Moves an accepted connection from its temporary record to the known peer named by the header's
// sender. All checks come before the first change, so a refused message leaves the known peer
// untouched.
void first_message(gossip_conn* c, qox_msg* m) {
    gossip_peer* tmp = c->peer;
    gossip_eng* e = tmp->eng;
    gossip_hdr h = gossip_hdr_decode(m->data);
    gossip_peer* p = gossip_find_by_id(e, h.sender);
    if (!p) {
        qox_trace(7, "Unknown sender's ID: %llx", static_cast<unsigned long long>(h.sender));
        abort_conn(c);
        return;
    }
    if (h.type != MSG_TYPE_KNOWN_CONFIG) {
        qox_trace(7, "first message must be MSG_TYPE_KNOWN_CONFIG, received %d", static_cast<int>(h.type));
        abort_conn(c);
        return;
    }
    if (p == e->local) {
        qox_trace(7, "accepted use local id %s", peer_name(p).c_str());
        abort_conn(c);
        return;
    }
    // The known peer takes the connection over; whatever it had (an
    // established connection, a connect or a handshake of its own) ends.
    peer_get(p);
    del_timer_sync(&tmp->handshake_timer);
    if (p->connect) {
        qox_sockconnect_free(p->connect);
        p->connect = nullptr;
    }
    // With p->conn cleared, the old socket's later eof_cb no longer matches the peer and leaves
    // the new connection's timers, queue and state alone.
    if (gossip_conn* old = p->conn) {
        abort_conn(old);
        p->conn = nullptr;
    }
    drop_queue(p);
    del_timer_sync(&p->send_timer);
    // The reference just taken on p now belongs to the connection and is returned by eof_cb.
    c->peer = p;
    p->conn = c;
    tmp->conn = nullptr;
    // This gives back the reference gossip_connect_fd took. accept_cb has dropped its own by now,
    // so the temporary record goes away here and tmp must not be used again.
    peer_put(tmp);
    del_timer_sync(&p->handshake_timer);
    p->state = GOSSIP_ESTABLISHED;
    mod_timer(&p->idle_timer, e->idle_ms);
    // Handling can run the update and reach callbacks, which might delete the peer; this reference
    // keeps it valid up to the end.
    peer_get(p);
    if (gossip_handle_msg(p, m) != 0) {
        qox_trace(7, "gossip_handle_msg failed for type %d", static_cast<int>(h.type));
        abort_conn(c);
    }
    peer_put(p);
}

// Owns the message and frees it on every path; the handlers only read it.
void msg_received(qox_msg* m) {
    auto* c = static_cast<gossip_conn*>(m->priv[0]);
    if (qox_msg_err(m->status) || !c->sock || c->aborted) {
        abort_conn(c);
        qox_free_msg(m);
        return;
    }
    gossip_hdr h = gossip_hdr_decode(m->data);
    if (h.version > GOSSIP_PROTO) {
        qox_log(conn_level(c, 7), "unknown proto version %u, current %u", h.version, GOSSIP_PROTO);
        abort_conn(c);
        qox_free_msg(m);
        return;
    }
    if (!c->authed) {
        // The type needs no check here, because hdr_cb has passed the header through
        // gossip_hdr_admit with the handshake still open.
        run_step(c, m->data + GOSSIP_HDR_SIZE, h.size);
        qox_free_msg(m);
        return;
    }
    gossip_peer* p = c->peer;
    // A connection that is no longer the peer's current one may still deliver what was under way;
    // it is discarded.
    if (p->conn != c) {
        qox_free_msg(m);
        return;
    }
    switch (p->state) {
    case GOSSIP_ESTABLISHED:
        peer_get(p);
        if (gossip_handle_msg(p, m) != 0) {
            qox_trace(7, "gossip_handle_msg failed for type %d", static_cast<int>(h.type));
            abort_conn(c);
        }
        peer_put(p);
        break;
    case GOSSIP_ACCEPTING:
        first_message(c, m);
        break;
    default:
        abort_conn(c);
        break;
    }
    qox_free_msg(m);
}

qox_msg* hdr_cb(qox_sock* s, const uint8_t* hdr) {
    auto* c = static_cast<gossip_conn*>(qox_sock_priv(s));
    gossip_hdr h = gossip_hdr_decode(hdr);
    // The header is judged before any buffer is allocated, so the claimed size alone cannot cost
    // memory.
    if (gossip_hdr_admit(h, c->authed) != 0) {
        qox_log(conn_level(c, 7), "too big message size %u, type %u, proto=%u", h.size, h.type, h.version);
        return nullptr;
    }
    qox_msg* m = qox_alloc_input_msg(GOSSIP_HDR_SIZE + h.size);
    if (!m) return nullptr;
    memcpy(m->data, hdr, GOSSIP_HDR_SIZE);
    // The header bytes count as received, so that reading goes on right behind them.
    m->done = GOSSIP_HDR_SIZE;
    m->complete = msg_received;
    m->priv[0] = c;
    return m;
}

void eof_cb(qox_sock* s, int err) {
    auto* c = static_cast<gossip_conn*>(qox_sock_priv(s));
    c->sock = nullptr;
    gossip_peer* p = c->peer;
    // Sends that complete after this find no peer and only release the connection.
    c->peer = nullptr;
    if (p && p->conn == c) {
        qox_log(conn_level(c, 8), "%s, state=%d, err=%d", addr_text(p).c_str(), static_cast<int>(p->state),
                static_cast<int>(err & 0x7fffffff));
        del_timer_sync(&p->idle_timer);
        del_timer_sync(&p->handshake_timer);
        del_timer_sync(&p->send_timer);
        drop_queue(p);
        p->conn = nullptr;
        // Back to DISCONNECTED, so a later tick can connect again. A record in ACCEPTING is
        // temporary and disappears with the peer_put below.
        if (p->state != GOSSIP_ACCEPTING) p->state = GOSSIP_DISCONNECTED;
    }
    if (p) peer_put(p);
    conn_put(c);
}

// Wrap `fd` for the peer `p`, with an authentication context of `role`.
// Null when it cannot be set up (the descriptor is then closed).
gossip_conn* gossip_connect_fd(gossip_eng* e, gossip_peer* p, int fd, int role) {
    qox_sock* s = qox_sockio_fdinit(e->proc, fd, 0, GOSSIP_HDR_SIZE);
    if (!s) {
        close(fd);
        return nullptr;
    }
    auto* c = new gossip_conn();
    c->eng = e;
    c->sock = s;
    c->role = role;
    // This first reference stands for the socket and is given back by eof_cb.
    c->refs = 1;
    c->auth = qox_alloc_auth_ctx_by_name(e->auth_module, role);
    qox_sock_set_handlers(s, hdr_cb, eof_cb, c);
    if (!c->auth) qox_log(0, "gossip: no context of authentication module '%s'", e->auth_module);
    // Registration is the first operand, so it is carried out even without an authentication
    // context.
    if (qox_process_register_ioconn(e->proc, s) != 0 || !c->auth) {
        // The socket ends on a later turn; its end handler frees the rest.
        c->peer = p;
        peer_get(p);
        // p->conn stays unset on this path, so eof_cb returns the references but leaves the peer's
        // state to the caller.
        c->aborted = true;
        qox_sock_abort(s);
        return nullptr;
    }
    c->peer = p;
    peer_get(p);
    p->conn = c;
    return c;
}

void handshake_timeout(qox_timer* t) {
    auto* p = static_cast<gossip_peer*>(t->data);
    if (p->conn) {
        qox_log(conn_level(p->conn, 2), "gossip: handshake with %s timed out", addr_text(p).c_str());
        // The state is not changed here; eof_cb does that when the socket ends.
        abort_conn(p->conn);
    }
}

void idle_timeout(qox_timer* t) {
    auto* p = static_cast<gossip_peer*>(t->data);
    qox_trace(8, "%s, close connection", peer_name(p).c_str());
    abort_conn(p->conn);
}

// The caller has to give the record its first reference: accept_cb does so with peer_get,
// gossip_add by setting the count to 1.
gossip_peer* new_peer(gossip_eng* e) {
    auto* p = new gossip_peer();
    p->eng = e;
    p->state = GOSSIP_DISCONNECTED;
    init_timer(&p->handshake_timer, e->proc, handshake_timeout, p);
    init_timer(&p->idle_timer, e->proc, idle_timeout, p);
    init_timer(&p->send_timer, e->proc, send_timer_cb, p);
    return p;
}

void accept_cb(qox_socklisten* l, int fd) {
    auto* e = static_cast<gossip_eng*>(qox_socklisten_priv(l));
    qox_netaddr remote{};
    if (qox_socklisten_getpeername(fd, &remote) != 0) memset(&remote, 0, sizeof remote);
    // The remote port is a passing source port, not one to connect back to, and the address of a
    // temporary record is used for log text alone.
    qox_netaddr_set_port(&remote, 0);
    gossip_peer* tmp = new_peer(e);
    tmp->addr = remote;
    tmp->state = GOSSIP_ACCEPTING;
    qox_trace(7, "input connection from %s", addr_text(tmp).c_str());
    peer_get(tmp);   // held until the connection is set up
    gossip_conn* c = gossip_connect_fd(e, tmp, fd, QOX_AUTH_ROLE_SERVER);
    if (!c) qox_trace(7, "gossip_connect_fd failed");
    else mod_timer(&tmp->handshake_timer, e->handshake_ms);
    // If the socket could not even be wrapped, this is the last reference. Otherwise the
    // connection's reference keeps the record until eof_cb or first_message.
    peer_put(tmp);
}

void connect_done(qox_sockconnect* sc, int err, int fd) {
    auto* p = static_cast<gossip_peer*>(qox_sockconnect_priv(sc));
    p->connect = nullptr;
    qox_sockconnect_free(sc);
    std::string a = addr_text(p);
    if (err) {
        qox_log(2, "gossip: connect to %s failed %d (%s)", a.c_str(), err, strerror(err));
        if (p->state == GOSSIP_CONNECTING) p->state = GOSSIP_DISCONNECTED;
        return;
    }
    qox_log(2, "gossip: connected to %s", a.c_str());
    if (p->state != GOSSIP_CONNECTING || p->conn) {
        // An incoming connection took the peer over meanwhile.
        close(fd);
        return;
    }
    gossip_conn* c = gossip_connect_fd(p->eng, p, fd, QOX_AUTH_ROLE_CLIENT);
    if (!c) {
        // Without this the peer would stay in CONNECTING, a state that contact passes over, and
        // would not be tried again.
        p->state = GOSSIP_DISCONNECTED;
        return;
    }
    mod_timer(&p->handshake_timer, p->eng->handshake_ms);
    run_step(c, nullptr, 0);
}

// A peer without a connection is only connected to; its descriptors follow from on_authenticated.
// An established one gets them at once, and one still connecting is left alone. If the connect
// cannot be started the state stays DISCONNECTED, so a later tick may retry.
void contact(gossip_peer* p) {
    gossip_eng* e = p->eng;
    switch (p->state) {
    case GOSSIP_DISCONNECTED: {
        qox_sockconnect* sc = qox_sockconnect_init(e->proc, &p->addr, connect_done, p);
        if (!sc) return;
        if (qox_sockconnect_start(sc, e->handshake_ms) != 0) {
            qox_sockconnect_free(sc);
            return;
        }
        p->connect = sc;
        p->state = GOSSIP_CONNECTING;
        break;
    }
    case GOSSIP_ESTABLISHED:
        if (send_known_config(p) != 0) {
            qox_trace(8, "Can't send known configuration, aborting connection for %p", static_cast<void*>(p));
            abort_conn(p->conn);
        }
        break;
    default:
        break;
    }
}

void tick_cb(qox_timer* t) {
    auto* e = static_cast<gossip_eng*>(t->data);
    // The timer is not armed again here. gossip_add restarts it when a second peer joins the local
    // one.
    if (e->count < 2 || !e->local) return;
    std::vector<gossip_peer*> order;
    size_t me = 0;
    for (auto& [id, p] : e->peers) {
        if (p == e->local) me = order.size();
        order.push_back(p);
    }
    gossip_peer* pick = e->local;
    // Drawing again on self leaves the others equally likely, and at least two entries make sure
    // the loop can end. With three entries and me = 1, k = 0 gives self and is redrawn, 1 gives
    // entry 2, and 2 gives entry 0.
    while (pick == e->local) {
        size_t k = next_random(e) % order.size();
        pick = order[(me + k) % order.size()];
    }
    // Raised before contact, so the descriptors sent on this tick already carry the new heartbeat.
    e->local->epoch++;
    check_lost(e);
    contact(pick);
    // The random extra keeps agents from ticking in step: 3000 ms becomes 3000 to 3749. The
    // fallback to 1 avoids a modulo by zero when tick_ms is below 4.
    uint64_t quarter = e->tick_ms / 4 ? e->tick_ms / 4 : 1;
    mod_timer(&e->tick_timer, e->tick_ms + next_random(e) % quarter);
}

}  // namespace

void gossip_eng_init(qox_process* proc, gossip_eng* e, uint64_t local_id) {
    *e = gossip_eng();
    e->proc = proc;
    e->local_id = make_id(local_id);
    qox_srandomdev();
    e->rnd = qox_random();
    // Only prepared here; gossip_add arms it once the local peer exists.
    init_timer(&e->tick_timer, proc, tick_cb, e);
    e->handshake_ms = qox_period_ms(5000);
    e->idle_ms = qox_period_ms(30000);
    e->tick_ms = qox_period_ms(3000);
    // Ten tick periods of 3000, so a few missed rounds do not mark a peer as lost.
    e->lost_ms = qox_period_ms(30000);
}

void gossip_eng_fini(gossip_eng* e) {
    del_timer_sync(&e->tick_timer);
    if (e->listen) qox_socklisten_free(e->listen);
    e->listen = nullptr;
    // The loop below erases from the map, so it walks a copy.
    std::vector<gossip_peer*> all;
    for (auto& [id, p] : e->peers) all.push_back(p);
    for (gossip_peer* p : all) {
        if (p == e->local) e->local = nullptr;
        p->user = nullptr;
        if (p->conn) abort_conn(p->conn);
        // A pending connect knows the peer by a plain pointer without a reference, so it has to go
        // before the peer may be freed.
        if (p->connect) qox_sockconnect_free(p->connect);
        p->connect = nullptr;
        p->eng->peers.erase(p->gid);
        p->in_tree = 0;
        e->count--;
        // Drops the tree's reference. A peer with a connection lives on until eof_cb and still
        // points to the engine, which therefore must outlast this call.
        peer_put(p);
    }
}

// Adding an id twice is fatal; null is returned only when the local peer's listener cannot be
// started. The result is borrowed: its one reference belongs to the tree and is released by
// gossip_del or gossip_eng_fini.
gossip_peer* gossip_add(gossip_eng* e, uint64_t host_id, const qox_netaddr* addr) {
    gossip_id gid = make_id(host_id);
    if (e->peers.count(gid)) qox_fatal("gossip %s already exist", peer_name(e->peers[gid]).c_str());
    gossip_peer* p = new_peer(e);
    p->host_id = host_id;
    p->gid = gid;
    p->addr = *addr;
    // A new peer starts as just heard, which gives it a full lost_ms before check_lost can mark
    // it.
    p->heard_ms = get_abs_time_ms();
    bool local = gid == e->local_id;
    if (local) {
        qox_socklisten* l = qox_socklisten_init(e->proc, addr, accept_cb, e);
        int rc = 0;
        if (!l) {
            qox_log(0, "failed to initialize listen socket");
        } else if ((rc = qox_socklisten_start(l)) != 0) {
            qox_log(0, "qox_socklisten_start failed - %s (%d)", qox_strerror(rc), rc);
            qox_socklisten_free(l);
            l = nullptr;
        }
        if (!l) {
            qox_log(0, "Can't set local gossip");
            p->refs = 1;
            // Goes through peer_put for its timer clean-up; in_tree is not set yet, so the map is
            // left alone.
            peer_put(p);
            return nullptr;
        }
        e->listen = l;
        e->local = p;
        // If other peers were added before the local one, this first tick starts the gossip; if
        // not, it returns and the timer rests.
        mod_timer(&e->tick_timer, 0);
    }
    size_t before = e->peers.size();
    e->peers[gid] = p;
    p->in_tree = 1;
    e->count++;
    // The second record ends the rest that tick_cb went into while the local peer was alone.
    if (before == 1 && e->local && !local) mod_timer(&e->tick_timer, qox_period_ms(100));
    qox_trace(3, "new gossip %s %s", peer_name(p).c_str(), local ? "(local)" : "");
    p->refs = 1;
    return p;
}

void gossip_del(gossip_peer* p) {
    gossip_eng* e = p->eng;
    if (p == e->local) qox_fatal("local gossip deleted!");
    // Keeps p valid through the steps below. Of the two puts at the end, one returns this
    // reference and the other the tree's; a connection may still hold the record until its socket
    // ends.
    peer_get(p);
    p->user = nullptr;
    if (p->conn) abort_conn(p->conn);
    if (p->connect) {
        qox_sockconnect_free(p->connect);
        p->connect = nullptr;
        if (p->state == GOSSIP_CONNECTING) p->state = GOSSIP_DISCONNECTED;
    }
    if (p->in_tree) {
        e->peers.erase(p->gid);
        p->in_tree = 0;
        e->count--;
    }
    peer_put(p);
    peer_put(p);
}

// An open connection is kept; the new address takes effect at the next connect.
void gossip_set_address(gossip_peer* p, const qox_netaddr* addr) { p->addr = *addr; }

int gossip_update_cfg(gossip_eng* e, uint64_t, const uint8_t* blob, uint32_t len) {
    qox_assert(e->local);
    if (len > GOSSIP_MAX_BLOB) return -EMSGSIZE;
    if (store_blob(e->local, blob, len) != 0) return -ENOMEM;
    // Raised only after the blob is stored, so no version number is announced for data that is not
    // held. Nothing is sent here: the peers learn of it when descriptors are next exchanged.
    e->local->seq++;
    return 0;
}

// Returns a borrowed pointer or null; a caller that goes on to run callbacks must take its own
// reference.
gossip_peer* gossip_find_by_id(gossip_eng* e, uint64_t id) {
    auto it = e->peers.find(make_id(id));
    return it == e->peers.end() ? nullptr : it->second;
}

// Asks the socket for its bound port, and gives 0 when there is no listener or the query fails.
uint16_t gossip_listen_port(gossip_eng* e) {
    qox_netaddr a{};
    if (!e->listen || qox_socklisten_getsockname(e->listen, &a) != 0) return 0;
    return qox_netaddr_port(&a);
}
