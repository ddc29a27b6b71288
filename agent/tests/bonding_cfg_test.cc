// The bonding file's grammar (reading line by line, the writer's rendering)
// and the placement steps of the bonding manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bonding.h"

namespace {

struct Image {
    bonding_req* r = alloc_bonding_req(nullptr);
    ~Image() { destroy_bonding_req(r); }
    int feed(std::string line) { return read_bonding_cb(line.data(), line.size(), r); }
};

TEST(BondingFile, Grammar) {
    Image im;
    // The version line must come first (empty lines aside).
    EXPECT_EQ(im.feed(""), 0);
    EXPECT_EQ(im.feed("0800000000000001|0000000000000000_00000000ffffffff|dovranix://c1/x#"), -EINVAL);
    EXPECT_EQ(im.feed("version: 3 #"), -EINVAL);
    EXPECT_EQ(im.feed("version: 3 4 #"), 0);
    EXPECT_EQ(im.r->svc_cfg_sn, 3u);
    EXPECT_EQ(im.r->host_cfg_sn, 4u);
    EXPECT_EQ(im.feed("0800000000000001|0000000000000000_00000000ffffffff|dovranix://c1/c/services/0800000000000001#"),
              0);
    EXPECT_EQ(im.feed("00000000005eed01|127.0.0.2:2530|dovranix://c1/c#"), 0);
    EXPECT_EQ(im.feed("ban 00000000005eed02 #"), 0);
    // Bonding lines: either case of hex; zero means none.
    EXPECT_EQ(im.feed("0800000000000001 00000000005EED01 0000000000000000"), 0);
    EXPECT_EQ(im.feed("1000000000000002 00000000005eed01 00000000005eEd01"), 0);
    EXPECT_EQ(im.feed(""), 0);
    // Lines of no known shape, and shapes without their end mark.
    for (const char* bad : {"garbage", "0800000000000003|0000000000000000_0000000000000001|path-without-end",
                            "00000000005eed03|host-without-uri", "1 2", "ban"})
        EXPECT_EQ(im.feed(bad), -EINVAL) << bad;

    ASSERT_EQ(im.r->svcs.size(), 1u);
    EXPECT_EQ(im.r->svcs[0]->id, 0x0800000000000001ull);
    EXPECT_EQ(im.r->svcs[0]->part.lo, 0u);
    EXPECT_EQ(im.r->svcs[0]->part.hi, 0xffffffffull);
    EXPECT_EQ(im.r->svcs[0]->path, "dovranix://c1/c/services/0800000000000001");
    ASSERT_EQ(im.r->hosts.size(), 1u);
    EXPECT_EQ(im.r->hosts[0]->id, 0x5eed01u);
    EXPECT_EQ(im.r->hosts[0]->hostname, "127.0.0.2:2530");
    EXPECT_EQ(im.r->hosts[0]->uri_text, "dovranix://c1/c");
    EXPECT_EQ(im.r->bans, std::vector<uint64_t>{0x5eed02});
    ASSERT_EQ(im.r->recs.size(), 2u);
    EXPECT_EQ(im.r->recs[0].cur, 0x5eed01u);
    EXPECT_EQ(im.r->recs[0].pers, 0u);
    EXPECT_EQ(im.r->recs[1].pers, 0x5eed01u);
}

TEST(BondingFile, WriterRendersWhatTheReaderTakes) {
    Image im;
    im.r->svc_cfg_sn = 7;
    im.r->host_cfg_sn = 8;
    qox_stor_partition part{};
    part.type = QOX_STOR_PART_HASHING;
    part.hi = 0x7fffffff;
    // A path longer than a 128-byte line buffer would hold.
    std::string long_path = "dovranix://c1/" + std::string(200, 'p');
    bonding_ctx_add_svc(im.r, 0x0800000000000000ull, part, long_path);
    bonding_ctx_add_host(im.r, 0x5eed01, "127.0.0.2:2530", "dovranix://c1/c");
    bonding_ctx_add_ban(im.r, 0x5eed02);
    im.r->recs.push_back({0x0800000000000000ull, 0x5eed01, 0xab});
    im.r->recs.push_back({0x1000000000000001ull, 0, 0x5eed01});   // unplaced: no line
    std::string text;
    ASSERT_EQ(render_bonding_cfg(im.r, &text), 0);
    EXPECT_EQ(text, "version: 7 8 #\n0800000000000000|0000000000000000_000000007fffffff|" + long_path +
                        "#\n00000000005eed01|127.0.0.2:2530|dovranix://c1/c#\nban 00000000005eed02 #\n"
                        "0800000000000000 00000000005EED01 00000000000000AB\n");

    Image back;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ASSERT_EQ(back.feed(text.substr(start, nl - start)), 0);
        start = nl + 1;
    }
    ASSERT_EQ(back.r->svcs.size(), 1u);
    EXPECT_EQ(back.r->svcs[0]->path, long_path);
    ASSERT_EQ(back.r->recs.size(), 1u);
    EXPECT_EQ(back.r->recs[0].pers, 0xabu);

