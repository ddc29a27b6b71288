// Object names, version ids and the object metadata blob.
#include "s3_object_meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qox/base.h"
#include "req_fixture.h"

namespace {

// The length word does not count the NUL after the text. It is taken as it stands, so call this
// only on blocks that the writer has just filled with success.
std::string block_text(const uint8_t* block) {
    return std::string(reinterpret_cast<const char*>(block + 4), qox_get_le32(block));
}

// The expected offsets are literal numbers on purpose: they pin the stored layout, and a moved
// field fails here even when encode and decode still agree with each other.
TEST(ObjectMeta, RecordImageHasItsFieldsAtTheirOffsets) {
    s3_object_meta m = {};
    m.version = 1;
    for (int i = 0; i < 8; i++) m.owner_id[i] = static_cast<uint8_t>(0xa0 + i);
    strcpy(m.owner_name, "owner@example.com");
    strcpy(m.etag, "0123456789abcdef0123456789abcdef-12");
    // All 80 bytes are filled and no terminator is left: the id occupies 306 to 385, and the zeros
    // checked from 386 on are the gap up to the 8-byte boundary at 392.
    memset(m.upload_id, 'U', sizeof m.upload_id);
    m.ctime_us = 0x0005E0F1A2B3C4D5ull;
    m.size = 0x123456789ull;
    m.bucket_instance = 0x1122334455667788ull;
    // A negative time must survive the trip through an unsigned 64-bit word, hence the cast back
    // to int64_t below.
    m.mtime = -5;
    m.flags = S3_OBJ_NULL_VERSION | S3_OBJ_MULTIPART;
    m.upload_status = 3;

    uint8_t img[S3_OBJECT_META_SIZE + 8];
    // The fill is not zero, so a gap that the encoder leaves unwritten shows up in the checks for
    // zero bytes.
    memset(img, 0xee, sizeof img);
    s3_object_meta_encode(m, img);
    EXPECT_EQ(img[S3_OBJECT_META_SIZE], 0xee);  // nothing past the record
    EXPECT_EQ(qox_get_le32(img), 1u);
    EXPECT_EQ(img[4], 0xa0);
    EXPECT_EQ(img[11], 0xa7);
    EXPECT_STREQ(reinterpret_cast<const char*>(img + 12), "owner@example.com");
    EXPECT_STREQ(reinterpret_cast<const char*>(img + 267), "0123456789abcdef0123456789abcdef-12");
    EXPECT_EQ(img[306], 'U');
    EXPECT_EQ(img[385], 'U');
    for (int i = 386; i < 392; i++) EXPECT_EQ(img[i], 0) << i;
    EXPECT_EQ(qox_get_le64(img + 392), 0x0005E0F1A2B3C4D5ull);
    EXPECT_EQ(qox_get_le64(img + 400), 0x123456789ull);
    EXPECT_EQ(qox_get_le64(img + 408), 0x1122334455667788ull);
    for (int i = 416; i < 424; i++) EXPECT_EQ(img[i], 0) << i;
    EXPECT_EQ(static_cast<int64_t>(qox_get_le64(img + 424)), -5);
    EXPECT_EQ(qox_get_le32(img + 432), 6u);
    EXPECT_EQ(qox_get_le32(img + 436), 3u);
    for (int i = 440; i < 472; i++) EXPECT_EQ(img[i], 0) << i;

    s3_object_meta back;
    // back is not initialised, so the memcmp holds only if the decoder sets the whole struct,
    // including the bytes after each text's terminator, which are zero in m.
    s3_object_meta_decode(img, &back);
    EXPECT_EQ(memcmp(&back, &m, sizeof m), 0);
}

// An image full of 'x' has no NUL in any field. The decoder has to give up the last byte of the
// owner name and the ETag for a terminator, which is why each length is the field size less one.
TEST(ObjectMeta, DecodedTextsAreAlwaysTerminated) {
    uint8_t img[S3_OBJECT_META_SIZE];
    memset(img, 'x', sizeof img);
    s3_object_meta m;
    s3_object_meta_decode(img, &m);
    EXPECT_EQ(strlen(m.owner_name), S3_OBJECT_OWNER_NAME_FIELD - 1);
    EXPECT_EQ(strlen(m.etag), S3_OBJECT_ETAG_FIELD - 1);
}

// A version id is the complement of the creation time: ~0x0005E0F1A2B3C4D5 is 0xFFFA1F0E5D4C3B2A.
// Id 0 is kept for the null version and is written as a word, not as digits.
TEST(ObjectMeta, VersionIds) {
    EXPECT_EQ(object_version_id(0x5E0F1A2B3C4D5ull, true), 0xFFFA1F0E5D4C3B2Aull);
    EXPECT_EQ(object_version_id(0x5E0F1A2B3C4D5ull, false), 0u);
    char text[S3_VERSION_ID_TEXT];
    format_version_id(0xFFFA1F0E5D4C3B2Aull, text);
    EXPECT_STREQ(text, "FFFA1F0E5D4C3B2A");
    format_version_id(0, text);
    EXPECT_STREQ(text, "null");
    // Small ids are padded to 16 digits. Without that the text order of versioned names would not
    // follow the order of the ids.
    format_version_id(0x2A, text);
    EXPECT_STREQ(text, "000000000000002A");

    // The accepted form is 1 to 16 hex digits in either case, or null in lower case. It is
    // stricter than strtoull in base 16, which would skip the leading space, take the 0x prefix
    // and stop quietly at the g of 12g.
    struct {
        const char* text;
        int rc;
        uint64_t id;
    } cases[] = {
        {"null", 0, 0},
        {"0", 0, 0},
        {"FFFA1F0E5D4C3B2A", 0, 0xFFFA1F0E5D4C3B2Aull},
        {"fffa1f0e5d4c3b2a", 0, 0xFFFA1F0E5D4C3B2Aull},
        {"2a", 0, 0x2A},
        {"", 72, 0},
        {"xyz", 72, 0},
        {"NULL", 72, 0},
        {"nullx", 72, 0},
        {"12g", 72, 0},
        {"0x12", 72, 0},
        {" 12", 72, 0},
        {"FFFA1F0E5D4C3B2A0", 72, 0},  // 17 digits
        {"1\r\nX-Evil: 1", 72, 0},
    };
    for (const auto& c : cases) {
        // 777 is a marker: after a refusal the caller's id must still hold it.
        uint64_t id = 777;
        EXPECT_EQ(parse_version_id(c.text, &id), c.rc) << c.text;
        EXPECT_EQ(id, c.rc ? 777 : c.id) << c.text;
    }
}

TEST(ObjectMeta, NamesPlainAndVersionedSortNewestFirst) {
    quarn_item it = {};
    // An object name is /b/, the bucket, a slash and the key. dir_len counts up to and including
    // the slash after the bucket (3 + 2 + 1 = 6), so slashes inside the key do not move it.
    ASSERT_EQ(make_object_name(&it, "bk", "dir/a b", 0), 0);
    EXPECT_EQ(std::string(it.name, it.name_len), "/b/bk/dir/a b");
    EXPECT_EQ(it.dir_len, 6);
    EXPECT_EQ(it.name_flags & QUARN_NAME_VERSIONED, 0u);
    const std::string plain(it.name, it.name_len);

    ASSERT_EQ(make_object_name(&it, "bk", "dir/a b", 0xFFFA1F0E5D4C3B2Aull), 0);
    // The version suffix is a NUL and 16 digits, so the 13 bytes of the plain name become 30. The
    // length is given because the literal would otherwise end at the NUL.
    EXPECT_EQ(std::string(it.name, it.name_len), std::string("/b/bk/dir/a b\0FFFA1F0E5D4C3B2A", 30));
    EXPECT_EQ(it.dir_len, 6);
    EXPECT_NE(it.name_flags & QUARN_NAME_VERSIONED, 0u);
    const std::string older(it.name, it.name_len);

    // Created one microsecond later, so the complement is one smaller (it ends in 29 instead of
    // 2A) and the name sorts before the older version. The plain name is a prefix of both and
    // comes before them.
    ASSERT_EQ(make_object_name(&it, "bk", "dir/a b", object_version_id(0x5E0F1A2B3C4D6ull, true)), 0);
    const std::string newer(it.name, it.name_len);
    EXPECT_LT(plain, newer);
    EXPECT_LT(newer, older);

    std::string_view key;
    uint64_t id = 1;
    // Splitting needs the directory length and the flags that were kept beside the name; the bytes
    // alone do not say whether a suffix is present.
    ASSERT_TRUE(split_object_name(older.data(), older.size(), 6, QUARN_NAME_VERSIONED, &key, &id));
    EXPECT_EQ(key, "dir/a b");
    EXPECT_EQ(id, 0xFFFA1F0E5D4C3B2Aull);
    // id still holds the version from the call above, so the 0 expected below has to be written by
    // this call.
    ASSERT_TRUE(split_object_name(plain.data(), plain.size(), 6, 0, &key, &id));
    EXPECT_EQ(key, "dir/a b");
    EXPECT_EQ(id, 0u);
    // Flagged versioned without a suffix, or a suffix that is no number.
    EXPECT_FALSE(split_object_name(plain.data(), plain.size(), 6, QUARN_NAME_VERSIONED, &key, &id));
    std::string bad = older;
    bad[bad.size() - 1] = 'g';
    EXPECT_FALSE(split_object_name(bad.data(), bad.size(), 6, QUARN_NAME_VERSIONED, &key, &id));
    // A name of 3 bytes is shorter than its directory length of 6 and must be refused before any
    // key is cut from it.
    EXPECT_FALSE(split_object_name("/b/", 3, 6, 0, &key, &id));

    // The longest bucket and key still fit with a version suffix.
    const std::string bucket(63, 'b');
    const std::string key1024(1024, 'k');
    EXPECT_EQ(make_object_name(&it, bucket, key1024, 1), 0);
    // The last term, 17, is the version suffix: one NUL and 16 digits, for 1108 bytes in all.
    EXPECT_EQ(it.name_len, 3 + 63 + 1 + 1024 + 17);
    EXPECT_EQ(make_object_name(&it, bucket, std::string(1166, 'k'), 0), S3_ERR_KEY_TOO_LONG);
}

TEST(ObjectMeta, LinesFromHeadersInStoredOrder) {
    test_req r({{"REQUEST_METHOD", "PUT"}, {"HTTP_CACHE_CONTROL", "no-cache"}, {"HTTP_EXPIRES", "never"}});
    // Only names with something after x-amz-meta- are stored: the bare prefix, the ACL header and
    // x-amz-metadata are left out. The user lines come out sorted by name although b is given
    // before a, and the standard headers follow them.
    r->amz_headers = {{"x-amz-meta-b", "2"},   {"x-amz-meta-a", "1"},  {"x-amz-meta-", "dropped"},
                      {"x-amz-acl", "private"}, {"x-amz-meta-k", "a=b=c"}, {"x-amz-metadata", "no"}};
    uint8_t area[S3_OBJECT_LINES_MAX];
    uint32_t len = 0;
    ASSERT_EQ(write_user_meta_to_mem(r.get(), area, sizeof area, &len), 0);
    const std::string want =
        "x-amz-meta-a=1\nx-amz-meta-b=2\nx-amz-meta-k=a=b=c\nContent-type=binary/octet-stream\n"
        "Cache-control=no-cache\nExpires=never\n";
    EXPECT_EQ(block_text(area), want);
    // The 5 bytes beyond the text are the 4-byte length word and the closing NUL.
    EXPECT_EQ(len, want.size() + 5);
    EXPECT_EQ(area[4 + want.size()], 0);

    s3_meta_entries lines;
    uint32_t used = 0;
    ASSERT_EQ(read_user_meta_from_mem(&lines, area, len, &used), 0);
    EXPECT_EQ(used, len);
    ASSERT_EQ(lines.count("x-amz-meta-k"), 1u);
    // A line is split at its first equals sign, so a value may contain more of them.
    EXPECT_EQ(lines.find("x-amz-meta-k")->second, "a=b=c");
    EXPECT_EQ(lines.find("Content-type")->second, "binary/octet-stream");

    // Written again from the tree, read back the same.
    uint8_t again[S3_OBJECT_LINES_MAX];
    uint32_t len2 = 0;
    ASSERT_EQ(write_user_meta_from_rb_tree_to_mem(lines, again, sizeof again, &len2), 0);
    s3_meta_entries lines2;
    ASSERT_EQ(read_user_meta_from_mem(&lines2, again, len2, &used), 0);
    // The second block is judged by the entries it reads back to and not by its bytes, so this
    // test does not promise the same order of lines from both writers.
    EXPECT_EQ(lines2, lines);

    test_req typed({{"REQUEST_METHOD", "PUT"}, {"CONTENT_TYPE", "text/plain"}});
    ASSERT_EQ(write_user_meta_to_mem(typed.get(), area, sizeof area, &len), 0);
    EXPECT_EQ(block_text(area), "Content-type=text/plain\n");

    s3_meta_entries none;
    ASSERT_EQ(write_user_meta_from_rb_tree_to_mem(none, area, sizeof area, &len), 0);
    // An empty set still makes a block, the length word and the NUL. The default Content-type is
    // added when writing from a request, not when writing from entries.
    EXPECT_EQ(len, 5u);
}

TEST(ObjectMeta, LinesNeverPassTheirAreaAndRefuseLineBreaks) {
    // 2048 bytes in all: the text may take 2043.
    const std::string content = std::string(2043 - 13 - 1, 'v');   // "Content-type=" + value + "\n"
    // A line feed in a value would end its line, and the rest, x-amz-meta-evil=1, would be read
    // back as an entry of its own. Such values are refused and not escaped.
    struct {
        std::string value;
        int rc;
    } cases[] = {
        {content, 0},
        {content + "v", S3_ERR_METADATA_TOO_LARGE},
        {std::string(5000, 'v'), S3_ERR_METADATA_TOO_LARGE},
        {"a\nx-amz-meta-evil=1", S3_ERR_BAD_ARGUMENT_FORMAT},
        {"a\r", S3_ERR_BAD_ARGUMENT_FORMAT},
    };
    for (const auto& c : cases) {
        test_req r({{"REQUEST_METHOD", "PUT"}, {"CONTENT_TYPE", c.value.c_str()}});
        // The 64 bytes behind the area are a guard, checked after refusals too, so a writer that
        // notices the overflow only after writing past the end fails.
        std::vector<uint8_t> area(S3_OBJECT_LINES_MAX + 64, 0xee);
        uint32_t len = 0;
        EXPECT_EQ(write_user_meta_to_mem(r.get(), area.data(), S3_OBJECT_LINES_MAX, &len), c.rc);
        for (size_t i = S3_OBJECT_LINES_MAX; i < area.size(); i++) ASSERT_EQ(area[i], 0xee) << i;
        if (c.rc == 0) {
            EXPECT_EQ(len, S3_OBJECT_LINES_MAX);
        }
    }
    // An equals sign in a name cannot be stored: x=y=1 would be read back as name x with value
    // y=1.
    s3_meta_entries bad_name = {{"x=y", "1"}};
    uint8_t area[S3_OBJECT_LINES_MAX];
    uint32_t len = 0;
    EXPECT_EQ(write_user_meta_from_rb_tree_to_mem(bad_name, area, sizeof area, &len), S3_ERR_BAD_ARGUMENT_FORMAT);
}

// The length word is passed separately from the text so that it can lie, and nul = false puts an
// 'x' where the terminator belongs.
std::vector<uint8_t> raw_block(const std::string& text, uint32_t len_word, bool nul = true) {
    std::vector<uint8_t> b(4 + text.size() + 1);
    qox_put_le32(b.data(), len_word);
    memcpy(b.data() + 4, text.data(), text.size());
    b.back() = nul ? 0 : 'x';
    return b;
}

TEST(ObjectMeta, DamagedLinesBlocksAreRefusedWhole) {
    const std::string ok = "a=1\nb=2\n";
    struct {
        const char* what;
        std::vector<uint8_t> block;
        size_t avail;
    } cases[] = {
        {"length beyond the bytes", raw_block(ok, 100), 0},
        {"no terminator", raw_block(ok, static_cast<uint32_t>(ok.size()), false), 0},
        {"line without =", raw_block("a=1\nb\n", 6), 0},
        {"length over 2048", raw_block(std::string(2100, 'a'), 2100), 0},
        {"shorter than a block", raw_block("", 0), 3},
        {"NUL inside", raw_block(std::string("a=1\0b=2\n", 8), 8), 0},
    };
    for (auto& c : cases) {
        // An entry present before the call shows that a refusal adds nothing: in the row with the
        // line b, the good line a=1 comes first and must not be left behind.
        s3_meta_entries lines = {{"kept", "1"}};
        uint32_t used = 0;
        // An avail of 0 in the table stands for the whole block. Only the 3-byte row sets it, to
        // offer less than the length word itself.
        const size_t avail = c.avail ? c.avail : c.block.size();
        EXPECT_EQ(read_user_meta_from_mem(&lines, c.block.data(), avail, &used), S3_ERR_INTERNAL) << c.what;
        EXPECT_EQ(lines.size(), 1u) << c.what;
    }
    // Runs of line feeds and a last line without one are fine.
    auto b = raw_block("\n\na=1\n\n\nb=x=y", 13);
    s3_meta_entries lines;
    uint32_t used = 0;
    ASSERT_EQ(read_user_meta_from_mem(&lines, b.data(), b.size(), &used), 0);
    EXPECT_EQ(used, 18u);
    EXPECT_EQ(lines, (s3_meta_entries{{"a", "1"}, {"b", "x=y"}}));
}

// The owner is set only as hex text; the binary owner_id and the record's version stay 0 here, so
// their values in a blob come from build_object_blob.
s3_object_info sample_info() {
    s3_object_info oi = {};
    strcpy(oi.owner_hex, "00112233445566ff");
    strcpy(oi.meta.owner_name, "someone");
    oi.meta.ctime_us = 0x5E0F1A2B3C4D5ull;
    oi.meta.size = 4031;
    oi.meta.mtime = 1700000000;
    return oi;
}

TEST(ObjectMeta, BlobRoundTripWithAclAndMarkerWithout) {
    test_req r({{"REQUEST_METHOD", "PUT"}});
    r->amz_headers = {{"x-amz-meta-color", "blue"}};
    s3_acl acl;
    init_acl_container(&acl);
    set_default_acl(&acl);
    ASSERT_EQ(acl_container_add_grant(&acl, "0102030405060708", S3_PERM_READ, nullptr, 0), 0);

    s3_object_info oi = sample_info();
    uint8_t buf[S3_OBJECT_BLOB_MAX];
    uint32_t len = 0;
    ASSERT_EQ(build_object_blob(r.get(), &oi, nullptr, &acl, buf, sizeof buf, &len), 0);
    const std::string text = "x-amz-meta-color=blue\nContent-type=binary/octet-stream\n";
    // The parts follow each other without gaps: the record, the lines block (text and 5 bytes) and
    // the ACL image.
    EXPECT_EQ(len, S3_OBJECT_META_SIZE + text.size() + 5 + acl_image_size(&acl));
    // The first and last bytes of the owner id, converted from the hex text 00112233445566ff.
    EXPECT_EQ(buf[4], 0x00);
    EXPECT_EQ(buf[11], 0xff);
    EXPECT_EQ(qox_get_le32(buf), 1u);

    s3_object_info back = {};
    s3_meta_entries lines;
    s3_acl acl2;
    init_acl_container(&acl2);
    ASSERT_EQ(read_object_blob(buf, len, &back, &lines, &acl2), 0);
    EXPECT_STREQ(back.owner_hex, "00112233445566ff");
    EXPECT_STREQ(back.meta.owner_name, "someone");
    // Not stored by the test but derived on reading, from the creation time, because the null
    // version flag is not set.
    EXPECT_STREQ(back.version_id, "FFFA1F0E5D4C3B2A");
    EXPECT_EQ(back.meta.size, 4031u);
    EXPECT_EQ(lines.find("x-amz-meta-color")->second, "blue");
    EXPECT_EQ(acl2.count, acl.count);
    uint8_t id[8];
    user_id_hex_to_bin("0102030405060708", id);
    ASSERT_NE(acl_find_grant(&acl2, id), nullptr);
    EXPECT_EQ(acl_find_grant(&acl2, id)->perm, S3_PERM_READ);
    release_acl_container(&acl2);

    // Only the record, without lines.
    uint32_t used = 0;
    // Passing no entries stops the read after the record, and used then gives the offset at which
    // the lines block starts.
    ASSERT_EQ(read_object_metadata(buf, len, &back, nullptr, &used), 0);
    EXPECT_EQ(used, S3_OBJECT_META_SIZE);

    // A cut ACL is damage.
    init_acl_container(&acl2);
    EXPECT_EQ(read_object_blob(buf, len - 1, &back, nullptr, &acl2), S3_ERR_INTERNAL);
    release_acl_container(&acl2);

    // A delete marker (null version): no ACL, the blob ends after the lines.
    oi = sample_info();
    oi.meta.flags = S3_OBJ_DELETE_MARKER | S3_OBJ_NULL_VERSION;
    oi.meta.size = 0;
    // The request is the same as before, so the lines are the same text and only the ACL is absent
    // from the length.
    ASSERT_EQ(build_object_blob(r.get(), &oi, nullptr, nullptr, buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, S3_OBJECT_META_SIZE + text.size() + 5);
    init_acl_container(&acl2);
    ASSERT_EQ(read_object_blob(buf, len, &back, nullptr, &acl2), 0);
    EXPECT_EQ(acl2.count, 0);
    // The creation time is set here as well, so it is the flag that makes the id null. back still
    // held the earlier version id, which has to be replaced.
    EXPECT_STREQ(back.version_id, "null");
    release_acl_container(&acl2);
    release_acl_container(&acl);
}

TEST(ObjectMeta, BlobNeverExceeds4096Bytes) {
    // Lines that fill their 2048 bytes leave 1576 for the ACL: 56 + 16 * 95
    // fits, one grant more does not.
    const std::string value(2043 - 13 - 1, 'v');
    test_req r({{"REQUEST_METHOD", "PUT"}, {"CONTENT_TYPE", value.c_str()}});
    s3_acl acl;
    init_acl_container(&acl);
    set_default_acl(&acl);
    char id[17];
    // The grants add up in one container over the rounds, each with a new id. At i = 95 the blob
    // is 472 + 2048 + 56 + 16 * 95 = 4096 bytes, exactly the limit; at 96 it would be 4112.
    for (int i = 1; i <= 96; i++) {
        snprintf(id, sizeof id, "%016x", i);
        ASSERT_EQ(acl_container_add_grant(&acl, id, S3_PERM_READ, nullptr, 0), 0);
        s3_object_info oi = sample_info();
        std::vector<uint8_t> buf(S3_OBJECT_BLOB_MAX + 64, 0xee);
        uint32_t len = 0;
        const int rc = build_object_blob(r.get(), &oi, nullptr, &acl, buf.data(), S3_OBJECT_BLOB_MAX, &len);
        EXPECT_EQ(rc, i <= 95 ? 0 : S3_ERR_METADATA_TOO_LARGE) << i;
        if (rc == 0) {
            EXPECT_LE(len, S3_OBJECT_BLOB_MAX);
        }
        // Checked on the refused round too: the ACL must not be written past the end before its
        // size is found too large.
        for (size_t k = S3_OBJECT_BLOB_MAX; k < buf.size(); k++) ASSERT_EQ(buf[k], 0xee);
    }
    release_acl_container(&acl);
}

}  // namespace
