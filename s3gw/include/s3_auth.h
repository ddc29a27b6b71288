// AWS Signature V2: reading the credentials of a request (Authorization
// header or query string), the date check, and the signature check over the
// canonical string to sign.
//
// Every function returns 0, or non-zero with `error` set to the row of the
// S3 error table that answers the request.
#pragma once

#include <string>

#include "quarn_req.h"

// Header or query-string credentials; rows 2, 7, 23, 29, 30.
[[nodiscard]] int parse_auth_info(quarn_req* r);
// "AWS <key id>:<signature>"; `value` is trimmed of non-graphic characters
// at both ends first (an empty value is anonymous).
[[nodiscard]] int parse_auth_header(quarn_req* r, const char* value);
// AWSAccessKeyId, Signature and Expires from the query parameters.
[[nodiscard]] int parse_auth_params(quarn_req* r);

// Content-MD5 and Content-Type trimmed of non-graphic characters at both
// ends in place, in the request's parameters: the values every step reads
// and stores are the ones the string to sign holds.
void trim_signed_params(quarn_req* r);

// Only for requests with an access key id. `now` is the real time in
// seconds, `allowed_diff` the accepted skew in seconds (a skew of exactly
// that much fails). The time read is the x-amz-date value as signed (values
// of a header sent twice joined, which no date parses as), else Date.
// Rows 3, 4, 31.
[[nodiscard]] int check_request_date(quarn_req* r, double now, int allowed_diff);

// The x-amz headers of the FastCGI parameters into `amz_headers`.
void canonicalize_headers(quarn_req* r);
// The same into `out`: lower-case names, the values of a header sent more
// than once joined with "," in the order they arrived.
void collect_amz_headers(const quarn_req* r, quarn_amz_headers* out);
// "x-amz-meta-color" from "HTTP_X_AMZ_META_COLOR".
std::string canonicalize_header_name(const char* param_name);
// The canonical resource; `slash_after_bucket` adds the "/" behind a bucket
// (always there when a key follows).
std::string canonicalize_resource(const quarn_req* r, bool slash_after_bucket = true);
// The string to sign over a given canonical resource (amz_headers must be
// built).
std::string build_string_to_sign(const quarn_req* r, const std::string& resource);

// 0 when the request is anonymous or its signature matches the secret key
// in `user_info`; else non-zero with row 1 (bad signature encoding or an
// internal failure) or 5.
[[nodiscard]] int authenticate_request(quarn_req* r);
