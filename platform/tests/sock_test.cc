#include "qox/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loop_test_util.h"
#include "qox/util.h"

using qox_test::eventually;

namespace {

// Records carried in these tests: an 8-byte header (u32 body length, u32
// tag, little-endian) and the body.
constexpr uint32_t kHdr = 8;

void put_hdr(uint8_t* p, uint32_t len, uint32_t tag) {
    qox_put_le32(p, len);
    qox_put_le32(p + 4, tag);
}

std::vector<uint8_t> pattern(uint32_t len, uint32_t seed) {
    std::vector<uint8_t> v(len);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// A connected TCP pair on loopback; buffers shrunk when `buf` is non-zero.
void tcp_pair(int fds[2], int buf = 0) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    if (buf) {
        setsockopt(l, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        setsockopt(l, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    }
    ASSERT_EQ(listen(l, 4), 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    if (buf) {
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    }
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    close(l);
    fds[0] = c;
    fds[1] = s;
}

void write_all(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t r = write(fd, b, n);
        ASSERT_GT(r, 0) << strerror(errno);
        b += r;
        n -= static_cast<size_t>(r);
    }
}

// What happened on one socket, in order, as text ("send 3 0", "recv 1 0",
// "hdr 2", "eof 104"), plus what the receive side collected.
struct Side {
    std::mutex mu;
    std::vector<std::string> events;
    qox_sock* sock = nullptr;
    bool eof = false;
    int eof_err = -1;
    bool in_call = false;       // set around calls whose callbacks must not run inside them
    bool callback_inside = false;

    // receive behaviour
    int throttle_first = 0;     // header calls to answer with "not now"
    bool refuse = false;
    int hdr_calls = 0;
    std::vector<std::string> hdrs;
    std::vector<std::vector<uint8_t>> bodies;   // by arrival
    std::vector<uint32_t> tags;
    // two buffers that a scattered record lands in
    std::vector<uint8_t> part1, part2;

    void add(std::string e) {
        std::lock_guard<std::mutex> l(mu);
        if (in_call) callback_inside = true;
        events.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(mu);
        return events;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> l(mu);
        size_t n = 0;
        for (auto& e : events)
            if (e.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }
    bool saw_eof() {
        std::lock_guard<std::mutex> l(mu);
        return eof;
    }
};

Side* side_of(qox_sock* s) { return static_cast<Side*>(qox_sock_priv(s)); }

void on_sent(qox_msg* m) {
    auto* side = static_cast<Side*>(m->priv[0]);
    side->add("send " + std::to_string(reinterpret_cast<uintptr_t>(m->priv[1])) + " " + std::to_string(m->status));
    qox_msg_free(m);
}

// Scatter: body bytes 0..split-1 into part1, the rest into part2, at most
// 1000 bytes per chunk so that a record needs many pieces.
uint32_t scatter_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    auto* side = static_cast<Side*>(m->priv[0]);
    if (pos < kHdr) {
        *ptr = m->inline_area + pos;
        return kHdr - pos;
    }
    uint32_t off = pos - kHdr;
    uint32_t n;
    if (off < side->part1.size()) {
        *ptr = side->part1.data() + off;
        n = static_cast<uint32_t>(side->part1.size() - off);
    } else {
        off -= static_cast<uint32_t>(side->part1.size());
        *ptr = side->part2.data() + off;
        n = static_cast<uint32_t>(side->part2.size() - off);
    }
    return n < 1000 ? n : 1000;
}

void on_received(qox_msg* m) {
    auto* side = static_cast<Side*>(m->priv[0]);
    uint32_t tag = qox_get_le32((m->data ? m->data : m->inline_area) + 4);
    if (m->status == 0) {
        std::vector<uint8_t> body;
        if (m->data) {
            body.assign(m->data + kHdr, m->data + m->size);
        } else {
            body = side->part1;
            body.insert(body.end(), side->part2.begin(), side->part2.end());
        }
        std::lock_guard<std::mutex> l(side->mu);
        side->bodies.push_back(std::move(body));
        side->tags.push_back(tag);
    }
    side->add("recv " + std::to_string(tag) + " " + std::to_string(m->status));
    qox_msg_free(m);
}

// Odd tags are scattered into the side's two buffers, even ones land in
// one contiguous data area.
qox_msg* on_header(qox_sock* s, const uint8_t* hdr) {
    Side* side = side_of(s);
    uint32_t len = qox_get_le32(hdr), tag = qox_get_le32(hdr + 4);
    {
        std::lock_guard<std::mutex> l(side->mu);
        side->hdr_calls++;
        side->hdrs.emplace_back(reinterpret_cast<const char*>(hdr), kHdr);
    }
    side->add("hdr " + std::to_string(tag));
    if (side->refuse || len > (4u << 20)) return nullptr;
    if (side->throttle_first > 0) {
        side->throttle_first--;
        qox_sock_throttle(s, 1);
        return nullptr;
    }
    qox_msg* m;
    if (tag % 2) {
        m = qox_msg_alloc(0, 16);
        if (!m) return nullptr;
        memcpy(m->inline_area, hdr, kHdr);
        m->size = kHdr + len;
        m->get_chunk = scatter_chunk;
        uint32_t split = len / 3 + 1;
        if (split > len) split = len;
        side->part1.assign(split, 0);
        side->part2.assign(len - split, 0);
    } else {
        m = qox_alloc_input_msg(kHdr + len);
        if (!m) return nullptr;
        memcpy(m->data, hdr, kHdr);
    }
    m->done = kHdr;
    m->complete = on_received;
    m->priv[0] = side;
    return m;
}

void on_eof(qox_sock* s, int err) {
    Side* side = side_of(s);
    side->add("eof " + std::to_string(err));
    // Sending on a failed socket is refused; the message stays ours.
    qox_msg* m = qox_alloc_output_msg(8);
    EXPECT_EQ(qox_sock_sendmsg(s, m), -EPIPE);
    qox_msg_free(m);
    std::lock_guard<std::mutex> l(side->mu);
    side->eof = true;
    side->eof_err = err;
}

// Gather from the vector the message's `conn` points at (a test's own use
// of the field), at most 3000 bytes a piece.
uint32_t gather_chunk(qox_msg* m, uint32_t pos, uint8_t** ptr) {
    auto* src = reinterpret_cast<std::vector<uint8_t>*>(m->conn);
    *ptr = src->data() + pos;
    uint32_t n = static_cast<uint32_t>(src->size() - pos);
    return n < 3000 ? n : 3000;
}

qox_msg* make_record(Side* side, uint32_t tag, const std::vector<uint8_t>& body) {
    qox_msg* m = qox_alloc_output_msg(kHdr + static_cast<uint32_t>(body.size()));
    put_hdr(m->data, static_cast<uint32_t>(body.size()), tag);
    if (!body.empty()) memcpy(m->data + kHdr, body.data(), body.size());
    m->complete = on_sent;
    m->priv[0] = side;
    m->priv[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
    return m;
}

// Every socket test runs twice: with writes made on the loop, and with
// every write (of at least one byte) made by a worker thread.
class Sock : public qox_test::LoopFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    qox_sock* wrap(int fd, Side* side, uint32_t batch = 0) {
        qox_sock* s = nullptr;
        on_loop([&] {
            s = qox_sockio_fdinit(&proc_, fd, batch, kHdr);
            ASSERT_NE(s, nullptr);
            qox_sock_set_send_offload(s, GetParam());
            qox_sock_set_handlers(s, on_header, on_eof, side);
            ASSERT_EQ(qox_process_register_ioconn(&proc_, s), 0);
        });
        side->sock = s;
        return s;
    }
    void send(Side* side, qox_msg* m) {
        on_loop([&] {
            side->in_call = true;
            ASSERT_EQ(qox_sock_sendmsg(side->sock, m), 0);
            side->in_call = false;
        });
    }
    // End the socket and wait until it is gone. Whether it is still there
    // is asked on the loop thread: the socket may end (the peer closed) on
    // the very turn that runs the abort, and it is freed after its eof
    // callback.
    void finish(Side* side) {
        on_loop([&] {
            if (!side->saw_eof()) qox_sock_abort(side->sock);
        });
        ASSERT_TRUE(eventually([&] { return side->saw_eof(); }));
        sync_timers();
    }
};

// Several 1 MiB records through 4 KiB socket buffers: every byte arrives,
// in order; half are gathered through a chunk callback, half received
// scattered into two buffers; each send completes once, in order.
TEST_P(Sock, LargeRecordsInOrderThroughSmallBuffers) {
    int fds[2];
    tcp_pair(fds, 4096);
    Side a, b;
    wrap(fds[0], &a, 64 * 1024);
    wrap(fds[1], &b);

    constexpr uint32_t kCount = 6, kLen = 1 << 20;
    std::vector<std::vector<uint8_t>> bodies, gathered(kCount);
    for (uint32_t i = 0; i < kCount; i++) bodies.push_back(pattern(kLen + i, i));
    for (uint32_t i = 0; i < kCount; i++) {
        qox_msg* m;
        if (i % 3 == 2) {   // header and body gathered through the callback
            gathered[i].resize(kHdr);
            put_hdr(gathered[i].data(), static_cast<uint32_t>(bodies[i].size()), i);
            gathered[i].insert(gathered[i].end(), bodies[i].begin(), bodies[i].end());
            m = qox_msg_alloc(0, 0);
            m->size = static_cast<uint32_t>(gathered[i].size());
            m->get_chunk = gather_chunk;
            m->conn = &gathered[i];
            m->complete = on_sent;
            m->priv[0] = &a;
            m->priv[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
        } else {
            m = make_record(&a, i, bodies[i]);
        }
        send(&a, m);
    }
    uint64_t queued = 0;
    on_loop([&] { queued = qox_sock_queued(a.sock); });
    EXPECT_GT(queued, 0u);

    ASSERT_TRUE(eventually([&] { return b.count("recv") == kCount && a.count("send") == kCount; }));
    EXPECT_FALSE(a.callback_inside) << "a completion ran inside qox_sock_sendmsg";
    auto ev = a.snapshot();
    for (uint32_t i = 0; i < kCount; i++) EXPECT_EQ(ev[i], "send " + std::to_string(i) + " 0");
    {
        std::lock_guard<std::mutex> l(b.mu);
        for (uint32_t i = 0; i < kCount; i++) {
            EXPECT_EQ(b.tags[i], i);
            ASSERT_EQ(b.bodies[i].size(), bodies[i].size());
            EXPECT_EQ(qox_crc32(0, b.bodies[i].data(), b.bodies[i].size()),
                      qox_crc32(0, bodies[i].data(), bodies[i].size()))
                << "record " << i;
        }
    }
    on_loop([&] { queued = qox_sock_queued(a.sock); });
    EXPECT_EQ(queued, 0u);
    finish(&a);
    finish(&b);
}

// The socket stops reading when a read comes back short and relies on the
// descriptor to report what comes next: a stream written in pieces, each
// read before the next is written (a header cut anywhere, a body cut
// anywhere, several records in one piece, a piece that ends one record and
// starts the next, records bigger than the staging buffer), arrives whole
// and in order, and the close that follows the last piece still ends it.
TEST_P(Sock, RecordsWrittenInPiecesArriveWhole) {
    struct Case {
        const char* what;
        std::vector<uint32_t> bodies;   // body lengths, one record each
        std::vector<uint32_t> cuts;     // piece lengths; the rest is the last piece
    };
    const Case cases[] = {
        {"header byte by byte", {5}, {1, 1, 1, 1, 1, 1, 1}},
        {"body in pieces", {300}, {8, 1, 100, 50}},
        {"three records in one piece", {3, 0, 17}, {}},
        {"a piece ends one record and starts the next", {10, 10, 10}, {21, 4, 19}},
        {"records past the staging buffer", {40000, 70000}, {3, 20000, 20005, 30000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        tcp_pair(fds);
        Side b;
        wrap(fds[1], &b);
        std::vector<uint8_t> stream;
        std::vector<std::vector<uint8_t>> bodies;
        for (size_t i = 0; i < c.bodies.size(); i++) {
            bodies.push_back(pattern(c.bodies[i], static_cast<uint32_t>(i) + 7));
            uint8_t h[kHdr];
            put_hdr(h, c.bodies[i], static_cast<uint32_t>(2 * i));   // even: contiguous data
            stream.insert(stream.end(), h, h + kHdr);
            stream.insert(stream.end(), bodies.back().begin(), bodies.back().end());
        }
        size_t off = 0;
        std::vector<size_t> pieces(c.cuts.begin(), c.cuts.end());
        pieces.push_back(stream.size());
        for (size_t n : pieces) {
            n = std::min(n, stream.size() - off);
            if (n == 0) continue;
            write_all(fds[0], stream.data() + off, n);
            off += n;
            // Wait until the socket has taken every byte written so far.
            ASSERT_TRUE(eventually([&] {
                int unread = -1;
                return ioctl(fds[1], FIONREAD, &unread) == 0 && unread == 0;
            }));
        }
        shutdown(fds[0], SHUT_WR);
        ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
        EXPECT_EQ(b.eof_err, 0);
        {
            std::lock_guard<std::mutex> l(b.mu);
            ASSERT_EQ(b.bodies.size(), bodies.size());
            for (size_t i = 0; i < bodies.size(); i++) {
                EXPECT_EQ(b.tags[i], 2 * i);
                EXPECT_EQ(b.bodies[i], bodies[i]) << "record " << i;
            }
        }
        close(fds[0]);
        sync_timers();
    }
}

// The peer resets the connection under a full send queue: every message
// completes exactly once, those not written with the transport bit and an
// error, and all of them before the eof callback.
TEST_P(Sock, PeerResetCompletesEverySendOnceBeforeEof) {
    int fds[2];
    tcp_pair(fds, 4096);
    Side a;
    wrap(fds[0], &a);
    constexpr uint32_t kCount = 8;
    for (uint32_t i = 0; i < kCount; i++) send(&a, make_record(&a, i, pattern(1 << 20, i)));
    // Let some bytes go out, then reset.
    char buf[4096];
    ASSERT_GT(read(fds[1], buf, sizeof(buf)), 0);
    linger lg{1, 0};
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    close(fds[1]);

    ASSERT_TRUE(eventually([&] { return a.saw_eof(); }));
    auto ev = a.snapshot();
    ASSERT_EQ(ev.size(), kCount + 1);
    for (uint32_t i = 0; i < kCount; i++) {
        ASSERT_EQ(ev[i].rfind("send " + std::to_string(i) + " ", 0), 0u) << ev[i];
        uint32_t status = static_cast<uint32_t>(std::stoul(ev[i].substr(ev[i].rfind(' ') + 1)));
        EXPECT_NE(status & QOX_MSG_STATUS_ENGINE, 0u) << ev[i];
        EXPECT_NE(qox_msg_err(status), 0u) << ev[i];
    }
    EXPECT_EQ(ev[kCount].rfind("eof ", 0), 0u);
    EXPECT_NE(a.eof_err, 0);
    sync_timers();
}

TEST_P(Sock, HeaderCallbackAndScatterIntoTwoBuffers) {
    int fds[2];
    tcp_pair(fds);
    Side b;
    wrap(fds[1], &b);
    // One write holding a record of each kind and an empty record: staged
    // bytes behind a header must reach the right record.
    std::vector<uint8_t> wire;
    auto body1 = pattern(50000, 1), body2 = pattern(777, 2);
    uint8_t h[kHdr];
    put_hdr(h, static_cast<uint32_t>(body1.size()), 1);
    wire.insert(wire.end(), h, h + kHdr);
    wire.insert(wire.end(), body1.begin(), body1.end());
    put_hdr(h, static_cast<uint32_t>(body2.size()), 2);
    wire.insert(wire.end(), h, h + kHdr);
    wire.insert(wire.end(), body2.begin(), body2.end());
    put_hdr(h, 0, 4);
    wire.insert(wire.end(), h, h + kHdr);
    write_all(fds[0], wire.data(), wire.size());

    ASSERT_TRUE(eventually([&] { return b.count("recv") == 3; }));
    {
        std::lock_guard<std::mutex> l(b.mu);
        ASSERT_EQ(b.hdrs.size(), 3u);
        EXPECT_EQ(memcmp(b.hdrs[0].data(), wire.data(), kHdr), 0);
        EXPECT_EQ(b.bodies[0], body1);
        EXPECT_EQ(b.part1.size() + b.part2.size(), body1.size());
        EXPECT_GT(b.part1.size(), 0u);
        EXPECT_GT(b.part2.size(), 0u);
        EXPECT_EQ(b.bodies[1], body2);
        EXPECT_TRUE(b.bodies[2].empty());
        EXPECT_EQ(b.tags, (std::vector<uint32_t>{1, 2, 4}));
    }
    // An orderly close between records: eof with 0.
    close(fds[0]);
    ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
    EXPECT_EQ(b.eof_err, 0);
    sync_timers();
}

// "Not now": the same header comes back after unthrottling, on a later
// turn, never inside qox_sock_throttle; nothing is read meanwhile.
TEST_P(Sock, ThrottleReplaysTheSameHeaderLater) {
    int fds[2];
    tcp_pair(fds);
    Side b;
    b.throttle_first = 2;
    wrap(fds[1], &b);
    uint8_t rec[kHdr + 3];
    put_hdr(rec, 3, 6);
    memcpy(rec + kHdr, "abc", 3);
    uint8_t rec2[kHdr];
    put_hdr(rec2, 0, 8);
    write_all(fds[0], rec, sizeof(rec));
    write_all(fds[0], rec2, sizeof(rec2));

    for (int round = 1; round <= 2; round++) {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(b.mu);
            return b.hdr_calls == round;
        }));
        int throttled = 0;
        on_loop([&] { throttled = qox_sock_throttled(b.sock); });
        EXPECT_EQ(throttled, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard<std::mutex> l(b.mu);
            EXPECT_EQ(b.hdr_calls, round) << "header offered again while throttled";
        }
        on_loop([&] {
            b.in_call = true;
            qox_sock_throttle(b.sock, 0);
            b.in_call = false;
        });
        EXPECT_FALSE(b.callback_inside) << "header callback ran inside qox_sock_throttle";
    }
    ASSERT_TRUE(eventually([&] { return b.count("recv") == 2; }));
    {
        std::lock_guard<std::mutex> l(b.mu);
        ASSERT_EQ(b.hdrs.size(), 4u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(b.hdrs[i], std::string(reinterpret_cast<char*>(rec), kHdr));
        EXPECT_EQ(b.bodies[0], std::vector<uint8_t>({'a', 'b', 'c'}));
        EXPECT_EQ(b.tags, (std::vector<uint32_t>{6, 8}));
    }
    finish(&b);
}

// A throttled socket reads nothing, yet the peer's close still ends it:
// nothing else would ever release it.
TEST_P(Sock, ThrottledSocketSeesThePeersClose) {
    int fds[2];
    tcp_pair(fds);
    Side b;
    b.throttle_first = 1;
    wrap(fds[1], &b);
    uint8_t h[kHdr];
    put_hdr(h, 0, 6);
    write_all(fds[0], h, sizeof(h));
    ASSERT_TRUE(eventually([&] { return b.count("hdr") == 1; }));
    close(fds[0]);
    ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
    EXPECT_EQ(b.eof_err, ECONNRESET);
    EXPECT_EQ(b.count("recv"), 0u);
    sync_timers();
}

// A refused header fails the connection with EPROTO; a queued send
// completes with the error first.
TEST_P(Sock, RefusedHeaderFailsWithEproto) {
    int fds[2];
    tcp_pair(fds);
    Side b;
    b.refuse = true;
    wrap(fds[1], &b);
    // A send that cannot finish: the peer does not read and the record is
    // larger than both socket buffers.
    send(&b, make_record(&b, 9, pattern(16 << 20, 9)));
    uint8_t h[kHdr];
    put_hdr(h, 1, 1);
    write_all(fds[0], h, sizeof(h));
    ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
    EXPECT_EQ(b.eof_err, EPROTO);
    auto ev = b.snapshot();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "hdr 1");
    EXPECT_EQ(ev[1], "send 9 " + std::to_string(QOX_MSG_STATUS_ENGINE | EPROTO));
    EXPECT_EQ(ev[2], "eof " + std::to_string(EPROTO));
    close(fds[0]);
    sync_timers();
}

// The peer closes inside a record: the record completes with an error,
// then eof reports the failure.
TEST_P(Sock, ReceiveInProgressFailsBeforeEof) {
    for (int scattered = 0; scattered < 2; scattered++) {
        int fds[2];
        tcp_pair(fds);
        Side b;
        wrap(fds[1], &b);
        uint8_t rec[kHdr + 10];
        put_hdr(rec, 100, scattered ? 3 : 2);
        memset(rec + kHdr, 'x', 10);
        write_all(fds[0], rec, sizeof(rec));
        ASSERT_TRUE(eventually([&] { return b.count("hdr") == 1; }));
        close(fds[0]);
        ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
        auto ev = b.snapshot();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[1], "recv " + std::to_string(scattered ? 3 : 2) + " " +
                             std::to_string(QOX_MSG_STATUS_ENGINE | ECONNRESET));
        EXPECT_EQ(ev[2], "eof " + std::to_string(ECONNRESET));
        sync_timers();
    }
}

// qox_sock_error and qox_sock_abort: eof on a later turn with the given
// code; the abort resets the connection.
TEST_P(Sock, ErrorAndAbortEndLater) {
    int fds[2];
    tcp_pair(fds);
    Side a;
    wrap(fds[0], &a);
    on_loop([&] {
        a.in_call = true;
        qox_sock_error(a.sock, EIO);
        qox_sock_error(a.sock, EINVAL);   // the first failure wins
        a.in_call = false;
    });
    ASSERT_TRUE(eventually([&] { return a.saw_eof(); }));
    EXPECT_FALSE(a.callback_inside);
    EXPECT_EQ(a.eof_err, EIO);
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);   // closed in order
    close(fds[1]);

    tcp_pair(fds);
    Side b;
    wrap(fds[0], &b);
    on_loop([&] {
        b.in_call = true;
        qox_sock_abort(b.sock);
        b.in_call = false;
    });
    ASSERT_TRUE(eventually([&] { return b.saw_eof(); }));
    EXPECT_FALSE(b.callback_inside);
    EXPECT_EQ(b.eof_err, ECONNABORTED);
    EXPECT_EQ(read(fds[1], &c, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fds[1]);
    sync_timers();
}

// The owner ends a socket whose writes are stuck behind a peer that reads
// nothing (one may be on a worker right then): every message completes
// once with an error, all before the eof callback, and the descriptor is
// closed only after the last write has come back.
TEST_P(Sock, AbortUnderAFullQueue) {
    int fds[2];
    tcp_pair(fds, 4096);
    Side a;
    wrap(fds[0], &a);
    constexpr uint32_t kCount = 6;
    for (uint32_t i = 0; i < kCount; i++) send(&a, make_record(&a, i, pattern(256 * 1024, i)));
    ASSERT_TRUE(eventually([&] {
        uint64_t q = 0;
        on_loop([&] { q = qox_sock_queued(a.sock); });
        return q < kCount * (256 * 1024 + kHdr);
    }));
    on_loop([&] { qox_sock_abort(a.sock); });
    ASSERT_TRUE(eventually([&] { return a.saw_eof(); }));
    auto ev = a.snapshot();
    ASSERT_EQ(ev.size(), kCount + 1);
    // Those written first completed with 0, the rest with the error.
    bool failed = false;
    for (uint32_t i = 0; i < kCount; i++) {
        ASSERT_EQ(ev[i].rfind("send " + std::to_string(i) + " ", 0), 0u) << ev[i];
        const bool ok = ev[i] == "send " + std::to_string(i) + " 0";
        EXPECT_FALSE(ok && failed) << ev[i] << " after a failed one";
        failed |= !ok;
    }
    EXPECT_TRUE(failed) << "the last record cannot have been written";
    EXPECT_EQ(ev[kCount], "eof " + std::to_string(ECONNABORTED));
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[1], buf, sizeof buf)) > 0) {
    }
    EXPECT_TRUE(r == 0 || errno == ECONNRESET) << strerror(errno);
    close(fds[1]);
    sync_timers();
}

