// The B-tree storage file: superblock, open and creation, the storage's
// services to the block cache, root changes and sequence numbers.
#include "qox_quarn/bt_storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/btree_format.h"
#include "qox_quarn/log_format.h"
#include "qox_quarn/stor_damage.h"
#include "qox_quarn/stor_err.h"

namespace {

// Opens, creates and closes a storage that keeps several B-trees in one index file, with optional
// data pools and a transaction log. Block 0 is the superblock, which stays held in s->super while
// the storage is open and carries the root ids, checkpoint number, epoch and saved sequence
// number. An open checks the stored descriptors, replays and fsyncs the log's images, and only
// then reads the superblock through the cache and sets up the trees. Later changes to the
// superblock mark the block dirty in the cache and edit it in place; its checksum is filled in
// when it is saved.
qox_stor_bts* bts_of_cb(qox_stor_callbacks* cb) { return qox_container_of(cb, qox_stor_bts, cb); }
qox_stor_bts* bts_of_file(qox_stor_file* f) { return qox_container_of(f, qox_stor_bts, index_file); }

// ---- superblock checks ------------------------------------------------------------------------

struct open_args {
    const qox_btree_descr* descrs;
    uint32_t count;
    const qox_stor_data_descr* data;
    uint32_t blk_size;
};

// Checks of a stored superblock that the descriptor part allows (the CRC
// needs the whole block). Null when it passes, else the reason and the
// offset where the check failed.
const char* check_descr_part(const uint8_t* sb, const open_args& a, uint32_t* where) {
    *where = BTS_VERSION_OFF;
    // Each step sets *where before its test, so the offset is right whichever test fails. The
    // version comes first, as the later offsets mean something only in a known layout.
    if (qox_get_le32(sb + BTS_VERSION_OFF) != BTS_VERSION) return "incompatible version";
    *where = BTS_NINDEXES_OFF;
    if (qox_get_le32(sb + BTS_NINDEXES_OFF) != a.count) return "unexpected number of indexes";
    *where = BTS_DATA_DESCR_OFF;
    if (a.data) {
        uint8_t want[DATA_DESCR_SIZE];
        qox_stor_data_descr_encode(a.data, want);
        // The descriptor is compared in its encoded form, so any difference in pools or sizes
        // refuses the open, not just a different pool count.
        if (memcmp(sb + BTS_DATA_DESCR_OFF, want, DATA_DESCR_SIZE) != 0) return "incompatible associated data descriptor";
    } else {
        // Any byte of the descriptor, not only its pool count: a storage
        // without pools keeps it all zero.
        static const uint8_t zero[DATA_DESCR_SIZE] = {};
        if (memcmp(sb + BTS_DATA_DESCR_OFF, zero, DATA_DESCR_SIZE) != 0) return "data descriptor is not specified";
    }
    *where = BTS_BLK_SIZE_OFF;
    if (qox_get_le32(sb + BTS_BLK_SIZE_OFF) != a.blk_size) return "incompatible block size";
    for (uint32_t i = 0; i < a.count; i++) {
        const uint8_t* e = sb + bts_entry_off(i);
        uint8_t want[BT_DESCR_SIZE];
        qox_btree_descr_encode(&a.descrs[i], want);
        *where = bts_entry_off(i);
        if (qox_get_le32(e + BTS_ENTRY_RES0_OFF) || qox_get_le32(e + BTS_ENTRY_RES1_OFF) ||
            memcmp(e + BTS_ENTRY_DESCR_OFF, want, BT_DESCR_SIZE) != 0)
            return "incompatible index format";
        const uint64_t root = qox_get_le64(e + BTS_ENTRY_ROOT_OFF);
        *where = bts_entry_off(i) + BTS_ENTRY_ROOT_OFF;
        // A root must lie in the index file, container 0, and past block 1. Block 0 is the
        // superblock, so a root id there would make a tree overwrite it.
        if (root == QOX_STOR_BLK_NONE || qox_stor_blk_is_data(root) || qox_stor_blk_container(root) != 0 ||
            qox_stor_blk_n(root) <= 1)
            return "invalid root block";
    }
    return nullptr;
}

// ---- the storage's callbacks --------------------------------------------------------------------

qox_stor_file* bts_get_file(qox_stor_callbacks* cb, uint64_t id) {
    qox_stor_bts* s = bts_of_cb(cb);
    if (!qox_stor_blk_is_data(id)) return qox_stor_blk_container(id) == 0 ? &s->index_file : nullptr;
    return s->has_data ? qox_stor_data_file_of(&s->data, id) : nullptr;
}

void bts_chkpt_notify(qox_stor_callbacks* cb, uint64_t n) {
    qox_stor_bts* s = bts_of_cb(cb);
    // Checkpoint numbers go up by exactly one: with 7 in the superblock only 8 is accepted. A gap
    // or a repeat stops the process, because the next open hands the stored number to the cache to
    // be matched against the log.
    if (QOX_UNLIKELY(!s->super || n != qox_get_le64(s->super->data + BTS_CHKPT_OFF) + 1))
        qox_bug("checkpoint %llu does not follow the superblock's", static_cast<unsigned long long>(n));
    s->cache.ops.dirty(&s->cache.ops, s->super);
    qox_put_le64(s->super->data + BTS_CHKPT_OFF, n);
}

// The index file's fsync operation: wait for an fsync that starts after now.
int bts_fsync(qox_stor_file* f, qox_stor_clnt_ctx* ctx) {
    qox_stor_bts* s = bts_of_file(f);
    // Passing next_sn, and not the number of an fsync already under way, is what makes the wait
    // cover writes finished just before this call.
    int st = qox_stor_fsync_wait(&s->index_sync, s->index_sync.next_sn, ctx);
    return st == 0 ? qox_stor_clnt_set_running(ctx) : st;
}

void bts_on_super_save(qox_stor_blk* b) {
    // The sum treats its own field as zeros, so the old checksum still in the block does not
    // affect the new one.
    const uint32_t crc = bts_super_crc(b->data, b->size);
    qox_put_le32(b->data + BTS_CRC_OFF, crc);
    qox_trace(7, "chksum=%#x", crc);
}

void bts_root_cb(qox_btree* t) {
    auto* s = static_cast<qox_stor_bts*>(t->user);
    // The index number comes from the tree's position in s->trees, so the callback works only for
    // handles stored in that array. The check below also rejects trees that open_contents has not
    // counted in nindexes yet.
    const uint32_t i = static_cast<uint32_t>(t - s->trees);
    qox_log(7, "[%u] #%llx becomes root", i, static_cast<unsigned long long>(qox_btree_root_id(t)));
    if (QOX_UNLIKELY(i >= s->nindexes)) qox_bug("root change of index %u of %u", i, s->nindexes);
    s->cache.ops.dirty(&s->cache.ops, s->super);
    qox_put_le64(s->super->data + bts_entry_off(i) + BTS_ENTRY_ROOT_OFF, qox_btree_root_id(t));
}

// Every record must be framed soundly and name a block of this storage's
// files with that block's size, before the first image is written.
int bts_log_check_cb(void* arg, const uint8_t* rec, uint32_t len) {
    auto* s = static_cast<qox_stor_bts*>(arg);
    // Records of other types carry no block image and pass unchecked.
    if (qox_get_le16(rec + LOG_REC_TYPE_OFF) != REC_BLK) return 0;
    const uint64_t id = qox_get_le64(rec + LOG_BLK_ID_OFF);
    const uint32_t dlen = len - LOG_BLK_DATA_OFF;
    bool fits;
    if (id == QOX_STOR_BLK_NONE) {
        fits = false;
    } else if (!qox_stor_blk_is_data(id)) {
        // An index image must be exactly one block long, since all trees and the superblock share
        // one block size.
        fits = qox_stor_blk_container(id) == 0 && dlen == s->blk_size;
    } else {
        const uint32_t pool = qox_stor_blk_container(id);
        // A data image may be shorter than a block but not empty. Its upper limit is the larger of
        // the pool's block size and the region size: with 4096 and 8192, up to 8192 bytes pass.
        fits = s->has_data && pool < s->data.descr.npools && dlen > 0 &&
               dlen <= std::max(s->data.pools[pool].blk_size, s->data.descr.region_size);
    }
    if (fits) return 0;
    qox_stor_damage(s->log_base, 0, "log record of block #%llx with %u bytes fits no file of %s",
                    static_cast<unsigned long long>(id), dlen, s->index_path);
    return -1;
}

int bts_log_replay_cb(void* arg, const uint8_t* rec, uint32_t len) {
    auto* s = static_cast<qox_stor_bts*>(arg);
    const int r = qox_stor_blk_cache_replay(&s->cache, rec, len);
    // Only -ENOSPC keeps its value, so that a full disk can be told from a log that cannot be
    // applied; other failures become -1.
    return r == -ENOSPC ? r : r == 0 ? 0 : -1;
}

// ---- open and close --------------------------------------------------------------------------------

char* dup_str(const char* p) {
    char* d = qox_strdup(p);
    if (!d) qox_alloc_failed();
    return d;
}

// Undo what an open did so far.
void bts_release(qox_stor_bts* s) {
    for (uint32_t i = 0; i < s->nindexes; i++) qox_btree_fini(&s->trees[i]);
    s->nindexes = 0;
    if (s->super) s->cache.ops.release(&s->cache.ops, s->super);
    s->super = nullptr;
    if (s->alloc_open) qox_stor_blk_allocator_fini(&s->index_alloc);
    s->alloc_open = 0;
    if (s->data_open) qox_stor_data_allocator_fini(&s->data);
    s->data_open = 0;
    if (s->cache_open) qox_stor_blk_cache_fini(&s->cache);
    s->cache_open = 0;
    if (s->index_file.fd >= 0) {
        // The file is opened well before its I/O context is started, so a failed open can get here
        // with a descriptor but no context.
        if (s->index_file.sio.impl) qox_sync_io_ctx_fini(&s->index_file.sio);
        qox_fs_close(s->index_file.fd);
    }
    s->index_file.fd = -1;
    if (s->log_open) qox_stor_log_close(&s->log);
    s->log_open = 0;
    qox_free(s->index_path);
    qox_free(s->log_base);
    s->index_path = s->log_base = nullptr;
}

// Releases first and records the error after that. A code of 0 still becomes an I/O error, so the
// context never reports success for a failed open.
int open_failed(qox_stor_bts* s, qox_stor_clnt_ctx* ctx, int code) {
    bts_release(s);
    qox_stor_clnt_set_err(ctx, code ? code : static_cast<int>(QOX_ERR_IO));
    return -1;
}

// Read the descriptor part of a stored superblock and check it. 0 when it
// passes or is not there yet (a storage whose superblock never left the
// log), else a storage error code.
int check_stored_descr(qox_stor_bts* s, const open_args& a) {
    uint8_t head[BTS_DESCR_PART];
    ssize_t n = qox_sync_nread(s->index_file.fd, head, sizeof head, 0);
    if (n < 0) {
        qox_log(7, "failed to read superblock descriptor");
        return static_cast<int>(qox_stor_errno_code(static_cast<int>(n)));
    }
    // A file too short to hold the descriptor is not an error here: replay may still bring the
    // superblock from the log, and open_contents checks it again.
    if (n < static_cast<ssize_t>(sizeof head)) {
        qox_log(7, "failed to read superblock descriptor");
        return 0;
    }
    uint32_t where = 0;
    if (const char* why = check_descr_part(head, a, &where)) {
        qox_log(7, "%s", why);
        qox_log(7, "invalid superblock descriptor");
        return static_cast<int>(qox_stor_damage(s->index_path, where, "superblock: %s", why));
    }
    return 0;
}

// Called after a replay and before open_contents opens the log for new records, so the replayed
// images are on disk by then and no longer depend on the old log.
int fsync_files(qox_stor_bts* s) {
    int r = qox_fs_fsync(s->index_file.fd);
    if (r < 0) {
        qox_log(7, "failed to fsync index %s: %d (%s)", s->index_path, -r, qox_strerror(r));
        return static_cast<int>(qox_stor_errno_code(r));
    }
    for (uint32_t i = 0; s->has_data && i < s->data.descr.npools; i++) {
        r = qox_fs_fsync(s->data.pools[i].file.fd);
        if (r < 0) {
            qox_log(7, "failed to fsync data pool %s[%u]: %d (%s)", s->index_path, i, -r, qox_strerror(r));
            return static_cast<int>(qox_stor_errno_code(r));
        }
    }
    return 0;
}

// Steps of the open that read: the superblock, the allocators' regions
// and the B-trees' roots. 0 or a storage error code.
int open_contents(qox_stor_bts* s, const open_args& a, qox_stor_clnt_ctx* ctx, int create) {
    // Block 0 is fetched through the cache, so later changes to it are logged and checkpointed
    // like those to other blocks. The reference is kept in s->super until bts_release.
    qox_stor_blk* sb = s->cache.ops.get(&s->cache.ops, ctx, 0, s->blk_size, create);
    if (!sb) {
        qox_log(7, "failed to %s super block", create ? "create" : "read");
        return ctx->error ? ctx->error : static_cast<int>(QOX_ERR_IO);
    }
    s->super = sb;
    sb->owner = s;
    sb->on_save = bts_on_super_save;
    if (create) {
        // Zeroing the whole block also gives the checkpoint, epoch and saved sequence number their
        // starting value of 0, and leaves the data descriptor zero when there are no pools, which
        // is what check_descr_part expects.
        memset(sb->data, 0, sb->size);
        qox_put_le32(sb->data + BTS_VERSION_OFF, BTS_VERSION);
        qox_put_le32(sb->data + BTS_BLK_SIZE_OFF, s->blk_size);
        qox_put_le32(sb->data + BTS_NINDEXES_OFF, a.count);
        for (uint32_t i = 0; i < a.count; i++)
            qox_btree_descr_encode(&a.descrs[i], sb->data + bts_entry_off(i) + BTS_ENTRY_DESCR_OFF);
        if (a.data) qox_stor_data_descr_encode(a.data, sb->data + BTS_DATA_DESCR_OFF);
    } else {
        uint32_t where = 0;
        // The descriptor is checked a second time because replay may have replaced the superblock
        // since check_stored_descr read it, or put it there for the first time.
        const char* why = check_descr_part(sb->data, a, &where);
        if (!why && qox_get_le32(sb->data + BTS_CRC_OFF) != bts_super_crc(sb->data, sb->size)) {
            why = "invalid checksum";
            where = BTS_CRC_OFF;
        }
        if (why) {
            qox_log(7, "%s", why);
            qox_log(7, "superblock is invalid");
            return static_cast<int>(qox_stor_damage(s->index_path, where, "superblock: %s", why));
        }
    }

    int r = qox_stor_log_open(&s->log, s->proc, s->log_base);
    if (r != 0) {
        qox_log(7, "failed to create transaction log %s: %d (%s)", s->log_base, -r, qox_strerror(r));
        return static_cast<int>(qox_stor_errno_code(r));
    }
    s->log_open = 1;
    // The log must agree with the checkpoint number in the superblock; otherwise the two do not
    // belong to the same state and the open stops.
    if (qox_stor_blk_cache_start(&s->cache, &s->log, qox_get_le64(sb->data + BTS_CHKPT_OFF)) != 0) {
        qox_log(7, "superblock is invalid");
        return static_cast<int>(qox_stor_damage(s->index_path, BTS_CHKPT_OFF,
                                                "superblock: checkpoint %llu does not match the log",
                                                static_cast<unsigned long long>(qox_get_le64(sb->data + BTS_CHKPT_OFF))));
    }

    // A new epoch, and sequence numbers above every one handed out before.
    s->cache.ops.dirty(&s->cache.ops, sb);
    qox_put_le64(sb->data + BTS_EPOCH_OFF, qox_get_le64(sb->data + BTS_EPOCH_OFF) + 1);
    // Rounds down to a whole step and adds two. Writing S for the step, a stored 3S gives 5S and a
    // new storage starts at 2S. Numbers above 3S may have been used without a durable save, and
    // the save at 4S may itself have been lost, so 5S passes them. The mask needs S to be a power
    // of two.
    const uint64_t saved = (qox_get_le64(sb->data + BTS_SAVED_SN_OFF) & ~(BTS_SN_STEP - 1)) + 2 * BTS_SN_STEP;
    qox_put_le64(sb->data + BTS_SAVED_SN_OFF, saved);
    s->next_sn = saved;
    // The start-up commit of this context makes them durable.
    qox_stor_clnt_data_dirty(ctx, sb->sn);

    struct stat st;
    r = qox_fs_fstat(s->index_file.fd, &st);
    if (r < 0) return static_cast<int>(qox_stor_errno_code(r));
    // The size is taken after replay, which may have made the file longer, so the allocator sees
    // the regions that replay restored.
    if (qox_stor_blk_allocator_init_regions(&s->index_alloc, static_cast<uint64_t>(st.st_size)) != 0) {
        qox_log(7, "failed to initialize index");
        return QOX_ERR_IO;
    }
    if (s->has_data && (r = qox_stor_data_allocator_start(&s->data)) != 0) {
        qox_log(7, "failed to start data allocator");
        return static_cast<int>(qox_stor_errno_code(r));
    }

    for (uint32_t i = 0; i < a.count; i++) {
        // A new tree has no root yet: with create set, qox_btree_init gets a block for it, and the
        // id is written into the superblock below.
        const uint64_t root = create ? QOX_STOR_BLK_NONE : qox_get_le64(sb->data + bts_entry_off(i) + BTS_ENTRY_ROOT_OFF);
        qox_btree* t = &s->trees[i];
        if (qox_btree_init(t, ctx, &s->index_alloc.ops, root, &a.descrs[i], create) != 0) {
            qox_log(7, "failed to initialize B-tree index");
            return ctx->error ? ctx->error : static_cast<int>(QOX_ERR_IO);
        }
        // Counted only after a successful init, since a failed one has already cleaned up its own
        // handle. bts_release then finishes exactly the trees that were set up.
        s->nindexes = i + 1;
        t->user = s;
        t->root_cb = bts_root_cb;
        // The root callback was not installed during init, so the first root id is stored by hand.
        // The superblock is already dirty from the epoch change.
        if (create) qox_put_le64(sb->data + bts_entry_off(i) + BTS_ENTRY_ROOT_OFF, qox_btree_root_id(t));
    }
    return 0;
}

}  // namespace

