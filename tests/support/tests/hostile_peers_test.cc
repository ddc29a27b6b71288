// A daemon against hostile peers and local users, as an attacker would try
// it: the test daemon runs as a real process and is attacked over loopback
// from addresses of its own (127.0.0.2 and up), or by other local users
// (nobody, or users without a name) from any loopback address, while a
// client with the cluster key calls it from 127.0.0.1. A peer on this host
// is its local user, whatever address it comes from.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../../../platform/tests/rpc_raw.h"
#include "qox/util.h"
#include "qox_auth.h"
#include "qox_auth_wire.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/hs_flood.h"
#include "quarn_test/test_daemon.h"

namespace {

using namespace quarn_test;
using namespace rpcraw;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kId = 0x0800000000000021ull;

std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// True when the peer closed `fd` (what it sent before is drained).
bool peer_closed(int fd) {
    uint8_t sink[512];
    for (;;) {
        ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r > 0) continue;
        if (r == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// A process of the user nobody (only system calls after the fork) that
// opens `path`, locks it and waits to be killed.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(1);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            char c = 'h';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class HostilePeers : public ::testing::Test {
protected:
    Daemon& start_daemon(const StartOptions& so = {}, std::vector<std::string> extra = {}) {
        std::string dir = sys_.service_dir(kId);
        port_ = free_port();
        sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        std::vector<std::string> args{"-r", sys_.cluster_root(), "-i", hex_id(kId)};
        args.insert(args.end(), extra.begin(), extra.end());
        Daemon& d = sys_.start(kTestDaemon, args, so);
        EXPECT_TRUE(d.wait_listening(port_)) << d.log();
        return d;
    }

    std::shared_ptr<Reply> ping() { return client_.call(port_, Client::request(QOX_STOR_PING_REQ, kId)); }

    struct KeyedPings {
        int ok = 0;                 // of 10
        long long slowest_ms = 0;
    };
    // Once a guesser on this host is past its free failures and the turn
    // queue's bound (the daemon logs that it waits), ten pings, each on a new
    // connection, so each one's handshake meets the guesser's.
    KeyedPings keyed_pings_under_guesses(Daemon& d) {
        KeyedPings p;
        EXPECT_TRUE(eventually([&] { return d.log().find("from this host waits") != std::string::npos; })) << d.log();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (int i = 0; i < 10; i++) {
            client_.reset(port_);
            auto t0 = Clock::now();
            p.ok += ping()->status == 0u;
            p.slowest_ms = std::max(p.slowest_ms, ms_since(t0));
        }
        return p;
    }

    // One digest handshake from 127.0.0.<from> with a response that proves
    // nothing. How long the daemon took to answer the hello with its
    // challenge (its wait for the turn of this address); -1 when it did not
    // get that far.
    long long failed_handshake(uint8_t from, uint64_t node = 0) {
        int fd = raw_connect(port_, 10000, from);
        if (fd < 0) return -1;
        auto t0 = Clock::now();
        std::vector<uint8_t> hello = valid_hello("digest", sys_.cluster_id());
        qox_put_le64(hello.data() + QOX_RPC_HELLO_OFF_NODE, node);
        raw_send(fd, hello);
        uint8_t md5[16];
        qox_md5(sys_.cluster().data(), sys_.cluster().size(), md5);
        raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, std::vector<uint8_t>(md5, md5 + 16)));
        long long waited = -1;
        if (raw_frame(fd).size() == QOX_RPC_HELLO_LEN && raw_frame(fd).size() == 24u + 48u) {
            waited = ms_since(t0);
            std::vector<uint8_t> bad(100, 7);
            qox_put_le32(bad.data() + 32, 20);
            raw_send(fd, engine_frame(QOX_RPC_FRAME_AUTH, bad));
            auto refuse = raw_frame(fd);
            uint32_t code = 0;
            if (qox_rpc_parse_refuse(refuse.data(), static_cast<uint32_t>(refuse.size()), &code) != 0 ||
                code != QOX_RPC_E_AUTH)
                waited = -1;
        }
        close(fd);
        return waited;
    }

    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    uint16_t port_ = 0;
};

