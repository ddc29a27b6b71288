// Put: a named object in the order that keeps name server and object
// server consistent without a transaction between them.
//
//   "create guard"   the name server learns that an object is being made
//                    for the name (it asks the object server later whether
//                    it still is);
//   "create obj"     the object is created, tracked by the object server's
//                    garbage collector, with its data inline (1 to 4031
//                    bytes travel in the create) -- or
//   "create & write" the create goes out with the first writes of a stream
//                    of buffers lent to the caller, made durable by commits;
//   "create name"    the guarded name record pointing at the object (error
//                    80: the guard is gone, start again at the guard with
//                    the object already made);
//   callback, then "create cleanup": the object leaves the collector.
//
// The same kind creates a name without an object (name-only), streams into
// an existing object (write-only), creates the name under a shared lease on
// its directory when the directory check fails with the lease token (lease
// mode), and creates the name again for the object of a kept, finished op
// (restart, flag 0x4).
//
// Memory of a stream: a write slot holds its message (and the data in it)
// only while it is lent, in flight, or kept until its write is durable; a
// slot with nothing to do gives its message back to the pool. At most
// kMaxLent slots are lent at once. A new message is made only while all
// puts of the API hold fewer than kApiMsgMax, or for a put that holds none
// (so every stream goes on, one buffer at a time when memory is short). A
// stream that has had nothing in flight for a while (its caller has no more
// data yet) commits what it keeps, so a caller that stalls holds only its
// lent buffers: the rest of its body waits outside the process. (At once
// would cost the object server a sync for every write of a slow caller.)
//
// A cancelled put never creates its name: the flag is looked at whenever a
// buffer comes back (also an empty one), whenever a message of the stream
// completes, before the final commit and before the name is sent; the put
// then ends with 18. A stream that fails (cancelled or not) after the
// object's create was confirmed removes the object once nothing is in
// flight ("create drop"), so that its space comes back at once; an object
// whose create was not confirmed is left to the collector.
#include <cstring>

#include "qox/base.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"

namespace {

constexpr uint32_t kMaxLent = 4;          // buffers lent to one put's caller at once
constexpr uint64_t kApiMsgMax = 256;      // write messages of all puts (about 40 MiB)
constexpr uint64_t kIdleCommitMs = 1000;  // a stream waiting this long for its caller commits

// The put's scratch state (the op's 256-byte scratch area).
struct put_ctx {
    quarn_msg_ctx* guard;
    quarn_msg_ctx* name;
    quarn_msg_ctx* obj;
    quarn_msg_ctx* gc;
    quarn_msg_ctx* commit;
    quarn_msg_ctx* lget;
    quarn_msg_ctx* lput;
    qox_list send_q;                // write slots waiting for room in the window
    qox_list kept_q;                // written, not yet durable
    qox_list idle_q;                // write slots without a message, not lent
    uint64_t obj_sn, committed_sn, df_sn, synced_sn;
    uint64_t writer_epoch;          // the object server's storage epoch of the first write reply
    uint64_t lease_epoch, lease_stamp;
    uint32_t lent, in_flight, kept, window, threshold;
    uint32_t held;                  // write slots holding a message
    uint32_t reading;               // slots handed back that the caller still reads
    uint32_t error;                 // first error of the stream; the saved error while a lease goes back
    uint8_t obj_created, all_handed, final_acked, lease_needed, lease_held;
    uint8_t streaming;              // "create & write" holds its op reference
    uint8_t stopped;                // "create name" sent nothing: the op was cancelled
    qox_timer again;                // the idle commit while streaming; then "create name" again after the pause
};
static_assert(sizeof(put_ctx) <= QUARN_OP_SCRATCH_SIZE);

put_ctx* ctx_of(quarn_op* op) { return static_cast<put_ctx*>(op->scratch); }
quarn_put_args* args_of(quarn_op* op) { return &op->args->put; }
uint8_t* loc_of(quarn_op* op) { return args_of(op)->record + QREC_OFF_LOC; }
unsigned long long id_word(quarn_op* op) {
    return static_cast<unsigned long long>(qox_get_le64(loc_of(op) + 8 + QOX_STOR_OBJ_ID_SIZE - 8));
}
bool lease_mode(quarn_op* op) { return args_of(op)->state_flags & 0x2; }

quarn_msg_ctx* slot_of_buf(quarn_op_buf* b) {
    return reinterpret_cast<quarn_msg_ctx*>(reinterpret_cast<uint8_t*>(b) - offsetof(quarn_msg_ctx, buf));
}

// The reply of a finished slot when it holds at least `min` bytes.
const uint8_t* reply_of(quarn_msg_ctx* c, uint32_t min) {
    qox_msg* r = c->msg ? c->msg->response : nullptr;
    if (!r || !r->data || r->size < min) return nullptr;
    return r->data;
}

void end_op(quarn_op* op, uint32_t err) {
    if (err)
        op_fail(op, err);
    else
        op_complete(op);
    op_auto_release(op);
}

// Success: the callback, then the object leaves the collector.
void put_succeeded(quarn_op* op) {
    op_complete(op);
    if (args_of(op)->flags & QUARN_PUT_OBJ)
        op_start(op, &op_create_cleanup_cb);
    else
        op_auto_release(op);
}

void check_blob(const quarn_blob& b, const char* what) {
    if (uint64_t{b.off} + b.len > QUARN_OP_PAYLOAD_SIZE) qox_bug("put: %s outside the payload", what);
}

// ---- guard and object create -----------------------------------------------------------

void create_guard_start(quarn_op* op) {
    quarn_msg_ctx* c = ctx_of(op)->guard;
    qox_trace(7, "%p", static_cast<void*>(op));
    // Sent again after a restart: to the current owner of the directory.
    if (c->state != QUARN_MSG_TAKEN) quarn_msg_reroute(c);
    submit_msg_ctx(c);
}

void create_guard_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_msg_ctx* c = s->guard;
    if (c->state != QUARN_MSG_OK) return end_op(op, c->err ? c->err : QOX_ERR_PROTO);
    if (!(args_of(op)->flags & QUARN_PUT_OBJ)) qox_bug("guard of a put without an object");
    if ((args_of(op)->flags & QUARN_PUT_STREAM) && !s->obj_created)
        op_start(op, &op_create_write_cb);
    else
        op_start(op, &op_create_obj_cb);
}

