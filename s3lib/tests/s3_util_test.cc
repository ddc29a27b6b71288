// Table tests of the S3 utilities.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "qox/mem.h"
#include "s3_util.h"

namespace {

// Checks the S3 helpers for decoding, names, dates, header text, digests, upload ids and strings,
// mostly by running tables of inputs against an expected return code and result. Rows sit on both
// sides of each limit, so a changed bound shows up as one failing row, named by its input. Buffers
// that the decoders and encoders hand out are released with qox_free, while text from xml_strdup
// goes back through xml_free.
std::string decode(const char* in, int* rc) {
    char* out = nullptr;
    *rc = url_decode(in, &out);
    std::string s = out ? out : "";
    qox_free(out);
    return s;
}

// An escape cut off by the end of the text is dropped and the call succeeds ("abc%4" gives "abc"),
// but a complete escape with a bad digit is an error. Hex digits count in either case: %4a and %4A
// are both J.
TEST(S3Util, UrlDecode) {
    struct {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"a+b%2Fc", 0, "a b/c"},   {"%41%4a%4A", 0, "AJJ"}, {"abc%", 0, "abc"},  {"abc%4", 0, "abc"},
        {"%G1", S3_EINVAL, ""},    {"%1G", S3_EINVAL, ""},   {"", 0, ""},        {"%e2%82%ac", 0, "\xe2\x82\xac"},
        // A decoded key never holds a NUL: it could be read two ways.
        {"a%00b", S3_EINVAL, ""},
    };
    for (auto& c : cases) {
        int rc;
        std::string got = decode(c.in, &rc);
        EXPECT_EQ(rc, c.rc) << c.in;
        if (rc == 0) {
            EXPECT_EQ(got, c.out) << c.in;
        }
    }
}

// Lengths 3 to 63 pass, 2 and 64 fail. The names with a blank, a slash or non-ASCII bytes are 3 or
// 4 bytes long, so it is the character that fails them, not the length.
TEST(S3Util, BucketNames) {
    struct {
        std::string name;
        int rc;
    } cases[] = {{"ab", S3_EINVAL},           {"abc", 0},
                 {std::string(63, 'a'), 0},   {std::string(64, 'a'), S3_EINVAL},
                 {"My.bucket-name_1", 0},     {"a b", S3_EINVAL},
                 {"a/b", S3_EINVAL},          {"ab\xc3\xa9", S3_EINVAL}};
    for (auto& c : cases) EXPECT_EQ(validate_bucket_name(c.name.c_str()), c.rc) << c.name;
}

// The zone is reported in tm_gmtoff and not applied to the clock fields, so the hour stays 8 in
// every accepted row. GMT+5:30 gives 5 * 3600 + 1800 = 19800 seconds. A zone after GMT needs its
// minutes, and a time before 1970 is refused.
TEST(S3Util, Rfc2616Dates) {
    struct {
        const char* text;
        int rc;
        long off;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 0},
        {"Sun, 06 Nov 1994 08:49:37 +0100", 0, 3600},
        {"Sun, 06 Nov 1994 08:49:37 GMT+5:30", 0, 5 * 3600 + 1800},
        {"Sun, 06 Nov 1994 08:49:37 GMT+10:00", 0, 10 * 3600},
        {"Sun, 06 Nov 1994 08:49:37 GMT-1:00", 0, -3600},
        {"Wed, 31 Dec 1969 23:59:59 GMT", S3_EINVAL, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT+1", S3_EINVAL, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMTxxxxx", S3_EINVAL, 0},
        {"yesterday", S3_EINVAL, 0},
    };
    for (auto& c : cases) {
        struct tm tm{};
        EXPECT_EQ(parse_date_rfc2616(c.text, &tm), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(tm.tm_gmtoff, c.off) << c.text;
            // tm_year counts from 1900.
            EXPECT_EQ(tm.tm_year, 94);
            EXPECT_EQ(tm.tm_hour, 8);
        }
    }
}

