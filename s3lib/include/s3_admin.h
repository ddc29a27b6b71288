// S3 account tasks: the administration of users, access keys and buckets
// as task chains (s3_task.h) of client-API operations, and the user lookups
// of the gateway.
//
// The ten chains are the rows of `g_user_tasks`; quarn-s3-admin runs one
// row per invocation (its command names are the rows' tags) and prints the
// result from the context when the task has ended. Every step runs on the
// loop thread of the context's client API.
//
// Running a row:
//     s3_admin_ctx* ctx = zero-filled, api set, inputs filled (below);
//     gateway_task* t = s3_admin_task_new(get_user_op_task_by_tag("..."), ctx, done);
//     start_cur_sub_task(t);        // on the API's loop
// The task frees itself when it ends and then calls `done(ctx)` exactly
// once; `ctx->error` says how it ended (0, or the code that ended it). The
// context belongs to the caller and outlives the task; what the steps
// allocated into it (listings, the bucket ACL) goes with
// s3_admin_ctx_release.
//
// Inputs: create-user: the e-mail and either S3_ADMIN_GENERATE or the user
// id, access key id and secret key (the key id's first 16 characters are
// the id); commands on a user: user id or e-mail; revoke-access-key also
// the access key id; commands on one bucket: bucket.name; change-bucket-
// owner also the new owner's id or e-mail; list-all-buckets optionally a
// user id or e-mail (only that user's buckets).
//
// User lookups (the gateway): a zero-filled context with api, owner word,
// stats and one of access_key / user_id / email set; `done` runs once with
// error 0 and the user record, its epoch, user id and e-mail filled in, or
// with the error (8: no such e-mail entry or user). The anonymous user
// ("aaaaaaaaaaaaaaaa", also an empty access key id) is answered before the
// call returns, with a zeroed user record and error 0; so is a user id (or
// the first 16 characters of an access key id) that is not 16 hexadecimal
// digits, with error 8 (no name is built from it). The context must live
// until `done` has run; the caller then releases it (s3_admin_ctx_release
// wipes the secrets it holds).
//
// Example (gateway, on the API's loop):
//     ctx->api = api; ctx->owner = req_id; ctx->stats = &gw_stats;
//     memcpy(ctx->access_key, key_id, 20);
//     lookup_s3_user_by_access_key_id(ctx, on_user);   // on_user(ctx): ctx->error, ctx->user
#pragma once

#include <cstdint>

#include "qox/rbtree.h"
#include "quarn_api.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_task.h"

struct s3_admin_ctx;
typedef void (*s3_admin_done_fn)(s3_admin_ctx* ctx);

// Flags of the context.
enum : uint32_t {
    S3_ADMIN_GENERATE = 0x1,        // create-user draws the id and the key pair
    S3_ADMIN_SHOW_SECRETS = 0x2,    // printers show secret keys
    S3_ADMIN_OWNS_BUCKETS = 0x4,    // set by check_no_buckets_owned_by_user
};

// Listing flags of a running step.
enum : uint32_t {
    S3_LIST_ENDED = 0x1,            // the listing of the current pass has ended
    S3_LIST_EMPTY = 0x2,            // the current pass has listed nothing
    S3_LIST_FOUND = 0x4,            // delete-bucket: the scan found a multipart object
};

// Operations one step keeps in flight at most (bucket queries, deletes of
// one pass, per-user queries and listings).
constexpr uint32_t S3_ADMIN_MAX_INFLIGHT = 100;
// Names one deletion pass lists.
constexpr uint32_t S3_ADMIN_DELETE_PASS = 100;

// The gateway's byte counters of a lookup: each user or e-mail query adds
// one op payload (13344 bytes) when sent and when answered.
struct s3_admin_stats {
    uint64_t bytes_sent;
    uint64_t bytes_received;
};

