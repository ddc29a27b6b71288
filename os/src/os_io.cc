// The data I/O path of the object server: chunks of data-pool blocks,
// preparation of a byte range (at most two chunks), copies through the
// block cache for 4 KiB chunks and direct pool-file I/O for larger ones,
// numbered fsyncs of the pool files, and the replies of object requests.
//
// Durability comes in two parts. Records, block headers and whole 4 KiB
// chunks go through the block cache and the log: durable with their
// commit. The bytes of larger chunks go straight into the pool file:
// durable once an fsync of that file that started after the write has
// completed. A write reply carries the fsync number its data needs (232)
// and the one completed (240); a durable update (0x20) waits for both.
#include <cstring>

#include <sys/stat.h>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"
#include "os_test_hooks.h"

using namespace os_fmt;

namespace {

constexpr uint32_t kFlushMin = 16384;

qox_stor_data_allocator* pools(qox_stor_req* req) { return qox_stor_bts_data(&os_of(req)->stor); }
qox_btree* obj_index(qox_stor_req* req) { return qox_stor_bts_index(&os_of(req)->stor, OS_IDX_OBJ); }
uint32_t flags_of(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_FLAGS); }

void fail(qox_stor_req* req, uint32_t code) {
    if (qox_stor_clnt_data_is_dirty(&req->ctx)) qox_stor_clnt_data_ignore_dirty(&req->ctx);
    qox_stor_req_set_err(req, code);
}

void extent_key(const uint8_t* id, uint64_t n, uint8_t key[OBJ_ID_SIZE]) {
    memcpy(key, id, OBJ_ID_SIZE);
    qox_put_le64(key + OBJ_ID_SIZE - 8, qox_get_le64(id + OBJ_ID_SIZE - 8) + n);
}

// Extent `n` of the object (0: the inode), or null: missing (status 0),
// waiting (1), failed (-1).
uint8_t* find_extent(qox_stor_req* req, const uint8_t* id, uint64_t n) {
    uint8_t key[OBJ_ID_SIZE];
    extent_key(id, n, key);
    uint8_t* rec = qox_btree_lookup_vkey(obj_index(req), &req->ctx, key, OBJ_ID_SIZE);
    if (!rec) {
        if (req->ctx.status == QOX_STOR_FAILED && req->ctx.error == static_cast<int>(QOX_ERR_NOT_FOUND)) {
            if (n == 0) return nullptr;   // the inode: reported as failed
            qox_stor_clnt_set_running(&req->ctx);
        }
        return nullptr;
    }
    const uint32_t want = n == 0 ? INODE_SIZE : EXTENT_SIZE;
    if (qox_btree_vrec_len(rec) != want) {
        qox_stor_clnt_set_err(&req->ctx, n == 0 ? QOX_ERR_NOT_FOUND : QOX_ERR_INVAL);
        return nullptr;
    }
    return qox_btree_vrec_val(rec);
}

// A new extent `n` with no blocks; its blocks within `size` bytes follow.
uint8_t* alloc_extent(qox_stor_req* req, const uint8_t* id, uint64_t n, uint64_t size, int k) {
    uint8_t key[OBJ_ID_SIZE];
    extent_key(id, n, key);
    uint8_t* rec = qox_btree_insert_vkey(obj_index(req), &req->ctx, key, OBJ_ID_SIZE, EXTENT_SIZE);
    if (!rec) {
        if (qox_stor_clnt_waiting(&req->ctx)) qox_bug("%p: extent insertion waits after its lookup", static_cast<void*>(req));
        return nullptr;
    }
    uint8_t* ext = qox_btree_vrec_val(rec);
    qox_put_le32(ext + EXT_OFF_FIRST, static_cast<uint32_t>(16 * n - 1));
    qox_put_le32(ext + 4, 0);
    memset(ext + EXT_OFF_SLOTS, 0xff, EXT_SLOTS * 8);
    if (preallocate_data(req, ext, key, size, k) < 0) return nullptr;
    return ext;
}

