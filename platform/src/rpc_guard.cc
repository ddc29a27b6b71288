// The endpoints' guard against hostile peers: bounds on the connections
// still in their handshake, a delay for the handshakes whose claims keep
// failing, and log lines per peer and interval instead of per connection.
//
// Peers: a remote peer is its address (an IPv4 address, an IPv6 /64). A
// peer on this host (loopback, or the host's own address) is the local user
// that owns its socket, looked up once at accept (qox_socklisten_peer_uid),
// whatever address it comes from: every local user owns all of 127/8, so
// keyed by address it would be as many peers as it likes, and the control
// tools all claim node id 0 from the same addresses, so without the user
// one local user's failures would hold the others' tools out. Every local
// connection whose user cannot be told (its socket already closed) counts
// as one more peer, apart from the users that could be told.
//
// The table of peers is bounded (kMaxPeers): a new peer takes the place of
// the least recently used peer without connections in its handshake,
// preferring one with no identity accepted lately; when every peer has
// connections in its handshake, new peers share one record.
//
// Connections in their handshake: every accepted connection counts from its
// accept until its peer is accepted (CS_OPEN) or it ends. At most a quarter
// of the descriptor limit may be in the handshake at once, and at most a
// thirty-second of it from one peer. A new connection of a local user
// beyond its bound is closed at once, before anything is read from it (a
// local user can make connections faster than anyone; its own are the ones
// it holds). A new connection of a remote peer beyond its bound drops that
// peer's oldest connection still in its handshake (many clients may share
// an address); beyond the overall bound a new connection drops the oldest
// of the peer that holds the most of them (the oldest such peer on a tie),
// so a flood from many addresses or users can never push out the one
// handshake of a good client, nor starve the descriptors that proven peers
// and the service's files need.
//
// Failed handshakes (refused by the module or the endpoint, another cluster,
// a malformed frame) count for what failed: the identity the peer's hello
// claimed (its node id) at its peer, and the peer as a whole. The delay
// falls on handshakes that make the same claim, not on the good handshakes
// that share the peer:
// - after kFreeFailures failures of an identity at a peer, handshakes
//   claiming it start one at a time, at least a delay apart;
// - after kFreeFailures failures at a peer, handshakes claiming an
//   identity that has not been accepted from that peer in the last
//   kProvenMs wait the same way (a guesser that claims a new identity for
//   every attempt gets no free attempts); identities accepted there before
//   go on at once.
// A handshake waits for its turn after the peer's hello (nothing more is
// read from it until then); the delay doubles with each failure up to
// kMaxDelayMs. A connection whose turn would come later than kMaxQueueMs is
// closed at once. Failures are forgotten kForgetMs after the last one.
// Other peers are not affected.
//
// Log lines: the first refusal of a peer is logged at once, later ones as
// one line per interval with their count (also for dropped connections).
// At most kLinesPerInterval such lines per interval for all peers together;
// the refusals of the peers beyond them are counted in one summary line at
// the end of the interval.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "qox/clock.h"
#include "qox/sock.h"
#include "rpc_internal.h"

namespace {

constexpr uint32_t kFreeFailures = 5;
constexpr uint64_t kBaseDelayMs = 100;
constexpr uint64_t kMaxDelayMs = 2000;
constexpr uint64_t kMaxQueueMs = 2 * kMaxDelayMs;
constexpr uint64_t kForgetMs = 60000;
constexpr uint64_t kLogIntervalMs = 10000;
constexpr uint64_t kProvenMs = 24ull * 3600 * 1000;
// Identities with failures kept per address (more only count at the address).
constexpr size_t kMaxIdents = 64;
// Peers without connections in their handshake looked at for one that has
// no identity accepted lately, before the least recently used one goes.
constexpr int kEvictScan = 16;
// Lines about refused peers per log interval, for all of them together.
constexpr uint32_t kLinesPerInterval = 10;

}  // namespace

