// Request documents (see s3_xml.h).
#include "s3_xml.h"

#include <libxml/parser.h>

#include <climits>
#include <cstring>

namespace {

struct parse_state {
    internalSubsetSAXFunc saved;
    bool doctype;
};

// Called when the parser meets "<!DOCTYPE name", before the internal
// subset: the document is refused there.
void refuse_doctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    static_cast<parse_state*>(ctxt->_private)->doctype = true;
    xmlStopParser(ctxt);
}

void quiet(void*, const char*, ...) {}
void quiet_structured(void*, xmlErrorPtr) {}

}  // namespace

int s3_xml_parse_request(const char* body, size_t len, xmlDocPtr* out) {
    *out = nullptr;
    if (!body || len == 0 || len > INT_MAX) return S3_XML_MALFORMED;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (!ctxt) return S3_XML_MALFORMED;
    parse_state st{nullptr, false};
    ctxt->_private = &st;
    // No entity substitution, no DTD loading or attribute defaults, no network.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->sax->internalSubset = refuse_doctype;
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->resolveEntity = nullptr;
    ctxt->sax->error = quiet;
    ctxt->sax->warning = quiet;
    ctxt->sax->serror = quiet_structured;
    int rc = xmlParseChunk(ctxt, body, static_cast<int>(len), 0);
    if (rc == 0 && !st.doctype) rc = xmlParseChunk(ctxt, nullptr, 0, 1);
    xmlDocPtr doc = ctxt->myDoc;
    const bool ok = rc == 0 && !st.doctype && ctxt->wellFormed && doc && !doc->intSubset && !doc->extSubset &&
                    xmlDocGetRootElement(doc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
        if (doc) xmlFreeDoc(doc);
        return st.doctype ? S3_XML_DOCTYPE : S3_XML_MALFORMED;
    }
    *out = doc;
    return S3_XML_OK;
}

bool s3_xml_is(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && n->name && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}