// One new data block for a chunk: the header holds the owning record's key.
uint64_t alloc_chunk(qox_stor_req* req, const uint8_t* key, int k) {
    const uint32_t cs = 1u << k;
    qox_stor_blk* b = os_data_alloc(req, cs, os_blk_align(cs), key, DATA_HDR);
    return b ? b->id : QOX_STOR_BLK_NONE;
}

qox_stor_file* data_file(qox_stor_req* req) {
    return qox_stor_get_data_file(pools(req), os_req_of(req)->io.chunk_size);
}

uint64_t since_us(uint64_t t) {
    uint64_t now = get_abs_time_us();
    return now > t ? now - t : 0;
}

void io_done(qox_stor_data_io* dio, int code) {
    auto* req = static_cast<qox_stor_req*>(dio->priv);
    os_req* r = os_req_of(req);
    os_io_ctx* io = &r->io;
    os_service* os = os_of(req);
    if (QOX_UNLIKELY(io->pending == 0)) qox_bug("%p: I/O completion with nothing pending", static_cast<void*>(req));
    io->pending--;
    if (code) {
        qox_trace(7, "%p %s of block #%llx failed: %s", static_cast<void*>(req), io->write ? "write" : "read",
                  static_cast<unsigned long long>(dio->blk_id), qox_stor_err_name(static_cast<uint32_t>(code)));
        if (!io->error) io->error = code;
    } else if (io->write) {
        if (dio->fsync_sn > qox_get_le64(req->hdr + OBJ_OFF_DATA_SN)) qox_put_le64(req->hdr + OBJ_OFF_DATA_SN, dio->fsync_sn);
        if (!io->sync) {
            // Start write-back early, so that the final fsync has less to do.
            const uint64_t start = (qox_stor_blk_off(dio->blk_id) + dio->off) & ~uint64_t(4095);
            const uint64_t end = (qox_stor_blk_off(dio->blk_id) + dio->off + dio->len) & ~uint64_t(4095);
            if (end - start >= kFlushMin) data_pool_flush_range(data_file(req), start, static_cast<uint32_t>(end - start));
        }
        qox_sw_stat_add(&os->wr_lat, since_us(io->start_us));
    } else {
        qox_sw_stat_add(&os->rd_lat, since_us(io->start_us));
    }
    if (io->pending) return;
    r->phase = OS_PH_IO_DONE;
    qox_stor_req_process(req);
}

// Wait for the pool file's fsync number in the reply field: 0 reached, 1
// waiting, -1 failed.
int do_fsync(qox_stor_req* req) {
    os_io_ctx* io = &os_req_of(req)->io;
    if (io->chunk_size == 0 || io->chunk_bits == 0) return 0;   // an empty object has no pool file
    const uint64_t sn = qox_get_le64(req->hdr + OBJ_OFF_DATA_SN);
    qox_trace(7, "%p %llu", static_cast<void*>(req), static_cast<unsigned long long>(sn));
    return data_pool_fsync_dirty(data_file(req), sn, &req->ctx);
}


// The commit a durable update waits for: the one holding every change of
// the object (those its client saw, a number never handed out taken as the
// newest, and those this server made since, such as the asynchronous create
// of a streamed object), or 0 when they are durable.
uint64_t object_commit_sn(qox_stor_req* req) {
    os_service* os = os_of(req);
    qox_stor_blk_cache* c = &os->stor.cache;
    uint64_t sn = qox_get_le64(req->hdr + OBJ_OFF_OBJ_SN);
    const uint64_t made = qox_stor_sn_cache_lookup(&os->sn, req->hdr + OBJ_OFF_ID);
    if (made > sn) sn = made;
    if (sn >= c->cq.open_sn) sn = c->ndirty ? c->cq.open_sn : c->cq.open_sn - 1;
    return sn > c->cq.durable_sn ? sn : 0;
}

