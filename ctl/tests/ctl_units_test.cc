// Unit tables of the control tool: create's partition rule and -c parser,
// the host name, the checks of paged list replies, the printed tables, the
// password's key material and the local file routines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/netaddr.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_agent/uri.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/local_files.h"
#include "quarn_ctl/password.h"
#include "quarn_ctl/perf_opts.h"

namespace {

namespace fs = std::filesystem;

// Parses one -c text into a description the caller then owns: it has to reach free_cluster_descr
// once, which lines_of does for the ones passed to it. A text that does not parse fails the test
// but does not stop it.
cluster_descr descr(const char* text) {
    cluster_descr d;
    EXPECT_TRUE(parse_cluster(text, &d)) << text;
    return d;
}

// Takes over the descriptions: the lines are built into a string of their own first, then each
// description is freed, so a caller must not free them again. The counter is read and advanced,
// which is why the tests set it to 0 before a new table.
std::string lines_of(std::vector<cluster_descr> ds, uint64_t* counter) {
    std::string s = build_svc_lines(ds.data(), ds.size(), counter);
    for (auto& d : ds) free_cluster_descr(&d);
    return s;
}

// An id is a type prefix (08 for NS, 10 for OS) with the running counter in its low digits. The
// counter is shared by both types, while each type divides the 32-bit tag space on its own: two NS
// get half each, the single OS gets all of it.
TEST(CtlCreate, PartitionsFollowTheWorkedExampleAndSpanTheTagSpace) {
    uint64_t n = 0;
    EXPECT_EQ(lines_of({descr("dovranix://c1/cluster1 2 1")}, &n),
              "0800000000000000|0000000000000000_000000007fffffff|dovranix://c1/cluster1/services/0800000000000000#\n"
              "0800000000000001|0000000080000000_00000000ffffffff|dovranix://c1/cluster1/services/0800000000000001#\n"
              "1000000000000002|0000000000000000_00000000ffffffff|dovranix://c1/cluster1/services/1000000000000002#\n");
    EXPECT_EQ(n, 3u);

    n = 0;
    // 2^32 does not divide by 3, so the width is rounded up to 0x55555556. The first two ranges
    // have that width, ending at 55555555 and aaaaaaab, and the last takes the remaining
    // 0x55555554 tags up to ffffffff. No tag is left out or covered twice.
    EXPECT_EQ(lines_of({descr("dovranix://c1/a 3 0")}, &n),
              "0800000000000000|0000000000000000_0000000055555555|dovranix://c1/a/services/0800000000000000#\n"
              "0800000000000001|0000000055555556_00000000aaaaaaab|dovranix://c1/a/services/0800000000000001#\n"
              "0800000000000002|00000000aaaaaaac_00000000ffffffff|dovranix://c1/a/services/0800000000000002#\n");
    EXPECT_EQ(n, 3u);

    // Partitions run across descriptions; ids are unique over the file.
    n = 0;
    // The divisor is the type's total over both descriptions: 1 + 1 NS gives halves, 0 + 1 OS
    // gives the whole space. Every line still carries the URI of its own description.
    EXPECT_EQ(lines_of({descr("dovranix://c1/a 1 0"), descr("dovranix://c2/b 1 1")}, &n),
              "0800000000000000|0000000000000000_000000007fffffff|dovranix://c1/a/services/0800000000000000#\n"
              "0800000000000001|0000000080000000_00000000ffffffff|dovranix://c2/b/services/0800000000000001#\n"
              "1000000000000002|0000000000000000_00000000ffffffff|dovranix://c2/b/services/1000000000000002#\n");

    n = 0;
    // Zero services of both types is valid input: there are no lines, the counter stays put, and
    // the partition width must not be computed by dividing by zero.
    EXPECT_EQ(lines_of({descr("dovranix://c1/a 0 0")}, &n), "");
    EXPECT_EQ(n, 0u);
}

TEST(CtlCreate, ClusterOptionNeedsAUriAndTwoWholeNumbers) {
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"dovranix://c1/a 1 2", true},
        {"dovranix://c1/a 1 2 extra", true},
        {"dovranix://c1/a 1", false},
        {"dovranix://c1/a x 2", false},
        {"dovranix://c1/a 1 2x", false},
        {"dovranix://c1/a -1 2", false},
        {"dovranix://c1/a 99999999999999999999999 1", false},
        {"nfs://c1/a 1 2", false},
        {"dovranix://c1 1 2", false},
        {"", false},
    };
    for (const auto& r : rows) {
        cluster_descr d;
        bool ok = parse_cluster(r.text, &d);
        EXPECT_EQ(ok, r.ok) << r.text;
        // Only a description that parsed is released; after a refusal there is nothing for the
        // caller to free.
        if (ok) free_cluster_descr(&d);
    }
}

