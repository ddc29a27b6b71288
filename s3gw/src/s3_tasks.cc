// The operation table and the step flow (see s3_tasks.h).
#include "s3_tasks.h"

#include <cstdio>
#include <cstring>

#include "qox/log.h"
#include "quarn_api.h"
#include "s3_acl_ops.h"
#include "s3_delete_object.h"
#include "s3_errors.h"
#include "s3_get_object.h"
#include "s3_bucket_query.h"
#include "s3_bucket_versioning.h"
#include "s3_delete_bucket.h"
#include "s3_get_service.h"
#include "s3_grants.h"
#include "s3_list_objects.h"
#include "s3_list_uploads.h"
#include "s3_list_versions.h"
#include "s3_put_bucket.h"
#include "s3_post_object.h"
#include "s3_put_object.h"
#include "s3_gw_engine.h"
#include "s3_multipart_abort.h"
#include "s3_multipart_complete.h"
#include "s3_multipart_read.h"
#include "s3_multipart_upload.h"
#include "s3_upload_intents.h"
#include "s3_upload_records.h"
#include "s3_request.h"
#include "s3_rollforward.h"
#include "s3_user_steps.h"

namespace {

// Holds the step chains of the S3 operations and moves a request along its chain.
// construct_request_tag turns the method, bucket, key and sub-resource into a text tag, and
// get_s3_api_task_by_request looks that tag up in g_tasks, whose rows carry a chain, an error
// callback and a starting state. A step reports its result to generic_task_done_cb, either
// directly through task->done or by way of gateway_quarn_op_complete when a storage operation had
// to finish first. From there the next step runs, or an error is answered and the request
// completed. Both callbacks can end the request, so they keep its id and not just a pointer.
constexpr int kTrace = 8;

// Chains. Operations not served yet authenticate, then answer 405.
constexpr gateway_task_step_fn kGetService[] = {lookup_user_info, auth_request, validate_get_service,
                                                query_user_buckets, send_get_service_headers};
// The grants are settled before anything is stored. The temporary record goes in ahead of the stat
// entry, the user's link and the bucket, and is deleted after the steps for a lost conflict, so a
// request that stops halfway still leaves a record of what it had begun. Keep new writes between
// those two steps.
constexpr gateway_task_step_fn kPutBucket[] = {
    lookup_user_info,   auth_request,      read_bucket_location_conf, prepare_for_put_bucket,
    check_acl_grants_by_id, check_acl_grants_by_email, merge_acl_grants_by_id_and_email,
    query_bucket,       add_tmp_put_bucket_record, add_bucket_stat_entry, add_bucket_to_user,
    create_bucket,      reread_bucket_on_conflict, delete_lost_stat_entry, delete_lost_link,
    delete_tmp_record,  send_put_bucket_headers};
constexpr gateway_task_step_fn kHeadBucket[] = {lookup_user_info, auth_request, query_bucket, validate_head_bucket,
                                                send_head_bucket_headers};
// Multipart uploads. Parts are deleted before the upload record: the
// record is what leads to them.
constexpr gateway_task_step_fn kInitiateUpload[] = {
    lookup_user_info, auth_request, query_bucket, validate_initiate_multipart_upload,
    prepare_for_initiate_multipart_upload, create_multipart_upload, send_initiate_multipart_upload_headers};
// The upload is read before the part is created and once more afterwards, because a complete or an
// abort of the same upload can run in between. The steps that deal with a completed key and a
// stray part depend on that second read and must stay behind it.
constexpr gateway_task_step_fn kUploadPart[] = {lookup_user_info,       auth_request,       query_bucket,
                                                query_upload,           validate_upload_part, prepare_for_upload_part,
                                                create_upload_part,     query_upload_after_part,
                                                query_key_for_completed_upload, delete_stray_part,
                                                send_upload_part_headers};
constexpr gateway_task_step_fn kListParts[] = {
    lookup_user_info,           auth_request,       query_bucket,  query_upload, validate_list_upload_parts,
    extract_list_upload_parts_params, query_upload_parts, send_list_upload_parts_headers};
// The intent record is put before the upload's status changes and removed after the upload is
// gone. Moving delete_tmp_record forward would leave a half-done abort with nothing that names its
// key and upload id.
constexpr gateway_task_step_fn kAbortUpload[] = {
    lookup_user_info,           auth_request,        query_bucket,   query_upload,     validate_abort_upload,
    add_tmp_abort_upload_record, set_upload_status_aborting, delete_upload_parts, delete_upload, delete_tmp_record,
    send_abort_upload_headers};
// The document and the parts are checked before the intent record is put, so a request refused
// there leaves no record behind. The object is created before unreferenced parts and the upload
// are deleted: until it exists, the upload is the only thing that leads to the data.
constexpr gateway_task_step_fn kCompleteUpload[] = {
    lookup_user_info,           auth_request,          query_bucket,         query_upload,
    validate_complete_upload,   read_complete_multipart_doc, check_upload_parts, add_tmp_complete_upload_record,
    set_upload_status_completing, compute_multipart_etag, create_object_from_upload, delete_unreferenced_upload_parts,
    delete_upload,              delete_tmp_record,     send_complete_upload_headers};
// The grant steps are the same functions that PUT Bucket and the two acl chains use, so a change
// to them reaches all four operations. They run before create_object because the object is stored
// with the merged result.
constexpr gateway_task_step_fn kPutObject[] = {lookup_user_info,       auth_request,
                                               try_get_bucket_acl_and_meta_from_cache,
                                               query_bucket,           validate_put_object,
                                               prepare_for_put_object, check_acl_grants_by_id,
                                               check_acl_grants_by_email, merge_acl_grants_by_id_and_email,
                                               create_object,          send_put_object_headers};
constexpr gateway_task_step_fn kGetBucketAcl[] = {lookup_user_info, auth_request, query_bucket,
                                                  validate_get_bucket_acl, get_users_info_for_acl_listing,
                                                  send_get_bucket_acl_headers};
// The cache entry is dropped after the bucket record is updated. In the opposite order, another
// request could read the old record in between and put it back into the cache.
constexpr gateway_task_step_fn kPutBucketAcl[] = {
    lookup_user_info,     auth_request,  try_get_bucket_acl_and_meta_from_cache, query_bucket,
    validate_put_bucket_acl, read_acl_doc, parse_acl_doc, check_acl_doc_owner, check_acl_grants_by_id,
    check_acl_grants_by_email, merge_acl_grants_by_id_and_email,
    update_bucket_meta,   invalidate_bucket_cache_entry, send_put_bucket_acl_headers};
// The bucket comes first, then the latest object, and the delete marker check precedes validation,
// since a marker has no ACL to validate against. The body is read only after validation, so a
// refused caller's document is never parsed.
constexpr gateway_task_step_fn kPutObjectAcl[] = {
    lookup_user_info,       auth_request,         try_get_bucket_meta_from_cache, query_bucket,
    query_latest_object,    check_delete_marker,  validate_put_object_acl,        read_acl_doc,
    parse_acl_doc,          check_acl_doc_owner,  check_acl_grants_by_id,         check_acl_grants_by_email,
    merge_acl_grants_by_id_and_email, update_object_acl, send_put_object_acl_headers};
constexpr gateway_task_step_fn kGetObjectAcl[] = {
    lookup_user_info,    auth_request,        try_get_bucket_meta_from_cache, query_bucket,
    query_latest_object, check_delete_marker, validate_get_object_acl,        get_users_info_for_acl_listing,
    send_get_object_acl_headers};
constexpr gateway_task_step_fn kGetBucket[] = {
    lookup_user_info,          auth_request,  try_get_bucket_acl_and_meta_from_cache, query_bucket, validate_get_bucket,
    extract_get_bucket_params, query_objects, send_get_bucket_headers};
// The null version of the first object is looked up before the listing itself, so its result is at
// hand when query_object_versions runs.
constexpr gateway_task_step_fn kGetBucketVersions[] = {lookup_user_info,
                                                       auth_request,
                                                       try_get_bucket_acl_and_meta_from_cache,
                                                       query_bucket,
                                                       validate_get_bucket,
                                                       extract_get_bucket_object_versions_params,
                                                       first_object_query_null_version,
                                                       query_object_versions,
                                                       send_get_bucket_object_versions_headers};
// The bucket record is always read from storage here.
constexpr gateway_task_step_fn kGetBucketUploads[] = {lookup_user_info,     auth_request,
                                                      query_bucket,         validate_get_bucket,
                                                      extract_list_uploads_params, query_uploads,
                                                      send_list_uploads_headers};
// GET Object: a multipart object's parts table is read and the parts of
// the range found before the headers; reads of multipart objects branch
// off in read_object.
constexpr gateway_task_step_fn kGetObject[] = {
    lookup_user_info,    auth_request,         refuse_anonymous_overrides,     try_get_bucket_meta_from_cache, query_bucket,
    query_latest_object, check_delete_marker,  validate_get_object,            check_and_process_range_header,
    query_parts_table_info, read_parts_table,  query_parts_for_read,           send_get_object_headers,
    read_object};
// Same steps as GET Object up to the range header, then straight to the headers: no parts table is
// read and no body follows. The two rows also share get_object_error_cb, so keep the common steps
// alike.
constexpr gateway_task_step_fn kHeadObject[] = {
    lookup_user_info,    auth_request,        refuse_anonymous_overrides,     try_get_bucket_meta_from_cache, query_bucket,
    query_latest_object, check_delete_marker, validate_get_object,            check_and_process_range_header,
    send_get_object_headers};
constexpr gateway_task_step_fn kDeleteObject[] = {
    lookup_user_info,       auth_request,           try_get_bucket_acl_and_meta_from_cache,
    query_bucket,           validate_delete_object, query_object_on_delete,
    delete_object,          create_delete_marker,   send_delete_object_headers};
constexpr gateway_task_step_fn kGetBucketLocation[] = {lookup_user_info, auth_request, query_bucket,
                                                       send_bucket_location_headers};
constexpr gateway_task_step_fn kGetBucketVersioning[] = {lookup_user_info, auth_request, query_bucket,
                                                         validate_bucket_versioning_request,
                                                         send_get_bucket_versioning_headers};
// As with the bucket ACL, the cache entry is invalidated only after the new record is stored, so
// that a concurrent reader cannot cache the old versioning state again.
constexpr gateway_task_step_fn kPutBucketVersioning[] = {
    lookup_user_info,  auth_request,        try_get_bucket_acl_and_meta_from_cache,
    query_bucket,      validate_bucket_versioning_request, read_versioning_doc,
    update_bucket_meta, invalidate_bucket_cache_entry, send_put_bucket_versioning_headers};
// The bucket must be found empty before the temporary record is put. The stat entry and the user's
// link then go before the bucket itself, with the two restore steps later in the same chain to put
// them back. The temporary record is deleted after those, so it covers the undoing as well as the
// deletion.
constexpr gateway_task_step_fn kDeleteBucket[] = {
    lookup_user_info,           auth_request,            try_get_bucket_meta_from_cache, query_bucket,
    validate_delete_bucket,     prepare_for_delete_bucket, check_bucket_empty,         add_tmp_delete_bucket_record,
    delete_stat_entry_for_bucket, delete_bucket_from_user, delete_bucket,              query_upload_for_delete,
    delete_upload_parts,        delete_upload,           restore_bucket_stat_entry,    restore_bucket_link,
    delete_tmp_record,          invalidate_bucket_cache_entry, send_delete_bucket_headers};
// Browser POST: the form authenticates; the file goes through PUT
// Object's put.
constexpr gateway_task_step_fn kPostObject[] = {
    process_multipart_boundary, read_form_data,          get_post_auth_info,
    lookup_user_info,           authenticate_and_validate_policy, try_get_bucket_acl_and_meta_from_cache,
    query_bucket,               validate_put_object,     prepare_for_post_object,
    create_object,              send_post_object_headers};
constexpr gateway_task_step_fn kNotServed[] = {lookup_user_info, auth_request, step_not_implemented};

// N is deduced from the array, so the step count follows the chain when steps are added or
// removed. The other fields describe a task standing at its first step: running, index 0, no hook
// and no context.
template <size_t N>
constexpr gateway_task row(const char* tag, int32_t type, gateway_task_error_fn error,
                           const gateway_task_step_fn (&chain)[N]) {
    return gateway_task{
        /* done */ generic_task_done_cb,
        /* op_hook */ nullptr,
        /* error */ error,
        /* type */ type,
        /* tag */ tag,
        /* state */ GW_TASK_RUNNING,
        /* context */ nullptr,
        /* chain */ chain,
        /* count */ static_cast<int32_t>(N),
        /* index */ 0,
    };
}

}  // namespace