// Runs over the whole block with four zero bytes in place of the checksum field. A stored block
// can thus be verified without changing it. The size must be larger than the end of that field.
uint32_t bts_super_crc(const uint8_t* blk, uint32_t size) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = qox_crc32(0, blk, BTS_CRC_OFF);
    crc = qox_crc32(crc, zero, 4);
    return qox_crc32(crc, blk + BTS_CRC_OFF + 4, size - BTS_CRC_OFF - 4);
}

int qox_stor_bts_open(qox_stor_bts* s, const char* index_path, const char* log_base, const qox_btree_descr* descrs,
                      uint32_t count, const qox_stor_data_descr* data, qox_stor_clnt_ctx* ctx, qox_process* p,
                      int create) {
    if (QOX_UNLIKELY(count == 0 || count > BTS_MAX_INDEXES)) qox_bug("storage of %u indexes", count);
    if (QOX_UNLIKELY(qox_stor_clnt_waiting(ctx))) qox_bug("storage open with a waiting context");
    const uint32_t blk_size = 1u << descrs[0].log2_blk;
    // All indexes share the block size of the first: log2_blk 12 means 4096 bytes for every tree.
    // It must also be a whole number of allocation units, because the allocator below counts in
    // those.
    for (uint32_t i = 0; i < count; i++)
        if (QOX_UNLIKELY((1u << descrs[i].log2_blk) != blk_size || blk_size % QOX_STOR_BLK_UNIT))
            qox_bug("index %u: blocks of %u bytes in a storage of %u-byte blocks", i, 1u << descrs[i].log2_blk, blk_size);
    // Zero means not set up for every flag that bts_release looks at. The descriptor is set to -1
    // separately, as 0 would be a valid one.
    memset(static_cast<void*>(s), 0, sizeof(*s));
    s->blk_size = blk_size;
    s->proc = p;
    s->index_file.fd = -1;
    s->index_path = dup_str(index_path);
    s->log_base = dup_str(log_base);
    const open_args a{descrs, count, data, blk_size};
    // The open reads synchronously; the context's wakeup is for later.
    qox_stor_wakeup_fn wakeup = ctx->wakeup;
    ctx->wakeup = nullptr;
    // Puts the wakeup back on every way out of the open, failures included.
    struct restore {
        qox_stor_clnt_ctx* c;
        qox_stor_wakeup_fn w;
        ~restore() { c->wakeup = w; }
    } restore_wakeup{ctx, wakeup};

    s->cb.get_file = bts_get_file;
    s->cb.chkpt_notify = bts_chkpt_notify;
    s->index_file.fsync = bts_fsync;
    s->index_file.cb = &s->cb;
    s->index_file.name = s->index_path;
    qox_stor_clnt_init(&s->index_file.ctx);
    qox_stor_fsync_init(&s->index_sync, &s->index_file, s->index_path);

    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    if (create) flags |= O_CREAT | O_TRUNC;
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and a new
    // file is readable and writable by its owner only.
    int fd = qox_fs_open(index_path, flags, 0600);
    if (fd < 0) {
        qox_log(7, "failed to %s %s: %d (%s)", create ? "create" : "open", index_path, -fd, qox_strerror(fd));
        return open_failed(s, ctx, static_cast<int>(qox_stor_errno_code(fd)));
    }
    s->index_file.fd = fd;
    int code;
    if (!create && (code = check_stored_descr(s, a)) != 0) return open_failed(s, ctx, code);

    qox_stor_blk_cache_init(&s->cache, &s->cb);
    s->cache_open = 1;
    // The first size is in allocation units, the others in bytes. The allocator works on the
    // cache's operations, so the cache has to be initialised first.
    qox_stor_blk_allocator_init_ex(&s->index_alloc, blk_size / QOX_STOR_BLK_UNIT, blk_size, blk_size, 0, &s->cache.ops);
    s->alloc_open = 1;
    if (data) {
        s->has_data = 1;
        int r = qox_stor_data_allocator_init(&s->data, p, &s->cache, &s->cb, data, index_path, create);
        if (r != 0) {
            // Taken back so that bts_get_file and other users of the flag do not rely on a data
            // allocator that failed to start.
            s->has_data = 0;
            qox_log(7, "failed to initialize data allocator");
            return open_failed(s, ctx, static_cast<int>(qox_stor_errno_code(r)));
        }
        s->data_open = 1;
    }
    if (create) {
        // The new files' names must survive a crash (the log's own files
        // sync their folder themselves).
        int r = qox_fs_fsync_parent(index_path);
        if (r < 0) return open_failed(s, ctx, static_cast<int>(qox_stor_errno_code(r)));
    } else {
        // The check callback covers the log before the first image is applied, so a bad record
        // late in the log cannot leave the files half updated.
        int r = qox_stor_log_replay_checked(p, log_base, bts_log_check_cb, bts_log_replay_cb, s);
        if (r != 0) {
            qox_log(7, "failed to replay transaction log %s", log_base);
            return open_failed(s, ctx, static_cast<int>(qox_stor_errno_code(r)));
        }
        if ((code = fsync_files(s)) != 0) return open_failed(s, ctx, code);
    }
    int r = qox_sync_io_ctx_init(&s->index_file.sio, p);
    if (r < 0) {
        qox_log(7, "failed to start sync io");
        return open_failed(s, ctx, static_cast<int>(qox_stor_errno_code(r)));
    }
    if ((code = open_contents(s, a, ctx, create)) != 0) return open_failed(s, ctx, code);
    qox_stor_clnt_set_running(ctx);
    return 0;
}

