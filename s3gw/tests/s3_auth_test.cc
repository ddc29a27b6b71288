#include "s3_auth.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "qox/mem.h"
#include "req_fixture.h"
#include "s3_errors.h"
#include "s3_object_meta.h"
#include "s3_parse.h"
#include "s3_util.h"

namespace {

constexpr char kAwsKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kAwsSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

double epoch_of(const char* date) {
    struct tm tm = {};
    EXPECT_EQ(parse_date_rfc2616(date, &tm), 0) << date;
    long off = tm.tm_gmtoff;
    return static_cast<double>(timegm(&tm) - off);
}

std::string sign(const char* secret, const std::string& text) {
    uint8_t md[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), secret, static_cast<int>(strlen(secret)), reinterpret_cast<const uint8_t*>(text.data()),
         text.size(), md, &len);
    char* b64 = nullptr;
    size_t n = 0;
    EXPECT_EQ(base64_encode(md, len, &b64, &n), 0);
    std::string out(b64, n);
    qox_free(b64);
    return out;
}

void set_secret(quarn_req* r, const char* secret) {
    snprintf(r->user_info.secret_key, sizeof(r->user_info.secret_key), "%s", secret);
}

// Parse the credentials, check the date at the request's own time, then the
// signature: the whole path a signed request takes.
int run_auth(test_req& t, double now, const char* secret) {
    if (int rc = parse_auth_info(t.get())) return rc;
    if (t->access_key_id && check_request_date(t.get(), now, 900)) return 1;
    set_secret(t.get(), secret);
    return authenticate_request(t.get());
}

TEST(S3AuthHeader, Parsing) {
    struct {
        const char* value;
        int row;   // 0: accepted
        const char* key = nullptr;
        const char* sig = nullptr;
    } cases[] = {
        {"AWS AKID:c2lnbmF0dXJl", 0, "AKID", "c2lnbmF0dXJl"},
        {" \tAWS AKID:c2lnbmF0dXJl\r\n", 0, "AKID", "c2lnbmF0dXJl"},
        {"AWS AKID:a:b", 0, "AKID", "a:b"},
        {"", 0, nullptr, nullptr},
        {"  \t ", 0, nullptr, nullptr},
        {"AWS4-HMAC-SHA256 Credential=AKID/20260101/us-east-1/s3/aws4_request", S3_ERR_UNSUPPORTED_AUTH_TYPE},
        {"aws AKID:sig", S3_ERR_UNSUPPORTED_AUTH_TYPE},
        {"AWSAKID:sig", S3_ERR_AUTH_ONE_SPACE},
        {"AWS AKID", S3_ERR_AUTH_HEADER_INVALID},
        {"AWS AKID:", S3_ERR_AUTH_HEADER_INVALID},
        {"AWS :c2ln", S3_ERR_AUTH_HEADER_INVALID},   // an empty key id is never anonymous
        {"AWS :", S3_ERR_AUTH_HEADER_INVALID},
    };
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}});
        int rc = parse_auth_header(t.get(), c.value);
        EXPECT_EQ(rc != 0, c.row != 0) << c.value;
        EXPECT_EQ(t->error, c.row) << c.value;
        if (c.row) continue;
        EXPECT_EQ(t->access_key_id.has_value(), c.key != nullptr) << c.value;
        if (c.key) {
            EXPECT_EQ(*t->access_key_id, c.key);
        }
        if (c.sig) {
            EXPECT_EQ(*t->signature, c.sig);
        }
    }
}