// Failures and the turn of the handshakes that share a claim: an identity
// at an address, or the address as a whole.
struct rpc_claim {
    uint32_t failures = 0;
    uint64_t last_fail_ms = 0;
    uint64_t next_start_ms = 0;     // earliest start of its next handshake (delayed)
};

struct rpc_ident {
    rpc_claim claim;
    uint64_t proven_ms = 0;         // last accepted handshake with this identity (0: none)
};

struct rpc_peer;

// A peer's place in the guard's list of peers without connections in their
// handshake.
struct rpc_idle_link {
    qox_list link;
    rpc_peer* peer;
};

struct rpc_peer {
    std::string key;                // its key in the table ("" for the shared record)
    std::string text;               // who it is, for log lines
    std::string user;               // ", local user N" after it in log lines
    bool local = false;             // a local user: beyond its bound, new connections are closed at once
    qox_list conns;                 // its connections in their handshake, oldest first
    uint32_t pending = 0;
    rpc_idle_link idle;             // on the guard's list while pending is 0 (not the shared record)
    rpc_claim all;                  // every failure at the peer
    std::map<uint64_t, rpc_ident> idents;    // by the node id a hello claimed
    uint32_t refused = 0;           // refusals not yet logged
    uint32_t last_code = 0;
    uint64_t logged_ms = 0;         // last log line (0: none yet)
    uint64_t first_unlogged_ms = 0;
};

struct rpc_guard {
    std::map<std::string, rpc_peer> peers;   // by peer key; values stay where they are
    rpc_peer shared;                         // the peers that found the table full
    qox_list idle;                           // peers without connections in their handshake, least recently used first
    size_t max_peers = 0;
    uint32_t pending = 0;
    uint32_t dropped = 0;                    // drops not yet logged
    uint64_t dropped_logged_ms = 0;
    uint32_t last_cap_all = 0, last_cap_peer = 0;
    // Lines about refused peers in the current interval, and the refusals
    // of the peers beyond them (one summary line at its end).
    uint64_t window_ms = 0;
    uint32_t lines = 0;
    uint32_t quiet_refused = 0, quiet_peers = 0;
    uint64_t quiet_first_ms = 0;
};

