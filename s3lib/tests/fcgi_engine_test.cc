// The responder engine against a hand-written FastCGI client: what a web
// server sends, and what nginx never sends (GET_VALUES, unknown types,
// maximum padding, hostile lengths, records out of order, refused peers).
// The engine runs the test application on a loop of this process.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fcgi.h"
#include "quarn_test/fcgi_test_app.h"

namespace {

using Bytes = std::string;

// Content must fit the 16-bit length field, so callers with more data cut it at 65535. A padding
// of -1 takes the amount fcgi_padding() picks for the content length; any other value goes into
// the header as one byte, so 255 is the most. record(FCGI_STDIN, 2, "", 255) gives 263 bytes: the
// header and 255 zero bytes, still an end of stream because the content length is 0.
Bytes record(uint8_t type, uint16_t id, const Bytes& content, int padding = -1) {
    uint8_t pad = padding < 0 ? fcgi_padding(static_cast<uint32_t>(content.size())) : static_cast<uint8_t>(padding);
    uint8_t h[8];
    fcgi_put_header(h, type, id, static_cast<uint16_t>(content.size()), pad);
    return Bytes(reinterpret_cast<char*>(h), 8) + content + Bytes(pad, '\0');
}

// The role is a big-endian 16-bit number in bytes 0 and 1, the flags are byte 2, and the other
// five bytes stay zero.
Bytes begin(uint16_t id, bool keep) {
    Bytes body(8, '\0');
    body[1] = 1;   // responder
    body[2] = keep ? 1 : 0;
    return record(FCGI_BEGIN_REQUEST, id, body);
}

// The 16 spare bytes leave room for both length fields, which take at most 4 bytes each. The
// strings are passed without a length, so a NUL inside one would end it there.
Bytes pair(const std::string& n, const std::string& v) {
    std::vector<uint8_t> buf(16 + n.size() + v.size());
    long len = fcgi_serialize_pair(n.c_str(), v.c_str(), buf.data(), buf.size());
    return Bytes(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(len));
}

// PARAMS records (cut at 65535 bytes) and the empty one.
Bytes params(uint16_t id, const std::vector<std::pair<std::string, std::string>>& ps, int padding = -1) {
    Bytes all;
    for (auto& [n, v] : ps) all += pair(n, v);
    Bytes out;
    // The cut ignores where pairs end, so a pair may span records and the engine has to join them.
    // A 200000-byte HTTP_X_LONG with SCRIPT_NAME=/params encodes to 200036 bytes: three full
    // records and one of 3431.
    for (size_t at = 0; at < all.size(); at += 65535) out += record(FCGI_PARAMS, id, all.substr(at, 65535), padding);
    // The empty record that ends the stream keeps the default padding, whatever the caller asked
    // for.
    return out + record(FCGI_PARAMS, id, "");
}

// A whole request in the order the protocol needs: BEGIN_REQUEST, PARAMS with their end, STDIN
// with its end. An empty body adds no data record, since the loop doesn't run, and CONTENT_LENGTH
// is then "0".
Bytes request(uint16_t id, const std::string& script, bool keep = true, const Bytes& body = "") {
    Bytes out = begin(id, keep) + params(id, {{"SCRIPT_NAME", script}, {"CONTENT_LENGTH", std::to_string(body.size())}});
    for (size_t at = 0; at < body.size(); at += 65535) out += record(FCGI_STDIN, id, body.substr(at, 65535));
    return out + record(FCGI_STDIN, id, "");
}

// One record as received, with the padding already dropped.
struct Rec {
    uint8_t type;
    uint16_t id;
    Bytes content;
};

// A blocking client that owns one connection. Its calls return false or nothing on failure, so the
// tests decide whether a close is expected. Leaving the scope closes the socket, which several
// tests use as the web server going away.
class Client {
public:
    // The local address is bound with port 0, so the kernel picks the port while `from` sets the
    // peer address the engine sees. EXPECT is used because ASSERT returns from its function, which
    // a constructor doesn't allow.
    explicit Client(uint16_t port, const char* from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        // With the timeouts a silent engine makes a call fail after 30 seconds, and the test
        // reports it instead of hanging.
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    ~Client() { close(fd_); }
    int fd() const { return fd_; }
    bool send(const Bytes& b) {
        for (size_t at = 0; at < b.size();) {
            // The engine may close while a test still sends; MSG_NOSIGNAL turns the SIGPIPE that
            // would end the test process into an error return.
            ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // A length of 0 succeeds without touching the socket, which records without content and
    // padding rely on. EOF, an error and a timeout all give false.
    bool read_exact(void* p, size_t len) {
        for (size_t at = 0; at < len;) {
            ssize_t n = ::recv(fd_, static_cast<char*>(p) + at, len - at, 0);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    std::optional<Rec> read() {
        uint8_t h[8];
        if (!read_exact(h, 8)) return std::nullopt;
        fcgi_header hd = fcgi_get_header(h);
        // The padding is read along with the content and then cut off, so the next read starts
        // exactly at a header.
        Bytes body(hd.content_len + hd.padding_len, '\0');
        if (!read_exact(body.data(), body.size())) return std::nullopt;
        body.resize(hd.content_len);
        return Rec{hd.type, hd.id, body};
    }
    // True when the engine closed the connection (EOF or reset).
    bool closed() {
        // Takes a byte off the stream if there is one, and then answers false: data the engine
        // sent before closing must be read first. A timeout is also false, so an engine that just
        // keeps the connection open isn't taken for one that closed it.
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // The parts of one answer. `ended` stays false when the connection stops before END_REQUEST,
    // and the two counters hold how many empty records, the end marks of a stream, came on STDOUT
    // and STDERR.
    struct Response {
        Bytes out, err;
        int32_t status = -1;
        bool ended = false;
        int out_ends = 0, err_ends = 0;
    };
    // Records of request `id` up to its END_REQUEST; any other record is a failure.
    Response response(uint16_t id) {
        Response r;
        while (auto rec = read()) {
            EXPECT_EQ(rec->id, id) << "type " << int(rec->type);
            if (rec->type == FCGI_STDOUT) {
                r.out += rec->content;
                // Adds 1 for an empty record, so a test can tell a stream ended once from one
                // ended twice or never.
                r.out_ends += rec->content.empty();
            } else if (rec->type == FCGI_STDERR) {
                r.err += rec->content;
                r.err_ends += rec->content.empty();
            } else if (rec->type == FCGI_END_REQUEST) {
                EXPECT_EQ(rec->content.size(), 8u);
                // The application status, big-endian in the first four bytes. The casts to uint8_t
                // keep a byte of 0x80 or more from being sign-extended over the others.
                r.status = static_cast<int32_t>((uint8_t(rec->content[0]) << 24) | (uint8_t(rec->content[1]) << 16) |
                                                (uint8_t(rec->content[2]) << 8) | uint8_t(rec->content[3]));
                r.ended = true;
                break;
            } else {
                ADD_FAILURE() << "unexpected record type " << int(rec->type);
            }
        }
        return r;
    }

private:
    int fd_;
};

// The part after the first blank line, or an empty string when the headers never ended.
std::string body_of(const Bytes& out) {
    size_t at = out.find("\r\n\r\n");
    return at == Bytes::npos ? Bytes() : out.substr(at + 4);
}

// Each test gets its own process object, engine and port. The test body runs on its own thread and
// reaches the engine either over a socket or through on_loop(), so engine state is touched only
// where the engine itself runs.
class FcgiEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // A list inherited from the environment could refuse the tests' own connections.
        unsetenv("FCGI_WEB_SERVER_ADDRS");
        ASSERT_EQ(qox_process_init(&proc_, 0), 0);
        ASSERT_EQ(qox_process_start(&proc_, "fcgi-test"), 0);
        on_loop([&] {
            qox_fcgi_engine_init(&proc_, &engine_);
            quarn_test::fcgi_test_app_install(&engine_);
            qox_netaddr addr;
            // Port 0 lets the kernel choose a free port, so runs side by side don't collide; the
            // real one is read back below for the clients.
            ASSERT_EQ(__qox_parse_netaddr("127.0.0.1:0", nullptr, &addr), 0);
            ASSERT_EQ(qox_fcgi_engine_start(&engine_, &addr), 0);
            qox_netaddr bound;
            ASSERT_EQ(qox_fcgi_engine_addr(&engine_, &bound), 0);
            port_ = qox_netaddr_port(&bound);
        });
    }
    // The order matters: connections finish closing on the loop, and conns() needs the loop to run
    // its job, so the count must reach 0 before the process is terminated.
    void TearDown() override {
        on_loop([&] { qox_fcgi_engine_stop(&engine_); });
        EXPECT_TRUE(wait_for([&] { return conns() == 0; }));
        qox_process_terminate(&proc_, 0);
        qox_process_wait(&proc_);
        qox_process_fini(&proc_);
        unsetenv("FCGI_WEB_SERVER_ADDRS");
    }
    // Runs `fn` on the engine's loop and blocks until it is over, so lambdas may capture the
    // caller's locals by reference. Call it from the test's thread: on the loop itself, the wait
    // would hold up the very job it waits for.
    void on_loop(std::function<void()> fn) {
        // The job lives on this stack frame. `done` alone isn't enough to leave, as it is set
        // while the job callback is still running; the wait also needs the job's state back at 0
        // before the memory goes.
        struct Call {
            qox_job job;
            std::function<void()> fn;
            std::atomic<bool> done{false};
        } call;
        call.fn = std::move(fn);
        qox_job_init(&call.job, &proc_, [](qox_job* j) {
            auto* c = static_cast<Call*>(j->data);
            c->fn();
            c->done = true;
        }, &call);
        qox_job_wakeup(&call.job);
        while (!call.done || call.job.state.load() != 0) std::this_thread::yield();
    }
    // Read through the loop, since nconns changes there as connections come and go.
    uint32_t conns() {
        uint32_t n = 0;
        on_loop([&] { n = engine_.nconns; });
        return n;
    }
    // Returns a copy taken in one job, so the numbers belong together. Tests mostly compare with a
    // copy taken earlier.
    quarn_test::FcgiTestCounters counters() {
        quarn_test::FcgiTestCounters c;
        on_loop([&] { c = quarn_test::fcgi_test_app_counters(); });
        return c;
    }
    // Polls every 2 ms for up to 30 seconds and checks the condition at least once. The condition
    // runs on the test's thread and may therefore call conns() or counters().
    static bool wait_for(const std::function<bool()>& cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The engine still serves a plain request on a new connection.
    void expect_serving() {
        Client c(port_);
        ASSERT_TRUE(c.send(request(1, "/params", false)));
        auto r = c.response(1);
        EXPECT_TRUE(r.ended);
        EXPECT_NE(r.out.find("SCRIPT_NAME=/params"), Bytes::npos);
    }

    qox_process proc_{};
    qox_fcgi_engine engine_{};
    uint16_t port_ = 0;
};

TEST_F(FcgiEngine, BackToBackRequestsOneAfterTheOther) {
    Client c(port_);
    std::string longv(200000, 'v');
    // Both requests go out in one write, the second with maximum padding on its data records. As
    // response(1) fails on a record of another id, the test also shows that nothing of request 2
    // is sent before request 1 ends.
    Bytes two = request(1, "/params") + begin(2, true) +
                params(2, {{"SCRIPT_NAME", "/params"}, {"HTTP_X_LONG", longv}}, 255) +
                record(FCGI_STDIN, 2, "", 255);
    ASSERT_TRUE(c.send(two));
    auto r1 = c.response(1);
    ASSERT_TRUE(r1.ended);
    EXPECT_EQ(r1.status, 0);
    EXPECT_EQ(r1.out_ends, 1);
    EXPECT_EQ(r1.err_ends, 1);
    EXPECT_NE(body_of(r1.out).find("SCRIPT_NAME=/params\n"), Bytes::npos);
    auto r2 = c.response(2);
    ASSERT_TRUE(r2.ended);
    EXPECT_NE(body_of(r2.out).find("HTTP_X_LONG=" + longv + "\n"), Bytes::npos);
    // The connection stays for more.
    ASSERT_TRUE(c.send(request(3, "/empty")));
    EXPECT_TRUE(c.response(3).ended);
}

TEST_F(FcgiEngine, GetValuesUnknownTypesAndAbort) {
    Client c(port_);
    // Management records use id 0. The expected answer is a result record without pairs: neither
    // name gets a value.
    ASSERT_TRUE(c.send(record(FCGI_GET_VALUES, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", ""))));
    auto v = c.read();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, FCGI_GET_VALUES_RESULT);
    EXPECT_EQ(v->id, 0);
    EXPECT_TRUE(v->content.empty());

    // No STDIN end is sent, and /hold keeps the request running, so the records below meet an
    // active request.
    ASSERT_TRUE(c.send(begin(1, true) + params(1, {{"SCRIPT_NAME", "/hold"}})));
    // Three records but two answers: the one for id 5 must be dropped silently, or the second read
    // below would return it. STDOUT is a known type, but not one a web server sends, so it is
    // answered like DATA.
    ASSERT_TRUE(c.send(record(FCGI_DATA, 1, "xyz") + record(FCGI_DATA, 5, "no such request") +
                       record(FCGI_STDOUT, 1, "")));
    for (uint8_t type : {FCGI_DATA, FCGI_STDOUT}) {
        auto u = c.read();
        ASSERT_TRUE(u);
        EXPECT_EQ(u->type, FCGI_UNKNOWN_TYPE);
        EXPECT_EQ(u->id, 1);
        ASSERT_EQ(u->content.size(), 8u);
        // The first body byte of UNKNOWN_TYPE repeats the type being refused.
        EXPECT_EQ(uint8_t(u->content[0]), type);
    }
    uint64_t aborted = counters().aborted;
    ASSERT_TRUE(c.send(record(FCGI_ABORT_REQUEST, 1, "")));
    auto r = c.response(1);   // the application completes it: a normal end
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(counters().aborted, aborted + 1);

    // Unlike DATA and STDOUT above, this type ends the connection instead of getting an answer.
    ASSERT_TRUE(c.send(record(0x20, 1, "")));   // above the known types
    EXPECT_TRUE(c.closed());
    expect_serving();
}

TEST_F(FcgiEngine, HostileRecordsFailOnlyTheirConnection) {
    // The first four bytes have the top bit set and give a name length of 2^31 - 1. The next byte,
    // 0x7f, is a one-byte value length of 127. Their sum, 2147483774, no longer fits a signed
    // 32-bit integer.
    Bytes huge_pair = Bytes("\xff\xff\xff\xff\x7f\xff\xff\xff", 8);
    // Each case breaks one rule: a BEGIN_REQUEST body of 16 bytes where the protocol has 8, a
    // stream used after its end or before its turn, a type out of range. The last header announces
    // 0x1000 = 4096 bytes of PARAMS, but only the 5 of "short" follow.
    struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"BEGIN_REQUEST of 24 bytes", record(FCGI_BEGIN_REQUEST, 1, Bytes(16, '\1'))},
        {"pair lengths near 2^31", begin(1, true) + record(FCGI_PARAMS, 1, huge_pair) + Bytes(70000, 'x')},
        {"PARAMS after their end", begin(1, true) + params(1, {{"SCRIPT_NAME", "/hold"}}) +
                                       record(FCGI_PARAMS, 1, pair("A", "B"))},
        {"STDIN before the end of PARAMS", begin(1, true) + record(FCGI_PARAMS, 1, pair("SCRIPT_NAME", "/x")) +
                                               record(FCGI_STDIN, 1, "body")},
        {"type 200", record(200, 1, "x")},
        {"record cut by the close", begin(1, true) + Bytes("\x01\x04\x00\x01\x10\x00\x00\x00", 8) + "short"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        {
            Client c(port_);
            ASSERT_TRUE(c.send(k.bytes));
            // Here the engine is right to wait for the remaining bytes, so closed() would only run
            // into its timeout.
            if (std::string(k.what) == "record cut by the close") {
                // The client closes mid-record (its destructor).
            } else {
                EXPECT_TRUE(c.closed());
            }
        }
        // The bad client is gone by now; a fresh connection shows that the damage stayed with it.
        expect_serving();
    }
    EXPECT_TRUE(wait_for([&] { return conns() == 0; }));
}

TEST_F(FcgiEngine, WebServerAddresses) {
    struct {
        const char* list;
        const char* from;
        bool accepted;
    } cases[] = {
        {"127.0.0.2,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2,127.0.0.1", "127.0.0.2", true},
        {"127.0.0.10", "127.0.0.1", false},   // a prefix is no match
        {"127.0.0.1 ", "127.0.0.1", false},   // compared whole
        {"", "127.0.0.3", true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::string(k.list) + " from " + k.from);
        // The list changes while the engine is running, so each case also needs the new value to
        // count for the next connection.
        setenv("FCGI_WEB_SERVER_ADDRS", k.list, 1);
        Client c(port_, k.from);
        // The result is ignored because a refused peer may find the connection closed before or
        // during the send.
        c.send(request(1, "/empty", false));
        if (k.accepted) {
            EXPECT_TRUE(c.response(1).ended);
        } else {
            EXPECT_TRUE(c.closed());
        }
    }
}

TEST_F(FcgiEngine, KeepConnOffClosesAfterTheEnd) {
    Client c(port_);
    ASSERT_TRUE(c.send(request(7, "/4k", false)));
    auto r = c.response(7);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(body_of(r.out), Bytes(4096, 'k'));
    // No byte may follow the END_REQUEST record and its padding, since closed() would read it and
    // answer false.
    EXPECT_TRUE(c.closed());
}

TEST_F(FcgiEngine, CloseUnderARequest) {
    // Taken before the client connects, so the close below is measured as a difference.
    uint64_t closed = counters().closed;
    {
        Client c(port_);
        ASSERT_TRUE(c.send(begin(1, true) + params(1, {{"SCRIPT_NAME", "/hold"}})));
        ASSERT_TRUE(wait_for([&] { return counters().requests > 0 && conns() == 1; }));
        ASSERT_TRUE(wait_for([&] { return counters().requests >= 1; }));
    }
    // The client's destructor has closed the socket under the held request. The engine notices on
    // its loop some time later, hence the polling; the application must be told of it and the
    // connection freed.
    EXPECT_TRUE(wait_for([&] { return counters().closed == closed + 1; }));
    EXPECT_TRUE(wait_for([&] { return conns() == 0; }));
}

// A BEGIN_REQUEST the engine cannot take now waits unread behind the
// running request. When it reuses the running id, nothing would ever end
// that request: the connection fails at once. When it is another id, the
// request may wait for a body queued behind it: the connection stays, and
// ends when the peer goes (a throttled socket still sees the close).
TEST_F(FcgiEngine, SecondBeginRequestWhileOneRuns) {
    // Announces 10 body bytes and sends none, so the request runs but can't finish.
    Bytes waits_for_body = begin(1, true) + params(1, {{"SCRIPT_NAME", "/sha"}, {"CONTENT_LENGTH", "10"}});
    Bytes holds = begin(1, true) + params(1, {{"SCRIPT_NAME", "/hold"}});
    // In the last case "abc" and "defghij" make up the announced 10 bytes, but the second part
    // sits behind the BEGIN_REQUEST of id 2, which the engine leaves unread, so the body stays
    // incomplete.
    struct {
        const char* what;
        Bytes bytes;
        bool fails;
    } cases[] = {
        {"same id, the first waits for its body", waits_for_body + begin(1, true), true},
        {"same id, the first holds", holds + begin(1, true), true},
        {"same id, both in one write", begin(1, false) + begin(1, false), true},
        {"other id, the first waits for its body", waits_for_body + begin(2, true), false},
        {"other id, the first waits for its body and has part of it",
         waits_for_body + record(FCGI_STDIN, 1, "abc") + begin(2, true) + record(FCGI_STDIN, 1, "defghij"), false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto before = counters();
        uint64_t closed = before.closed;
        {
            Client c(port_);
            ASSERT_TRUE(c.send(k.bytes));
            if (k.fails) {
                EXPECT_TRUE(c.closed());
            } else {
                // The request must have reached the application first; otherwise the connection
                // could be counted as alive before the engine had handled it.
                ASSERT_TRUE(wait_for([&] { return conns() == 1 && counters().requests > before.requests; }));
                // A wrong close could come a little later, so the connection gets 50 ms to fail
                // before it is counted.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(conns(), 1u);
            }
        }
        EXPECT_TRUE(wait_for([&] { return conns() == 0; }));
        // In the case left out, the first request never got its PARAMS, so the application has no
        // close to count.
        if (std::string(k.what).find("both in one") == std::string::npos) {
            EXPECT_TRUE(wait_for([&] { return counters().closed == closed + 1; }));
        }
        expect_serving();
    }
}

// Output held by the application leaves with the end of the request: the
// headers, posted 30 ms before the body, reach the web server in the same
// write as the body and the end records. Held output of more than 64 KiB
// goes as it comes.
TEST_F(FcgiEngine, HeldOutputLeavesWithTheEnd) {
    // One size on each side of the 64 KiB limit (65536 bytes).
    for (size_t size : {size_t{4096}, size_t{200000}}) {
        SCOPED_TRACE(size);
        Client c(port_);
        ASSERT_TRUE(c.send(begin(1, true) +
                           params(1, {{"SCRIPT_NAME", "/later"}, {"QUERY_STRING", "size=" + std::to_string(size)}}) +
                           record(FCGI_STDIN, 1, "")));
        if (size < 0x10000) {
            // Waits for the first bytes and then asks how many are queued, without reading them.
            // More than 4096 means that the body came with the headers; headers sent on their own
            // would show only a small number. The larger size may come in pieces, so it is checked
            // by content only.
            pollfd p{c.fd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30000), 1);
            int ready = 0;
            ASSERT_EQ(ioctl(c.fd(), FIONREAD, &ready), 0);
            EXPECT_GT(ready, static_cast<int>(size)) << "the headers went out before the body";
        }
        auto r = c.response(1);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.out_ends, 1);
        // EXPECT_TRUE with == keeps a mismatch from printing up to 200000 bytes.
        EXPECT_TRUE(body_of(r.out) == Bytes(reinterpret_cast<const char*>(quarn_test::fcgi_test_pattern()), size));
        // The connection serves the next request.
        ASSERT_TRUE(c.send(request(2, "/4k")));
        EXPECT_TRUE(c.response(2).ended);
    }
}

TEST_F(FcgiEngine, BodiesInRandomRecordsAndUnreadBodies) {
    // A fixed seed gives the same body and the same cuts in every run.
    std::mt19937 rng(7);
    Bytes body(3 << 20, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    Client c(port_);
    Bytes msg = begin(1, true) + params(1, {{"SCRIPT_NAME", "/sha"}});
    for (size_t at = 0; at < body.size();) {
        // From 1 to 65535 bytes, or what is left. A size of 0 must not occur, as an empty STDIN
        // record would end the body early.
        size_t n = std::min<size_t>(1 + rng() % 65535, body.size() - at);
        msg += record(FCGI_STDIN, 1, body.substr(at, n), static_cast<int>(rng() % 256));
        at += n;
    }
    msg += record(FCGI_STDIN, 1, "");
    // Sending from a second thread lets the main one read at the same time, so neither direction
    // has to wait for the other to finish. The join comes before `msg` and the client go away.
    std::thread sender([&] { EXPECT_TRUE(c.send(msg)); });
    auto r = c.response(1);
    sender.join();
    ASSERT_TRUE(r.ended);
    // /sha answers with the byte count and the digest, here starting with "3145728 ", so lost
    // bytes and padding taken for content both show.
    EXPECT_EQ(body_of(r.out), std::to_string(body.size()) + " " + quarn_test::sha256_hex(body.data(), body.size()));

    // Answered before its body is read: the body is read and dropped, and
    // the connection serves the next request.
    std::thread sender2([&] { EXPECT_TRUE(c.send(request(2, "/ignore", true, body.substr(0, 2 << 20)))); });
    EXPECT_TRUE(c.response(2).ended);
    sender2.join();
    // Request 3 only works if the dropped body was consumed exactly up to its last record; one
    // byte off and the next header would be misread.
    ASSERT_TRUE(c.send(request(3, "/params")));
    EXPECT_TRUE(c.response(3).ended);
}

}  // namespace

namespace {

// The echo answers while its body still arrives: STDIN buffers become STDOUT
// buffers and come back only once sent, so reading and writing must both go
// on.
TEST_F(FcgiEngine, EchoStreamsBothWaysAtOnce) {
    const size_t size = 8 << 20;
    Bytes body(size, '\0');
    std::mt19937 rng(11);
    for (auto& ch : body) ch = static_cast<char>(rng());
    Client c(port_);
    ASSERT_TRUE(c.send(begin(1, true) + params(1, {{"SCRIPT_NAME", "/echo"}, {"CONTENT_LENGTH", std::to_string(size)}})));
    // The sender needs its own thread. If the client wrote all 8 MiB before reading, the socket
    // buffers would fill in both directions, the engine's buffers would not come back, and both
    // sides would wait for each other.
    std::thread sender([&] {
        for (size_t at = 0; at < size; at += 8192) ASSERT_TRUE(c.send(record(FCGI_STDIN, 1, body.substr(at, 8192))));
        ASSERT_TRUE(c.send(record(FCGI_STDIN, 1, "")));
    });
    auto r = c.response(1);
    sender.join();
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(body_of(r.out) == body);
}

}  // namespace

namespace {

// Fuzzed record streams on live connections: valid requests with random
// bytes changed, cut or repeated, and random bytes. Each connection gets what
// it gets; the engine must stay up, keep its invariants and go on serving.
TEST_F(FcgiEngine, FuzzedRecordStreams) {
    // The variable replays or varies a run; base 0 accepts decimal, hexadecimal and octal. Without
    // it the seed is fixed.
    const char* seed = getenv("QUARN_FUZZ_SEED");
    std::mt19937_64 rng(seed ? strtoull(seed, nullptr, 0) : 0xfc61);
    // The valid stream that gets damaged: one request that keeps the connection and one that
    // doesn't, whose 70000-byte body takes two STDIN records, then a management record and an
    // abort.
    Bytes base = request(1, "/params", true) + request(2, "/sha", false, Bytes(70000, 's')) +
                 record(FCGI_GET_VALUES, 0, pair("FCGI_MAX_REQS", "")) + record(FCGI_ABORT_REQUEST, 2, "");
    for (int round = 0; round < 150; round++) {
        Bytes msg;
        switch (round % 3) {
        case 0:
            msg = base;
            // The limit is drawn anew at every check, so 1 to 6 bytes change, with small counts
            // more likely.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 6); k++) msg[rng() % msg.size()] = static_cast<char>(rng());
            break;
        case 1:
            // The two cuts are independent. With cuts at 100 and 300 the bytes between them are
            // missing; with 300 and 100 they come twice.
            msg = base.substr(0, rng() % base.size());
            msg += base.substr(rng() % base.size());
            break;
        default:
            msg.resize(rng() % 2000);
            // About two thirds of the bytes are 0 to 11, the range of the protocol's version and
            // record types, so more of the noise passes for headers and gets deeper than purely
            // random bytes would.
            for (auto& ch : msg) ch = static_cast<char>(rng() % 3 ? rng() % 12 : rng());
        }
        // A plain socket instead of Client, whose 30-second timeouts would be paid whenever a
        // damaged stream leaves the engine waiting for more. Here 20 ms of silence are enough to
        // move on.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        char buf[65536];
        // Reads and drops the answers until the engine closes, resets or stays quiet for the
        // timeout.
        while (::recv(fd, buf, sizeof(buf), 0) > 0) {
        }
        linger lg{1, 0};   // a reset: also a connection the engine stopped reading ends
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(fd);
    }
    expect_serving();
}

}  // namespace
