// Steps of the bucket commands: list all buckets, query one, delete one
// with everything in it, give one to another owner.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qox/mem.h"
#include "s3_admin.h"
#include "s3_admin_int.h"
#include "s3_object_record.h"

using namespace s3adm;

namespace {

// Ends a step with an error chosen by the callback, which may differ from the op's own result. As
// in admin_op_subtask_complete, a finished task is completed and not advanced.
void op_step_end(quarn_op* op, int32_t err) {
    gateway_task* t = task_of(op);
    if (err) qox_trace(7, "Operation failed with code %d: %s", err, qox_stor_err_name(static_cast<uint32_t>(err)));
    if (t->state == GW_TASK_FINISHED) return complete_admin_task(t);
    admin_task_done_cb(t, err);
}

// Null passes through, so loops can feed the result of rb_first or rb_next straight in and stop on
// null.
s3_bucket_meta* bucket_of(rb_node* n) { return n ? rb_entry(n, s3_bucket_meta, link) : nullptr; }

// The comparison is bounded because a name may fill S3_BUCKET_NAME_MAX characters. Shorter names
// end at a zero byte.
int cmp_bucket(const void* key, const rb_node* n) {
    return strncmp(static_cast<const char*>(key), rb_entry_const(n, s3_bucket_meta, link)->name, S3_BUCKET_NAME_MAX);
}

// Also resets the count and the cursor, which would otherwise refer to freed entries.
void free_buckets(s3_admin_ctx* c) {
    while (rb_node* n = c->buckets.set.node) {
        rb_delete(n, &c->buckets.set);
        qox_free(bucket_of(n));
    }
    c->buckets = {};
}

// The total size of a stat record: the current size summed over the
// object servers.
uint64_t stat_total(const quarn_op* op, uint32_t i) { return qox_get_le64(op->reply + QUARN_STAT_REC_SIZE * i + 8); }

}  // namespace

// ---- list-all-buckets ---------------------------------------------------------------------

int prepare_for_bucket_listing(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // With only an e-mail given, the lookup of the id takes over this step and ends it. With
    // neither id nor e-mail the step ends at once, and the empty id makes collect_bucket_list go
    // through all users.
    if (!c->user_id[0] && c->email[0]) return query_user_id_by_email(t);
    step_done(t, 0);
    return 0;
}

namespace {

// Called whenever an op of the collection ends. The step is over only when the user listing has
// ended, no bucket listing is in flight and no page with unvisited users is held. It may free the
// task, so callers do nothing after it.
void collect_maybe_end(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if ((c->list_flags & S3_LIST_ENDED) && c->pending == 0 && !c->held_page) step_done(t, c->step_err);
}

void list_one_user(gateway_task* t, page_item it) {
    // A user record is "/u/" plus 16 characters, 19 bytes in all, which leaves out the longer
    // bucket links below it. An e-mail name such as "/u/e/" with 14 more characters has the same
    // length, so it is excluded by its "e/".
    if (it.len != 3 + S3_USER_ID_LEN || memcmp(it.name, "/u/", 3) != 0 || memcmp(it.name + 3, "e/", 2) == 0) return;
    char id[S3_USER_ID_LEN + 1];
    memcpy(id, it.name + 3, S3_USER_ID_LEN);
    id[S3_USER_ID_LEN] = 0;
    query_buckets_for_user(t, id);
}

void accept_buckets_for_user(quarn_op_buf* b) {
    s3_admin_ctx* c = ctx_of(task_of(quarn_op_from_buff(b)));
    constexpr uint32_t kLinkPrefix = 3 + S3_USER_ID_LEN + 3;     // "/u/<id>/b/"
    for (uint32_t i = 0; i < page_count(b); i++) {
        const page_item it = page_name(b, i);
        // The fixed part is 3 + 16 + 3 = 22 bytes, so a 25-byte link holds a 3-character bucket
        // name. A link without a bucket name, or with one too long for the entry, is passed over.
        if (it.len <= kLinkPrefix || it.len - kLinkPrefix > S3_BUCKET_NAME_MAX) continue;
        auto* e = static_cast<s3_bucket_meta*>(qox_zalloc(sizeof(s3_bucket_meta)));
        if (!e) qox_alloc_failed();
        memcpy(e->name, it.name + kLinkPrefix, it.len - kLinkPrefix);
        if (qox_rb_insert(&c->buckets.set, &e->link, e->name, cmp_bucket)) {
            qox_free(e);    // a link under two users: listed once
            continue;
        }
        c->buckets.count++;
    }
    // The names have been copied into the entries, so the page can go back at once and needs no
    // holding.
    b->done(b);
}

// Each user on the page starts a listing of its own, so the page is held and worked off at the
// bounded pace.
void users_page(quarn_op_buf* b) {
    gateway_task* t = task_of(quarn_op_from_buff(b));
    hold_page(ctx_of(t), b);
    pump_page(t, list_one_user);
}

void query_buckets_for_user_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    // The error is remembered but the other listings go on. The first one kept becomes the result
    // of the step when everything is back.
    keep_err(c, op_result(op));
    // The slot must be freed before pump_page, or it could not start the next user. The end test
    // comes last because the pump may just have put new listings in flight.
    c->pending--;
    pump_page(t, list_one_user);
    collect_maybe_end(t);
}

