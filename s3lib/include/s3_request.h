// The part of the gateway's per-request state that the library's request
// builders (ACLs from headers, POST forms and documents) read and write.
// The gateway keeps its own request around this; until then the library
// and its tests use these fields as they stand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct quarn_req {
    // x-amz-* request headers keyed by the lower-case header name. Values
    // may be split in place by the builders.
    std::map<std::string, std::string, std::less<>> amz_headers;
    // Fields of a browser POST form by name.
    std::map<std::string, std::string, std::less<>> post_form;
    // Sub-resource of the request ("acl", "uploads", ...); null for none.
    const char* subresource = nullptr;
    // Object key; null for a bucket request.
    const char* key = nullptr;
    // Content length the client gave.
    int64_t content_length = 0;
    // Row of the gateway's S3 error table to answer with (0: none yet).
    int s3_err = 0;
    // Owner id named by a parsed AccessControlPolicy document (points into
    // the document; lives as long as it).
    const char* acl_doc_owner_id = nullptr;
    // Request id, printed as 32 hexadecimal digits at the start of traces.
    uint8_t req_id[16] = {};
};

// The request id as 32 lower-case hexadecimal digits and a NUL.
void quarn_req_id_text(const quarn_req* req, char out[33]);
