// The gateway's record of one S3 request, from the moment its FastCGI
// parameters are complete until it is completed (s3_request.h).
//
// Every client-API op and FastCGI callback of a request carries its
// `gw_req_id`, never a pointer: a completion that finds no live request with
// that id is dropped. Operation units add their own sections here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "qox/list.h"
#include "qox/loop.h"
#include "qox/rbtree.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"
#include "s3_xml.h"
#include "s3_list_objects.h"
#include "s3_object_meta.h"
#include "s3_post_form.h"
#include "s3_task.h"
#include "s3_upload_records.h"

struct qox_fcgi_buffer;
struct qox_fcgi_request;
struct quarn_op;
struct quarn_op_buf;
struct gw_buf;
struct gw_digest;

// The authenticated user (the requester of every operation).
struct s3_user_info {
    char user_id[17];        // 16 lower-case hex digits
    char email[255];
    char access_key_id[21];  // first 20 characters of the presented key id
    char secret_key[41];
};
static_assert(sizeof(s3_user_info) == 334);

// The anonymous requester.
inline constexpr char S3_ANONYMOUS_USER_ID[] = "aaaaaaaaaaaaaaaa";

// Query parameters and x-amz headers: ordered by byte comparison of the
// names, equal names kept. A query parameter without "=" has no value.
using quarn_query_params = std::multimap<std::string, std::optional<std::string>>;
using quarn_amz_headers = std::multimap<std::string, std::string>;

constexpr size_t QUARN_ITEM_NAME_MAX = 1166;
constexpr size_t QUARN_NAME_HDR_SIZE = 104;

// One named item of the object storage for one client-API operation
// (s3_item.h has the wrappers that turn it into an op).
struct quarn_item {
    char name[QUARN_ITEM_NAME_MAX];
    uint16_t name_len;          // bytes of the name that are sent
    uint16_t dir_len;           // its directory prefix (routes it to a name server)
    uint64_t epoch;             // put: the new name's epoch; delete: the epoch it must still have (0 any)
    uint64_t obj_epoch;         // put: the new object's epoch
    uint8_t parent_version[16]; // checked by the name server with item flag 8
    uint8_t name_hdr[QUARN_NAME_HDR_SIZE];   // the record header a query returned
    uint32_t name_flags;        // name record flags (0x10 versioned name)
    uint32_t reserved1;
    uint64_t version_id;        // version addressed (0: the null version)
    uint64_t stat_id;
    uint64_t owner_id;
    uint64_t size;
    uint64_t offset;
    const uint8_t* meta;
    uint32_t meta_len;
    const uint8_t* data;
    uint32_t data_len;
    const uint8_t* blob2;
    uint32_t data_kind;         // 0 none, 1 streamed, 2 the second blob
    uint64_t reserved2;
    uint8_t item_flags;         // QUARN_ITEM_*
};

enum : uint8_t {
    QUARN_ITEM_REPLACE = 0x02,      // the put may replace an existing name
    QUARN_ITEM_CHK_PARENT = 0x08,   // the name server checks parent_version
    QUARN_ITEM_UPTO = 0x10,         // a streamed object may end before its size
};

// req_flags
enum : uint8_t {
    QUARN_REQ_DELETED_MARKER = 0x01, // DELETE Object: the version deleted was a delete marker
    QUARN_REQ_VERSION_HDR = 0x02,   // error responses carry x-amz-version-id (a delete marker was hit)
    QUARN_REQ_LINKS_LISTED = 0x08,  // GET Service: the owner links are all listed
    QUARN_REQ_NO_UPLOAD = 0x10,     // DELETE Bucket: no pending upload found yet
    QUARN_REQ_LOOKUPS_ISSUED = 0x20, // grant resolution: the step has issued all its lookups
    QUARN_REQ_PARTIAL = 0x40,       // GET Object: a Range applies
    QUARN_REQ_INTERNAL = 0x80,      // a roll-forward request of the gateway itself
};

