// Garbage collection of dropped names and objects.
//
// An S3 object lives in two places, its name on a name server and its data
// on an object server, changed in separate transactions. Each server keeps
// a GC index (a variable-key B-tree of its storage) in which an operation
// that creates or drops a cross-server reference records, in its own
// transaction, what must later be verified or undone:
//   gc_obj_ref  (object server, when it creates an object for a name) a name
//               must come to reference the object. The client removes the
//               entry with a drop message (0x1008) once the name exists;
//               otherwise the collector asks the name server (name op 5) and,
//               when no name holds the object, removes the object's
//               reference itself through a local request (object op 3).
//   gc_obj_del  (name server, when a name stops referencing an object) the
//               reference must be removed from the object: the collector
//               sends object op 3 to the object server.
// The collector scans the index every 2000 ms while it holds entries, leaves
// entries younger than 40 s (counted from the collector's start for entries
// of an earlier storage epoch) and hot objects alone, keeps at most 128
// entries in flight, retries failures in later passes and deletes an entry
// only once its work is confirmed (success or "not found" from the peer or
// from the local request). Before a pass sends anything it commits the
// storage's dirty blocks and waits until they are durable, so it never acts
// on an entry whose adding commit could still be lost. An entry that fails
// its checks (key length, value length, name bounds, operation) is logged
// and skipped, never acted on. Periods and ages are the process's own
// constants (divided by QUARN_TIME_DIVISOR).
//
// Entry `qox_stor_gc_entry`, the value under the 16-byte GC id (the MD5 of
// the object's 72-byte location; an all-zero digest gets 1 in its second
// 8-byte word), 104 + n bytes, little-endian:
//   0   u32  operation: 1 gc_obj_del, 2 gc_obj_ref (0, 3, 4 are never written)
//   4   u32  0
//   8   u64  storage epoch of the request that added it
//   16  u64  arrival time (µs, monotonic) of that request
//   24  72   object location (u64 reference id, 64-byte object id)
//   96  u16  name length n (0 without a name)
//   98  u16  length of the name's directory prefix
//   100 u32  offset of the name in the value: 104 with a name, else 0
//   104 n    the name
//
// Messages the collector sends (every other byte 0):
//   gc_obj_del -> object server of the object: 0x1202, 672 bytes: location
//     at 80, u32 operation 3 at 152, u32 flags 0x200004 at 156, GC id at 656.
//   gc_obj_ref -> name server of the name: 0x1182, 312 + n bytes: u32
//     operation 5 at 80, u32 flags 0x200000 at 84, name descriptor at 168
//     (length, prefix length, offset 312), location at 216, name at 312.
//   its local request: an image of 0x1202 (672 bytes, destination the
//     server's own id): location at 80, operation 3 at 152, flags 0x108004 at
//     156, GC id at 656; made by the daemon's request factory and run with
//     qox_stor_req_process.
// Drop message 0x1008: u32 0 at 80, u32 count at 84, count GC ids from 88;
// answered with the request itself (0x1009).
//
// Everything runs on the daemon's loop thread.
#pragma once

#include <cstdint>

#include "qox/loop.h"
#include "qox/rbtree.h"
#include "qox/util.h"
#include "qox_quarn/bt_storage.h"
#include "qox_quarn/btree.h"
#include "qox_quarn/clnt_ctx.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/qox_quarn_req.h"

enum qox_stor_gc_op : uint32_t {
    QOX_GC_NONE = 0,
    QOX_GC_OBJ_DEL = 1,
    QOX_GC_OBJ_REF = 2,
    QOX_GC_NAME_REF = 3,
    QOX_GC_NAME_VALIDATE = 4,
};

enum : uint32_t {
    QOX_GC_ENTRY_HEAD = 104,
    QOX_GC_ENTRY_OFF_OP = 0,
    QOX_GC_ENTRY_OFF_EPOCH = 8,
    QOX_GC_ENTRY_OFF_ARRIVAL = 16,
    QOX_GC_ENTRY_OFF_LOC = 24,
    QOX_GC_ENTRY_OFF_NAME_DESC = 96,

    QOX_GC_DROP_OFF_COUNT = 84,
    QOX_GC_DROP_OFF_IDS = 88,

    QOX_GC_OBJ_MSG_SIZE = 672,
    QOX_GC_OBJ_OFF_LOC = 80,
    QOX_GC_OBJ_OFF_OP = 152,
    QOX_GC_OBJ_OFF_FLAGS = 156,
    QOX_GC_OBJ_OFF_GC_ID = 656,
    QOX_GC_OBJ_DEL_FLAGS = 0x200004,
    QOX_GC_OBJ_LOCAL_FLAGS = 0x108004,
    QOX_GC_OBJ_OP_UNREF = 3,

    QOX_GC_NAME_MSG_HEAD = 312,
    QOX_GC_NAME_OFF_OP = 80,
    QOX_GC_NAME_OFF_FLAGS = 84,
    QOX_GC_NAME_OFF_DESC = 168,
    QOX_GC_NAME_OFF_LOC = 216,
    QOX_GC_NAME_OP_VALIDATE = 5,
    QOX_GC_NAME_FLAGS = 0x200000,

