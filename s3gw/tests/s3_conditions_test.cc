/*
 * Checks the byte-range parser and the conditional-header checks against tables of inputs. The
 * range test calls the parser directly with a header value and an object size. The condition tests
 * build a request from CGI-style variables, run one check on it, and compare two results: whether
 * the check returned non-zero, and which error row it left in the request. A row of 0 means that
 * the request may go on. A last test sends two conditions at once to fix which of them answers.
 */
#include "s3_conditions.h"

#include <gtest/gtest.h>

#include "req_fixture.h"
#include "s3_errors.h"

namespace {

// The parser has three results: 1 for a usable range, -1 for a well-formed range that starts at or
// past the end, 0 for a value to be treated as no range. A reversed range is judged before the
// size is looked at, so 150-120 on 100 bytes gives 0, not -1. With several ranges, only the first
// one counts.
TEST(S3Range, Parsing) {
    struct {
        const char* value;
        uint64_t size;
        int found;
        // Both offsets are inclusive and already clamped to the object. For 100 bytes, "-10" gives
        // 100 - 10 = 90 up to 99, "-200" starts at 0 instead of going negative, and "0-100" ends
        // at 99. They are compared only when found is 1.
        int64_t first, last;
    } cases[] = {
        {"bytes=0-99", 100, 1, 0, 99},
        {"bytes=0-100", 100, 1, 0, 99},
        {"bytes=-10", 100, 1, 90, 99},
        {"bytes=-200", 100, 1, 0, 99},
        {"bytes=-100", 100, 1, 0, 99},
        {"bytes=50-", 100, 1, 50, 99},
        {"bytes=99-", 100, 1, 99, 99},
        {"bytes=0-9,20-29", 100, 1, 0, 9},
        {"bytes=0x10-0x1f", 100, 1, 16, 31},
        {"bytes=5abc-10", 100, 1, 5, 10},
        {"bytes=7-7", 100, 1, 7, 7},
        {"bytes=100-", 100, -1, 0, 0},     // past the end: unsatisfiable
        {"bytes=100-100", 100, -1, 0, 0},
        {"bytes=150-199", 100, -1, 0, 0},
        {"bytes=0-", 0, -1, 0, 0},         // an empty object has no byte to give
        {"bytes=5-2", 100, 0, 0, 0},
        {"bytes=150-120", 100, 0, 0, 0},   // ends before it starts: no range
        {"bytes=-0", 100, 0, 0, 0},
        {"bytes=-5", 0, 0, 0, 0},
        {"bytes=-", 100, 0, 0, 0},
        {"bytes=-abc", 100, 0, 0, 0},
        {"bytes=abc-5", 100, 0, 0, 0},
        {"bytes=0abc-5", 100, 0, 0, 0},    // a zero must be written exactly
        {"bytes=5-0abc", 100, 0, 0, 0},
        {"bytes=5", 100, 0, 0, 0},
        {"bytes=", 100, 0, 0, 0},
        {"bytes=99999999999999999999-", 100, 0, 0, 0},
        {"bits=0-9", 100, 0, 0, 0},
        {"Bytes=0-9", 100, 0, 0, 0},
        {nullptr, 100, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // No valid offset is negative, so -7 still being there afterwards shows that the parser
        // did not write to the variable.
        int64_t first = -7, last = -7;
        // One case passes a null header value, so the failure message needs a printable label for
        // it.
        const char* name = c.value ? c.value : "(none)";
        EXPECT_EQ(parse_range_header(c.value, &first, &last, c.size), c.found) << name;
        if (c.found == 1) {
            EXPECT_EQ(first, c.first) << name;
            EXPECT_EQ(last, c.last) << name;
        } else {
            // A caller's start offset must stay as it was when there is no usable range, for both
            // 0 and -1.
            EXPECT_EQ(first, -7) << name;
        }
    }
}

// Stored without quotes, while most headers below send it quoted, so the comparison has to cope
// with both forms.
constexpr char kEtag[] = "0123456789abcdef0123456789abcdef";
constexpr int64_t kMtime = 1175024202;   // Tue, 27 Mar 2007 19:36:42 GMT

// One header of a request, and the row it answers (0: go on).
struct cond_case {
    // The header's name as the request environment spells it: upper case, underscores for dashes,
    // HTTP_ in front.
    const char* name;
    const char* value;
    int row;
};

// Each case alone, in a request of `method`, through `check` (the read
// conditions, or the refusal of conditional writes).
template <typename F>
void expect_rows(std::initializer_list<cond_case> cases, const char* method, F check) {
    for (const auto& c : cases) {
        // A fresh request for each case, so an error row set by one case cannot show up in the
        // next.
        test_req t({{"REQUEST_METHOD", method}, {c.name, c.value}});
        // Only zero or non-zero matters in the return value; the precise answer is read from the
        // request's error field on the next line.
        EXPECT_EQ(check(t.get()) != 0, c.row != 0) << c.name << " " << c.value;
        EXPECT_EQ(t->error, c.row) << c.name << " " << c.value;
    }
}

// Dates are compared as instants, after applying the zone: 21:36:42 +0200 is 19:36:42 GMT, equal
// to kMtime, so not modified, while 20:36:41 +0100 is one second earlier, so the read goes on. A
// date that cannot be parsed counts as no condition. An empty If-Match still counts as present and
// fails. A quoted list in If-None-Match is not split, so it does not match even though it contains
// the ETag.
TEST(S3Conditions, Headers) {
    expect_rows({
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:42 GMT", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 21:36:42 +0200", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:41 GMT", 0},
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 21:36:42 +0100", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 20:36:41 +0100", 0},
        {"HTTP_IF_MODIFIED_SINCE", "not a date", 0},
        {"HTTP_IF_UNMODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:42 GMT", 0},
        {"HTTP_IF_UNMODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:41 GMT", S3_ERR_PRECONDITION},
        {"HTTP_IF_UNMODIFIED_SINCE", "garbage", 0},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef\"", 0},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdee\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "*", 0},
        // Quotes are optional; the value is compared whole.
        {"HTTP_IF_MATCH", "0123456789abcdef0123456789abcdef", 0},
        {"HTTP_IF_MATCH", "0123456789abcdef0123456789abcdee", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdee-2\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef-2\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"0123456789abcdef\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "", S3_ERR_PRECONDITION},
        {"HTTP_IF_NONE_MATCH", "\"0123456789abcdef0123456789abcdef\"", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_NONE_MATCH", "0123456789abcdef0123456789abcdef", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_NONE_MATCH", "\"0123456789abcdef0123456789abcdee\"", 0},
        {"HTTP_IF_NONE_MATCH", "*", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_NONE_MATCH", "\"a\", \"0123456789abcdef0123456789abcdef\"", 0},
    }, "GET", [](quarn_req* r) { return process_if_request_headers(r, kMtime, kEtag); });
}

