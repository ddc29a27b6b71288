// GET and PUT Bucket versioning (see s3_bucket_versioning.h).
#include "s3_bucket_versioning.h"

#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "quarn_req.h"
#include "s3_bucket_query.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"
#include "s3_xml.h"

namespace {

// Answers a bucket's versioning state, or changes it from an XML document in the request body. For
// a change the body is received into one buffer and parsed to 1 (Enabled) or 2 (Suspended), which
// goes into bucket_info for update_bucket_meta to write back. The state is also kept in
// saved_versioning: a conflicting update reruns the chain from query_bucket, whose read overwrites
// bucket_info, and the body cannot be received twice.
constexpr uint32_t kBodyBuffer = 65536;

bool name_begins(const xmlNode* n, const char* prefix) {
    return n->name && strncmp(reinterpret_cast<const char*>(n->name), prefix, strlen(prefix)) == 0;
}

int malformed(quarn_req* r) {
    r->error = S3_ERR_MALFORMED_XML;
    return -1;
}

void write_response(quarn_req* r, const char* body) {
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 1024) != 0) qox_alloc_failed();
    int rc = qox_fcgi_puts(&w, "Status: 200 OK\r\n");
    rc |= send_common_response_headers(r, &w);
    rc |= qox_fcgi_puts(&w, "\r\n%s", body);
    flush_response(r, &w, rc);
}

void versioning_buffer_ready(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_receive(r, b);
    // Set before the parse, so it says only that the body has been consumed, not that it was
    // valid.
    r->state_flags |= QUARN_STATE_BODY_IN;
    xmlDocPtr doc = nullptr;
    const int rc = s3_xml_parse_request(reinterpret_cast<const char*>(b->fb.data), b->fb.done, &doc);
    gw_buf_release(b);
    s3_xml_doc holder(doc);
    uint32_t state = 0;
    if (rc != S3_XML_OK) {
        qox_trace(7, "[%.*s] versioning document refused (%s)", QUARN_REQ_TRACE_ID(r),
                  rc == S3_XML_DOCTYPE ? "document type declaration" : "not well-formed");
        r->error = S3_ERR_MALFORMED_XML;
    } else if (process_versioning_doc(r, doc, &state) == 0) {
        r->bucket_info.versioning = state;
        r->saved_versioning = state;
    }
    r->task.done(&r->task, r->error ? 1 : 0);
}

}  // namespace

// Wants exactly one Status child: text nodes and MfaDelete are skipped, while another element or a
// second Status is malformed. *state is written only on success; Suspended, for example, gives 2.
int process_versioning_doc(quarn_req* r, xmlDocPtr doc, uint32_t* state) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!s3_xml_is(root, "VersioningConfiguration")) return malformed(r);
    const xmlNode* status = nullptr;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (name_begins(c, "text") || name_begins(c, "MfaDelete")) continue;
        if (!name_begins(c, "Status") || status) return malformed(r);
        status = c;
    }
    // An empty Status element has no child node, so this is checked before its text is read.
    if (!status || !status->children || !status->children->content) return malformed(r);
    const char* v = reinterpret_cast<const char*>(status->children->content);
    if (strncmp(v, "Enabled", 7) == 0)
        *state = 1;
    else if (strncmp(v, "Suspended", 9) == 0)
        *state = 2;
    else
        return malformed(r);
    return 0;
}

// Goes by ownership, not by the ACL. A mismatch with a cached record leads to a fresh read; that
// clears the cached flag, so a second mismatch is refused.
int validate_bucket_versioning_request(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (requester_owns_bucket(r)) {
        task->done(task, 0);
        return 0;
    }
    if (r->state_flags & QUARN_STATE_BUCKET_CACHED) {
        rerun_from_bucket_query(task);
        task->done(task, 0);
        return 0;
    }
    r->error = S3_ERR_ACCESS_DENIED;
    task->done(task, 1);
    return 0;
}

int read_versioning_doc(gateway_task* task) {
    quarn_req* r = task_req(task);
    if (r->content_length == 0) {
        r->error = S3_ERR_MISSING_REQUEST_BODY;
        task->done(task, 1);
        return 0;
    }
    if (r->state_flags & QUARN_STATE_BODY_IN) {
        // A re-run after a conflicting update: the body was parsed before.
        r->bucket_info.versioning = r->saved_versioning;
        task->done(task, 0);
        return 0;
    }
    gw_buf* b = gw_buf_alloc(r, kBodyBuffer, nullptr, versioning_buffer_ready);
    if (!b) qox_alloc_failed();
    if (gw_fcgi_io_start_receive(r, b) != 0) {
        // The receive did not start, so the buffer is released and the step ended here rather than
        // in versioning_buffer_ready.
        gw_buf_release(b);
        r->error = S3_ERR_INTERNAL;
        task->done(task, 1);
    }
    return 0;
}

int send_get_bucket_versioning_headers(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Zero is answered by an element without Status, 1 as Enabled and any other value as
    // Suspended.
    const uint32_t v = r->bucket_info.versioning;
    if (v == 0)
        write_response(r, "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>");
    else
        write_response(r, v == 1 ? "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                                   "<Status>Enabled</Status></VersioningConfiguration>"
                                 : "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                                   "<Status>Suspended</Status></VersioningConfiguration>");
    task->done(task, 0);
    return 0;
}

int send_put_bucket_versioning_headers(gateway_task* task) {
    write_response(task_req(task), "");
    task->done(task, 0);
    return 0;
}

int32_t bucket_versioning_request_error_cb(gateway_task* task, int32_t err) {
    quarn_req* r = task_req(task);
    const gateway_task_step_fn step = task->chain[task->index];
    if (err == QOX_ERR_EPOCH_MISMATCH) {
        // The record changed between the read and the update. It is read again and the saved state
        // applied to the new copy, which keeps the other writer's change; 0 drops the error, as
        // the task is set to rerun.
        if (step == update_bucket_meta) {
            rerun_from_bucket_query(task);
            return 0;
        }
        r->state_flags &= static_cast<uint8_t>(~QUARN_STATE_BUCKET_CACHED);
        return err;
    }
    if (err == QOX_ERR_NO_DIR) {
        r->error = S3_ERR_NO_SUCH_BUCKET;
        return err;
    }
    if (err == QOX_ERR_NOT_FOUND) {
        // The cached record may have outlived its bucket, so storage is asked once more; if the
        // record is gone there too, query_bucket fails and the line below names the missing
        // bucket.
        if (step == update_bucket_meta && (r->state_flags & QUARN_STATE_BUCKET_CACHED)) {
            rerun_from_bucket_query(task);
            return 0;
        }
        if (step == query_bucket || step == update_bucket_meta) r->error = S3_ERR_NO_SUCH_BUCKET;
    }
    return err;
}