// Row numbers and types are an interface (statistics, other units).
const gateway_task g_tasks[S3_GW_TASK_ROWS] = {
    row("GET Service", 0, get_service_error_cb, kGetService),
    row("PUT Bucket", 1, put_bucket_error_cb, kPutBucket),
    row("HEAD Bucket", 2, head_bucket_error_cb, kHeadBucket),
    row("DELETE Bucket", 3, delete_bucket_error_cb, kDeleteBucket),
    row("PUT Object", 11, put_object_error_cb, kPutObject),
    row("GET Object", 13, get_object_error_cb, kGetObject),
    row("HEAD Object", 12, get_object_error_cb, kHeadObject),
    row("DELETE Object", 14, delete_object_error_cb, kDeleteObject),
    row("GET Bucket", 4, get_bucket_error_cb, kGetBucket),
    row("PUT Bucket acl", 5, put_bucket_acl_error_cb, kPutBucketAcl),
    row("PUT Object acl", 15, put_object_acl_error_cb, kPutObjectAcl),
    row("GET Bucket acl", 6, get_bucket_acl_error_cb, kGetBucketAcl),
    row("GET Object acl", 16, get_object_error_cb, kGetObjectAcl),
    row("GET Bucket location", 23, get_bucket_location_error_cb, kGetBucketLocation),
    row("PUT Bucket versioning", 7, bucket_versioning_request_error_cb, kPutBucketVersioning),
    row("GET Bucket versioning", 8, bucket_versioning_request_error_cb, kGetBucketVersioning),
    row("GET Bucket versions", 9, get_bucket_object_versions_error_cb, kGetBucketVersions),
    row("POST Object uploads", 17, initiate_upload_error_cb, kInitiateUpload),
    row("PUT Object uploadId", 18, upload_part_error_cb, kUploadPart),
    row("GET Bucket uploads", 10, get_bucket_error_cb, kGetBucketUploads),
    row("GET Object uploadId", 19, list_upload_parts_error_cb, kListParts),
    row("DELETE Object uploadId", 20, abort_upload_error_cb, kAbortUpload),
    row("POST Object uploadId", 21, complete_upload_error_cb, kCompleteUpload),
    row("POST Object", 22, put_object_error_cb, kPostObject),
    row("POST Bucket", 22, put_object_error_cb, kPostObject),
};

