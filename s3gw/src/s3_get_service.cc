// GET Service (see s3_get_service.h).
#include "s3_get_service.h"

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
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_list_objects.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_util.h"
#include "s3_xml_text.h"

namespace {

// A bucket's record is named "/b/<bucket>/". The terminating NUL counts in sizeof, so code that
// skips this prefix uses sizeof minus one, which is 3.
constexpr char kBucketPrefix[] = "/b/";

// The op carries the request's id, not its address. A callback looks the request up again through
// req_of and backs out on null, so it never follows a stale pointer.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }
quarn_req* req_of(const quarn_op* op) { return get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx)); }

void trace_failure(const quarn_req* r, const quarn_op* op) {
    qox_trace(7, "[%.*s] Operation failed with code %u: %s", QUARN_REQ_TRACE_ID(r), op->err,
              qox_strerror(static_cast<int>(op->err)));
}

// The owner links' directory: "/u/<id>/b/".
std::string links_dir(const quarn_req* r) { return std::string("/u/") + r->user_info.user_id + "/b/"; }

// Both the listing and every bucket query have ended: on to the answer.
void maybe_continue(quarn_req* r) {
    // Both tests are needed: the pending count can touch zero while the listing still runs, and
    // the listing can end with queries outstanding. A user with no links passes here straight from
    // the end of the listing.
    if (r->buckets_pending == 0 && (r->req_flags & QUARN_REQ_LINKS_LISTED)) r->task.done(&r->task, 0);
}

// Starts the lookup of one bucket's record; for "photos" the payload is "/b/photos/" and n is 10.
// query_current_bucket_done later cuts the bucket name back out of this same payload.
void query_bucket_record(quarn_req* r, const char* bucket, size_t len) {
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_QUERY);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = query_current_bucket_done;
    const std::string name = kBucketPrefix + std::string(bucket, len) + "/";
    memcpy(op->payload, name.data(), name.size());
    const auto n = static_cast<uint16_t>(name.size());
    op->args->query.name = {n, n, 0, 0};
    op->args->query.flags = QUARN_QUERY_NAME;
    // Both counters go up before the submit, so the completion finds its own query already
    // counted.
    r->bucket_count++;
    r->buckets_pending++;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
}


}  // namespace

// Length of the part before the first at sign, or of the whole text when there is none. An at sign
// at index 3 gives 3; an empty text gives 0.
size_t s3_display_name_len(const char* email) {
    const char* at = strchr(email, '@');
    return at ? static_cast<size_t>(at - email) : strlen(email);
}

int32_t get_service_error_cb(gateway_task*, int32_t err) { return err; }

