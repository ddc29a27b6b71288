// The If-* conditional headers.
#include <cstring>
#include <ctime>
#include <string_view>

#include "s3_conditions.h"
#include "s3_errors.h"
#include "s3_util.h"

namespace {

constexpr size_t kEtagMax = 39;   // the stored field, terminator included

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

// Whether an If-Match / If-None-Match value names the object: "*" names
// any object; otherwise the whole value, with or without its surrounding
// quotes, must be the stored ETag (32 digits, or the multipart form
// "<32 digits>-<parts>").
bool names_object(const char* value, const char* etag) {
    std::string_view v(value);
    if (v == "*") return true;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    const std::string_view e(etag, strnlen(etag, kEtagMax));
    return !v.empty() && v == e;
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
    if (const char* m = quarn_req_param(r, "HTTP_IF_MATCH"); m && !names_object(m, etag))
        return answer(r, S3_ERR_PRECONDITION);
    if (const char* m = quarn_req_param(r, "HTTP_IF_NONE_MATCH"); m && names_object(m, etag))
        return answer(r, S3_ERR_NOT_MODIFIED);
    return 0;
}

int refuse_conditional_write(quarn_req* r) {
    if (!quarn_req_param(r, "HTTP_IF_MATCH") && !quarn_req_param(r, "HTTP_IF_NONE_MATCH")) return 0;
    return answer(r, S3_ERR_NOT_IMPLEMENTED);
}
