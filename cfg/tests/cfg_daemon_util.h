// Helpers of the configuration service's process tests: message builders
// over the layouts of quarn_cfg/cfg_msg.h, and a fixture that writes a
// configuration root, starts quarncfg-service on it and lists its tables
// page by page.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_cfg/perf_stats.h"
#include "quarn_test/cfg_root.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"

namespace cfg_test {

using namespace quarn_test;
namespace fs = std::filesystem;

// Builds request messages as byte vectors and runs a configuration daemon that answers them. A
// test calls start(), which writes the root, keeps the returned port in port_ and hands over to
// restart(); every later call goes to that port, so start() must come first. The builders fill a
// request struct, size the buffer from it and encode into it, and call() or code() sends the
// result. The list methods decode replies into rows that own their text, checking the layout of
// each page as they go.
inline constexpr const char* kDaemon = "cfg/quarncfg-service";
constexpr uint64_t kNs1 = 0x0800000000000001ull;
constexpr uint64_t kOs2 = 0x1000000000000002ull;
constexpr uint64_t kGw = 0x8000000000000005ull;

// Sixteen zero-padded digits and the terminator take 17 of the 20 bytes. kNs1 becomes
// "0800000000000001", the width the service paths below use.
inline std::string hex(uint64_t v) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// The caller computes `size` from the same request it passes, because `f` gets only a pointer and
// cannot check the room it has.
template <typename T, typename Enc>
inline std::vector<uint8_t> enc(const T& r, uint64_t size, Enc f) {
    std::vector<uint8_t> m(size);
    f(&r, m.data());
    return m;
}

inline std::vector<uint8_t> ctl_host(uint32_t op, uint64_t id, const std::string& name, const std::string& uri) {
    quarn_cfg_ctl_host_req r{op, id, name, uri};
    return enc(r, quarn_cfg_ctl_host_req_size(&r), quarn_cfg_ctl_host_req_encode);
}

// `params` is taken by value so that the added terminator stays out of the caller's string. The
// terminator counts as payload: "?a" is sent as 3 bytes. With `nul` false the text goes out
// unterminated. The request points into `params`, so encoding has to finish before this function
// returns.
inline std::vector<uint8_t> add_svc(uint64_t id, uint64_t host, std::string params, bool nul = true) {
    if (nul) params.push_back('\0');
    quarn_cfg_add_svc_req r{id, host, {reinterpret_cast<const uint8_t*>(params.data()), params.size()}};
    return enc(r, quarn_cfg_add_svc_req_size(&r), quarn_cfg_add_svc_req_encode);
}

inline std::vector<uint8_t> set_svc(uint64_t id, const std::string& path) {
    quarn_cfg_set_svc_req r{id, path};
    return enc(r, quarn_cfg_set_svc_req_size(&r), quarn_cfg_set_svc_req_encode);
}

// `zero` fills the field after the id, which is 0 in a well-formed request. The decoder refuses a
// 1 in the word that follows the id, and the parameter lets a test ask for such a value.
inline std::vector<uint8_t> rm_svc(uint64_t id, uint32_t zero = 0) {
    quarn_cfg_rm_svc_req r{id, zero};
    std::vector<uint8_t> m(QUARN_CFG_RM_SVC_REQ_SIZE);
    quarn_cfg_rm_svc_req_encode(&r, m.data());
    return m;
}

inline std::vector<uint8_t> gen_id() {
    std::vector<uint8_t> m(QUARN_CFG_GEN_ID_REQ_SIZE);
    quarn_cfg_gen_id_req_encode(m.data());
    return m;
}

// Reports state 3 and an uptime of 1000 ms. With `block` false the block kind is 0; combined with
// an empty `perf` this gives the bare 128-byte heartbeat that carries no block.
inline std::vector<uint8_t> heartbeat(uint64_t host, const std::vector<uint8_t>& perf, bool block = true) {
    quarn_cfg_register_host_req r{host, 3, 1000, 0, block ? uint32_t{QOX_STOR_PERF_BLOCK_HOST} : 0u, perf};
    return enc(r, quarn_cfg_register_host_req_size(&r), quarn_cfg_register_host_req_encode);
}

// The collector takes its cursor and the remaining room by address, so both are locals and `out`
// keeps its full size whatever happens to them. A failed collection is reported, but the buffer is
// still returned.
inline std::vector<uint8_t> host_payload(const qox_perf_stats& st) {
    std::vector<uint8_t> out(qox_collect_perf_size());
    uint8_t* pos = out.data();
    size_t room = out.size();
    EXPECT_EQ(qox_collect_perf(&st, &pos, &room), 0);
    return out;
}

struct HostRow {
    uint64_t id;
    uint32_t state;
    std::string hostname, uri;
    qox_netaddr addr;
};
struct SvcRow {
    uint64_t id, low, high;
    std::string path;
    // Equality covers all four fields while the order below looks at the id alone. Two rows with
    // one id and different paths are unequal, yet neither sorts before the other.
    bool operator==(const SvcRow&) const = default;
    bool operator<(const SvcRow& o) const { return id < o.id; }
};
// GoogleTest finds this by argument-dependent lookup when a comparison fails. The id prints in hex
// and the range in decimal, as in "0800000000000001 0_4294967295 path".
inline void PrintTo(const SvcRow& r, std::ostream* os) { *os << hex(r.id) << " " << r.low << "_" << r.high << " " << r.path; }
struct PerfRow {
    uint64_t id;
    std::string name;
    std::vector<uint8_t> data;
};

class CfgDaemon : public ::testing::Test {
protected:
    std::string root() const { return sys_.cluster_root(); }

