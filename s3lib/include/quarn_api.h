// The client API of the object storage: the one way the S3 programs reach
// name servers and object servers.
//
// A process holds one `quarn_api`: its event loop thread "api", an RPC
// engine, the framework client (registration, registry, routing) and the
// cluster environment. A caller describes one piece of work as a
// `quarn_op` (a kind, an argument record and a payload buffer holding the
// name and any data), submits it and later receives one completion callback
// on the loop thread, with state 0 (done) or -1 (failed, `err` set).
//
// Inside, an op is a chain of stages (rows of `quarn_op_stage`). A stage
// takes message slots, builds storage messages (quarn_api_msg.h), sends
// them through the framework's routing and, once every activity of the
// stage has finished, decides: next stage, success or failure. Transient
// errors are retried every 200 ms; a caller that needs a time-out cancels
// the op (error 18). A message whose connection could not be made (11:
// refused, unreachable; it never reached the server, so a resend can never
// apply a change twice) is resent too: the framework reads the running
// services again at once, so a server that moved to another host is found
// at its new address. A server that stays unreachable does not hold an op
// without bound: a message waits at most QUARN_HOLD_MS for a server the
// service list gives no address (then 11), and a slot whose connection-
// level failures (10 to 13) go on for QUARN_UNREACHABLE_MS without a reply
// fails the op with its last code; callers answer "unavailable, try again".
//
// Every op call runs on the loop thread; quarn_api_alloc/init/start/wait/
// release run on the program's main thread.
#pragma once

#include <cstdint>

#include "qox/list.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/stor_env.h"

enum quarn_op_type : uint32_t {
    QUARN_OP_NONE = 0,
    QUARN_OP_PUT = 1,
    QUARN_OP_QUERY = 2,
    QUARN_OP_RDDIR = 3,
    QUARN_OP_UPDATE = 4,
    QUARN_OP_UPDATE_NAME = 5,
    QUARN_OP_READ = 6,
    QUARN_OP_DELETE = 7,
    QUARN_OP_STAT = 8,
};

enum : int32_t {
    QUARN_OP_IDLE = 2,
    QUARN_OP_RUNNING = 1,
    QUARN_OP_DONE = 0,
    QUARN_OP_FAILED = -1,
};

enum : uint32_t {
    QUARN_OP_PAYLOAD_SIZE = 13344,
    QUARN_OP_REPLY_SIZE = 13344,
    QUARN_OP_SCRATCH_SIZE = 256,
    QUARN_REC_HDR_SIZE = 104,       // name record header image
    QUARN_INODE_SIZE = 384,         // object inode image
    QUARN_INST_VER_SIZE = 16,       // instance version {SN, update count}
    QUARN_STAT_REC_SIZE = 32,
    QUARN_STAT_MAX_IDS = 417,
    QUARN_RETRY_MS = 200,
    QUARN_HOLD_MS = 2000,           // wait for a server listed without an address (a period)
    QUARN_UNREACHABLE_MS = 12000,   // connection-level failures of one slot before it gives up (a period)
    QUARN_OP_KINDS = 9,             // kinds 0 to 8
    QUARN_OP_CACHE_MAX = 128,       // released ops kept per kind for reuse
    QUARN_OP_CACHE_BYTES = 8u << 20, // and their bytes in all kinds together
};

// Op flags.
enum : uint8_t {
    QUARN_OPF_START_PENDING = 1,
    QUARN_OPF_DONE_PENDING = 2,
    QUARN_OPF_CANCELLED = 4,
};

// Slot states.
enum : int32_t {
    QUARN_MSG_FREE = 0,
    QUARN_MSG_TAKEN = 1,
    QUARN_MSG_SENT = 2,
    QUARN_MSG_OK = 3,
    QUARN_MSG_ERROR = 4,
    QUARN_MSG_PARKED = 5,
};

struct quarn_op;
struct quarn_msg_ctx;

