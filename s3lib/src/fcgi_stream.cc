// FastCGI streams: STDIN into posted buffers, STDOUT/STDERR from queued
// buffers, without copying (the one copy: the spare room of an input stream
// when a posted buffer replaces it).
//
// Record messages carry their 8-byte header in the inline area and, behind
// it, the stream position of their first content byte (u64, host order: it
// never leaves the process). priv[0] is the stream, priv[1] (output) the
// buffer the content comes from.
#include <cerrno>
#include <cstring>

#include "fcgi.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace {

// Moves FastCGI stream data between records and caller-owned buffers, using a 64-bit stream
// position to tie the two together. Queued buffers cover a gapless range that ends at s->end. For
// output, fcgi_stream_to_messages cuts the queue into records up to s->offset, and each completed
// record adds to its buffer's done count until the buffer is handed back. For input, a record
// first reserves a range behind s->offset, its bytes are then stored by position, and its
// completion advances s->offset and releases the filled buffers. Input must keep offset + reserved
// within end, and input records must complete in the order they were allocated.
constexpr int kKeptMsgs = 16;
// Size of the drop area; its contents are never read, so successive chunks may overwrite each
// other.
constexpr uint32_t kScratch = 0x10000;

// Padding to send, and a sink for bytes that are received and dropped.
uint8_t g_zeros[256];
thread_local uint8_t t_scratch[kScratch];

// Copied bytewise because nothing here promises that inline_area + 8 is aligned for a u64.
// Messages are allocated with 16 inline bytes, exactly the 8 of the header plus these 8.
uint64_t msg_pos(const qox_msg* m) {
    uint64_t v;
    memcpy(&v, m->inline_area + 8, 8);
    return v;
}
void set_msg_pos(qox_msg* m, uint64_t v) { memcpy(m->inline_area + 8, &v, 8); }

// A new stream starts with this handler, so the owner has to install its own eof_cb before the end
// of the stream can be reached.
void default_eof(qox_fcgi_stream* s) {
    qox_fatal("default eof_cb callback for qox_fcgi_stream (%d, %d)", s->type, s->owner ? (int)s->owner->id : -1);
}

void default_done(qox_fcgi_stream*, qox_fcgi_buffer* b) { qox_fatal("default done_cb for buffer %p", (void*)b); }

// Reached only if complete_buffers finds the spare wholly received while it is still queued; the
// spare belongs to the stream and has no poster to go back to.
void done_stdin_inline(qox_fcgi_stream*, qox_fcgi_buffer* b) {
    qox_bug("done_stdin_inline: the spare buffer %p was handed back", (void*)b);
}

void free_alloc_buffer(qox_fcgi_buffer* b) { qox_free(b); }

// Relies on the zeroed allocation for offset, end, reserved and the flags: both directions start
// at stream position 0 with nothing queued. Returns null when there is no memory.
qox_fcgi_stream* stream_alloc(qox_fcgi_request* owner, int type, int direction) {
    auto* s = static_cast<qox_fcgi_stream*>(qox_zalloc(sizeof(qox_fcgi_stream)));
    if (!s) return nullptr;
    s->type = type;
    s->direction = direction;
    s->owner = owner;
    qox_list_init(&s->queue);
    qox_list_init(&s->free_msgs);
    s->eof_cb = default_eof;
    return s;
}

// Output: bytes of a record to send.
uint32_t output_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    // A partial send may resume inside the header, so the rest of it is returned from pos on.
    if (pos < FCGI_HEADER_LEN) {
        *ptr = m->inline_area + pos;
        return FCGI_HEADER_LEN - pos;
    }
    uint32_t len = fcgi_msg_content_len(m);
    uint32_t c = pos - FCGI_HEADER_LEN;
    if (c < len) {
        // Converts a stream position into an index into this buffer. For a buffer at offset 90000
        // and a record at 100000, content byte 5 is data[10005].
        auto* b = static_cast<qox_fcgi_buffer*>(m->priv[1]);
        *ptr = b->data + (msg_pos(m) + c - b->offset);
        return len - c;
    }
    *ptr = g_zeros;
    // Padding length is a uint8_t, so 256 zeros cover the largest one. The value can exceed what
    // the record still needs; m->size marks where the record ends.
    return sizeof(g_zeros);
}