// Hands the error back unchanged, so generic_task_done_cb sees a nonzero result and ends the
// request. An error callback that has dealt with the failure returns 0 instead.
int32_t keep_error_cb(gateway_task*, int32_t err) { return err; }

int step_not_implemented(gateway_task* task) {
    // The error row is set before done is called, because done sends the response at once and
    // would otherwise answer with S3_ERR_INTERNAL.
    task_req(task)->error = S3_ERR_METHOD_NOT_ALLOWED;
    // 1 means only that the step failed. The request may be completed inside this call, so the
    // task must not be touched after it.
    task->done(task, 1);
    return 0;
}

// Builds the text that is matched against the tags in g_tasks. A PUT with a bucket, a key and the
// sub-resource acl gives "PUT Object acl"; a GET with neither bucket nor key gives "GET Service".
// Returns false for a key without a bucket and for a tag that does not fit. The size must be at
// least 1.
bool construct_request_tag(const quarn_req* r, char* buf, size_t size) {
    // Leaves an empty string for the caller when a key without a bucket returns early below.
    buf[0] = '\0';
    // A missing method yields a tag that starts with a space, such as " Bucket", which equals no
    // tag in the table.
    const char* m = r->method ? r->method : "";
    const char* what;
    if (r->bucket)
        what = r->raw_key ? "Object" : "Bucket";
    else if (r->raw_key)
        return false;
    else
        what = "Service";
    int n = r->sub_resource ? snprintf(buf, size, "%s %s %s", m, what, r->sub_resource)
                            : snprintf(buf, size, "%s %s", m, what);
    qox_trace(kTrace, "[%.*s] request tag = %s", QUARN_REQ_TRACE_ID(r), buf);
    // snprintf returns the length the whole text needs, without the terminator. "PUT Object acl"
    // has 14 characters, so a size of 15 passes and a size of 14 is refused as cut off.
    return n > 0 && static_cast<size_t>(n) < size;
}

