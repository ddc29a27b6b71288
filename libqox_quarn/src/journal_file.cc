// Journal files: create, write-and-sync, open with header check, bind and
// close. Each is a chain of steps run by journal_op.cc.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/journal_format.h"
#include "qox_quarn/stor_damage.h"

// Error code of a failed platform call.
static int code_of(int64_t err) { return static_cast<int>(qox_stor_errno_code(static_cast<int>(err))); }

// A full disk is the caller's to report (once, as it waits for space);
// other failures are logged at level 0 where they happen.
static int fail_level(int64_t err) { return err == -ENOSPC || err == -EDQUOT ? 7 : 0; }

// A write whose count falls short of the request failed all the same.
static int64_t write_result(const qox_io_op* io, uint64_t want) {
    // A count equal to the request passes through, and so does a negative error. With want 4096, a
    // result of 512 becomes -EIO, while -ENOSPC comes back unchanged.
    if (io->result >= 0 && static_cast<uint64_t>(io->result) != want) return -EIO;
    return io->result;
}

// ---- stand-alone operations: create, create-and-write, write-and-sync ------------------

static void standalone_fini(journal_op* op) {
    // Frees what standalone_alloc made, with the op itself last because the lines before still
    // read it. It leaves op->file alone: the create chain has handed its file to a close by then,
    // and in journal_write_fsync the file is the caller's.
    journal_op_release_io(op);
    journal_op_release_fmgr(op);
    qox_free(op->buf);
    qox_free(op->path);
    qox_free(op);
}

