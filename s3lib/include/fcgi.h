// The FastCGI responder engine: makes a program a FastCGI 1.0 responder
// behind a web server, on the program's event loop.
//
// It listens on one address, accepts connections from the web server
// (FCGI_WEB_SERVER_ADDRS, when set and not empty, is a comma-separated list
// of addresses compared whole with the peer's address, read at every
// accept), admits at most one active request per connection (a second
// BEGIN_REQUEST is read once the first request is destroyed; one that reuses
// the id of a request whose END_REQUEST is not yet sent fails the
// connection), decodes each
// request's PARAMS, hands the request to the application when they are
// complete, moves STDIN into the buffers the application posts and sends the
// application's buffers as STDOUT/STDERR records, then END_REQUEST.
//
// The application:
// - sets engine->new_request; in it (or later) it sets the request's abort
//   and closed callbacks, its context and the STDIN stream's eof callback;
// - posts STDIN buffers of at least FCGI_STDIN_BUF_MIN bytes and output
//   buffers (qox_fcgi_add_buffer), or writes text through a writer;
// - ends every request exactly once with qox_fcgi_complete_request.
//
// Buffer ownership: a posted buffer belongs to the engine until its done
// callback (all sent / filled / input ended) or its destroy callback runs;
// exactly one of them runs, once. At qox_fcgi_complete_request the STDIN
// buffers still queued are withdrawn through their destroy callbacks and
// the rest of that request's STDIN is read and dropped; output queued
// before the completion is still sent. When the connection closes under a
// request, every buffer still queued is withdrawn through its destroy
// callback before the closed callback runs.
//
// Everything runs on the loop thread; connections and requests live by
// plain reference counts.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "fcgi_format.h"
#include "fcgi_params.h"
#include "qox/list.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/rbtree.h"
#include "qox/sock.h"

struct qox_fcgi_stream;
struct qox_fcgi_request;
struct qox_fcgi_conn;

// ---- buffers and streams -------------------------------------------------------------

struct qox_fcgi_buffer;
typedef void (*qox_fcgi_buffer_destroy_fn)(qox_fcgi_buffer* b);
typedef void (*qox_fcgi_buffer_done_fn)(qox_fcgi_stream* s, qox_fcgi_buffer* b);

struct qox_fcgi_buffer {
    qox_list link;                      // place in the stream's queue
    uint32_t size;                      // data (output) or room (input); output 0 ends the stream
    uint32_t done;                      // bytes sent (output) or filled (input)
    uint64_t offset;                    // stream position of the first byte
    uint8_t* data;
    void* priv;                         // the user's own pointer
    qox_fcgi_buffer_destroy_fn destroy; // withdrawn while queued (none: just dropped)
    qox_fcgi_buffer_done_fn done_cb;    // finished with; the buffer is the user's again
    uint32_t capacity;                  // allocated data bytes (qox_fcgi_allocate_buffer)
};

enum : uint32_t {
    FCGI_STREAM_IN = 1,
    FCGI_STREAM_OUT = 2,
    FCGI_SPARE_LEN = 0x10000,           // the input stream's own spare room (above any record)
    FCGI_STDIN_BUF_MIN = FCGI_SPARE_LEN, // smallest STDIN buffer an application posts
};

typedef void (*qox_fcgi_stream_eof_fn)(qox_fcgi_stream* s);

struct qox_fcgi_stream {
    int32_t type;                       // FCGI_STDIN, FCGI_STDOUT or FCGI_STDERR
    int32_t direction;                  // FCGI_STREAM_IN / FCGI_STREAM_OUT
    uint64_t offset;                    // output: cut up to here; input: received up to here
    uint64_t end;                       // just past the last queued buffer
    uint32_t reserved;                  // input: content of admitted records still arriving
    uint32_t throttled;                 // input: refusing records for want of room
    qox_fcgi_request* owner;
    qox_list queue;                     // of qox_fcgi_buffer, in stream order
    qox_fcgi_stream_eof_fn eof_cb;      // input: stream ended; output: end record sent
    int32_t eof_made;                   // output: the empty end record was made
    // input only
    qox_list free_msgs;                 // record messages kept for reuse
    int32_t msgs_out;                   // record messages handed out and not freed
    int32_t discard;                    // the request completed: content is read and dropped
    int32_t spare_lent;                 // the spare is the last queued buffer
    qox_fcgi_buffer spare;
    uint8_t* spare_data;
};

