// Browser POST upload ("POST Object" and "POST Bucket", type 22): an HTML
// form posted to a bucket stores its file as an object, authenticated by
// the form's AWSAccessKeyId, policy and Signature fields, or anonymous
// when the form carries neither key nor signature (s3_post_form.h reads
// the form, s3_post_policy.h checks the policy).
//
// Chain: process_multipart_boundary, read_form_data (the first receive of
// at most 64 KiB holds the fields and the file part's headers; the request's
// content_length then counts the bytes from the file's first byte to the
// end of the body), get_post_auth_info (credentials from the form only),
// lookup_user_info, authenticate_and_validate_policy, the bucket record,
// validate_put_object (WRITE on the bucket), prepare_for_post_object (canned
// ACL from the field "acl", the metadata lines of the form, the MD5 start),
// create_object, send_post_object_headers. Steps of the form and of the
// policy answer their own rows.
//
// The file goes through PUT Object's put (s3_put_object.h): create_object
// streams it whatever its size into an object declared at an upper bound
// (content_length less the delimiter) that takes the size reached. Each
// data buffer keeps 77 bytes in reserve and receives a multiple of 64 KiB;
// bytes at a buffer's end that may begin the delimiter "\r\n--boundary"
// are held back and put in front of the next buffer's bytes. The file ends
// at the first delimiter, whatever follows it: later parts are never
// stored (the rest of the body is left unread and dropped by the
// responder). A body that ends without the delimiter stores nothing (row
// 49). The ETag is the MD5 of the file's bytes.
//
// Answers: success_action_redirect (else redirect) gives 303 with Location
// "<url>?bucket=..&key=..&etag=%22..%22" ("&" instead of "?" when the url
// already has a query; the key percent-encoded; control bytes of the url
// percent-encoded); else success_action_status "200" gives 200 with the
// ETag, "201" gives 201 with a PostResponse document, anything else 204
// with the ETag.
#pragma once

#include <cstdint>
#include <string>

#include "s3_task.h"

struct quarn_op_buf;
struct quarn_req;

constexpr int32_t S3_POST_OBJECT_TYPE = 22;

int process_multipart_boundary(gateway_task* task);
int read_form_data(gateway_task* task);
int get_post_auth_info(gateway_task* task);
int authenticate_and_validate_policy(gateway_task* task);
int prepare_for_post_object(gateway_task* task);
int send_post_object_headers(gateway_task* task);

// For create_object: the size the file's put declares (the remaining body
// less the delimiter, at least 1); 0, or row 49 when the remaining body
// cannot hold the delimiter.
[[nodiscard]] int post_object_size_bound(const quarn_req* r, uint64_t* bound);
// The data-buffer callback of the file's put.
void write_buff_for_post_object_cb(quarn_op_buf* b);

// The Location of a 303 answer (exposed for tests).
std::string post_redirect_location(const std::string& url, const std::string& bucket, const std::string& key,
                                   const char* etag);
