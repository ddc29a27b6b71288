// A small blocking HTTP/1.1 client for tests through nginx: one connection
// (kept alive between requests), bodies sent from a string or a generator,
// response bodies with Content-Length delivered to a sink, so that large
// transfers never sit in memory.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace quarn_test {

// Keeps one loopback TCP connection to a server, writes HTTP/1.1 requests on it and parses the
// answers. A request connects if no socket is open, sends the head and then the body in pieces,
// and reads the status, headers and body. Received bytes pass through one shared buffer, from
// which the head, chunk and body readers take just what they need. Requests and reads must
// therefore alternate in order on one object. A failed read closes the socket and empties the
// buffer, so the next request starts on a new connection.
struct HttpResponse {
    int status = 0;                            // 0: no response (connection failed)
    std::map<std::string, std::string> headers;   // lower-case names
    std::string body;                          // unless a sink took it
    // Counts body bytes after chunk framing is removed, including those given to a sink. After a
    // cut transfer the status is still set, so compare this count with the expected length.
    uint64_t body_len = 0;
};

class HttpClient {
public:
    explicit HttpClient(uint16_t port) : port_(port) {}
    ~HttpClient() { drop(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Fill `buf` (up to `cap` bytes) with the body bytes from `pos`; how many.
    using BodyGen = std::function<size_t(uint64_t pos, char* buf, size_t cap)>;
    using Sink = std::function<void(const char* data, size_t len)>;

    // Send the request head and `body_len` bytes from `gen` (or `body`), then
    // read the response. `sink` (when set) receives the body.
    HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {}, Sink sink = nullptr) {
        // Captures `body` by reference, which works because request_gen finishes before this call
        // returns. `pos` stays below body.size() there, so the subtraction cannot wrap.
        BodyGen gen = [&](uint64_t pos, char* buf, size_t cap) {
            size_t n = std::min<uint64_t>(cap, body.size() - pos);
            memcpy(buf, body.data() + pos, n);
            return n;
        };
        return request_gen(method, path, body.size(), gen, headers, sink);
    }

    HttpResponse request_gen(const std::string& method, const std::string& path, uint64_t body_len, BodyGen gen,
                             const std::map<std::string, std::string>& headers = {}, Sink sink = nullptr) {
        if (!send_head(method, path, body_len, headers)) return {};
        const bool no_body = method == "HEAD";
        // One buffer of at most 1 MiB serves the whole body: 2.5 MiB goes out as up to 1, 1 and
        // 0.5 MiB when the generator fills each piece.
        std::string chunk(std::min<uint64_t>(body_len, 1 << 20), '\0');
        for (uint64_t pos = 0; pos < body_len;) {
            size_t n = gen(pos, chunk.data(), std::min<uint64_t>(chunk.size(), body_len - pos));
            // A generator that returns 0 early ends the request with status 0, since the announced
            // Content-Length can no longer be met.
            if (n == 0 || !send_all(chunk.data(), n)) return {};
            pos += n;
        }
        return read_response(sink, nullptr, no_body);
    }

    // Only the head (and no body yet): for tests that send the body themselves.
    bool send_head(const std::string& method, const std::string& path, uint64_t body_len,
                   const std::map<std::string, std::string>& headers = {}) {
        if (fd_ < 0 && !connect_now()) return false;
        std::string head = method + " " + path + " HTTP/1.1\r\n";
        if (!headers.count("Host")) head += "Host: localhost\r\n";
        for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
        // An empty PUT or POST still announces length 0; a GET without a body sends no such
        // header.
        if (body_len || method == "PUT" || method == "POST") head += "Content-Length: " + std::to_string(body_len) + "\r\n";
        head += "\r\n";
        return send_all(head.data(), head.size());
    }
    bool send_all(const char* p, size_t n) {
        while (n) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would kill the test process. A short write just advances the pointer.
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    // Read one response; `pace` (when set) runs before every read of the body.
    // A body comes by Content-Length or chunked; the answer to a HEAD
    // (`no_body`) has none.
    HttpResponse read_response(Sink sink = nullptr, std::function<void()> pace = nullptr, bool no_body = false) {
        HttpResponse r;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) {
                drop();
                return r;
            }
            size_t take = std::min(buf_.size(), size_t{4096});
            head += buf_.substr(0, take);
            buf_.erase(0, take);
        }
        size_t end = head.find("\r\n\r\n") + 4;
        // Body bytes taken along with the head go back in front of the rest. With 5000 bytes
        // buffered and a 200-byte head, 4096 were taken, so 3896 return ahead of the remaining
        // 904.
        buf_ = head.substr(end) + buf_;
        head.resize(end);
        r.status = atoi(head.c_str() + head.find(' ') + 1);
        // Stops at the blank line's CR LF. For "HTTP/1.1 200 OK", "A: b" and the blank line, end
        // is 25; `at` goes from 17 to 23, which is end - 2. A repeated header keeps its last
        // value.
        for (size_t at = head.find("\r\n") + 2; at < end - 2;) {
            size_t eol = head.find("\r\n", at);
            std::string line = head.substr(at, eol - at);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                r.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            at = eol + 2;
        }
        if (!no_body && r.headers["transfer-encoding"] == "chunked") {
            for (;;) {
                std::string line;
                if (!read_line(&line)) {
                    drop();
                    return r;
                }
                // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at the first
                // other character, such as the ';' of an extension.
                const uint64_t n = strtoull(line.c_str(), nullptr, 16);
                if (n == 0) {
                    // Trailer lines after the last chunk are consumed up to the empty line, or
                    // they would be read as the start of the next response.
                    while (read_line(&line) && !line.empty()) {
                    }
                    break;
                }
                // The extra read_line consumes the CR LF that follows each chunk's data.
                if (!read_body(&r, n, sink, pace) || !read_line(&line)) {
                    drop();
                    return r;
                }
            }
            if (r.headers["connection"] == "close") drop();
            return r;
        }
        uint64_t left = no_body || !r.headers.count("content-length")
                            ? 0
                            : strtoull(r.headers["content-length"].c_str(), nullptr, 10);
        while (left) {
            if (buf_.empty()) {
                // Runs only when the buffer is empty, so body bytes that arrived with the head are
                // delivered without pacing.
                if (pace) pace();
                if (!fill()) {
                    drop();
                    return r;
                }
            }
            // Capped at `left` so that bytes beyond this body stay buffered.
            size_t n = std::min<uint64_t>(left, buf_.size());
            if (sink)
                sink(buf_.data(), n);
            else
                r.body.append(buf_, 0, n);
            r.body_len += n;
            buf_.erase(0, n);
            left -= n;
        }
        if (r.headers["connection"] == "close") drop();
        return r;
    }

