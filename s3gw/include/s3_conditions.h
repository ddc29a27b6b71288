// The Range header and the If-* conditional headers of object reads.
#pragma once

#include <cstdint>

#include "quarn_req.h"

// "bytes=first-last", "bytes=first-" or "bytes=-suffix" against an object
// of `size` bytes. 1 with the inclusive range in *first and *last (a last
// position beyond the object is cut to its end), or 0 when the header gives
// no usable range (the whole object is then served). Of a list of ranges
// only the first counts.
[[nodiscard]] int parse_range_header(const char* value, int64_t* first, int64_t* last, uint64_t size);

// If-Modified-Since, If-Unmodified-Since, If-Match and If-None-Match, in
// that order, against the object's modification time (seconds) and its ETag
// (32 hexadecimal digits). 0 to go on, or non-zero with `error` set to row
// 33 (304) or 34 (412). Headers that do not parse are ignored; only a
// single quoted 32-digit ETag is compared.
[[nodiscard]] int process_if_request_headers(quarn_req* r, int64_t mtime, const char* etag);
