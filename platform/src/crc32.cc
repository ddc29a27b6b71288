// CRC-32 (IEEE) through zlib.
#include <zlib.h>

#include "qox/util.h"

uint32_t qox_crc32(uint32_t crc, const void* data, size_t len) {
    // zlib answers a null buffer with its initial value, which would drop
    // `crc`; an empty update must leave it unchanged.
    if (len == 0) return crc;
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}