void collect_bucket_list_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    keep_err(c, op_result(op));
    // Set on failure too, since no more pages will come either way. Bucket listings may still be
    // running, and then the last of them ends the step.
    c->list_flags |= S3_LIST_ENDED;
    collect_maybe_end(t);
}

}  // namespace

int query_buckets_for_user(gateway_task* t, const char* user_id) {
    s3_admin_ctx* c = ctx_of(t);
    char prefix[S3_NAME_BUF];
    // An empty bucket name gives the common start of all links of this user, which serves as the
    // listing prefix.
    s3_name_len n = s3_user_bucket_link_name(user_id, "", prefix);
    n.prefix_len = n.len;
    // Counted before the submit, so the completion callback finds its op already in the count.
    pending_inc(c);
    submit_list(t, prefix, n, false, 0, accept_buckets_for_user, query_buckets_for_user_done);
    return 0;
}

int collect_bucket_list(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // Entries from an earlier run are dropped, so the set holds only what this listing finds.
    free_buckets(c);
    c->pending = 0;
    c->list_flags = 0;
    c->step_err = 0;
    if (c->user_id[0]) {
        // For a single user there is no outer listing to wait for. The flag is set before the
        // query so that the end of that one listing ends the step.
        c->list_flags |= S3_LIST_ENDED;
        return query_buckets_for_user(t, c->user_id);
    }
    char prefix[S3_NAME_BUF] = "/u/";
    submit_list(t, prefix, {3, 3}, false, 0, users_page, collect_bucket_list_done);
    return 0;
}

namespace {

void query_next_bucket(gateway_task* t);

void query_bucket_info_for_buckets_listing_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    // A failed query is not reported: the entry stays in the list with its name and a zero
    // version, and the step still ends with 0.
    if (op_result(op) == 0) {
        // The query's name is "/b/<bucket>/".
        const quarn_name_tag& tag = op->args->query.name;
        // Several queries are in flight, so the entry is found again by name. "/b/abc/" has 7
        // bytes, of which 7 - 4 = 3 from offset 3 are the bucket name. The zeroed buffer supplies
        // the terminator.
        char name[S3_BUCKET_NAME_MAX + 1] = {};
        if (tag.len > 4 && size_t{tag.len} - 4 <= S3_BUCKET_NAME_MAX) memcpy(name, op->payload + 3, tag.len - 4);
        uint32_t len = 0;
        const uint8_t* d = query_data(op, &len);
        if (rb_node* n = qox_rb_search(&c->buckets.set, name, cmp_bucket)) {
            s3_bucket_meta* e = bucket_of(n);
            // Only the head is read, as the listing needs no ACL. The epoch is stored only with a
            // record that could be read.
            if (read_bucket_metadata(d, static_cast<int>(len), e, nullptr) == 0) e->epoch = query_epoch(op);
        }
    }
    // First the slot is freed, then it is filled again if entries remain, and only then is the end
    // tested. In another order the step could end with entries still unqueried.
    c->pending--;
    query_next_bucket(t);
    if ((c->list_flags & S3_LIST_ENDED) && c->pending == 0) step_done(t, 0);
}

