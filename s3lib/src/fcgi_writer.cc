// The response writer: a growable text buffer handed to a stream whole.
#include <cstdio>
#include <cstring>

#include "fcgi.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace {

// Collects response text in one heap buffer that grows on demand, then passes that buffer to a
// request's stream without copying. Until the flush, done is the text length and size the room;
// the flush turns the length into the size and clears w->buf, after which writes return -1.
constexpr uint32_t kSlack = 1024;   // free room kept behind the text
constexpr uint32_t kStep = 2048;

void writer_done(qox_fcgi_stream*, qox_fcgi_buffer* b) { qox_free(b); }

// Grow the buffer to `size` bytes of room. False when no memory (the old
// buffer stays).
bool grow(qox_fcgi_writer* w, uint64_t size) {
    if (size > UINT32_MAX - sizeof(qox_fcgi_buffer)) return false;
    auto* nb = static_cast<qox_fcgi_buffer*>(qox_realloc(w->buf, sizeof(qox_fcgi_buffer) + size));
    if (!nb) return false;
    // The reallocation may have moved the block, so the data pointer and the self-referring list
    // link have to be rebuilt.
    nb->data = reinterpret_cast<uint8_t*>(nb + 1);
    nb->size = nb->capacity = static_cast<uint32_t>(size);
    qox_list_init(&nb->link);
    w->buf = nb;
    return true;
}

}  // namespace

int qox_fcgi_init_writer(qox_fcgi_writer* w, uint32_t room) {
    w->buf = qox_fcgi_allocate_buffer(room + kSlack);
    if (!w->buf) return 1;
    w->buf->done_cb = writer_done;
    return 0;
}

int fcgi_vprintf(qox_fcgi_writer* w, const char* fmt, va_list ap) {
    qox_fcgi_buffer* b = w->buf;
    if (!b) return -1;
    va_list aq;
    // The first pass consumes its argument list; the original is kept for a second pass after
    // growing.
    va_copy(aq, ap);
    int n = vsnprintf(reinterpret_cast<char*>(b->data + b->done), b->size - b->done, fmt, aq);
    va_end(aq);
    if (n < 0) return -1;
    // vsnprintf also needs a byte for the terminator. With 1024 bytes free, a text of 1024 is cut
    // short, so the buffer grows and the text is formatted again.
    if (static_cast<uint64_t>(n) + 1 > b->size - b->done) {
        uint64_t size = b->size;
        while (size - b->done < static_cast<uint64_t>(n) + 1) size += kStep;
        if (!grow(w, size)) return -1;
        b = w->buf;
        vsnprintf(reinterpret_cast<char*>(b->data + b->done), b->size - b->done, fmt, ap);
    }
    b->done += static_cast<uint32_t>(n);
    // The text is already stored, so a failure to grow ahead is ignored and the next call tries
    // again.
    if (b->done + kSlack >= b->size) grow(w, static_cast<uint64_t>(b->size) + kStep);   // best effort
    return 0;
}

int qox_fcgi_puts(qox_fcgi_writer* w, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = fcgi_vprintf(w, fmt, ap);
    va_end(ap);
    return rc;
}

int qox_fcgi_write(qox_fcgi_writer* w, const void* data, size_t len) {
    qox_fcgi_buffer* b = w->buf;
    if (!b) return -1;
    if (len + kSlack > b->size - b->done) {
        uint64_t size = b->size;
        while (size - b->done < len + kSlack) size += kStep;
        if (!grow(w, size)) return -1;
        b = w->buf;
    }
    memcpy(b->data + b->done, data, len);
    b->done += static_cast<uint32_t>(len);
    return 0;
}

// Ownership leaves the writer in any case: the stream's side frees the buffer through writer_done,
// or it is freed here when adding fails. With no text the size is 0, which the stream code treats
// as the end of the stream.
int qox_fcgi_flush_writer(qox_fcgi_request* r, int stream, qox_fcgi_writer* w) {
    qox_fcgi_buffer* b = w->buf;
    w->buf = nullptr;
    if (!b) return -1;
    b->size = b->done;
    b->done = 0;
    int rc = qox_fcgi_add_buffer(r, stream, b);
    if (rc != 0) qox_free(b);
    return rc;
}

// Needed only for a writer that was not flushed; otherwise it does nothing, and repeated calls are
// harmless.
void qox_fcgi_destroy_writer(qox_fcgi_writer* w) {
    if (w->buf && w->buf->destroy) w->buf->destroy(w->buf);
    w->buf = nullptr;
}
