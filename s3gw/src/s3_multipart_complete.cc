// Completion of multipart uploads and replacement of multipart objects (see
// s3_multipart_complete.h).
#include "s3_multipart_complete.h"

#include <openssl/evp.h>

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
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_get_object.h"
#include "s3_gw_engine.h"
#include "s3_item.h"
#include "s3_list_objects.h"
#include "s3_multipart_abort.h"
#include "s3_multipart_upload.h"
#include "s3_object_meta.h"
#include "s3_put_bucket.h"
#include "s3_parse.h"
#include "s3_request.h"
#include "s3_rollforward.h"
#include "s3_tasks.h"
#include "s3_upload_intents.h"
#include "s3_upload_records.h"
#include "s3_xml.h"

namespace {

// Text for an element of a response document.
std::string mpu_xml_text(std::string_view text) {
    std::string out;
    xml_escape_append(&out, text);
    return out;
}

constexpr uint32_t kRecvUnit = 65536;
constexpr char kDocNs[] = "http://s3.amazonaws.com/doc/2006-03-01/";

bool is_step(const gateway_task* task, gateway_task_step_fn step) {
    return task->index >= 0 && task->index < task->count && task->chain[task->index] == step;
}

int op_error(const quarn_op* op) {
    return op->state == QUARN_OP_FAILED ? static_cast<int>(op->err ? op->err : 1) : 0;
}

// End the request at once with `row` (from a completion, not a step).
void end_request(quarn_req* r, int row) {
    const uint64_t id = r->gw_req_id;
    r->replacing = false;
    r->task.state = GW_TASK_FINISHED;
    if (r->fcgi_req) send_error_response(r, r->error ? r->error : row);
    complete_req(id);
}

// The request of a finished op; null when its result no longer matters.
quarn_req* waiting_req(quarn_op* op) {
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return nullptr;
    if (r->pending_op == op) r->pending_op = nullptr;
    if (op->state == QUARN_OP_FAILED)
        qox_trace(7, "[%.*s] Operation failed with code %u: %s", QUARN_REQ_TRACE_ID(r), op->err,
                  qox_strerror(static_cast<int>(op->err)));
    if (r->task.state == GW_TASK_ABORTED) {
        complete_req(r->gw_req_id);
        return nullptr;
    }
    // A replacement started from an error callback holds the chain
    // (FINISHED) until the name is free.
    if (r->task.state == GW_TASK_FINISHED && !r->replacing) {
        end_request(r, storage_failure(r, op_error(op)));
        return nullptr;
    }
    return r;
}

// The text content of an element: false when it has none.
bool element_text(const xmlNode* n, std::string* out) {
    out->clear();
    bool any = false;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) *out += reinterpret_cast<const char*>(c->content);
            any = true;
        } else if (c->type == XML_ELEMENT_NODE) {
            return false;
        }
    }
    return any && !out->empty();
}

// PartNumber and ETag of one part element.
int extract_params_from_part_entry(const xmlNode* part, long* number, char etag[33]) {
    std::string pn, et;
    int seen_pn = 0, seen_et = 0;
    for (const xmlNode* c = part->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (s3_xml_is(c, "PartNumber")) {
            if (seen_pn++ || !element_text(c, &pn)) return S3_MPU_MALFORMED_XML;
        } else if (s3_xml_is(c, "ETag")) {
            if (seen_et++ || !element_text(c, &et)) return S3_MPU_MALFORMED_XML;
        } else {
            return S3_MPU_MALFORMED_XML;
        }
    }
    if (!seen_pn || !seen_et || pn.size() < 1 || pn.size() > 5) return S3_MPU_MALFORMED_XML;
    // 33 to 35 characters ("<32 digits>" with its quotes, or with one of
    // them); also 32 bare digits, as some clients strip the quotes.
    if (et.size() < 32 || et.size() > 35) return S3_MPU_MALFORMED_XML;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(pn.c_str(), &end, 0);
    if (end == pn.c_str() || *end != '\0' || errno == ERANGE) return S3_MPU_MALFORMED_XML;
    *number = v;
    const size_t from = (et[0] == '"' && et.size() >= 34 && et[33] == '"') ? 1 : 0;
    memcpy(etag, et.data() + from, 32);
    etag[32] = '\0';
    return 0;
}