// One user found by query-users, ordered by id.
struct s3_user_list_entry {
    rb_node link;
    char id[S3_USER_ID_LEN + 1];
    char email[S3_EMAIL_MAX + 1];
    uint32_t key_count;
    s3_key_pair keys[S3_MAX_KEY_PAIRS];
};

// What tests and benchmarks read about a run (never used by the chains).
struct s3_admin_diag {
    uint32_t peak_pending;          // most operations one step had in flight
    uint32_t passes;                // deletion passes run
    uint32_t max_pass_names;        // most names one deletion pass listed
    uint32_t stat_ops;              // stat operations issued
};

struct s3_admin_ctx {
    uint64_t owner;                 // the caller's word (the gateway's request number)
    const char* step_name;          // lookups: "query_user_id_by_email" or "query_user_by_id"
    s3_admin_done_fn done;
    int32_t error;
    s3_admin_stats* stats;          // optional
    quarn_api* api;                 // the client API the steps use
    const char* command;            // the tool's command name (printers)

    char user_id[S3_USER_ID_LEN + 1];
    char email[S3_EMAIL_MAX + 1];
    char access_key[S3_ACCESS_KEY_LEN + 1];
    char secret_key[S3_SECRET_KEY_LEN + 1];
    s3_user user;                   // as read, or to be written
    uint64_t user_epoch;            // epoch of the user's name record as read (create-user: as written)
    uint64_t stat_epoch;            // create-user: epoch of the statistics entry written

    struct {
        rb_root set;                // s3_user_list_entry by id
        uint32_t count;
    } users;

    uint32_t flags;                 // S3_ADMIN_*

    // Commands on one bucket: name (set by the caller), the record's head,
    // owner id text, epoch and total size.
    s3_bucket_meta bucket;
    // list-all-buckets: s3_bucket_meta entries by name.
    struct {
        rb_root set;
        s3_bucket_meta* cur;        // next entry to query / first of the stat group
        uint32_t count;
        uint32_t group;             // entries of the stat operation in flight
    } buckets;
    s3_acl acl;                     // the bucket's ACL (query-bucket-info, change-bucket-owner)

    // The multipart upload whose parts are being deleted (pending, or the
    // one a multipart object was assembled from).
    char upload_id[S3_USER_ID_LEN + 1];
    char upload_key[S3_NAME_BUF];
    // delete-bucket: the last name under "/b/<bucket>/" its scan for
    // multipart objects has seen (length 0: none yet).
    char scan_after[S3_NAME_BUF];
    uint16_t scan_after_len;

    uint32_t pending;               // operations in flight of the running step
    uint32_t list_flags;            // S3_LIST_*
    int32_t step_err;               // first error of the running step's operations
    quarn_op_buf* held_page;        // a listing page kept until pending drops
    uint32_t held_pos;              // next item of that page
    s3_admin_diag diag;
};

// ---- running a row ------------------------------------------------------------------

// Rows of g_user_tasks (the task's type).
enum : int32_t {
    S3_TASK_CREATE_USER = 0,
    S3_TASK_DELETE_USER = 1,
    S3_TASK_QUERY_USER_INFO = 2,
    S3_TASK_QUERY_USERS = 3,
    S3_TASK_GEN_ACCESS_KEY = 4,
    S3_TASK_REVOKE_ACCESS_KEY = 5,
    S3_TASK_LIST_ALL_BUCKETS = 6,
    S3_TASK_QUERY_BUCKET_INFO = 7,
    S3_TASK_DELETE_BUCKET = 8,
    S3_TASK_CHANGE_BUCKET_OWNER = 9,
};
constexpr int32_t S3_USER_TASK_ROWS = 10;
extern const gateway_task g_user_tasks[S3_USER_TASK_ROWS];

// The row whose tag is `tag`, or null.
const gateway_task* get_user_op_task_by_tag(const char* tag);
// A task of `row` for `ctx` (done: the context's done callback). Out of
// memory is fatal.
gateway_task* s3_admin_task_new(const gateway_task* row, s3_admin_ctx* ctx, s3_admin_done_fn done);
// Free what the steps allocated into the context and wipe its secrets.
void s3_admin_ctx_release(s3_admin_ctx* ctx);