// Input: where the bytes of a STDIN record go.
uint32_t input_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    auto* s = static_cast<qox_fcgi_stream*>(m->priv[0]);
    uint32_t len = fcgi_msg_content_len(m);
    uint32_t c = pos - FCGI_HEADER_LEN;
    // For pos below the header length c has wrapped around, which is harmless because the first
    // test already decides. Padding, empty records and discarded streams all end up in the drop
    // area.
    if (pos < FCGI_HEADER_LEN || c >= len || s->discard) {
        *ptr = t_scratch;
        return kScratch;
    }
    // The buffer is looked up anew on each call instead of being remembered in the message, since
    // fcgi_add_input_buffer may have swapped the spare for a posted buffer between two calls.
    uint64_t sp = msg_pos(m) + c;
    qox_list_for_each(it, &s->queue) {
        auto* b = qox_list_entry(it, qox_fcgi_buffer, link);
        // The range is half open: a position equal to a buffer's end belongs to the next buffer,
        // and an empty buffer never matches.
        if (sp >= b->offset && sp < b->offset + b->size) {
            *ptr = b->data + (sp - b->offset);
            // A chunk stops at the end of its buffer, so one record can span several. A 1000-byte
            // record at position 4000, with a buffer covering 0 to 4096, gets 96 bytes here and
            // the other 904 from the next buffer.
            uint64_t n = b->offset + b->size - sp;
            return n < len - c ? static_cast<uint32_t>(n) : len - c;
        }
    }
    // Records are only allocated for ranges below s->end, so a miss means the queue and the
    // counters disagree.
    qox_bug("STDIN position %llu of stream %p lies in no buffer", (unsigned long long)sp, (void*)s);
}

// Hand back every buffer that now lies wholly before the received offset.
void complete_buffers(qox_fcgi_stream* s) {
    qox_trace(8, "reserved=%u, offset=%llu, end=%llu, throttled=%d", s->reserved, (unsigned long long)s->offset,
              (unsigned long long)s->end, s->throttled);
    while (!qox_list_empty(&s->queue)) {
        auto* b = qox_list_first_entry(&s->queue, qox_fcgi_buffer, link);
        // The first unfinished buffer ends the loop, but its done count is refreshed because
        // fcgi_input_stream_end uses it to hand back a partly filled buffer. With offset 4096,
        // size 4096 and a stream offset of 6000, done becomes 1904.
        if (b->offset + b->size > s->offset) {
            b->done = static_cast<uint32_t>(s->offset > b->offset ? s->offset - b->offset : 0);
            break;
        }
        b->done = b->size;
        // Unlinked before the callback, which may free or reuse the buffer. The loop then reads
        // the queue head again, so the callback may also change the queue, but the stream itself
        // has to survive the call.
        qox_list_del(&b->link);
        qox_trace(7, "buffer %p ready, done=%u, size=%u", (void*)b, b->done, b->size);
        b->done_cb(s, b);
    }
}

// Takes a buffer off its queue without calling done_cb. Without a destroy hook the memory stays
// with whoever supplied it.
void withdraw(qox_fcgi_buffer* b) {
    qox_list_del(&b->link);
    if (b->destroy) b->destroy(b);
}

}  // namespace

// The length is big-endian in header bytes 4 and 5: 0x12 0x34 gives 4660, and 65535 is the
// maximum.
uint32_t fcgi_msg_content_len(const qox_msg* m) {
    return static_cast<uint32_t>((m->inline_area[4] << 8) | m->inline_area[5]);
}