TEST(CtlHost, GivenHostNamesGetTheGossipPortUnlessTheyHaveOne) {
    struct Row {
        const char* given;
        const char* want;
    } rows[] = {
        {"node1", "node1:2530"},
        {"node1:7000", "node1:7000"},
        {"127.0.0.1", "127.0.0.1:2530"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:2530"},   // cut to 64 first
    };
    for (const auto& r : rows) {
        char buf[256];
        ASSERT_EQ(get_host_name(r.given, buf, sizeof buf), 0) << r.given;
        EXPECT_STREQ(buf, r.want);
    }
    char small[8];
    // "node1:2530" needs 11 bytes with its NUL. Eight bytes would hold "node1" but not the port,
    // and a name silently cut there would name a different endpoint.
    EXPECT_EQ(get_host_name("node1", small, sizeof small), -1);   // no room for the port: refused, not cut
}

// The second argument is the port used when the name carries none. The results are joined with "|"
// because a colon would be ambiguous beside IPv6 addresses.
TEST(CtlHost, ConfigurationServiceNamesMayCarryAPort) {
    std::string h, p;
    cmd_split_host_port("cfg.example", "2532", &h, &p);
    EXPECT_EQ(h + "|" + p, "cfg.example|2532");
    cmd_split_host_port("127.0.0.1:6000", "2532", &h, &p);
    EXPECT_EQ(h + "|" + p, "127.0.0.1|6000");
    // IPv6 as addresses are written: in brackets, with or without a port.
    cmd_split_host_port("[::1]:2531", "2532", &h, &p);
    EXPECT_EQ(h + "|" + p, "::1|2531");
    cmd_split_host_port("[fe80::1]", "2531", &h, &p);
    EXPECT_EQ(h + "|" + p, "fe80::1|2531");
    // Without brackets, more than one colon means the whole text is an address. Splitting at the
    // last colon would give host "fe80:" and port "1".
    cmd_split_host_port("fe80::1", "2531", &h, &p);
    EXPECT_EQ(h + "|" + p, "fe80::1|2531");
}

TEST(CtlInitStorage, ServicesLieUnderTheUriOnlyAtAComponentBoundary) {
    struct Row {
        const char* path;
        const char* uri;
        bool under;
    } rows[] = {
        {"dovranix://c1/data/cl/services/0800000000000000", "dovranix://c1/data", true},
        {"dovranix://c1/data2/cl/services/0800000000000000", "dovranix://c1/data", false},
        {"dovranix://c1/cl/services/0800000000000000", "dovranix://c1/", true},
        {"dovranix://c10/cl/services/0800000000000000", "dovranix://c1/", false},
        {"dovranix://c1/data", "dovranix://c1/data", true},
        {"dovranix://c1/dat", "dovranix://c1/data", false},
    };
    for (const auto& r : rows) EXPECT_EQ(svc_path_under_uri(r.path, r.uri), r.under) << r.path << " " << r.uri;
}

// ---- paged lists ----------------------------------------------------------------------------

std::vector<uint8_t> host_entry(uint64_t id, const std::string& name, const std::string& uri) {
    // Builds a host entry as it travels: a zeroed head with little-endian id and lengths, then the
    // name and the URI back to back without NULs. The lengths are all a reader has to tell the two
    // texts apart.
    std::vector<uint8_t> e(QUARN_HOST_ENTRY_HEAD, 0);
    qox_put_le64(e.data() + QUARN_HOST_OFF_ID, id);
    qox_put_le32(e.data() + QUARN_HOST_OFF_NAME_LEN, static_cast<uint32_t>(name.size()));
    qox_put_le32(e.data() + QUARN_HOST_OFF_URI_LEN, static_cast<uint32_t>(uri.size()));
    e.insert(e.end(), name.begin(), name.end());
    e.insert(e.end(), uri.begin(), uri.end());
    return e;
}

// The `extra` filler bytes sit between the head and the path. A reader that ignored the extra
// length would start the path too early and show 0xee bytes in it, so a non-zero value tests that
// skip.
std::vector<uint8_t> svc_entry(uint64_t id, const std::string& path, uint32_t extra = 0) {
    std::vector<uint8_t> e(QUARN_SVC_ENTRY_HEAD, 0);
    qox_put_le64(e.data() + QUARN_SVC_OFF_ID, id);
    qox_put_le32(e.data() + QUARN_SVC_OFF_PATH_LEN, static_cast<uint32_t>(path.size()));
    qox_put_le32(e.data() + QUARN_SVC_OFF_EXTRA_LEN, extra);
    e.insert(e.end(), extra, 0xee);
    e.insert(e.end(), path.begin(), path.end());
    return e;
}

// A reply page of `kind` with its fields where the layout says.
std::vector<uint8_t> page(quarn_cfg_list_kind kind, uint64_t epoch, uint32_t pos, uint32_t more,
                          const std::vector<std::vector<uint8_t>>& entries, int count_delta = 0) {
    const quarn_cfg_list_layout* l = quarn_cfg_list_layout_of(kind);
    std::vector<uint8_t> r(l->fixed, 0);
    qox_put_le64(r.data() + l->off_epoch, epoch);
    // count_delta makes the count disagree with the entries that follow, for replies that promise
    // more than they hold. The sum is done in int so that a negative delta works too.
    qox_put_le32(r.data() + l->off_count, static_cast<uint32_t>(static_cast<int>(entries.size()) + count_delta));
    qox_put_le32(r.data() + l->off_pos, pos);
    qox_put_le32(r.data() + l->off_more, more);
    uint32_t total = 0;
    for (const auto& e : entries) {
        r.insert(r.end(), e.begin(), e.end());
        total += static_cast<uint32_t>(e.size());
        // Counter entries are padded with zeros so that the following one starts at a multiple of
        // 8 from the start of the reply, not of the entry. The padding is not part of `total`.
        if (kind == QUARN_LIST_PERF) {
            while (r.size() % 8) r.push_back(0);
        }
    }
    // This kind also carries the byte total of its entries, at offset 100 of the fixed part.
    if (kind == QUARN_LIST_STOR_STAT) qox_put_le32(r.data() + 100, total);
    // The length goes in last, because the reply grows while entries and padding are appended.
    qox_stor_hdr_set_length(r.data(), static_cast<uint32_t>(r.size()));
    return r;
}

// Feeds one reply to the list under test. The result is 0 or a QOX_ERR_ code, and `more` tells
// whether another page follows.
uint32_t take(quarn_cfg_list* list, const std::vector<uint8_t>& r, bool* more) {
    return quarn_cfg_list_take_page(list, r.data(), static_cast<uint32_t>(r.size()), more);
}

TEST(CtlLists, PagesAreCheckedBeforeAnythingIsTaken) {
    auto h1 = host_entry(0x5eed0001, "127.0.0.1:2530", "dovranix://c1/");
    auto h2 = host_entry(0x10, "node2:2530", "");
    struct Row {
        const char* what;
        std::vector<uint8_t> reply;
        uint32_t want;
    } rows[] = {
        {"whole page", page(QUARN_LIST_HOSTS, 7, 0, 0, {h1, h2}), 0},
        {"shorter than the head", std::vector<uint8_t>(100, 0), QOX_ERR_PROTO},
        {"count promises more entries", page(QUARN_LIST_HOSTS, 7, 0, 0, {h1}, 1), QOX_ERR_PROTO},
        {"another position", page(QUARN_LIST_HOSTS, 7, 1, 0, {h1}), QOX_ERR_PROTO},
    };
    // Every row gets a fresh list at position 0; that is why the page claiming position 1 is
    // refused.
    for (auto& r : rows) {
        quarn_cfg_list list{};
        list.kind = QUARN_LIST_HOSTS;
        bool more = true;
        EXPECT_EQ(take(&list, r.reply, &more), r.want) << r.what;
        if (r.want) {
            // A refused page leaves no part behind. In the count row h1 itself is well formed, yet
            // it must not stay in the list when the promised second entry is missing.
            EXPECT_TRUE(list.entries.empty()) << r.what;
        }
    }
    // An entry whose texts run past the reply's end.
    auto cut = page(QUARN_LIST_HOSTS, 7, 0, 0, {h1});
    // Drops the last three bytes of the URI, while the entry's lengths and the length set by
    // page() still describe the uncut reply. Trusting either would read past the buffer.
    cut.resize(cut.size() - 3);
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_HOSTS;
    bool more = false;
    EXPECT_EQ(take(&list, cut, &more), uint32_t{QOX_ERR_PROTO});
    EXPECT_TRUE(list.entries.empty());
}

// The first page fixes the list's epoch, and the position counts the entries taken so far. After
// one entry the next page has to say position 1 and the same epoch, or pages from two different
// configurations could be mixed.
TEST(CtlLists, PagesFollowOneEpochAndEachEntryGetsItsNul) {
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_SERVICES;
    auto s1 = svc_entry(0x0800000000000000ull, "dovranix://c1/x/services/0800000000000000", 4);
    auto s2 = svc_entry(0x1000000000000001ull, "svc://1000000000000001/");
    bool more = false;
    ASSERT_EQ(take(&list, page(QUARN_LIST_SERVICES, 9, 0, 1, {s1}), &more), 0u);
    EXPECT_TRUE(more);
    EXPECT_EQ(list.epoch, 9u);
    EXPECT_EQ(list.position, 1u);
    ASSERT_EQ(list.entries.size(), 1u);
    // The stored copy is one byte longer than the entry on the wire, so the text at its end can be
    // used as a C string.
    EXPECT_EQ(list.entries[0].size(), s1.size() + 1);
    EXPECT_EQ(list.entries[0].back(), 0);

    // The next page of another epoch is refused; the list stays as it was.
    EXPECT_EQ(take(&list, page(QUARN_LIST_SERVICES, 10, 1, 0, {s2}), &more), uint32_t{QOX_ERR_EPOCH_MISMATCH});
    EXPECT_EQ(list.entries.size(), 1u);
    // The same entry under epoch 9 is now accepted, which shows that the refusal changed neither
    // the epoch nor the position.
    ASSERT_EQ(take(&list, page(QUARN_LIST_SERVICES, 9, 1, 0, {s2}), &more), 0u);
    EXPECT_FALSE(more);
    EXPECT_EQ(list.position, 2u);
    EXPECT_EQ(print_services(&list),
              "SVC_ID             TYPE  URI\n"
              "0800000000000000     NS  dovranix://c1/x/services/0800000000000000\n"
              "1000000000000001     OS  svc://1000000000000001/\n\n");
}

TEST(CtlLists, CounterEntriesStartOnEightByteBoundariesAndStatisticsCheckTheirTotal) {
    // Both entries are a 16-byte head with the id at 0 and the data length at 8, then the data.
    // The first is 16 + 5 = 21 bytes, so three bytes of padding must be skipped to find the
    // second.
    std::vector<uint8_t> p1(16, 0), p2(16, 0);
    qox_put_le64(p1.data(), 0x0800000000000001ull);
    qox_put_le32(p1.data() + 8, 5);
    p1.insert(p1.end(), {1, 2, 3, 4, 5});
    qox_put_le64(p2.data(), 0x1000000000000002ull);
    qox_put_le32(p2.data() + 8, 8);
    p2.insert(p2.end(), 8, 7);
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_PERF;
    bool more = true;
    ASSERT_EQ(take(&list, page(QUARN_LIST_PERF, 3, 0, 0, {p1, p2}), &more), 0u);
    ASSERT_EQ(list.entries.size(), 2u);
    // Equality with p1 also shows that the padding is not stored with the entry.
    EXPECT_EQ(list.entries[0], p1);   // no NUL for counters
    EXPECT_EQ(list.entries[1], p2);

    // A statistics entry has two lengths in its head: 5 for the name and 8 for the values after
    // it. That makes 16 + 5 + 8 = 29 bytes, 30 once stored with its NUL.
    std::vector<uint8_t> st(16, 0);
    qox_put_le64(st.data(), 0x5eed0001);
    qox_put_le32(st.data() + 8, 5);
    qox_put_le32(st.data() + 12, 8);
    st.insert(st.end(), {'t', 'o', 't', 'a', 'l'});
    st.insert(st.end(), 8, 1);
    quarn_cfg_list stats{};
    stats.kind = QUARN_LIST_STOR_STAT;
    auto good = page(QUARN_LIST_STOR_STAT, 4, 0, 0, {st});
    ASSERT_EQ(take(&stats, good, &more), 0u);
    EXPECT_EQ(stats.entries[0].size(), st.size() + 1);
    auto lying = good;
    // The reply is otherwise the good one: the total says 30 where 29 bytes follow.
    qox_put_le32(lying.data() + 100, static_cast<uint32_t>(st.size()) + 1);   // total past the end
    quarn_cfg_list stats2{};
    stats2.kind = QUARN_LIST_STOR_STAT;
    EXPECT_EQ(take(&stats2, lying, &more), uint32_t{QOX_ERR_PROTO});
}

TEST(CtlLists, HostsTableIsRightAlignedWithShortIds) {
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_HOSTS;
    EXPECT_EQ(print_hosts(&list), "HOST_ID          HOSTNAME   URI\n\n");
    bool more = false;
    ASSERT_EQ(take(&list,
                   page(QUARN_LIST_HOSTS, 1, 0, 0,
                        {host_entry(0x00000000005eed01ull, "node-long-name:2530", "dovranix://c1/"),
                         host_entry(0xa, "n2:2530", "dovranix://cluster2/")}),
                   &more),
              0u);
    EXPECT_EQ(print_hosts(&list),
              "HOST_ID          HOSTNAME             URI\n"
              "5eed01 node-long-name:2530        dovranix://c1/\n"
              "a             n2:2530  dovranix://cluster2/\n\n");
    // The type name comes from the high bits of the id; a prefix that is not known gives "UNKWN"
    // rather than a null pointer.
    EXPECT_STREQ(qox_get_service_string(0x8000000000000005ull), "S3GW");
    EXPECT_STREQ(qox_get_service_string(0x4000000000000005ull), "UNKWN");
}

// The address count goes into the head and the addresses follow as raw qox_netaddr bytes, so an
// entry without addresses is just the head.
std::vector<uint8_t> status_entry(uint64_t id, uint32_t status, uint64_t uptime_ms, uint64_t host,
                                  const std::vector<std::string>& addrs) {
    std::vector<uint8_t> e(QUARN_STATUS_ENTRY_HEAD, 0);
    qox_put_le64(e.data() + QUARN_STATUS_OFF_ID, id);
    qox_put_le32(e.data() + QUARN_STATUS_OFF_STATUS, status);
    qox_put_le64(e.data() + QUARN_STATUS_OFF_UPTIME, uptime_ms);
    qox_put_le32(e.data() + QUARN_STATUS_OFF_NADDRS, static_cast<uint32_t>(addrs.size()));
    qox_put_le64(e.data() + QUARN_STATUS_OFF_HOST, host);
    for (const auto& a : addrs) {
        qox_netaddr n{};
        EXPECT_EQ(__qox_parse_netaddr(a.c_str(), nullptr, &n), 0) << a;
        e.insert(e.end(), n.b, n.b + sizeof n.b);
    }
    return e;
}

// Uptime arrives in milliseconds and is shown in whole seconds, cut and not rounded: 61999 gives
// 61. Host ids are padded to 16 digits here, unlike in the hosts table. A service without
// addresses keeps its line, which then ends in a space.
TEST(CtlLists, StatusTableHasOneLinePerServiceAndEveryAddress) {
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_STATUS;
    EXPECT_EQ(print_status(&list), "");   // an agent without services: nothing
    bool more = false;
    ASSERT_EQ(take(&list,
                   page(QUARN_LIST_STATUS, 2, 0, 0,
                        {status_entry(0x0800000000000001ull, 3, 61999, 0x5eed0001, {"127.0.0.1:4000"}),
                         status_entry(0x8000000000000002ull, 2, 0, 0x5eed0001, {}),
                         status_entry(0x1000000000000003ull, 9, 3600000, 0xa,
                                      {"10.1.2.3:4001", "[fe80::1]:4002"}),
                         status_entry(0x4000000000000004ull, 4, 1000, 0, {})}),
                   &more),
              0u);
    EXPECT_EQ(print_status(&list),
              "TYPE             SVC_ID     STATUS          UPTIME            HOST_ID            ADDRS\n"
              "  NS   0800000000000001     ACTIVE              61   000000005eed0001   127.0.0.1:4000\n"
              "S3GW   8000000000000002   INACTIVE               0   000000005eed0001 \n"
              "  OS   1000000000000003      UNKWN            3600   000000000000000a    10.1.2.3:4001  [fe80::1]:4002\n"
              "UNKWN   4000000000000004     FAILED               1   0000000000000000 \n");
    EXPECT_STREQ(qox_get_status_string(1), "OFFLINE");
    EXPECT_STREQ(qox_get_status_string(5), "UNREACHABLE");
    // 5 is the last status with a name; values above it, like the 9 in the table, fall back to
    // "UNKWN".
    EXPECT_STREQ(qox_get_status_string(6), "UNKWN");
}

TEST(CtlLists, PerfPrintsTheSelectedServicesOnly) {
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t id : {0x0800000000000001ull, 0x1000000000000002ull, 0x8000000000000003ull, 0x4000000000000004ull}) {
        std::vector<uint8_t> e(QUARN_PERF_ENTRY_HEAD, 0);
        qox_put_le64(e.data(), id);   // no counters: each printer says so
        entries.push_back(e);
    }
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_PERF;
    bool more = false;
    ASSERT_EQ(take(&list, page(QUARN_LIST_PERF, 1, 0, 0, entries), &more), 0u);
    // Runs the printer into memory. The stream must be closed before buf and len are read, since
    // open_memstream brings them up to date only on a flush or close; the buffer then belongs to
    // the caller and is freed here.
    auto run = [&](perf_opts o) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        perf_print_entries(f, &list, &o);
        fclose(f);
        std::string out(buf, len);
        free(buf);
        return out;
    };
    // The type is matched loosely: lower-case "s3" selects the S3GW service, and "OSx" still
    // selects OS. With this flag a line with type and id comes before the counters.
    perf_opts by_type;
    by_type.type = "s3";
    by_type.flags = 0x1;
    EXPECT_EQ(run(by_type), "S3GW   8000000000000003\n No perf counters are received\n");
    by_type.type = "OSx";
    EXPECT_EQ(run(by_type), "OS     1000000000000002\n No perf counters are received\n");
    perf_opts by_id;
    by_id.have_id = true;
    by_id.svc_id = 0x0800000000000001ull;
    EXPECT_EQ(run(by_id), " No perf counters are received\n");   // table mode: that line only
    by_id.svc_id = 0x0800000000000009ull;                           // a service the agent does not run
    EXPECT_EQ(run(by_id), "");
    by_id.svc_id = 0x4000000000000004ull;                           // a type without a table
    EXPECT_EQ(run(by_id), "");
}

