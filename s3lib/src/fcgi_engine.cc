// The FastCGI responder engine (see fcgi.h): listener, connections, record
// admission, the connection work (pending records, then output), request
// ends and tear-down.
//
// References: a connection holds one from the accept until its socket's eof
// callback, one per request and one for every piece of work running on it;
// a request holds one from BEGIN_REQUEST until its END_REQUEST is sent (or
// its connection closes), one for every STDIN record being received into
// its buffers, and one while the connection work sends its output.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fcgi.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace {

constexpr uint64_t kConnPeriodMs = 4000;
constexpr uint64_t kEndRetryMs = 2000;
constexpr uint64_t kNoMemRetryMs = 100;
constexpr uint64_t kOutputStart = 0x1ffff;    // start an output run at most this queued
constexpr uint64_t kOutputStop = 0xfffff;     // hand nothing more over this queued
constexpr int kMaxPending = 5;
constexpr uint64_t kHoldMax = 0x10000;      // held output is sent once this much is queued

void conn_work(qox_timer* t);
void put_connection(qox_fcgi_conn* c);

void get_connection(qox_fcgi_conn* c) { c->refs++; }

void put_connection(qox_fcgi_conn* c) {
    if (--c->refs > 0) return;
    if (c->refs < 0) qox_bug("connection %p reference count %d", (void*)c, c->refs);
    qox_trace(7, "destroy connection %p", (void*)c);
    del_timer_sync(&c->timer);
    if (!qox_list_empty(&c->requests)) qox_bug("connection %p destroyed with requests", (void*)c);
    while (!qox_list_empty(&c->pending)) {
        qox_msg* m = qox_list_first_entry(&c->pending, qox_msg, link);
        qox_list_del(&m->link);
        qox_msg_free(m);
    }
    qox_list_del(&c->link);
    c->engine->nconns--;
    qox_free(c);
}

void kick(qox_fcgi_conn* c) { mod_timer(&c->timer, 0); }

void unthrottle(qox_fcgi_conn* c) {
    if (c->sock && qox_sock_throttled(c->sock)) qox_sock_throttle(c->sock, 0);
}

void throttle(qox_fcgi_conn* c) { qox_sock_throttle(c->sock, 1); }

// Output bytes queued on the request's streams and not yet made records.
uint64_t held_bytes(const qox_fcgi_request* r) {
    return (r->out->end - r->out->offset) + (r->err->end - r->err->offset);
}

int cmp_id(const void* key, const rb_node* n) {
    uint32_t id = *static_cast<const uint32_t*>(key);
    uint32_t other = rb_entry_const(n, qox_fcgi_request, node)->id;
    return id < other ? -1 : id > other ? 1 : 0;
}

qox_fcgi_request* find_request(qox_fcgi_conn* c, uint32_t id) {
    rb_node* n = qox_rb_search(&c->tree, &id, cmp_id);
    return n ? rb_entry(n, qox_fcgi_request, node) : nullptr;
}

// A record answered straight on the connection (UNKNOWN_TYPE,
// GET_VALUES_RESULT).
void answer_sent(qox_msg* m) {
    uint8_t type = m->data[1];
    if (qox_msg_err(m->status))
        qox_log(0, "failed to send message %d", type);
    else if (type == FCGI_UNKNOWN_TYPE)
        qox_trace(7, "type=%d", m->data[8]);
    qox_msg_free(m);
}

// 0, or 1 when no memory.
int send_answer(qox_fcgi_conn* c, const uint8_t* rec, uint32_t len) {
    qox_msg* m = qox_msg_alloc(len, 0);
    if (!m) return 1;
    memcpy(m->data, rec, len);
    m->complete = answer_sent;
    if (!c->sock || qox_sock_sendmsg(c->sock, m) != 0) qox_msg_free(m);
    return 0;
}

// ---- requests ------------------------------------------------------------------------

void close_connection(qox_fcgi_conn* c) {
    if (!c->sock) return;
    qox_trace(7, "shutdown connection %p", (void*)c);
    if (shutdown(qox_sock_fd(c->sock), SHUT_RDWR) != 0) {
        qox_log(0, "shutdown failed - %s", qox_strerror(errno));
        qox_sock_error(c->sock, 4);
    }
}

