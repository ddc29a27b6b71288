// Blocking work off the loop: file jobs, per-file I/O requests, file
// objects and the local file manager. All of it runs on worker threads over
// the file backend (qox/fs.h) and completes on the loop of the submitting
// process; nothing ever completes inside its submit call.
//
// - File jobs run a routine on a worker and then their completion on the
//   loop. A file-job connection is one worker thread of its own that runs
//   its jobs one at a time in submission order; it is separate from the data
//   I/O workers, so a checkpoint never waits behind data reads. Jobs
//   submitted without a connection run on the process's shared job pool.
// - I/O requests are submitted to a file's sync I/O context and run on the
//   process's data I/O workers (several at once). A sync request (fsync or
//   fdatasync) starts only when every write submitted to that context before
//   it has finished, so a sync covers every earlier write; later writes may
//   run while it is in flight. A flush-range request only starts write-back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "qox/base.h"
#include "qox/list.h"
#include "qox/loop.h"

// ---- file jobs -----------------------------------------------------------------

struct qox_file_job;
// Runs on a worker thread; its return value becomes the job's result.
typedef int (*qox_file_job_routine)(void* arg);
// Runs on the loop with the routine's result.
typedef void (*qox_file_job_done)(qox_file_job* job, int result);

struct qox_file_job {
    qox_list link;
    qox_process* proc;
    qox_file_job_routine routine;
    void* arg;
    qox_file_job_done done;
    int result;
    std::atomic<int> busy;      // 1 from submit until the completion has run
};

struct qox_file_job_conn;

QOX_EXPORT void qox_file_job_init(qox_file_job* job, qox_process* p, qox_file_job_routine routine, void* arg,
                                  qox_file_job_done done);
// Submit on `conn` (null: the process's shared job pool). Submitting a job
// that is still busy is a broken invariant. 0 or -errno.
QOX_EXPORT int qox_file_job_submit(qox_file_job_conn* conn, qox_file_job* job);
// Start a file-job connection on `p`. 0 and *out, or -errno.
QOX_EXPORT int qox_file_job_conn_start(qox_process* p, qox_file_job_conn** out);
// Stop it after the jobs already submitted have run (their completions
// still run on the loop); frees the connection.
QOX_EXPORT void qox_file_job_conn_stop(qox_file_job_conn* conn);

// ---- I/O requests ----------------------------------------------------------------

enum qox_ioreq_op : uint32_t {
    QOX_IOREQ_READ = 1,
    QOX_IOREQ_WRITE = 2,
    QOX_IOREQ_FSYNC = 3,
    QOX_IOREQ_FDATASYNC = 4,
    QOX_IOREQ_FLUSH_RANGE = 5,
    QOX_IOREQ_PUNCH_HOLE = 6,
};

struct qox_sync_ioreq;
typedef void (*qox_ioreq_done)(qox_sync_ioreq* req);

struct qox_sync_ioreq {
    qox_list link;
    uint32_t op;            // qox_ioreq_op
    uint32_t flags;         // caller's hint bits, carried unchanged
    int fd;
    void* buf;
    uint64_t len;
    uint64_t offset;
    int64_t result;         // bytes transferred (a short count is retried to the end) or -errno
    qox_ioreq_done done;    // runs on the loop
    void* priv;             // the caller's
    uint64_t seq;           // internal: submission order within the context
};

// The per-file context that orders syncs after earlier writes.
struct qox_sync_io_impl;
struct qox_sync_io_ctx {
    qox_sync_io_impl* impl;
};

QOX_EXPORT int qox_sync_io_ctx_init(qox_sync_io_ctx* ctx, qox_process* p);
// Requests still in flight must have completed before fini.
QOX_EXPORT void qox_sync_io_ctx_fini(qox_sync_io_ctx* ctx);
// Requests submitted and not yet completed.
QOX_EXPORT uint32_t qox_sync_io_ctx_inflight(const qox_sync_io_ctx* ctx);

QOX_EXPORT void qox_sync_ioreq_init_read(qox_sync_ioreq* r, int fd, void* buf, uint64_t len, uint64_t off,
                                         uint32_t flags);
QOX_EXPORT void qox_sync_ioreq_init_write(qox_sync_ioreq* r, int fd, const void* buf, uint64_t len, uint64_t off,
                                          uint32_t flags);
QOX_EXPORT void qox_sync_ioreq_init_fsync(qox_sync_ioreq* r, int fd, int datasync);
QOX_EXPORT void qox_sync_ioreq_init_flush_range(qox_sync_ioreq* r, int fd, uint64_t off, uint64_t len);
// Give a range back to the file system (qox_fs_punch_hole); result 0 or -errno.
QOX_EXPORT void qox_sync_ioreq_init_punch_hole(qox_sync_ioreq* r, int fd, uint64_t off, uint64_t len);
// Queue the request (its `done` must be set). 0 or -errno.
QOX_EXPORT int qox_sync_ioreq_submit(qox_sync_io_ctx* ctx, qox_sync_ioreq* r);

// Number of data I/O worker threads of a process (default 4; set before the
// first request).
QOX_EXPORT void qox_set_io_workers(qox_process* p, unsigned n);

// ---- blocking helpers (any thread; they call qox_might_block) ----------------------

