// GET Bucket (the object listing), and the listing state, page handling
// and document pieces that the version and upload listings share.
//
// A listing is one client-API directory read (rddir) of the bucket's
// directory "/b/<bucket>/" (uploads: "/m/<bucket>/u/"). The name server
// returns names in byte order, page after page, each object name with its
// metadata blob; with a delimiter it folds every deeper level into one
// common-prefix item. The gateway copies each page into a block of
// `listing_entry`, keeps one entry per key and writes the document.
//
// Counts ("max-keys", "max-uploads") follow one rule (parse_listing_count):
// absent or empty is 1000; otherwise an integer in C notation (decimal,
// 0x hexadecimal, leading-0 octal, optional sign), read in 64 bits and
// checked there: no digits, trailing characters after a zero, or out of
// range is refused; a negative count is refused; a non-zero value with
// trailing characters counts by its leading number; above 1000 is 1000.
//
// The documents and their continuation markers are written by one writer
// for all three listings (s3_listing_doc.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3_object_meta.h"
#include "s3_xml_text.h"
#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;
struct quarn_req;

constexpr int32_t S3_LIST_MAX_KEYS = 1000;
// Operation types of the listings.
constexpr int32_t S3_LIST_OBJECTS_TYPE = 4;
constexpr int32_t S3_LIST_VERSIONS_TYPE = 9;
constexpr int32_t S3_LIST_UPLOADS_TYPE = 10;

// Rows of the S3 error table the listings answer (InvalidArgument).
enum : int {
    S3_ERR_LIST_MAX_KEYS = 26,          // max-keys not an integer (or negative)
    S3_ERR_LIST_MAX_UPLOADS = 46,       // max-uploads not an integer
    S3_ERR_LIST_MAX_UPLOADS_RANGE = 47, // max-uploads negative
    S3_ERR_LIST_VERSION_ID = 72,        // version-id-marker neither hexadecimal nor "null"
    S3_ERR_LIST_VERSION_NO_KEY = 73,    // version-id-marker without key-marker
};
// The name server groups by at most this many delimiter bytes.
constexpr size_t S3_LIST_DELIM_MAX = 7;

// One listed object, version, upload or common prefix.
struct listing_entry {
    s3_object_info info = {};   // the record (zero for a common prefix),
                                // version text ("" for the null version),
                                // owner_hex
    std::string key;            // key, or the common prefix's text (no delimiter)
    uint64_t version = 0;       // version id (0: the null version)
    bool common_prefix = false;
    uint64_t seq = 0;           // arrival order (the version tree's tie rule)
};

// The listing state of a request.
struct s3_listing {
    std::optional<std::string> key_marker;        // "marker" or "key-marker"
    std::optional<std::string> version_id_marker; // as received
    std::optional<std::string> upload_id_marker;  // as received (only with key-marker)
    std::optional<std::string> prefix;            // absent when empty
    std::optional<std::string> delimiter;         // absent when empty
    std::optional<std::string> max_keys_text;     // the count parameter as received
    int32_t max_keys = S3_LIST_MAX_KEYS;
    int64_t entry_count = 0;    // entries kept; after the read, those the answer covers
    bool is_truncated = false;
    bool more_names = false;    // the last page said the name server had more
    bool damaged = false;       // a listed record did not read: the answer is 500
    std::vector<std::vector<listing_entry>> pages;   // object and upload listings
    std::vector<listing_entry> versions;             // version listing (sorted at the end)
    uint64_t seq = 0;
    // Version listing: the parsed version-id-marker (0: "null") and the
    // null version of the key-marker's key, when it was found.
    uint64_t version_marker = 0;
    std::optional<listing_entry> marker_null;
    // Continuation markers of a truncated answer.
    std::optional<std::string> next_key_marker;
    std::optional<std::string> next_version_id_marker;
    std::optional<std::string> next_upload_id_marker;

    // What a directory read collected (a rerun after a changed bucket
    // starts from nothing).
    void reset_read() {
        pages.clear();
        versions.clear();
        entry_count = 0;
        is_truncated = false;
        more_names = false;
        damaged = false;
        next_key_marker.reset();
        next_version_id_marker.reset();
        next_upload_id_marker.reset();
    }
};

// ---- shared pieces ------------------------------------------------------------

enum s3_list_count_result { S3_LIST_COUNT_OK = 0, S3_LIST_COUNT_BAD = 1, S3_LIST_COUNT_NEGATIVE = 2 };
// The count rule above; `text` null when the parameter is absent.
s3_list_count_result parse_listing_count(const char* text, int32_t* out);

// "%Y-%m-%dT%T.000Z" (UTC) of a time in seconds.
std::string listing_time(int64_t seconds);

// One item of a directory page (the 128-byte item of the listing reply:
// name record header, name and data offsets, item flags).
struct listing_item {
    std::string_view name;
    const uint8_t* data = nullptr;
    uint32_t data_len = 0;
    uint32_t name_flags = 0;    // name record flags (0x10: versioned name)
    bool common_prefix = false;
    bool more = false;          // the name server stopped with names left
};
// Item `i` of a page the client API lent (offsets were checked by the API).
listing_item listing_page_item(const quarn_op_buf* b, uint32_t i);

// An object item below a directory of `dir_len` bytes into `e`: 0, or row
// 1 when the name or the record does not read (never used then).
int object_entry_from_item(const listing_item& it, size_t dir_len, listing_entry* e);

// GET Bucket: the page's items into a new page block, one entry per key (a
// null version and the newest version of the same key keep the newer by
// creation time; equal times keep the null version). 0 or row 1.
int add_object_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len);
// After the read: clip to max_keys and find the continuation marker.
void finish_object_listing(s3_listing* l);
// The entry at position `n` (1-based) in page order, or null.
const listing_entry* listing_entry_at(const s3_listing* l, int64_t n);

// Directory reads: the request's directory read and where its names go.
// The names of the read are built into the op's payload; a prefix or
// marker name longer than an item name can be is row 28.
struct listing_read {
    std::string dir;                // "/b/<bucket>/" or "/m/<bucket>/u/"
    std::string prefix_name;        // dir + prefix
    std::optional<std::string> marker_name;
    bool after = false;             // start after the marker
    bool skip_versions = false;     // pass over the marker's versions
    bool one_version = false;       // one entry per key
    bool check_dir = false;         // the bucket's instance version must hold
    uint32_t limit = 0;
    void (*page_cb)(quarn_op_buf* b) = nullptr;
};
// Starts the read as the request's pending op (completion: the generic one
// with `hook`). 0, or a row (28) with nothing started.
int start_listing_read(quarn_req* r, const listing_read& rd, void (*hook)(quarn_op* op));

// Upload listing: the page's items into a new page block (s3_list_uploads.cc).
int add_upload_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len);

// ---- GET Bucket chain ---------------------------------------------------------

int extract_get_bucket_params(gateway_task* task);
int query_objects(gateway_task* task);
void accept_objects(quarn_op_buf* b);
void query_objects_done(quarn_op* op);
int send_get_bucket_headers(gateway_task* task);
int32_t get_bucket_error_cb(gateway_task* task, int32_t err);

// Writes the response head and `doc`, marks the headers sent and ends the
// step (shared by the three listings).
int send_listing_response(gateway_task* task, const std::string& doc);
