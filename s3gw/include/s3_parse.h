// Request parsing: what the gateway reads from the FastCGI parameters into
// the request record before it looks for the operation: method, bucket and
// key (path style, virtual-hosted style, or a host of its own), query
// parameters and the one sub-resource, credentials and date, content
// length, and the decoded key.
//
// Every parser returns 0, or non-zero with `error` set to the row of the S3
// error table that answers the request (row 1 where none fits).
#pragma once

#include "quarn_req.h"

// What parsing depends on besides the request.
struct s3_parse_env {
    const char* public_domain;  // the public S3 endpoint domain
    double now;                 // real time in seconds
    int allowed_diff_s;         // accepted clock skew of signed requests
};

// The environment of the running gateway (its settings, the clock now).
s3_parse_env s3_parse_env_now();

// Method, bucket and key, query, credentials, date (signed requests only),
// content length, key (only when there is one).
[[nodiscard]] int prepare_quarn_request(quarn_req* r);
[[nodiscard]] int prepare_quarn_request_env(quarn_req* r, const s3_parse_env& env);

[[nodiscard]] int parse_bucket_and_key(quarn_req* r, const char* public_domain);
[[nodiscard]] int parse_query_string(quarn_req* r);
[[nodiscard]] int process_query_param(quarn_req* r, const char* text, size_t len);
// CONTENT_LENGTH; a request whose body comes in chunked coding is read as
// one without it (cl_note row 10), whatever the web server passed.
[[nodiscard]] int parse_content_length(quarn_req* r);
// The request's body comes in chunked coding (Transfer-Encoding given): its
// length is known at its end only.
bool body_in_chunks(const quarn_req* r);
[[nodiscard]] int decode_and_check_key(quarn_req* r);

// Every operation that writes a key (PUT and POST Object, the multipart
// upload's initiation, parts and completion) stores only UTF-8 text of
// characters XML 1.0 carries (tab, LF and CR included), so that no listing
// or answer ever has to carry a name it cannot. 0, or S3_ERR_INVALID_KEY.
[[nodiscard]] int check_key_storable(const std::string& key);

// True for the sub-resources a query may name.
bool is_sub_resource(const char* name, size_t len, bool with_value);