void complete_multipart_buffer_ready(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_receive(r, b);
    qox_trace(7, "[%.*s] fcgi_buf->done=%d,fcgi_buf->data=%.*s", QUARN_REQ_TRACE_ID(r), static_cast<int>(b->fb.done),
              static_cast<int>(b->fb.done > 4096 ? 4096 : b->fb.done), reinterpret_cast<const char*>(b->fb.data));
    r->state_flags |= QUARN_STATE_BODY_IN;
    int row = 0;
    if (b->fb.done != r->content_length) {
        row = S3_MPU_MALFORMED_XML;   // the body ended early
    } else {
        xmlDocPtr doc = nullptr;
        if (s3_xml_parse_request(reinterpret_cast<const char*>(b->fb.data), b->fb.done, &doc) != 0)
            row = S3_MPU_MALFORMED_XML;
        else
            row = process_complete_multipart_doc(r, doc);
        if (doc) xmlFreeDoc(doc);
    }
    gw_buf_release(b);
    if (row)
        mpu_fail(&r->task, row);
    else
        r->task.done(&r->task, 0);
}

void accept_upload_parts_for_upload_check(quarn_op_buf* b) {
    quarn_op* op = quarn_op_from_buff(b);
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (r) {
        for_each_listed_part(r, b, [r](const s3_listed_part& p) {
            if (p.number < 0) {
                r->table_damaged = true;
                return;
            }
            auto it = r->parts.find(p.number);
            if (it == r->parts.end()) return;
            s3_part_node& n = it->second;
            // The stored ETag is lower-case: an upper-case one names no part.
            if (memcmp(p.meta.etag, n.etag, 32) != 0) {
                if (!r->error) r->error = S3_MPU_INVALID_PART;
                return;
            }
            memset(n.part_name, 0, sizeof(n.part_name));
            memcpy(n.part_name, p.name, p.name_len);
            n.size = p.meta.size;
        });
    }
    b->done(b);
}

void check_upload_parts_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    gateway_task* task = &r->task;
    if (int err = op_error(op)) {
        task->done(task, err);
        return;
    }
    if (r->table_damaged) {
        mpu_fail(task, S3_ERR_INTERNAL);
        return;
    }
    if (r->error) {
        mpu_fail(task, r->error);
        return;
    }
    uint64_t offset = 0;
    r->parts_num = 0;
    for (auto& [number, n] : r->parts) {
        if (!n.part_name[0]) {
            mpu_fail(task, S3_MPU_INVALID_PART);
            return;
        }
        if (number != r->last_part_number && n.size < S3_MIN_PART_SIZE) {
            mpu_fail(task, S3_MPU_ENTITY_TOO_SMALL);
            return;
        }
        n.offset = offset;
        offset += n.size;
        r->parts_num++;
    }
    r->object_info.meta.size = offset;
    task->done(task, 0);
}

void create_object_from_upload_done(quarn_op* op);

void create_again(quarn_req* r) { create_object_from_upload(&r->task); }
void create_already_done(quarn_req* r) { r->task.done(&r->task, 0); }

}  // namespace

int process_complete_multipart_doc(quarn_req* r, xmlDoc* doc) {
    r->parts.clear();
    r->last_part_number = 0;
    const xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root || !s3_xml_is(root, "CompleteMultipartUpload")) return S3_MPU_MALFORMED_XML;
    long prev = 0;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        long number = 0;
        char etag[33];
        if (int row = extract_params_from_part_entry(c, &number, etag)) return row;
        if (number < prev + 1) return S3_MPU_INVALID_PART_ORDER;
        // Part numbers beyond the largest name no part that can exist.
        if (number > S3_MAX_PARTS) return S3_MPU_INVALID_PART;
        s3_part_node& n = r->parts[static_cast<int32_t>(number)];
        memset(&n, 0, sizeof(n));
        n.part_number = static_cast<int32_t>(number);
        memcpy(n.etag, etag, sizeof(n.etag));
        prev = number;
        r->last_part_number = static_cast<int32_t>(number);
    }
    return 0;
}

