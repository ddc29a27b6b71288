// Request parsing and the operation lookup: host styles, bucket names,
// query parameters and sub-resources, content length, keys, tags.
#include "s3_parse.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "req_fixture.h"
#include "s3_errors.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Builds requests from CGI-style parameters and checks what the parsing leaves in them, first by
// calling single steps and then through prepare_quarn_request_env. In the parsing tables a refused
// row is judged by the error stored in the request, an accepted one by its parsed fields. The task
// tests take a prepared request on to a tag, and from the tag to its row in g_tasks. The body
// tests start from a bare length, or from a chunked request whose length note has to last until
// validation. Tags need a prepared request, because they are built from what parsing filled in.
constexpr char kDomain[] = "s3.example.test";

// Built anew from constants on each call, with the same domain that the direct
// parse_bucket_and_key calls use, so both routes agree on host names.
s3_parse_env env() { return s3_parse_env{kDomain, 1.7e9, 900}; }

// When ok is false only row is compared; when it is true only bucket and key are.
struct Where {
    const char* host;     // null: no Host header
    const char* uri;
    bool ok;
    const char* bucket;   // null: none
    const char* key;      // null: none
    int row = 0;
};

// The host decides where the bucket comes from. When it equals the server name, port ignored, the
// first path segment is the bucket. With "photos.gw.local" the label in front is the bucket and
// the whole path is the key. An unrelated host such as "Photos.Example.Org" becomes the bucket
// itself, in lower case, while a bucket taken from the path keeps its case, as "Photos" does.
TEST(S3Parse, BucketAndKey) {
    const Where cases[] = {
        {"gw.local", "/photos/2006/a.jpg", true, "photos", "2006/a.jpg"},
        {"gw.local:8080", "/photos/2006/a.jpg", true, "photos", "2006/a.jpg"},
        {"photos.gw.local", "/2006/a.jpg", true, "photos", "2006/a.jpg"},
        {"Photos.Example.Org", "/a.jpg", true, "photos.example.org", "a.jpg"},
        {"gw.local", "/", true, nullptr, nullptr},
        {nullptr, "/", true, nullptr, nullptr},
        {"gw.local", "/photos/", true, "photos", nullptr},
        {"gw.local", "/photos", true, "photos", nullptr},
        {"gw.local", "/photos?acl", true, "photos", nullptr},
        // A "/" inside the query belongs to a parameter value.
        {"gw.local", "/photos?prefix=a/b", true, "photos", nullptr},
        {"gw.local", "http://gw.local/photos/k", true, "photos", "k"},
        {"gw.local", "/Photos/k", true, "Photos", "k"},
        // The public domain names the bucket in front of it.
        {"bkt.s3.example.test", "/k/x", true, "bkt", "k/x"},
        {"s3.example.test", "/bkt/k", true, "bkt", "k"},
        {"gw.local", "/ab/k", false, nullptr, nullptr, S3_ERR_INVALID_BUCKET_NAME},
        {"gw.local", "/a!c/k", false, nullptr, nullptr, S3_ERR_INVALID_BUCKET_NAME},
        // A NUL in a key is judged with the key (decode_and_check_key).
        {"gw.local", "/photos/a%00b", true, "photos", "a%00b"},
    };
    for (const Where& c : cases) {
        // Stands in for a null host so that the failure message can be streamed; the request
        // itself then gets no HTTP_HOST at all, not an empty one.
        std::string host = c.host ? c.host : "";
        test_req t = c.host ? test_req({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"},
                                        {"REQUEST_URI", c.uri}, {"HTTP_HOST", host.c_str()}})
                            : test_req({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}, {"REQUEST_URI", c.uri}});
        const int rc = parse_bucket_and_key(t.get(), kDomain);
        EXPECT_EQ(rc == 0, c.ok) << c.uri << " on " << host;
        if (!c.ok) {
            EXPECT_EQ(t->error, c.row) << c.uri;
            // A refused request promises nothing about bucket or key, so they are not looked at.
            continue;
        }
        // Presence is compared apart from the value: "/photos/" must leave the key unset, not set
        // to an empty string.
        EXPECT_EQ(t->bucket.has_value(), c.bucket != nullptr) << c.uri;
        // EXPECT does not stop the test, so this guard keeps a failed presence check from
        // dereferencing an empty optional.
        if (c.bucket && t->bucket) {
            EXPECT_EQ(*t->bucket, c.bucket);
        }
        EXPECT_EQ(t->raw_key.has_value(), c.key != nullptr) << c.uri;
        if (c.key && t->raw_key) {
            // The raw key is still percent-encoded here: "a%00b" comes back with its escape
            // intact.
            EXPECT_EQ(*t->raw_key, c.key);
        }
    }
}