// A zone is required. A fraction passes here with 3 and 7 digits and fails with none or with 10,
// and text left over after the zone is an error.
TEST(S3Util, Iso8601Dates) {
    struct {
        const char* text;
        int rc;
        long off;
    } cases[] = {
        {"2013-08-01T12:00:00Z", 0, 0},
        // A fraction of a second is a fraction of a second, not a zone.
        {"2013-08-01T12:00:00.000Z", 0, 0},
        {"2013-08-01T12:00:00.123Z", 0, 0},
        {"2013-08-01T12:00:00.1234567Z", 0, 0},
        {"2013-08-01T12:00:00+02:00", 0, 7200},
        {"2013-08-01T12:00:00", S3_EINVAL, 0},
        {"2013-08-01T12:00:00.Z", S3_EINVAL, 0},
        {"2013-08-01T12:00:00.1234567890Z", S3_EINVAL, 0},
        {"2013-08-01T12:00:00Zjunk", S3_EINVAL, 0},
        {"2013-08-01", S3_EINVAL, 0},
    };
    for (auto& c : cases) {
        struct tm tm{};
        EXPECT_EQ(parse_date_iso8601(c.text, &tm), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(tm.tm_gmtoff, c.off) << c.text;
        }
    }
}

TEST(S3Util, MimeEncode) {
    const char* text = "\xc3\xa9=1";
    char out[16];
    // The result is the full size with the NUL, whatever the buffer holds: 10 characters + 1 = 11.
    // A null buffer of size 0 therefore serves to ask for the size.
    EXPECT_EQ(mime_encode(text, nullptr, 0), 11u);
    // Filled with x so that a missing terminator would show in the comparison.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(mime_encode(text, out, 11), 11u);
    EXPECT_STREQ(out, "=C3=A9=3D1");
    // One byte short: 9 characters and the NUL fit, so the final 1 is lost and the result still
    // says 11.
    EXPECT_EQ(mime_encode(text, out, 10), 11u);
    EXPECT_STREQ(out, "=C3=A9=3D");
    // An escape that does not fit is not written in part, and nothing after it.
    EXPECT_EQ(mime_encode(text, out, 8), 11u);
    EXPECT_STREQ(out, "=C3=A9");
    // A blank is "_"; "?", "_", quotes and other specials are escaped, so
    // the text is a valid encoded word wherever it stands.
    EXPECT_EQ(mime_encode("a b?_\x01\x7f", out, sizeof(out)), 16u);
    EXPECT_STREQ(out, "a_b=3F=5F=01=7F");
}

// A word has 75 characters, of which "=?UTF-8?Q?" and "?=" take 12, leaving 63 for text. A
// two-byte character encodes to 6, so ten take 60. The first byte of the eleventh would still fit
// in the last 3, but a character must not be split between words.
TEST(S3Util, MimeHeaderValue) {
    const std::string ukr = "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";   // 4 characters, 8 bytes
    std::string many;
    for (int i = 0; i < 4; i++) many += ukr;   // 96 encoded bytes: two words
    struct {
        std::string value;
        bool encoded;
        std::string out;
    } cases[] = {
        {"public, max-age=14400", false, ""},
        {"attachment; filename=\"a.txt\"", false, ""},
        {"c29tZSB0ZXh0==", false, ""},
        {"", false, ""},
        {"~ !?_=", false, ""},
        {"gr\xc3\xbc\xc3\x9f" "e a\"b\"", true, "=?UTF-8?Q?gr=C3=BC=C3=9Fe_a=22b=22?="},
        {"x\r\nX-Evil: 1", true, "=?UTF-8?Q?x=0D=0AX-Evil=3A_1?="},
        {"tab\there", true, "=?UTF-8?Q?tab=09here?="},
        {"\x7f", true, "=?UTF-8?Q?=7F?="},
        {"\xff\xfe", true, "=?UTF-8?Q?=FF=FE?="},
        {many, true,
         // ten characters (60 bytes) fit a word of 75, the eleventh does not
         "=?UTF-8?Q?=D0=BA=D0=BB=D1=8E=D1=87=D0=BA=D0=BB=D1=8E=D1=87=D0=BA=D0=BB?= "
         "=?UTF-8?Q?=D1=8E=D1=87=D0=BA=D0=BB=D1=8E=D1=87?="},
    };
    for (const auto& c : cases) {
        // The marker proves that a value which needs no encoding leaves the output string
        // untouched.
        std::string out = "unchanged";
        EXPECT_EQ(mime_header_value(c.value, &out), c.encoded) << c.value;
        EXPECT_EQ(out, c.encoded ? c.out : "unchanged") << c.value;
        if (!c.encoded) continue;
        // Every word within 75 characters, no blank or quote inside one.
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find(' ', start);
            if (end == std::string::npos) end = out.size();
            const std::string w = out.substr(start, end - start);
            EXPECT_LE(w.size(), 75u) << w;
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(w.rfind("=?UTF-8?Q?", 0), 0u) << w;
            EXPECT_EQ(w.find('"'), std::string::npos) << w;
            start = end + 1;
        }
    }
    // A long value of one-byte characters fills words up to the bound.
    std::string out;
    // The one control byte forces the whole value to be encoded: 63 letters fill the first word,
    // and the other 37 go with =01 into the second.
    EXPECT_TRUE(mime_header_value(std::string(100, 'a') + "\x01", &out));
    EXPECT_EQ(out, "=?UTF-8?Q?" + std::string(63, 'a') + "?= =?UTF-8?Q?" + std::string(37, 'a') + "=01?=");
}

