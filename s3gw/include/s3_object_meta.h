// S3 objects as named items: their names, version ids, and the metadata
// blob stored with every object name (also with delete markers and pending
// multipart uploads).
//
// Names (bytes; the directory prefix is "/b/<bucket>/"):
//   plain      "/b/<bucket>/" + key (the decoded key, at most 1024 bytes)
//   versioned  the plain name, one NUL byte, then the version id as
//              exactly 16 upper-case hexadecimal digits ("%016llX"); the
//              name record carries flag 0x10 (QUARN_NAME_VERSIONED)
// The whole name fits in 1166 bytes.
//
// Version ids: a u64. A version made while the bucket's versioning is
// Enabled gets the complement of its creation time in microseconds (the
// newest version has the smallest id, so in name order the versions of a
// key follow its plain name newest first); otherwise the id is 0, the null
// version, stored under the plain name. A version id is written as
// "%016llX", or "null" for 0. A versionId parameter is exactly "null" or
// 1 to 16 hexadecimal digits; anything else is refused (row 72), so only
// the parsed id is ever printed back.
//
// Metadata blob, in this order and without gaps (at most 4096 bytes):
//   1. the 472-byte record below;
//   2. the lines block: u32 text length L (little-endian), L bytes of text,
//      one NUL byte (L + 5 bytes, at most 2048); the text is lines
//      "name=value\n" (the value may hold "=", never a line feed);
//   3. the ACL image (s3_acl.h); delete markers carry none.
//
// Record: the 472-byte layout of s3_object_record.h.
//
// Routines return 0 or the row of the gateway's S3 error table that answers
// the request: 18 lines (or lines and ACL) too large, 17 a header that
// cannot be stored as a line, 1 a damaged stored blob (never used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "s3_acl.h"
#include "s3_errors.h"
#include "s3_object_record.h"
#include "s3_util.h"

struct quarn_item;
struct quarn_req;

constexpr size_t S3_OBJECT_LINES_MAX = 2048;
constexpr size_t S3_OBJECT_BLOB_MAX = 4096;
constexpr size_t S3_OBJECT_ETAG_FIELD = 39;
constexpr size_t S3_OBJECT_OWNER_NAME_FIELD = 255;
constexpr size_t S3_VERSION_ID_TEXT = 17;      // 16 digits (or "null") + NUL

struct s3_object_meta {
    uint32_t version;
    uint8_t owner_id[8];
    char owner_name[S3_OBJECT_OWNER_NAME_FIELD];
    char etag[S3_OBJECT_ETAG_FIELD];
    char upload_id[S3_UPLOAD_ID_LEN];
    uint64_t ctime_us;
    uint64_t size;
    uint64_t bucket_instance;
    int64_t mtime;
    uint32_t flags;
    uint32_t upload_status;
};

// The record of the request's object with the two texts that are not
// stored.
struct s3_object_info {
    s3_object_meta meta;
    char version_id[S3_VERSION_ID_TEXT];   // "%016llX", or "null"
    char owner_hex[S3_USER_ID_LEN + 1];    // owner id, 16 lower-case digits
};

// Metadata lines read back from a blob: ordered by byte comparison of the
// names, equal names side by side in the order read.
using s3_meta_entries = std::multimap<std::string, std::string>;

// ---- record image ---------------------------------------------------------

void s3_object_meta_encode(const s3_object_meta& m, uint8_t out[S3_OBJECT_META_SIZE]);
// Texts read back are always NUL-terminated within their fields.
void s3_object_meta_decode(const uint8_t in[S3_OBJECT_META_SIZE], s3_object_meta* m);

// ---- version ids and names --------------------------------------------------

// "%016llX" of the id, or "null" for 0.
void format_version_id(uint64_t id, char out[S3_VERSION_ID_TEXT]);
// A versionId parameter: exactly "null" (0) or 1 to 16 hexadecimal digits.
// 0 or S3_ERR_INVALID_VERSION_ID.
[[nodiscard]] int parse_version_id(std::string_view text, uint64_t* id);
// The id of a version created at `ctime_us`: its complement when the
// bucket's versioning is Enabled, else 0.
inline uint64_t object_version_id(uint64_t ctime_us, bool versioning_enabled) {
    return versioning_enabled ? ~ctime_us : 0;
}

// The item's name, directory prefix length and name flag 0x10 for `key` in
// `bucket` (version 0: the plain name). 0, or row 28 KeyTooLongError when
// the name does not fit.
[[nodiscard]] int make_object_name(quarn_item* it, std::string_view bucket, std::string_view key,
                                   uint64_t version_id);
// The key and version id of a listed name below a directory prefix of
// `dir_len` bytes. False when the name is shorter than its prefix, or
// flagged versioned without a well-formed suffix.
bool split_object_name(const char* name, size_t len, size_t dir_len, uint32_t name_flags, std::string_view* key,
                       uint64_t* version_id);

// ---- lines block ------------------------------------------------------------

// The lines of the request's headers: every "x-amz-meta-*" header (name
// longer than the prefix) in byte order of the names, then "Content-type"
// (CONTENT_TYPE, else "binary/octet-stream"), then "Cache-control",
// "Content-language", "Content-disposition", "Content-encoding" and
// "Expires" where given. Writes the block into `area` (at most `size`
// bytes, never past) and its size into *out_len.
[[nodiscard]] int write_user_meta_to_mem(const quarn_req* r, uint8_t* area, size_t size, uint32_t* out_len);
// The lines of a tree, in tree order (carries stored lines over).
[[nodiscard]] int write_user_meta_from_rb_tree_to_mem(const s3_meta_entries& lines, uint8_t* area, size_t size,
                                                      uint32_t* out_len);
// Parse a lines block of at most `avail` bytes into `lines`; *out_len gets
// L + 5. 0, or row 1 for a damaged block (nothing is inserted then).
[[nodiscard]] int read_user_meta_from_mem(s3_meta_entries* lines, const uint8_t* block, size_t avail,
                                          uint32_t* out_len);

// ---- blob ---------------------------------------------------------------------

// Record and lines block into `buf` (at least 2520 bytes; it is zeroed
// first): owner_id from oi->owner_hex, version 1, then the lines of
// `lines` when given, else of the request's headers. A browser POST passes
// the lines of its form as `lines`. *out_len: 472 + block size.
[[nodiscard]] int generate_object_metadata(const quarn_req* r, s3_object_info* oi, const s3_meta_entries* lines,
                                           uint8_t* buf, uint32_t* out_len, size_t buf_size);
// Copies the record into oi (owner_hex rendered from owner_id) and, with a
// tree, reads the lines into it. *out_len: 472, plus the block when read.
[[nodiscard]] int read_object_metadata(const uint8_t* blob, size_t len, s3_object_info* oi, s3_meta_entries* lines,
                                       uint32_t* out_len);

// The whole blob: record, lines and, unless `acl` is null (a delete
// marker), the ACL image; at most S3_OBJECT_BLOB_MAX bytes. Row 18 when the
// lines or the ACL do not fit.
[[nodiscard]] int build_object_blob(const quarn_req* r, s3_object_info* oi, const s3_meta_entries* lines,
                                    const s3_acl* acl, uint8_t* buf, size_t buf_size, uint32_t* out_len);
// A stored blob: the record, the lines into `lines` when given, and the
// ACL into `acl` (an initialised, empty container) when given and the
// record is not a delete marker. 0 or row 1 (damaged).
[[nodiscard]] int read_object_blob(const uint8_t* blob, size_t len, s3_object_info* oi, s3_meta_entries* lines,
                                   s3_acl* acl);