// Query the remembered entries while fewer than the bound are in flight.
void query_next_bucket(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    while (c->buckets.cur && c->pending < S3_ADMIN_MAX_INFLIGHT) {
        s3_bucket_meta* e = c->buckets.cur;
        // The cursor moves on before the submit, so a completion always continues with the next
        // entry and none is queried twice.
        c->buckets.cur = bucket_of(rb_next(&e->link));
        char name[S3_NAME_BUF];
        const s3_name_len n = s3_bucket_name(e->name, name);
        pending_inc(c);
        submit_query(t, name, n, query_bucket_info_for_buckets_listing_done);
    }
    // Here the flag means that every entry has been sent, not that the answers are back. The
    // pending count covers those.
    if (!c->buckets.cur) c->list_flags |= S3_LIST_ENDED;
}

}  // namespace

int query_buckets(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // collect_bucket_list left this flag set. Kept, it would let the step end as soon as the count
    // of pending queries touched zero.
    c->list_flags &= ~S3_LIST_ENDED;
    c->pending = 0;
    c->buckets.cur = bucket_of(rb_first(&c->buckets.set));
    // With no entries there would be no completion to end the step, so it ends here.
    if (!c->buckets.cur) {
        step_done(t, 0);
        return 0;
    }
    query_next_bucket(t);
    return 0;
}

namespace {

void query_bucket_size_group(gateway_task* t);

void query_bucket_size_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    // Only one group is in flight at a time, so the step can end on the first error with nothing
    // left to wait for.
    if (const int32_t err = op_result(op)) return op_step_end(op, err);
    s3_bucket_meta* e = c->buckets.cur;
    // The answers come in the order in which query_bucket_size_group put the ids, so both walk the
    // tree from the same cursor. With 5 buckets and a limit of 2 ids, the groups would be 2, 2 and
    // 1.
    for (uint32_t i = 0; i < c->buckets.group && e; i++, e = bucket_of(rb_next(&e->link))) e->total_size = stat_total(op, i);
    c->buckets.cur = e;
    if (!e) return op_step_end(op, 0);
    query_bucket_size_group(t);
}

void query_bucket_size_group(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    quarn_op* op = new_op(t, QUARN_OP_STAT, query_bucket_size_done);
    uint32_t n = 0;
    // An entry whose record was not read has version 0 and sends id 0. It still takes its place in
    // the group, so answer i keeps belonging to entry i.
    for (s3_bucket_meta* e = c->buckets.cur; e && n < QUARN_STAT_MAX_IDS; e = bucket_of(rb_next(&e->link)), n++)
        qox_put_le64(op->payload + 8ull * n, e->version ? e->stat_id : 0);
    op->args->stat.count = n;
    // Remembered for the callback, which must walk exactly as many entries. The cursor itself
    // stays at the start of the group until then.
    c->buckets.group = n;
    c->diag.stat_ops++;
    quarn_op_submit(op);
}

}  // namespace

int query_buckets_size(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    c->buckets.cur = bucket_of(rb_first(&c->buckets.set));
    if (!c->buckets.cur) {
        step_done(t, 0);
        return 0;
    }
    query_bucket_size_group(t);
    return 0;
}

// ---- one bucket ---------------------------------------------------------------------------

namespace {

void query_bucket_info_done(quarn_op* op) {
    s3_admin_ctx* c = ctx_of(task_of(op));
    int32_t err = op_result(op);
    if (!err) {
        uint32_t len = 0;
        const uint8_t* d = query_data(op, &len);
        // The ACL is emptied first, so grants from an earlier read can't mix with those of this
        // record.
        release_acl_container(&c->acl);
        init_acl_container(&c->acl);
        const int rc = read_bucket_metadata(d, static_cast<int>(len), &c->bucket, &c->acl);
        // A record that is too short counts as an I/O error, which the bucket error rule never
        // forgives. The owner text is cleared because later steps take a non-empty one as the sign
        // that the record was read.
        if (rc == S3_ENODATA) {
            qox_log(1, "bucket record of %s: %u bytes, too short", c->bucket.name, len);
            memset(c->bucket.owner_id_text, 0, sizeof c->bucket.owner_id_text);
            err = QOX_ERR_IO;
        } else if (rc) {
            err = QOX_ERR_NOMEM;
        } else {
            // Kept for update_bucket_owner, which names exactly this record when it replaces it.
            c->bucket.epoch = query_epoch(op);
        }
    }
    op_step_end(op, err);
}

void query_single_bucket_size_done(quarn_op* op) {
    s3_admin_ctx* c = ctx_of(task_of(op));
    const int32_t err = op_result(op);
    if (!err) c->bucket.total_size = stat_total(op, 0);
    op_step_end(op, err);
}

}  // namespace