// state_flags
enum : uint8_t {
    QUARN_STATE_HEADERS_OUT = 0x01, // the success headers have been written
    QUARN_STATE_ERROR_OUT = 0x02,   // an error response was written, or the request aborted
    QUARN_STATE_BUCKET_CACHED = 0x04, // bucket_info and bucket_acl came from the bucket cache
    QUARN_STATE_RETRY_PUT = 0x08,   // the next create_object re-issues the kept put
    QUARN_STATE_TRANSFER = 0x10,    // a FastCGI transfer is under way
    QUARN_STATE_BODY_IN = 0x40,     // the whole request body has been received
};

// The candidate of a latest-version listing (GET/HEAD Object): the newest
// matching entry seen so far, copied out of the listing page. A lookup
// starts by resetting every field but the byte arrays (reset_lookup), which
// are read only once `found` is set.
struct latest_lookup {
    uint8_t hdr[QUARN_NAME_HDR_SIZE];
    char name[QUARN_ITEM_NAME_MAX];
    uint32_t name_len;
    uint32_t blob_len;
    uint8_t blob[4096];
    uint64_t ctime_us;
    uint32_t seen;          // entries looked at
    bool found;
    bool no_match;          // the first entry is another key
    bool damaged;           // a matching entry that does not fit a record
};

struct quarn_req {
    qox_fcgi_request* fcgi_req = nullptr;  // never owned; null for internal requests
    const rb_root* params = nullptr;       // FastCGI parameters (not owned)
    gateway_task task = {};
    qox_timer timer = {};                  // the request time-out
    gateway_task* cur_task = nullptr;      // set once the operation has started
    char req_id[32] = {};                  // 32 hex digits, the prefix of every trace
    uint64_t gw_req_id = 0;
    uint64_t start_time_us = 0;            // monotonic
    uint64_t bytes_moved = 0;              // bytes of finished FastCGI transfers
    qox_list lent_bufs;                    // gw_buf handed to the responder
    quarn_item item = {};
    quarn_op* pending_op = nullptr;        // the client-API op in flight
    s3_user_info user_info = {};
    const char* method = nullptr;          // REQUEST_METHOD, not owned
    const char* sub_resource = nullptr;    // a name held by query_params
    std::optional<std::string> access_key_id;
    std::optional<std::string> signature;
    const char* sign_date = nullptr;       // the date line, or the query's Expires
    bool query_auth = false;               // credentials came from the query string
    // A bare query name that is not a sub-resource, or a listing of another
    // version of the protocol ("list-type"): no operation serves it.
    bool unsupported_query = false;
    uint64_t content_length = 0;
    // Content-Length absent (10, MissingContentLength) or exactly "0" (11,
    // MissingSecurityHeader): a note, apart from `error`, that operations
    // needing a body answer, and that the ACL builders see in their error
    // index during their call. A later failure without a row of its own is
    // still answered 500.
    int cl_note = 0;
    quarn_amz_headers amz_headers;
    quarn_query_params query_params;
    std::optional<std::string> bucket;
    std::optional<std::string> key;        // decoded
    std::optional<std::string> raw_key;    // as received
    bool path_style = false;               // the bucket came from the path
    int error = 0;                         // row of the S3 error table
    uint32_t storage_err = 0;              // storage error the request failed with (0: none), for
                                           // the row of a failure without one (s3_storage_error_row)
    // Header lines an error answer carries besides its own (the
    // validators of a 304, the size in a 416), "Name: value\r\n" each.
    std::string error_headers;
    uint8_t req_flags = 0;
    uint8_t state_flags = 0;

    // GET Service: bucket records read, ordered by name.
    std::map<std::string, s3_bucket_meta> bucket_list;
    int32_t buckets_pending = 0;
    int32_t bucket_count = 0;