// A buffer an op lends its caller (put writes, read data, listing pages).
// The caller calls `done` exactly once; it returns the op's error (0: go on).
struct quarn_op_buf {
    uint8_t* data;
    struct {
        uint64_t off;
        uint32_t size;
    } io;
    uint32_t flags;                 // bit 0: last; bit 1 (put data): the caller still reads it
    int (*done)(quarn_op_buf* b);
};

// A put's data buffer handed back (`done`) with bit 1 of its flags is sent
// as any other, but its message is neither lent again nor freed, and the
// put does not end, until the caller has finished reading it: then it
// calls this, once. (The gateway digests a body while it is written.)
enum : uint32_t { QUARN_BUF_LAST = 0x1, QUARN_BUF_READING = 0x2 };
void quarn_put_buf_read_done(quarn_op_buf* b);

struct quarn_op_stage {
    void (*start)(quarn_op* op);
    void (*done)(quarn_op* op);
    const char* name;
};

// 16 bytes: the name at `off` in the payload, its directory prefix (the
// bytes up to and including the last delimiter; a directory's own record:
// the whole name) and an epoch.
struct quarn_name_tag {
    uint16_t len;
    uint16_t prefix_len;
    uint32_t off;
    uint64_t epoch;
};

struct quarn_blob {
    uint32_t off;
    uint32_t len;
};

struct quarn_msg_ctx {
    qox_msg* msg;
    int32_t state;
    uint32_t err;
    uint32_t retry_cnt;
    uint32_t conn_retry_cnt;        // resends after error 11 since the slot was taken or last succeeded
    uint64_t unreach_ms;            // first connection-level failure since then (monotonic ms + 1; 0: none)
    quarn_op* op;
    quarn_op_buf buf;
    qox_list link;                  // op's free list, or the API's retry list
    qox_list qlink;                 // stage queues
    uint64_t seq1, seq2;
    void (*done)(quarn_msg_ctx* c);
    int (*filter)(quarn_msg_ctx* c);
    const char* name;
    uint32_t route;                 // QUARN_ROUTE_*: how a resent message finds its server
};

// A resent message goes to the current owner of its tag; one built for an
// explicit server keeps it.
enum : uint32_t {
    QUARN_ROUTE_FIXED = 0,
    QUARN_ROUTE_NAME = 1,           // name server of the name's directory prefix
    QUARN_ROUTE_OBJ = 2,            // object server of the object id
};

// Argument records, one per kind.
//
// Put (quarn_put.cc). The caller fills the name (its epoch non-zero, from
// quarn_api_mk_epoch), the flags, and for an object the inode image (data
// size at 144, owner at 192 -- never 0 --, statistics ids at 200). Data of 1
// to 4031 bytes travels inline (inline_data, with the inode's data size
// equal to it); larger data is streamed (0x10): write_cb receives buffers
// of up to 134496 bytes, several at a time; the caller fills them strictly
// in object order (io.off = write_end at the moment of filling), sets
// io.size and, on the last one, flags bit 0, and calls done exactly once
// per buffer. Buffers still lent after the last one come back with io.size
// 0. A non-zero return of done means the put has failed or was cancelled:
// fill no more. Without 0x20 the stream must reach write_start + write_len
// (a shorter one fails with 2); with 0x20 it may end earlier and the object
// takes the size reached.
//
// A cancelled put never creates its name and ends with 18. A put whose
// stream failed (cancelled or not) after its object was confirmed removes
// that object once it has reported the failure (the object server's
// collector removes what it could not).
//
// Restart: a finished put kept with quarn_op_acquire may be filled again
// (name, record flags, name data, directory version), given flag 0x4 and
// submitted again: only the name is created, pointing at the object of the
// first run (its location is kept whatever the new name or epoch). The
// caller's reference passes to the API with the submission, as for a new op.
//
// Write-only put (0x10 without 0x1 and 0x2): streams into the existing
// object named by record's location and sets its size to the end reached.
struct quarn_put_args {
    quarn_name_tag name;
    uint8_t record[QUARN_REC_HDR_SIZE];
    uint8_t inode[QUARN_INODE_SIZE];
    quarn_blob obj_meta;
    quarn_blob name_data;
    uint8_t dir_ver[QUARN_INST_VER_SIZE];
    quarn_blob inline_data;
    uint64_t write_start;
    uint64_t write_len;
    uint64_t write_end;
    uint8_t flags;
    uint8_t state_flags;
    uint8_t removal;                // 1: the name is written for a removal (below)
    void (*write_cb)(quarn_op_buf* b);
};