// A durable update waits for its data (an fsync of the pool file) and for
// the object's changes (a commit of the log). When the request changed
// nothing itself, both start at once: what the commit holds was made
// before this request and would be committed right after the fsync anyway.
// A request with changes of its own (a new size, new blocks) keeps the
// order data first, then the records that make the data reachable.
void start_object_commit(qox_stor_req* req) {
    if (qox_stor_clnt_data_is_dirty(&req->ctx) || req->ctx.dirty_sn) return;
    qox_stor_blk_cache* c = &os_of(req)->stor.cache;
    const uint64_t sn = object_commit_sn(req);
    if (sn != 0 && sn >= c->cq.open_sn) qox_stor_blk_cache_commit_dirty(c);
}

// A durable update waits for every change of the object (object_commit_sn).
void raise_to_object_sn(qox_stor_req* req) {
    const uint64_t sn = object_commit_sn(req);
    if (sn != 0) qox_stor_clnt_update_dirty_sn(&req->ctx, sn);
}

void finish(qox_stor_req* req) {
    os_req* r = os_req_of(req);
    os_io_ctx* io = &r->io;
    const uint32_t fl = flags_of(req);
    if (io->write || io->sync) {
        const uint64_t compl_sn = io->chunk_bits ? data_pool_fsync_compl_sn(data_file(req)) : 0;
        qox_put_le64(req->hdr + OBJ_OFF_SYNCED_SN, compl_sn);
        qox_trace(8, "%p %llu", static_cast<void*>(req), static_cast<unsigned long long>(compl_sn));
    }
    if (fl & OBJ_FL_DURABLE) raise_to_object_sn(req);
    if (!qox_stor_clnt_data_is_dirty(&req->ctx) && req->ctx.dirty_sn == 0) {
        qox_stor_req_done(req);
        return;
    }
    r->phase = OS_PH_COMMIT;
    int st = os_storage_commit(os_of(req), &req->ctx, 1);
    if (st == QOX_STOR_RUNNING)
        qox_stor_req_done(req);
    else if (st == QOX_STOR_FAILED)
        fail(req, static_cast<uint32_t>(req->ctx.error));
}

void fsync_step(qox_stor_req* req) {
    os_req* r = os_req_of(req);
    const bool first = r->phase != OS_PH_FSYNC;
    r->phase = OS_PH_FSYNC;
    int st = do_fsync(req);
    if (st == QOX_STOR_WAITING) {
        if (first && (flags_of(req) & OBJ_FL_DURABLE)) start_object_commit(req);
        return;
    }
    if (st == QOX_STOR_FAILED) {
        fail(req, static_cast<uint32_t>(req->ctx.error));
        return;
    }
    qox_sw_stat_add(&os_of(req)->sync_lat, since_us(r->io.start_us));
    finish(req);
}

// How many of the `n` bytes at `p` of block `id` lie within its pool file;
// the file's size is looked up again only when the known one falls short.
uint32_t readable(qox_stor_req* req, uint64_t id, uint64_t p, uint32_t n) {
    os_service* os = os_of(req);
    const uint32_t pool = qox_stor_blk_container(id);
    const uint64_t start = qox_stor_blk_off(id) + p;
    uint64_t& known = os->pool_size[pool];
    if (start + n > known) {
        qox_stor_file* f = qox_stor_data_file_of(pools(req), id);
        struct stat st;
        if (f && qox_fs_fstat(f->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > known)
            known = static_cast<uint64_t>(st.st_size);
    }
    if (start >= known) return 0;
    return known - start < n ? static_cast<uint32_t>(known - start) : n;
}

}  // namespace

uint32_t os_blk_align(uint32_t chunk_size) { return chunk_size > 4096 ? DATA_HDR : 4096; }

qox_stor_blk* os_data_alloc(qox_stor_req* req, uint32_t pool_size, uint32_t size, const uint8_t* src, uint32_t len) {
    if (QOX_UNLIKELY(os_test_alloc_fails(qox_stor_get_data_file(pools(req), pool_size)->name))) {
        qox_stor_clnt_set_err(&req->ctx, QOX_ERR_NO_SPACE);
        return nullptr;
    }
    return qox_stor_data_alloc(pools(req), &req->ctx, pool_size, size, src, len);
}

