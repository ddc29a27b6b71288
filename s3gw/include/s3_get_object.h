// GET Object and HEAD Object: the version a request means (the latest one,
// or the one its versionId names), the delete-marker refusal, the READ
// check, Range and the If-* conditions, the response headers and, for GET,
// the object's bytes from the client-API read straight to the FastCGI
// output.
//
// The latest version of a key is found with one listing of at most two
// entries with the plain name as prefix: the null version (the plain name,
// which sorts first) and the newest versioned name (versions follow the
// plain name newest first). Of two matching entries the one with the larger
// `ctime_us` wins, the second on a tie.
//
// Bytes are never copied: each data buffer the read op lends is wrapped in
// a gw_buf and queued on STDOUT; when the responder has sent it, the buffer
// goes back to the op, which then asks for the next piece. With the
// gateway's MD5-on-GET setting a whole-object read is hashed on the way;
// a digest that differs from the stored ETag withholds the last buffer, so
// the client sees a body shorter than its Content-Length instead of bad
// bytes passed as good.
//
// The lookup steps and the header writers are shared with the object ACL
// operations.
#pragma once

#include <cstdint>
#include <string>

#include "fcgi.h"
#include "s3_object_meta.h"
#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;
struct quarn_item;

// Steps of GET and HEAD Object (in chain order). refuse_anonymous_overrides
// answers 400 InvalidRequest (row 85) to an anonymous request with any
// response-* query parameter; signed and presigned requests keep them.
int refuse_anonymous_overrides(gateway_task* task);
int query_latest_object(gateway_task* task);
int check_delete_marker(gateway_task* task);
int validate_get_object(gateway_task* task);
int check_and_process_range_header(gateway_task* task);
int send_get_object_headers(gateway_task* task);
int read_object(gateway_task* task);
int32_t get_object_error_cb(gateway_task* task, int32_t err);

// Completions of the lookup: a versionId query, and the listing of the
// latest version (its page callback and its completion hook).
void query_object_done(quarn_op* op);
void accept_objects_for_query_object(quarn_op_buf* b);
void query_latest_object_done(quarn_op* op);
// The listing of the key's latest version alone (no versionId), with
// `hook` in place of query_latest_object_done: a hook that accepts the
// entry found calls query_latest_object_done itself.
int query_key_latest(gateway_task* task, void (*hook)(quarn_op*));

// Whether a listed name is exactly `key` in the bucket directory of
// `prefix_len` bytes: the plain name, or (record flag 0x10) the plain name,
// a NUL and a 16-character version suffix.
bool entry_matches_key(const uint8_t* name, uint32_t name_len, uint32_t rec_flags, uint32_t prefix_len,
                       const std::string& key);

// Header writers. Each returns 0, or non-zero when the writer could not
// grow.
//   print_version_id_header: nothing on a never-versioned bucket; else
//     "x-amz-version-id" with the version addressed ("null" for 0). The id
//     is always printed from its parsed value, never from the request text.
//   print_object_header: "name: value" when the value is printable ASCII
//     (what was stored, "=" and quotes included, goes back as it is); else
//     the value as UTF-8 encoded words (mime_header_value), so a byte of
//     0x80 or above or a control character never reaches the header raw.
//   object_send_headers_for_get_and_head: version, Last-Modified, Etag and
//     the stored header lines, then the response-* overrides of the query.
int print_version_id_header(quarn_req* r, qox_fcgi_writer* w);
// "Last-Modified" and "Etag" (quoted) of an object record, as header lines:
// what a 200 and a 304 carry alike.
std::string object_validator_lines(const s3_object_meta& m);
int print_object_header(qox_fcgi_writer* w, const char* name, const char* value);
int process_overriden_header(quarn_req* r, qox_fcgi_writer* w);
int object_send_headers_for_get_and_head(quarn_req* r, qox_fcgi_writer* w);

// A client-API read of `size` bytes at `offset` of the object whose
// location the item's name_hdr carries; every filled buffer goes to
// `buf_cb`, which hands it back with its done call.
quarn_op* read_quarn_item(quarn_req* r, const quarn_item* it, void (*done)(quarn_op*),
                          void (*buf_cb)(quarn_op_buf*));
void read_buff_cb(quarn_op_buf* b);

// Have the name server check the bucket directory's instance version
// (the bucket record the request read) with the item's operation.
void set_item_parent_check(const quarn_req* r, quarn_item* it);

// Reading a multipart object (its data is a parts table): the multipart
// unit (s3_multipart_read.h).
int read_multipart_object(gateway_task* task);