// A name written for a removal (the intent record of a deletion, the state
// that fences it: `removal` of a put or a name update) may take half of the
// name server's free-space reserve while its other writes are refused, so
// that deletions are served on a full disk. Nothing else sets it.

enum : uint8_t {
    QUARN_PUT_OBJ = 0x1,
    QUARN_PUT_NAME = 0x2,
    QUARN_PUT_RESTART = 0x4,
    QUARN_PUT_REPLACE = 0x8,
    QUARN_PUT_STREAM = 0x10,
    QUARN_PUT_SET_SIZE = 0x20,
    QUARN_PUT_COMMIT_META = 0x40,
    QUARN_PUT_CHK_DIR = 0x80,
};

struct quarn_query_args {
    quarn_name_tag name;
    uint8_t record[QUARN_REC_HDR_SIZE];
    uint8_t inode[QUARN_INODE_SIZE];
    quarn_blob obj_meta;            // (reply)
    quarn_blob name_data;           // (reply)
    uint8_t dir_ver[QUARN_INST_VER_SIZE];
    uint8_t flags;                  // 0x1 name, 0x2 object, 0x4 check the directory version
};

enum : uint8_t {
    QUARN_QUERY_NAME = 0x1,
    QUARN_QUERY_OBJ = 0x2,
    QUARN_QUERY_CHK_DIR = 0x4,
};

struct quarn_update_args {
    uint8_t loc[QOX_STOR_OBJ_LOC_SIZE];
    uint8_t inode[QUARN_INODE_SIZE];
    uint64_t owner;
    uint64_t attr_mask;
    quarn_blob meta;
    uint8_t flags;                  // 0x1 replace the metadata
};

struct quarn_update_name_args {
    quarn_name_tag name;
    uint8_t record[QUARN_REC_HDR_SIZE];
    uint64_t attr_mask;
    quarn_blob data;
    uint8_t dir_ver[QUARN_INST_VER_SIZE];
    uint8_t flags;                  // 0x1 replace the data, 0x2 check the directory version
    uint8_t removal;                // 1: written for a removal (as a put's)
};

struct quarn_rddir_args {
    struct {
        uint16_t len;
        uint16_t dir_len;
        uint32_t off;
    } marker;
    quarn_blob prefix;
    char delim[8];
    uint32_t max_items;
    uint64_t delivered;
    uint8_t dir_ver[QUARN_INST_VER_SIZE];
    uint8_t flags;
    void (*page_cb)(quarn_op_buf* b);
};

enum : uint8_t {
    QUARN_RDDIR_AFTER = 0x1,
    QUARN_RDDIR_SKIP_VERSIONS = 0x2,
    QUARN_RDDIR_PREFIX = 0x4,
    QUARN_RDDIR_DELIM = 0x8,
    QUARN_RDDIR_DATA = 0x10,
    QUARN_RDDIR_ONE_VERSION = 0x20,
    QUARN_RDDIR_CHK_DIR = 0x40,
};

