// Name-side operations: query, update, update_name, rddir, delete, stat.
#include <cstring>

#include "qox/base.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"

namespace {

// The reply of a slot's message and its length (null when none).
const uint8_t* reply_of(quarn_msg_ctx* c, uint32_t* len) {
    // The pointer leads into the response and is good only while the slot keeps it. The length is
    // left unset when there is no reply.
    qox_msg* r = c->msg ? c->msg->response : nullptr;
    if (!r || !r->data) return nullptr;
    *len = r->size;
    return r->data;
}

// End an op whose deciding slot failed, or complete it; then release.
void finish(quarn_op* op, uint32_t err) {
    if (err)
        op_fail(op, err);
    else
        op_complete(op);
    // Callers return right after finish and touch neither the op nor its scratch again.
    op_auto_release(op);
}

// A reply field check failed: the slot becomes a failure with 2.
void bad_reply(quarn_msg_ctx* c) {
    c->state = QUARN_MSG_ERROR;
    c->err = QOX_ERR_PROTO;
}

// A failed slot that carries no error code is reported as QOX_ERR_PROTO, so a failure can never
// read as 0, which finish takes for success.
uint32_t slot_err(const quarn_msg_ctx* c) { return c->state == QUARN_MSG_OK ? 0 : (c->err ? c->err : QOX_ERR_PROTO); }

// ---- query -------------------------------------------------------------------------------

struct query_ctx {
    // Each slot is taken in op_query_init only when its flag asks for it.
    quarn_msg_ctx* name;
    quarn_msg_ctx* obj;
};

// Puts the record into the caller's arguments and the name's data at the start of op->reply. The
// record is copied before the data fields are checked, so a rejected reply may already have
// replaced it.
void query_name_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    quarn_op* op = c->op;
    quarn_query_args* q = &op->args->query;
    uint32_t len = 0;
    const uint8_t* r = reply_of(c, &len);
    if (!r || len < QNM_SIZE) return bad_reply(c);
    memcpy(q->record, r + QNM_OFF_REC, QUARN_REC_HDR_SIZE);
    const uint32_t doff = qox_get_le32(r + QNM_OFF_DATA_OFF), dlen = qox_get_le32(r + QNM_OFF_DATA_LEN);
    // The length is checked against the reply buffer and then against the message. The sum is
    // taken in 64 bits: offset 0xfffffff0 plus length 0x20 would wrap to 0x10 in 32 bits and pass.
    if (dlen > QUARN_OP_REPLY_SIZE || (dlen && uint64_t{doff} + dlen > len)) return bad_reply(c);
    q->name_data = {0, dlen};
    if (dlen) memcpy(op->reply, r + doff, dlen);
}

// Appends the metadata behind the name data that query_name_msg_done stored: 100 bytes of name
// data and 50 of metadata give obj_meta {100, 50}. When no name stage ran, the start is whatever
// name_data.len the arguments hold.
void query_obj_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    quarn_op* op = c->op;
    quarn_query_args* q = &op->args->query;
    uint32_t len = 0;
    const uint8_t* r = reply_of(c, &len);
    if (!r || len < QOM_SIZE) return bad_reply(c);
    memcpy(q->inode, r + QOM_OFF_INODE, QUARN_INODE_SIZE);
    const uint32_t moff = qox_get_le32(r + QOM_OFF_META_OFF), mlen = qox_get_le32(r + QOM_OFF_META_LEN);
    const uint32_t at = q->name_data.len;
    if (uint64_t{at} + mlen > QUARN_OP_REPLY_SIZE || (mlen && uint64_t{moff} + mlen > len)) return bad_reply(c);
    q->obj_meta = {at, mlen};
    if (mlen) memcpy(op->reply + at, r + moff, mlen);
}

void query_name_start(quarn_op* op) {
    auto* s = static_cast<query_ctx*>(op->scratch);
    quarn_query_args* q = &op->args->query;
    // 0x1840 is the plain 0x40 plus 0x1800, the pair of bits that the other operations also set
    // for a directory check.
    const uint32_t flags = (q->flags & QUARN_QUERY_CHK_DIR) ? 0x1840 : 0x40;
    init_name_msg(s->name, 2, flags, &q->name, nullptr, nullptr, q->dir_ver, 0);
    submit_msg_ctx(s->name);
}