// Copies both path and data, so the caller's memory need not outlive the call even when the steps
// run later. The op starts zeroed, which leaves the write offset at 0 and the file null until
// someone sets them.
static journal_op* standalone_alloc(qox_fmgr* mgr, const char* path, const void* data, uint32_t len) {
    auto* op = static_cast<journal_op*>(qox_zalloc(sizeof(journal_op)));
    if (!op) qox_alloc_failed();
    op->standalone = 1;
    op->mgr = mgr;
    op->fini = standalone_fini;
    if (path) {
        op->path = qox_strdup(path);
        if (!op->path) qox_alloc_failed();
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty payload
    // still gets one byte.
    op->buf = static_cast<uint8_t*>(qox_malloc(len ? len : 1));
    if (!op->buf) qox_alloc_failed();
    if (len) memcpy(op->buf, data, len);
    op->len = len;
    return op;
}

// Last step of the create chain. It sets no next step, so the chain ends here, and a failed close
// fails the operation even after a good write and sync.
static int create_closed(journal_op* op) {
    if (op->fop->result < 0) {
        qox_log(0, "journal: close failed with err=%d", op->fop->result);
        journal_op_fail(op, op->fop->result, code_of(op->fop->result));
    }
    journal_op_release_fmgr(op);
    return JOURNAL_STEP_GO;
}

// Reached after a successful sync and also after a failed write or sync, so a file that was
// created is closed either way. The file moves from op to the close request, and clearing op->file
// leaves the op no reference to it.
static int create_close(journal_op* op) {
    journal_op_release_io(op);
    qox_fmgr_op* fop = journal_op_fmgr(op, op->path);
    fop->file = op->file;
    op->file = nullptr;
    op->next = create_closed;
    return journal_op_issued_fmgr(op, op->mgr->ops->close(fop));
}

static int create_synced(journal_op* op) {
    if (op->io->result < 0) {
        qox_log(fail_level(op->io->result), "journal: sync file failed with err=%d", static_cast<int>(op->io->result));
        journal_op_fail(op, static_cast<int>(op->io->result), code_of(op->io->result));
    }
    // Set whether or not the sync failed: the error is already recorded and the file still has to
    // be closed.
    op->next = create_close;
    return JOURNAL_STEP_GO;
}

// Checks the write, then starts the sync. On failure the sync is skipped and the I/O request is
// left for create_close to release.
static int create_written(journal_op* op) {
    int64_t r = write_result(op->io, op->len);
    if (r < 0) {
        qox_log(fail_level(r), "journal: write file failed with err=%d", static_cast<int>(r));
        journal_op_fail(op, static_cast<int>(r), code_of(r));
        op->next = create_close;
        return JOURNAL_STEP_GO;
    }
    journal_op_release_io(op);
    qox_io_op* io = journal_op_io(op, op->file);
    op->next = create_synced;
    return journal_op_issued(op, op->file->ops->fsync(io), &io->result);
}

// Takes the new file and writes the whole payload at offset 0. If the create failed there is no
// file to close, so the chain ends without going through create_close.
static int create_created(journal_op* op) {
    if (op->fop->result < 0) {
        qox_log(fail_level(op->fop->result), "journal: create file failed with err=%d", op->fop->result);
        journal_op_fail(op, op->fop->result, code_of(op->fop->result));
        journal_op_release_fmgr(op);
        return JOURNAL_STEP_GO;
    }
    // Must be read before the release below, which gives up the request that holds it.
    op->file = op->fop->file;
    journal_op_release_fmgr(op);
    qox_io_op* io = journal_op_io(op, op->file);
    op->next = create_written;
    return journal_op_issued(op, op->file->ops->write(io, op->buf, op->len, 0), &io->result);
}

// A missing old file is the normal case and is not even traced. Other remove failures don't stop
// the chain: the create that follows decides the outcome.
static int create_removed(journal_op* op) {
    if (op->fop->result < 0 && op->fop->result != -ENOENT)
        qox_trace(7, "remove failed with err=%d", op->fop->result);
    journal_op_release_fmgr(op);
    qox_fmgr_op* fop = journal_op_fmgr(op, op->path);
    op->next = create_created;
    return journal_op_issued_fmgr(op, op->mgr->ops->create(fop));
}

// First step of creation: an old file at the path is removed before the new one is made. The order
// is remove, create, write, sync, close.
static int create_remove(journal_op* op) {
    qox_fmgr_op* fop = journal_op_fmgr(op, op->path);
    op->next = create_removed;
    return journal_op_issued_fmgr(op, op->mgr->ops->remove(fop));
}

int journal_create_and_write_fsync(qox_fmgr* mgr, const char* path, const void* data, uint32_t len,
                                   const journal_completion* c) {
    journal_op* op = standalone_alloc(mgr, path, data, len);
    return journal_op_start(op, create_remove, c);
}

int journal_create(qox_fmgr* mgr, const char* path, const journal_completion* c) {
    uint8_t hdr[JOURNAL_HDR_SIZE];
    journal_hdr_build(hdr, JOURNAL_VERSION, journal_lz4_from_env());
    // The header lives on this stack frame, which may be gone before the write runs. That works
    // because standalone_alloc copies it.
    return journal_create_and_write_fsync(mgr, path, hdr, sizeof hdr, c);
}

// Grows the file to a total size of bytes, synchronously and outside the step chains. Zeros are
// written rather than the size merely being raised, so a lack of space shows up here. A file
// already that long is just synced. Returns 0 or the error.
int journal_reserve(const char* path, uint64_t bytes) {
    qox::Fd fd(qox_fs_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid()) return fd.get();
    struct stat st {};
    int r = qox_fs_fstat(fd.get(), &st);
    if (r != 0) return r;
    const uint64_t from = static_cast<uint64_t>(st.st_size);
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t off = from; off < bytes && r == 0;) {
        // For a 512-byte file and bytes = 2097152, the first pass writes 1048576 bytes at 512 and
        // the second the remaining 1048064 at 1049088. A short write advances off by what was
        // written and the loop carries on.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), bytes - off));
        const ssize_t w = qox_fs_pwrite(fd.get(), zeros.data(), n, static_cast<off_t>(off));
        // A count of 0 is treated as a full disk, since off would not move and the loop would
        // never end.
        if (w < 0)
            r = static_cast<int>(w);
        else if (w == 0)
            r = -ENOSPC;
        else
            off += static_cast<uint64_t>(w);
    }
    if (r == 0) r = qox_fs_fsync(fd.get());
    if (r != 0) {
        // Whatever part was written goes again: the header alone is a
        // valid empty journal, and the space is given back.
        if (qox_fs_ftruncate(fd.get(), static_cast<off_t>(from)) == 0) (void)qox_fs_fsync(fd.get());
    }
    // Still the error that stopped the reservation; the outcome of the truncation does not replace
    // it.
    return r;
}

static int wfs_synced(journal_op* op) {
    if (op->io->result < 0) {
        qox_log(fail_level(op->io->result), "journal: sync file failed with err=%d", static_cast<int>(op->io->result));
        journal_op_fail(op, static_cast<int>(op->io->result), code_of(op->io->result));
    }
    journal_op_release_io(op);
    return JOURNAL_STEP_GO;
}

// The result is taken before the request is released, because write_result reads it from there. A
// failed or short write ends the chain without a sync.
static int wfs_written(journal_op* op) {
    int64_t r = write_result(op->io, op->len);
    journal_op_release_io(op);
    if (r < 0) {
        qox_log(fail_level(r), "journal: write file failed with err=%d", static_cast<int>(r));
        journal_op_fail(op, static_cast<int>(r), code_of(r));
        return JOURNAL_STEP_GO;
    }
    qox_io_op* io = journal_op_io(op, op->file);
    op->next = wfs_synced;
    return journal_op_issued(op, op->file->ops->fsync(io), &io->result);
}

