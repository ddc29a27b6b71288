// Three hosts on 127.0.0.2, .3 and .4, each with its own sysroot and agent,
// one configuration service and one shared file system: the agents learn
// each other's services by authenticated gossip, a host whose agent is
// down is banned and its movable servers move to the others, and its agent,
// started again, lifts the ban and takes them back. A peer without the
// cluster key is cut off and changes nothing. Objects written through the
// client API read back after every move, and after kill -9 of an agent and
// its servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <random>

#include "../../ctl/tests/ctl_run.h"
#include "agent_util.h"
#include "gossip_format.h"
#include "qox_auth.h"
#include "quarn_ctl/password.h"

namespace {

using namespace agent_test;

constexpr const char* kPassword = "a cluster password";
const std::string kUri = "dovranix://c1/cluster1";
constexpr uint64_t kHosts[3] = {0x5eed0a02, 0x5eed0a03, 0x5eed0a04};
constexpr uint64_t kSvcs[4] = {0x0800000000000001ull, 0x0800000000000002ull, 0x1000000000000003ull,
                               0x1000000000000004ull};

struct Host {
    std::unique_ptr<Sysroot> sys;
    std::string ip;
    uint16_t port = 0;   // gossip; RPC is the next one
    Daemon* agent = nullptr;
    std::string hostname() const { return ip + ":" + std::to_string(port); }
};

// A port pair free on `ip`, below the ephemeral range, so that no outgoing
// connection of a test running beside this one takes it before the agent
// listens.
uint16_t free_pair_on(const std::string& ip) { return free_ports(2, ip); }

class ThreeHosts : public ::testing::Test {
protected:
    ThreeHosts() {
        cfg_port_ = free_port();
        SysrootOptions o;
        o.cluster = "127.0.0.1:" + std::to_string(cfg_port_);
        o.make_keys = false;
        for (int i = 0; i < 3; i++) {
            o.host_id = kHosts[i];
            hosts_[i].sys = std::make_unique<Sysroot>(o);
            hosts_[i].ip = "127.0.0." + std::to_string(i + 2);
            hosts_[i].port = free_pair_on(hosts_[i].ip);
        }
        // One shared file system, mounted on every host; one key (as the
        // control tool derives it) on every host.
        shared_ = hosts_[0].sys->path("/shared");
        fs::create_directories(shared_ + "/.dovranix.info");
        hosts_[0].sys->write(shared_ + "/.dovranix.info/clustername", "c1\n");
        uint8_t material[QUARN_PASSW_KEY_LEN];
        EXPECT_EQ(quarn_passw_derive(kPassword, strlen(kPassword), o.cluster.c_str(), material), 0);
        Sysroot& a = *hosts_[0].sys;
        EXPECT_TRUE(a.make_keys(std::string(reinterpret_cast<char*>(material), sizeof material), a.keys_dir()));
        for (Host& h : hosts_) {
            Sysroot& s = *h.sys;
            fs::permissions(s.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
            if (&s != &a)
                fs::copy_file(a.keys_dir() + "/auth_digest.key", s.keys_dir() + "/auth_digest.key",
                              fs::copy_options::overwrite_existing);
            fs::create_directories(s.path("/proc"));
            s.write(s.path("/proc/mounts"), "dovranix://c1 " + shared_ + " fuse rw 0 0\n");
            fs::create_directories(s.path("/usr/bin"));
            fs::create_directories(s.path("/var/log/quarn"));
            fs::create_symlink(binary("ns/quarnns"), s.path("/usr/bin/quarnns"));
            fs::create_symlink(binary("os/quarnos"), s.path("/usr/bin/quarnos"));
            s.service_dir(0, false);
            s.write(s.cluster_root() + "/quarn-agent.cfg",
                    "log_dir = " + s.path("/var/log/quarn") + "\nrestart_timeout = 1\n");
        }
        // The keys of this process follow host A (its client calls the agents).
        use(0);
        EXPECT_EQ(qox_auth_init(o.cluster.c_str(), nullptr, a.keys_dir().c_str()), 0);
        client_ = std::make_unique<Client>(a.cluster_id());
    }
    ~ThreeHosts() override { client_.reset(); }

    // Later children inherit host i's sysroot.
    void use(int i) { setenv("QUARN_SYSROOT", hosts_[i].sys->root().c_str(), 1); }

    std::string svc_path(uint64_t id) const { return kUri + "/services/" + hex(id); }
    std::string croot() const { return shared_ + "/cluster1"; }

    void start_cfg() {
        Sysroot& a = *hosts_[0].sys;
        CfgRoot c;
        for (int i = 0; i < 4; i++) {
            uint64_t lo = (i % 2) * 0x80000000ull;
            c.services.push_back(cfg_svc_line(kSvcs[i], lo, lo + 0x7fffffff, svc_path(kSvcs[i])));
        }
        for (const Host& h : hosts_) c.hosts.push_back(cfg_host_line(h.sys->host_id(), h.hostname(), kUri));
        std::string root = a.cluster_root();
        write_cfg_root(a, root, c);
        a.write(root + "/services/ffffffffffffffff/control/listen_addr", "127.0.0.1:" + std::to_string(cfg_port_) + "\n");
        use(0);
        Daemon& d = a.start("cfg/quarncfg-service", {"-r", root});
        ASSERT_TRUE(d.wait_log("configuration loaded")) << d.log();
        ctl_test::RunOptions ro;
        ro.input = std::string(kPassword) + "\n";
        auto r = ctl_test::run_ctl(a.path("/logs"),
                                   {"init-storage", "-P", "-n", "127.0.0.1:" + std::to_string(cfg_port_), "-s", shared_},
                                   ro);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Daemon& start_agent(int i, int divisor = 10) {
        use(i);
        StartOptions so;
        so.log_file = false;
        so.env = {"QUARN_TIME_DIVISOR=" + std::to_string(divisor)};
        hosts_[i].agent = &hosts_[i].sys->start("agent/quarn-agent", {"-i", "-d", "8"}, so);
        use(0);
        return *hosts_[i].agent;
    }

    ctl_test::CtlRun ctl_on(int i, const std::vector<std::string>& args) {
        use(i);
        auto r = ctl_test::run_ctl(hosts_[i].sys->path("/logs"), args);
        use(0);
        return r;
    }

    // Host i's running-services list: id -> entry (empty on an error).
    std::map<uint64_t, qox_stor_svc_status_entry> status(int i) {
        std::map<uint64_t, qox_stor_svc_status_entry> out;
        std::vector<uint8_t> m(112);
        qox_stor_hdr_init(m.data(), 112, QOX_STOR_LIST_SVC_REQ, 0);
        qox_stor_ls_req_encode(m.data(), 0, 0);
        uint16_t port = static_cast<uint16_t>(hosts_[i].port + 1);
        client_->route(port, hosts_[i].ip);
        auto r = client_->call(port, std::move(m));
        if (!r || r->code() || r->bytes.size() < QOX_STOR_LS_RSP_FIXED) return out;
        qox_stor_list_page pg{};
        uint32_t len = static_cast<uint32_t>(r->bytes.size());
        if (qox_stor_ls_rsp_decode(r->bytes.data(), len, &pg)) return out;
        uint32_t off = QOX_STOR_LS_RSP_FIXED;
        for (uint32_t k = 0; k < pg.count; k++) {
            qox_stor_svc_status_entry e;
            uint32_t size = 0;
            if (qox_stor_status_entry_decode(r->bytes.data(), len, off, &e, &size)) break;
            out[e.id] = e;
            off += size;
        }
        return out;
    }

    // Every service ACTIVE with an address in host i's list; *where gets
    // each one's host.
    bool all_active(int i, std::map<uint64_t, uint64_t>* where = nullptr) {
        auto st = status(i);
        if (st.size() != 4) return false;
        for (auto& [id, e] : st) {
            if (e.status != 3 || e.addrs.size() != 1) return false;
            if (where) (*where)[id] = e.host_id;
        }
        return true;
    }

    // Every object of `set` (written through host `from`) reads back through
    // host `on`. Right after a move a host's client may still be told an
    // old address for a while; a read that fails is tried again.
    bool reads_back(ObjectSet& set, int on, int from) {
        if (eventually([&] { return set.read_back(*hosts_[on].sys, *hosts_[from].sys, true); }, 60s)) return true;
        return set.read_back(*hosts_[on].sys, *hosts_[from].sys);
    }

    uint64_t bonding_epoch() const { return strtoull(read_file(croot() + "/bonding.cfg").c_str(), nullptr, 10); }
    std::string bonding_content() const {
        return read_file(croot() + "/bonding.cfg." + std::to_string(bonding_epoch()));
    }

    uint16_t cfg_port_ = 0;
    Host hosts_[3];
    std::string shared_;
    std::unique_ptr<Client> client_;
};

// A raw connection to `ip`:`port` that speaks gossip frames without the
// handshake. True when the agent ends it.
bool raw_peer_is_cut_off(const std::string& ip, uint16_t port, uint64_t claimed_sender, uint64_t subject) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    std::vector<uint8_t> out;
    auto frame = [&](uint32_t type, const std::vector<uint8_t>& payload) {
        gossip_hdr h;
        h.type = type;
        h.size = static_cast<uint32_t>(payload.size());
        h.sender = claimed_sender;
        uint8_t b[GOSSIP_HDR_SIZE];
        gossip_hdr_encode(h, b);
        out.insert(out.end(), b, b + GOSSIP_HDR_SIZE);
        out.insert(out.end(), payload.begin(), payload.end());
    };
    // A KNOWN_CONFIG that claims huge counters for the subject, then its
    // "blob": a record that would mark every service FAILED.
    std::vector<uint8_t> known(8 + GOSSIP_DESC_SIZE);
    qox_put_le32(known.data(), 1);
    gossip_desc_encode({1000000, subject, 1000000}, known.data() + 8);
    frame(MSG_TYPE_KNOWN_CONFIG, known);
    std::vector<uint8_t> put(GOSSIP_DESC_SIZE + 88 + 64, 0);
    gossip_desc_encode({1000001, subject, 1000001}, put.data());
    uint8_t* blob = put.data() + GOSSIP_DESC_SIZE;
    qox_put_le32(blob, 1);
    qox_put_le32(blob + 4, 88 + 64);
    qox_put_le64(blob + 72, 1000000);
    qox_put_le32(blob + 80, 1);
    qox_put_le64(blob + 88, kSvcs[0]);
    qox_put_le32(blob + 96, 4);
    qox_put_le64(blob + 88 + 40, subject);
    frame(MSG_TYPE_PUT_CONFIG, put);
    (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    bool cut = false;
    for (int i = 0; i < 100 && !cut; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) cut = true;
    }
    close(fd);
    return cut;
}

TEST_F(ThreeHosts, GossipBanAndReturn) {
    ASSERT_NO_FATAL_FAILURE(start_cfg());
    for (int i = 0; i < 3; i++) start_agent(i);
    // Every agent lists every service ACTIVE at its address: its own and,
    // through gossip, the others'.
    std::map<uint64_t, uint64_t> where;
    ASSERT_TRUE(eventually([&] { return all_active(0, &where) && all_active(1) && all_active(2); }, 90s))
        << bonding_content();
    std::string text = bonding_content();
    // Round robin from the end of the host list: .4, .3, .2, .4.
    EXPECT_EQ(where[kSvcs[0]], kHosts[2]) << text;
    EXPECT_EQ(where[kSvcs[1]], kHosts[1]) << text;
    EXPECT_EQ(where[kSvcs[2]], kHosts[0]) << text;
    EXPECT_EQ(where[kSvcs[3]], kHosts[2]) << text;
    // Objects written through the client API before anything moves.
    ObjectSet objects("before", {17, 70001, 3000, 5000});
    ASSERT_TRUE(objects.write(*hosts_[0].sys));

    // A peer without the key is cut off and changes nothing.
    uint64_t e0 = 0;
    auto before = status(0);
    EXPECT_TRUE(raw_peer_is_cut_off(hosts_[0].ip, hosts_[0].port, kHosts[1], kHosts[1]));
    EXPECT_TRUE(raw_peer_is_cut_off(hosts_[0].ip, hosts_[0].port, kHosts[0], kHosts[0]));
    auto after = status(0);
    for (auto& [id, e] : before) {
        EXPECT_EQ(after[id].status, e.status);
        EXPECT_EQ(after[id].host_id, e.host_id);
    }
    (void)e0;

    // Host .4's agent stops (its servers with it); a ban from host .2 moves
    // them to the others, from the end of the usable list: .3, then .2.
    ASSERT_EQ(hosts_[2].agent->stop(), 0);
    auto r = ctl_on(0, {"bind", "-H", shorthex(kHosts[2]), "-B", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(bonding_content().find("ban " + hex(kHosts[2]) + " #\n"), std::string::npos) << bonding_content();
    // (Both remaining hosts see the move: the objects are read through .3.)
    ASSERT_TRUE(eventually([&] {
        std::map<uint64_t, uint64_t> w, w3;
        return all_active(0, &w) && w[kSvcs[0]] == kHosts[1] && w[kSvcs[3]] == kHosts[0] && all_active(1, &w3) &&
               w3 == w;
    }, 90s)) << bonding_content();
    // Every object written before reads back, here through host .3.
    EXPECT_TRUE(reads_back(objects, 1, 0));
    // A ban of a host already banned answers at once.
    EXPECT_EQ(ctl_on(1, {"bind", "-H", shorthex(kHosts[2]), "-B", "1"}).status, 0);

    // Started again, its agent lifts the ban and takes its servers back.
    Daemon& again = start_agent(2);
    ASSERT_TRUE(again.wait_log("I am banned", 60s)) << again.log();
    ASSERT_TRUE(eventually([&] {
        std::map<uint64_t, uint64_t> w, w4;
        return all_active(0, &w) && w[kSvcs[0]] == kHosts[2] && w[kSvcs[3]] == kHosts[2] && all_active(2, &w4) &&
               w4 == w;
    }, 90s)) << bonding_content();
    EXPECT_EQ(bonding_content().find("ban "), std::string::npos) << bonding_content();
    EXPECT_TRUE(reads_back(objects, 2, 0));

    // bind -S moves one service.
    r = ctl_on(1, {"bind", "-H", shorthex(kHosts[1]), "-S", shorthex(kSvcs[2])});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
        std::map<uint64_t, uint64_t> w;
        return all_active(2, &w) && w[kSvcs[2]] == kHosts[1];
    }, 90s)) << bonding_content();