    QOX_GC_MAX_IN_FLIGHT = 128,
    QOX_GC_AGE_MS = 40000,          // young entries and hot window; hot-mark ageing period
    QOX_GC_SCAN_MS = 2000,
    QOX_GC_BHASH_ORDER = 17,
};

struct qox_stor_gc;
struct qox_stor_gc_ctx;

// The daemon's request without a peer for a 672-byte object-message image
// (the image stays valid until the request completes); null when it cannot
// make one (the entry is tried again in a later pass).
typedef qox_stor_req* (*qox_stor_gc_req_factory)(qox_stor_gc* gc, uint8_t* image);

struct qox_stor_gc {
    qox_stor_fw* fw;
    qox_stor_bts* bts;
    qox_btree* index;
    qox_stor_gc_req_factory factory;
    rb_root in_flight_tree;         // qox_stor_gc_ctx by GC id
    uint32_t in_flight;
    uint32_t waiting;               // entries the current pass left for later
    uint64_t start_us;
    qox_bhash_ageing hot;
    qox_timer hot_timer;
    qox_timer scan_timer;
    uint64_t scan_epoch;
    uint64_t scan_time_us;
    uint32_t completed;             // the last walk reached the end of the index
    uint32_t scan_state;            // 0 idle, 1 walk stopped, 2 walking
    uint32_t synced;                // this pass's durability wait is done
    uint32_t cursor_valid;
    qox_stor_clnt_ctx walk_ctx;     // wakeup: gc_scan_restart
    qox_stor_clnt_ctx sync_ctx;
    qox_btree_iter_cbs cbs;
    uint8_t cursor[QOX_STOR_GC_ID_SIZE];
    void* batch;                    // entries of the leaf just walked, submitted after it
    void* priv;                     // the owner's
    uint64_t passes;                // passes ended (statistics, tests)
    uint64_t damaged;               // damaged entries met (statistics, tests)
    uint32_t stopped;               // qox_stor_gc_fini ran
};

// Start the collector: hot timer every 40000 ms, first scan after 2000 ms.
// The index must be a variable-key tree whose keys take 16 bytes.
void qox_stor_gc_init(qox_stor_gc* gc, qox_stor_fw* fw, qox_stor_bts* bts, qox_btree* index,
                      qox_stor_gc_req_factory factory);
// Stop the collector (a daemon's shutdown callback, before the storage
// closes): timers off, nothing new starts. Entries still in flight stay in
// the index for the next run; their completions only free their memory,
// and requests waiting for them are woken at once with 40. So the collector's own
// memory must outlive them (daemons keep it until the process ends).
// Calling it again does nothing.
void qox_stor_gc_fini(qox_stor_gc* gc);

// The GC id of an object location.
void qox_stor_gc_make_id(const qox_stor_obj_loc* loc, uint8_t id[QOX_STOR_GC_ID_SIZE]);
// The same from a digest (an all-zero one becomes the id with 1 in its
// second word).
void qox_stor_gc_id_from_digest(const uint8_t digest[16], uint8_t id[QOX_STOR_GC_ID_SIZE]);

// Inside a request, before adding `id`: 0 the id may be added; 1 the request
// waits (for the entry in flight with that id, or a block) and runs again;
// -1 the request failed (70 when the id is already recorded, or the
// storage's error).
int qox_stor_gc_prepare(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id);
// Record an entry in the request's transaction (after qox_stor_gc_prepare
// in the same run); `desc` and `name_base` give the name (the name is at
// name_base + desc->off), required unless `op` is gc_obj_del. An entry
// already present stays as it is. 0 done; 1 waiting; -1 the request failed
// with the storage's error.
int qox_stor_gc_add(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id, uint32_t op, const qox_stor_obj_loc* loc,
                    const qox_stor_name_desc* desc, const uint8_t* name_base);
// The request context's status after looking `id` up: 0 found, 1 waiting,
// -1 failed (ctx.error 8 when absent).
int qox_stor_gc_lookup_id(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id);
// Delete `id` in the request's transaction; status as above.
int qox_stor_gc_drop_id(qox_stor_gc* gc, qox_stor_req* req, const uint8_t* id);
// Handler step of a drop message (0x1008): deletes each id in the request's
// transaction from req->pos on (ids not recorded are skipped). 0 when every
// id is handled (the caller commits, then marks the request done, which
// sends the message back as 0x1009); 1 waiting (run it again when woken);
// -1 the request failed (2 for a malformed message, else the storage's
// error).
int qox_stor_gc_drop(qox_stor_gc* gc, qox_stor_req* req);

void qox_stor_gc_hot_item(qox_stor_gc* gc, const qox_stor_obj_id* oid);
int qox_stor_gc_is_hot_item(qox_stor_gc* gc, const qox_stor_obj_id* oid);
int qox_stor_gc_is_pending(qox_stor_gc* gc, const uint8_t* id);
// 1 when `id` is in flight. An entry in flight under another location is
// logged and also reported as pending (the caller leaves it alone).
int qox_stor_gc_chk_pending(qox_stor_gc* gc, const uint8_t* id, const qox_stor_obj_loc* loc);
