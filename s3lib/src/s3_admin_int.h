// Shared pieces of the account task steps (s3_admin.h): building the ops,
// counting what a step has in flight and walking a listing page at a
// bounded pace.
#pragma once

#include <cstring>
#include <string_view>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "s3_admin.h"

namespace s3adm {

inline s3_admin_ctx* ctx_of(gateway_task* t) { return static_cast<s3_admin_ctx*>(t->context); }
inline gateway_task* task_of(quarn_op* op) { return static_cast<gateway_task*>(op->ctx); }
inline gateway_task_step_fn cur_step(const gateway_task* t) { return t->chain[t->index]; }
inline int32_t op_result(const quarn_op* op) {
    return op->state == QUARN_OP_DONE ? 0 : static_cast<int32_t>(op->err ? op->err : QOX_ERR_PROTO);
}

// Payload layout of every op the steps build: the name at 0, a record (or
// a copied listing name) at S3_NAME_BUF.
constexpr uint32_t DATA_OFF = S3_NAME_BUF;
constexpr uint32_t DATA_ROOM = QUARN_OP_PAYLOAD_SIZE - DATA_OFF;

// A new op of `kind` for the task, completing through `cb`. Out of memory
// (or an API that is stopping) is fatal.
quarn_op* new_op(gateway_task* t, int kind, void (*cb)(quarn_op*));
// Copy a built name into the op's payload at 0; its tag.
quarn_name_tag set_name(quarn_op* op, const char* name, s3_name_len n, uint64_t epoch);

// Name-only put of `name` with `data` (may be empty) and record flags;
// `put_flags` QUARN_PUT_*. The new record's epoch.
uint64_t submit_put(gateway_task* t, const char* name, s3_name_len n, const void* data, uint32_t len,
                    uint32_t rec_flags, void (*cb)(quarn_op*),
                    uint8_t put_flags = QUARN_PUT_NAME | QUARN_PUT_REPLACE);
// Query of a name (the name record and its data).
quarn_op* submit_query(gateway_task* t, const char* name, s3_name_len n, void (*cb)(quarn_op*));
// Delete of a name, no flags; with `epoch` only the record of that epoch
// goes (another one ends the op with 8).
void submit_delete(gateway_task* t, const char* name, s3_name_len n, void (*cb)(quarn_op*), uint64_t epoch = 0);
// Listing of the names under `prefix` (also the directory); with `after`
// the listing starts after the prefix itself. `max`: 0 for all.
quarn_op* submit_list(gateway_task* t, const char* prefix, s3_name_len n, bool after, uint32_t max,
                      void (*page)(quarn_op_buf*), void (*cb)(quarn_op*));
// The data of a completed query, and its length.
const uint8_t* query_data(const quarn_op* op, uint32_t* len);
uint64_t query_epoch(const quarn_op* op);

// One more op in flight for the running step.
inline void pending_inc(s3_admin_ctx* c) {
    c->pending++;
    if (c->pending > c->diag.peak_pending) c->diag.peak_pending = c->pending;
}
inline void keep_err(s3_admin_ctx* c, int32_t err) {
    if (err && !c->step_err) c->step_err = err;
}

// One listed item of a page: its name.
struct page_item {
    const char* name;
    uint32_t len;
};
uint32_t page_count(const quarn_op_buf* b);
// Item `i`, checked against nothing more than the op did (the client API
// checked every item's bounds on arrival).
page_item page_name(const quarn_op_buf* b, uint32_t i);
// The data of item `i` (a listing with QUARN_RDDIR_DATA), and its length.
const uint8_t* page_data(const quarn_op_buf* b, uint32_t i, uint32_t* len);

// Hold a listing page and hand its items to `fn` while the step has fewer
// than S3_ADMIN_MAX_INFLIGHT ops in flight; the page goes back once every
// item has been handed out. Call pump_page again whenever an op ends.
void hold_page(s3_admin_ctx* c, quarn_op_buf* b);
void pump_page(gateway_task* t, void (*fn)(gateway_task*, page_item));

// Step ends.
inline void step_done(gateway_task* t, int32_t err) { admin_task_done_cb(t, err); }
// Jump to `step` and run it next, as after success.
void rerun_from(gateway_task* t, gateway_task_step_fn step);

// The name of a bucket's object prefix "/b/<bucket>/" and friends.
s3_name_len upload_prefix(const s3_admin_ctx* c, char buf[S3_NAME_BUF]);     // "/m/<b>/u/"
s3_name_len parts_prefix(const s3_admin_ctx* c, char buf[S3_NAME_BUF]);      // "/m/<b>/p/<key><id>/"
s3_name_len upload_name(const s3_admin_ctx* c, char buf[S3_NAME_BUF]);       // "/m/<b>/u/<key><id>"

}  // namespace s3adm