// Goes on to the object only if the caller asked for it and the record just received has one.
// Otherwise the query ends well with the name part alone, and the object slot is never submitted.
void query_name_done(quarn_op* op) {
    auto* s = static_cast<query_ctx*>(op->scratch);
    quarn_query_args* q = &op->args->query;
    if (uint32_t err = slot_err(s->name)) return finish(op, err);
    if ((q->flags & QUARN_QUERY_OBJ) && (qox_get_le32(q->record + QREC_OFF_FLAGS) & QREC_F_OBJ))
        return op_start(op, &op_query_obj_cb);
    finish(op, 0);
}

// The message is built here and not in op_query_init because the locator may only have arrived
// with the name reply. Without a name stage it comes from the record the caller filled in.
void query_obj_start(quarn_op* op) {
    auto* s = static_cast<query_ctx*>(op->scratch);
    quarn_query_args* q = &op->args->query;
    const uint8_t* loc = q->record + QREC_OFF_LOC;
    qox_trace(7, "%p {%llx}", static_cast<void*>(op), static_cast<unsigned long long>(qox_get_le64(loc + 64)));
    init_obj_msg(s->obj, 2, 0x41, loc, nullptr, nullptr, nullptr, nullptr);
    submit_msg_ctx(s->obj);
}

void query_obj_done(quarn_op* op) {
    auto* s = static_cast<query_ctx*>(op->scratch);
    finish(op, slot_err(s->obj));
}

// ---- update, update_name -----------------------------------------------------------------

struct one_slot_ctx {
    // The init functions build the whole message in this slot, so the shared start stage has
    // nothing left to do but submit it.
    quarn_msg_ctx* slot;
};

// The inode is both input and output: update_ctx_init sends it, and a good reply overwrites it
// with the server's. A failed request leaves it unchanged.
void update_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    uint32_t len = 0;
    const uint8_t* r = reply_of(c, &len);
    if (!r || len < QOM_SIZE) return bad_reply(c);
    memcpy(c->op->args->update.inode, r + QOM_OFF_INODE, QUARN_INODE_SIZE);
}

// As with the inode above, the record that was sent is replaced by the one in the reply.
void update_name_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    uint32_t len = 0;
    const uint8_t* r = reply_of(c, &len);
    if (!r || len < QNM_SIZE) return bad_reply(c);
    memcpy(c->op->args->update_name.record, r + QNM_OFF_REC, QUARN_REC_HDR_SIZE);
}

void one_slot_start(quarn_op* op) { submit_msg_ctx(static_cast<one_slot_ctx*>(op->scratch)->slot); }
void one_slot_done(quarn_op* op) { finish(op, slot_err(static_cast<one_slot_ctx*>(op->scratch)->slot)); }

// ---- rddir -------------------------------------------------------------------------------

struct rddir_ctx {
    // One slot serves all pages in turn; the pages outlive its messages because rddir_msg_done
    // takes them out.
    quarn_msg_ctx* req;
    qox_msg* held;                  // the page received, not yet handed over (owned)
    qox_msg* lent;                  // the page last handed to the caller (owned)
    uint64_t ns_id;
    // Items still wanted, where 0 from the start means no limit. Reaching 0 by counting down sets
    // done at once, so the two meanings never mix.
    uint32_t remaining;
    // Set when no further request will be sent; a last page may still be with the caller.
    uint32_t done;
    uint32_t err;                   // a malformed page
};

// Translates the caller's flag bits into those of the message. QUARN_RDDIR_AFTER with
// QUARN_RDDIR_PREFIX gives 0x5, the value chk_dir_send passes directly.
uint32_t rddir_msg_flags(uint8_t f) {
    uint32_t m = 0;
    if (f & QUARN_RDDIR_AFTER) m |= 0x1;
    if (f & QUARN_RDDIR_SKIP_VERSIONS) m |= 0x2;
    if (f & QUARN_RDDIR_PREFIX) m |= 0x4;
    if (f & QUARN_RDDIR_DELIM) m |= 0x8;
    if (f & QUARN_RDDIR_DATA) m |= 0x40;
    if (f & QUARN_RDDIR_ONE_VERSION) m |= 0x200;
    if (f & QUARN_RDDIR_CHK_DIR) m |= 0x1800;
    return m;
}