TEST(S3AuthQuery, Parsing) {
    struct {
        bool header;
        std::initializer_list<std::pair<const char*, const char*>> query;
        int row;
        bool signed_request;
    } cases[] = {
        {true, {{"Signature", "c2ln"}}, S3_ERR_AUTH_ONE_MECHANISM, false},
        {true, {{"AWSAccessKeyId", "AKID"}}, S3_ERR_AUTH_ONE_MECHANISM, false},
        {true, {{"Expires", "10"}}, 0, true},
        {false, {{"Signature", "c2ln"}}, S3_ERR_QUERY_AUTH_PARAMS, false},
        {false, {{"Signature", "c2ln"}, {"Expires", "10"}}, S3_ERR_QUERY_AUTH_PARAMS, false},
        {false, {{"Signature", "c2ln"}, {"AWSAccessKeyId", "AKID"}}, S3_ERR_QUERY_AUTH_PARAMS, false},
        {false, {{"Signature", ""}, {"AWSAccessKeyId", "AKID"}, {"Expires", "10"}}, S3_ERR_QUERY_AUTH_PARAMS, false},
        {false, {{"Signature", "c2ln"}, {"AWSAccessKeyId", ""}, {"Expires", "10"}}, S3_ERR_QUERY_AUTH_PARAMS, false},
        {false, {{"Signature", "c2ln"}, {"AWSAccessKeyId", "AKID"}, {"Expires", "10"}}, 0, true},
        {false, {{"AWSAccessKeyId", "AKID"}, {"Expires", "10"}}, 0, false},   // anonymous
        {false, {}, 0, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}, {"HTTP_AUTHORIZATION", c.header ? "AWS AKID:c2lnbmF0dXJl" : ""}});
        for (const auto& [n, v] : c.query) t->query_params.emplace(n, std::string(v));
        int rc = parse_auth_info(t.get());
        EXPECT_EQ(rc != 0, c.row != 0) << i;
        EXPECT_EQ(t->error, c.row) << i;
        EXPECT_EQ(t->access_key_id.has_value(), c.signed_request) << i;
        EXPECT_EQ(t->signature.has_value(), c.signed_request) << i;
        if (!c.header && c.signed_request) {
            EXPECT_TRUE(t->query_auth);
            EXPECT_STREQ(t->sign_date, "10");
        }
        i++;
    }
}

