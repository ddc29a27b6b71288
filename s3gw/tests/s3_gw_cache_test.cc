// The gateway caches on the manual clock: lifetime from insertion (never
// renewed), replacement, LRU eviction past the capacity, the free list.
#include "s3_gw_cache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qox/clock.h"

namespace {

// Runs a user cache on a clock that moves only through advance_ms, so expiry can be tested to the
// millisecond without waiting.
class GwCache : public ::testing::Test {
protected:
    void SetUp() override {
        qox_clock_set_manual(1);
        init_s3_gw_cache(&c_, nullptr, S3_GW_CACHE_CAPACITY);
        c_.compare = s3_gw_cache_cmp_access_key;
        c_.free_node = s3_gw_cache_free_node;
    }
    // The manual clock is a process-wide setting, so it is switched off again for the tests that
    // follow.
    void TearDown() override {
        flush_s3_gw_cache(&c_);
        qox_clock_set_manual(0);
    }
    // Sixteen hex digits and "KEY0" make 20 characters; key(1) is "0000000000000001KEY0".
    static std::string key(int i) {
        char b[32];
        snprintf(b, sizeof(b), "%016xKEY0", i);
        return b;
    }
    // The same key text goes into the user record and into the insert call, because lookups
    // compare against the access key. The node comes from new_user_cache_node, which takes one
    // from the free list if it can.
    void insert(int i, const char* secret = "s") {
        s3_user_info u{};
        snprintf(u.access_key_id, sizeof(u.access_key_id), "%s", key(i).c_str());
        snprintf(u.secret_key, sizeof(u.secret_key), "%s", secret);
        s3_gw_cache_insert(&c_, new_user_cache_node(&c_, &u), key(i).c_str());
    }
    s3_gw_cache_node* find(int i) { return s3_gw_cache_lookup(&c_, key(i).c_str()); }
    static void advance_ms(uint64_t ms) { qox_clock_advance_us(ms * 1000); }

    s3_gw_cache c_{};
};

TEST_F(GwCache, LifetimeCountsFromInsertion) {
    insert(1);
    advance_ms(4000);
    ASSERT_NE(find(1), nullptr);       // a use does not renew the entry
    advance_ms(1000);
    EXPECT_NE(find(1), nullptr) << "5000 ms after insertion it is still served";
    advance_ms(1);
    EXPECT_EQ(find(1), nullptr) << "at 5001 ms it is gone";
    // Nothing but the failed lookup ran since the clock moved, so the lookup itself retires an
    // expired entry and puts its node on the free list.
    EXPECT_EQ(c_.live_count, 0);
    EXPECT_EQ(c_.free_count, 1);
}

// The second insert moves the old node to the free list, giving one live and one free. The insert
// of key 2 then takes that node, and the free count drops to 0.
TEST_F(GwCache, SameKeyReplaces) {
    insert(1, "old");
    insert(1, "new");
    EXPECT_EQ(c_.live_count, 1);
    EXPECT_EQ(c_.free_count, 1);
    s3_gw_cache_node* n = find(1);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->u.user.secret_key, "new");
    // The node reused from the free list keeps nothing of its old entry.
    insert(2);
    EXPECT_EQ(c_.free_count, 0);
    EXPECT_STREQ(find(2)->u.user.secret_key, "s");
}

// The clock stands still here, so entries can leave only by eviction. The live count settles at
// one above the capacity, since an insert evicts only when the count is already past it.
TEST_F(GwCache, EvictsLeastRecentlyUsedPastCapacity) {
    for (int i = 0; i < S3_GW_CACHE_CAPACITY; i++) insert(i);
    ASSERT_EQ(c_.live_count, S3_GW_CACHE_CAPACITY);
    // Entry 0 is the oldest inserted; a use makes 1 the least recently used.
    ASSERT_NE(find(0), nullptr);
    insert(S3_GW_CACHE_CAPACITY);       // the 1001st: no eviction before it
    EXPECT_EQ(c_.live_count, S3_GW_CACHE_CAPACITY + 1);
    insert(S3_GW_CACHE_CAPACITY + 1);   // now the least recently used goes
    EXPECT_EQ(c_.live_count, S3_GW_CACHE_CAPACITY + 1);
    EXPECT_NE(find(0), nullptr);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_NE(find(2), nullptr);
}

