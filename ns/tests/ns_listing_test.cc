// Directory listing over RPC against a reference model: random names, random
// prefix, marker, delimiter and item limit, paging through whole listings;
// plus the fixed cases of common prefixes, versions, data and the directory
// check.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns_test_util.h"

namespace {

using namespace nst;

// gtest builds a new fixture for each test, so the names one test creates do not show up in the
// listings of another. The helpers check with EXPECT, which lets a test go on after a failed
// request.
class NsListing : public ::testing::Test {
protected:
    void SetUp() override {
        srv_.create();
        srv_.start(client_);
    }
    std::shared_ptr<Reply> list(const ListMsg& m) {
        return client_.call(srv_.port(), Client::request(QOX_STOR_READDIR_REQ, srv_.id(), m.payload()));
    }
    // Creates one name with epoch 1 and returns the instance number from the record in the reply.
    // A reply too short to hold a record gives 0 rather than a read past its end.
    uint64_t put(const std::string& name, const std::string& data = "", uint32_t rflags = 0, int plen = -1) {
        NameMsg m;
        m.op = NS_OP_CREATE;
        m.name = name;
        m.plen = plen;
        m.epoch = 1;
        m.data = data;
        m.rflags = rflags;
        auto r = client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), m.payload()));
        EXPECT_EQ(r->code(), 0u) << name;
        return r->bytes.size() >= NS_MSG_SIZE ? ns_rec_sn(r->bytes.data() + NS_MSG_OFF_REC) : 0;
    }
    // Every page of a listing from `first`, each next page from the last
    // item of the one before.
    std::vector<Item> page_through(ListMsg m, int* pages = nullptr) {
        // `m` is a copy, so moving the marker leaves the caller's request as it was. `pages` is
        // counted up from the caller's value, which therefore has to start at 0.
        std::vector<Item> all;
        // A marker that did not move forward would page forever; the bound ends the loop in that
        // case.
        for (int n = 0; n < 10000; n++) {
            auto r = list(m);
            EXPECT_EQ(r->code(), 0u);
            if (r->code()) break;
            auto items = parse_list(r->bytes);
            // `last` may be set only on the final item of a page, where it means that the page was
            // cut and more follows. Writing `i + 1 < size` keeps an empty page from wrapping the
            // unsigned size.
            for (size_t i = 0; i + 1 < items.size(); i++) EXPECT_FALSE(items[i].last);
            all.insert(all.end(), items.begin(), items.end());
            if (pages) ++*pages;
            if (items.empty() || !items.back().last) break;
            // The next request starts strictly after the final item. The marker repeats its record
            // flags and whether it was a common prefix, since the name alone does not tell a group
            // "d/b" from a plain name "d/b".
            m.marker = true;
            m.marker_name = items.back().name;
            m.marker_rflags = items.back().rflags;
            m.marker_iflags = items.back().common ? NS_ITEM_COMMON_PREFIX : 0;
            m.flags |= NS_RD_AFTER;
        }
        return all;
    }

    // Members are built in this order and destroyed in reverse: the client, the agent and the
    // server are each constructed from members above them, so the order must stay.
    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    StandInAgent agent_{sys_};
    NsServer srv_{sys_, agent_};
};

// The part of an item that the model predicts. The comparison operator lets ASSERT_EQ compare
// whole vectors, order included.
struct ModelItem {
    std::string name;
    bool common;
    bool operator==(const ModelItem& o) const { return name == o.name && common == o.common; }
};

// What a listing should hold. A marker that orders before the prefix is
// ignored (the listing starts at the prefix).
std::vector<ModelItem> model(const std::set<std::string>& keys, const std::string& prefix, const std::string& delim,
                             const std::string* marker) {
    // One pass over the sorted keys is enough: keys with the same beginning are neighbours in a
    // std::set, so remembering the latest group finds every further member of it.
    std::vector<ModelItem> out;
    std::string skip_group;
    bool use_marker = marker && !(!prefix.empty() && *marker < prefix);
    // A marker inside a group hides the rest of that group. With prefix "L", delimiter "/" and
    // marker "La/b", the search from position 1 finds the slash at 2, so keys beginning with "La/"
    // are skipped even when they order after the marker.
    if (use_marker && !delim.empty()) {
        size_t d = marker->find(delim, prefix.size());
        if (d != std::string::npos) skip_group = marker->substr(0, d + delim.size());
    }
    std::string group;
    for (const std::string& k : keys) {
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        if (use_marker && k <= *marker) continue;
        if (!skip_group.empty() && k.compare(0, skip_group.size(), skip_group) == 0) continue;
        if (!group.empty() && k.compare(0, group.size(), group) == 0) continue;
        // The search starts behind the prefix, so a delimiter within the prefix does not split.
        // With prefix "La/b" and delimiter "/", the key "La/b/a" gives the item "La/b". The group
        // is remembered with its delimiter, so "La/b." is still listed by itself.
        size_t d = delim.empty() ? std::string::npos : k.find(delim, prefix.size());
        if (d != std::string::npos) {
            group = k.substr(0, d + delim.size());
            out.push_back({k.substr(0, d), true});
        } else {
            out.push_back({k, false});
        }
    }
    return out;
}

