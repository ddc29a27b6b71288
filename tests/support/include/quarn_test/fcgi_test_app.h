// A small FastCGI application on the responder engine, standing in for the
// gateway in tests and benchmarks. It routes by SCRIPT_NAME:
//   /params   the request's parameters as "NAME=VALUE\n" lines, in store order
//   /echo     the body back, streamed (as many bytes as CONTENT_LENGTH says)
//   /sha      reads the body; answers "<length> <sha256 hex>"
//   /count    reads the body; answers "<length>"
//   /gen      "size=N" in QUERY_STRING: N bytes of fcgi_test_pattern, streamed
//   /later    "size=N" in QUERY_STRING (at most 1 MiB): the headers at once
//             with the output held (qox_fcgi_hold_output), N bytes of
//             fcgi_test_pattern 30 ms later through a writer, then the end
//   /empty    an empty 200
//   /4k       4096 bytes
//   /ignore   answers at once without reading the body
//   /hold     answers only when the web server aborts the request
//   /stats    "blocks=B bytes=N conns=C closed=K aborted=A requests=R": live
//             allocations of the process (message blocks cached in the pools
//             for reuse left out), live connections and counters
// Every answer carries Content-Length.
#pragma once

#include <cstdint>
#include <string>

#include "fcgi.h"

namespace quarn_test {

struct FcgiTestCounters {
    uint64_t requests = 0;   // new-request callbacks
    uint64_t closed = 0;     // closed callbacks
    uint64_t aborted = 0;    // abort callbacks
    uint64_t completed = 0;
};

// Install the application on an initialised engine (loop thread).
void fcgi_test_app_install(qox_fcgi_engine* e);
const FcgiTestCounters& fcgi_test_app_counters();

// The byte at `pos` of every /gen answer: a repeating 1 MiB block of
// pseudo-random bytes, the same in every process.
const uint8_t* fcgi_test_pattern();
constexpr uint64_t kFcgiPatternSize = 1 << 20;
// SHA-256 (hex) of the first `size` bytes of the repeating pattern.
std::string fcgi_test_pattern_sha(uint64_t size);
std::string sha256_hex(const void* data, size_t len);

}  // namespace quarn_test