void free_request(qox_fcgi_request* r) {
    qox_trace(7, "%p id=%d", (void*)r, (int)r->id);
    while (!qox_list_empty(&r->outq)) {
        qox_msg* m = qox_list_first_entry(&r->outq, qox_msg, link);
        qox_list_del(&m->link);
        qox_msg_free(m);
    }
    fcgi_free_params(&r->params);
    fcgi_free_params_parser(r->parser);
    fcgi_free_input_stream(r->in);
    fcgi_free_output_stream(r->out);
    fcgi_free_output_stream(r->err);
    qox_free(r);
}

void release_initial(qox_fcgi_request* r) {
    if (r->flags & REQUEST_FLAG_RELEASED) return;
    r->flags |= REQUEST_FLAG_RELEASED;
    fcgi_put_request(r);
}

void end_request_done(qox_msg* m) {
    auto* r = static_cast<qox_fcgi_request*>(m->priv[0]);
    bool ok = qox_msg_err(m->status) == 0;
    qox_msg_free(m);
    if (!ok) return;   // the connection is going: its eof path releases the request
    r->flags = (r->flags & ~REQUEST_FLAG_PENDING_END) | REQUEST_FLAG_END_SENT;
    // Released now, not on a later turn: the web server may already have
    // sent the connection's next BEGIN_REQUEST (often with the same id),
    // which is taken only once this request is gone. Nothing of the
    // request is on the socket any more: END_REQUEST is its last record.
    release_initial(r);
}

// Hand END_REQUEST to the socket. False when no message can be had.
bool send_end_request(qox_fcgi_request* r) {
    qox_msg* m = qox_msg_alloc(16, 0);
    if (!m) return false;
    fcgi_init_end_req(m->data, static_cast<uint16_t>(r->id), static_cast<uint32_t>(r->app_status),
                      static_cast<uint8_t>(r->protocol_status));
    m->complete = end_request_done;
    m->priv[0] = r;
    r->flags |= REQUEST_FLAG_END_QUEUED;
    if (!r->conn->sock || qox_sock_sendmsg(r->conn->sock, m) != 0) qox_msg_free(m);
    return true;
}

void request_timer(qox_timer* t) {
    auto* r = static_cast<qox_fcgi_request*>(t->data);
    qox_trace(9, "id=%u, flags=0x%X", r->id, r->flags);
    if (r->flags & REQUEST_FLAG_END_SENT) {
        release_initial(r);
        return;
    }
    if (!(r->flags & REQUEST_FLAG_PENDING_END) || (r->flags & (REQUEST_FLAG_ABORTED | REQUEST_FLAG_END_QUEUED)))
        return;
    if (!send_end_request(r)) mod_timer(&r->timer, kEndRetryMs);
}

// An end-of-stream record has been sent.
void eof_done_cb(qox_fcgi_stream* s, qox_fcgi_buffer*) {
    qox_fcgi_request* r = s->owner;
    r->flags &= ~(s->type == FCGI_STDOUT ? REQUEST_FLAG_STDOUT_END : REQUEST_FLAG_STDERR_END);
    if (r->flags & (REQUEST_FLAG_STDOUT_END | REQUEST_FLAG_STDERR_END)) return;
    r->flags |= REQUEST_FLAG_PENDING_END;
    qox_trace(7, "[%u] set REQUEST_FLAG_PENDING_END flag", (unsigned)s->type);
    if (!(r->flags & REQUEST_FLAG_END_QUEUED)) mod_timer(&r->timer, 0);
}

void nothing_eof(qox_fcgi_stream*) {}

