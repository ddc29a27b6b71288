// The asynchronous local file manager: opens, creates and removes files by
// path, and the files it opens run their operations, all on one file-job
// connection of the manager's process, one at a time in submission order;
// every completion runs on the loop. An operation without a callback runs
// on the calling thread instead and returns its result.
//
// Files are created O_EXCL with mode 0600 and opened O_NOFOLLOW, and a
// create or remove is complete only once the directory has been synced. As
// with the synchronous file, `write` is durable when it completes and
// `write_delayed` is not.
#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <new>

#include "fileio_internal.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace {

enum : uint32_t {
    OP_CREATE = 1,
    OP_OPEN,
    OP_REMOVE,
    OP_CLOSE,
    IO_READ,
    IO_WRITE,
    IO_WRITE_DELAYED,
    IO_TRUNCATE,
    IO_FDATASYNC,
    IO_FSYNC,
    IO_FINALIZE,
};

struct LocalMgr {
    qox_fmgr base;
    qox_process* proc;
    qox_file_job_conn* conn;
    // Files opened and not yet closed, counted on the connection thread: a
    // file outliving its manager would queue work on a freed connection.
    std::atomic<int> open_files{0};
};

// Finalize carries its callback in a small operation of its own.
struct FinalizeOp {
    qox_io_op op;
    void (*cb)(void* ctx, int err);
    void* cb_ctx;
};

LocalMgr* mgr_of(qox_fmgr* m) { return qox_container_of(m, LocalMgr, base); }
LocalMgr* mgr_of(qox_file* f) { return static_cast<LocalMgr*>(f->mgr); }

extern const qox_file_ops kLocalFileOps;

// ---- files ----------------------------------------------------------------------------

qox_file* file_new(int fd, LocalMgr* m) {
    auto* f = static_cast<qox_file*>(qox_malloc(sizeof(qox_file)));
    if (!f) return nullptr;
    f->ops = &kLocalFileOps;
    f->fd = fd;
    f->mgr = m;
    m->open_files++;
    return f;
}

qox_io_op* file_op_alloc(qox_file* f) {
    void* mem = qox_malloc(sizeof(qox_io_op));
    if (!mem) return nullptr;
    auto* op = new (mem) qox_io_op();
    op->file = f;
    return op;
}

void file_op_free(qox_io_op* op) {
    if (!op) return;
    op->~qox_io_op();
    qox_free(op);
}

int io_routine(void* arg) {
    auto* op = static_cast<qox_io_op*>(arg);
    int fd = op->file->fd;
    int64_t r;
    switch (op->kind) {
    case IO_READ:
        r = qox::fio::full_read(fd, op->buf, op->len, op->offset);
        break;
    case IO_WRITE:
        r = qox::fio::full_write(fd, op->buf, op->len, op->offset);
        if (r >= 0) {
            int s = qox_fs_fdatasync(fd);
            if (s < 0) r = s;
        }
        break;
    case IO_WRITE_DELAYED:
        r = qox::fio::full_write(fd, op->buf, op->len, op->offset);
        break;
    case IO_TRUNCATE:
        r = qox_fs_ftruncate(fd, static_cast<off_t>(op->len));
        break;
    case IO_FDATASYNC:
        r = qox_fs_fdatasync(fd);
        break;
    case IO_FSYNC:
        r = qox_fs_fsync(fd);
        break;
    case IO_FINALIZE:
        r = fd >= 0 ? qox_fs_close(fd) : 0;
        mgr_of(op->file)->open_files--;
        break;
    default:
        r = -EINVAL;
    }
    // Byte counts may exceed an int: the full result travels in the operation.
    op->result = r;
    return 0;
}

void io_done(qox_file_job* job, int) {
    auto* op = qox_container_of(job, qox_io_op, job);
    if (op->kind == IO_FINALIZE) {
        auto* fin = qox_container_of(op, FinalizeOp, op);
        int err = static_cast<int>(op->result);
        qox_free(op->file);
        void (*cb)(void*, int) = fin->cb;
        void* ctx = fin->cb_ctx;
        fin->~FinalizeOp();
        qox_free(fin);
        if (cb) cb(ctx, err);
        return;
    }
    if (op->cb) op->cb(op, op->ctx);
}