TEST(S3AuthDate, HeaderDates) {
    const char* date = "Tue, 27 Mar 2007 19:36:42 +0000";
    const double t0 = epoch_of(date);
    struct {
        const char* date;
        const char* amz_date;
        double now;
        int row;
        const char* sign_date;
    } cases[] = {
        {date, nullptr, t0, 0, date},
        {date, nullptr, t0 + 899.5, 0, date},
        {date, nullptr, t0 - 899.5, 0, date},
        {date, nullptr, t0 + 900, S3_ERR_TIME_SKEWED, date},
        {date, nullptr, t0 - 900, S3_ERR_TIME_SKEWED, date},
        {date, nullptr, t0 + 14 * 60, 0, date},
        {date, nullptr, t0 + 15 * 60, S3_ERR_TIME_SKEWED, date},
        {"Tue, 27 Mar 2007 21:36:42 +0200", nullptr, t0, 0, "Tue, 27 Mar 2007 21:36:42 +0200"},
        {"Tue, 27 Mar 2007 19:36:42 GMT", nullptr, t0, 0, "Tue, 27 Mar 2007 19:36:42 GMT"},
        // Read as GMT, signed as received.
        {"Tue, 27 Mar 2007 19:36:42 UTC", nullptr, t0, 0, "Tue, 27 Mar 2007 19:36:42 UTC"},
        {"Tue, 27 Mar 2007 19:36:42 CET", nullptr, t0, S3_ERR_DATE_REQUIRED, nullptr},
        {"yesterday", nullptr, t0, S3_ERR_DATE_REQUIRED, nullptr},
        {nullptr, nullptr, t0, S3_ERR_DATE_REQUIRED, nullptr},
        // x-amz-date wins: the Date header is not read and the date line is empty.
        {"garbage", date, t0, 0, ""},
        {nullptr, date, t0 + 900, S3_ERR_TIME_SKEWED, ""},
        {date, "garbage", t0, S3_ERR_DATE_REQUIRED, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::initializer_list<std::pair<const char*, const char*>> both = {{"HTTP_DATE", c.date},
                                                                         {"HTTP_X_AMZ_DATE", c.amz_date}};
        std::initializer_list<std::pair<const char*, const char*>> date_only = {{"HTTP_DATE", c.date}};
        std::initializer_list<std::pair<const char*, const char*>> amz_only = {{"HTTP_X_AMZ_DATE", c.amz_date}};
        std::initializer_list<std::pair<const char*, const char*>> none = {{"REQUEST_METHOD", "GET"}};
        test_req t(c.date && c.amz_date ? both : c.date ? date_only : c.amz_date ? amz_only : none);
        t->access_key_id = "AKID";
        t->signature = "c2ln";
        int rc = check_request_date(t.get(), c.now, 900);
        EXPECT_EQ(rc != 0, c.row != 0) << i;
        EXPECT_EQ(t->error, c.row) << i;
        if (c.sign_date) {
            EXPECT_STREQ(t->sign_date, c.sign_date) << i;
        }
        i++;
    }
}

// x-amz-date sent twice is signed as its values joined, which is no date:
// refused whatever the order, never checked on one value alone.
TEST(S3AuthDate, AmzDateSentTwice) {
    const char* fresh = "Thu, 17 Dec 2026 07:00:00 GMT";
    const char* stale = "Thu, 17 Dec 2026 05:00:00 GMT";
    struct {
        const char* first_name;
        const char* first;
        const char* second;
    } cases[] = {
        {"HTTP_X_AMZ_DATE", stale, fresh},
        {"HTTP_X_AMZ_DATE", fresh, stale},
        {"HTTP_X_AMZ_DATE", fresh, fresh},
        {"HTTP_X_AMZ_date", fresh, fresh},   // two names, one header line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first_name) + ": " + c.first + " / " + c.second);
        const std::string joined = std::string(c.first) + "," + c.second;
        const std::string to_sign = "GET\n\n\n\nx-amz-date:" + joined + "\n/b/k";
        const std::string auth = std::string("AWS ") + kAwsKeyId + ":" + sign(kAwsSecret, to_sign);
        test_req t({{"REQUEST_METHOD", "GET"},
                    {c.first_name, c.first},
                    {"HTTP_X_AMZ_DATE", c.second},
                    {"HTTP_AUTHORIZATION", auth.c_str()}});
        t->bucket = "b";
        t->raw_key = "k";
        EXPECT_NE(run_auth(t, epoch_of(fresh), kAwsSecret), 0);
        EXPECT_EQ(t->error, S3_ERR_DATE_REQUIRED);
    }
    // Sent once, the same signature scheme passes.
    const std::string auth =
        std::string("AWS ") + kAwsKeyId + ":" + sign(kAwsSecret, std::string("GET\n\n\n\nx-amz-date:") + fresh + "\n/b/k");
    test_req once({{"REQUEST_METHOD", "GET"}, {"HTTP_X_AMZ_DATE", fresh}, {"HTTP_AUTHORIZATION", auth.c_str()}});
    once->bucket = "b";
    once->raw_key = "k";
    EXPECT_EQ(run_auth(once, epoch_of(fresh), kAwsSecret), 0);
}

// Content-Type and Content-MD5 are signed trimmed of non-graphic bytes at
// both ends; the request then holds them so, and the stored type and the
// checked digest are the signed values.
TEST(S3AuthSigned, TrimmedValuesAreTheOnesKept) {
    const char* date = "Thu, 17 Dec 2026 07:00:00 GMT";
    struct {
        const char* sent;
        const char* signed_as;
        const char* stored;
    } cases[] = {
        {"text/plain\x80\xff", "text/plain", "text/plain"},
        {"\x01\t text/plain; charset=utf-8 \x7f", "text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        {"text/plain", "text/plain", "text/plain"},
        {"\x80\xff", "", "binary/octet-stream"},   // nothing graphic: no type given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signed_as);
        const std::string to_sign = std::string("PUT\nbWQ1bWQ1bWQ1bWQ1bWQ1bQ==\n") + c.signed_as + "\n" + date + "\n/bkt/k";
        const std::string auth = std::string("AWS ") + kAwsKeyId + ":" + sign(kAwsSecret, to_sign);
        test_req t({{"REQUEST_METHOD", "PUT"},
                    {"SERVER_NAME", "s3.example.com"},
                    {"HTTP_HOST", "s3.example.com"},
                    {"REQUEST_URI", "/bkt/k"},
                    {"CONTENT_LENGTH", "5"},
                    {"HTTP_DATE", date},
                    {"HTTP_CONTENT_MD5", " bWQ1bWQ1bWQ1bWQ1bWQ1bQ==\x80"},
                    {"CONTENT_TYPE", c.sent},
                    {"HTTP_AUTHORIZATION", auth.c_str()}});
        ASSERT_EQ(prepare_quarn_request_env(t.get(), s3_parse_env{"s3.example.com", epoch_of(date), 900}), 0);
        set_secret(t.get(), kAwsSecret);
        ASSERT_EQ(authenticate_request(t.get()), 0);
        EXPECT_STREQ(quarn_req_param(t.get(), "CONTENT_TYPE"), c.signed_as);
        EXPECT_STREQ(quarn_req_param(t.get(), "HTTP_CONTENT_MD5"), "bWQ1bWQ1bWQ1bWQ1bWQ1bQ==");
        uint8_t area[S3_OBJECT_LINES_MAX];
        uint32_t len = 0;
        ASSERT_EQ(write_user_meta_to_mem(t.get(), area, sizeof area, &len), 0);
        ASSERT_GE(len, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(area + 4), len - 5),
                  std::string("Content-type=") + c.stored + "\n");
    }
}

TEST(S3AuthDate, QueryExpires) {
    struct {
        const char* expires;
        double now;
        int row;
    } cases[] = {
        {"1000", 999, 0},
        {"1000", 999.9, 0},
        {"1000", 1000, S3_ERR_DATE_REQUIRED},
        {"1000", 5000, S3_ERR_DATE_REQUIRED},
        {"0", 999, S3_ERR_DATE_REQUIRED},
        {"00001000", 999, 0},
        // Decimal digits only: no base prefix, sign, blank or trailing text.
        {"0x3e8", 0, S3_ERR_QUERY_AUTH_EXPIRES},
        {"01750", 999, 0},   // decimal 1750, not octal 1000
        {"01750", 1500, 0},
        {"1000abc", 999, S3_ERR_QUERY_AUTH_EXPIRES},
        {"+1000", 999, S3_ERR_QUERY_AUTH_EXPIRES},
        {"-1", 0, S3_ERR_QUERY_AUTH_EXPIRES},
        {" 1000", 999, S3_ERR_QUERY_AUTH_EXPIRES},
        {"1000 ", 999, S3_ERR_QUERY_AUTH_EXPIRES},
        {"abc", 0, S3_ERR_QUERY_AUTH_EXPIRES},
        {"", 0, S3_ERR_QUERY_AUTH_EXPIRES},
        {"0abc", 0, S3_ERR_QUERY_AUTH_EXPIRES},
        {"99999999999999999999999", 0, S3_ERR_QUERY_AUTH_EXPIRES},
    };
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}});
        t->query_params.emplace("Signature", "c2ln");
        t->query_params.emplace("AWSAccessKeyId", "AKID");
        t->query_params.emplace("Expires", c.expires);
        ASSERT_EQ(parse_auth_info(t.get()), 0);
        int rc = check_request_date(t.get(), c.now, 900);
        EXPECT_EQ(rc != 0, c.row != 0) << c.expires;
        EXPECT_EQ(t->error, c.row) << c.expires;
    }
}

