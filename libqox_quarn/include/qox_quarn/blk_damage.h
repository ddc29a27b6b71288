// Damage found in a stored block (a node, a region descriptor, a
// superblock): reported through qox_stor_damage (stor_damage.h) with the
// file, the block and the offset, then the operation fails with QOX_ERR_IO
// and the process carries on.
#pragma once

#include <cstdint>

#include "qox_quarn/clnt_ctx.h"

// Report damage at byte `off` of `blk` and fail `ctx` (when given) with
// QOX_ERR_IO; returns -1, the failed status.
int qox_stor_blk_damage(qox_stor_clnt_ctx* ctx, const qox_stor_blk* blk, uint32_t off, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same for block `id` of `file` (null: named after the id) when no
// block is at hand.
int qox_stor_blk_damage_id(qox_stor_clnt_ctx* ctx, const char* file, uint64_t id, uint32_t off, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The file that holds `blk` as its cache knows it, or null.
const char* qox_stor_blk_file_name(const qox_stor_blk* blk);

// Tests: the reason of the last report of this thread ("" when none).
const char* qox_stor_blk_damage_last(void);
