// Abort of a multipart upload (DELETE ?uploadId) and the deletion steps
// shared with the completion, DELETE Bucket and the roll-forward.
//
// The steps address the upload of the request's key and cur_upload_id, or,
// in a request without a key (DELETE Bucket going through a bucket's
// pending uploads), the upload of `upload_key` and the id in object_info.
//
// Parts go before the upload record: a deletion interrupted between the
// two leaves an upload that can still be listed and aborted, never parts
// that no record leads to.
#pragma once

#include <cstdint>

#include "s3_task.h"

int validate_abort_upload(gateway_task* task);
// Delete the upload record. In a bucket deletion (no key) the chain then
// goes back to the step before `delete_upload_parts`, the listing of the
// bucket's next pending upload.
int delete_upload(gateway_task* task);
// Delete every part record of the upload: one listing, one delete per
// part, all at once; the step ends once, after the listing and every
// delete it started.
int delete_upload_parts(gateway_task* task);
// The same for the parts a completion does not name (its `parts`).
int delete_unreferenced_upload_parts(gateway_task* task);
int send_abort_upload_headers(gateway_task* task);
int32_t abort_upload_error_cb(gateway_task* task, int32_t err);