void check_create_write_completion(quarn_op* op);

// The object slot's reply: create, verify, or the hot mark of a "create
// name" that runs again. Its message is freed in every case.
void create_obj_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    if (c->state == QUARN_MSG_OK && !s->obj_created) {
        const uint8_t* r = reply_of(c, QOM_SIZE);
        if (!r) {
            c->state = QUARN_MSG_ERROR;
            c->err = QOX_ERR_PROTO;
        } else {
            s->obj_created = 1;
            memcpy(args_of(op)->inode, r + QOM_OFF_INODE, QUARN_INODE_SIZE);
        }
    }
    const bool in_stream = op->stage == &op_create_write_cb && s->streaming;
    // A create that failed ends a streaming put: writes sent before it was
    // confirmed would otherwise retry 8 for ever.
    if (in_stream && c->state != QUARN_MSG_OK && !s->obj_created && !s->error) s->error = c->err ? c->err : QOX_ERR_PROTO;
    qox_msg_free(c->msg);
    c->msg = nullptr;
    if (in_stream) check_create_write_completion(op);
}

void create_obj_start(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (s->obj_created) {
        // A run after a restart at the guard: the object exists, verify it.
        if (s->obj->msg) qox_bug("object slot busy before the verify");
        init_obj_msg(s->obj, 6, 0, loc_of(op), nullptr, nullptr, nullptr, nullptr);
    } else if (!s->obj->msg) {
        qox_bug("object create missing");
    }
    submit_msg_ctx(s->obj);
}

void create_obj_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (s->obj->state != QUARN_MSG_OK) return end_op(op, s->obj->err ? s->obj->err : QOX_ERR_PROTO);
    if (!s->obj_created || !(args_of(op)->flags & QUARN_PUT_NAME)) qox_bug("object stage without its name part");
    args_of(op)->state_flags |= 0x1;
    op_start(op, &op_create_name_cb);
}

// ---- streaming ("create & write") -------------------------------------------------------

int write_buffer_filled(quarn_op_buf* b);
void write_msg_done(quarn_msg_ctx* c);

bool busy(put_ctx* s) {
    return s->lent || s->in_flight || s->reading || s->commit->state == QUARN_MSG_SENT ||
           s->commit->state == QUARN_MSG_PARKED;
}

// Bit 2 of a slot's buffer flags: the slot was retired while its caller
// still read it; it is freed when the reading ends.
constexpr uint32_t kRetireWhenRead = 0x4;

void note_cancel(quarn_op* op, put_ctx* s) {
    if (op_cancelled(op) && !s->error) {
        s->error = QOX_ERR_CANCELLED;
        qox_trace(7, "%p cancelled", static_cast<void*>(op));
    }
}

// Retries the standard codes, and 8 for a write that may have overtaken
// the object's create. Nothing is retried once the stream has failed.
// The resend counts as sent when it leaves: once the create is confirmed,
// a second 8 is final (the object server lost the object, for instance in
// a restart before the create was durable), never a loop.
int write_filter(quarn_msg_ctx* c) {
    put_ctx* s = ctx_of(c->op);
    if (s->error) return 1;
    if (quarn_msg_may_retry(c)) return 0;
    if (c->err == QOX_ERR_NOT_FOUND && c->seq1 == 0) {
        c->seq1 = s->obj_created;
        return 0;
    }
    return 1;
}

void request_write_buffer(quarn_op* op, quarn_msg_ctx* c) {
    put_ctx* s = ctx_of(op);
    if (!c->msg) {
        init_obj_write_msg(c, loc_of(op), QOM_F_HOT);
        s->held++;
        op->api->body_msgs++;
    }
    quarn_op_buf* b = &c->buf;
    b->data = c->msg->data + QOM_SIZE;
    b->io.off = 0;
    b->io.size = QOM_MAX_DATA;
    b->flags = 0;
    b->done = write_buffer_filled;
    s->lent++;
    qox_trace(7, "%p %p", static_cast<void*>(op), static_cast<void*>(b));
    args_of(op)->write_cb(b);
}

// Whether the caller may have one more buffer (`has_msg`: the slot lent
// keeps the message it has).
bool may_lend(quarn_op* op, bool has_msg) {
    const put_ctx* s = ctx_of(op);
    if (s->error || s->all_handed || s->lent >= kMaxLent) return false;
    return has_msg || s->held == 0 || op->api->body_msgs < kApiMsgMax;
}

void drop_write_msg(quarn_op* op, quarn_msg_ctx* c) {
    if (!c->msg) return;
    qox_msg_free(c->msg);
    c->msg = nullptr;
    ctx_of(op)->held--;
    op->api->body_msgs--;
}

