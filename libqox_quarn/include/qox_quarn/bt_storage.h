// The B-tree storage: the transactional store of one name server or object
// server. It joins an index file that holds up to six B-tree indexes in
// fixed-size index blocks (block 0 is the superblock, format in
// bts_format.h), optional data pools (data_pool.h), one block cache over all
// of these files (blk_cache.h) and the log (stor_log.h), whose journals hold
// every committed change until a checkpoint has written it into the files.
//
// Service directory layout (qox_stor_bts_open_dir, name "ns" or "os"):
//   <dir>/<name>.data        index file
//   <dir>/<name>.data.<i>    data pool i (object server)
//   <dir>/journal/<name>.j   log control block
//   <dir>/journal/<name>.j0  journal 0
//   <dir>/journal/<name>.j1  journal 1
// The name server opens two indexes and no data pools, the object server
// three indexes and a data-pool descriptor. Storage files are opened
// O_NOFOLLOW|O_CLOEXEC and created with mode 0600.
//
// Life of a storage:
//   open     checks the superblock's descriptor part, replays the log into
//            the files (the log scans and classifies both journals and
//            every record is checked against this storage's files before
//            anything is written), syncs the files, reads and checks the
//            superblock, starts an empty log, raises the storage epoch and
//            the saved sequence number, loads the allocators' regions and
//            opens every B-tree. The superblock is then dirty in the open
//            commit, and the open marks the caller's context dirty with it:
//   start-up commit
//            committing that context (qox_stor_bts_commit) makes the new
//            epoch durable. A server stays in maintenance until it is:
//            otherwise a crash right after the open would bring back the
//            old epoch, and writers that saw the new one would not learn
//            that unsynced data of that run was lost. A create is durable
//            by the same commit.
//   work     B-tree and data-pool calls, commits through the block cache,
//            checkpoints (qox_stor_blk_cache_chkpoint).
//   close    once nothing is in flight (qox_stor_bts_busy): what was not
//            committed is dropped.
//
// Failures of the open log their reason, fail the caller's context with a
// storage error code and return -1: QOX_ERR_IO (6) for damaged or foreign
// files (superblock, descriptors that do not match the given ones, a
// journal damaged before its end, a record that fits no file of the
// storage, a region descriptor), the code of the system error otherwise.
// Damage is reported through qox_stor_damage.
//
// Everything runs on the event-loop thread of the process given to the
// open; the files' I/O runs on the platform's workers.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/loop.h"
#include "qox_quarn/blk_alloc.h"
#include "qox_quarn/blk_cache.h"
#include "qox_quarn/btree.h"
#include "qox_quarn/bts_format.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/data_pool.h"
#include "qox_quarn/stor_file.h"
#include "qox_quarn/stor_log.h"

struct qox_stor_bts {
    uint32_t blk_size;
    uint32_t nindexes;              // opened
    qox_btree trees[BTS_MAX_INDEXES];
    qox_stor_blk* super;            // held from open to close
    qox_stor_blk_allocator index_alloc;
    qox_stor_data_allocator data;
    qox_stor_blk_cache cache;
    uint64_t next_sn;
    qox_stor_log log;
    qox_stor_callbacks cb;          // bts_get_file, bts_chkpt_notify
    qox_stor_file index_file;
    qox_stor_fsync_state index_sync;
    // Set by the open.
    qox_process* proc;
    char* index_path;
    char* log_base;
    uint32_t has_data;
    uint32_t log_open;
    uint32_t data_open;
    uint32_t alloc_open;
    uint32_t cache_open;
};

// Open (create = 0) or create (create = 1: a new, empty storage over any old
// files) the storage of index file `index_path` and log `log_base`.
// `descrs`: `count` (1 to 6) descriptors completed by qox_btree_init_descr,
// all with one block size, a multiple of 4096 (index blocks are counted in
// 4096-byte units; breaking this is a broken invariant); `data`: the data-pool descriptor, or null. The open
// reads synchronously whatever context it is given (a wakeup callback is
// kept for later). 0, or -1 with `ctx` failed and everything released.
[[nodiscard]] int qox_stor_bts_open(qox_stor_bts* s, const char* index_path, const char* log_base,
                                    const qox_btree_descr* descrs, uint32_t count, const qox_stor_data_descr* data,
                                    qox_stor_clnt_ctx* ctx, qox_process* p, int create);
// The same in a service directory (layout above); a create makes the
// journal folder when it is missing. Paths that do not fit: QOX_ERR_INVAL.
[[nodiscard]] int qox_stor_bts_open_dir(qox_stor_bts* s, const char* dir, const char* name,
                                        const qox_btree_descr* descrs, uint32_t count,
                                        const qox_stor_data_descr* data, qox_stor_clnt_ctx* ctx, qox_process* p,
                                        int create);
// Whether a committed storage may exist in a service directory: 1 when its
// index file holds at least a superblock's descriptor part, or its log holds
// a record (a durable commit: the create's at least) or cannot be read; 0
// when neither (also an empty log beside a short index file: a create that
// ended before its commit was durable); a negative errno when that cannot be
// told. A create marker may only create when this is 0.
[[nodiscard]] int qox_stor_bts_probe(const char* dir, const char* name);

// Release everything. Nothing may be in flight (a broken invariant
// otherwise), except after a failed write or sync of the storage when its
// errors are not fatal (tests).
void qox_stor_bts_close(qox_stor_bts* s);
// Whether a commit, checkpoint, fsync, flush, read or write is in flight,
// or a pre-expansion of the log (qox_stor_log_busy).
bool qox_stor_bts_busy(const qox_stor_bts* s);

// Bound the memory of the storage's block cache (qox_stor_blk_cache_set_budget;
// 0: none), logged at level 2. Daemons pass their -m setting.
void qox_stor_bts_set_cache_budget(qox_stor_bts* s, uint64_t bytes);

// Commit the context's changes (the start-up commit after an open): 0 when
// they are durable, 1 waiting, -1 failed.
int qox_stor_bts_commit(qox_stor_bts* s, qox_stor_clnt_ctx* ctx);

// The next commit sequence number. Every 4096 the superblock saves it, so
// that after a restart numbers begin above every one handed out before.
uint64_t qox_stor_bts_new_sn(qox_stor_bts* s);
// Mark the superblock changed in the open commit.
void qox_stor_bts_superblk_dirty(qox_stor_bts* s);

uint64_t qox_stor_bts_epoch(const qox_stor_bts* s);
uint64_t qox_stor_bts_saved_sn(const qox_stor_bts* s);
uint64_t qox_stor_bts_last_chkpt(const qox_stor_bts* s);
inline qox_btree* qox_stor_bts_index(qox_stor_bts* s, uint32_t i) { return i < s->nindexes ? &s->trees[i] : nullptr; }
inline qox_stor_data_allocator* qox_stor_bts_data(qox_stor_bts* s) { return s->has_data ? &s->data : nullptr; }
