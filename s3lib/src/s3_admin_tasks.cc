// The account task table, its engine and error rules, the gateway's user
// lookups and the op helpers every step shares.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "qox/mem.h"
#include "s3_admin.h"
#include "s3_admin_int.h"

// ---- chains and rows ------------------------------------------------------------------

const gateway_task_step_fn g_create_user_tasks[4] = {check_email_free, create_stat_entry, create_user, create_email};
// An error from check_no_buckets_owned_by_user ends the task before the first delete, because
// user_admin_task_error_cb passes that step's errors through. The deletes must therefore stay
// behind it.
const gateway_task_step_fn g_delete_user_tasks[6] = {query_user_id_by_email, query_user_by_id,
                                                     check_no_buckets_owned_by_user, delete_email,
                                                     delete_user, delete_stat_entry};
const gateway_task_step_fn g_query_user_info_tasks[2] = {query_user_id_by_email, query_user_by_id};
const gateway_task_step_fn g_query_users_tasks[1] = {query_users};
const gateway_task_step_fn g_gen_access_key_tasks[4] = {query_user_id_by_email, query_user_by_id,
                                                        prepare_for_gen_access_key, update_user};
const gateway_task_step_fn g_revoke_access_key_tasks[4] = {query_user_id_by_email, query_user_by_id,
                                                           prepare_for_revoke_access_key, update_user};
// The steps work on one set in the context: collect_bucket_list fills ctx->buckets with names,
// query_buckets adds what each record says, and query_buckets_size needs the statistics ids from
// those records. The order can't be changed.
const gateway_task_step_fn g_list_all_buckets_tasks[4] = {prepare_for_bucket_listing, collect_bucket_list,
                                                          query_buckets, query_buckets_size};
// The size step sends the stat_id that query_bucket_info read into ctx->bucket, so it can't run
// first.
const gateway_task_step_fn g_query_bucket_info_tasks[2] = {query_bucket_info, query_single_bucket_size};
// The parts of completed uploads go first, while the objects that name them
// are still there to be found (a run that stops midway finds them again).
const gateway_task_step_fn g_delete_bucket_tasks[10] = {
    query_bucket_info,           adm_query_multipart_for_delete, adm_delete_object_parts,
    adm_delete_keys,             adm_query_upload_for_delete,    adm_delete_upload_parts,
    adm_delete_upload,           adm_delete_stat_entry_for_bucket, adm_delete_bucket_from_user,
    adm_delete_bucket};
// query_bucket_info must come before the last three steps: the old owner's id names the link to
// delete, and the ACL, creation time, statistics id and epoch go into the new record.
const gateway_task_step_fn g_change_bucket_owner_tasks[6] = {query_user_id_by_email,  query_user_by_id,
                                                             query_bucket_info,       adm_delete_bucket_from_user,
                                                             add_bucket_to_new_owner, update_bucket_owner};
const gateway_task_step_fn g_query_user_by_id_tasks[1] = {query_user_by_id};

namespace {

// The chain is taken by reference to an array, so N is deduced and the count can't drift from the
// table. For g_delete_bucket_tasks it becomes 10.
template <size_t N>
constexpr gateway_task row(int32_t type, const char* tag, gateway_task_error_fn err,
                           const gateway_task_step_fn (&chain)[N]) {
    return gateway_task{
        .done = admin_task_done_cb,
        .op_hook = nullptr,
        .error = err,
        .type = type,
        .tag = tag,
        .state = GW_TASK_RUNNING,
        .context = nullptr,
        .chain = chain,
        .count = static_cast<int32_t>(N),
        .index = 0,
    };
}

}  // namespace