// The owner ends a socket right after handing it a large record, while
// the write may be running: the socket outlives the write (the descriptor
// is closed and the socket freed only after it has come back).
TEST_P(Sock, AbortRightAfterALargeSend) {
    for (int round = 0; round < 20; round++) {
        int fds[2];
        tcp_pair(fds);
        Side a;
        wrap(fds[0], &a);
        on_loop([&] {
            ASSERT_EQ(qox_sock_sendmsg(a.sock, make_record(&a, 0, pattern(4 << 20, round))), 0);
        });
        on_loop([&] { qox_sock_abort(a.sock); });
        ASSERT_TRUE(eventually([&] { return a.saw_eof(); }));
        EXPECT_EQ(a.count("send 0 "), 1u);
        close(fds[1]);
        sync_timers();
    }
}

// A descriptor that is no socket (a pipe) is written with writev, also
// when writes would go to workers.
TEST_P(Sock, PipeIsWrittenToo) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Side a;
    wrap(p[1], &a);
    const auto body = pattern(100000, 7);
    send(&a, make_record(&a, 1, body));
    std::vector<uint8_t> got(kHdr + body.size());
    size_t have = 0;
    while (have < got.size()) {
        ssize_t r = read(p[0], got.data() + have, got.size() - have);
        ASSERT_GT(r, 0);
        have += static_cast<size_t>(r);
    }
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got.begin() + kHdr));
    ASSERT_TRUE(eventually([&] { return a.count("send 1 0") == 1; }));
    finish(&a);
    close(p[0]);
}