std::vector<ModelItem> as_model(const std::vector<Item>& items) {
    std::vector<ModelItem> out;
    for (const Item& i : items) out.push_back({i.name, i.common});
    return out;
}

TEST_F(NsListing, RandomListingsMatchTheModel) {
    // The seed comes from gtest, so a failing run can be repeated with the same one.
    std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
    std::set<std::string> keys;
    // Few letters make many shared beginnings and nested delimiters. "." is the byte just before
    // "/", which puts names right beside a group's edge.
    const char alphabet[] = "ab/.";
    for (int i = 0; i < 600; i++) {
        std::string k = "L";
        const int len = 1 + rng() % 7;
        for (int j = 0; j < len; j++) k += alphabet[rng() % 4];
        // A key drawn twice is sent once. About a third of the names get 1 to 40 bytes of data.
        if (keys.insert(k).second) put(k, std::string(rng() % 3 ? 0 : 1 + rng() % 40, 'v'), 0, 0);
    }
    // Neighbours on both sides of the "L" names show whether a listing stops at the edges of its
    // prefix.
    put("K", "", 0, 0);
    put("M", "", 0, 0);
    keys.insert("K");
    keys.insert("M");
    // "Lzz" matches no key, as the alphabet has no "z", so empty listings are drawn too.
    const std::vector<std::string> prefixes = {"", "L", "La", "L/", "Lab", "Lb/", "L.", "Lzz", "La/b"};
    const std::vector<std::string> delims = {"", "/", ".", "a/", "//"};
    for (int round = 0; round < 120; round++) {
        ListMsg m;
        m.prefix = prefixes[rng() % prefixes.size()];
        m.delim = delims[rng() % delims.size()];
        m.limit = rng() % 3 ? 1 + rng() % 50 : 0;
        std::string marker;
        const bool with_marker = rng() % 2;
        if (with_marker) {
            // Any key, or a made-up one, possibly ordering before the prefix.
            auto it = keys.begin();
            std::advance(it, rng() % keys.size());
            // The made-up markers "Aa" to "Ac" order before all keys, and the model ignores them
            // unless the prefix is empty.
            marker = rng() % 4 ? *it : std::string("A") + char('a' + rng() % 3);
            m.marker = true;
            m.marker_name = marker;
            m.flags |= NS_RD_AFTER;
        }
        SCOPED_TRACE("prefix '" + m.prefix + "' delim '" + m.delim + "' marker '" + marker + "' limit " +
                     std::to_string(m.limit));
        int pages = 0;
        auto got = page_through(m, &pages);
        auto want = model(keys, m.prefix, m.delim, with_marker ? &marker : nullptr);
        ASSERT_EQ(as_model(got), want);
        // The item count divided by the limit, rounded up, is only a lower bound, because a page
        // may also end when it is full. For example, 120 items at limit 50 need (120 + 49) / 50 =
        // 3 pages.
        if (m.limit && !want.empty()) {
            EXPECT_GE(pages, static_cast<int>((want.size() + m.limit - 1) / m.limit));
        }
    }
    // Data travels with 0x40, only for names.
    ListMsg d;
    d.prefix = "L";
    d.flags = NS_RD_DATA;
    auto items = page_through(d);
    for (const Item& i : items) {
        if (i.common) continue;
        EXPECT_TRUE(i.data.empty() || i.data == std::string(i.data.size(), 'v')) << i.name;
    }
}

