// Random mutations of request parameters through the parsers a request
// meets before any operation: prepare_quarn_request (host styles, query,
// credentials, date, content length, key), the tag and the operation
// lookup, the signature check, the Range header and the If-* headers.
// Run under ASan/UBSan: a pass means no crash, no over-read and only
// results the callers expect. QUARN_FUZZ_ITERATIONS and QUARN_FUZZ_SEED
// change the run.
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fcgi_params.h"
#include "s3_auth.h"
#include "s3_conditions.h"
#include "s3_errors.h"
#include "s3_parse.h"
#include "s3_tasks.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// An unset or empty variable gives def. Base 0 lets the value be written in decimal, in hex with
// 0x, or in octal with a leading 0, so "010" means 8 iterations.
uint64_t env_or(const char* name, uint64_t def) {
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : def;
}

// Fragments the parsers split on or convert: separators, cut percent escapes, parameter names, and
// a number too large for 64 bits. "%00" is three plain characters here, so it reaches the code
// under test as an escape and not as a NUL byte.
const char* const kTokens[] = {
    "%", "%00", "%0", "%zz", "%2F", "?", "/", "//", "&", "=", "&&", "acl", "uploads", "uploadId=", "partNumber=",
    "versionId=", "list-type=2", "Signature=", "Expires=", "AWSAccessKeyId=", "http://", "https://", ":", ".",
    "..", "AWS ", "AWS4-HMAC-SHA256 ", "bytes=", "-", ",", "0x", "0", "-1", "99999999999999999999", " ", "\t",
    "\"", "GMT", "UTC", "+0100", "\xff", "\x80", "s3.example.test",
};

// Applies one to four edits, each at a newly drawn position in the result of the edit before. The
// choices come from the caller's generator, so a run is repeated by giving the same seed to the
// same build.
std::string mutate(std::mt19937_64& rng, std::string s) {
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; i++) {
        // The position may equal the length: for "abc" it is 0 to 3, where 3 makes an insertion an
        // append. Overwriting and erasing need an existing character, hence their extra checks.
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
        case 0:
            // The sum gives 1 to 255 and never 0, because Store passes values as C strings and a
            // NUL would hide the rest of the value.
            if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng() % 255 + 1);
            break;
        case 1:
            if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
            break;
        case 2: s.insert(at, kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))]); break;
        case 3: s.insert(at, std::string(rng() % 1100, static_cast<char>('a' + rng() % 26))); break;
        // Up to 1099 equal letters, enough to push a key over the 1024 bytes that RequestParsing
        // allows.
        case 4: s = s.substr(0, at); break;
        default: s.insert(at, 1, static_cast<char>(rng() % 255 + 1)); break;
        }
    }
    return s;
}

// A parameter store from pairs (NUL bytes end a value, as the decoder reads).
struct Store {
    // The tree is owned here and a request only points at it, so a Store has to outlive the
    // quarn_req using it. Both tests declare the Store first, which destroys it last.
    rb_root root = QOX_RB_ROOT;
    // Encodes the pairs as a FastCGI parameter stream and decodes that again, so requests read
    // their parameters from a tree built by the real decoder.
    explicit Store(const Params& ps) {
        std::vector<uint8_t> buf;
        for (const auto& [k, v] : ps) {
            // FastCGI writes each of the two lengths in one or four bytes, at most 8 in total, so
            // 16 spare bytes are enough.
            std::vector<uint8_t> one(k.size() + v.size() + 16);
            const long n = fcgi_serialize_pair(k.c_str(), v.c_str(), one.data(), one.size());
            // A pair that does not serialize is left out, and the request then simply lacks that
            // parameter.
            if (n > 0) buf.insert(buf.end(), one.begin(), one.begin() + n);
        }
        (void)fcgi_parse_values(&root, buf.data(), buf.size());
    }
    ~Store() { fcgi_free_params(&root); }
};

// Starting points for different paths: a bare GET, a path with an upload part and header
// credentials, a bucket in the host name with query credentials, and a foreign host name with a
// version. REQUEST_URI and QUERY_STRING are separate entries, so edits can make them disagree.
const Params kSeeds[] = {
    {{"REQUEST_METHOD", "GET"}, {"SERVER_NAME", "gw.local"}, {"HTTP_HOST", "gw.local"}, {"REQUEST_URI", "/"}},
    {{"REQUEST_METHOD", "PUT"},
     {"SERVER_NAME", "gw.local"},
     {"HTTP_HOST", "gw.local:80"},
     {"REQUEST_URI", "/photos/2006/a%20b.jpg?uploadId=X&partNumber=3"},
     {"QUERY_STRING", "uploadId=X&partNumber=3"},
     {"CONTENT_LENGTH", "0x10"},
     {"HTTP_DATE", "Thu, 17 Dec 2026 08:00:00 GMT"},
     {"HTTP_AUTHORIZATION", "AWS 0123456789abcdefABCD:c2lnbmF0dXJl"},
     {"HTTP_X_AMZ_META_COLOR", "blue"}},
    {{"REQUEST_METHOD", "GET"},
     {"SERVER_NAME", "gw.local"},
     {"HTTP_HOST", "bkt.s3.example.test"},
     {"REQUEST_URI", "/k?AWSAccessKeyId=0123456789abcdefABCD&Expires=1900000000&Signature=c2ln"},
     {"QUERY_STRING", "AWSAccessKeyId=0123456789abcdefABCD&Expires=1900000000&Signature=c2ln"}},
    {{"REQUEST_METHOD", "GET"},
     {"SERVER_NAME", "gw.local"},
     {"HTTP_HOST", "Other.Host"},
     {"REQUEST_URI", "/a?acl&versionId=5"},
     {"QUERY_STRING", "acl&versionId=5"},
     {"HTTP_X_AMZ_DATE", "Thu, 17 Dec 2026 08:00:00 UTC"},
     {"HTTP_AUTHORIZATION", "AWS 0123456789abcdefABCD:c2lnbmF0dXJl"}},
};

