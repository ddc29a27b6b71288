// The FastCGI test application (see quarn_test/fcgi_test_app.h).
#include "quarn_test/fcgi_test_app.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/msg.h"

namespace quarn_test {

namespace {

// Serves a set of test paths over FastCGI, driven by callbacks from the engine. new_request picks
// a Kind by SCRIPT_NAME and either answers at once or posts buffers whose completion callbacks
// post the next ones, until the end of STDIN or of the generated body leads to finish. The shared
// AppReq is reference counted: the request holds one reference and each lent buffer another, so
// late buffer callbacks still find it after the request is gone and see that from a null req.
constexpr uint32_t kInBuf = 256 * 1024;
constexpr int kInBufs = 4;               // STDIN buffers posted at once (/sha, /count)
constexpr int kMaxOut = 4;               // output buffers in flight per request
constexpr uint32_t kGenChunk = 1 << 20;

qox_fcgi_engine* g_engine;
FcgiTestCounters g_counters;

enum class Kind { echo, sha, count, gen, hold, later, other };

// Per-request state. It lives while the request or a buffer it lent to the
// engine still refers to it.
struct AppReq {
    qox_fcgi_request* req;   // null once the request is completed or closed
    Kind kind;
    int refs;
    int out_in_flight;
    bool stdin_eof;
    uint64_t in_bytes;
    uint64_t gen_left;       // /gen: bytes not yet queued
    uint64_t gen_pos;
    EVP_MD_CTX* md;
    qox_timer later;         // /later: the body's turn
};

// The engine's buffer must stay the first member, because the callbacks get a qox_fcgi_buffer
// pointer and cast it back to AppBuf.
struct AppBuf {
    qox_fcgi_buffer b;
    AppReq* ar;
};

// Drops one reference and frees the state with the last one. A /later timer is removed first, as
// it points into this memory. The digest context is null except for /sha, which EVP_MD_CTX_free
// accepts.
void put_state(AppReq* ar) {
    if (--ar->refs > 0) return;
    if (ar->kind == Kind::later) del_timer_sync(&ar->later);
    EVP_MD_CTX_free(ar->md);
    qox_free(ar);
}

// Completes the request once; further calls return early while the state lives. req is cleared
// before the reference is dropped, because put_state may free ar.
void finish(AppReq* ar) {
    if (!ar->req) return;
    qox_fcgi_complete_request(ar->req, 0);
    g_counters.completed++;
    ar->req = nullptr;
    put_state(ar);   // the request's own reference
}

// Releases a buffer without a completion: it is the buffer's destroy hook and is also called
// directly when the engine refuses a buffer. ar is read out first, since the free takes the AppBuf
// with it.
void buf_destroy(qox_fcgi_buffer* b) {
    auto* ab = reinterpret_cast<AppBuf*>(b);
    AppReq* ar = ab->ar;
    qox_free(ab);
    put_state(ar);
}

// With own_data the bytes lie right behind the AppBuf in the same allocation, so one qox_free
// releases both. Without it the caller must point data at memory that outlives the buffer. The
// reference taken here is given back by the completion callback or by buf_destroy.
AppBuf* new_buf(AppReq* ar, uint32_t size, bool own_data) {
    auto* ab = static_cast<AppBuf*>(qox_malloc(sizeof(AppBuf) + (own_data ? size : 0)));
    if (!ab) qox_alloc_failed();
    qox_fcgi_init_buffer(&ab->b, own_data ? reinterpret_cast<uint8_t*>(ab + 1) : nullptr, size);
    ab->b.capacity = size;
    ab->b.destroy = buf_destroy;
    ab->ar = ar;
    ar->refs++;
    return ab;
}

void respond_text(qox_fcgi_request* r, const std::string& body, const char* type = "text/plain") {
    qox_fcgi_writer w;
    // The extra 256 bytes leave room for the header lines in front of the body.
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(body.size()) + 256) != 0) qox_alloc_failed();
    qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n", type, body.size());
    if (!body.empty()) qox_fcgi_write(&w, body.data(), body.size());
    if (qox_fcgi_flush_writer(r, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
}

// Sends the header lines alone and promises a length; the body follows in separate buffers and has
// to add up to it.
void respond_head(qox_fcgi_request* r, uint64_t length) {
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, 128) != 0) qox_alloc_failed();
    qox_fcgi_puts(&w, "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %llu\r\n\r\n",
                  (unsigned long long)length);
    if (qox_fcgi_flush_writer(r, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
}

void post_stdin(AppReq* ar);

// An echoed buffer has been sent: it goes back to STDIN while the body lasts.
void echo_out_done(qox_fcgi_stream*, qox_fcgi_buffer* b) {
    auto* ab = reinterpret_cast<AppBuf*>(b);
    AppReq* ar = ab->ar;
    ar->out_in_flight--;
    qox_free(ab);
    // After the end of STDIN the last echoed buffer to come back finishes the request. finish
    // drops the request's reference, but the one of this buffer keeps ar valid until put_state
    // below.
    if (ar->req) {
        if (!ar->stdin_eof)
            post_stdin(ar);
        else if (ar->out_in_flight == 0)
            finish(ar);
    }
    put_state(ar);
}

void stdin_done(qox_fcgi_stream*, qox_fcgi_buffer* b) {
    auto* ab = reinterpret_cast<AppBuf*>(b);
    AppReq* ar = ab->ar;
    ar->in_bytes += b->done;
    // The buffer just read is sent back without a copy, with its size cut to what arrived: 1000
    // bytes read into a 256 KiB buffer go out as 1000. Its reference travels with it, hence the
    // return without put_state. When the engine refuses it, the count is undone and the buffer is
    // freed below.
    if (ar->kind == Kind::echo && ar->req && b->done > 0) {
        b->size = b->done;
        b->done_cb = echo_out_done;
        ar->out_in_flight++;
        if (qox_fcgi_add_buffer(ar->req, 1, b) == 0) return;
        ar->out_in_flight--;
    }
    if (ar->kind == Kind::sha) EVP_DigestUpdate(ar->md, b->data, b->done);
    // Decided before put_state, which may free ar. When it is true the request still holds a
    // reference, so ar can be used for the next post.
    bool again = ar->req && !ar->stdin_eof && (ar->kind == Kind::sha || ar->kind == Kind::count);
    qox_free(ab);
    put_state(ar);
    if (again) post_stdin(ar);
}

void post_stdin(AppReq* ar) {
    AppBuf* ab = new_buf(ar, kInBuf, true);
    ab->b.done_cb = stdin_done;
    // A refused buffer gets no completion, so its memory and its reference are released here.
    if (qox_fcgi_add_buffer(ar->req, 0, &ab->b) != 0) buf_destroy(&ab->b);
}

void stdin_eof(qox_fcgi_stream* s) {
    auto* ar = reinterpret_cast<AppReq*>(s->owner->context);
    // Recorded even when the request is already gone, and before any answer, so that completion
    // callbacks stop posting STDIN buffers.
    ar->stdin_eof = true;
    if (!ar->req) return;
    if (ar->kind == Kind::count) {
        respond_text(ar->req, std::to_string(ar->in_bytes));
        finish(ar);
    } else if (ar->kind == Kind::sha) {
        uint8_t md[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ar->md, md, &n);
        char hex[65];
        // Each step writes two digits and a NUL that the next step overwrites; the last one lands
        // in hex[64].
        for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
        respond_text(ar->req, std::to_string(ar->in_bytes) + " " + hex);
        finish(ar);
    } else if (ar->kind == Kind::echo) {
        // With echoes still in flight the request stays open, and echo_out_done finishes it when
        // the last one returns.
        if (ar->out_in_flight == 0) finish(ar);
    }
}

void gen_more(AppReq* ar);

void gen_done(qox_fcgi_stream*, qox_fcgi_buffer* b) {
    auto* ab = reinterpret_cast<AppBuf*>(b);
    AppReq* ar = ab->ar;
    ar->out_in_flight--;
    qox_free(ab);
    // gen_more may finish the request; the reference of this buffer, dropped afterwards, keeps ar
    // alive meanwhile.
    if (ar->req) gen_more(ar);
    put_state(ar);
}

// Queues body pieces until kMaxOut are in flight, and gen_done calls it again as they drain. A
// piece ends at the pattern block's end, at kGenChunk or at the end of the body, whichever comes
// first. If the block is long enough, size=2500000 goes out as 1048576, 1048576 and 402848 bytes.
void gen_more(AppReq* ar) {
    while (ar->gen_left && ar->out_in_flight < kMaxOut) {
        uint64_t in_block = ar->gen_pos % kFcgiPatternSize;
        uint64_t n = kFcgiPatternSize - in_block;
        if (n > kGenChunk) n = kGenChunk;
        if (n > ar->gen_left) n = ar->gen_left;
        AppBuf* ab = new_buf(ar, static_cast<uint32_t>(n), false);
        // The piece points straight into the shared pattern, so no body bytes are copied or
        // allocated here.
        ab->b.data = const_cast<uint8_t*>(fcgi_test_pattern()) + in_block;
        ab->b.done_cb = gen_done;
        ar->out_in_flight++;
        if (qox_fcgi_add_buffer(ar->req, 1, &ab->b) != 0) {
            ar->out_in_flight--;
            buf_destroy(&ab->b);
            return;
        }
        ar->gen_left -= n;
        ar->gen_pos += n;
    }
    // Also covers size=0, where nothing is queued and the request ends right after its header.
    if (ar->gen_left == 0 && ar->out_in_flight == 0) finish(ar);
}

// /later: the body, written through a writer, and the end.
void later_body(qox_timer* t) {
    auto* ar = static_cast<AppReq*>(t->data);
    if (!ar->req) return;
    qox_fcgi_writer w;
    if (qox_fcgi_init_writer(&w, static_cast<uint32_t>(ar->gen_left)) != 0) qox_alloc_failed();
    if (qox_fcgi_write(&w, fcgi_test_pattern(), ar->gen_left) != 0) qox_alloc_failed();
    if (qox_fcgi_flush_writer(ar->req, 1, &w) != 0) qox_fcgi_destroy_writer(&w);
    finish(ar);
}

void on_abort(qox_fcgi_request* r) {
    g_counters.aborted++;
    finish(reinterpret_cast<AppReq*>(r->context));
}

// The request has ended without finish, so it is not completed here. Clearing req tells buffers
// still in flight to leave it alone, and the request's reference is dropped.
void on_closed(qox_fcgi_request* r, int) {
    g_counters.closed++;
    auto* ar = reinterpret_cast<AppReq*>(r->context);
    ar->req = nullptr;
    put_state(ar);
}

std::string param(qox_fcgi_request* r, const char* name) {
    qox_fcgi_param* p = qox_fcgi_get_param(r, name);
    return p ? std::string(p->value, p->value_len) : std::string();
}

void new_request(qox_fcgi_request* r) {
    g_counters.requests++;
    // Zeroed memory gives the null digest context and the zero counters that the rest relies on.
    auto* ar = static_cast<AppReq*>(qox_zalloc(sizeof(AppReq)));
    if (!ar) qox_alloc_failed();
    ar->req = r;
    ar->refs = 1;
    ar->kind = Kind::other;
    r->context = reinterpret_cast<uintptr_t>(ar);
    r->abort_cb = on_abort;
    r->closed_cb = on_closed;
    r->in->eof_cb = stdin_eof;
    std::string script = param(r, "SCRIPT_NAME");
    if (script == "/params") {
        std::string body;
        for (rb_node* n = rb_first(&r->params); n; n = rb_next(n)) {
            auto* p = rb_entry(n, qox_fcgi_param, node);
            body.append(p->key, p->key_len).append("=").append(p->value, p->value_len).append("\n");
        }
        respond_text(r, body);
        finish(ar);
    } else if (script == "/echo") {
        ar->kind = Kind::echo;
        // The echo is as long as the request body, so CONTENT_LENGTH is promised back. A missing
        // parameter reads as an empty string and gives 0.
        respond_head(r, strtoull(param(r, "CONTENT_LENGTH").c_str(), nullptr, 10));
        post_stdin(ar);
        post_stdin(ar);
    } else if (script == "/sha") {
        ar->kind = Kind::sha;
        ar->md = EVP_MD_CTX_new();
        if (!ar->md || EVP_DigestInit_ex(ar->md, EVP_sha256(), nullptr) != 1) qox_alloc_failed();
        for (int i = 0; i < kInBufs; i++) post_stdin(ar);
    } else if (script == "/count") {
        ar->kind = Kind::count;
        for (int i = 0; i < kInBufs; i++) post_stdin(ar);
    } else if (script == "/gen") {
        ar->kind = Kind::gen;
        std::string q = param(r, "QUERY_STRING");
        // The query must begin with "size=": "size=5000" gives 5000, and a query that starts
        // otherwise gives 0.
        ar->gen_left = q.rfind("size=", 0) == 0 ? strtoull(q.c_str() + 5, nullptr, 10) : 0;
        respond_head(r, ar->gen_left);
        gen_more(ar);
    } else if (script == "/later") {
        ar->kind = Kind::later;
        std::string q = param(r, "QUERY_STRING");
        ar->gen_left = q.rfind("size=", 0) == 0 ? strtoull(q.c_str() + 5, nullptr, 10) : 0;
        // later_body writes the body in one go from the start of the pattern, so it cannot be
        // longer than one block.
        if (ar->gen_left > kFcgiPatternSize) ar->gen_left = kFcgiPatternSize;
        respond_head(r, ar->gen_left);
        qox_fcgi_hold_output(r, true);
        init_timer(&ar->later, g_engine->loop, later_body, ar);
        mod_timer(&ar->later, 30);
    } else if (script == "/empty") {
        respond_text(r, "");
        finish(ar);
    } else if (script == "/4k") {
        respond_text(r, std::string(4096, 'k'));
        finish(ar);
    } else if (script == "/hold") {
        // No buffer is posted and no answer sent, so the request stays open until it is aborted or
        // closed.
        ar->kind = Kind::hold;
    } else if (script == "/stats") {
        int64_t bytes = 0, blocks = 0;
        uint64_t cached_bytes = 0, cached_blocks = 0;
        qox_malloc_totals(&bytes, &blocks);
        qox_msg_pool_stats(&cached_bytes, &cached_blocks);
        // Message blocks kept in the pools for reuse are not live.
        blocks -= static_cast<int64_t>(cached_blocks);
        bytes -= static_cast<int64_t>(cached_bytes);
        char text[256];
        snprintf(text, sizeof(text), "blocks=%lld bytes=%lld conns=%u closed=%llu aborted=%llu requests=%llu",
                 (long long)blocks, (long long)bytes, g_engine->nconns, (unsigned long long)g_counters.closed,
                 (unsigned long long)g_counters.aborted, (unsigned long long)g_counters.requests);
        respond_text(r, text);
        finish(ar);
    } else {   // /ignore and anything else: answer at once, body unread
        respond_text(r, "ignored\n");
        finish(ar);
    }
}

}  // namespace

// Must run before the first request, since /later and /stats reach the engine through g_engine.
void fcgi_test_app_install(qox_fcgi_engine* e) {
    g_engine = e;
    e->new_request = new_request;
}

const FcgiTestCounters& fcgi_test_app_counters() { return g_counters; }

// The seed is fixed, so a test process and a server process on the same kind of machine get the
// same bytes and can compare bodies without exchanging them. The fill writes eight bytes a step,
// so the block size must be a multiple of 8.
const uint8_t* fcgi_test_pattern() {
    static std::vector<uint8_t> block;
    static std::once_flag once;
    std::call_once(once, [] {
        block.resize(kFcgiPatternSize);
        std::mt19937_64 rng(0x5eedf00d);
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&block[i], &v, 8);
        }
    });
    return block.data();
}

// Hashes the body that /gen sends for this size, repeating the pattern block as gen_more does,
// without ever holding the whole body in memory.
std::string fcgi_test_pattern_sha(uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const uint8_t* p = fcgi_test_pattern();
    for (uint64_t done = 0; done < size;) {
        uint64_t n = size - done < kFcgiPatternSize ? size - done : kFcgiPatternSize;
        EVP_DigestUpdate(ctx, p, n);
        done += n;
    }
    uint8_t md[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

std::string sha256_hex(const void* data, size_t len) {
    uint8_t md[32];
    unsigned n = 0;
    EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

}  // namespace quarn_test