TEST(S3Util, Base64AndEtag) {
    char* text = nullptr;
    size_t n = 0;
    ASSERT_EQ(base64_encode("hello world", 11, &text, &n), 0);
    EXPECT_STREQ(text, "aGVsbG8gd29ybGQ=");
    EXPECT_EQ(n, 16u);
    uint8_t* raw = nullptr;
    // n goes in by value as the text length, 16, and comes back as the decoded length, 11.
    ASSERT_EQ(base64_decode(text, n, &raw, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), n), "hello world");
    qox_free(text);
    qox_free(raw);
    EXPECT_EQ(base64_encode("", 0, &text, &n), S3_ESSL);
    EXPECT_EQ(base64_decode("!!!!", 4, &raw, &n), S3_ESSL);

    uint8_t md5[16];
    // Multiples of 17 give the bytes 00, 11, 22 up to ff, so the expected etag can be read off.
    for (int i = 0; i < 16; i++) md5[i] = static_cast<uint8_t>(i * 17);
    char etag[S3_ETAG_SIZE];
    // Without a digest from the client there is nothing to compare, and the call only converts.
    ASSERT_EQ(check_md5_and_convert_to_etag(nullptr, md5, etag), 0);
    EXPECT_STREQ(etag, "00112233445566778899aabbccddeeff");
    char* good = nullptr;
    ASSERT_EQ(base64_encode(md5, 16, &good, &n), 0);
    EXPECT_EQ(check_md5_and_convert_to_etag(good, md5, etag), 0);
    char* short15 = nullptr;
    // Valid base64 of the wrong length: 15 bytes are an invalid digest, not a mismatch.
    ASSERT_EQ(base64_encode(md5, 15, &short15, &n), 0);
    EXPECT_EQ(check_md5_and_convert_to_etag(short15, md5, etag), S3_ERR_INVALID_DIGEST);
    uint8_t other[16];
    memcpy(other, md5, 16);
    // One changed bit keeps the digest well formed, so the answer is the mismatch error instead.
    other[3] ^= 1;
    EXPECT_EQ(check_md5_and_convert_to_etag(good, other, etag), S3_ERR_BAD_DIGEST);
    EXPECT_EQ(check_md5_and_convert_to_etag("***", md5, etag), S3_ERR_INVALID_DIGEST);
    qox_free(good);
    qox_free(short15);
}