// These replies come from the encoders and not from page(), so a layout mistake shared by page()
// and the list reader would show up here.
TEST(CtlLists, RepliesAsTheConfigurationServiceEncodesThemAreTaken) {
    quarn_cfg_host_entry h{};
    h.id = 0x5eed0001;
    h.hostname = "127.0.0.1:2530";
    h.uri = "dovranix://c1/cluster1";
    std::vector<uint8_t> hosts(QUARN_CFG_LIST_RSP_FIXED + quarn_cfg_host_entry_size(&h), 0);
    qox_stor_hdr_init(hosts.data(), static_cast<uint32_t>(hosts.size()), QOX_STOR_LIST_HOSTS_REQ | 1, 0);
    // Epoch 12 and one entry, with no further page. The buffer was sized for the fixed part and
    // the entry beforehand, because the encoders write in place.
    quarn_cfg_list_hosts_rsp hr{12, 0, 1, 0};
    quarn_cfg_list_hosts_rsp_encode(&hr, hosts.data());
    quarn_cfg_host_entry_encode(&h, hosts.data() + QUARN_CFG_LIST_RSP_FIXED);
    quarn_cfg_list list{};
    list.kind = QUARN_LIST_HOSTS;
    bool more = true;
    ASSERT_EQ(take(&list, hosts, &more), 0u);
    EXPECT_FALSE(more);
    EXPECT_EQ(list.epoch, 12u);
    EXPECT_EQ(print_hosts(&list),
              "HOST_ID          HOSTNAME        URI\n5eed0001 127.0.0.1:2530  dovranix://c1/cluster1\n\n");

    qox_stor_svc_cfg_entry e;
    e.status = 0;
    e.id = 0x1000000000000002ull;
    // The partition has three bytes of its own, and the path must still be found whole after them.
    e.part = {QOX_STOR_PART_HASHING, 0, 0xffffffff, 0, 0, {1, 2, 3}};
    e.path = "dovranix://c1/cluster1/services/1000000000000002";
    std::vector<uint8_t> svcs(QOX_STOR_LSC_RSP_FIXED + qox_stor_cfg_entry_size(&e), 0);
    qox_stor_hdr_init(svcs.data(), static_cast<uint32_t>(svcs.size()), QOX_STOR_LIST_SVC_CFG_REQ | 1, 0);
    qox_stor_list_page sr{5, 1, 0, 1};
    qox_stor_lsc_rsp_encode(svcs.data(), &sr);
    qox_stor_cfg_entry_encode(&e, svcs.data() + QOX_STOR_LSC_RSP_FIXED);
    quarn_cfg_list sl{};
    sl.kind = QUARN_LIST_SERVICES;
    ASSERT_EQ(take(&sl, svcs, &more), 0u);
    // The page holds its one entry and still announces another page: `more` comes from the reply,
    // not from the count.
    EXPECT_TRUE(more);
    EXPECT_EQ(print_services(&sl),
              "SVC_ID             TYPE  URI\n1000000000000002     OS  dovranix://c1/cluster1/services/1000000000000002\n\n");
}

