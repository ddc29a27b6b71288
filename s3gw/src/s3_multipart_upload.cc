// Initiate, upload part, list parts (see s3_multipart_upload.h).
#include "s3_multipart_upload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api.h"
#include "quarn_api_msg.h"
#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_acl_req.h"
#include "s3_body_digest.h"
#include "s3_gw_buf.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_get_object.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_list_objects.h"
#include "s3_object_meta.h"
#include "s3_parse.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_upload_records.h"
#include "s3_util.h"

namespace {

// Text for an element of a response document.
std::string mpu_xml_text(std::string_view text) {
    std::string out;
    xml_escape_append(&out, text);
    return out;
}

constexpr char kDocNs[] = "http://s3.amazonaws.com/doc/2006-03-01/";
// Both the default and the ceiling for the number of parts in one listing page.
constexpr int32_t kMaxListParts = 1000;

// The request travels as its id, not as a pointer. Callbacks look the id up again with
// get_req_by_gw_req_id and get null once the request has ended, so a late completion never touches
// a freed request.
void* ctx_of(const quarn_req* r) { return reinterpret_cast<void*>(static_cast<uintptr_t>(r->gw_req_id)); }

// Write a whole response (headers and document) as the request's last
// output and finish the step.
void send_document(gateway_task* task, const std::string& head, const std::string& doc) {
    // head must end each of its headers with CRLF, because the bare CRLF written after it is what
    // closes the header block. The extra 256 bytes in the writer's size leave room for the status
    // line and the common headers.
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(head.size() + doc.size() + 256)) != 0)
        qox_fatal("Unable allocate memory");
    // The results are OR-ed together so that a failure of any write reaches flush_response as a
    // nonzero rc, without a test after each call.
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_write(&w, head.data(), head.size());
    rc |= qox_fcgi_puts(&w, "\r\n");
    if (!doc.empty()) rc |= qox_fcgi_write(&w, doc.data(), doc.size());
    flush_response(r, &w, rc);
    task->done(task, 0);
}

// A hook that found the record damaged: the request ends with 500.
void hook_fail(quarn_req* r, int row) {
    // The id is copied first because complete_req works by id and r should not be read again once
    // the error response has been sent. The state is set to finished before that, so the task is
    // not carried on.
    const uint64_t id = r->gw_req_id;
    r->task.state = GW_TASK_FINISHED;
    send_error_response(r, row);
    complete_req(id);
}

// The range test comes first, since index may lie outside the chain. The error callbacks use this
// to tell which step an error code belongs to.
bool is_step(const gateway_task* task, gateway_task_step_fn step) {
    return task->index >= 0 && task->index < task->count && task->chain[task->index] == step;
}

// strtol base 0 over the whole text: false for no digits, trailing
// characters or a value outside int32.
bool parse_int(const char* text, long* out) {
    // Null and empty text are refused before strtol sees them. Base 0 takes prefixes into account,
    // so "16", "0x10" and "020" all give 16, while "16a" fails on the trailing character. out is
    // left untouched on failure.
    if (!text || !*text) return false;
    // errno has to be cleared because strtol only sets it on overflow, and an old ERANGE would
    // make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = v;
    return true;
}

void query_upload_done(quarn_op* op);
void accept_upload_parts(quarn_op_buf* b);
void query_upload_parts_done(quarn_op* op);

}  // namespace

// Wall clock in microseconds: 1 s and 500000000 ns give 1500000. It can step backwards with the
// system clock, so two calls are not sure to give rising values.
uint64_t s3_realtime_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Ends the current step with an error row. The row is set before done is called, as done may go
// straight on to handling the failure. Callers return 0 right afterwards and must not finish the
// step a second time.
void mpu_fail(gateway_task* task, int row) {
    task_req(task)->error = row;
    task->done(task, 1);
}

// True means the requester may write and the step is still open. False means the step has already
// been finished here, either by a refusal or by going back to query_bucket, so the caller must
// return without calling done. While the cached flag stays clear, a second refusal ends in access
// denied instead of another read.
bool mpu_check_bucket_write(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (validate_action(&r->bucket_acl, r->bucket_info.owner_id_text, r->user_info.user_id, 2) == 0) return true;
    if (r->state_flags & QUARN_STATE_BUCKET_CACHED) {
        // The cached record may be stale: read the bucket again and check anew.
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        if (move_to_specific_subtask(task, query_bucket) == 0) {
            task->state = GW_TASK_RERUN;
            task->done(task, 0);
            return false;
        }
    }
    mpu_fail(task, S3_ERR_ACCESS_DENIED);
    return false;
}

// The bucket owner or the initiator of the upload. owner_hex holds at most the first 16 characters
// of the initiator's user id, which is why only 16 are compared. The upload record must have been
// read into object_info before this is asked.
bool may_manage_upload(const quarn_req* r) {
    return requester_owns_bucket(r) || strncmp(r->user_info.user_id, r->object_info.owner_hex, 16) == 0;
}

// A view into the request, not a copy: it is good only while cur_upload_id is unchanged. This
// leading piece of the id is what the names of the upload record and its parts are built from.
std::string_view cur_upload_prefix(const quarn_req* r) {
    return std::string_view(r->cur_upload_id, S3_UPLOAD_ID_PREFIX);
}

