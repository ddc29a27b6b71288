// Completion of a multipart upload (POST ?uploadId), and the replacement
// of a multipart object by a new object of the same name.
//
// A completion never copies data: the object's data is a parts table
// (s3_upload_records.h) that points at the part records, which stay. Its
// order of steps makes it safe to interrupt: the intent record with the
// same parts table is written before the upload's status becomes
// completing (the point of no return); then the object, the deletion of
// the parts the document does not name, the upload record, the intent
// record.
//
// The multipart ETag is the MD5 of the parts' 32-digit ETag texts
// concatenated in part order, as 32 hex digits, then "-<part count>".
//
// Multipart objects are name records that a create with another epoch may
// not replace (flag 0x2): creating a name over one fails with 70. The
// replacement then reads the record, writes a "DELETE Object" intent
// record for its parts (deleted later by the roll-forward), deletes the
// name record by its epoch and lets the caller create its name again.
#pragma once

#include <cstdint>

#include <libxml/tree.h>

#include "s3_task.h"

struct quarn_req;

int validate_complete_upload(gateway_task* task);
int read_complete_multipart_doc(gateway_task* task);
int check_upload_parts(gateway_task* task);
int compute_multipart_etag(gateway_task* task);
int create_object_from_upload(gateway_task* task);
int send_complete_upload_headers(gateway_task* task);
// A completion whose upload record is gone runs these instead (its error
// callback switches chains): the key's latest version, which must be a
// multipart object made from the request's upload id, owned by the
// requester (with WRITE on the bucket); then the document, whose parts
// must give that object's ETag; then the same answer as the first
// completion. Anything else is 404 NoSuchUpload, as before.
int query_completed_object(gateway_task* task);
int check_completed_object(gateway_task* task);
int check_same_completion(gateway_task* task);
int32_t complete_upload_error_cb(gateway_task* task, int32_t err);

// The parts a CompleteMultipartUpload document names into `parts` (each
// with its number and 32-character ETag) and last_part_number. 0, or row
// 38 MalformedXML / 39 InvalidPartOrder.
[[nodiscard]] int process_complete_multipart_doc(quarn_req* r, xmlDoc* doc);
// The multipart ETag of `parts` into `out` (at least 39 bytes).
void multipart_etag(const quarn_req* r, char* out, size_t size);

// The create of the name in the request's item failed with 70. Removes the
// multipart object that holds the name and runs `again` (the caller
// creates its name anew), or runs `already` when the record is this very
// completion's own earlier result (same upload id and ctime_us as the
// request's object_info; null for callers that create no multipart
// object). Anything else ends the request with 500.
void replace_multipart_object(quarn_req* r, void (*again)(quarn_req* r), void (*already)(quarn_req* r));
// The same from an operation's error callback (PUT Object, POST Object):
// on 70 the chain is held while the name is freed, then its current step
// (the creation) runs again; returns 0. Any other error is returned.
int32_t replace_multipart_object(gateway_task* task, int32_t err);

// The name record of a multipart object being deleted (DELETE Object, and
// the roll-forward of its "DELETE Object" intent record, which comes with
// intent_written set and del_upload_id, del_epoch from the record): the
// intent record that deletes its parts later is written first (unless it
// exists), then the name record is deleted by its epoch. When that epoch
// changed meanwhile (an ACL update), a record still carrying the upload id
// is deleted by its current one; another object under the name stays. The
// step ends when the name is gone.
void delete_multipart_object(gateway_task* task);