int qox_stor_bts_open_dir(qox_stor_bts* s, const char* dir, const char* name, const qox_btree_descr* descrs,
                          uint32_t count, const qox_stor_data_descr* data, qox_stor_clnt_ctx* ctx, qox_process* p,
                          int create) {
    const std::string index = std::string(dir) + "/" + name + ".data";
    const std::string jdir = std::string(dir) + "/journal";
    const std::string base = jdir + "/" + name;
    // The limit leaves room for endings added to the base path, such as the ".j" of the log's
    // control file.
    if (index.size() >= 4000 || base.size() >= 4000) {
        qox_stor_clnt_set_err(ctx, QOX_ERR_INVAL);
        return -1;
    }
    if (create) {
        int r = qox_fs_mkdir(jdir.c_str(), 0700);
        if (r == 0) r = qox_fs_fsync_dir(dir);
        // An existing journal folder gives -EEXIST, which skips the fsync and is accepted. A
        // folder made just now has its parent synced so that its name survives a crash.
        if (r < 0 && r != -EEXIST) {
            qox_log(0, "cannot make %s: %s", jdir.c_str(), qox_strerror(r));
            qox_stor_clnt_set_err(ctx, static_cast<int>(qox_stor_errno_code(r)));
            return -1;
        }
    }
    return qox_stor_bts_open(s, index.c_str(), base.c_str(), descrs, count, data, ctx, p, create);
}