INSTANTIATE_TEST_SUITE_P(Writes, Sock, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return i.param ? "Offloaded" : "OnLoop"; });

// ---- listeners and connects -------------------------------------------------------

struct ConnState {
    std::mutex mu;
    int calls = 0;
    int err = -1;
    int fd = -1;
    bool inside = false;    // the callback ran inside start
    bool starting = false;
};

void on_connect(qox_sockconnect* c, int err, int fd) {
    auto* st = static_cast<ConnState*>(qox_sockconnect_priv(c));
    std::lock_guard<std::mutex> l(st->mu);
    if (st->starting) st->inside = true;
    st->calls++;
    st->err = err;
    st->fd = fd;
}

struct ListenState {
    std::mutex mu;
    std::vector<int> fds;
};

void on_accepted(qox_socklisten* l, int fd) {
    auto* st = static_cast<ListenState*>(qox_socklisten_priv(l));
    std::lock_guard<std::mutex> g(st->mu);
    st->fds.push_back(fd);
}

bool has_nodelay(int fd) {
    int v = 0;
    socklen_t len = sizeof(v);
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

class SockConnect : public qox_test::LoopFixture {
protected:
    qox_netaddr loopback(uint16_t port) {
        qox_netaddr a;
        EXPECT_EQ(__qox_parse_netaddr("127.0.0.1", nullptr, &a), 0);
        qox_netaddr_set_port(&a, port);
        return a;
    }
    // Start a connect; returns the object (freed by the caller).
    qox_sockconnect* start(const qox_netaddr& addr, ConnState* st, uint64_t timeout_ms) {
        qox_sockconnect* c = nullptr;
        on_loop([&] {
            c = qox_sockconnect_init(&proc_, &addr, on_connect, st);
            ASSERT_NE(c, nullptr);
            st->starting = true;
            EXPECT_EQ(qox_sockconnect_start(c, timeout_ms), 0);
            st->starting = false;
        });
        return c;
    }
    void free_conn(qox_sockconnect* c) {
        on_loop([&] { qox_sockconnect_free(c); });
    }
};

TEST_F(SockConnect, ConnectAndAcceptWithNodelay) {
    ListenState ls;
    qox_socklisten* l = nullptr;
    qox_netaddr bound;
    on_loop([&] {
        qox_netaddr any = loopback(0);
        l = qox_socklisten_init(&proc_, &any, on_accepted, &ls);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(qox_socklisten_start(l), 0);
        ASSERT_EQ(qox_socklisten_getsockname(l, &bound), 0);
    });
    ASSERT_NE(qox_netaddr_port(&bound), 0);

    ConnState cs;
    qox_sockconnect* c = start(bound, &cs, 5000);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(cs.mu);
        return cs.calls == 1;
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(ls.mu);
        return ls.fds.size() == 1;
    }));
    EXPECT_FALSE(cs.inside);
    EXPECT_EQ(cs.err, 0);
    ASSERT_GE(cs.fd, 0);
    int afd = ls.fds[0];
    EXPECT_TRUE(has_nodelay(cs.fd));
    EXPECT_TRUE(has_nodelay(afd));
    for (int fd : {cs.fd, afd}) {
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    qox_netaddr peer, local;
    ASSERT_EQ(qox_socklisten_getpeername(afd, &peer), 0);
    ASSERT_EQ(qox_socklisten_getpeername(cs.fd, &local), 0);
    EXPECT_EQ(qox_netaddr_cmp(&local, &bound), 0);
    char text[64];
    ASSERT_GT(qox_format_netaddr(&peer, text, sizeof(text), 0), 0);
    EXPECT_STREQ(text, "127.0.0.1");

    free_conn(c);
    on_loop([&] { qox_socklisten_free(l); });
    close(cs.fd);
    close(afd);
}

