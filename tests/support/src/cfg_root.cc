// A configuration root for process tests (see quarn_test/cfg_root.h).
#include "quarn_test/cfg_root.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "quarn_test/harness.h"

namespace quarn_test {

// Builds the records of a configuration root and lays them out on disk. The two line builders end
// a record with '#' and print ids as 16 zero-padded hex digits, so id 0x2a becomes
// 000000000000002a. write_cfg_root joins such records into one file per epoch, next to a small
// file that names the epoch.
std::string cfg_svc_line(uint64_t id, uint64_t low, uint64_t high, const std::string& path) {
    char head[64];
    snprintf(head, sizeof(head), "%016llx|%016llx_%016llx|", static_cast<unsigned long long>(id),
             static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
    return head + path + "#";
}

std::string cfg_host_line(uint64_t id, const std::string& hostname, const std::string& uri) {
    char head[32];
    snprintf(head, sizeof(head), "%016llx|", static_cast<unsigned long long>(id));
    return head + hostname + "|" + uri + "#";
}

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

uint16_t write_cfg_root(const Sysroot& sys, const std::string& root, const CfgRoot& c) {
    std::filesystem::create_directories(root + "/services/ffffffffffffffff/control");
    // With services_epoch 3, services.cfg holds "3" and a NUL byte, and the records go to
    // services.cfg.3.
    sys.write(root + "/services.cfg", std::to_string(c.services_epoch) + std::string(1, '\0'));
    sys.write(root + "/services.cfg." + std::to_string(c.services_epoch), joined(c.services));
    sys.write(root + "/hosts.cfg", std::to_string(c.hosts_epoch) + std::string(1, '\0'));
    sys.write(root + "/hosts.cfg." + std::to_string(c.hosts_epoch), joined(c.hosts));
    // The id generator is stored as eight raw bytes in this machine's byte order, not as text.
    char idb[8];
    memcpy(idb, &c.id_gen, sizeof(idb));
    sys.write(root + "/id_gen", std::string(idb, sizeof(idb)));
    uint16_t port = free_port();
    sys.write(root + "/services/ffffffffffffffff/control/listen_addr", "127.0.0.1:" + std::to_string(port) + "\n");
    return port;
}

}  // namespace quarn_test