// A create is durable by its first commit, which lands in the log long
// before a checkpoint writes the superblock into the index file. The log's
// control block and empty journals exist from the start of the create on,
// so their presence alone proves nothing: a create killed before its commit
// leaves them, and must be run again rather than be opened. Only a log that
// holds a record (or one that cannot be read, which the open will report)
// counts.
static int count_log_record(void* arg, const uint8_t*, uint32_t) {
    ++*static_cast<uint64_t*>(arg);
    return 0;
}

static int probe_log(const char* base) {
    qox_process p{};
    int r = qox_process_init(&p, 0);
    // A positive result is turned into -EIO, because 1 would tell the caller that a storage
    // exists.
    if (r != 0) return r < 0 ? r : -EIO;
    uint64_t records = 0;
    r = qox_stor_log_replay(&p, base, count_log_record, &records);
    qox_process_fini(&p);
    if (r != 0) {
        qox_log(1, "log %s cannot be read (%s): taken for a storage", base, qox_strerror(r));
        return 1;
    }
    return records ? 1 : 0;
}

// Returns 1 when a storage exists, 0 when there is none and a negative errno when it cannot tell.
// An index file long enough for the descriptor settles it; a missing or shorter one leaves the
// decision to the log.
int qox_stor_bts_probe(const char* dir, const char* name) {
    const std::string index = std::string(dir) + "/" + name + ".data";
    const std::string base = std::string(dir) + "/journal/" + name;
    const std::string ctl = base + ".j";
    struct stat st;
    int r = qox_fs_stat(index.c_str(), &st);
    if (r == 0 && st.st_size >= static_cast<off_t>(BTS_DESCR_PART)) return 1;
    if (r < 0 && r != -ENOENT) return r;
    r = qox_fs_stat(ctl.c_str(), &st);
    if (r == -ENOENT) return 0;
    if (r != 0) return r;
    return probe_log(base.c_str());
}

