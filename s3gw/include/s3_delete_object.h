// DELETE Object and delete markers.
//
// Versioning never enabled: the key's (null) version is deleted. Enabled or
// Suspended, without versionId: nothing is deleted and a delete marker hides
// the key (Enabled: a new versioned name; Suspended: the marker takes the
// place of the null version). With versionId (any state, bucket owner only):
// exactly that version is deleted, which may be a delete marker; no marker
// is added.
//
// The version is first queried; the delete then carries the epoch found, so
// a name written meanwhile under the same key is never removed by it. A
// query that finds nothing sends no delete: deleting what is not there
// succeeds without touching the storage.
//
// A delete marker is a name without data whose record has the delete-
// marker flag, size 0 and no ACL.
#pragma once

#include <cstdint>

#include "s3_task.h"

struct quarn_op;
struct quarn_req;
struct qox_fcgi_writer;

int validate_delete_object(gateway_task* task);
int query_object_on_delete(gateway_task* task);
void query_object_on_delete_done(quarn_op* op);
int delete_object(gateway_task* task);
void delete_object_done(quarn_op* op);
int create_delete_marker(gateway_task* task);
int send_delete_object_headers(gateway_task* task);
int32_t delete_object_error_cb(gateway_task* task, int32_t err);

// The version headers of the 204 (x-amz-version-id, x-amz-delete-marker).
int print_delete_object_version_headers(quarn_req* r, qox_fcgi_writer* w);
