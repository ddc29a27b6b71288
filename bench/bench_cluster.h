// The cluster the daemon benchmarks run against: a private sysroot under
// QUARN_BENCH_DIR (default /var/tmp, the disk the figures are about) with
// the stand-in host agent of the test harness, and real name and object
// servers of the build tree, each configured at the agent with a hashing
// partition of its own. start() makes every server's storage with a create
// run, starts them all and waits until each listens and answers. The
// servers end with the cluster, or at the latest when the program exits
// (benchmarks keep their cluster for the whole run and never destroy it).
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"
#include "bench_util.h"

namespace quarn_bench {

struct ServerSpec {
    const char* binary;     // "ns/quarnns" or "os/quarnos"
    uint64_t id;
    uint64_t lo, hi;        // hashing partition
};

class Cluster {
public:
    Cluster() : sys_(options()), agent_(sys_) {
        // The list is made before the exit hook is registered, so that it
        // is still there when the hook runs.
        std::vector<Cluster*>& clusters = live();
        static const bool hooked = std::atexit(end_all) == 0;
        (void)hooked;
        clusters.push_back(this);
    }
    ~Cluster() { live().erase(std::find(live().begin(), live().end(), this)); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // True once every server listens and answers a ping.
    bool start(const std::vector<ServerSpec>& servers) {
        specs_ = servers;
        std::vector<quarn_test::Daemon*> made;
        for (const ServerSpec& s : specs_) {
            uint16_t port = quarn_test::free_port();
            ports_.push_back(port);
            sys_.write(sys_.service_dir(s.id) + "/control/listen_addr", "127.0.0.1:" + std::to_string(port) + "\n");
            agent_.add_service(s.id, s.lo, s.hi);
            made.push_back(&sys_.start(s.binary, args(s, true)));
        }
        for (quarn_test::Daemon* d : made) {
            if (d->wait_exit() != 0) {
                std::fprintf(stderr, "create run failed:\n%s\n", d->log().c_str());
                return false;
            }
        }
        for (size_t i = 0; i < specs_.size(); i++) daemons_.push_back(&sys_.start(specs_[i].binary, args(specs_[i], false)));
        quarn_test::Client probe(sys_.cluster_id());
        for (size_t i = 0; i < specs_.size(); i++) {
            if (!daemons_[i]->wait_listening(ports_[i])) {
                std::fprintf(stderr, "%s did not start:\n%s\n", specs_[i].binary, daemons_[i]->log().c_str());
                return false;
            }
            // Requests are admitted once the start-up commit is done and the
            // agent's configuration is in.
            const uint64_t id = specs_[i].id;
            const uint16_t port = ports_[i];
            if (!quarn_test::eventually([&] {
                    auto r = probe.call(port, quarn_test::Client::request(QOX_STOR_PING_REQ, id, {}));
                    return r && r->code() == 0;
                }, std::chrono::seconds(60)))
                return false;
        }
        return true;
    }

    quarn_test::Sysroot& sys() { return sys_; }
    quarn_test::StandInAgent& agent() { return agent_; }
    const uint8_t* cluster_id() const { return sys_.cluster_id(); }
    uint16_t port(size_t i) const { return ports_[i]; }
    uint64_t id(size_t i) const { return specs_[i].id; }

private:
    static std::vector<Cluster*>& live() {
        static std::vector<Cluster*> clusters;
        return clusters;
    }
    // The servers of every cluster still there, stopped; their folders go.
    static void end_all() {
        for (Cluster* c : live()) {
            for (quarn_test::Daemon* d : c->daemons_)
                if (d->running()) d->stop();
            std::error_code ec;
            std::filesystem::remove_all(c->sys_.root(), ec);
        }
    }
    static quarn_test::SysrootOptions options() {
        quarn_test::SysrootOptions o;
        const char* env = std::getenv("QUARN_BENCH_DIR");
        o.parent = env && *env ? env : "/var/tmp";
        return o;
    }
    std::vector<std::string> args(const ServerSpec& s, bool create) const {
        char id[20];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(s.id));
        std::vector<std::string> a{"-r", sys_.cluster_root(), "-i", id, "-d", kInstalledLogLevel};
        if (create) a.push_back("-n");
        return a;
    }

    quarn_test::Sysroot sys_;
    quarn_test::StandInAgent agent_;
    std::vector<ServerSpec> specs_;
    std::vector<uint16_t> ports_;
    std::vector<quarn_test::Daemon*> daemons_;
};

}  // namespace quarn_bench
