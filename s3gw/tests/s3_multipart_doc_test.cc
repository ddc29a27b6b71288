// The CompleteMultipartUpload document (parts, their order, the ETag
// forms), the multipart ETag, the intent records of the multipart
// operations, and random mutations of the document through the request
// parser and the part reader (QUARN_FUZZ_ITERATIONS, QUARN_FUZZ_SEED).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "qox/base.h"
#include "quarn_req.h"
#include "s3_multipart_complete.h"
#include "s3_multipart_upload.h"
#include "s3_upload_intents.h"
#include "s3_upload_records.h"
#include "s3_util.h"
#include "s3_xml.h"

namespace {

// Bare digits without quotes, so each row picks its own quoting. The two texts differ, which lets
// a swap of parts show up in the MultipartEtag digest.
const std::string kE1 = "0123456789abcdef0123456789abcdef";
const std::string kE2 = "fedcba9876543210fedcba9876543210";

// Both texts go in unescaped, so a row can pass quotes, entities or an empty string straight to
// the XML parser.
std::string part(const std::string& number, const std::string& etag) {
    return "<Part><PartNumber>" + number + "</PartNumber><ETag>" + etag + "</ETag></Part>";
}

std::string doc(const std::string& parts) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>" + parts +
           "</CompleteMultipartUpload>";
}

// 0 and the parts, or the row the document is answered with.
int parse(quarn_req* r, const std::string& body) {
    // A refusal by the request parser and one by the part reader can both come back as
    // S3_MPU_MALFORMED_XML, so a row with that result does not tell which of the two refused it.
    xmlDocPtr d = nullptr;
    if (s3_xml_parse_request(body.data(), body.size(), &d) != 0) return S3_MPU_MALFORMED_XML;
    const int row = process_complete_multipart_doc(r, d);
    // The tree is gone before the caller looks at r, so the numbers and ETags in r->parts must be
    // copies and not pointers into the document.
    xmlFreeDoc(d);
    return row;
}

// Numbers must rise strictly from 1, though gaps are fine; 0, negatives, repeats and steps back
// all give the order row. 10001 has only 5 characters and is in order, so it gets a row of its
// own, while 000001 is refused for its 6 characters although its value is 1. Prefixes count: 0x10
// is 16 and 021 is 2 * 8 + 1 = 17, which is why that pair is in ascending order.
TEST(CompleteDoc, PartsAndTheirOrder) {
    const std::string q1 = "\"" + kE1 + "\"", q2 = "\"" + kE2 + "\"";
    struct {
        const char* what;
        std::string body;
        int row;
        std::vector<int32_t> numbers;
    } rows[] = {
        {"three parts", doc(part("1", q1) + part("2", q2) + part("3", q1)), 0, {1, 2, 3}},
        {"gaps", doc(part("2", q1) + part("5", q2)), 0, {2, 5}},
        {"hex and octal numbers", doc(part("0x10", q1) + part("021", q2)), 0, {16, 17}},
        {"white space and any element name", doc(" \n<X>\n" + std::string("<ETag>") + q1 +
                                                  "</ETag> <PartNumber>1</PartNumber></X>\n"),
         0, {1}},
        {"no parts", doc(""), 0, {}},
        {"2 then 1", doc(part("2", q1) + part("1", q2)), S3_MPU_INVALID_PART_ORDER, {}},
        {"1 then 1", doc(part("1", q1) + part("1", q2)), S3_MPU_INVALID_PART_ORDER, {}},
        {"part 0", doc(part("0", q1)), S3_MPU_INVALID_PART_ORDER, {}},
        {"negative part", doc(part("-1", q1)), S3_MPU_INVALID_PART_ORDER, {}},
        {"beyond the largest part", doc(part("10001", q1)), S3_MPU_INVALID_PART, {}},
        {"wrong root", "<Complete>" + part("1", q1) + "</Complete>", S3_MPU_MALFORMED_XML, {}},
        {"not XML", "<CompleteMultipartUpload>", S3_MPU_MALFORMED_XML, {}},
        {"empty body", "", S3_MPU_MALFORMED_XML, {}},
        {"no ETag", doc("<Part><PartNumber>1</PartNumber></Part>"), S3_MPU_MALFORMED_XML, {}},
        {"no PartNumber", doc("<Part><ETag>" + q1 + "</ETag></Part>"), S3_MPU_MALFORMED_XML, {}},
        {"two ETags", doc("<Part><PartNumber>1</PartNumber><ETag>" + q1 + "</ETag><ETag>" + q1 + "</ETag></Part>"),
         S3_MPU_MALFORMED_XML, {}},
        {"another element", doc("<Part><PartNumber>1</PartNumber><ETag>" + q1 + "</ETag><Size>1</Size></Part>"),
         S3_MPU_MALFORMED_XML, {}},
        {"empty PartNumber", doc(part("", q1)), S3_MPU_MALFORMED_XML, {}},
        {"PartNumber of 6 characters", doc(part("000001", q1)), S3_MPU_MALFORMED_XML, {}},
        {"PartNumber 3x", doc(part("3x", q1)), S3_MPU_MALFORMED_XML, {}},
        {"ETag too short", doc(part("1", kE1.substr(1))), S3_MPU_MALFORMED_XML, {}},
        {"ETag too long", doc(part("1", q1 + "xx")), S3_MPU_MALFORMED_XML, {}},
        {"DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"1\">]>" + doc(part("&e;", q1)), S3_MPU_MALFORMED_XML, {}},
    };
    for (const auto& row : rows) {
        // A new request for each row, so parts left by one document cannot satisfy the next.
        quarn_req r;
        EXPECT_EQ(parse(&r, row.body), row.row) << row.what;
        // What a refused document leaves in r.parts is not checked, so callers should not take
        // these tests as a promise that it is empty.
        if (row.row != 0) continue;
        std::vector<int32_t> got;
        for (const auto& [n, p] : r.parts) got.push_back(n);
        EXPECT_EQ(got, row.numbers) << row.what;
        // The row without parts succeeds with an empty list, and back() on an empty vector is
        // undefined.
        if (!got.empty()) {
            EXPECT_EQ(r.last_part_number, got.back()) << row.what;
        }
    }
}

