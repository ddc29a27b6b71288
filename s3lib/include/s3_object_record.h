// The record at the head of every S3 object's metadata blob (also of delete
// markers and pending multipart uploads): its layout, the offsets of the
// fields read or patched in place, and its flags. The gateway reads and
// writes it (s3_object_meta.h); the account tasks read the flags and the
// upload id of the objects of a bucket they delete.
//
// Record (472 bytes, every integer little-endian):
//     0   4  version          always 1
//     4   8  owner_id         the owner's user id in binary
//    12 255  owner_name       name/e-mail text, at most 254 bytes, NUL-terminated
//   267  39  etag             32 lower-case hex digits of the MD5, or for an
//                             assembled multipart object the multipart MD5,
//                             "-" and the part count; NUL-terminated; empty
//                             until the body has been read
//   306  80  upload_id        upload id (80 characters, no terminator) or zero
//   386   6  zero
//   392   8  ctime_us         creation time (real-time clock, µs)
//   400   8  size             object size (0 for a delete marker)
//   408   8  bucket_instance  first 8 bytes of the bucket directory's
//                             instance version at creation
//   416   8  zero
//   424   8  mtime            signed, last-modified time in seconds
//   432   4  flags            0x1 delete marker, 0x2 null version, 0x4 multipart
//   436   4  upload_status    pending upload: 0 in progress, 1 completing,
//                             2 aborting, 3 completed; 0 for plain objects
//   440  32  zero
//
// A versioned object's name ends in one NUL byte and its 16-digit version
// id (S3_VERSION_SUFFIX_LEN bytes), and its name record carries
// QUARN_NAME_VERSIONED.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t S3_OBJECT_META_SIZE = 472;
constexpr size_t S3_VERSION_SUFFIX_LEN = 17;   // NUL + 16 hex digits

// Byte offsets of the record's fields that are patched in place.
enum : uint32_t {
    S3_OBJ_OFF_VERSION = 0,
    S3_OBJ_OFF_OWNER_ID = 4,
    S3_OBJ_OFF_OWNER_NAME = 12,
    S3_OBJ_OFF_ETAG = 267,
    S3_OBJ_OFF_UPLOAD_ID = 306,
    S3_OBJ_OFF_CTIME = 392,
    S3_OBJ_OFF_SIZE = 400,
    S3_OBJ_OFF_BUCKET_INSTANCE = 408,
    S3_OBJ_OFF_MTIME = 424,
    S3_OBJ_OFF_FLAGS = 432,
    S3_OBJ_OFF_UPLOAD_STATUS = 436,
};

// Record flags.
enum : uint32_t {
    S3_OBJ_DELETE_MARKER = 0x1,
    S3_OBJ_NULL_VERSION = 0x2,
    S3_OBJ_MULTIPART = 0x4,
};

// Name record flag of a name with a version suffix.
constexpr uint32_t QUARN_NAME_VERSIONED = 0x10;