int preallocate_data(qox_stor_req* req, uint8_t* extent, const uint8_t* key, uint64_t size, int k) {
    const int64_t first = static_cast<int32_t>(qox_get_le32(extent + EXT_OFF_FIRST));
    const int64_t from = first < 0 ? 0 : first;
    const uint64_t total = nchunks(size, k);
    const int64_t to = static_cast<int64_t>(total < uint64_t(first + 16) ? total : uint64_t(first + 16));
    qox_trace(7, "%p total=%llu [%lld..%lld)", static_cast<void*>(req), static_cast<unsigned long long>(size),
              static_cast<long long>(from), static_cast<long long>(to));
    for (int64_t c = from; c < to; c++) {
        if (get_extent_data_blk_id(extent, static_cast<int32_t>(c)) != QOX_STOR_BLK_NONE) continue;
        uint64_t id = alloc_chunk(req, key, k);
        if (id == QOX_STOR_BLK_NONE) return -1;
        set_extent_data_blk_id(extent, static_cast<int32_t>(c), id);
    }
    return 0;
}

int obj_prepare_io(qox_stor_req* req, uint8_t* inode, const uint8_t* obj_id, uint64_t offset, uint32_t length,
                   int write, int sync) {
    os_io_ctx* io = &os_req_of(req)->io;
    if (QOX_UNLIKELY(length == 0)) qox_bug("%p: I/O of 0 bytes", static_cast<void*>(req));
    const int k = inode[INO_OFF_CHUNK_BITS];
    if (io->nchunks == 0) {
        const uint64_t d = os_chunk_data(k);
        const uint64_t first = offset / d, last = (offset + length - 1) / d;
        if (QOX_UNLIKELY(last > first + 1)) qox_bug("%p: a range over %llu chunks", static_cast<void*>(req),
                                                    static_cast<unsigned long long>(last - first + 1));
        io->offset = offset;
        io->length = length;
        io->write = static_cast<uint32_t>(write);
        io->sync = static_cast<uint32_t>(sync);
        io->first_chunk = static_cast<uint32_t>(first);
        io->nchunks = static_cast<uint32_t>(last - first + 1);
        io->first_extent = static_cast<uint32_t>(os_chunk_extent(first));
        io->nextents = os_chunk_extent(last) != os_chunk_extent(first) ? 2 : 1;
        io->chunk_bits = k;
        io->chunk_size = 1u << k;
        io->kept = os_blk_align(io->chunk_size);
        qox_trace(7, "%p {%llx} %s%s [%#llx+%#x] %d chunk(s) #%#x %d extent(s) #%#x chunk=%#x, total=%llu",
                  static_cast<void*>(req), static_cast<unsigned long long>(qox_get_le64(obj_id + OBJ_ID_SIZE - 8)),
                  write ? "wr" : "rd", sync ? "+sync" : "", static_cast<unsigned long long>(offset), length,
                  io->nchunks, io->first_chunk, io->nextents, io->first_extent, io->chunk_size,
                  static_cast<unsigned long long>(qox_get_le64(inode + INO_OFF_SIZE)));
    }
    const uint64_t size = qox_get_le64(inode + INO_OFF_SIZE);
    // Read phase: every extent and kept head of the range, holes noted.
    bool missing_ext = false, missing_blk = false;
    for (uint32_t i = 0; i < io->nchunks; i++) {
        const uint64_t c = io->first_chunk + i;
        uint8_t* ext = find_extent(req, obj_id, os_chunk_extent(c));
        io->chunk[i].blk_id = QOX_STOR_BLK_NONE;
        io->chunk[i].head = nullptr;
        if (!ext) {
            if (req->ctx.status != QOX_STOR_RUNNING) return req->ctx.status;
            missing_ext = true;
            continue;
        }
        uint64_t id = get_extent_data_blk_id(ext, static_cast<int32_t>(c));
        if (id == QOX_STOR_BLK_NONE) {
            missing_blk = true;
            continue;
        }
        qox_stor_blk* b = qox_stor_data_lookup(pools(req), &req->ctx, id, io->kept);
        if (!b) return req->ctx.status;
        io->chunk[i].blk_id = id;
        io->chunk[i].head = b;
    }
    if (!write || (!missing_ext && !missing_blk)) return 0;

    // A write fills its holes: missing extents, then missing blocks. Nothing
    // waits from here on; records are found again after each insertion.
    for (uint32_t i = 0; i < io->nchunks; i++) {
        if (io->chunk[i].blk_id != QOX_STOR_BLK_NONE) continue;
        const uint64_t c = io->first_chunk + i;
        const uint64_t n = os_chunk_extent(c);
        uint8_t* ext = find_extent(req, obj_id, n);
        if (!ext) {
            if (QOX_UNLIKELY(req->ctx.status == QOX_STOR_WAITING))
                qox_bug("%p: extent lookup waits in the change phase", static_cast<void*>(req));
            if (req->ctx.status == QOX_STOR_FAILED || n == 0) {
                if (req->ctx.status != QOX_STOR_FAILED) qox_stor_clnt_set_err(&req->ctx, QOX_ERR_IO);
                return -1;
            }
            if (!(ext = alloc_extent(req, obj_id, n, size, k))) return -1;
        }
        uint64_t id = get_extent_data_blk_id(ext, static_cast<int32_t>(c));
        if (id == QOX_STOR_BLK_NONE) {
            uint8_t key[OBJ_ID_SIZE];
            extent_key(obj_id, n, key);
            id = alloc_chunk(req, key, k);
            if (id == QOX_STOR_BLK_NONE) return -1;
            set_extent_data_blk_id(ext, static_cast<int32_t>(c), id);
        }
        qox_stor_blk* b = qox_stor_data_lookup(pools(req), &req->ctx, id, io->kept);
        if (QOX_UNLIKELY(!b)) qox_bug("%p: new block #%llx not held", static_cast<void*>(req), static_cast<unsigned long long>(id));
        io->chunk[i].blk_id = id;
        io->chunk[i].head = b;
    }
    return 0;
}