// ---- password -------------------------------------------------------------------------------

class CtlPassword : public ::testing::Test {
protected:
    // Standard input and the password source belong to the whole process, so the descriptor is
    // duplicated here before ask() redirects it, and TearDown puts both back.
    void SetUp() override {
        char tmpl[] = "/tmp/quarn-ctl-pw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        saved_ = dup(STDIN_FILENO);
        set_passw_src(QUARN_PASSW_SRC_STDIN);
    }
    void TearDown() override {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        // Reading to the end leaves the end-of-file flag on the stdin stream. dup2 changes only
        // the descriptor, so the flag has to be cleared separately or later reads could fail at
        // once.
        clearerr(stdin);
        set_passw_src(QUARN_PASSW_SRC_TTY);
        fs::remove_all(dir_);
    }
    // Ask once with `input` on standard input.
    int ask(const std::string& input, uint8_t out[32], const char* salt = "cluster1") {
        std::string path = dir_ + "/in";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // freopen opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
        FILE* f = freopen(path.c_str(), "r", stdin);
        EXPECT_NE(f, nullptr);
        return __ask_cluster_passw(true, out, 32, salt);
    }
    std::string dir_;
    int saved_ = -1;
};

TEST_F(CtlPassword, StandardInputLinesBecomeKeyMaterialWithoutTheirLineEnd) {
    uint8_t want[32], got[32];
    ASSERT_EQ(quarn_passw_derive("s3cret", 6, "cluster1", want), 0);
    for (const char* in : {"s3cret\n", "s3cret\r\n", "s3cret"}) {
        // Clearing the buffer keeps the result of the previous spelling from passing the
        // comparison.
        memset(got, 0, sizeof got);
        EXPECT_EQ(ask(in, got), 32) << in;
        EXPECT_EQ(memcmp(got, want, 32), 0) << in;
    }
    // Another cluster name gives other material; the same one the same.
    uint8_t other[32], again[32];
    ASSERT_EQ(quarn_passw_derive("s3cret", 6, "cluster2", other), 0);
    ASSERT_EQ(quarn_passw_derive("s3cret", 6, "cluster1", again), 0);
    EXPECT_NE(memcmp(other, want, 32), 0);
    EXPECT_EQ(memcmp(again, want, 32), 0);

    // An empty line and no input at all are told apart: 0 for a password that was entered but is
    // empty, -1 when nothing could be read.
    EXPECT_EQ(ask("\n", got), 0);    // "Entered empty password."
    EXPECT_EQ(ask("", got), -1);     // "no data in stdin"
    uint8_t small[16];
    // The key material is 32 bytes; a smaller buffer is refused and not filled in part.
    EXPECT_EQ(__ask_cluster_passw(true, small, 16, "c"), -1);
    // The salt is 16 bytes or nothing: with room for 15 the callback returns 0 and does not
    // shorten it.
    EXPECT_EQ(get_salt_cb(small, 15, want), 0);
    EXPECT_EQ(get_salt_cb(small, 16, want), 16);
    EXPECT_EQ(memcmp(small, want, 16), 0);
}