void multipart_etag(const quarn_req* r, char* out, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) qox_alloc_failed();
    for (const auto& [number, n] : r->parts) EVP_DigestUpdate(ctx, n.etag, 32);
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    char hex[33];
    for (unsigned i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    snprintf(out, size, "%s-%d", hex, static_cast<int>(r->parts.size()));
}

int validate_complete_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (int row = check_key_storable(*r->key)) {
        mpu_fail(task, row);
        return 0;
    }
    if (!mpu_check_bucket_write(task)) return 0;
    if (strncmp(r->user_info.user_id, r->object_info.owner_hex, 16) != 0) {
        mpu_fail(task, S3_ERR_ACCESS_DENIED);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int read_complete_multipart_doc(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->content_length == 0) {
        mpu_fail(task, S3_MPU_MISSING_BODY);
        return 0;
    }
    const uint64_t size = (r->content_length + kRecvUnit - 1) / kRecvUnit * kRecvUnit;
    gw_buf* b = gw_buf_alloc(r, static_cast<uint32_t>(size), nullptr, complete_multipart_buffer_ready);
    if (!b) qox_alloc_failed();
    if (gw_fcgi_io_start_receive(r, b) != 0) {
        gw_buf_release(b);
        mpu_fail(task, S3_ERR_INTERNAL);
    }
    return 0;
}

int check_upload_parts(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->parts.empty()) {
        mpu_fail(task, S3_MPU_MALFORMED_XML);
        return 0;
    }
    r->last_part_number = r->parts.rbegin()->first;
    r->table_damaged = false;
    list_part_dir(r, "", false, 0, true, accept_upload_parts_for_upload_check, check_upload_parts_done);
    return 0;
}

int compute_multipart_etag(gateway_task* task) {
    quarn_req* r = task_req(task);
    multipart_etag(r, r->object_info.meta.etag, sizeof(r->object_info.meta.etag));
    qox_trace(7, "[%.*s] quarn_req->object_info.etag=%s", QUARN_REQ_TRACE_ID(r), r->object_info.meta.etag);
    task->done(task, 0);
    return 0;
}

int create_object_from_upload(gateway_task* task) {
    quarn_req* r = task_req(task);
    s3_object_info& oi = r->object_info;
    const bool versioned = r->bucket_info.versioning == S3_VERSIONING_ENABLED;
    oi.meta.ctime_us = r->complete_time_us;
    const uint64_t version = object_version_id(r->complete_time_us, versioned);
    if (versioned)
        oi.meta.flags &= ~S3_OBJ_NULL_VERSION;
    else
        oi.meta.flags |= S3_OBJ_NULL_VERSION;
    oi.meta.flags |= S3_OBJ_MULTIPART;
    format_version_id(version, oi.version_id);
    oi.meta.mtime = time(nullptr);
    oi.meta.upload_status = S3_UPLOAD_COMPLETED;
    r->item = {};
    if (int row = make_object_name(&r->item, *r->bucket, *r->key, version)) {
        mpu_fail(task, row);
        return 0;
    }
    init_quarn_item_epoch(&r->item);
    r->item.version_id = version;
    r->item.name_flags |= S3_NAME_NOT_REPLACEABLE;
    r->item.item_flags = QUARN_ITEM_REPLACE;
    uint32_t len = 0;
    if (int row = build_object_blob(r, &oi, &r->meta_entries, &r->object_acl, r->meta_buf, sizeof(r->meta_buf),
                                    &len)) {
        mpu_fail(task, row);
        return 0;
    }
    r->meta_len = len;
    r->item.meta = r->meta_buf;
    r->item.meta_len = len;
    put_parts_table_item(r, &r->item, qox_get_le64(oi.meta.owner_id), create_object_from_upload_done);
    return 0;
}

namespace {

void create_object_from_upload_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    const int err = op_error(op);
    if (err == QOX_ERR_EXISTS) {
        // A multipart object holds the name.
        replace_multipart_object(r, create_again, create_already_done);
        return;
    }
    r->task.done(&r->task, err);
}

}  // namespace

