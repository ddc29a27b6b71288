/*
 * Checks the table of S3 errors and the response rendered from it. The first tests fix the table's
 * shape, the rows that are raised by number, the reason phrases and the mapping from storage error
 * codes to rows. The rendering tests go through one helper that writes a response into a small
 * buffer and returns it as a string, which is compared byte for byte, so header order and line
 * ends count too.
 */
#include "s3_errors.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fcgi.h"

namespace {

TEST(S3ErrorTable, EveryRowOnceInOrder) {
    std::set<int> seen;
    for (int i = 0; i < S3_ERR_ROWS; i++) {
        const s3_error_row& e = s3_error_table[i];
        // A row's number must equal its index, since the table is indexed directly by row number.
        EXPECT_EQ(e.row, i);
        EXPECT_TRUE(seen.insert(e.row).second) << i;
        EXPECT_GE(e.status, 200) << i;
        EXPECT_LT(e.status, 600) << i;
        // Rows without a code or message hold empty strings, not null, so they can be compared and
        // printed without a check. ASSERT ends the test at the first null.
        ASSERT_NE(e.code, nullptr);
        ASSERT_NE(e.message, nullptr);
    }
    // Adding or removing a row means changing this count as well.
    EXPECT_EQ(seen.size(), 86u);
}

// The numbers here are literal on purpose of the check: inserting a row in the middle would shift
// the later ones and make a raised number answer with another error. An empty code, as in rows 12,
// 33 and 35, also matters to rendering, because such rows get no XML body.
TEST(S3ErrorTable, RowsOtherPartsRaiseByNumber) {
    struct {
        int row;
        int32_t status;
        const char* code;
        const char* message;
    } cases[] = {
        {0, 200, "", ""},
        {1, 500, "InternalError", "We encountered an internal error. Please try again."},
        {2, 400, "InvalidArgument", "AWS authorization header is invalid.  Expected AwsAccessKeyId:signature"},
        {5, 403, "SignatureDoesNotMatch",
         "The request signature we calculated does not match the signature you provided. Check your key and "
         "signing method."},
        {12, 400, "", ""},
        {16, 403, "AccessDenied", ""},
        {23, 400, "InvalidArgument", "Authorization header is invalid -- one and only one ' ' (space) required"},
        {33, 304, "", ""},
        {34, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
        {35, 404, "", ""},
        {55, 400, "InvalidPolicyDocument", ""},
        {75, 408, "RequestTimeout", ""},
        {76, 504, "GatewayTimeout", ""},
        {79, 503, "ServiceUnavailable", "Service Unavailable"},
        {80, 400, "MaxMessageLengthExceeded", "Your request was too big."},
        {81, 501, "NotImplemented", "A header you provided implies functionality that is not implemented"},
        {82, 416, "InvalidRange", "The requested range is not satisfiable"},
        {84, 507, "InsufficientStorage",
         "The storage is full: writes are refused until space is freed. Reads and deletes are served."},
        {85, 400, "InvalidRequest", "Request specific response headers cannot be used for anonymous GET requests."},
    };
    for (const auto& c : cases) {
        const s3_error_row& e = s3_error_get(c.row);
        EXPECT_EQ(e.status, c.status) << c.row;
        EXPECT_STREQ(e.code, c.code) << c.row;
        EXPECT_STREQ(e.message, c.message) << c.row;
    }
    // Numbers just outside both ends, -1 and S3_ERR_ROWS, fall back to row 1, the internal error.
    // Comparing addresses shows that it is the table's own row and not a copy.
    EXPECT_EQ(&s3_error_get(-1), &s3_error_table[1]);
    EXPECT_EQ(&s3_error_get(S3_ERR_ROWS), &s3_error_table[1]);
}

// Statuses without a phrase give an empty string, not null, which EXPECT_STREQ would tell apart.
// The status line then ends in a space after the number, as in "Status: 304 ".
TEST(S3ErrorTable, ReasonPhrases) {
    struct {
        int32_t status;
        const char* phrase;
    } cases[] = {
        {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {408, "Request Timeout"}, {409, "Conflict"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {416, "Requested Range Not Satisfiable"}, {501, "Not Implemented"}, {200, ""}, {304, ""}, {500, ""}, {503, ""}, {504, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(get_http_error_reason(c.status), c.phrase) << c.status;
}

// Renders one error response and returns its bytes. The date and the 42 microseconds are constant,
// so the expected text can be written out in full; the defaults leave out the version header and
// the extra lines.
std::string render(int row, const char* method, bool with_version = false, uint64_t version = 0,
                   const char* extra = nullptr) {
    qox_fcgi_writer w{};
    EXPECT_EQ(qox_fcgi_init_writer(&w, 64), 0);   // small: the writer must grow
    s3_error_response_info info{method, "Thu, 17 Dec 2026 07:00:00 GMT", 42, with_version, version, extra};
    long n = s3_render_error_response(&w, row, info);
    // The text is copied out by its length, before the writer that owns the buffer is destroyed.
    std::string out(reinterpret_cast<const char*>(w.buf->data), w.buf->done);
    // The renderer reports the number of bytes it wrote, which must agree with what the buffer
    // holds.
    EXPECT_EQ(n, static_cast<long>(out.size()));
    qox_fcgi_destroy_writer(&w);
    return out;
}

// The lines common to every response here, in the order they are sent. They are present even when
// no body follows, and the blank line that ends the headers is not part of them.
const std::string kHeaders =
    "Date: Thu, 17 Dec 2026 07:00:00 GMT\r\nx-amz-req-time-micros: 42\r\n"
    "Content-type: application/xml\r\nConnection: close\r\n";
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The body depends on the method and on the row's code, not on its message: row 12 has no code and
// sends headers only, while row 76 has a code and sends an empty Message element. Row 79 also puts
// a Retry-After line after the common headers.
TEST(S3ErrorResponse, Rendering) {
    struct {
        int row;
        const char* method;
        std::string expect;
    } cases[] = {
        {21, "GET",
         "Status: 404 Not Found\r\n" + kHeaders + "\r\n" + kXml +
             "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>"},
        {21, "HEAD", "Status: 404 Not Found\r\n" + kHeaders + "\r\n"},
        // Only exactly "HEAD" drops the body; no method at all keeps it.
        {21, "head", "Status: 404 Not Found\r\n" + kHeaders + "\r\n" + kXml +
                         "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>"},
        {25, nullptr, "Status: 405 Method Not Allowed\r\n" + kHeaders + "\r\n" + kXml +
                          "<Error><Code>MethodNotAllowed</Code><Message>The specified method is not allowed against "
                          "this resource.</Message></Error>"},
        {12, "PUT", "Status: 400 Bad Request\r\n" + kHeaders + "\r\n"},
        {33, "GET", "Status: 304 \r\n" + kHeaders + "\r\n"},
        {34, "GET", "Status: 412 Precondition Failed\r\n" + kHeaders + "\r\n" + kXml +
                        "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
                        "specified did not hold</Message></Error>"},
        {81, "PUT", "Status: 501 Not Implemented\r\n" + kHeaders + "\r\n" + kXml +
                        "<Error><Code>NotImplemented</Code><Message>A header you provided implies functionality "
                        "that is not implemented</Message></Error>"},
        {76, "GET", "Status: 504 \r\n" + kHeaders + "\r\n" + kXml +
                        "<Error><Code>GatewayTimeout</Code><Message></Message></Error>"},
        {79, "GET", "Status: 503 \r\n" + kHeaders + "Retry-After: 5\r\n\r\n" + kXml +
                        "<Error><Code>ServiceUnavailable</Code><Message>Service Unavailable</Message></Error>"},
    };
    // The null method of one case is shown as "-" in the failure message.
    for (const auto& c : cases) EXPECT_EQ(render(c.row, c.method), c.expect) << c.row << " " << (c.method ? c.method : "-");
}

// Storage errors without a row of their own: unavailability is 503 (the
// client retries), a full storage 507, the rest 500.
TEST(S3ErrorTable, StorageErrorRows) {
    struct {
        uint32_t code;
        int row;
    } cases[] = {
        {5, S3_ERR_STORAGE_FULL},         {4, S3_ERR_SERVICE_UNAVAILABLE},  {9, S3_ERR_SERVICE_UNAVAILABLE},
        {10, S3_ERR_SERVICE_UNAVAILABLE}, {11, S3_ERR_SERVICE_UNAVAILABLE}, {12, S3_ERR_SERVICE_UNAVAILABLE},
        {13, S3_ERR_SERVICE_UNAVAILABLE}, {14, S3_ERR_SERVICE_UNAVAILABLE}, {34, S3_ERR_SERVICE_UNAVAILABLE},
        {40, S3_ERR_SERVICE_UNAVAILABLE}, {1, S3_ERR_INTERNAL},             {2, S3_ERR_INTERNAL},
        {6, S3_ERR_INTERNAL},             {8, S3_ERR_INTERNAL},             {18, S3_ERR_INTERNAL},
        {72, S3_ERR_INTERNAL},
    };
    // Code 5 alone maps to the full-storage row. The codes expected as internal lie between and
    // beyond the unavailable ones, such as 6, 8 and 18, so a mapping by numeric range would fail.
    for (const auto& c : cases) EXPECT_EQ(s3_storage_error_row(c.code), c.row) << c.code;
}

// The answer's own header lines (a 304's validators, a 416's size) follow
// the common ones.
TEST(S3ErrorResponse, ExtraHeaders) {
    // The extra text brings its own line end, and the renderer adds only the blank line after it.
    // Row 33 has no code, so nothing follows.
    EXPECT_EQ(render(33, "GET", false, 0, "Etag: \"abc\"\r\n"),
              "Status: 304 \r\n" + kHeaders + "Etag: \"abc\"\r\n\r\n");
    // Row 82 does have a code, so it is HEAD that suppresses the body here.
    EXPECT_EQ(render(82, "HEAD", false, 0, "Content-Range: bytes */7\r\n"),
              "Status: 416 Requested Range Not Satisfiable\r\n" + kHeaders + "Content-Range: bytes */7\r\n\r\n");
}

// The flag decides whether the header appears, not the number: version 0 with the flag set is
// written as "null". Other versions are written as 16 upper-case hex digits padded with zeros, so
// 0x1234abcd becomes 000000001234ABCD. Row 12 has no body, which keeps the expected text to the
// headers.
TEST(S3ErrorResponse, VersionIdHeader) {
    EXPECT_EQ(render(12, "GET", true, 0), "Status: 400 Bad Request\r\n" + kHeaders + "x-amz-version-id: null\r\n\r\n");
    EXPECT_EQ(render(12, "GET", true, 0x1234abcdULL),
              "Status: 400 Bad Request\r\n" + kHeaders + "x-amz-version-id: 000000001234ABCD\r\n\r\n");
}

}  // namespace