// Each request lacks exactly one of the two parameters, so neither can make up for the other.
TEST(S3Parse, MissingServerNameOrUri) {
    test_req a({{"REQUEST_METHOD", "GET"}, {"REQUEST_URI", "/"}});
    EXPECT_NE(parse_bucket_and_key(a.get(), kDomain), 0);
    test_req b({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}});
    EXPECT_NE(parse_bucket_and_key(b.get(), kDomain), 0);
}

struct Query {
    const char* qs;
    int row;                  // 0 accepted
    const char* sub;          // expected sub-resource, null none
    // Parsing still succeeds for such a query. The flag leaves the refusal to the task lookup,
    // which finds no row for "PUT /bkt/k?retention".
    bool unsupported = false;
};

// A bare name or an empty value selects a sub-resource, so "acl" and "acl=" match but "acl=x" does
// not; uploadId is selected with a value. Order does not matter. versionId may stand beside acl
// but conflicts with uploads, and the empty parameter in "a&&b" is skipped.
TEST(S3Parse, QueryAndSubResources) {
    const Query cases[] = {
        {"acl", 0, "acl"},
        {"acl&uploads", S3_ERR_CONFLICTING_QUERY, nullptr},
        {"acl=", 0, "acl"},
        {"uploads=", 0, "uploads"},
        {"acl=x", 0, nullptr},
        {"uploadId=X&partNumber=3", 0, "uploadId"},
        {"partNumber=3&uploadId=X", 0, "uploadId"},
        {"versionId=3&acl", 0, "acl"},
        {"acl&versionId=3", 0, "acl"},
        {"versionId=3", 0, nullptr},
        {"uploads&versionId=3", S3_ERR_CONFLICTING_QUERY, nullptr},
        {"prefix=a%2Fb&&max-keys=2", 0, nullptr},
        {"prefix=%zz", S3_ERR_BAD_REQUEST, nullptr},
        {"prefix=a%00", S3_ERR_BAD_ARGUMENT_FORMAT, nullptr},
        {"a%00=1", S3_ERR_BAD_ARGUMENT_FORMAT, nullptr},
        // Served by no operation: never run as the base operation.
        {"retention", 0, nullptr, true},
        {"foo", 0, nullptr, true},
        {"list-type=2", 0, nullptr, true},
        {"", 0, nullptr},
    };
    for (const Query& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.qs}});
        EXPECT_EQ(parse_query_string(t.get()) == 0, c.row == 0) << c.qs;
        EXPECT_EQ(t->error, c.row) << c.qs;
        // The sub-resource and the flag are only defined for an accepted query.
        if (c.row) continue;
        if (c.sub)
            EXPECT_STREQ(t->sub_resource, c.sub) << c.qs;
        else
            EXPECT_EQ(t->sub_resource, nullptr) << c.qs;
        EXPECT_EQ(t->unsupported_query, c.unsupported) << c.qs;
    }
    test_req t({{"QUERY_STRING", "prefix=a%2Fb&delimiter=%2F&acl"}});
    ASSERT_EQ(parse_query_string(t.get()), 0);
    // Lookups return decoded text, so "a%2Fb" is read as "a/b".
    EXPECT_STREQ(quarn_req_query(t.get(), "prefix"), "a/b");
    // A parameter without a value gives an empty string and an absent one gives null, which lets
    // callers tell them apart.
    EXPECT_STREQ(quarn_req_query(t.get(), "acl"), "");
    EXPECT_EQ(quarn_req_query(t.get(), "foo"), nullptr);
}

