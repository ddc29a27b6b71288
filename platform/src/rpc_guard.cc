// The endpoints' guard against hostile peers: bounds on the connections
// still in their handshake, a delay for the handshakes whose claims keep
// failing, and log lines per peer and interval instead of per connection.
//
// Peers: a remote peer is its address (an IPv4 address, an IPv6 /64). A
// peer on this host (loopback, or the host's own address) is its address
// and the local user that owns its socket, looked up once at accept
// (qox_socklisten_peer_uid): every local user connects from the same
// addresses, and the control tools all claim node id 0 from them, so
// without the user one local user's failures would hold the others' tools
// out. A local peer whose user cannot be told counts as its address alone,
// apart from the users that could be told.
//
// Connections in their handshake: every accepted connection counts from its
// accept until its peer is accepted (CS_OPEN) or it ends. At most a quarter
// of the descriptor limit may be in the handshake at once, and at most a
// thirty-second of it from one peer. A new connection beyond the bound of
// its peer drops that peer's oldest connection still in its handshake;
// beyond the overall bound it drops the oldest of the peer that holds the
// most of them (the oldest such peer on a tie), so a flood from many
// addresses or users can never push out the one handshake of a good client,
// nor starve the descriptors that proven peers and the service's files need.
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

struct rpc_peer {
    std::string text;               // the address, for log lines
    bool local = false;             // a local user's (uid) at the address
    uint32_t uid = 0;
    qox_list conns;                 // its connections in their handshake, oldest first
    uint32_t pending = 0;
    rpc_claim all;                  // every failure at the address
    std::map<uint64_t, rpc_ident> idents;    // by the node id a hello claimed
    uint32_t refused = 0;           // refusals not yet logged
    uint32_t last_code = 0;
    uint64_t logged_ms = 0;         // last log line (0: none yet)
    uint64_t first_unlogged_ms = 0;
};

struct rpc_guard {
    std::map<std::string, rpc_peer> peers;   // by peer_key; values stay where they are
    uint32_t pending = 0;
    uint32_t dropped = 0;                    // drops not yet logged
    uint64_t dropped_logged_ms = 0;
    uint32_t last_cap_all = 0, last_cap_peer = 0;
};

namespace {

// IPv4 addresses (also IPv4-mapped IPv6 ones) by their 4 bytes, IPv6 by
// their /64: a host holds a whole /64 as easily as one address. A local
// user's peer adds the user.
std::string peer_key(const qox_netaddr* a, const uint32_t* uid) {
    const uint8_t* b = a->b + 8;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::string key;
    switch (qox_netaddr_family(a)) {
    case QOX_NETADDR_IPV4:
        key = std::string("4") + std::string(reinterpret_cast<const char*>(b), 4);
        break;
    case QOX_NETADDR_IPV6:
        if (memcmp(b, kMapped, sizeof kMapped) == 0)
            key = std::string("4") + std::string(reinterpret_cast<const char*>(b + 12), 4);
        else
            key = std::string("6") + std::string(reinterpret_cast<const char*>(b), 8);
        break;
    default:
        key = "-";
    }
    if (uid) {
        uint8_t u[4];
        qox_put_le32(u, *uid);
        key += 'u';
        key.append(reinterpret_cast<const char*>(u), sizeof u);
    }
    return key;
}

// ", local user N" after the address of a local user's peer (log lines).
std::string user_text(const rpc_peer* p) { return p->local ? ", local user " + std::to_string(p->uid) : ""; }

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

void log_peer(rpc_peer* p, uint64_t now) {
    if (!p->refused) return;
    uint64_t span = now - p->first_unlogged_ms;
    qox_log(1, "rpc: %u handshake%s from %s refused in %llu ms (last code %u, %u failures in a row%s)", p->refused,
            p->refused == 1 ? "" : "s", p->text.c_str(), static_cast<unsigned long long>(span), p->last_code,
            p->all.failures, user_text(p).c_str());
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
    for (auto& [key, p] : g->peers) {
        if (!p.pending || qox_list_empty(&p.conns)) continue;
        uint64_t oldest = qox_list_first_entry(&p.conns, qox_rpc_conn, guard_peer_link)->id;
        if (!best || p.pending > best->pending || (p.pending == best->pending && oldest < best_oldest)) {
            best = &p;
            best_oldest = oldest;
        }
    }
    return best;
}

}  // namespace