    // Write the root and start the daemon; waits until it serves unless
    // `wait_loaded` is false (then only until it listens).
    Daemon& start(const CfgRoot& c, const StartOptions& so = {}, bool wait_loaded = true) {
        // The port comes from the root just written, and restart() waits on it, so this assignment
        // has to precede the call.
        port_ = write_cfg_root(sys_, root(), c);
        return restart(so, wait_loaded);
    }
    // Starts a process on the root as it stands, without writing it again, so the daemon loads
    // whatever an earlier run left there. The checks are EXPECTs because a function that returns a
    // value cannot use ASSERT; a daemon that fails to come up is still returned, with its log in
    // the failure text.
    Daemon& restart(const StartOptions& so = {}, bool wait_loaded = true) {
        Daemon& d = sys_.start(kDaemon, {"-r", root()}, so);
        EXPECT_TRUE(d.wait_listening(port_)) << d.log();
        if (wait_loaded) {
            EXPECT_TRUE(d.wait_log("configuration loaded")) << d.log();
        }
        return d;
    }

    std::shared_ptr<Reply> call(std::vector<uint8_t> m) { return client_.call(port_, std::move(m)); }
    // The temporary reply lives until the end of the full expression, long enough for its code to
    // be read.
    uint32_t code(std::vector<uint8_t> m) { return call(std::move(m))->code(); }