namespace {

// IPv4 addresses (also IPv4-mapped IPv6 ones) by their 4 bytes, IPv6 by
// their /64: a host holds a whole /64 as easily as one address.
std::string addr_key(const qox_netaddr* a) {
    const uint8_t* b = a->b + 8;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    switch (qox_netaddr_family(a)) {
    case QOX_NETADDR_IPV4:
        return std::string("4") + std::string(reinterpret_cast<const char*>(b), 4);
    case QOX_NETADDR_IPV6:
        if (memcmp(b, kMapped, sizeof kMapped) == 0)
            return std::string("4") + std::string(reinterpret_cast<const char*>(b + 12), 4);
        return std::string("6") + std::string(reinterpret_cast<const char*>(b), 8);
    default:
        return "-";
    }
}

bool loopback(const qox_netaddr* a) {
    const uint8_t* b = a->b + 8;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    switch (qox_netaddr_family(a)) {
    case QOX_NETADDR_IPV4:
        return b[0] == 127;
    case QOX_NETADDR_IPV6:
        return memcmp(b, kOne, 16) == 0 || (memcmp(b, kMapped, sizeof kMapped) == 0 && b[12] == 127);
    default:
        return false;
    }
}

std::string peer_text(const qox_netaddr* a) {
    char buf[80];
    if (qox_format_netaddr(a, buf, sizeof buf, 0) < 0) return "?";
    std::string s = buf;
    if (qox_netaddr_family(a) == QOX_NETADDR_IPV6 && s.find('.') == std::string::npos) s += "/64";
    return s;
}

// The two bounds from the descriptor limit in force now.
void caps(uint32_t* all, uint32_t* per_peer) {
    struct rlimit rl;
    uint64_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
    limit = std::min<uint64_t>(limit, 1u << 20);
    *all = static_cast<uint32_t>(std::max<uint64_t>(16, limit / 4));
    *per_peer = static_cast<uint32_t>(std::max<uint64_t>(8, limit / 32));
}

uint64_t delay_ms(uint32_t failures) {
    uint32_t shift = std::min<uint32_t>(failures - kFreeFailures, 10);
    return std::min(qox_period_ms(kBaseDelayMs << shift), qox_period_ms(kMaxDelayMs));
}

void forget_old(rpc_claim* k, uint64_t now) {
    if (k->failures && now - k->last_fail_ms >= qox_period_ms(kForgetMs)) k->failures = 0;
}

void count_failure(rpc_claim* k, uint64_t now) {
    forget_old(k, now);
    k->failures++;
    k->last_fail_ms = now;
}

bool proven(const rpc_ident* id, uint64_t now) {
    return id && id->proven_ms && now - id->proven_ms < qox_period_ms(kProvenMs);
}

// A new log interval once the last one is over: the summary of the
// refusals not logged peer by peer in it, and a new budget of lines.
void roll_window(rpc_guard* g, uint64_t now) {
    if (g->window_ms && now - g->window_ms < qox_period_ms(kLogIntervalMs)) return;
    if (g->quiet_refused) {
        qox_log(1, "rpc: %u more handshake%s from %u peer%s refused in %llu ms (a line for each of %u peers per %llu ms)",
                g->quiet_refused, g->quiet_refused == 1 ? "" : "s", g->quiet_peers, g->quiet_peers == 1 ? "" : "s",
                static_cast<unsigned long long>(now - g->quiet_first_ms), kLinesPerInterval,
                static_cast<unsigned long long>(qox_period_ms(kLogIntervalMs)));
        g->quiet_refused = 0;
        g->quiet_peers = 0;
    }
    g->window_ms = now ? now : 1;
    g->lines = 0;
}

void log_peer(rpc_guard* g, rpc_peer* p, uint64_t now) {
    if (!p->refused) return;
    roll_window(g, now);
    if (g->lines < kLinesPerInterval) {
        g->lines++;
        uint64_t span = now - p->first_unlogged_ms;
        qox_log(1, "rpc: %u handshake%s from %s refused in %llu ms (last code %u, %u failures in a row%s)",
                p->refused, p->refused == 1 ? "" : "s", p->text.c_str(), static_cast<unsigned long long>(span),
                p->last_code, p->all.failures, p->user.c_str());
    } else {
        if (!g->quiet_refused) g->quiet_first_ms = p->first_unlogged_ms;
        g->quiet_refused += p->refused;
        g->quiet_peers++;
    }
    p->refused = 0;
    p->logged_ms = now ? now : 1;
}

void log_dropped(rpc_guard* g, uint64_t now) {
    if (!g->dropped) return;
    qox_log(1, "rpc: %u connection%s dropped in their handshake (at most %u per peer, %u in all)",
            g->dropped, g->dropped == 1 ? "" : "s", g->last_cap_peer, g->last_cap_all);
    g->dropped = 0;
    g->dropped_logged_ms = now ? now : 1;
}

void count_dropped(rpc_guard* g, uint64_t now) {
    g->dropped++;
    if (!g->dropped_logged_ms || now - g->dropped_logged_ms >= qox_period_ms(kLogIntervalMs)) log_dropped(g, now);
}

// Drop the oldest connection in its handshake of peer `p`.
void drop_oldest(rpc_guard* g, rpc_peer* p, uint64_t now) {
    if (qox_list_empty(&p->conns)) return;
    qox_rpc_conn* c = qox_list_first_entry(&p->conns, qox_rpc_conn, guard_peer_link);
    qox_trace(7, "rpc: connection %llu dropped in its handshake", (unsigned long long)c->id);
    count_dropped(g, now);
    rpc_conn_fail(c, QOX_RPC_E_RETRY, ECONNABORTED, false);
}

void turn_expired(qox_timer* t) {
    auto* c = static_cast<qox_rpc_conn*>(t->data);
    c->turn_armed = false;
    if (c->ended || !c->sock) return;
    rpc_conn_hello_turn(c);
}

// The peer holding the most connections in their handshake; on a tie the
// one whose oldest connection is the oldest.
rpc_peer* fullest_peer(rpc_guard* g) {
    rpc_peer* best = nullptr;
    uint64_t best_oldest = 0;
    auto consider = [&](rpc_peer* p) {
        if (!p->pending || qox_list_empty(&p->conns)) return;
        uint64_t oldest = qox_list_first_entry(&p->conns, qox_rpc_conn, guard_peer_link)->id;
        if (!best || p->pending > best->pending || (p->pending == best->pending && oldest < best_oldest)) {
            best = p;
            best_oldest = oldest;
        }
    };
    for (auto& [key, p] : g->peers) consider(&p);
    consider(&g->shared);
    return best;
}

bool has_proven(const rpc_peer* p, uint64_t now) {
    for (const auto& [node, id] : p->idents)
        if (proven(&id, now)) return true;
    return false;
}

// Peer `p` was heard from: last on the list of idle peers, if it is on it.
void touch(rpc_guard* g, rpc_peer* p) {
    if (p == &g->shared || p->pending) return;
    qox_list_del(&p->idle.link);
    qox_list_add_tail(&p->idle.link, &g->idle);
}

void erase_peer(rpc_guard* g, std::map<std::string, rpc_peer>::iterator it) {
    qox_list_del(&it->second.idle.link);
    g->peers.erase(it);
}

// Room for one more peer: the least recently used idle peer without an
// identity accepted lately among the first few, else the least recently
// used idle one. False when every peer has connections in its handshake.
bool make_room(rpc_guard* g, uint64_t now) {
    if (qox_list_empty(&g->idle)) return false;
    rpc_peer* victim = nullptr;
    int looked = 0;
    qox_list_for_each(pos, &g->idle) {
        rpc_peer* q = qox_container_of(pos, rpc_idle_link, link)->peer;
        if (!has_proven(q, now)) {
            victim = q;
            break;
        }
        if (++looked >= kEvictScan) break;
    }
    if (!victim) victim = qox_container_of(g->idle.next, rpc_idle_link, link)->peer;
    // Its refusals not yet logged go to the interval's summary.
    if (victim->refused) {
        roll_window(g, now);
        if (!g->quiet_refused) g->quiet_first_ms = victim->first_unlogged_ms;
        g->quiet_refused += victim->refused;
        g->quiet_peers++;
    }
    qox_trace(7, "rpc: the table of peers is full; %s%s forgotten", victim->text.c_str(), victim->user.c_str());
    erase_peer(g, g->peers.find(victim->key));
    return true;
}

void peer_busy(rpc_guard* g, rpc_peer* p) {
    if (!p->pending++ && p != &g->shared) qox_list_del(&p->idle.link);
    g->pending++;
}

void peer_free(rpc_guard* g, rpc_peer* p) {
    if (!--p->pending && p != &g->shared) qox_list_add_tail(&p->idle.link, &g->idle);
    g->pending--;
}

}  // namespace

