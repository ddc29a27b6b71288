// Object, version and upload listings: the count rule, escaping, the page
// handling of directory reads (one entry per key, null versions among
// versions, truncation and continuation markers) and the documents.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qox/base.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "s3_list_objects.h"
#include "s3_list_uploads.h"
#include "s3_list_versions.h"
#include "s3_listing_doc.h"
#include "s3_object_meta.h"
#include "s3_util.h"

namespace {

// ---- a directory page as the client API lends it -------------------------------

struct Item {
    std::string name;           // whole name (directory included)
    bool common = false;
    bool versioned = false;
    uint64_t ctime = 0;
    uint32_t flags = 0;         // record flags (delete marker, null version)
    uint64_t size = 0;
    bool more = false;
};

std::string vname(const std::string& base, uint64_t ctime) {
    char s[17];
    snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(~ctime));
    std::string n = base;
    n += '\0';
    n += s;
    return n;
}

Item obj(const std::string& name, uint64_t ctime, uint32_t flags = S3_OBJ_NULL_VERSION) {
    Item i;
    i.name = name;
    i.ctime = ctime;
    i.flags = flags;
    i.size = ctime;
    return i;
}
Item ver(const std::string& base, uint64_t ctime, uint32_t flags = 0) {
    Item i = obj(vname(base, ctime), ctime, flags);
    i.versioned = true;
    return i;
}
Item common(const std::string& name) {
    Item i;
    i.name = name;
    i.common = true;
    return i;
}
Item more(Item i) {
    i.more = true;
    return i;
}

