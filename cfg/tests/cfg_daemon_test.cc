// quarncfg-service as a real process in a private sysroot on 127.0.0.1,
// reached over RPC with the cluster key: lists in pages, host and service
// changes one at a time, heartbeats and the cluster totals, the id
// counter, bad input and refused text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_daemon_util.h"
#include "qox/fs.h"

namespace {

using namespace cfg_test;
using namespace quarn_test;
namespace fs = std::filesystem;

// The services() helper walks the list from start to end and hands back the rows, the version and
// the number of pages, so one comparison with want checks content and order across page borders.
// Hosts are listed the same way but carry a version of their own.
TEST_F(CfgDaemon, ListsServicesAndHostsInPages) {
    CfgRoot c;
    c.services_epoch = 5;
    std::vector<SvcRow> want;
    for (uint64_t i = 0; i < 3000; i++) {
        uint64_t id = (uint64_t{8} << 56) | i;
        // Each path is longer than 140 characters, so the 3000 rows hold over 420,000 bytes of
        // path text and have to be split across pages.
        std::string path = "dovranix://cluster/shared/storage/with/a/long/path/" + std::string(80, 'x') +
                           "/services/" + hex(id);
        // The ranges touch without overlapping: i = 1 covers 0x100000 to 0x1fffff and i = 2 begins
        // at 0x200000.
        c.services.push_back(cfg_svc_line(id, i << 20, (i << 20) + 0xfffff, path));
        want.push_back({id, i << 20, (i << 20) + 0xfffff, path});
    }
    c.hosts = {cfg_host_line(0x41, "h1", "dovranix://c"), cfg_host_line(0x42, "h2", ""),
               cfg_host_line(0x43, "h3", "u3")};
    start(c);

    uint64_t epoch = 0;
    int pages = 0;
    EXPECT_EQ(services(&epoch, &pages), want);
    EXPECT_EQ(epoch, 5u);
    // A lower bound, because the exact number of pages depends on how many rows one reply takes.
    EXPECT_GE(pages, 4);

    // A second page asked with a version that is not current: 72.
    std::vector<uint8_t> m(QOX_STOR_LSC_REQ_SIZE);
    qox_stor_hdr_init(m.data(), QOX_STOR_LSC_REQ_SIZE, QOX_STOR_LIST_SVC_CFG_REQ, 0);
    // Version 4 is one behind the current 5, and position 100 makes this the continuation of an
    // earlier listing. Rows from two versions would be mixed if it were answered.
    qox_stor_lsc_req_encode(m.data(), 4, 100);
    EXPECT_EQ(code(m), uint32_t{QOX_ERR_EPOCH_MISMATCH});
    // The same old version is accepted at position 0: a listing that starts afresh has no earlier
    // page to agree with.
    qox_stor_lsc_req_encode(m.data(), 4, 0);
    EXPECT_EQ(code(m), 0u);

    auto h = hosts(&epoch, &pages);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(pages, 1);
    // The hosts version is 1 while the services version is 5: the two files are counted apart.
    EXPECT_EQ(epoch, 1u);
    EXPECT_EQ(h[1].hostname, "h2");
    EXPECT_EQ(h[1].uri, "");
    EXPECT_EQ(h[2].uri, "u3");
    EXPECT_EQ(h[0].state, 0u);
    // From position 2 with the current version: the third host only.
    std::vector<uint8_t> hm(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
    quarn_cfg_list_hosts_req rq{1, 2};
    quarn_cfg_list_hosts_req_encode(&rq, hm.data());
    auto r = call(hm);
    ASSERT_EQ(r->code(), 0u);
    quarn_cfg_list_hosts_rsp rsp;
    ASSERT_EQ(quarn_cfg_list_hosts_rsp_decode(r->bytes.data(), static_cast<uint32_t>(r->bytes.size()), &rsp), 0u);
    EXPECT_EQ(rsp.count, 1u);
    EXPECT_EQ(rsp.pos, 2u);
    EXPECT_EQ(rsp.more, 0u);
    // The rows follow the fixed part of the reply directly, and a row begins with its id as a
    // little-endian 64-bit number.
    EXPECT_EQ(qox_get_le64(r->bytes.data() + QUARN_CFG_LIST_RSP_FIXED), 0x43u);
}

// Follows both versions through a chain of changes. Each accepted change raises the version of its
// own file by one, so the numbers below are running totals: adding, moving or dropping a change
// means recounting the ones after it.
TEST_F(CfgDaemon, HostAndServiceChanges) {
    // Hosts start at version 4 here and services at 1. The first host add therefore gives 5, and
    // the first service add writes services.cfg.2.
    Daemon& d = start(two_services(4));
    auto add = ctl_host(QOX_STOR_ADD_HOST_OP, 0x42, "host-a", "dovranix://c");
    auto r = call(add);
    ASSERT_EQ(r->code(), 0u);
    // A successful change is answered with its own request.
    ASSERT_EQ(r->bytes.size(), add.size());
    // The reply keeps the request's type with the lowest bit set.
    EXPECT_EQ(qox_stor_hdr_type(r->bytes.data()), uint32_t{QOX_STOR_CTL_HOST_REQ} | 1);
    // Bytes before 80 are left out because the type among them has changed; everything behind them
    // must come back untouched.
    EXPECT_EQ(0, memcmp(r->bytes.data() + 80, add.data() + 80, add.size() - 80));
    EXPECT_EQ(hosts_epoch(), 5u);

    // The first gateway: a file holding A then C gets B, A, C.
    constexpr uint64_t kGw1 = 0x8000000000000001ull;
    ASSERT_EQ(code(add_svc(kGw1, 0x42, "")), 0u);
    std::string file = sys_.read(root() + "/services.cfg.2");
    // The new line stands first in the file. A gateway gets the range 0 to 0, and with empty
    // parameters its path is just the prefix made from host id 0x42.
    EXPECT_EQ(file, cfg_svc_line(kGw1, 0, 0, "svc://0000000000000042/") + "\n" +
                        cfg_svc_line(kNs1, 0, 0xffffffff, "dovranix://c/p/services/" + hex(kNs1)) + "\n" +
                        cfg_svc_line(kOs2, 0, 0xffffffff, "dovranix://c/p/services/" + hex(kOs2)) + "\n");
    // The content file of the previous version is gone once the new one has been saved.
    EXPECT_FALSE(fs::exists(root() + "/services.cfg.1"));

    // The rows run in order against host 0x42 and gateway kGw1 added above. A refused row leaves
    // nothing behind, so the same ids can appear in several rows.
    struct Row {
        const char* what;
        std::vector<uint8_t> msg;
        uint32_t code;
    } rows[] = {
        {"known id", ctl_host(QOX_STOR_ADD_HOST_OP, 0x42, "other", ""), QOX_ERR_EXISTS},
        {"known hostname", ctl_host(QOX_STOR_ADD_HOST_OP, 0x43, "host-a", "x"), QOX_ERR_EXISTS},
        {"delete unknown", ctl_host(QOX_STOR_DEL_HOST_OP, 0x99, "", ""), QOX_ERR_NOT_FOUND},
        {"set unknown", ctl_host(QOX_STOR_SET_HOST_OP, 0x99, "x", ""), QOX_ERR_NOT_FOUND},
        {"bad op", ctl_host(7, 0x42, "x", ""), QOX_ERR_PROTO},
        {"object server", add_svc(kOs2 + 0x100, 0x42, "?p"), QOX_ERR_INVAL},
        {"unknown host", add_svc(kGw, 0x99, "?address=x"), QOX_ERR_NOT_FOUND},
        {"service exists", add_svc(kGw1, 0x42, "x"), QOX_ERR_EXISTS},
        {"rm word not 0", rm_svc(kNs1, 1), QOX_ERR_PROTO},
        {"rm unknown", rm_svc(0x0800000000000077ull), QOX_ERR_NOT_FOUND},
        {"set unknown service", set_svc(0x0800000000000077ull, "p"), QOX_ERR_NOT_FOUND},
        {"split", [] {
             std::vector<uint8_t> m(QUARN_CFG_SPLIT_SVC_REQ_SIZE);
             quarn_cfg_split_svc_req_encode(m.data());
             return m;
         }(), QOX_ERR_PROTO},
    };
    // The row's name is printed on a mismatch, since every row fails at this same line.
    for (Row& row : rows) EXPECT_EQ(code(row.msg), row.code) << row.what;
    uint64_t sepoch = 0;
    services(&sepoch);
    EXPECT_EQ(sepoch, 2u);      // refused changes wrote nothing
    EXPECT_EQ(hosts_epoch(), 5u);

    // A gateway's path is its host's local prefix and the parameters up to
    // their NUL.
    ASSERT_EQ(code(add_svc(kGw, 0x42, "?address=127.0.0.1:9000")), 0u);
    // A name server's new path keeps its range.
    ASSERT_EQ(code(set_svc(kNs1, "dovranix://c/q/services/" + hex(kNs1))), 0u);
    ASSERT_EQ(code(rm_svc(kGw1)), 0u);
    // Host 0x42 becomes host-b (the hostname may then be reused); deleting a
    // host leaves the services that name it as they are.
    ASSERT_EQ(code(ctl_host(QOX_STOR_SET_HOST_OP, 0x42, "host-b", "u")), 0u);
    ASSERT_EQ(code(ctl_host(QOX_STOR_ADD_HOST_OP, 0x43, "host-a", "")), 0u);
    ASSERT_EQ(code(ctl_host(QOX_STOR_DEL_HOST_OP, 0x42, "", "")), 0u);

    std::vector<SvcRow> mem = services(&sepoch);
    // Version 2 plus the gateway add, the new path and the removal gives 5.
    EXPECT_EQ(sepoch, 5u);
    std::string gw_path = "svc://0000000000000042/?address=127.0.0.1:9000";
    std::vector<SvcRow> want = {{kNs1, 0, 0xffffffff, "dovranix://c/q/services/" + hex(kNs1)},
                                {kOs2, 0, 0xffffffff, "dovranix://c/p/services/" + hex(kOs2)},
                                {kGw, 0, 0, gw_path}};
    // In memory a new gateway goes to the end, unlike in the file, where an add puts it first.
    EXPECT_EQ(mem, want);
    auto h = hosts();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].id, 0x43u);
    EXPECT_EQ(h[0].hostname, "host-a");
    // Version 5 plus one set, one add and one delete gives 8.
    EXPECT_EQ(hosts_epoch(), 8u);

