// Roll-forward of intent records (see s3_rollforward.h).
#include "s3_rollforward.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "qox/base.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_bucket_query.h"
#include "s3_delete_bucket.h"
#include "s3_delete_object.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_multipart_abort.h"
#include "s3_multipart_complete.h"
#include "s3_multipart_read.h"
#include "s3_multipart_upload.h"
#include "s3_object_meta.h"
#include "s3_put_bucket.h"
#include "s3_put_object.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_upload_intents.h"
#include "s3_upload_records.h"

namespace {

// Finishes multi-step bucket and upload operations whose intent record under /tmp/ has outlived
// the threshold. A timer tick lists the records page by page, takes time, tag and bucket from each
// name, and starts an internal request running the chain that g_complete_tasks holds for the tag.
// The chain reads the record, repeats or undoes the remaining steps, deletes the record and ends
// in rf_done, while the row's error callback decides which errors mean that a step was already
// done. The shared state g_rf ties record names to running requests, and reap_roll_forwards must
// run to settle those that have ended. After s3_gw_complete_stop no scan or roll-forward starts.
constexpr int kTrace = 8;
constexpr char kTmpDir[] = "/tmp/";
constexpr uint16_t kTmpDirLen = 5;

// Wall-clock time, because it is compared with the time written in record names. The pauses
// between tries use get_abs_time_ms instead.
uint64_t realtime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// An operation carries the request's id, not its pointer. Callbacks look the id up again, so a
// completion that arrives after the request has ended finds null and returns.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

// ---- per-record state of this gateway ----

struct rf_entry {
    uint64_t gw_req_id = 0;
    // Set when a request starts and cleared by reap_roll_forwards, so it stays true for a while
    // after the request has ended.
    bool running = false;
    bool finished = false;      // the chain reached its end (or gave up)
    uint64_t not_before_ms = 0; // monotonic: a failed one waits
    // 0 until the first failure, then the length of the latest pause, from which the next one is
    // doubled.
    uint64_t pause_ms = 0;
};

// State of the one scan of this process. entries is keyed by record name and by_req by request id
// with the name as its value; a start fills both, and the reap takes the request out of by_req.
struct rf_scan {
    bool listing = false;
    quarn_op* op = nullptr;     // the listing in flight (the API owns it; kept at a stop)
    // The last listing, never dereferenced: once it has ended the API frees
    // it on its next reap, which a stopping process may not reach.
    const void* last_op = nullptr;
    bool stopped = false;
    // Set by the first record still within the threshold. It ends both the checking of further
    // names and the paging, which relies on the listing giving older records first.
    bool young_seen = false;
    // Names taken from the current page only; start_listing resets it. Fewer than a full batch
    // means there is no further page.
    uint32_t seen = 0;
    std::string last;           // last name of the listing, to page on from
    std::map<std::string, rf_entry> entries;
    std::map<uint64_t, std::string> by_req;     // running roll-forwards
    // Records to roll forward at once (s3_gw_roll_forward_soon), and the
    // timer that starts them on the next turn of the loop.
    std::vector<std::string> soon;
    qox_timer soon_timer{};
    // Keeps the timer from being initialised twice, and keeps the stop from deleting one that was
    // never initialised.
    bool soon_timer_ready = false;
};
rf_scan g_rf;

// Serves as the scan period and also as the first pause after a failure. A parameter of 0 or less
// gives 1000 ms.
uint64_t period_ms() {
    const int32_t p = g_s3gw.params.complete_request_timer_period_ms;
    return p > 0 ? static_cast<uint64_t>(p) : 1000;
}

// Roll-forwards whose request has ended: a finished one is forgotten, a
// failed one waits.
void reap_roll_forwards() {
    const uint64_t now = get_abs_time_ms();
    for (auto it = g_rf.by_req.begin(); it != g_rf.by_req.end();) {
        // A request that its id still finds is running, so its entry is left alone.
        if (get_req_by_gw_req_id(it->first)) {
            ++it;
            continue;
        }
        auto e = g_rf.entries.find(it->second);
        if (e != g_rf.entries.end()) {
            if (e->second.finished) {
                // Forgetting the entry also drops its pause: should the record still be there, the
                // next scan takes it up as new.
                g_rf.entries.erase(e);
            } else {
                rf_entry& f = e->second;
                f.running = false;
                // With a period of 1000 ms, failures in a row give pauses of 1000, 2000, 4000 ms
                // and so on, until S3_GW_COMPLETE_MAX_PAUSE_MS caps them.
                f.pause_ms = f.pause_ms ? f.pause_ms * 2 : period_ms();
                if (f.pause_ms > S3_GW_COMPLETE_MAX_PAUSE_MS) f.pause_ms = S3_GW_COMPLETE_MAX_PAUSE_MS;
                f.not_before_ms = now + f.pause_ms;
                qox_log(2, "roll-forward of %s did not finish; next try in %" PRIu64 " ms", it->second.c_str(),
                        f.pause_ms);
            }
        }
        // The name in it->second is used above, so the erase comes last; it returns the next
        // iterator and keeps the loop valid.
        it = g_rf.by_req.erase(it);
    }
}

// The end of a roll-forward chain (also when it gave up).
void mark_finished(const quarn_req* r) {
    // Sets just a flag. The entry itself is removed by reap_roll_forwards once the request is
    // gone, because by_req still refers to it by name.
    auto it = g_rf.by_req.find(r->gw_req_id);
    if (it == g_rf.by_req.end()) return;
    auto e = g_rf.entries.find(it->second);
    if (e != g_rf.entries.end()) e->second.finished = true;
}

// Last step of each chain. The mark is set before done is called, while the request is certain to
// exist.
int rf_done(gateway_task* task) {
    mark_finished(task_req(task));
    task->done(task, 0);
    return 0;
}

// Give up: the intent no longer applies; only the record goes.
void rf_give_up(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_log(2, "[%s] roll-forward gives up", r->intent_name.c_str());
    mark_finished(r);
    // The jump skips whatever lies between, then the chain runs on to rf_done. A chain whose
    // callback may give up therefore has to contain delete_tmp_record.
    if (move_to_specific_subtask(task, delete_tmp_record) != 0) qox_bug("chain without delete_tmp_record");
    task->state = GW_TASK_FINISHED;
    // Starts the step right here, unlike rerun_at, which only sets a state and leaves the start to
    // the code driving the chain. Callers return at once afterwards.
    start_cur_sub_task(task);
}

// The entry is not marked finished here, so unless the chain had already reached its end, the next
// reap gives it a pause and the record is tried again.
void rf_request_timer(qox_timer* t) {
    auto* r = static_cast<quarn_req*>(t->data);
    qox_log(2, "roll-forward of %s timed out", r->intent_name.c_str());
    req_cancel_pending_quarn_op(r);
    complete_req(r->gw_req_id);
}

// ---- PUT Bucket ----

// After the create of the bucket record met one: read it. Another owner's
// bucket (or none any more): the link and statistics entry this intent
// made are removed again; the owner's own bucket of another request: only
// the statistics entry.
void rf_reread_bucket_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    // Owner and stat_id are those of the intent, put there by query_tmp_record_done; they are
    // compared below with what the bucket record holds now.
    const std::string owner = r->bucket_info.owner_id_text;
    const uint64_t stat_id = r->put_stat_id;
    const quarn_blob d = op->args->query.name_data;
    s3_bucket_meta meta{};
    s3_acl acl;
    init_acl_container(&acl);
    // Testing off first keeps the subtraction from wrapping, and comparing len with the remainder
    // avoids an overflowing off + len. The other reply hooks use the same form.
    const bool ok = d.off <= QUARN_OP_REPLY_SIZE && d.len <= QUARN_OP_REPLY_SIZE - d.off &&
                    read_bucket_metadata(op->reply + d.off, static_cast<int>(d.len), &meta, &acl) == 0;
    release_acl_container(&acl);
    if (!ok) {
        qox_log(1, "[%s] bucket record of %s does not read", r->intent_name.c_str(), r->bucket->c_str());
        // The id is copied out first because the request is not to be used once complete_req has
        // run. The entry stays unfinished, so the record is tried again after a pause.
        const uint64_t id = r->gw_req_id;
        r->task.state = GW_TASK_FINISHED;
        complete_req(id);
        return;
    }
    // Same owner and same stat_id means that the bucket is the one this intent describes, created
    // before the request died. Then neither flag is set and nothing is marked for undoing.
    if (strncmp(meta.owner_id_text, owner.c_str(), 16) != 0)
        r->put_conflict |= PUT_BUCKET_OTHER_OWNER;
    else if (meta.stat_id != stat_id)
        r->put_conflict |= PUT_BUCKET_STAT_ORPHAN;
}