int obj_schedule_io(qox_stor_req* req, uint8_t* buf) {
    os_req* r = os_req_of(req);
    os_io_ctx* io = &r->io;
    if (QOX_UNLIKELY(io->nchunks == 0)) qox_bug("%p: I/O of no chunk", static_cast<void*>(req));
    const uint64_t d = os_chunk_data(io->chunk_bits);
    uint64_t p = io->offset - uint64_t(io->first_chunk) * d + DATA_HDR;
    uint32_t remaining = io->length;
    uint8_t* pos = buf;
    io->buf = buf;
    io->error = 0;
    io->start_us = get_abs_time_us();
    r->phase = OS_PH_IO;
    for (uint32_t i = 0; i < io->nchunks && remaining; i++, p = DATA_HDR) {
        os_io_chunk* ch = &io->chunk[i];
        if (ch->blk_id == QOX_STOR_BLK_NONE) {
            if (QOX_UNLIKELY(io->write)) qox_bug("%p: write into a hole", static_cast<void*>(req));
            uint32_t n = static_cast<uint32_t>(remaining < io->chunk_size - p ? remaining : io->chunk_size - p);
            memset(pos, 0, n);
            pos += n;
            remaining -= n;
            continue;
        }
        if (p < io->kept) {
            uint32_t n = static_cast<uint32_t>(remaining < io->kept - p ? remaining : io->kept - p);
            if (io->write) {
                qox_stor_data_dirty(pools(req), &req->ctx, ch->head);
                memcpy(ch->head->data + p, pos, n);
            } else {
                memcpy(pos, ch->head->data + p, n);
            }
            pos += n;
            remaining -= n;
            p += n;
        }
        uint32_t n = static_cast<uint32_t>(remaining < io->chunk_size - p ? remaining : io->chunk_size - p);
        if (n == 0) continue;
        uint32_t len = n;
        if (!io->write) {
            // Blocks never written lie past the end of a sparse pool file:
            // those bytes read as zeros.
            len = readable(req, ch->blk_id, p, n);
            memset(pos + len, 0, n - len);
        }
        if (len) {
            int rc = io->write ? qox_stor_data_write(pools(req), &ch->io, ch->blk_id, static_cast<uint32_t>(p), pos, len,
                                                     io_done, req)
                               : qox_stor_data_read(pools(req), &ch->io, ch->blk_id, static_cast<uint32_t>(p), pos, len,
                                                    io_done, req);
            if (rc) {
                if (!io->error) io->error = rc;
                break;
            }
            io->pending++;
        }
        pos += n;
        remaining -= n;
    }
    qox_trace(7, "%p %u %s ops pending", static_cast<void*>(req), io->pending, io->write ? "wr" : "rd");
    if (io->pending) return 1;
    r->phase = OS_PH_IO_DONE;
    return 0;
}