    // A second instance cannot take the service directory's lock.
    Daemon& second = sys_.start(kDaemon, {"-r", root()});
    // The second process must have exited before the first is stopped below; otherwise the lock
    // could become free and the second one could start.
    EXPECT_NE(second.wait_exit(), 0);
    EXPECT_EQ(d.stop(), 0);
    restart();
    // The order survives this restart because the last save of services was a removal. When the
    // last save is an add, the gateway comes back first, as
    // RefusedTextsAnswer30AndTheFilesStillLoad expects.
    EXPECT_EQ(services(&sepoch), want);
    EXPECT_EQ(sepoch, 5u);
    EXPECT_EQ(hosts().size(), 1u);
    EXPECT_EQ(hosts_epoch(), 8u);
}

// Sends requests without waiting for the earlier ones, so that several are pending in the daemon
// at once, and then reads from the codes and versions in which order they took effect.
TEST_F(CfgDaemon, ChangesRunOneAtATimeInArrivalOrder) {
    start(two_services());
    ASSERT_EQ(code(ctl_host(QOX_STOR_ADD_HOST_OP, 0x42, "host-a", "")), 0u);
    uint64_t e0 = 0;
    services(&e0);

    // Two adds in flight: saved one after the other, the epoch grows by two;
    // a duplicate behind them sees the first in memory.
    auto a = client_.call_async(port_, add_svc(kGw, 0x42, "?a"));
    auto b = client_.call_async(port_, add_svc(kGw + 1, 0x42, "?b"));
    auto dup = client_.call_async(port_, add_svc(kGw, 0x42, "?c"));
    for (auto& r : {a, b, dup}) ASSERT_TRUE(Client::wait(r));
    EXPECT_EQ(a->code(), 0u);
    EXPECT_EQ(b->code(), 0u);
    // The duplicate is checked when its turn comes, not when it arrives. On arrival kGw might not
    // have been in the list yet.
    EXPECT_EQ(dup->code(), uint32_t{QOX_ERR_EXISTS});
    uint64_t e1 = 0;
    EXPECT_EQ(services(&e1).size(), 4u);
    // Three requests but only two steps: the refused duplicate does not use up a version.
    EXPECT_EQ(e1, e0 + 2);

    // A change that fails its check is answered without a write and the
    // one behind it runs.
    auto bad = client_.call_async(port_, ctl_host(QOX_STOR_DEL_HOST_OP, 0x99, "", ""));
    auto good = client_.call_async(port_, ctl_host(QOX_STOR_ADD_HOST_OP, 0x43, "host-b", ""));
    ASSERT_TRUE(Client::wait(bad));
    ASSERT_TRUE(Client::wait(good));
    EXPECT_EQ(bad->code(), uint32_t{QOX_ERR_NOT_FOUND});
    EXPECT_EQ(good->code(), 0u);

    // A save that fails answers 6, changes nothing, and the next change runs.
    uint64_t he = hosts_epoch();
    // A directory now occupies the name the next save needs. The hosts started at version 1 and
    // two adds made it 3, so the blocked name is hosts.cfg.4.
    std::string blocker = root() + "/hosts.cfg." + std::to_string(he + 1);
    fs::create_directory(blocker);
    auto failed = client_.call_async(port_, ctl_host(QOX_STOR_ADD_HOST_OP, 0x44, "host-c", ""));
    ASSERT_TRUE(Client::wait(failed));
    EXPECT_EQ(failed->code(), uint32_t{QOX_ERR_IO});
    EXPECT_EQ(hosts_epoch(), he);
    EXPECT_EQ(hosts().size(), 2u);
    // The failed save did not advance the version, so the next add needs the very same name; the
    // directory has to go first.
    fs::remove(blocker);
    EXPECT_EQ(code(ctl_host(QOX_STOR_ADD_HOST_OP, 0x44, "host-c", "")), 0u);
    EXPECT_EQ(hosts_epoch(), he + 1);

    // Lists between changes are answered at once from memory: each one sees
    // a whole epoch (its hosts match its version), never a change in the
    // middle of its save.
    uint64_t base = hosts_epoch();
    size_t base_count = hosts().size();
    std::vector<std::shared_ptr<Reply>> lists;
    std::vector<std::shared_ptr<Reply>> adds;
    for (int i = 0; i < 20; i++) {
        adds.push_back(client_.call_async(port_, ctl_host(QOX_STOR_ADD_HOST_OP, 0x100 + i, "n" + std::to_string(i), "")));
        std::vector<uint8_t> m(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
        // Position 0 starts a new listing, so the version 0 sent with it is not compared. That
        // matters here, as the current version moves while these requests are under way.
        quarn_cfg_list_hosts_req rq{0, 0};
        quarn_cfg_list_hosts_req_encode(&rq, m.data());
        lists.push_back(client_.call_async(port_, m));
    }
    // Changes queue up behind their fsyncs: some list is answered while
    // the add sent before it is still waiting or saving.
    int before_own_add = 0;
    for (size_t i = 0; i < lists.size(); i++) {
        auto& l = lists[i];
        ASSERT_TRUE(Client::wait(l));
        ASSERT_EQ(l->code(), 0u);
        quarn_cfg_list_hosts_rsp rsp;
        ASSERT_EQ(quarn_cfg_list_hosts_rsp_decode(l->bytes.data(), static_cast<uint32_t>(l->bytes.size()), &rsp), 0u);
        // Every add raises the version and the host count by one, so the two must move together.
        // With base 4 and 3 hosts, a list at version 10 has to show 3 + 6 = 9 hosts.
        EXPECT_EQ(rsp.count, base_count + (rsp.epoch - base)) << rsp.epoch;
        // List i was sent behind i + 1 adds. A version at most i steps above base means that its
        // own add was not finished when the list was answered: for i = 0, the version is still
        // base.
        if (rsp.epoch - base <= i) before_own_add++;
    }
    // How many lists overtake their add depends on the speed of the disk, so one is enough.
    EXPECT_GE(before_own_add, 1);
    for (auto& r : adds) {
        ASSERT_TRUE(Client::wait(r));
        EXPECT_EQ(r->code(), 0u);
    }
    EXPECT_EQ(hosts_epoch(), base + 20);
}

// One host reports and the other stays silent at first, so each check has a counterpart: state 3
// against 0, and a stored payload against an empty one.
TEST_F(CfgDaemon, HeartbeatsFeedTheHostListAndTheClusterTotals) {
    CfgRoot c = two_services();
    c.hosts = {cfg_host_line(0x42, "host-a", "dovranix://c"), cfg_host_line(0x43, "host-b", "")};
    StartOptions so;
    so.env = {"QUARN_TIME_DIVISOR=50"};     // a statistics period of 100 ms
    start(c, so);

    qox_perf_stats agent{};
    agent.last_num[QOX_PERF_KIND_S3] = 2;
    agent.last_num[QOX_PERF_KIND_NS] = 1;
    agent.rates[QOX_PERF_KIND_OS].total = 500;
    std::vector<uint8_t> payload = host_payload(agent);
    auto r = call(heartbeat(0x42, payload));
    ASSERT_EQ(r->code(), 0u);
    quarn_cfg_register_host_rsp rsp;
    ASSERT_EQ(r->bytes.size(), size_t{QUARN_CFG_REG_HOST_RSP_SIZE});
    ASSERT_EQ(quarn_cfg_register_host_rsp_decode(r->bytes.data(), QUARN_CFG_REG_HOST_RSP_SIZE, &rsp), 0u);
    // The reply to a heartbeat carries both current versions, still 1 as nothing has changed since
    // the start.
    EXPECT_EQ(rsp.svc_epoch, 1u);
    EXPECT_EQ(rsp.hosts_epoch, 1u);

    auto h = hosts();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].state, 3u);
    char text[64];
    qox_format_netaddr(&h[0].addr, text, sizeof(text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(h[1].state, 0u);

    auto p = perf();
    // One entry for the cluster total, then one for each host in list order. A host that never
    // reported keeps its place with empty data.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].name, "total");
    EXPECT_EQ(p[0].data.size(), qox_collect_perf_size());
    EXPECT_EQ(p[1].name, "host-a");
    EXPECT_EQ(p[1].data, payload);
    EXPECT_EQ(p[2].name, "host-b");
    EXPECT_TRUE(p[2].data.empty());
    // Starting at position 1 skips the total.
    auto p1 = perf(1);
    ASSERT_EQ(p1.size(), 2u);
    EXPECT_EQ(p1[0].name, "host-a");

    // The totals roll every period: the host's service numbers appear as
    // the last period's, counted once however often it reports.
    for (int i = 0; i < 3; i++) ASSERT_EQ(code(heartbeat(0x42, payload)), 0u);
    bool seen = eventually([&] {
        // Reported again on each try, because the totals cover the last period only and an earlier
        // report would drop out while the test waits.
        EXPECT_EQ(code(heartbeat(0x42, payload)), 0u);
        auto t = perf();
        if (t.empty()) return false;
        const uint8_t* pos = t[0].data.data();
        size_t rem = t[0].data.size();
        // Each pull moves pos and rem past one counter, so the order of the pulls has to match the
        // order in the block.
        const uint8_t* s3 = qox_perfcounter_pull(&pos, &rem, QOX_PERF_U64);
        const uint8_t* ns = qox_perfcounter_pull(&pos, &rem, QOX_PERF_U64);
        return s3 && ns && qox_perfcounter_u64(s3) == 2 && qox_perfcounter_u64(ns) == 1;
    });
    EXPECT_TRUE(seen);

    // Unknown host: 8; a block that claims more than the message holds or
    // a payload that does not parse: 2; no block only refreshes the state.
    EXPECT_EQ(code(heartbeat(0x99, payload)), uint32_t{QOX_ERR_NOT_FOUND});
    auto lying = heartbeat(0x42, payload);
    // Offset 132 holds the length of the block; it now claims one byte more than was sent.
    qox_put_le64(lying.data() + 132, payload.size() + 1);
    EXPECT_EQ(code(lying), uint32_t{QOX_ERR_PROTO});
    std::vector<uint8_t> short_payload(payload.begin(), payload.end() - 56);
    EXPECT_EQ(code(heartbeat(0x42, short_payload)), uint32_t{QOX_ERR_PROTO});
    // Without a block the heartbeat still counts as a sign of life: host-b goes from state 0 to 3.
    EXPECT_EQ(code(heartbeat(0x43, {}, false)), 0u);
    EXPECT_EQ(hosts()[1].state, 3u);
}

TEST_F(CfgDaemon, APeerWithoutTheKeyIsRefused) {
    start(two_services());
    Client plain(sys_.cluster_id(), "simple");
    auto r = plain.call(port_, gen_id());
    // Checked apart from the code, since an error answer would also give a nonzero code. Here no
    // answer arrives at all.
    EXPECT_FALSE(r->has_reply);
    EXPECT_NE(r->code(), 0u);
    EXPECT_EQ(code(gen_id()), 0u);
}

// The file holds the last id handed out, so 41 makes the first answer 42.
TEST_F(CfgDaemon, IdsAreHandedOutOneAfterAnotherAndSyncedFirst) {
    CfgRoot c = two_services();
    c.id_gen = 41;
    start(c);
    auto r = call(gen_id());
    ASSERT_EQ(r->code(), 0u);
    quarn_cfg_gen_id_rsp g;
    ASSERT_EQ(quarn_cfg_gen_id_rsp_decode(r->bytes.data(), static_cast<uint32_t>(r->bytes.size()), &g), 0u);
    EXPECT_EQ(g.id, 42u);
    uint64_t stored = 0;
    // Read while no other request is pending, so the stored number can only belong to the reply
    // just received.
    std::string file = sys_.read(root() + "/id_gen");
    ASSERT_EQ(file.size(), 8u);
    memcpy(&stored, file.data(), 8);
    EXPECT_EQ(stored, 42u);

    std::vector<std::shared_ptr<Reply>> rs;
    for (int i = 0; i < 10; i++) rs.push_back(client_.call_async(port_, gen_id()));
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(Client::wait(rs[i]));
        ASSERT_EQ(rs[i]->code(), 0u);
        ASSERT_EQ(quarn_cfg_gen_id_rsp_decode(rs[i]->bytes.data(), static_cast<uint32_t>(rs[i]->bytes.size()), &g), 0u);
        // All ten were in flight together, yet request i must get 43 + i, up to 52: no gaps, no
        // repeats and no change of order.
        EXPECT_EQ(g.id, 43u + i);
    }
}