// Items of a page, checked against the reply's bytes: the item table and
// every item's name and data.
bool page_items(const qox_msg* r, uint32_t* n) {
    if (!r || !r->data || r->size < QRD_FIXED) return false;
    *n = qox_get_le32(r->data + QRD_OFF_COUNT);
    // The table must fit before the loop reads any item. The 64-bit product keeps a huge count
    // from wrapping to a small size.
    if (QRD_FIXED + uint64_t{QRD_ITEM_SIZE} * *n > r->size) return false;
    for (uint32_t i = 0; i < *n; i++) {
        const uint8_t* it = r->data + QRD_FIXED + QRD_ITEM_SIZE * i;
        if (uint64_t{qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF)} + qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN) > r->size ||
            uint64_t{qox_get_le32(it + QRD_ITEM_OFF_DATA_OFF)} + qox_get_le32(it + QRD_ITEM_OFF_DATA_LEN) > r->size)
            return false;
    }
    return true;
}

// Ask for the page after `page` (null: the first one), or find the end.
void rddir_send_next(quarn_op* op, const qox_msg* page) {
    auto* s = static_cast<rddir_ctx*>(op->scratch);
    quarn_rddir_args* a = &op->args->rddir;
    // Once done is set the cursor has no next page, so a further call means the stages ran out of
    // order.
    if (s->done) qox_bug("listing request after its end");
    uint32_t flags = rddir_msg_flags(a->flags);
    quarn_msg_ctx* c = s->req;
    // Freeing the request cannot take the page with it, as rddir_msg_done has already detached the
    // response.
    if (c->msg) qox_msg_free(c->msg);
    c->msg = nullptr;
    const char* delim = (a->flags & QUARN_RDDIR_DELIM) ? a->delim : nullptr;
    const quarn_blob* prefix = (a->flags & QUARN_RDDIR_PREFIX) ? &a->prefix : nullptr;
    // The first request starts from the caller's marker. An empty marker is passed as null, which
    // leaves the item count at 0.
    if (!page) {
        quarn_blob marker{a->marker.off, a->marker.len};
        init_rddir_msg(c, s->ns_id, flags, a->marker.dir_len, a->dir_ver, s->remaining, prefix, op->payload, delim,
                       a->marker.len ? &marker : nullptr, op->payload, 0, 0);
        submit_msg_ctx(c);
        return;
    }
    const uint32_t n = qox_get_le32(page->data + QRD_OFF_COUNT);   // checked on arrival
    if (n == 0) {
        s->done = 1;
    } else if (s->remaining && n > s->remaining) {
        // The server was told the limit in the request, so a page with more items than that is an
        // error and is not handed over.
        s->err = QOX_ERR_PROTO;
    } else if (s->remaining && (s->remaining -= n) == 0) {
        // The limit is used up: with 100 wanted, a page of 60 leaves 40, and a following page of
        // 40 ends the listing here without one more request.
        s->done = 1;
    } else {
        const uint8_t* last = page->data + QRD_FIXED + QRD_ITEM_SIZE * (n - 1);
        const uint64_t iflags = qox_get_le64(last + QRD_ITEM_OFF_FLAGS);
        // Another page is requested only if the final item of this one carries QRD_ITEM_LAST.
        if (!(iflags & QRD_ITEM_LAST)) {
            s->done = 1;
        } else {
            quarn_blob marker{qox_get_le32(last + QRD_ITEM_OFF_NAME_OFF), qox_get_le32(last + QRD_ITEM_OFF_NAME_LEN)};
            // 0x1 is added even if the caller did not ask for it, so that the new page does not
            // repeat the marker item. The marker's name is read from the old page, which must stay
            // allocated until this call returns.
            init_rddir_msg(c, s->ns_id, flags | 0x1, a->marker.dir_len, a->dir_ver, s->remaining, prefix,
                           op->payload, delim, &marker, page->data, qox_get_le32(last), iflags);
            submit_msg_ctx(c);
            return;
        }
    }
    if (s->done) qox_trace(7, "done");
    // An error also ends the listing. It is turned into done after the trace, which therefore
    // reports only a regular end.
    if (s->err) s->done = 1;
}

// Checks the whole page once, so the later steps read its count and items without checking again.
void rddir_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    auto* s = static_cast<rddir_ctx*>(c->op->scratch);
    qox_msg* r = c->msg->response;
    uint32_t n = 0;
    if (!page_items(r, &n)) return bad_reply(c);
    // The page leaves the request message: it is the op's until freed.
    c->msg->response = nullptr;
    // Normally null, since rddir_start moves the held page to lent before it sends a request.
    if (s->held) qox_msg_free(s->held);
    s->held = r;
}

