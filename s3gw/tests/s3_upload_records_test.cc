// Upload ids, upload and part record names, part records and the parts
// table written and read over buffers of any size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qox/base.h"
#include "quarn_req.h"
#include "s3_upload_records.h"
#include "s3_util.h"

namespace {

const std::string kPrefix = "0005E0F1A2B3C4D5";

// Builds an id for a key, with a fixed prefix unless one is given, so the expected names can be
// written out. The extra byte holds the terminator that the conversion to a string relies on.
std::string id_of(const std::string& key, const std::string& prefix = kPrefix) {
    char id[S3_UPLOAD_ID_LEN + 1];
    generate_upload_id(key.c_str(), prefix.c_str(), id);
    return id;
}

TEST(UploadNames, RecordAndPartNames) {
    const std::string id = id_of("photos/a.jpg");
    // Only the first 16 characters of the id enter the name, directly behind the key. The rest of
    // the id is left out.
    EXPECT_EQ(upload_record_name("b1", "photos/a.jpg", id), "/m/b1/u/photos/a.jpg0005E0F1A2B3C4D5");
    EXPECT_EQ(upload_dir_name("b1"), "/m/b1/u/");
    // The name holds the part number minus one in four digits, so 1 becomes 0000 and 10000 becomes
    // 9999. This is how the whole range fits four digits.
    EXPECT_EQ(part_record_name("b1", "photos/a.jpg", id, 1), "/m/b1/p/photos/a.jpg0005E0F1A2B3C4D5/0000");
    EXPECT_EQ(part_record_name("b1", "photos/a.jpg", id, 10000), "/m/b1/p/photos/a.jpg0005E0F1A2B3C4D5/9999");

    quarn_item it{};
    const std::string dir = part_dir_name("b1", "k", id);
    ASSERT_TRUE(set_item_name(&it, part_record_name("b1", "k", id, 7), dir.size()));
    // dir_len marks where the directory ends inside the full name, so that what follows it is the
    // four-digit part.
    EXPECT_EQ(it.dir_len, dir.size());
    EXPECT_EQ(std::string(it.name, it.name_len), dir + "0006");
    // A name one byte over the maximum is refused, not cut, since a cut name could be that of
    // another record.
    EXPECT_FALSE(set_item_name(&it, std::string(QUARN_ITEM_NAME_MAX + 1, 'x'), 5));
}

// Only names of exactly four digits behind the part directory are parts of
// that upload: the upload of key "a" + prefix + "/x" lists under the same
// leading bytes.
TEST(UploadNames, PartNumberOfListedName) {
    const std::string dir = part_dir_name("b", "a", kPrefix);
    // Part numbers start at 1, so 0 is free to mean that the name is not a part. Digits 0041 give
    // 42, reversing the minus one of part_record_name.
    struct {
        std::string name;
        int32_t want;
    } rows[] = {
        {dir + "0000", 1},
        {dir + "9999", 10000},
        {dir + "0041", 42},
        {dir + "00001", 0},
        {dir + "000", 0},
        {dir + "00a1", 0},
        {dir + "x" + kPrefix + "/0000", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(part_number_of_name(row.name.data(), row.name.size(), dir.size()), row.want) << row.name;
}

TEST(UploadIds, CheckedAgainstKeyAndForm) {
    const std::string id = id_of("a");
    // 16 characters of prefix and 64 that tie the id to its key, which is why the id of "a" is
    // refused for "b".
    ASSERT_EQ(id.size(), 80u);
    EXPECT_EQ(id.substr(0, 16), kPrefix);
    EXPECT_EQ(check_upload_id("a", id), 0);
    EXPECT_EQ(check_upload_id("b", id), S3_ERR_NO_SUCH_UPLOAD);
    // Changes one character at a time. A '0' turns into '1' and anything else into '0', so the id
    // differs at each position, and each position has to matter to the check.
    for (size_t i = 0; i < id.size(); i++) {
        std::string bad = id;
        bad[i] = bad[i] == '0' ? '1' : '0';
        EXPECT_EQ(check_upload_id("a", bad), S3_ERR_NO_SUCH_UPLOAD) << "position " << i;
    }
    EXPECT_EQ(check_upload_id("a", id.substr(0, 79)), S3_ERR_NO_SUCH_UPLOAD);
    EXPECT_EQ(check_upload_id("a", id + "0"), S3_ERR_NO_SUCH_UPLOAD);
    // A prefix that is not upper-case hex makes other record names even
    // when the digest matches it.
    for (const std::string prefix : {"0005e0f1a2b3c4d5", "0005E0F1A2B3C4/x", "0005E0F1A2B3C4 5"})
        EXPECT_EQ(check_upload_id("a", id_of("a", prefix)), S3_ERR_NO_SUCH_UPLOAD) << prefix;
}

TEST(PartRecords, RoundTripAndDamage) {
    s3_upload_part_meta m{};
    m.version = 1;
    // 33 bytes: the 32 digits and the terminator.
    memcpy(m.etag, "0123456789abcdef0123456789abcdef", 33);
    m.size = 5242880;
    m.bucket_instance = 0x1122334455667788ull;
    m.mtime = 1700000000;
    m.part_number = 10000;
    // Larger than a record and filled with 0xee, so that the padding checks below see bytes the
    // writer did not set.
    uint8_t buf[S3_PART_META_SIZE + 8];
    memset(buf, 0xee, sizeof(buf));
    uint32_t len = 0;
    generate_upload_part_metadata(&m, buf, &len, sizeof(buf));
    ASSERT_EQ(len, 104u);
    EXPECT_EQ(qox_get_le64(buf + 40), 5242880u);
    EXPECT_EQ(qox_get_le32(buf + 64), 10000u);
    // Bytes 37 to 39 follow the etag's terminator and 103 is the last byte of the record. The OR
    // is 0 only if all four are, so no stale memory gets into a stored record.
    EXPECT_EQ(buf[37] | buf[38] | buf[39] | buf[103], 0);

    s3_upload_part_meta back{};
    ASSERT_EQ(read_upload_part_metadata(buf, len, &back), 0);
    EXPECT_STREQ(back.etag, m.etag);
    EXPECT_EQ(back.size, m.size);
    EXPECT_EQ(back.bucket_instance, m.bucket_instance);
    EXPECT_EQ(back.mtime, m.mtime);
    EXPECT_EQ(back.part_number, 10000);

    // Each row spoils one field of a good record. The etag takes bytes 4 to 35 and its terminator
    // byte 36. Setting byte 65 to 0xff turns part 10000, or 0x2710, into 0xff10, which is 65296
    // and out of range.
    struct {
        const char* what;
        uint32_t off;
        uint8_t value;
    } damage[] = {{"version", 0, 2}, {"upper-case etag", 4, 'A'}, {"etag unterminated", 36, 'a'},
                  {"part 0", 64, 0}, {"part number high", 65, 0xff}};
    for (const auto& d : damage) {
        uint8_t copy[S3_PART_META_SIZE];
        memcpy(copy, buf, sizeof(copy));
        // Clearing byte 64 alone would leave 0x2700, the valid part 9984, so the whole number is
        // cleared.
        if (strcmp(d.what, "part 0") == 0) memset(copy + 64, 0, 4);
        copy[d.off] = d.value;
        EXPECT_EQ(read_upload_part_metadata(copy, sizeof(copy), &back), -1) << d.what;
    }
    // One byte short of a record is refused although its fields are intact.
    EXPECT_EQ(read_upload_part_metadata(buf, 103, &back), -1);
}

// A request holding `n` parts of the upload of "k" in bucket "b", part i
// of i * 1000 + 1 bytes.
void fill_parts(quarn_req* r, int n, const std::string& key = "k") {
    r->bucket = "b";
    r->key = key;
    const std::string id = id_of(key);
    memcpy(r->cur_upload_id, id.data(), 80);
    uint64_t off = 0;
    for (int i = 1; i <= n; i++) {
        s3_part_node& p = r->parts[i];
        // Names and etags are fixed arrays filled by length, so the zeroing is what terminates the
        // name and clears the bytes behind it.
        memset(&p, 0, sizeof(p));
        const std::string name = part_record_name("b", key, id, i);
        memcpy(p.part_name, name.data(), name.size());
        // 32 lower-case hex digits, the form the reader accepts, and different for each part so
        // that mixed-up entries are noticed.
        snprintf(p.etag, sizeof(p.etag), "%032x", i * 7919);
        p.size = static_cast<uint64_t>(i) * 1000 + 1;
        p.offset = off;
        p.part_number = i;
        off += p.size;
    }
}

// Writes the whole table through a buffer of chunk bytes. The start call resets the progress kept
// in the request, each call then goes on where the last one stopped, and 0 means that nothing is
// left.
std::vector<uint8_t> write_table(quarn_req* r, uint32_t chunk) {
    start_parts_table_write(r);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        const uint32_t n = write_parts_table_bytes(r, buf.data(), chunk);
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(r->parts_left, 0);
    return out;
}

// Feeds the table in pieces and tells three ends apart: -1 when the reader refuses the bytes, 0
// when the header and all its parts were read, and 1 when the bytes ran out early without an
// error.
int read_table(quarn_req* r, const std::vector<uint8_t>& table, uint32_t chunk) {
    start_parts_table_read(r);
    for (size_t at = 0; at < table.size(); at += chunk) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(chunk, table.size() - at));
        if (read_parts_table_bytes(r, table.data() + at, n) != 0) return -1;
    }
    return r->parts_left == 0 && r->table_io.header_done ? 0 : 1;
}

TEST(PartsTable, LayoutOfThreeParts) {
    quarn_req r;
    fill_parts(&r, 3);
    const auto t = write_table(&r, 65536);
    // A header of 1216 bytes and three entries of 1232 bytes each.
    ASSERT_EQ(t.size(), 4912u);
    EXPECT_EQ(qox_get_le32(t.data()), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 4)), "b");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 68)), "k");
    // The key field begins at 68 and the id at 1093, which leaves 1025 bytes for a key of 1024 and
    // its terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data() + 1093), 80), r.cur_upload_id);
    EXPECT_EQ(qox_get_le32(t.data() + 1176), 3u);
    // Skips the header and one entry to reach the second entry, at byte 2448.
    const uint8_t* second = t.data() + 1216 + 1232;
    // This field is the part's offset in the object, which for part 2 equals the size of part 1.
    EXPECT_EQ(qox_get_le64(second + 1216), 1001u);   // the first part's size
    EXPECT_EQ(qox_get_le32(second + 1224), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 4)), part_record_name("b", "k", r.cur_upload_id, 2));
}