TEST_F(CfgDaemon, BadMessagesAnswer2AndTheServiceKeepsServing) {
    start(two_services());
    ASSERT_EQ(code(ctl_host(QOX_STOR_ADD_HOST_OP, 0x42, "host-a", "")), 0u);
    // Shortens the message and sets the length in its header to match, so what is wrong is the
    // size for its type and not a header that disagrees with the bytes sent.
    auto cut = [](std::vector<uint8_t> m, size_t n) {
        m.resize(n);
        qox_stor_hdr_set_length(m.data(), static_cast<uint32_t>(n));
        return m;
    };
    // Overwrites one 32-bit field and leaves the message size alone, so the length it claims runs
    // past the end. For the wrapping uri, a hostname length of 1 plus 0xffffffff is 0 in 32 bits,
    // which would pass a check done on that sum.
    auto past = [](std::vector<uint8_t> m, size_t off, uint32_t v) {
        qox_put_le32(m.data() + off, v);
        return m;
    };
    std::vector<uint8_t> list(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
    quarn_cfg_list_hosts_req lr{0, 0};
    quarn_cfg_list_hosts_req_encode(&lr, list.data());
    std::vector<uint8_t> to5 = list;
    qox_stor_hdr_set_dest(to5.data(), 5);
    std::vector<uint8_t> unknown = list;
    qox_stor_hdr_set_type(unknown.data(), 0x1150);
    // The row at index 4 gets its type after the table is built, so a row inserted before it would
    // shift that step onto the wrong message.
    struct Row {
        const char* what;
        std::vector<uint8_t> msg;
    } rows[] = {
        {"shorter than the header", cut(list, 60)},
        {"destination 5", to5},
        {"unknown type", unknown},
        {"short list", cut(list, 100)},
        {"short service list", cut(list, 95)},
        {"hostname past the end", past(ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "h", "u"), 84, 1000)},
        {"uri length wraps", past(ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "h", "u"), 88, 0xffffffffu)},
        {"parameters past the end", past(add_svc(kGw, 0x42, "?x"), 96, 100)},
        {"path past the end", past(set_svc(kNs1, "p"), 88, 100)},
        {"short remove", cut(rm_svc(kNs1), 95)},
        {"short id request", cut(gen_id(), 90)},
        {"short heartbeat", cut(heartbeat(0x42, {}, false), 127)},
        {"block past the end", past(heartbeat(0x42, {}, false), 120, 64)},
        {"bad op", ctl_host(0, 0x42, "h", "")},
    };
    // The service list type is 0x1132.
    qox_stor_hdr_set_type(rows[4].msg.data(), QOX_STOR_LIST_SVC_CFG_REQ);
    for (Row& row : rows) EXPECT_EQ(code(row.msg), uint32_t{QOX_ERR_PROTO}) << row.what;
    // None of the adds for host 0x50 took effect.
    EXPECT_EQ(hosts().size(), 1u);
    EXPECT_EQ(code(gen_id()), 0u);
}