// The number may be hexadecimal and ends at the first character that does not fit: "0x10" is 16
// and "12abc" is 12. Text with no leading number, "0abc" and a value beyond 64 bits are refused.
// No size limit applies at this step, so 5368709121 passes here and is judged later by operation
// type.
TEST(S3Parse, ContentLength) {
    struct {
        const char* text;   // null: absent
        int rc;
        uint64_t len;
        // The note is kept apart from the error: a missing length still parses with error 0, and
        // becomes a refusal only if the operation needs a body.
        int note;
        int row;
    } cases[] = {
        {nullptr, 0, 0, S3_ERR_MISSING_CONTENT_LENGTH, 0},
        {"", 0, 0, S3_ERR_MISSING_CONTENT_LENGTH, 0},
        {"0", 0, 0, S3_ERR_MISSING_SECURITY_HEADER, 0},
        {"0x10", 0, 16, 0, 0},
        {"12abc", 0, 12, 0, 0},
        {"abc", 1, 0, 0, S3_ERR_BAD_REQUEST},
        {"0abc", 1, 0, 0, S3_ERR_BAD_REQUEST},
        {"99999999999999999999", 1, 0, 0, S3_ERR_BAD_REQUEST},
        {"5368709121", 0, 5368709121ull, 0, 0},
        {"-1", 0, UINT64_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        // An absent length is tried with one unrelated parameter in its place.
        test_req t = c.text ? test_req({{"CONTENT_LENGTH", c.text}}) : test_req({{"X", "y"}});
        EXPECT_EQ(parse_content_length(t.get()) != 0, c.rc != 0) << (c.text ? c.text : "(absent)");
        EXPECT_EQ(t->error, c.row);
        EXPECT_EQ(t->cl_note, c.note);
        if (!c.rc) {
            EXPECT_EQ(t->content_length, c.len);
        }
    }
}

// The length limit is inclusive: 1024 bytes pass and 1025 do not.
TEST(S3Parse, Keys) {
    const std::string long_key(1025, 'k');
    const std::string max_key(1024, 'k');
    struct {
        std::string uri;
        int row;
        // The decoded key. "a\x01" "b" is written as two literals because a hex escape takes in
        // the hex digits that follow it, and b is one.
        std::string key;
    } cases[] = {
        {"/bkt/my%20file", 0, "my file"},
        {"/bkt/" + max_key, 0, max_key},
        {"/bkt/" + long_key, S3_ERR_KEY_TOO_LONG, ""},
        {"/bkt/a%zzb", S3_ERR_BAD_REQUEST, ""},
        {"/bkt/a%00b", S3_ERR_INVALID_KEY, ""},
        // Other bytes are judged by the operations that write keys.
        {"/bkt/a%01b", 0, "a\x01" "b"},
        {"/bkt/a%FFb", 0, "a\xFF" "b"},
    };
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}, {"HTTP_HOST", "gw.local"},
                    {"REQUEST_URI", c.uri.c_str()}, {"CONTENT_LENGTH", ""}});
        const int rc = prepare_quarn_request_env(t.get(), env());
        // The message is cut to 40 characters so that the keys of over a thousand bytes do not
        // flood the output.
        EXPECT_EQ(t->error, c.row) << c.uri.substr(0, 40);
        if (c.row == 0) {
            // ASSERT leaves the test here, so the key is not dereferenced after a failed parse.
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(*t->key, c.key);
        }
    }
}

// A NUL anywhere in the request line is the client's error (4xx), never
// an internal one.
TEST(S3Parse, NulIsAClientError) {
    const struct {
        const char* uri;
        // Passed separately from the URI, as the server does; in the rows where it is empty, the
        // error must come from the path.
        const char* qs;
        int row;
    } cases[] = {
        {"/bkt/k?prefix=a%00", "prefix=a%00", S3_ERR_BAD_ARGUMENT_FORMAT},
        {"/bkt?marker=%00", "marker=%00", S3_ERR_BAD_ARGUMENT_FORMAT},
        {"/bkt/k%00", "", S3_ERR_INVALID_KEY},
        {"/b%00t/k", "", S3_ERR_INVALID_BUCKET_NAME},
    };
    for (const auto& c : cases) {
        test_req t({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}, {"HTTP_HOST", "gw.local"},
                    {"REQUEST_URI", c.uri}, {"QUERY_STRING", c.qs}, {"CONTENT_LENGTH", ""}});
        EXPECT_NE(prepare_quarn_request_env(t.get(), env()), 0) << c.uri;
        EXPECT_EQ(t->error, c.row) << c.uri;
        // Ties the row to the HTTP status the client would get, so a changed table entry is caught
        // as well as a changed row number.
        EXPECT_LT(s3_error_get(t->error).status, 500) << c.uri;
    }
}

