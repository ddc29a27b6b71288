// Which version GET and HEAD Object serve, the headers they send, and DELETE
// Object with delete markers, through nginx on a real stack. The versions
// are seeded as name records of empty objects with chosen creation times,
// so that the cases the gateway decides by `ctime_us` (a rewritten null
// version, a tie) are set up exactly.
#include <openssl/hmac.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/mem.h"
#include "quarn_test/http_client.h"
#include "quarn_test/s3_cluster.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_object_meta.h"
#include "s3_util.h"

namespace {

using namespace quarn_test;

std::string hex_id(uint64_t v) {
    char b[17];
    snprintf(b, sizeof b, "%016" PRIX64, v);
    return b;
}

class ObjectVersions : public ::testing::Test {
protected:
    virtual S3ClusterOptions options() { return {}; }

    void SetUp() override {
        c_ = std::make_unique<S3Cluster>(options());
        ASSERT_TRUE(c_->wait_ready());
        owner_ = c_->add_user("owner@example.com");
        other_ = c_->add_user("other@example.com");
        add_bucket("plainb", 0);
        add_bucket("verb", 1);
        add_bucket("susb", 2);
        http_ = std::make_unique<HttpClient>(c_->port());
    }

    void add_bucket(const std::string& name, uint32_t versioning) {
        s3_acl acl;
        init_acl_container(&acl);
        set_default_acl(&acl);
        std::vector<uint8_t> buf(S3_BUCKET_META_BUF);
        int len = 0;
        const time_t now = time(nullptr);
        ASSERT_EQ(generate_bucket_metadata(&acl, owner_.id.c_str(), owner_.email.c_str(), &now, versioning, 0,
                                           buf.data(), &len, buf.size()),
                  0);
        release_acl_container(&acl);
        char n[S3_NAME_BUF] = {};
        const s3_name_len nl = s3_bucket_name(name.c_str(), n);
        ASSERT_EQ(c_->put_name(std::string(n, nl.len), std::string(reinterpret_cast<char*>(buf.data()), len),
                               nl.prefix_len),
                  0u);
    }

    // An empty object (or a delete marker) of `bucket`/`key`, version
    // `version` (0: the null version), created at `ctime_us`; the ETag text
    // tells the versions apart.
    // With `data`, an object of 1 to 4031 bytes.
    void seed(const std::string& bucket, const std::string& key, uint64_t version, uint64_t ctime_us,
              const std::string& etag, bool marker = false, const s3_meta_entries& lines = {{"Content-type", "x/y"}},
              const std::string& data = "") {
        s3_object_info oi{};
        snprintf(oi.owner_hex, sizeof oi.owner_hex, "%s", owner_.id.c_str());
        snprintf(oi.meta.owner_name, sizeof oi.meta.owner_name, "%s", owner_.email.c_str());
        snprintf(oi.meta.etag, sizeof oi.meta.etag, "%s", etag.c_str());
        oi.meta.ctime_us = ctime_us;
        oi.meta.mtime = 1700000000;
        oi.meta.size = data.size();
        oi.meta.flags = (marker ? uint32_t{S3_OBJ_DELETE_MARKER} : 0u) | (version == 0 ? uint32_t{S3_OBJ_NULL_VERSION} : 0u);
        s3_acl acl;
        init_acl_container(&acl);
        set_default_acl(&acl);
        std::vector<uint8_t> buf(S3_OBJECT_BLOB_MAX);
        uint32_t len = 0;
        ASSERT_EQ(build_object_blob(nullptr, &oi, &lines, marker ? nullptr : &acl, buf.data(), buf.size(), &len), 0);
        release_acl_container(&acl);
        std::string name = "/b/" + bucket + "/" + key;
        if (version) name += std::string(1, '\0') + hex_id(version);
        const std::string blob(reinterpret_cast<char*>(buf.data()), len);
        const auto dir = static_cast<uint32_t>(bucket.size() + 4);
        const uint32_t flags = version ? QUARN_NAME_VERSIONED : 0;
        if (data.empty())
            ASSERT_EQ(c_->put_name(name, blob, dir, flags), 0u);
        else
            ASSERT_EQ(c_->put_object(name, data, blob, dir, flags), 0u);
    }