void obj_fsync(qox_stor_req* req) {
    os_req_of(req)->io.start_us = get_abs_time_us();
    os_req_of(req)->io.sync = 1;
    fsync_step(req);
}

void os_io_resume(qox_stor_req* req) {
    os_req* r = os_req_of(req);
    os_io_ctx* io = &r->io;
    switch (r->phase) {
    case OS_PH_IO_DONE:
        if (io->error) {
            fail(req, static_cast<uint32_t>(io->error));
            return;
        }
        if (io->write) os_space_landed(req);
        if (io->write && io->sync) {
            io->start_us = get_abs_time_us();
            fsync_step(req);
            return;
        }
        finish(req);
        return;
    case OS_PH_FSYNC:
        fsync_step(req);
        return;
    case OS_PH_COMMIT:
        qox_stor_req_done(req);
        return;
    default:
        qox_bug("%p resumed in phase %u", static_cast<void*>(req), r->phase);
    }
}

qox_msg* os_alloc_obj_response(qox_stor_req* req, const uint8_t*, uint32_t meta_len, uint32_t data_len) {
    const uint64_t size = uint64_t(OBJ_MSG_SIZE) + meta_len + data_len;
    if (size > QOX_STOR_MAX_MSG) {
        fail(req, QOX_ERR_INVAL);
        return nullptr;
    }
    // Not zeroed: a read reply is up to 128 KiB, and every byte of it is
    // written before it goes out (the header here, the inode, metadata and
    // data fields by the caller, the data by the read, holes and bytes past
    // what the disk holds as zeros); a failed request sends an error
    // instead and frees this one unsent.
    qox_msg* rsp = qox_stor_alloc_response_unzeroed(req->hdr, static_cast<uint32_t>(size));
    uint8_t* out = qox_msg_get_hdr(rsp);
    memcpy(out + QOX_STOR_HDR_SIZE, req->hdr + QOX_STOR_HDR_SIZE, OBJ_MSG_SIZE - QOX_STOR_HDR_SIZE);
    memset(out + OBJ_OFF_NAME, 0, 8);
    qox_stor_hdr_set_length(out, static_cast<uint32_t>(size));
    return rsp;
}

void os_storage_fixup_response(qox_stor_req* req) {
    os_space_end(req);
    if (req->rsp || req->err || !req->msg) return;
    os_service* os = os_of(req);
    uint8_t* h = req->hdr;
    req->msg->size = OBJ_MSG_SIZE;
    qox_stor_hdr_set_length(h, OBJ_MSG_SIZE);
    memset(h + OBJ_OFF_NAME, 0, 24);
    qox_put_le64(h + OBJ_OFF_OBJ_SN, qox_stor_sn_cache_lookup(&os->sn, h + OBJ_OFF_ID));
    qox_put_le64(h + OBJ_OFF_COMMITTED_SN, os->stor.cache.cq.durable_sn);
}
