// The intent record of PUT Bucket: its name and the layout of its data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qox/base.h"
#include "s3_put_bucket.h"

namespace {

TEST(S3PutBucketIntent, NameIsTheClockIn20DigitsThenOperationAndBucket) {
    // The clock value has 16 digits, so four zeros pad it to 20, and a clock of 0 gives twenty
    // zeros. The fixed width makes names sort by time as plain text.
    EXPECT_EQ(make_intent_name(1765965600123456ull, "PUT Bucket", "alpha"), "/tmp/00001765965600123456/PUT Bucket/alpha");
    EXPECT_EQ(make_intent_name(0, "DELETE Bucket", "b"), "/tmp/00000000000000000000/DELETE Bucket/b");
}

TEST(S3PutBucketIntent, DataIsAVersionedHeadThenTheBucketRecord) {
    const std::vector<uint8_t> meta = {1, 2, 3, 4, 5};
    // The 0xee fill makes any head byte that the builder leaves unwritten fail the zero check
    // below.
    std::vector<uint8_t> out(S3_INTENT_HEAD + meta.size(), 0xee);
    ASSERT_EQ(build_put_bucket_intent(meta.data(), static_cast<uint32_t>(meta.size()), out.data()), out.size());
    EXPECT_EQ(qox_get_le32(out.data()), 1u);
    for (uint32_t i = 4; i < S3_INTENT_HEAD; i++) EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(memcmp(out.data() + S3_INTENT_HEAD, meta.data(), meta.size()), 0);
}

}  // namespace