// An id is the 16 characters passed in followed by 64 that depend on the key, so an id made for
// one key fails for another.
TEST(S3Util, UploadIds) {
    char id[S3_UPLOAD_ID_LEN + 1];
    generate_upload_id("photos/2024/a.jpg", "0005F1A2B3C4D5E6", id);
    ASSERT_EQ(strlen(id), 80u);
    EXPECT_EQ(std::string(id, 16), "0005F1A2B3C4D5E6");
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", id), 0);
    EXPECT_EQ(validate_upload_id("photos/2024/b.jpg", id), S3_ERR_NO_SUCH_UPLOAD);
    std::string upper = id;
    // Starts behind the 16-character prefix, so only the case of the computed part changes.
    for (size_t i = 16; i < upper.size(); i++) upper[i] = static_cast<char>(toupper(upper[i]));
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", upper.c_str()), S3_ERR_NO_SUCH_UPLOAD);
    std::string flipped = id;
    // Picks a digit that differs from the present one, so the id changes whatever was generated.
    flipped[40] = flipped[40] == '0' ? '1' : '0';
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", flipped.c_str()), S3_ERR_NO_SUCH_UPLOAD);
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", ""), S3_ERR_NO_SUCH_UPLOAD);
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", std::string(id, 79).c_str()), S3_ERR_NO_SUCH_UPLOAD);
    // Only the first 80 characters count: one fewer fails, while a tail behind them is ignored.
    EXPECT_EQ(validate_upload_id("photos/2024/a.jpg", (std::string(id) + "tail").c_str()), 0);
    // Keys of any length hash incrementally.
    std::string big(5000, 'k');
    generate_upload_id(big.c_str(), "0005F1A2B3C4D5E6", id);
    EXPECT_EQ(validate_upload_id(big.c_str(), id), 0);
}

TEST(S3Util, StringHelpers) {
    const char* data = "abcdef\0xyz";
    // "def" ends exactly at byte 6; a limit of 5 cuts its last letter off.
    EXPECT_EQ(strnstr(data, "def", 6), data + 3);
    EXPECT_EQ(strnstr(data, "def", 5), nullptr);
    EXPECT_EQ(strnstr(data, "xyz", 10), nullptr);   // behind the NUL
    EXPECT_EQ(strnstr(data, "", 0), data);
    EXPECT_EQ(strnstr(data, "a", 0), nullptr);

    // Arrays rather than literals here and below, because the helpers change the text in place.
    char t[] = "  two words  ";
    trim_specific_characters_from_start_and_end(t, isspace);
    EXPECT_STREQ(t, "two words");
    char blanks[] = "    ";
    trim_specific_characters_from_start_and_end(blanks, isspace);
    EXPECT_STREQ(blanks, "");
    char high[] = "\xa0x\xa0";   // bytes above 0x7f reach the predicate as unsigned values
    trim_specific_characters_from_start_and_end(high, isspace);
    EXPECT_STREQ(high, "\xa0x\xa0");

    // Only ASCII letters change; the two bytes of the accented capital stay as they are.
    char mixed[] = "HeLLo\xc3\x89";
    str_to_lowercase(mixed);
    EXPECT_STREQ(mixed, "hello\xc3\x89");

    EXPECT_EQ(hex_to_num('0'), 0);
    EXPECT_EQ(hex_to_num('f'), 15);
    EXPECT_EQ(hex_to_num('F'), 15);
    // 255 marks a character that is no hex digit, a value no digit can have.
    EXPECT_EQ(hex_to_num('g'), 255);
    EXPECT_EQ(hex_to_num('\xff'), 255);

    char *k = nullptr, *v = nullptr;
    // The split is at the first separator; later ones stay in the value.
    ASSERT_EQ(parse_key_value("a=b=c", '=', &k, &v), 0);
    EXPECT_STREQ(k, "a");
    EXPECT_STREQ(v, "b=c");
    qox_free(k);
    EXPECT_EQ(parse_key_value("abc", '=', &k, &v), S3_EINVAL);

    uint8_t r1[32] = {}, r2[32] = {};
    ASSERT_EQ(generate_random_string(r1, sizeof(r1)), 0);
    ASSERT_EQ(generate_random_string(r2, sizeof(r2)), 0);
    // Both buffers start as zeros, so a generator that reported success but wrote nothing would
    // fail here.
    EXPECT_NE(memcmp(r1, r2, sizeof(r1)), 0);
}

TEST(S3Util, XmlAllocatesThroughThePlatform) {
    // Nothing else runs between the two readings, so the count must rise by exactly the one
    // allocation of xml_strdup.
    int64_t b0, k0, b1, k1;
    qox_malloc_totals(&b0, &k0);
    char* s = xml_strdup("abc");
    qox_malloc_totals(&b1, &k1);
    EXPECT_EQ(k1, k0 + 1);
    xml_free(s);
}

}  // namespace