// A write slot with nothing to do: lent again, or without its message
// among the idle ones.
void slot_free(quarn_op* op, quarn_msg_ctx* c) {
    put_ctx* s = ctx_of(op);
    if (c->buf.flags & QUARN_BUF_READING) {
        c->buf.flags |= kRetireWhenRead;
        return;
    }
    if (may_lend(op, c->msg != nullptr)) return request_write_buffer(op, c);
    drop_write_msg(op, c);
    qox_list_add_tail(&c->qlink, &s->idle_q);
}

// Lend idle slots while the caller may have more.
void lend_idle(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    while (!qox_list_empty(&s->idle_q) && may_lend(op, false)) {
        quarn_msg_ctx* c = qox_list_first_entry(&s->idle_q, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        request_write_buffer(op, c);
    }
}

// Free the slots of `list` one after the other. The caller may hand a
// buffer back inside its callback, which may retire more slots: they go to
// a list of their own.
void free_list(quarn_op* op, qox_list* list) {
    while (!qox_list_empty(list)) {
        quarn_msg_ctx* c = qox_list_first_entry(list, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        slot_free(op, c);
    }
}

void submit_write_msg(quarn_op* op, quarn_msg_ctx* c) {
    put_ctx* s = ctx_of(op);
    const uint8_t* d = c->msg->data;
    qox_trace(7, "%p {%llx} [%#llx+%#x]", static_cast<void*>(op), id_word(op),
              static_cast<unsigned long long>(qox_get_le64(d + QOM_OFF_OFFSET)), qox_get_le32(d + QOM_OFF_DATA_LEN));
    c->seq1 = s->obj_created;
    s->in_flight++;
    quarn_msg_reroute(c);
    submit_msg_ctx(c);
}

void send_or_queue(quarn_op* op, quarn_msg_ctx* c) {
    put_ctx* s = ctx_of(op);
    if (s->in_flight < s->window) {
        submit_write_msg(op, c);
    } else {
        qox_trace(7, "%p queued", static_cast<void*>(op));
        qox_list_add_tail(&c->qlink, &s->send_q);
    }
}

void pump_send_queue(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    while (s->in_flight < s->window && !qox_list_empty(&s->send_q)) {
        quarn_msg_ctx* c = qox_list_first_entry(&s->send_q, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        submit_write_msg(op, c);
    }
}

void submit_buffer(quarn_op* op, quarn_msg_ctx* c, bool last) {
    quarn_op_buf* b = &c->buf;
    qox_msg* m = c->msg;
    uint8_t* d = m->data;
    qox_put_le64(d + QOM_OFF_OFFSET, b->io.off);
    qox_put_le32(d + QOM_OFF_DATA_LEN, b->io.size);
    m->size = QOM_SIZE + b->io.size;
    qox_stor_hdr_set_length(d, m->size);
    uint32_t fl = qox_get_le32(d + QOM_OFF_FLAGS);
    if (last) {
        qox_put_le64(d + QOM_OFF_INODE_SIZE, args_of(op)->write_end);
        fl |= QOM_F_SIZE | QOM_F_DURABLE;
    } else {
        fl &= ~(QOM_F_SIZE | QOM_F_DURABLE);
    }
    qox_put_le32(d + QOM_OFF_FLAGS, fl);
    send_or_queue(op, c);
}

// The caller handed a buffer back, filled (or empty: the data ends there).
int write_buffer_filled(quarn_op_buf* b) {
    quarn_msg_ctx* c = slot_of_buf(b);
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    qox_trace(7, "%p %p", static_cast<void*>(op), static_cast<void*>(b));
    if (b->io.size > 0 && (b->io.off != p->write_end || s->all_handed || b->io.size > QOM_MAX_DATA))
        qox_bug("put buffer out of order: off %llu size %u, write end %llu", static_cast<unsigned long long>(b->io.off),
                b->io.size, static_cast<unsigned long long>(p->write_end));
    const uint64_t limit = p->write_start + p->write_len;
    p->write_end += b->io.size;
    if (p->write_end > limit) qox_bug("put buffer beyond the declared length");
    bool last = false;
    if (!s->all_handed && ((b->flags & 1) || b->io.size == 0 || p->write_end == limit)) {
        s->all_handed = 1;
        last = true;
        // Without 0x20 the declared length is the object's size: a stream
        // that ends short would leave a truncated object behind.
        if (p->write_end < limit && !(p->flags & QUARN_PUT_SET_SIZE) && !s->error) {
            qox_trace(7, "%p stream ended at %llu of %llu", static_cast<void*>(op),
                      static_cast<unsigned long long>(p->write_end), static_cast<unsigned long long>(limit));
            s->error = QOX_ERR_PROTO;
        }
    }
    s->lent--;
    if (b->flags & QUARN_BUF_READING) s->reading++;
    note_cancel(op, s);
    if (!s->error && b->io.size > 0) submit_buffer(op, c, last);
    lend_idle(op);
    check_create_write_completion(op);
    return static_cast<int>(s->error);
}

// The caller has finished reading a buffer it handed back: a slot retired
// meanwhile is free now, and the stream may end.
void buf_read_done(quarn_op_buf* b) {
    quarn_msg_ctx* c = slot_of_buf(b);
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    if (op->kind != QUARN_OP_PUT || !(b->flags & QUARN_BUF_READING) || s->reading == 0)
        qox_bug("read end of a put buffer %p not being read", static_cast<void*>(b));
    const bool retired = b->flags & kRetireWhenRead;
    b->flags &= ~(QUARN_BUF_READING | kRetireWhenRead);
    s->reading--;
    if (retired) slot_free(op, c);
    check_create_write_completion(op);
}

void retire_from_completed(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p committed_sn=%llx synced_sn=%llx %u buffers", static_cast<void*>(op),
              static_cast<unsigned long long>(s->committed_sn), static_cast<unsigned long long>(s->synced_sn), s->kept);
    qox_list done;
    qox_list_init(&done);
    qox_list* pos = s->kept_q.next;
    while (pos != &s->kept_q) {
        quarn_msg_ctx* c = qox_list_entry(pos, quarn_msg_ctx, qlink);
        pos = pos->next;
        if (c->seq1 <= s->committed_sn && c->seq2 <= s->synced_sn) {
            qox_list_del(&c->qlink);
            qox_list_add_tail(&c->qlink, &done);
            s->kept--;
        }
    }
    qox_trace(7, "%p %u buffers left", static_cast<void*>(op), s->kept);
    free_list(op, &done);
}

void update_completed_sns(quarn_op* op, uint64_t osn, uint64_t csn, uint64_t dsn, uint64_t ssn) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p (%llx %llx %llx %llx) <- (%llx %llx %llx %llx)", static_cast<void*>(op),
              static_cast<unsigned long long>(s->obj_sn), static_cast<unsigned long long>(s->committed_sn),
              static_cast<unsigned long long>(s->df_sn), static_cast<unsigned long long>(s->synced_sn),
              static_cast<unsigned long long>(osn), static_cast<unsigned long long>(csn),
              static_cast<unsigned long long>(dsn), static_cast<unsigned long long>(ssn));
    const bool grew = csn > s->committed_sn || ssn > s->synced_sn;
    if (osn > s->obj_sn) s->obj_sn = osn;
    if (csn > s->committed_sn) s->committed_sn = csn;
    if (dsn > s->df_sn) s->df_sn = dsn;
    if (ssn > s->synced_sn) s->synced_sn = ssn;
    if (grew) retire_from_completed(op);
}

