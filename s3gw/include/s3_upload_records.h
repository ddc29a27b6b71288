// Multipart upload records: upload ids, the names of upload and part
// records, the part record's metadata, the parts table, and the status
// change of an upload record.
//
// A pending upload is one upload record plus one part record per uploaded
// part number, all named items of the gateway:
//
//   upload record  "/m/<bucket>/u/" + key + first 16 characters of the id
//                  directory "/m/<bucket>/u/"; metadata: the object metadata
//                  blob of the object to be (s3_object_meta.h) with flag 0x4
//                  and `upload_status`; no data
//   part record    "/m/<bucket>/p/" + key + 16 characters + "/" + "%04d" of
//                  part number - 1; directory: everything up to that slash;
//                  metadata: s3_upload_part_meta (104 bytes); data: the part
//
// Upload id: 80 characters: the real-time clock in µs at initiation as 16
// upper-case hex digits, then the lower-case hex SHA-256 of key + those 16.
//
// s3_upload_part_meta, 104 bytes, little-endian:
//    0  u32 version (1)       4  etag: 32 hex digits + NUL (33)
//   37  zero (3)             40  u64 size
//   48  u64 bucket_instance  56  i64 mtime (s)
//   64  i32 part_number      68  zero (36)
//
// The parts table (data of a completed multipart object and of a
// completion's intent record): one 1216-byte header, then one 1232-byte
// entry per part in ascending part number; exactly 1216 + 1232 n bytes.
//   header:  0 u32 version (1), 4 bucket (64, NUL-padded), 68 key (1025,
//            NUL-padded), 1093 upload id (80), 1173 zero (3), 1176 u32
//            parts_count, 1180 zero (36)
//   entry:   0 zero (4), 4 part record name (1166, NUL-padded), 1170 etag
//            (33), 1203 zero (5), 1208 u64 size, 1216 u64 offset of the
//            part's first byte in the object, 1224 i32 part_number, 1228
//            zero (4)
//
// Status of an upload record: 0 in progress, 1 completing (a completion
// owns it), 2 aborting (an abort owns it); 3 marks an object assembled from
// an upload. A status change re-puts the record with name flag 0x2 under a
// new epoch: the first change replaces the created record, every later one
// fails with 70 (answered 409 OperationAborted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct gateway_task;
struct quarn_item;
struct quarn_op_buf;
struct quarn_req;

constexpr uint32_t S3_PART_META_SIZE = 104;
constexpr uint32_t S3_PARTS_HDR_SIZE = 1216;
constexpr uint32_t S3_PARTS_ENTRY_SIZE = 1232;
constexpr uint32_t S3_PART_NAME_SIZE = 1166;
constexpr int32_t S3_MAX_PARTS = 10000;
constexpr uint64_t S3_MIN_PART_SIZE = 5242880;  // every part but the last
constexpr uint32_t S3_UPLOAD_ID_SIZE = 80;
constexpr uint32_t S3_UPLOAD_ID_PREFIX = 16;

enum s3_upload_status : uint32_t {
    S3_UPLOAD_IN_PROGRESS = 0,
    S3_UPLOAD_COMPLETING = 1,
    S3_UPLOAD_ABORTING = 2,
    S3_UPLOAD_COMPLETED = 3,
};

struct s3_upload_part_meta {
    uint32_t version;
    char etag[33];
    uint64_t size;
    uint64_t bucket_instance;
    int64_t mtime;
    int32_t part_number;
};

// One part of an upload as the multipart operations hold it: a parts table
// entry, and the header of the part's name record once a listing gave it
// (all zero until then).
struct s3_part_node {
    char part_name[S3_PART_NAME_SIZE];   // NUL-padded
    char etag[33];
    uint64_t size;
    uint64_t offset;
    int32_t part_number;
    uint8_t name_hdr[104];
};

// The parts of a request by ascending part number.
using s3_parts_tree = std::map<int32_t, s3_part_node>;

