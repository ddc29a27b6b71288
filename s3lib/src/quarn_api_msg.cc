// Builders of the client's storage requests (layouts in quarn_api_msg.h).
#include "quarn_api_msg.h"

#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox/msg.h"
#include "qox/rpc.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/stor_msg.h"

namespace {

// Claims the slot's single message place. Builders write through the result with no null check, so
// they depend on qox_err not returning. A slot that is used again must have its old message freed
// and c->msg cleared first, as alloc_stat_msg and rddir_send_next do.
qox_msg* alloc_msg(quarn_msg_ctx* c, uint64_t dest, uint32_t type, uint32_t size, const char* who) {
    if (c->msg) qox_bug("%s: slot already holds a message", who);
    qox_msg* m = qox_stor_alloc_msg(&c->op->api->fw, dest, type, size);
    if (!m) qox_err("allocation failed %s %s", "qox_quarn_api_hlp", who);
    c->msg = m;
    return m;
}

// The object id starts at byte 8 of a locator, after one 8-byte word; init_name_tag writes it at
// the same place.
uint64_t obj_dest(quarn_op* op, const uint8_t* loc) {
    qox_stor_obj_id oid;
    memcpy(oid.b, loc + 8, sizeof oid.b);
    return qox_stor_obj_svc_id(&op->api->fw, &oid);
}

// Copies the raw bytes into the typed locator first, so loc may point at any offset inside a
// record or message.
void gc_id_of(const uint8_t* loc, uint8_t* out) {
    qox_stor_obj_loc l;
    memcpy(l.b, loc, sizeof l.b);
    qox_stor_gc_make_id(&l, out);
}

}  // namespace

// The offset counts from base, not from the payload: builders pass the op's payload, while
// quarn_msg_reroute passes the message itself with the name's offset in it.
uint64_t quarn_name_dest(quarn_op* op, const uint8_t* base, uint32_t off, uint16_t len, uint16_t prefix_len) {
    qox_stor_name_desc d{len, prefix_len, off};
    return qox_stor_name_svc_id(&op->api->fw, base, &d);
}

// The flags in rec must be set before the call, because they decide whether a locator is written.
// The data length starts at 0 and is filled in later by init_name_msg when there is data.
void init_name_tag(quarn_op* op, const quarn_name_tag* tag, uint8_t* rec) {
    if (tag->epoch == 0) qox_bug("name tag without an epoch");
    qox_put_le16(rec + QREC_OFF_DLEN, 0);
    qox_put_le16(rec + QREC_OFF_PLEN, tag->prefix_len);
    qox_put_le64(rec + QREC_OFF_EPOCH, tag->epoch);
    // A record without QREC_F_OBJ keeps whatever its locator bytes held.
    if (!(qox_get_le32(rec + QREC_OFF_FLAGS) & QREC_F_OBJ)) return;
    qox_stor_name_desc d{tag->len, tag->prefix_len, tag->off};
    qox_stor_obj_id oid;
    qox_stor_get_obj_id(tag->epoch, op->payload, &d, &oid);
    uint8_t* loc = rec + QREC_OFF_LOC;
    // The locator's first word mixes the epoch with the eight id bytes from offset 16: epoch 5 and
    // id word 3 give 6. It therefore needs the id made just above.
    qox_put_le64(loc, tag->epoch ^ qox_get_le64(oid.b + 16));
    memcpy(loc + 8, oid.b, sizeof oid.b);
}

