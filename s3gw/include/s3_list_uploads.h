// GET Bucket uploads: the bucket's pending multipart uploads as a
// ListMultipartUploadsResult document.
//
// Upload records are named "/m/<bucket>/u/" + key + the first 16
// characters of the upload id; the listing reads that directory with the
// page handling of GET Bucket (s3_list_objects.h) and rebuilds each key and
// full upload id from the name. A marker is the key-marker followed by the
// first 16 characters of the upload-id-marker (an upload-id-marker without
// key-marker is ignored). A truncated answer says where to go on:
// NextKeyMarker and NextUploadIdMarker (for a common prefix, its text and
// delimiter alone).
#pragma once

#include <string>
#include <string_view>

#include "s3_list_objects.h"
#include "s3_task.h"

struct quarn_op;

// After the read: clip to max-uploads and the continuation markers.
void finish_upload_listing(s3_listing* l);

int extract_list_uploads_params(gateway_task* task);
int query_uploads(gateway_task* task);
void query_uploads_done(quarn_op* op);
int send_list_uploads_headers(gateway_task* task);