std::string cur_part_dir(const quarn_req* r) { return part_dir_name(*r->bucket, *r->key, cur_upload_prefix(r)); }

// Starts a directory read over the parts of the current upload. An empty start lists from the
// beginning; otherwise start is a full part record name, and after asks for the names behind it,
// leaving out start itself. page_cb gets the pages and done the end of the operation.
quarn_op* list_part_dir(quarn_req* r, const std::string& start, bool after, uint32_t max, bool with_data,
                        void (*page_cb)(quarn_op_buf*), void (*done)(quarn_op*)) {
    const std::string dir = cur_part_dir(r);
    // One piece of payload serves as both marker and prefix. The prefix is its first dir.size()
    // bytes, so a nonempty start has to begin with the directory name. Without a start the
    // marker's name length is 0 and only the directory is given.
    const std::string& marker = start.empty() ? dir : start;
    if (marker.size() > QUARN_ITEM_NAME_MAX) qox_bug("part listing marker of %zu bytes", marker.size());
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = done;
    memcpy(op->payload, marker.data(), marker.size());
    quarn_rddir_args* a = &op->args->rddir;
    a->marker = {static_cast<uint16_t>(start.empty() ? 0 : marker.size()), static_cast<uint16_t>(dir.size()), 0};
    a->prefix = {0, static_cast<uint32_t>(dir.size())};
    a->max_items = max;
    a->flags = QUARN_RDDIR_PREFIX;
    if (after && !start.empty()) a->flags |= QUARN_RDDIR_AFTER;
    if (with_data) a->flags |= QUARN_RDDIR_DATA;
    a->page_cb = page_cb;
    // Set before the submit, so that a callback already finds the operation recorded as the
    // request's pending one.
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return op;
}

// Reads item i of a page. False with number 0 means the name is not a part of this upload; false
// with number -1 means the part's record is damaged, and callers must tell the two apart. The name
// and hdr pointers lead into the page, so they are good only until the buffer is handed back.
bool listed_part_at(quarn_req* r, const quarn_op_buf* b, uint32_t i, s3_listed_part* out) {
    // For a listing page io.off carries the address of the item table, while the name and data
    // offsets inside each item count from b->data.
    const auto* items = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->io.off));
    const uint8_t* it = items + QRD_ITEM_SIZE * i;
    const uint32_t noff = qox_get_le32(it + QRD_ITEM_OFF_NAME_OFF), nlen = qox_get_le32(it + QRD_ITEM_OFF_NAME_LEN);
    const uint32_t doff = qox_get_le32(it + QRD_ITEM_OFF_DATA_OFF), dlen = qox_get_le32(it + QRD_ITEM_OFF_DATA_LEN);
    const auto* name = reinterpret_cast<const char*>(b->data + noff);
    const size_t dir_len = cur_part_dir(r).size();
    *out = {};
    out->number = part_number_of_name(name, nlen, dir_len);
    if (out->number == 0) return false;
    out->name = name;
    out->name_len = nlen;
    out->hdr = it;
    if (dlen == 0) return true;   // a listing without data
    // The part number is held twice, in the name and in the record, and the two must agree. A
    // record that parses but carries another number counts as damaged.
    if (read_upload_part_metadata(b->data + doff, dlen, &out->meta) != 0 || out->meta.part_number != out->number) {
        qox_log(1, "[%.*s] damaged part record %.*s", QUARN_REQ_TRACE_ID(r), static_cast<int>(nlen), name);
        out->number = -1;
        return false;
    }
    return true;
}

// ---- initiate ----------------------------------------------------------------------------

int validate_initiate_multipart_upload(gateway_task* task) {
    if (int row = check_key_storable(*task_req(task)->key)) {
        mpu_fail(task, row);
        return 0;
    }
    // done is called only on true, because on false the check has already finished the step.
    if (mpu_check_bucket_write(task)) task->done(task, 0);
    return 0;
}