// The object server restarted (or refused the writer epoch): every write
// not proven durable goes out again with the data it still holds.
void do_write_resubmit(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    s->obj_sn = s->committed_sn = s->df_sn = s->synced_sn = 0;
    s->writer_epoch = 0;
    qox_list list;
    qox_list_init(&list);
    qox_list_splice_tail(&s->kept_q, &list);
    qox_list_init(&s->kept_q);
    s->kept = 0;
    while (!qox_list_empty(&list)) {
        quarn_msg_ctx* c = qox_list_first_entry(&list, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        send_or_queue(op, c);
    }
}

void write_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    s->in_flight--;
    note_cancel(op, s);
    if (s->error) {
        // Left alone: the stream has failed.
    } else if (c->state != QUARN_MSG_OK) {
        s->error = c->err ? c->err : QOX_ERR_PROTO;
    } else if (const uint8_t* r = reply_of(c, QOM_SIZE); !r || qox_stor_hdr_epoch(r) == 0) {
        s->error = QOX_ERR_PROTO;
    } else {
        memcpy(args_of(op)->inode, r + QOM_OFF_INODE, QUARN_INODE_SIZE);
        const uint64_t se = qox_stor_hdr_epoch(r);
        const uint64_t osn = qox_get_le64(r + QOM_OFF_SN), csn = qox_get_le64(r + QOM_OFF_COMMITTED_SN);
        const uint64_t dsn = qox_get_le64(r + QOM_OFF_DF_SN), ssn = qox_get_le64(r + QOM_OFF_SYNCED_SN);
        if (s->writer_epoch == 0) s->writer_epoch = se;
        const bool keep = se != s->writer_epoch || s->committed_sn < osn || s->synced_sn < dsn;
        if (keep) {
            c->seq1 = osn;
            c->seq2 = dsn;
            qox_list_add_tail(&c->qlink, &s->kept_q);
            s->kept++;
            qox_trace(7, "%p queued", static_cast<void*>(op));
        }
        if (se != s->writer_epoch)
            do_write_resubmit(op);
        else
            update_completed_sns(op, osn, csn, dsn, ssn);
        pump_send_queue(op);
        // Retired at once: the reply proves the data durable.
        if (!keep && qox_list_empty(&c->qlink)) slot_free(op, c);
    }
    check_create_write_completion(op);
}

void commit_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    note_cancel(op, s);
    if (!s->error) {
        if (c->state != QUARN_MSG_OK) {
            if (c->err == QOX_ERR_VERSION_MISMATCH)
                do_write_resubmit(op);
            else
                s->error = c->err ? c->err : QOX_ERR_PROTO;
        } else if (const uint8_t* r = reply_of(c, QOM_SIZE); !r) {
            s->error = QOX_ERR_PROTO;
        } else {
            memcpy(args_of(op)->inode, r + QOM_OFF_INODE, QUARN_INODE_SIZE);
            if (qox_get_le32(r + QOM_OFF_FLAGS) & QOM_F_SET_META) s->final_acked = 1;
            if (qox_stor_hdr_epoch(r) == s->writer_epoch)
                update_completed_sns(op, 0, qox_get_le64(r + QOM_OFF_COMMITTED_SN), 0,
                                     qox_get_le64(r + QOM_OFF_SYNCED_SN));
        }
    }
    check_create_write_completion(op);
}