// Queries the bucket only if create_bucket met an existing record; otherwise the step passes
// straight on.
int rf_reread_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!(r->put_conflict & PUT_BUCKET_CONFLICT)) {
        task->done(task, 0);
        return 0;
    }
    return submit_bucket_query(task, rf_reread_bucket_done);
}

// The intent record is gone (another gateway finished it): nothing to do.
bool record_gone(gateway_task* task, int32_t err) {
    // NOT_FOUND has this meaning only at query_tmp_record, so the step is tested too. The callers
    // still return the error, which ends the chain, but the mark makes the reap forget the entry
    // instead of pausing it.
    if (err != QOX_ERR_NOT_FOUND || task->chain[task->index] != query_tmp_record) return false;
    mark_finished(task_req(task));
    return true;
}

// Returning 0 lets the chain go on as if the step had succeeded; returning the error ends this
// try. Since the dead request may have done part of the work, an entry that already exists, or is
// already deleted, counts as success.
int32_t complete_put_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    if (record_gone(task, err)) return err;
    if (err == QOX_ERR_EXISTS) {
        if (step == add_bucket_stat_entry || step == add_bucket_to_user) return 0;
        if (step == create_bucket) {
            // Not yet a verdict: the flag makes rf_reread_bucket find out whose bucket is in the
            // way.
            r->put_conflict |= PUT_BUCKET_CONFLICT;
            return 0;
        }
    }
    if (err == QOX_ERR_NOT_FOUND) {
        if (step == delete_lost_stat_entry || step == delete_lost_link || step == delete_tmp_record) return 0;
        if (step == rf_reread_bucket) {
            // The bucket vanished between the create and the reading. It is treated like another
            // owner's, so that link and statistics entry are both undone.
            r->put_conflict |= PUT_BUCKET_OTHER_OWNER;
            return 0;
        }
    }
    return err;
}

// delete_tmp_record comes after the steps that change anything. A process that dies earlier leaves
// the record in place and the whole chain can be repeated.
constexpr gateway_task_step_fn kCompletePutBucket[] = {
    query_tmp_record,       add_bucket_stat_entry, add_bucket_to_user, create_bucket, rf_reread_bucket,
    delete_lost_stat_entry, delete_lost_link,      delete_tmp_record,  rf_done};

