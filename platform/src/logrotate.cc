// Parsing of byte sizes "SIZE[UNIT]" and of the log rotation spec
// "COUNTxSIZE[UNIT]".
#include <cstdint>

#include "qox/log.h"

namespace {

// Decimal digits at *p into *out; false on no digits or overflow.
bool parse_u64(const char** p, uint64_t* out) {
    const char* s = *p;
    uint64_t v = 0;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t d = static_cast<uint64_t>(*s - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *p = s;
    *out = v;
    return true;
}

}  // namespace

int qox_parse_size(const char* spec, uint64_t* bytes) {
    if (!spec) return -1;
    const char* p = spec;
    uint64_t sz;
    if (!parse_u64(&p, &sz)) return -1;
    unsigned shift = 0;
    switch (*p) {
        case '\0': break;
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return -1;
    }
    if (*p != '\0' && p[1] != '\0') return -1;   // junk after the unit
    if (shift && sz > (UINT64_MAX >> shift)) return -1;
    if (bytes) *bytes = sz << shift;
    return 0;
}

int parse_logrotate_diskspace(const char* spec, uint64_t* count, uint64_t* size) {
    if (!spec) return -1;
    const char* p = spec;
    uint64_t n, sz;
    if (!parse_u64(&p, &n) || *p != 'x') return -1;
    if (qox_parse_size(p + 1, &sz) != 0) return -1;
    if (n == 0 || sz == 0) return -1;
    if (count) *count = n;
    if (size) *size = sz;
    return 0;
}