int prepare_for_initiate_multipart_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The step may run again after a return to an earlier one, so an access list left from before
    // is released before a new one is built.
    release_acl_container(&r->object_acl);
    s3_acl_req a;
    a.amz_headers = &r->amz_headers;
    a.subresource = r->sub_resource;
    a.key = r->key->c_str();
    a.content_length = r->content_length;
    a.req_id = r->req_id;
    if (get_acl_container(&a, &r->object_acl, r->bucket_info.owner_id_text, r->user_info.user_id) != 0) {
        // The parser's own error row is preferred, and a failure that left none is reported as an
        // internal error.
        mpu_fail(task, a.s3_err ? a.s3_err : S3_ERR_INTERNAL);
        return 0;
    }
    // Grants by e-mail address would be stored without a user id.
    if (acl_first_email_grant(&r->object_acl)) {
        mpu_fail(task, S3_ACL_ROW_UNRESOLVABLE_EMAIL);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int create_multipart_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The time becomes the id's leading 16 hex digits, padded with zeros: 1700000000000000 us
    // gives 00060A24181E4000. With a fixed width, the text order of the prefixes is also their
    // time order.
    const uint64_t now = s3_realtime_us();
    char prefix[S3_UPLOAD_ID_PREFIX + 1];
    snprintf(prefix, sizeof(prefix), "%016llX", static_cast<unsigned long long>(now));
    generate_upload_id(r->key->c_str(), prefix, r->cur_upload_id);
    // An empty id is how generate_upload_id reports failure, and it is answered as a key that is
    // too long.
    if (!r->cur_upload_id[0]) {
        mpu_fail(task, S3_ERR_KEY_TOO_LONG);
        return 0;
    }
    s3_object_info& oi = r->object_info;
    oi = {};
    oi.meta.flags = S3_OBJ_MULTIPART;
    oi.meta.ctime_us = now;
    oi.meta.upload_status = S3_UPLOAD_IN_PROGRESS;
    memcpy(oi.meta.upload_id, r->cur_upload_id, S3_UPLOAD_ID_SIZE);
    // Only the first 16 characters of the user id are kept. The later ownership checks compare the
    // same 16, so the two lengths have to change together.
    snprintf(oi.owner_hex, sizeof(oi.owner_hex), "%.16s", r->user_info.user_id);
    snprintf(oi.meta.owner_name, sizeof(oi.meta.owner_name), "%.254s", r->user_info.email);
    oi.meta.mtime = time(nullptr);
    oi.meta.bucket_instance = r->bucket_instance_version[0];

    r->item = {};
    if (!set_item_name(&r->item, upload_record_name(*r->bucket, *r->key, prefix), upload_dir_name(*r->bucket).size())) {
        mpu_fail(task, S3_ERR_KEY_TOO_LONG);
        return 0;
    }
    // No replace flag is set on this item, unlike for a part. A record already under the same name
    // therefore makes the put fail with QOX_ERR_EXISTS, which initiate_upload_error_cb turns into
    // a new attempt.
    init_quarn_item_epoch(&r->item);
    uint32_t len = 0;
    if (int row = build_object_blob(r, &oi, nullptr, &r->object_acl, r->meta_buf, sizeof(r->meta_buf), &len)) {
        mpu_fail(task, row);
        return 0;
    }
    r->meta_len = len;
    // item.meta points into the request's own meta_buf, so the buffer must stay unchanged until
    // the put has finished.
    r->item.meta = r->meta_buf;
    r->item.meta_len = len;
    put_quarn_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

int send_initiate_multipart_upload_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult xmlns=\"";
    doc += kDocNs;
    doc += "\"><Bucket>" + *r->bucket + "</Bucket><Key>" + mpu_xml_text(*r->key) + "</Key><UploadId>";
    // The id is appended by its fixed length, so no terminator is needed in the stored field.
    doc.append(r->object_info.meta.upload_id, S3_UPLOAD_ID_SIZE);
    doc += "</UploadId></InitiateMultipartUploadResult>";
    send_document(task, "Content-Type: application/xml\r\n", doc);
    return 0;
}

// Returning err lets the failure stand with the row set here, and returning 0 drops it.
// QOX_ERR_NOT_FOUND means a missing bucket only while query_bucket runs, whereas QOX_ERR_NO_DIR
// means it in any step.
int32_t initiate_upload_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NO_DIR || (err == QOX_ERR_NOT_FOUND && is_step(task, query_bucket))) {
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (err == QOX_ERR_EXISTS && is_step(task, create_multipart_upload)) {
        // Two initiations of one key in the same microsecond: draw another id.
        task->state = GW_TASK_RERUN;
        return 0;
    }
    return err;
}

// ---- the upload record -------------------------------------------------------------------

int query_upload(gateway_task* task) {
    // cur_upload_id may already be filled when this step starts. The query parameter is read only
    // when it is empty, but the id is checked against the key in both cases, so an id made for
    // another key gets no further.
    quarn_req* r = task_req(task);
    if (!r->cur_upload_id[0]) {
        const char* q = quarn_req_query(r, "uploadId");
        const std::string_view id = q ? q : "";
        if (check_upload_id(*r->key, id) != 0) {
            mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
            return 0;
        }
        // This copies S3_UPLOAD_ID_SIZE bytes whatever the length of id, so it relies on
        // check_upload_id having accepted the text first.
        memcpy(r->cur_upload_id, id.data(), S3_UPLOAD_ID_SIZE);
        r->cur_upload_id[S3_UPLOAD_ID_SIZE] = '\0';
    } else if (check_upload_id(*r->key, std::string_view(r->cur_upload_id)) != 0) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    r->item = {};
    if (!set_item_name(&r->item, upload_record_name(*r->bucket, *r->key, cur_upload_prefix(r)),
                       upload_dir_name(*r->bucket).size())) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    // The hook must be in place before the query is started, since it is what loads the record
    // into the request when the reply comes.
    task->op_hook = query_upload_done;
    query_quarn_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

namespace {

void query_upload_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    // The old access list and entries are dropped before the parse, so that reading the record a
    // second time does not add to what the first read left.
    release_acl_container(&r->object_acl);
    init_acl_container(&r->object_acl);
    r->meta_entries.clear();
    // The offset is tested first, so that the subtraction in the length test cannot wrap. A record
    // that parses must also be a multipart one, have a known status and carry the full upload id,
    // because its name is built from the id's prefix alone.
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        read_object_blob(op->reply + d.off, d.len, &r->object_info, &r->meta_entries, &r->object_acl) != 0 ||
        !(r->object_info.meta.flags & S3_OBJ_MULTIPART) || r->object_info.meta.upload_status > S3_UPLOAD_ABORTING ||
        memcmp(r->object_info.meta.upload_id, r->cur_upload_id, S3_UPLOAD_ID_SIZE) != 0) {
        qox_log(1, "[%.*s] upload record of %s does not read", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        hook_fail(r, S3_ERR_INTERNAL);
        return;
    }
    // The two header copies follow the newest read, while parts_table_loc keeps the value of the
    // first read for the rest of the request.
    memcpy(r->item.name_hdr, op->args->query.record, sizeof(r->item.name_hdr));
    memcpy(r->upload_hdr, op->args->query.record, sizeof(r->upload_hdr));
    if (!r->parts_loc_saved) {
        memcpy(r->parts_table_loc, op->args->query.record, sizeof(r->parts_table_loc));
        r->parts_loc_saved = true;
    }
}

}  // namespace

