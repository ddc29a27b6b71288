// Object, version and upload listings through nginx and the gateway, over
// names written straight into the name server (null versions, versioned
// names, delete markers, upload records): every page size pages through
// every key, version and upload once and in order, with the markers the
// answers give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/s3_cluster.h"
#include "s3_util.h"

namespace {

using namespace quarn_test;

// Passed to put_name along with names that carry a NUL byte and a version id after the key; names
// without that suffix go in without it.
constexpr uint32_t kVersionedName = 0x10;
// Flag bits of the object record. They combine: a null version that is also a delete marker has
// both, 0x3.
constexpr uint32_t kDeleteMarker = 0x1, kNullVersion = 0x2;

// The status stays 0 when the connection fails or the answer has no complete header, so a check
// for any real status fails then.
struct Resp {
    int status = 0;
    std::string body;
};

// EVP_EncodeBlock writes four characters for every three input bytes begun, then a NUL that its
// return value leaves out. A 20-byte SHA-1 digest needs 4 * 7 = 28 characters, so the buffer has
// 29 bytes and the resize cuts the NUL off again.
std::string b64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// A GET signed with Signature V2 for `resource`, over HTTP/1.0 (the body
// ends with the connection).
Resp signed_get(uint16_t port, const S3User& u, const std::string& path, const std::string& resource) {
    // The same date text goes into the string to sign and into the Date header. Formatting it
    // twice could straddle a second and break the signature.
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm = {};
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The two empty lines after GET stand for Content-MD5 and Content-Type, which this request
    // does not send. Adding either header means filling its line here too.
    const std::string sts = std::string("GET\n\n\n") + date + "\n" + resource;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    HMAC(EVP_sha1(), u.secret.data(), static_cast<int>(u.secret.size()),
         reinterpret_cast<const unsigned char*>(sts.data()), sts.size(), md, &mdlen);
    // The request line carries the full path with its query, while the signature covers only
    // `resource`. Callers pass both, because paging parameters are not part of what is signed.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nDate: " + date +
                            "\r\nAuthorization: AWS " + u.access_key + ":" + b64(md, mdlen) + "\r\n\r\n";
    Resp r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || write(fd, req.data(), req.size()) < 0) {
        close(fd);
        return r;
    }
    std::string all;
    char buf[65536];
    // No Content-Length is parsed: HTTP/1.0 without keep-alive makes the server close the
    // connection, and that end of file ends the loop.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    close(fd);
    // The status code follows the first space, as in "HTTP/1.1 200 OK"; atoi stops at the next
    // one.
    const size_t sp = all.find(' ');
    const size_t end = all.find("\r\n\r\n");
    if (sp == std::string::npos || end == std::string::npos) return r;
    r.status = atoi(all.c_str() + sp + 1);
    r.body = all.substr(end + 4);
    return r;
}

// The ampersand entity must come last. With it first, "&amp;lt;" would turn into "&lt;" and then
// into "<", though the text it stands for is "&lt;".
std::string unescape(std::string s) {
    const std::pair<const char*, const char*> ents[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                                        {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto [from, to] : ents)
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, strlen(from), to);
    return s;
}

// Gives the first element of that name, unescaped. A missing element is nullopt and an empty one
// is an empty string, so tests can tell the two apart. The pattern wants an opening tag without
// attributes and content on one line, as "." does not match a line break.
std::optional<std::string> tag(const std::string& body, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("<" + name + ">(.*?)</" + name + ">"))) return std::nullopt;
    return unescape(m[1]);
}

// Gives the contents in document order and, unlike tag(), still escaped: a key "x&y" comes back as
// "x&amp;y". Callers unescape where they compare real names. Elements of the same name are taken
// at whatever level they stand.
std::vector<std::string> all_tags(const std::string& body, const std::string& name) {
    std::vector<std::string> out;
    const std::regex re("<" + name + ">(.*?)</" + name + ">");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Percent-encodes a query value, leaving just the unreserved characters. The slash becomes %2F and
// "x&y" becomes "x%26y", which otherwise would end the parameter at the ampersand. The loop takes
// unsigned char because isalnum is undefined for negative values and %02X would print a
// sign-extended byte.
std::string q(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            out += e;
        }
    }
    return out;
}