TEST(S3AuthCanonical, Resource) {
    struct {
        const char* bucket;
        const char* raw_key;
        const char* sub_resource;
        std::initializer_list<std::pair<const char*, const char*>> query;   // null value: bare name
        const char* expect;
    } cases[] = {
        {nullptr, nullptr, nullptr, {}, "/"},
        {"photos", "my%20file", "acl", {{"acl", nullptr}}, "/photos/my%20file?acl"},
        {"photos", nullptr, nullptr, {{"prefix", "a"}, {"max-keys", "2"}}, "/photos/"},
        {"photos", "k", nullptr, {{"versionId", "5"}, {"partNumber", "2"}}, "/photos/k?partNumber=2&versionId=5"},
        {"photos", "k", "uploadId", {{"uploadId", "X"}, {"partNumber", "3"}}, "/photos/k?partNumber=3&uploadId=X"},
        {"photos", "k", nullptr,
         {{"response-content-type", "text/plain; a=b"}, {"response-expires", "x"}, {"response-foo", "y"}},
         "/photos/k?response-content-type=text/plain; a=b&response-expires=x"},
        {"photos", nullptr, "acl", {{"acl", nullptr}, {"versionId", "7"}}, "/photos/?acl&versionId=7"},
        // Query credentials are no part of the resource.
        {"photos", "k", nullptr, {{"AWSAccessKeyId", "A"}, {"Expires", "1"}, {"Signature", "s"}}, "/photos/k"},
    };
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}});
        if (c.bucket) t->bucket = c.bucket;
        if (c.raw_key) t->raw_key = c.raw_key;
        for (const auto& [n, v] : c.query) {
            auto it = t->query_params.emplace(n, v ? std::optional<std::string>(v) : std::nullopt);
            if (c.sub_resource && it->first == c.sub_resource) t->sub_resource = it->first.c_str();
        }
        EXPECT_EQ(canonicalize_resource(t.get()), c.expect);
    }
}