void qox_stor_bts_set_cache_budget(qox_stor_bts* s, uint64_t bytes) {
    qox_log(2, "block cache budget %llu bytes%s", static_cast<unsigned long long>(bytes), bytes ? "" : " (none)");
    qox_stor_blk_cache_set_budget(&s->cache, bytes);
}

bool qox_stor_bts_busy(const qox_stor_bts* s) {
    const qox_stor_blk_cache* c = &s->cache;
    if (c->recs_in_flight) return true;   // failed ones complete too
    if (c->chkpt_state == QOX_CHKPT_LOG || (s->log_open && qox_stor_log_busy(&s->log))) return true;
    // After an I/O error a checkpoint that is past its log phase no longer counts as busy,
    // otherwise a storage whose checkpoint cannot finish could never be closed.
    if (!c->io_error && c->chkpt_state != QOX_CHKPT_IDLE) return true;
    if (qox_stor_fsync_busy(&s->index_sync)) return true;
    if (s->index_file.sio.impl && qox_sync_io_ctx_inflight(&s->index_file.sio)) return true;
    return s->has_data && qox_stor_data_allocator_busy(&s->data);
}

// The caller must first wait until qox_stor_bts_busy is false. Nothing is committed here, so
// changes that still matter need a commit beforehand.
void qox_stor_bts_close(qox_stor_bts* s) {
    if (QOX_UNLIKELY(qox_stor_bts_busy(s))) qox_bug("storage %s closed with I/O in flight", s->index_path);
    qox_log(7, "%s: %u blocks, %u committing", s->index_path, s->cache.nblocks, s->cache.recs_in_flight);
    bts_release(s);
}