// ---- engine, connections, requests -----------------------------------------------------

typedef void (*qox_fcgi_new_request_fn)(qox_fcgi_request* r);
typedef void (*qox_fcgi_abort_fn)(qox_fcgi_request* r);
typedef void (*qox_fcgi_closed_fn)(qox_fcgi_request* r, int err);

struct qox_fcgi_engine {
    qox_process* loop;
    qox_socklisten* listener;
    qox_list conns;
    int32_t max_active;                 // active requests per connection (1)
    qox_fcgi_new_request_fn new_request;
    uint32_t nconns;                    // live connections (counters, tests)
};

struct qox_fcgi_conn {
    qox_list link;                      // in the engine's list
    qox_list requests;
    int32_t refs;
    qox_netaddr peer;
    qox_fcgi_engine* engine;
    qox_sock* sock;                     // null once the socket has ended
    qox_list pending;                   // complete records not yet processed
    rb_root tree;                       // requests by id
    qox_timer timer;                    // the connection work
    int32_t max_pending;                // 5
    int32_t npending;
    int32_t nactive;
    int32_t begins_pending;             // BEGIN_REQUEST records received, not processed
    bool nomem;                         // throttled for want of memory: retry from the timer
};

enum : uint32_t {
    REQUEST_FLAG_ABORTED = 0x1,
    REQUEST_FLAG_PARAMS = 0x2,          // receiving PARAMS
    REQUEST_FLAG_END_SENT = 0x4,
    REQUEST_FLAG_PENDING_END = 0x8,     // both end records sent: END_REQUEST next
    REQUEST_FLAG_STDOUT_END = 0x10,     // STDOUT end record not yet sent
    REQUEST_FLAG_STDERR_END = 0x20,
    REQUEST_FLAG_RELEASED = 0x40,       // the initial reference is gone
    REQUEST_FLAG_END_QUEUED = 0x80,     // END_REQUEST handed to the socket behind the end records
    REQUEST_FLAG_HOLD = 0x100,          // output kept back (qox_fcgi_hold_output)
};

struct qox_fcgi_request {
    rb_node node;                       // in the connection's tree, by id
    qox_list link;                      // in the connection's list
    qox_list outq;                      // record messages not yet given to the socket
    qox_fcgi_conn* conn;
    int32_t app_status;
    int32_t protocol_status;
    uint32_t id;
    uint32_t role;
    uint32_t fcgi_flags;                // FCGI_KEEP_CONN
    uint32_t flags;                     // REQUEST_FLAG_*
    int32_t refs;
    rb_root params;
    qox_timer timer;
    qox_fcgi_params_parser* parser;     // until the PARAMS end
    qox_fcgi_stream* in;                // STDIN
    qox_fcgi_stream* out;               // STDOUT
    qox_fcgi_stream* err;               // STDERR
    qox_fcgi_abort_fn abort_cb;         // ABORT_REQUEST arrived
    qox_fcgi_closed_fn closed_cb;       // connection closed before completion
    uintptr_t context;                  // the application's word
    qox_fcgi_buffer err_eof;            // end-of-stream buffers
    qox_fcgi_buffer out_eof;
};

// Set-up (loop thread).
void qox_fcgi_engine_init(qox_process* loop, qox_fcgi_engine* e);
// Listen on `addr`. 0, -EINVAL when no listener can be made, or the
// platform's error.
[[nodiscard]] int qox_fcgi_engine_start(qox_fcgi_engine* e, const qox_netaddr* addr);
// The address listened on (with the port the system picked).
int qox_fcgi_engine_addr(const qox_fcgi_engine* e, qox_netaddr* out);
// Stop listening and abort every connection (they end on later turns;
// nconns tells when they are gone).
void qox_fcgi_engine_stop(qox_fcgi_engine* e);

