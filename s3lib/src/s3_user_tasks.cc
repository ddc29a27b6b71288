// Steps of the user commands: create, query, list and delete users, issue
// and revoke key pairs.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "qox/mem.h"
#include "s3_admin.h"
#include "s3_admin_int.h"

using namespace s3adm;

namespace {

// While null, prepare_for_create_user falls back to s3_generate_user_id. A source writes a
// terminated id and returns 0, or returns nonzero to fail the creation.
int (*g_id_source)(char out[S3_USER_ID_LEN + 1]) = nullptr;

constexpr uint64_t kQueryBytes = QUARN_OP_PAYLOAD_SIZE;

// Each counted query adds a whole op payload, whatever the length of the name it carries. A
// context without stats is skipped.
void count_sent(s3_admin_ctx* c) {
    if (c->stats) c->stats->bytes_sent += kQueryBytes;
}
void count_received(s3_admin_ctx* c) {
    if (c->stats) c->stats->bytes_received += kQueryBytes;
}

// The completion rule of single-op steps, with the step's own result.
void op_step_end(quarn_op* op, int32_t err) {
    gateway_task* t = task_of(op);
    if (err) qox_trace(7, "Operation failed with code %d: %s", err, qox_stor_err_name(static_cast<uint32_t>(err)));
    // On a task already marked finished, err goes no further than the trace line above; otherwise
    // admin_task_done_cb receives it as the step's result.
    if (t->state == GW_TASK_FINISHED) return complete_admin_task(t);
    admin_task_done_cb(t, err);
}

// A user record went out in the op's payload: wipe it with the op's end.
void user_record_written(quarn_op* op) {
    OPENSSL_cleanse(op->payload + DATA_OFF, S3_USER_REC_SIZE);
    admin_op_subtask_complete(op);
}

}  // namespace

void s3_admin_set_user_id_source(int (*fn)(char out[S3_USER_ID_LEN + 1])) { g_id_source = fn; }

// Without S3_ADMIN_GENERATE the context's id and keys are used as they are. With it, an id already
// set is kept unless it is the anonymous one, while both keys are drawn anew.
int prepare_for_create_user(s3_admin_ctx* c) {
    if (!(c->flags & S3_ADMIN_GENERATE)) return 0;
    // A loop rather than a single test, because a drawn id may itself come out empty or equal to
    // S3_ANONYMOUS_ID.
    while (!c->user_id[0] || strcmp(c->user_id, S3_ANONYMOUS_ID) == 0) {
        const int rc = g_id_source ? g_id_source(c->user_id) : s3_generate_user_id(c->user_id);
        if (rc) return S3_ENODATA;
    }
    if (s3_generate_access_key_id(c->user_id, c->access_key) || s3_generate_secret_key(c->secret_key))
        return S3_ENODATA;
    return 0;
}

// ---- create-user ----------------------------------------------------------------------
//
// An e-mail names one user: create-user refuses an e-mail that has an entry
// before it writes anything, and writes the entry without replacing one, so
// that a creation racing it for the same e-mail fails too; that one then
// takes back its user record and statistics entry (by their epochs).

namespace {

// Turns the query's answer round: not found means the e-mail is free and gives 0, a found entry
// gives QOX_ERR_EXISTS. Other errors pass through, so a failed lookup is not taken for a free
// e-mail.
void check_email_free_done(quarn_op* op) {
    count_received(ctx_of(task_of(op)));
    const int32_t err = op_result(op);
    op_step_end(op, err == QOX_ERR_NOT_FOUND ? 0 : err ? err : int32_t{QOX_ERR_EXISTS});
}

// Last link of the undo. The step ends with QOX_ERR_EXISTS whether or not the deletion worked, so
// the caller learns why the user was refused; a leftover entry is only logged.
void undo_stat_entry_done(quarn_op* op) {
    if (const int32_t err = op_result(op)) qox_log(1, "statistics entry of a refused user not deleted (%d)", err);
    op_step_end(op, QOX_ERR_EXISTS);
}

// Goes on to the statistics entry even when the user record could not be deleted, so that one
// failure does not leave both behind.
void undo_user_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    if (const int32_t err = op_result(op)) qox_log(1, "record of refused user %s not deleted (%d)", c->user_id, err);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_stat_entry_name(s3_user_stat_id(c->user_id), name);
    submit_delete(t, name, n, undo_stat_entry_done, c->stat_epoch);
}

