// Damage reports for stored blocks.
#include "qox_quarn/blk_damage.h"

#include <cstdarg>
#include <cstdio>

#include "qox/log.h"
#include "qox_quarn/blk_cache.h"
#include "qox_quarn/stor_damage.h"
#include "qox_quarn/stor_err.h"

namespace {

// Turns damage found in a stored block into one report: the formatted reason is kept per thread,
// passed on with a file name and byte offset, and recorded in the client context as an I/O error.
// Both entry points end in report(), which returns QOX_STOR_FAILED, so callers can return its
// result directly.
thread_local char t_last[256];

int report(qox_stor_clnt_ctx* ctx, const char* file, uint64_t id, uint32_t off, const char* fmt, va_list ap) {
    vsnprintf(t_last, sizeof t_last, fmt, ap);
    char name[48];
    // Without a file name the block id picks a generic one; a missing id counts as the index file.
    if (!file) {
        if (id != QOX_STOR_BLK_NONE && qox_stor_blk_is_data(id))
            snprintf(name, sizeof name, "data pool %u", qox_stor_blk_container(id));
        else
            snprintf(name, sizeof name, "index file");
        file = name;
    }
    // Without an id, off is already the position in the file.
    uint64_t where = id == QOX_STOR_BLK_NONE ? off : qox_stor_blk_off(id) + off;
    qox_stor_damage(file, where, "block #%llx + %u: %s", static_cast<unsigned long long>(id), off, t_last);
    if (ctx) qox_stor_clnt_set_err(ctx, QOX_ERR_IO);
    return QOX_STOR_FAILED;
}

}  // namespace

const char* qox_stor_blk_file_name(const qox_stor_blk* blk) {
    if (!blk || !blk->cache || !blk->cache->cb) return nullptr;
    qox_stor_file* f = blk->cache->cb->get_file(blk->cache->cb, blk->id);
    return f ? f->name : nullptr;
}

int qox_stor_blk_damage(qox_stor_clnt_ctx* ctx, const qox_stor_blk* blk, uint32_t off, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = report(ctx, qox_stor_blk_file_name(blk), blk->id, off, fmt, ap);
    va_end(ap);
    return r;
}

int qox_stor_blk_damage_id(qox_stor_clnt_ctx* ctx, const char* file, uint64_t id, uint32_t off, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = report(ctx, file, id, off, fmt, ap);
    va_end(ap);
    return r;
}

const char* qox_stor_blk_damage_last(void) { return t_last; }