// The message is the fixed head, then the name, then the data, with offsets counted from the start
// of the message. A 10-byte name puts the data at QNM_SIZE + 10. Null rec, data or inst_ver skip
// their fields, which then hold what qox_stor_alloc_msg left there.
void init_name_msg(quarn_msg_ctx* c, uint32_t op, uint32_t flags, const quarn_name_tag* tag, const uint8_t* rec,
                   const quarn_blob* data, const uint8_t* inst_ver, uint64_t lease_id) {
    quarn_op* o = c->op;
    // Only op 1 insists on an epoch; other ops send the tag's epoch as it is, zero included.
    if (op == 1 && tag->epoch == 0) qox_bug("create without an epoch");
    const uint32_t dlen = data ? data->len : 0;
    const uint64_t dest = quarn_name_dest(o, o->payload, tag->off, tag->len, tag->prefix_len);
    qox_msg* m = alloc_msg(c, dest, QOX_STOR_NAME_REQ, QNM_SIZE + tag->len + dlen, "init_name_msg");
    c->route = QUARN_ROUTE_NAME;
    uint8_t* p = m->data;
    qox_put_le32(p + QNM_OFF_OP, op);
    qox_put_le32(p + QNM_OFF_FLAGS, flags);
    if (inst_ver) memcpy(p + QNM_OFF_INST_VER, inst_ver, QUARN_INST_VER_SIZE);
    qox_put_le64(p + QNM_OFF_LEASE_ID, lease_id);
    qox_put_le16(p + QNM_OFF_NAME_LEN, tag->len);
    qox_put_le16(p + QNM_OFF_PREFIX_LEN, tag->prefix_len);
    qox_put_le32(p + QNM_OFF_NAME_OFF, QNM_SIZE);
    qox_put_le64(p + QNM_OFF_EPOCH, tag->epoch);
    if (rec) {
        memcpy(p + QNM_OFF_REC, rec, QUARN_REC_HDR_SIZE);
        // The length is patched after the whole record is copied, since the copy would overwrite
        // it. The caller's rec itself is not changed.
        if (data) qox_put_le16(p + QNM_OFF_REC + QREC_OFF_DLEN, static_cast<uint16_t>(dlen));
    }
    // An empty blob still gets an offset and a zero length here, so it differs on the wire from a
    // null one.
    if (data) {
        qox_put_le32(p + QNM_OFF_DATA_OFF, QNM_SIZE + tag->len);
        qox_put_le32(p + QNM_OFF_DATA_LEN, dlen);
    }
    memcpy(p + QNM_SIZE, o->payload + tag->off, tag->len);
    if (dlen) memcpy(p + QNM_SIZE + tag->len, o->payload + data->off, dlen);
}

// Name, data and metadata follow the head in that order, each optional. With lengths 5, 10 and 3
// the data starts at QOM_SIZE + 5 and the metadata at QOM_SIZE + 15. The offsets are right only
// while this order matches the sum passed to alloc_msg.
void init_obj_msg(quarn_msg_ctx* c, uint32_t op, uint32_t flags, const uint8_t* loc, const quarn_name_tag* tag,
                  const uint8_t* inode, const quarn_blob* data, const quarn_blob* meta) {
    quarn_op* o = c->op;
    const uint32_t nlen = tag ? tag->len : 0;
    const uint32_t dlen = data ? data->len : 0;
    const uint32_t mlen = meta ? meta->len : 0;
    qox_msg* m = alloc_msg(c, obj_dest(o, loc), QOX_STOR_OBJ_REQ, QOM_SIZE + nlen + dlen + mlen, "init_obj_msg");
    c->route = QUARN_ROUTE_OBJ;
    uint8_t* p = m->data;
    memcpy(p + QOM_OFF_LOC, loc, QOX_STOR_OBJ_LOC_SIZE);
    qox_put_le32(p + QOM_OFF_OP, op);
    qox_put_le32(p + QOM_OFF_FLAGS, flags);
    if (inode) memcpy(p + QOM_OFF_INODE, inode, QUARN_INODE_SIZE);
    if (tag) {
        qox_put_le16(p + QOM_OFF_NAME_LEN, tag->len);
        qox_put_le16(p + QOM_OFF_PREFIX_LEN, tag->prefix_len);
        qox_put_le32(p + QOM_OFF_NAME_OFF, QOM_SIZE);
        memcpy(p + QOM_SIZE, o->payload + tag->off, nlen);
    }
    // An empty blob is treated like a missing one here, unlike in init_name_msg: neither offset
    // nor length is written.
    if (dlen) {
        qox_put_le32(p + QOM_OFF_DATA_OFF, QOM_SIZE + nlen);
        qox_put_le32(p + QOM_OFF_DATA_LEN, dlen);
        memcpy(p + QOM_SIZE + nlen, o->payload + data->off, dlen);
    }
    if (mlen) {
        qox_put_le32(p + QOM_OFF_META_OFF, QOM_SIZE + nlen + dlen);
        qox_put_le32(p + QOM_OFF_META_LEN, mlen);
        memcpy(p + QOM_SIZE + nlen + dlen, o->payload + meta->off, mlen);
    }
    // Either bit of 0xa000 is enough to need the id, as is op 6 whatever its flags. The id is
    // derived from the locator, so callers do not pass one.
    if ((flags & 0xa000) || op == 6) gc_id_of(loc, p + QOM_OFF_GC_ID);
}