// No REQUEST_METHOD is given. The same request with a method passes in DateOnlyForSignedRequests,
// so the missing method is what fails, and a step that fails without setting an error must end up
// as the internal one.
TEST(S3Parse, FailureWithoutRowIsInternal) {
    test_req t({{"SERVER_NAME", "gw.local"}, {"REQUEST_URI", "/"}});
    EXPECT_NE(prepare_quarn_request_env(t.get(), env()), 0);
    EXPECT_EQ(t->error, S3_ERR_INTERNAL);
}

// Requests whose credentials say anonymous are not checked for a date;
// signed ones are.
TEST(S3Parse, DateOnlyForSignedRequests) {
    test_req anon({{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}, {"REQUEST_URI", "/"}});
    EXPECT_EQ(prepare_quarn_request_env(anon.get(), env()), 0);
    // Differs from the anonymous request only in its authorization header, so the date error can
    // come from nothing else.
    test_req sig({{"REQUEST_METHOD", "GET"},
                  {"SERVER_NAME", "gw.local"},
                  {"REQUEST_URI", "/"},
                  {"HTTP_AUTHORIZATION", "AWS 0123456789abcdefABCD:c2ln"}});
    EXPECT_NE(prepare_quarn_request_env(sig.get(), env()), 0);
    EXPECT_EQ(sig->error, S3_ERR_DATE_REQUIRED);
}

// tag and found are separate because a tag can be complete and still lead to no row.
struct Tag {
    const char* method;
    const char* uri;
    const char* tag;      // expected, "" none
    bool found;
    const char* extra = nullptr;   // an extra parameter name (value "x")
};

// A tag is the method, then Service, Bucket or Object, then the sub-resource: "PUT
// /bkt/k?uploadId=1&partNumber=2" gives "PUT Object uploadId". The lookup takes the request as
// well as the tag, since an unsupported query or a copy-source header must find nothing although
// the tag reads plain "PUT Object".
TEST(S3Tasks, TagsFindRows) {
    // Long enough that the tag cannot fit its buffer.
    const std::string long_method(40, 'G');
    const Tag cases[] = {
        {"GET", "/", "GET Service", true},
        {"PUT", "/bkt/k?uploadId=1&partNumber=2", "PUT Object uploadId", true},
        {"POST", "/bkt", "POST Bucket", true},
        {"GET", "/bkt?acl", "GET Bucket acl", true},
        {"PUT", "/bkt?versioning", "PUT Bucket versioning", true},
        {"DELETE", "/", "DELETE Service", false},
        {"COPY", "/bkt/k", "COPY Object", false},
        {"GET", "/bkt/k?versioning", "GET Object versioning", false},
        {"PUT", "/bkt/k?retention", "PUT Object", false},
        {"GET", "/bkt?list-type=2", "GET Bucket", false},
        {"PUT", "/bkt/k", "PUT Object", false, "HTTP_X_AMZ_COPY_SOURCE"},
        {long_method.c_str(), "/bkt/k", "", false},
    };
    for (const Tag& c : cases) {
        // The query string is cut from the same URI after its "?", so the two parameters cannot
        // disagree.
        test_req t = c.extra ? test_req({{"REQUEST_METHOD", c.method},
                                         {"SERVER_NAME", "gw.local"},
                                         {"REQUEST_URI", c.uri},
                                         {"QUERY_STRING", strchr(c.uri, '?') ? strchr(c.uri, '?') + 1 : ""},
                                         {c.extra, "x"}})
                             : test_req({{"REQUEST_METHOD", c.method},
                                         {"SERVER_NAME", "gw.local"},
                                         {"REQUEST_URI", c.uri},
                                         {"QUERY_STRING", strchr(c.uri, '?') ? strchr(c.uri, '?') + 1 : ""}});
        // Requests that match no operation must still parse; the refusal belongs to the lookup.
        ASSERT_EQ(prepare_quarn_request_env(t.get(), env()), 0) << c.uri;
        char tag[S3_GW_TAG_SIZE];
        const bool whole = construct_request_tag(t.get(), tag, sizeof(tag));
        if (*c.tag) {
            EXPECT_TRUE(whole) << c.uri;
            EXPECT_STREQ(tag, c.tag);
        } else {
            EXPECT_FALSE(whole) << "a cut tag";
        }
        // A cut tag is not looked up, because its remains could equal the tag of another
        // operation.
        const gateway_task* row = whole ? get_s3_api_task_by_request(t.get(), tag) : nullptr;
        EXPECT_EQ(row != nullptr, c.found) << c.method << " " << c.uri;
        if (row) {
            EXPECT_STREQ(row->tag, c.tag);
        }
    }
}