// The caller runs this when it has finished with a page. It drops the reference taken in
// rddir_hand_over, which had kept the stage from ending while the page was in use.
int rddir_page_done(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    op_unref(op);
    return static_cast<int>(op->err);
}

// Lends the page without copying. The buffer's fields have special meanings here: io.off is the
// address of the item table and io.size is a number of items, not bytes.
void rddir_hand_over(quarn_op* op, qox_msg* page) {
    const uint32_t n = qox_get_le32(page->data + QRD_OFF_COUNT);
    // An empty page ends the listing and is not worth a callback, so page_cb never sees zero
    // items.
    if (n == 0) return;
    quarn_op_buf* b = &static_cast<rddir_ctx*>(op->scratch)->req->buf;
    b->data = page->data;
    b->io.off = reinterpret_cast<uintptr_t>(page->data + QRD_FIXED);
    b->io.size = n;
    b->flags = 0;
    b->done = rddir_page_done;
    op->args->rddir.delivered += n;
    // Taken before the callback because the caller may give the page back from inside it.
    op_ref(op);
    op->args->rddir.page_cb(b);
}

// Once per page: the request for the next page goes out while the caller
// works on this one.
void rddir_start(quarn_op* op) {
    // The first run only requests page 1. The second lends page 1 while it requests page 2, and so
    // on; the final run lends the last page and requests nothing.
    auto* s = static_cast<rddir_ctx*>(op->scratch);
    // Covers the whole body, so a quick reply or a page returned from inside page_cb cannot drop
    // the last reference while lent and held are still being used.
    op_ref(op);
    if (s->lent) qox_msg_free(s->lent);     // the caller gave it back: the stage ran again
    s->lent = s->held;
    s->held = nullptr;
    rddir_send_next(op, s->lent);
    // The page is withheld if rddir_send_next found it too long.
    if (s->lent && !s->err) rddir_hand_over(op, s->lent);
    op_unref(op);
}

// A held page can remain when the op is cancelled after a page arrived but before it was lent.
void rddir_release_pages(rddir_ctx* s) {
    if (s->held) qox_msg_free(s->held);
    if (s->lent) qox_msg_free(s->lent);
    s->held = s->lent = nullptr;
}

void rddir_done(quarn_op* op) {
    auto* s = static_cast<rddir_ctx*>(op->scratch);
    uint32_t err = 0;
    // The order matters. Once done is set no request was sent in this run, so the slot's state is
    // left from an earlier page and must not decide. It also means that a listing which has
    // reached its end completes even if it was cancelled. With none of these cases the same stage
    // starts again for the next page.
    if (s->err)
        err = s->err;
    else if (s->done)
        err = 0;
    else if (s->req->state != QUARN_MSG_OK)
        err = slot_err(s->req);
    else if (op_cancelled(op))
        err = QOX_ERR_CANCELLED;
    else
        return op_start(op, &op_rddir_cb);
    if (err)
        op_fail(op, err);
    else
        op_complete(op);
    // Must come before the op is released, because the pages are reached through its scratch.
    rddir_release_pages(s);
    op_auto_release(op);
}

// ---- delete ------------------------------------------------------------------------------

struct delete_ctx {
    // A leased delete gets the lease, checks that the directory is empty and then deletes; if the
    // check fails it puts the lease back instead. A plain delete uses this slot alone.
    quarn_msg_ctx* del;
    quarn_msg_ctx* get;
    quarn_msg_ctx* put;
    // The name server asked last, shared by all slots of the directory check.
    uint64_t last_ns;
    uint64_t lease_id;
    // Stops new check requests; replies to those already sent may still come in.
    uint32_t check_done;
    // The first failure of the directory check, kept while the lease is put back and reported
    // afterwards.
    uint32_t saved_err;
};

void delete_start(quarn_op* op) { submit_msg_ctx(static_cast<delete_ctx*>(op->scratch)->del); }