int send_complete_upload_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    const char* server = quarn_req_param(r, "SERVER_NAME");
    if (!server) qox_bug("request without SERVER_NAME");
    qox_fcgi_writer w;
    const std::string key = mpu_xml_text(*r->key);
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult xmlns=\"";
    doc += kDocNs;
    doc += "\"><Location>http://" + *r->bucket + "." + mpu_xml_text(server) + "/" + key + "</Location><Bucket>" +
           *r->bucket + "</Bucket><Key>" + key + "</Key><ETag>&quot;" + r->object_info.meta.etag +
           "&quot;</ETag></CompleteMultipartUploadResult>";
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(doc.size() + 1024)) != 0) qox_fatal("Unable allocate memory");
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "Content-Type: application/xml\r\n");
    if (r->bucket_info.versioning == S3_VERSIONING_ENABLED)
        rc |= qox_fcgi_puts(&w, "x-amz-version-id: %s\r\n", r->object_info.version_id);
    rc |= qox_fcgi_puts(&w, "\r\n");
    rc |= qox_fcgi_write(&w, doc.data(), doc.size());
    flush_response(r, &w, rc);
    task->done(task, 0);
    return 0;
}

namespace {

void intent_dropped(quarn_op*) { g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE; }

// A completion that found the upload already owned by another completion
// (or an abort) never passed its point of no return: its intent record
// goes at once. Left in place, its roll-forward would find the upload
// completing (by the other one) and build a second object from this
// request's parts table. (A failed update is not dropped this way: it may
// have been applied before its reply was lost.)
void drop_intent_record(quarn_req* r) {
    if (r->intent_name.empty()) return;
    quarn_item it{};
    if (!set_item_name(&it, r->intent_name, 5)) return;
    quarn_op* pending = r->pending_op;
    delete_quarn_item(r, &it, intent_dropped);
    r->pending_op = pending;   // not the request's op: it outlives the request
    r->intent_name.clear();
}

}  // namespace

// ---- a completion repeated after it succeeded ------------------------------------------------

namespace {

// The key's latest version was listed: nothing under the key (or a record
// that does not read) is no completed upload.
void completed_lookup_done(quarn_op* op) {
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    if (r->error == S3_ERR_NONE && (r->latest.no_match || !r->latest.found)) {
        end_request(r, S3_MPU_NO_SUCH_UPLOAD);
        return;
    }
    query_latest_object_done(op);
}

// The upload record is gone: the answer of a completion that succeeded,
// when the key's current object was made from this upload (by this
// requester) and the document names the same parts.
constexpr gateway_task_step_fn kCompletedAgain[] = {query_completed_object, check_completed_object,
                                                    read_complete_multipart_doc, check_same_completion,
                                                    send_complete_upload_headers};

void switch_to_completed_again(gateway_task* task) {
    task->chain = kCompletedAgain;
    task->count = static_cast<int32_t>(sizeof kCompletedAgain / sizeof kCompletedAgain[0]);
    task->index = 0;
    task->state = GW_TASK_RERUN;
}

}  // namespace

int query_completed_object(gateway_task* task) { return query_key_latest(task, completed_lookup_done); }

int check_completed_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    const s3_object_meta& m = r->object_info.meta;
    if ((m.flags & S3_OBJ_DELETE_MARKER) || !(m.flags & S3_OBJ_MULTIPART) ||
        memcmp(m.upload_id, r->cur_upload_id, S3_UPLOAD_ID_SIZE) != 0) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    // The checks of a first completion: WRITE on the bucket, and the
    // upload's initiator (the object's owner).
    return validate_complete_upload(task);
}

int check_same_completion(gateway_task* task) {
    quarn_req* r = task_req(task);
    char etag[S3_OBJECT_ETAG_FIELD];
    multipart_etag(r, etag, sizeof etag);
    if (strncmp(etag, r->object_info.meta.etag, sizeof etag) != 0) {
        mpu_fail(task, S3_MPU_NO_SUCH_UPLOAD);
        return 0;
    }
    task->done(task, 0);
    return 0;
}