    // Every host, page by page; the epoch of the pages; the number of pages.
    std::vector<HostRow> hosts(uint64_t* epoch = nullptr, int* pages = nullptr) {
        std::vector<HostRow> out;
        uint64_t version = 0;
        int n = 0;
        for (;;) {
            std::vector<uint8_t> m(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
            // The first request is version 0, position 0. Later ones return the epoch of the
            // previous page and the number of rows held: after a first page of 2 hosts the next
            // asks for position 2 of that epoch.
            quarn_cfg_list_hosts_req rq{version, static_cast<uint32_t>(out.size())};
            quarn_cfg_list_hosts_req_encode(&rq, m.data());
            auto r = call(m);
            EXPECT_EQ(r->code(), 0u);
            quarn_cfg_list_hosts_rsp rsp;
            uint32_t len = static_cast<uint32_t>(r->bytes.size());
            if (r->code() || quarn_cfg_list_hosts_rsp_decode(r->bytes.data(), len, &rsp) != 0) break;
            EXPECT_EQ(qox_stor_hdr_length(r->bytes.data()), len);
            EXPECT_LE(len, uint32_t{QOX_STOR_MAX_MSG});
            EXPECT_EQ(rsp.pos, out.size());
            n++;
            version = rsp.epoch;
            uint64_t off = QUARN_CFG_LIST_RSP_FIXED;
            for (uint32_t i = 0; i < rsp.count; i++) {
                quarn_cfg_host_entry e;
                uint64_t used;
                // The decoder is given just the bytes left in the reply, and `used` tells where
                // the next entry starts.
                EXPECT_EQ(quarn_cfg_host_entry_decode(r->bytes.data() + off, len - off, &e, &used), 0u);
                out.push_back({e.id, e.state, std::string(e.hostname), std::string(e.uri), e.addr});
                off += used;
            }
            // The entries must fill the page exactly, with no bytes left over after the last one.
            EXPECT_EQ(off, len);
            if (!rsp.more) break;
        }
        if (epoch) *epoch = version;
        if (pages) *pages = n;
        return out;
    }

    // Pages like hosts(), but over the agents' message layout, where the header is written by a
    // separate call before the request fields.
    std::vector<SvcRow> services(uint64_t* epoch = nullptr, int* pages = nullptr) {
        std::vector<SvcRow> out;
        uint64_t version = 0;
        int n = 0;
        for (;;) {
            std::vector<uint8_t> m(QOX_STOR_LSC_REQ_SIZE);
            qox_stor_hdr_init(m.data(), QOX_STOR_LSC_REQ_SIZE, QOX_STOR_LIST_SVC_CFG_REQ, 0);
            qox_stor_lsc_req_encode(m.data(), version, static_cast<uint32_t>(out.size()));
            auto r = call(m);
            EXPECT_EQ(r->code(), 0u);
            qox_stor_list_page rsp;
            uint32_t len = static_cast<uint32_t>(r->bytes.size());
            if (r->code() || qox_stor_lsc_rsp_decode(r->bytes.data(), len, &rsp) != 0) break;
            EXPECT_LE(len, uint32_t{QOX_STOR_MAX_MSG});
            EXPECT_EQ(rsp.pos, out.size());
            n++;
            version = rsp.epoch;
            uint32_t off = QOX_STOR_LSC_RSP_FIXED;
            for (uint32_t i = 0; i < rsp.count; i++) {
                qox_stor_svc_cfg_entry e;
                uint32_t used = 0;
                // Unlike the host decoder, this one takes the whole message and an offset into it,
                // so `len` is not reduced here.
                EXPECT_EQ(qox_stor_cfg_entry_decode(r->bytes.data(), len, off, &e, &used), 0u);
                EXPECT_EQ(e.part.type, uint32_t{QOX_STOR_PART_HASHING});
                out.push_back({e.id, e.part.lo, e.part.hi, e.path});
                off += used;
            }
            EXPECT_EQ(off, len);
            if (!rsp.more) break;
        }
        if (epoch) *epoch = version;
        if (pages) *pages = n;
        return out;
    }

    // Fetches a single page and does not follow it further. A start past 0 has to name an epoch,
    // which is fetched first by listing the hosts; position 0 goes out with version 0. A failed
    // reply gives an empty list.
    std::vector<PerfRow> perf(uint32_t pos = 0) {
        std::vector<uint8_t> m(QUARN_CFG_LIST_PERF_REQ_SIZE);
        quarn_cfg_list_perf_req rq{pos ? hosts_epoch() : 0, pos};
        quarn_cfg_list_perf_req_encode(&rq, m.data());
        auto r = call(m);
        EXPECT_EQ(r->code(), 0u);
        std::vector<PerfRow> out;
        quarn_cfg_list_perf_rsp rsp;
        uint32_t len = static_cast<uint32_t>(r->bytes.size());
        if (r->code() || quarn_cfg_list_perf_rsp_decode(r->bytes.data(), len, &rsp) != 0) return out;
        EXPECT_EQ(rsp.bytes, len - QUARN_CFG_LIST_RSP_FIXED);
        uint64_t off = QUARN_CFG_LIST_RSP_FIXED;
        for (uint32_t i = 0; i < rsp.count; i++) {
            quarn_cfg_perf_entry e;
            uint64_t used;
            EXPECT_EQ(quarn_cfg_perf_entry_decode(r->bytes.data() + off, len - off, &e, &used), 0u);
            out.push_back({e.id, std::string(e.name), std::vector<uint8_t>(e.data.begin(), e.data.end())});
            off += used;
        }
        return out;
    }

    // Costs a full host listing, and gives 0 if its first page fails.
    uint64_t hosts_epoch() {
        uint64_t e = 0;
        hosts(&e);
        return e;
    }

    Sysroot sys_;
    // Initialised from sys_, so it has to stay declared after it: members are constructed in
    // declaration order.
    Client client_{sys_.cluster_id()};
    uint16_t port_ = 0;
};

// Both services cover the whole 32-bit range and have a path ending in their own id. Fields not
// set here keep the defaults of CfgRoot.
inline CfgRoot two_services(uint64_t hosts_epoch = 1) {
    CfgRoot c;
    c.services = {cfg_svc_line(kNs1, 0, 0xffffffff, "dovranix://c/p/services/" + hex(kNs1)),
                  cfg_svc_line(kOs2, 0, 0xffffffff, "dovranix://c/p/services/" + hex(kOs2))};
    c.hosts_epoch = hosts_epoch;
    c.id_gen = 3;
    return c;
}

}  // namespace cfg_test