    // The bucket the request works on, as the bucket query (or the bucket
    // cache) gave it: header of the record, name, owner id text and the
    // epoch of the name record; then the record's instance version
    // {sequence number, update count} and the bucket's ACL.
    s3_bucket_meta bucket_info = {};
    uint64_t bucket_instance_version[2] = {};
    s3_acl bucket_acl = {};
    // The metadata of the next put (a bucket record, an intent record, a
    // statistics entry), and its used length.
    uint8_t meta_buf[S3_BUCKET_META_BUF + 64] = {};
    uint32_t meta_len = 0;
    // The request's intent record under "/tmp/", deleted as its last step.
    std::string intent_name;
    // PUT Bucket: the statistics entry this request wrote, and what a
    // re-read after a conflicting create found (PUT_BUCKET_*).
    uint64_t put_stat_id = 0;
    uint8_t put_conflict = 0;
    // PUT Bucket versioning: the state parsed from the body, kept for a
    // re-run of the chain after a conflicting update.
    uint32_t saved_versioning = 0;
    // DELETE Bucket: how the chain has gone so far (DEL_BUCKET_*).
    uint8_t del_state = 0;
    // Grant resolution: user lookups still outstanding for the current step.
    int32_t pending_lookups = 0;
    int grant_err = 0;                     // a lookup that failed before all were issued

    // ACL listings: user lookups of grant names in flight.
    int32_t acl_lookups_pending = 0;
    bool acl_lookups_issued = false;
    // PUT acl: the AccessControlPolicy document this request parsed (kept
    // for a re-run of the chain) and the owner id it names.
    s3_xml_doc acl_doc;
    bool acl_body_read = false;
    std::string acl_doc_owner;

    // The object the request works on: its record (with the version id
    // and owner id texts), its ACL, and the metadata lines of a stored
    // record that was read (s3_object_meta.h).
    s3_object_info object_info = {};
    s3_acl object_acl = {};
    s3_meta_entries meta_entries;

    // GET/HEAD Object: the latest-version lookup and the bytes served
    // (inclusive offsets; range_end is -1 for an empty object).
    latest_lookup latest;
    int64_t range_start = 0;
    int64_t range_end = -1;
    // The MD5 of the body bytes (PUT: received; GET: read), or null; a PUT
    // sets md5_done once it has finished the digest into the ETag.
    EVP_MD_CTX* md5_ctx = nullptr;
    bool md5_done = false;
    // GET Object: the success headers, written but not yet sent. They go
    // out with the first bytes of the body; a read that fails before any
    // byte came answers its error instead (send_error_response drops them).
    qox_fcgi_buffer* held_headers = nullptr;

    // Object, version and upload listings (s3_list_objects.h).
    s3_listing listing;