// Names one object by the id derived from its locator; the locator is also what picks the
// destination.
void init_gc_drop_msg(quarn_msg_ctx* c, const uint8_t* loc) {
    qox_msg* m = alloc_msg(c, obj_dest(c->op, loc), QOX_STOR_GC_DROP_REQ, QGC_SIZE, "init_gc_drop_msg");
    c->route = QUARN_ROUTE_OBJ;
    qox_put_le32(m->data + QGC_OFF_COUNT, 1);
    gc_id_of(loc, m->data + QGC_OFF_ID);
}

// A put keeps up to 128 of these for its whole stream. Only the head is
// zeroed: the data area is the caller's buffer, and a write sends the
// 672-byte head and exactly the bytes the caller filled (size 672 + io.size),
// so nothing else of the pooled area ever leaves the process.
void init_obj_write_msg(quarn_msg_ctx* c, const uint8_t* loc, uint32_t flags) {
    // Repeats the check of alloc_msg, which this builder bypasses because it allocates the message
    // at full capacity itself.
    if (c->msg) qox_bug("init_obj_write_msg: slot already holds a message");
    qox_stor_fw* fw = &c->op->api->fw;
    qox_msg* m = qox_alloc_output_msg(QOM_MAX_MSG);
    if (!m || !m->data) qox_err("allocation failed %s %s", "qox_quarn_api_hlp", "init_obj_write_msg");
    // The zeroing must come before the header and the transaction id are written, or it would wipe
    // them.
    memset(m->data, 0, QOM_SIZE);
    qox_stor_hdr_init(m->data, QOM_MAX_MSG, QOX_STOR_OBJ_REQ, obj_dest(c->op, loc));
    qox_rpc_get_new_xid(fw->rpc, m->data + QOX_STOR_HDR_OFF_XID);
    m->status = 0;
    m->priv[1] = fw->anchor;
    c->msg = m;
    c->route = QUARN_ROUTE_OBJ;
    uint8_t* p = m->data;
    memcpy(p + QOM_OFF_LOC, loc, QOX_STOR_OBJ_LOC_SIZE);
    qox_put_le32(p + QOM_OFF_OP, 3);
    qox_put_le32(p + QOM_OFF_FLAGS, flags | 0x11);
    // The byte count is not known yet, so the data length stays zero from the memset and only the
    // place of the data is fixed here.
    qox_put_le32(p + QOM_OFF_DATA_OFF, QOM_SIZE);
}

// Sends the bare head. No data offset or length is written, and the caller's flags are added to
// the fixed 0x9.
void init_obj_read_msg(quarn_msg_ctx* c, const uint8_t* loc, uint32_t flags) {
    qox_msg* m = alloc_msg(c, obj_dest(c->op, loc), QOX_STOR_OBJ_REQ, QOM_SIZE, "init_obj_read_msg");
    c->route = QUARN_ROUTE_OBJ;
    uint8_t* p = m->data;
    memcpy(p + QOM_OFF_LOC, loc, QOX_STOR_OBJ_LOC_SIZE);
    qox_put_le32(p + QOM_OFF_OP, 2);
    qox_put_le32(p + QOM_OFF_FLAGS, flags | 0x9);
}

