// The If-* conditional headers.
#include <cstring>
#include <ctime>

#include "s3_conditions.h"
#include "s3_errors.h"
#include "s3_util.h"

namespace {

constexpr size_t kEtagLen = 32;

// An RFC 2616 date header in UTC seconds; false when absent or unparsable.
bool header_time(const quarn_req* r, const char* name, int64_t* out) {
    const char* v = quarn_req_param(r, name);
    if (!v) return false;
    struct tm tm = {};
    if (parse_date_rfc2616(v, &tm) != 0) return false;
    const long offset = tm.tm_gmtoff;   // timegm resets it
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = static_cast<int64_t>(t) - offset;
    return true;
}

// The 32 characters inside a single quoted ETag, or null for any other form.
const char* quoted_etag(const quarn_req* r, const char* name) {
    const char* v = quarn_req_param(r, name);
    if (!v || strlen(v) != kEtagLen + 2 || v[0] != '"' || v[kEtagLen + 1] != '"') return nullptr;
    return v + 1;
}

bool same_etag(const char* quoted, const char* etag) {
    return strnlen(etag, kEtagLen + 1) == kEtagLen && memcmp(quoted, etag, kEtagLen) == 0;
}

int answer(quarn_req* r, int row) {
    r->error = row;
    return 1;
}

}  // namespace

int process_if_request_headers(quarn_req* r, int64_t mtime, const char* etag) {
    int64_t t = 0;
    if (header_time(r, "HTTP_IF_MODIFIED_SINCE", &t) && t >= mtime) return answer(r, S3_ERR_NOT_MODIFIED);
    if (header_time(r, "HTTP_IF_UNMODIFIED_SINCE", &t) && mtime > t) return answer(r, S3_ERR_PRECONDITION);
    if (const char* m = quoted_etag(r, "HTTP_IF_MATCH"); m && !same_etag(m, etag))
        return answer(r, S3_ERR_PRECONDITION);
    if (const char* m = quoted_etag(r, "HTTP_IF_NONE_MATCH"); m && same_etag(m, etag))
        return answer(r, S3_ERR_NOT_MODIFIED);
    return 0;
}
