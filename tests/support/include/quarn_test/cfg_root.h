// A configuration root for process tests of the configuration service,
// written as the control tool's `create` writes it: "services.cfg" and
// "hosts.cfg" as epoch-versioned files (base file with the epoch, content
// file "<name>.<epoch>"), the id counter "id_gen" (8 bytes, host order),
// and the service directory "services/ffffffffffffffff" with its
// control/listen_addr on a free port of 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_test {

class Sysroot;

struct CfgRoot {
    std::vector<std::string> services;  // lines without "\n" (cfg_svc_line)
    std::vector<std::string> hosts;     // lines without "\n" (cfg_host_line)
    uint64_t services_epoch = 1;
    uint64_t hosts_epoch = 1;
    uint64_t id_gen = 0;
};

// "%016llx|%016llx_%016llx|%s#" and "%016llx|%s|%s#".
std::string cfg_svc_line(uint64_t id, uint64_t low, uint64_t high, const std::string& path);
std::string cfg_host_line(uint64_t id, const std::string& hostname, const std::string& uri);

// Write `c` into `root` (made when missing); returns the port written to
// control/listen_addr.
uint16_t write_cfg_root(const Sysroot& sys, const std::string& root, const CfgRoot& c);

}  // namespace quarn_test
