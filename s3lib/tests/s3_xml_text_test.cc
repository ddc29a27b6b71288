// What XML 1.0 carries: the key rule, and the text a listing goes on from
// past names it cannot show.
#include "s3_xml_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(S3XmlText, Carriable) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"", true},
        {"photos/2006/a.jpg", true},
        {"tab\tlf\ncr\r", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
        {"\xef\xbf\xbd", true},
        {"\x7f", true},
        {std::string("a\0b", 3), false},
        {"c\x01" "c", false},
        {"\x1f", false},
        {"\x0b", false},
        {"\xff", false},
        {"\x80", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong
        {"\xc3", false},              // cut
        {"\xe2\x82", false},          // cut
        {"\xed\xa0\x80", false},      // surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xef\xbf\xbf", false},      // U+FFFF
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(xml_text_carriable(c.text), c.ok) << c.text;
}

// The smallest carried text above every name that begins like the given
// one: no carried text lies between them.
TEST(S3XmlText, TextAfter) {
    struct Case {
        std::string name, after;
    } cases[] = {
        {"c\x01" "c", "c\t"},
        {"c\x0b", "c\r"},
        {"c\x0e" "zz", "c "},
        {"c\x1f", "c "},
        {"c\xff", "d"},
        {"c\x80", "c\xc2\x80"},
        {"c\xc3", "c\xc3\x80"},              // a cut character goes on with its smallest end
        {"c\xc3(", "c\xc3\x80"},
        {"c\xc3\xff", "c\xc4\x80"},
        {"c\xed\xa0\x80", "c\xee\x80\x80"},  // past the surrogates
        {"c\xef\xbf\xbe", "c\xf0\x90\x80\x80"},
        {"c\xf4\x90\x80\x80", "d"},
        {"\xff", ""},                        // nothing carried sorts above
        {"\xf5", ""},
    };
    for (const Case& c : cases) {
        const std::string got = xml_text_after(c.name);
        EXPECT_EQ(got, c.after) << c.name;
        if (got.empty()) continue;
        EXPECT_TRUE(xml_text_carriable(got)) << c.name;
        EXPECT_GT(got, c.name) << c.name;
    }
    // Nothing carried above the highest character followed by a byte that
    // starts none: the answer steps back into the name.
    EXPECT_EQ(xml_text_after("a\xf4\x8f\xbf\xbf\xff"), "b");
    EXPECT_EQ(xml_text_after("\xf4\x8f\xbf\xbf\xff"), "");
}

// Every carried text between a name and its answer would be a name the
// listing passes over: check there is none, over all short texts.
TEST(S3XmlText, NothingCarriedInBetween) {
    const std::string names[] = {"\x01", "a\x08", "a\x80z", "a\xc3", "a\xe2\x82", "a\xed\xa0", "\x7f\xff"};
    for (const std::string& name : names) {
        const std::string after = xml_text_after(name);
        ASSERT_FALSE(after.empty()) << name;
        // Two-byte texts with the name's first byte, then that byte + 1.
        for (int a = 0; a < 256; a++)
            for (int b = -1; b < 256; b++) {
                std::string t(1, static_cast<char>(a));
                if (b >= 0) t += static_cast<char>(b);
                if (t > name && t < after) {
                    EXPECT_FALSE(xml_text_carriable(t)) << name << " / " << t;
                }
            }
    }
}

}  // namespace