// 200 parts (247616 bytes) through buffers of many sizes: the same bytes
// every time, and all 200 entries back in order whatever the read sizes.
TEST(PartsTable, AnyBufferSizes) {
    quarn_req src;
    fill_parts(&src, 200);
    const auto ref = write_table(&src, 134496);
    ASSERT_EQ(ref.size(), 247616u);
    // The sizes sit on and beside the borders: one byte at a time, exactly a header, one byte
    // more, and exactly an entry. A field split between two buffers must come out the same as an
    // unsplit one.
    for (uint32_t chunk : {1u, 7u, 1216u, 1217u, 1232u, 4096u, 65536u}) {
        quarn_req again;
        fill_parts(&again, 200);
        EXPECT_EQ(write_table(&again, chunk), ref) << chunk;
    }
    // Reads stop one byte before the header's end, one byte around an entry's size and exactly
    // after the first entry. The largest size holds the whole table in one call.
    for (uint32_t chunk : {1u, 13u, 1215u, 1231u, 1233u, 2448u, 100000u, 300000u}) {
        quarn_req r;
        // With bucket and key set, the reader compares them with the header instead of taking them
        // from it.
        r.bucket = "b";
        r.key = "k";
        ASSERT_EQ(read_table(&r, ref, chunk), 0) << chunk;
        ASSERT_EQ(r.parts_num, 200);
        ASSERT_EQ(r.parts.size(), 200u);
        for (const auto& [n, p] : r.parts) {
            const s3_part_node& want = src.parts[n];
            EXPECT_EQ(p.part_number, n);
            EXPECT_STREQ(p.part_name, want.part_name);
            EXPECT_STREQ(p.etag, want.etag);
            EXPECT_EQ(p.size, want.size);
            EXPECT_EQ(p.offset, want.offset);
        }
        EXPECT_EQ(std::string(r.cur_upload_id), std::string(src.cur_upload_id));
    }
}

