// FastCGI streams without a socket: cutting output into records, the end
// record, offsets past 4 GiB, STDIN into posted buffers with the spare, and
// buffer hand-back on free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fcgi.h"
#include "qox/mem.h"

namespace {

// Drives output and input streams by hand, with the test playing the connection that would send
// and fill their messages. On output, added buffers are cut into records on a queue, and
// completing those records is what brings the done callbacks. On input, receive() asks for a
// message, fills the chunks it is given and completes it, which moves the data on to posted
// buffers. The callbacks count into globals shared by the tests, so a test resets the counters it
// relies on. The text writer is tested separately at the end.
struct Records {
    qox_list q;
    Records() { qox_list_init(&q); }
    ~Records() { clear(); }
    // Only looks at the queued records and leaves them there, so that send_all can complete the
    // same ones afterwards. Byte 6 of the record header is the padding length.
    std::vector<std::pair<uint32_t, uint32_t>> take() {   // (content, padding)
        std::vector<std::pair<uint32_t, uint32_t>> out;
        qox_list_for_each(it, &q) {
            qox_msg* m = qox_list_entry(it, qox_msg, link);
            out.emplace_back(fcgi_msg_content_len(m), m->inline_area[6]);
            EXPECT_EQ(m->size, 8 + out.back().first + out.back().second);
        }
        return out;
    }
    // Complete every record as sent, in order.
    void send_all(qox_fcgi_stream* s) {
        while (!qox_list_empty(&q)) {
            qox_msg* m = qox_list_first_entry(&q, qox_msg, link);
            qox_list_del(&m->link);
            m->status = 0;
            // Completion still reads the message, so it comes before the free.
            fcgi_complete_output_stream_message(m, s);
            qox_msg_free(m);
        }
    }
    // Frees records without completing them, so no done callback runs for them.
    void clear() {
        while (!qox_list_empty(&q)) {
            qox_msg* m = qox_list_first_entry(&q, qox_msg, link);
            qox_list_del(&m->link);
            qox_msg_free(m);
        }
    }
};

qox_fcgi_request g_req;   // only its id is read
int g_done, g_destroyed, g_eof;

void count_done(qox_fcgi_stream*, qox_fcgi_buffer*) { g_done++; }
void count_destroy(qox_fcgi_buffer*) { g_destroyed++; }
void count_eof(qox_fcgi_stream*) { g_eof++; }

// The buffer points into mem, which must outlive it and must not be resized meanwhile.
qox_fcgi_buffer make(std::vector<uint8_t>& mem, uint32_t size) {
    mem.assign(size, 0);
    qox_fcgi_buffer b;
    qox_fcgi_init_buffer(&b, mem.data(), size);
    b.done_cb = count_done;
    b.destroy = count_destroy;
    return b;
}

TEST(FcgiStream, CutsOutput) {
    g_req.id = 3;
    g_done = g_destroyed = g_eof = 0;
    qox_fcgi_stream* s = fcgi_alloc_output_stream(&g_req, FCGI_STDOUT);
    s->eof_cb = count_eof;
    std::vector<uint8_t> m1, m2;
    qox_fcgi_buffer big = make(m1, 200000), small = make(m2, 5);
    fcgi_add_output_buffer(s, &big);
    fcgi_add_output_buffer(s, &small);
    Records r;
    EXPECT_EQ(fcgi_stream_to_messages(s, &r.q), 5);
    auto recs = r.take();
    // 200000 = 3 * 65528 + 3416. 65528 is the largest multiple of 8 that fits a 16-bit length, so
    // full records need no padding. The 5 bytes of the second buffer get a record of their own,
    // padded by 3 to 8.
    std::vector<std::pair<uint32_t, uint32_t>> want = {{65528, 0}, {65528, 0}, {65528, 0}, {3416, 0}, {5, 3}};
    EXPECT_EQ(recs, want);
    EXPECT_EQ(fcgi_stream_to_messages(s, &r.q), 0);   // nothing new
    r.send_all(s);
    EXPECT_EQ(g_done, 2);

    qox_fcgi_buffer end;
    // A buffer of size 0 marks the end of the stream and becomes one record without content; eof
    // follows once that record is sent.
    qox_fcgi_init_buffer(&end, nullptr, 0);
    end.done_cb = count_done;
    fcgi_add_output_buffer(s, &end);
    EXPECT_EQ(fcgi_stream_to_messages(s, &r.q), 1);
    EXPECT_EQ(r.take(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
    EXPECT_EQ(fcgi_stream_to_messages(s, &r.q), 0);   // one end record only
    r.send_all(s);
    EXPECT_EQ(g_done, 3);
    EXPECT_EQ(g_eof, 1);
    fcgi_free_output_stream(s);
    // Buffers already handed back through done_cb must not be destroyed as well when the stream is
    // freed.
    EXPECT_EQ(g_destroyed, 0);
}

TEST(FcgiStream, OffsetsPast4GiB) {
    qox_fcgi_stream* s = fcgi_alloc_output_stream(&g_req, FCGI_STDOUT);
    // Both are set alike so the stream counts as empty at this position. The 70000 bytes are then
    // cut into 65528 + 4472.
    s->offset = s->end = (5ull << 30) - 7;   // as if 5 GiB had passed
    std::vector<uint8_t> mem;
    qox_fcgi_buffer b = make(mem, 70000);
    fcgi_add_output_buffer(s, &b);
    Records r;
    EXPECT_EQ(fcgi_stream_to_messages(s, &r.q), 2);
    g_done = 0;
    r.send_all(s);
    EXPECT_EQ(g_done, 1);
    fcgi_free_output_stream(s);
}

TEST(FcgiStream, FreeWithdrawsQueuedBuffersOnce) {
    g_done = g_destroyed = 0;
    qox_fcgi_stream* s = fcgi_alloc_output_stream(&g_req, FCGI_STDOUT);
    std::vector<uint8_t> m1, m2;
    qox_fcgi_buffer a = make(m1, 10), b = make(m2, 10);
    fcgi_add_output_buffer(s, &a);
    fcgi_add_output_buffer(s, &b);
    fcgi_free_output_stream(s);
    EXPECT_EQ(g_destroyed, 2);
    // A buffer goes back by one way only: destroy if it was never sent, done if it was.
    EXPECT_EQ(g_done, 0);
}

// Receive a STDIN record of `len` bytes of `fill` through the chunk callback.
bool receive(qox_fcgi_stream* s, uint32_t len, uint8_t fill) {
    fcgi_header h{1, FCGI_STDIN, g_req.id ? static_cast<uint16_t>(g_req.id) : uint16_t(1), static_cast<uint16_t>(len), fcgi_padding(len), 0};
    bool nomem;
    qox_msg* m = fcgi_alloc_input_stream_msg(s, h, &nomem);
    if (!m) return false;
    // Starts behind the header, which already counts as received, and runs through content and
    // padding. One record may take several chunks when it crosses from one buffer into the next.
    for (uint32_t pos = m->done; pos < m->size;) {
        uint8_t* p;
        uint32_t n = m->get_chunk(m, pos, &p);
        if (n > m->size - pos) n = m->size - pos;
        // pos - 8 is the offset within the content; what lies beyond len is padding and gets
        // zeros.
        memset(p, pos - 8 < len ? fill : 0, n);
        pos += n;
    }
    m->status = 0;
    fcgi_complete_input_stream_message(m, s);
    fcgi_free_input_stream_msg(m, s);
    return true;
}

std::vector<qox_fcgi_buffer*> g_back;
void keep_back(qox_fcgi_stream*, qox_fcgi_buffer* b) { g_back.push_back(b); }

TEST(FcgiStream, StdinWithSpare) {
    g_req.id = 1;
    g_back.clear();
    g_eof = 0;
    qox_fcgi_stream* s = fcgi_alloc_input_stream(&g_req, FCGI_STDIN);
    s->eof_cb = count_eof;
    qox_fcgi_buffer* b1 = qox_fcgi_allocate_buffer(FCGI_STDIN_BUF_MIN);
    b1->done_cb = keep_back;
    fcgi_add_input_buffer(s, b1);
    // After 40000 + 15536 = 55536 bytes, 10000 of the 65536 in b1 are free.
    ASSERT_TRUE(receive(s, 40000, 'a'));
    ASSERT_TRUE(receive(s, 15536, 'b'));   // 10000 bytes of room left
    // 30000 bytes: 10000 complete b1, 20000 go to the lent spare.
    ASSERT_TRUE(receive(s, 30000, 'c'));
    ASSERT_EQ(g_back.size(), 1u);
    EXPECT_EQ(g_back[0], b1);
    EXPECT_EQ(b1->data[65535], 'c');
    EXPECT_TRUE(s->throttled);
    EXPECT_FALSE(receive(s, 8, 'd'));   // throttled until a buffer is posted
    qox_fcgi_buffer* b2 = qox_fcgi_allocate_buffer(FCGI_STDIN_BUF_MIN);
    b2->done_cb = keep_back;
    // Posting b2 moves the 20000 bytes held in the spare to its front at once, so the next record
    // continues at offset 20000.
    fcgi_add_input_buffer(s, b2);
    s->throttled = 0;   // the engine's part
    EXPECT_EQ(b2->data[0], 'c');
    EXPECT_EQ(b2->data[19999], 'c');
    ASSERT_TRUE(receive(s, 8, 'd'));
    EXPECT_EQ(b2->data[20000], 'd');
    ASSERT_TRUE(receive(s, 0, 0));   // end: the partly filled buffer comes back, then eof
    ASSERT_EQ(g_back.size(), 2u);
    EXPECT_EQ(g_back[1], b2);
    EXPECT_EQ(b2->done, 20008u);
    EXPECT_EQ(g_eof, 1);
    fcgi_free_input_stream(s);
    // keep_back only noted the buffers, so they still belong to the test.
    qox_free(b1);
    qox_free(b2);
}

TEST(FcgiStream, DiscardedStdinNeedsNoBuffers) {
    g_req.id = 1;
    qox_fcgi_stream* s = fcgi_alloc_input_stream(&g_req, FCGI_STDIN);
    s->eof_cb = count_eof;
    g_destroyed = 0;
    qox_fcgi_buffer* b1 = qox_fcgi_allocate_buffer(FCGI_STDIN_BUF_MIN);
    // b1 keeps the destroy callback from its allocator, not count_destroy, so this counter must
    // stay as it is.
    int destroyed_before = g_destroyed;
    fcgi_add_input_buffer(s, b1);
    // Half a record arrives, then the request completes: the buffer goes
    // back through its destroy callback and the rest lands nowhere.
    fcgi_header h{1, FCGI_STDIN, 1, 30000, 0, 0};
    bool nomem;
    qox_msg* m = fcgi_alloc_input_stream_msg(s, h, &nomem);
    ASSERT_NE(m, nullptr);
    uint8_t* p;
    // Offset 8 is the first content byte, and it lands directly in b1 without a copy in between.
    uint32_t n = m->get_chunk(m, 8, &p);
    EXPECT_EQ(p, b1->data);
    s->discard = 1;
    fcgi_stream_withdraw(s);   // frees b1
    // b1 is gone by now, so the message must offer other memory for the remaining 15000 bytes.
    n = m->get_chunk(m, 8 + 15000, &p);
    EXPECT_GE(n, 15000u);
    memset(p, 'x', 15000);
    m->status = 0;
    fcgi_complete_input_stream_message(m, s);
    fcgi_free_input_stream_msg(m, s);
    // The room claimed for the record is given back even though its data was dropped.
    EXPECT_EQ(s->reserved, 0u);
    EXPECT_EQ(g_destroyed, destroyed_before);
    fcgi_free_input_stream(s);
}

}  // namespace

namespace {

TEST(FcgiWriter, GrowsAndNeverTruncates) {
    qox_fcgi_writer w;
    ASSERT_EQ(qox_fcgi_init_writer(&w, 0), 0);
    std::string text(5000, 't');
    ASSERT_EQ(qox_fcgi_puts(&w, "%s", text.c_str()), 0);
    EXPECT_EQ(w.buf->done, 5000u);
    // Growing leaves room to spare, at least 1024 bytes after this write.
    EXPECT_GE(w.buf->size - w.buf->done, 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w.buf->data), w.buf->done), text);
    ASSERT_EQ(qox_fcgi_puts(&w, "<%d>", 42), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w.buf->data) + 5000, 4), "<42>");
    qox_fcgi_destroy_writer(&w);
    EXPECT_EQ(w.buf, nullptr);

    // Nothing written: nothing to hand over.
    ASSERT_EQ(qox_fcgi_init_writer(&w, 16), 0);
    // With nothing written the stream is not needed, so null will do. The call returns -1 and also
    // releases the buffer, so no destroy follows.
    EXPECT_EQ(qox_fcgi_flush_writer(nullptr, 1, &w), -1);
    EXPECT_EQ(w.buf, nullptr);
}

}  // namespace
