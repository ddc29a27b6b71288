// The S3 error table: every failure that reaches an S3 client is one row of
// it (HTTP status, S3 error code, message). Rows are raised by number all
// over the gateway, so the numbers are an interface: rows are never
// renumbered, and no number outside 0..S3_ERR_ROWS-1 is ever raised.
#pragma once

#include <cstddef>
#include <cstdint>

struct qox_fcgi_writer;

struct s3_error_row {
    int row;              // its own index, checked by a test
    int32_t status;       // HTTP status
    const char* code;     // S3 error code, "" where there is none
    const char* message;  // "" where there is none
};

enum : int {
    S3_ERR_NONE = 0,
    S3_ERR_INTERNAL = 1,
    S3_ERR_AUTH_HEADER_INVALID = 2,
    S3_ERR_TIME_SKEWED = 3,
    S3_ERR_DATE_REQUIRED = 4,
    S3_ERR_SIGNATURE_MISMATCH = 5,
    S3_ERR_INVALID_ACCESS_KEY = 6,
    S3_ERR_UNSUPPORTED_AUTH_TYPE = 7,
    S3_ERR_INVALID_BUCKET_NAME = 8,
    S3_ERR_CONFLICTING_QUERY = 9,
    S3_ERR_MISSING_CONTENT_LENGTH = 10,
    S3_ERR_MISSING_SECURITY_HEADER = 11,
    S3_ERR_BAD_REQUEST = 12,
    S3_ERR_INVALID_ID = 15,
    S3_ERR_ACCESS_DENIED = 16,
    S3_ERR_BAD_ARGUMENT_FORMAT = 17,
    S3_ERR_METADATA_TOO_LARGE = 18,
    S3_ERR_BUCKET_ALREADY_EXISTS = 19,
    S3_ERR_BUCKET_NOT_EMPTY = 20,
    S3_ERR_NO_SUCH_BUCKET = 21,
    S3_ERR_AUTH_ONE_SPACE = 23,
    S3_ERR_METHOD_NOT_ALLOWED = 25,
    S3_ERR_NO_SUCH_KEY = 27,
    S3_ERR_KEY_TOO_LONG = 28,
    S3_ERR_AUTH_ONE_MECHANISM = 29,
    S3_ERR_QUERY_AUTH_PARAMS = 30,
    S3_ERR_QUERY_AUTH_EXPIRES = 31,
    S3_ERR_NOT_MODIFIED = 33,
    S3_ERR_PRECONDITION = 34,
    S3_ERR_MALFORMED_XML = 38,
    S3_ERR_NO_SUCH_VERSION = 70,
    S3_ERR_MISSING_REQUEST_BODY = 71,
    S3_ERR_INVALID_VERSION_ID = 72,
    S3_ERR_UNRESOLVABLE_EMAIL = 74,
    S3_ERR_REQUEST_TIMEOUT = 75,
    S3_ERR_GATEWAY_TIMEOUT = 76,
    S3_ERR_SERVICE_UNAVAILABLE = 79,
    S3_ERR_MAX_MESSAGE_LENGTH = 80,
    S3_ERR_NOT_IMPLEMENTED = 81,
    S3_ERR_INVALID_RANGE = 82,
    S3_ERR_INVALID_KEY = 83,        // a key XML cannot carry (refused on every write)
    S3_ERR_STORAGE_FULL = 84,
    S3_ERR_ANONYMOUS_OVERRIDES = 85,   // response-* on an anonymous GET or HEAD Object
    S3_ERR_ROWS = 86,
};

// Seconds a 503 answer asks the client to wait before it tries again
// (Retry-After): a server that restarts is back within a few seconds.
inline constexpr int S3_RETRY_AFTER_S = 5;

extern const s3_error_row s3_error_table[S3_ERR_ROWS];

// The row, or row 1 for a number outside the table (a broken invariant of
// the caller, answered as an internal error rather than read out of bounds).
const s3_error_row& s3_error_get(int row);

// The HTTP reason phrase of a status; "" for statuses without one.
const char* get_http_error_reason(int32_t status);

// The row of a request that failed with the storage error `code` and has
// no row of its own: an unreachable or restarting server (the codes the
// client API retries, and 11) is 503 ServiceUnavailable, which clients
// retry; a full storage (5) is 507 InsufficientStorage; anything else 500.
int s3_storage_error_row(uint32_t code);

// What an error response carries besides its row.
struct s3_error_response_info {
    const char* method;         // request method, null when unknown
    const char* date;           // text of the Date header
    int req_time_micros;        // x-amz-req-time-micros
    bool with_version_id;       // the addressed version is a delete marker
    uint64_t version_id;        // 0: "null"
    // Header lines of the answer's own ("Name: value\r\n" each, our own
    // text: validators of a 304, the size in a 416), or null.
    const char* extra_headers = nullptr;
};

// Render the whole error response of `row` (CGI status line, headers with
// Retry-After on a 503, empty line, and the XML document unless the method is exactly "HEAD" or the row
// has neither code nor message) into `w`. The number of bytes the response
// holds, or -1 when the writer could not grow.
[[nodiscard]] long s3_render_error_response(qox_fcgi_writer* w, int row, const s3_error_response_info& info);