    // A request signed with Signature V2 by `u`; the signed resource is the
    // path unless given (query values are signed decoded).
    HttpResponse req(const std::string& method, const std::string& path, const S3User* u = nullptr,
                     std::map<std::string, std::string> headers = {}, const std::string& resource = "") {
        const S3User& who = u ? *u : owner_;
        char date[64];
        const time_t now = time(nullptr);
        struct tm tm = {};
        gmtime_r(&now, &tm);
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        const std::string to_sign = method + "\n\n\n" + date + "\n" + (resource.empty() ? path : resource);
        unsigned char mac[20];
        unsigned int mac_len = 0;
        HMAC(EVP_sha1(), who.secret.data(), static_cast<int>(who.secret.size()),
             reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
        char* sig = nullptr;
        size_t sig_len = 0;
        EXPECT_EQ(base64_encode(mac, mac_len, &sig, &sig_len), 0);
        headers["Date"] = date;
        headers["Host"] = "127.0.0.1";
        headers["Authorization"] = "AWS " + who.access_key + ":" + std::string(sig, sig_len);
        qox_free(sig);
        return http_->request(method, path, "", headers);
    }

    static std::string hdr(const HttpResponse& r, const std::string& name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? "<none>" : it->second;
    }

    std::unique_ptr<S3Cluster> c_;
    S3User owner_, other_;
    std::unique_ptr<HttpClient> http_;
};

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

// The latest of the null version and the newest versioned name is the one
// created last; a tie goes to the versioned name.
TEST_F(ObjectVersions, LatestVersionByCreationTime) {
    struct Case {
        const char* key;
        uint64_t null_ctime;    // 0: no null version
        uint64_t v_ctime;       // 0: no versioned name
        const char* etag;       // expected
        const char* version;    // expected header
    } cases[] = {
        {"newer-versioned", 1000, 2000, "b", nullptr},
        {"newer-null", 5000, 4000, "a", "null"},
        {"tie", 3000, 3000, "b", nullptr},
        {"only-null", 7000, 0, "a", "null"},
        {"only-versioned", 0, 8000, "b", nullptr},
    };
    for (const Case& k : cases) {
        if (k.null_ctime) seed("verb", k.key, 0, k.null_ctime, kA);
        if (k.v_ctime) {
            // An older version behind the newest one is never looked at.
            seed("verb", k.key, ~(k.v_ctime - 500), k.v_ctime - 500, kC);
            seed("verb", k.key, ~k.v_ctime, k.v_ctime, kB);
        }
    }
    for (const Case& k : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            const HttpResponse r = req(method, std::string("/verb/") + k.key);
            ASSERT_EQ(r.status, 200) << k.key << " " << method << " " << r.body;
            EXPECT_EQ(hdr(r, "etag"), "\"" + std::string(32, k.etag[0]) + "\"") << k.key;
            EXPECT_EQ(hdr(r, "x-amz-version-id"), k.version ? std::string(k.version) : hex_id(~k.v_ctime)) << k.key;
            EXPECT_EQ(hdr(r, "content-length"), "0");
            EXPECT_EQ(hdr(r, "content-type"), "x/y");
        }
    }
    // By id: the null version, an older version; a missing one.
    HttpResponse r = req("GET", "/verb/newer-versioned?versionId=null");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "etag"), "\"" + kA + "\"");
    EXPECT_EQ(hdr(r, "x-amz-version-id"), "null");
    r = req("GET", "/verb/newer-versioned?versionId=" + hex_id(~uint64_t{1500}));
    EXPECT_EQ(hdr(r, "etag"), "\"" + kC + "\"");
    EXPECT_EQ(hdr(r, "x-amz-version-id"), hex_id(~uint64_t{1500}));
    r = req("GET", "/verb/newer-versioned?versionId=" + hex_id(12345));
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("<Code>NoSuchVersion</Code>"), std::string::npos) << r.body;
    r = req("GET", "/verb/only-versioned?versionId=null");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("<Code>NoSuchVersion</Code>"), std::string::npos) << r.body;
}