TEST(S3Fuzz, RequestParsing) {
    const uint64_t iterations = env_or("QUARN_FUZZ_ITERATIONS", 20000);
    std::mt19937_64 rng(env_or("QUARN_FUZZ_SEED", 0x5eed));
    const s3_parse_env env{"s3.example.test", 1.8e9, 900};
    uint64_t parsed = 0;
    for (uint64_t i = 0; i < iterations; i++) {
        // This is a copy, so the edits of one round do not pile up in the seeds.
        Params ps = kSeeds[rng() % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; e++) {
            auto& p = ps[rng() % ps.size()];
            // Only values are mutated; the names stay, otherwise the parsers would mostly see
            // absent parameters.
            p.second = mutate(rng, p.second);
        }
        // About one round in eight loses a whole parameter, which covers a missing method or host
        // as well as a damaged one.
        if (rng() % 8 == 0) ps.erase(ps.begin() + static_cast<long>(rng() % ps.size()));
        Store st(ps);
        quarn_req r;
        r.params = &st.root;
        const int rc = prepare_quarn_request_env(&r, env);
        // Checked before rc is looked at, as both outcomes must leave an error number within the
        // table's rows, 0 to S3_ERR_ROWS - 1.
        ASSERT_GE(r.error, 0);
        ASSERT_LT(r.error, S3_ERR_ROWS);
        if (rc != 0) {
            ASSERT_NE(r.error, 0) << "a failure answers a row";
            continue;
        }
        parsed++;
        // Key and bucket may both be unset after a successful parse, so their limits are checked
        // only when they are present.
        if (r.key) {
            ASSERT_LE(r.key->size(), 1024u);
        }
        if (r.bucket) {
            ASSERT_EQ(validate_bucket_name(r.bucket->c_str()), 0);
        }
        char tag[S3_GW_TAG_SIZE];
        // The lookup needs a complete tag and is skipped when none could be built. Its result is
        // dropped, since an unknown operation is a valid outcome here.
        if (construct_request_tag(&r, tag, sizeof(tag))) (void)get_s3_api_task_by_request(&r, tag);
        // No user is looked up in this test, so the secret is filled in by hand before the
        // signature check reads it.
        snprintf(r.user_info.secret_key, sizeof(r.user_info.secret_key), "%s", "secretsecretsecretsecretsecretsecret0000");
        (void)authenticate_request(&r);
        ASSERT_LT(r.error, S3_ERR_ROWS);
    }
    // With the default 20000 rounds more than 1000 must parse. Without this the test could pass
    // while hardly a request got beyond the first rejection.
    EXPECT_GT(parsed, iterations / 20) << "the seeds stay mostly parseable";
}

TEST(S3Fuzz, RangeAndConditions) {
    const uint64_t iterations = env_or("QUARN_FUZZ_ITERATIONS", 20000);
    // The added 1 gives this test another random sequence than RequestParsing under the same seed.
    std::mt19937_64 rng(env_or("QUARN_FUZZ_SEED", 0x5eed) + 1);
    const char* const seeds[] = {"bytes=0-99", "bytes=-10", "bytes=50-", "bytes=0-9,20-29", "bytes=0x10-0x20"};
    for (uint64_t i = 0; i < iterations; i++) {
        const std::string v = mutate(rng, seeds[rng() % 5]);
        // Empty objects are drawn on purpose: with size 0 no last offset can be below the size, so
        // a result of 1 would fail the checks below.
        const uint64_t size = rng() % 3 == 0 ? 0 : rng() % 1000;
        // A parser that returned 1 without setting the offsets would leave -7 and fail the first
        // assertion.
        int64_t first = -7, last = -7;
        if (parse_range_header(v.c_str(), &first, &last, size) == 1) {
            ASSERT_GE(first, 0) << v;
            ASSERT_LE(first, last) << v;
            ASSERT_LT(static_cast<uint64_t>(last), size) << v << " on " << size;
        }
        Params ps = {{"HTTP_IF_MODIFIED_SINCE", mutate(rng, "Thu, 17 Dec 2026 08:00:00 GMT")},
                     {"HTTP_IF_UNMODIFIED_SINCE", mutate(rng, "Thu, 17 Dec 2026 08:00:00 +0100")},
                     {"HTTP_IF_MATCH", mutate(rng, "\"0123456789abcdef0123456789abcdef\"")},
                     {"HTTP_IF_NONE_MATCH", mutate(rng, "\"0123456789abcdef0123456789abcdef\"")}};
        Store st(ps);
        quarn_req r;
        r.params = &st.root;
        // The time given is later than the seeds' dates, and the tag equals the quoted one in the
        // seeds, so headers that keep their meaning can still match.
        const int rc = process_if_request_headers(&r, 1800000000, "0123456789abcdef0123456789abcdef");
        // The return value and the error must agree: nonzero comes with one of the two conditional
        // answers, zero leaves the error untouched.
        if (rc) {
            ASSERT_TRUE(r.error == S3_ERR_NOT_MODIFIED || r.error == S3_ERR_PRECONDITION);
        } else {
            ASSERT_EQ(r.error, 0);
        }
    }
}

}  // namespace
