// The bucket metadata record: the metadata blob of a bucket's name record
// "/b/<bucket>/", a fixed 328-byte header followed by the bucket's ACL
// image (s3_acl.h).
//
// Layout (little-endian; 328 + 56 + 16 * n bytes, n the ACL's count):
//   0   u32  version (1)
//   4   8    owner's user id (the 8 id bytes)
//   12  254  owner's e-mail (the first 254 bytes of the zero-padded field;
//            no NUL when it is 254 characters long)
//   266 6    zero
//   272 i64  creation time, seconds since 1970-01-01 UTC
//   280 u64  id of the bucket's statistics entry
//   288 u32  versioning state: 0 never configured, 1 enabled, 2 suspended
//   292 36   zero
//   328 ...  ACL image
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qox/rbtree.h"
#include "s3_acl.h"

constexpr size_t S3_BUCKET_META_HEAD = 328;
constexpr size_t S3_EMAIL_FIELD = 254;
constexpr size_t S3_BUCKET_NAME_MAX = 63;
// Buffer size callers pass to generate_bucket_metadata.
constexpr size_t S3_BUCKET_META_BUF = 4096;

enum : uint32_t {
    S3_VERSIONING_NONE = 0,
    S3_VERSIONING_ENABLED = 1,
    S3_VERSIONING_SUSPENDED = 2,
};

struct s3_bucket_meta {
    // The header fields, in record order.
    uint32_t version;
    uint8_t owner_id[8];
    char owner_email[S3_EMAIL_FIELD];
    int64_t creation_time;
    uint64_t stat_id;
    uint32_t versioning;
    // Filled by the reader and by users of the record.
    char name[S3_BUCKET_NAME_MAX + 1];
    char owner_id_text[17];
    uint64_t epoch;        // epoch of the bucket's name record as read
    uint64_t total_size;   // bytes, filled by the account tasks
    rb_node link;          // bucket listings keep records in an ordered set
};

// Build the record into `buf` (zeroed over `size`). `owner_id`: 16
// hexadecimal digits; `owner_email`: the zero-padded e-mail field of the
// owner's user record (254 bytes are read); `ctime` null: now. 0, or
// S3_ENODATA when `size` cannot hold the header and the ACL image.
[[nodiscard]] int generate_bucket_metadata(const s3_acl* acl, const char* owner_id, const char* owner_email,
                                           const time_t* ctime, uint32_t versioning, uint64_t stat_id,
                                           void* buf, int* length, size_t size);
// Read a record. With `acl` (initialised by the caller) the ACL image is
// read too. 0, S3_ENODATA (short record; nothing read) or S3_ENOMEM.
[[nodiscard]] int read_bucket_metadata(const void* rec, int length, s3_bucket_meta* out, s3_acl* acl);