// Row types of the roll-forward table.
enum : int32_t {
    // Kept in the task's type, on which steps and hooks shared by several chains branch, such as
    // query_tmp_record_done and check_upload_status.
    RF_PUT_BUCKET = 0,
    RF_DELETE_BUCKET = 1,
    RF_ABORT_UPLOAD = 2,
    RF_COMPLETE_UPLOAD = 3,
    RF_DELETE_UPLOAD = 4,
};

bool on_step(const gateway_task* task, gateway_task_step_fn step) { return task->chain[task->index] == step; }

// The bucket directory is gone (75) or was made anew (76): the intent
// belongs to a bucket that no longer exists.
bool bucket_changed(int32_t err) { return err == QOX_ERR_NO_DIR || err == QOX_ERR_DIR_VERSION; }

// Moves the chain forward or back and has that step run next, rather than the one after the
// current step. In the DELETE Bucket chain, going from rf_check_bucket to query_upload_for_delete
// passes over the three deletes between them.
void rerun_at(gateway_task* task, gateway_task_step_fn step) {
    if (move_to_specific_subtask(task, step) != 0) qox_bug("roll-forward chain without its step");
    task->state = GW_TASK_RERUN;
}

// ---- DELETE Bucket ----

// The intent holds no epoch of the bucket record: it is read afresh. The
// record of the intent's bucket (same sequence number) is deleted as the
// request would have deleted it, tied to the epoch read now. A record of
// another sequence number is a bucket made since: nothing of it is
// touched, only the pending uploads of the intent's bucket go. No record:
// the request deleted it (after the statistics entry and the owner link);
// its pending uploads go.
void rf_check_bucket_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    // fill_bucket_info writes into the request, so the intent's figures are saved first, to be
    // compared and put back below.
    const s3_bucket_meta intent = r->bucket_info;
    const uint64_t sn = r->bucket_instance_version[0];
    const quarn_blob d = op->args->query.name_data;
    const bool reads = d.off <= QUARN_OP_REPLY_SIZE && d.len <= QUARN_OP_REPLY_SIZE - d.off &&
                       fill_bucket_info(r, op->args->query.record, op->reply + d.off, d.len) == 0;
    if (reads && r->bucket_instance_version[0] == sn) {
        // Deleted by the intent's own figures.
        r->bucket_info.stat_id = intent.stat_id;
        memcpy(r->bucket_info.owner_id_text, intent.owner_id_text, sizeof(intent.owner_id_text));
        return;
    }
    if (reads)
        qox_log(2, "[%s] bucket %s was made again since; only its former uploads go", r->intent_name.c_str(),
                r->bucket->c_str());
    else
        qox_log(1, "[%s] bucket record of %s does not read; left in place", r->intent_name.c_str(),
                r->bucket->c_str());
    // Restores what fill_bucket_info may have overwritten. The upload steps must work with the
    // sequence number of the intent's bucket, not that of a bucket made since.
    r->bucket_info = intent;
    r->bucket_instance_version[0] = sn;
    rerun_at(&r->task, query_upload_for_delete);
}

int rf_check_bucket(gateway_task* task) {
    return submit_bucket_query(task, rf_check_bucket_done);
}

int32_t complete_delete_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (record_gone(task, err)) return err;
    const bool gone = err == QOX_ERR_NOT_FOUND || err == QOX_ERR_NO_DIR;
    // No bucket record is left, so the deletes of statistics entry, link and record are skipped
    // and only the pending uploads remain.
    if (on_step(task, rf_check_bucket) && gone) {
        rerun_at(task, query_upload_for_delete);
        return 0;
    }
    if (on_step(task, delete_bucket)) {
        if (err == QOX_ERR_DIR_NOT_EMPTY) {
            // A name came in after the emptiness test: the bucket stays as
            // it was, with its statistics entry and owner link.
            qox_log(2, "[%s] bucket %s is not empty; left in place", r->intent_name.c_str(), r->bucket->c_str());
            // The jump also passes over the three upload steps, so the pending uploads of a bucket
            // that stays are kept. The flag notes that its entry and link are to be put back.
            r->del_state |= DEL_BUCKET_RESTORE;
            rerun_at(task, restore_bucket_stat_entry);
            return 0;
        }
        if (err == QOX_ERR_EPOCH_MISMATCH) {
            // Goes back three steps for a fresh epoch. The statistics entry and link are then
            // deleted a second time, and their NOT_FOUND is accepted further down.
            rerun_at(task, rf_check_bucket);   // the record changed since it was read
            return 0;
        }
        if (gone) return 0;
    }
    if (on_step(task, query_upload_for_delete) && gone) {
        rerun_at(task, delete_tmp_record);   // no upload was ever made in it
        return 0;
    }
    // Deletes that an earlier try or the request itself had already done.
    if (gone && (on_step(task, delete_stat_entry_for_bucket) || on_step(task, delete_bucket_from_user) ||
                 on_step(task, delete_upload_parts) || on_step(task, delete_upload) || on_step(task, delete_tmp_record)))
        return 0;
    // The entry or link is already there, which is the state the restore is meant to reach.
    if (err == QOX_ERR_EXISTS && (on_step(task, restore_bucket_stat_entry) || on_step(task, restore_bucket_link)))
        return 0;
    // The directory was made anew, so the remaining steps would act on a different bucket; only
    // the record is removed.
    if (err == QOX_ERR_DIR_VERSION) {
        rf_give_up(task);
        return 0;
    }
    return err;
}