int64_t io_submit(qox_io_op* op, uint32_t kind, void* buf, uint64_t len, uint64_t off) {
    LocalMgr* m = mgr_of(op->file);
    op->kind = kind;
    op->buf = buf;
    op->len = len;
    op->offset = off;
    op->result = 0;
    if (!op->cb && kind != IO_FINALIZE) {
        // No callback: done here, on the calling thread (see fileio.h).
        qox_might_block();
        io_routine(op);
        return op->result;
    }
    qox_file_job_init(&op->job, m->proc, io_routine, op, io_done);
    return qox_file_job_submit(m->conn, &op->job);
}

int64_t file_read(qox_io_op* op, void* buf, uint64_t len, uint64_t off) {
    return io_submit(op, IO_READ, buf, len, off);
}
int64_t file_write(qox_io_op* op, const void* buf, uint64_t len, uint64_t off) {
    return io_submit(op, IO_WRITE, const_cast<void*>(buf), len, off);
}
int64_t file_write_delayed(qox_io_op* op, const void* buf, uint64_t len, uint64_t off) {
    return io_submit(op, IO_WRITE_DELAYED, const_cast<void*>(buf), len, off);
}
int64_t file_truncate(qox_io_op* op, uint64_t len) { return io_submit(op, IO_TRUNCATE, nullptr, len, 0); }
int64_t file_fdatasync(qox_io_op* op) { return io_submit(op, IO_FDATASYNC, nullptr, 0, 0); }
int64_t file_fsync(qox_io_op* op) { return io_submit(op, IO_FSYNC, nullptr, 0, 0); }

int file_get_error(qox_io_op* op) { return op->result < 0 ? static_cast<int>(op->result) : 0; }

int file_finalize(qox_file* f, void (*cb)(void* ctx, int err), void* ctx) {
    if (!cb) {
        qox_might_block();
        int r = f->fd >= 0 ? qox_fs_close(f->fd) : 0;
        qox_free(f);
        return r;
    }
    void* mem = qox_malloc(sizeof(FinalizeOp));
    if (!mem) return -ENOMEM;
    auto* fin = new (mem) FinalizeOp();
    fin->op.file = f;
    fin->cb = cb;
    fin->cb_ctx = ctx;
    int r = static_cast<int>(io_submit(&fin->op, IO_FINALIZE, nullptr, 0, 0));
    if (r < 0) {
        fin->~FinalizeOp();
        qox_free(fin);
    }
    return r;
}

const qox_file_ops kLocalFileOps = {
    /* op_alloc */ file_op_alloc,
    /* read */ file_read,
    /* write */ file_write,
    /* write_delayed */ file_write_delayed,
    /* truncate */ file_truncate,
    /* fdatasync */ file_fdatasync,
    /* fsync */ file_fsync,
    /* op_free */ file_op_free,
    /* get_error */ file_get_error,
    /* finalize */ file_finalize,
};

// ---- manager operations --------------------------------------------------------------------