TEST(S3Tasks, TableRows) {
    // Every row carries the common done callback, a chain and an error
    // callback; tags are unique; types stay within the statistics.
    for (int i = 0; i < S3_GW_TASK_ROWS; i++) {
        const gateway_task& r = g_tasks[i];
        EXPECT_EQ(r.done, generic_task_done_cb) << r.tag;
        EXPECT_NE(r.error, nullptr) << r.tag;
        EXPECT_GT(r.count, 0) << r.tag;
        EXPECT_EQ(r.op_hook, nullptr) << r.tag;
        EXPECT_GE(r.type, 0);
        EXPECT_LT(r.type, 24);
        // Comparing with earlier rows only covers each pair once.
        for (int j = 0; j < i; j++) EXPECT_STRNE(g_tasks[j].tag, r.tag);
    }
    EXPECT_STREQ(g_tasks[0].tag, "GET Service");
    EXPECT_STREQ(g_tasks[24].tag, "POST Bucket");
    // Two rows share a type, so a type cannot identify a row; the tag does.
    EXPECT_EQ(g_tasks[23].type, g_tasks[24].type);
}

// Limits are inclusive and depend on the type: 256 bytes pass for type 1 and 257 do not. The
// large-body types end at 5368709120, which is 5 * 2^30, and answer with a different row. Types 0
// and 13 accept even UINT64_MAX.
TEST(S3Request, BodyLimits) {
    struct {
        int type;
        uint64_t len;
        int row;
    } cases[] = {
        {1, 256, 0},          {1, 257, S3_ERR_BAD_REQUEST},   {7, 257, S3_ERR_BAD_REQUEST},
        {5, 103424, 0},       {15, 103425, S3_ERR_BAD_REQUEST}, {21, 1000101, S3_ERR_BAD_REQUEST},
        {11, 5368709120ull, 0}, {11, 5368709121ull, S3_ERR_MAX_MESSAGE_LENGTH},
        {18, UINT64_MAX, S3_ERR_MAX_MESSAGE_LENGTH},           {22, 5368709121ull, S3_ERR_MAX_MESSAGE_LENGTH},
        {0, UINT64_MAX, 0},   {13, UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        // Only the length is set, so no note from parsing can influence the answer.
        quarn_req r;
        r.content_length = c.len;
        // The row is both returned and stored in the request, and the two must match.
        EXPECT_EQ(validate_quarn_request_content_length(&r, c.type), c.row) << c.type << " " << c.len;
        EXPECT_EQ(r.error, c.row);
    }
}

// A chunked body: what nginx passed as its length (the whole body's when it
// had it all, nothing when it was still arriving) is not read, and every
// operation that reads a body answers 411 either way.
TEST(S3Request, ChunkedBodyHasNoLength) {
    for (const char* cl : {"11000", "", "0"}) {
        for (int type : {1, 5, 7, 11, 15, 18, 21, 22, 0, 13, 14, 17}) {
            test_req t({{"CONTENT_LENGTH", cl}, {"HTTP_TRANSFER_ENCODING", "chunked"}});
            ASSERT_EQ(parse_content_length(t.get()), 0) << cl;
            // Even "11000" must not be taken over as the length.
            EXPECT_EQ(t->content_length, 0u) << cl;
            EXPECT_EQ(t->cl_note, S3_ERR_MISSING_CONTENT_LENGTH) << cl;
            // These four types accept a request without a length; for the others the note left by
            // parsing becomes the error below.
            const bool reads_body = type != 0 && type != 13 && type != 14 && type != 17;
            const int row = reads_body ? S3_ERR_MISSING_CONTENT_LENGTH : 0;
            EXPECT_EQ(validate_quarn_request_content_length(t.get(), type), row) << type << " " << cl;
        }
    }
}

}  // namespace