// QOX_ERR_NOT_FOUND counts as success only if some resend was not due to a refused connection: 3
// retries with 2 refused succeed, 2 with 2 refused fail.
void delete_done(quarn_op* op) {
    quarn_msg_ctx* c = static_cast<delete_ctx*>(op->scratch)->del;
    if (c->state == QUARN_MSG_OK) return finish(op, 0);
    // A delete resent after a lost reply finds the name already gone (not
    // one resent only after refused connections: that one never arrived).
    if (c->err == QOX_ERR_NOT_FOUND && c->retry_cnt > c->conn_retry_cnt) return finish(op, 0);
    finish(op, slot_err(c));
}

void lease_get_start(quarn_op* op) { submit_msg_ctx(static_cast<delete_ctx*>(op->scratch)->get); }

void lease_get_done(quarn_op* op) {
    quarn_msg_ctx* c = static_cast<delete_ctx*>(op->scratch)->get;
    // If the lease request fails, the op ends here without the lease-put stage.
    if (c->state != QUARN_MSG_OK) return finish(op, slot_err(c));
    op_start(op, &op_chk_dir_cb);
}

void chk_dir_send(quarn_msg_ctx* c);

// Each slot of the check comes through here after every server it asks, then either moves on to
// the next server or is given back. Failures are handled here too, so there is no early return for
// them as in the other callbacks.
void chk_dir_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    auto* s = static_cast<delete_ctx*>(op->scratch);
    uint32_t n = 0;
    if (c->state == QUARN_MSG_OK && !page_items(c->msg->response, &n)) bad_reply(c);
    if (c->state != QUARN_MSG_OK) {
        s->check_done = 1;
        // Slots finish in any order, and the first error is kept over later ones.
        if (!s->saved_err) s->saved_err = slot_err(c);
    } else if (n > 0) {
        // One entry on any server is enough to refuse the delete, so the remaining servers need
        // not be asked.
        s->check_done = 1;
        if (!s->saved_err) s->saved_err = QOX_ERR_DIR_NOT_EMPTY;
    } else if (!s->check_done) {
        // The slot must be empty before it is used again, or alloc_msg stops on the message it
        // still holds.
        qox_msg_free(c->msg);
        c->msg = nullptr;
        c->state = QUARN_MSG_TAKEN;
        return chk_dir_send(c);
    }
    // The outcome is already in saved_err, so the slot goes back as a taken one and not as a
    // failed one.
    c->state = QUARN_MSG_TAKEN;
    put_msg_ctx(c);
}

// Send the one-item listing to the next name server, or give the slot back.
void chk_dir_send(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    auto* s = static_cast<delete_ctx*>(op->scratch);
    if (s->check_done) qox_bug("directory check after its end");
    const uint64_t id = qox_stor_next_ns_id_for_prefix(&op->api->fw, s->last_ns);
    // No server is left to ask. Other slots may still be waiting for theirs, and their replies can
    // still set saved_err after this point.
    if (!id) {
        s->check_done = 1;
        put_msg_ctx(c);
        return;
    }
    // Moved on before the submit, so the next slot to call picks the server after this one and
    // none is asked twice.
    s->last_ns = id;
    const quarn_name_tag* t = &op->args->del.name;
    quarn_blob dir{t->off, t->prefix_len};
    static const uint8_t kZeroVer[QUARN_INST_VER_SIZE] = {};
    // Flags 0x5 combine the prefix with starting after the marker, and both are the directory's
    // own name. The directory itself is thus passed over and only entries below it count. One item
    // is enough to show that it is not empty.
    init_rddir_msg(c, id, 0x5, t->prefix_len, kZeroVer, 1, &dir, op->payload, nullptr, &dir, op->payload, 0, 0);
    submit_msg_ctx(c);
}

// Starts one request for each free slot, so several servers are asked at once; chk_dir_msg_done
// keeps the slots going from there.
void chk_dir_start(quarn_op* op) {
    auto* s = static_cast<delete_ctx*>(op->scratch);
    if (!(op->args->del.flags & QUARN_DELETE_LEASED)) qox_bug("directory check without a lease");
    // check_done has to be tested as well: when the servers run out, chk_dir_send gives its slot
    // back, and the free list alone would never end the loop.
    while (!s->check_done && !qox_list_empty(&op->free_slots))
        chk_dir_send(get_msg_ctx(op, {chk_dir_msg_done, on_msg_error, "chk dir"}));
}

void chk_dir_done(quarn_op* op) {
    auto* s = static_cast<delete_ctx*>(op->scratch);
    if (!s->check_done) qox_bug("directory check not done");
    // The lease is put back only on this failing path; otherwise the delete goes out with the
    // lease id it was built with.
    op_start(op, s->saved_err ? &op_lease_put_cb : &op_delete_cb);
}