// Leaves done_cb and destroy null. done_cb has to be set before queueing, as completion calls it
// without a check; destroy may stay null for memory the stream must not free.
qox_fcgi_buffer* qox_fcgi_init_buffer(qox_fcgi_buffer* b, uint8_t* data, uint32_t size) {
    memset(b, 0, sizeof(*b));
    qox_list_init(&b->link);
    b->data = data;
    b->size = size;
    return b;
}

// The header and its data share one allocation, so a single free releases both. done_cb is a fatal
// placeholder that the caller replaces before queueing.
qox_fcgi_buffer* qox_fcgi_allocate_buffer(uint32_t size) {
    auto* b = static_cast<qox_fcgi_buffer*>(qox_malloc(sizeof(qox_fcgi_buffer) + size));
    if (!b) return nullptr;
    qox_fcgi_init_buffer(b, reinterpret_cast<uint8_t*>(b + 1), size);
    b->capacity = size;
    b->destroy = free_alloc_buffer;
    b->done_cb = default_done;
    return b;
}

// Does not unlink, so the buffer must already be off any stream queue.
void qox_fcgi_free_buffer(qox_fcgi_buffer* b) { qox_free(b); }

// ---- streams ---------------------------------------------------------------------------

qox_fcgi_stream* fcgi_alloc_output_stream(qox_fcgi_request* owner, int type) {
    return stream_alloc(owner, type, FCGI_STREAM_OUT);
}

qox_fcgi_stream* fcgi_alloc_input_stream(qox_fcgi_request* owner, int type) {
    qox_fcgi_stream* s = stream_alloc(owner, type, FCGI_STREAM_IN);
    if (!s) return nullptr;
    // The spare's room is allocated the first time it is lent: most
    // requests never need it.
    qox_fcgi_init_buffer(&s->spare, nullptr, FCGI_SPARE_LEN);
    s->spare.priv = s;
    // The remaining fields of the spare stay zero; with destroy null, nothing tries to free this
    // member of the stream as a separate allocation.
    s->spare.done_cb = done_stdin_inline;
    return s;
}

// Empties the queue without completing anything, and leaves offset, end and reserved alone. Input
// content that arrives afterwards therefore finds no buffer unless discard is set.
void fcgi_stream_withdraw(qox_fcgi_stream* s) {
    qox_list_for_each_safe(it, tmp, &s->queue) {
        auto* b = qox_list_entry(it, qox_fcgi_buffer, link);
        // The spare is embedded in the stream, so it is only unlinked and marked as not lent.
        if (b == &s->spare) {
            qox_list_del(&b->link);
            s->spare_lent = 0;
            continue;
        }
        withdraw(b);
    }
}

// Records cut from this stream point at it and at its buffers through priv, so they have to be
// finished before this call.
void fcgi_free_output_stream(qox_fcgi_stream* s) {
    if (!s) return;
    fcgi_stream_withdraw(s);
    qox_free(s);
}

void fcgi_free_input_stream(qox_fcgi_stream* s) {
    if (!s) return;
    // Idle messages are still counted in msgs_out, so they are released first. Whatever count
    // remains belongs to records in use, whose priv[0] would point at freed memory.
    while (!qox_list_empty(&s->free_msgs)) {
        qox_msg* m = qox_list_first_entry(&s->free_msgs, qox_msg, link);
        qox_list_del(&m->link);
        qox_msg_free(m);
        s->msgs_out--;
    }
    if (s->msgs_out != 0) qox_bug("input stream %p freed with %d record messages out", (void*)s, s->msgs_out);
    fcgi_stream_withdraw(s);
    qox_free(s->spare_data);
    qox_free(s);
}

