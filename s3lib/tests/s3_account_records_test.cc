// Account records: layouts, names, key pairs and drawn credentials.
#include "s3_account_records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the byte layout of stored account records, the names they are filed under, and the
// drawing of ids and keys. The record tests encode into a local buffer, probe fixed offsets, then
// decode and compare, so a change of layout shows up even when encoder and decoder still agree.
// The tests share nothing but this sample id, whose first hex pair, 81, is expected at the lowest
// offset of the stored id.
const char* kId = "8123456789abcdef";

// The range is half open: from 336 to 432 checks bytes 336 to 431.
bool all_zero(const uint8_t* p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (p[i]) return false;
    return true;
}

// Offsets follow from the field sizes: id at 4 to 11, e-mail in 256 bytes from 12, key count at
// 268, then 64-byte key slots at 272 and 336. In a slot the access key takes 21 bytes with its
// terminator, which puts the secret at 293.
TEST(S3AccountRecords, UserRecordLayoutAndKeys) {
    s3_user u;
    s3_user_init(&u, kId, "user@example.com", "8123456789ABCDEFAAAA", std::string(40, 's').c_str());
    uint8_t rec[S3_USER_REC_SIZE];
    s3_user_encode(&u, rec);
    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(rec[4], 0x81);
    EXPECT_EQ(rec[11], 0xef);
    EXPECT_STREQ(reinterpret_cast<char*>(rec + 12), "user@example.com");
    EXPECT_EQ(rec[268], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 272)), "8123456789ABCDEFAAAA");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 293)), std::string(40, 's'));
    EXPECT_TRUE(all_zero(rec, 336, 432));

    ASSERT_TRUE(s3_user_add_key(&u, "8123456789ABCDEFBBBB", std::string(40, 't').c_str()));
    // Two keys fill the user, so a third is refused.
    EXPECT_FALSE(s3_user_add_key(&u, "8123456789ABCDEFCCCC", std::string(40, 'u').c_str()));
    // Revoking the first of two moves the second down and zeroes its place.
    EXPECT_FALSE(s3_user_revoke_key(&u, "8123456789ABCDEFZZZZ"));
    ASSERT_TRUE(s3_user_revoke_key(&u, "8123456789ABCDEFAAAA"));
    s3_user_encode(&u, rec);
    EXPECT_EQ(rec[268], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 272)), "8123456789ABCDEFBBBB");
    EXPECT_TRUE(all_zero(rec, 336, 432));

    s3_user back;
    // One byte short of the full 432 is refused.
    EXPECT_EQ(s3_user_decode(rec, 431, &back), S3_ENODATA);
    ASSERT_EQ(s3_user_decode(rec, sizeof rec, &back), 0);
    EXPECT_EQ(back.key_count, 1u);
    EXPECT_STREQ(back.keys[0].access_key, "8123456789ABCDEFBBBB");
    EXPECT_STREQ(back.email, "user@example.com");

    // Unterminated stored texts stay bounded.
    memset(rec + 12, 'x', 256);
    // The 128 bytes cover both key slots, 272 to 399, and leave the count at 268 as 1. The second
    // slot is decoded all the same, as the check of keys[1] shows.
    memset(rec + 272, 'y', 128);
    ASSERT_EQ(s3_user_decode(rec, sizeof rec, &back), 0);
    EXPECT_EQ(strlen(back.email), 254u);
    EXPECT_EQ(strlen(back.keys[1].secret_key), 40u);
}

TEST(S3AccountRecords, EmailAndStatRecords) {
    uint8_t e[S3_EMAIL_REC_SIZE];
    s3_email_record_encode(kId, e);
    EXPECT_EQ(e[0], 1);
    EXPECT_EQ(e[4], 0x81);
    EXPECT_TRUE(all_zero(e, 12, 48));
    char id[17];
    EXPECT_EQ(s3_email_record_decode(e, 47, id), S3_ENODATA);
    ASSERT_EQ(s3_email_record_decode(e, 48, id), 0);
    EXPECT_STREQ(id, kId);

    uint8_t s[S3_STAT_REC_SIZE + 16];
    s3_user_stat_record_encode(kId, s);
    EXPECT_EQ(s[4], 1);
    EXPECT_EQ(s[16], 0x81);
    EXPECT_TRUE(all_zero(s, 24, 72));
    // The return value is the length used: 72 bytes before the name plus the 6 of "bucket". Byte 4
    // tells the two kinds apart, 1 for a user and 0 for a bucket.
    EXPECT_EQ(s3_bucket_stat_record_encode(0x1122334455667788ull, "bucket", s), 78u);
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(s[16], 0x88);
    EXPECT_EQ(s[64], 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 72), 6), "bucket");
}

TEST(S3AccountRecords, Names) {
    char buf[S3_NAME_BUF];
    memset(buf, 0x55, sizeof buf);
    s3_name_len n = s3_user_name(kId, buf);
    EXPECT_EQ(std::string(buf, n.len), std::string("/u/") + kId);
    EXPECT_EQ(n.prefix_len, 3);
    // The name is only 19 characters long, so this zero at the very end of the buffer is not its
    // terminator.
    EXPECT_EQ(buf[S3_NAME_BUF - 1], 0);
    n = s3_email_name("a@b.c", buf);
    EXPECT_EQ(std::string(buf, n.len), "/u/e/a@b.c");
    EXPECT_EQ(n.prefix_len, 5);
    n = s3_stat_entry_name(0x1122334455667788ull, buf);
    EXPECT_EQ(std::string(buf, n.len), "/s/8877665544332211");   // least significant byte first
    EXPECT_EQ(n.prefix_len, 3);
    // The stat id takes the id's first byte as the least significant, so writing it out in that
    // order gives the id's own text again.
    n = s3_stat_entry_name(s3_user_stat_id(kId), buf);
    EXPECT_EQ(std::string(buf, n.len), std::string("/s/") + kId);
    n = s3_user_bucket_link_name(kId, "bkt", buf);
    EXPECT_EQ(std::string(buf, n.len), std::string("/u/") + kId + "/b/bkt");
    // 3 for "/u/", 16 for the id and 3 for "/b/".
    EXPECT_EQ(n.prefix_len, 22);
    n = s3_bucket_name("bkt", buf);
    EXPECT_EQ(std::string(buf, n.len), "/b/bkt/");
    EXPECT_EQ(n.prefix_len, n.len);
    n = s3_email_name(std::string(2000, 'm').c_str(), buf);
    EXPECT_EQ(n.len, S3_NAME_BUF - 1);
}

TEST(S3AccountRecords, DrawnCredentials) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        char id[17];
        ASSERT_EQ(s3_generate_user_id(id), 0);
        ASSERT_TRUE(user_id_text_valid(id));
        // A first digit of 8 or more means the top bit of the id's first byte is set.
        EXPECT_GE(hex_to_num(id[0]), 8);
        EXPECT_STRNE(id, S3_ANONYMOUS_ID);
        ids.insert(id);
        char ak[21], sk[41];
        ASSERT_EQ(s3_generate_access_key_id(id, ak), 0);
        ASSERT_EQ(s3_generate_secret_key(sk), 0);
        EXPECT_EQ(strlen(ak), 20u);
        EXPECT_EQ(memcmp(ak, id, 16), 0);
        for (int c = 16; c < 20; ++c) EXPECT_TRUE(isdigit(ak[c]) || isupper(ak[c])) << ak;
        EXPECT_EQ(strlen(sk), 40u);
        for (int c = 0; c < 40; ++c) EXPECT_TRUE(isalnum(static_cast<unsigned char>(sk[c])));
    }
    EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