// The 472-byte object record, an empty lines block (no ACL: listings read
// only the record).
std::string record(const S3User& owner, uint64_t ctime, uint32_t flags) {
    std::string b(472 + 5, '\0');
    // Stores the low n bytes of v at an offset, least significant first: le(400, 200, 8) writes C8
    // and then seven zero bytes.
    auto le = [&](size_t off, uint64_t v, int n) {
        for (int i = 0; i < n; i++) b[off + i] = static_cast<char>(v >> (8 * i));
    };
    le(0, 1, 4);
    // Turns the first 16 hex digits of the owner's id into 8 bytes, two digits a byte, in the
    // order they are written. A shorter or non-hex id makes substr or stoi throw.
    for (int i = 0; i < 8; i++) b[4 + i] = static_cast<char>(std::stoi(owner.id.substr(2 * i, 2), nullptr, 16));
    // No terminator is copied; the zero-filled buffer supplies it. The address has to stay under
    // 255 bytes, or it runs into the field at offset 267.
    memcpy(&b[12], owner.email.data(), owner.email.size());
    memcpy(&b[267], "0123456789abcdef0123456789abcdef", 32);
    le(392, ctime, 8);
    le(400, ctime, 8);           // the size tells the versions apart
    le(424, 1765965600, 8);
    le(432, flags, 4);
    return b;
}

// The complement makes newer versions sort first by name: time 200 gives FFFFFFFFFFFFFF37 and time
// 150 gives FFFFFFFFFFFFFF69. The fixed width of 16 digits keeps text order equal to number order.
std::string vid(uint64_t ctime) {
    char s[17];
    snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(~ctime));
    return s;
}

// One cluster and one set of names serve the whole suite. The tests only send GETs, so they can
// run in any order; a test that wrote names would change what the others expect.
class S3Listing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        c_ = new S3Cluster();
        u_ = new S3User(c_->add_user("lister@example.com"));
        other_ = new S3User(c_->add_user("other@example.com"));
        c_->add_bucket(*u_, "lbk", time(nullptr));
        c_->add_bucket(*u_, "empty", time(nullptr));
        ASSERT_TRUE(c_->wait_ready());
        const std::string dir = "/b/lbk/";
        // Writes a name that is just the key, by default as a null version. An ASSERT inside a
        // lambda leaves only the lambda, so a failed write is reported and the setup goes on with
        // the next name.
        auto plain = [&](const std::string& key, uint64_t ctime, uint32_t flags = kNullVersion) {
            ASSERT_EQ(c_->put_name(dir + key, record(*u_, ctime, flags), dir.size()), 0u) << key;
        };
        // The name is the key, a NUL and the 16-digit version id. The NUL is appended as a char,
        // since a string literal would end at it. In byte order the plain name "m" comes before
        // every "m" with a suffix, whatever its time, so the place of a null version among the
        // others has to come from the times in the records.
        auto versioned = [&](const std::string& key, uint64_t ctime, uint32_t flags = 0) {
            std::string name = dir + key;
            name += '\0';
            name += vid(ctime);
            ASSERT_EQ(c_->put_name(name, record(*u_, ctime, flags), dir.size(), kVersionedName), 0u) << key;
        };
        plain("a", 100);
        versioned("a", 200);                    // newer than the null version
        plain("b", 300);
        versioned("b", 150);                    // older than the null version
        versioned("c", 500, kDeleteMarker);     // deleted
        versioned("c", 400);
        // The only version of "d" is a delete marker, so the key shows up in version listings but
        // not in object listings.
        plain("d", 50, kDeleteMarker | kNullVersion);
        versioned("m", 900);                    // the null version between versions
        plain("m", 800);
        versioned("m", 700);
        versioned("m", 600);
        // "photos/" gives the delimiter tests something to fold, and the keys with "&" and "<"
        // need escaping both in the XML and in the markers sent back.
        for (const char* k : {"photos/1", "photos/2", "photos/x/y", "x&y", "x<y", "z"}) plain(k, 10);
        // Upload records lie in a directory of their own, and their names are the key followed
        // directly by a 16-digit id, with no separator.
        const std::string udir = "/m/lbk/u/";
        for (auto [key, id] : {std::pair{"up/a", "0000000000000001"}, {"up/a", "0000000000000002"},
                               {"up/b", "0000000000000003"}, {"x&y", "0000000000000004"}})
            ASSERT_EQ(c_->put_name(udir + key + id, record(*u_, 1, 0), udir.size()), 0u);
    }
    static void TearDownTestSuite() {
        delete other_;
        delete u_;
        delete c_;
    }

    // Signs as the bucket's owner. For a subresource, `resource` names it without the paging
    // parameters, as in "/lbk/?versions".
    Resp get(const std::string& path, const std::string& resource) { return signed_get(c_->port(), *u_, path, resource); }

    static S3Cluster* c_;
    static S3User* u_;
    static S3User* other_;
};
S3Cluster* S3Listing::c_ = nullptr;
S3User* S3Listing::u_ = nullptr;
S3User* S3Listing::other_ = nullptr;