// These rows are templates shared by all tasks and stay constant. s3_admin_task_new makes a
// separate task from a row, with its own context, index and state.
const gateway_task g_user_tasks[S3_USER_TASK_ROWS] = {
    row(S3_TASK_CREATE_USER, "create-user", user_admin_task_error_cb, g_create_user_tasks),
    row(S3_TASK_DELETE_USER, "delete-user", user_admin_task_error_cb, g_delete_user_tasks),
    row(S3_TASK_QUERY_USER_INFO, "query-user-info", user_admin_task_error_cb, g_query_user_info_tasks),
    row(S3_TASK_QUERY_USERS, "query-users", user_admin_task_error_cb, g_query_users_tasks),
    row(S3_TASK_GEN_ACCESS_KEY, "gen-access-key", user_admin_task_error_cb, g_gen_access_key_tasks),
    row(S3_TASK_REVOKE_ACCESS_KEY, "revoke-access-key", user_admin_task_error_cb, g_revoke_access_key_tasks),
    row(S3_TASK_LIST_ALL_BUCKETS, "list-all-buckets", svc_admin_task_error_cb, g_list_all_buckets_tasks),
    row(S3_TASK_QUERY_BUCKET_INFO, "query-bucket-info", bucket_admin_task_error_cb, g_query_bucket_info_tasks),
    row(S3_TASK_DELETE_BUCKET, "delete-bucket", bucket_admin_task_error_cb, g_delete_bucket_tasks),
    row(S3_TASK_CHANGE_BUCKET_OWNER, "change-bucket-owner", bucket_admin_task_error_cb,
        g_change_bucket_owner_tasks),
};

// A null tag gives null without a search, the same answer callers must handle for a missing row.
const gateway_task* get_user_op_task_by_tag(const char* tag) {
    return tag ? get_task_by_tag(tag, g_user_tasks, S3_USER_TASK_ROWS) : nullptr;
}

// The task is allocated here and freed by end_task when its chain ends. The context stays the
// caller's: it must outlive the task, and its API must be set before the call, or the process
// stops with a bug report.
gateway_task* s3_admin_task_new(const gateway_task* row, s3_admin_ctx* ctx, s3_admin_done_fn done) {
    static const qox_srcloc where = {"s3_admin_tasks", "s3_admin_task_new", __LINE__};
    if (!row || !ctx || !ctx->api) qox_bug_at(&where, "account task without a row, context or API");
    auto* t = static_cast<gateway_task*>(qox_zalloc(sizeof(gateway_task)));
    if (!t) qox_alloc_failed();
    init_gateway_task(row, t);
    t->context = ctx;
    // The callback and the error live in the context, so one context can serve only one running
    // task at a time. The error is reset so that a result of an earlier task is not reported
    // again.
    ctx->done = done;
    ctx->error = 0;
    return t;
}

// Empties the context but does not free the context itself. Both sets are left empty, so entries
// are freed once even if the context is used and released again.
void s3_admin_ctx_release(s3_admin_ctx* ctx) {
    // Taking the root until the tree is empty avoids keeping an iterator valid across the deletes.
    while (rb_node* n = ctx->users.set.node) {
        rb_delete(n, &ctx->users.set);
        auto* e = rb_entry(n, s3_user_list_entry, link);
        // The keys are wiped before the memory goes back to the allocator. OPENSSL_cleanse is used
        // because a compiler may drop a plain memset of memory that is about to be freed.
        OPENSSL_cleanse(e->keys, sizeof e->keys);
        qox_free(e);
    }
    ctx->users.count = 0;
    while (rb_node* n = ctx->buckets.set.node) {
        rb_delete(n, &ctx->buckets.set);
        qox_free(rb_entry(n, s3_bucket_meta, link));
    }
    // Clearing the whole list also drops its cursor, which could still point at a freed entry.
    ctx->buckets = {};
    release_acl_container(&ctx->acl);
    OPENSSL_cleanse(ctx->secret_key, sizeof ctx->secret_key);
    s3_user_cleanse(&ctx->user);
}

// ---- engine ---------------------------------------------------------------------------

namespace {

// The one place where a task ends. The context is read out of the task first, since the task is
// freed before the callback runs. Callers must not touch the task after this.
void end_task(gateway_task* t, int32_t err) {
    s3_admin_ctx* ctx = s3adm::ctx_of(t);
    ctx->error = err;
    qox_free(t);
    // The context may be gone once its owner has seen the result.
    ctx->done(ctx);
}

}  // namespace