qox_fcgi_request* alloc_request(qox_fcgi_conn* c, const fcgi_header& h, const uint8_t* body) {
    auto* r = static_cast<qox_fcgi_request*>(qox_zalloc(sizeof(qox_fcgi_request)));
    if (!r) return nullptr;
    r->parser = fcgi_allocate_params_parser(&r->params);
    r->in = fcgi_alloc_input_stream(r, FCGI_STDIN);
    r->out = fcgi_alloc_output_stream(r, FCGI_STDOUT);
    r->err = fcgi_alloc_output_stream(r, FCGI_STDERR);
    if (!r->parser || !r->in || !r->out || !r->err) {
        fcgi_free_params_parser(r->parser);
        fcgi_free_input_stream(r->in);
        fcgi_free_output_stream(r->out);
        fcgi_free_output_stream(r->err);
        qox_free(r);
        return nullptr;
    }
    r->id = h.id;
    r->role = static_cast<uint32_t>((body[0] << 8) | body[1]);
    r->fcgi_flags = body[2];
    r->flags = REQUEST_FLAG_PARAMS;
    r->conn = c;
    r->refs = 1;
    qox_list_init(&r->outq);
    r->out->eof_cb = nothing_eof;
    r->err->eof_cb = nothing_eof;
    qox_fcgi_init_buffer(&r->out_eof, nullptr, 0);
    qox_fcgi_init_buffer(&r->err_eof, nullptr, 0);
    r->out_eof.done_cb = r->err_eof.done_cb = eof_done_cb;
    init_timer(&r->timer, c->engine->loop, request_timer, r);
    get_connection(c);
    c->nactive++;
    qox_list_add_tail(&r->link, &c->requests);
    qox_rb_insert(&c->tree, &r->node, &r->id, cmp_id);
    qox_trace(7, "fcgi_flags=0x%X", r->fcgi_flags);
    qox_trace(7, "new request %d (%p), waiting parameters...", (int)r->id, (void*)r);
    return r;
}

// The connection closed under the request (at most once).
void fcgi_abort_request(qox_fcgi_request* r, int err) {
    if (r->flags & REQUEST_FLAG_ABORTED) return;
    r->flags = (r->flags & ~REQUEST_FLAG_HOLD) | REQUEST_FLAG_ABORTED;
    while (!qox_list_empty(&r->outq)) {
        qox_msg* m = qox_list_first_entry(&r->outq, qox_msg, link);
        qox_list_del(&m->link);
        qox_msg_free(m);
    }
    // Every buffer the application still has queued goes back now, once.
    fcgi_stream_withdraw(r->in);
    fcgi_stream_withdraw(r->out);
    fcgi_stream_withdraw(r->err);
    bool completed = r->flags & (REQUEST_FLAG_END_SENT | REQUEST_FLAG_PENDING_END | REQUEST_FLAG_STDOUT_END |
                                 REQUEST_FLAG_STDERR_END);
    if (!completed && !(r->flags & REQUEST_FLAG_PARAMS) && r->closed_cb) r->closed_cb(r, err);
    release_initial(r);
}

// ---- admission -----------------------------------------------------------------------

// A received STDIN record: into its stream, then back to the stream.
void fcgi_handle_stdin_message(qox_msg* m) {
    auto* s = static_cast<qox_fcgi_stream*>(m->priv[0]);
    qox_fcgi_request* r = s->owner;
    fcgi_complete_input_stream_message(m, s);
    fcgi_free_input_stream_msg(m, s);
    fcgi_put_request(r);
}

// STDIN content nobody will read: received into scratch and dropped.
uint32_t discard_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    static thread_local uint8_t scratch[0x10000];
    (void)m;
    (void)pos;
    *ptr = scratch;
    return sizeof(scratch);
}

qox_msg* discard_msg(qox_fcgi_conn* c, const fcgi_header& h) {
    qox_msg* m = qox_msg_alloc(0, 16);
    if (!m) {
        c->nomem = true;
        mod_timer(&c->timer, kNoMemRetryMs);
        throttle(c);
        return nullptr;
    }
    m->size = fcgi_record_size(h);
    m->done = FCGI_HEADER_LEN;
    m->get_chunk = discard_chunk;
    m->complete = nullptr;   // the socket frees it
    return m;
}

// A whole record, kept for the connection work.
void fcgi_pending_message(qox_msg* m) {
    auto* c = static_cast<qox_fcgi_conn*>(m->priv[0]);
    if (qox_msg_err(m->status)) {
        if (m->data[1] == FCGI_BEGIN_REQUEST) c->begins_pending--;
        qox_msg_free(m);
        return;
    }
    qox_list_add_tail(&m->link, &c->pending);
    c->npending++;
    kick(c);
}