// Text the file reader would refuse, or a local path leaving its directory,
// is refused before any save; the files still load after a restart.
TEST_F(CfgDaemon, RefusedTextsAnswer30AndTheFilesStillLoad) {
    Daemon& d = start(two_services());
    ASSERT_EQ(code(ctl_host(QOX_STOR_ADD_HOST_OP, 0x42, "host-a", "")), 0u);
    // Two rows leave the directory in different ways: "../../etc" at its first step, while in
    // "gw/../../x" the first ".." only cancels "gw" and the second one climbs out.
    struct Row {
        const char* what;
        std::vector<uint8_t> msg;
    } rows[] = {
        {"empty hostname", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "", "u")},
        {"hostname with |", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "a|b", "u")},
        {"hostname with #", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "a#b", "u")},
        {"hostname with newline", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "a\nb", "u")},
        {"uri with #", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "h", "u#v")},
        {"uri with NUL", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "h", std::string("u\0v", 3))},
        {"set to an empty hostname", ctl_host(QOX_STOR_SET_HOST_OP, 0x42, "", "")},
        {"line too long", ctl_host(QOX_STOR_ADD_HOST_OP, 0x50, "h", std::string(1100, 'u'))},
        {"parameters leave the directory", add_svc(kGw, 0x42, "../../etc?x=1")},
        {"parameters leave the directory 2", add_svc(kGw, 0x42, "gw/../../x")},
        {"parameters with #", add_svc(kGw, 0x42, "?a=#")},
        {"parameters with newline", add_svc(kGw, 0x42, "?a=\n1")},
        {"parameters too long", add_svc(kGw, 0x42, std::string(1000, 'p'))},
        {"empty path", set_svc(kNs1, "")},
        {"path with #", set_svc(kNs1, "dovranix://c/p#")},
        {"local path leaving its directory", set_svc(kNs1, "svc://0000000000000042/../x")},
    };
    for (Row& row : rows) EXPECT_EQ(code(row.msg), uint32_t{QOX_ERR_INVAL}) << row.what;

    // Parameters end at their first NUL.
    std::string params = "?address=127.0.0.1:9000";
    params.push_back('\0');
    params += "trailing#|\n";
    // The tail holds # and a newline, both refused in the rows above. It is accepted because the
    // check, like the stored path, ends at the NUL.
    ASSERT_EQ(code(add_svc(kGw, 0x42, params, false)), 0u);
    auto before = services();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[2].path, "svc://0000000000000042/?address=127.0.0.1:9000");
    auto hbefore = hosts();

    EXPECT_EQ(d.stop(), 0);
    restart();
    // The same services; the file puts the gateway added last first.
    auto after = services();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0], before[2]);
    // Sorted on both sides because the restart moved the gateway; what counts from here on is that
    // no row was lost or altered.
    std::sort(after.begin(), after.end());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(after, before);
    auto hafter = hosts();
    ASSERT_EQ(hafter.size(), hbefore.size());
    EXPECT_EQ(hafter[0].hostname, "host-a");
}