// A read holds at most QUARN_READ_WINDOW pieces of its range at once (asked
// for, arrived ahead of the delivery point, or lent to its caller): a caller
// that keeps its buffers stops the read with that much memory. All reads of
// an API hold at most `read_msg_max` pieces (QUARN_READ_API_MAX unless the
// owner sets another), beyond which a read asks for a piece only when it
// holds none: every read goes on, one piece at a time while memory is short.
enum : uint32_t { QUARN_READ_WINDOW = 32, QUARN_READ_API_MAX = 256 };

struct quarn_read_args {
    uint8_t loc[QOX_STOR_OBJ_LOC_SIZE];
    uint8_t inode[QUARN_INODE_SIZE];
    uint64_t offset;
    uint64_t length;
    uint64_t data_end;
    void (*buf_cb)(quarn_op_buf* b);
};

struct quarn_delete_args {
    quarn_name_tag name;
    uint8_t dir_ver[QUARN_INST_VER_SIZE];
    uint8_t flags;                  // 0x1 directory, 0x2 check directory version, 0x4 leased
};

enum : uint8_t {
    QUARN_DELETE_DIR = 0x1,
    QUARN_DELETE_CHK_DIR = 0x2,
    QUARN_DELETE_LEASED = 0x4,
};

struct quarn_stat_args {
    uint64_t hour;
    uint32_t count;
};

struct quarn_op_args {
    quarn_put_args put;
    quarn_query_args query;
    quarn_rddir_args rddir;
    quarn_update_args update;
    quarn_update_name_args update_name;
    quarn_read_args read;
    quarn_delete_args del;
    quarn_stat_args stat;
};

struct quarn_api {
    qox_process* loop;
    qox_rpc_engine rpc;
    qox_stor_fw fw;
    qox_stor_env env;
    uint32_t gen1, gen2;
    qox_job stop_job;
    qox_job* start_job;
    int64_t live_ops;
    uint32_t waiting;
    uint32_t stopping;
    qox_list retry_list;
    qox_timer retry_timer;
    void* owner;
    // Released ops are freed from this job: the loop still touches a job
    // after its routine returns, so an op never frees itself from its own.
    qox_list dead_ops;
    qox_job reap_job;
    // Freed ops wait here, per kind, for the next allocation of their kind:
    // an op is tens of KiB, and fresh memory costs page faults and cache
    // misses on every request, a reused op does not.
    qox_list op_cache[QUARN_OP_KINDS];
    uint32_t op_cached[QUARN_OP_KINDS];
    uint64_t op_cache_bytes;
    qox_timer drain_timer;          // stopping: waits for the connections to close
    uint32_t drain_ticks;
    uint64_t body_msgs;             // write messages held by puts (quarn_put.cc)
    uint64_t read_msgs;             // pieces held by reads (quarn_read.cc)
    uint64_t read_msg_max;          // ... at most, but one per read (QUARN_READ_API_MAX)
};

struct quarn_op {
    uint32_t kind;
    int32_t state;
    uint32_t err;
    uint8_t* payload;
    uint8_t* reply;
    void* ctx;                      // the caller's word
    void (*callback)(quarn_op* op);
    quarn_op_args* args;
    quarn_api* api;
    quarn_op_args a;
    uint8_t payload_buf[QUARN_OP_PAYLOAD_SIZE];
    uint8_t reply_buf[QUARN_OP_REPLY_SIZE];
    alignas(8) uint8_t scratch_area[QUARN_OP_SCRATCH_SIZE];
    void* scratch;
    uint8_t flags;
    const quarn_op_stage* first_stage;
    const quarn_op_stage* stage;
    qox_job start_job, done_job;
    int32_t refs;
    uint32_t slot_cnt;
    uint32_t slots_taken;
    uint32_t pending;
    qox_list free_slots;
    qox_list dead_link;             // on the API's list of ops to free, then in its op cache
    quarn_msg_ctx slots[];          // slot_cnt of them
};

// ---- API object -------------------------------------------------------------------------

