// Browser POST answers: the Location of a redirect.
#include <gtest/gtest.h>

#include <string>

#include "s3_post_object.h"

namespace {

TEST(S3PostObject, RedirectLocation) {
    const char* etag = "0123456789abcdef0123456789abcdef";
    const std::string tail = "&etag=%220123456789abcdef0123456789abcdef%22";
    struct {
        std::string url, key, want;
    } cases[] = {
        {"http://h/ok", "k", "http://h/ok?bucket=bkt&key=k" + tail},
        // A url with a query gets the fields appended to it.
        {"http://h/ok?a=1", "k", "http://h/ok?a=1&bucket=bkt&key=k" + tail},
        // Every key byte but unreserved ones is encoded, UTF-8 included.
        {"/x", "a b/c+%~._-\xc3\xa9", "/x?bucket=bkt&key=a%20b%2Fc%2B%25~._-%C3%A9" + tail},
        // Control bytes of the url never reach the header as they are.
        {"http://h/\r\nSet-Cookie: x\x7f\t", "k",
         "http://h/%0D%0ASet-Cookie: x%7F%09?bucket=bkt&key=k" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(post_redirect_location(c.url, "bkt", c.key, etag), c.want) << c.url;
}

}  // namespace