void lease_put_start(quarn_op* op) {
    auto* s = static_cast<delete_ctx*>(op->scratch);
    if (!(op->args->del.flags & QUARN_DELETE_LEASED)) qox_bug("lease put without a lease");
    // Taken only now, when the check has given its slots back, since most deletes never need it.
    s->put = get_msg_ctx(op, {nullptr, on_lease_msg_error, "put lease"});
    init_lease_msg(s->put, 2, 1, s->lease_id, &op->args->del.name);
    submit_msg_ctx(s->put);
}

// A failed put is only traced. The caller gets the reason why the directory check failed, which is
// nonzero whenever this stage runs.
void lease_put_done(quarn_op* op) {
    auto* s = static_cast<delete_ctx*>(op->scratch);
    if (s->put->state != QUARN_MSG_OK) qox_trace(7, "lease put op failed %d", static_cast<int>(s->put->err));
    finish(op, s->saved_err);
}

// ---- stat --------------------------------------------------------------------------------

struct stat_ctx {
    // These fields are read before anything sets them, so op_scratch must return them zeroed.
    uint64_t last_os;
    uint32_t done;
    uint32_t err;
};

// Sends the same ids to the next server of this type. When none is left it marks the end and
// leaves the slot as it is, possibly with the message of its previous server.
void stat_send(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    auto* s = static_cast<stat_ctx*>(op->scratch);
    if (s->done) qox_bug("stat request after its end");
    const uint64_t id = qox_stor_next_svc_id(&op->api->fw, QOX_STOR_SVC_TYPE_OS, s->last_os);
    if (!id) {
        s->done = 1;
        return;
    }
    s->last_os = id;
    // Frees the slot's previous message, so the reply in it must already be merged.
    alloc_stat_msg(c, id, op->payload, op->args->stat.count);
    submit_msg_ctx(c);
}

// Adds one server's records to the totals in op->reply. Records are matched by id, not by
// position, so a server may list the ids in another order or leave some out.
void stat_merge(quarn_op* op, const uint8_t* r, uint32_t len) {
    auto* s = static_cast<stat_ctx*>(op->scratch);
    const uint32_t count = op->args->stat.count;
    const uint32_t roff = qox_get_le32(r + QSM_OFF_REC_OFF), n = qox_get_le32(r + QSM_OFF_COUNT);
    // Checks the id table and the record table separately, as each has its own place in the reply.
    // 64-bit sums keep a large count from wrapping.
    if (QSM_OFF_IDS + 8ull * n > len || roff + uint64_t{QUARN_STAT_REC_SIZE} * n > len) {
        s->err = QOX_ERR_PROTO;
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t id = qox_get_le64(r + QSM_OFF_IDS + 8ull * i);
        // A zero id marks an entry with nothing to add.
        if (!id) continue;
        uint32_t k = 0;
        while (k < count && qox_get_le64(op->payload + 8ull * k) != id) k++;
        // The server answered for an id that was not asked about, which spoils the whole reply. If
        // the request names an id twice, only its first place is filled.
        if (k == count) {
            s->err = QOX_ERR_PROTO;
            return;
        }
        const uint8_t* in = r + roff + QUARN_STAT_REC_SIZE * i;
        uint8_t* out = op->reply + QUARN_STAT_REC_SIZE * k;
        // Record: 0 last_ts, 8 size_curr, 16 size_hmax, 24 size_hint.
        if (qox_get_le64(out) == 0) {
            // A zero time stamp means nothing has been stored for this id yet, so the record is
            // taken whole.
            memcpy(out, in, QUARN_STAT_REC_SIZE);
            continue;
        }
        // The newest time stamp wins and the sizes are added up: {10, 5, 7, 1} merged with {8, 3,
        // 2, 1} gives {10, 8, 9, 2}.
        if (qox_get_le64(in) > qox_get_le64(out)) qox_put_le64(out, qox_get_le64(in));
        for (uint32_t f = 8; f < QUARN_STAT_REC_SIZE; f += 8) qox_put_le64(out + f, qox_get_le64(out + f) + qox_get_le64(in + f));
    }
}