int query_bucket_info(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // A delete starts its scan for multipart objects from the beginning. The repeated scan steps
    // don't pass through here, so their position survives the jumps.
    c->scan_after_len = 0;
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_bucket_name(c->bucket.name, name);
    submit_query(t, name, n, query_bucket_info_done);
    return 0;
}

int query_single_bucket_size(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    quarn_op* op = new_op(t, QUARN_OP_STAT, query_single_bucket_size_done);
    // The single id sits at the start of the payload, so the answer is record 0. The id comes from
    // the bucket record, which must have been read before.
    qox_put_le64(op->payload, c->bucket.stat_id);
    op->args->stat.count = 1;
    c->diag.stat_ops++;
    quarn_op_submit(op);
    return 0;
}

// ---- delete-bucket --------------------------------------------------------------------------

namespace {

// Key deletion and both kinds of part deletion share the pass code, and the running step decides
// which names a pass works on.
bool keys_pass(const gateway_task* t) { return cur_step(t) == adm_delete_keys; }

void start_pass(gateway_task* t);

void pass_maybe_end(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // A pass is over when its listing has ended and all its deletes are back, whichever comes
    // last.
    if (!(c->list_flags & S3_LIST_ENDED) || c->pending) return;
    // An error ends the step here. Another pass would list the names that could not be deleted
    // again, and might never finish.
    if (c->step_err) return step_done(t, c->step_err);
    // The flag is still set only if this pass listed no name at all, so nothing is left under the
    // prefix. Otherwise another pass follows.
    if (c->list_flags & S3_LIST_EMPTY) {
        // An object's parts are gone: the scan goes on after it.
        if (cur_step(t) == adm_delete_object_parts) rerun_from(t, adm_query_multipart_for_delete);
        return step_done(t, 0);
    }
    start_pass(t);
}

void adm_delete_name_from_bucket_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    keep_err(c, op_result(op));
    c->pending--;
    pass_maybe_end(t);
}

void adm_accept_names_to_delete(quarn_op_buf* b) {
    gateway_task* t = task_of(quarn_op_from_buff(b));
    s3_admin_ctx* c = ctx_of(t);
    const uint16_t prefix_len = quarn_op_from_buff(b)->args->rddir.marker.dir_len;
    const uint32_t n = page_count(b);
    // One listed item is enough to call for another pass, which then confirms that the prefix is
    // empty.
    if (n) c->list_flags &= ~S3_LIST_EMPTY;
    c->diag.max_pass_names = std::max(c->diag.max_pass_names, static_cast<uint32_t>(quarn_op_from_buff(b)->args->rddir.delivered));
    for (uint32_t i = 0; i < n; i++) {
        const page_item it = page_name(b, i);
        // The name must fit the name area of the delete op's payload and must not be shorter than
        // its directory part.
        if (it.len < prefix_len || it.len >= S3_NAME_BUF) continue;
        pending_inc(c);
        submit_delete(t, it.name, {static_cast<uint16_t>(it.len), prefix_len}, adm_delete_name_from_bucket_done);
    }
    // set_name has copied each name into its delete op, so the page is no longer needed. The
    // number of deletes in flight is bounded by the item limit of the pass, not by
    // S3_ADMIN_MAX_INFLIGHT.
    b->done(b);
}

void adm_delete_names_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    keep_err(c, op_result(op));
    // Set on failure too, so the pass can end once the deletes already sent are back.
    c->list_flags |= S3_LIST_ENDED;
    pass_maybe_end(t);
}

