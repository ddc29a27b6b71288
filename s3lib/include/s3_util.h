// Small stateless helpers of the S3 side: dates, URL decoding, base64, the
// escaping of header values, Content-MD5 and ETags, bucket names, trimming
// and lower-casing, key=value splitting, random bytes, multipart upload ids,
// a bounded substring search, and the hooks that make libxml2 allocate
// through the accounted allocator.
//
// Results: 0 on success; S3_ENOMEM (1), S3_ESSL (4096) when a step of the
// OpenSSL base64 filter failed, S3_EINVAL (4098) for invalid input,
// S3_ENODATA (4099) when the random source failed; where a function says
// so, the index of a row of the gateway's S3 error table.
//
// Memory returned to the caller comes from the platform allocator and is
// released with qox_free.
#pragma once

#include <ctime>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum : int {
    S3_ENOMEM = 1,
    S3_ESSL = 4096,
    S3_EHMAC = 4097,
    S3_EINVAL = 4098,
    S3_ENODATA = 4099,
    S3_EXML = 4100,
    S3_EACCES = 4101,
};

// Rows of the gateway's S3 error table that the helpers return.
enum : int {
    S3_ERR_INVALID_DIGEST = 24,
    S3_ERR_NO_SUCH_UPLOAD = 36,
    S3_ERR_BAD_DIGEST = 78,
};

enum : size_t {
    S3_ETAG_SIZE = 33,          // 32 hexadecimal digits and a NUL
    S3_UPLOAD_ID_LEN = 80,      // 16-character prefix + 64 hexadecimal digits
    S3_UPLOAD_PREFIX_LEN = 16,
    S3_MAX_KEY_LEN = 1024,
};

// First position of `needle` lying wholly within the first `len` bytes of
// `data` and before its first NUL; an empty needle gives `data`.
const char* strnstr(const char* data, const char* needle, long len);

// "Sun, 06 Nov 1994 08:49:37 GMT" and variants with a numeric zone, and
// "1994-11-06T08:49:37Z". The caller clears `tm`; the zone goes to
// tm_gmtoff (seconds east of UTC). 0 or S3_EINVAL.
[[nodiscard]] int parse_date_rfc2616(const char* text, struct tm* tm);
[[nodiscard]] int parse_date_iso8601(const char* text, struct tm* tm);

// Remove the leading and trailing characters that `accept` takes (called
// with each character as an unsigned char value, as the <ctype.h>
// predicates require). In place.
void trim_specific_characters_from_start_and_end(char* text, int (*accept)(int));
// Lower-case in place (unsigned char values).
void str_to_lowercase(char* text);
// 0..15, or 255 when `c` is no hexadecimal digit.
uint8_t hex_to_num(char c);

// Decode "+" and "%XX" escapes into a new NUL-terminated string. A "%"
// followed by a non-hexadecimal character, and the escape "%00", give
// S3_EINVAL (a decoded text never holds a NUL, so it reads one way only);
// a "%" at the very end (or with one character after it) ends the text.
// 0, S3_ENOMEM or S3_EINVAL.
[[nodiscard]] int url_decode(const char* in, char** out);

// `size` raw bytes from the system's random source. 0 or S3_ENODATA.
[[nodiscard]] int generate_random_string(void* buf, size_t size);

// 3 to 63 characters of [A-Za-z0-9._-]. 0 or S3_EINVAL.
[[nodiscard]] int validate_bucket_name(const char* name);

// The text of an RFC 2047 "Q" encoded word: letters, digits and "!*+-/" as
// they are, a blank as "_", every other byte as "=XX" (upper-case hex),
// into `out` (bounded by `out_size`, always NUL-terminated when
// out_size > 0; an escape that does not fit is not written, nor anything
// after it); the size the whole output needs, NUL included.
size_t mime_encode(const char* text, char* out, size_t out_size);

// A response header value: false when it is printable ASCII (0x20 to 0x7E),
// which is sent as it is; else true with `out` holding it as UTF-8 "Q"
// encoded words ("=?UTF-8?Q?...?=", at most 75 characters each, separated
// by one blank, no character split between two).
bool mime_header_value(std::string_view value, std::string* out);

// Base64 without line breaks, into a new NUL-terminated text; empty input
// gives S3_ESSL. 0, S3_ENOMEM or S3_ESSL.
[[nodiscard]] int base64_encode(const void* data, size_t len, char** out, size_t* out_len);
// Decode base64 text into a new buffer. 0, S3_ENOMEM or S3_ESSL.
[[nodiscard]] int base64_decode(const char* text, size_t len, uint8_t** out, size_t* out_len);

// Check a Content-MD5 value (base64, may be null) against `md5` and write
// the ETag text of `md5` into `etag`. 0, S3_ERR_INVALID_DIGEST or
// S3_ERR_BAD_DIGEST.
[[nodiscard]] int check_md5_and_convert_to_etag(const char* content_md5, const uint8_t md5[16],
                                                char etag[S3_ETAG_SIZE]);
// The ETag text of an MD5 digest.
void md5_to_etag(const uint8_t md5[16], char etag[S3_ETAG_SIZE]);

// Split a copy of `text` at the first `sep`: *key is the copy (caller
// frees), *value points behind the separator inside it. 0, S3_ENOMEM or
// S3_EINVAL (no separator).
[[nodiscard]] int parse_key_value(const char* text, char sep, char** key, char** value);

// Upload id: `prefix` (16 characters) followed by the lower-case SHA-256 of
// key + prefix. `out` holds 81 bytes. A key longer than S3_MAX_KEY_LEN
// gives an empty id.
void generate_upload_id(const char* key, const char* prefix, char out[S3_UPLOAD_ID_LEN + 1]);
// 0 when the first 80 characters of `upload_id` are the id of `key`, else
// S3_ERR_NO_SUCH_UPLOAD.
[[nodiscard]] int validate_upload_id(const char* key, const char* upload_id);

// libxml2 allocation hooks (each its own accounted site). They are
// installed before main by every unit that includes this header.
void xml_free(void* ptr);
void* xml_malloc(size_t size);
void* xml_realloc(void* ptr, size_t size);
char* xml_strdup(const char* s);
void s3_xml_setup();

namespace s3_detail {
// Runs s3_xml_setup from a constructor in each including unit.
struct xml_setup_at_start {
    xml_setup_at_start() { s3_xml_setup(); }
};
[[maybe_unused]] static xml_setup_at_start xml_setup_at_start_;
}  // namespace s3_detail