// The ETag kept is 32 characters: inside the quotes when the text is
// quoted, else the first 32 (bare digits are accepted: some clients strip
// the quotes).
TEST(CompleteDoc, EtagForms) {
    // With only an opening quote the text does not count as quoted: of its 33 characters the first
    // 32 are kept, which are the quote and 31 digits. With only a closing quote the first 32 are
    // just the digits. The parser has turned &quot; into a quote before the ETag is read, and
    // upper case stays as sent.
    struct {
        std::string text;
        std::string kept;
    } rows[] = {
        {"\"" + kE1 + "\"", kE1},
        {kE1, kE1},
        {"&quot;" + kE1 + "&quot;", kE1},
        {kE1 + "\"", kE1},
        {"\"" + kE1, "\"" + kE1.substr(0, 31)},
        {"\"" + std::string(32, 'A') + "\"", std::string(32, 'A')},
    };
    for (const auto& row : rows) {
        quarn_req r;
        // ASSERT and not EXPECT, because at(1) below throws when the part was not stored.
        ASSERT_EQ(parse(&r, doc(part("1", row.text))), 0) << row.text;
        EXPECT_EQ(std::string(r.parts.at(1).etag), row.kept) << row.text;
    }
}

// MD5 over the 32-character texts (not the bytes they encode), then "-N".
TEST(CompleteDoc, MultipartEtag) {
    quarn_req r;
    // Numbers 1 and 3 make the suffix tell the count of parts (2) from the last part number (3).
    ASSERT_EQ(parse(&r, doc(part("1", kE1) + part("3", kE2))), 0);
    // 39 bytes hold 32 digits, the dash, a count of up to five digits and the terminator.
    char etag[39];
    multipart_etag(&r, etag, sizeof(etag));
    const std::string text = kE1 + kE2;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    char want[S3_ETAG_SIZE];
    md5_to_etag(md, want);
    EXPECT_EQ(std::string(etag), std::string(want) + "-2");
}