rpc_guard* rpc_guard_new(size_t max_peers) {
    void* mem = qox_zalloc(sizeof(rpc_guard));
    if (!mem) return nullptr;
    auto* g = new (mem) rpc_guard();
    g->max_peers = std::max<size_t>(1, max_peers);
    qox_list_init(&g->idle);
    qox_list_init(&g->shared.conns);
    qox_list_init(&g->shared.idle.link);
    g->shared.idle.peer = &g->shared;
    g->shared.text = "peers beyond the table's bound";
    return g;
}

void rpc_guard_free(rpc_guard* g) {
    if (!g) return;
    uint64_t now = rpc_now_ms();
    log_dropped(g, now);
    for (auto& [key, p] : g->peers) log_peer(g, &p, now);
    log_peer(g, &g->shared, now);
    g->window_ms = 0;
    roll_window(g, now);
    g->~rpc_guard();
    qox_free(g);
}

rpc_peer_id rpc_guard_identify(int fd, const qox_netaddr* addr) {
    rpc_peer_id id;
    uint32_t uid = 0;
    int rc = qox_socklisten_peer_uid(fd, &uid);
    if (rc == 0) {
        uint8_t u[4];
        qox_put_le32(u, uid);
        id.key.assign(1, 'u');
        id.key.append(reinterpret_cast<const char*>(u), sizeof u);
        id.user = ", local user " + std::to_string(uid);
    } else if (rc == -ENOENT || (rc != -EREMOTE && loopback(addr))) {
        id.key = "u?";
        id.user = ", local user unknown";
    } else {
        id.key = addr_key(addr);
        id.text = peer_text(addr);
        return id;
    }
    id.text = "this host";
    id.local = true;
    return id;
}