    // A line the reader would take in pieces is never written.
    bonding_ctx_add_svc(im.r, 0x0800000000000009ull, part, std::string(4100, 'x'));
    EXPECT_EQ(render_bonding_cfg(im.r, &text), -EINVAL);
}

struct Cluster {
    data_cluster dc;
    std::vector<host_entry*> all;
    Cluster(std::initializer_list<uint64_t> ids) {
        for (uint64_t id : ids) {
            host_entry* h = allocate_host_entry(id, "h" + std::to_string(id), "dovranix://c1/c");
            dc.hosts.push_back(h);
            all.push_back(h);
        }
    }
    ~Cluster() {
        for (host_entry* h : all) destroy_host_entry(h);
    }
    std::vector<uint64_t> order() const {
        std::vector<uint64_t> v;
        for (host_entry* h : dc.hosts) v.push_back(h->id);
        return v;
    }
};

TEST(BondingPlacement, RelocateAndRestore) {
    // Hosts A, B, C usable, X failing with four services: C, B, A, C; their
    // home stays X.
    constexpr uint64_t A = 0xa, B = 0xb, C = 0xc, X = 0xf;
    Cluster cl{A, X, B, C};
    Image im;
    for (uint64_t s = 1; s <= 4; s++) im.r->recs.push_back({s, X, X});
    im.r->recs.push_back({5, A, A});
    relocate_services(X, im.r, &cl.dc);
    std::vector<uint64_t> cur, pers;
    for (auto& b : im.r->recs) {
        cur.push_back(b.cur);
        pers.push_back(b.pers);
    }
    EXPECT_EQ(cur, (std::vector<uint64_t>{C, B, A, C, A}));
    EXPECT_EQ(pers, (std::vector<uint64_t>{X, X, X, X, A}));
    // The usable hosts move to the front in their relative order.
    EXPECT_EQ(cl.order(), (std::vector<uint64_t>{A, B, C, X}));

    // Back home.
    restore_services(cl.all[1], im.r);
    for (int i = 0; i < 4; i++) EXPECT_EQ(im.r->recs[i].cur, X);
    EXPECT_EQ(im.r->recs[4].cur, A);
}

TEST(BondingPlacement, UnplacedServicesGetAHome) {
    constexpr uint64_t A = 0xa, B = 0xb, C = 0xc;
    Cluster cl{A, B, C};
    cl.all[1]->banned = 1;   // B takes nothing
    Image im;
    for (uint64_t s = 1; s <= 3; s++) im.r->recs.push_back({s, 0, 0});
    relocate_services(0, im.r, &cl.dc);
    std::vector<uint64_t> cur, pers;
    for (auto& b : im.r->recs) {
        cur.push_back(b.cur);
        pers.push_back(b.pers);
    }
    EXPECT_EQ(cur, (std::vector<uint64_t>{C, A, C}));
    EXPECT_EQ(pers, cur);
    EXPECT_EQ(cl.order(), (std::vector<uint64_t>{A, C, B}));

    // No usable host at all: the service stays without a current host.
    for (host_entry* h : cl.all) h->banned = 1;
    Image none;
    none.r->recs.push_back({9, 0, 0});
    relocate_services(0, none.r, &cl.dc);
    EXPECT_EQ(none.r->recs[0].cur, 0u);
}

}  // namespace