// A multipart object's ETag carries its part count: every form is compared
// whole.
TEST(S3Conditions, MultipartEtag) {
    // The near misses differ in one part each: "-1" is a prefix of "-12", the bare digest lacks
    // the suffix, and the last one has the right suffix on another digest. A prefix or digest-only
    // comparison would let one of them through.
    expect_rows({
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef-12\"", 0},
        {"HTTP_IF_MATCH", "0123456789abcdef0123456789abcdef-12", 0},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef-1\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_MATCH", "\"ffffffffffffffffffffffffffffffff-12\"", S3_ERR_PRECONDITION},
        {"HTTP_IF_NONE_MATCH", "\"0123456789abcdef0123456789abcdef-12\"", S3_ERR_NOT_MODIFIED},
        {"HTTP_IF_NONE_MATCH", "\"0123456789abcdef0123456789abcdef-13\"", 0},
    }, "GET", [](quarn_req* r) { return process_if_request_headers(r, kMtime, "0123456789abcdef0123456789abcdef-12"); });
}

// Writes refuse both ETag conditions (501) and nothing else.
TEST(S3Conditions, ConditionalWritesRefused) {
    // The header's presence alone decides, so even an empty If-Match is refused. A date condition
    // does not stop the write.
    expect_rows({
        {"HTTP_IF_NONE_MATCH", "*", S3_ERR_NOT_IMPLEMENTED},
        {"HTTP_IF_MATCH", "\"0123456789abcdef0123456789abcdef\"", S3_ERR_NOT_IMPLEMENTED},
        {"HTTP_IF_MATCH", "", S3_ERR_NOT_IMPLEMENTED},
        {"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:42 GMT", 0},
        {"HTTP_CONTENT_TYPE", "text/plain", 0},
    }, "PUT", refuse_conditional_write);
}

TEST(S3Conditions, OrderAndFirstAnswer) {
    // If-Modified-Since answers before If-Match is looked at.
    test_req a({{"HTTP_IF_MODIFIED_SINCE", "Tue, 27 Mar 2007 19:36:42 GMT"},
                {"HTTP_IF_MATCH", "\"ffffffffffffffffffffffffffffffff\""}});
    // If-Match alone would fail here with the precondition row, because the ETag differs from
    // kEtag. Getting the not-modified row shows that the date was judged first and its answer was
    // not overwritten.
    EXPECT_NE(process_if_request_headers(a.get(), kMtime, kEtag), 0);
    EXPECT_EQ(a->error, S3_ERR_NOT_MODIFIED);
    // If-Match fails before If-None-Match would match.
    test_req b({{"HTTP_IF_MATCH", "\"ffffffffffffffffffffffffffffffff\""},
                {"HTTP_IF_NONE_MATCH", "\"0123456789abcdef0123456789abcdef\""}});
    // The If-None-Match value equals kEtag and would give not modified by itself, so the
    // precondition row proves the order.
    EXPECT_NE(process_if_request_headers(b.get(), kMtime, kEtag), 0);
    EXPECT_EQ(b->error, S3_ERR_PRECONDITION);
    // Nothing at all: go on.
    test_req n({{"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(process_if_request_headers(n.get(), kMtime, kEtag), 0);
    EXPECT_EQ(n->error, 0);
}

}  // namespace