// Every step reports here, directly or through an op callback. Success moves the chain on, and
// when gateway_task_advance finds nothing more to run the task ends with 0. The task may be freed
// on return, so a step must make this its last action.
void admin_task_done_cb(gateway_task* t, int32_t err) {
    if (err) {
        // The error rule runs while the index still points at the failed step, which is how it can
        // compare cur_step. If it returns 0 the error is dropped and the chain advances as after
        // success. Without a rule the error stands.
        const int32_t kept = t->error ? t->error(t, err) : err;
        if (kept) return end_task(t, kept);
    }
    if (!gateway_task_advance(t)) end_task(t, 0);
}

// Ends a task that is already marked finished, with the error stored in its context instead of the
// result of the op that just came back.
void complete_admin_task(gateway_task* t) { end_task(t, s3adm::ctx_of(t)->error); }

// Completion callback for steps that send a single op and need nothing from its reply. Steps that
// read a reply have their own callback and end through the same engine.
void admin_op_subtask_complete(quarn_op* op) {
    gateway_task* t = s3adm::task_of(op);
    const int32_t err = s3adm::op_result(op);
    if (err) qox_trace(7, "Operation failed with code %d: %s", err, qox_stor_err_name(static_cast<uint32_t>(err)));
    // A finished task must not advance, so this test comes before the result is handed to the
    // engine.
    if (t->state == GW_TASK_FINISHED) return complete_admin_task(t);
    admin_task_done_cb(t, err);
}

// Returning 0 lets the chain go on, and any other value ends the task with it. Only two cases are
// forgiven: a drawn user id that is taken, and a record already gone during a delete.
int32_t user_admin_task_error_cb(gateway_task* t, int32_t err) {
    s3_admin_ctx* ctx = s3adm::ctx_of(t);
    const gateway_task_step_fn step = s3adm::cur_step(t);
    if (t->type == S3_TASK_CREATE_USER && err == QOX_ERR_EXISTS) {
        if (step == check_email_free || step == create_email) {
            // Another user has the e-mail: it never moves to the new one.
            puts("User with specified email already exists");
            return err;
        }
        if (ctx->flags & S3_ADMIN_GENERATE) {
            // A drawn id met an existing user: draw again (id and keys).
            ctx->user_id[0] = 0;
            // The jump goes to index 1 of the create chain, so the e-mail check at index 0 is not
            // repeated. Returning 0 afterwards is what makes the engine run the chosen step.
            s3adm::rerun_from(t, create_stat_entry);
            return 0;
        }
        puts("User with specified user id already exists");
        return err;
    }
    // A record that is already gone counts as deleted, so the remaining deletes still run.
    // Not-found from the two query steps or the bucket check still ends the task.
    if (t->type == S3_TASK_DELETE_USER && err == QOX_ERR_NOT_FOUND &&
        (step == delete_email || step == delete_user || step == delete_stat_entry))
        return 0;
    return err;
}

// No error is forgiven while listing buckets, so the first one that a step reports ends the task.
int32_t svc_admin_task_error_cb(gateway_task*, int32_t err) { return err; }

// Only not-found can be forgiven here. An I/O error from query_bucket_info, for example, leaves at
// the first line and ends even a delete.
int32_t bucket_admin_task_error_cb(gateway_task* t, int32_t err) {
    if (err != QOX_ERR_NOT_FOUND) return err;
    const gateway_task_step_fn step = s3adm::cur_step(t);
    // A delete may go on without the bucket record, which lets it clear what remains under the
    // bucket's names. With an empty owner text, the steps for the statistics entry and the owner's
    // link then skip themselves.
    if (t->type == S3_TASK_DELETE_BUCKET &&
        (step == query_bucket_info || step == adm_delete_bucket || step == adm_delete_bucket_from_user ||
         step == adm_delete_stat_entry_for_bucket))
        return 0;
    // The old link was to be removed anyway, so its absence is no obstacle. A missing bucket
    // record still ends an owner change.
    if (t->type == S3_TASK_CHANGE_BUCKET_OWNER && step == adm_delete_bucket_from_user) return 0;
    return err;
}