int qox_stor_bts_commit(qox_stor_bts* s, qox_stor_clnt_ctx* ctx) { return qox_stor_blk_cache_commit(&s->cache, ctx); }

uint64_t qox_stor_bts_new_sn(qox_stor_bts* s) {
    const uint64_t sn = ++s->next_sn;
    // The superblock is updated only at multiples of the step, which keeps most calls free of
    // block changes. The open makes up for the unsaved rest by skipping ahead.
    if (sn % BTS_SN_STEP == 0) {
        s->cache.ops.dirty(&s->cache.ops, s->super);
        qox_put_le64(s->super->data + BTS_SAVED_SN_OFF, sn);
    }
    return sn;
}

void qox_stor_bts_superblk_dirty(qox_stor_bts* s) { s->cache.ops.dirty(&s->cache.ops, s->super); }

// These three read the held superblock directly, so they need an open storage. The epoch grows by
// one with every open that gets past the log start.
uint64_t qox_stor_bts_epoch(const qox_stor_bts* s) { return qox_get_le64(s->super->data + BTS_EPOCH_OFF); }
uint64_t qox_stor_bts_saved_sn(const qox_stor_bts* s) { return qox_get_le64(s->super->data + BTS_SAVED_SN_OFF); }
uint64_t qox_stor_bts_last_chkpt(const qox_stor_bts* s) { return qox_get_le64(s->super->data + BTS_CHKPT_OFF); }