TEST_F(NsListing, CommonPrefixesVersionsFullRepliesAndTheDirectoryCheck) {
    // The directory's instance number is kept for the version check further down.
    const uint64_t dir_sn = put("d/");
    put("d/a", "0123456789");
    put("d/b/x");
    put("d/b/y");
    put("d/c");
    ListMsg m;
    m.prefix = "d/";
    m.delim = "/";
    m.flags = NS_RD_DATA;
    auto r = list(m);
    ASSERT_EQ(r->code(), 0u);
    auto items = parse_list(r->bytes);
    ASSERT_EQ(items.size(), 4u);   // the directory's own record "d/" first
    EXPECT_EQ(items[0].name, "d/");
    EXPECT_EQ(items[1].name, "d/a");
    EXPECT_EQ(items[1].data, "0123456789");
    // "d/b/x" and "d/b/y" fold into one item, named without the delimiter and with no instance
    // number.
    EXPECT_TRUE(items[2].common);
    EXPECT_EQ(items[2].name, "d/b");
    EXPECT_EQ(items[2].sn, 0u);
    EXPECT_EQ(items[3].name, "d/c");
    EXPECT_TRUE(items[3].data.empty());
    // A small reply is cut to what it holds.
    EXPECT_LT(r->bytes.size(), 2048u);

    // Resuming after the common prefix.
    m.marker = true;
    m.marker_name = "d/b";
    m.marker_iflags = NS_ITEM_COMMON_PREFIX;
    m.flags |= NS_RD_AFTER;
    items = parse_list(list(m)->bytes);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "d/c");

    struct Bad {
        const char* what;
        std::function<void(ListMsg&)> f;
    };
    // Each case starts from the resumed request above, with its delimiter, common-prefix marker
    // and NS_RD_AFTER, and changes what its label says. The first case depends on that marker flag
    // still being set.
    const Bad bad[] = {
        {"common-prefix marker without a delimiter", [](ListMsg& x) { x.delim.clear(); }},
        {"after without a marker", [](ListMsg& x) { x.marker = false; x.marker_name.clear(); }},
        {"delimiter of 8 bytes", [](ListMsg& x) { x.delim = "////////"; }},
        {"directory check without a prefix", [](ListMsg& x) { x.marker = false; x.marker_name.clear(); x.flags = NS_RD_CHK_DIR; x.prefix.clear(); x.delim.clear(); }},
        {"directory length 0", [](ListMsg& x) { x.flags |= NS_RD_CHK_DIR; x.dir_len = 0; }},
        {"directory longer than the prefix", [](ListMsg& x) { x.flags |= NS_RD_CHK_DIR; x.dir_len = 3; }},
    };
    for (const Bad& b : bad) {
        ListMsg x = m;
        b.f(x);
        EXPECT_EQ(list(x)->code(), uint32_t{QOX_ERR_INVAL}) << b.what;
    }

    // Item limit.
    ListMsg lim;
    // Without a delimiter five names lie under "d/", so a limit of 2 cuts the listing and the
    // second item is marked as followed by more.
    lim.prefix = "d/";
    lim.limit = 2;
    items = parse_list(list(lim)->bytes);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].last);
    EXPECT_TRUE(items[1].last);

    // The directory check after the listing.
    ListMsg chk;
    // The first 2 bytes of the prefix, "d/", name the directory. Its true instance number passes
    // and one higher is refused, so the check compares the number and not just existence.
    chk.prefix = "d/";
    chk.flags = NS_RD_CHK_DIR | NS_RD_DIR_VER;
    chk.dir_len = 2;
    chk.dir_sn = dir_sn;
    EXPECT_EQ(list(chk)->code(), 0u);
    chk.dir_sn = dir_sn + 1;
    EXPECT_EQ(list(chk)->code(), uint32_t{QOX_ERR_DIR_VERSION});
    chk.prefix = "nodir/";
    chk.dir_len = 6;
    chk.flags = NS_RD_CHK_DIR;
    EXPECT_EQ(list(chk)->code(), uint32_t{QOX_ERR_NO_DIR});

    // A prefix nothing begins with: an empty reply of 160 bytes.
    ListMsg none;
    // No directory check is asked for here, so finding nothing is a success, unlike "nodir/"
    // above.
    none.prefix = "zz";
    r = list(none);
    ASSERT_EQ(r->code(), 0u);
    EXPECT_EQ(r->bytes.size(), size_t{NS_RD_FIXED});

    // Versions: the name, one byte, a 16-byte suffix, flag 0x10.
    for (int v = 0; v < 3; v++) put("v/obj" + std::string(1, '\0') + std::string(15, 'a') + char('c' - v), "",
                                    NS_REC_F_VERSIONED);
    put("v/obj2");
    ListMsg ver;
    ver.prefix = "v/";
    ver.flags = NS_RD_ONE_VERSION;
    items = parse_list(list(ver)->bytes);
    ASSERT_EQ(items.size(), 2u);
    // The suffixes end in "c", "b" and "a" in order of creation. The one ending in "a" orders
    // first and is the single version returned.
    EXPECT_EQ(items[0].name.back(), 'a');
    EXPECT_EQ(items[1].name, "v/obj2");

    // A reply that fills up: names with 4096 bytes of data each.
    for (int i = 0; i < 40; i++) put("big/" + std::to_string(100 + i), std::string(4096, 'z'));
    // 40 names carry 163840 bytes of data, more than one page holds, so the listing has to be
    // split although no limit is set.
    ListMsg full;
    full.prefix = "big/";
    full.flags = NS_RD_DATA;
    int pages = 0;
    items = page_through(full, &pages);
    EXPECT_EQ(items.size(), 40u);
    EXPECT_GE(pages, 2);
    for (const Item& i : items) EXPECT_EQ(i.data.size(), 4096u);

    // A page filled up to less than a name's room: 32 items of 128 + 8 +
    // 4064 bytes leave 608 of the 135008 a page holds; the reply carries
    // no tail of unused bytes.
    for (int i = 0; i < 40; i++) put("fill/" + std::to_string(100 + i), std::string(4064, 'f'));
    ListMsg fill;
    fill.prefix = "fill/";
    fill.flags = NS_RD_DATA;
    r = list(fill);
    ASSERT_EQ(r->code(), 0u);
    items = parse_list(r->bytes);
    // A 33rd item would need 4200 bytes and only 608 are left, so it waits for the next page and
    // `last` is set. The reply is then 160 + 32 * 4200 = 134560 bytes.
    ASSERT_EQ(items.size(), 32u);
    EXPECT_TRUE(items.back().last);
    EXPECT_EQ(r->bytes.size(), size_t{NS_RD_FIXED} + 32 * (NS_RD_ITEM_SIZE + 8 + 4064));
}

}  // namespace