rpc_peer* rpc_guard_peer(rpc_guard* g, const rpc_peer_id& id, uint64_t now) {
    auto it = g->peers.find(id.key);
    if (it != g->peers.end()) {
        touch(g, &it->second);
        return &it->second;
    }
    if (g->peers.size() >= g->max_peers && !make_room(g, now)) return &g->shared;
    rpc_peer* p = &g->peers.try_emplace(id.key).first->second;
    p->key = id.key;
    p->text = id.text;
    p->user = id.user;
    p->local = id.local;
    qox_list_init(&p->conns);
    p->idle.peer = p;
    qox_list_add_tail(&p->idle.link, &g->idle);
    return p;
}

size_t rpc_guard_peers(const rpc_guard* g) { return g->peers.size(); }
bool rpc_guard_knows(const rpc_guard* g, const std::string& key) { return g->peers.count(key) != 0; }

bool rpc_guard_admit(qox_rpc_engine_impl* e, int fd, const qox_netaddr* addr, rpc_peer** out) {
    rpc_guard* g = e->guard;
    *out = nullptr;
    if (!g) return true;
    uint64_t now = rpc_now_ms();
    uint32_t cap_all, cap_peer;
    caps(&cap_all, &cap_peer);
    g->last_cap_all = cap_all;
    g->last_cap_peer = cap_peer;

    rpc_peer* p = rpc_guard_peer(g, rpc_guard_identify(fd, addr), now);
    if (p->pending >= cap_peer) {
        if (p->local) {
            // Nothing is read from it, no connection object is made.
            count_dropped(g, now);
            return false;
        }
        drop_oldest(g, p, now);
    } else if (g->pending >= cap_all) {
        if (rpc_peer* f = fullest_peer(g)) drop_oldest(g, f, now);
    }
    *out = p;
    return true;
}

void rpc_guard_enter(qox_rpc_conn* c, rpc_peer* p) {
    rpc_guard* g = c->eng->guard;
    if (!g || !p) return;
    c->guard_peer = p;
    qox_list_init(&c->guard_peer_link);
    qox_list_add_tail(&c->guard_peer_link, &p->conns);
    peer_busy(g, p);
}

bool rpc_guard_hello(qox_rpc_conn* c, uint64_t node_id) {
    rpc_peer* p = c->guard_peer;
    c->guard_node = node_id;
    c->guard_claimed = true;
    if (!p) return true;
    rpc_guard* g = c->eng->guard;
    uint64_t now = rpc_now_ms();
    auto it = p->idents.find(node_id);
    rpc_ident* id = it == p->idents.end() ? nullptr : &it->second;
    if (id) forget_old(&id->claim, now);
    forget_old(&p->all, now);
    rpc_claim* turn = nullptr;
    if (id && id->claim.failures >= kFreeFailures)
        turn = &id->claim;
    else if (!proven(id, now) && p->all.failures >= kFreeFailures)
        turn = &p->all;
    if (!turn) return true;
    uint64_t start = std::max(now, turn->next_start_ms);
    if (start - now > qox_period_ms(kMaxQueueMs)) {
        qox_trace(7, "rpc: connection %llu dropped: its turn is too far", (unsigned long long)c->id);
        count_dropped(g, now);
        rpc_conn_fail(c, QOX_RPC_E_RETRY, ECONNABORTED, false);
        return false;
    }
    turn->next_start_ms = start + delay_ms(turn->failures);
    uint64_t wait_ms = start - now;
    if (!wait_ms || !c->sock) return true;
    // Its turn comes later: nothing more is read from it until then (the
    // handshake time limit runs meanwhile).
    qox_trace(7, "rpc: connection %llu from %s waits %llu ms for its handshake%s", (unsigned long long)c->id,
              p->text.c_str(), (unsigned long long)wait_ms, p->user.c_str());
    qox_sock_throttle(c->sock, 1);
    init_timer(&c->turn_timer, c->eng->proc, turn_expired, c);
    c->turn_armed = true;
    mod_timer(&c->turn_timer, wait_ms);
    return true;
}

