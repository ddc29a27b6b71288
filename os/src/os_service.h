// The object server `quarnos`: its service object, its requests and the
// functions its parts share. Everything runs on the service's one loop
// thread ("service"); nothing is locked.
#pragma once

#include <cstdint>

#include "qox/loop.h"
#include "qox/perfcounter.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/service.h"
#include "qox_quarn/space_watch.h"
#include "os_gc.h"
#include "sn_cache.h"

// Indexes of the storage.
enum : uint32_t {
    OS_IDX_OBJ = 0,     // inodes and extents by 64-byte key
    OS_IDX_GC = 1,      // GC entries by GC id
    OS_IDX_STAT = 2,    // usage records by statistics id
    OS_NINDEXES = 3,
};

inline constexpr uint32_t OS_SN_CACHE_SLOTS = 65536;
inline constexpr uint32_t OS_PERF_BUF = 135016;
inline constexpr uint64_t OS_PERF_PERIOD_MS = 5000;
inline constexpr uint64_t OS_DIRTY_COMMIT_MS = 1000;
inline constexpr uint64_t OS_CHKPT_DELAY_MS = 10000;
inline constexpr uint32_t OS_CHKPT_NOW_BLOCKS = 1000;
// Space a create or a data write is counted for besides its data bytes.
inline constexpr uint32_t OS_WRITE_COST = 8192;
// Room reserved for an object's data that no write has taken for this long
// goes back (a period).
inline constexpr uint64_t OS_RESERVE_IDLE_MS = 120000;

struct os_reservations;

// The dump of the indexes on SIGUSR2.
struct os_dump_ctx {
    qox_stor_clnt_ctx ctx;          // first: the walks run in it
    uint32_t in_progress;
    uint32_t step;                  // 0 objects, 1 usage records
    uint8_t last_key[64];
    uint32_t has_key;
    uint32_t inodes, extents, stats;
};

struct os_service {
    qox_stor_service svc;           // first: the skeleton's callbacks get it
    qox_stor_fw fw;                 // registration, registry and routing
    qox_stor_bts stor;
    qox_stor_gc gc;                 // the garbage collector over the GC index
    qox_stor_clnt_ctx startup;      // opens and first commits the storage
    qox_job startup_job;
    uint32_t create;                // this run creates the storage, then stops
    uint32_t marker;                // control/.init is present
    uint32_t maintenance;
    uint32_t opened;
    qox_timer commit_timer;
    qox_timer chkpt_timer;
    qox_timer perf_timer;
    qox_perfcounter_rate load, commits, commit_recs, log_size, reqs;
    uint64_t last_reqs;
    qox_sw_stat rd_lat, wr_lat, sync_lat;
    os_dump_ctx dump;
    qox_stor_sn_cache sn;
    uint64_t pool_size[16];         // known sizes of the pool files (grow only)
    qox_stor_space space;           // refuses creates and data writes while the disk is nearly full
    os_reservations* reservations;  // room of objects being written (os_space.cc), made at first use
    uint8_t* perf_buf;
    uint32_t perf_len;
};

extern os_service g_os;

// Phases of an object request after its checks.
enum os_phase : uint32_t {
    OS_PH_CHECK = 0,    // reading and checking; nothing changed yet
    OS_PH_IO = 1,       // pool-file I/O in flight
    OS_PH_IO_DONE = 2,  // the I/O completed
    OS_PH_FSYNC = 3,    // waiting for a data-file fsync
    OS_PH_COMMIT = 4,   // waiting for the commit of the request's changes
};

// One chunk of a request's byte range.
struct os_io_chunk {
    uint64_t blk_id;                // QOX_STOR_BLK_NONE: a hole
    qox_stor_blk* head;             // the kept head, held
    qox_stor_data_io io;
};

// The I/O part of an object request.
struct os_io_ctx {
    uint64_t offset;
    uint32_t length;
    uint32_t write;
    uint32_t sync;
    uint32_t first_chunk;
    uint32_t first_extent;
    uint32_t nchunks;               // 1 or 2; 0 before the first preparation
    uint32_t nextents;
    uint32_t chunk_size;
    uint32_t kept;
    uint32_t pending;
    int32_t error;                  // first failed I/O
    uint64_t start_us;
    int chunk_bits;
    uint8_t* buf;                   // message data (write) or reply data (read)
    os_io_chunk chunk[2];
};

struct os_req {
    qox_stor_req head;              // first
    os_io_ctx io;
    uint32_t phase;                 // os_phase
    uint32_t changed;               // the change phase ran
    uint32_t stat_pos;              // usage records pre-read so far
    uint32_t ext_pos;               // extents pre-read so far (removal)
    uint32_t admitted;              // the free-space watch took it (counted once)
    uint32_t reserved;              // a create that reserved its object's room
    uint64_t took;                  // a write's bytes claimed from its object's room, until written
};