constexpr uint64_t parts_table_size(uint64_t n) { return S3_PARTS_HDR_SIZE + S3_PARTS_ENTRY_SIZE * n; }

// Where a parts table being written or read stands.
struct s3_parts_table_io {
    uint64_t pos = 0;            // bytes of the table handed over or taken so far
    uint32_t staged = 0;         // bytes of a split record held in `stage`
    bool header_done = false;
    uint64_t next_offset = 0;    // reading: the offset the next entry must have
    int32_t last_number = 0;     // reading: the previous entry's part number
    uint8_t stage[S3_PARTS_ENTRY_SIZE] = {};
};

// ---- upload ids and names ---------------------------------------------------------------

// 0 when `id` is exactly 80 characters, the first 16 upper-case hex digits,
// and the id of `key`; else 36 (NoSuchUpload).
[[nodiscard]] int check_upload_id(const std::string& key, std::string_view id);

// "/m/<bucket>/u/", "/m/<bucket>/u/<key><id16>", "/m/<bucket>/p/<key><id16>/"
// and the part record name "/m/<bucket>/p/<key><id16>/%04d" (number - 1).
std::string upload_dir_name(const std::string& bucket);
std::string upload_record_name(const std::string& bucket, const std::string& key, std::string_view id16);
std::string part_dir_name(const std::string& bucket, const std::string& key, std::string_view id16);
std::string part_record_name(const std::string& bucket, const std::string& key, std::string_view id16,
                             int32_t part_number);
// Name `it` (name, length, directory length; the rest unchanged). False
// when the name does not fit in an item name.
[[nodiscard]] bool set_item_name(quarn_item* it, const std::string& name, size_t dir_len);

// The part number of a listed name of the part directory `dir_len` bytes
// long: the name must be exactly the directory and 4 decimal digits (a name
// of another key's upload can share the directory's bytes). 1..10000, or 0
// when the name is no part of this upload.
int32_t part_number_of_name(const char* name, size_t len, size_t dir_len);

// ---- part records ----------------------------------------------------------------------

// The 104-byte record into `buf` (at least 104 bytes, zeroed first).
void generate_upload_part_metadata(const s3_upload_part_meta* m, uint8_t* buf, uint32_t* out_len, uint32_t buf_size);
// 0, or -1 for a damaged record (shorter than 104 bytes, a version other
// than 1, an ETag that is not 32 lower-case hex digits, a part number
// outside 1..10000).
[[nodiscard]] int read_upload_part_metadata(const uint8_t* blob, uint32_t len, s3_upload_part_meta* out);

// ---- parts table -------------------------------------------------------------------------

// Fill `cap` bytes (fewer at the end) of the request's parts table
// (bucket, key, cur_upload_id, parts) from where `table_io` stands into
// `out`; returns the bytes written. Records split between two calls
// continue exactly where the previous call stopped.
uint32_t write_parts_table_bytes(quarn_req* r, uint8_t* out, uint32_t cap);
// Take the next `len` bytes of a parts table into the request: the header
// sets cur_upload_id and parts_num (and bucket and key when the request has
// none; otherwise they must be the header's), each entry becomes a node of
// `parts`. 0, or -1 for a damaged table (wrong version, another bucket or
// key, a bad count, entries out of order or with wrong offsets, bytes past
// the last entry). `parts_left` counts entries still to come.
[[nodiscard]] int read_parts_table_bytes(quarn_req* r, const uint8_t* data, uint32_t len);
// Ready the request for writing its parts table (parts_num from `parts`).
void start_parts_table_write(quarn_req* r);
// Ready the request for reading a parts table into an empty `parts`.
void start_parts_table_read(quarn_req* r);

// Data callback of a put whose data is the request's parts table.
void write_parts_table_cb(quarn_op_buf* b);
// Data callback of a read of a parts table; a damaged table cancels the
// read and sets the request's table_damaged.
void read_parts_table_buff_cb(quarn_op_buf* b);