// Requests.
qox_fcgi_param* qox_fcgi_get_param(qox_fcgi_request* r, const char* name);
qox_fcgi_param* qox_fcgi_get_next_param(qox_fcgi_request* r, const char* text);
// Stream 0 STDIN, 1 STDOUT, 2 STDERR. 0 or -1.
[[nodiscard]] int qox_fcgi_add_buffer(qox_fcgi_request* r, int stream, qox_fcgi_buffer* b);
void qox_fcgi_complete_request(qox_fcgi_request* r, int32_t app_status);
// With `on`, keep the request's STDOUT/STDERR output back instead of
// sending it as it is posted, until the request completes, 64 KiB are
// queued, or the application lets it go (`on` false); then it leaves as
// usual. A response whose headers are ready before a short body then
// reaches the web server in one write with its end records. A held buffer's
// done callback runs only once it is sent: an application that waits for
// one before it can complete must let the output go first. No effect once
// the request has ended.
void qox_fcgi_hold_output(qox_fcgi_request* r, bool on);
void fcgi_get_request(qox_fcgi_request* r);
void fcgi_put_request(qox_fcgi_request* r);

// Buffers.
qox_fcgi_buffer* qox_fcgi_init_buffer(qox_fcgi_buffer* b, uint8_t* data, uint32_t size);
// One allocation with the data behind the fields; destroy frees it; the
// default done callback is a broken invariant (set your own).
qox_fcgi_buffer* qox_fcgi_allocate_buffer(uint32_t size);
void qox_fcgi_free_buffer(qox_fcgi_buffer* b);

// The response writer: a growable text buffer.
struct qox_fcgi_writer {
    qox_fcgi_buffer* buf;
};
[[nodiscard]] int qox_fcgi_init_writer(qox_fcgi_writer* w, uint32_t room);
// Append formatted text; 0, or -1 when the buffer cannot grow (nothing is
// appended then).
int qox_fcgi_puts(qox_fcgi_writer* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fcgi_vprintf(qox_fcgi_writer* w, const char* fmt, va_list ap);
// Append raw bytes. 0 or -1.
int qox_fcgi_write(qox_fcgi_writer* w, const void* data, size_t len);
// Hand the written text to the stream; as qox_fcgi_add_buffer (-1 also for
// an empty writer).
int qox_fcgi_flush_writer(qox_fcgi_request* r, int stream, qox_fcgi_writer* w);
void qox_fcgi_destroy_writer(qox_fcgi_writer* w);

// ---- streams (the engine's own) --------------------------------------------------------

qox_fcgi_stream* fcgi_alloc_output_stream(qox_fcgi_request* owner, int type);
qox_fcgi_stream* fcgi_alloc_input_stream(qox_fcgi_request* owner, int type);
void fcgi_free_output_stream(qox_fcgi_stream* s);
void fcgi_free_input_stream(qox_fcgi_stream* s);
void fcgi_add_output_buffer(qox_fcgi_stream* s, qox_fcgi_buffer* b);
void fcgi_add_input_buffer(qox_fcgi_stream* s, qox_fcgi_buffer* b);
// Withdraw every queued buffer through its destroy callback (the spare and
// the engine's end buffers excepted).
void fcgi_stream_withdraw(qox_fcgi_stream* s);
// Cut queued output into record messages appended to `q`; how many.
int fcgi_stream_to_messages(qox_fcgi_stream* s, qox_list* q);
void fcgi_complete_output_stream_message(qox_msg* m, qox_fcgi_stream* s);
// Admit a STDIN record (header `h`): its message, or null (no room, or no
// memory when *nomem is set).
qox_msg* fcgi_alloc_input_stream_msg(qox_fcgi_stream* s, const fcgi_header& h, bool* nomem);
void fcgi_complete_input_stream_message(qox_msg* m, qox_fcgi_stream* s);
void fcgi_free_input_stream_msg(qox_msg* m, qox_fcgi_stream* s);
// End an input stream as an empty STDIN record does.
void fcgi_input_stream_end(qox_fcgi_stream* s);
// Content length of a record message (from its inline header).
uint32_t fcgi_msg_content_len(const qox_msg* m);
