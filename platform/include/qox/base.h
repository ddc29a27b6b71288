// Common definitions of the platform layer: source locations, byte order
// helpers for on-disk and on-wire layouts, and small utilities every other
// platform header builds on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define QOX_EXPORT extern "C" __attribute__((visibility("default")))

#define QOX_LIKELY(x) __builtin_expect(!!(x), 1)
#define QOX_UNLIKELY(x) __builtin_expect(!!(x), 0)

#define QOX_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Pointer to the structure that embeds `ptr` as its member `member`.
#define qox_container_of(ptr, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

// A static record naming one place in the source. Allocation sites and
// broken-invariant reports carry one of these.
struct qox_srcloc {
    const char* file;
    const char* func;
    int line;
};

// (A GNU statement expression, so that __func__ names the caller.)
#define QOX_SRCLOC_HERE                                               \
    ({                                                                \
        static const qox_srcloc qox_loc_ = {__FILE__, __func__, __LINE__}; \
        &qox_loc_;                                                    \
    })

// Little-endian accessors. Every stored or transmitted integer goes through
// these: layouts never depend on the host's byte order or on alignment.
inline uint16_t qox_get_le16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t qox_get_le32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t qox_get_le64(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(qox_get_le32(b)) | (static_cast<uint64_t>(qox_get_le32(b + 4)) << 32);
}
inline void qox_put_le16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void qox_put_le32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void qox_put_le64(void* p, uint64_t v) {
    qox_put_le32(p, static_cast<uint32_t>(v));
    qox_put_le32(static_cast<uint8_t*>(p) + 4, static_cast<uint32_t>(v >> 32));
}
