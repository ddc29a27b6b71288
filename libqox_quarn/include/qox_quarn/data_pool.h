// Data pools: object data of a B-tree storage, in up to 15 pool files whose
// blocks double in size from pool to pool (format in bts_format.h). A chunk
// goes to the smallest pool whose blocks hold it.
//
// Each pool hands out its blocks with a block allocator whose region
// descriptors go through the block cache and the log like index blocks, so
// an allocation or a free is durable exactly when its commit is. The block
// cache keeps (and logs) the first bytes of each data block that the caller
// asks it to keep; the rest of a block is read and written straight in the
// pool file (qox_stor_data_read / qox_stor_data_write), through the pool's
// sync I/O context, buffered. Such a write is durable once an fsync of the
// pool file that started after it has completed: every pool numbers its
// fsyncs, and a write reports the number that covers it (fsync_sn).
//
// Rules that keep object data safe across crashes:
// - A freed block is not handed out again until the commit that frees it
//   is durable. Before that, a crash would give the block back to its old
//   owner while a new owner may already have written into it.
// - Once that commit is durable, the pool gives the block's bytes back to
//   the file system (a hole punched in the pool file), and only then hands
//   the block out again. Space freed in one pool thus serves every pool
//   and every other file, and pool files do not keep the size of their
//   busiest moment. A hole is never punched before the free is durable:
//   until then a crash gives the block back to its old owner, bytes and
//   all. Where the file system cannot punch holes the block is reused as
//   it is; a failed punch is logged and changes nothing else.
// - A failed write or fsync of a pool file ends the process through
//   qox_fatal: the kernel may have dropped the written pages, and a later
//   fsync that succeeds would otherwise report them durable. Tests turn
//   this off (qox_stor_set_io_errors_fatal); the pool then keeps the first
//   error, fails every later fsync wait and write with it and never
//   advances its completed fsync number again.
// - At open, regions at the end of a pool file whose descriptors were never
//   written (all zero: the commit that made them never became durable,
//   while data written straight into their blocks reached the file) are
//   left out; the allocator makes them anew when it needs them. A file that
//   ends inside a region descriptor fails the open as damaged.
//
// Everything runs on the event-loop thread; fsyncs, flushes and direct I/O
// run on the platform's data I/O workers and complete on the loop.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/loop.h"
#include "qox_quarn/blk_alloc.h"
#include "qox_quarn/bts_format.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/stor_file.h"

struct qox_stor_blk_cache;
struct qox_stor_data_allocator;

// The data-pool descriptor (layout in bts_format.h).
struct qox_stor_data_descr {
    uint32_t version;           // 1
    uint32_t region_size;       // region descriptor size in bytes
    uint32_t blks_per_region;   // 0: the allocator's default
    uint32_t blk_size;          // pool 0
    uint32_t npools;            // 1 to 15
};

void qox_stor_data_descr_encode(const qox_stor_data_descr* d, uint8_t out[DATA_DESCR_SIZE]);
// Whether a descriptor can describe pools: version 1, 1 to 15 pools, sizes
// non-zero multiples of 4096, blocks per region 0 or a multiple of 1024 that
// fits the region descriptor, the largest block size below 4 GiB.
bool qox_stor_data_descr_valid(const qox_stor_data_descr* d);

// Fsyncs of one file, numbered: the number the next fsync to start will
// complete, and the number of the last one completed. At most one runs at a
// time; contexts wait for a number, and an fsync started when the running
// one ends serves those it could not cover.
struct qox_stor_fsync_state {
    qox_stor_file* file;
    const char* what;           // for messages
    qox_sync_ioreq req;
    void* owner;                // set while an fsync is in flight
    qox_list waiters;
    uint64_t next_sn;           // 1 after creation
    uint64_t compl_sn;          // 0 after creation
    int32_t error;              // sticky: first failed write or fsync (only when not fatal)
    uint64_t fsyncs;            // statistics
};