// The bucket record is deleted before the uploads. If it turns out not to be empty, its uploads
// have not been touched yet and the two restore steps can put the rest back.
constexpr gateway_task_step_fn kCompleteDeleteBucket[] = {
    query_tmp_record,          rf_check_bucket,     delete_stat_entry_for_bucket, delete_bucket_from_user,
    delete_bucket,             query_upload_for_delete, delete_upload_parts,      delete_upload,
    restore_bucket_stat_entry, restore_bucket_link, delete_tmp_record,            rf_done};

// ---- multipart uploads ----

int rf_check_object(gateway_task* task);

// The order of the tests matters: a missing upload at a delete step means progress, while at
// query_upload it means there is nothing left to abort.
int32_t complete_abort_upload_error_cb(gateway_task* task, int32_t err) {
    if (record_gone(task, err)) return err;
    if (err == QOX_ERR_NOT_FOUND &&
        (on_step(task, delete_upload) || on_step(task, delete_upload_parts) || on_step(task, delete_tmp_record)))
        return 0;
    if ((err == QOX_ERR_NOT_FOUND && on_step(task, query_upload)) || bucket_changed(err)) {
        rf_give_up(task);
        return 0;
    }
    return err;
}

int32_t complete_complete_upload_error_cb(gateway_task* task, int32_t err) {
    if (record_gone(task, err)) return err;
    // These steps come after the object has been created, so what they miss was cleaned up by an
    // earlier try. NOT_FOUND at an earlier step falls through to the giving up below.
    if (err == QOX_ERR_NOT_FOUND && (on_step(task, delete_upload) || on_step(task, delete_unreferenced_upload_parts) ||
                                     on_step(task, delete_tmp_record)))
        return 0;
    // (70 of the object's create is handled by the create itself: the
    // replacement of a multipart object holding the name.)
    if (err == QOX_ERR_NOT_FOUND || err == QOX_ERR_EXISTS || bucket_changed(err)) {
        rf_give_up(task);
        return 0;
    }
    return err;
}

int32_t complete_delete_upload_error_cb(gateway_task* task, int32_t err) {
    if (record_gone(task, err)) return err;
    // A missing name at rf_check_object is the expected case: the deletion had passed its point of
    // no return, and the chain goes on to remove the parts.
    if (err == QOX_ERR_NOT_FOUND && (on_step(task, rf_check_object) || on_step(task, delete_object) ||
                                     on_step(task, delete_upload_parts) || on_step(task, delete_tmp_record)))
        return 0;
    return err;
}

// Whether the operation of the intent passed its point of no return: an
// abort needs the upload aborting (2), a completion completing (1). Else
// the upload stays as it is and only the intent record goes.
int check_upload_status(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Filled by query_upload, the step just before this one in both chains that contain it.
    const uint32_t status = r->object_info.meta.upload_status;
    bool go_on = false;
    if (task->type == RF_ABORT_UPLOAD)
        go_on = status == S3_UPLOAD_ABORTING;
    else if (task->type == RF_COMPLETE_UPLOAD)
        go_on = status == S3_UPLOAD_COMPLETING;
    else
        qox_bug("check_upload_status in row %d", task->type);
    if (!go_on) {
        qox_log(2, "[%s] upload %.16s has status %u", r->intent_name.c_str(), r->cur_upload_id, status);
        rf_give_up(task);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// Whether the deletion of the intent's multipart object passed its point
// of no return, the delete of the name: while a record of the name still
// carries the upload id (by the recorded epoch, or by another after an ACL
// update), the object was never deleted. Only the intent record goes then:
// a DELETE or a PUT over the object that died before that point leaves
// the object whole, parts and all.
void rf_check_object_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    s3_object_info found{};
    uint32_t used = 0;
    // The object is kept only if the record reads, is multipart and carries the intent's upload
    // id. Otherwise the chain goes on to delete_object, whose item holds the recorded epoch and
    // not the one found here.
    if (d.off <= QUARN_OP_REPLY_SIZE && d.len <= QUARN_OP_REPLY_SIZE - d.off &&
        read_object_metadata(op->reply + d.off, d.len, &found, nullptr, &used) == 0 &&
        (found.meta.flags & S3_OBJ_MULTIPART) &&
        memcmp(found.meta.upload_id, r->cur_upload_id, S3_UPLOAD_ID_SIZE) == 0) {
        qox_log(2, "[%s] object %s was never deleted; kept", r->intent_name.c_str(), r->key->c_str());
        // Skips delete_object and delete_upload_parts, since the parts still belong to a live
        // object.
        rerun_at(&r->task, delete_tmp_record);
    }
}

int rf_check_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    quarn_item it = r->item;
    // Asks for the name whatever its epoch, on a copy, since delete_object needs the recorded one.
    // If the intent has epoch 7 and an ACL update made it 8, the query still finds the object and
    // its upload id shows that it was not deleted.
    it.epoch = 0;
    task->op_hook = rf_check_object_done;
    query_quarn_item(r, &it, gateway_quarn_op_complete);
    return 0;
}

constexpr gateway_task_step_fn kCompleteAbortUpload[] = {query_tmp_record,    query_upload, check_upload_status,
                                                         delete_upload_parts, delete_upload, delete_tmp_record,
                                                         rf_done};
// The upload record goes after the object is created. A try that dies before that still finds the
// upload and its parts on the next run.
constexpr gateway_task_step_fn kCompleteCompleteUpload[] = {
    query_tmp_record,       query_upload,           check_upload_status,
    query_parts_table_info, read_parts_table,       compute_multipart_etag,
    create_object_from_upload, delete_unreferenced_upload_parts, delete_upload,
    delete_tmp_record,      rf_done};