void do_write_commit(quarn_op* op, bool final) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    quarn_msg_ctx* c = s->commit;
    const bool with_meta = final && (p->flags & QUARN_PUT_COMMIT_META);
    qox_trace(7, "%p %llx:%llx:%llx %d completed writes, %s", static_cast<void*>(op),
              static_cast<unsigned long long>(s->writer_epoch), static_cast<unsigned long long>(s->obj_sn),
              static_cast<unsigned long long>(s->df_sn), static_cast<int>(s->kept), final ? "final" : "");
    if (c->msg && with_meta && !(qox_get_le32(c->msg->data + QOM_OFF_FLAGS) & QOM_F_SET_META)) {
        qox_msg_free(c->msg);
        c->msg = nullptr;
    }
    if (!c->msg) init_obj_commit_msg(c, loc_of(op), with_meta ? &p->obj_meta : nullptr);
    uint8_t* d = c->msg->data;
    qox_put_le64(d + QOM_OFF_WRITER_EPOCH, s->writer_epoch);
    qox_put_le64(d + QOM_OFF_SN, s->obj_sn);
    qox_put_le64(d + QOM_OFF_DF_SN, s->df_sn);
    uint32_t fl = qox_get_le32(d + QOM_OFF_FLAGS) | QOM_F_DURABLE;
    if (final) {
        if (!s->all_handed) qox_bug("final commit before the last buffer");
        if (p->flags & QUARN_PUT_SET_SIZE) {
            qox_put_le64(d + QOM_OFF_INODE_SIZE, p->write_end);
            fl |= QOM_F_SIZE;
        }
        if (s->writer_epoch == 0) {
            // Nothing was written: no writer epoch to hold the server to.
            fl &= ~QOM_F_DURABLE;
            if (!(fl & QOM_F_SIZE)) qox_bug("final commit without a write or a size");
        }
    } else if (s->writer_epoch == 0) {
        qox_bug("commit before any write reply");
    }
    qox_put_le32(d + QOM_OFF_FLAGS, fl);
    submit_msg_ctx(c);
}

void create_write_complete(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (busy(s)) qox_bug("stream finished while busy");
    del_timer_sync(&s->again);
    // The stream is over: no write is sent again.
    for (uint32_t i = 0; i < op->slot_cnt; i++) {
        quarn_msg_ctx* c = &op->slots[i];
        if (c->state != QUARN_MSG_FREE && c->done == write_msg_done) drop_write_msg(op, c);
    }
    if (s->held != 0) qox_bug("put stream ends with %u write messages held", s->held);
    s->streaming = 0;
    op_unref(op);
}

void check_create_write_completion(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    if (!s->streaming) return;
    note_cancel(op, s);
    const bool commit_busy = s->commit->state == QUARN_MSG_SENT || s->commit->state == QUARN_MSG_PARKED;
    if (s->error) {
        // A create on its way is waited for: once confirmed, the failed
        // put removes its object instead of leaving it to the collector.
        const bool create_sent = s->obj && !s->obj_created && s->obj->state == QUARN_MSG_SENT;
        if (!busy(s) && !create_sent) create_write_complete(op);
        return;
    }
    if (s->obj && !s->obj_created) {
        // The create travels with the first writes; nothing is final before
        // it is confirmed.
        if (s->kept >= s->threshold && !commit_busy) do_write_commit(op, false);
        return;
    }
    if (!(p->flags & QUARN_PUT_STREAM)) return create_write_complete(op);
    if (commit_busy) return;
    const bool final = s->all_handed && s->in_flight == 0 && qox_list_empty(&s->send_q);
    // Nothing in flight and nothing lent: only a commit lets the kept slots
    // be lent again.
    const bool idle = s->in_flight == 0 && qox_list_empty(&s->send_q);
    if (s->kept > 0 && (final || s->kept >= s->threshold || (idle && s->lent == 0)))
        return do_write_commit(op, final);
    // Nothing in flight: the stream waits for its caller, who may have
    // stalled; what it keeps is made durable after a while so that its
    // memory can go.
    if (s->kept > 0 && idle && !timer_pending(&s->again)) mod_timer(&s->again, qox_period_ms(kIdleCommitMs));
    if (final) {
        const bool meta_due = (p->flags & QUARN_PUT_COMMIT_META) && !s->final_acked;
        const bool size_due = (p->flags & QUARN_PUT_SET_SIZE) &&
                              qox_get_le64(p->inode + (QOM_OFF_INODE_SIZE - QOM_OFF_INODE)) != p->write_end;
        if (meta_due || size_due)
            do_write_commit(op, true);
        else if (!busy(s))
            create_write_complete(op);
        return;
    }
    if (!busy(s)) qox_bug("stream stalled: nothing in flight, lent or queued");
}

void create_write_buffers(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    qox_trace(7, "%p {%llx} [%llu+%llu]", static_cast<void*>(op), id_word(op),
              static_cast<unsigned long long>(p->write_start), static_cast<unsigned long long>(p->write_len));
    qox_list_init(&s->send_q);
    qox_list_init(&s->kept_q);
    qox_list_init(&s->idle_q);
    p->write_end = p->write_start;
    s->commit = get_msg_ctx(op, {commit_msg_done, on_msg_error, "commit"});
    uint64_t cap = 0;
    uint32_t n = 0;
    while (cap < p->write_len && !qox_list_empty(&op->free_slots)) {
        // Its message is made when it is first lent.
        quarn_msg_ctx* c = get_msg_ctx(op, {write_msg_done, write_filter, "write"});
        qox_list_init(&c->qlink);
        cap += QOM_MAX_DATA;
        n++;
    }
    if (cap < p->write_len) {
        s->window = n * 3 / 4;
        s->threshold = 8;
    } else {
        s->window = s->threshold = n;
    }
}