// Uses the same op 3 as init_obj_write_msg; the flags tell the two apart, 0x21 here against 0x11
// there.
void init_obj_commit_msg(quarn_msg_ctx* c, const uint8_t* loc, const quarn_blob* meta) {
    quarn_op* o = c->op;
    const uint32_t mlen = meta ? meta->len : 0;
    qox_msg* m = alloc_msg(c, obj_dest(o, loc), QOX_STOR_OBJ_REQ, QOM_SIZE + mlen, "init_obj_commit_msg");
    c->route = QUARN_ROUTE_OBJ;
    uint8_t* p = m->data;
    memcpy(p + QOM_OFF_LOC, loc, QOX_STOR_OBJ_LOC_SIZE);
    qox_put_le32(p + QOM_OFF_OP, 3);
    // 0xa1 is 0x21 plus 0x80. The test is on the pointer, so an empty metadata blob still sets
    // 0x80 with length 0, while a null one leaves the bit off.
    qox_put_le32(p + QOM_OFF_FLAGS, meta ? 0xa1 : 0x21);
    if (meta) {
        qox_put_le32(p + QOM_OFF_META_OFF, QOM_SIZE);
        qox_put_le32(p + QOM_OFF_META_LEN, mlen);
        if (mlen) memcpy(p + QOM_SIZE, o->payload + meta->off, mlen);
    }
}

// After the fixed part come the optional marker item, the marker's name and last the prefix. The
// marker and the prefix have separate bases because a follow-up request takes its marker from the
// previous page but its prefix from the op's payload.
void init_rddir_msg(quarn_msg_ctx* c, uint64_t dest, uint32_t flags, uint32_t dir_len, const uint8_t* inst_ver,
                    uint32_t max_items, const quarn_blob* prefix, const uint8_t* prefix_base, const char* delim,
                    const quarn_blob* marker, const uint8_t* marker_base, uint32_t marker_rflags,
                    uint64_t marker_iflags) {
    if ((flags & 0x4) && !prefix) qox_bug("listing prefix flag without a prefix");
    if ((flags & 0x8) && !delim) qox_bug("listing delimiter flag without a delimiter");
    const uint32_t mlen = marker ? QRD_ITEM_SIZE + marker->len : 0;
    // The flag decides, not the pointer: a prefix passed without 0x4 is left out.
    const uint32_t plen = (flags & 0x4) ? prefix->len : 0;
    const uint32_t size = QRD_FIXED + mlen + plen;
    qox_msg* m = alloc_msg(c, dest, QOX_STOR_READDIR_REQ, size, "init_rddir_msg");
    // The destination is the caller's choice of server, and quarn_msg_reroute leaves it alone.
    c->route = QUARN_ROUTE_FIXED;
    uint8_t* p = m->data;
    qox_put_le32(p + QRD_OFF_FLAGS, flags);
    qox_put_le32(p + QRD_OFF_COUNT, marker ? 1 : 0);
    qox_put_le32(p + QRD_OFF_MAX, max_items);
    qox_put_le32(p + QRD_OFF_DIR_LEN, dir_len);
    if (inst_ver) memcpy(p + QRD_OFF_INST_VER, inst_ver, QUARN_INST_VER_SIZE);
    if (flags & 0x4) {
        // The prefix ends the message, so its offset is counted back from the total size and holds
        // with or without a marker.
        qox_put_le32(p + QRD_OFF_PREFIX_OFF, size - plen);
        qox_put_le32(p + QRD_OFF_PREFIX_LEN, plen);
        memcpy(p + size - plen, prefix_base + prefix->off, plen);
    }
    // Eight bytes are copied whatever the delimiter's length, so delim must point at eight
    // readable bytes.
    if (flags & 0x8) memcpy(p + QRD_OFF_DELIM, delim, 8);
    // The marker has the form of a listing item, so a page's last item can be sent back with its
    // own two flag words.
    if (marker) {
        uint8_t* it = p + QRD_OFF_MARKER;
        qox_put_le32(it, marker_rflags);
        qox_put_le32(it + QRD_ITEM_OFF_NAME_OFF, QRD_FIXED + QRD_ITEM_SIZE);
        qox_put_le32(it + QRD_ITEM_OFF_NAME_LEN, marker->len);
        qox_put_le64(it + QRD_ITEM_OFF_FLAGS, marker_iflags);
        memcpy(p + QRD_FIXED + QRD_ITEM_SIZE, marker_base + marker->off, marker->len);
    }
}

