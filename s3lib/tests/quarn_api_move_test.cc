// A name server and an object server that move to another address while the
// client API runs, as movable servers do when they are bound to another
// host: the old process stops, the new one registers with the agent at its
// new address, and the ops submitted right after find it there. The agent
// answers registrations with an interval of an hour, so the API learns the
// new address only because a connection error makes it ask again, never
// from its periodic registration. The agent also keeps listing a stopped
// server at its old address until the new process registers, as a real
// agent does for a while after a move.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/util.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api_test_util.h"

namespace {

using namespace qapi;

constexpr uint32_t kHour = 3600 * 1000;

class ApiMove : public ::testing::Test, public DataCluster {
protected:
    void SetUp() override {
        agent_.set_interval(kHour);
        // Until the API took the interval from a reply and knows where the
        // two servers that move are.
        ASSERT_TRUE(eventually([&] {
            bool ok = false;
            api().on_loop([&] {
                qox_stor_fw* fw = &api().api()->fw;
                ok = fw->reg_interval == kHour;
                for (uint64_t id : {kNs1, kOs1}) {
                    qox_stor_svc* s = qox_stor_fw_find_svc(fw, id);
                    ok = ok && s && (s->flags & QOX_STOR_SVC_F_ADDR);
                }
            });
            return ok;
        }));
    }

    // Stop `s`, start it on another port and wait until the agent lists it
    // there; the API is told nothing.
    void move(Server& s) {
        ASSERT_EQ(s.daemon()->stop(), 0);
        s.listen_elsewhere();
        s.start();
        ASSERT_TRUE(eventually([&] {
            auto regs = registrations_of_new(s);
            return !regs.empty();
        })) << s.daemon()->log();
    }

    std::vector<AgentRegistration> registrations_of_new(Server& s) {
        std::vector<AgentRegistration> out;
        for (auto& r : agent_.registrations_of(s.id()))
            if (qox_netaddr_port(&r.addr) == s.port()) out.push_back(r);
        return out;
    }

    // `n` names whose directory belongs to name server 1 and whose objects
    // belong to object server 1 (the lower halves).
    static std::vector<std::string> names_on_first_servers(const std::string& dir, size_t n) {
        std::vector<std::string> out;
        const std::string prefix = dir + "/";
        qox_stor_name_desc pd{static_cast<uint16_t>(prefix.size()), static_cast<uint16_t>(prefix.size()), 0};
        uint32_t pc[2];
        qox_stor_get_path(reinterpret_cast<const uint8_t*>(prefix.data()), &pd, pc);
        EXPECT_LE(pc[0], 0x7fffffffu) << "pick a directory of name server 1";
        for (int i = 0; out.size() < n; i++) {
            std::string name = prefix + "o" + std::to_string(i);
            qox_stor_name_desc d{static_cast<uint16_t>(name.size()), static_cast<uint16_t>(prefix.size()), 0};
            uint32_t crc[2];
            qox_stor_get_path(reinterpret_cast<const uint8_t*>(name.data()), &d, crc);
            if (crc[1] <= 0x7fffffff) out.push_back(name);
        }
        return out;
    }

    // A directory whose prefix hashes into name server 1's half.
    static std::string dir_on_first_ns(const std::string& base) {
        for (int i = 0;; i++) {
            std::string dir = base + std::to_string(i);
            std::string prefix = dir + "/";
            if (qox_crc32(0, prefix.data(), prefix.size()) <= 0x7fffffff) return dir;
        }
    }

    void reads_back(const std::string& name, uint64_t size, uint64_t seed) {
        SCOPED_TRACE(name);
        Result q = query(name);
        ASSERT_EQ(q.state, 0) << q.err;
        EXPECT_EQ(inode_size(q.args.query.inode), size);
        int64_t bad = 0;
        uint64_t got = 0;
        Result rd = read(q.args.query.record + 32, 0, size, seed, &bad, &got);
        EXPECT_EQ(rd.state, 0) << rd.err;
        EXPECT_EQ(bad, -1);
        EXPECT_EQ(got, size);
    }
};

// The API never talked to the two servers: its first connection to their
// old addresses is refused (11), and the ops go on at the new ones. Both
// the inline and the streamed put, and the reads after them, succeed.
TEST_F(ApiMove, ServersMovedBeforeTheFirstOpAreFoundAtTheirNewAddresses) {
    move(ns1_);
    move(os1_);
    auto names = names_on_first_servers(dir_on_first_ns("idle"), 2);
    const uint64_t sizes[] = {3000, 300000};
    for (size_t i = 0; i < names.size(); i++) {
        PutOpts o;
        o.stream = sizes[i] > 4031;
        Result r = put(names[i], sizes[i], 40 + i, o);
        ASSERT_EQ(r.state, 0) << names[i] << " " << r.err;
    }
    for (size_t i = 0; i < names.size(); i++) reads_back(names[i], sizes[i], 40 + i);
}

// The API has connections to both servers when they move: the connections
// end, and a query, a read and a put right after the move go to the new
// addresses. A name that does not exist is still reported as such.
TEST_F(ApiMove, ServersMovedWhileConnectedAreFoundAtTheirNewAddresses) {
    auto names = names_on_first_servers(dir_on_first_ns("busy"), 2);
    ASSERT_EQ(put(names[0], 200000, 7).state, 0);
    reads_back(names[0], 200000, 7);
    move(ns1_);
    move(os1_);
    reads_back(names[0], 200000, 7);
    EXPECT_EQ(query(names[0] + "-missing").err, QOX_ERR_NOT_FOUND);
    PutOpts inline_data;
    inline_data.stream = false;
    ASSERT_EQ(put(names[1], 100, 8, inline_data).state, 0);
    reads_back(names[1], 100, 8);
}

}  // namespace