void create_write_start(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    op_ref(op);
    s->streaming = 1;
    create_write_buffers(op);
    if (s->obj && s->obj->msg && !s->obj_created) submit_msg_ctx(s->obj);
    for (uint32_t i = 0; i < op->slot_cnt; i++) {
        quarn_msg_ctx* c = &op->slots[i];
        if (c->state == QUARN_MSG_TAKEN && c->done == write_msg_done) qox_list_add_tail(&c->qlink, &s->idle_q);
    }
    lend_idle(op);
    check_create_write_completion(op);
}

void create_write_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    if (s->error) {
        if (!(args_of(op)->flags & QUARN_PUT_OBJ) || !s->obj_created) return end_op(op, s->error);
        // The object this put made is removed at once, its collector entry
        // with it: what it holds comes back now rather than when the
        // collector gets to it. Its name was never sent, and no write is in
        // flight any more.
        op_fail(op, s->error);
        op_start(op, &op_create_drop_cb);
        return;
    }
    if (s->obj_created) args_of(op)->state_flags |= 0x1;
    if (args_of(op)->flags & QUARN_PUT_NAME)
        op_start(op, &op_create_name_cb);
    else
        end_op(op, 0);
}

// ---- name, lease, cleanup ----------------------------------------------------------------

void create_name_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    put_ctx* s = ctx_of(op);
    if (c->state == QUARN_MSG_OK) {
        const uint8_t* r = reply_of(c, QNM_SIZE);
        if (!r) {
            c->state = QUARN_MSG_ERROR;
            c->err = QOX_ERR_PROTO;
            return;
        }
        memcpy(args_of(op)->record, r + QNM_OFF_REC, QUARN_REC_HDR_SIZE);
        return;
    }
    if (c->err != QOX_ERR_NO_DIR || !lease_mode(op) || s->lease_held) return;
    // The directory check failed: the reply may carry the token with which
    // the name can be created under a lease on its directory.
    const uint8_t* r = reply_of(c, QERR_OFF_HAS_DATA + 4);
    const uint32_t has = r ? qox_get_le32(r + QERR_OFF_HAS_DATA) : 0;
    if (has == 0) return;
    r = has == 1 ? reply_of(c, QERR_OFF_STAMP + 8) : nullptr;
    if (!r) {
        c->err = QOX_ERR_PROTO;
        return;
    }
    s->lease_epoch = qox_get_le64(r + QERR_OFF_STOR_EPOCH);
    s->lease_stamp = qox_get_le64(r + QERR_OFF_STAMP);
    s->lease_needed = 1;
}

void create_name_start(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (!s->name) qox_bug("create name without its slot");
    s->stopped = 0;
    if (op_cancelled(op)) {
        // Never name the object of a cancelled put.
        s->stopped = 1;
        return;
    }
    if (!s->name->msg) {
        uint32_t flags = 0;
        if (p->flags & QUARN_PUT_OBJ) flags |= 0x4;
        if (p->flags & QUARN_PUT_REPLACE) flags |= 0x10;
        if ((p->flags & QUARN_PUT_CHK_DIR) || lease_mode(op)) flags |= 0x800;
        // The directory must still be the one the guard was checked against:
        // a directory deleted and made again while the data streamed (a
        // bucket of another owner, say) fails the name with 76.
        if (p->flags & QUARN_PUT_CHK_DIR) flags |= 0x1000;
        if (p->removal) flags |= QNM_F_REMOVAL;
        init_name_msg(s->name, 1, flags, &p->name, p->record, &p->name_data, p->dir_ver, 0);
        qox_trace(7, "epoch=%llu, name='%*.*s'", static_cast<unsigned long long>(p->name.epoch),
                  static_cast<int>(p->name.len), static_cast<int>(p->name.len),
                  reinterpret_cast<const char*>(op->payload + p->name.off));
    } else {
        qox_trace(7, "restarted");
        // Sent again: to the current owner of the name's directory.
        quarn_msg_reroute(s->name);
        if (p->flags & QUARN_PUT_OBJ) {
            // Keep the object hot at its collector while the name is retried.
            if (s->obj->msg) qox_bug("object slot busy while the name runs again");
            init_obj_msg(s->obj, 2, QOM_F_HOT, loc_of(op), nullptr, nullptr, nullptr, nullptr);
            submit_msg_ctx(s->obj);
        }
    }
    if (s->lease_held) {
        uint8_t* d = s->name->msg->data;
        qox_put_le64(d + QNM_OFF_STOR_EPOCH, s->lease_epoch);
        qox_put_le64(d + QNM_OFF_STAMP, s->lease_stamp);
        qox_put_le32(d + QNM_OFF_FLAGS, (qox_get_le32(d + QNM_OFF_FLAGS) & ~0x1800u) | 0x8000u);
    }
    submit_msg_ctx(s->name);
}

// The put's timer. While the stream runs: the commit of a stream that has
// waited for its caller with writes kept. After it: "create name" again.
void put_timer(qox_timer* t) {
    auto* op = static_cast<quarn_op*>(t->data);
    put_ctx* s = ctx_of(op);
    if (!s->streaming) return op_start(op, &op_create_name_cb);
    const bool commit_busy = s->commit->state == QUARN_MSG_SENT || s->commit->state == QUARN_MSG_PARKED;
    if (s->error || s->all_handed || commit_busy || s->kept == 0 || s->in_flight || !qox_list_empty(&s->send_q) ||
        (s->obj && !s->obj_created))
        return;
    do_write_commit(op, false);
}

