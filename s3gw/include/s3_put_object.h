// PUT Object: stores the request body under a key of a bucket with the
// object's metadata blob (s3_object_meta.h) and answers with its ETag.
//
// Chain: user, signature, bucket record, validate_put_object (WRITE on the
// bucket; a cached bucket that refuses is read again), prepare_for_put_object
// (the object's ACL from the headers, the MD5 start; 411 without a
// Content-Length), create_object, send_put_object_headers.
//
// create_object takes the body one of three ways:
//   - 0 bytes: the name alone; its ETag is the MD5 of the empty body (a
//     Content-MD5 is checked against it);
//   - 1 to 4031 bytes: received whole first (Content-MD5 checked before
//     anything is stored), then sent with the object's create;
//   - more: streamed. The put lends data buffers; each is cut to a multiple
//     of 65536 bytes and queued on the FastCGI stream at the next body
//     offset; buffers lent once every body byte has been asked for are
//     parked and handed back empty after the last receive. At the last
//     byte the MD5 is checked: a mismatch cancels the put (nothing is
//     stored, the key keeps what it had); else the ETag and size are
//     patched into the record the put will create. A body that ends short
//     of its Content-Length stores nothing.
//
// A bucket re-created while the put runs (76) runs the chain again from the
// bucket query against the new bucket: a small body is sent again from
// memory; a streamed put whose object was written keeps it and only
// creates its name again (the record then names the first run's object).
#pragma once

#include <cstdint>

#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;

int validate_put_object(gateway_task* task);
int prepare_for_put_object(gateway_task* task);
int create_object(gateway_task* task);
int send_put_object_headers(gateway_task* task);
int32_t put_object_error_cb(gateway_task* task, int32_t err);
// Completion of the put that create_object issues.
void create_object_done(quarn_op* op);

// Streamed bodies, shared by every operation that puts request body bytes
// into an object (upload part, browser POST): the put's data-buffer
// callback. The request's `content_length` is the body length; its
// `body_finish`, when set, runs once the last body byte has arrived,
// before that buffer goes to the put (a routine that refuses the body
// sets the request's error row and cancels the put).
void write_buff_cb(quarn_op_buf* b);
// The end of a PUT body: Content-MD5 check, ETag, and the patch of ETag and
// size into the record inside the put's pending metadata.
void finish_and_check_write_object(quarn_req* r, quarn_op* op);

// A PUT over a multipart object (the put failed with 70): the replacement
// of that object, after which create_object re-runs the kept put. 0 when
// it has arranged the re-run, else the error that ends the request.
int32_t replace_multipart_object(gateway_task* task, int32_t err);

// Request cleanup: parked buffers go back to their put, the kept put and
// the small body are released.
void release_put_state(quarn_req* r);