// rf_check_object must stay ahead of both deletes: it is what keeps the parts of an object whose
// name was not deleted.
constexpr gateway_task_step_fn kCompleteDeleteUpload[] = {query_tmp_record,    rf_check_object,   delete_object,
                                                          delete_upload_parts, delete_tmp_record, rf_done};

// The request's state from a multipart intent record; false when it does
// not read.
bool read_upload_intent(quarn_req* r, const quarn_op* op, const uint8_t* data, uint32_t len) {
    s3_upload_intent in;
    const int32_t type = r->task.type;
    const s3_upload_intent_kind kind = type == RF_ABORT_UPLOAD      ? S3_INTENT_ABORT_UPLOAD
                                       : type == RF_COMPLETE_UPLOAD ? S3_INTENT_COMPLETE_UPLOAD
                                                                    : S3_INTENT_DELETE_OBJECT;
    if (decode_upload_intent(kind, data, len, &in) != 0) return false;
    // Checked before anything is written to the request, so a record refused here leaves it
    // unchanged.
    if (check_upload_id(in.key, in.upload_id) != 0) return false;
    r->key = in.key;
    memcpy(r->cur_upload_id, in.upload_id, sizeof(r->cur_upload_id));
    switch (type) {
    case RF_ABORT_UPLOAD:
        r->bucket_instance_version[0] = in.bucket_instance[0];
        r->bucket_instance_version[1] = in.bucket_instance[1];
        return true;
    case RF_COMPLETE_UPLOAD:
        // A zero completion time, or a versioning value other than 0, 1 or 2, makes the record
        // count as unreadable.
        if (in.complete_time_us == 0 || in.versioning > 2) return false;
        // The parts table is this record's data.
        memcpy(r->parts_table_loc, op->args->query.record, sizeof(r->parts_table_loc));
        r->parts_loc_saved = true;
        r->complete_time_us = in.complete_time_us;
        r->bucket_instance_version[0] = in.bucket_instance[0];
        r->bucket_instance_version[1] = in.bucket_instance[1];
        r->bucket_info.versioning = in.versioning;
        return true;
    default: {
        // Exactly the name record the deletion read: a name written since
        // has another epoch.
        if (in.epoch == 0) return false;
        r->item = {};
        if (make_object_name(&r->item, *r->bucket, in.key, in.version_id) != 0) return false;
        r->item.version_id = in.version_id;
        r->item.epoch = in.epoch;
        // This chain has no query_object_on_delete step, so the object's state is filled in by
        // hand: multipart, with the upload id whose parts are to go.
        r->object_info = {};
        r->object_info.meta.flags = S3_OBJ_MULTIPART;
        memcpy(r->object_info.meta.upload_id, in.upload_id, S3_UPLOAD_ID_SIZE);
        memcpy(r->del_upload_id, in.upload_id, sizeof(r->del_upload_id));
        r->del_epoch = in.epoch;
        r->del_version = in.version_id;
        // The record being rolled forward is itself the written intent.
        r->intent_written = true;
        return true;
    }
    }
}

template <size_t N>
constexpr gateway_task row(const char* tag, int32_t type, gateway_task_error_fn error,
                           const gateway_task_step_fn (&chain)[N]) {
    // N is deduced from the array, so the step count follows when a step is added to a chain.
    return gateway_task{generic_task_done_cb, nullptr, error, type, tag, GW_TASK_RUNNING, nullptr, chain,
                        static_cast<int32_t>(N), 0};
}

// ---- the scan ----

void process_request_to_complete(const std::string& name, const gateway_task* row, const std::string& bucket) {
    auto* r = new quarn_req;
    init_quarn_request(r, nullptr);
    r->req_flags |= QUARN_REQ_INTERNAL;
    init_timer(&r->timer, &g_s3gw.loop, rf_request_timer, r);
    // The row is a shared constant; the request works on its own copy, where state and position in
    // the chain change.
    init_gateway_task(row, &r->task);
    r->task.context = r;
    r->bucket = bucket;
    r->intent_name = name;
    r->cur_task = &r->task;
    g_s3gw.live.emplace(r->gw_req_id, r);
    // An existing entry is reused and keeps its pause_ms, so the pause goes on doubling over
    // failed tries. Both maps are filled before the first step starts, because mark_finished looks
    // the request up in them.
    rf_entry& e = g_rf.entries[name];
    e.running = true;
    e.finished = false;
    e.gw_req_id = r->gw_req_id;
    g_rf.by_req[r->gw_req_id] = name;
    qox_trace(7, "[%.*s] Complete request: %s: bucket=%s", QUARN_REQ_TRACE_ID(r), row->tag, bucket.c_str());
    // A time-out of 0 or less falls back to 300000 ms, that is five minutes. The timer is armed
    // before the first step, which may already end the request.
    const int32_t ms = g_s3gw.params.request_timeout_ms > 0 ? g_s3gw.params.request_timeout_ms : 300000;
    mod_timer(&r->timer, static_cast<uint64_t>(ms));
    start_cur_sub_task(&r->task);
}

void consider(const std::string& name, uint64_t now_us, uint64_t threshold_us) {
    uint64_t t = 0;
    std::string tag, bucket;
    if (parse_intent_name(name, &t, &tag, &bucket) != 0) {
        qox_log(1, "malformed intent record name %s skipped", name.c_str());
        return;
    }
    qox_trace(9, "timestamp=%" PRIu64, t);
    // A time in the future is tested first, since the unsigned difference would wrap to a huge
    // age. With a threshold of 300000000 us, a record exactly 300 s old still counts as young and
    // one of 301 s is taken up.
    if (now_us < t || now_us - t <= threshold_us) {
        g_rf.young_seen = true;
        return;
    }
    const gateway_task* row = get_complete_task_by_tag(tag.c_str());
    if (!row) {
        // Skipped without setting young_seen, so a name that cannot be handled does not hold back
        // the records after it.
        qox_log(1, "intent record %s of an unknown operation skipped", name.c_str());
        return;
    }
    auto it = g_rf.entries.find(name);
    // A record already being rolled forward, or still in its pause, is passed over; a later scan
    // looks at it again.
    if (it != g_rf.entries.end() && (it->second.running || get_abs_time_ms() < it->second.not_before_ms)) return;
    process_request_to_complete(name, row, bucket);
}