inline os_req* os_req_of(qox_stor_req* r) { return reinterpret_cast<os_req*>(r); }
inline os_service* os_of(qox_stor_req* r) { return reinterpret_cast<os_service*>(r->svc); }

// ---- daemon (os_service.cc) -------------------------------------------------------------------
// 0: ready to run; -1: failed (logged); 1: stopped by a signal before the
// storage opened (the process ends with status 0).
int qox_stor_os_init(os_service* os, const qox_stor_service_opts* opts);
int qox_stor_os_exec(os_service* os);
// Commit a context's changes: synchronously (a commit starts now) or not
// (the next commit, at the latest after the dirty-commit timer). 0 durable,
// 1 waiting, -1 failed.
int os_storage_commit(os_service* os, qox_stor_clnt_ctx* ctx, int sync);
qox_stor_req* os_req_get(os_service* os, qox_msg* m);
qox_stor_req* os_gc_req_get(os_service* os, uint8_t* image);
uint64_t os_epoch(os_service* os);

// ---- objects (os_obj.cc) ----------------------------------------------------------------------
void os_storage_req(qox_stor_req* req);

// ---- data I/O (os_io.cc) ----------------------------------------------------------------------
// Allocate the blocks of the extent's chunks within `size` bytes that have none.
// 0, or -1 with the request's context failed (no space).
int preallocate_data(qox_stor_req* req, uint8_t* extent, const uint8_t* key, uint64_t size, int k);
int obj_prepare_io(qox_stor_req* req, uint8_t* inode, const uint8_t* obj_id, uint64_t offset, uint32_t length,
                   int write, int sync);
// 0 when everything was served from the cache; non-zero with I/O pending.
int obj_schedule_io(qox_stor_req* req, uint8_t* buf);
// Continue a request after its I/O, fsync or commit (phases above).
void os_io_resume(qox_stor_req* req);
// Start the data-file sync of a durable update without data.
void obj_fsync(qox_stor_req* req);
void os_storage_fixup_response(qox_stor_req* req);
qox_msg* os_alloc_obj_response(qox_stor_req* req, const uint8_t* inode, uint32_t meta_len, uint32_t data_len);
uint32_t os_blk_align(uint32_t chunk_size);
// A new block of the data pool for `pool_size` (qox_stor_data_alloc); null
// with the request's context failed (no space).
qox_stor_blk* os_data_alloc(qox_stor_req* req, uint32_t pool_size, uint32_t size, const uint8_t* src, uint32_t len);
// Take one of the request's blocks as the record's slot block id.
uint64_t get_extent_data_blk_id(const uint8_t* extent, int32_t chunk);
void set_extent_data_blk_id(uint8_t* extent, int32_t chunk, uint64_t id);

// ---- room of objects (os_space.cc) ------------------------------------------------------------
// A create that carries its object's size (a streamed object) is admitted
// against the free space for the whole of its data at once (whole chunks
// and the write cost; qox_stor_space_admit_whole), before anything is
// written: an upload either has room for all of its data or is refused
// with 5. The room stays counted in the space ledger for the object; each
// data write claims its bytes from it (so it needs no admission of its
// own, also once writes are refused), and they leave the ledger as soon as
// its data is in the pool file. The rest goes back when an update sets the
// size (the stream's end), when the object is removed, when its create
// fails, or after OS_RESERVE_IDLE_MS without a write. Every other create
// and data write is admitted on its own as before.
// Admission of an object request (0, or 5 refused); once per request.
uint32_t os_space_admit(qox_stor_req* req, uint32_t op, uint32_t flags);
// A write's data is in its pool file: what it claimed of its object's room
// leaves the ledger (statvfs shows it now).
void os_space_landed(qox_stor_req* req);
// At the request's completion: a failed create gives up its room, a write
// that wrote nothing gives back its claim, a size set ends the room.
void os_space_end(qox_stor_req* req);
// The object `id` is removed: its room goes.
void os_space_forget(os_service* os, const uint8_t* id);
// Give back room unused for OS_RESERVE_IDLE_MS.
void os_space_expire(os_service* os);
void os_space_fini(os_service* os);

// ---- usage statistics (os_stat.cc) ------------------------------------------------------------
uint64_t os_stat_hour(void);
int os_stat_lookup(qox_stor_req* req, uint64_t id);
void os_stat_update(qox_stor_req* req, uint64_t id, int64_t delta);
void os_stat_req(qox_stor_req* req);
// Bring a record forward to `hour` (for replies; pure).
void os_stat_forward(uint8_t rec[32], uint64_t hour);
// Apply a change of `delta` bytes in hour `h` to a record (pure).
void os_stat_apply(uint8_t rec[32], uint64_t h, int64_t delta);

// ---- dump (os_dump.cc) ------------------------------------------------------------------------
void os_dump(qox_process* p, int signo, qox_stor_service* svc);

// Registration payload (framework callbacks).
uint32_t os_get_perf_pld_size(os_service* os);
void os_fill_perf_pld(os_service* os, uint8_t* dst, uint32_t len);