bool begin_pending_for(qox_fcgi_conn* c, uint32_t id) {
    if (c->begins_pending == 0) return false;
    qox_list_for_each(it, &c->pending) {
        qox_msg* m = qox_list_entry(it, qox_msg, link);
        fcgi_header h = fcgi_get_header(m->data);
        if (h.type == FCGI_BEGIN_REQUEST && h.id == id) return true;
    }
    return false;
}

// A request with this id has begun and its END_REQUEST is not yet on its
// way to the peer (once it is, the peer may reuse the id).
bool request_in_progress(qox_fcgi_conn* c, uint32_t id) {
    if (begin_pending_for(c, id)) return true;
    qox_fcgi_request* r = find_request(c, id);
    return r && !(r->flags & (REQUEST_FLAG_END_QUEUED | REQUEST_FLAG_END_SENT | REQUEST_FLAG_ABORTED));
}

bool params_end_pending_for(qox_fcgi_conn* c, uint32_t id) {
    qox_list_for_each(it, &c->pending) {
        qox_msg* m = qox_list_entry(it, qox_msg, link);
        fcgi_header h = fcgi_get_header(m->data);
        if (h.type == FCGI_PARAMS && h.id == id && h.content_len == 0) return true;
    }
    return false;
}

qox_msg* fcgi_get_hdr(qox_sock* s, const uint8_t* hdr) {
    auto* c = static_cast<qox_fcgi_conn*>(qox_sock_priv(s));
    fcgi_header h = fcgi_get_header(hdr);
    qox_trace(9, "%s header: version=%d, type=%s, id=%d, len=%d, padding=%d", "fcgi_get_hdr", h.version,
              fcgi_type_name(h.type), h.id, h.content_len, h.padding_len);
    if (h.type > FCGI_MAXTYPE) {
        qox_trace(9, "unknown msg type 0x%02X", h.type);
        return nullptr;   // refused: the connection fails
    }
    if (h.content_len && c->npending >= c->max_pending) {
        qox_trace(7, "too many pending messages %d, %d", c->npending, c->npending);
        throttle(c);
        return nullptr;
    }
    if (h.type == FCGI_BEGIN_REQUEST && request_in_progress(c, h.id)) {
        // A request id is reused only after its END_REQUEST. Waiting for the
        // running request would wait on records queued behind this one.
        qox_trace(7, "request %d begun while in progress", h.id);
        return nullptr;   // refused: the connection fails
    }
    if (h.type == FCGI_BEGIN_REQUEST && c->nactive + c->begins_pending >= c->engine->max_active) {
        qox_trace(7, "too many active requests %d", c->nactive);
        throttle(c);
        return nullptr;
    }
    if (h.type == FCGI_STDIN) {
        qox_fcgi_request* r = find_request(c, h.id);
        if (r && (r->flags & REQUEST_FLAG_PARAMS)) {
            // Its PARAMS end may still wait among the pending records; if it
            // does not, the end can only come behind this record: refused.
            if (!params_end_pending_for(c, h.id)) {
                qox_trace(7, "STDIN before the end of PARAMS of request %d", h.id);
                return nullptr;
            }
            throttle(c);
            return nullptr;
        }
        if (r && !r->in->discard && !(r->flags & REQUEST_FLAG_ABORTED)) {
            bool nomem = false;
            qox_msg* m = fcgi_alloc_input_stream_msg(r->in, h, &nomem);
            if (!m) {
                if (nomem) {
                    c->nomem = true;
                    mod_timer(&c->timer, kNoMemRetryMs);
                }
                throttle(c);
                return nullptr;
            }
            m->complete = fcgi_handle_stdin_message;
            fcgi_get_request(r);
            return m;
        }
        if (!r && begin_pending_for(c, h.id)) {
            if (h.content_len) {
                qox_trace(9, "Can't find request %d for STDIN, try later", h.id);
                throttle(c);
                return nullptr;
            }
            // An empty STDIN behind its BEGIN_REQUEST: processed in order.
        } else {
            // The request has completed or is gone: read and drop.
            return discard_msg(c, h);
        }
    }
    qox_msg* m = qox_msg_alloc(fcgi_record_size(h), 0);
    if (!m) {
        c->nomem = true;
        mod_timer(&c->timer, kNoMemRetryMs);
        throttle(c);
        return nullptr;
    }
    memcpy(m->data, hdr, FCGI_HEADER_LEN);
    m->done = FCGI_HEADER_LEN;
    m->complete = fcgi_pending_message;
    m->priv[0] = c;
    if (h.type == FCGI_BEGIN_REQUEST) c->begins_pending++;
    return m;
}

