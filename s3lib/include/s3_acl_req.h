// What the ACL builders read from and write to a request: the gateway
// fills one from its request record before it calls them and takes the
// error row (and, for a document, the owner id it names) back.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct s3_acl_req {
    // x-amz-* request headers keyed by the lower-case name (equal names
    // kept, the first one counts). Not owned, never changed.
    std::multimap<std::string, std::string>* amz_headers = nullptr;
    // Value of the "acl" field of a browser POST form; null when absent.
    const char* post_acl = nullptr;
    // Sub-resource of the request ("acl", "uploads", ...); null for none.
    const char* subresource = nullptr;
    // Object key; null for a bucket request.
    const char* key = nullptr;
    // Content length the client gave.
    uint64_t content_length = 0;
    // Row of the gateway's S3 error table to answer with (0: none yet).
    int s3_err = 0;
    // Owner id named by a parsed AccessControlPolicy document (points into
    // the document; lives as long as it).
    const char* acl_doc_owner_id = nullptr;
    // Request id as 32 hexadecimal digits (not NUL-terminated), the prefix
    // of trace lines; null: zeros.
    const char* req_id = nullptr;
};