    // Two agents saving from one epoch, one right after the other: the
    // first writes N+1; the second, whose image still stands on N unless
    // gossip told it of N+1 first, meets the collision, reloads and writes
    // N+2. Either way both changes are in the file. (Saves that meet the
    // other's lock are answered 6, so the two run one after the other.)
    uint64_t n = bonding_epoch();
    auto r2 = ctl_on(0, {"bind", "-H", shorthex(kHosts[0]), "-S", shorthex(kSvcs[1])});
    auto r3 = ctl_on(1, {"bind", "-H", shorthex(kHosts[1]), "-S", shorthex(kSvcs[0])});
    ASSERT_EQ(r2.status, 0) << r2.err;
    ASSERT_EQ(r3.status, 0) << r3.err;
    EXPECT_EQ(bonding_epoch(), n + 2);
    char line[80];
    snprintf(line, sizeof line, "%s %016llX %016llX\n", hex(kSvcs[1]).c_str(), static_cast<unsigned long long>(kHosts[0]),
             static_cast<unsigned long long>(kHosts[0]));
    EXPECT_NE(bonding_content().find(line), std::string::npos) << bonding_content();
    snprintf(line, sizeof line, "%s %016llX %016llX\n", hex(kSvcs[0]).c_str(), static_cast<unsigned long long>(kHosts[1]),
             static_cast<unsigned long long>(kHosts[1]));
    EXPECT_NE(bonding_content().find(line), std::string::npos) << bonding_content();