TEST(S3AuthCanonical, AmzHeadersAndStringToSign) {
    EXPECT_EQ(canonicalize_header_name("HTTP_X_AMZ_META_COLOR"), "x-amz-meta-color");
    test_req t({{"REQUEST_METHOD", "PUT"},
                {"HTTP_CONTENT_MD5", "  bWQ1 \t"},
                {"CONTENT_TYPE", "text/plain"},
                {"HTTP_X_AMZ_META_COLOR", " Blue  "},
                {"HTTP_X_AMZ_ACL", "private"},
                {"HTTP_X_AMZ_DATE", "Tue, 27 Mar 2007 19:36:42 +0000"},
                {"HTTP_X_AMZ", "not an x-amz- header"},
                {"HTTP_X_AMZA", "nor this"},
                {"HTTP_USER_AGENT", "t"}});
    t->access_key_id = "AKID";
    t->signature = "c2ln";
    ASSERT_EQ(check_request_date(t.get(), epoch_of("Tue, 27 Mar 2007 19:36:42 +0000"), 900), 0);
    canonicalize_headers(t.get());
    t->bucket = "b";
    t->raw_key = "k";
    EXPECT_EQ(build_string_to_sign(t.get(), canonicalize_resource(t.get())),
              "PUT\nbWQ1\ntext/plain\n\n"
              "x-amz-acl:private\nx-amz-date:Tue, 27 Mar 2007 19:36:42 +0000\nx-amz-meta-color: Blue  \n"
              "/b/k");
}

// A header sent several times is one line, its values joined with ","
// in the order they came (the store keeps them newest first).
TEST(S3AuthCanonical, RepeatedAmzHeadersJoined) {
    test_req t({{"REQUEST_METHOD", "PUT"},
                {"HTTP_X_AMZ_META_A", "1"},
                {"HTTP_X_AMZ_META_B", "x"},
                {"HTTP_X_AMZ_META_A", "2"},
                {"HTTP_X_AMZ_META_A", ""},
                {"HTTP_X_AMZ_META_A", "3"},
                {"HTTP_X_AMZ_META_C", "only"}});
    t->access_key_id = "AKID";
    t->signature = "c2ln";
    t->sign_date = "D";
    canonicalize_headers(t.get());
    EXPECT_EQ(t->amz_headers.count("x-amz-meta-a"), 1u);
    t->bucket = "b";
    t->raw_key = "k";
    EXPECT_EQ(build_string_to_sign(t.get(), canonicalize_resource(t.get())),
              "PUT\n\n\nD\nx-amz-meta-a:1,2,,3\nx-amz-meta-b:x\nx-amz-meta-c:only\n/b/k");
}