// A failure of the name create: end the op, or put the lease back first.
void name_failed(quarn_op* op, uint32_t err) {
    put_ctx* s = ctx_of(op);
    if (s->lease_held && err != QOX_ERR_LEASE_TIMEOUT) {
        s->error = err;
        op_start(op, &op_lease_put_for_obj_put_cb);
        return;
    }
    end_op(op, err);
}

void create_name_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_msg_ctx* c = s->name;
    qox_trace(7, "%p", static_cast<void*>(op));
    if (s->stopped) return name_failed(op, QOX_ERR_CANCELLED);
    if (c->state == QUARN_MSG_OK) {
        if (s->lease_held) return op_start(op, &op_lease_put_for_obj_put_cb);
        return put_succeeded(op);
    }
    const uint32_t err = c->err ? c->err : QOX_ERR_PROTO;
    if (err == QOX_ERR_VERSION_MISMATCH && (args_of(op)->flags & QUARN_PUT_OBJ) && s->obj_created) {
        // The guard is gone (the name server restarted): guard again, then
        // verify the object made before instead of creating it.
        qox_trace(7, "restarting");
        return op_start(op, &op_create_guard_cb);
    }
    if (c->err && quarn_msg_may_retry(c)) {
        if (op_cancelled(op)) return name_failed(op, QOX_ERR_CANCELLED);
        // Never at once: the name is sent again after the retry pause.
        mod_timer(&s->again, QUARN_RETRY_MS);
        return;
    }
    if (s->lease_needed) {
        if (!lease_mode(op) || s->lease_held) qox_bug("lease needed outside lease mode");
        return op_start(op, &op_lease_get_for_obj_put_cb);
    }
    name_failed(op, err);
}

void lease_get_start(quarn_op* op) {
    qox_trace(7, "%p", static_cast<void*>(op));
    if (op->kind != QUARN_OP_PUT) qox_bug("put lease stage of another kind");
    submit_msg_ctx(ctx_of(op)->lget);
}

void lease_get_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    if (s->lget->state != QUARN_MSG_OK) return end_op(op, s->lget->err ? s->lget->err : QOX_ERR_PROTO);
    s->lease_held = 1;
    s->lease_needed = 0;
    op_start(op, &op_create_name_cb);
}

void lease_put_start(quarn_op* op) {
    qox_trace(7, "%p", static_cast<void*>(op));
    submit_msg_ctx(ctx_of(op)->lput);
}

void lease_put_done(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (s->lput->state != QUARN_MSG_OK) qox_trace(7, "lease put op failed %d", static_cast<int>(s->lput->err));
    s->lease_held = 0;
    if (s->error) return end_op(op, s->error);
    put_succeeded(op);
}

void create_cleanup_start(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p", static_cast<void*>(op));
    if (!s->gc) qox_bug("cleanup without its slot");
    if (s->gc->msg) {
        qox_msg_free(s->gc->msg);
        s->gc->msg = nullptr;
    }
    init_gc_drop_msg(s->gc, loc_of(op));
    submit_msg_ctx(s->gc);
}

// The drop's result does not matter: the put has succeeded already.
void create_cleanup_done(quarn_op* op) { op_auto_release(op); }

// A failed put's object goes: its reference is dropped with its collector
// entry (object op 3, flags 0x8004), which removes the object.
void create_drop_start(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    qox_trace(7, "%p {%llx}", static_cast<void*>(op), id_word(op));
    if (!s->gc) qox_bug("object removal without its slot");
    if (s->gc->msg) {
        qox_msg_free(s->gc->msg);
        s->gc->msg = nullptr;
    }
    init_obj_msg(s->gc, 3, 0x8004, loc_of(op), nullptr, nullptr, nullptr, nullptr);
    submit_msg_ctx(s->gc);
}

// Its result does not matter either: what it could not remove (a server
// that is away) is left to the collector.
void create_drop_done(quarn_op* op) { op_auto_release(op); }

// ---- set-up -----------------------------------------------------------------------------

void create_ctx_init(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    if (s->name || s->obj) qox_bug("put set up twice");
    if (p->flags & QUARN_PUT_OBJ) qox_put_le32(p->record + QREC_OFF_FLAGS, qox_get_le32(p->record) | QREC_F_OBJ);
    init_name_tag(op, &p->name, p->record);
    s->name = get_msg_ctx(op, {create_name_msg_done, nullptr, "create name"});
    if (lease_mode(op)) {
        const uint64_t id = quarn_api_mk_epoch(op->api);
        s->lget = get_msg_ctx(op, {nullptr, on_lease_msg_error, "get lease"});
        init_lease_msg(s->lget, 1, 2, id, &p->name);
        s->lput = get_msg_ctx(op, {nullptr, on_msg_error, "put lease"});
        init_lease_msg(s->lput, 2, 2, id, &p->name);
    }
    if (!(p->flags & QUARN_PUT_OBJ)) {
        op->first_stage = &op_create_name_cb;
        return;
    }
    qox_trace(7, "%p {%llx}", static_cast<void*>(op), id_word(op));
    s->guard = get_msg_ctx(op, {nullptr, on_msg_error, "create guard"});
    s->obj = get_msg_ctx(op, {create_obj_msg_done, on_msg_error, "create obj"});
    s->gc = get_msg_ctx(op, {nullptr, nullptr, "clear gc obj"});
    init_name_msg(s->guard, 4, (p->flags & QUARN_PUT_CHK_DIR) ? 0x1800 : 0, &p->name, p->record, nullptr, p->dir_ver,
                  0);
    uint32_t cflags = 0x2002;
    if (p->inline_data.len)
        cflags = 0x2012;
    else if ((p->flags & QUARN_PUT_STREAM) && qox_get_le64(p->inode + (QOM_OFF_INODE_SIZE - QOM_OFF_INODE)) != 0)
        cflags = 0x22002;
    init_obj_msg(s->obj, 1, cflags, loc_of(op), &p->name, p->inode, p->inline_data.len ? &p->inline_data : nullptr,
                 p->obj_meta.len ? &p->obj_meta : nullptr);
    op->first_stage = &op_create_guard_cb;
}

