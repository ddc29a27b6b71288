// GET and PUT Bucket versioning: only the bucket's owner reads or sets the
// versioning state (0 never set, 1 Enabled, 2 Suspended). Once set, the
// state never returns to 0: a document names Enabled or Suspended.
//
// PUT receives the VersioningConfiguration document (at most 256 bytes)
// into one buffer, parses it (s3_xml.h) and rewrites the bucket record
// tied to the epoch the query found; an update that meets a changed record
// (72) re-reads the bucket and writes again with the state already parsed
// (`saved_versioning`).
#pragma once

#include <libxml/tree.h>

#include <cstdint>

#include "s3_task.h"

struct quarn_req;

// Reads a parsed VersioningConfiguration into `*state` (1 or 2): 0, or
// non-zero with the request's error set to 38 MalformedXML.
int process_versioning_doc(quarn_req* r, xmlDocPtr doc, uint32_t* state);

int validate_bucket_versioning_request(gateway_task* task);
int read_versioning_doc(gateway_task* task);
int send_get_bucket_versioning_headers(gateway_task* task);
int send_put_bucket_versioning_headers(gateway_task* task);
int32_t bucket_versioning_request_error_cb(gateway_task* task, int32_t err);