// Requests are admitted only once services.cfg, hosts.cfg and id_gen have
// all loaded: a heartbeat during a long start gets 9, never 8.
TEST_F(CfgDaemon, HeartbeatsDuringTheStartGet9NeverNotFound) {
    CfgRoot c = two_services();
    // So many hosts stretch the loading of hosts.cfg, which gives the heartbeats time to arrive
    // before it is done.
    for (uint64_t i = 0; i < 60000; i++) c.hosts.push_back(cfg_host_line(0x1000 + i, "host-" + std::to_string(i), "u"));
    uint64_t last = 0x1000 + 59999;
    start(c, {}, false);
    std::map<uint32_t, int> codes;
    bool served = eventually([&] {
        uint32_t rc = code(heartbeat(last, {}, false));
        // Every code seen on the way is kept, so one wrong answer early in the start is still
        // caught after the service is up.
        codes[rc]++;
        return rc == 0;
    });
    EXPECT_TRUE(served);
    EXPECT_EQ(codes.count(QOX_ERR_NOT_FOUND), 0u);
    // Not having seen QOX_ERR_NOT_READY is no failure: a quick start may answer the first
    // heartbeat with 0.
    for (auto& [rc, n] : codes) EXPECT_TRUE(rc == 0 || rc == QOX_ERR_NOT_READY) << rc;
}

