// PUT Bucket (see s3_put_bucket.h).
#include "s3_put_bucket.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_req.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

// Creates a bucket as a series of task steps that write an intent record, a statistics entry, a
// link from the owner and the bucket record. A storage step submits one operation and returns; the
// operation's completion moves the task on, and put_bucket_error_cb decides which storage errors
// are tolerated. The steps share the request: prepare_for_put_bucket must fill bucket_info and the
// ACL before a record is built, and put_conflict tells the later steps what to undo and what to
// answer.
constexpr uint32_t kDataOff = 2048;
constexpr uint32_t kRecvUnit = 65536;

// The operation carries the request's id instead of its address, so a completion has to look the
// request up and can notice that it is gone.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

uint64_t realtime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Submit a put of a name with data that must not exist with another epoch;
// the task goes on from its completion.
void put_name(quarn_req* r, const char* name, uint16_t len, uint16_t prefix_len, const uint8_t* data,
              uint32_t data_len, uint64_t epoch) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_PUT);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    quarn_put_args* p = &op->args->put;
    // The payload holds both parts: the name from offset 0 and the data from kDataOff.
    memcpy(op->payload, name, len);
    p->name = {len, prefix_len, 0, epoch};
    // Data may fill only what lies behind kDataOff; more would run past the payload.
    if (data_len > QUARN_OP_PAYLOAD_SIZE - kDataOff) qox_bug("put data larger than the payload");
    if (data_len) memcpy(op->payload + kDataOff, data, data_len);
    p->name_data = {kDataOff, data_len};
    p->flags = QUARN_PUT_NAME;
    r->pending_op = op;
    // Counts the whole payload whatever the lengths of the name and the data.
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

void delete_name(quarn_req* r, const char* name, uint16_t len, uint16_t prefix_len) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_DELETE);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    memcpy(op->payload, name, len);
    op->args->del.name = {len, prefix_len, 0, 0};
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}

// The metadata record of the bucket the request holds, into meta_buf.
// False when it does not fit.
bool build_bucket_record(quarn_req* r, uint64_t stat_id, uint8_t* out, uint32_t* out_len) {
    // The buffer is longer than the field and zeroed, so an address that fills the field still
    // ends in a NUL here.
    char email[S3_EMAIL_FIELD + 2] = {};
    memcpy(email, r->bucket_info.owner_email, S3_EMAIL_FIELD);
    const time_t ctime = static_cast<time_t>(r->bucket_info.creation_time);
    int len = 0;
    if (generate_bucket_metadata(&r->bucket_acl, r->bucket_info.owner_id_text, email, &ctime,
                                 r->bucket_info.versioning, stat_id, out, &len, S3_BUCKET_META_BUF) != 0)
        return false;
    *out_len = static_cast<uint32_t>(len);
    return true;
}

void fail(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
}

void location_conf_received(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_receive(r, b);
    qox_trace(8, "[%.*s] location configuration of %u bytes received (not used)", QUARN_REQ_TRACE_ID(r),
              static_cast<unsigned>(b->fb.done));
    // The trace above reads the buffer, so it is released only now. BODY_IN then records that the
    // body has been taken, which makes read_bucket_location_conf skip a second receive.
    gw_buf_release(b);
    r->state_flags |= QUARN_STATE_BODY_IN;
    r->task.done(&r->task, 0);
}

}  // namespace

// The time is padded to 20 digits, enough for any 64-bit value, so names sort by time.
// 1700000000000000 with "PUT Bucket" and "photos" gives "/tmp/00001700000000000000/PUT
// Bucket/photos".
std::string make_intent_name(uint64_t now_us, const char* op_name, const char* bucket) {
    char head[64];
    snprintf(head, sizeof(head), "/tmp/%020llu/", static_cast<unsigned long long>(now_us));
    return std::string(head) + op_name + "/" + bucket;
}

// Writes a zeroed head whose first four bytes hold a little-endian 1, then the bucket record.
// `out` needs room for S3_INTENT_HEAD + meta_len bytes and must not overlap `meta`, which the
// memset would otherwise wipe.
size_t build_put_bucket_intent(const uint8_t* meta, uint32_t meta_len, uint8_t* out) {
    memset(out, 0, S3_INTENT_HEAD);
    qox_put_le32(out, 1);
    memcpy(out + S3_INTENT_HEAD, meta, meta_len);
    return S3_INTENT_HEAD + meta_len;
}