// AWS's published Signature V2 examples (their key pair and requests).
TEST(S3AuthSignature, PublishedExamples) {
    struct example {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> params;
        const char* bucket;
        const char* raw_key;
        const char* sub_resource;
        const char* signature;
    } cases[] = {
        {"object GET",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Tue, 27 Mar 2007 19:36:42 +0000"}},
         "johnsmith", "photos/puppy.jpg", nullptr, "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
        {"object GET (newer bucket)",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Tue, 27 Mar 2007 19:36:42 +0000"}},
         "awsexamplebucket1", "photos/puppy.jpg", nullptr, "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
        {"object PUT",
         {{"REQUEST_METHOD", "PUT"}, {"CONTENT_TYPE", "image/jpeg"}, {"HTTP_DATE", "Tue, 27 Mar 2007 21:15:45 +0000"}},
         "johnsmith", "photos/puppy.jpg", nullptr, "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
        {"list",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Tue, 27 Mar 2007 19:42:41 +0000"}},
         "johnsmith", nullptr, nullptr, "htDYFYduRNen8P9ZfE/s9SuKy0U="},
        {"fetch ACL",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Tue, 27 Mar 2007 19:44:46 +0000"}},
         "johnsmith", nullptr, "acl", "c2WLPFtWHVgbEmeEG93a4cG37dM="},
        {"delete",
         {{"REQUEST_METHOD", "DELETE"}, {"HTTP_DATE", "Tue, 27 Mar 2007 21:20:26 +0000"}},
         "johnsmith", "photos/puppy.jpg", nullptr, "lx3byBScXR6KzyMaifNkardMwNk="},
        {"upload with x-amz headers",
         {{"REQUEST_METHOD", "PUT"},
          {"HTTP_DATE", "Tue, 27 Mar 2007 21:06:08 +0000"},
          {"CONTENT_TYPE", "application/x-download"},
          {"HTTP_CONTENT_MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
          {"HTTP_X_AMZ_ACL", "public-read"},
          {"HTTP_X_AMZ_META_REVIEWEDBY", "joe@johnsmith.net,jane@johnsmith.net"},
          {"HTTP_X_AMZ_META_FILECHECKSUM", "0x02661779"},
          {"HTTP_X_AMZ_META_CHECKSUMALGORITHM", "crc32"},
          {"CONTENT_LENGTH", "5913339"}},
         "static.johnsmith.net", "db-backup.dat.gz", nullptr, "ilyl83RwaSoYIEdixDQcA4OnAnc="},
        {"list all buckets",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Wed, 28 Mar 2007 01:29:59 +0000"}},
         nullptr, nullptr, nullptr, "qGdzdERIC03wnaRNKh6OqZehG9s="},
        {"unicode keys",
         {{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", "Wed, 28 Mar 2007 01:49:49 +0000"}},
         "dictionary", "fran%C3%A7ais/pr%c3%a9f%c3%a8re", nullptr, "DNEZGsoieTZ92F3bUfSPQcbGmlM="},
    };
    for (const auto& c : cases) {
        for (const char* secret : {kAwsSecret, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEz"}) {
            test_req t(c.params);
            const std::string auth = std::string("AWS ") + kAwsKeyId + ":" + c.signature;
            t->query_params.clear();
            if (c.sub_resource) t->sub_resource = t->query_params.emplace(c.sub_resource, std::nullopt)->first.c_str();
            if (c.bucket) t->bucket = c.bucket;
            if (c.raw_key) t->raw_key = c.raw_key;
            ASSERT_EQ(parse_auth_header(t.get(), auth.c_str()), 0) << c.name;
            ASSERT_EQ(check_request_date(t.get(), epoch_of(quarn_req_param(t.get(), "HTTP_DATE")), 900), 0) << c.name;
            set_secret(t.get(), secret);
            const bool right = secret == kAwsSecret;
            EXPECT_EQ(authenticate_request(t.get()), right ? 0 : 1) << c.name;
            EXPECT_EQ(t->error, right ? 0 : S3_ERR_SIGNATURE_MISMATCH) << c.name;
        }
    }
}

TEST(S3AuthSignature, BucketWithAndWithoutSlash) {
    const char* date = "Thu, 17 Dec 2026 07:00:00 GMT";
    const double now = epoch_of(date);
    const std::string prefix = std::string("GET\n\n\n") + date + "\n";
    struct {
        const char* signed_resource;
        bool path_style;
        const char* raw_key;
        const char* sub_resource;
        int row;
    } cases[] = {
        {"/photos/", true, nullptr, nullptr, 0},
        {"/photos", true, nullptr, nullptr, 0},
        {"/photos/", false, nullptr, nullptr, 0},
        {"/photos", false, nullptr, nullptr, S3_ERR_SIGNATURE_MISMATCH},   // only the path style
        {"/photos/?acl", true, nullptr, "acl", 0},
        // The path as sent, then the sub-resources: the same bucket.
        {"/photos?acl", true, nullptr, "acl", 0},
        {"/photos?versioning", true, nullptr, "versioning", 0},
        {"/photos?acl", false, nullptr, "acl", S3_ERR_SIGNATURE_MISMATCH},   // only the path style
        {"/photos?uploads", true, nullptr, "acl", S3_ERR_SIGNATURE_MISMATCH},
        {"/photos/k?acl", true, "k", "acl", 0},
        {"/photos?k?acl", true, "k", "acl", S3_ERR_SIGNATURE_MISMATCH},
        {"/photos/k", true, "k", nullptr, 0},
        {"/photosk", true, "k", nullptr, S3_ERR_SIGNATURE_MISMATCH},
        {"/photos//k", true, "k", nullptr, S3_ERR_SIGNATURE_MISMATCH},
    };
    for (const auto& c : cases) {
        const std::string sig = sign("secret0123456789secret0123456789secret01", prefix + c.signed_resource);
        const std::string auth = "AWS AKID:" + sig;
        test_req t({{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", date}, {"HTTP_AUTHORIZATION", auth.c_str()}});
        t->bucket = "photos";
        t->path_style = c.path_style;
        if (c.raw_key) t->raw_key = c.raw_key;
        if (c.sub_resource) t->sub_resource = t->query_params.emplace(c.sub_resource, std::nullopt)->first.c_str();
        EXPECT_EQ(run_auth(t, now, "secret0123456789secret0123456789secret01") != 0, c.row != 0) << c.signed_resource;
        EXPECT_EQ(t->error, c.row) << c.signed_resource << " path style " << c.path_style;
    }
}

TEST(S3AuthSignature, PresignedQuery) {
    const std::string sig = sign(kAwsSecret, "GET\n\n\n1175139620\n/johnsmith/photos/puppy.jpg");
    for (double now : {1175139619.0, 1175139620.0}) {
        test_req t({{"REQUEST_METHOD", "GET"}});
        t->query_params.emplace("AWSAccessKeyId", kAwsKeyId);
        t->query_params.emplace("Expires", "1175139620");
        t->query_params.emplace("Signature", sig);
        t->bucket = "johnsmith";
        t->raw_key = "photos/puppy.jpg";
        const bool live = now < 1175139620.0;
        EXPECT_EQ(run_auth(t, now, kAwsSecret) != 0, !live);
        EXPECT_EQ(t->error, live ? 0 : S3_ERR_DATE_REQUIRED);
    }
}

// The keyed HMAC states are kept per secret (a few of them, the oldest
// replaced): a signature is checked with its own user's secret only, also
// for secrets that share a prefix, after replacements, and in any order.
TEST(S3AuthSignature, ManySecretsInTurn) {
    const char* date = "Thu, 17 Dec 2026 07:00:00 GMT";
    const std::string to_sign = std::string("GET\n\n\n") + date + "\n/b/k";
    std::vector<std::string> secrets;
    for (int i = 0; i < 20; i++) secrets.push_back(std::string(40, 'a' + i % 5).substr(0, 30 + i / 2));
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < secrets.size(); i++) {
            const size_t k = (i * 7 + round) % secrets.size();
            const std::string auth = "AWS AKID:" + sign(secrets[k].c_str(), to_sign);
            for (size_t with : {k, (k + 1) % secrets.size(), (k + 5) % secrets.size()}) {
                SCOPED_TRACE(std::to_string(k) + " checked with " + std::to_string(with));
                test_req t({{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", date}, {"HTTP_AUTHORIZATION", auth.c_str()}});
                t->bucket = "b";
                t->raw_key = "k";
                EXPECT_EQ(run_auth(t, epoch_of(date), secrets[with].c_str()) == 0, with == k);
            }
        }
    }
}

TEST(S3AuthSignature, RefusedForms) {
    const char* date = "Thu, 17 Dec 2026 07:00:00 GMT";
    struct {
        const char* signature;
        const char* secret;
        int row;
    } cases[] = {
        // Not base64: the client's error.
        {"!!!!", "secret", S3_ERR_SIGNATURE_MISMATCH},
        {"c2ln*", "secret", S3_ERR_SIGNATURE_MISMATCH},
        {"c2lnbmF0dXJl", "secret", S3_ERR_SIGNATURE_MISMATCH},   // decodes, but not 20 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "secret", S3_ERR_SIGNATURE_MISMATCH},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", S3_ERR_SIGNATURE_MISMATCH},   // never an HMAC with no secret
    };
    for (const auto& c : cases) {
        const std::string auth = std::string("AWS AKID:") + c.signature;
        test_req t({{"REQUEST_METHOD", "GET"}, {"HTTP_DATE", date}, {"HTTP_AUTHORIZATION", auth.c_str()}});
        EXPECT_NE(run_auth(t, epoch_of(date), c.secret), 0) << c.signature;
        EXPECT_EQ(t->error, c.row) << c.signature;
    }
    // Anonymous: nothing to check, no secret needed.
    test_req anon({{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(run_auth(anon, 0, ""), 0);
    EXPECT_FALSE(anon->access_key_id.has_value());
}

}  // namespace
