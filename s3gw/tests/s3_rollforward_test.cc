// Intent record names and the roll-forward threshold.
#include <string>

#include <gtest/gtest.h>

#include "s3_gw_engine.h"
#include "s3_put_bucket.h"
#include "s3_rollforward.h"

namespace {

TEST(S3RollForward, IntentNames) {
    EXPECT_EQ(make_intent_name(1700000000000000ull, "PUT Bucket", "b1"), "/tmp/00001700000000000000/PUT Bucket/b1");
    // Parsing is wider than writing: fewer than 20 digits are accepted, but 21 are refused even
    // when the value is small. 18446744073709551615 is the largest clock that fits, and one more
    // is refused instead of wrapping to 0. Hex, a sign and an empty tag or bucket are refused too.
    struct {
        const char* name;
        int rc;
        uint64_t t;
        const char* tag;
        const char* bucket;
    } cases[] = {
        {"/tmp/00001700000000000000/PUT Bucket/b1", 0, 1700000000000000ull, "PUT Bucket", "b1"},
        {"/tmp/1/DELETE Object uploadId/b.c", 0, 1, "DELETE Object uploadId", "b.c"},
        {"/tmp/18446744073709551615/T/b", 0, UINT64_MAX, "T", "b"},
        {"/tmp/18446744073709551616/T/b", -1, 0, "", ""},
        {"/tmp/000000000000000000001/T/b", -1, 0, "", ""},
        {"/tmp/0x10/T/b", -1, 0, "", ""},
        {"/tmp/-1/T/b", -1, 0, "", ""},
        {"/tmp//T/b", -1, 0, "", ""},
        {"/tmp/12/T/", -1, 0, "", ""},
        {"/tmp/12//b", -1, 0, "", ""},
        {"/tmp/12/T", -1, 0, "", ""},
        {"/tmp/12", -1, 0, "", ""},
        {"/tm/12/T/b", -1, 0, "", ""},
        {"", -1, 0, "", ""},
    };
    for (auto& c : cases) {
        uint64_t t = 0;
        std::string tag, bucket;
        EXPECT_EQ(parse_intent_name(c.name, &t, &tag, &bucket), c.rc) << c.name;
        // The outputs are compared on success only, so nothing is promised about them after a
        // refusal.
        if (c.rc == 0) {
            EXPECT_EQ(t, c.t) << c.name;
            EXPECT_EQ(tag, c.tag);
            EXPECT_EQ(bucket, c.bucket);
        }
    }
    // Every tag an operation writes has its row; the row's type is the one
    // its steps look at.
    const struct {
        const char* tag;
        int32_t type;
    } rows[] = {{"PUT Bucket", 0}, {"DELETE Bucket", 1}, {"DELETE Object uploadId", 2}, {"POST Object uploadId", 3}, {"DELETE Object", 4}};
    for (auto& row : rows) {
        const gateway_task* t = get_complete_task_by_tag(row.tag);
        ASSERT_NE(t, nullptr) << row.tag;
        EXPECT_EQ(t->type, row.type) << row.tag;
        EXPECT_GT(t->count, 2) << row.tag;
    }
    // Tags must match in full: one blank too many or one letter too few finds no row.
    EXPECT_EQ(get_complete_task_by_tag("PUT Bucket "), nullptr);
    EXPECT_EQ(get_complete_task_by_tag("DELETE Object uploadI"), nullptr);
}

// A record is never rolled forward beside the live request that wrote it.
TEST(S3RollForward, ThresholdIsAtLeastTheRequestTimeout) {
    s3_gw_engine_params p{};
    set_default_gw_engine_params(&p);
    // The defaults give 300 seconds, counted in microseconds while the parameters are in
    // milliseconds.
    EXPECT_EQ(s3_gw_complete_threshold_us(&p), 300000000u);
    // The larger of the two time-outs counts: 1000 ms against 5000 ms gives 5000000, and 1000 ms
    // against 500 ms gives 1000000.
    p.complete_request_timeout_ms = 1000;
    p.request_timeout_ms = 5000;
    EXPECT_EQ(s3_gw_complete_threshold_us(&p), 5000000u);
    p.request_timeout_ms = 500;
    EXPECT_EQ(s3_gw_complete_threshold_us(&p), 1000000u);
}

}  // namespace