int32_t complete_upload_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err == QOX_ERR_NOT_FOUND) {
        if (is_step(task, query_bucket)) {
            r->error = S3_ERR_NO_SUCH_BUCKET;
            return err;
        }
        if (is_step(task, query_upload)) {
            // Perhaps completed already: a retry whose first answer was lost.
            switch_to_completed_again(task);
            return 0;
        }
        if (is_step(task, query_completed_object)) {
            r->error = S3_MPU_NO_SUCH_UPLOAD;
            return err;
        }
        if (is_step(task, delete_upload) || is_step(task, delete_unreferenced_upload_parts) ||
            is_step(task, delete_tmp_record))
            return 0;
    }
    if (err == QOX_ERR_NO_DIR) r->error = S3_ERR_NO_SUCH_BUCKET;
    // The bucket was made again since: no upload of the old one is in it.
    if (err == QOX_ERR_DIR_VERSION && is_step(task, query_completed_object)) r->error = S3_MPU_NO_SUCH_UPLOAD;
    if (is_step(task, set_upload_status_completing)) {
        // Another completion or abort changed the upload first, or has
        // finished it.
        if (err == QOX_ERR_EXISTS || err == QOX_ERR_EPOCH_MISMATCH) r->error = S3_MPU_OPERATION_ABORTED;
        if (err == QOX_ERR_NOT_FOUND) r->error = S3_MPU_NO_SUCH_UPLOAD;
        // 70: the status read was no longer "in progress"; the update was
        // not even tried.
        if (err == QOX_ERR_EXISTS) drop_intent_record(r);
        return err;
    }
    if (err == QOX_ERR_EXISTS && is_step(task, add_tmp_complete_upload_record)) {
        task->state = GW_TASK_RERUN;   // a new clock value names another record
        return 0;
    }
    return err;
}

// ---- replacement of a multipart object --------------------------------------------------------

namespace {

void replace_query_done(quarn_op* op);
void replace_intent_done(quarn_req* r, int err);
void replace_delete_done(quarn_op* op);

void query_name_to_replace(quarn_req* r) {
    quarn_item it = r->item;
    it.item_flags = 0;
    query_quarn_item(r, &it, replace_query_done);
}

void replace_query_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    const int err = op_error(op);
    if (err == QOX_ERR_NOT_FOUND) {
        r->replace_again(r);   // gone meanwhile: the name is free
        return;
    }
    if (err) {
        end_request(r, storage_failure(r, err));
        return;
    }
    const quarn_blob d = op->args->query.name_data;
    s3_object_info old{};
    const bool reads = d.off <= QUARN_OP_REPLY_SIZE && d.len <= QUARN_OP_REPLY_SIZE - d.off;
    if (r->replace_for_delete) {
        uint32_t used = 0;
        // A deletion removes only the multipart object it was asked for: a
        // record that no longer carries its upload id is another object.
        if (!reads || read_object_metadata(op->reply + d.off, d.len, &old, nullptr, &used) != 0 ||
            !(old.meta.flags & S3_OBJ_MULTIPART) ||
            memcmp(old.meta.upload_id, r->del_upload_id, S3_UPLOAD_ID_SIZE) != 0) {
            r->replace_again(r);
            return;
        }
        r->del_epoch = qox_get_le64(op->args->query.record + QREC_OFF_EPOCH);
        replace_intent_done(r, 0);
        return;
    }
    uint32_t used = 0;
    if (d.off > QUARN_OP_REPLY_SIZE || d.len > QUARN_OP_REPLY_SIZE - d.off ||
        read_object_metadata(op->reply + d.off, d.len, &old, nullptr, &used) != 0 ||
        !(old.meta.flags & S3_OBJ_MULTIPART)) {
        // Only multipart objects refuse replacement.
        qox_log(1, "[%.*s] the name of %s cannot be replaced", QUARN_REQ_TRACE_ID(r), r->key->c_str());
        end_request(r, S3_ERR_INTERNAL);
        return;
    }
    if (r->replace_already && (r->object_info.meta.flags & S3_OBJ_MULTIPART) &&
        memcmp(old.meta.upload_id, r->object_info.meta.upload_id, S3_UPLOAD_ID_SIZE) == 0 &&
        old.meta.ctime_us == r->object_info.meta.ctime_us) {
        // This completion's own object, made by an earlier attempt.
        r->replace_already(r);
        return;
    }
    const bool same_intent =
        r->del_upload_id[0] && memcmp(r->del_upload_id, old.meta.upload_id, S3_UPLOAD_ID_SIZE) == 0;
    r->del_epoch = qox_get_le64(op->args->query.record + QREC_OFF_EPOCH);
    r->del_version = (old.meta.flags & S3_OBJ_NULL_VERSION) ? 0 : ~old.meta.ctime_us;
    memcpy(r->del_upload_id, old.meta.upload_id, S3_UPLOAD_ID_SIZE);
    r->del_upload_id[S3_UPLOAD_ID_SIZE] = '\0';
    if (same_intent) {
        // The intent record for this object's parts exists: its name record
        // changed epoch since (an ACL update), delete it by the new one.
        replace_intent_done(r, 0);
        return;
    }
    add_tmp_delete_upload_record(r, replace_intent_done);
}

