// Named items and their client-API wrappers (see s3_item.h).
#include "s3_item.h"

#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "s3_gw_engine.h"

namespace {

// Allocates an op of the given kind, ties it to the request and records it as r->pending_op. The
// callers below then fill the op's arguments and payload and hand it to submit as their last step.
quarn_op* new_op(quarn_req* r, int kind, quarn_op_done_fn done) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, kind);
    if (!op) qox_alloc_failed();
    // The request's id goes into ctx, not its address. A callback turns the id back into a request
    // with get_req_by_gw_req_id and can stop when none is found, where a stale pointer could not
    // be told from a good one.
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = done;
    r->pending_op = op;
    return op;
}

// Copies the name to the start of the payload, so the tag's payload offset is 0 and any other data
// has to begin at name_len or later. The length is checked before the copy, and an empty name
// counts as a bug just as an overlong one does.
quarn_name_tag name_tag(quarn_op* op, const quarn_item* it, uint64_t epoch) {
    if (it->name_len == 0 || it->name_len > QUARN_ITEM_NAME_MAX) qox_bug("item name of %u bytes", it->name_len);
    memcpy(op->payload, it->name, it->name_len);
    return quarn_name_tag{it->name_len, it->dir_len, 0, epoch};
}

void submit(quarn_op* op) {
    // The full payload size is counted for every op, queries included, however few bytes the op
    // really uses.
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

}  // namespace

// The item comes back zeroed, which already means something to put_quarn_item: data_kind 0 is a
// name without an object, and no flags or metadata are set. Release it with free_quarn_item.
quarn_item* alloc_quarn_item() {
    auto* it = static_cast<quarn_item*>(qox_zalloc(sizeof(quarn_item)));
    if (!it) qox_alloc_failed();
    return it;
}

// Frees only the struct. A buffer that blob2 points to is not released here.
void free_quarn_item(quarn_item* it) { qox_free(it); }

// Makes two separate epochs. Puts and deletes tag the name with epoch, so this has to run before
// them; update_quarn_name_item takes its epoch from name_hdr instead.
void init_quarn_item_epoch(quarn_item* it) {
    it->epoch = quarn_api_mk_epoch(g_s3gw.api);
    it->obj_epoch = quarn_api_mk_epoch(g_s3gw.api);
}

// Builds the name of the bucket's own record. For bucket "photos" it is "/b/photos/", 10 bytes,
// and both name_len and dir_len become 10 because nothing follows the directory part.
void init_quarn_item_bucket_name(quarn_item* it, const char* bucket) {
    const int n = snprintf(it->name, sizeof(it->name), "/b/%s/", bucket);
    // snprintf returns the length it needed, not what it wrote, so a result of at least the buffer
    // size means the name was cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(it->name)) qox_bug("bucket name too long");
    it->name_len = static_cast<uint16_t>(n);
    it->dir_len = it->name_len;
}

namespace {

// Name, record flags, name data and the item's put flags of a put.
void fill_put_name(quarn_op* op, const quarn_item* it) {
    quarn_put_args* p = &op->args->put;
    p->name = name_tag(op, it, it->epoch);
    // Metadata lies directly behind the name. With a 20-byte name and 300 bytes of metadata it
    // starts at 20, and put_quarn_item places inline data at 320.
    const uint32_t at = it->name_len;
    if (it->meta_len) memcpy(op->payload + at, it->meta, it->meta_len);
    p->name_data = {at, it->meta_len};
    qox_put_le32(p->record + QREC_OFF_FLAGS, it->name_flags);
    // Flags are only added here, never cleared, so the caller must have brought p->flags to its
    // starting value before the call.
    if (it->item_flags & QUARN_ITEM_REPLACE) p->flags |= QUARN_PUT_REPLACE;
    p->removal = (it->item_flags & QUARN_ITEM_REMOVAL) ? 1 : 0;
    if (it->item_flags & QUARN_ITEM_CHK_PARENT) {
        p->flags |= QUARN_PUT_CHK_DIR;
        memcpy(p->dir_ver, it->parent_version, sizeof(p->dir_ver));
    }
}

// Byte offsets into the put's inode, where put_quarn_item stores 64-bit little-endian values.
constexpr uint32_t kInodeSize = 144, kInodeOwner = 192, kInodeStat = 200;

}  // namespace

// Puts a name and, depending on data_kind, its object: 0 is a name alone, 1 streams the data
// through write_cb, and 2 copies it from blob2 into the op's payload. The item is checked before
// an op is allocated.
quarn_op* put_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done,
                         void (*write_cb)(quarn_op_buf* b)) {
    uint64_t inline_len = 0;
    if (it->data_kind == 2) {
        if (it->size == 0 || it->size > 4031 || !it->blob2) qox_bug("inline object of %llu bytes", (unsigned long long)it->size);
        inline_len = it->size;
    } else if (it->data_kind == 1) {
        if (it->size == 0 || !write_cb) qox_bug("streamed object without a size or a write callback");
    } else if (it->data_kind != 0) {
        qox_bug("put of data kind %u", it->data_kind);
    }
    if (it->data_kind != 0 && it->owner_id == 0) qox_bug("object without an owner");
    // The sum is taken in 64 bits so that large lengths cannot wrap and pass the check.
    if (uint64_t{it->name_len} + it->meta_len + inline_len > QUARN_OP_PAYLOAD_SIZE) qox_bug("put item too large");
    quarn_op* op = new_op(r, QUARN_OP_PUT, done);
    quarn_put_args* p = &op->args->put;
    // This plain assignment must come before fill_put_name, which adds its own flags to it.
    p->flags = QUARN_PUT_NAME;
    fill_put_name(op, it);
    if (it->data_kind != 0) {
        p->flags |= QUARN_PUT_OBJ;
        qox_put_le64(p->inode + kInodeSize, it->size);
        qox_put_le64(p->inode + kInodeOwner, it->owner_id);
        qox_put_le64(p->inode + kInodeStat, it->stat_id);
    }
    if (it->data_kind == 2) {
        const uint32_t at = it->name_len + it->meta_len;
        memcpy(op->payload + at, it->blob2, inline_len);
        p->inline_data = {at, static_cast<uint32_t>(inline_len)};
    } else if (it->data_kind == 1) {
        p->flags |= QUARN_PUT_STREAM;
        if (it->item_flags & QUARN_ITEM_UPTO) p->flags |= QUARN_PUT_SET_SIZE;
        p->write_start = it->offset;
        p->write_len = it->size;
        p->write_cb = write_cb;
    }
    submit(op);
    return op;
}

