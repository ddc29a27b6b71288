/*
 * Turns storage failures into QOX codes: damage found in a file is logged, counted and answered
 * with QOX_ERR_IO, while an errno value is sorted into success, no space, no resources or a
 * general I/O error.
 */
#include "qox_quarn/stor_damage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <atomic>

#include "qox/log.h"

static std::atomic<uint64_t> g_damage_reports{0};

uint32_t qox_stor_damage(const char* file, uint64_t offset, const char* fmt, ...) {
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    g_damage_reports.fetch_add(1, std::memory_order_relaxed);
    qox_log(0, "damaged %s at offset %llu: %s", file ? file : "?", static_cast<unsigned long long>(offset), why);
    return QOX_ERR_IO;
}

uint64_t qox_stor_damage_count(void) { return g_damage_reports.load(std::memory_order_relaxed); }

uint32_t qox_stor_errno_code(int err) {
    // Either sign is accepted, so -ENOSPC and ENOSPC both give QOX_ERR_NO_SPACE.
    if (err < 0) err = -err;
    switch (err) {
    case 0:
        return QOX_OK;
    case ENOSPC:
    case EDQUOT:
        return QOX_ERR_NO_SPACE;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
        return QOX_ERR_NO_RESOURCES;
    default:
        return QOX_ERR_IO;
    }
}