// One pass: list up to S3_ADMIN_DELETE_PASS names under the prefix and
// delete each of them; the step runs passes until one lists nothing.
void start_pass(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    const bool keys = keys_pass(t);
    char prefix[S3_NAME_BUF];
    const s3_name_len n = keys ? s3_bucket_name(c->bucket.name, prefix) : parts_prefix(c, prefix);
    // A pass starts as empty and not ended, and the page callback clears the empty flag at the
    // first item. The assignment also removes the ended flag of the pass before.
    c->list_flags = S3_LIST_EMPTY;
    c->diag.passes++;
    // Keys: the bucket's own record "/b/<bucket>/" is the prefix itself and
    // stays until the end.
    submit_list(t, prefix, n, keys, S3_ADMIN_DELETE_PASS, adm_accept_names_to_delete, adm_delete_names_done);
}

}  // namespace

int adm_delete_keys(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // Reset once for the step and not in start_pass, which pass_maybe_end calls again for each
    // further pass.
    c->pending = 0;
    c->step_err = 0;
    start_pass(t);
    return 0;
}

// Works on the upload named by upload_key and upload_id in the context, which the query step
// before it has filled in.
int adm_delete_upload_parts(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    c->pending = 0;
    c->step_err = 0;
    start_pass(t);
    return 0;
}

// The scan stores an object's key and upload id in the same two fields as a pending upload, so the
// same passes serve both. pass_maybe_end tells them apart by the running step when nothing is
// left.
int adm_delete_object_parts(gateway_task* t) { return adm_delete_upload_parts(t); }

// ---- the parts of multipart objects ---------------------------------------------------------
//
// A completed upload leaves its parts under "/m/<bucket>/p/<key><id>/",
// named only by the object assembled from them. The scan lists the
// bucket's names with their records, S3_ADMIN_DELETE_PASS at a time; at
// each multipart object it stops, the parts go in deletion passes, and the
// scan goes on after that name. The objects themselves go with the keys.

namespace {

// Listed name `it` with record `d`: when it is a multipart object, its key
// (without a version suffix) and the first 16 characters of its upload id
// go to the context.
bool take_multipart_object(s3_admin_ctx* c, page_item it, uint16_t prefix_len, const uint8_t* d, uint32_t len) {
    // The length is tested first, so the version and flags are read only from a record long enough
    // to hold them.
    if (len < S3_OBJECT_META_SIZE || qox_get_le32(d + S3_OBJ_OFF_VERSION) != 1 ||
        !(qox_get_le32(d + S3_OBJ_OFF_FLAGS) & S3_OBJ_MULTIPART))
        return false;
    const uint8_t* id = d + S3_OBJ_OFF_UPLOAD_ID;
    // The id becomes part of a path. A zero byte would cut the name short and a slash would add a
    // level, so such a record is not taken for a multipart object.
    if (memchr(id, 0, S3_USER_ID_LEN) || memchr(id, '/', S3_USER_ID_LEN)) return false;
    const char* key = it.name + prefix_len;
    // A version suffix is separated from the key by a zero byte. In "/b/abc/k" followed by a zero
    // and a suffix, the prefix is 7 bytes and the key is the single "k". Without a zero the whole
    // rest is the key.
    const void* nul = memchr(key, 0, it.len - prefix_len);
    const size_t klen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - key) : it.len - prefix_len;
    memset(c->upload_key, 0, sizeof c->upload_key);
    memcpy(c->upload_key, key, klen);
    memset(c->upload_id, 0, sizeof c->upload_id);
    memcpy(c->upload_id, id, S3_USER_ID_LEN);
    return true;
}

void adm_accept_multipart_objects(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    s3_admin_ctx* c = ctx_of(task_of(op));
    const uint16_t prefix_len = op->args->rddir.marker.dir_len;
    // Stops at the first multipart object, since the context has room for one. The names behind it
    // are listed again by the next scan.
    for (uint32_t i = 0; i < page_count(b) && !(c->list_flags & S3_LIST_FOUND); i++) {
        const page_item it = page_name(b, i);
        if (it.len <= prefix_len || it.len >= S3_NAME_BUF) continue;
        // The position is stored before the record is examined, so the next scan starts after this
        // name even when it is the object found. Without that the scan would stop at the same
        // object again.
        memcpy(c->scan_after, it.name, it.len);
        c->scan_after_len = static_cast<uint16_t>(it.len);
        uint32_t len = 0;
        const uint8_t* d = page_data(b, i, &len);
        if (take_multipart_object(c, it, prefix_len, d, len)) c->list_flags |= S3_LIST_FOUND;
    }
    b->done(b);
}

