// The gateway's request record: the fields that parsing, authentication
// and the conditional checks read and fill. The request life (FastCGI
// handle, timer, task, item and the operation sections) joins it with the
// request pipeline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qox/rbtree.h"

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

struct quarn_req {
    const rb_root* params = nullptr;       // FastCGI parameters (not owned)
    char req_id[32] = {};                  // 32 hex digits, the prefix of every trace
    s3_user_info user_info = {};
    const char* method = nullptr;          // REQUEST_METHOD, not owned
    const char* sub_resource = nullptr;    // a name held by query_params
    std::optional<std::string> access_key_id;
    std::optional<std::string> signature;
    const char* sign_date = nullptr;       // the date line, or the query's Expires
    bool query_auth = false;               // credentials came from the query string
    uint64_t content_length = 0;
    quarn_amz_headers amz_headers;
    quarn_query_params query_params;
    std::optional<std::string> bucket;
    std::optional<std::string> key;        // decoded
    std::optional<std::string> raw_key;    // as received
    bool path_style = false;               // the bucket came from the path
    int error = 0;                         // row of the S3 error table
    uint8_t req_flags = 0;
    uint8_t state_flags = 0;
};

// The value of a FastCGI parameter, or null when it is absent.
const char* quarn_req_param(const quarn_req* r, const char* name);
// The first value of a query parameter: null when the name is absent,
// "" when it has no value.
const char* quarn_req_query(const quarn_req* r, const char* name);

// The trace prefix of a request: "[%.*s]" with these two arguments.
#define QUARN_REQ_TRACE_ID(r) 32, (r)->req_id