// A request without bucket and key (a roll-forward) takes them from the
// header.
TEST(PartsTable, BucketAndKeyFromHeader) {
    quarn_req src;
    // A key of 1024 bytes fills its field up to the terminator, so a lost last byte would show.
    fill_parts(&src, 2, std::string(1024, 'z'));
    const auto t = write_table(&src, 4096);
    quarn_req r;
    // Reads of 333 bytes spread the header over four calls, so bucket and key have to be gathered
    // across calls.
    ASSERT_EQ(read_table(&r, t, 333), 0);
    EXPECT_EQ(*r.bucket, "b");
    EXPECT_EQ(*r.key, std::string(1024, 'z'));
    EXPECT_EQ(r.parts.size(), 2u);
}

TEST(PartsTable, DamageIsRefused) {
    quarn_req src;
    fill_parts(&src, 3);
    const auto good = write_table(&src, 65536);
    // Offsets are sums of the 1216-byte header, 1232 bytes for each skipped entry and the field's
    // place in its entry. For "offset off" the low byte of 1001, or 0x3e9, becomes 9, which gives
    // 777 and no longer matches the first part's size.
    struct {
        const char* what;
        size_t off;       // byte to change (SIZE_MAX: none)
        uint8_t value;
        size_t cut;       // bytes to drop at the end
        size_t extra;     // zero bytes to add
        // A count of 4 with three entries, or a missing last byte, looks like a table still being
        // read, so the result is 1. Only the caller can tell that no more bytes will come.
        int want;
    } rows[] = {
        {"intact", SIZE_MAX, 0, 0, 0, 0},
        {"version", 0, 2, 0, 0, -1},
        {"another bucket", 4, 'c', 0, 0, -1},
        {"another key", 68, 'q', 0, 0, -1},
        {"count 0", 1176, 0, 0, 0, -1},
        {"count above the entries", 1176, 4, 0, 0, 1},
        {"lower-case id prefix", 1093 + 5, 'e', 0, 0, -1},
        {"entry out of order", 1216 + 1232 + 1224, 1, 0, 0, -1},
        {"offset off", 1216 + 1232 + 1216, 9, 0, 0, -1},
        {"another upload's part", 1216 + 4 + 10, '9', 0, 0, -1},
        {"upper-case etag", 1216 + 1170, 'A', 0, 0, -1},
        {"short", SIZE_MAX, 0, 1, 0, 1},
        {"bytes past the end", SIZE_MAX, 0, 0, 1, -1},
    };
    for (const auto& row : rows) {
        auto t = good;
        if (row.off != SIZE_MAX) t[row.off] = row.value;
        t.resize(t.size() - row.cut + row.extra, 0);
        // The small size splits the header and the entries while the large one passes the table in
        // one call. The verdict must not depend on how the bytes arrive.
        for (uint32_t chunk : {1000u, 65536u}) {
            quarn_req r;
            r.bucket = "b";
            r.key = "k";
            EXPECT_EQ(read_table(&r, t, chunk), row.want) << row.what << " / " << chunk;
        }
    }
}

}  // namespace