// ---- the connection work ---------------------------------------------------------------

// 0 done, 1 not now (no memory), 2 protocol error.
int process_pending_msg(qox_fcgi_conn* c, qox_msg* m) {
    fcgi_header h = fcgi_get_header(m->data);
    const uint8_t* body = m->data + FCGI_HEADER_LEN;
    qox_trace(9, "%s header: version=%d, type=%s, id=%d, len=%d, padding=%d", "process_pending_msg", h.version,
              fcgi_type_name(h.type), h.id, h.content_len, h.padding_len);
    switch (h.type) {
    case FCGI_BEGIN_REQUEST: {
        if (m->size != FCGI_BEGIN_REQUEST_LEN) {
            qox_trace(7, "wrong message size %u, expected %u", m->size, (unsigned)FCGI_BEGIN_REQUEST_LEN);
            return 2;
        }
        if (find_request(c, h.id)) {
            qox_trace(7, "request %d begun twice", h.id);
            return 2;
        }
        if (!alloc_request(c, h, body)) return 1;
        return 0;
    }
    case FCGI_GET_VALUES: {
        qox_trace(7, "TYPE_GET_VALUES");
        rb_root asked = QOX_RB_ROOT;
        (void)fcgi_parse_values(&asked, body, h.content_len);   // we publish no variables
        fcgi_free_params(&asked);
        uint8_t rec[8];
        fcgi_put_header(rec, FCGI_GET_VALUES_RESULT, h.id, 0, 0);
        return send_answer(c, rec, sizeof(rec));
    }
    default:
        break;
    }
    qox_fcgi_request* r = find_request(c, h.id);
    if (!r) {
        qox_trace(7, "Can't find request for id %d", h.id);
        return 0;
    }
    switch (h.type) {
    case FCGI_ABORT_REQUEST:
        // Before the application has the request, or after it completed it,
        // there is nobody to tell.
        if (r->abort_cb && !(r->flags & REQUEST_FLAG_PARAMS) && !r->in->discard) r->abort_cb(r);
        return 0;
    case FCGI_PARAMS:
        if (!(r->flags & REQUEST_FLAG_PARAMS)) return 2;
        if (h.content_len == 0) {
            qox_trace(9, "eof for TYPE_PARAMS");
            r->flags &= ~REQUEST_FLAG_PARAMS;
            fcgi_free_params_parser(r->parser);
            r->parser = nullptr;
            unthrottle(c);
            c->engine->new_request(r);
            return 0;
        }
        if (fcgi_parser_put_data(r->parser, body, h.content_len) != h.content_len) {
            qox_trace(7, "Unable parse parameters");
            return 2;
        }
        return 0;
    case FCGI_STDIN:
        // An empty STDIN queued behind its BEGIN_REQUEST. Before the PARAMS
        // have ended it breaks the record order: a protocol error.
        if (r->flags & REQUEST_FLAG_PARAMS) return 2;
        if (!r->in->discard && !(r->flags & REQUEST_FLAG_ABORTED)) fcgi_input_stream_end(r->in);
        return 0;
    default: {
        qox_trace(7, "unknown type");
        uint8_t rec[16];
        fcgi_init_unknown(rec, h.id, h.type);
        return send_answer(c, rec, sizeof(rec));
    }
    }
}

// A sent STDOUT/STDERR record.
void fcgi_sent_record(qox_msg* m) {
    auto* s = static_cast<qox_fcgi_stream*>(m->priv[0]);
    qox_fcgi_conn* c = s->owner->conn;
    get_connection(c);
    fcgi_complete_output_stream_message(m, s);
    qox_msg_free(m);
    if (c->sock && qox_sock_queued(c->sock) <= kOutputStart) kick(c);
    put_connection(c);
}