void replace_intent_done(quarn_req* r, int err) {
    if (err) {
        end_request(r, storage_failure(r, err));
        return;
    }
    quarn_item it = r->item;
    it.item_flags = 0;
    it.epoch = r->del_epoch;
    delete_quarn_item(r, &it, replace_delete_done);
}

void replace_delete_done(quarn_op* op) {
    quarn_req* r = waiting_req(op);
    if (!r) return;
    const int err = op_error(op);
    if (err == QOX_ERR_NOT_FOUND || err == QOX_ERR_EPOCH_MISMATCH) {
        // Gone, or rewritten since it was read: look again.
        query_name_to_replace(r);
        return;
    }
    if (err) {
        end_request(r, storage_failure(r, err));
        return;
    }
#ifdef QUARN_TEST_HOOKS
    s3_gw_test_point(&r->task, "delete_object");
#endif
    // The object is gone: its parts go once this request ends (a
    // roll-forward deletes them itself).
    if (!(r->req_flags & QUARN_REQ_INTERNAL) && !r->del_intent_name.empty())
        r->parts_intents.push_back(r->del_intent_name);
    r->replace_again(r);
}

}  // namespace

void replace_multipart_object(quarn_req* r, void (*again)(quarn_req* r), void (*already)(quarn_req* r)) {
    r->replace_again = again;
    r->replace_already = already;
    r->replace_for_delete = false;
    query_name_to_replace(r);
}

namespace {

// The name is free: the held chain runs its creation step again.
void resume_create(quarn_req* r) {
    r->replacing = false;
    r->task.state = GW_TASK_RUNNING;
    start_cur_sub_task(&r->task);
}

}  // namespace

int32_t replace_multipart_object(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    if (err != QOX_ERR_EXISTS) return err;
    r->replacing = true;
    task->state = GW_TASK_FINISHED;
    replace_multipart_object(r, resume_create, nullptr);
    return 0;
}

namespace {

void multipart_delete_done(quarn_req* r) { r->task.done(&r->task, 0); }

void multipart_delete_intent_done(quarn_req* r, int err) {
    if (err) {
        end_request(r, storage_failure(r, err));
        return;
    }
    r->intent_written = true;
    replace_intent_done(r, 0);
}

}  // namespace

void delete_multipart_object(gateway_task* task) {
    quarn_req* r = task_req(task);
    r->replace_again = multipart_delete_done;
    r->replace_already = nullptr;
    r->replace_for_delete = true;
    if (!r->intent_written) {
        memcpy(r->del_upload_id, r->object_info.meta.upload_id, S3_UPLOAD_ID_SIZE);
        r->del_upload_id[S3_UPLOAD_ID_SIZE] = '\0';
        r->del_epoch = r->item.epoch;
        r->del_version = r->item.version_id;
        add_tmp_delete_upload_record(r, multipart_delete_intent_done);
        return;
    }
    replace_intent_done(r, 0);
}
