// Put: creating a name record (and, later, its object).
#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"

namespace {

struct put_ctx {
    quarn_msg_ctx* name;
    qox_timer again;                // "create name" runs again after a pause
};

void create_name_msg_done(quarn_msg_ctx* c) {
    if (c->state != QUARN_MSG_OK) return;
    qox_msg* r = c->msg->response;
    if (!r || !r->data || r->size < QNM_SIZE) {
        c->state = QUARN_MSG_ERROR;
        c->err = QOX_ERR_PROTO;
        return;
    }
    memcpy(c->op->args->put.record, r->data + QNM_OFF_REC, QUARN_REC_HDR_SIZE);
}

void create_name_start(quarn_op* op) {
    auto* s = static_cast<put_ctx*>(op->scratch);
    quarn_put_args* p = &op->args->put;
    qox_trace(7, "%p", static_cast<void*>(op));
    if (!s->name->msg) {
        uint32_t flags = 0;
        if (p->flags & QUARN_PUT_OBJ) flags |= 0x4;
        if (p->flags & QUARN_PUT_REPLACE) flags |= 0x10;
        if (p->flags & QUARN_PUT_CHK_DIR) flags |= 0x800;
        init_name_msg(s->name, 1, flags, &p->name, p->record, &p->name_data, p->dir_ver, 0);
        qox_trace(7, "epoch=%llu, name='%*.*s'", static_cast<unsigned long long>(p->name.epoch),
                  static_cast<int>(p->name.len), static_cast<int>(p->name.len),
                  reinterpret_cast<const char*>(op->payload + p->name.off));
    } else {
        qox_trace(7, "restarted");
    }
    submit_msg_ctx(s->name);
}

void create_name_again(qox_timer* t) {
    auto* op = static_cast<quarn_op*>(t->data);
    op_start(op, &op_create_name_cb);
}

void create_name_done(quarn_op* op) {
    auto* s = static_cast<put_ctx*>(op->scratch);
    quarn_msg_ctx* c = s->name;
    qox_trace(7, "%p", static_cast<void*>(op));
    if (c->state == QUARN_MSG_OK) {
        op_complete(op);
        op_auto_release(op);
        return;
    }
    if (quarn_err_is_transient(c->err)) {
        if (op_cancelled(op)) {
            op_fail(op, QOX_ERR_CANCELLED);
            op_auto_release(op);
            return;
        }
        // Never at once: a name server that keeps refusing is asked again
        // after the retry pause, on the current owner of the tag.
        quarn_msg_reroute(c);
        mod_timer(&s->again, QUARN_RETRY_MS);
        return;
    }
    op_fail(op, c->err ? c->err : QOX_ERR_PROTO);
    op_auto_release(op);
}

}  // namespace

const quarn_op_stage op_create_name_cb = {create_name_start, create_name_done, "create name"};

void op_put_init(quarn_op* op) {
    quarn_put_args* p = &op->args->put;
    if (p->flags & (QUARN_PUT_OBJ | QUARN_PUT_STREAM)) qox_fatal("not implemented");
    auto* s = op_scratch<put_ctx>(op);
    init_timer(&s->again, op->api->loop, create_name_again, op);
    if (p->flags & QUARN_PUT_NAME) {
        init_name_tag(op, &p->name, p->record);
        s->name = get_msg_ctx(op, {create_name_msg_done, nullptr, "create name"});
        op->first_stage = &op_create_name_cb;
    }
}

void op_read_init(quarn_op*) { qox_fatal("not implemented"); }