TEST_F(CfgDaemon, StartFailsOnFilesThatDoNotLoad) {
    // edit changes the configuration before it is written, after damages the files on disk. after
    // may be null, but edit is called without a check and must be set in each row.
    struct Row {
        const char* what;
        std::function<void(CfgRoot&)> edit;
        std::function<void()> after;
        const char* message;
    };
    std::string r = root();
    const Row rows[] = {
        {"unparsable services line", [](CfgRoot& c) { c.services.push_back("0800000000000009|0_1|no terminator"); },
         nullptr, "Unable to load services configuration"},
        {"duplicate host", [](CfgRoot& c) { c.hosts = {cfg_host_line(1, "a", ""), cfg_host_line(1, "b", "")}; },
         nullptr, "Unable to load hosts configuration"},
        {"7-byte id_gen", [](CfgRoot&) {}, [&] { sys_.write(r + "/id_gen", std::string(7, '\0')); }, "Can't load ID"},
        {"missing hosts content", [](CfgRoot&) {}, [&] { fs::remove(r + "/hosts.cfg.1"); },
         "Unable to load hosts configuration"},
        {"services base without a number", [](CfgRoot&) {}, [&] { sys_.write(r + "/services.cfg", "x"); },
         "Can't parse configuration epoch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so the edit of one row is not carried into the next.
        CfgRoot c = two_services();
        row.edit(c);
        port_ = write_cfg_root(sys_, r, c);
        if (row.after) row.after();
        // Started directly through sys_ because this daemon is expected to exit and not to come
        // up.
        Daemon& d = sys_.start(kDaemon, {"-r", r});
        EXPECT_NE(d.wait_exit(), 0);
        // The exit code alone would not tell which file stopped the start, so the message in the
        // log is compared too, once the process has ended.
        EXPECT_NE(d.log().find(row.message), std::string::npos) << d.log();
    }
}

}  // namespace