const gateway_task* get_s3_api_task_by_request(const quarn_req* r, const char* tag) {
    // The tag says nothing about this header. Without the check a copy would match "PUT Object"
    // and be run as a plain upload of its body.
    if (quarn_req_param(r, "HTTP_X_AMZ_COPY_SOURCE")) return nullptr;
    // A query that is not supported does not show in the tag either, so the request would be
    // served as if the query were absent.
    if (r->unsupported_query) return nullptr;
    return get_task_by_tag(tag, g_tasks, S3_GW_TASK_ROWS);
}

// Takes the result of a step: 0 for success, 1 for a failure described by the request's error row,
// another value for a storage code. The aborted state is tested first, so an aborted task gets
// neither its error callback nor a response.
void generic_task_done_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    // The id is copied while the request is known to exist; the calls below complete it by id.
    const uint64_t id = r->gw_req_id;
    if (task->state == GW_TASK_ABORTED) {
        qox_trace(7, "[%.*s] Complete aborted task %p for req %p", QUARN_REQ_TRACE_ID(r), static_cast<void*>(task),
                  static_cast<void*>(r));
        complete_req(id);
        return;
    }
    r->pending_op = nullptr;
    // The error callback runs only on failure. If it returns 0 the failure counts as handled, and
    // control falls through to the checks below, which may advance the chain as after a success.
    if (err != 0 && task->error(task, err) != 0) {
        // 1 only says that the step failed (its row is set): a storage
        // code it recorded (storage_failure) stays.
        if (err != 1 || !r->storage_err) r->storage_err = static_cast<uint32_t>(err);
        // Without fcgi_req there is no one to answer, and the request is just completed. For
        // step_not_implemented the error row is set, so the client gets S3_ERR_METHOD_NOT_ALLOWED
        // and not the internal error.
        if (r->fcgi_req) send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
        complete_req(id);
        return;
    }
