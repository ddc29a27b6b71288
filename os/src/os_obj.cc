// Object operations of message 0x1202: create, lookup, update (with
// reference changes), verify, hot probe and clean-up, over the inode and
// extent records of the object index.
//
// Every operation runs in two phases under the restart model of the
// storage: a check phase that validates the message and brings every
// record and block it needs into the request's context (any call may wait
// here; a wait reruns the handler from its start and nothing has changed
// yet), and a change phase that never waits. Pointers into a leaf are taken
// again after every insertion, which may move records.
#include <cstring>

#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_service.h"

using namespace os_fmt;

namespace {

// ---- message access ---------------------------------------------------------------------------

uint8_t* H(qox_stor_req* req) { return req->hdr; }
// A request without a message buffer is taken to be just the fixed header, so in_msg refuses for
// it any non-empty range that reaches past OBJ_MSG_SIZE.
uint32_t msg_len(qox_stor_req* req) { return req->msg ? req->msg->size : OBJ_MSG_SIZE; }
const uint8_t* obj_id(qox_stor_req* req) { return req->hdr + OBJ_OFF_ID; }
// The last eight bytes of an id, read as a little-endian number. extent_key adds extent numbers to
// this word, and the traces print it as the short name of an object.
uint64_t obj_word(const uint8_t* id) { return qox_get_le64(id + OBJ_ID_SIZE - 8); }
unsigned long long id_tag(qox_stor_req* req) { return static_cast<unsigned long long>(obj_word(obj_id(req))); }
uint32_t flags_of(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_FLAGS); }
uint64_t ref_id(qox_stor_req* req) { return qox_get_le64(req->hdr + OBJ_OFF_REF); }
const uint8_t* img(qox_stor_req* req) { return req->hdr + OBJ_OFF_INODE; }
uint32_t name_len(qox_stor_req* req) { return qox_get_le16(req->hdr + OBJ_OFF_NAME); }
uint32_t meta_off(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_META); }
uint32_t meta_len(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_META + 4); }
uint32_t data_off(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_DATA); }
uint32_t data_len(qox_stor_req* req) { return qox_get_le32(req->hdr + OBJ_OFF_DATA + 4); }
const uint8_t* gc_id(qox_stor_req* req) { return req->hdr + OBJ_OFF_GC_ID; }