// Keys that only share a prefix with the key asked for are not it.
TEST_F(ObjectVersions, OtherKeysDoNotMatch) {
    seed("verb", "ab", 0, 1000, kA);
    seed("verb", "a", ~uint64_t{900}, 900, kA, false);
    seed("plainb", "ab", 0, 1000, kA);
    for (const char* path : {"/plainb/a", "/plainb/abc", "/verb/abc", "/verb/a b"}) {
        const HttpResponse r = req("GET", path[7] == ' ' ? "/verb/a%20b" : path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_NE(r.body.find("<Code>NoSuchKey</Code>"), std::string::npos) << path << r.body;
    }
    // "a" has only a versioned name, which sorts after "a" itself but
    // before "ab": it is found.
    EXPECT_EQ(req("GET", "/verb/a").status, 200);
    const HttpResponse r = req("GET", "/plainb/ab");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), "<none>") << "never-versioned buckets send no version id";
}

// A delete marker hides its key: 404 naming the marker; asked for by id,
// 405. HEAD answers the same without a body.
TEST_F(ObjectVersions, DeleteMarkerHidesTheKey) {
    seed("verb", "k", ~uint64_t{1000}, 1000, kA);
    seed("verb", "k", ~uint64_t{2000}, 2000, "", true);
    const std::string marker = hex_id(~uint64_t{2000});
    HttpResponse r = req("GET", "/verb/k");
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("<Code>NoSuchKey</Code>"), std::string::npos) << r.body;
    EXPECT_EQ(hdr(r, "x-amz-version-id"), marker);
    r = req("HEAD", "/verb/k");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), marker);
    r = req("GET", "/verb/k?versionId=" + marker);
    EXPECT_EQ(r.status, 405);
    EXPECT_NE(r.body.find("<Code>MethodNotAllowed</Code>"), std::string::npos) << r.body;
    EXPECT_EQ(hdr(r, "x-amz-version-id"), marker);
    r = req("GET", "/verb/k?versionId=" + hex_id(~uint64_t{1000}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "etag"), "\"" + kA + "\"");
}

