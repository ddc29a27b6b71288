// Read: a byte range of an object, streamed from its object server to the
// caller strictly in object order.
//
// The range is cut into pieces of at most 134496 bytes, one per message
// slot. A reply's data is lent to the caller in place (never copied) once
// every byte before it has been lent; replies that arrive early wait in the
// accept queue, ordered by offset. A piece is held from the moment it is
// asked for until the caller hands its buffer back (or the read drops it):
// a read holds at most QUARN_READ_WINDOW pieces, and asks for the next one
// only when a buffer comes back, so a caller that holds buffers (a client
// that does not read) stops the read with that much memory at most. All
// reads of an API hold at most `read_msg_max` pieces; beyond that a read
// asks for a piece only when it holds none, so every read goes on, one
// piece at a time while memory is short, and none waits for another.
//
// Every reply must carry exactly the piece it was asked for, within the
// bytes received; anything else ends the read with 2.
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"

namespace {

struct read_ctx {
    qox_list accept_q;              // replies beyond the delivery point, by offset
    qox_list idle_q;                // slots without a piece
    uint32_t held;                  // pieces asked for and not yet handed back or dropped
    uint32_t in_flight;
    uint32_t lent;
    uint64_t end;                   // offset + length
    uint64_t next;                  // object offset of the next piece to ask for
    uint32_t error;                 // the first error
    uint8_t active;                 // the stage holds its op reference
};
static_assert(sizeof(read_ctx) <= QUARN_OP_SCRATCH_SIZE);

read_ctx* ctx_of(quarn_op* op) { return static_cast<read_ctx*>(op->scratch); }
quarn_read_args* args_of(quarn_op* op) { return &op->args->read; }

quarn_msg_ctx* slot_of_buf(quarn_op_buf* b) {
    return reinterpret_cast<quarn_msg_ctx*>(reinterpret_cast<uint8_t*>(b) - offsetof(quarn_msg_ctx, buf));
}

// The reply a slot holds: offset at `seq1`, length `seq2` as asked.
qox_msg* held_reply(quarn_msg_ctx* c) { return c->msg ? c->msg->response : nullptr; }

void drop_reply(quarn_msg_ctx* c) {
    if (!c->msg || !c->msg->response) return;
    qox_msg* r = c->msg->response;
    c->msg->response = nullptr;
    qox_msg_free(r);
}

void note_cancel(quarn_op* op, read_ctx* s) {
    if (op_cancelled(op) && !s->error) {
        s->error = QOX_ERR_CANCELLED;
        qox_trace(7, "%p cancelled", static_cast<void*>(op));
    }
}

// Whether the read may ask for one more piece now.
bool may_ask(const quarn_op* op) {
    const read_ctx* s = ctx_of(const_cast<quarn_op*>(op));
    if (s->error || s->next >= s->end || s->held >= QUARN_READ_WINDOW) return false;
    return s->held == 0 || op->api->read_msgs < op->api->read_msg_max;
}

// A piece the read no longer holds (its buffer came back, or it was dropped).
void piece_gone(quarn_op* op) {
    read_ctx* s = ctx_of(op);
    if (s->held == 0 || op->api->read_msgs == 0) qox_bug("read piece released twice");
    s->held--;
    op->api->read_msgs--;
}

void submit_read_msg(quarn_op* op, quarn_msg_ctx* c) {
    read_ctx* s = ctx_of(op);
    const uint64_t left = s->end - s->next;
    const uint32_t len = left < QOM_MAX_DATA ? static_cast<uint32_t>(left) : uint32_t{QOM_MAX_DATA};
    uint8_t* d = c->msg->data;
    qox_put_le64(d + QOM_OFF_OFFSET, s->next);
    qox_put_le32(d + QOM_OFF_DATA_LEN, len);
    c->seq1 = s->next;
    c->seq2 = len;
    s->next += len;
    s->held++;
    op->api->read_msgs++;
    s->in_flight++;
    quarn_msg_reroute(c);
    submit_msg_ctx(c);
}

void read_msg_done(quarn_msg_ctx* c);

// A slot without a piece: an idle one, else one not taken yet (null when
// every slot holds one).
quarn_msg_ctx* spare_slot(quarn_op* op) {
    read_ctx* s = ctx_of(op);
    if (!qox_list_empty(&s->idle_q)) {
        quarn_msg_ctx* c = qox_list_first_entry(&s->idle_q, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        qox_list_init(&c->qlink);
        return c;
    }
    if (qox_list_empty(&op->free_slots)) return nullptr;
    quarn_msg_ctx* c = get_msg_ctx(op, {read_msg_done, on_msg_error, "read"});
    qox_list_init(&c->qlink);
    init_obj_read_msg(c, args_of(op)->loc, QOM_F_HOT);
    return c;
}

// Ask for pieces while the read may and has a slot for them.
void ask_more(quarn_op* op) {
    while (may_ask(op)) {
        quarn_msg_ctx* c = spare_slot(op);
        if (!c) return;
        submit_read_msg(op, c);
    }
}

void read_complete(quarn_op* op) {
    qox_trace(7, "%p", static_cast<void*>(op));
    ctx_of(op)->active = 0;
    op_unref(op);
}

// While anything is in flight or lent, the read goes on; replies waiting in
// the accept queue count too unless the read has failed (they will never
// be lent then).
void check_read_completion(quarn_op* op) {
    read_ctx* s = ctx_of(op);
    if (!s->active) return;
    if (s->in_flight || s->lent || (!s->error && !qox_list_empty(&s->accept_q))) return;
    read_complete(op);
}

int read_buffer_accepted(quarn_op_buf* b);

void accept_read_buffer(quarn_op* op, quarn_msg_ctx* c) {
    read_ctx* s = ctx_of(op);
    quarn_read_args* a = args_of(op);
    const uint8_t* r = held_reply(c)->data;
    quarn_op_buf* b = &c->buf;
    qox_trace(7, "%p %p [%llu+%u]", static_cast<void*>(op), static_cast<void*>(b),
              static_cast<unsigned long long>(c->seq1), static_cast<unsigned>(c->seq2));
    b->data = const_cast<uint8_t*>(r) + qox_get_le32(r + QOM_OFF_DATA_OFF);
    b->io.off = a->data_end;
    b->io.size = static_cast<uint32_t>(c->seq2);
    b->flags = c->seq1 + c->seq2 == s->end ? 1 : 0;
    b->done = read_buffer_accepted;
    a->data_end += c->seq2;
    s->lent++;
    a->buf_cb(b);
}

void wake_up_accept_queue(quarn_op* op) {
    read_ctx* s = ctx_of(op);
    while (!s->error && !qox_list_empty(&s->accept_q)) {
        quarn_msg_ctx* c = qox_list_first_entry(&s->accept_q, quarn_msg_ctx, qlink);
        if (c->seq1 != args_of(op)->data_end) break;
        qox_list_del(&c->qlink);
        accept_read_buffer(op, c);
    }
}

void add_to_accept_queue(quarn_op* op, quarn_msg_ctx* c) {
    read_ctx* s = ctx_of(op);
    qox_trace(7, "%p [%llu+%u] read.data_end=%llu", static_cast<void*>(op), static_cast<unsigned long long>(c->seq1),
              static_cast<unsigned>(c->seq2), static_cast<unsigned long long>(args_of(op)->data_end));
    qox_list* at = &s->accept_q;   // insert before the first reply with a larger offset
    for (qox_list* pos = s->accept_q.next; pos != &s->accept_q; pos = pos->next) {
        if (qox_list_entry(pos, quarn_msg_ctx, qlink)->seq1 > c->seq1) {
            at = pos;
            break;
        }
    }
    qox_list_insert_between(&c->qlink, at->prev, at);
}

// True when the reply holds exactly the piece asked for, within its bytes.
bool reply_sane(quarn_op* op, quarn_msg_ctx* c) {
    const qox_msg* r = held_reply(c);
    if (!r || !r->data || r->size < QOM_SIZE) return false;
    const uint8_t* d = r->data;
    const uint64_t off = qox_get_le64(d + QOM_OFF_OFFSET);
    const uint32_t doff = qox_get_le32(d + QOM_OFF_DATA_OFF), dlen = qox_get_le32(d + QOM_OFF_DATA_LEN);
    return off == c->seq1 && off >= args_of(op)->data_end && dlen == c->seq2 && uint64_t{doff} + dlen <= r->size &&
           uint64_t{doff} + dlen <= QOM_MAX_MSG && doff >= QOM_SIZE;
}

void read_msg_done(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    read_ctx* s = ctx_of(op);
    s->in_flight--;
    note_cancel(op, s);
    if (!s->error && c->state != QUARN_MSG_OK) s->error = c->err ? c->err : QOX_ERR_PROTO;
    if (!s->error && !reply_sane(op, c)) {
        qox_trace(7, "%p malformed reply to [%llu+%u]", static_cast<void*>(op), static_cast<unsigned long long>(c->seq1),
                  static_cast<unsigned>(c->seq2));
        s->error = QOX_ERR_PROTO;
    }
    if (s->error) {
        drop_reply(c);
        piece_gone(op);
        qox_list_add_tail(&c->qlink, &s->idle_q);
        check_read_completion(op);
        return;
    }
    memcpy(args_of(op)->inode, held_reply(c)->data + QOM_OFF_INODE, QUARN_INODE_SIZE);
    if (c->seq1 == args_of(op)->data_end) {
        accept_read_buffer(op, c);
        wake_up_accept_queue(op);
    } else {
        add_to_accept_queue(op, c);
    }
    check_read_completion(op);
}

int read_buffer_accepted(quarn_op_buf* b) {
    quarn_msg_ctx* c = slot_of_buf(b);
    quarn_op* op = c->op;
    read_ctx* s = ctx_of(op);
    qox_trace(7, "%p %p", static_cast<void*>(op), static_cast<void*>(b));
    if (s->lent == 0) qox_bug("read buffer handed back twice");
    s->lent--;
    drop_reply(c);
    piece_gone(op);
    qox_list_add_tail(&c->qlink, &s->idle_q);
    note_cancel(op, s);
    ask_more(op);
    check_read_completion(op);
    return static_cast<int>(s->error);
}

void read_start(quarn_op* op) {
    quarn_read_args* a = args_of(op);
    qox_trace(7, "%p {%llx} [%llu+%llu]", static_cast<void*>(op),
              static_cast<unsigned long long>(qox_get_le64(a->loc + QOX_STOR_OBJ_LOC_SIZE - 8)),
              static_cast<unsigned long long>(a->offset), static_cast<unsigned long long>(a->length));
    op_ref(op);
    read_ctx* s = op_scratch<read_ctx>(op);
    qox_list_init(&s->accept_q);
    qox_list_init(&s->idle_q);
    s->active = 1;
    a->data_end = s->next = a->offset;
    if (a->offset + a->length < a->offset) {
        s->error = QOX_ERR_INVAL;   // a range beyond the largest offset
        s->end = a->offset;
    } else {
        s->end = a->offset + a->length;
    }
    ask_more(op);
    check_read_completion(op);
}

void read_done(quarn_op* op) {
    read_ctx* s = ctx_of(op);
    if (s->in_flight || s->lent) qox_bug("read done while busy");
    while (!qox_list_empty(&s->accept_q)) {
        quarn_msg_ctx* c = qox_list_first_entry(&s->accept_q, quarn_msg_ctx, qlink);
        qox_list_del(&c->qlink);
        drop_reply(c);
        piece_gone(op);
    }
    if (s->error)
        op_fail(op, s->error);
    else
        op_complete(op);
    op_auto_release(op);
}

}  // namespace

const quarn_op_stage op_read_cb = {read_start, read_done, "read"};

void op_read_init(quarn_op* op) {
    if (!args_of(op)->buf_cb && args_of(op)->length) qox_bug("read without a buffer callback");
    op->first_stage = &op_read_cb;
}