// The file holds a usable password, so the failure can only come from standard input not being a
// terminal. Piped input has to be asked for through the source setting.
TEST_F(CtlPassword, WithoutATerminalThePromptFails) {
    set_passw_src(QUARN_PASSW_SRC_TTY);
    std::string path = dir_ + "/in";
    std::ofstream(path) << "pw\n";
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    uint8_t out[32];
    EXPECT_EQ(__ask_cluster_passw(true, out, 32, "c"), -1);   // "stdin isn't terminal"
}

// ---- local files ----------------------------------------------------------------------------

class CtlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quarn-ctl-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A file that is missing reads as an empty string, so a comparison with expected content fails
    // without a separate check.
    std::string read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    mode_t mode(const std::string& p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::string dir_;
};

TEST_F(CtlFiles, EpochFilesAndServiceRootSkeleton) {
    // The umask is fixed so the expected modes do not depend on the caller's environment; a umask
    // of 022 could turn 0775 into 0755. It is process-wide and is restored further down.
    mode_t old = umask(002);
    ASSERT_EQ(make_cfg(dir_.c_str(), "bonding.cfg", "version: 0 0 #\n", 15), 0);
    EXPECT_EQ(read(dir_ + "/bonding.cfg.1"), "version: 0 0 #\n");
    // The file without a suffix holds the current epoch as text with its NUL, and the content lies
    // in the file with that number. The explicit length 2 is needed because a string made from the
    // literal alone would stop before the NUL.
    EXPECT_EQ(read(dir_ + "/bonding.cfg"), std::string("1\0", 2));
    EXPECT_EQ(mode(dir_ + "/bonding.cfg"), 0644u);

    // Missing parents are made; an existing directory is -EEXIST.
    std::string deep = dir_ + "/a/b/c";
    ASSERT_EQ(mkdir_recursive(deep.c_str(), 0775, nullptr), 0);
    EXPECT_EQ(mode(dir_ + "/a"), 0775u);
    EXPECT_EQ(mkdir_recursive(deep.c_str(), 0775, nullptr), -EEXIST);

    uint8_t id[16];
    // Distinct byte values make the order visible: ".id" is written from the last byte to the
    // first, so id[15] = 0x0f leads and id[0] = 0x00 ends the 32 digits.
    for (int i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(i);
    std::string root = dir_ + "/x/root";
    ASSERT_EQ(init_svc_root(root.c_str(), "c1:2532", id), 0);
    EXPECT_TRUE(fs::is_directory(root + "/services/ffffffffffffffff/control"));
    EXPECT_EQ(read(root + "/name"), "c1:2532");
    EXPECT_EQ(read(root + "/.id"), "0f0e0d0c0b0a09080706050403020100");
    EXPECT_EQ(mode(root + "/.id"), 0640u);
    // Again on the existing root: "name" and ".id" are rewritten.
    ASSERT_EQ(init_svc_root(root.c_str(), "c2", nullptr), 0);
    EXPECT_EQ(read(root + "/name"), "c2");
    // A null id is allowed and still leaves a full id of 32 hex digits in the file.
    EXPECT_EQ(read(root + "/.id").size(), 32u);
    umask(old);

    // A link where a file goes is not followed.
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/link").c_str()), 0);
    // The link's target does not exist, so following the link would create it. Both the -ELOOP
    // result and the absent target are checked, because an error returned after the file was made
    // would be too late.
    EXPECT_EQ(make_file(dir_.c_str(), "link", "x", 1, 0640), -ELOOP);
    EXPECT_FALSE(fs::exists(dir_ + "/target"));
}

}  // namespace
