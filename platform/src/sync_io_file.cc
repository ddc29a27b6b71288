// The synchronous file object over a descriptor: every operation does its
// work on the calling thread, stores the result in the operation and returns
// it; callbacks are not called.
//
// `write` is durable when it returns (pwrite, then fdatasync); `write_delayed`
// may stay in the page cache until a later sync. A caller that wants many
// writes under one sync uses write_delayed and then fdatasync.
#include <errno.h>

#include <new>

#include "fileio_internal.h"
#include "qox/fs.h"
#include "qox/mem.h"

namespace {

const qox_file_ops kSyncFileOps = {
    /* op_alloc */ qox_sync_io_file_op_alloc,
    /* read */ qox_sync_io_file_read,
    /* write */ qox_sync_io_file_write,
    /* write_delayed */ qox_sync_io_file_write_delayed,
    /* truncate */ qox_sync_io_file_truncate,
    /* fdatasync */ qox_sync_io_file_fdatasync,
    /* fsync */ qox_sync_io_file_fsync,
    /* op_free */ qox_sync_io_file_op_free,
    /* get_error */ qox_sync_io_file_get_error,
    /* finalize */ qox_sync_io_file_finalize,
};

int64_t store(qox_io_op* op, int64_t result) {
    op->result = result;
    return result;
}

}  // namespace

qox_file* qox_sync_io_file_alloc(int fd) {
    auto* f = static_cast<qox_file*>(qox_malloc(sizeof(qox_file)));
    if (!f) return nullptr;
    f->ops = &kSyncFileOps;
    f->fd = fd;
    f->mgr = nullptr;
    return f;
}

qox_io_op* qox_sync_io_file_op_alloc(qox_file* f) {
    void* mem = qox_malloc(sizeof(qox_io_op));
    if (!mem) return nullptr;
    auto* op = new (mem) qox_io_op();
    op->file = f;
    return op;
}

int64_t qox_sync_io_file_read(qox_io_op* op, void* buf, uint64_t len, uint64_t off) {
    return store(op, qox_sync_nread(op->file->fd, buf, len, static_cast<off_t>(off)));
}

int64_t qox_sync_io_file_write(qox_io_op* op, const void* buf, uint64_t len, uint64_t off) {
    int64_t n = qox_sync_nwrite(op->file->fd, buf, len, static_cast<off_t>(off));
    if (n < 0) return store(op, n);
    int r = qox_fs_fdatasync(op->file->fd);
    return store(op, r < 0 ? r : n);
}

int64_t qox_sync_io_file_write_delayed(qox_io_op* op, const void* buf, uint64_t len, uint64_t off) {
    return store(op, qox_sync_nwrite(op->file->fd, buf, len, static_cast<off_t>(off)));
}

int64_t qox_sync_io_file_truncate(qox_io_op* op, uint64_t len) {
    qox_might_block();
    return store(op, qox_fs_ftruncate(op->file->fd, static_cast<off_t>(len)));
}

int64_t qox_sync_io_file_fdatasync(qox_io_op* op) {
    qox_might_block();
    return store(op, qox_fs_fdatasync(op->file->fd));
}

int64_t qox_sync_io_file_fsync(qox_io_op* op) {
    return store(op, qox_sync_fsync(op->file->fd));
}

void qox_sync_io_file_op_free(qox_io_op* op) {
    if (!op) return;
    op->~qox_io_op();
    qox_free(op);
}

int qox_sync_io_file_get_error(qox_io_op* op) {
    return op->result < 0 ? static_cast<int>(op->result) : 0;
}

int qox_sync_io_file_finalize(qox_file* f, void (*cb)(void* ctx, int err), void* ctx) {
    int err = f->fd >= 0 ? qox_fs_close(f->fd) : 0;
    qox_free(f);
    if (cb) cb(ctx, err);
    return err;
}