// The records have fixed offsets. The key starts at 4 and has 1024 bytes here, its terminator is
// at 1028, and the upload id takes 1029 to 1108. The numbers start at 1112, the next multiple of 8
// that leaves room for a terminator.
TEST(UploadIntents, LayoutAndRoundTrip) {
    s3_upload_intent in{};
    in.key = std::string(1024, 'k');
    memset(in.upload_id, 'A', 80);
    // Every byte of the two words is different, so swapped words or a wrong byte order cannot
    // pass.
    in.bucket_instance[0] = 0x0102030405060708ull;
    in.bucket_instance[1] = 0x1112131415161718ull;
    in.complete_time_us = 1700000000000000ull;
    in.versioning = 1;
    in.version_id = ~1700000000000000ull;
    in.epoch = 42;
    // The complete record is the longest of the three (1176 bytes against 1160), so one buffer
    // serves them all.
    uint8_t buf[S3_INTENT_COMPLETE_SIZE];
    EXPECT_EQ(encode_upload_intent(S3_INTENT_ABORT_UPLOAD, in, buf), 1160u);
    EXPECT_EQ(qox_get_le64(buf + 1112), in.bucket_instance[0]);
    EXPECT_EQ(qox_get_le64(buf + 1120), in.bucket_instance[1]);
    EXPECT_EQ(buf[4 + 1024], 0);
    EXPECT_EQ(encode_upload_intent(S3_INTENT_COMPLETE_UPLOAD, in, buf), 1176u);
    // Only this kind puts the completion time first, which moves the two bucket words 8 bytes
    // further than in the abort record.
    EXPECT_EQ(qox_get_le64(buf + 1112), in.complete_time_us);
    EXPECT_EQ(qox_get_le64(buf + 1120), in.bucket_instance[0]);
    EXPECT_EQ(qox_get_le64(buf + 1128), in.bucket_instance[1]);
    EXPECT_EQ(qox_get_le32(buf + 1136), 1u);
    EXPECT_EQ(encode_upload_intent(S3_INTENT_DELETE_OBJECT, in, buf), 1160u);
    // The same two offsets that carry the bucket words in an abort record hold the version id and
    // the epoch here, so a record must be decoded with the kind it was encoded with.
    EXPECT_EQ(qox_get_le64(buf + 1112), in.version_id);
    EXPECT_EQ(qox_get_le64(buf + 1120), 42u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf + 1029), 80), std::string(80, 'A'));

    for (auto kind : {S3_INTENT_ABORT_UPLOAD, S3_INTENT_COMPLETE_UPLOAD, S3_INTENT_DELETE_OBJECT}) {
        const size_t n = encode_upload_intent(kind, in, buf);
        s3_upload_intent out{};
        ASSERT_EQ(decode_upload_intent(kind, buf, n, &out), 0);
        EXPECT_EQ(out.key, in.key);
        EXPECT_EQ(std::string(out.upload_id), std::string(80, 'A'));
        // One byte less than the full record is refused rather than read in part.
        EXPECT_EQ(decode_upload_intent(kind, buf, n - 1, &out), -1);
        // The first byte lies in the four bytes before the key, and a value of 2 there must make
        // the record unreadable. The next round encodes the buffer again, so the change does not
        // carry over.
        buf[0] = 2;
        EXPECT_EQ(decode_upload_intent(kind, buf, n, &out), -1);
    }
}

uint64_t env_or(const char* name, uint64_t def) {
    const char* v = getenv(name);
    // Base 0 takes decimal, 0x hex and octal with a leading 0. Unset and empty both give the
    // default, but text that is no number gives 0, which for the iteration count means that no
    // document is tried.
    return v && *v ? strtoull(v, nullptr, 0) : def;
}

// Random mutations of valid documents: every result is one of the rows the
// completion answers, and every part kept is well formed.
TEST(CompleteDoc, Fuzz) {
    const uint64_t seed = env_or("QUARN_FUZZ_SEED", 1811);
    const uint64_t iterations = env_or("QUARN_FUZZ_ITERATIONS", 3000);
    // The generator's sequence is fixed by the C++ standard and is used with plain remainders, so
    // a seed repeats the same mutations. One generator runs through all iterations, so a failure
    // at iteration i needs a run from 0 to i.
    std::mt19937_64 rng(seed);
    const char* tokens[] = {"<Part>", "</Part>", "<PartNumber>", "</PartNumber>", "<ETag>", "</ETag>",
                            "&quot;", "\"", "0x", "-", "99999", "<!--x-->", "<![CDATA[1]]>", "&amp;", "<",
                            ">", "<!DOCTYPE a>", "\xff", "\0", " "};
    // The start document has all three accepted ETag forms (quoted, bare, entity) and a gap in the
    // numbers, so small changes reach each of those paths.
    const std::string base = doc(part("1", "\"" + kE1 + "\"") + part("2", kE2) + part("7", "&quot;" + kE2 + "&quot;"));
    for (uint64_t i = 0; i < iterations; i++) {
        std::string s = base;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; k++) {
            // The position may equal the size, so that an insert can append and an empty string
            // does not lead to a remainder by 0. The overwrite and the erase below therefore check
            // it first.
            const size_t at = rng() % (s.size() + 1);
            switch (rng() % 4) {
            case 0:
                if (at < s.size()) s[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                if (at < s.size()) s.erase(at, 1 + rng() % 12);
                break;
            case 2: s.insert(at, tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))]); break;
            default: s = s.substr(0, at); break;
            }
        }
        quarn_req r;
        const int row = parse(&r, s);
        ASSERT_TRUE(row == 0 || row == S3_MPU_MALFORMED_XML || row == S3_MPU_INVALID_PART_ORDER ||
                    row == S3_MPU_INVALID_PART)
            << "seed " << seed << " iteration " << i << ": " << row;
        // Mutations that still parse go on to the checks below; a result of 0 with no parts at all
        // passes them too.
        if (row != 0) continue;
        // Starting at 0 makes the first comparison demand a part number of at least 1.
        int32_t prev = 0;
        for (const auto& [num, p] : r.parts) {
            ASSERT_GT(num, prev);
            ASSERT_LE(num, S3_MAX_PARTS);
            // Exactly 32 also shows that the field is terminated and that no NUL got into the
            // text.
            ASSERT_EQ(strlen(p.etag), 32u);
            prev = num;
        }
    }
}

}  // namespace