// ---- lookups of the gateway ------------------------------------------------------------

void lookup_s3_user_by_access_key_id(s3_admin_ctx* ctx, s3_admin_done_fn done) {
    // A request without an access key is looked up as the anonymous user.
    if (!ctx->access_key[0]) {
        snprintf(ctx->user_id, sizeof ctx->user_id, "%s", S3_ANONYMOUS_ID);
    } else {
        // The user id is the first S3_USER_ID_LEN characters of the access key. A shorter key
        // brings its zero byte along, so the id text ends early and fails the format test in
        // lookup_s3_user_by_id.
        memcpy(ctx->user_id, ctx->access_key, S3_USER_ID_LEN);
        ctx->user_id[S3_USER_ID_LEN] = 0;
    }
    lookup_s3_user_by_id(ctx, done);
}

// The callback can run before this function returns, when no record has to be read. Callers must
// have their own state ready before the call.
void lookup_s3_user_by_id(s3_admin_ctx* ctx, s3_admin_done_fn done) {
    static const qox_srcloc where = {"s3_admin_tasks", "lookup_s3_user_by_id", __LINE__};
    ctx->done = done;
    if (strcmp(ctx->user_id, S3_ANONYMOUS_ID) == 0 || !user_id_text_valid(ctx->user_id)) {
        // The anonymous user needs no record; an id that is not 16
        // hexadecimal digits names no user (and never reaches a name).
        memset(&ctx->user, 0, sizeof ctx->user);
        ctx->user_epoch = 0;
        // Both cases leave an empty user, and only the error tells them apart: 0 for the anonymous
        // user, not-found for a malformed id.
        ctx->error = strcmp(ctx->user_id, S3_ANONYMOUS_ID) == 0 ? 0 : int32_t{QOX_ERR_NOT_FOUND};
        done(ctx);
        return;
    }
    const gateway_task* row = get_user_op_task_by_tag("query-user-info");
    if (!row) qox_bug_at(&where, "no query-user-info row");
    ctx->step_name = "query_user_by_id";
    start_cur_sub_task(s3_admin_task_new(row, ctx, done));
}

void lookup_s3_user_by_email(s3_admin_ctx* ctx, s3_admin_done_fn done) {
    static const qox_srcloc where = {"s3_admin_tasks", "lookup_s3_user_by_email", __LINE__};
    const gateway_task* row = get_user_op_task_by_tag("query-user-info");
    if (!row) qox_bug_at(&where, "no query-user-info row");
    // An id left from an earlier lookup must not pass for the answer to this one.
    ctx->user_id[0] = 0;
    ctx->step_name = "query_user_id_by_email";
    start_cur_sub_task(s3_admin_task_new(row, ctx, done));
}

// ---- op helpers ---------------------------------------------------------------------------