static int wfs_write(journal_op* op) {
    qox_io_op* io = journal_op_io(op, op->file);
    op->next = wfs_written;
    return journal_op_issued(op, op->file->ops->write(io, op->buf, op->len, op->off), &io->result);
}

// Runs write then sync on a file the caller already has open. No step closes it, so it must stay
// open until the operation completes. Manager and path are null because no step here uses them.
int journal_write_fsync(qox_file* f, uint64_t off, const void* data, uint32_t len, const journal_completion* c) {
    journal_op* op = standalone_alloc(nullptr, nullptr, data, len);
    op->file = f;
    op->off = off;
    return journal_op_start(op, wfs_write, c);
}

// ---- open ------------------------------------------------------------------------------

void journal_bind_file(journal* j, qox_file* f, const journal_params* p, uint64_t data_start) {
    j->file = f;
    j->version = p->version;
    j->mode_4k = p->mode_4k;
    j->preexpand = p->preexpand;
    j->read_only = p->read_only;
    j->lz4 = p->lz4;
    j->debug = p->debug;
    j->async_mode = p->async_mode;
    j->next_seq = 1;
    const uint64_t block = j->mode_4k ? JOURNAL_BLOCK_4K : JOURNAL_BLOCK_512;
    // Rounds the start of data up to a whole block. With a block of 4096, a data_start of 512
    // gives (512 + 4095) / 4096 * 4096 = 4096, and 8192 stays 8192.
    j->write_pos = (data_start + block - 1) / block * block;
    j->durable_end = j->write_pos;
    j->written_end = 0;
    j->synced_size = 0;
    j->end = journal_end{};
}

static int open_bad_closed(journal_op* op) {
    // The header's error stays the operation's; a close failure only logs.
    if (op->fop->result < 0) qox_log(0, "journal: close failed with err=%d", op->fop->result);
    journal_op_release_fmgr(op);
    return JOURNAL_STEP_GO;
}

// Closes a file whose header was refused. The journal was never bound to it, so op->file is the
// reference to hand over.
static int open_bad_close(journal_op* op) {
    journal_op_release_io(op);
    qox_fmgr_op* fop = journal_op_fmgr(op, op->j->path);
    fop->file = op->file;
    op->file = nullptr;
    op->next = open_bad_closed;
    return journal_op_issued_fmgr(op, op->mgr->ops->close(fop));
}

// A header sector of zeros was never written (the file was created and
// the power failed before its header reached the disk).
static bool header_unwritten(const uint8_t* hdr) {
    for (uint32_t i = 0; i < JOURNAL_HDR_READ; i++)
        if (hdr[i]) return false;
    return true;
}

// Judges the header just read and either binds the journal to the file or fails the operation and
// goes on to close it.
static int open_header(journal_op* op) {
    journal* j = op->j;
    const int64_t r = op->io->result;
    uint32_t version = 0, flags = 0;
    // Set up front so that all the early returns below close the file; the success path clears it
    // again.
    op->next = open_bad_close;
    if (r < 0) {
        qox_log(0, "journal: read header failed with err=%d", static_cast<int>(r));
        journal_op_fail(op, static_cast<int>(r), code_of(r));
        return JOURNAL_STEP_GO;
    }
    // Tested before the header check, so an empty or all-zero file sets hdr_empty and is not
    // reported as damage. A zero-length file arrives here with r = 0.
    if (r < JOURNAL_HDR_READ || header_unwritten(op->buf)) {
        // What an interrupted create leaves: the caller tells whether that
        // may be skipped.
        j->hdr_empty = 1;
        qox_log(1, "journal %s: header is empty (%d bytes read)", j->path, static_cast<int>(r));
        journal_op_fail(op, -EINVAL, QOX_ERR_BAD_JOURNAL);
        return JOURNAL_STEP_GO;
    }
    switch (journal_hdr_check(op->buf, &version, &flags)) {
    case JOURNAL_HDR_BAD_MAGIC:
        qox_log(0, "journal: inncorrect header signature");
        qox_stor_damage(j->path, JOURNAL_HDR_MAGIC_OFF, "bad journal signature");
        journal_op_fail(op, -EINVAL, QOX_ERR_BAD_JOURNAL);
        return JOURNAL_STEP_GO;
    case JOURNAL_HDR_BAD_VERSION:
        qox_log(0, "journal: inncorrect or unsupported journal version %u", version);
        qox_stor_damage(j->path, JOURNAL_HDR_VERSION_OFF, "journal version %u", version);
        journal_op_fail(op, -EINVAL, QOX_ERR_BAD_JOURNAL);
        return JOURNAL_STEP_GO;
    case JOURNAL_HDR_BAD_CRC:
        qox_log(0, "journal: incorrect header checksum");
        qox_stor_damage(j->path, JOURNAL_HDR_CRC_OFF, "header checksum mismatch");
        journal_op_fail(op, -EINVAL, QOX_ERR_BAD_JOURNAL);
        return JOURNAL_STEP_GO;
    case JOURNAL_HDR_OK:
        break;
    }
    journal_op_release_io(op);
    qox_free(op->buf);
    op->buf = nullptr;
    journal_params p{};
    p.version = version;
    // The block size is not a flag in the header: versions above JOURNAL_VERSION_512 use 4K
    // blocks, that version and lower ones the 512 layout.
    p.mode_4k = version > JOURNAL_VERSION_512 ? 1 : 0;
    p.preexpand = 1;
    // journal_open stored the read-only flag, 0 or 1, in op->len.
    p.read_only = op->len;
    p.lz4 = (flags & JOURNAL_FLAG_LZ4) ? 1 : 0;
    p.debug = op->debug;
    p.async_mode = 0;
    journal_bind_file(j, op->file, &p, JOURNAL_DATA_START);
    // The journal now owns the file. Clearing the next step as well cancels the close chosen at
    // the top.
    op->file = nullptr;
    op->next = nullptr;
    return JOURNAL_STEP_GO;
}