// ---- upload part -------------------------------------------------------------------------

int validate_upload_part(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (int row = check_key_storable(*r->key)) {
        mpu_fail(task, row);
        return 0;
    }
    if (!mpu_check_bucket_write(task)) return 0;
    // Stricter than may_manage_upload: owning the bucket is not enough here, the part must come
    // from the user who started the upload. This needs object_info filled by query_upload.
    if (strncmp(r->user_info.user_id, r->object_info.owner_hex, 16) != 0) {
        mpu_fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    // A part replaced while a completion or an abort owns the upload would
    // change (or outlive) what that operation works on.
    if (r->object_info.meta.upload_status != S3_UPLOAD_IN_PROGRESS) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int prepare_for_upload_part(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->part_meta = {};
    r->part_meta.version = 1;
    // A length of 0 is ambiguous. It is a real empty part only when cl_note does not say that the
    // header was missing or malformed, and otherwise the noted row is the answer.
    if (r->content_length == 0 && (r->cl_note == S3_ERR_MISSING_CONTENT_LENGTH || r->cl_note == S3_ERR_BAD_REQUEST)) {
        mpu_fail(task, r->cl_note);
        return 0;
    }
    const char* pn = quarn_req_query(r, "partNumber");
    if (!pn) {
        mpu_fail(task, S3_ERR_METHOD_NOT_ALLOWED);
        return 0;
    }
    long v = 0;
    // Part numbers start at 1, so 0 is refused along with anything above S3_MAX_PARTS. The range
    // test also makes the narrowing to int32 below lossless.
    if (!parse_int(pn, &v) || v < 1 || v > S3_MAX_PARTS) {
        mpu_fail(task, S3_MPU_INVALID_PART_NUMBER);
        return 0;
    }
    r->part_meta.part_number = static_cast<int32_t>(v);
    task->done(task, 0);
    return 0;
}

namespace {

constexpr uint32_t kRecvUnit = 65536;

// The part's record as the put stores it: the ETag is patched in once the
// whole body has been read, before the name record is created.
void patch_part_etag(quarn_op* op, const char* etag) {
    // The record sits inside the operation's payload, at the offset create_upload_part gave it.
    // The 32 characters go in without a terminator, at the place where the record keeps its ETag.
    const quarn_blob d = op->args->put.name_data;
    if (d.len < S3_PART_META_SIZE) qox_bug("part record of %u bytes", d.len);
    memcpy(op->payload + d.off + 4, etag, 32);
}



// The body ended: check Content-MD5 and make the part's ETag. False (the
// request's error row set) when the digest is refused.
bool make_part_etag(quarn_req* r) {
    // This closes the digest, so it may run only once per part: from create_upload_part for an
    // empty body, or for the last buffer of a nonempty one.
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(r->part_md5.get(), md, &n);
    char etag[S3_ETAG_SIZE];
    if (int row = check_md5_and_convert_to_etag(quarn_req_param(r, "HTTP_CONTENT_MD5"), md, etag)) {
        r->error = row;
        return false;
    }
    memcpy(r->part_meta.etag, etag, sizeof(r->part_meta.etag));
    return true;
}

// The ETag has to be in the payload before the last buffer goes back, because the put may write
// the name record as soon as it has all the data.
bool finish_part_body(quarn_req* r, quarn_op* op) {
    if (!make_part_etag(r)) return false;
    patch_part_etag(op, r->part_meta.etag);
    return true;
}

// A data buffer of the part, received whole (ok) and digested, or not:
// on to the put in body order. After a failure of the body the put gets
// it back empty.
void part_buffer_to_put(quarn_req* r, quarn_op_buf* io, bool ok) {
    // An error already set on the request fails later buffers too, even if they were received
    // whole, so nothing more of a refused body is stored.
    quarn_op* op = quarn_op_from_buff(io);
    if (r->error) ok = false;
    // The last buffer is found by position. With a length of 100000 and buffers of 65536, the
    // first ends at 65536 and the second, 34464 bytes from offset 65536, ends at exactly 100000.
    const bool final = ok && io->io.off + io->io.size == r->content_length;
    if (final) {
        io->flags |= 1u;
        r->state_flags |= QUARN_STATE_BODY_IN;
        ok = finish_part_body(r, op);
    }
    // A refused digest lands here as well. The end mark is taken off again and the put cancelled
    // before the buffer is returned, so that the put does not take the data as complete.
    if (!ok) {
        io->io.size = 0;
        io->flags &= ~1u;
        quarn_op_cancel(op);
    }
    // Parked buffers are released only after this one, since they stand behind it in the body and
    // would otherwise end the data too early.
    io->done(io);
    if (final)
        r->parked_part_bufs.release_all(ok);
    else if (!ok)
        r->parked_part_bufs.release_all(false);
}

void part_digested(quarn_req* r, quarn_op_buf* io) { part_buffer_to_put(r, io, true); }

// A receive into one of the put's data buffers has ended.
void part_stdin_ready(quarn_req* r, gw_buf* g) {
    gw_fcgi_io_end_receive(r, g);
    quarn_op_buf* io = g->io;
    // The data buffer is detached first, because releasing a gw_buf that still holds one gives it
    // back to the put empty. The byte count is read before the release for a like reason: g is
    // gone afterwards.
    g->io = nullptr;
    const uint32_t got = g->fb.done;
    gw_buf_release(g);
    // The buffer may have been sized past the end of the body, so the expected count is cut to
    // what remains. For 100000 bytes and offset 65536, 34464 are expected and not 65536.
    const uint64_t want = std::min<uint64_t>(r->content_length - io->io.off, io->io.size);
    if (got != want) {
        // The body ended before its Content-Length.
        qox_trace(7, "[%.*s] part body short: %u of %llu bytes", QUARN_REQ_TRACE_ID(r), got,
                  static_cast<unsigned long long>(want));
        r->error = S3_ERR_BAD_REQUEST;
        return part_buffer_to_put(r, io, false);
    }
    io->io.size = got;
    // The MD5 runs off the loop; the buffer goes on once it is digested.
    if (!r->body_digest) r->body_digest = gw_digest_new(r, r->part_md5.get(), part_digested);
    gw_digest_feed(r->body_digest, io);
}

// Data callback of the part's put: each buffer is filled straight from the
// FastCGI input, in multiples of 64 KiB, in the order the put asks.
void part_write_cb(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    // The request has ended while the put still asks for data. The buffer must go back all the
    // same, empty, and the put is cancelled so that no cut-off part is stored.
    if (!r) {
        b->io.size = 0;
        b->flags &= ~1u;
        quarn_op_cancel(op);
        b->done(b);
        return;
    }
    if (r->part_requested >= r->content_length) {
        // Everything has been asked for: this buffer ends the data once the
        // body is in.
        b->io.size = 0;
        b->flags |= 1u;
        r->parked_part_bufs.bufs.push_back(b);
        return;
    }
    // Rounded down to whole 64 KiB units: a buffer of 200000 bytes takes 196608. The size stays a
    // multiple even for the tail of the body, and part_stdin_ready sets the true size later.
    const uint32_t room = b->io.size / kRecvUnit * kRecvUnit;
    if (room == 0) qox_bug("put data buffer of %u bytes", b->io.size);
    b->io.off = r->part_requested;
    b->io.size = room;
    b->flags &= ~1u;
    // Counts what has been asked for, not what has arrived. The cut to the remainder makes it stop
    // at exactly content_length, which is the test for parking further buffers.
    r->part_requested += std::min<uint64_t>(room, r->content_length - r->part_requested);
    gw_buf* g = gw_buf_alloc(r, 0, b, part_stdin_ready);
    if (gw_fcgi_io_start_receive(r, g) != 0) {
        gw_buf_release(g);   // hands the buffer back empty
        // No receive is under way, so part_stdin_ready will not run for this buffer and the put
        // has to be stopped here.
        quarn_op_cancel(op);
    }
}

}  // namespace

// Stores one part. An empty one is a plain name put, with its ETag known at once. Any other is a
// streaming put whose record is built now with a blank ETag and completed by finish_part_body when
// the last buffer has been digested.
int create_upload_part(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->item = {};
    const std::string dir = cur_part_dir(r);
    if (!set_item_name(&r->item, part_record_name(*r->bucket, *r->key, cur_upload_prefix(r), r->part_meta.part_number),
                       dir.size())) {
        mpu_fail(task, S3_ERR_KEY_TOO_LONG);
        return 0;
    }
    qox_trace(7, "[%.*s] part %d of %s: put of %llu bytes", QUARN_REQ_TRACE_ID(r), r->part_meta.part_number,
              r->key->c_str(), static_cast<unsigned long long>(r->content_length));
    r->part_meta.mtime = time(nullptr);
    r->part_meta.size = r->content_length;
    r->part_meta.bucket_instance = r->bucket_instance_version[0];
    r->part_md5.reset(EVP_MD_CTX_new());
    if (!r->part_md5 || EVP_DigestInit_ex(r->part_md5.get(), EVP_md5(), nullptr) != 1) qox_alloc_failed();
    if (r->content_length == 0) {
        // An empty part: the name only, with the ETag of the empty body.
        if (!make_part_etag(r)) {
            mpu_fail(task, r->error);
            return 0;
        }
    }
    uint32_t len = 0;
    generate_upload_part_metadata(&r->part_meta, r->meta_buf, &len, sizeof(r->meta_buf));
    r->meta_len = len;
    // The epoch stays in r->item after the put. delete_stray_part uses it to remove just this
    // version, so nothing in between may overwrite the item.
    init_quarn_item_epoch(&r->item);
    // Sending a part number again replaces the earlier part instead of failing because the name
    // exists.
    r->item.item_flags = QUARN_ITEM_REPLACE;
    if (r->content_length == 0) {
        r->item.meta = r->meta_buf;
        r->item.meta_len = len;
        put_quarn_item(r, &r->item, gateway_quarn_op_complete);
        return 0;
    }
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_PUT);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    quarn_put_args* p = &op->args->put;
    const quarn_item& it = r->item;
    // The payload holds the name and then the record directly behind it. A name of 60 bytes puts
    // the record at offset 60, and name_data carries that offset for patch_part_etag.
    memcpy(op->payload, it.name, it.name_len);
    p->name = {it.name_len, it.dir_len, 0, it.epoch};
    memcpy(op->payload + it.name_len, r->meta_buf, len);
    p->name_data = {it.name_len, len};
    p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME | QUARN_PUT_STREAM | QUARN_PUT_REPLACE;
    qox_put_le64(p->inode + 144, r->content_length);
    const uint64_t owner = qox_get_le64(r->object_info.meta.owner_id);
    // An owner id of zero is written as 1.
    qox_put_le64(p->inode + 192, owner ? owner : 1);
    qox_put_le64(p->inode + 200, r->bucket_info.stat_id);
    p->write_len = r->content_length;
    p->write_cb = part_write_cb;
    // Reset before the submit, because part_write_cb starts from this count as soon as the put
    // asks for its first buffer.
    r->part_requested = 0;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

// ---- a part put while its upload ended ----------------------------------------------------

namespace {

// Records of the key looked at for the object completed from the upload.
constexpr uint32_t kKeyScanEntries = 1000;

void query_upload_after_part_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    const quarn_blob d = op->args->query.name_data;
    // The record is read into a local, so the object_info that the earlier steps worked with stays
    // as it was.
    s3_object_info oi{};
    uint32_t used = 0;
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        read_object_metadata(op->reply + d.off, d.len, &oi, nullptr, &used) != 0 ||
        memcmp(oi.meta.upload_id, r->cur_upload_id, S3_UPLOAD_ID_SIZE) != 0) {
        qox_log(1, "[%.*s] upload record of %s does not read", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        hook_fail(r, S3_ERR_INTERNAL);
        return;
    }
    gateway_task* task = &r->task;
    // An abort may already have listed the parts and missed this one, so the part is deleted
    // again. With any other status the upload still has its record, and the part is answered as
    // stored.
    if (oi.meta.upload_status == S3_UPLOAD_ABORTING) {
        if (move_to_specific_subtask(task, delete_stray_part) != 0) qox_bug("no stray part step");
    } else if (move_to_specific_subtask(task, send_upload_part_headers) != 0) {
        qox_bug("no upload part answer step");
    }
    // Makes the task run the step just selected rather than go on to the one after the current.
    task->state = GW_TASK_RERUN;
}

// The records of the key, newest first after the plain name: does one of
// them come from this upload?
void accept_key_records(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    // Pages are looked at only while this operation is still the request's pending one and no
    // verdict has been reached. Later pages are merely handed back.
    if (r && r->pending_op == op && !r->key_scan_done) {
        const uint32_t dir_len = 4 + static_cast<uint32_t>(r->bucket->size());
        for (uint32_t i = 0; i < b->io.size && !r->key_scan_done; i++) {
            const listing_item it = listing_page_item(b, i);
            if (!entry_matches_key(reinterpret_cast<const uint8_t*>(it.name.data()),
                                   static_cast<uint32_t>(it.name.size()), it.name_flags, dir_len, *r->key)) {
                r->key_scan_done = true;   // past the key's records
                break;
            }
            // The length is tested before the upload id is compared at its fixed offset, so a
            // shorter record is passed over and not read past its end.
            if (it.data && it.data_len >= S3_OBJECT_META_SIZE &&
                memcmp(it.data + S3_OBJ_OFF_UPLOAD_ID, r->cur_upload_id, S3_UPLOAD_ID_SIZE) == 0) {
                r->upload_completed = true;
                r->key_scan_done = true;
            }
            // The last page decides whether names of the key were left unread.
            if (i + 1 == b->io.size) r->key_scan_cut = it.more;
        }
    }
    // The buffer is returned in every case, also when the request is gone.
    b->done(b);
}

// A completed upload ends the request here, since its id is no longer valid, and the part is left
// alone as the object may be using it. If the key's records ran out without a match, the hook does
// nothing and the task goes on. When 1000 records were read without a match and more remain, it
// counts as completed, because deleting a part in use would damage the object.
void query_key_for_completed_upload_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    // More records of the key than were read: it cannot be told, the part
    // stays.
    if (!r->key_scan_done && r->key_scan_cut) r->upload_completed = true;
    if (r->upload_completed) {
        qox_trace(7, "[%.*s] upload completed: part %d stays", QUARN_REQ_TRACE_ID(r), r->part_meta.part_number);
        hook_fail(r, S3_MPU_NO_SUCH_UPLOAD);
    }
}

}  // namespace