int create_file(qox_fmgr_op* op) {
    int fd = qox_fs_open(op->path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fd;
    // Without a durable name the file would not survive a power failure: a
    // create whose directory sync fails is undone and reported failed.
    int r = qox_fs_fsync_parent(op->path);
    if (r == 0) {
        op->file = file_new(fd, mgr_of(op->mgr));
        if (op->file) return 0;
        r = -ENOMEM;
    }
    qox_fs_close(fd);
    qox_fs_unlink(op->path);
    return r;
}

int open_file(qox_fmgr_op* op) {
    int fd = qox_fs_open(op->path, (op->read_only ? O_RDONLY : O_RDWR) | O_NOFOLLOW, 0);
    if (fd < 0) return fd;
    op->file = file_new(fd, mgr_of(op->mgr));
    if (op->file) return 0;
    qox_fs_close(fd);
    return -ENOMEM;
}

int remove_file(qox_fmgr_op* op) {
    int r = qox_fs_unlink(op->path);
    return r < 0 ? r : qox_fs_fsync_parent(op->path);
}

int mgr_routine(void* arg) {
    auto* op = static_cast<qox_fmgr_op*>(arg);
    switch (op->kind) {
    case OP_CREATE:
        return create_file(op);
    case OP_OPEN:
        return open_file(op);
    case OP_REMOVE:
        return remove_file(op);
    case OP_CLOSE:
        mgr_of(op->file)->open_files--;
        return op->file->fd >= 0 ? qox_fs_close(op->file->fd) : 0;
    }
    return -EINVAL;
}

void mgr_done(qox_file_job* job, int result) {
    auto* op = qox_container_of(job, qox_fmgr_op, job);
    op->result = result;
    if (op->kind == OP_CLOSE) {
        qox_free(op->file);
        op->file = nullptr;
    }
    if (op->cb) op->cb(op, op->ctx);
}

int mgr_submit(qox_fmgr_op* op, uint32_t kind) {
    if (kind == OP_CLOSE && !op->file) return -EBADF;
    if (kind != OP_CLOSE && !op->path) return -EINVAL;
    LocalMgr* m = mgr_of(op->mgr);
    op->kind = kind;
    op->result = 0;
    if (!op->cb) {
        // No callback: done here, on the calling thread (see fileio.h).
        qox_might_block();
        op->result = mgr_routine(op);
        if (kind == OP_CLOSE) {
            qox_free(op->file);
            op->file = nullptr;
        }
        return op->result;
    }
    qox_file_job_init(&op->job, m->proc, mgr_routine, op, mgr_done);
    return qox_file_job_submit(m->conn, &op->job);
}

qox_fmgr_op* mgr_op_alloc(qox_fmgr* m, const char* path) {
    void* mem = qox_malloc(sizeof(qox_fmgr_op));
    if (!mem) return nullptr;
    auto* op = new (mem) qox_fmgr_op();
    op->mgr = m;
    op->path = nullptr;
    if (path && !(op->path = qox_strdup(path))) {
        op->~qox_fmgr_op();
        qox_free(op);
        return nullptr;
    }
    return op;
}

int mgr_create(qox_fmgr_op* op) { return mgr_submit(op, OP_CREATE); }
int mgr_open(qox_fmgr_op* op, int read_only) {
    op->read_only = read_only;
    return mgr_submit(op, OP_OPEN);
}
int mgr_remove(qox_fmgr_op* op) { return mgr_submit(op, OP_REMOVE); }
int mgr_close(qox_fmgr_op* op) { return mgr_submit(op, OP_CLOSE); }

void mgr_op_free(qox_fmgr_op* op) {
    if (!op) return;
    qox_free(op->path);
    op->~qox_fmgr_op();
    qox_free(op);
}

int mgr_get_error(qox_fmgr_op* op) { return op->result; }

const qox_fmgr_ops kLocalMgrOps = {
    /* op_alloc */ mgr_op_alloc,
    /* create */ mgr_create,
    /* open */ mgr_open,
    /* remove */ mgr_remove,
    /* close */ mgr_close,
    /* op_free */ mgr_op_free,
    /* get_error */ mgr_get_error,
};

}  // namespace

int qox_local_file_mgr_init(qox_process* p, qox_fmgr** out) {
    if (!p) return -EINVAL;
    void* mem = qox_malloc(sizeof(LocalMgr));
    if (!mem) return -ENOMEM;
    auto* m = new (mem) LocalMgr();
    m->base.ops = &kLocalMgrOps;
    m->proc = p;
    int r = qox_file_job_conn_start(p, &m->conn);
    if (r < 0) {
        m->~LocalMgr();
        qox_free(m);
        return r;
    }
    *out = &m->base;
    return 0;
}

void qox_local_file_mgr_fini(qox_fmgr* m) {
    if (!m) return;
    LocalMgr* lm = mgr_of(m);
    // Runs what is queued; those completions still come on the loop.
    qox_file_job_conn_stop(lm->conn);
    if (int n = lm->open_files.load()) qox_bug("local file manager finished with %d files open", n);
    lm->~LocalMgr();
    qox_free(lm);
}
