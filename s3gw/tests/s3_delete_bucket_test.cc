// The intent record of DELETE Bucket: the layout the roll-forward reads.
#include <gtest/gtest.h>

#include <cstring>

#include "qox/base.h"
#include "s3_delete_bucket.h"

namespace {

TEST(S3DeleteBucketIntent, Layout) {
    uint8_t out[S3_DELETE_BUCKET_INTENT_SIZE];
    // A non-zero fill makes the zero checks below meaningful: the builder has to write the gaps
    // itself.
    memset(out, 0xee, sizeof(out));
    build_delete_bucket_intent("8000000000000a01", 0x1122334455667788ull, 0x0102030405060708ull, out);
    EXPECT_EQ(qox_get_le32(out), 1u);
    // The hex id is stored as bytes in reading order from offset 4, unlike the little-endian
    // integers around it.
    const uint8_t owner[8] = {0x80, 0, 0, 0, 0, 0, 0x0a, 0x01};
    EXPECT_EQ(memcmp(out + 4, owner, 8), 0);
    EXPECT_EQ(qox_get_le64(out + 16), 0x1122334455667788ull);
    EXPECT_EQ(qox_get_le64(out + 24), 0x0102030405060708ull);
    for (uint32_t i : {12u, 13u, 14u, 15u}) EXPECT_EQ(out[i], 0) << i;
    for (uint32_t i = 32; i < S3_DELETE_BUCKET_INTENT_SIZE; i++) EXPECT_EQ(out[i], 0) << i;
}

}  // namespace