static int open_opened(journal_op* op) {
    qox_fmgr_op* fop = op->fop;
    if (fop->result < 0) {
        qox_log(0, "journal: open failed with err=%d", fop->result);
        journal_op_fail(op, fop->result, code_of(fop->result));
        journal_op_release_fmgr(op);
        return JOURNAL_STEP_GO;
    }
    op->file = fop->file;
    journal_op_release_fmgr(op);
    op->buf = static_cast<uint8_t*>(qox_zalloc(JOURNAL_HDR_READ));
    if (!op->buf) qox_alloc_failed();
    qox_io_op* io = journal_op_io(op, op->file);
    op->next = open_header;
    return journal_op_issued(op, op->file->ops->read(io, op->buf, JOURNAL_HDR_READ, 0), &io->result);
}

static int open_start(journal_op* op) {
    qox_fmgr_op* fop = journal_op_fmgr(op, op->j->path);
    op->next = open_opened;
    return journal_op_issued_fmgr(op, op->mgr->ops->open(fop, static_cast<int>(op->len)));
}

int journal_open(journal* j, qox_fmgr* mgr, const char* path, int read_only, int debug,
                 const journal_completion* c) {
    // The manager is tested too because the file is bound only after the header passes: an open
    // still under way has mgr set and file null.
    if (j->file || j->mgr) qox_bug("journal %s: opened twice", path);
    j->mgr = mgr;
    j->path = qox_strdup(path);
    if (!j->path) qox_alloc_failed();
    // The operation is embedded in the journal, so the journal must stay alive until completion.
    // Closing uses the same op.
    journal_op* op = &j->op;
    op->mgr = mgr;
    op->len = read_only ? 1 : 0;
    op->debug = debug ? 1 : 0;
    return journal_op_start(op, open_start, c);
}

// ---- close -----------------------------------------------------------------------------

static int close_done(journal_op* op) {
    if (op->fop->result < 0) {
        qox_log(0, "journal: close failed with err=%d", op->fop->result);
        journal_op_fail(op, op->fop->result, code_of(op->fop->result));
    }
    journal_op_release_fmgr(op);
    return JOURNAL_STEP_GO;
}

static int close_start(journal_op* op) {
    journal_op_release_io(op);
    qox_fmgr_op* fop = journal_op_fmgr(op, op->j->path);
    fop->file = op->file;
    op->file = nullptr;
    op->next = close_done;
    return journal_op_issued_fmgr(op, op->mgr->ops->close(fop));
}

int journal_close(journal* j, const journal_completion* c) {
    if (!j->file) qox_bug("journal %s: closed while not open", j->path ? j->path : "?");
    // Batches still in flight, held back or waiting for space would need the file, so the caller
    // has to drain them first.
    if (j->inflight || j->held || !qox_list_empty(&j->nospace))
        qox_bug("journal %s: closed with batches in flight", j->path ? j->path : "?");
    // The writer is stopped before the file is taken from the journal and closed.
    journal_writer_stop(j);
    journal_op* op = &j->op;
    op->mgr = j->mgr;
    op->file = j->file;
    // Cleared before the close even starts, so a second journal_close stops at the check above.
    j->file = nullptr;
    return journal_op_start(op, close_start, c);
}