void accept_requests_to_complete(quarn_op_buf* b) {
    qox_trace(kTrace, "%u entries", b->io.size);
    const uint64_t now = realtime_us();
    const uint64_t threshold = s3_gw_complete_threshold_us(&g_s3gw.params);
    // io.off carries the address of the item array here, and io.size the number of items.
    const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
    for (uint32_t i = 0; i < b->io.size && !g_rf.stopped; i++) {
        const uint8_t* it = items + QRD_ITEM_SIZE * i;
        const uint32_t off = qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF), len = qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN);
        if (len == 0 || len > QUARN_ITEM_NAME_MAX) continue;
        const std::string name(reinterpret_cast<const char*>(b->data + off), len);
        g_rf.seen++;
        // Advances for skipped names too, so the next page starts behind them rather than listing
        // them again.
        g_rf.last = name;
        if (!g_rf.young_seen) consider(name, now, threshold);
    }
    // The names were copied into strings, so nothing refers to the buffer after it is handed back.
    b->done(b);
}

void start_listing();

void rddir_op_complete(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    // Cleared before start_listing below, which sets both again for the next page.
    g_rf.listing = false;
    g_rf.op = nullptr;
    // NOT_FOUND just means that there are no intent records. It is not logged, and the paging test
    // below fails on the state.
    if (op->state == QUARN_OP_FAILED && op->err != QOX_ERR_NOT_FOUND) {
        qox_log(1, "listing of intent records failed with code %u: %s", op->err,
                qox_strerror(static_cast<int>(op->err)));
        return;
    }
    // A full batch of old records: page on from the last one.
    if (op->state != QUARN_OP_FAILED && !g_rf.young_seen && !g_rf.stopped && g_rf.seen >= S3_GW_COMPLETE_SCAN_BATCH)
        start_listing();
}

void start_listing() {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->callback = rddir_op_complete;
    quarn_rddir_args* a = &op->args->rddir;
    // The first page starts at the directory itself. Later pages start at the last name seen, with
    // QUARN_RDDIR_AFTER so that it is not returned twice.
    const std::string marker = g_rf.last.empty() ? std::string(kTmpDir) : g_rf.last;
    memcpy(op->payload, marker.data(), marker.size());
    // Marker and prefix lie back to back in the payload. On the first page the marker takes bytes
    // 0 to 4 and the prefix bytes 5 to 9, so the prefix has offset 5 and length 5.
    memcpy(op->payload + marker.size(), kTmpDir, kTmpDirLen);
    a->marker = {static_cast<uint16_t>(marker.size()), kTmpDirLen, 0};
    a->prefix = {static_cast<uint32_t>(marker.size()), kTmpDirLen};
    a->max_items = S3_GW_COMPLETE_SCAN_BATCH;
    a->flags = QUARN_RDDIR_PREFIX | (g_rf.last.empty() ? 0 : QUARN_RDDIR_AFTER);
    a->page_cb = accept_requests_to_complete;
    // Keeps a timer tick from starting a second listing that would share last and seen with this
    // one.
    g_rf.listing = true;
    g_rf.op = op;
    g_rf.last_op = op;
    g_rf.seen = 0;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

// ---- test hook ----
std::string g_kill_after;

struct step_name {
    gateway_task_step_fn fn;
    const char* name;
};
// Holds steps of the live requests as well as of the roll-forward chains. A step missing here has
// no name, and s3_gw_test_step_done passes it by.
const step_name kStepNames[] = {
    {add_tmp_put_bucket_record, "add_tmp_put_bucket_record"},
    {add_bucket_stat_entry, "add_bucket_stat_entry"},
    {add_bucket_to_user, "add_bucket_to_user"},
    {create_bucket, "create_bucket"},
    {reread_bucket_on_conflict, "reread_bucket_on_conflict"},
    {delete_lost_stat_entry, "delete_lost_stat_entry"},
    {delete_lost_link, "delete_lost_link"},
    {delete_tmp_record, "delete_tmp_record"},
    {query_tmp_record, "query_tmp_record"},
    {rf_reread_bucket, "rf_reread_bucket"},
    {add_tmp_delete_bucket_record, "add_tmp_delete_bucket_record"},
    {delete_stat_entry_for_bucket, "delete_stat_entry_for_bucket"},
    {delete_bucket_from_user, "delete_bucket_from_user"},
    {delete_bucket, "delete_bucket"},
    {query_upload_for_delete, "query_upload_for_delete"},
    {rf_check_bucket, "rf_check_bucket"},
    {rf_check_object, "rf_check_object"},
    {add_tmp_abort_upload_record, "add_tmp_abort_upload_record"},
    {set_upload_status_aborting, "set_upload_status_aborting"},
    {delete_upload_parts, "delete_upload_parts"},
    {delete_upload, "delete_upload"},
    {add_tmp_complete_upload_record, "add_tmp_complete_upload_record"},
    {set_upload_status_completing, "set_upload_status_completing"},
    {compute_multipart_etag, "compute_multipart_etag"},
    {create_object_from_upload, "create_object_from_upload"},
    {delete_unreferenced_upload_parts, "delete_unreferenced_upload_parts"},
    {query_upload, "query_upload"},
    {check_upload_status, "check_upload_status"},
    {read_parts_table, "read_parts_table"},
    {query_object_on_delete, "query_object_on_delete"},
    {delete_object, "delete_object"},
    {create_object, "create_object"},
};

}  // namespace

