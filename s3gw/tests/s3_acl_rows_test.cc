// The ACL builders' error rows are rows of the gateway's table, and their
// headers live beside the gateway's request record.
#include <gtest/gtest.h>

#include <cstring>

#include "quarn_req.h"
#include "s3_acl.h"
#include "s3_errors.h"

namespace {

TEST(S3AclRows, BuildersAnswerWithTheGatewayRows) {
    EXPECT_EQ(int(S3_ACL_ROW_MISSING_SECURITY_HEADER), int(S3_ERR_MISSING_SECURITY_HEADER));
    struct Row {
        int row;
        const char* code;
    } rows[] = {
        {S3_ACL_ROW_MISSING_SECURITY_HEADER, "MissingSecurityHeader"},
        {S3_ACL_ROW_MALFORMED_ACL, "MalformedACLError"},
        {S3_ACL_ROW_UNEXPECTED_CONTENT, "UnexpectedContent"},
        {S3_ACL_ROW_INVALID_ID, "InvalidArgument"},
        {S3_ACL_ROW_BAD_ARGUMENT_FORMAT, "InvalidArgument"},
        {S3_ACL_ROW_UNRESOLVABLE_EMAIL, "UnresolvableGrantByEmailAddress"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        ASSERT_LT(r.row, int(S3_ERR_ROWS));
        EXPECT_STREQ(s3_error_table[r.row].code, r.code);
    }
    EXPECT_STREQ(S3_ANONYMOUS_ID, S3_ANONYMOUS_USER_ID);
}

TEST(S3AclRows, TheGatewayRequestFeedsTheBuilders) {
    quarn_req r;
    r.amz_headers.emplace("x-amz-grant-read", "id=9abcdef012345678");
    r.content_length = 0;
    s3_acl_req a;
    a.amz_headers = &r.amz_headers;
    a.req_id = r.req_id;
    s3_acl acl;
    ASSERT_EQ(get_acl_container(&a, &acl, "8000000000000001", "8000000000000001"), 0);
    EXPECT_EQ(acl.count, 1);
    release_acl_container(&acl);
}

}  // namespace