// Queues a buffer at the stream's current end: with end at 3000, a 500-byte buffer gets offset
// 3000 and moves end to 3500. A buffer of size 0 marks the end of the stream, and nothing may
// follow it.
void fcgi_add_output_buffer(qox_fcgi_stream* s, qox_fcgi_buffer* b) {
    if (s->eof_made) qox_bug("buffer %p queued on stream %d after its end", (void*)b, s->type);
    // queue.prev is the last entry. This catches an end buffer that is queued but not yet cut into
    // its record, before eof_made is set.
    if (!qox_list_empty(&s->queue) && qox_list_entry(s->queue.prev, qox_fcgi_buffer, link)->size == 0)
        qox_bug("buffer %p queued on stream %d behind its end buffer", (void*)b, s->type);
    b->offset = s->end;
    b->done = 0;
    s->end += b->size;
    qox_list_add_tail(&b->link, &s->queue);
    qox_trace(9, "type=%d add [%s] buffer %p data=%p, size=%d, offset=%llu end=%llu", s->type, "OUT", (void*)b,
              (void*)b->data, b->size, (unsigned long long)b->offset, (unsigned long long)s->end);
}

// Adds receiving room at the end of the stream, or takes over from a lent spare.
void fcgi_add_input_buffer(qox_fcgi_stream* s, qox_fcgi_buffer* b) {
    b->done = 0;
    if (s->spare_lent) {
        // The posted buffer takes the spare's place (same stream position)
        // and whatever has been received into it.
        qox_fcgi_buffer* sp = &s->spare;
        // Counts bytes already received into the spare plus those still arriving. If the posted
        // buffers ended at 8192 and a 1000-byte record began at 8000, then 808 bytes lie in the
        // spare.
        uint64_t used = s->offset + s->reserved - sp->offset;
        if (b->size < FCGI_SPARE_LEN || used > sp->size) qox_bug("STDIN buffer %p of %u bytes cannot replace the spare", (void*)b, b->size);
        qox_list_del(&sp->link);
        s->spare_lent = 0;
        // The spare is always the last buffer, so this brings end back to the spare's own offset,
        // where the new buffer begins.
        s->end -= sp->size;
        b->offset = sp->offset;
        memcpy(b->data, sp->data, used);
        s->end += b->size;
        qox_list_add_tail(&b->link, &s->queue);
        // The record that borrowed the spare may have completed already, in which case the new
        // buffer needs its done count set now.
        complete_buffers(s);
    } else {
        b->offset = s->end;
        s->end += b->size;
        qox_list_add_tail(&b->link, &s->queue);
    }
    qox_trace(9, "type=%d add [%s] buffer %p data=%p, size=%d, offset=%llu end=%llu", s->type, "IN", (void*)b,
              (void*)b->data, b->size, (unsigned long long)b->offset, (unsigned long long)s->end);
}