void adm_query_multipart_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    const int32_t err = op_result(op);
    // Not-found means there is nothing to scan, which is handled below like the end of the names.
    if (err && err != QOX_ERR_NOT_FOUND) return op_step_end(op, err);
    if (!err && (c->list_flags & S3_LIST_FOUND)) return op_step_end(op, 0);     // on to its parts
    // A listing that delivered its full limit may have more behind it, so the scan repeats from
    // scan_after. A shorter one was the last, and the chain jumps over the part deletion to the
    // keys.
    if (!err && op->args->rddir.delivered >= S3_ADMIN_DELETE_PASS)
        rerun_from(t, adm_query_multipart_for_delete);  // the next names
    else
        rerun_from(t, adm_delete_keys);                 // every name seen
    // Ending with 0 makes the engine take the jump set just before.
    op_step_end(op, 0);
}

}  // namespace

int adm_query_multipart_for_delete(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // Clears the found flag of the previous round, which would otherwise stop the page callback
    // before its first item.
    c->list_flags = 0;
    char prefix[S3_NAME_BUF];
    const s3_name_len n = s3_bucket_name(c->bucket.name, prefix);
    quarn_op* op = new_op(t, QUARN_OP_RDDIR, adm_query_multipart_done);
    quarn_rddir_args* a = &op->args->rddir;
    memcpy(op->payload, prefix, n.len);
    // The payload holds two texts here: the prefix at 0 and the resume name at DATA_OFF.
    // submit_list can't express this, as its marker is always the prefix.
    if (c->scan_after_len) {
        memcpy(op->payload + DATA_OFF, c->scan_after, c->scan_after_len);
        a->marker.len = c->scan_after_len;
        a->marker.off = DATA_OFF;
    } else {
        a->marker.len = n.len;      // after the bucket's own record
        a->marker.off = 0;
    }
    a->marker.dir_len = n.len;
    a->prefix = {0, n.len};
    a->max_items = S3_ADMIN_DELETE_PASS;
    // The records are asked for along with the names, because only the record tells whether an
    // object is multipart.
    a->flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_AFTER | QUARN_RDDIR_DATA;
    a->page_cb = adm_accept_multipart_objects;
    quarn_op_submit(op);
    return 0;
}

namespace {

void adm_accept_upload_for_delete(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    s3_admin_ctx* c = ctx_of(task_of(op));
    const uint16_t prefix_len = op->args->rddir.marker.dir_len;
    // Only the first item of the first page is taken. The ended flag marks that an upload has been
    // chosen.
    if (page_count(b) && !(c->list_flags & S3_LIST_ENDED)) {
        // "<key><first 16 characters of the upload id>" after the prefix.
        const page_item it = page_name(b, 0);
        if (it.len > prefix_len && it.len - prefix_len < S3_NAME_BUF) {
            c->list_flags &= ~S3_LIST_EMPTY;
            const uint32_t rest = it.len - prefix_len;
            // The split is made from the end, since the id part has a fixed length and the key may
            // have any. With 20 bytes after the prefix, 4 are the key and 16 the id. With 16 or
            // fewer, the key is empty.
            const uint32_t klen = rest > S3_USER_ID_LEN ? rest - S3_USER_ID_LEN : 0;
            memset(c->upload_key, 0, sizeof c->upload_key);
            memset(c->upload_id, 0, sizeof c->upload_id);
            memcpy(c->upload_key, it.name + prefix_len, klen);
            memcpy(c->upload_id, it.name + prefix_len + klen, rest - klen);
            c->list_flags |= S3_LIST_ENDED;     // one upload at a time
        }
    }
    b->done(b);
}

void adm_query_upload_for_delete_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    const int32_t err = op_result(op);
    if (err) return op_step_end(op, err);
    // No upload left: on to the bucket's own records.
    if (c->list_flags & S3_LIST_EMPTY) rerun_from(t, adm_delete_stat_entry_for_bucket);
    op_step_end(op, 0);
}