quarn_api* quarn_api_alloc();
[[nodiscard]] int quarn_api_init(quarn_api* api, qox_process* loop, uint64_t id);
void quarn_api_set_address(quarn_api* api, const qox_netaddr* addr);
[[nodiscard]] int quarn_api_start(quarn_api* api, qox_job* start_job);
int quarn_api_ready(quarn_api* api);
void quarn_api_wait(quarn_api* api);
void quarn_api_release(quarn_api* api);
void quarn_api_stop(quarn_api* api);
void quarn_api_abort(quarn_api* api);
uint64_t quarn_api_mk_epoch(quarn_api* api);
uint64_t quarn_api_mk_another_epoch(quarn_api* api, uint64_t v);
void quarn_api_set_seed(quarn_api* api, uint64_t seed);

// ---- operations (loop thread) -------------------------------------------------------------

quarn_op* quarn_op_alloc(quarn_api* api, int kind);
void quarn_op_submit(quarn_op* op);
void quarn_op_cancel(quarn_op* op);
void quarn_op_acquire(quarn_op* op);
void quarn_op_release(quarn_op* op);
quarn_op* quarn_op_from_buff(quarn_op_buf* b);
const char* quarn_op_kind_name(uint32_t kind);

// ---- building blocks of the stages ------------------------------------------------------

void op_start(quarn_op* op, const quarn_op_stage* stage);
void op_complete(quarn_op* op);
void op_fail(quarn_op* op, uint32_t err);
void op_auto_release(quarn_op* op);
void op_ref(quarn_op* op);
void op_unref(quarn_op* op);
void op_init(quarn_op* op);

struct quarn_msg_ctx_init {
    void (*done)(quarn_msg_ctx* c);
    int (*filter)(quarn_msg_ctx* c);
    const char* name;
};
quarn_msg_ctx* get_msg_ctx(quarn_op* op, const quarn_msg_ctx_init& init);
void put_msg_ctx(quarn_msg_ctx* c);
void submit_msg_ctx(quarn_msg_ctx* c);
void msg_retry(quarn_msg_ctx* c);
int on_msg_error(quarn_msg_ctx* c);
int on_lease_msg_error(quarn_msg_ctx* c);
// True when the standard filter would retry `err` (error 11 aside).
bool quarn_err_is_transient(uint32_t err);
// The standard retry decision for the error of slot `c`: true for a
// transient code, and for 11 while the slot has resends of it left (this
// counts one). Filters and stages that retry by themselves ask this.
bool quarn_msg_may_retry(quarn_msg_ctx* c);
// Claim the op's scratch area for a state record of type T (zeroed).
void* op_claim_scratch(quarn_op* op, size_t size);
template <typename T>
T* op_scratch(quarn_op* op) {
    static_assert(sizeof(T) <= QUARN_OP_SCRATCH_SIZE);
    return static_cast<T*>(op_claim_scratch(op, sizeof(T)));
}
inline bool op_cancelled(const quarn_op* op) { return op->flags & QUARN_OPF_CANCELLED; }

// Set-ups of the kinds (run by op_init).
void op_query_init(quarn_op* op);
void update_ctx_init(quarn_op* op);
void update_name_ctx_init(quarn_op* op);
void op_rddir_init(quarn_op* op);
void delete_ctx_init(quarn_op* op);
void stat_ctx_init(quarn_op* op);
void op_put_init(quarn_op* op);
void op_read_init(quarn_op* op);

extern const quarn_op_stage op_query_name_cb, op_query_obj_cb, op_update_cb, op_update_name_cb, op_rddir_cb,
    op_delete_cb, op_lease_get_cb, op_chk_dir_cb, op_lease_put_cb, op_stat_cb, op_create_name_cb;
extern const quarn_op_stage op_create_guard_cb, op_create_obj_cb, op_create_write_cb, op_lease_get_for_obj_put_cb,
    op_lease_put_for_obj_put_cb, op_create_cleanup_cb, op_create_drop_cb, op_read_cb;