// Cuts what has not been cut yet and appends the records to q, returning how many were added.
// Buffers stay queued until their records complete; those cut earlier are skipped by position.
int fcgi_stream_to_messages(qox_fcgi_stream* s, qox_list* q) {
    int made = 0;
    qox_list_for_each(it, &s->queue) {
        auto* b = qox_list_entry(it, qox_fcgi_buffer, link);
        uint64_t bend = b->offset + b->size;
        qox_trace(9, "type=%d, out->offset=%llu, buf=%p, buf->offset=%llu, buf->size=%d", s->type,
                  (unsigned long long)s->offset, (void*)b, (unsigned long long)b->offset, b->size);
        if (s->offset < b->offset) qox_bug("stream %d cut at %llu before buffer %p", s->type, (unsigned long long)s->offset, (void*)b);
        // An empty buffer has no bytes left to cut, so it needs its own test; eof_made ensures
        // that it yields its record only once.
        bool eof = b->size == 0 && s->offset == b->offset && !s->eof_made;
        if (s->offset >= bend && !eof) continue;
        qox_list mine;
        qox_list_init(&mine);
        uint64_t start = s->offset;
        int n = 0;
        bool failed = false;
        // The body runs at least once, which is how an empty buffer produces a zero-length record.
        // With a limit of M, a buffer of 2M + 10 bytes gives records of M, M and 10.
        do {
            uint64_t left = bend - s->offset;
            uint32_t len = left < FCGI_MAX_LEN ? static_cast<uint32_t>(left) : FCGI_MAX_LEN;
            qox_msg* m = qox_msg_alloc(0, 16);
            if (!m) {
                failed = true;
                break;
            }
            uint8_t pad = fcgi_padding(len);
            fcgi_put_header(m->inline_area, static_cast<uint8_t>(s->type), static_cast<uint16_t>(s->owner->id),
                            static_cast<uint16_t>(len), pad);
            set_msg_pos(m, s->offset);
            m->size = FCGI_HEADER_LEN + len + pad;
            m->get_chunk = output_chunk;
            m->priv[0] = s;
            m->priv[1] = b;
            qox_list_add_tail(&m->link, &mine);
            qox_trace(9, "new msg %p offset=%llu, len=%d", (void*)m, (unsigned long long)s->offset, len);
            s->offset += len;
            n++;
        } while (s->offset < bend);
        // A buffer is cut completely or not at all. Its partial records are freed and the offset
        // goes back, so a later call can cut it again, while records of earlier buffers stay in q
        // and are counted in the result.
        if (failed) {
            while (!qox_list_empty(&mine)) {
                qox_msg* m = qox_list_first_entry(&mine, qox_msg, link);
                qox_list_del(&m->link);
                qox_msg_free(m);
            }
            s->offset = start;
            return made;
        }
        if (eof) s->eof_made = 1;
        qox_list_splice_tail(&mine, q);
        made += n;
    }
    return made;
}

void fcgi_complete_output_stream_message(qox_msg* m, qox_fcgi_stream* s) {
    // A failed record is not counted, so its buffer never reaches full size here and stays queued
    // until it is withdrawn.
    if (qox_msg_err(m->status)) {
        qox_trace(7, "error=%d", qox_msg_err(m->status));
        return;
    }
    auto* b = static_cast<qox_fcgi_buffer*>(m->priv[1]);
    uint32_t len = fcgi_msg_content_len(m);
    if (msg_pos(m) < b->offset || msg_pos(m) + len > b->offset + b->size || b->done + len > b->size)
        qox_bug("record at %llu outside buffer %p", (unsigned long long)msg_pos(m), (void*)b);
    // Counts bytes, not positions, so the buffer is finished once all its records are, in whatever
    // order they complete.
    b->done += len;
    if (b->done < b->size) return;
    qox_list_del(&b->link);
    qox_trace(9, "buffer %p ready", (void*)b);
    // Read before done_cb, which may free the buffer. eof_cb follows only after the end buffer has
    // been handed back.
    bool end = b->size == 0;
    b->done_cb(s, b);
    if (end) s->eof_cb(s);
}