TEST_F(SockConnect, ClosedPortFailsThroughTheCallback) {
    // A port nobody listens on: bind one, read its number, close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    close(s);

    ConnState cs;
    qox_sockconnect* c = start(loopback(ntohs(sin.sin_port)), &cs, 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(cs.mu);
        return cs.calls == 1;
    }));
    EXPECT_FALSE(cs.inside);
    EXPECT_EQ(cs.err, ECONNREFUSED);
    EXPECT_EQ(cs.fd, -1);
    free_conn(c);
}

// A listener whose accept queue is full drops further handshakes, so a
// connect to it hangs: the time limit ends it, and freeing a connect in
// flight cancels its callback.
TEST_F(SockConnect, TimeoutAndCancel) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len);
    ASSERT_EQ(listen(l, 0), 0);
    std::vector<int> fillers;
    bool hanging = false;
    for (int i = 0; i < 8 && !hanging; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(c);
        connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        pollfd p{c, POLLOUT, 0};
        hanging = poll(&p, 1, 500) == 0;
    }
    if (!hanging) {
        for (int fd : fillers) close(fd);
        close(l);
        GTEST_SKIP() << "this kernel completes handshakes beyond the accept queue";
    }

    ConnState cs;
    qox_sockconnect* c = start(loopback(ntohs(sin.sin_port)), &cs, 50);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(cs.mu);
        return cs.calls == 1;
    }));
    EXPECT_EQ(cs.err, ETIMEDOUT);
    EXPECT_EQ(cs.fd, -1);
    free_conn(c);

    ConnState cancelled;
    c = start(loopback(ntohs(sin.sin_port)), &cancelled, 30);
    free_conn(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sync_timers();
    EXPECT_EQ(cancelled.calls, 0);

    for (int fd : fillers) close(fd);
    close(l);
}