void adm_delete_upload_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    const int32_t err = op_result(op);
    if (err) return op_step_end(op, err);
    // Closes the loop over uploads: query one, delete its parts, delete its name, query again. It
    // ends when the query finds none.
    rerun_from(t, adm_query_upload_for_delete);     // the next pending upload
    op_step_end(op, 0);
}

}  // namespace

int adm_query_upload_for_delete(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char prefix[S3_NAME_BUF];
    const s3_name_len n = upload_prefix(c, prefix);
    c->list_flags = S3_LIST_EMPTY;
    submit_list(t, prefix, n, false, 1, adm_accept_upload_for_delete, adm_query_upload_for_delete_done);
    return 0;
}

// Runs after the upload's parts are gone. Its name is what the query finds, so a run that stops
// among the parts can find the upload again.
int adm_delete_upload(gateway_task* t) {
    char name[S3_NAME_BUF];
    const s3_name_len n = upload_name(ctx_of(t), name);
    submit_delete(t, name, n, adm_delete_upload_done);
    return 0;
}

int adm_delete_stat_entry_for_bucket(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if (!c->bucket.owner_id_text[0]) {
        step_done(t, 0);    // the record was not read: no statistics id known
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_stat_entry_name(c->bucket.stat_id, name);
    submit_delete(t, name, n, admin_op_subtask_complete);
    return 0;
}

int adm_delete_bucket_from_user(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // Without the owner's id the link can't be named, so the step is skipped. In an owner change
    // this id is still the old owner's, while ctx->user_id already names the new one.
    if (!c->bucket.owner_id_text[0]) {
        step_done(t, 0);
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_bucket_link_name(c->bucket.owner_id_text, c->bucket.name, name);
    submit_delete(t, name, n, admin_op_subtask_complete);
    return 0;
}

// The last step of the delete chain, because the record holds the owner and the statistics id that
// the two steps before it need if the command is run again.
int adm_delete_bucket(gateway_task* t) {
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_bucket_name(ctx_of(t)->bucket.name, name);
    submit_delete(t, name, n, admin_op_subtask_complete);
    return 0;
}

// ---- change-bucket-owner --------------------------------------------------------------------

int add_bucket_to_new_owner(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_bucket_link_name(c->user_id, c->bucket.name, name);
    // The link carries no data, its name alone says who owns the bucket. The default flags ask to
    // replace an existing link of that name.
    submit_put(t, name, n, nullptr, 0, 0, admin_op_subtask_complete);
    return 0;
}

int update_bucket_owner(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // The record first: nothing is sent when it cannot be built.
    uint8_t rec[DATA_ROOM];
    // Creation time, versioning, statistics id and ACL are carried over from the record read
    // earlier. Only the owner's id and e-mail change.
    const time_t ctime = static_cast<time_t>(c->bucket.creation_time);
    int len = 0;
    const int rc = generate_bucket_metadata(&c->acl, c->user_id, c->user.email, &ctime, c->bucket.versioning,
                                            c->bucket.stat_id, rec, &len, sizeof rec);
    // No op was sent, so no callback will end the step and it has to end here. An ACL too large
    // for the payload room arrives this way.
    if (rc) {
        step_done(t, rc);
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_bucket_name(c->bucket.name, name);
    quarn_op* op = new_op(t, QUARN_OP_UPDATE_NAME, admin_op_subtask_complete);
    quarn_update_name_args* u = &op->args->update_name;
    // The name carries the epoch read by query_bucket_info, so the update refers to that record
    // and not just to the name. The replacement gets a different epoch, derived from the old one.
    u->name = set_name(op, name, n, c->bucket.epoch);
    qox_put_le64(u->record + QREC_OFF_EPOCH, quarn_api_mk_another_epoch(op->api, c->bucket.epoch));
    memcpy(op->payload + DATA_OFF, rec, static_cast<size_t>(len));
    u->data = {DATA_OFF, static_cast<uint32_t>(len)};
    u->flags = 0x1;
    quarn_op_submit(op);
    return 0;
}
