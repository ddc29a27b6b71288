// Browser POST uploads: the multipart/form-data body of a POST to a bucket.
// The fields come first (key, policy, signature, metadata...), the file
// part last; the form is read from the first receive of the body (at most
// 64 KiB), and the file's bytes are then streamed up to the closing
// delimiter by the put.
//
// Lines are counted in bytes with their line feed. A delimiter line is a
// line that begins with "--" and the boundary, whatever follows. Limits:
// the preamble through the first delimiter line, the header lines of a
// part, and the lines of a field's value through the delimiter line that
// ends it may each total at most 20480 bytes (row 51).
//
// Fields are stored under their lower-cased names (HTTP tokens); a part
// named "x-ignore-..." (as sent) is dropped; the part named "file" is the
// file and ends the form. Fields that become metadata lines or response
// headers (x-amz-meta-*, content-type, cache-control, content-language,
// content-disposition, content-encoding, expires) hold no CR, LF or NUL;
// in other fields a value ends at its first NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "s3_errors.h"

// Rows of the error table the form and its policy answer.
enum : int {
    S3_ROW_ENTITY_TOO_SMALL = 41,
    S3_ROW_POST_PRECONDITION = 48,
    S3_ROW_MALFORMED_POST = 49,
    S3_ROW_POST_NO_FILE = 50,
    S3_ROW_POST_PRE_DATA_TOO_LONG = 51,
    S3_ROW_POST_NO_ACCESS_KEY = 52,
    S3_ROW_POST_NO_SIGNATURE = 53,
    S3_ROW_POST_NO_POLICY = 54,
    S3_ROW_POLICY_INVALID = 55,
    S3_ROW_POLICY_NO_EXPIRATION = 56,
    S3_ROW_POLICY_NO_CONDITIONS = 57,
    S3_ROW_POLICY_CONDITIONS_NOT_LIST = 58,
    S3_ROW_POST_NO_KEY = 59,
    S3_ROW_POLICY_BAD_EXPIRATION = 60,
    S3_ROW_POLICY_BAD_CONDITION = 61,
    S3_ROW_POLICY_OBJECT_PROPERTIES = 62,
    S3_ROW_POLICY_OBJECT_VALUE = 63,
    S3_ROW_POLICY_CONDITION_FAILED = 64,
    S3_ROW_POLICY_LIST_SIZE = 65,
    S3_ROW_POLICY_OPERATOR = 66,
    S3_ROW_ENTITY_TOO_LARGE = 67,
    S3_ROW_POLICY_EXPIRED = 68,
    S3_ROW_POLICY_EXTRA_FIELDS = 69,
    S3_ROW_MISSING_REQUEST_BODY = 71,
};

// The receive that holds the form.
constexpr size_t S3_POST_FORM_RECEIVE = 65536;
constexpr size_t S3_POST_LINES_LIMIT = 20480;
// Boundaries of at most 70 characters (RFC 2046): "\r\n--" + boundary +
// "--" stays within the 77 bytes a data buffer reserves for the delimiter.
constexpr size_t S3_POST_BOUNDARY_MAX = 70;
constexpr size_t S3_POST_DELIM_RESERVE = 77;
// Room of the metadata lines of a POST.
constexpr size_t S3_POST_META_ROOM = 2048;

struct form_field {
    std::string value;
    int32_t covered = 0;        // a policy condition matched it
};
using form_fields = std::map<std::string, form_field>;   // by name, byte order

struct post_form {
    form_fields fields;
    std::optional<std::string> filename;    // of the file part
};

// The header-parameter split of Content-Type and Content-Disposition: the
// main value before the first ";" (trimmed); then "name=value" pieces
// (trimmed, one pair of double quotes removed; a piece without "=" is a
// name with an empty value); a later name replaces an earlier one.
void parse_header_params(std::string_view text, std::string* main, std::map<std::string, std::string>* params);

// "--" and the boundary of a CONTENT_TYPE (null: absent). 0, 48 (absent,
// not multipart/...) or 49 (no boundary, an empty one, or one over 70
// characters).
int get_multipart_boundary(const char* content_type, std::string* boundary);

// Parse the form in data[0, len) (no terminator assumed). On success: the
// fields (with "bucket" set to `bucket`), the object key in `key` (the
// field "key" with "${filename}" replaced when the file part has a file
// name), and in `consumed` the offset of the file's first byte. Else the
// row: 49, 50, 51, 59, 28 (key over 1024 bytes).
int parse_multipart_form_data(std::string_view boundary, const uint8_t* data, size_t len, const std::string& bucket,
                              post_form* form, std::string* key, size_t* consumed);

// The metadata lines of a POST: a u32 length, the lines "name=value\n"
// (x-amz-meta-* fields in name order, Content-type, then Cache-control,
// Content-language, Content-disposition, Content-encoding and Expires when
// given), a NUL. 0, or 18 when they do not fit in `room`.
int write_post_user_meta_to_mem(const post_form& form, uint8_t* buf, size_t room, uint32_t* out_len);

// The same lines as {name, value} entries (for generate_object_metadata).
void post_form_meta_lines(const post_form& form, std::multimap<std::string, std::string>* lines);

// The search of the closing delimiter "\r\n--boundary" in the file's
// stream. The file ends at the first delimiter whatever follows it (the
// bytes after it are read and dropped). Bytes at the end of a buffer that
// may begin the delimiter are held back and put in front of the next one.
struct post_delim_scan {
    std::string delim;          // "\r\n" + boundary
    uint8_t held[S3_POST_DELIM_RESERVE] = {};
    size_t held_back = 0;
    bool end_found = false;
};
void post_delim_scan_init(post_delim_scan* s, std::string_view boundary);
// `buf` holds `n` new bytes and room for at least n + held_back: the held
// bytes are put in front, the delimiter searched; the count of file bytes
// now at the start of `buf` (0 once the delimiter was found).
size_t post_delim_scan_buffer(post_delim_scan* s, uint8_t* buf, size_t n, size_t cap);