// The offset is tested first, so the subtraction cannot wrap and no sum of two message values is
// ever formed. With a message of 1000 bytes, offset 900 and length 200 fail because only 100 bytes
// remain; an empty range at offset 1000 passes.
bool in_msg(qox_stor_req* req, uint64_t off, uint64_t len) {
    return off <= msg_len(req) && len <= msg_len(req) - off;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// The GC id of a message must be the one made from its object location.
bool gc_id_matches(qox_stor_req* req) {
    // The id is computed again from the location fields at OBJ_OFF_REF and compared in full, so a
    // message cannot pair one location with the GC id of another.
    uint8_t id[GC_ID_SIZE];
    os_gc_make_id(req->hdr + OBJ_OFF_REF, id);
    return memcmp(id, gc_id(req), GC_ID_SIZE) == 0;
}

qox_btree* obj_index(qox_stor_req* req) { return qox_stor_bts_index(&os_of(req)->stor, OS_IDX_OBJ); }
qox_stor_data_allocator* pools(qox_stor_req* req) { return qox_stor_bts_data(&os_of(req)->stor); }

// A failure can come in a change phase, when the context already holds dirty data; that state is
// dismissed before the error is recorded. Call it through FAIL, which adds the place of the call.
void fail(qox_stor_req* req, uint32_t code, const char* file, int line) {
    if (qox_stor_clnt_data_is_dirty(&req->ctx)) qox_stor_clnt_data_ignore_dirty(&req->ctx);
    qox_stor_req_set_err_(req, code, file, line);
}
// The expression has type void, which is what lets handlers write "return FAIL(...)" and leave in
// one statement.
#define FAIL(req, code) fail((req), (code), __FILE__, __LINE__)

// After a storage call that returned nothing: true when the handler must
// return (waiting, or failed with the request's error set).
bool stopped(qox_stor_req* req) {
    // A waiting request gets no error, since its handler will run again from the start. A failure
    // that left no code becomes QOX_ERR_IO, so the request is not failed with code 0. The result
    // is true on both paths, and callers here ignore it and return.
    if (qox_stor_clnt_waiting(&req->ctx)) return true;
    fail(req, req->ctx.error ? static_cast<uint32_t>(req->ctx.error) : uint32_t{QOX_ERR_IO}, __FILE__, __LINE__);
    return true;
}

// A failed call that only reports an absent record: go on.
bool absent(qox_stor_req* req) {
    // The context is set running again because it would otherwise still carry the failure into the
    // next storage call. A waiting context gives false, like every other failure, so callers
    // follow a false result with stopped() or their own test for waiting.
    if (req->ctx.status == QOX_STOR_FAILED && req->ctx.error == static_cast<int>(QOX_ERR_NOT_FOUND)) {
        qox_stor_clnt_set_running(&req->ctx);
        return true;
    }
    return false;
}

// Extent n is stored under the object id with n added to its last word: a word of 0x100 gives
// extent 3 the word 0x103. For n = 0 the key is the id itself, because the inode record begins
// with the first extent.
void extent_key(const uint8_t* id, uint64_t n, uint8_t key[OBJ_ID_SIZE]) {
    memcpy(key, id, OBJ_ID_SIZE);
    qox_put_le64(key + OBJ_ID_SIZE - 8, obj_word(id) + n);
}

// ---- records ----------------------------------------------------------------------------------

// The inode of `id`, or null: waiting, failed, or QOX_ERR_NOT_FOUND (also
// for a record of another size under the key).
uint8_t* lookup_inode(qox_stor_req* req, const uint8_t* id, int for_change) {
    qox_btree* t = obj_index(req);
    // The modify call is for the change phase and the plain lookup for checks. A check that used
    // the modify form would mark a record for change before the request is known to go through.
    uint8_t* rec = for_change ? qox_btree_modify_vkey(t, &req->ctx, id, OBJ_ID_SIZE, 0)
                              : qox_btree_lookup_vkey(t, &req->ctx, id, OBJ_ID_SIZE);
    if (!rec) return nullptr;
    // Inodes and extents share one index and one form of key, so the length of the record is what
    // tells them apart. An id that happens to name an extent is therefore answered as a missing
    // object.
    if (qox_btree_vrec_len(rec) != INODE_SIZE) {
        qox_trace(7, "%p {%llx}: a record of %u bytes", static_cast<void*>(req),
                  static_cast<unsigned long long>(obj_word(id)), qox_btree_vrec_len(rec));
        qox_stor_clnt_set_err(&req->ctx, QOX_ERR_NOT_FOUND);
        return nullptr;
    }
    return qox_btree_vrec_val(rec);
}

// Extent `key`: 0 with *ext (null when missing), 1 waiting, -1 failed.
int lookup_extent(qox_stor_req* req, const uint8_t* key, uint8_t** ext, int for_change) {
    qox_btree* t = obj_index(req);
    *ext = nullptr;
    // As in lookup_inode, for_change picks the call that prepares the record for writing. The
    // callers in this file pass 0, since they want the record cached for a later deletion.
    uint8_t* rec = for_change ? qox_btree_modify_vkey(t, &req->ctx, key, OBJ_ID_SIZE, 0)
                              : qox_btree_lookup_vkey(t, &req->ctx, key, OBJ_ID_SIZE);
    if (!rec) {
        // A missing extent is a normal result, not an error: absent() has set the context running
        // again, and the caller sees 0 with *ext still null.
        if (absent(req)) {
            qox_trace(8, "%p {%llx} not found", static_cast<void*>(req), static_cast<unsigned long long>(obj_word(key)));
            return 0;
        }
        return qox_stor_clnt_waiting(&req->ctx) ? 1 : -1;
    }
    // Unlike lookup_inode, a record of the wrong size is reported as a failure here, not as
    // missing, so a removal stops before its change phase.
    if (qox_btree_vrec_len(rec) != EXTENT_SIZE) {
        qox_stor_clnt_set_err(&req->ctx, QOX_ERR_INVAL);
        return -1;
    }
    *ext = qox_btree_vrec_val(rec);
    qox_trace(7, "%p {%llx} -> #%llx", static_cast<void*>(req), static_cast<unsigned long long>(obj_word(key)),
              static_cast<unsigned long long>(qox_get_le64(*ext + EXT_OFF_SLOTS)));
    return 0;
}

// `first` is the chunk number of slot 0. The extent inside an inode starts at -1, so its slot 0
// holds the metadata block and chunk 0 sits in slot 1. Filling with 0xff makes every slot read as
// QOX_STOR_BLK_NONE, the state set_extent_data_blk_id insists on before it stores a block.
void reset_extent(uint8_t* ext, int32_t first) {
    qox_put_le32(ext + EXT_OFF_FIRST, static_cast<uint32_t>(first));
    qox_put_le32(ext + 4, 0);
    memset(ext + EXT_OFF_SLOTS, 0xff, EXT_SLOTS * 8);
}

// get_extent_data_blk_id has already checked that the chunk lies in this extent, so the slot can
// be computed without a second test. Emptying the slot matters as much as the release: it lets a
// new block be stored there and keeps a later deletion from releasing the same block twice.
void release_extent_data_blk(qox_stor_req* req, uint8_t* ext, int32_t chunk) {
    uint64_t id = get_extent_data_blk_id(ext, chunk);
    if (QOX_UNLIKELY(id == QOX_STOR_BLK_NONE)) qox_bug("freeing the empty slot of chunk %d", chunk);
    qox_stor_data_release(pools(req), &req->ctx, id);
    const int32_t first = static_cast<int32_t>(qox_get_le32(ext + EXT_OFF_FIRST));
    qox_put_le64(ext + EXT_OFF_SLOTS + 8 * static_cast<uint32_t>(chunk - first), QOX_STOR_BLK_NONE);
}

// Free every block of a cached record and delete it (nothing for a missing one).
void delete_extent_atomically(qox_stor_req* req, const uint8_t* key) {
    // Belongs to the change phase, where waiting is not allowed: the caller must have looked the
    // key up in its check phase, and a record that is neither cached nor absent is a bug. It also
    // serves the inode's own key, whose record starts with an extent.
    qox_btree* t = obj_index(req);
    uint8_t* rec = qox_btree_lookup_vkey(t, &req->ctx, key, OBJ_ID_SIZE);
    if (!rec) {
        if (absent(req)) return;
        qox_bug("%p {%llx}: extent not cached for its deletion", static_cast<void*>(req),
                static_cast<unsigned long long>(obj_word(key)));
    }
    uint8_t* ext = qox_btree_vrec_val(rec);
    // The block ids exist only in this record, so they are released before it is deleted;
    // afterwards `ext` must not be used.
    for (uint32_t s = 0; s < EXT_SLOTS; s++) {
        uint64_t id = qox_get_le64(ext + EXT_OFF_SLOTS + 8 * s);
        if (id != QOX_STOR_BLK_NONE) qox_stor_data_release(pools(req), &req->ctx, id);
    }
    if (qox_btree_delete_vkey(t, &req->ctx, key, OBJ_ID_SIZE) != 0)
        qox_bug("%p {%llx}: deletion of a cached record did not complete", static_cast<void*>(req),
                static_cast<unsigned long long>(obj_word(key)));
}

// Store inline bytes in a new 4 KiB block behind the 64-byte header and
// record it in the slot of `chunk` (-1: metadata).
int put_data_atomically(qox_stor_req* req, const uint8_t* src, uint32_t len, uint8_t* ext, const uint8_t* key,
                        int32_t chunk) {
    // The callers have tested the length against the message and INLINE_MAX already, so a bad
    // value here is a programming error and not a client's.
    if (QOX_UNLIKELY(len == 0 || len > INLINE_MAX)) qox_bug("inline data of %u bytes", len);
    // When no block can be had, -1 is returned with the extent untouched. obj_create relies on
    // this: its undo walks the slots and finds just the blocks that were really taken.
    qox_stor_blk* b = os_data_alloc(req, 4096, 4096, key, DATA_HDR);
    if (!b) return -1;
    memcpy(b->data + DATA_HDR, src, len);
    // The slot must be empty at this point. This is why obj_update releases the old metadata block
    // before it stores a new one.
    set_extent_data_blk_id(ext, chunk, b->id);
    return static_cast<int>(len);
}

// Pre-read the usage records of an inode's statistics ids: 0, 1 waiting, -1 failed.
int lookup_stat(qox_stor_req* req, const uint8_t* inode) {
    // An id of zero marks an unused place and is skipped. The first record that waits or fails
    // ends the loop; after a wait the whole list is walked again. update_stats needs this pass to
    // have returned 0 earlier in the same run.
    for (uint32_t i = 0; i < INO_NSTATS; i++) {
        uint64_t id = qox_get_le64(inode + INO_OFF_STATS + 8 * i);
        if (!id) continue;
        int st = os_stat_lookup(req, id);
        if (st) return st;
    }
    return 0;
}

// The delta is signed: a create adds the object's size, a removal takes it away and a resize
// passes the difference. An id listed in two places is charged twice, both when adding and when
// removing, so the sums stay balanced.
void update_stats(qox_stor_req* req, const uint8_t* inode, int64_t delta) {
    for (uint32_t i = 0; i < INO_NSTATS; i++) {
        uint64_t id = qox_get_le64(inode + INO_OFF_STATS + 8 * i);
        if (id) os_stat_update(req, id, delta);
    }
}

// The count comes from a byte in the record, so the loop is also bounded by INO_MAX_REFS and
// cannot run past the array. The result is the position, which obj_unref uses to close the gap, or
// -1.
int find_ref(const uint8_t* inode, uint64_t ref) {
    const uint32_t n = inode[INO_OFF_NREFS];
    for (uint32_t i = 0; i < n && i < INO_MAX_REFS; i++)
        if (qox_get_le64(inode + INO_OFF_REFS + 8 * i) == ref) return static_cast<int>(i);
    return -1;
}

// Keeps the commit number of the object's latest change, which reply_when_durable looks up for a
// repeated request. It must follow the changes, since dirty_sn is zero until the context has one,
// and then nothing is recorded.
void note_change(qox_stor_req* req) {
    if (req->ctx.dirty_sn) qox_stor_sn_cache_update(&os_of(req)->sn, obj_id(req), req->ctx.dirty_sn);
}

// Replies carry the stored inode, so the client sees the values in force after the operation. Call
// it after the last change to the inode and before anything that may move or delete its record.
void copy_reply_image(qox_stor_req* req, const uint8_t* inode) { memcpy(req->hdr + OBJ_OFF_INODE, inode, INODE_SIZE); }

// Commit the request's changes; the reply follows the commit.
void commit(qox_stor_req* req, int sync) {
    os_req* r = os_req_of(req);
    // The phase is set before the commit starts because the commit may wait. When the request
    // comes back, os_storage_req sends it to os_io_resume; still in the check phase, it would run
    // its changes a second time.
    r->phase = OS_PH_COMMIT;
    r->changed = 1;
    int st = os_storage_commit(os_of(req), &req->ctx, sync);
    // Only a finished or failed commit is answered here. If it waits, the function returns with
    // the request still pending.
    if (st == QOX_STOR_RUNNING)
        qox_stor_req_done(req);
    else if (st == QOX_STOR_FAILED)
        FAIL(req, static_cast<uint32_t>(req->ctx.error));
}

// An answer given without a change (a repeated create or reference
// addition) promises what the first one did: wait until every change of
// the object this server made is durable.
void reply_when_durable(qox_stor_req* req) {
    os_service* os = os_of(req);
    qox_stor_blk_cache* c = &os->stor.cache;
    uint64_t sn = qox_stor_sn_cache_lookup(&os->sn, obj_id(req));
    // A number at or past the open commit is cut to one that can be waited for. With open_sn 10,
    // durable_sn 8 and a recorded 10, dirty blocks in the cache mean waiting for 10; with none,
    // commit 9 is the last that has content. A recorded 7 is already durable and is answered at
    // once.
    if (sn >= c->cq.open_sn) sn = c->ndirty ? c->cq.open_sn : c->cq.open_sn - 1;
    if (sn <= c->cq.durable_sn) {
        qox_stor_req_done(req);
        return;
    }
    // The request has no change of its own, so the number is put into its context by hand; the
    // commit then has something to wait for.
    qox_stor_clnt_update_dirty_sn(&req->ctx, sn);
    commit(req, 1);
}

// ---- removal ----------------------------------------------------------------------------------

void obj_cleanup_complete(qox_stor_req* req, uint64_t next) {
    const uint8_t* id = obj_id(req);
    os_space_forget(os_of(req), id);
    uint8_t* inode = lookup_inode(req, id, 1);
    if (QOX_UNLIKELY(!inode)) qox_bug("%p {%llx}: inode gone in the change phase", static_cast<void*>(req), id_tag(req));
    copy_reply_image(req, inode);
    const uint64_t size = qox_get_le64(inode + INO_OFF_SIZE);
    update_stats(req, inode, -static_cast<int64_t>(size));
    uint8_t key[OBJ_ID_SIZE];
    // Runs downward and stops before extent 0: with next = 4 it deletes 3, 2 and 1. With next at 0
    // or 1 the body is not entered.
    for (uint64_t n = next; n-- > 1;) {
        extent_key(id, n, key);
        delete_extent_atomically(req, key);
    }
    // The inode goes last, under the plain id. Its record holds the slots of the first extent, so
    // this also releases the metadata block and the first data blocks.
    delete_extent_atomically(req, id);
    // Reached with this flag from obj_unref, which has looked the GC id up before; that is why a
    // wait counts as a bug. An id that was absent is accepted there, so a failed removal is
    // cleared here too and the commit goes on.
    if (flags_of(req) & OBJ_FL_DROP_GC) {
        int st = os_gc_drop_id(os_of(req), req, gc_id(req));
        if (st == QOX_STOR_WAITING) qox_bug("%p: GC id removal waits after its pre-read", static_cast<void*>(req));
        if (st == QOX_STOR_FAILED) qox_stor_clnt_set_running(&req->ctx);
    }
    note_change(req);
    commit(req, 1);
}

// Remove the whole object: pre-read inode, usage records and extents, then change.
void obj_cleanup(qox_stor_req* req) {
    os_req* r = os_req_of(req);
    const uint8_t* id = obj_id(req);
    uint8_t* inode = lookup_inode(req, id, 0);
    if (!inode) {
        stopped(req);
        return;
    }
    int st = lookup_stat(req, inode);
    if (st) {
        if (st < 0) stopped(req);
        return;
    }
    inode = lookup_inode(req, id, 0);
    const uint64_t n = os_nextents(qox_get_le64(inode + INO_OFF_SIZE), inode[INO_OFF_CHUNK_BITS]);
    uint8_t key[OBJ_ID_SIZE];
    // ext_pos is kept in the request across reruns, so the scan resumes at the extent that waited
    // and does not start over. It begins at 1 because extent 0 is part of the inode.
    if (r->ext_pos < 1) r->ext_pos = 1;
    for (; r->ext_pos < n; r->ext_pos++) {
        uint8_t* ext;
        extent_key(id, r->ext_pos, key);
        // The record itself is not used; the lookup brings it into reach so that the deletion
        // cannot wait. Missing extents pass as well, as delete_extent_atomically ignores them.
        st = lookup_extent(req, key, &ext, 0);
        if (st == 1) return;
        if (st < 0) {
            stopped(req);
            return;
        }
    }
    obj_cleanup_complete(req, n);
}

// ---- operations -------------------------------------------------------------------------------

// A create failed in its change phase before its inode: the blocks it took
// (slots of `ext`) are freed and its GC entry dropped, so that the open
// commit, which other requests share, holds nothing of it.
void undo_create(qox_stor_req* req, const uint8_t* ext, uint32_t err) {
    // The failed allocation or insertion left the context in its error state, and the releases
    // below need a running one. The code to report was passed in as `err`, so it is not lost by
    // this reset.
    qox_stor_clnt_set_running(&req->ctx);
    // `ext` is the local copy from obj_create and lists the inline or preallocated data blocks
    // together with the metadata block. Slots that were never filled still read QOX_STOR_BLK_NONE.
    for (uint32_t s = 0; s < EXT_SLOTS; s++) {
        const uint64_t id = qox_get_le64(ext + EXT_OFF_SLOTS + 8 * s);
        if (id != QOX_STOR_BLK_NONE) qox_stor_data_release(pools(req), &req->ctx, id);
    }
    if (flags_of(req) & OBJ_FL_GC_REF) {
        const int st = os_gc_drop_id(os_of(req), req, gc_id(req));
        if (st == QOX_STOR_WAITING) qox_bug("%p: GC entry removal waits after its insertion", static_cast<void*>(req));
    }
    qox_trace(7, "%p {%llx}: create undone", static_cast<void*>(req), id_tag(req));
    FAIL(req, err);
}

// All tests of the message come before the first index access, so a malformed create is refused
// without waiting. From there the order is existing inode, GC id, usage records, and then the
// changes.
void obj_create(qox_stor_req* req) {
    os_service* os = os_of(req);
    uint8_t* h = H(req);
    const uint32_t fl = flags_of(req);
    const uint8_t* im = img(req);
    const uint64_t size = qox_get_le64(im + INO_OFF_SIZE);
    const uint64_t owner = qox_get_le64(im + INO_OFF_OWNER);
    if ((fl & ~OBJ_CREATE_FLAGS) || owner == 0 || (qox_get_le64(im + INO_OFF_ATTRS) & ATTR_NEVER)) return FAIL(req, QOX_ERR_INVAL);
    if (fl & OBJ_FL_DATA) {
        const uint32_t dl = data_len(req);
        // Inline data must be the whole object: a create of size 100 has to bring exactly 100
        // bytes at offset 0. It cannot be combined with OBJ_FL_ASYNC.
        if (dl < 1 || dl > INLINE_MAX || dl != size || qox_get_le64(h + OBJ_OFF_DATA_OFF) != 0 || (fl & OBJ_FL_ASYNC))
            return FAIL(req, QOX_ERR_INVAL);
        if (!in_msg(req, data_off(req), dl)) return FAIL(req, QOX_ERR_PROTO);
    }
    if (meta_len(req) > INLINE_MAX) return FAIL(req, QOX_ERR_INVAL);
    if (meta_len(req) && !in_msg(req, meta_off(req), meta_len(req))) return FAIL(req, QOX_ERR_PROTO);
    if (fl & OBJ_FL_GC_REF) {
        if (!(fl & OBJ_FL_ADD_REF) || name_len(req) == 0 || all_zero(gc_id(req), GC_ID_SIZE) || !gc_id_matches(req))
            return FAIL(req, QOX_ERR_INVAL);
        if (!in_msg(req, qox_get_le32(h + OBJ_OFF_NAME + 4), name_len(req))) return FAIL(req, QOX_ERR_PROTO);
    }
    const int k = os_chunk_bits(size);
    if (nchunks(size, k) > OS_MAX_CHUNKS) return FAIL(req, QOX_ERR_INVAL);

    const uint8_t* id = obj_id(req);
    uint8_t* inode = lookup_inode(req, id, 0);
    if (inode) {
        // The owner tells a repeated create from a clash: the same owner is answered with the
        // inode as stored, a different one gets QOX_ERR_EXISTS.
        if (qox_get_le64(inode + INO_OFF_OWNER) != owner) return FAIL(req, QOX_ERR_EXISTS);
        // A create sent again after its object was written: no room is
        // reserved for it.
        if (os_req_of(req)->reserved) {
            os_space_forget(os, id);
            os_req_of(req)->reserved = 0;
        }
        copy_reply_image(req, inode);
        os_gc_hot_item(os, id);
        reply_when_durable(req);
        return;
    }
    // Only a proven absence lets the create go on; a wait or any other failure ends this run.
    if (!absent(req)) {
        stopped(req);
        return;
    }
    if (fl & OBJ_FL_GC_REF) {
        int st = os_gc_prepare(os, req, gc_id(req));
        if (st) {
            // The preparation may already have finished the request itself, so an error is set
            // only while the request is still pending.
            if (st < 0 && req->done == QOX_STOR_REQ_PENDING) stopped(req);
            return;
        }
    }
    // The inode does not exist yet, so the statistics ids are read from the image in the message.
    int st = lookup_stat(req, im);
    if (st) {
        if (st < 0) stopped(req);
        return;
    }

    // Change phase; the GC entry first, so that its wait changes nothing.
    if (fl & OBJ_FL_GC_REF) {
        st = os_gc_add(os, req, gc_id(req), OS_GC_OBJ_REF, h + OBJ_OFF_REF, h + OBJ_OFF_NAME, h);
        if (st) return;
    }
    // Every block before the inode and the usage: a create that cannot have
    // them (a pool that cannot grow) frees what it took and drops its GC
    // entry again, and fails having changed nothing.
    uint8_t ext[EXTENT_SIZE];
    // The block slots are gathered in a local extent, not in the index. No leaf pointer has to
    // survive the allocations, and undo_create has a complete list of what to release.
    reset_extent(ext, -1);
    bool ok = true;
    if (fl & OBJ_FL_DATA)
        ok = put_data_atomically(req, h + data_off(req), data_len(req), ext, id, 0) >= 0;
    else if (size)
        ok = preallocate_data(req, ext, id, size, k) >= 0;
    if (ok && meta_len(req)) ok = put_data_atomically(req, h + meta_off(req), meta_len(req), ext, id, -1) >= 0;
    // The insertion comes last among the steps that can fail; once it succeeds, the rest of the
    // function only fills in the record.
    uint8_t* rec = ok ? qox_btree_insert_vkey(obj_index(req), &req->ctx, id, OBJ_ID_SIZE, INODE_SIZE) : nullptr;
    if (!rec) {
        if (qox_stor_clnt_waiting(&req->ctx)) qox_bug("%p: inode insertion waits after its lookup", static_cast<void*>(req));
        return undo_create(req, ext, req->ctx.error ? static_cast<uint32_t>(req->ctx.error) : uint32_t{QOX_ERR_NO_SPACE});
    }
    inode = qox_btree_vrec_val(rec);
    memcpy(inode, im, INODE_SIZE);
    // The local extent is copied over the start of the image, so the block ids in the record are
    // those allocated here and not whatever the message held in that area. The chunk bits,
    // references and metadata size are replaced for the same reason.
    memcpy(inode, ext, EXTENT_SIZE);
    inode[INO_OFF_CHUNK_BITS] = static_cast<uint8_t>(k);
    update_stats(req, inode, static_cast<int64_t>(size));
    memset(inode + INO_OFF_REFS, 0, INO_MAX_REFS * 8);
    if (fl & OBJ_FL_ADD_REF) {
        inode[INO_OFF_NREFS] = 1;
        qox_put_le64(inode + INO_OFF_REFS, ref_id(req));
    } else {
        inode[INO_OFF_NREFS] = 0;
    }
    qox_put_le32(inode + INO_OFF_META_SIZE, meta_len(req));
    copy_reply_image(req, inode);
    note_change(req);
    commit(req, !(fl & OBJ_FL_ASYNC));
}

void obj_lookup(qox_stor_req* req) {
    os_service* os = os_of(req);
    const uint32_t fl = flags_of(req);
    if (fl & ~OBJ_LOOKUP_FLAGS) return FAIL(req, QOX_ERR_INVAL);
    const uint8_t* id = obj_id(req);
    uint8_t* inode = lookup_inode(req, id, 0);
    if (!inode) {
        stopped(req);
        return;
    }
    if ((fl & OBJ_FL_CHECK_REF) && find_ref(inode, ref_id(req)) < 0) return FAIL(req, QOX_ERR_NOT_FOUND);
    const uint64_t size = qox_get_le64(inode + INO_OFF_SIZE);
    const int k = inode[INO_OFF_CHUNK_BITS];
    const uint64_t off = qox_get_le64(req->hdr + OBJ_OFF_DATA_OFF);
    const uint32_t len = data_len(req);
    if (fl & OBJ_FL_READ) {
        // Testing the offset first keeps size - off from wrapping. An object with zero chunk bits
        // has no data to read.
        if (len == 0 || off > size || len > size - off || k == 0) return FAIL(req, QOX_ERR_INVAL);
        const uint64_t d = os_chunk_data(k);
        // A request may touch at most two neighbouring chunks. If a chunk held 1000 bytes, offset
        // 900 with length 1100 would end at byte 1999 in chunk 1 and pass; length 1101 would reach
        // chunk 2 and be refused.
        if ((off + len - 1) / d > off / d + 1) return FAIL(req, QOX_ERR_INVAL);
    }
    const uint32_t msize = qox_get_le32(inode + INO_OFF_META_SIZE);
    qox_stor_blk* mb = nullptr;
    if ((fl & OBJ_FL_GET_META) && msize) {
        uint64_t mid = get_extent_data_blk_id(inode, -1);
        // The inode claims metadata but has no block for it, or gives a size no inline block can
        // have. This is damage in the stored record, hence an I/O error and not a bad request.
        if (mid == QOX_STOR_BLK_NONE || msize > INLINE_MAX) return FAIL(req, QOX_ERR_IO);
        mb = qox_stor_data_lookup(pools(req), &req->ctx, mid, 4096);
        if (!mb) {
            stopped(req);
            return;
        }
    }
    if (fl & OBJ_FL_READ) {
        int st = obj_prepare_io(req, inode, id, off, len, 0, 0);
        if (st) {
            if (st < 0) stopped(req);
            return;
        }
        // The pointer is taken again after the preparation, which works on the index and may have
        // made the old one stale.
        inode = lookup_inode(req, id, 0);
    }
    const uint32_t mlen = mb ? msize : 0;
    const uint32_t dlen = (fl & OBJ_FL_READ) ? len : 0;
    uint8_t* out = req->hdr;
    // Without metadata or data to return, the reply is written into the request's own header and
    // no separate response is allocated.
    if (mb || (fl & OBJ_FL_READ)) {
        qox_msg* rsp = os_alloc_obj_response(req, inode, mlen, dlen);
        if (!rsp) return;
        req->rsp = rsp;
        out = qox_msg_get_hdr(rsp);
    }
    memcpy(out + OBJ_OFF_INODE, inode, INODE_SIZE);
    if (mb) {
        // The variable part follows the fixed header: metadata first, then data directly behind
        // it. With 100 bytes of metadata the data starts at OBJ_MSG_SIZE + 100. Sections that are
        // not returned have offset and length cleared, so the client's own values are not echoed.
        qox_put_le32(out + OBJ_OFF_META, OBJ_MSG_SIZE);
        qox_put_le32(out + OBJ_OFF_META + 4, mlen);
        memcpy(out + OBJ_MSG_SIZE, mb->data + DATA_HDR, mlen);
    } else {
        memset(out + OBJ_OFF_META, 0, 8);
    }
    if (fl & OBJ_FL_HOT) os_gc_hot_item(os, id);
    if (fl & OBJ_FL_READ) {
        qox_put_le32(out + OBJ_OFF_DATA, OBJ_MSG_SIZE + mlen);
        qox_put_le32(out + OBJ_OFF_DATA + 4, dlen);
        // A non-zero result means the I/O will carry the request on; otherwise there is nothing to
        // wait for and it is resumed directly.
        if (obj_schedule_io(req, out + OBJ_MSG_SIZE + mlen)) return;
        os_io_resume(req);
        return;
    }
    memset(out + OBJ_OFF_DATA, 0, 8);
    qox_stor_req_done(req);
}

void obj_add_ref(qox_stor_req* req, uint8_t* inode) {
    os_service* os = os_of(req);
    const uint32_t fl = flags_of(req);
    uint8_t* h = H(req);
    // The flags are tested against a narrower set than in obj_update, because this path returns
    // without looking at the other kinds of update.
    if (fl & ~OBJ_ADD_REF_FLAGS) return FAIL(req, QOX_ERR_INVAL);
    if (fl & OBJ_FL_GC_REF) {
        if (name_len(req) == 0 || all_zero(gc_id(req), GC_ID_SIZE) || !gc_id_matches(req)) return FAIL(req, QOX_ERR_INVAL);
        if (!in_msg(req, qox_get_le32(h + OBJ_OFF_NAME + 4), name_len(req))) return FAIL(req, QOX_ERR_PROTO);
    }
    // A repeated addition is answered before its GC id is prepared: the
    // first one recorded that id already.
    if (find_ref(inode, ref_id(req)) >= 0) {
        copy_reply_image(req, inode);
        reply_when_durable(req);
        return;
    }
    // Tested after the search for a repeat, so a client that resends an addition to a full inode
    // still gets its success.
    if (inode[INO_OFF_NREFS] >= INO_MAX_REFS) return FAIL(req, QOX_ERR_NO_RESOURCES);
    if (fl & OBJ_FL_GC_REF) {
        int st = os_gc_prepare(os, req, gc_id(req));
        if (st) {
            if (st < 0 && req->done == QOX_STOR_REQ_PENDING) stopped(req);
            return;
        }
    }
    // The GC entry is written before the inode is touched: if this call stops the request, the
    // reference list is unchanged.
    if ((fl & OBJ_FL_GC_REF) && os_gc_add(os, req, gc_id(req), OS_GC_OBJ_REF, h + OBJ_OFF_REF, h + OBJ_OFF_NAME, h))
        return;
    // The insertion above may have moved the record, so the caller's pointer is no longer good.
    // The count is read again from the fresh one.
    inode = lookup_inode(req, obj_id(req), 1);
    if (QOX_UNLIKELY(!inode)) qox_bug("%p {%llx}: inode gone in the change phase", static_cast<void*>(req), id_tag(req));
    const uint32_t n = inode[INO_OFF_NREFS];
    qox_put_le64(inode + INO_OFF_REFS + 8 * n, ref_id(req));
    inode[INO_OFF_NREFS] = static_cast<uint8_t>(n + 1);
    copy_reply_image(req, inode);
    note_change(req);
    commit(req, 1);
}

void obj_unref(qox_stor_req* req, uint8_t* inode) {
    os_service* os = os_of(req);
    const uint32_t fl = flags_of(req);
    if (fl & ~OBJ_DEL_REF_FLAGS) return FAIL(req, QOX_ERR_INVAL);
    if ((fl & OBJ_FL_DROP_GC) && (all_zero(gc_id(req), GC_ID_SIZE) || !gc_id_matches(req))) return FAIL(req, QOX_ERR_INVAL);
    const int at = find_ref(inode, ref_id(req));
    if (at < 0) return FAIL(req, QOX_ERR_NOT_FOUND);
    if (fl & OBJ_FL_DROP_GC) {
        int st = os_gc_lookup_id(os, req, gc_id(req));
        if (st == QOX_STOR_WAITING) return;
        // An id that is already gone does not stop the reference from being dropped; any other
        // failure does.
        if (st == QOX_STOR_FAILED) {
            if (!absent(req)) {
                stopped(req);
                return;
            }
        }
    }
    // Dropping the last reference removes the object. The GC id is left to obj_cleanup_complete,
    // which handles the same flag, so it is not dropped here first.
    if (inode[INO_OFF_NREFS] == 1) {
        obj_cleanup(req);
        return;
    }
    if (fl & OBJ_FL_DROP_GC) {
        int st = os_gc_drop_id(os, req, gc_id(req));
        if (st == QOX_STOR_WAITING) qox_bug("%p: GC id removal waits after its pre-read", static_cast<void*>(req));
        if (st == QOX_STOR_FAILED) qox_stor_clnt_set_running(&req->ctx);
    }
    inode = lookup_inode(req, obj_id(req), 1);
    if (QOX_UNLIKELY(!inode)) qox_bug("%p {%llx}: inode gone in the change phase", static_cast<void*>(req), id_tag(req));
    const uint32_t n = inode[INO_OFF_NREFS];
    uint8_t* refs = inode + INO_OFF_REFS;
    // Closes the gap so that the references stay dense, as find_ref and obj_add_ref expect. With n
    // = 4 and at = 1, 16 bytes move: entries 2 and 3 become 1 and 2, and entry 3 is zeroed. For
    // the last entry the move is empty.
    memmove(refs + 8 * at, refs + 8 * (at + 1), 8 * (n - 1 - static_cast<uint32_t>(at)));
    qox_put_le64(refs + 8 * (n - 1), 0);
    inode[INO_OFF_NREFS] = static_cast<uint8_t>(n - 1);
    copy_reply_image(req, inode);
    note_change(req);
    commit(req, 1);
}

void obj_update(qox_stor_req* req) {
    os_service* os = os_of(req);
    os_req* r = os_req_of(req);
    uint8_t* h = H(req);
    const uint32_t fl = flags_of(req);
    const uint8_t* im = img(req);
    if (fl & ~OBJ_UPDATE_FLAGS) return FAIL(req, QOX_ERR_INVAL);
    if ((fl & OBJ_FL_SET_META) && meta_len(req) > INLINE_MAX) return FAIL(req, QOX_ERR_INVAL);
    if ((fl & OBJ_FL_SET_META) && meta_len(req) && !in_msg(req, meta_off(req), meta_len(req)))
        return FAIL(req, QOX_ERR_PROTO);
    if ((fl & OBJ_FL_GC_REF) && (!(fl & OBJ_FL_ADD_REF) || name_len(req) == 0)) return FAIL(req, QOX_ERR_INVAL);
    const uint64_t exp_owner = qox_get_le64(h + OBJ_OFF_EXP_OWNER);
    const uint64_t new_owner = qox_get_le64(im + INO_OFF_OWNER);
    if ((fl & OBJ_FL_OWNER) && (new_owner == 0 || exp_owner == 0 || new_owner == exp_owner)) return FAIL(req, QOX_ERR_INVAL);
    const uint64_t mask = qox_get_le64(h + OBJ_OFF_ATTR_MASK);
    if ((fl & OBJ_FL_ATTRS) && (mask & ATTR_CREATE_ONLY)) return FAIL(req, QOX_ERR_INVAL);
    if (fl & OBJ_FL_DURABLE) {
        const uint64_t we = qox_get_le64(h + OBJ_OFF_WRITER_EPOCH);
        // A durable request without data must name its writer epoch. Whenever an epoch is given,
        // with data or without, it has to equal the one in the message header.
        if (!(fl & OBJ_FL_DATA) && we == 0) return FAIL(req, QOX_ERR_INVAL);
        if (we != 0 && we != qox_stor_hdr_epoch(h)) return FAIL(req, QOX_ERR_VERSION_MISMATCH);
    }
    const uint8_t* id = obj_id(req);
    if ((fl & OBJ_FL_NOT_HOT) && os_gc_is_hot_item(os, id)) return FAIL(req, QOX_ERR_TRY_LATER);
    uint8_t* inode = lookup_inode(req, id, 0);
    if (!inode) {
        stopped(req);
        return;
    }
    // Dropping a reference branches off before the owner is compared, so it works whatever owner
    // the message expects. Adding one comes after that comparison.
    if (fl & OBJ_FL_DEL_REF) return obj_unref(req, inode);
    if ((fl & OBJ_FL_CHECK_REF) && find_ref(inode, ref_id(req)) < 0) return FAIL(req, QOX_ERR_NOT_FOUND);
    const uint64_t owner = qox_get_le64(inode + INO_OFF_OWNER);
    // The exception lets an owner change be repeated: with expected 7 and new 9, a stored owner of
    // 9 means the first attempt took effect, and the request goes on instead of failing.
    if (exp_owner && exp_owner != owner && !((fl & OBJ_FL_OWNER) && owner == new_owner))
        return FAIL(req, QOX_ERR_EPOCH_MISMATCH);
    if (fl & OBJ_FL_ADD_REF) return obj_add_ref(req, inode);

    const int k = inode[INO_OFF_CHUNK_BITS];
    const uint64_t old_size = qox_get_le64(inode + INO_OFF_SIZE);
    uint64_t size = old_size;
    uint64_t shrink_from = 0, shrink_to = 0;   // extents [to, from) go with a size reduction
    if (fl & OBJ_FL_SIZE) {
        size = qox_get_le64(im + INO_OFF_SIZE);
        // An empty object has no chunk size: it can never hold data.
        if ((k == 0 && size != 0) || nchunks(size, k) > OS_MAX_CHUNKS) return FAIL(req, QOX_ERR_INVAL);
        shrink_from = os_nextents(old_size, k);
        shrink_to = os_nextents(size, k);
        int st = lookup_stat(req, inode);
        if (st) {
            if (st < 0) stopped(req);
            return;
        }
        // Extents past the new size would otherwise outlive the object.
        uint8_t key[OBJ_ID_SIZE];
        // Resumes at the extent that waited, as in obj_cleanup, but starts at the first one past
        // the new size. When the object grows or keeps its extents, the loop has nothing to do.
        if (r->ext_pos < shrink_to) r->ext_pos = static_cast<uint32_t>(shrink_to);
        for (; r->ext_pos < shrink_from; r->ext_pos++) {
            uint8_t* ext;
            extent_key(id, r->ext_pos, key);
            st = lookup_extent(req, key, &ext, 0);
            if (st == 1) return;
            if (st < 0) {
                stopped(req);
                return;
            }
        }
    }
    const uint64_t off = qox_get_le64(h + OBJ_OFF_DATA_OFF);
    const uint32_t len = data_len(req);
    if (fl & OBJ_FL_DATA) {
        // `size` is already the new size if the same request sets one, so a write may fill the
        // room it has just added, and may not reach beyond a reduction.
        if (k == 0 || len == 0 || !in_msg(req, data_off(req), len) || off > size || len > size - off)
            return FAIL(req, QOX_ERR_INVAL);
        const uint64_t d = os_chunk_data(k);
        if ((off + len - 1) / d > off / d + 1) return FAIL(req, QOX_ERR_INVAL);
        if (r->io.nchunks == 0) {
            // Replies carry this request's numbers only.
            qox_put_le64(h + OBJ_OFF_DATA_SN, 0);
            qox_put_le64(h + OBJ_OFF_SYNCED_SN, 0);
        }
        inode = lookup_inode(req, id, 0);
        int st = obj_prepare_io(req, inode, id, off, len, 1, (fl & OBJ_FL_DURABLE) != 0);
        if (st) {
            if (st < 0) stopped(req);
            return;
        }
    }

    // Change phase. A size equal to the stored one changes nothing (the
    // last write of a stream repeats the size its create set): the inode is
    // not dirtied for it, so such a durable write has no change of its own to
    // commit after its data.
    const bool new_size = (fl & OBJ_FL_SIZE) && size != old_size;
    const bool changes = (fl & (OBJ_FL_SET_META | OBJ_FL_ATTRS | OBJ_FL_OWNER)) || new_size;
    inode = lookup_inode(req, id, changes ? 1 : 0);
    if (QOX_UNLIKELY(!inode)) qox_bug("%p {%llx}: inode gone in the change phase", static_cast<void*>(req), id_tag(req));
    if (fl & OBJ_FL_SET_META) {
        // The old block is released first because a slot has to be empty before it is filled. An
        // inode without metadata has nothing to release.
        if (qox_get_le32(inode + INO_OFF_META_SIZE) && get_extent_data_blk_id(inode, -1) != QOX_STOR_BLK_NONE)
            release_extent_data_blk(req, inode, -1);
        if (meta_len(req)) {
            if (put_data_atomically(req, h + meta_off(req), meta_len(req), inode, id, -1) < 0)
                return FAIL(req, QOX_ERR_NO_SPACE);
            qox_put_le32(inode + INO_OFF_META_SIZE, meta_len(req));
        } else {
            qox_put_le32(inode + INO_OFF_META_SIZE, 0);
        }
    }
    if (new_size) {
        // The unsigned difference wraps for a reduction and the cast turns it back into a negative
        // number: from 100 to 40 gives -60.
        update_stats(req, inode, static_cast<int64_t>(size - old_size));
        qox_put_le64(inode + INO_OFF_SIZE, size);
    }
    if (fl & OBJ_FL_ATTRS) {
        const uint64_t a = qox_get_le64(inode + INO_OFF_ATTRS);
        // Bits outside the mask keep their stored value, bits inside come from the message. Stored
        // 1100, mask 0110 and new 0010 give 1000 | 0010 = 1010.
        qox_put_le64(inode + INO_OFF_ATTRS, (a & ~mask) | (qox_get_le64(im + INO_OFF_ATTRS) & mask));
    }
    if (fl & OBJ_FL_OWNER) qox_put_le64(inode + INO_OFF_OWNER, new_owner);
    copy_reply_image(req, inode);
    // The extents are deleted after the last use of `inode`, since deletions may move records in
    // the leaf. From 5 down to 2 this removes extents 4, 3 and 2.
    if (shrink_from > shrink_to) {
        uint8_t key[OBJ_ID_SIZE];
        for (uint64_t n = shrink_from; n-- > shrink_to;) {
            extent_key(id, n, key);
            delete_extent_atomically(req, key);
        }
    }
    if (fl & OBJ_FL_HOT) os_gc_hot_item(os, id);
    note_change(req);
    // Unlike commit(), which sets the mark outright, this records whether the request has dirtied
    // anything so far; a data write may have no change of its own.
    r->changed = qox_stor_clnt_data_is_dirty(&req->ctx);

    if (fl & OBJ_FL_DATA) {
        if (obj_schedule_io(req, h + data_off(req))) return;
        os_io_resume(req);
        return;
    }
    if ((fl & OBJ_FL_DURABLE) && qox_get_le64(h + OBJ_OFF_DATA_SN) != 0 && k != 0) {
        // No I/O was prepared for this request, so the chunk geometry that obj_fsync works with is
        // filled in from the inode.
        r->io.chunk_bits = k;
        r->io.chunk_size = 1u << k;
        obj_fsync(req);
        return;
    }
    if (fl & OBJ_FL_DURABLE) {
        // Every change of the object the client has seen must be durable.
        qox_stor_blk_cache* c = &os->stor.cache;
        uint64_t sn = qox_get_le64(h + OBJ_OFF_OBJ_SN);
        // The same cut as in reply_when_durable, here applied to the number the client sent: one
        // beyond the open commit would otherwise be waited for without ever being reached by the
        // present changes.
        if (sn >= c->cq.open_sn) sn = c->ndirty ? c->cq.open_sn : c->cq.open_sn - 1;
        if (sn > c->cq.durable_sn) qox_stor_clnt_update_dirty_sn(&req->ctx, sn);
    }
    // With neither a change nor a commit to wait for, the reply is sent at once.
    if (req->ctx.dirty_sn == 0 && !qox_stor_clnt_data_is_dirty(&req->ctx)) {
        qox_stor_req_done(req);
        return;
    }
    commit(req, 1);
}

void obj_verify(qox_stor_req* req) {
    os_service* os = os_of(req);
    if (flags_of(req) != 0 || ref_id(req) == 0 || all_zero(gc_id(req), GC_ID_SIZE) || !gc_id_matches(req))
        return FAIL(req, QOX_ERR_INVAL);
    const uint8_t* id = obj_id(req);
    uint8_t* inode = lookup_inode(req, id, 0);
    if (!inode) {
        stopped(req);
        return;
    }
    if (find_ref(inode, ref_id(req)) < 0) return FAIL(req, QOX_ERR_NOT_FOUND);
    // Both sides must agree: the inode lists the reference, and the GC id is on record. Here a
    // missing id is an error for the client, whereas obj_unref accepts it.
    int st = os_gc_lookup_id(os, req, gc_id(req));
    if (st == QOX_STOR_WAITING) return;
    if (st == QOX_STOR_FAILED) {
        stopped(req);
        return;
    }
    if (os_gc_chk_pending(os, gc_id(req), req->hdr + OBJ_OFF_REF)) return FAIL(req, QOX_ERR_NOT_FOUND);
    // The object is marked hot only after every check has passed, so a failed verification leaves
    // no mark.
    os_gc_hot_item(os, id);
    qox_stor_req_done(req);
}

void obj_hot_probe(qox_stor_req* req) {
    if (flags_of(req) & ~OBJ_HOT_PROBE_FLAGS) return FAIL(req, QOX_ERR_INVAL);
    // The answer comes from the hot-item state alone; the inode is not looked up, so success says
    // nothing about the object's record.
    if (!os_gc_is_hot_item(os_of(req), obj_id(req))) return FAIL(req, QOX_ERR_NOT_FOUND);
    qox_stor_req_done(req);
}

void obj_cleanup_req(qox_stor_req* req) {
    // Flags must be zero, so the GC branch in obj_cleanup_complete is not taken on this path. The
    // references still held are not examined.
    if (flags_of(req) != 0) return FAIL(req, QOX_ERR_INVAL);
    obj_cleanup(req);
}

}  // namespace

