// The life of an S3 request in the gateway.
//
// new_request (the FastCGI engine's new-request callback) makes the record,
// gives it its ids, parses it, finds its operation and checks the body
// limit; a request refused there is answered and completed at once and is
// never timed nor counted. A request whose operation starts enters the
// engine's tree of live requests by `gw_req_id` and is timed by
// `request_timer` (S3_GW_REQUEST_TIMEOUT, re-armed after every FastCGI
// transfer). `complete_req` is the one exit of a running request: the time-
// out, an ABORT_REQUEST, a closed connection and the end of the chain all
// end there, and afterwards nothing that carries its id finds it.
//
// Buffers lent to the responder (gw_buf, s3_gw_buf.h) outlive the request
// when the responder still holds them: they are released by their own
// destroy or done callback, never by the request's cleanup.
#pragma once

#include <cstdint>

#include "fcgi.h"
#include "quarn_req.h"

struct quarn_op;

void new_request(qox_fcgi_request* fr);
void init_quarn_request(quarn_req* r, qox_fcgi_request* fr);
// The FastCGI request's callbacks and context word: the request's.
void attach_quarn_request(quarn_req* r);
// Start the operation of `row`: the task, the live tree, the time-out, the
// counters, the first step.
void start_quarn_request(quarn_req* r, const gateway_task* row);
// The 16-byte request id as 32 hex digits: host id bits 55..8, a zero
// byte, the second byte of the listen port, the monotonic clock in µs.
void make_req_id(quarn_req* r);
quarn_req* get_req_by_gw_req_id(uint64_t gw_req_id);
// 0, or an error code with `error` set to the row of the body limit passed.
[[nodiscard]] int validate_quarn_request_content_length(quarn_req* r, int op_type);
void request_timer(qox_timer* t);
// Re-arm the time-out with the full S3_GW_REQUEST_TIMEOUT.
void rearm_request_timer(quarn_req* r);
void gateway_abort_requested(qox_fcgi_request* fr);
void gateway_req_aborted(qox_fcgi_request* fr, int err);
void req_stdin_eof(qox_fcgi_stream* s);
void req_cancel_pending_quarn_op(quarn_req* r);
void complete_req(uint64_t gw_req_id);
void gateway_complete_request(quarn_req* r);
void clean_quarn_request(quarn_req* r);

// Write the error response of `row` (nothing when the success headers are
// already out).
void send_error_response(quarn_req* r, int row);
// A storage call of the request failed with `err` and the request ends:
// the code is kept, so that the answer says what it means (a server down:
// 503 with Retry-After; a full storage: 507). Returns S3_ERR_INTERNAL, the
// row such a failure is answered with (send_error_response maps it).
int storage_failure(quarn_req* r, int32_t err);
// "Date" and "x-amz-req-time-micros" of every response.
int send_common_response_headers(quarn_req* r, qox_fcgi_writer* w);
// Sends what `w` holds as the start of the response and marks the headers as
// out. `rc` is the OR of the writes that filled `w`: a failed one means
// memory ran out, which ends the process.
void flush_response(quarn_req* r, qox_fcgi_writer* w, int rc);
// Keep what `w` holds as the response's headers until the first body bytes
// (send_held_headers), or an error answer takes their place. `rc` as for
// flush_response.
void hold_response_headers(quarn_req* r, qox_fcgi_writer* w, int rc);
// Send the held headers (nothing when none are held).
void send_held_headers(quarn_req* r);