void conn_output(qox_fcgi_conn* c) {
    if (!c->sock || qox_sock_queued(c->sock) > kOutputStart) return;
    qox_list_for_each_safe(it, tmp, &c->requests) {
        auto* r = qox_list_entry(it, qox_fcgi_request, link);
        if (r->flags & REQUEST_FLAG_HOLD) continue;
        fcgi_get_request(r);
        for (;;) {
            if (!c->sock || qox_sock_queued(c->sock) > kOutputStop) {
                fcgi_put_request(r);
                return;
            }
            if (!qox_list_empty(&r->outq)) {
                qox_msg* m = qox_list_first_entry(&r->outq, qox_msg, link);
                qox_list_del(&m->link);
                m->complete = fcgi_sent_record;
                if (qox_sock_sendmsg(c->sock, m) != 0) {
                    qox_msg_free(m);
                    fcgi_put_request(r);
                    return;
                }
                if (r->flags & REQUEST_FLAG_ABORTED) {
                    fcgi_put_request(r);
                    return;
                }
                continue;
            }
            if (fcgi_stream_to_messages(r->err, &r->outq) == 0 && fcgi_stream_to_messages(r->out, &r->outq) == 0)
                break;
        }
        // Both end records are on the socket: END_REQUEST goes right behind
        // them (the socket keeps the order), saving a round of completions.
        if (r->out->eof_made && r->err->eof_made && qox_list_empty(&r->outq) &&
            !(r->flags & (REQUEST_FLAG_END_QUEUED | REQUEST_FLAG_ABORTED)))
            send_end_request(r);
        // The next request is looked up only now: this one may go away here.
        tmp = it->next;
        fcgi_put_request(r);
    }
}

void conn_work(qox_timer* t) {
    auto* c = static_cast<qox_fcgi_conn*>(t->data);
    get_connection(c);
    if (c->nomem) {
        c->nomem = false;
        unthrottle(c);
    }
    int n = c->npending;
    for (int i = 0; i < n && c->sock && !qox_list_empty(&c->pending); i++) {
        qox_msg* m = qox_list_first_entry(&c->pending, qox_msg, link);
        qox_list_del(&m->link);
        bool begin = m->data[1] == FCGI_BEGIN_REQUEST;
        int rc = process_pending_msg(c, m);
        if (rc == 1) {
            // Not now: it stays first (records of a request keep their order).
            qox_trace(7, "failed to process rc=%d", rc);
            qox_list_add(&m->link, &c->pending);
            mod_timer(&c->timer, kNoMemRetryMs);
            break;
        }
        if (begin) c->begins_pending--;
        qox_msg_free(m);
        c->npending--;
        if (rc == 2) {
            qox_trace(7, "failed to process rc=%d", rc);
            if (c->sock) qox_sock_error(c->sock, 2);
            put_connection(c);
            return;
        }
        unthrottle(c);
    }
    conn_output(c);
    if (!timer_pending(&c->timer) && c->sock) mod_timer(&c->timer, kConnPeriodMs);
    put_connection(c);
}

void fcgi_eof_cb(qox_sock* s, int err) {
    auto* c = static_cast<qox_fcgi_conn*>(qox_sock_priv(s));
    get_connection(c);
    if (err & 0x7fffffff) qox_trace(7, "error=%d", err & 0x7fffffff);
    c->sock = nullptr;   // the socket frees itself when this returns
    // Records not yet processed concern requests that are aborted below.
    while (!qox_list_empty(&c->pending)) {
        qox_msg* m = qox_list_first_entry(&c->pending, qox_msg, link);
        qox_list_del(&m->link);
        qox_msg_free(m);
    }
    c->npending = 0;
    c->begins_pending = 0;
    qox_list_for_each_safe(it, tmp, &c->requests) {
        auto* r = qox_list_entry(it, qox_fcgi_request, link);
        qox_trace(7, "aborting request %p id=%d", (void*)r, (int)r->id);
        fcgi_abort_request(r, err & 0x7fffffff);
    }
    qox_trace(7, "connection %p closed (%d)", (void*)c, c->refs);
    put_connection(c);
    put_connection(c);
}