void os_storage_req(qox_stor_req* req) {
    os_req* r = os_req_of(req);
    if (QOX_UNLIKELY(qox_stor_hdr_type(req->hdr) != QOX_STOR_OBJ_REQ))
        qox_bug("object handler for a message of type %#x", qox_stor_hdr_type(req->hdr));
    // A request past its check phase has made its changes already. It must go on with its I/O or
    // commit, because running the operation again would apply them twice.
    if (r->phase != OS_PH_CHECK) {
        os_io_resume(req);
        return;
    }
    // The fixed header must be complete before the operation code and the fields behind it are
    // read; the handlers do not repeat this test.
    if (msg_len(req) < OBJ_MSG_SIZE) return FAIL(req, QOX_ERR_PROTO);
    if (req->msg) req->complete_hook = os_storage_fixup_response;
    const uint32_t op = qox_get_le32(req->hdr + OBJ_OFF_OP);
    qox_trace(7, "%p {%llx}, op=%#x, fl=%#x", static_cast<void*>(req), id_tag(req), op, flags_of(req));
    // A nearly full disk refuses new objects and data (5, before any
    // change); reads, reference drops, commits of what was written and
    // removals go on, and so do the writes of objects whose room was
    // reserved at their create.
    if (const uint32_t err = os_space_admit(req, op, flags_of(req))) return FAIL(req, err);
    switch (op) {
    case OBJ_OP_CREATE: return obj_create(req);
    case OBJ_OP_LOOKUP: return obj_lookup(req);
    case OBJ_OP_UPDATE: return obj_update(req);
    case OBJ_OP_VERIFY: return obj_verify(req);
    case OBJ_OP_HOT_PROBE: return obj_hot_probe(req);
    case OBJ_OP_CLEANUP: return obj_cleanup_req(req);
    default: return FAIL(req, QOX_ERR_INVAL);
    }
}