int query_upload_after_part(gateway_task* task) {
    quarn_req* r = task_req(task);
    // A local item, because r->item must go on holding the part's name and epoch for
    // delete_stray_part.
    quarn_item it{};
    if (!set_item_name(&it, upload_record_name(*r->bucket, *r->key, cur_upload_prefix(r)),
                       upload_dir_name(*r->bucket).size()))
        qox_bug("upload record name of key %s", r->key->c_str());
    task->op_hook = query_upload_after_part_done;
    query_quarn_item(r, &it, gateway_quarn_op_complete);
    return 0;
}

int query_key_for_completed_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    // The three flags carry the verdict from the page callback to the hook, so they have to be
    // cleared before each scan.
    r->key_scan_done = false;
    r->key_scan_cut = false;
    r->upload_completed = false;
    quarn_item it{};
    if (make_object_name(&it, *r->bucket, *r->key, 0) != 0) qox_bug("object name of key %s", r->key->c_str());
    quarn_op* op = quarn_op_alloc(g_s3gw.api, QUARN_OP_RDDIR);
    if (!op) qox_alloc_failed();
    op->ctx = ctx_of(r);
    op->callback = gateway_quarn_op_complete;
    memcpy(op->payload, it.name, it.name_len);
    quarn_rddir_args* a = &op->args->rddir;
    // The marker has no name, so the read starts at the head of the directory. The prefix is the
    // whole object name, which also fits longer keys that begin with this one: for "a" it lets
    // "ab" through, and accept_key_records stops at the first name that is not the key's.
    a->marker = {0, it.dir_len, 0};
    a->prefix = {0, it.name_len};
    a->max_items = kKeyScanEntries;
    a->flags = QUARN_RDDIR_PREFIX | QUARN_RDDIR_DATA;
    a->page_cb = accept_key_records;
    task->op_hook = query_key_for_completed_upload_done;
    r->pending_op = op;
    g_s3gw.stats.storage_bytes_written += QUARN_OP_PAYLOAD_SIZE;
    quarn_op_submit(op);
    return 0;
}

