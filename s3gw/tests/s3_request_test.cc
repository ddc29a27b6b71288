// The request life against the real FastCGI responder on loopback, driven
// by a hand-written FastCGI client: a request whose operation holds STDIN or
// STDOUT buffers at the responder when it ends (time-out, ABORT_REQUEST,
// closed connection, completion with output queued). Each buffer goes back
// exactly once, through the responder's callbacks, with its client-API I/O
// buffer handed back to its op; the request's cleanup frees none that the
// responder still holds (ASan would see a double free or a use after free).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fcgi.h"
#include "qox/clock.h"
#include "quarn_api.h"
#include "quarn_test/harness.h"
#include "s3_errors.h"
#include "s3_gw_buf.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
#include "s3_tasks.h"

namespace {

std::atomic<int> g_io_back{0};      // I/O buffers handed back to their "op"
// Set before a client connects, because both test_new_request and test_step read it while they
// handle the new request.
std::atomic<int> g_mode{0};
// Static storage, since the responder keeps pointers into these buffers after test_step has
// returned.
uint8_t g_io_data[4][70000];
quarn_op_buf g_io[4];

// Stands in for an operation's I/O callback. The tests compare the count with the exact number of
// buffers queued, so both a lost buffer and one handed back twice show up.
int io_done(quarn_op_buf* b) {
    // A buffer that comes back because its request ended must claim no bytes and must not be
    // marked as the last one, or the op could take a cut-off body for a complete one.
    EXPECT_EQ(b->io.size, 0u) << "handed back empty";
    EXPECT_EQ(b->flags & 1u, 0u) << "not as the last buffer";
    g_io_back++;
    return 0;
}

enum Mode { kHoldStdin = 1, kSendAndFinish = 2 };

// Completion callback of the output buffer. The send is ended first because that call still takes
// b, and the release comes last because b must not be used after it.
void out_done(quarn_req* r, gw_buf* b) {
    gw_fcgi_io_end_send(r, b);
    gw_buf_release(b);
}

// The one step of the test operation.
int test_step(gateway_task* task) {
    quarn_req* r = task_req(task);
    // Two receives are queued and none is waited for, so the responder holds both buffers when the
    // request ends, whichever way it ends.
    for (int i = 0; i < 2; i++) {
        g_io[i] = quarn_op_buf{g_io_data[i], {0, sizeof(g_io_data[i])}, 1, io_done};
        gw_buf* b = gw_buf_alloc(r, 0, &g_io[i], nullptr);
        EXPECT_EQ(gw_fcgi_io_start_receive(r, b), 0);
    }
    // In kHoldStdin mode this block is skipped and done is not called. The chain then stays open
    // until a time-out, an abort or a closed connection ends the request.
    if (g_mode == kSendAndFinish) {
        qox_fcgi_writer w;
        EXPECT_EQ(qox_fcgi_init_writer(&w, 256), 0);
        qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-type: text/plain\r\n\r\n");
        // The header text is flushed before the body buffer is queued, so it comes first on
        // STDOUT.
        EXPECT_EQ(qox_fcgi_flush_writer(r->fcgi_req, 1, &w), 0);
        // The header was written by hand above, so the request state has to be told that it is
        // out.
        r->state_flags |= QUARN_STATE_HEADERS_OUT;
        memset(g_io_data[2], 'x', 1000);
        g_io[2] = quarn_op_buf{g_io_data[2], {0, 1000}, 0, io_done};
        // out_done is passed only for the output buffer. The two STDIN buffers above have no
        // callback of their own.
        EXPECT_EQ(gw_fcgi_io_start_send(r, gw_buf_alloc(r, 0, &g_io[2], out_done)), 0);
        // The chain ends while the output and the STDIN buffers are queued.
        task->done(task, 0);
    }
    return 0;
}

constexpr gateway_task_step_fn kChain[] = {test_step};
const gateway_task kRow = {generic_task_done_cb, nullptr, keep_error_cb, 0, "TEST", 0, nullptr, kChain, 1, 0};

// The chain rules: a failed step whose error the row's callback forgives
// goes on; a step asking to run again (state 3) runs again; the last step's
// answer ends the request.
std::atomic<int> g_runs{0};
// Calls done with an error but returns 0: the outcome of a step travels through done, not through
// its return value.
int failing_step(gateway_task* task) {
    task->done(task, 6);   // an I/O error: no row of its own, so 500
    return 0;
}
int rerun_step(gateway_task* task) {
    // The state is set before done is called, as done is what picks the next move. The first run
    // finds g_runs at 0 and asks for another, the second finds 1 and goes on, which leaves the
    // counter at 2.
    if (g_runs++ == 0) task->state = GW_TASK_RERUN;
    task->done(task, 0);
    return 0;
}
int answer_step(gateway_task* task) {
    quarn_req* r = task_req(task);
    qox_fcgi_writer w;
    EXPECT_EQ(qox_fcgi_init_writer(&w, 256), 0);
    // Puts the run counter into the answer, so the client can see from outside how often
    // rerun_step ran.
    qox_fcgi_puts(&w, "Status: 200 OK\r\nX-Runs: %d\r\n\r\n", g_runs.load());
    EXPECT_EQ(qox_fcgi_flush_writer(r->fcgi_req, 1, &w), 0);
    r->state_flags |= QUARN_STATE_HEADERS_OUT;
    task->done(task, 0);
    return 0;
}
// Maps error 6 to 0 and passes other values through unchanged, so the chain goes on after
// failing_step only for a row that uses this callback.
int32_t forgive_6(gateway_task*, int32_t err) { return err == 6 ? 0 : err; }
constexpr gateway_task_step_fn kRulesChain[] = {failing_step, rerun_step, answer_step};
const gateway_task kRulesRow = {generic_task_done_cb, nullptr, forgive_6, 0, "RULES", 0, nullptr, kRulesChain, 3, 0};
// Differs from kRulesRow in its error callback and its name alone, so a different answer comes
// from keeping the error. The chain then ends at failing_step, and answer_step never writes its
// 200.
const gateway_task kFailRow = {generic_task_done_cb, nullptr, keep_error_cb, 0, "FAIL", 0, nullptr, kRulesChain, 3, 0};

// These values go on from enum Mode, since both sets are stored in the same g_mode.
enum { kRules = 3, kFail = 4 };

// Replaces the engine's hook for new requests, so that a row of this test runs instead of a real
// S3 operation. Starting comes last: a step may finish the request, and r is not touched after
// that call.
void test_new_request(qox_fcgi_request* fr) {
    auto* r = new quarn_req;
    init_quarn_request(r, fr);
    make_req_id(r);
    attach_quarn_request(r);
    start_quarn_request(r, g_mode == kRules ? &kRulesRow : g_mode == kFail ? &kFailRow : &kRow);
}

// A raw FastCGI client.
class FcgiClient {
public:
    explicit FcgiClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        // A responder that never answers makes recv fail after 30 seconds, so the test fails
        // instead of hanging.
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~FcgiClient() { close(); }
    // May be called twice, as in ClosedConnectionWithStdinHeld, where the destructor follows an
    // explicit close. Setting fd_ to -1 keeps the second call from closing a descriptor number
    // that was reused meanwhile.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void record(uint8_t type, const std::string& content) {
        // The 8-byte FastCGI header: version 1, type, request id 1 in bytes 2 and 3, content
        // length in bytes 4 and 5 with the high byte first, no padding. A body of 100 bytes gives
        // 0 and 100. Content must stay below 65536 bytes to fit the length field.
        std::string r(8, '\0');
        r[0] = 1;
        r[1] = static_cast<char>(type);
        r[3] = 1;
        r[4] = static_cast<char>(content.size() >> 8);
        r[5] = static_cast<char>(content.size() & 0xff);
        r += content;
        ASSERT_EQ(send(fd_, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    }
    void begin() {
        // Role 1 is the responder, and flags 0 ask it to close the connection after the answer.
        // The explicit length is needed because the literal starts with a NUL byte.
        record(FCGI_BEGIN_REQUEST, std::string("\0\1\0\0\0\0\0\0", 8));
        std::string p;
        for (auto [k, v] : {std::pair<std::string, std::string>{"REQUEST_METHOD", "PUT"}, {"REQUEST_URI", "/b/k"}}) {
            // One-byte lengths are valid only below 128, which holds for these short pairs:
            // REQUEST_METHOD and PUT give 14 and 3.
            p += static_cast<char>(k.size());
            p += static_cast<char>(v.size());
            p += k + v;
        }
        record(FCGI_PARAMS, p);
        // An empty PARAMS record ends the parameters. STDIN is deliberately left open, so the
        // receive buffers are not completed by an end of the body.
        record(FCGI_PARAMS, "");
    }
    // STDOUT text until END_REQUEST; empty when the connection ended first.
    std::string response(bool* ended) {
        std::string out, buf;
        *ended = false;
        char tmp[65536];
        for (;;) {
            // Takes all complete records out of buf before reading more. TCP may split or join
            // records at any byte, so a partial one stays in buf for the next round.
            while (buf.size() >= 8) {
                const size_t clen = (static_cast<uint8_t>(buf[4]) << 8) | static_cast<uint8_t>(buf[5]);
                const size_t plen = static_cast<uint8_t>(buf[6]);
                if (buf.size() < 8 + clen + plen) break;
                if (buf[1] == FCGI_STDOUT) out += buf.substr(8, clen);
                if (buf[1] == FCGI_END_REQUEST) {
                    *ended = true;
                    return out;
                }
                buf.erase(0, 8 + clen + plen);
            }
            ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
            // Covers a closed connection, an error and the receive time-out alike. ended stays
            // false, and the text collected so far is returned.
            if (n <= 0) return out;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

class GwRequest : public ::testing::Test {
protected:
    void SetUp() override {
        g_io_back = 0;
        s3_gw_engine_params p{};
        set_default_gw_engine_params(&p);
        // Short enough for the time-out test to end quickly. It applies to every test of this
        // fixture, so a request that is neither answered nor aborted ends after 300 ms too.
        p.request_timeout_ms = 300;
        ASSERT_EQ(qox_process_init(&g_s3gw.loop, 0), 0);
        s3_gw_engine_init_for_test(&g_s3gw, nullptr, nullptr, &p);
        qox_fcgi_engine_init(&g_s3gw.loop, &g_s3gw.fcgi);
        // The hook is set after the engine's init and before its start, so that no connection can
        // be served with another one.
        g_s3gw.fcgi.new_request = test_new_request;
        qox_netaddr a{};
        // Port 0 lets the system choose a free port, so runs side by side do not collide. The
        // chosen port is read back below for the clients.
        ASSERT_EQ(__qox_parse_netaddr("127.0.0.1:0", nullptr, &a), 0);
        ASSERT_EQ(qox_fcgi_engine_start(&g_s3gw.fcgi, &a), 0);
        qox_netaddr bound{};
        ASSERT_EQ(qox_fcgi_engine_addr(&g_s3gw.fcgi, &bound), 0);
        port_ = qox_netaddr_port(&bound);
        ASSERT_EQ(qox_process_start(&g_s3gw.loop, "gw-test"), 0);
    }
    void TearDown() override {
        // Live requests must be gone before the engine stops, since their cleanup still needs the
        // running loop to hand buffers back.
        EXPECT_TRUE(quarn_test::eventually([] { return g_s3gw.live.empty(); }, std::chrono::seconds(30)));
        std::promise<void> stopped;
        // The engine is stopped by a job on its own loop, not from the test thread. Both j and
        // stopped are on this stack, so the wait below must not return before the job has run.
        qox_job j;
        qox_job_init(
            &j, &g_s3gw.loop,
            [](qox_job* jj) {
                qox_fcgi_engine_stop(&g_s3gw.fcgi);
                static_cast<std::promise<void>*>(jj->data)->set_value();
            },
            &stopped);
        qox_job_wakeup(&j);
        stopped.get_future().wait();
        // Connections close on the loop as well, so it may be terminated only after the last one
        // is gone.
        EXPECT_TRUE(quarn_test::eventually([] { return g_s3gw.fcgi.nconns == 0; }, std::chrono::seconds(30)));
        qox_process_terminate(&g_s3gw.loop, 0);
        qox_process_wait(&g_s3gw.loop);
        qox_process_fini(&g_s3gw.loop);
    }
    uint16_t port_ = 0;
};

TEST_F(GwRequest, TimeOutDuringTransferWithStdinHeld) {
    g_mode = kHoldStdin;
    FcgiClient c(port_);
    c.begin();
    // Neither a further byte nor the empty STDIN record follows, so only the 300 ms limit can end
    // this request.
    c.record(FCGI_STDIN, std::string(100, 'a'));   // the body stalls here
    bool ended = false;
    const std::string out = c.response(&ended);
    EXPECT_TRUE(ended);
    // A find from position 0 backwards matches at the start alone, so this checks that the answer
    // begins with the status line.
    EXPECT_EQ(out.rfind("Status: 408 Request Timeout\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("<Code>RequestTimeout</Code>"), std::string::npos) << out;
    EXPECT_TRUE(quarn_test::eventually([] { return g_io_back == 2; }, std::chrono::seconds(30)));
}

TEST_F(GwRequest, AbortWithStdinHeld) {
    g_mode = kHoldStdin;
    FcgiClient c(port_);
    c.begin();
    // The abort is sent only once the request is live, so that it meets a request the engine
    // already knows.
    ASSERT_TRUE(quarn_test::eventually([] { return !g_s3gw.live.empty(); }, std::chrono::seconds(30)));
    c.record(FCGI_ABORT_REQUEST, "");
    bool ended = false;
    c.response(&ended);
    EXPECT_TRUE(ended) << "an aborted request still gets its END_REQUEST";
    EXPECT_TRUE(quarn_test::eventually([] { return g_io_back == 2; }, std::chrono::seconds(30)));
}

TEST_F(GwRequest, ClosedConnectionWithStdinHeld) {
    g_mode = kHoldStdin;
    FcgiClient c(port_);
    c.begin();
    ASSERT_TRUE(quarn_test::eventually([] { return !g_s3gw.live.empty(); }, std::chrono::seconds(30)));
    c.close();
    // No answer can be read after the close, so the two returned buffers are the only evidence
    // that the request was ended properly.
    EXPECT_TRUE(quarn_test::eventually([] { return g_io_back == 2; }, std::chrono::seconds(30)));
}

TEST_F(GwRequest, CompletionSendsQueuedOutputAndReturnsEveryBuffer) {
    g_mode = kSendAndFinish;
    FcgiClient c(port_);
    c.begin();
    bool ended = false;
    const std::string out = c.response(&ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(out.rfind("Status: 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string(1000, 'x')), std::string::npos) << "queued output is still sent";
    // Two STDIN buffers and one output buffer.
    EXPECT_TRUE(quarn_test::eventually([] { return g_io_back == 3; }, std::chrono::seconds(30)));
}

TEST_F(GwRequest, ChainRules) {
    g_mode = kRules;
    g_runs = 0;
    FcgiClient c(port_);
    c.begin();
    bool ended = false;
    std::string out = c.response(&ended);
    EXPECT_TRUE(ended);
    // An exact match: the header comes from answer_step alone, and the forgiven error leaves no
    // trace in it.
    EXPECT_EQ(out, "Status: 200 OK\r\nX-Runs: 2\r\n\r\n") << "forgiven error, one re-run";

    // An error the row keeps, without a row of its own: 500 InternalError.
    g_mode = kFail;
    FcgiClient d(port_);
    d.begin();
    out = d.response(&ended);
    EXPECT_TRUE(ended);
    // The blank after 500 is followed directly by the line end: this answer has no reason phrase.
    EXPECT_EQ(out.rfind("Status: 500 \r\n", 0), 0u) << out;
    EXPECT_NE(out.find("<Code>InternalError</Code>"), std::string::npos) << out;
}

}  // namespace