// Log lines at the default level (0 to 2) that contain `text`.
std::vector<std::string> loud_lines(const std::string& log, const std::string& text) {
    static const std::regex level(R"(\] [0-2]: )");
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t eol = log.find('\n', pos);
        std::string line = log.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (line.find(text) != std::string::npos && std::regex_search(line, level)) out.push_back(line);
        if (eol == std::string::npos) break;
        pos = eol + 1;
    }
    return out;
}

// Another local user who holds the key writers' lock file (as an older
// installation left it: open to everybody) neither keeps a daemon from
// starting nor stalls its loop; a key replaced on disk meanwhile is picked
// up by the next connection.
TEST_F(HostilePeers, ALockHeldByAnotherUserStallsNothingAndANewKeyIsPickedUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a lock holder as another user";
    const std::string keys = sys_.keys_dir();
    const std::string lock = keys + "/" QOX_AUTH_DIGEST_LOCK_FILE;
    for (const std::string& d : {sys_.root(), sys_.path("/var"), sys_.path("/var/lib"), keys})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(chmod(lock.c_str(), 0444), 0);
    LockHolder holder(lock);
    ASSERT_TRUE(holder.held());

    start_daemon();
    EXPECT_EQ(ping()->status, 0u);

    // A new key (same salt) replaces the file by rename, as a writer does.
    std::string old_file = sys_.read(keys + "/" QOX_AUTH_DIGEST_KEY_FILE);
    ASSERT_EQ(old_file.size(), size_t{QOX_AUTH_KEY_FILE_LEN});
    const std::string password = "a new cluster password";
    uint8_t file[QOX_AUTH_KEY_FILE_LEN];
    memcpy(file + QOX_AUTH_KEY_FILE_OFF_SALT, old_file.data() + QOX_AUTH_KEY_FILE_OFF_SALT, QOX_AUTH_SALT_LEN);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), file + QOX_AUTH_KEY_FILE_OFF_SALT,
                                QOX_AUTH_SALT_LEN, QOX_AUTH_PBKDF2_ITER, EVP_sha256(), QOX_AUTH_KEY_LEN, file),
              1);
    std::string tmp = keys + "/new.key";
    sys_.write(tmp, std::string(reinterpret_cast<char*>(file), sizeof file));
    ASSERT_EQ(chmod(tmp.c_str(), 0440), 0);
    ASSERT_EQ(rename(tmp.c_str(), (keys + "/" QOX_AUTH_DIGEST_KEY_FILE).c_str()), 0);

    // This process's client reads the new file too: only a daemon that took
    // the new key lets it in.
    client_.reset(port_);
    EXPECT_EQ(ping()->status, 0u);
    for (int i = 0; i < 3; i++) {
        client_.reset(port_);
        EXPECT_EQ(ping()->status, 0u);
    }
}

// A flood of bare connections by another local user (nobody), each from an
// address of its own, well past the daemon's descriptor limit: they are one
// peer, all but its bound of them are dropped, the daemon keeps its
// descriptors, and a client with the key is served as usual.
TEST_F(HostilePeers, AFloodOfBareConnectionsIsDroppedAndKeyedClientsAreServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    StartOptions so;
    so.nofile = 1024;   // 32 in their handshake per peer
    Daemon& d = start_daemon(so);
    auto started = Clock::now();
    HsFlood hold("nobody", {"hold", std::to_string(port_), "1200", "120", "spread"}, sys_.path("/logs/hold.out"));
    ASSERT_TRUE(hold.started());
    ASSERT_TRUE(eventually([&] { return flood_count(hold.output(), "held") >= 0; })) << hold.output();
    EXPECT_GE(flood_count(hold.output(), "held"), 1100) << hold.output();
    // Its connections were queued before this one: the daemon has seen them.
    auto r = ping();
    EXPECT_EQ(r->status, 0u);

    // All but the peer's bound of them were closed at once, before the
    // daemon sent its hello (a few more may have taken the places of those
    // whose handshake time ran out meanwhile).
    EXPECT_EQ(hold.stop(), 0);
    const long greeted = flood_count(hold.output(), "greeted");
    EXPECT_GE(greeted, 0) << hold.output();
    EXPECT_LE(greeted, 3 * 32) << hold.output();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(ping()->status, 0u);

    // Logged at once, then once per interval (10 s), not per connection.
    std::string log = d.log();
    auto lines = loud_lines(log, "dropped in their handshake");
    size_t allowed = 2 + static_cast<size_t>(ms_since(started) / 10000);
    EXPECT_GE(lines.size(), 1u) << log;
    EXPECT_LE(lines.size(), allowed) << log;
    EXPECT_TRUE(loud_lines(log, "127.1.").empty()) << log;
}