// Stored header values are sent as they are when printable ASCII ("=" and
// quotes included; records stored before encoded values went out this way
// read back unchanged), else as encoded words; response-* overrides follow
// them, encoded by the same rule.
TEST_F(ObjectVersions, StoredHeadersAndOverrides) {
    seed("plainb", "m", 0, 1000, kA, false,
         {{"Content-type", "text/plain"},
          {"x-amz-meta-color", "blue"},
          {"x-amz-meta-eq", "a=b"},
          {"Content-disposition", "attachment; filename=\"a.txt\""},
          {"x-amz-meta-utf", "gr\xc3\xbc\xc3\x9f"
                             "e"}});
    HttpResponse r = req("GET", "/plainb/m");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(hdr(r, "x-amz-meta-color"), "blue");
    EXPECT_EQ(hdr(r, "x-amz-meta-eq"), "a=b");
    EXPECT_EQ(hdr(r, "content-disposition"), "attachment; filename=\"a.txt\"");
    EXPECT_EQ(hdr(r, "x-amz-meta-utf"), "=?UTF-8?Q?gr=C3=BC=C3=9Fe?=");
    EXPECT_EQ(hdr(r, "last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // Overrides come after the stored headers; a value that would end the
    // header line is encoded, never sent raw.
    r = req("GET", "/plainb/m?response-content-language=x%0D%0AX-Evil%3A%201&response-expires=soon", nullptr, {},
            "/plainb/m?response-content-language=x\r\nX-Evil: 1&response-expires=soon");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(hdr(r, "x-evil"), "<none>");
    EXPECT_EQ(hdr(r, "content-language"), "=?UTF-8?Q?x=0D=0AX-Evil=3A_1?=");
    EXPECT_EQ(hdr(r, "expires"), "soon");
    EXPECT_EQ(hdr(r, "content-type"), "text/plain");
}

// DELETE on a never-versioned, an Enabled and a Suspended bucket.
TEST_F(ObjectVersions, DeleteAndMarkers) {
    seed("plainb", "p", 0, 1000, kA);
    HttpResponse r = req("DELETE", "/plainb/p");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), "<none>");
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "<none>");
    EXPECT_EQ(req("GET", "/plainb/p").status, 404);
    EXPECT_EQ(req("DELETE", "/plainb/p").status, 204) << "deleting what is not there succeeds";

    // Enabled: a marker with a fresh id hides the key; removing it by id
    // brings the version back.
    seed("verb", "e", ~uint64_t{1000}, 1000, kA);
    r = req("DELETE", "/verb/e");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "true");
    const std::string marker = hdr(r, "x-amz-version-id");
    ASSERT_EQ(marker.size(), 16u);
    EXPECT_LT(marker, hex_id(~uint64_t{1000})) << "a marker is newer than the version";
    r = req("GET", "/verb/e");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), marker);
    EXPECT_EQ(req("DELETE", "/verb/e?versionId=" + marker, &other_).status, 403) << "versionId: the owner's only";
    r = req("DELETE", "/verb/e?versionId=" + marker);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), marker);
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "true");
    r = req("GET", "/verb/e");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "etag"), "\"" + kA + "\"");
    // A version deleted by id; another one asked for that is not there.
    r = req("DELETE", "/verb/e?versionId=" + hex_id(~uint64_t{1000}));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "<none>");
    EXPECT_EQ(req("GET", "/verb/e").status, 404);
    r = req("DELETE", "/verb/e?versionId=" + hex_id(77));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), hex_id(77));

    // Suspended: the marker takes the place of the null version; the
    // versioned object stays.
    seed("susb", "s", ~uint64_t{1000}, 1000, kB);
    seed("susb", "s", 0, 2000, kA);
    r = req("DELETE", "/susb/s");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), "null");
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "true");
    r = req("GET", "/susb/s");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(hdr(r, "x-amz-version-id"), "null");
    EXPECT_EQ(req("GET", "/susb/s?versionId=null").status, 405);
    r = req("GET", "/susb/s?versionId=" + hex_id(~uint64_t{1000}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "etag"), "\"" + kB + "\"");
    r = req("DELETE", "/susb/s?versionId=null");
    EXPECT_EQ(hdr(r, "x-amz-delete-marker"), "true");
    r = req("GET", "/susb/s");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "etag"), "\"" + kB + "\"");
}

// Version ids are exactly "null" or 1 to 16 hexadecimal digits; a refused
// one is never echoed back.
TEST_F(ObjectVersions, BadVersionIds) {
    seed("verb", "k", ~uint64_t{1000}, 1000, kA);
    for (const char* vid : {"xyz", "nullx", "", "12345678901234567", "1%0D%0AX-Evil%3A%201"}) {
        for (const char* method : {"GET", "HEAD", "DELETE"}) {
            std::string path = std::string("/verb/k?versionId=") + vid;
            // The signature covers the decoded value.
            std::string res = path;
            for (auto [from, to] : {std::pair{"%0D%0A", "\r\n"}, {"%3A", ":"}, {"%20", " "}})
                for (size_t at; (at = res.find(from)) != std::string::npos;) res.replace(at, strlen(from), to);
            const HttpResponse r = req(method, path, nullptr, {}, res);
            EXPECT_EQ(r.status, 400) << vid << " " << method;
            if (std::string(method) == "GET") {
                EXPECT_NE(r.body.find("<Code>InvalidArgument</Code>"), std::string::npos);
            }
            EXPECT_EQ(hdr(r, "x-evil"), "<none>");
            EXPECT_EQ(hdr(r, "x-amz-version-id"), "<none>") << vid;
        }
    }
}