// Runs a finished object put again under a new name record. The inode and data arguments of the
// first run stay in the op, while name, metadata, callback and owning request are set anew.
quarn_op* restart_put_quarn_item(quarn_req* r, quarn_op* op, const quarn_item* it, quarn_op_done_fn done) {
    if (op->kind != QUARN_OP_PUT || !(op->args->put.flags & QUARN_PUT_OBJ)) qox_bug("restart of a put without an object");
    if (uint64_t{it->name_len} + it->meta_len > QUARN_OP_PAYLOAD_SIZE) qox_bug("put item too large");
    op->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id));
    op->callback = done;
    r->pending_op = op;
    quarn_put_args* p = &op->args->put;
    // fill_put_name can set these two flags but not clear them, so without this a replace or
    // parent check of the first run would carry over to an item that did not ask for it.
    p->flags &= static_cast<uint8_t>(~(QUARN_PUT_REPLACE | QUARN_PUT_CHK_DIR));
    fill_put_name(op, it);
    // The new record names the object of the first run.
    qox_put_le32(p->record + QREC_OFF_FLAGS, it->name_flags | QREC_F_OBJ);
    p->flags |= QUARN_PUT_RESTART;
    submit(op);
    return op;
}

// Looks up the item's name record. The tag carries epoch 0 instead of the item's own epoch.
quarn_op* query_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done) {
    quarn_op* op = new_op(r, QUARN_OP_QUERY, done);
    quarn_query_args* q = &op->args->query;
    q->name = name_tag(op, it, 0);
    q->flags = QUARN_QUERY_NAME;
    if (it->item_flags & QUARN_ITEM_CHK_PARENT) {
        q->flags |= QUARN_QUERY_CHK_DIR;
        memcpy(q->dir_ver, it->parent_version, sizeof(q->dir_ver));
    }
    submit(op);
    return op;
}

// Queries the object behind a name. The name record is passed along from name_hdr, so name_hdr
// must already be filled in.
quarn_op* query_quarn_object(quarn_req* r, const quarn_item* it, quarn_op_done_fn done) {
    quarn_op* op = new_op(r, QUARN_OP_QUERY, done);
    quarn_query_args* q = &op->args->query;
    q->name = name_tag(op, it, 0);
    memcpy(q->record, it->name_hdr, sizeof(q->record));
    q->flags = QUARN_QUERY_OBJ;
    submit(op);
    return op;
}

// Deletes the name under it->epoch, optionally tied to the parent version the caller has seen.
quarn_op* delete_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done) {
    quarn_op* op = new_op(r, QUARN_OP_DELETE, done);
    quarn_delete_args* d = &op->args->del;
    d->name = name_tag(op, it, it->epoch);
    if (it->item_flags & QUARN_ITEM_CHK_PARENT) {
        d->flags |= QUARN_DELETE_CHK_DIR;
        memcpy(d->dir_ver, it->parent_version, sizeof(d->dir_ver));
    }
    submit(op);
    return op;
}

// Replaces the flags and metadata of an existing name record. The null check covers the copy
// below; a meta_len of 0 is accepted.
quarn_op* update_quarn_name_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done) {
    if (!it->meta) qox_bug("name update without metadata");
    if (uint64_t{it->name_len} + it->meta_len > QUARN_OP_PAYLOAD_SIZE) qox_bug("update item too large");
    quarn_op* op = new_op(r, QUARN_OP_UPDATE_NAME, done);
    quarn_update_name_args* u = &op->args->update_name;
    // The tag carries the epoch of the record being replaced, and the new record gets another
    // epoch made from it, so name_hdr must hold the current record.
    const uint64_t cur = qox_get_le64(it->name_hdr + QREC_OFF_EPOCH);
    u->name = name_tag(op, it, cur);
    qox_put_le32(u->record + QREC_OFF_FLAGS, it->name_flags);
    qox_put_le64(u->record + QREC_OFF_EPOCH, quarn_api_mk_another_epoch(op->api, cur));
    memcpy(op->payload + it->name_len, it->meta, it->meta_len);
    u->data = {it->name_len, it->meta_len};
    u->flags = 0x1;
    u->removal = (it->item_flags & QUARN_ITEM_REMOVAL) ? 1 : 0;
    if (it->item_flags & QUARN_ITEM_CHK_PARENT) {
        u->flags |= 0x2;
        memcpy(u->dir_ver, it->parent_version, sizeof(u->dir_ver));
    }
    submit(op);
    return op;
}