// Failed handshakes from this host: after a few, the handshakes making
// their claim wait for their turn, longer with every failure; they are
// logged per peer and interval with a count; a client with the key from
// another address, whose claim the daemon accepted before, is not slowed.
TEST_F(HostilePeers, RepeatedFailedHandshakesAreSlowedAndLoggedInAggregate) {
    StartOptions so;
    so.env.push_back("QUARN_TIME_DIVISOR=4");   // delays 25..500 ms, log interval 2.5 s
    Daemon& d = start_daemon(so, {"-d", "7"});
    constexpr uint64_t kGoodNode = 0x8000000000000077ull;
    client_.on_loop([&] { client_.engine()->node_id = kGoodNode; });
    ASSERT_EQ(ping()->status, 0u);
    const int kAttempts = 12;
    auto started = Clock::now();
    std::vector<long long> waits;
    for (int i = 0; i < kAttempts; i++) {
        long long w = failed_handshake(3);
        ASSERT_GE(w, 0) << "attempt " << i << "\n" << d.log();
        waits.push_back(w);
    }
    long long late = waits[8] + waits[9] + waits[10] + waits[11];
    EXPECT_GE(late, 500) << "the last handshakes were not slowed";

    // Meanwhile a client with the key from 127.0.0.1 waits for no turn.
    // (The guesser shares this host with it: no handshake waits meanwhile.)
    const std::string uid = "local user " + std::to_string(geteuid());
    auto count_waits = [&] {
        const std::string log = d.log();
        size_t n = 0;
        for (size_t at = log.find(" waits "); at != std::string::npos; at = log.find(" waits ", at + 1)) n++;
        return n;
    };
    const size_t waits_before = count_waits();
    EXPECT_GT(waits_before, 0u) << d.log();
    EXPECT_NE(d.log().find("from this host waits"), std::string::npos) << d.log();
    client_.reset(port_);
    EXPECT_EQ(ping()->status, 0u);
    EXPECT_EQ(count_waits(), waits_before) << d.log();

    // Refusals: a line at once, then one per interval with the count; in
    // all as many as there were, in a few lines; nothing per connection.
    static const std::regex counted(R"(: (\d+) handshakes? from this host refused)");
    int total = 0;
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
        lines = loud_lines(d.log(), "from this host refused");
        total = 0;
        for (const std::string& l : lines) {
            std::smatch m;
            if (std::regex_search(l, m, counted)) total += std::stoi(m[1]);
            EXPECT_NE(l.find(uid + ")"), std::string::npos) << l;
        }
        return total == kAttempts;
    })) << total << "\n" << d.log();
    size_t allowed = 2 + static_cast<size_t>(ms_since(started) / 2500);   // at once, then per interval
    EXPECT_LE(lines.size(), std::min<size_t>(allowed, kAttempts - 1)) << d.log();
    EXPECT_TRUE(loud_lines(d.log(), "bad digest").empty()) << d.log();
    EXPECT_TRUE(loud_lines(d.log(), "127.0.0.3:").empty()) << d.log();
}

// A password guesser on the host of a service: its failures slow the
// handshakes that make its claim (node id 0, the raw hello's), not a keyed
// client of another node id from the same address, which the daemon
// accepted before and now takes at once, every time.
TEST_F(HostilePeers, AGuesserSlowsItsOwnClaimNotKeyedPeersOfTheSameAddress) {
    Daemon& d = start_daemon({}, {"-d", "7"});
    constexpr uint64_t kGoodNode = 0x8000000000000077ull;
    client_.on_loop([&] { client_.engine()->node_id = kGoodNode; });
    ASSERT_EQ(ping()->status, 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 4; i++)
        guessers.emplace_back([&] {
            while (!stop) {
                failed_handshake(1);
                attempts++;
            }
        });
    const KeyedPings p = keyed_pings_under_guesses(d);
    const int ok = p.ok;
    const long long slowest = p.slowest_ms;
    // A guesser that claims a new identity each time gets no free turns:
    // identities never accepted from the address wait their turn too.
    failed_handshake(1, 0x1001);
    long long rotated = failed_handshake(1, 0x1002);
    EXPECT_TRUE(rotated < 0 || rotated >= 1000) << rotated;
    stop = true;
    for (auto& t : guessers) t.join();
    EXPECT_EQ(ok, 10) << d.log();
    EXPECT_LT(slowest, 1000) << "a keyed handshake waited for the guesser's turn";
    EXPECT_TRUE(d.running());
}