TEST_F(S3Listing, ObjectsEveryPageSize) {
    // Each entry is key@size, and the size equals the version's time, so it shows which version
    // was listed: "a@200" is the versioned name and not the null version at 100, "b@300" is the
    // null version. "c" and "d" are absent because their newest version is a delete marker.
    const std::vector<std::string> want = {"a@200", "b@300", "m@900", "photos/1@10", "photos/2@10",
                                           "photos/x/y@10", "x&y@10", "x<y@10", "z@10"};
    // One key a page makes every key a marker, three makes the nine keys end exactly on a page
    // boundary, and 1000 fits them all in one answer.
    for (int page : {1, 2, 3, 1000}) {
        std::vector<std::string> got;
        std::string marker;
        // The bound ends a listing whose marker never advances; the comparison after the loop then
        // fails instead of the test hanging.
        for (int round = 0; round < 50; round++) {
            // The first round sends an empty marker, which must list from the start.
            const Resp r = get("/lbk?max-keys=" + std::to_string(page) + "&marker=" + q(marker), "/lbk");
            ASSERT_EQ(r.status, 200) << r.body;
            const std::vector<std::string> keys = all_tags(r.body, "Key"), sizes = all_tags(r.body, "Size");
            ASSERT_EQ(keys.size(), sizes.size());
            EXPECT_LE(keys.size(), static_cast<size_t>(page));
            for (size_t i = 0; i < keys.size(); i++) got.push_back(unescape(keys[i]) + "@" + sizes[i]);
            EXPECT_EQ(tag(r.body, "MaxKeys"), std::to_string(page));
            if (tag(r.body, "IsTruncated") != "true") {
                EXPECT_FALSE(tag(r.body, "NextMarker")) << r.body;
                break;
            }
            const auto next = tag(r.body, "NextMarker");
            ASSERT_TRUE(next) << "a truncated answer says where to go on: " << r.body;
            // tag() has already undone the XML escaping and q() encodes for the URL, so "x&y"
            // travels as %26 and not as an entity.
            marker = *next;
        }
        EXPECT_EQ(got, want) << "max-keys=" << page;
    }
}

TEST_F(S3Listing, PrefixDelimiterAndMarker) {
    Resp r = get("/lbk?prefix=photos%2F&delimiter=%2F", "/lbk");
    ASSERT_EQ(r.status, 200);
    // "photos/x/y" has another slash after the prefix, so it is folded into "photos/x/" and is not
    // listed as a key.
    EXPECT_EQ(all_tags(r.body, "Key"), (std::vector<std::string>{"photos/1", "photos/2"}));
    EXPECT_NE(r.body.find("<CommonPrefixes><Prefix>photos/x/</Prefix></CommonPrefixes>"), std::string::npos) << r.body;

    // The whole bucket by "/" with two entries a page: "photos/" once.
    std::vector<std::string> got;
    std::string marker;
    for (int round = 0; round < 20; round++) {
        r = get("/lbk?delimiter=%2F&max-keys=2&marker=" + q(marker), "/lbk");
        ASSERT_EQ(r.status, 200);
        // Keys are gathered before prefixes within an answer. That still gives name order here, as
        // the one mixed page holds "m" and "photos/".
        for (auto& k : all_tags(r.body, "Key")) got.push_back(unescape(k));
        // The answer's own Prefix element has the same name as those in CommonPrefixes. No prefix
        // is asked for, so it is empty and skipped.
        for (auto& p : all_tags(r.body, "Prefix"))
            if (!p.empty()) got.push_back("[" + unescape(p) + "]");
        if (tag(r.body, "IsTruncated") != "true") break;
        // When a page ends at "photos/", the marker is the folded prefix itself, and the next page
        // must pass over every key below it or the prefix would appear twice.
        marker = tag(r.body, "NextMarker").value_or("");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "m", "[photos/]", "x&y", "x<y", "z"}));

    // A marker before the prefix lists the prefix from its start.
    r = get("/lbk?prefix=x&marker=a", "/lbk");
    // Compared in escaped form, which also checks that the gateway escapes keys in the XML.
    EXPECT_EQ(all_tags(r.body, "Key"), (std::vector<std::string>{"x&amp;y", "x&lt;y"}));
    // A prefix or marker too long for a name: 400, and the gateway lives on.
    r = get("/lbk?prefix=" + std::string(1200, 'p'), "/lbk");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(tag(r.body, "Code"), "KeyTooLongError");
    EXPECT_EQ(get("/empty?prefix=", "/empty").status, 200);
}