rpc_guard* rpc_guard_new(void) {
    void* mem = qox_zalloc(sizeof(rpc_guard));
    if (!mem) return nullptr;
    auto* g = new (mem) rpc_guard();
    return g;
}

void rpc_guard_free(rpc_guard* g) {
    if (!g) return;
    log_dropped(g, rpc_now_ms());
    for (auto& [key, p] : g->peers) log_peer(&p, rpc_now_ms());
    g->~rpc_guard();
    qox_free(g);
}

bool rpc_guard_admit(qox_rpc_engine_impl* e, int fd, const qox_netaddr* addr, rpc_peer** out) {
    rpc_guard* g = e->guard;
    *out = nullptr;
    if (!g) return true;
    uint32_t uid = 0;
    bool local = qox_socklisten_peer_uid(fd, &uid) == 0;
    uint64_t now = rpc_now_ms();
    uint32_t cap_all, cap_peer;
    caps(&cap_all, &cap_peer);
    g->last_cap_all = cap_all;
    g->last_cap_peer = cap_peer;

    auto [it, fresh] = g->peers.try_emplace(peer_key(addr, local ? &uid : nullptr));
    rpc_peer* p = &it->second;
    if (fresh) {
        qox_list_init(&p->conns);
        p->text = peer_text(addr);
        p->local = local;
        p->uid = uid;
    }
    if (p->pending >= cap_peer) {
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
    p->pending++;
    g->pending++;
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
              p->text.c_str(), (unsigned long long)wait_ms, user_text(p).c_str());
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
    if (c->established && c->guard_claimed) p->idents[c->guard_node].proven_ms = std::max<uint64_t>(rpc_now_ms(), 1);
    qox_list_del(&c->guard_peer_link);
    p->pending--;
    g->pending--;
    c->guard_peer = nullptr;
}

void rpc_guard_failed(qox_rpc_conn* c, uint32_t code) {
    rpc_peer* p = c->guard_peer;
    if (!p || c->guard_counted) return;
    c->guard_counted = true;
    uint64_t now = rpc_now_ms();
    count_failure(&p->all, now);
    if (c->guard_claimed) {
        auto it = p->idents.find(c->guard_node);
        if (it == p->idents.end() && p->idents.size() < kMaxIdents) it = p->idents.try_emplace(c->guard_node).first;
        if (it != p->idents.end()) count_failure(&it->second.claim, now);
    }
    if (!p->refused) p->first_unlogged_ms = now;
    p->refused++;
    p->last_code = code;
    if (!p->logged_ms || now - p->logged_ms >= qox_period_ms(kLogIntervalMs)) log_peer(p, now);
}

void rpc_guard_tick(qox_rpc_engine_impl* e) {
    rpc_guard* g = e->guard;
    if (!g) return;
    uint64_t now = rpc_now_ms();
    uint64_t interval = qox_period_ms(kLogIntervalMs);
    if (g->dropped && now - g->dropped_logged_ms >= interval) log_dropped(g, now);
    for (auto it = g->peers.begin(); it != g->peers.end();) {
        rpc_peer& p = it->second;
        if (p.refused && now - p.logged_ms >= interval) log_peer(&p, now);
        forget_old(&p.all, now);
        for (auto id = p.idents.begin(); id != p.idents.end();) {
            forget_old(&id->second.claim, now);
            bool keep = id->second.claim.failures || id->second.claim.next_start_ms > now || proven(&id->second, now);
            id = keep ? std::next(id) : p.idents.erase(id);
        }
        bool idle = !p.pending && !p.refused && !p.all.failures && p.all.next_start_ms <= now && p.idents.empty() &&
                    (!p.logged_ms || now - p.logged_ms >= interval);
        it = idle ? g->peers.erase(it) : std::next(it);
    }
}