TEST_F(SockConnect, BadArguments) {
    on_loop([&] {
        qox_netaddr none{};
        errno = 0;
        EXPECT_EQ(qox_socklisten_init(&proc_, &none, on_accepted, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
        ConnState cs;
        qox_sockconnect* c = qox_sockconnect_init(&proc_, &none, on_connect, &cs);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(qox_sockconnect_start(c, 0), -EINVAL);
        qox_sockconnect_free(c);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(qox_sockio_fdinit(&proc_, fd, 0, 0), nullptr);
        EXPECT_EQ(qox_sockio_fdinit(&proc_, fd, 0, 65), nullptr);
        close(fd);
    });
}

// The user owning the peer's socket of a loopback connection (from any
// loopback address) is told while that socket is connected; once it is
// closed (left as a time-wait record, which the kernel reports as user 0)
// it is not told at all.
TEST(SockPeerUid, TheConnectingUserIsToldWhileItsSocketIsConnected) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    ASSERT_EQ(listen(l, 4), 0);

    struct Case {
        uid_t uid;
        uint32_t from;   // the connecting end's address
    };
    std::vector<Case> cases{{geteuid(), INADDR_LOOPBACK}, {geteuid(), INADDR_LOOPBACK + 1}};
    if (geteuid() == 0) cases.push_back({65534, INADDR_LOOPBACK});
    for (const Case& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + " from " + std::to_string(c.from & 0xff));
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // System calls only: a peer of user c.uid that connects, then
            // closes when told.
            if (c.uid != geteuid() &&
                (setgroups(0, nullptr) != 0 || setresgid(c.uid, c.uid, c.uid) != 0 ||
                 setresuid(c.uid, c.uid, c.uid) != 0))
                _exit(1);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(c.from);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
                connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0)
                _exit(2);
            char b = 'c';
            if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(3);
            close(fd);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        close(ready[1]);
        close(go[0]);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(a, 0);
        uint32_t uid = 0xdead;
        EXPECT_EQ(qox_socklisten_peer_uid(a, &uid), 0);
        EXPECT_EQ(uid, c.uid);

        ASSERT_EQ(write(go[1], &b, 1), 1);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        pollfd p{a, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        ASSERT_EQ(recv(a, &b, 1, 0), 0);   // its close arrived
        uid = 0xdead;
        EXPECT_EQ(qox_socklisten_peer_uid(a, &uid), -ENOENT);
        EXPECT_EQ(uid, 0xdeadu);
        close(a);
        close(ready[0]);
        close(go[1]);
    }
    close(l);
}

}  // namespace