namespace s3adm {

// The op carries the task in its ctx field, where task_of finds it again in the callbacks. The op
// is not submitted yet, so the caller can still fill in arguments and payload.
quarn_op* new_op(gateway_task* t, int kind, void (*cb)(quarn_op*)) {
    quarn_op* op = quarn_op_alloc(ctx_of(t)->api, kind);
    if (!op) qox_alloc_failed();
    op->ctx = t;
    op->callback = cb;
    return op;
}

// Copies n.len bytes without a terminator and without a bound check. The length must not exceed
// DATA_OFF, or the name would run into the record area of the payload.
quarn_name_tag set_name(quarn_op* op, const char* name, s3_name_len n, uint64_t epoch) {
    memcpy(op->payload, name, n.len);
    return quarn_name_tag{n.len, n.prefix_len, 0, epoch};
}

uint64_t submit_put(gateway_task* t, const char* name, s3_name_len n, const void* data, uint32_t len,
                    uint32_t rec_flags, void (*cb)(quarn_op*), uint8_t put_flags) {
    static const qox_srcloc where = {"s3_admin_tasks", "submit_put", __LINE__};
    // The data has to fit behind the name area. Exactly DATA_ROOM bytes is still allowed.
    if (len > DATA_ROOM) qox_bug_at(&where, "record of %u bytes", len);
    quarn_op* op = new_op(t, QUARN_OP_PUT, cb);
    quarn_put_args* p = &op->args->put;
    p->name = set_name(op, name, n, quarn_api_mk_epoch(op->api));
    qox_put_le32(p->record + QREC_OFF_FLAGS, rec_flags);
    if (len) memcpy(op->payload + DATA_OFF, data, len);
    p->name_data = {DATA_OFF, len};
    p->flags = put_flags;
    // The epoch is taken out before the submit, so the op's arguments need not be read once the
    // API has the op.
    const uint64_t epoch = p->name.epoch;
    quarn_op_submit(op);
    return epoch;
}

// The epoch in the name tag is 0 because the record's epoch is what the query finds out. The
// callback reads it with query_epoch.
quarn_op* submit_query(gateway_task* t, const char* name, s3_name_len n, void (*cb)(quarn_op*)) {
    quarn_op* op = new_op(t, QUARN_OP_QUERY, cb);
    op->args->query.name = set_name(op, name, n, 0);
    op->args->query.flags = QUARN_QUERY_NAME;
    quarn_op_submit(op);
    return op;
}

void submit_delete(gateway_task* t, const char* name, s3_name_len n, void (*cb)(quarn_op*), uint64_t epoch) {
    quarn_op* op = new_op(t, QUARN_OP_DELETE, cb);
    op->args->del.name = set_name(op, name, n, epoch);
    quarn_op_submit(op);
}

quarn_op* submit_list(gateway_task* t, const char* prefix, s3_name_len n, bool after, uint32_t max,
                      void (*page)(quarn_op_buf*), void (*cb)(quarn_op*)) {
    quarn_op* op = new_op(t, QUARN_OP_RDDIR, cb);
    quarn_rddir_args* a = &op->args->rddir;
    memcpy(op->payload, prefix, n.len);
    // For "/b/x/" (5 bytes) with `after`, the marker is the whole prefix, so the name "/b/x/"
    // itself is left out and only longer names come. Without it the marker is empty and the
    // listing begins at the prefix.
    a->marker.len = after ? n.len : 0;
    a->marker.dir_len = n.len;
    a->marker.off = 0;
    // Prefix and marker share the same payload bytes at offset 0, so only one copy of the text is
    // needed.
    a->prefix = {0, n.len};
    a->max_items = max;
    a->flags = QUARN_RDDIR_PREFIX | (after ? QUARN_RDDIR_AFTER : 0);
    a->page_cb = page;
    quarn_op_submit(op);
    return op;
}

// The pointer leads into the op's reply and is no copy, so a caller must take what it needs while
// it still has the op.
const uint8_t* query_data(const quarn_op* op, uint32_t* len) {
    *len = op->args->query.name_data.len;
    return op->reply + op->args->query.name_data.off;
}

uint64_t query_epoch(const quarn_op* op) { return qox_get_le64(op->args->query.record + QREC_OFF_EPOCH); }

// For a listing page io.size holds the number of items, not a byte count.
uint32_t page_count(const quarn_op_buf* b) { return b->io.size; }

// io.off holds the address of an array of fixed-size item heads, and the name offset in each head
// counts from b->data. The index must be below page_count. Use the returned length, since nothing
// here adds a terminator.
page_item page_name(const quarn_op_buf* b, uint32_t i) {
    const auto* it = reinterpret_cast<const uint8_t*>(b->io.off) + QRD_ITEM_SIZE * i;
    return {reinterpret_cast<const char*>(b->data + qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF)),
            qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN)};
}

// Found in the same item head as the name, with the offset again counted from b->data. The pointer
// is good only until the page is given back.
const uint8_t* page_data(const quarn_op_buf* b, uint32_t i, uint32_t* len) {
    const auto* it = reinterpret_cast<const uint8_t*>(b->io.off) + QRD_ITEM_SIZE * i;
    *len = qox_get_le32(it + QRD_ITEM_OFF_DATA_LEN);
    return b->data + qox_get_le32(it + QRD_ITEM_OFF_DATA_OFF);
}

