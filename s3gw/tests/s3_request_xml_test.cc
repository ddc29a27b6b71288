// Request documents: the parser refuses document type declarations before
// any entity is declared or loaded; the versioning document's rules.
#include <gtest/gtest.h>

#include <string>

#include "req_fixture.h"
#include "s3_bucket_versioning.h"
#include "s3_errors.h"
#include "s3_xml.h"

namespace {

// Runs the request parser and settles who owns the tree: it goes to out if given, and is freed
// here otherwise. A refused body must leave doc null, so callers have nothing to free on failure.
int parse(const std::string& body, s3_xml_doc* out = nullptr) {
    xmlDocPtr doc = nullptr;
    const int rc = s3_xml_parse_request(body.data(), body.size(), &doc);
    if (rc != S3_XML_OK) {
        EXPECT_EQ(doc, nullptr);
    }
    if (out)
        out->reset(doc);
    else if (doc)
        xmlFreeDoc(doc);
    return rc;
}

TEST(S3RequestXml, RefusesEveryDocumentTypeDeclaration) {
    // Nested entities: b is eight times a, c eight times b and d eight times c, so three d's would
    // grow to 3 * 8 * 8 * 8 * 10 = 15360 characters. The refusal has to come before any of this is
    // expanded.
    const char* laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>";
    // The other cases name external files and URLs that must not be loaded. The last one declares
    // nothing at all and is still refused, so the rule is about the declaration itself, not its
    // content.
    const char* cases[] = {
        laughs,
        "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
        "<!DOCTYPE r PUBLIC \"-//x//y\" \"http://127.0.0.1:9/x.dtd\"><r/>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r>&x;</r>",
        "<!DOCTYPE r><r/>",
    };
    for (const char* c : cases) EXPECT_EQ(parse(c), S3_XML_DOCTYPE) << c;
}

TEST(S3RequestXml, MalformedAndEmptyBodies) {
    // Besides broken markup this holds an empty body, a second root element and a reference to an
    // entity that was never declared.
    const char* cases[] = {"", "<a>", "<a></b>", "not xml", "<a/><b/>", "<a>&undefined;</a>"};
    for (const char* c : cases) EXPECT_EQ(parse(c), S3_XML_MALFORMED) << c;
    // A null body of length 0 must give the same result as an empty string, without the pointer
    // being read.
    xmlDocPtr none = nullptr;
    EXPECT_EQ(s3_xml_parse_request(nullptr, 0, &none), S3_XML_MALFORMED);
}

TEST(S3RequestXml, WellFormedDocumentKeepsItsTree) {
    s3_xml_doc doc;
    ASSERT_EQ(parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root xmlns=\"urn:x\"><A>t&amp;u</A></Root>", &doc),
              S3_XML_OK);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    EXPECT_TRUE(s3_xml_is(root, "Root"));
    ASSERT_TRUE(s3_xml_is(root->children, "A"));
    // The predefined entity is resolved into the text, so "t&amp;u" is read as the single text
    // node "t&u".
    EXPECT_STREQ(reinterpret_cast<const char*>(root->children->children->content), "t&u");
}

TEST(S3VersioningDoc, StatusRules) {
    const std::string ns = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    const std::string end = "</VersioningConfiguration>";
    // State 1 stands for Enabled and 2 for Suspended. White space between elements, a missing
    // namespace and MfaDelete on either side of Status are accepted. Exactly one Status with exact
    // spelling is required, and an unknown element, a comment or another root name refuses the
    // document.
    struct {
        std::string body;
        int state;  // 0: refused with 38
    } cases[] = {
        {ns + "<Status>Enabled</Status>" + end, 1},
        {ns + "<Status>Suspended</Status>" + end, 2},
        {ns + "\n  <MfaDelete>Disabled</MfaDelete>\n  <Status>Enabled</Status>\n" + end, 1},
        {ns + "<Status>Enabled</Status><MfaDelete>Disabled</MfaDelete>" + end, 1},
        {"<VersioningConfiguration><Status>Suspended</Status>" + end, 2},
        {ns + "<Status>enabled</Status>" + end, 0},
        {ns + "<Status>Enabled</Status><Status>Suspended</Status>" + end, 0},
        {ns + "<Status>Enabled</Status><Other/>" + end, 0},
        {ns + "<!-- c --><Status>Enabled</Status>" + end, 0},
        {ns + "<Status></Status>" + end, 0},
        {ns + "<Status/>" + end, 0},
        {ns + end, 0},
        {ns + "<Status>Disabled</Status>" + end, 0},
        {"<Versioning><Status>Enabled</Status></Versioning>", 0},
    };
    for (const auto& c : cases) {
        s3_xml_doc doc;
        // Each body is well formed, so a refusal further down comes from the versioning rules and
        // not from the parser.
        ASSERT_EQ(parse(c.body, &doc), S3_XML_OK) << c.body;
        // A new request for each case, because the error is stored in it and would otherwise carry
        // over to the next one.
        test_req r({{"REQUEST_METHOD", "PUT"}});
        uint32_t state = 0;
        const int rc = process_versioning_doc(r.get(), doc.get(), &state);
        if (c.state) {
            EXPECT_EQ(rc, 0) << c.body;
            EXPECT_EQ(state, static_cast<uint32_t>(c.state)) << c.body;
            EXPECT_EQ(r->error, 0);
        } else {
            EXPECT_NE(rc, 0) << c.body;
            EXPECT_EQ(r->error, S3_ERR_MALFORMED_XML) << c.body;
        }
    }
}

}  // namespace