// Read or write exactly `len` bytes at `off` (short transfers continue);
// the byte count (less only at end of file for reads) or -errno.
QOX_EXPORT ssize_t qox_sync_nread(int fd, void* buf, size_t len, off_t off);
QOX_EXPORT ssize_t qox_sync_nwrite(int fd, const void* buf, size_t len, off_t off);
// The same at the descriptor's current position.
QOX_EXPORT ssize_t qox_sync_sread(int fd, void* buf, size_t len);
QOX_EXPORT ssize_t qox_sync_swrite(int fd, const void* buf, size_t len);
QOX_EXPORT int qox_sync_fsync(int fd);

// ---- file objects and file managers -------------------------------------------------
//
// A file object starts with its operation table; an operation is allocated
// from the file, started with one of the table's calls and completes through
// its callback. Two implementations share the table:
// - qox_sync_io_file_*: over a descriptor, synchronous: the call does the
//   work on the calling thread, stores the result and returns it (the
//   callback is not called);
// - files of the local file manager: asynchronous: the call queues the work
//   on the manager's connection and returns 0; the callback runs on the loop.
//   An operation whose callback is null runs synchronously instead, on the
//   calling thread, like the synchronous implementation (stores the result
//   in the operation and returns it); this holds for the manager's own
//   operations too. Startup code on the loop and the workers of other
//   file-job connections use this; it never waits for the loop.

struct qox_file;
struct qox_io_op;
typedef void (*qox_io_op_cb)(qox_io_op* op, void* ctx);

struct qox_io_op {
    qox_file* file;
    int64_t result;         // bytes transferred or -errno
    qox_io_op_cb cb;
    void* ctx;
    // internal
    qox_file_job job;
    uint32_t kind;
    void* buf;
    uint64_t len;
    uint64_t offset;
};

struct qox_file_ops {
    qox_io_op* (*op_alloc)(qox_file* f);
    int64_t (*read)(qox_io_op* op, void* buf, uint64_t len, uint64_t off);
    int64_t (*write)(qox_io_op* op, const void* buf, uint64_t len, uint64_t off);
    // A write that may stay in the page cache (no ordering promise beyond
    // a later sync).
    int64_t (*write_delayed)(qox_io_op* op, const void* buf, uint64_t len, uint64_t off);
    int64_t (*truncate)(qox_io_op* op, uint64_t len);
    int64_t (*fdatasync)(qox_io_op* op);
    int64_t (*fsync)(qox_io_op* op);
    void (*op_free)(qox_io_op* op);
    int (*get_error)(qox_io_op* op);
    // Close the file and free it; the callback (if any) runs when done.
    int (*finalize)(qox_file* f, void (*cb)(void* ctx, int err), void* ctx);
};

struct qox_file {
    const qox_file_ops* ops;
    int fd;
    void* mgr;              // the manager that opened it, or null
};

// The synchronous implementation over a descriptor.
QOX_EXPORT qox_file* qox_sync_io_file_alloc(int fd);
QOX_EXPORT qox_io_op* qox_sync_io_file_op_alloc(qox_file* f);
QOX_EXPORT int64_t qox_sync_io_file_read(qox_io_op* op, void* buf, uint64_t len, uint64_t off);
QOX_EXPORT int64_t qox_sync_io_file_write(qox_io_op* op, const void* buf, uint64_t len, uint64_t off);
QOX_EXPORT int64_t qox_sync_io_file_write_delayed(qox_io_op* op, const void* buf, uint64_t len, uint64_t off);
QOX_EXPORT int64_t qox_sync_io_file_truncate(qox_io_op* op, uint64_t len);
QOX_EXPORT int64_t qox_sync_io_file_fdatasync(qox_io_op* op);
QOX_EXPORT int64_t qox_sync_io_file_fsync(qox_io_op* op);
QOX_EXPORT void qox_sync_io_file_op_free(qox_io_op* op);
QOX_EXPORT int qox_sync_io_file_get_error(qox_io_op* op);
QOX_EXPORT int qox_sync_io_file_finalize(qox_file* f, void (*cb)(void* ctx, int err), void* ctx);

// File managers: open, create and remove files by path.
struct qox_fmgr;
struct qox_fmgr_op;
typedef void (*qox_fmgr_cb)(qox_fmgr_op* op, void* ctx);

struct qox_fmgr_op {
    qox_fmgr* mgr;
    char* path;
    qox_file* file;         // opened or created; the one to close
    int result;             // 0 or -errno
    qox_fmgr_cb cb;
    void* ctx;
    // internal
    qox_file_job job;
    uint32_t kind;
    int read_only;
};

struct qox_fmgr_ops {
    qox_fmgr_op* (*op_alloc)(qox_fmgr* m, const char* path);
    int (*create)(qox_fmgr_op* op);             // O_CREAT|O_EXCL, mode 0600, then fsync of the directory
    int (*open)(qox_fmgr_op* op, int read_only);
    int (*remove)(qox_fmgr_op* op);             // unlink, then fsync of the directory
    int (*close)(qox_fmgr_op* op);
    void (*op_free)(qox_fmgr_op* op);
    int (*get_error)(qox_fmgr_op* op);
};

struct qox_fmgr {
    const qox_fmgr_ops* ops;
};

// The asynchronous local file manager: its operations and those of the
// files it opens run on a file-job connection of `p` and complete on the loop.
QOX_EXPORT int qox_local_file_mgr_init(qox_process* p, qox_fmgr** out);
QOX_EXPORT void qox_local_file_mgr_fini(qox_fmgr* m);