void fcgi_accepted(qox_socklisten* l, int fd) {
    auto* e = static_cast<qox_fcgi_engine*>(qox_socklisten_priv(l));
    auto* c = static_cast<qox_fcgi_conn*>(qox_zalloc(sizeof(qox_fcgi_conn)));
    if (!c) {
        qox_log(0, "allocation failed");
        close(fd);
        return;
    }
    if (qox_socklisten_getpeername(fd, &c->peer) != 0) {
        qox_log(0, "qox_socklisten_getpeername failed");
        close(fd);
        qox_free(c);
        return;
    }
    const char* allowed = getenv("FCGI_WEB_SERVER_ADDRS");
    if (allowed && *allowed) {
        char peer[128];
        bool ok = false;
        if (qox_format_netaddr(&c->peer, peer, sizeof(peer), 0) > 0) {
            size_t plen = strlen(peer);
            for (const char* p = allowed;;) {
                const char* comma = strchr(p, ',');
                size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
                if (n == plen && memcmp(p, peer, n) == 0) ok = true;
                if (ok || !comma) break;
                p = comma + 1;
            }
        }
        if (!ok) {
            qox_log(0, "Address %s not in FCGI_WEB_SERVER_ADDRS", peer);
            qox_trace(7, "connection disallowed");
            close(fd);
            qox_free(c);
            return;
        }
    }
    c->refs = 1;
    c->max_pending = kMaxPending;
    c->engine = e;
    qox_list_init(&c->requests);
    qox_list_init(&c->pending);
    c->tree = QOX_RB_ROOT;
    c->sock = qox_sockio_fdinit(e->loop, fd, 4096 * 64, FCGI_HEADER_LEN);
    if (!c->sock) {
        qox_log(0, "qox_sockio_fdinit failed");
        close(fd);
        qox_free(c);
        return;
    }
    qox_sock_set_handlers(c->sock, fcgi_get_hdr, fcgi_eof_cb, c);
    init_timer(&c->timer, e->loop, conn_work, c);
    qox_list_add(&c->link, &e->conns);
    e->nconns++;
    if (int rc = qox_process_register_ioconn(e->loop, c->sock); rc != 0) {
        qox_log(0, "cannot register connection: %s", qox_strerror(rc));
        qox_sock_error(c->sock, -rc);   // its eof path frees the connection
    }
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

void fcgi_get_request(qox_fcgi_request* r) { r->refs++; }

void fcgi_put_request(qox_fcgi_request* r) {
    if (--r->refs > 0) return;
    if (r->refs < 0) qox_bug("request %p reference count %d", (void*)r, r->refs);
    qox_fcgi_conn* c = r->conn;
    qox_trace(9, "destroy request %p id=%d (flags=0x%X, conn=%p)", (void*)r, (int)r->id, r->flags, (void*)c);
    del_timer_sync(&r->timer);
    qox_list_del(&r->link);
    rb_delete(&r->node, &c->tree);
    c->nactive--;
    unthrottle(c);
    if (c->nactive == 0 && !(r->fcgi_flags & FCGI_KEEP_CONN) && !(r->flags & REQUEST_FLAG_ABORTED))
        close_connection(c);
    free_request(r);
    put_connection(c);
}

void qox_fcgi_engine_init(qox_process* loop, qox_fcgi_engine* e) {
    memset(e, 0, sizeof(*e));
    e->loop = loop;
    e->max_active = 1;
    qox_list_init(&e->conns);
}

int qox_fcgi_engine_start(qox_fcgi_engine* e, const qox_netaddr* addr) {
    if (e->listener) qox_bug("FastCGI engine %p started twice", (void*)e);
    qox_socklisten* l = qox_socklisten_init(e->loop, addr, fcgi_accepted, e);
    if (!l) {
        qox_log(0, "qox_socklisten_init failed");
        return -EINVAL;
    }
    int rc = qox_socklisten_start(l);
    if (rc != 0) {
        qox_log(0, "qox_socklisten_start failed");
        qox_socklisten_free(l);
        return rc;
    }
    e->listener = l;
    return 0;
}

int qox_fcgi_engine_addr(const qox_fcgi_engine* e, qox_netaddr* out) {
    return e->listener ? qox_socklisten_getsockname(e->listener, out) : -EINVAL;
}

void qox_fcgi_engine_stop(qox_fcgi_engine* e) {
    if (e->listener) qox_socklisten_free(e->listener);
    e->listener = nullptr;
    qox_list_for_each(it, &e->conns) {
        auto* c = qox_list_entry(it, qox_fcgi_conn, link);
        if (c->sock) qox_sock_abort(c->sock);
    }
}

qox_fcgi_param* qox_fcgi_get_param(qox_fcgi_request* r, const char* name) { return fcgi_params_find(&r->params, name); }

qox_fcgi_param* qox_fcgi_get_next_param(qox_fcgi_request* r, const char* text) {
    return fcgi_params_next(&r->params, text);
}

int qox_fcgi_add_buffer(qox_fcgi_request* r, int stream, qox_fcgi_buffer* b) {
    constexpr uint32_t kEnded = REQUEST_FLAG_ABORTED | REQUEST_FLAG_END_SENT | REQUEST_FLAG_PENDING_END |
                                REQUEST_FLAG_STDOUT_END | REQUEST_FLAG_STDERR_END;
    if (stream == 0) {
        if (b->size < FCGI_STDIN_BUF_MIN) {
            qox_log(0, "buffer to small, buffer's length must be at least FCGI_MAX_LEN");
            return -1;
        }
        if ((r->flags & kEnded) || r->in->discard) return -1;
        fcgi_add_input_buffer(r->in, b);
        if (r->in->throttled) {
            r->in->throttled = 0;
            unthrottle(r->conn);
        }
        return 0;
    }
    if (stream != 1 && stream != 2) {
        qox_log(0, "Unknown stream type=%d", stream);
        return -1;
    }
    if (b->size == 0) {
        qox_log(0, "failed to add empty buffer to stream");
        return -1;
    }
    if (r->flags & kEnded) return -1;   // nothing may follow the end of a stream
    qox_fcgi_stream* s = stream == 1 ? r->out : r->err;
    fcgi_add_output_buffer(s, b);
    if (r->flags & REQUEST_FLAG_HOLD) {
        if (held_bytes(r) < kHoldMax) return 0;
        r->flags &= ~REQUEST_FLAG_HOLD;
        kick(r->conn);   // both streams may hold records to make
        return 0;
    }
    if (qox_list_empty(&r->outq) && fcgi_stream_to_messages(s, &r->outq) > 0) kick(r->conn);
    return 0;
}

void qox_fcgi_hold_output(qox_fcgi_request* r, bool on) {
    if (!on) {
        if (!(r->flags & REQUEST_FLAG_HOLD)) return;
        r->flags &= ~REQUEST_FLAG_HOLD;
        kick(r->conn);
        return;
    }
    if (r->flags & (REQUEST_FLAG_ABORTED | REQUEST_FLAG_STDOUT_END | REQUEST_FLAG_STDERR_END |
                    REQUEST_FLAG_PENDING_END | REQUEST_FLAG_END_SENT))
        return;
    r->flags |= REQUEST_FLAG_HOLD;
}

void qox_fcgi_complete_request(qox_fcgi_request* r, int32_t app_status) {
    if (r->flags & (REQUEST_FLAG_ABORTED | REQUEST_FLAG_PENDING_END | REQUEST_FLAG_END_SENT | REQUEST_FLAG_STDOUT_END |
                    REQUEST_FLAG_STDERR_END))
        return;
    r->app_status = app_status;
    r->protocol_status = FCGI_REQUEST_COMPLETE;
    r->flags &= ~REQUEST_FLAG_HOLD;   // what was held leaves with the end records
    fcgi_add_output_buffer(r->out, &r->out_eof);
    fcgi_add_output_buffer(r->err, &r->err_eof);
    r->flags |= REQUEST_FLAG_STDOUT_END | REQUEST_FLAG_STDERR_END;
    // The rest of the body is nobody's: its buffers go back now and what
    // still arrives is read and dropped.
    r->in->discard = 1;
    fcgi_stream_withdraw(r->in);
    if (r->in->throttled) r->in->throttled = 0;
    unthrottle(r->conn);
    kick(r->conn);
}