// The defaulted comparison lets whole vectors be compared, so order and both flags count as well
// as the names.
struct Ver {
    std::string key, id;
    bool latest, marker;
    bool operator==(const Ver&) const = default;
};
// Used by gtest to print mismatches: "c/<id>*(dm)" is a latest version that is a delete marker.
std::ostream& operator<<(std::ostream& o, const Ver& v) {
    return o << v.key << "/" << v.id << (v.latest ? "*" : "") << (v.marker ? "(dm)" : "");
}

TEST_F(S3Listing, VersionsEveryPageSize) {
    // Versions run from newest to oldest within a key, with just the first one latest. For "m" the
    // null version at 800 comes between 900 and 700.
    const std::vector<Ver> want = {
        {"a", vid(200), true, false},  {"a", "null", false, false},
        {"b", "null", true, false},    {"b", vid(150), false, false},
        {"c", vid(500), true, true},   {"c", vid(400), false, false},
        {"d", "null", true, true},
        {"m", vid(900), true, false},  {"m", "null", false, false},  {"m", vid(700), false, false},
        {"m", vid(600), false, false},
        {"photos/1", "null", true, false}, {"photos/2", "null", true, false}, {"photos/x/y", "null", true, false},
        {"x&y", "null", true, false},  {"x<y", "null", true, false},  {"z", "null", true, false},
    };
    // One pattern for both kinds keeps them in document order, which two separate searches would
    // lose. Group 1 tells the kind and group 2 holds the content.
    const std::regex elem("<(Version|DeleteMarker)>(.*?)</(Version|DeleteMarker)>");
    for (int page : {1, 2, 3, 1000}) {
        std::vector<Ver> got;
        std::string km, vm;
        bool first = true;
        for (int round = 0; round < 60; round++) {
            std::string path = "/lbk?versions&max-keys=" + std::to_string(page);
            // The version marker is sent only together with a key marker, since the gateway
            // refuses it alone. With three entries a page, the third answer ends at the null
            // version of "m", and the fourth must go on with version 700 of the same key.
            if (!first) path += "&key-marker=" + q(km) + (vm.empty() ? "" : "&version-id-marker=" + q(vm));
            first = false;
            const Resp r = get(path, "/lbk/?versions");
            ASSERT_EQ(r.status, 200) << path << r.body;
            for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), elem); it != std::sregex_iterator(); ++it) {
                const std::string e = (*it)[2];
                got.push_back({*tag(e, "Key"), *tag(e, "VersionId"), tag(e, "IsLatest") == "true",
                               (*it)[1] == "DeleteMarker"});
            }
            if (tag(r.body, "IsTruncated") != "true") break;
            km = tag(r.body, "NextKeyMarker").value_or("");
            vm = tag(r.body, "NextVersionIdMarker").value_or("");
            ASSERT_FALSE(km.empty()) << r.body;
        }
        EXPECT_EQ(got, want) << "max-keys=" << page;
    }
}