// The tags are matched against those in stored record names, so renaming one leaves existing
// records skipped as unknown operations. A tag must not contain a slash, because parse_intent_name
// ends it at the first one.
const gateway_task g_complete_tasks[S3_GW_COMPLETE_ROWS] = {
    row("PUT Bucket", RF_PUT_BUCKET, complete_put_bucket_error_cb, kCompletePutBucket),
    row("DELETE Bucket", RF_DELETE_BUCKET, complete_delete_bucket_error_cb, kCompleteDeleteBucket),
    row("DELETE Object uploadId", RF_ABORT_UPLOAD, complete_abort_upload_error_cb, kCompleteAbortUpload),
    row("POST Object uploadId", RF_COMPLETE_UPLOAD, complete_complete_upload_error_cb, kCompleteCompleteUpload),
    row("DELETE Object", RF_DELETE_UPLOAD, complete_delete_upload_error_cb, kCompleteDeleteUpload),
};

const gateway_task* get_complete_task_by_tag(const char* tag) {
    return get_task_by_tag(tag, g_complete_tasks, S3_GW_COMPLETE_ROWS);
}

// Splits a name such as /tmp/1700000000000000/PUT Bucket/photos into time 1700000000000000, tag
// PUT Bucket and bucket photos. The outputs are written only on success.
int parse_intent_name(std::string_view name, uint64_t* time_us, std::string* tag, std::string* bucket) {
    if (name.substr(0, kTmpDirLen) != kTmpDir) return -1;
    name.remove_prefix(kTmpDirLen);
    const size_t s1 = name.find('/');
    // The largest 64-bit value has 20 digits, so a longer number is refused before it is read.
    if (s1 == std::string_view::npos || s1 == 0 || s1 > 20) return -1;
    const std::string_view digits = name.substr(0, s1);
    uint64_t t = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. For t = 1844674407370955161, the digit 5 still
        // fits and gives exactly UINT64_MAX, while 6 is refused.
        if (t > (UINT64_MAX - d) / 10) return -1;
        t = t * 10 + d;
    }
    name.remove_prefix(s1 + 1);
    const size_t s2 = name.find('/');
    // npos is tested first because adding 1 to it would wrap to 0. Tag and bucket must both be
    // non-empty.
    if (s2 == std::string_view::npos || s2 == 0 || s2 + 1 >= name.size()) return -1;
    *time_us = t;
    *tag = std::string(name.substr(0, s2));
    *bucket = std::string(name.substr(s2 + 1));
    return 0;
}

// Takes the larger of the two time-outs, so that a record is left alone while its request may
// still be running. With 60000 and 300000 ms the result is 300000000 us; if neither is positive it
// is 0.
uint64_t s3_gw_complete_threshold_us(const s3_gw_engine_params* p) {
    int64_t ms = p->complete_request_timeout_ms;
    if (ms < p->request_timeout_ms) ms = p->request_timeout_ms;
    return ms > 0 ? static_cast<uint64_t>(ms) * 1000 : 0;
}

void read_requests_to_complete(qox_job*) {
    if (g_rf.stopped) return;
    // Settles ended roll-forwards first, so that consider sees up-to-date running flags and
    // pauses.
    reap_roll_forwards();
    if (g_s3gw.api && quarn_api_ready(g_s3gw.api) && !g_rf.listing) {
        qox_trace(8, "scan of intent records");
        g_rf.young_seen = false;
        // Each tick scans from the beginning again, which is how records that were skipped or
        // failed come up once more.
        g_rf.last.clear();
        start_listing();
    }
    // Armed again even if the API was not ready or a listing is still in flight; only a stop
    // breaks the cycle.
    mod_timer(&g_s3gw.complete_timer, period_ms());
}

void s3_gw_complete_timer_cb(qox_timer*) { read_requests_to_complete(nullptr); }

namespace {

void roll_forward_soon_timer(qox_timer*) {
    std::vector<std::string> names;
    // Swapped out first, so a name added while this loop runs waits for the next turn and does not
    // disturb the iteration.
    names.swap(g_rf.soon);
    if (g_rf.stopped || !g_s3gw.api || !quarn_api_ready(g_s3gw.api)) return;   // the scan takes them later
    reap_roll_forwards();
    for (const std::string& name : names) {
        uint64_t t = 0;
        std::string tag, bucket;
        if (parse_intent_name(name, &t, &tag, &bucket) != 0) continue;
        const gateway_task* row = get_complete_task_by_tag(tag.c_str());
        if (!row) continue;
        auto it = g_rf.entries.find(name);
        // Neither age nor pause is tested here, unlike in consider: the caller has asked for this
        // record now. A name queued twice is started once, as its entry is running by the second
        // time.
        if (it != g_rf.entries.end() && it->second.running) continue;
        process_request_to_complete(name, row, bucket);
    }
}

}  // namespace

void s3_gw_roll_forward_soon(const std::string& name) {
    if (g_rf.stopped) return;
    if (!g_rf.soon_timer_ready) {
        init_timer(&g_rf.soon_timer, &g_s3gw.loop, roll_forward_soon_timer, nullptr);
        g_rf.soon_timer_ready = true;
    }
    g_rf.soon.push_back(name);
    // The work is put off to the timer, so no chain starts inside the caller. Several calls before
    // the timer fires share one run.
    mod_timer(&g_rf.soon_timer, 0);
}

