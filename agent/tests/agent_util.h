// Helpers of the host agent's process tests: a simulated host (its sysroot
// with the agent's configuration file and service directory, the fake
// daemons linked as quarnns, quarnos and quarns3), a real configuration
// service on the same sysroot, and the agent's and service's messages.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/netaddr.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_test/cfg_root.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"

namespace agent_test {

using namespace quarn_test;
namespace fs = std::filesystem;

inline std::string hex(uint64_t v) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(v));
    return b;
}
inline std::string shorthex(uint64_t v) {
    char b[20];
    snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A port whose next one was free a moment ago too: the agent gossips on the
// first and takes RPC on the next.
inline uint16_t free_port_pair() { return free_ports(2); }

inline SysrootOptions host_opts(uint16_t cfg_port, uint64_t host_id, bool make_keys = true) {
    SysrootOptions o;
    o.cluster = "127.0.0.1:" + std::to_string(cfg_port);
    o.host_id = host_id;
    o.make_keys = make_keys;
    return o;
}

// What a simulated host needs beside its sysroot: the three daemons linked
// to the fake service, the folder of its records, the log folder and the
// agent's service directory. As root the agent runs gateways as the user
// "quarns3", who must reach the sysroot and write the fake's records.
inline void prepare_sim_host(const Sysroot& sys) {
    fs::permissions(sys.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(sys.path("/fake"));
    fs::permissions(sys.path("/fake"), fs::perms::all);
    fs::create_directories(sys.path("/usr/bin"));
    fs::create_directories(sys.path("/var/log/quarn"));
    for (const char* n : {"quarnns", "quarnos", "quarns3"})
        fs::create_symlink(reachable_binary("tests/support/quarn-fake-service"), sys.path(std::string("/usr/bin/") + n));
    sys.service_dir(0, false);
}

// The agent of a simulated host, in the foreground, with its periods
// divided by 10.
inline Daemon& start_agent_on(Sysroot& sys, std::vector<std::string> extra = {}) {
    StartOptions so;
    so.log_file = false;
    so.env = {"QUARN_TIME_DIVISOR=10"};
    std::vector<std::string> args = {"-i", "-d", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    return sys.start("agent/quarn-agent", args, so);
}

// quarn-ctl run on a simulated host, `input` its standard input; the
// process, ended.
inline Daemon& run_ctl_on(Sysroot& sys, const std::vector<std::string>& args, const std::string& input = "") {
    static int runs = 0;
    std::string in = sys.path("/logs/ctl-input." + std::to_string(++runs));
    sys.write(in, input);
    StartOptions so;
    so.log_file = false;
    so.stdin_path = in;
    Daemon& d = sys.start("ctl/quarn-ctl", args, so);
    d.wait_exit();
    return d;
}

// Objects written and read back through the client API: the command-line
// test client of tests/support, run on a host (it asks that host's agent
// where the servers are). Each object lies in a directory of its own, so
// that the set spans the name servers' partitions; sizes both inline and
// streamed.
class ObjectSet {
public:
    ObjectSet(std::string prefix, std::vector<size_t> sizes) : prefix_(std::move(prefix)), sizes_(std::move(sizes)) {}

    // Writes every object; true when every write was acknowledged.
    // `quiet`: failures are only the result (for a caller that tries again
    // with a fresh set).
    bool write(Sysroot& sys, bool quiet = false) {
        std::vector<Daemon*> runs;
        fs::create_directories(sys.path("/objects"));
        for (size_t i = 0; i < sizes_.size(); i++) {
            std::string data(sizes_[i], '\0');
            std::mt19937 gen(static_cast<uint32_t>(std::hash<std::string>{}(name(i))));
            for (char& c : data) c = static_cast<char>(gen());
            sys.write(sys.path("/objects/" + file(i)), data);
            runs.push_back(&client(sys, {"put", name(i), sys.path("/objects/" + file(i))}));
        }
        return finished(runs, "put", quiet);
    }

    // Reads every object back on `sys`; true when each equals what was
    // written (written through `from`). `quiet`: failures are only the
    // result (for a caller that tries again).
    bool read_back(Sysroot& sys, const Sysroot& from, bool quiet = false) {
        std::vector<Daemon*> runs;
        fs::create_directories(sys.path("/read"));
        for (size_t i = 0; i < sizes_.size(); i++)
            runs.push_back(&client(sys, {"get", name(i), sys.path("/read/" + file(i))}));
        bool ok = finished(runs, "get", quiet);
        for (size_t i = 0; ok && i < sizes_.size(); i++) {
            bool same = read_file(sys.path("/read/" + file(i))) == read_file(from.path("/objects/" + file(i)));
            EXPECT_TRUE(same) << name(i);
            ok = same;
        }
        return ok;
    }

private:
    std::string name(size_t i) const { return prefix_ + std::to_string(i) + "/object"; }
    std::string file(size_t i) const { return prefix_ + std::to_string(i); }

    static Daemon& client(Sysroot& sys, const std::vector<std::string>& args) {
        StartOptions so;
        so.log_file = false;
        return sys.start("tests/support/quarn-test-client", args, so);
    }
    static bool finished(const std::vector<Daemon*>& runs, const char* what, bool quiet = false) {
        bool ok = true;
        for (Daemon* d : runs) {
            int rc = d->wait_exit(130s);
            if (!quiet) {
                EXPECT_EQ(rc, 0) << what << ": " << d->log();
            }
            ok = ok && rc == 0;
        }
        return ok;
    }

    std::string prefix_;
    std::vector<size_t> sizes_;
};

// One simulated host on 127.0.0.1 with the configuration service in its
// cluster root.
class AgentHost : public ::testing::Test {
protected:
    static constexpr uint64_t kHost = 0x5eed00a1;

    AgentHost() : cfg_port_(free_port()), sys_(host_opts(cfg_port_, kHost)) {
        gossip_port_ = free_port_pair();
        prepare_sim_host(sys_);
        write_agent_cfg("log_dir = " + logs() + "\nrestart_timeout = 1\nmax_fails = 3\n");
    }

    std::string logs() const { return sys_.path("/var/log/quarn"); }
    std::string agent_dir() const { return sys_.cluster_root() + "/services/0000000000000000"; }
    std::string own_hostname() const { return "127.0.0.1:" + std::to_string(gossip_port_); }
    uint16_t agent_port() const { return static_cast<uint16_t>(gossip_port_ + 1); }
    std::string local_path(const std::string& rest = "") const { return "svc://" + hex(kHost) + "/" + rest; }

    void write_agent_cfg(const std::string& text) { sys_.write(sys_.cluster_root() + "/quarn-agent.cfg", text); }
    void scenario(uint64_t id, const std::string& s) { sys_.write(sys_.path("/fake/" + shorthex(id) + ".scenario"), s); }
    std::string fake(uint64_t id, const char* what) const {
        return read_file(sys_.path("/fake/" + shorthex(id) + "." + what));
    }
    size_t runs(uint64_t id) const { return lines(fake(id, "runs")).size(); }
    pid_t last_pid(uint64_t id) const {
        auto l = lines(fake(id, "runs"));
        return l.empty() ? 0 : atoi(l.back().c_str());
    }

    // The configuration service with these hosts and services (the own host
    // first, unless `hosts` is given).
    Daemon& start_cfg(const std::vector<std::string>& services, std::vector<std::string> hosts = {}) {
        CfgRoot c;
        c.services = services;
        c.hosts = hosts.empty() ? std::vector<std::string>{cfg_host_line(kHost, own_hostname(), "")} : hosts;
        write_cfg_root(sys_, sys_.cluster_root(), c);
        return restart_cfg();
    }
    Daemon& restart_cfg() {
        sys_.write(sys_.cluster_root() + "/services/ffffffffffffffff/control/listen_addr",
                   "127.0.0.1:" + std::to_string(cfg_port_) + "\n");
        Daemon& d = sys_.start("cfg/quarncfg-service", {"-r", sys_.cluster_root()});
        EXPECT_TRUE(d.wait_log("configuration loaded")) << d.log();
        return d;
    }
    Daemon& start_agent(std::vector<std::string> extra = {}) { return start_agent_on(sys_, std::move(extra)); }
    bool listening_addr_written() {
        return read_file(sys_.path("/var/run/quarn/.listen_addr")) == "127.0.0.1:" + std::to_string(agent_port());
    }

    // The state the configuration service shows for a host (0x1110), 0
    // when it is not listed.
    uint32_t host_state(uint64_t id) {
        for (uint32_t pos = 0;;) {
            std::vector<uint8_t> m(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
            quarn_cfg_list_hosts_req rq{0, pos};
            quarn_cfg_list_hosts_req_encode(&rq, m.data());
            auto r = cfg_call(m);
            quarn_cfg_list_hosts_rsp rsp{};
            if (r->code() || quarn_cfg_list_hosts_rsp_decode(r->bytes.data(), r->bytes.size(), &rsp)) return 0;
            uint64_t off = 104;
            for (uint32_t i = 0; i < rsp.count; i++) {
                quarn_cfg_host_entry e{};
                uint64_t used = 0;
                if (quarn_cfg_host_entry_decode(r->bytes.data() + off, r->bytes.size() - off, &e, &used)) return 0;
                if (e.id == id) return e.state;
                off += used;
            }
            if (!rsp.more || !rsp.count) return 0;
            pos += rsp.count;
        }
    }

    std::shared_ptr<Reply> agent_call(std::vector<uint8_t> m) { return client_.call(agent_port(), std::move(m)); }
    std::shared_ptr<Reply> cfg_call(std::vector<uint8_t> m) { return client_.call(cfg_port_, std::move(m)); }

    static std::vector<uint8_t> reg(uint64_t id, uint16_t port, uint64_t uptime = 1000) {
        std::vector<uint8_t> m(QOX_STOR_REG_SIZE);
        qox_stor_hdr_init(m.data(), QOX_STOR_REG_SIZE, QOX_STOR_REGISTER_SVC_REQ, 0);
        qox_stor_reg_req r{};
        r.id = id;
        r.uptime_ms = uptime;
        if (port) {
            std::string a = "127.0.0.1:" + std::to_string(port);
            EXPECT_EQ(__qox_parse_netaddr(a.c_str(), nullptr, &r.addr), 0);
        }
        qox_stor_reg_req_encode(&r, m.data());
        return m;
    }
    static std::vector<uint8_t> ls_req(uint32_t type, uint64_t version = 0, uint32_t pos = 0) {
        std::vector<uint8_t> m(112);
        qox_stor_hdr_init(m.data(), 112, type, 0);
        if (type == QOX_STOR_LIST_SVC_CFG_REQ)
            qox_stor_lsc_req_encode(m.data(), version, pos);
        else
            qox_stor_ls_req_encode(m.data(), version, pos);
        return m;
    }
    // The agent's running-services list, one page: id -> entry.
    std::map<uint64_t, qox_stor_svc_status_entry> status(uint64_t* epoch = nullptr) {
        std::map<uint64_t, qox_stor_svc_status_entry> out;
        auto r = agent_call(ls_req(QOX_STOR_LIST_SVC_REQ));
        if (r->code()) return out;
        qox_stor_list_page pg{};
        uint32_t len = static_cast<uint32_t>(r->bytes.size());
        EXPECT_EQ(qox_stor_ls_rsp_decode(r->bytes.data(), len, &pg), 0u);
        uint32_t off = QOX_STOR_LS_RSP_FIXED;
        for (uint32_t i = 0; i < pg.count; i++) {
            qox_stor_svc_status_entry e;
            uint32_t size = 0;
            EXPECT_EQ(qox_stor_status_entry_decode(r->bytes.data(), len, off, &e, &size), 0u);
            out[e.id] = e;
            off += size;
        }
        if (epoch) *epoch = pg.epoch;
        return out;
    }
    uint32_t svc_status(uint64_t id) {
        auto m = status();
        auto it = m.find(id);
        return it == m.end() ? 0 : it->second.status;
    }

    uint16_t cfg_port_;
    uint16_t gossip_port_ = 0;
    Sysroot sys_;
    Client client_{sys_.cluster_id()};
};

}  // namespace agent_test
