// GET Bucket versions: every version of the bucket's objects (null
// versions, versioned names and delete markers), by key and newest first
// within a key, as a ListVersionsResult document.
//
// The directory read lists every version and asks for one name more than
// max-keys, to learn whether the answer is cut. The entries are ordered by
// key, then creation time, newest first (a common prefix sorts by its text
// with the delimiter, where its names lie).
//
// A key's null version is its plain name, which sorts before all of the
// key's versioned names whatever its age; its place among them is its
// creation time. So that a truncated answer never skips a version:
//   - with a version-id-marker, the key-marker's null version is read first
//     (first_object_query_null_version) and listed on this page when it is
//     older than the marker version;
//   - version-id-marker "null" goes on with the key's versions older than
//     its null version (read from the synthetic marker of the null
//     version's creation time);
//   - when the read stopped inside a key, a null version older than the
//     last version read is left for the next page, whose marker finds it.
// After a version-id-marker, the key-marker's key is never IsLatest on that
// page: its latest version was on an earlier one.
#pragma once

#include <string>
#include <string_view>

#include "s3_list_objects.h"
#include "s3_task.h"

struct quarn_op;
struct quarn_op_buf;

// A version-id-marker: 0 and the id ("null", or a text reading as 0, is
// 0), or row 72.
int parse_version_id_marker(const char* text, uint64_t* id);
// The page's items into the version list. 0 or row 1.
int add_version_page(s3_listing* l, const quarn_op_buf* b, size_t dir_len);
// After the read: the key-marker's null version, the order, the clip to
// max_keys and the continuation markers.
void finish_version_listing(s3_listing* l);

int extract_get_bucket_object_versions_params(gateway_task* task);
int first_object_query_null_version(gateway_task* task);
void first_object_query_null_version_done(quarn_op* op);
int query_object_versions(gateway_task* task);
void accept_object_versions(quarn_op_buf* b);
void query_object_versions_done(quarn_op* op);
int send_get_bucket_object_versions_headers(gateway_task* task);
int32_t get_bucket_object_versions_error_cb(gateway_task* task, int32_t err);