    // Multipart uploads (s3_upload_records.h): the upload id the request
    // works on, the part being uploaded, the parts of a completion or of a
    // multipart object being read, and where a parts table being written
    // or read stands.
    char cur_upload_id[S3_UPLOAD_ID_SIZE + 1] = {};
    s3_upload_part_meta part_meta = {};
    s3_parts_tree parts;
    int32_t parts_num = 0;
    int32_t last_part_number = 0;
    s3_parts_tree::iterator cur_part = parts.end();
    int32_t parts_left = 0;
    s3_parts_table_io table_io;
    bool table_damaged = false;
    bool names_listed = false;             // a part listing has ended
    int32_t parts_err = 0;                 // first failure of a part deletion step
    bool delete_unreferenced = false;      // the deletion keeps the parts in `parts`
    // Name-record header of the item whose data is the parts table to read.
    uint8_t parts_table_loc[104] = {};
    int32_t first_read_part = 0;
    int32_t last_read_part = 0;
    uint64_t complete_time_us = 0;         // when a completion began
    // The multipart object a put or a completion replaces.
    uint64_t del_epoch = 0;
    uint64_t del_version = 0;
    char del_upload_id[S3_UPLOAD_ID_SIZE + 1] = {};
    bool parts_loc_saved = false;          // parts_table_loc holds a header
    // The upload record's header as query_upload read it: a status change
    // is tied to its epoch.
    uint8_t upload_hdr[104] = {};
    // ListParts: the marker, the limit (and its text as given), the part
    // records listed and whether more follow.
    int32_t part_marker = 0;
    int32_t max_parts = 1000;
    std::string max_parts_text;
    std::vector<s3_upload_part_meta> listed_parts;
    uint32_t parts_delivered = 0;
    // DELETE Bucket: the key of the pending upload being removed (its id
    // is in object_info).
    std::string upload_key;
    // Upload part, after the put: the upload ended meanwhile and the part
    // goes again (answered 404); the key's records were read through (or
    // the listing stopped before their end); one of them is the object
    // completed from the upload.
    bool part_dropped = false;
    bool key_scan_done = false;
    bool key_scan_cut = false;
    bool upload_completed = false;
    // Upload part: body bytes asked from the FastCGI stream so far, the
    // digest of the body, and the put's buffers that wait for its end.
    uint64_t part_requested = 0;
    s3_md_ctx part_md5;
    s3_parked_bufs parked_part_bufs;
    // Continuations of the multipart helpers that run several ops
    // (s3_upload_intents.h, s3_multipart_complete.h).
    void (*intent_done)(quarn_req* r, int err) = nullptr;
    void (*replace_again)(quarn_req* r) = nullptr;
    void (*replace_already)(quarn_req* r) = nullptr;
    bool replace_for_delete = false;       // the replacement deletes only (DELETE Object)
    bool replacing = false;                // the chain waits for a replacement
    bool intent_written = false;           // the "DELETE Object" intent record exists
    // The "DELETE Object" intent record last written, and those whose
    // multipart object this request deleted: their parts go as soon as the
    // request ends (s3_gw_roll_forward_soon), not a roll-forward period later.
    std::string del_intent_name;
    std::vector<std::string> parts_intents;

    // A put of object data (s3_put_object.h; the body's MD5 is md5_ctx):
    // the body bytes asked from the FastCGI stream so far, a whole small
    // body, the put's data buffers lent after the last body byte, a put kept
    // for a restart, and what runs when the last body byte has arrived.
    uint64_t body_requested = 0;
    gw_buf* small_body = nullptr;
    std::vector<quarn_op_buf*> parked;
    quarn_op* saved_op = nullptr;
    void (*body_finish)(quarn_req* r, quarn_op* op) = nullptr;
    // The stage that digests a streamed body into md5_ctx off the loop
    // (s3_body_digest.h), once the first data buffer has arrived.
    gw_digest* body_digest = nullptr;
    // Metadata lines of the put that do not come from the request's
    // headers (a browser POST's form), or null.
    const s3_meta_entries* put_lines = nullptr;

    // Browser POST (s3_post_object.h): "--" and the boundary, the form's
    // fields, the policy field (points into `form`), the first receive of
    // the body while file bytes in it are unused (from form_rest_pos to
    // form_rest_len), the search of the file's closing delimiter, and the
    // metadata lines made from the form.
    std::string boundary;
    post_form form;
    const std::string* post_policy = nullptr;
    gw_buf* form_rest = nullptr;
    uint32_t form_rest_pos = 0;
    uint32_t form_rest_len = 0;
    post_delim_scan delim_scan;
    s3_meta_entries post_lines;

    quarn_req() {
        qox_list_init(&lent_bufs);
        init_acl_container(&bucket_acl);
        init_acl_container(&object_acl);
    }
    ~quarn_req() {
        EVP_MD_CTX_free(md5_ctx);
        release_acl_container(&object_acl);
        release_acl_container(&bucket_acl);
    }
    quarn_req(const quarn_req&) = delete;
    quarn_req& operator=(const quarn_req&) = delete;
};

// The value of a FastCGI parameter, or null when it is absent.
const char* quarn_req_param(const quarn_req* r, const char* name);
// The first value of a query parameter: null when the name is absent,
// "" when it has no value.
const char* quarn_req_query(const quarn_req* r, const char* name);

// The trace prefix of a request: "[%.*s]" with these two arguments.
#define QUARN_REQ_TRACE_ID(r) 32, (r)->req_id