// A flood of bare connections by ten local users at once (each from
// addresses of its own), past the daemon's bound of connections in their
// handshake: each new one drops the oldest of the user that holds the most
// of them, never the one handshake under way of root, and a keyed client is
// served meanwhile.
TEST_F(HostilePeers, AFloodFromManyAddressesLeavesALoneHandshakeInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as other users";
    StartOptions so;
    so.nofile = 1024;   // 256 in their handshake at most, 32 per peer
    Daemon& d = start_daemon(so);

    // All at once: a handshake is given 5 s.
    std::vector<std::unique_ptr<HsFlood>> users;
    for (int i = 0; i < 10; i++) {
        users.push_back(std::make_unique<HsFlood>(static_cast<uid_t>(40001 + i),
                                                  std::vector<std::string>{"hold", std::to_string(port_), "30", "120",
                                                                           "spread"},
                                                  sys_.path("/logs/hold" + std::to_string(i) + ".out")));
        ASSERT_TRUE(users.back()->started());
    }
    for (auto& u : users) ASSERT_TRUE(eventually([&] { return flood_count(u->output(), "held") == 30; })) << u->output();
    int lone = raw_connect(port_, 2000, 1);
    ASSERT_GE(lone, 0);
    raw_send(lone, valid_hello("digest", sys_.cluster_id()));
    ASSERT_EQ(raw_frame(lone).size(), QOX_RPC_HELLO_LEN);
    // 300 from ten users, 30 each, and root's: the oldest of the fullest
    // users are dropped, not root's one handshake.
    EXPECT_TRUE(eventually([&] { return !loud_lines(d.log(), "dropped in their handshake").empty(); })) << d.log();
    EXPECT_FALSE(peer_closed(lone)) << "the lone handshake was dropped";
    EXPECT_EQ(ping()->status, 0u);
    for (auto& u : users) EXPECT_EQ(u->stop(), 0);
    close(lone);
    EXPECT_TRUE(d.running());
}

// Another local user (nobody) floods the daemon from many loopback
// addresses in two shapes at once: connections that send a frame the
// daemon refuses and close, each from a new address, and connections held
// silent, each from an address of its own. Its connections are one peer:
// those beyond its bound are closed at once, its refusals are logged in a
// few lines, not one per address, and root's client is served throughout.
TEST_F(HostilePeers, AnotherLocalUserFromManyAddressesIsOnePeer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    StartOptions so;
    so.nofile = 1024;   // 32 in their handshake per peer
    Daemon& d = start_daemon(so);
    ASSERT_EQ(ping()->status, 0u);
    auto started = Clock::now();
    HsFlood junk("nobody", {"junk", std::to_string(port_), "4", "120"}, sys_.path("/logs/junk.out"));
    HsFlood hold("nobody", {"hold", std::to_string(port_), "600", "120", "spread"}, sys_.path("/logs/hold.out"));
    ASSERT_TRUE(junk.started());
    ASSERT_TRUE(hold.started());
    ASSERT_TRUE(eventually([&] { return flood_count(hold.output(), "held") >= 0; })) << hold.output();
    EXPECT_GE(flood_count(hold.output(), "held"), 500) << hold.output();
    int ok = 0;
    for (int i = 0; i < 10; i++) {
        client_.reset(port_);
        ok += ping()->status == 0u;
    }
    EXPECT_EQ(junk.stop(), 0);
    EXPECT_EQ(hold.stop(), 0);
    EXPECT_EQ(ok, 10) << d.log();
    EXPECT_GT(flood_count(junk.output(), "junk"), 100) << junk.output();
    // Held from 600 addresses, taken only up to the bound of one peer (a
    // few more in the places of those whose handshake time ran out); the
    // others were closed before the daemon sent its hello.
    const long greeted = flood_count(hold.output(), "greeted");
    EXPECT_GE(greeted, 0) << hold.output();
    EXPECT_LE(greeted, 3 * 32) << hold.output();
    // Refusals: a few lines per interval (10 s) for the user, and for the
    // connections whose user could not be told (already closed), not one per
    // address.
    EXPECT_TRUE(eventually([&] { return !loud_lines(d.log(), "refused").empty(); })) << d.log();
    const std::string log = d.log();
    const size_t intervals = 1 + static_cast<size_t>(ms_since(started) / 10000);
    EXPECT_LE(loud_lines(log, "refused").size(), 4 * intervals) << log;
    EXPECT_TRUE(loud_lines(log, "127.1.").empty()) << log;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(ping()->status, 0u);
}