std::vector<uint8_t> blob_of(const Item& it) {
    s3_object_meta m{};
    m.version = 1;
    memcpy(m.owner_id, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    snprintf(m.owner_name, sizeof m.owner_name, "%s", "owner@example.com");
    snprintf(m.etag, sizeof m.etag, "%s", "0123456789abcdef0123456789abcdef");
    m.ctime_us = it.ctime;
    m.size = it.size;
    m.mtime = 1765965600;
    m.flags = it.flags;
    std::vector<uint8_t> b(S3_OBJECT_META_SIZE + 5, 0);
    s3_object_meta_encode(m, b.data());
    return b;
}

struct Page {
    std::vector<uint8_t> data;
    quarn_op_buf buf{};

    explicit Page(const std::vector<Item>& items) {
        std::vector<std::vector<uint8_t>> blobs;
        size_t need = QRD_FIXED + QRD_ITEM_SIZE * items.size();
        for (const Item& it : items) {
            blobs.push_back(it.common ? std::vector<uint8_t>{} : blob_of(it));
            need += it.name.size() + blobs.back().size();
        }
        data.assign(need, 0);
        size_t at = QRD_FIXED + QRD_ITEM_SIZE * items.size();
        for (size_t i = 0; i < items.size(); i++) {
            uint8_t* p = data.data() + QRD_FIXED + QRD_ITEM_SIZE * i;
            const Item& it = items[i];
            if (it.versioned) qox_put_le32(p + QREC_OFF_FLAGS, QUARN_NAME_VERSIONED);
            memcpy(data.data() + at, it.name.data(), it.name.size());
            qox_put_le32(p + QRD_ITEM_OFF_NAME_OFF, static_cast<uint32_t>(at));
            qox_put_le32(p + QRD_ITEM_OFF_NAME_LEN, static_cast<uint32_t>(it.name.size()));
            at += it.name.size();
            if (!blobs[i].empty()) {
                memcpy(data.data() + at, blobs[i].data(), blobs[i].size());
                qox_put_le32(p + QRD_ITEM_OFF_DATA_OFF, static_cast<uint32_t>(at));
                qox_put_le32(p + QRD_ITEM_OFF_DATA_LEN, static_cast<uint32_t>(blobs[i].size()));
                at += blobs[i].size();
            }
            qox_put_le64(p + QRD_ITEM_OFF_FLAGS, (it.common ? 0x1000 : 0) | (it.more ? QRD_ITEM_LAST : 0));
        }
        buf.data = data.data();
        buf.io.off = reinterpret_cast<uintptr_t>(data.data() + QRD_FIXED);
        buf.io.size = static_cast<uint32_t>(items.size());
    }
};

const std::string kDir = "/b/bk/";
std::string n(const std::string& key) { return kDir + key; }

// Keys of the entries an answer covers, in page order.
std::vector<std::string> covered(const s3_listing& l) {
    std::vector<std::string> out;
    int64_t left = l.entry_count;
    for (const auto& p : l.pages)
        for (const auto& e : p)
            if (left-- > 0) out.push_back(e.key + (e.common_prefix ? "/" : "") + "@" + std::to_string(e.info.meta.ctime_us));
    return out;
}

// ---- the count rule ------------------------------------------------------------

TEST(S3ListCount, Table) {
    struct Case {
        const char* text;
        s3_list_count_result rc;
        int32_t value;
    } cases[] = {
        {nullptr, S3_LIST_COUNT_OK, 1000},  {"", S3_LIST_COUNT_OK, 1000},     {"0", S3_LIST_COUNT_OK, 0},
        {"7", S3_LIST_COUNT_OK, 7},         {"1000", S3_LIST_COUNT_OK, 1000}, {"5000", S3_LIST_COUNT_OK, 1000},
        {"4294967295", S3_LIST_COUNT_OK, 1000},  // not -1 after narrowing
        {"4294967297", S3_LIST_COUNT_OK, 1000},  // not 1 after narrowing
        {"0x10", S3_LIST_COUNT_OK, 16},     {"010", S3_LIST_COUNT_OK, 8},     {"12abc", S3_LIST_COUNT_OK, 12},
        {"-0", S3_LIST_COUNT_OK, 0},
        {"abc", S3_LIST_COUNT_BAD, 0},      {"0x", S3_LIST_COUNT_BAD, 0},     {"0abc", S3_LIST_COUNT_BAD, 0},
        {"99999999999999999999", S3_LIST_COUNT_BAD, 0},
        {"-1", S3_LIST_COUNT_NEGATIVE, 0},  {"-5abc", S3_LIST_COUNT_NEGATIVE, 0},
        {"-4294967295", S3_LIST_COUNT_NEGATIVE, 0},
    };
    for (const Case& c : cases) {
        int32_t v = -77;
        EXPECT_EQ(parse_listing_count(c.text, &v), c.rc) << (c.text ? c.text : "(absent)");
        if (c.rc == S3_LIST_COUNT_OK) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(S3ListCount, VersionIdMarkers) {
    struct Case {
        const char* text;
        int rc;
        uint64_t id;
    } cases[] = {
        {"null", 0, 0}, {"0", 0, 0}, {"FFFA1F0E5D4C3B2A", 0, 0xFFFA1F0E5D4C3B2Aull}, {"1abc", 0, 0x1abc},
        {"1xyz", 0, 1}, {"xyz", S3_ERR_LIST_VERSION_ID, 0}, {"nullx", S3_ERR_LIST_VERSION_ID, 0},
        {"", S3_ERR_LIST_VERSION_ID, 0}, {"0zz", S3_ERR_LIST_VERSION_ID, 0}, {"-1", S3_ERR_LIST_VERSION_ID, 0},
        {"10000000000000000", S3_ERR_LIST_VERSION_ID, 0},
    };
    for (const Case& c : cases) {
        uint64_t id = 99;
        EXPECT_EQ(parse_version_id_marker(c.text, &id), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

TEST(S3ListEscape, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a&b", "a&amp;b"},
        {"x<y>z", "x&lt;y&gt;z"},
        {"q\"'", "q&quot;&apos;"},
        {"line\r\nnext\ttab", "line&#13;\nnext\ttab"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 as it is
        // What XML 1.0 cannot carry, not even as a reference, becomes U+FFFD:
        // control bytes, bytes that are not UTF-8, overlong and cut
        // sequences, surrogates, U+FFFE.
        {std::string("c\x01" "d", 3), "c\xEF\xBF\xBD" "d"},
        {std::string("\x00\x1f\x7f", 3), "\xEF\xBF\xBD\xEF\xBF\xBD\x7f"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xc3", "a\xEF\xBF\xBD"},
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xef\xbf\xbe", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        std::string out = "<";
        xml_escape_append(&out, c.in);
        EXPECT_EQ(out, "<" + c.out) << c.in;
    }
    EXPECT_EQ(listing_time(1765965600), "2025-12-17T10:00:00.000Z");
}

// ---- GET Bucket pages ----------------------------------------------------------

TEST(S3ListObjects, OneEntryPerKeyNewestOfNullAndVersion) {
    s3_listing l;
    // Null version older than the newest version: the version stays. Null
    // newer: the null stays. Equal times: the null stays.
    Page p({obj(n("a"), 5), ver(n("a"), 10), obj(n("b"), 20), ver(n("b"), 10), obj(n("c"), 7), ver(n("c"), 7),
            ver(n("d"), 3)});
    ASSERT_EQ(add_object_page(&l, &p.buf, kDir.size()), 0);
    finish_object_listing(&l);
    EXPECT_EQ(covered(l), (std::vector<std::string>{"a@10", "b@20", "c@7", "d@3"}));
    EXPECT_FALSE(l.is_truncated);
    EXPECT_FALSE(l.next_key_marker);
    EXPECT_EQ(l.pages[0][0].version, ~uint64_t{10});
}

TEST(S3ListObjects, NullAndVersionOnTwoPages) {
    s3_listing l;
    Page p1({obj(n("a"), 1), more(obj(n("k"), 5))});
    Page p2({ver(n("k"), 9), obj(n("z"), 2)});
    ASSERT_EQ(add_object_page(&l, &p1.buf, kDir.size()), 0);
    EXPECT_TRUE(l.is_truncated);
    ASSERT_EQ(add_object_page(&l, &p2.buf, kDir.size()), 0);
    finish_object_listing(&l);
    EXPECT_EQ(covered(l), (std::vector<std::string>{"a@1", "k@9", "z@2"}));
    EXPECT_FALSE(l.is_truncated);
    // A page whose only item folded into the previous page leaves no block.
    s3_listing l2;
    Page q1({more(obj(n("k"), 5))});
    Page q2({ver(n("k"), 9)});
    ASSERT_EQ(add_object_page(&l2, &q1.buf, kDir.size()), 0);
    ASSERT_EQ(add_object_page(&l2, &q2.buf, kDir.size()), 0);
    EXPECT_EQ(l2.pages.size(), 1u);
    EXPECT_EQ(l2.entry_count, 1);
}

// The names a document shows: its keys and common prefixes, in order.
std::vector<std::string> shown_in(const std::string& doc) {
    std::vector<std::string> shown;
    for (size_t at = 0; (at = doc.find("<Key>", at)) != std::string::npos; at += 5)
        shown.push_back(doc.substr(at + 5, doc.find("</Key>", at) - at - 5));
    for (size_t at = doc.find("<CommonPrefixes>"); at != std::string::npos; at = doc.find("<CommonPrefixes>", at + 1))
        shown.push_back(doc.substr(at + 24, doc.find("</Prefix>", at) - at - 24));
    return shown;
}

// Names XML cannot carry (stored before such keys were refused) are left
// out of every document, which stays well-formed; the continuation marker
// is always text the document carries and never skips a name it can show.
const std::string kBad1("c\x01" "c", 3), kBad2 = "c\xff", kBad3("c\x02", 2);

TEST(S3ListObjects, TruncationAndNextMarker) {
    struct Case {
        int32_t max_keys;
        std::vector<Item> items;
        std::optional<std::string> delimiter;
        bool truncated;
        std::optional<std::string> next;
        std::vector<std::string> shown;   // keys and prefixes in the document
    } cases[] = {
        // Exactly max-keys entries: not cut.
        {2, {obj(n("a"), 1), obj(n("b"), 2)}, {}, false, {}, {"a", "b"}},
        // One more (the read asks max-keys + 1): cut after the second.
        {2, {obj(n("a"), 1), obj(n("b"), 2), obj(n("c"), 3)}, {}, true, "b", {"a", "b"}},
        // The name server had more: cut, NextMarker without a delimiter too.
        {5, {obj(n("a"), 1), more(obj(n("b"), 2))}, {}, true, "b", {"a", "b"}},
        // A common prefix ends the answer: its text and the delimiter.
        {1, {common(n("photos")), obj(n("q"), 1)}, "/", true, "photos/", {"photos/"}},
        // Delete markers are counted and not listed; the answer still says
        // where to go on.
        {2, {ver(n("a"), 1, S3_OBJ_DELETE_MARKER), ver(n("b"), 1, S3_OBJ_DELETE_MARKER), obj(n("c"), 1)}, {}, true,
         "b", {}},
        // Names XML cannot carry are left out; the others listed.
        {10, {obj(n("a"), 1), obj(n(kBad1), 1), obj(n(kBad2), 1), obj(n("d"), 1)}, {}, false, {}, {"a", "d"}},
        // Cut after such names: the answer ends at the last one it shows,
        // the next answer reads the others again.
        {3, {obj(n("a"), 1), obj(n(kBad1), 1), obj(n(kBad3), 1), obj(n("d"), 1)}, {}, true, "a", {"a"}},
        // Nothing shown: go on past them.
        {2, {obj(n(kBad1), 1), obj(n(kBad3), 1), obj(n("d"), 1)}, {}, true, "c\t", {}},
        {1, {obj(n(kBad2), 1), obj(n("e"), 1)}, {}, true, "d", {}},
        // A common prefix whose text cannot be carried.
        {10, {common(n(kBad1)), common(n("x"))}, "/", false, {}, {"x/"}},
        {1, {common(n(kBad1)), common(n("x"))}, "/", true, "c\t", {}},
        // Nothing carried sorts above: the answer is not cut.
        {1, {obj(n("\xff"), 1), more(obj(n("\xff\xff"), 1))}, {}, false, {}, {}},
    };
    for (const Case& c : cases) {
        s3_listing l;
        l.max_keys = c.max_keys;
        l.delimiter = c.delimiter;
        Page p(c.items);
        ASSERT_EQ(add_object_page(&l, &p.buf, kDir.size()), 0);
        finish_object_listing(&l);
        EXPECT_EQ(l.is_truncated, c.truncated) << c.items.size();
        EXPECT_EQ(l.next_key_marker, c.next) << c.items.size();
        EXPECT_LE(l.entry_count, c.max_keys);
        const std::string doc = write_listing_result(&l, listing_kind::objects, "bk");
        EXPECT_TRUE(xml_text_carriable(doc)) << doc;
        EXPECT_EQ(shown_in(doc), c.shown) << doc;
    }
}

TEST(S3ListObjects, DamagedRecordIsRefused) {
    s3_listing l;
    Item bad = ver(n("a"), 1);
    bad.name = n("a") + std::string("\0XYZ", 4);   // flagged versioned without a suffix
    Page p({bad});
    EXPECT_EQ(add_object_page(&l, &p.buf, kDir.size()), S3_ERR_INTERNAL);
    Page short_blob({obj(n("b"), 1)});
    qox_put_le32(short_blob.data.data() + QRD_FIXED + QRD_ITEM_OFF_DATA_LEN, 100);
    s3_listing l2;
    EXPECT_EQ(add_object_page(&l2, &short_blob.buf, kDir.size()), S3_ERR_INTERNAL);
}

TEST(S3ListObjects, DocumentEscapesEveryEchoedText) {
    s3_listing l;
    l.prefix = "x<";
    l.key_marker = "m&";
    l.delimiter = "<";
    l.max_keys_text = "2<";
    l.max_keys = 2;
    Page p({obj(n("x<a&b"), 1), common(n("x<y")), obj(n("x<z"), 3)});
    ASSERT_EQ(add_object_page(&l, &p.buf, kDir.size()), 0);
    finish_object_listing(&l);
    const std::string doc = write_listing_result(&l, listing_kind::objects, "bk");
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bk</Name><Prefix>x&lt;</Prefix>"
              "<Marker>m&amp;</Marker><MaxKeys>2&lt;</MaxKeys><Delimiter>&lt;</Delimiter>"
              "<IsTruncated>true</IsTruncated><NextMarker>x&lt;y&lt;</NextMarker>"
              "<Contents><Key>x&lt;a&amp;b</Key><LastModified>2025-12-17T10:00:00.000Z</LastModified>"
              "<ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag><Size>1</Size>"
              "<StorageClass>STANDARD</StorageClass><Owner><ID>0123456789abcdef</ID>"
              "<DisplayName>owner</DisplayName></Owner></Contents>"
              "<CommonPrefixes><Prefix>x&lt;y&lt;</Prefix></CommonPrefixes></ListBucketResult>");
    // Nothing listed: no Contents, not cut, MaxKeys 1000 when not given.
    s3_listing empty;
    EXPECT_EQ(write_listing_result(&empty, listing_kind::objects, "bk"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bk</Name><Prefix></Prefix><Marker></Marker>"
              "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated></ListBucketResult>");
}

// Versions and uploads: the same writer, the same markers.
TEST(S3ListDocuments, NamesXmlCannotCarry) {
    const std::string bad1 = kBad1;
    s3_listing v;
    v.max_keys = 2;
    Page pv({ver(n("a"), 5), ver(n(bad1), 4), ver(n(bad1), 3)});
    ASSERT_EQ(add_version_page(&v, &pv.buf, kDir.size()), 0);
    finish_version_listing(&v);
    EXPECT_EQ(v.entry_count, 1);
    EXPECT_EQ(v.next_key_marker, "a");
    char id[17];
    snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(~uint64_t{5}));
    EXPECT_EQ(v.next_version_id_marker, id);
    EXPECT_TRUE(xml_text_carriable(write_listing_result(&v, listing_kind::versions, "bk")));
    s3_listing v2;
    v2.max_keys = 1;
    Page pv2({ver(n(bad1), 4), ver(n(bad1), 3)});
    ASSERT_EQ(add_version_page(&v2, &pv2.buf, kDir.size()), 0);
    finish_version_listing(&v2);
    EXPECT_EQ(v2.next_key_marker, "c\t");
    EXPECT_FALSE(v2.next_version_id_marker);
    const std::string vdoc = write_listing_result(&v2, listing_kind::versions, "bk");
    EXPECT_EQ(vdoc.find("<Version>"), std::string::npos) << vdoc;

    const std::string dir = "/m/bk/u/";
    s3_listing u;
    u.max_keys = 1;
    Page pu({obj(dir + bad1 + "0005E0F1A2B3C4D5", 1), obj(dir + "z0005E0F1A2B3C4D7", 3)});
    ASSERT_EQ(add_upload_page(&u, &pu.buf, dir.size()), 0);
    finish_upload_listing(&u);
    EXPECT_EQ(u.next_key_marker, "c\t");
    EXPECT_FALSE(u.next_upload_id_marker);
    const std::string udoc = write_listing_result(&u, listing_kind::uploads, "bk");
    EXPECT_TRUE(xml_text_carriable(udoc));
    EXPECT_EQ(udoc.find("<Upload>"), std::string::npos) << udoc;
}

// ---- versions -------------------------------------------------------------------

struct V {
    std::string key;
    uint64_t ctime;
    bool latest;
};

// The Version/DeleteMarker elements of a document: key, ctime (via the
// version id) and IsLatest.
std::vector<V> versions_of(const s3_listing& l, const std::string& doc) {
    std::vector<V> out;
    for (int64_t i = 0; i < l.entry_count; i++) {
        const listing_entry& e = l.versions[static_cast<size_t>(i)];
        if (e.common_prefix) continue;
        out.push_back({e.key, e.info.meta.ctime_us, false});
    }
    size_t at = 0, i = 0;
    while ((at = doc.find("<IsLatest>", at)) != std::string::npos && i < out.size()) {
        out[i++].latest = doc.compare(at + 10, 4, "true") == 0;
        at += 10;
    }
    return out;
}

bool operator==(const V& a, const V& b) { return a.key == b.key && a.ctime == b.ctime && a.latest == b.latest; }
std::ostream& operator<<(std::ostream& o, const V& v) { return o << v.key << "@" << v.ctime << (v.latest ? "*" : ""); }

TEST(S3ListVersions, NullVersionTakesItsPlaceByTime) {
    s3_listing l;
    // Name order: the plain name first, then the versions newest first.
    Page p({obj(n("k"), 20), ver(n("k"), 30), ver(n("k"), 10, S3_OBJ_DELETE_MARKER), obj(n("m"), 5)});
    ASSERT_EQ(add_version_page(&l, &p.buf, kDir.size()), 0);
    finish_version_listing(&l);
    const std::string doc = write_listing_result(&l, listing_kind::versions, "bk");
    EXPECT_EQ(versions_of(l, doc), (std::vector<V>{{"k", 30, true}, {"k", 20, false}, {"k", 10, false}, {"m", 5, true}}));
    EXPECT_NE(doc.find("<Version><Key>k</Key><VersionId>null</VersionId><IsLatest>false</IsLatest>"), std::string::npos);
    EXPECT_NE(doc.find("<DeleteMarker><Key>k</Key>"), std::string::npos);
    EXPECT_FALSE(l.is_truncated);
}

TEST(S3ListVersions, ReadStoppedInsideAKeyLeavesAnOlderNullForLater) {
    s3_listing l;
    l.max_keys = 1;
    // The read stopped after the first version: the null (older) may lie
    // behind versions not read yet.
    Page p({obj(n("k"), 20), more(ver(n("k"), 30))});
    ASSERT_EQ(add_version_page(&l, &p.buf, kDir.size()), 0);
    finish_version_listing(&l);
    ASSERT_EQ(l.entry_count, 1);
    EXPECT_EQ(l.versions[0].info.meta.ctime_us, 30u);
    EXPECT_TRUE(l.is_truncated);
    char id[17];
    snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(~uint64_t{30}));
    EXPECT_EQ(l.next_key_marker, "k");
    EXPECT_EQ(l.next_version_id_marker, id);

    // The next page, after version 30: the key-marker's null version (20)
    // is older than the marker, so it is listed here, between 25 and 10;
    // nothing of the key is IsLatest after a version-id-marker.
    s3_listing n2;
    n2.key_marker = "k";
    n2.version_id_marker = id;
    n2.version_marker = ~uint64_t{30};
    listing_entry null_e;
    null_e.key = "k";
    null_e.info.meta.ctime_us = 20;
    format_version_id(0, null_e.info.version_id);
    n2.marker_null = null_e;
    Page p2({ver(n("k"), 25), ver(n("k"), 10), obj(n("z"), 1)});
    ASSERT_EQ(add_version_page(&n2, &p2.buf, kDir.size()), 0);
    finish_version_listing(&n2);
    const std::string doc = write_listing_result(&n2, listing_kind::versions, "bk");
    EXPECT_EQ(versions_of(n2, doc),
              (std::vector<V>{{"k", 25, false}, {"k", 20, false}, {"k", 10, false}, {"z", 1, true}}));

    // A null version newer than the marker was listed before: not again.
    s3_listing n3 = n2;
    n3.reset_read();
    n3.marker_null->info.meta.ctime_us = 40;
    Page p3({ver(n("k"), 25)});
    ASSERT_EQ(add_version_page(&n3, &p3.buf, kDir.size()), 0);
    finish_version_listing(&n3);
    ASSERT_EQ(n3.entry_count, 1);
    EXPECT_EQ(n3.versions[0].info.meta.ctime_us, 25u);
}

TEST(S3ListVersions, NullNewerThanTheVersionsReadStays) {
    s3_listing l;
    l.max_keys = 1;
    Page p({obj(n("k"), 50), more(ver(n("k"), 30))});
    ASSERT_EQ(add_version_page(&l, &p.buf, kDir.size()), 0);
    finish_version_listing(&l);
    ASSERT_EQ(l.entry_count, 1);
    EXPECT_EQ(l.versions[0].version, 0u);
    EXPECT_EQ(l.next_version_id_marker, "null");
}

TEST(S3ListVersions, CommonPrefixesSortWhereTheirNamesLie) {
    s3_listing l;
    l.delimiter = "/";
    l.max_keys = 1;
    // "a-b" lies before "a/" in name order although "a" < "a-b".
    Page p({obj(n("a-b"), 1), common(n("a")), obj(n("b"), 1)});
    ASSERT_EQ(add_version_page(&l, &p.buf, kDir.size()), 0);
    finish_version_listing(&l);
    EXPECT_EQ(l.versions[0].key, "a-b");
    EXPECT_EQ(l.versions[1].key, "a");
    EXPECT_EQ(l.next_key_marker, "a-b");

    // Cut at a common prefix: its text and the delimiter, no version id.
    s3_listing c;
    c.delimiter = "/";
    c.max_keys = 1;
    Page q({common(n("a")), obj(n("b"), 1)});
    ASSERT_EQ(add_version_page(&c, &q.buf, kDir.size()), 0);
    finish_version_listing(&c);
    EXPECT_EQ(c.next_key_marker, "a/");
    EXPECT_FALSE(c.next_version_id_marker);
    const std::string doc = write_listing_result(&c, listing_kind::versions, "bk");
    EXPECT_NE(doc.find("<NextKeyMarker>a/</NextKeyMarker><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
                       "<IsTruncated>true</IsTruncated><CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>"),
              std::string::npos)
        << doc;
}

// ---- uploads ----------------------------------------------------------------------

TEST(S3ListUploads, KeysAndIdsRebuiltAndMarkersWhenCut) {
    const std::string dir = "/m/b1/u/";
    s3_listing l;
    l.max_keys = 2;
    Page p({obj(dir + "photos/a.jpg0005E0F1A2B3C4D5", 1), obj(dir + "x&y0005E0F1A2B3C4D6", 2),
            more(obj(dir + "z0005E0F1A2B3C4D7", 3))});
    ASSERT_EQ(add_upload_page(&l, &p.buf, dir.size()), 0);
    finish_upload_listing(&l);
    ASSERT_EQ(l.entry_count, 2);
    char id[S3_UPLOAD_ID_LEN + 1];
    generate_upload_id("x&y", "0005E0F1A2B3C4D6", id);
    EXPECT_EQ(l.next_key_marker, "x&y");
    EXPECT_EQ(l.next_upload_id_marker, id);
    const std::string doc = write_listing_result(&l, listing_kind::uploads, "b1");
    EXPECT_NE(doc.find(std::string("<NextKeyMarker>x&amp;y</NextKeyMarker><NextUploadIdMarker>") + id), std::string::npos);
    EXPECT_NE(doc.find(std::string("<Upload><Key>x&amp;y</Key><UploadId>") + id +
                       "</UploadId><Initiator><ID>0123456789abcdef</ID><DisplayName>owner</DisplayName></Initiator>"
                       "<StorageClass>STANDARD</StorageClass><Initiated>2025-12-17T10:00:00.000Z</Initiated></Upload>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<Key>photos/a.jpg</Key>"), std::string::npos);
    EXPECT_EQ(doc.find("<Key>z</Key>"), std::string::npos);
    // A name too short to hold a key and an id prefix is a damaged record.
    s3_listing bad;
    Page q({obj(dir + "0005E0F1A2B3C4D5", 1)});
    EXPECT_EQ(add_upload_page(&bad, &q.buf, dir.size()), S3_ERR_INTERNAL);
}

}  // namespace