uint64_t get_extent_data_blk_id(const uint8_t* extent, int32_t chunk) {
    const int32_t first = static_cast<int32_t>(qox_get_le32(extent + EXT_OFF_FIRST));
    // The difference is formed in 64 bits, so extreme chunk numbers cannot overflow. In an extent
    // starting at -1, chunk 5 is slot 6. A chunk outside the extent is a bug in the caller, while
    // an empty slot is a valid answer, QOX_STOR_BLK_NONE.
    const int64_t s = int64_t(chunk) - first;
    if (QOX_UNLIKELY(s < 0 || s >= EXT_SLOTS)) qox_bug("chunk %d outside the extent from %d", chunk, first);
    return qox_get_le64(extent + EXT_OFF_SLOTS + 8 * s);
}

void set_extent_data_blk_id(uint8_t* extent, int32_t chunk, uint64_t id) {
    const int32_t first = static_cast<int32_t>(qox_get_le32(extent + EXT_OFF_FIRST));
    const int64_t s = int64_t(chunk) - first;
    if (QOX_UNLIKELY(s < 0 || s >= EXT_SLOTS)) qox_bug("chunk %d outside the extent from %d", chunk, first);
    uint8_t* slot = extent + EXT_OFF_SLOTS + 8 * s;
    // Overwriting a full slot would lose the only record of the old block, which could then not be
    // released.
    if (QOX_UNLIKELY(qox_get_le64(slot) != QOX_STOR_BLK_NONE)) qox_bug("filling the full slot of chunk %d", chunk);
    qox_put_le64(slot, id);
}