void stat_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    auto* s = static_cast<stat_ctx*>(op->scratch);
    uint32_t len = 0;
    const uint8_t* r = c->state == QUARN_MSG_OK ? reply_of(c, &len) : nullptr;
    if (c->state == QUARN_MSG_OK && (!r || len < QSM_OFF_IDS)) bad_reply(c);
    if (c->state != QUARN_MSG_OK) {
        // One failed server ends the whole stat: no slot asks another server, and the first error
        // is kept.
        s->done = 1;
        if (!s->err) s->err = slot_err(c);
        return;
    }
    stat_merge(op, r, len);
    if (s->err) s->done = 1;
    // Another slot may have set done meanwhile. This reply has still been merged, but the slot
    // then stops here.
    if (!s->done) {
        c->state = QUARN_MSG_TAKEN;
        stat_send(c);
    }
}

void stat_start(quarn_op* op) {
    auto* s = static_cast<stat_ctx*>(op->scratch);
    while (!s->done && !qox_list_empty(&op->free_slots)) {
        quarn_msg_ctx* c = get_msg_ctx(op, {stat_msg_done, on_msg_error, "stat"});
        stat_send(c);
        // A slot that found no server has no message and goes back. One whose message was sent is
        // kept, even if its reply has already set done.
        if (s->done && !c->msg) put_msg_ctx(c);
    }
}

void stat_done(quarn_op* op) {
    auto* s = static_cast<stat_ctx*>(op->scratch);
    if (!s->done) qox_bug("stat done before every server answered");
    // After an error the reply buffer may hold totals from only some of the servers.
    finish(op, s->err);
}

}  // namespace

const quarn_op_stage op_query_name_cb = {query_name_start, query_name_done, "query name"};
const quarn_op_stage op_query_obj_cb = {query_obj_start, query_obj_done, "query obj"};
const quarn_op_stage op_update_cb = {one_slot_start, one_slot_done, "update"};
const quarn_op_stage op_update_name_cb = {one_slot_start, one_slot_done, "update name"};
const quarn_op_stage op_rddir_cb = {rddir_start, rddir_done, "rddir"};
const quarn_op_stage op_delete_cb = {delete_start, delete_done, "delete"};
const quarn_op_stage op_lease_get_cb = {lease_get_start, lease_get_done, "get lease"};
const quarn_op_stage op_chk_dir_cb = {chk_dir_start, chk_dir_done, "rddir"};
const quarn_op_stage op_lease_put_cb = {lease_put_start, lease_put_done, "put lease"};
const quarn_op_stage op_stat_cb = {stat_start, stat_done, "stat"};

// The name flag is tested last so that its stage comes first when both are set; query_name_done
// then leads to the object stage. With neither flag, first_stage is not set here.
void op_query_init(quarn_op* op) {
    auto* s = op_scratch<query_ctx>(op);
    const uint8_t f = op->args->query.flags;
    if (f & QUARN_QUERY_OBJ) {
        s->obj = get_msg_ctx(op, {query_obj_msg_done, on_msg_error, "query obj"});
        op->first_stage = &op_query_obj_cb;
    }
    if (f & QUARN_QUERY_NAME) {
        s->name = get_msg_ctx(op, {query_name_msg_done, on_msg_error, "query name"});
        op->first_stage = &op_query_name_cb;
    }
}

void update_ctx_init(quarn_op* op) {
    auto* s = op_scratch<one_slot_ctx>(op);
    quarn_update_args* u = &op->args->update;
    qox_trace(7, "%p {%llx}", static_cast<void*>(op), static_cast<unsigned long long>(qox_get_le64(u->loc + 64)));
    s->slot = get_msg_ctx(op, {update_msg_done, on_msg_error, "update obj"});
    // With an attribute mask and flag 0x1 this becomes 0x10181. Op 3 is also used by the write and
    // commit builders, so the flags carry the difference.
    uint32_t flags = 0x10001;
    if (u->attr_mask) flags |= 0x100;
    if (u->flags & 0x1) flags |= 0x80;
    init_obj_msg(s->slot, 3, flags, u->loc, nullptr, u->inode, nullptr, &u->meta);
    // init_obj_msg has no parameters for the owner and the mask, so they are written into the
    // finished message, before the stage submits it.
    qox_put_le64(s->slot->msg->data + QOM_OFF_OWNER, u->owner);
    qox_put_le64(s->slot->msg->data + QOM_OFF_ATTR_MASK, u->attr_mask);
    op->first_stage = &op_update_cb;
}