// QOX_ERR_EXISTS starts the undo: the user record is deleted here, the statistics entry in
// undo_user_done, and undo_stat_entry_done ends the step. Other results take the ordinary
// completion.
void email_written(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    if (op_result(op) != QOX_ERR_EXISTS) return admin_op_subtask_complete(op);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(c->user_id, name);
    submit_delete(t, name, n, undo_user_done, c->user_epoch);
}

}  // namespace

// The answer holds only for the moment of the query, so email_written still has to deal with an
// entry that appears later.
int check_email_free(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_email_name(c->email, name);
    count_sent(c);
    submit_query(t, name, n, check_email_free_done);
    return 0;
}

// Has to run before create_user and create_email, because it settles the id and keys they use. A
// failed preparation is reported through step_done while the function still returns 0.
int create_stat_entry(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if (int rc = prepare_for_create_user(c)) {
        step_done(t, rc);
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_stat_entry_name(s3_user_stat_id(c->user_id), name);
    uint8_t rec[S3_STAT_REC_SIZE];
    s3_user_stat_record_encode(c->user_id, rec);
    c->stat_epoch = submit_put(t, name, n, rec, sizeof rec, S3_REC_NOT_REPLACEABLE, admin_op_subtask_complete);
    return 0;
}

// Fills the context's user, then encodes it. The epoch of the put is kept so that email_written
// can take back this very record.
int create_user(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    s3_user_init(&c->user, c->user_id, c->email, c->access_key, c->secret_key);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(c->user_id, name);
    uint8_t rec[S3_USER_REC_SIZE];
    s3_user_encode(&c->user, rec);
    c->user_epoch = submit_put(t, name, n, rec, sizeof rec, S3_REC_NOT_REPLACEABLE, user_record_written);
    // The encoded record holds the secret key. user_record_written wipes the copy in the payload,
    // so the one on the stack is wiped here.
    OPENSSL_cleanse(rec, sizeof rec);
    return 0;
}

// Comes after the other two create steps, because the undo deletes by user_epoch and stat_epoch,
// which they set. The entry leads from the e-mail to the user id, the way query_user_id_by_email
// follows it.
int create_email(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_email_name(c->email, name);
    uint8_t rec[S3_EMAIL_REC_SIZE];
    s3_email_record_encode(c->user_id, rec);
    qox_trace(7, "buff=%s", name);
    submit_put(t, name, n, rec, sizeof rec, 0, email_written, QUARN_PUT_NAME);
    return 0;
}

// ---- reading a user ---------------------------------------------------------------------

namespace {

// Decodes the id straight into the context, where query_user_by_id picks it up. An entry too short
// to decode becomes QOX_ERR_IO, so damage is not mistaken for a missing user.
void query_user_id_by_email_done(quarn_op* op) {
    s3_admin_ctx* c = ctx_of(task_of(op));
    count_received(c);
    int32_t err = op_result(op);
    if (!err) {
        uint32_t len = 0;
        const uint8_t* d = query_data(op, &len);
        if (s3_email_record_decode(d, len, c->user_id) != 0) {
            qox_log(1, "e-mail entry of %u bytes: too short", len);
            err = QOX_ERR_IO;
        }
    }
    op_step_end(op, err);
}

void query_user_by_id_done(quarn_op* op) {
    s3_admin_ctx* c = ctx_of(task_of(op));
    count_received(c);
    int32_t err = op_result(op);
    if (!err) {
        uint32_t len = 0;
        const uint8_t* d = query_data(op, &len);
        if (s3_user_decode(d, len, &c->user) != 0) {
            qox_log(1, "user record of %u bytes: too short", len);
            err = QOX_ERR_IO;
        } else {
            // The epoch belongs to the version just decoded. update_user names it when writing the
            // record back, so the two must be stored together.
            c->user_epoch = query_epoch(op);
            // The precision ends the read after S3_EMAIL_MAX characters even if the field has no
            // terminator. The stored e-mail replaces the one in the context, and delete_email
            // works from it.
            snprintf(c->email, sizeof c->email, "%.*s", static_cast<int>(S3_EMAIL_MAX), c->user.email);
        }
    }
    // The reply held the user's secrets: they live on in the context only.
    OPENSSL_cleanse(op->reply, QUARN_OP_REPLY_SIZE);
    op_step_end(op, err);
}

}  // namespace

// A user id already in the context wins, and no query is sent even if an e-mail is there too. With
// neither, the step ends as not found.
int query_user_id_by_email(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if (c->user_id[0]) {
        step_done(t, 0);
        return 0;
    }
    if (!c->email[0]) {
        step_done(t, QOX_ERR_NOT_FOUND);
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_email_name(c->email, name);
    qox_trace(7, "buff=%s", name);
    count_sent(c);
    submit_query(t, name, n, query_user_id_by_email_done);
    return 0;
}

// A malformed id is reported like a user that does not exist, before a name is built from it. On
// success the context holds the record and its epoch, on which the key pair steps and update_user
// depend.
int query_user_by_id(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if (!user_id_text_valid(c->user_id)) {
        step_done(t, QOX_ERR_NOT_FOUND);
        return 0;
    }
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(c->user_id, name);
    count_sent(c);
    submit_query(t, name, n, query_user_by_id_done);
    return 0;
}

// ---- delete-user --------------------------------------------------------------------------

namespace {

// Only the presence of a name matters, so the page's names are not read. The buffer is handed back
// through b->done for an empty page too.
void owned_buckets_page(quarn_op_buf* b) {
    s3_admin_ctx* c = ctx_of(task_of(quarn_op_from_buff(b)));
    if (page_count(b)) c->flags |= S3_ADMIN_OWNS_BUCKETS;
    b->done(b);
}

// A failed listing keeps its own error, since a clear flag then does not prove that the user owns
// nothing.
void check_no_buckets_owned_by_user_done(quarn_op* op) {
    s3_admin_ctx* c = ctx_of(task_of(op));
    int32_t err = op_result(op);
    if (!err && (c->flags & S3_ADMIN_OWNS_BUCKETS)) {
        puts("Can't delete user that owns any buckets, delete user's buckets and retry this operation");
        err = QOX_ERR_INVAL;
    }
    op_step_end(op, err);
}

}  // namespace

int check_no_buckets_owned_by_user(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char prefix[S3_NAME_BUF];
    // The empty bucket name leaves the part that the user's bucket links share; prefix_len then
    // makes the whole of it the prefix to match.
    s3_name_len n = s3_user_bucket_link_name(c->user_id, "", prefix);
    n.prefix_len = n.len;
    // Cleared first because owned_buckets_page can only set the flag; one left over from an
    // earlier run would refuse the deletion.
    c->flags &= ~S3_ADMIN_OWNS_BUCKETS;
    // One name is enough to know.
    submit_list(t, prefix, n, false, 1, owned_buckets_page, check_no_buckets_owned_by_user_done);
    return 0;
}

namespace {

// The e-mail entry as read: deleted (by its epoch) only when it names the
// user being deleted; an entry of another user stays.
void delete_email_query_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    const int32_t err = op_result(op);
    if (err) return op_step_end(op, err);
    uint32_t len = 0;
    const uint8_t* d = query_data(op, &len);
    char owner[S3_USER_ID_LEN + 1] = {};
    // The decode result is tested first, so owner is compared only when it holds a decoded id.
    if (s3_email_record_decode(d, len, owner) == 0 && strcmp(owner, c->user_id) != 0) {
        qox_log(1, "e-mail entry %s names user %s, not %s: kept", c->email, owner, c->user_id);
        return op_step_end(op, 0);
    }
    // A damaged entry names nobody: it goes with the user who has the e-mail.
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_email_name(c->email, name);
    submit_delete(t, name, n, admin_op_subtask_complete, query_epoch(op));
}

}  // namespace

// Only sends the query; the deletion follows in delete_email_query_done within the same step. The
// e-mail must already be in the context.
int delete_email(gateway_task* t) {
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_email_name(ctx_of(t)->email, name);
    submit_query(t, name, n, delete_email_query_done);
    return 0;
}

int delete_user(gateway_task* t) {
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(ctx_of(t)->user_id, name);
    submit_delete(t, name, n, admin_op_subtask_complete);
    return 0;
}

// The name is derived from the user id exactly as in create_stat_entry. The two must stay alike,
// or the entry would not be found.
int delete_stat_entry(gateway_task* t) {
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_stat_entry_name(s3_user_stat_id(ctx_of(t)->user_id), name);
    submit_delete(t, name, n, admin_op_subtask_complete);
    return 0;
}

// ---- key pairs ----------------------------------------------------------------------------

int prepare_for_gen_access_key(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    // Tests the user that query_user_by_id read, before anything is generated, so that a full
    // record is left unchanged.
    if (c->user.key_count >= S3_MAX_KEY_PAIRS) {
        qox_log(0, "Maximum number of access key pairs already exists. New access key pair may be created only "
                   "after the recovation of a one of the old key pairs");
        step_done(t, QOX_ERR_INVAL);
        return 0;
    }
    // A new key id never repeats the user's other one: a revoke names a
    // pair by its key id.
    do {
        if (s3_generate_access_key_id(c->user_id, c->access_key)) {
            step_done(t, S3_ENODATA);
            return 0;
        }
    } while (c->user.key_count == 1 && strncmp(c->user.keys[0].access_key, c->access_key, S3_ACCESS_KEY_LEN) == 0);
    if (s3_generate_secret_key(c->secret_key)) {
        step_done(t, S3_ENODATA);
        return 0;
    }
    // Changes only the context's copy; update_user has to follow to store it.
    s3_user_add_key(&c->user, c->access_key, c->secret_key);
    step_done(t, 0);
    return 0;
}

// Takes the pair named by c->access_key out of the context's copy and leaves the write to
// update_user.
int prepare_for_revoke_access_key(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if (!s3_user_revoke_key(&c->user, c->access_key)) {
        // Nothing to revoke: the record is not rewritten, and the command
        // fails rather than report a revocation that did not happen.
        qox_log(1, "user %s holds no key pair %s", c->user_id, c->access_key);
        step_done(t, QOX_ERR_NOT_FOUND);
        return 0;
    }
    step_done(t, 0);
    return 0;
}

// Writes the context's user back. user_epoch must come from a preceding read: it goes with the
// name as the version read, and the new record's epoch is derived from it.
int update_user(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(c->user_id, name);
    quarn_op* op = new_op(t, QUARN_OP_UPDATE_NAME, user_record_written);
    quarn_update_name_args* u = &op->args->update_name;
    u->name = set_name(op, name, n, c->user_epoch);
    qox_put_le64(u->record + QREC_OFF_EPOCH, quarn_api_mk_another_epoch(op->api, c->user_epoch));
    uint8_t rec[S3_USER_REC_SIZE];
    s3_user_encode(&c->user, rec);
    // Placed at DATA_OFF, the spot that user_record_written wipes when the op ends.
    memcpy(op->payload + DATA_OFF, rec, sizeof rec);
    OPENSSL_cleanse(rec, sizeof rec);
    u->data = {DATA_OFF, S3_USER_REC_SIZE};
    u->flags = 0x1;
    // A revocation only takes a key away: it is served on a full disk.
    u->removal = t->type == S3_TASK_REVOKE_ACCESS_KEY ? 1 : 0;
    quarn_op_submit(op);
    return 0;
}

// ---- query-users ----------------------------------------------------------------------------

namespace {

int cmp_user(const void* key, const rb_node* n) {
    return strncmp(static_cast<const char*>(key), rb_entry_const(n, s3_user_list_entry, link)->id, S3_USER_ID_LEN);
}

// A listed name under "/u/" that is a user record: "/u/" and 16 characters.
bool is_user_name(page_item it) {
    // The length test alone would let through a 19-character name under "/u/e/". Ids are hex text,
    // so none starts with "e/" and no user is lost.
    return it.len == 3 + S3_USER_ID_LEN && memcmp(it.name, "/u/", 3) == 0 && memcmp(it.name + 3, "e/", 2) != 0;
}

void query_one_user(gateway_task* t, page_item it);

// Ends the step once the listing is over, no user query is outstanding and no page is held. Both
// completions call it, since either may come last.
void query_users_maybe_end(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    if ((c->list_flags & S3_LIST_ENDED) && c->pending == 0 && !c->held_page) step_done(t, c->step_err);
}

void query_user_info_for_s3_user_listing_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    const int32_t err = op_result(op);
    if (!err) {
        uint32_t len = 0;
        const uint8_t* d = query_data(op, &len);
        s3_user u;
        if (s3_user_decode(d, len, &u) != 0) {
            keep_err(c, QOX_ERR_IO);
        } else {
            char id[S3_USER_ID_LEN + 1];
            user_id_bin_to_hex(u.id, id);
            // Looked up by the id inside the record, not by the name queried; a record whose id is
            // not in the list changes no entry.
            if (rb_node* n = qox_rb_search(&c->users.set, id, cmp_user)) {
                auto* e = rb_entry(n, s3_user_list_entry, link);
                snprintf(e->email, sizeof e->email, "%.*s", static_cast<int>(S3_EMAIL_MAX), u.email);
                // The count comes from stored data and bounds the copy loop below, hence the
                // clamp.
                e->key_count = u.key_count < S3_MAX_KEY_PAIRS ? u.key_count : S3_MAX_KEY_PAIRS;
                for (uint32_t i = 0; i < e->key_count; i++) e->keys[i] = u.keys[i];
            }
            s3_user_cleanse(&u);
        }
        OPENSSL_cleanse(op->reply, QUARN_OP_REPLY_SIZE);
    } else if (err != QOX_ERR_NOT_FOUND) {
        // A user deleted since the listing shows without its record.
        keep_err(c, err);
    }
    // The finished query is taken off before pump_page, which may start more, and the end test
    // comes last so that it sees their count.
    c->pending--;
    pump_page(t, query_one_user);
    query_users_maybe_end(t);
}

void query_one_user(gateway_task* t, page_item it) {
    s3_admin_ctx* c = ctx_of(t);
    if (!is_user_name(it)) return;
    // Zeroed, so a user whose record cannot be read is listed with an empty e-mail and no keys.
    auto* e = static_cast<s3_user_list_entry*>(qox_zalloc(sizeof(s3_user_list_entry)));
    if (!e) qox_alloc_failed();
    memcpy(e->id, it.name + 3, S3_USER_ID_LEN);
    // Inserted before the query goes out, because the completion finds the entry by its id.
    if (qox_rb_insert(&c->users.set, &e->link, e->id, cmp_user)) {
        qox_free(e);    // listed twice (a page asked again)
        return;
    }
    c->users.count++;
    char name[S3_NAME_BUF];
    const s3_name_len n = s3_user_name(e->id, name);
    // Counted before submission, so a completion finds its own query counted however early it
    // runs.
    pending_inc(c);
    submit_query(t, name, n, query_user_info_for_s3_user_listing_done);
}

// Does not call b->done as owned_buckets_page does: the page stays held while its names are worked
// through.
void users_page(quarn_op_buf* b) {
    gateway_task* t = task_of(quarn_op_from_buff(b));
    hold_page(ctx_of(t), b);
    pump_page(t, query_one_user);
}

void query_users_done(quarn_op* op) {
    gateway_task* t = task_of(op);
    s3_admin_ctx* c = ctx_of(t);
    keep_err(c, op_result(op));
    c->list_flags |= S3_LIST_ENDED;
    query_users_maybe_end(t);
}

}  // namespace

// Resets what query_users_maybe_end tests, so that state of an earlier listing cannot end this one
// too soon.
int query_users(gateway_task* t) {
    s3_admin_ctx* c = ctx_of(t);
    c->users.count = 0;
    c->pending = 0;
    c->list_flags = 0;
    c->step_err = 0;
    char prefix[S3_NAME_BUF] = "/u/";
    submit_list(t, prefix, {3, 3}, false, 0, users_page, query_users_done);
    return 0;
}
