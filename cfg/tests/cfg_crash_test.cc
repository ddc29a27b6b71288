// Crash safety of quarncfg-service: a stream of host additions and id
// requests, cut at a random point by SIGKILL or by a power cut (the
// daemon runs on the power-cut simulator in shadow mode, and the folder is
// rebuilt from what was synced). Every acknowledged change must be there
// after the restart, each file must load as one whole epoch, and no id may
// be handed out twice.
#include <signal.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "cfg_daemon_util.h"
#include "qox/fs.h"

namespace {

using namespace cfg_test;
using namespace quarn_test;

using CfgCrash = CfgDaemon;

TEST_F(CfgCrash, EveryAcknowledgedChangeSurvivesSigkillAndPowerCuts) {
    std::mt19937 rng(std::random_device{}());
    CfgRoot c = two_services();
    c.id_gen = 100;
    port_ = write_cfg_root(sys_, root(), c);

    std::set<uint64_t> acked_hosts;
    std::set<uint64_t> acked_ids;
    uint64_t next_host = 0x1000;
    for (int round = 0; round < 6; round++) {
        bool power_cut = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (power_cut ? " power cut" : " SIGKILL"));
        StartOptions so;
        std::string shadow = sys_.path("/shadow" + std::to_string(round));
        if (power_cut) so.env = {"QUARN_POWERCUT_SHADOW=" + shadow, "QUARN_POWERCUT_ROOT=" + root()};
        Daemon& d = restart(so);

        // What earlier rounds acknowledged is all there.
        std::set<uint64_t> present;
        for (const HostRow& h : hosts()) present.insert(h.id);
        for (uint64_t id : acked_hosts) EXPECT_TRUE(present.count(id)) << hex(id);

        std::vector<std::pair<uint64_t, std::shared_ptr<Reply>>> adds;
        std::vector<std::shared_ptr<Reply>> ids;
        for (int i = 0; i < 40; i++) {
            uint64_t id = next_host++;
            adds.emplace_back(id, client_.call_async(port_, ctl_host(QOX_STOR_ADD_HOST_OP, id, "h" + hex(id), "u")));
            ids.push_back(client_.call_async(port_, gen_id()));
        }
        // Let a random share of them through, then cut.
        size_t target = 1 + rng() % 60;
        eventually([&] {
            size_t done = 0;
            for (auto& [id, r] : adds) done += r->done.load();
            for (auto& r : ids) done += r->done.load();
            return done >= target;
        });
        d.signal(SIGKILL);
        d.wait_exit();
        for (auto& [id, r] : adds) {
            ASSERT_TRUE(Client::wait(r));
            if (r->has_reply && r->code() == 0) acked_hosts.insert(id);
        }
        for (auto& r : ids) {
            ASSERT_TRUE(Client::wait(r));
            quarn_cfg_gen_id_rsp g;
            if (!r->has_reply || r->code() != 0) continue;
            ASSERT_EQ(quarn_cfg_gen_id_rsp_decode(r->bytes.data(), static_cast<uint32_t>(r->bytes.size()), &g), 0u);
            EXPECT_TRUE(acked_ids.insert(g.id).second) << "id " << g.id << " handed out twice";
        }
        if (power_cut) {
            ASSERT_EQ(qox_powercut_restore(root().c_str(), shadow.c_str()), 0);
        }
        client_.reset(port_);
    }
    restart();
    std::set<uint64_t> present;
    for (const HostRow& h : hosts()) present.insert(h.id);
    for (uint64_t id : acked_hosts) EXPECT_TRUE(present.count(id)) << hex(id);
    auto r = call(gen_id());
    ASSERT_EQ(r->code(), 0u);
    quarn_cfg_gen_id_rsp g;
    ASSERT_EQ(quarn_cfg_gen_id_rsp_decode(r->bytes.data(), static_cast<uint32_t>(r->bytes.size()), &g), 0u);
    if (!acked_ids.empty()) {
        EXPECT_GT(g.id, *acked_ids.rbegin());
    }
    EXPECT_FALSE(acked_hosts.empty());
    EXPECT_FALSE(acked_ids.empty());
}

}  // namespace