// Another local user (nobody) holds many connections in their handshake
// from 127.0.0.1, past the bound of one peer: the oldest of its own are
// dropped, not the one handshake under way of root from that address.
TEST_F(HostilePeers, AnotherLocalUsersConnectionsLeaveRootsHandshakeInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
    StartOptions so;
    so.nofile = 1024;   // 32 in their handshake per peer
    Daemon& d = start_daemon(so);
    int lone = raw_connect(port_, 2000);
    ASSERT_GE(lone, 0);
    raw_send(lone, valid_hello("digest", sys_.cluster_id()));
    ASSERT_EQ(raw_frame(lone).size(), QOX_RPC_HELLO_LEN);

    HsFlood hold("nobody", {"hold", std::to_string(port_), "100", "60"}, sys_.path("/logs/hold.out"));
    ASSERT_TRUE(hold.started());
    ASSERT_TRUE(eventually([&] { return hold.output() == "held 100\n"; })) << hold.output();
    // The daemon has seen them all once its log says it dropped some.
    EXPECT_TRUE(eventually([&] { return !loud_lines(d.log(), "dropped in their handshake").empty(); })) << d.log();
    EXPECT_FALSE(peer_closed(lone)) << "root's handshake was dropped for another user's connections";
    EXPECT_EQ(hold.stop(), 0);
    close(lone);
    EXPECT_TRUE(d.running());
}

// A password guesser that is another local user (nobody) floods the daemon
// from 127.0.0.1 with handshakes claiming node id 0, the claim every
// control tool makes: its own handshakes are slowed to a few a second, and
// a keyed client of root making that same claim from that same address
// waits for none of its turns.
TEST_F(HostilePeers, AnotherLocalUsersGuessesAreSlowedAndRootsSameClaimIsNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the guesser as another user";
    Daemon& d = start_daemon({}, {"-d", "7"});
    ASSERT_EQ(ping()->status, 0u);   // root's node id 0 accepted from 127.0.0.1

    HsFlood guesser("nobody", {"guess", std::to_string(port_), sys_.cluster(), "4", "60"},
                    sys_.path("/logs/guess.out"));
    ASSERT_TRUE(guesser.started());
    const KeyedPings p = keyed_pings_under_guesses(d);
    const int ok = p.ok;
    const long long slowest = p.slowest_ms;
    EXPECT_EQ(guesser.stop(), 0);
    HsGuesses g = parse_guesses(guesser.output());
    printf("root's handshakes under the flood: %d of 10 served, the slowest in %lld ms; the guesser: %ld connections, "
           "%ld handshakes run (%ld refused) in %.1f s\n",
           ok, slowest, g.attempts, g.ran, g.refused, g.seconds);
    EXPECT_EQ(ok, 10) << d.log();
    EXPECT_LT(slowest, 1000) << "root's handshake waited for another user's turn";
    // Its own handshakes: 5 free, then one at a time 0.1 s to 2 s apart,
    // where unslowed they would run by the hundred a second.
    ASSERT_GT(g.seconds, 0) << guesser.output();
    EXPECT_GE(g.ran, 5);
    EXPECT_LT(static_cast<double>(g.ran), 20 + 2 * g.seconds) << guesser.output();
    // Its refusals are logged as its own.
    EXPECT_FALSE(loud_lines(d.log(), "local user 65534)").empty()) << d.log();
    EXPECT_TRUE(d.running());
}

}  // namespace