void rpc_guard_leave(qox_rpc_conn* c) {
    if (c->turn_armed) {
        del_timer_sync(&c->turn_timer);
        c->turn_armed = false;
    }
    rpc_peer* p = c->guard_peer;
    if (!p) return;
    rpc_guard* g = c->eng->guard;
    if (c->established && c->guard_claimed) rpc_guard_proven(p, c->guard_node, rpc_now_ms());
    qox_list_del(&c->guard_peer_link);
    peer_free(g, p);
    c->guard_peer = nullptr;
}

void rpc_guard_proven(rpc_peer* p, uint64_t node_id, uint64_t now) {
    p->idents[node_id].proven_ms = std::max<uint64_t>(now, 1);
}

void rpc_guard_refused(rpc_guard* g, rpc_peer* p, uint32_t code, const uint64_t* node_id, uint64_t now) {
    touch(g, p);
    count_failure(&p->all, now);
    if (node_id) {
        auto it = p->idents.find(*node_id);
        if (it == p->idents.end() && p->idents.size() < kMaxIdents) it = p->idents.try_emplace(*node_id).first;
        if (it != p->idents.end()) count_failure(&it->second.claim, now);
    }
    if (!p->refused) p->first_unlogged_ms = now;
    p->refused++;
    p->last_code = code;
    if (!p->logged_ms || now - p->logged_ms >= qox_period_ms(kLogIntervalMs)) log_peer(g, p, now);
}

void rpc_guard_failed(qox_rpc_conn* c, uint32_t code) {
    rpc_peer* p = c->guard_peer;
    if (!p || c->guard_counted) return;
    c->guard_counted = true;
    rpc_guard_refused(c->eng->guard, p, code, c->guard_claimed ? &c->guard_node : nullptr, rpc_now_ms());
}

void rpc_guard_sweep(rpc_guard* g, uint64_t now) {
    uint64_t interval = qox_period_ms(kLogIntervalMs);
    if (g->dropped && now - g->dropped_logged_ms >= interval) log_dropped(g, now);
    auto tidy = [&](rpc_peer& p) {
        if (p.refused && now - p.logged_ms >= interval) log_peer(g, &p, now);
        forget_old(&p.all, now);
        for (auto id = p.idents.begin(); id != p.idents.end();) {
            forget_old(&id->second.claim, now);
            bool keep = id->second.claim.failures || id->second.claim.next_start_ms > now || proven(&id->second, now);
            id = keep ? std::next(id) : p.idents.erase(id);
        }
        return !p.pending && !p.refused && !p.all.failures && p.all.next_start_ms <= now && p.idents.empty() &&
               (!p.logged_ms || now - p.logged_ms >= interval);
    };
    for (auto it = g->peers.begin(); it != g->peers.end();) {
        auto next = std::next(it);
        if (tidy(it->second)) erase_peer(g, it);
        it = next;
    }
    tidy(g->shared);
    roll_window(g, now);
}

void rpc_guard_tick(qox_rpc_engine_impl* e) {
    if (e->guard) rpc_guard_sweep(e->guard, rpc_now_ms());
}