qox_msg* fcgi_alloc_input_stream_msg(qox_fcgi_stream* s, const fcgi_header& h, bool* nomem) {
    *nomem = false;
    // Null with nomem false means that the record must wait for room; null with nomem true means
    // that an allocation failed.
    if (s->throttled) return nullptr;
    uint32_t len = h.content_len;
    // Room not yet promised to other records: end 8192, offset 7000 and 1000 reserved leave 192. A
    // zero-length record needs none, so the end of the stream fits even when this is 0.
    uint64_t room = s->end - s->offset - s->reserved;
    if (len > room) {
        qox_trace(7, "no space in stream %d, %d, %d", s->type, (int)len, (int)room);
        // Stays set even if the spare is lent below: this record goes through, but the next one is
        // held back.
        s->throttled = 1;
        // Room left in the posted buffers, but not enough: lend the spare so
        // that the record completes them; the next posted buffer takes the
        // spare's place.
        if (room > 0 && !s->spare_lent && room + FCGI_SPARE_LEN >= len) {
            if (!s->spare_data) {
                s->spare_data = static_cast<uint8_t*>(qox_malloc(FCGI_SPARE_LEN));
                if (!s->spare_data) {
                    // Memory, not room, stopped the record, so the flag is cleared; otherwise a
                    // retry would return at the first check.
                    s->throttled = 0;
                    *nomem = true;
                    return nullptr;
                }
                s->spare.data = s->spare_data;
            }
            s->spare.offset = s->end;
            s->spare.done = 0;
            s->end += FCGI_SPARE_LEN;
            qox_list_add_tail(&s->spare.link, &s->queue);
            s->spare_lent = 1;
        } else {
            return nullptr;
        }
    }
    qox_msg* m;
    // A reused message still has its get_chunk and priv[0]; the fields that differ per record are
    // set below.
    if (!qox_list_empty(&s->free_msgs)) {
        m = qox_list_first_entry(&s->free_msgs, qox_msg, link);
        qox_list_del(&m->link);
    } else {
        m = qox_msg_alloc(0, 16);
        if (!m) {
            *nomem = true;
            return nullptr;
        }
        s->msgs_out++;
        m->get_chunk = input_chunk;
        m->priv[0] = s;
    }
    fcgi_put_header(m->inline_area, h.type, h.id, h.content_len, h.padding_len);
    m->size = fcgi_record_size(h);
    // The header was already read in order to get h, so receiving continues with the content.
    m->done = FCGI_HEADER_LEN;
    m->status = 0;
    // Starts behind every range still arriving: with offset 8000 and 500 bytes reserved, this
    // record begins at 8500.
    set_msg_pos(m, s->offset + s->reserved);
    s->reserved += len;
    return m;
}

// Hands back the first buffer if it is partly filled, with done below size telling how much is
// valid. Untouched buffers stay queued for fcgi_stream_withdraw. eof_cb comes last, so the data
// reaches its owner before the end does.
void fcgi_input_stream_end(qox_fcgi_stream* s) {
    if (s->reserved) qox_bug("end of stream %p with %u bytes still arriving", (void*)s, s->reserved);
    qox_trace(9, "end of stream %p, type %d", (void*)s, s->type);
    s->throttled = 0;
    if (!s->discard && !qox_list_empty(&s->queue)) {
        auto* b = qox_list_first_entry(&s->queue, qox_fcgi_buffer, link);
        if (b->done > 0 && b != &s->spare) {
            qox_list_del(&b->link);
            qox_trace(9, "buffer %p ready, used=%d", (void*)b, b->done);
            b->done_cb(s, b);
        }
    }
    s->eof_cb(s);
}

void fcgi_complete_input_stream_message(qox_msg* m, qox_fcgi_stream* s) {
    uint32_t len = fcgi_msg_content_len(m);
    // The reservation is dropped on every path, including errors and discard, since the record is
    // no longer arriving.
    s->reserved -= len;
    if (qox_msg_err(m->status)) {
        qox_trace(7, "msg error=%d", qox_msg_err(m->status));
        return;
    }
    // A discarded stream does not advance its offset and gets no end event from here.
    if (s->discard) return;
    // Completion has to follow allocation order, because offset is a single mark below which
    // everything has been received.
    if (msg_pos(m) != s->offset) qox_bug("STDIN record at %llu completes at %llu", (unsigned long long)msg_pos(m), (unsigned long long)s->offset);
    if (s->offset + len > s->end) qox_bug("STDIN record passes the end of stream %p", (void*)s);
    s->offset += len;
    complete_buffers(s);
    // An empty record marks the end of the stream. Full buffers were handed back just above, so
    // only a partial one can be left.
    if (len == 0) fcgi_input_stream_end(s);
}

void fcgi_free_input_stream_msg(qox_msg* m, qox_fcgi_stream* s) {
    // msgs_out counts idle messages too, so this bounds the total the stream keeps: at 17 the
    // message is freed, at 16 or fewer it goes on the free list for the next record.
    if (s->msgs_out > kKeptMsgs) {
        s->msgs_out--;
        qox_msg_free(m);
        return;
    }
    m->status = 0;
    qox_list_add(&m->link, &s->free_msgs);
}