void s3_gw_complete_stop() {
    // Set first, so that nothing called from the steps below can start a new listing or
    // roll-forward.
    g_rf.stopped = true;
    // The API keeps an op it was stopped with; its completion is not
    // awaited.
    if (g_rf.op) quarn_op_cancel(g_rf.op);
    del_timer_sync(&g_s3gw.complete_timer);
    if (g_rf.soon_timer_ready) del_timer_sync(&g_rf.soon_timer);
    g_rf.soon.clear();
    // Roll-forwards in flight end here, as at their time-out: no connection
    // ends them, and once the client API stops, their next step could not
    // start an operation. Their records stay for the next scan.
    std::vector<uint64_t> running;
    // The ids are copied because ending a request may run code that changes by_req during the
    // loop.
    for (const auto& [id, name] : g_rf.by_req) running.push_back(id);
    for (uint64_t id : running) {
        quarn_req* r = get_req_by_gw_req_id(id);
        if (!r) continue;
        req_cancel_pending_quarn_op(r);
        complete_req(id);
    }
}

int query_tmp_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_QUERY);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    memcpy(op->payload, r->intent_name.data(), r->intent_name.size());
    // The two lengths are those of the whole name and of its directory part, the 5 characters of
    // /tmp/.
    op->args->query.name = {static_cast<uint16_t>(r->intent_name.size()), kTmpDirLen, 0, 0};
    op->args->query.flags = QUARN_QUERY_NAME;
    // Hook and pending_op are set before the submit: the hook decodes the reply, and pending_op is
    // what a time-out or a stop cancels.
    task->op_hook = query_tmp_record_done;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

void query_tmp_record_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    const uint8_t* data = op->reply + d.off;
    // The order of the conditions matters: data is read only after off and len are known to lie
    // within the reply and to cover the head.
    bool ok = d.off <= QUARN_OP_REPLY_SIZE && d.len <= QUARN_OP_REPLY_SIZE - d.off && d.len >= S3_INTENT_HEAD &&
              qox_get_le32(data) == 1;
    if (ok && r->task.type == RF_PUT_BUCKET) {
        // Drops what the container held before read_bucket_metadata fills it again.
        release_acl_container(&r->bucket_acl);
        s3_bucket_meta meta{};
        ok = read_bucket_metadata(data + S3_INTENT_HEAD, static_cast<int>(d.len - S3_INTENT_HEAD), &meta,
                                  &r->bucket_acl) == 0 &&
             strlen(meta.owner_id_text) == 16;
        if (ok) {
            // The name is taken from the request, which has it from the record's name, and not
            // from the record's data.
            snprintf(meta.name, sizeof(meta.name), "%s", r->bucket->c_str());
            r->bucket_info = meta;
            r->put_stat_id = meta.stat_id;
            // The link and the undo steps name the intent's owner.
            memcpy(r->user_info.user_id, meta.owner_id_text, 17);
        }
    }
    if (ok && r->task.type == RF_DELETE_BUCKET) {
        // The size is tested before the fixed offsets are read: the owner id at 4, stat_id at 16
        // and the bucket's sequence number at 24.
        ok = d.len >= S3_DELETE_BUCKET_INTENT_SIZE;
        if (ok) {
            user_id_bin_to_hex(data + 4, r->bucket_info.owner_id_text);
            r->bucket_info.stat_id = qox_get_le64(data + 16);
            r->bucket_instance_version[0] = qox_get_le64(data + 24);
            snprintf(r->bucket_info.name, sizeof(r->bucket_info.name), "%s", r->bucket->c_str());
        }
    } else if (ok && r->task.type != RF_PUT_BUCKET) {
        ok = read_upload_intent(r, op, data, static_cast<uint32_t>(d.len));
    }
    // The record stays where it is. The entry is not marked finished, so it is read again after a
    // pause that grows with each failure.
    if (!ok) {
        qox_log(1, "intent record %s does not read; skipped", r->intent_name.c_str());
        const uint64_t id = r->gw_req_id;
        r->task.state = GW_TASK_FINISHED;
        complete_req(id);
    }
}

// The spec is a tag, a slash and a step name, with "roll-forward " in front for an internal
// request, as in roll-forward PUT Bucket/create_bucket. Null or empty turns the hook off.
void s3_gw_test_set_kill_after(const char* spec) { g_kill_after = spec ? spec : ""; }

void s3_gw_test_step_done(gateway_task* task) {
    // The index may lie outside the chain, where there is no step to name.
    if (g_kill_after.empty() || task->index < 0 || task->index >= task->count) return;
    const gateway_task_step_fn fn = task->chain[task->index];
    const char* name = nullptr;
    for (const step_name& s : kStepNames)
        if (s.fn == fn) name = s.name;
    if (name) s3_gw_test_point(task, name);
}

void s3_gw_test_point(gateway_task* task, const char* name) {
    if (g_kill_after.empty()) return;
    const quarn_req* r = task_req(task);
    std::string what = (r->req_flags & QUARN_REQ_INTERNAL) ? "roll-forward " : "";
    what += std::string(task->tag) + "/" + name;
    if (what != g_kill_after) return;
    qox_log(0, "test hook: killed after %s", what.c_str());
    // Flushed first because SIGKILL lets nothing run afterwards. The process ends without cleanup,
    // as in a crash, and leaves its intent record for a later scan.
    qox_log_flush();
    kill(getpid(), SIGKILL);
}
