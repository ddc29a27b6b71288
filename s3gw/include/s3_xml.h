// Request documents (versioning, ACL, multipart completion...): the one way
// the gateway turns a request body into a libxml2 tree.
//
// The body is fed to a push parser in one chunk and a terminating empty
// one. A document type declaration of any form refuses the document: the
// parser stops at the DOCTYPE before reading its internal subset, so no
// entity is ever declared, expanded or loaded, and nothing reaches the
// network. Parser messages are not printed.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>

enum s3_xml_result : int {
    S3_XML_OK = 0,
    S3_XML_MALFORMED = 1,   // not a well-formed document, or empty
    S3_XML_DOCTYPE = 2,     // the document declares a document type
};

// 0 and the document in `out` (the caller frees it), or a failure with
// `out` null.
[[nodiscard]] int s3_xml_parse_request(const char* body, size_t len, xmlDocPtr* out);

struct s3_xml_doc_free {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using s3_xml_doc = std::unique_ptr<xmlDoc, s3_xml_doc_free>;

// The element's name equals `name` exactly.
bool s3_xml_is(const xmlNode* n, const char* name);