int read_bucket_location_conf(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->content_length == 0 || (r->state_flags & QUARN_STATE_BODY_IN)) {
        task->done(task, 0);
        return 0;
    }
    // A location constraint has no effect: the body is received and dropped.
    const uint64_t size = (r->content_length + kRecvUnit - 1) / kRecvUnit * kRecvUnit;
    // The size is rounded up to whole receive units: a body of 1 byte gets 65536 and one of 70000
    // gets 131072.
    gw_buf* b = gw_buf_alloc(r, static_cast<uint32_t>(size), nullptr, location_conf_received);
    if (!b) qox_alloc_failed();
    if (gw_fcgi_io_start_receive(r, b) != 0) {
        // A refused receive leaves the buffer with this step; otherwise location_conf_received
        // releases it.
        gw_buf_release(b);
        fail(task, S3_ERR_INTERNAL);
    }
    return 0;
}

int prepare_for_put_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    // A bucket needs an owner, so a request without an access key is refused before anything is
    // written.
    if (!r->access_key_id) {
        fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    release_acl_container(&r->bucket_acl);
    s3_acl_req a;
    a.amz_headers = &r->amz_headers;
    a.content_length = r->content_length;
    a.req_id = r->req_id;
    // The requester is passed twice because the one who creates the bucket is also its owner.
    if (get_acl_container(&a, &r->bucket_acl, r->user_info.user_id, r->user_info.user_id) != 0) {
        fail(task, a.s3_err ? a.s3_err : S3_ERR_INTERNAL);
        return 0;
    }
    s3_bucket_meta& m = r->bucket_info;
    // Clears what the request held about a bucket before, so the fields not set below start out
    // empty.
    m = {};
    m.version = 1;
    snprintf(m.owner_id_text, sizeof(m.owner_id_text), "%.16s", r->user_info.user_id);
    // The field is zeroed above; an address that fills it carries no NUL.
    memcpy(m.owner_email, r->user_info.email, strnlen(r->user_info.email, S3_EMAIL_FIELD));
    m.creation_time = time(nullptr);
    snprintf(m.name, sizeof(m.name), "%s", r->bucket->c_str());
    task->done(task, 0);
    return 0;
}

int add_tmp_put_bucket_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The statistics entry id is drawn first and kept in the intent record,
    // so that a roll-forward makes the same entry, never a second one.
    if (r->bucket_info.stat_id == 0) r->bucket_info.stat_id = quarn_api_mk_epoch(g_s3gw.api);
    // The record is built on the stack because the intent puts its head in front of it in
    // meta_buf.
    uint8_t meta[S3_BUCKET_META_BUF];
    uint32_t meta_len = 0;
    if (!build_bucket_record(r, r->bucket_info.stat_id, meta, &meta_len)) {
        fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    // Kept in the request so that delete_tmp_record can find the record again.
    r->intent_name = make_intent_name(realtime_us(), "PUT Bucket", r->bucket->c_str());
    r->meta_len = static_cast<uint32_t>(build_put_bucket_intent(meta, meta_len, r->meta_buf));
    // The prefix length 5 covers "/tmp/"; delete_tmp_record must pass the same value.
    put_name(r, r->intent_name.data(), static_cast<uint16_t>(r->intent_name.size()), 5, r->meta_buf, r->meta_len,
             quarn_api_mk_epoch(g_s3gw.api));
    return 0;
}

int add_bucket_stat_entry(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The id is 0 here after a collision, when put_bucket_error_cb cleared it to have a new one
    // drawn.
    if (r->bucket_info.stat_id == 0) r->bucket_info.stat_id = quarn_api_mk_epoch(g_s3gw.api);
    // Remembers the id this request wrote, apart from bucket_info, for delete_lost_stat_entry.
    r->put_stat_id = r->bucket_info.stat_id;
    r->meta_len = static_cast<uint32_t>(s3_bucket_stat_record_encode(r->bucket_info.stat_id, r->bucket->c_str(),
                                                                      r->meta_buf));
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_stat_entry_name(r->bucket_info.stat_id, name);
    put_name(r, name, nl.len, nl.prefix_len, r->meta_buf, r->meta_len, quarn_api_mk_epoch(g_s3gw.api));
    return 0;
}

int add_bucket_to_user(gateway_task* task) {
    quarn_req* r = task_req(task);
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_user_bucket_link_name(r->bucket_info.owner_id_text, r->bucket->c_str(), name);
    // The link has no data: its name, made of owner and bucket, says everything.
    put_name(r, name, nl.len, nl.prefix_len, nullptr, 0, quarn_api_mk_epoch(g_s3gw.api));
    return 0;
}

