// Block allocator: hands out and takes back fixed-size blocks of one file
// (region layout in region_format.h). Region descriptors are ordinary
// blocks of the block cache, so an allocation or a free is durable exactly
// when the commit that carries it is.
//
// The allocator is a block source itself: its qox_stor_blk_ops (get, dirty,
// release, free) sit on top of the block cache's, and get with id
// QOX_STOR_BLK_NONE and the create flag allocates. Get without the create
// flag serves only blocks of the allocator's regions: an id elsewhere (a
// region descriptor, past the file, another file's) can only come from
// damaged stored data and fails with QOX_ERR_IO without being read.
//
// Allocation never reports "full": the file grows by one region when every
// region is full. It fails (QOX_ERR_NO_SPACE) only when the next region would
// lie 2^32 units or more past the base id, the most an allocator spans.
#pragma once

#include <cstdint>

#include "qox/rbtree.h"
#include "qox_quarn/clnt_ctx.h"

struct qox_stor_blk_allocator {
    uint64_t base;                  // id of region 0's descriptor
    uint32_t descr_units;
    uint32_t blk_units;
    uint32_t blks_per_region;
    uint32_t region_size;           // units
    rb_root regions;                // region descriptor blocks, by id
    uint32_t nregions;
    uint64_t allocated;             // blocks allocated over all regions
    qox_stor_blk_ops ops;           // the allocator's own
    qox_stor_blk_ops* under;        // the block cache's
    uint32_t descr_size;            // bytes
    uint32_t blk_size;              // bytes
    qox_stor_clnt_ctx sync_ctx;     // reads descriptors synchronously
    // With reuse deferred: the durable commit sequence number, and the
    // freed blocks whose free is not durable yet (id -> sequence number).
    const uint64_t* durable_sn;
    void* pending_frees;
};

// Sizes are non-zero multiples of 4096; blocks per region 0 (default: what
// the descriptor's bitmap holds, rounded down to 1024) or a multiple of 1024.
void qox_stor_blk_allocator_init_ex(qox_stor_blk_allocator* a, uint64_t base, uint32_t descr_size,
                                    uint32_t blk_size, uint32_t blks_per_region, qox_stor_blk_ops* under);
// Load the regions a file of `file_size` bytes holds (once, after replay).
// 0, or -1 when a descriptor cannot be read or fails its checks.
[[nodiscard]] int qox_stor_blk_allocator_init_regions(qox_stor_blk_allocator* a, uint64_t file_size);
// Release the region descriptors.
void qox_stor_blk_allocator_fini(qox_stor_blk_allocator* a);
// Hand a freed block out again only once the commit that carries its free
// is durable (`*durable_sn`, the block cache's durable sequence number, has
// reached it). Data pools need this: their blocks are written straight into
// the pool file, so a block reused before its free is durable could
// overwrite data that the durable state still refers to.
void qox_stor_blk_allocator_defer_reuse(qox_stor_blk_allocator* a, const uint64_t* durable_sn);

// One block of the region whose descriptor is `region`, or null.
qox_stor_blk* blk_allocator_alloc_from(qox_stor_blk_allocator* a, qox_stor_blk* region, qox_stor_clnt_ctx* ctx,
                                       uint32_t size);
// Return block `id` to its region: the sequence number of the commit that
// carries the free. An id outside the regions or a block already free
// (possible only with damaged stored data) changes nothing, is reported and
// gives 0.
uint64_t blk_allocator_free_blk(qox_stor_blk_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id);
// With reuse deferred: keep freed block `id` from being handed out until
// qox_stor_blk_allocator_unhold, whether or not its free is durable (a data
// pool gives the block's bytes back to the file system first).
void qox_stor_blk_allocator_hold(qox_stor_blk_allocator* a, uint64_t id);
void qox_stor_blk_allocator_unhold(qox_stor_blk_allocator* a, uint64_t id);

// Call `fn` for every run of free blocks of the loaded regions, in order:
// the first block's id and the number of blocks.
void qox_stor_blk_allocator_free_runs(const qox_stor_blk_allocator* a, void (*fn)(void* arg, uint64_t id, uint64_t n),
                                      void* arg);
// Whether `id` names a block (not a descriptor) of a loaded region.
bool qox_stor_blk_allocator_owns(const qox_stor_blk_allocator* a, uint64_t id);
// The allocator behind an ops table, or null when `ops` is not an allocator's.
qox_stor_blk_allocator* qox_stor_blk_allocator_of(qox_stor_blk_ops* ops);
// Whether a block handed out by an allocator carries the freed mark.
bool qox_stor_blk_freed(const qox_stor_blk* blk);