TEST_F(S3Listing, VersionRefusals) {
    // A null code means the query is accepted and only the status is checked.
    struct Case {
        std::string query;
        int status;
        const char* code;
    } cases[] = {
        {"&version-id-marker=null", 400, "InvalidArgument"},             // no key-marker
        {"&key-marker=a&version-id-marker=xyz", 400, "InvalidArgument"},
        {"&max-keys=-1", 400, "InvalidArgument"},
        {"&max-keys=abc", 400, "InvalidArgument"},
        {"&key-marker=a&version-id-marker=0", 200, nullptr},             // as "null"
        {"&max-keys=0", 200, nullptr},
    };
    for (const Case& c : cases) {
        const Resp r = get("/lbk?versions" + c.query, "/lbk/?versions");
        EXPECT_EQ(r.status, c.status) << c.query << r.body;
        if (c.code) {
            EXPECT_EQ(tag(r.body, "Code"), c.code) << c.query;
        }
    }
    // key-marker=a with "null": on with the next key.
    const Resp r = get("/lbk?versions&key-marker=a&version-id-marker=null&max-keys=1", "/lbk/?versions");
    // The null version of "a" is its oldest, so nothing of "a" is left after it.
    EXPECT_EQ(tag(r.body, "Key"), "b");
    // The signature of the second user is valid, but the bucket belongs to the first: refused with
    // 403, not answered with an empty list.
    EXPECT_EQ(signed_get(c_->port(), *other_, "/lbk?versions", "/lbk/?versions").status, 403);
    EXPECT_EQ(get("/nosuch?versions", "/nosuch/?versions").status, 404);
}

TEST_F(S3Listing, UploadsEveryPageSize) {
    std::vector<std::string> want;
    for (auto [key, id] : {std::pair{"up/a", "0000000000000001"}, {"up/a", "0000000000000002"},
                           {"up/b", "0000000000000003"}, {"x&y", "0000000000000004"}}) {
        char full[S3_UPLOAD_ID_LEN + 1];
        // The id clients see is made from the key and the stored id together, so the expected
        // values come from the same function and not from the 16 digits alone.
        generate_upload_id(key, id, full);
        want.push_back(std::string(key) + " " + full);
    }
    for (int page : {1, 2, 1000}) {
        std::vector<std::string> got;
        std::string km, um;
        for (int round = 0; round < 20; round++) {
            std::string path = "/lbk?uploads&max-uploads=" + std::to_string(page);
            // Both markers go together. With one upload a page, the two uploads of "up/a" fall
            // into different answers, and the key alone could not say which of them was already
            // given.
            if (!km.empty()) path += "&key-marker=" + q(km) + "&upload-id-marker=" + q(um);
            const Resp r = get(path, "/lbk/?uploads");
            ASSERT_EQ(r.status, 200) << r.body;
            const auto keys = all_tags(r.body, "Key"), ids = all_tags(r.body, "UploadId");
            ASSERT_EQ(keys.size(), ids.size());
            for (size_t i = 0; i < keys.size(); i++) got.push_back(unescape(keys[i]) + " " + ids[i]);
            EXPECT_EQ(all_tags(r.body, "DisplayName").size(), keys.size());
            if (tag(r.body, "IsTruncated") != "true") break;
            km = tag(r.body, "NextKeyMarker").value_or("");
            um = tag(r.body, "NextUploadIdMarker").value_or("");
            ASSERT_FALSE(km.empty() || um.empty()) << "a truncated answer says where to go on: " << r.body;
        }
        EXPECT_EQ(got, want) << "max-uploads=" << page;
    }
    Resp r = get("/lbk?uploads&delimiter=%2F", "/lbk/?uploads");
    EXPECT_EQ(all_tags(r.body, "Key"), (std::vector<std::string>{"x&amp;y"}));
    EXPECT_NE(r.body.find("<CommonPrefixes><Prefix>up/</Prefix></CommonPrefixes>"), std::string::npos) << r.body;
    // The accepted value has to stay last: the check of MaxUploads after the loop reads the answer
    // left in r.
    for (auto [text, status] : {std::pair{"-1", 400}, {"abc", 400}, {"2000", 200}}) {
        r = get(std::string("/lbk?uploads&max-uploads=") + text, "/lbk/?uploads");
        EXPECT_EQ(r.status, status) << text << r.body;
    }
    EXPECT_EQ(tag(r.body, "MaxUploads"), "2000");
    r = get("/empty?uploads", "/empty/?uploads");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(all_tags(r.body, "Upload").empty());
}

}  // namespace
