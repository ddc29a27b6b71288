// The bucket metadata record.
#include "s3_bucket_meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks that generate_bucket_metadata() and read_bucket_metadata() agree on one binary layout.
// The tests encode into a buffer, look at raw bytes at fixed offsets, then decode and compare; the
// last one probes the shortest lengths that writer and reader accept. Apart from this owner id of
// 16 hex digits, each test builds its own data.
const char* kOwner = "8123456789abcdef";

// Ties release to scope, so a failed ASSERT that leaves the test early still frees the container.
struct Acl {
    s3_acl a;
    Acl() { init_acl_container(&a); }
    ~Acl() { release_acl_container(&a); }
    s3_acl* get() { return &a; }
};

TEST(S3BucketMeta, SizesAndFields) {
    Acl acl;
    set_default_acl(acl.get());
    // The 0xee fill makes bytes the encoder leaves alone visible; without it the check of byte
    // 4095 would prove nothing.
    std::vector<uint8_t> buf(S3_BUCKET_META_BUF, 0xee);
    char email[256] = {};
    strcpy(email, "owner@example.com");
    time_t when = 1700000000;
    int len = 0;
    ASSERT_EQ(generate_bucket_metadata(acl.get(), kOwner, email, &when, S3_VERSIONING_SUSPENDED,
                                       0x0102030405060708ull, buf.data(), &len, buf.size()),
              0);
    EXPECT_EQ(len, 384);
    EXPECT_EQ(buf[0], 1);
    // The id text is packed into 8 bytes, first digits first: 81 lands at offset 4 and ef at
    // offset 11.
    EXPECT_EQ(buf[4], 0x81);
    EXPECT_EQ(buf[11], 0xef);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 12)), "owner@example.com");
    EXPECT_EQ(buf[272], 0x00);   // 1700000000 = 0x6553f100
    EXPECT_EQ(buf[273], 0xf1);
    // The statistics id is stored low byte first, so 0x0102030405060708 starts with 08.
    EXPECT_EQ(buf[280], 0x08);
    EXPECT_EQ(buf[288], 2);
    EXPECT_EQ(buf[328], 15);     // ACL flags
    EXPECT_EQ(buf[4095], 0);     // zeroed over the whole buffer

    s3_bucket_meta m{};
    Acl back;
    ASSERT_EQ(read_bucket_metadata(buf.data(), len, &m, back.get()), 0);
    EXPECT_STREQ(m.owner_id_text, kOwner);
    EXPECT_EQ(m.creation_time, 1700000000);
    EXPECT_EQ(m.stat_id, 0x0102030405060708ull);
    EXPECT_EQ(m.versioning, 2u);
    EXPECT_EQ(back.a.owner_rights, 15);

    // Three grants by id: 432 bytes; rewriting keeps time, id and state.
    acl_container_add_grant(acl.get(), "9000000000000001", 1, nullptr, 0);
    acl_container_add_grant(acl.get(), "9000000000000002", 1, nullptr, 0);
    acl_container_add_grant(acl.get(), "9000000000000003", 1, nullptr, 0);
    time_t ct = m.creation_time;
    // Rewrites the record from the decoded fields with a new owner. Each grant by id adds 16
    // bytes, hence 384 + 3 * 16 = 432. The new owner is also a grantee, and the count of 3 shows
    // that its grant is kept.
    ASSERT_EQ(generate_bucket_metadata(acl.get(), "9000000000000001", m.owner_email, &ct, m.versioning, m.stat_id,
                                       buf.data(), &len, buf.size()),
              0);
    EXPECT_EQ(len, 432);
    s3_bucket_meta m2{};
    Acl back2;
    ASSERT_EQ(read_bucket_metadata(buf.data(), len, &m2, back2.get()), 0);
    EXPECT_STREQ(m2.owner_id_text, "9000000000000001");
    EXPECT_EQ(m2.creation_time, m.creation_time);
    EXPECT_EQ(m2.stat_id, m.stat_id);
    EXPECT_EQ(back2.a.count, 3);
}

// A null time means the current one, so the stored value must lie between clock readings taken
// before and after.
TEST(S3BucketMeta, NowAndLongEmail) {
    Acl acl;
    std::vector<uint8_t> buf(S3_BUCKET_META_BUF);
    std::string email(254, 'e');
    int len = 0;
    time_t before = time(nullptr);
    ASSERT_EQ(generate_bucket_metadata(acl.get(), kOwner, email.c_str(), nullptr, 0, 1, buf.data(), &len,
                                       buf.size()),
              0);
    s3_bucket_meta m{};
    ASSERT_EQ(read_bucket_metadata(buf.data(), len, &m, nullptr), 0);
    EXPECT_GE(m.creation_time, before);
    EXPECT_LE(m.creation_time, time(nullptr));
    EXPECT_EQ(std::string(m.owner_email, strnlen(m.owner_email, S3_EMAIL_FIELD)), email);
    // The address starts at 12 and fills 254 bytes up to 265, so 266 must hold the terminator.
    EXPECT_EQ(buf[266], 0);
}

// One grant makes the record 384 + 16 = 400 bytes, so the writer must refuse a capacity of 399 and
// accept 400.
TEST(S3BucketMeta, ShortBuffersAndRecords) {
    Acl acl;
    acl_container_add_grant(acl.get(), "9000000000000001", 1, nullptr, 0);
    std::vector<uint8_t> buf(S3_BUCKET_META_BUF);
    int len = 0;
    // A buffer that cannot hold header and image is refused, not a crash.
    EXPECT_EQ(generate_bucket_metadata(acl.get(), kOwner, "", nullptr, 0, 1, buf.data(), &len, 399),
              S3_ENODATA);
    ASSERT_EQ(generate_bucket_metadata(acl.get(), kOwner, "", nullptr, 0, 1, buf.data(), &len, 400), 0);
    EXPECT_EQ(len, 400);

    s3_bucket_meta m{};
    Acl back;
    EXPECT_EQ(read_bucket_metadata(buf.data(), 383, &m, back.get()), S3_ENODATA);
    // The fixed part is complete, but the one grant it announces would end at 400.
    EXPECT_EQ(read_bucket_metadata(buf.data(), 384, &m, back.get()), S3_ENODATA);   // count says 1
    EXPECT_EQ(read_bucket_metadata(buf.data(), 327, &m, nullptr), S3_ENODATA);
    // Without an ACL to fill, the reader accepts a length that it refused above when asked for
    // one. At 327 it still fails, as the record stops short of the ACL flags at 328.
    EXPECT_EQ(read_bucket_metadata(buf.data(), 383, &m, nullptr), 0);
    EXPECT_EQ(read_bucket_metadata(buf.data(), 400, &m, back.get()), 0);
}

}  // namespace