// Removed nodes go to the free list until it holds as many as the capacity. Removing an absent key
// changes nothing.
TEST_F(GwCache, InvalidateAndFreeListBound) {
    for (int i = 0; i < 10; i++) insert(i);
    s3_gw_cache_invalidate_by_key(&c_, key(3).c_str());
    EXPECT_EQ(find(3), nullptr);
    EXPECT_EQ(c_.live_count, 9);
    EXPECT_EQ(c_.free_count, 1);
    s3_gw_cache_invalidate_by_key(&c_, key(3).c_str());   // absent: nothing
    EXPECT_EQ(c_.free_count, 1);

    s3_gw_cache small{};
    init_s3_gw_cache(&small, nullptr, 2);
    small.compare = s3_gw_cache_cmp_access_key;
    for (int i = 0; i < 4; i++) {
        s3_user_info u{};
        snprintf(u.access_key_id, sizeof(u.access_key_id), "%s", key(i).c_str());
        s3_gw_cache_insert(&small, new_user_cache_node(&small, &u), key(i).c_str());
    }
    // With capacity 2 the fourth insert evicts key 0, leaving three live and one free. Key 0 is
    // then absent, key 1 brings the free list to 2, and the nodes of keys 2 and 3 are released
    // instead of kept.
    for (int i = 0; i < 4; i++) s3_gw_cache_invalidate_by_key(&small, key(i).c_str());
    EXPECT_EQ(small.free_count, 2) << "at most capacity nodes are kept";
    flush_s3_gw_cache(&small);
}

// The same cache code serves other kinds of entry; the compare function decides what a key is,
// here a bucket name and then a binary user id.
TEST(GwCacheKinds, BucketAndUserIdEntries) {
    s3_gw_cache b{};
    init_s3_gw_cache(&b, nullptr, 4);
    b.compare = s3_gw_cache_cmp_bucket;
    b.free_node = s3_gw_cache_free_node;
    s3_bucket_meta info{};
    snprintf(info.name, sizeof(info.name), "photos");
    s3_acl acl;
    init_acl_container(&acl);
    set_default_acl(&acl);
    acl_container_add_grant(&acl, "8123456789abcdef", S3_PERM_READ, nullptr, 0);
    s3_gw_cache_insert(&b, new_bucket_cache_node(&b, &info, &acl), "photos");
    release_acl_container(&acl);   // the entry holds its own copy
    s3_gw_cache_node* n = s3_gw_cache_lookup(&b, "photos");
    ASSERT_NE(n, nullptr);
    // Grants are searched by the 8-byte form of the id, so the 16 hex digits are converted first.
    uint8_t id[8];
    user_id_hex_to_bin("8123456789abcdef", id);
    EXPECT_NE(acl_find_grant(&n->u.bucket.acl, id), nullptr);
    // Replacing it releases the copied grants (ASan checks for leaks).
    s3_gw_cache_insert(&b, new_bucket_cache_node(&b, &info, nullptr), "photos");
    flush_s3_gw_cache(&b);

    s3_gw_cache u{};
    init_s3_gw_cache(&u, nullptr, 4);
    u.compare = s3_gw_cache_cmp_user_id;
    s3_gw_cache_node* e = new_user_id_cache_node(&u, "8123456789abcdef", "a@b.c");
    // The key is the binary id stored in the node itself, not text. The lookup below uses the id
    // converted from the same hex digits, so both conversions have to agree.
    s3_gw_cache_insert(&u, e, e->u.user_id.id);
    ASSERT_NE(s3_gw_cache_lookup(&u, id), nullptr);
    EXPECT_STREQ(s3_gw_cache_lookup(&u, id)->u.user_id.email, "a@b.c");
    flush_s3_gw_cache(&u);
}

}  // namespace
