// The Range header.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "s3_conditions.h"

namespace {

// Signed integer with base detection; a zero must be written exactly, a
// non-zero number may be followed by anything.
bool range_number(const std::string& text, int64_t* out) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 0);
    if (errno == ERANGE) return false;
    if (v == 0 && (end == text.c_str() || *end != '\0')) return false;
    *out = v;
    return true;
}

}  // namespace

int parse_range_header(const char* value, int64_t* first, int64_t* last, uint64_t size) {
    static constexpr char kPrefix[] = "bytes=";
    if (!value || strncmp(value, kPrefix, sizeof(kPrefix) - 1) != 0) return 0;
    if (size > static_cast<uint64_t>(INT64_MAX)) return 0;
    const std::string spec(value + sizeof(kPrefix) - 1);
    const int64_t s = static_cast<int64_t>(size);
    int64_t f = 0, l = 0;
    if (!spec.empty() && spec[0] == '-') {
        int64_t n = 0;
        if (!range_number(spec.substr(1), &n)) return 0;
        l = s - 1;
        f = n < s ? s - n : 0;
        // "bytes=-0" and any suffix of an empty object are no range at all.
        if (f < 0 || f > l) return 0;
    } else {
        const size_t dash = spec.find('-');
        if (dash == std::string::npos || !range_number(spec.substr(0, dash), &f)) return 0;
        if (dash + 1 == spec.size()) {
            l = s - 1;
        } else if (!range_number(spec.substr(dash + 1), &l) || l < f) {
            return 0;   // ends before it starts: no range
        }
        if (f < 0) return 0;
        // A first byte at or past the end cannot be served (a download
        // resumed after the whole object arrived asks exactly that).
        if (f > s - 1) return -1;
    }
    if (l >= s) l = s - 1;
    *first = f;
    *last = l;
    return 1;
}