int validate_get_service(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The answer lists the buckets of the requesting user, so a request without an access key has
    // nobody to list for.
    if (!r->access_key_id) {
        r->error = S3_ERR_ACCESS_DENIED;
        task->done(task, 1);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// Starts the listing of the user's owner links and returns with the step still open. The step ends
// later, through maybe_continue or through a failed listing.
int query_user_buckets(gateway_task* task) {
    quarn_req* r = task_req(task);
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = query_user_buckets_done;
    const std::string dir = links_dir(r);
    memcpy(op->payload, dir.data(), dir.size());
    quarn_rddir_args* a = &op->args->rddir;
    // Marker and prefix both point at the same payload bytes, the directory name. For a
    // four-character user id that is 10 bytes.
    a->marker = {0, static_cast<uint16_t>(dir.size()), 0};
    a->prefix = {0, static_cast<uint32_t>(dir.size())};
    a->max_items = 0;
    a->flags = QUARN_RDDIR_PREFIX;
    a->page_cb = accept_user_buckets;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

// Cuts the bucket name out of a link's full name: with dir_len 10, "/u/ab12/b/photos" gives
// "photos". The length test must come before substr. The output may be overwritten even when the
// result is false.
bool owner_link_bucket(const listing_item& it, size_t dir_len, std::string* bucket) {
    if (it.common_prefix || it.name.size() <= dir_len || it.name.size() > QUARN_ITEM_NAME_MAX) return false;
    bucket->assign(it.name.substr(dir_len));
    // Links are made only for valid names; anything else is not a bucket
    // of this user.
    return validate_bucket_name(bucket->c_str()) == 0;
}

// Starts a record query for each usable link of a page, while the listing may still be running.
// Here io.size counts entries, not bytes. The page is handed back even when the request is gone.
void accept_user_buckets(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    if (quarn_req* r = req_of(op)) {
        // The 6 is "/u/" plus "/b/", so this must equal the length of what links_dir builds;
        // change the two together.
        const size_t dir_len = strlen(r->user_info.user_id) + 6;
        std::string bucket;
        for (uint32_t i = 0; i < b->io.size; i++)
            if (owner_link_bucket(listing_page_item(b, i), dir_len, &bucket))
                query_bucket_record(r, bucket.data(), bucket.size());
    }
    b->done(b);
}

void query_user_buckets_done(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = req_of(op);
    if (!r) return;
    if (r->pending_op == op) r->pending_op = nullptr;
    if (op->state == QUARN_OP_FAILED) {
        trace_failure(r, op);
        // A failed op with error code 0 is reported as 1, since done would take 0 as success.
        r->task.done(&r->task, static_cast<int32_t>(op->err ? op->err : 1));
        return;
    }
    // Must be set before maybe_continue, which tests it.
    r->req_flags |= QUARN_REQ_LINKS_LISTED;
    maybe_continue(r);
}

// Runs once per bucket query, in whatever order they finish. A bucket is added to the list, or
// dropped with bucket_count lowered, or the whole request ends in an error. A dropped bucket still
// counts as a finished query.
void query_current_bucket_done(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = req_of(op);
    if (!r) return;
    // Copied now so that ending the request after an error response needs nothing more from r.
    const uint64_t id = r->gw_req_id;
    if (op->state == QUARN_OP_FAILED) {
        if (op->err != QOX_ERR_NOT_FOUND) {
            trace_failure(r, op);
            r->storage_err = op->err;
            send_error_response(r, S3_ERR_INTERNAL);
            complete_req(id);
            return;
        }
        // A dangling owner link (its bucket was deleted): left out.
        r->bucket_count--;
    } else {
        const quarn_blob d = op->args->query.name_data;
        s3_bucket_meta meta{};
        const quarn_name_tag& n = op->args->query.name;
        const size_t pre = sizeof(kBucketPrefix) - 1;
        // The first test keeps the unsigned subtraction in the second from wrapping. For
        // "/b/photos/" the length 10 leaves 10 - 3 - 1 = 6 characters of name.
        if (n.len <= pre + 1 || n.len - pre - 1 > S3_BUCKET_NAME_MAX) qox_bug("bucket query of a bad name");
        std::string name(reinterpret_cast<const char*>(op->payload) + pre, n.len - pre - 1);
        if (read_bucket_metadata(op->reply + d.off, static_cast<int>(d.len), &meta, nullptr) != 0) {
            qox_log(1, "[%.*s] bucket record of %s does not read", QUARN_REQ_TRACE_ID(r), name.c_str());
            send_error_response(r, S3_ERR_INTERNAL);
            complete_req(id);
            return;
        }
        if (strcmp(meta.owner_id_text, r->user_info.user_id) != 0) {
            // The bucket went to another owner while this link stayed.
            r->bucket_count--;
        } else {
            // The name comes from the query, not from the record that was read.
            snprintf(meta.name, sizeof(meta.name), "%s", name.c_str());
            r->bucket_list[name] = meta;
        }
    }
    // Lowered only on the paths that go on, and before maybe_continue, so the last query to finish
    // lets the request proceed.
    r->buckets_pending--;
    maybe_continue(r);
}

int write_list_all_my_buckets(quarn_req* r, qox_fcgi_writer* w) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>";
    doc += r->user_info.user_id;
    doc += "</ID><DisplayName>";
    // Only the part before the at sign is shown, escaped so that markup characters in it cannot
    // break the document.
    xml_escape_append(&doc, std::string_view(r->user_info.email, s3_display_name_len(r->user_info.email)));
    doc += "</DisplayName></Owner><Buckets>";
    for (const auto& [name, meta] : r->bucket_list) {
        char when[64];
        struct tm tm = {};
        const time_t t = static_cast<time_t>(meta.creation_time);
        gmtime_r(&t, &tm);
        // The time is in whole seconds and UTC, so the milliseconds are a fixed ".000": a creation
        // time of 0 prints as 1970-01-01T00:00:00.000Z.
        strftime(when, sizeof(when), "%Y-%m-%dT%T.000Z", &tm);
        doc += "<Bucket><Name>";
        doc += name;
        doc += "</Name><CreationDate>";
        doc += when;
        doc += "</CreationDate></Bucket>";
    }
    doc += "</Buckets></ListAllMyBucketsResult>";
    return qox_fcgi_write(w, doc.data(), doc.size());
}

int send_get_service_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    // The writer starts with 512 bytes per bucket plus one share for the headers and the owner: 3
    // buckets give 2048, and an empty list still gets 512.
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(r->bucket_count + 1) * 512) != 0) qox_alloc_failed();
    // Results are gathered in rc and judged once, by flush_response. The blank line that ends the
    // headers has to be written before the XML.
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Content-type: application/xml\r\nConnection: close\r\n\r\n");
    rc |= write_list_all_my_buckets(r, &w);
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}