// Op 1 is what the lease-get stage sends and op 2 what the lease-put stage sends; both must carry
// the same lease_id.
void init_lease_msg(quarn_msg_ctx* c, uint32_t op, uint32_t type, uint64_t lease_id, const quarn_name_tag* tag) {
    if ((op != 1 && op != 2) || (type != 1 && type != 2)) qox_bug("lease op %u type %u", op, type);
    quarn_op* o = c->op;
    const uint64_t dest = quarn_name_dest(o, o->payload, tag->off, tag->len, tag->prefix_len);
    qox_msg* m = alloc_msg(c, dest, QOX_STOR_LEASE_REQ, QLM_SIZE + tag->prefix_len, "init_lease_msg");
    c->route = QUARN_ROUTE_NAME;
    uint8_t* p = m->data;
    qox_put_le32(p + QLM_OFF_OP, op);
    qox_put_le32(p + QLM_OFF_TYPE, type);
    qox_put_le64(p + QLM_OFF_ID, lease_id);
    // Both lengths are the prefix length because the message carries the name only up to its
    // prefix: for "a/b" with a prefix of 2 it holds "a/".
    qox_put_le16(p + QLM_OFF_NAME_LEN, tag->prefix_len);
    qox_put_le16(p + QLM_OFF_PREFIX_LEN, tag->prefix_len);
    qox_put_le32(p + QLM_OFF_NAME_OFF, QLM_SIZE);
    memcpy(p + QLM_SIZE, o->payload + tag->off, tag->prefix_len);
}

// Lets one slot walk from server to server: the message of the previous server is freed here, so
// its reply must have been read before.
void alloc_stat_msg(quarn_msg_ctx* c, uint64_t dest, const uint8_t* ids, uint32_t count) {
    if (c->msg) qox_msg_free(c->msg);
    c->msg = nullptr;
    // Eighteen 8-byte words plus one for each id, so 3 ids make 168 bytes.
    qox_msg* m = alloc_msg(c, dest, QOX_STOR_STAT_REQ, (count + 18) * 8, "alloc_stat_msg");
    c->route = QUARN_ROUTE_FIXED;
    qox_put_le64(m->data + QSM_OFF_HOUR, c->op->args->stat.hour);
    qox_put_le32(m->data + QSM_OFF_COUNT, count);
    memcpy(m->data + QSM_OFF_IDS, ids, count * 8ull);
}

// Works out the destination again from the name or locator stored in the built message, without
// the op's arguments. The slot must hold a message.
void quarn_msg_reroute(quarn_msg_ctx* c) {
    qox_msg* m = c->msg;
    uint8_t* p = m->data;
    uint64_t dest;
    switch (c->route) {
    case QUARN_ROUTE_NAME:
        // Lease and name requests share this route but keep their name fields at different
        // offsets, so the header's type picks the layout.
        if (qox_stor_hdr_type(p) == QOX_STOR_LEASE_REQ)
            dest = quarn_name_dest(c->op, p, QLM_SIZE, qox_get_le16(p + QLM_OFF_NAME_LEN),
                                   qox_get_le16(p + QLM_OFF_PREFIX_LEN));
        else
            dest = quarn_name_dest(c->op, p, QNM_SIZE, qox_get_le16(p + QNM_OFF_NAME_LEN),
                                   qox_get_le16(p + QNM_OFF_PREFIX_LEN));
        break;
    case QUARN_ROUTE_OBJ:
        dest = obj_dest(c->op, p + QOM_OFF_LOC);
        break;
    default:
        return;
    }
    qox_stor_hdr_set_dest(p, dest);
}