// A kept, finished put submitted again with flag 0x4: only the name is
// created, for the object the first run made.
void create_ctx_reinit(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    if (!s || !(p->flags & QUARN_PUT_NAME) || !(p->flags & QUARN_PUT_OBJ) || !s->name || !s->guard || !s->obj_created)
        qox_bug("restart of a put that made no object");
    if (s->name->msg) {
        qox_msg_free(s->name->msg);
        s->name->msg = nullptr;
    }
    s->name->state = QUARN_MSG_TAKEN;
    // The object keeps the location it was created under, whatever name or
    // epoch the record now gets: the guard message still carries it.
    uint8_t loc[QOX_STOR_OBJ_LOC_SIZE];
    memcpy(loc, s->guard->msg->data + QNM_OFF_REC + QREC_OFF_LOC, sizeof loc);
    init_name_tag(op, &p->name, p->record);
    if (qox_get_le32(p->record + QREC_OFF_FLAGS) & QREC_F_OBJ) memcpy(loc_of(op), loc, sizeof loc);
    // Should the guard be gone when the name is made (80), the object is
    // guarded again under this run's name and directory check: the first
    // run's guard may be checked against a directory deleted since (76 on
    // every restart).
    qox_msg_free(s->guard->msg);
    s->guard->msg = nullptr;
    s->guard->state = QUARN_MSG_TAKEN;
    init_name_msg(s->guard, 4, (p->flags & QUARN_PUT_CHK_DIR) ? 0x1800 : 0, &p->name, p->record, nullptr, p->dir_ver,
                  0);
    s->error = 0;
    s->stopped = 0;
    s->lease_needed = s->lease_held = 0;
    qox_trace(7, "%p {%llx}", static_cast<void*>(op), id_word(op));
    op->first_stage = &op_create_name_cb;
}

void write_ctx_init(quarn_op* op) {
    put_ctx* s = ctx_of(op);
    quarn_put_args* p = args_of(op);
    if ((p->flags & QUARN_PUT_OBJ) || !(p->flags & QUARN_PUT_STREAM)) qox_bug("write-only put needs 0x10 without 0x1");
    // The object exists already: a write answered 8 is final.
    s->obj_created = 1;
    op->first_stage = &op_create_write_cb;
}

}  // namespace

const quarn_op_stage op_create_guard_cb = {create_guard_start, create_guard_done, "create guard"};
const quarn_op_stage op_create_obj_cb = {create_obj_start, create_obj_done, "create obj"};
const quarn_op_stage op_create_write_cb = {create_write_start, create_write_done, "create & write"};
const quarn_op_stage op_create_name_cb = {create_name_start, create_name_done, "create name"};
const quarn_op_stage op_lease_get_for_obj_put_cb = {lease_get_start, lease_get_done, "get lease"};
const quarn_op_stage op_lease_put_for_obj_put_cb = {lease_put_start, lease_put_done, "put lease"};
const quarn_op_stage op_create_cleanup_cb = {create_cleanup_start, create_cleanup_done, "create cleanup"};
const quarn_op_stage op_create_drop_cb = {create_drop_start, create_drop_done, "create drop"};

void quarn_put_buf_read_done(quarn_op_buf* b) { buf_read_done(b); }

void op_put_init(quarn_op* op) {
    quarn_put_args* p = args_of(op);
    if ((p->flags & (QUARN_PUT_SET_SIZE | QUARN_PUT_COMMIT_META)) && !(p->flags & QUARN_PUT_STREAM))
        qox_bug("put flags 0x20/0x40 without streaming");
    check_blob(p->obj_meta, "object metadata");
    check_blob(p->name_data, "name data");
    check_blob(p->inline_data, "inline data");
    if (uint64_t{p->name.off} + p->name.len > QUARN_OP_PAYLOAD_SIZE || p->name.prefix_len > p->name.len)
        qox_bug("put: name outside the payload");
    if (p->flags & QUARN_PUT_RESTART) return create_ctx_reinit(op);
    auto* s = op_scratch<put_ctx>(op);
    init_timer(&s->again, op->api->loop, put_timer, op);
    if ((p->flags & QUARN_PUT_STREAM) && (p->write_len == 0 || !p->write_cb))
        qox_bug("streamed put without a length or a write callback");
    if (p->write_start + p->write_len < p->write_start) qox_bug("streamed put beyond the largest offset");
    if (p->flags & QUARN_PUT_NAME)
        create_ctx_init(op);
    else
        write_ctx_init(op);
}