// Object bytes: byte-exact, by ranges (206 with content-range), and the
// MD5 check of whole reads: a digest that differs from the stored ETag is
// answered with an error while nothing was sent, and withholds the last
// bytes once the headers are out, so the body ends short of its
// Content-Length.
class ObjectReads : public ObjectVersions {
protected:
    S3ClusterOptions options() override {
        S3ClusterOptions o;
        o.gw_conf = {"S3_GW_VALIDATE_OBJECT_MD5_ON_GET=1"};
        return o;
    }
};

std::string md5_hex(const std::string& data) {
    uint8_t md[16];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    char etag[S3_ETAG_SIZE];
    md5_to_etag(md, etag);
    return etag;
}

TEST_F(ObjectReads, BytesRangesAndTheMd5Check) {
    std::string data(4031, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
    seed("plainb", "good", 0, 1000, md5_hex(data), false, {{"Content-type", "x/y"}}, data);
    seed("plainb", "bad", 0, 1000, std::string(32, '0'), false, {{"Content-type", "x/y"}}, data);
    seed("plainb", "one", 0, 1000, md5_hex("x"), false, {{"Content-type", "x/y"}}, "x");

    HttpResponse r = req("GET", "/plainb/good");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(hdr(r, "content-length"), "4031");
    EXPECT_EQ(hdr(r, "content-range"), "<none>");
    r = req("GET", "/plainb/one");
    EXPECT_EQ(r.body, "x");
    r = req("HEAD", "/plainb/good");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(hdr(r, "content-length"), "4031");
    EXPECT_EQ(hdr(r, "etag"), "\"" + md5_hex(data) + "\"");

    struct {
        const char* range;
        size_t first, last;
    } ranges[] = {{"bytes=0-0", 0, 0}, {"bytes=4030-", 4030, 4030}, {"bytes=-31", 4000, 4030},
                  {"bytes=100-5000", 100, 4030}, {"bytes=17-1016,2000-2001", 17, 1016}};
    for (const auto& k : ranges) {
        r = req("GET", "/plainb/good", nullptr, {{"Range", k.range}});
        EXPECT_EQ(r.status, 206) << k.range;
        EXPECT_EQ(r.body, data.substr(k.first, k.last - k.first + 1)) << k.range;
        EXPECT_EQ(hdr(r, "content-range"), "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/4031");
        EXPECT_EQ(hdr(r, "accept-ranges"), "bytes");
        // A range is not checked against the whole object's digest.
        r = req("GET", "/plainb/bad", nullptr, {{"Range", k.range}});
        EXPECT_EQ(r.body, data.substr(k.first, k.last - k.first + 1)) << k.range;
    }
    // A range starting at or past the end cannot be served: 416 with the
    // size, never the whole object (a resuming client would append it).
    r = req("GET", "/plainb/good", nullptr, {{"Range", "bytes=4031-"}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(hdr(r, "content-range"), "bytes */4031");
    EXPECT_NE(r.body.find("<Code>InvalidRange</Code>"), std::string::npos) << r.body;

    // The digest of the bad object differs from its ETag. Its bytes come in
    // one buffer, found bad before any of them or the headers went out: the
    // error takes the place of the headers, never a 200 with a short body.
    r = req("GET", "/plainb/bad");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("<Code>InternalError</Code>"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(data.substr(0, 64)), std::string::npos);
    EXPECT_TRUE(c_->gateway().wait_log("Etag mismatch on object get: calculated=" + md5_hex(data) +
                                       ", expected=" + std::string(32, '0')));
    // The gateway goes on serving.
    EXPECT_EQ(req("GET", "/plainb/good").body, data);
}

}  // namespace