    // kill -9 of host .3's agent and its servers, then a restart: its new
    // counters start from nothing, yet the others take its new blob (the
    // servers' new addresses) without waiting for it to outgrow the old one
    // (at its full republication period of 30 s that would take minutes).
    ASSERT_TRUE(eventually([&] {
        std::map<uint64_t, uint64_t> w;
        return all_active(1, &w) && w[kSvcs[0]] == kHosts[1] && w[kSvcs[2]] == kHosts[1];
    }, 90s)) << bonding_content();
    // What is acknowledged just before the kill survives it.
    // Right after the take-back a client may still dial an old address for
    // a moment: a set whose write failed is dropped and a fresh one written.
    std::unique_ptr<ObjectSet> last;
    int tries = 0;
    ASSERT_TRUE(eventually([&] {
        last = std::make_unique<ObjectSet>("killed" + std::to_string(++tries), std::vector<size_t>{100, 9000});
        return last->write(*hosts_[1].sys, true);
    }, 60s));
    kill(hosts_[1].agent->pid(), SIGKILL);
    for (uint64_t id : {kSvcs[0], kSvcs[2]}) {
        pid_t pid = atoi(read_file(hosts_[1].sys->path("/var/run/quarn/" + hex(id) + ".pid")).c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }
    EXPECT_EQ(hosts_[1].agent->wait_exit(), 128 + SIGKILL);
    Daemon& back = start_agent(1, 1);
    auto same_address = [&](int viewer, uint64_t id) {
        auto own = status(1), seen = status(viewer);
        return own.count(id) && seen.count(id) && own[id].status == 3 && seen[id].status == 3 &&
               own[id].addrs.size() == 1 && seen[id].addrs.size() == 1 &&
               qox_netaddr_cmp(&own[id].addrs[0], &seen[id].addrs[0]) == 0;
    };
    ASSERT_TRUE(eventually([&] {
        return same_address(0, kSvcs[0]) && same_address(0, kSvcs[2]) && same_address(2, kSvcs[0]) &&
               same_address(2, kSvcs[2]);
    }, 60s)) << back.log();
    EXPECT_TRUE(reads_back(objects, 0, 0));
    EXPECT_TRUE(reads_back(*last, 1, 1));
    for (Host& h : hosts_) EXPECT_EQ(h.agent->stop(), 0);
}

// A host killed outright (its agent and servers, kill -9): once gossip has
// not heard from it for its time-out the other agents list its services
// UNREACHABLE, without an address, at their host; nothing moves without a
// ban. Started again, it is heard from and its services are ACTIVE again.
TEST_F(ThreeHosts, AHostKilledOutrightIsListedUnreachableUntilItReturns) {
    ASSERT_NO_FATAL_FAILURE(start_cfg());
    for (int i = 0; i < 3; i++) start_agent(i);
    std::map<uint64_t, uint64_t> where;
    ASSERT_TRUE(eventually([&] { return all_active(0, &where) && all_active(1) && all_active(2); }, 90s))
        << bonding_content();
    uint64_t epoch = bonding_epoch();
    std::vector<uint64_t> on_dead;
    for (auto& [id, host] : where)
        if (host == kHosts[2]) on_dead.push_back(id);
    ASSERT_FALSE(on_dead.empty());
    kill(hosts_[2].agent->pid(), SIGKILL);
    for (uint64_t id : on_dead) {
        pid_t pid = atoi(read_file(hosts_[2].sys->path("/var/run/quarn/" + hex(id) + ".pid")).c_str());
        if (pid > 0) kill(pid, SIGKILL);
    }
    EXPECT_EQ(hosts_[2].agent->wait_exit(), 128 + SIGKILL);

    // Both others: the dead host's services UNREACHABLE where they were,
    // every other service ACTIVE.
    auto shows_lost = [&](int i) {
        auto st = status(i);
        if (st.size() != 4) return false;
        for (auto& [id, e] : st) {
            bool dead = where[id] == kHosts[2];
            if (e.host_id != where[id]) return false;
            if (dead && (e.status != QOX_STOR_SVC_ST_UNREACHABLE || !e.addrs.empty())) return false;
            if (!dead && (e.status != QOX_STOR_SVC_ST_ACTIVE || e.addrs.size() != 1)) return false;
        }
        return true;
    };
    auto tail = [&] {
        std::string l = hosts_[0].agent->log();
        return l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
    };
    ASSERT_TRUE(eventually([&] { return shows_lost(0) && shows_lost(1); }, 60s)) << tail();
    EXPECT_NE(hosts_[0].agent->log().find("host " + hex(kHosts[2]) + " (" + hosts_[2].hostname() +
                                          ") not heard from by gossip"),
              std::string::npos);
    auto r = ctl_on(1, {"agent-status"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (uint64_t id : on_dead) {
        size_t at = r.out.find(hex(id));
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find("UNREACHABLE"), std::string::npos) << r.out;
    }
    EXPECT_EQ(bonding_epoch(), epoch);

    // Back: heard from again, its services ACTIVE at their host.
    start_agent(2);
    ASSERT_TRUE(eventually([&] {
        std::map<uint64_t, uint64_t> w0, w1;
        return all_active(0, &w0) && all_active(1, &w1) && w0 == where && w1 == where;
    }, 90s)) << tail();
    EXPECT_NE(hosts_[0].agent->log().find("host " + hex(kHosts[2]) + " (" + hosts_[2].hostname() + ") is heard from again"),
              std::string::npos);
    EXPECT_EQ(bonding_epoch(), epoch);
    for (Host& h : hosts_) EXPECT_EQ(h.agent->stop(), 0);
}

}  // namespace