int delete_stray_part(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Remembered so that send_upload_part_headers refuses the request, although the deletion
    // itself succeeds.
    r->part_dropped = true;
    qox_trace(7, "[%.*s] part %d put after its upload ended: deleted again", QUARN_REQ_TRACE_ID(r),
              r->part_meta.part_number);
    // r->item is still the part's put: its name and epoch. A later put of
    // the same part number has another epoch and stays.
    delete_quarn_item(r, &r->item, gateway_quarn_op_complete);
    return 0;
}

int send_upload_part_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->part_dropped) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    const std::string head = std::string("Etag: \"") + r->part_meta.etag + "\"\r\nContent-Length: 0\r\n";
    send_document(task, head, "");
    return 0;
}

// Returning 0 drops the error and lets the task continue, and returning err makes the request fail
// with the row set here. The same code means different things in different steps, hence the
// is_step tests, and the cases that recover must come before the general mapping at the end.
int32_t upload_part_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    // The upload record gone after the put, or the bucket with it: see
    // whether a completion took the upload.
    if ((err == QOX_ERR_NOT_FOUND || err == QOX_ERR_NO_DIR) && is_step(task, query_upload_after_part)) return 0;
    // No record of the key, or no bucket: nothing was completed.
    if ((err == QOX_ERR_NOT_FOUND || err == QOX_ERR_NO_DIR) && is_step(task, query_key_for_completed_upload)) {
        if (move_to_specific_subtask(task, delete_stray_part) != 0) qox_bug("no stray part step");
        task->state = GW_TASK_RERUN;
        return 0;
    }
    // Already gone (the abort's own deletion), or put again since.
    if ((err == QOX_ERR_NOT_FOUND || err == QOX_ERR_EPOCH_MISMATCH) && is_step(task, delete_stray_part)) return 0;
    if (err == QOX_ERR_NOT_FOUND && is_step(task, query_bucket)) r->error = S3_ERR_NO_SUCH_BUCKET;
    if (err == QOX_ERR_NOT_FOUND && is_step(task, query_upload)) r->error = S3_MPU_NO_SUCH_UPLOAD;
    // Comes last without a step test: a missing directory that was not handled above means the
    // bucket is gone, whichever step ran into it.
    if (err == QOX_ERR_NO_DIR) r->error = S3_ERR_NO_SUCH_BUCKET;
    return err;
}