int create_bucket(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Must follow add_bucket_stat_entry, which may have changed the statistics id that goes into
    // this record.
    if (!build_bucket_record(r, r->bucket_info.stat_id, r->meta_buf, &r->meta_len)) {
        fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_bucket_name(r->bucket->c_str(), name);
    put_name(r, name, nl.len, nl.prefix_len, r->meta_buf, r->meta_len, quarn_api_mk_epoch(g_s3gw.api));
    return 0;
}

int reread_bucket_on_conflict(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Without a conflict this request's own bucket record was stored, and there is nothing to read
    // again.
    if (!(r->put_conflict & PUT_BUCKET_CONFLICT)) {
        task->done(task, 0);
        return 0;
    }
    // query_bucket never serves this from the cache: the flag is not set
    // by PUT Bucket.
    r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
    return query_bucket(task);
}

int delete_lost_stat_entry(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Either flag means that no bucket record refers to the entry this request made. An id of 0
    // means that it made none.
    if (!(r->put_conflict & (PUT_BUCKET_OTHER_OWNER | PUT_BUCKET_STAT_ORPHAN)) || r->put_stat_id == 0) {
        task->done(task, 0);
        return 0;
    }
    char name[S3_NAME_BUF] = {};
    const s3_name_len nl = s3_stat_entry_name(r->put_stat_id, name);
    delete_name(r, name, nl.len, nl.prefix_len);
    return 0;
}

int delete_lost_link(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Narrower than the test for the statistics entry: with only PUT_BUCKET_STAT_ORPHAN set, the
    // requester's link stays.
    if (!(r->put_conflict & PUT_BUCKET_OTHER_OWNER)) {
        task->done(task, 0);
        return 0;
    }
    char name[S3_NAME_BUF] = {};
    // Named after the requester, not bucket_info.owner_id_text, so the deletion does not depend on
    // what the reread left in bucket_info.
    const s3_name_len nl = s3_user_bucket_link_name(r->user_info.user_id, r->bucket->c_str(), name);
    delete_name(r, name, nl.len, nl.prefix_len);
    return 0;
}

int delete_tmp_record(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->intent_name.empty()) {
        task->done(task, 0);
        return 0;
    }
    delete_name(r, r->intent_name.data(), static_cast<uint16_t>(r->intent_name.size()), 5);
    return 0;
}

int send_put_bucket_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Only this flag turns a conflict into an error. PUT_BUCKET_CONFLICT alone still gets the 200
    // answer.
    if (r->put_conflict & PUT_BUCKET_OTHER_OWNER) {
        fail(task, S3_ERR_BUCKET_ALREADY_EXISTS);
        return 0;
    }
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Length: 0\r\nLocation: /");
    rc |= qox_fcgi_puts(&w, r->bucket->c_str());
    rc |= qox_fcgi_puts(&w, "\r\n");
    rc |= send_common_response_headers(r, &w);
    // Ends with the blank line that closes the headers, so every other header has to be written
    // before it.
    rc |= qox_fcgi_puts(&w, "Connection: close\r\n\r\n");
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

// Returning 0 accepts the error and lets the chain go on; returning err keeps it as a failure. The
// step is recognised by its function in the chain, so a step that calls query_bucket itself is
// still seen under its own name.
int32_t put_bucket_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    if (err == QOX_ERR_NOT_FOUND) {
        // For query_bucket a missing bucket is the normal case when creating one, and for the
        // deletions the item is already gone as wanted.
        if (step == query_bucket || step == delete_tmp_record || step == delete_lost_stat_entry ||
            step == delete_lost_link)
            return 0;
        if (step == reread_bucket_on_conflict) {
            // The bucket that was in the way is gone again: this request
            // made nothing that names it; it undoes its own items.
            r->put_conflict |= PUT_BUCKET_OTHER_OWNER;
            return 0;
        }
    }
    if (err == QOX_ERR_EXISTS) {
        if (step == add_tmp_put_bucket_record || step == add_bucket_stat_entry) {
            // The statistics entry id is taken: a new one is drawn.
            if (step == add_bucket_stat_entry) r->bucket_info.stat_id = 0;
            // The step runs again from its start: the intent gets a name from a new clock reading,
            // and the statistics entry gets a new id.
            task->state = GW_TASK_RERUN;
            return 0;
        }
        // The requester's link is there already (an earlier request of
        // this owner): the bucket record decides.
        if (step == add_bucket_to_user) return 0;
        if (step == create_bucket) {
            // Not a failure yet: the flag makes reread_bucket_on_conflict look at the bucket that
            // holds the name.
            r->put_conflict |= PUT_BUCKET_CONFLICT;
            return 0;
        }
    }
    return err;
}
