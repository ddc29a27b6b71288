// The stand-in host agent of process tests, until the real agent exists: it
// runs in the test process on a loop thread of its own, listens on
// 127.0.0.1 (a free port), writes that address into the sysroot's
// "/var/run/quarn/.listen_addr" (removed again at the end) and answers what
// the framework client of a daemon asks, from tables the test scripts:
//
//   0x1102 registration   recorded (id, uptime, epoch, address, payload);
//                         answered with the scripted interval, uptime and
//                         the two epochs, or with the error scripted for the
//                         id (refuse). With auto-activation (on by default)
//                         a configured service that registers becomes ACTIVE
//                         at its listen address (a wildcard address becomes
//                         127.0.0.1 with its port), which raises the service
//                         epoch when its state or address changed.
//   0x1132 configuration  the scripted services with their partitions, paged
//   0x110a running list   every configured service with its state and
//                         address, paged (9 while no configuration is set)
//   0x116e bonding        recorded (op, host, service ids); answered with
//                         the next scripted code, 0 once the script is out
//
// Paging follows the system's rule (a later page asked with a stale epoch is
// refused with 72); set_page_entries makes small pages so tests see several,
// and on_cfg_page lets a test change the configuration between two pages.
// Every message is built and read with the system's own layout code
// (qox_quarn/fw_format.h). Every method may be called from the test thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qox/loop.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"

namespace quarn_test {

class Sysroot;

struct AgentRegistration {
    uint64_t id = 0;
    uint64_t uptime_ms = 0;
    uint64_t cfg_epoch = 0;
    qox_netaddr addr{};
    std::vector<uint8_t> perf;
    uint64_t at_ms = 0;         // arrival, monotonic
};

struct AgentBondingCtrl {
    uint32_t op = 0;            // 1 bind, 2 ban, 3 unban
    uint64_t host = 0;
    std::vector<uint64_t> ids;
    uint64_t at_ms = 0;         // arrival, monotonic
};

class StandInAgent {
public:
    // `module`: what the agent demands of its peers ("digest" like the
    // real agent). It listens on `ip`:`port` (0: a free port); the address
    // file names the port unless `port_in_file` is false.
    explicit StandInAgent(const Sysroot& sys, const std::string& module = "digest", const std::string& ip = "127.0.0.1",
                          uint16_t port = 0, bool port_in_file = true);
    ~StandInAgent();
    StandInAgent(const StandInAgent&) = delete;
    StandInAgent& operator=(const StandInAgent&) = delete;

    uint16_t port() const { return port_; }

    // ---- script ----
    // Interval returned in registration replies (default 3000; 0 keeps the
    // client's).
    void set_interval(uint32_t ms);
    // The agent restarted: its uptime starts again from 0.
    void restart_uptime();
    // Replace the whole configuration under a new epoch (0: the current + 1).
    void set_config(std::vector<qox_stor_svc_cfg_entry> entries, uint64_t epoch = 0);
    // Add (or replace) one service with a hashing partition [lo, hi];
    // raises the configuration epoch.
    void add_service(uint64_t id, uint64_t lo, uint64_t hi);
    // Remove it; raises the configuration epoch.
    void remove_service(uint64_t id);
    // State and address of a service in the running list; raises the
    // service epoch. A zero address lists none.
    void set_status(uint64_t id, uint32_t status, const qox_netaddr& addr);
    void set_status(uint64_t id, uint32_t status, uint16_t port);   // 127.0.0.1:port (0: none)
    void set_auto_active(bool on);
    // Answer registrations of `id` with `err` (0: answer them again).
    void refuse(uint64_t id, uint32_t err);
    // At most `n` entries per list page (0: as many as fit).
    void set_page_entries(uint32_t n);
    // Called on the agent's thread after each 0x1132 page it served, with
    // the position asked; it may change the script.
    void on_cfg_page(std::function<void(uint32_t pos)> fn);
    // Answer the next bonding requests with these codes, in order.
    void script_bonding(std::vector<uint32_t> codes);

    // ---- what it saw ----
    std::vector<AgentRegistration> registrations();
    std::vector<AgentRegistration> registrations_of(uint64_t id);
    std::vector<AgentBondingCtrl> bonding_requests();
    uint32_t cfg_requests();
    uint32_t svc_requests();
    uint32_t refused_72();
    uint64_t cfg_epoch();
    uint64_t svc_epoch();

    // A hashing partition [lo, hi].
    static qox_stor_partition hashing(uint64_t lo, uint64_t hi);

private:
    struct SvcState {
        uint32_t status = 2;    // INACTIVE
        qox_netaddr addr{};
        uint64_t uptime_ms = 0;
    };

    static int msg_input(qox_rpc_conn* c, qox_msg* m);
    int handle(qox_rpc_conn* c, qox_msg* m);
    int on_register(qox_rpc_conn* c, qox_msg* m);
    int on_list_cfg(qox_rpc_conn* c, qox_msg* m);
    int on_list_svc(qox_rpc_conn* c, qox_msg* m);
    int on_bonding(qox_rpc_conn* c, qox_msg* m);
    void on_loop(const std::function<void()>& fn);
    uint32_t uptime_now();

    qox_process proc_{};
    qox_rpc_engine eng_{};
    qox_rpc* ep_ = nullptr;
    uint16_t port_ = 0;
    std::string addr_file_;

    std::mutex mu_;
    uint32_t interval_ = 3000;
    uint64_t uptime_start_ms_ = 0;
    uint64_t cfg_epoch_ = 0;
    uint64_t svc_epoch_ = 1;
    std::vector<qox_stor_svc_cfg_entry> cfg_;
    std::map<uint64_t, SvcState> state_;
    std::map<uint64_t, uint32_t> refuse_;
    bool auto_active_ = true;
    uint32_t page_entries_ = 0;
    std::function<void(uint32_t)> cfg_page_hook_;
    std::vector<AgentRegistration> regs_;
    std::vector<uint32_t> bonding_script_;
    std::vector<AgentBondingCtrl> bonding_;
    uint32_t cfg_requests_ = 0;
    uint32_t svc_requests_ = 0;
    uint32_t refused_72_ = 0;
};

}  // namespace quarn_test