// ---- gateway lookups ----------------------------------------------------------------

void lookup_s3_user_by_access_key_id(s3_admin_ctx* ctx, s3_admin_done_fn done);
void lookup_s3_user_by_id(s3_admin_ctx* ctx, s3_admin_done_fn done);
void lookup_s3_user_by_email(s3_admin_ctx* ctx, s3_admin_done_fn done);

// ---- the task engine ----------------------------------------------------------------

void admin_task_done_cb(gateway_task* task, int32_t err);
void complete_admin_task(gateway_task* task);
void admin_op_subtask_complete(quarn_op* op);
int32_t user_admin_task_error_cb(gateway_task* task, int32_t err);
int32_t svc_admin_task_error_cb(gateway_task* task, int32_t err);
int32_t bucket_admin_task_error_cb(gateway_task* task, int32_t err);

// ---- steps --------------------------------------------------------------------------

int check_email_free(gateway_task* task);
int create_stat_entry(gateway_task* task);
int create_user(gateway_task* task);
int create_email(gateway_task* task);
int query_user_id_by_email(gateway_task* task);
int query_user_by_id(gateway_task* task);
int check_no_buckets_owned_by_user(gateway_task* task);
int delete_email(gateway_task* task);
int delete_user(gateway_task* task);
int delete_stat_entry(gateway_task* task);
int prepare_for_gen_access_key(gateway_task* task);
int prepare_for_revoke_access_key(gateway_task* task);
int update_user(gateway_task* task);
int query_users(gateway_task* task);

int prepare_for_bucket_listing(gateway_task* task);
int collect_bucket_list(gateway_task* task);
int query_buckets_for_user(gateway_task* task, const char* user_id);
int query_buckets(gateway_task* task);
int query_buckets_size(gateway_task* task);
int query_bucket_info(gateway_task* task);
int query_single_bucket_size(gateway_task* task);
int adm_query_multipart_for_delete(gateway_task* task);
int adm_delete_object_parts(gateway_task* task);
int adm_delete_keys(gateway_task* task);
int adm_query_upload_for_delete(gateway_task* task);
int adm_delete_upload_parts(gateway_task* task);
int adm_delete_upload(gateway_task* task);
int adm_delete_stat_entry_for_bucket(gateway_task* task);
int adm_delete_bucket_from_user(gateway_task* task);
int adm_delete_bucket(gateway_task* task);
int add_bucket_to_new_owner(gateway_task* task);
int update_bucket_owner(gateway_task* task);

// Draws the id and key pair of create-user when the context asks for
// generated credentials (an id already in the context stays). 0, or
// S3_ENODATA when the random source failed.
[[nodiscard]] int prepare_for_create_user(s3_admin_ctx* ctx);

// Test seam: where create-user draws user ids (null: s3_generate_user_id).
void s3_admin_set_user_id_source(int (*fn)(char out[S3_USER_ID_LEN + 1]));

extern const gateway_task_step_fn g_create_user_tasks[4];
extern const gateway_task_step_fn g_delete_user_tasks[6];
extern const gateway_task_step_fn g_query_user_info_tasks[2];
extern const gateway_task_step_fn g_query_users_tasks[1];
extern const gateway_task_step_fn g_gen_access_key_tasks[4];
extern const gateway_task_step_fn g_revoke_access_key_tasks[4];
extern const gateway_task_step_fn g_list_all_buckets_tasks[4];
extern const gateway_task_step_fn g_query_bucket_info_tasks[2];
extern const gateway_task_step_fn g_delete_bucket_tasks[10];
extern const gateway_task_step_fn g_change_bucket_owner_tasks[6];
extern const gateway_task_step_fn g_query_user_by_id_tasks[1];
