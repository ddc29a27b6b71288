// The Range header and the If-* conditional headers of object reads.
#pragma once

#include <cstdint>

#include "quarn_req.h"

// "bytes=first-last", "bytes=first-" or "bytes=-suffix" against an object
// of `size` bytes. 1 with the inclusive range in *first and *last (a last
// position beyond the object is cut to its end); -1 when the range is well
// formed but its first byte is at or past the object's end (answered 416);
// or 0 when the header gives no usable range (the whole object is then
// served). Of a list of ranges only the first counts.
[[nodiscard]] int parse_range_header(const char* value, int64_t* first, int64_t* last, uint64_t size);

// If-Modified-Since, If-Unmodified-Since, If-Match and If-None-Match, in
// that order, against the object's modification time (seconds) and its ETag
// (as stored: 32 hexadecimal digits, or a multipart ETag "<32>-<parts>").
// 0 to go on, or non-zero with `error` set to row 33 (304) or 34 (412).
// Dates that do not parse are ignored; an ETag condition is "*" (any
// object) or one ETag, quoted or not, compared whole.
[[nodiscard]] int process_if_request_headers(quarn_req* r, int64_t mtime, const char* etag);

// Writes cannot be made conditional: a put, a browser POST, a part upload
// or a completion that carries If-Match or If-None-Match is refused before
// anything is written. 0, or non-zero with `error` set to row 81 (501).
[[nodiscard]] int refuse_conditional_write(quarn_req* r);