// ---- list parts --------------------------------------------------------------------------

int validate_list_upload_parts(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (!may_manage_upload(r)) {
        mpu_fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

// An empty part-number-marker is a format error, since parse_int refuses empty text, whereas an
// empty max-parts counts as not given.
int extract_list_upload_parts_params(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->part_marker = 0;
    r->max_parts = kMaxListParts;
    r->max_parts_text.clear();
    if (const char* m = quarn_req_query(r, "part-number-marker")) {
        long v = 0;
        if (!parse_int(m, &v)) {
            mpu_fail(task, S3_MPU_PART_MARKER_FORMAT);
            return 0;
        }
        if (v < 0 || v > S3_MAX_PARTS) {
            mpu_fail(task, S3_MPU_PART_MARKER_RANGE);
            return 0;
        }
        r->part_marker = static_cast<int32_t>(v);
    }
    if (const char* m = quarn_req_query(r, "max-parts"); m && *m) {
        long v = 0;
        if (!parse_int(m, &v)) {
            mpu_fail(task, S3_MPU_MAX_PARTS_FORMAT);
            return 0;
        }
        if (v < 0) {
            mpu_fail(task, S3_MPU_MAX_PARTS_RANGE);
            return 0;
        }
        // The page is capped but the answer repeats the number asked for: max-parts=5000 lists up
        // to 1000 parts and still shows 5000 in MaxParts.
        r->max_parts = v > kMaxListParts ? kMaxListParts : static_cast<int32_t>(v);
        r->max_parts_text = std::to_string(v);
    }
    task->done(task, 0);
    return 0;
}

int query_upload_parts(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->listed_parts.clear();
    r->parts_delivered = 0;
    // Nothing to show, so storage is not asked. The answer then has no parts and is not truncated.
    if (r->max_parts == 0) {
        task->done(task, 0);
        return 0;
    }
    // The marker is exclusive: with 5, the listing starts behind the record name of part 5. Marker
    // 0 stands for the beginning, as part numbers start at 1.
    const std::string start =
        r->part_marker > 0 ? part_record_name(*r->bucket, *r->key, cur_upload_prefix(r), r->part_marker) : "";
    // One more than shown: a name beyond the page means truncated.
    list_part_dir(r, start, true, static_cast<uint32_t>(r->max_parts) + 1, true, accept_upload_parts,
                  query_upload_parts_done);
    return 0;
}

namespace {

void accept_upload_parts(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (r) {
        // Counts every name delivered, also those that do not end up in listed_parts, because the
        // truncation test is about names read and not parts accepted.
        r->parts_delivered += b->io.size;
        for_each_listed_part(r, b, [r](const s3_listed_part& p) {
            if (p.number < 0) {
                // Only noted here, as more pages may follow. send_list_upload_parts_headers turns
                // it into an error before any of the document is written.
                r->table_damaged = true;
                return;
            }
            qox_trace(7, "[%.*s] name=%.*s", QUARN_REQ_TRACE_ID(r), static_cast<int>(p.name_len), p.name);
            r->listed_parts.push_back(p.meta);
        });
    }
    b->done(b);
}

void query_upload_parts_done(quarn_op* op) { gateway_quarn_op_complete(op); }

}  // namespace

int send_list_upload_parts_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->table_damaged) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return 0;
    }
    const auto max = static_cast<size_t>(r->max_parts);
    // The listing asked for one name more than shown: when it delivered that
    // many, names follow the page (names of other uploads in between only
    // make a client ask once more).
    const bool truncated = max > 0 && r->parts_delivered > max;
    // With max-parts 2, three names are asked for. If three arrive, the answer is truncated, two
    // are shown and the third is left for the next request.
    const size_t shown = std::min(r->listed_parts.size(), max);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult xmlns=\"";
    doc += kDocNs;
    doc += "\"><Bucket>" + *r->bucket + "</Bucket><Key>" + mpu_xml_text(*r->key) + "</Key><UploadId>";
    doc.append(r->cur_upload_id, S3_UPLOAD_ID_SIZE);
    doc += "</UploadId>";
    const std::string owner(r->object_info.owner_hex, 16);
    doc += "<Initiator><ID>" + owner + "</ID><DisplayName>" + owner + "</DisplayName></Initiator>";
    doc += "<Owner><ID>" + owner + "</ID><DisplayName>" + owner + "</DisplayName></Owner>";
    doc += "<StorageClass>STANDARD</StorageClass>";
    doc += "<PartNumberMarker>" + std::to_string(r->part_marker) + "</PartNumberMarker>";
    // The next marker is the last part shown, which fits the exclusive start in
    // query_upload_parts. It is left out when there is no such part to name.
    if (truncated && shown > 0)
        doc += "<NextPartNumberMarker>" + std::to_string(r->listed_parts[shown - 1].part_number) +
               "</NextPartNumberMarker>";
    doc += "<MaxParts>" + (r->max_parts_text.empty() ? std::to_string(kMaxListParts) : r->max_parts_text) +
           "</MaxParts>";
    doc += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    for (size_t i = 0; i < shown; i++) {
        const s3_upload_part_meta& p = r->listed_parts[i];
        char when[64];
        struct tm tm = {};
        // mtime is in whole seconds, so the milliseconds are written as a fixed .000; a value of 0
        // gives 1970-01-01T00:00:00.000Z. gmtime_r fills a local tm and shares no static buffer.
        const time_t t = static_cast<time_t>(p.mtime);
        gmtime_r(&t, &tm);
        strftime(when, sizeof(when), "%Y-%m-%dT%T.000Z", &tm);
        doc += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><LastModified>" + when +
               "</LastModified><ETag>&quot;" + std::string(p.etag, 32) + "&quot;</ETag><Size>" +
               std::to_string(p.size) + "</Size></Part>";
    }
    doc += "</ListPartsResult>";
    send_document(task, "Content-Type: application/xml\r\nConnection: close\r\n", doc);
    return 0;
}

// Listing reuses the mapping of the part upload. The cases tied to the steps after a part's put
// match only while those steps run, so here the mapping of a missing bucket or upload is what
// counts.
int32_t list_upload_parts_error_cb(gateway_task* task, int32_t err) { return upload_part_error_cb(task, err); }