void update_name_ctx_init(quarn_op* op) {
    auto* s = op_scratch<one_slot_ctx>(op);
    quarn_update_name_args* u = &op->args->update_name;
    s->slot = get_msg_ctx(op, {update_name_msg_done, on_msg_error, "update name"});
    uint32_t flags = 0x10000;
    if (u->attr_mask) flags |= 0x100;
    if (u->flags & 0x1) flags |= 0x80;
    if (u->flags & 0x2) flags |= 0x1800;
    if (u->removal) flags |= QNM_F_REMOVAL;
    // The data blob is never null here, so the length in the sent record is always rewritten from
    // it, to 0 if it is empty.
    init_name_msg(s->slot, 3, flags, &u->name, u->record, &u->data, u->dir_ver, 0);
    qox_put_le32(s->slot->msg->data + QNM_OFF_ATTR_MASK, static_cast<uint32_t>(u->attr_mask));
    op->first_stage = &op_update_name_cb;
}

void op_rddir_init(quarn_op* op) {
    quarn_rddir_args* a = &op->args->rddir;
    if ((a->flags & QUARN_RDDIR_CHK_DIR) && !(a->flags & QUARN_RDDIR_PREFIX)) qox_bug("listing check without prefix");
    if (a->flags & QUARN_RDDIR_PREFIX) {
        // With the directory "a/" the prefix "a/b" is accepted and "b/" is not. The length is
        // compared first so that memcmp stays within the prefix.
        if (a->prefix.len < a->marker.dir_len ||
            memcmp(op->payload + a->prefix.off, op->payload + a->marker.off, a->marker.dir_len) != 0)
            qox_bug("listing prefix outside its directory");
    }
    auto* s = op_scratch<rddir_ctx>(op);
    s->req = get_msg_ctx(op, {rddir_msg_done, on_msg_error, "req"});
    // Worked out once from the directory alone, with its length as both name and prefix length, so
    // every page is asked of the same server.
    s->ns_id = quarn_name_dest(op, op->payload, a->marker.off, a->marker.dir_len, a->marker.dir_len);
    s->remaining = a->max_items;
    op->first_stage = &op_rddir_cb;
}

void delete_ctx_init(quarn_op* op) {
    auto* s = op_scratch<delete_ctx>(op);
    quarn_delete_args* d = &op->args->del;
    s->del = get_msg_ctx(op, {nullptr, on_msg_error, "delete name"});
    uint32_t flags = 0;
    if (d->flags & QUARN_DELETE_DIR) flags |= 0x400;
    if (d->flags & QUARN_DELETE_CHK_DIR) flags |= 0x1800;
    if (d->flags & QUARN_DELETE_LEASED) {
        s->get = get_msg_ctx(op, {nullptr, on_msg_error, "get lease"});
        // A new epoch serves as the lease id; the get, the delete and a possible put all carry it.
        s->lease_id = quarn_api_mk_epoch(op->api);
        init_lease_msg(s->get, 1, 1, s->lease_id, &d->name);
        flags |= 0x6000;
    }
    // Built last because it needs the lease id, though a leased delete submits it only after the
    // lease and the check. Without a lease the id is whatever op_scratch left in the field.
    init_name_msg(s->del, 8, flags, &d->name, nullptr, nullptr, d->dir_ver, s->lease_id);
    op->first_stage = (d->flags & QUARN_DELETE_LEASED) ? &op_lease_get_cb : &op_delete_cb;
}

void stat_ctx_init(quarn_op* op) {
    quarn_stat_args* a = &op->args->stat;
    // Must come before the memset, whose length depends on the count.
    if (a->count > QUARN_STAT_MAX_IDS) qox_bug("stat of %u ids", a->count);
    // stat_merge takes a zero time stamp for an empty record, so old bytes here would be added to
    // the totals. Ids that no server reports stay all zero.
    memset(op->reply, 0, QUARN_STAT_REC_SIZE * a->count);
    // Hour 0 stands for the current one, counted in whole hours: 7,200,000 ms gives 2. It is
    // stored in the arguments so that every server is asked about the same hour, even if the clock
    // passes into the next one.
    if (a->hour == 0) a->hour = get_real_time_ms() / 3600000;
    op_scratch<stat_ctx>(op);
    op->first_stage = &op_stat_cb;
}