// The context has room for one page, so a second one before the first is returned stops the
// process. Handing back the page with pump_page is what makes room.
void hold_page(s3_admin_ctx* c, quarn_op_buf* b) {
    static const qox_srcloc where = {"s3_admin_tasks", "hold_page", __LINE__};
    if (c->held_page) qox_bug_at(&where, "two listing pages held");
    c->held_page = b;
    c->held_pos = 0;
}

void pump_page(gateway_task* t, void (*fn)(gateway_task*, page_item)) {
    s3_admin_ctx* c = ctx_of(t);
    quarn_op_buf* b = c->held_page;
    if (!b) return;
    // With 10 items and a bound of 4, the first call hands out 4 and each op that ends lets one
    // more go. The position moves on before `fn` is entered, so a nested call would take the next
    // item. An item for which `fn` starts no op uses up no slot.
    const uint32_t n = page_count(b);
    while (c->held_pos < n && c->pending < S3_ADMIN_MAX_INFLIGHT) fn(t, page_name(b, c->held_pos++));
    // Items are left, so the page stays held until the next op ends and this is called again.
    if (c->held_pos < n) return;
    // The slot is cleared before the page goes back, because giving it back may bring the next
    // page, and hold_page refuses one while the slot is in use.
    c->held_page = nullptr;
    b->done(b);
}

// Only prepares the jump. The caller must then end the current step with 0 so that the engine
// advances to the chosen one. The step must be in the task's own chain.
void rerun_from(gateway_task* t, gateway_task_step_fn step) {
    static const qox_srcloc where = {"s3_admin_tasks", "rerun_from", __LINE__};
    if (move_to_specific_subtask(t, step) != 0) qox_bug_at(&where, "step not in the chain of %s", t->tag);
    t->state = GW_TASK_RERUN;
}

// The whole text is the directory part, so both lengths are equal. Bucket "abc" gives "/m/abc/u/"
// and {9, 9}.
s3_name_len upload_prefix(const s3_admin_ctx* c, char buf[S3_NAME_BUF]) {
    memset(buf, 0, S3_NAME_BUF);
    const int n = snprintf(buf, S3_NAME_BUF, "/m/%s/u/", c->bucket.name);
    // snprintf returns the length the full text would have had, so it is cut to what the buffer
    // holds. A negative result counts as an empty name.
    const uint16_t len = static_cast<uint16_t>(n < 0 ? 0 : n >= int(S3_NAME_BUF) ? S3_NAME_BUF - 1 : n);
    return {len, len};
}

// Needs upload_key and upload_id in the context. Bucket "abc", key "k" and a 16-character id give
// 9 + 1 + 16 + 1 = 27 bytes. The precision limits the id to its first 16 characters even when the
// field holds more.
s3_name_len parts_prefix(const s3_admin_ctx* c, char buf[S3_NAME_BUF]) {
    memset(buf, 0, S3_NAME_BUF);
    const int n = snprintf(buf, S3_NAME_BUF, "/m/%s/p/%s%.*s/", c->bucket.name, c->upload_key,
                           static_cast<int>(S3_USER_ID_LEN), c->upload_id);
    const uint16_t len = static_cast<uint16_t>(n < 0 ? 0 : n >= int(S3_NAME_BUF) ? S3_NAME_BUF - 1 : n);
    return {len, len};
}

s3_name_len upload_name(const s3_admin_ctx* c, char buf[S3_NAME_BUF]) {
    // Called for its length, which marks where the directory part ends. The text it writes is then
    // overwritten by the longer name: for bucket "abc" and key "k" the result is {26, 9}.
    const s3_name_len p = upload_prefix(c, buf);
    const int n = snprintf(buf, S3_NAME_BUF, "/m/%s/u/%s%.*s", c->bucket.name, c->upload_key,
                           static_cast<int>(S3_USER_ID_LEN), c->upload_id);
    const uint16_t len = static_cast<uint16_t>(n < 0 ? 0 : n >= int(S3_NAME_BUF) ? S3_NAME_BUF - 1 : n);
    return {len, p.prefix_len};
}

}  // namespace s3adm