    // A line of the stream without its CR LF.
    bool read_line(std::string* line) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
            if (!fill()) return false;
        }
        *line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
    }
    bool read_body(HttpResponse* r, uint64_t left, const Sink& sink, const std::function<void()>& pace) {
        while (left) {
            if (buf_.empty()) {
                if (pace) pace();
                if (!fill()) return false;
            }
            size_t n = std::min<uint64_t>(left, buf_.size());
            if (sink)
                sink(buf_.data(), n);
            else
                r->body.append(buf_, 0, n);
            r->body_len += n;
            buf_.erase(0, n);
            left -= n;
        }
        return true;
    }

    // Can be called repeatedly. Clearing the buffer keeps leftovers of the old connection out of
    // the next response.
    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    // Make reads small (a slow reader): the receive buffer in bytes.
    void set_rcvbuf(int bytes) { rcvbuf_ = bytes; }

private:
    bool connect_now() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        // Set before connecting, because TCP settles its window scaling in the handshake; a later
        // set_rcvbuf changes the socket only at the next connection.
        if (rcvbuf_) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof(rcvbuf_));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval tv{120, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            drop();
            return false;
        }
        return true;
    }
    // Appends one recv to the buffer. End of stream, an error and the 120-second timeout all
    // return false.
    bool fill() {
        char tmp[256 * 1024];
        size_t cap = rcvbuf_ ? std::min<size_t>(sizeof(tmp), static_cast<size_t>(rcvbuf_)) : sizeof(tmp);
        ssize_t n = ::recv(fd_, tmp, cap, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    uint16_t port_;
    int fd_ = -1;
    int rcvbuf_ = 0;
    std::string buf_;
};

}  // namespace quarn_test