#ifdef QUARN_TEST_HOOKS
    // Only a step that is done: not one run again, nor one whose error
    // handling took the chain elsewhere.
    if (task->state == GW_TASK_RUNNING) s3_gw_test_step_done(task);
#endif
    // A finished task is neither advanced nor completed here. If a storage operation is still out,
    // gateway_quarn_op_complete answers and completes the request when it returns.
    if (task->state == GW_TASK_FINISHED) return;
    // A false result means that the chain does not go on, so the request is completed.
    if (!gateway_task_advance(task)) complete_req(id);
}

// Completion callback for storage operations started by steps. The operation's ctx carries the
// request id as a number, not a pointer, so an operation that outlives its request finds nothing
// and returns.
void gateway_quarn_op_complete(quarn_op* op) {
    // Counted before the lookup, so operations whose request has gone are included.
    g_s3gw.stats.storage_bytes_read += QUARN_OP_PAYLOAD_SIZE;
    quarn_req* r = get_req_by_gw_req_id(reinterpret_cast<uintptr_t>(op->ctx));
    if (!r) return;
    // Cleared only if it is this operation; the field may already refer to another one.
    if (r->pending_op == op) r->pending_op = nullptr;
    if (op->state == QUARN_OP_FAILED)
        qox_trace(7, "[%.*s] Operation failed with code %u: %s", QUARN_REQ_TRACE_ID(r), op->err,
                  qox_strerror(static_cast<int>(op->err)));
    gateway_task* task = &r->task;
    // A finished task gets an error response even when this operation succeeded, since the chain
    // was already given up. The storage code is replaced only by a new failure, so an earlier one
    // survives a successful last operation.
    if (task->state == GW_TASK_FINISHED) {
        if (op->state == QUARN_OP_FAILED) r->storage_err = op->err;
        if (r->fcgi_req) send_error_response(r, r->error ? r->error : S3_ERR_INTERNAL);
        complete_req(r->gw_req_id);
        return;
    }
    if (task->state == GW_TASK_ABORTED) {
        qox_trace(7, "[%.*s] Complete aborted task %p for req %p", QUARN_REQ_TRACE_ID(r), static_cast<void*>(task),
                  static_cast<void*>(r));
        complete_req(r->gw_req_id);
        return;
    }
    const uint64_t id = r->gw_req_id;
    // The hook sees successful operations only. It may complete the request, so the request is
    // looked up again by id before the task is used.
    if (task->op_hook && op->state != QUARN_OP_FAILED) {
        task->op_hook(op);
        r = get_req_by_gw_req_id(id);
        if (!r) return;
    }
    // Cleared before done, because done can start the next step, and that step may set a hook of
    // its own.
    task->op_hook = nullptr;
    // A failed operation with code 0 is reported as 1; passing the 0 on would make the step look
    // successful.
    task->done(task, op->state == QUARN_OP_FAILED ? static_cast<int32_t>(op->err ? op->err : 1) : 0);
}