void qox_stor_fsync_init(qox_stor_fsync_state* s, qox_stor_file* f, const char* what);
// Wait until fsync number `sn` has completed: 0 when it has, 1 with the
// context queued (an fsync starts unless one runs), -1 with the context
// failed when an earlier write or fsync of the file failed. A number above
// the next one (never handed out) waits for the next one.
int qox_stor_fsync_wait(qox_stor_fsync_state* s, uint64_t sn, qox_stor_clnt_ctx* ctx);
// A write or fsync of the file failed: fatal unless turned off; then the
// error sticks and every waiter fails with it.
void qox_stor_fsync_failed(qox_stor_fsync_state* s, int code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool qox_stor_fsync_busy(const qox_stor_fsync_state* s);

struct qox_stor_data_pool {
    int32_t num;
    qox_stor_blk_allocator alloc;   // over the block cache, reuse deferred
    qox_stor_file file;
    qox_stor_fsync_state sync;
    int32_t pending_flushes;
    uint32_t blk_size;
    qox_stor_data_allocator* owner;
    char* path;
    uint32_t sio_started;
    uint32_t io_inflight;           // direct reads and writes
    uint64_t flushes_dropped;       // statistics
    // Freed blocks whose bytes go back to the file system: (block id, sn of
    // the freeing commit), oldest first; the context waits on the block
    // cache's commit queue for the oldest one's commit to be durable.
    void* punch_q;
    qox_stor_clnt_ctx punch_ctx;
    uint32_t punches_inflight;
    uint32_t punch_off;             // 1: the file system cannot punch holes
    uint64_t punched;               // statistics: blocks given back
    uint64_t nospace_refused;       // data writes that met a full disk (refused)
    uint64_t nospace_logged_ms;     // when the last of them was logged
};

struct qox_stor_data_allocator {
    qox_process* proc;
    qox_stor_data_descr descr;
    qox_stor_data_pool pools[DATA_MAX_POOLS];
    qox_stor_blk_cache* cache;
    qox_stor_callbacks* cb;
    uint32_t opened;                // pools whose files are open
};

// Open (or, with `create`, create empty) every pool file "<index path>.<i>"
// and set up its pool over the block cache. 0, or a negative errno with
// everything released (a descriptor that cannot describe pools: -EINVAL).
[[nodiscard]] int qox_stor_data_allocator_init(qox_stor_data_allocator* a, qox_process* p, qox_stor_blk_cache* cache,
                                               qox_stor_callbacks* cb, const qox_stor_data_descr* d,
                                               const char* index_path, int create);
// After the log's replay: load every pool's regions and start its sync
// I/O. 0, or a negative errno (-EIO: a region descriptor is damaged).
[[nodiscard]] int qox_stor_data_allocator_start(qox_stor_data_allocator* a);
// Release the regions and close the files; nothing may be in flight.
void qox_stor_data_allocator_fini(qox_stor_data_allocator* a);
// Whether a fsync, flush or direct I/O is in flight.
bool qox_stor_data_allocator_busy(const qox_stor_data_allocator* a);

// The smallest pool whose blocks hold `size` bytes; a size above the
// largest pool's block size is a broken invariant.
uint32_t qox_stor_data_pool_for_size(const qox_stor_data_allocator* a, uint64_t size);

// A new block of the smallest pool whose blocks hold `pool_size` bytes.
// The block cache keeps `size` bytes of it (at most that pool's block
// size; one pool's blocks are always kept with one size), the first `len`
// copied from `src`, the rest zero. The block is held by the context and
// dirty. Null only when the pool file cannot grow (QOX_ERR_NO_SPACE).
qox_stor_blk* qox_stor_data_alloc(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint32_t pool_size,
                                  uint32_t size, const void* src, uint32_t len);
// The kept first `size` bytes of data block `id`, held by the context; null
// with the context waiting or failed (QOX_ERR_IO for an id that names no
// block of the pools).
qox_stor_blk* qox_stor_data_lookup(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size);
// Mark a held data block changed in the open commit.
void qox_stor_data_dirty(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, qox_stor_blk* blk);
// Free data block `id`; the change joins the context's commit. An id that
// names no block of the pools changes nothing (reported as damage). Once
// the commit is durable the block's bytes go back to the file system, then
// the block may be handed out again.
void qox_stor_data_release(qox_stor_data_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id);

// The file record of the smallest pool whose blocks hold `size` bytes.
qox_stor_file* qox_stor_get_data_file(qox_stor_data_allocator* a, uint32_t size);
// The file record of the pool that holds data block `id`, or null.
qox_stor_file* qox_stor_data_file_of(qox_stor_data_allocator* a, uint64_t id);
uint64_t qox_stor_data_blocks_allocated(const qox_stor_data_allocator* a);
uint64_t qox_stor_data_bytes_allocated(const qox_stor_data_allocator* a);

// The operations of a pool's file record, also reached through it.
// fsync_sn: the number whose completion makes a write completed now durable.
uint64_t data_pool_fsync_sn(qox_stor_file* f);
uint64_t data_pool_fsync_compl_sn(qox_stor_file* f);
// 0 when fsync `sn` has completed, else 1 with the context waiting for it
// (-1 after a failed write or fsync of the file).
int data_pool_fsync_dirty(qox_stor_file* f, uint64_t sn, qox_stor_clnt_ctx* ctx);
// Start write-back of a byte range; nothing waits for it and its outcome is
// not looked at. With 513 flushes in flight a further one is dropped.
void data_pool_flush_range(qox_stor_file* f, uint64_t off, uint32_t len);
inline constexpr int32_t DATA_POOL_MAX_PENDING_FLUSHES = 512;

// Direct I/O of the bytes of a data block beyond what the cache keeps.
struct qox_stor_data_io;
// code: 0, or a storage error code (QOX_ERR_IO for a read that the file
// cannot serve in full: its block is lost).
typedef void (*qox_stor_data_io_done)(qox_stor_data_io* io, int code);
struct qox_stor_data_io {
    qox_sync_ioreq req;             // internal
    qox_stor_data_pool* pool;       // internal
    uint64_t blk_id;
    uint32_t off;                   // within the block
    uint32_t len;
    uint64_t fsync_sn;              // writes: the pool's fsync number that makes it durable
    qox_stor_data_io_done done;
    void* priv;                     // the caller's
};

// Read or write `len` bytes at byte `off` of data block `id` straight in its
// pool file; `done` runs on the loop, never inside the call. 0 when
// submitted, else a storage error code and nothing was started
// (QOX_ERR_IO: `id` names no block of the pools; QOX_ERR_INVAL: the range
// leaves the block; a write after a failed write or fsync of the pool: that
// failure's code).
[[nodiscard]] int qox_stor_data_read(qox_stor_data_allocator* a, qox_stor_data_io* io, uint64_t id, uint32_t off,
                                     void* buf, uint32_t len, qox_stor_data_io_done done, void* priv);
[[nodiscard]] int qox_stor_data_write(qox_stor_data_allocator* a, qox_stor_data_io* io, uint64_t id, uint32_t off,
                                      const void* buf, uint32_t len, qox_stor_data_io_done done, void* priv);

// A failed write or fsync of a storage file (index file or data pool) ends
// the process through qox_fatal. Tests turn that off (0), process-wide, for
// the block cache too; the failure then sticks as described above.
void qox_stor_set_io_errors_fatal(int on);
int qox_stor_io_errors_fatal(void);
