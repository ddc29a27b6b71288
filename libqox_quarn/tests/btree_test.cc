/*
 * Drives the B-tree through its public calls and reads node headers and slots directly to see what
 * each call did. Each tree test works on a TreeEnv, which joins a fake block store, an allocator,
 * a tree and one context; an operation's result is used first and the context is reset afterwards.
 * The early tests cover descriptors and key comparison, the middle ones insertion, splits,
 * iteration, deletion and running out of blocks. The Damaged tests close the tree, change stored
 * bytes, reopen it and expect an I/O error instead of a wrong answer, then restore the bytes and
 * look every key up again.
 */
#include "qox_quarn/btree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "../src/btree_internal.h"
#include "btree_test_util.h"
#include "qox_quarn/blk_damage.h"
#include "qox_quarn/stor_err.h"

namespace {

// The lowest byte goes last, so k8(258) ends in the bytes 1, 2 and sorts after k8(257). Tests can
// therefore compare these strings as if they were numbers.
std::string k8(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[7 - i] = char(v >> (8 * i));   // big-endian: byte order = numeric order
    return s;
}

// Fixed 8-byte keys, 397-byte values: leaves of 10 slots, index nodes of 253.
qox_btree_descr small_fixed() { return make_descr(12, 8, 397, 0, 0, BT_FLAG_CRC); }

// The first two descriptors pin the computed capacities; the table below then takes inputs that
// init must refuse.
TEST(BtreeDescr, CapacitiesAndLimits) {
    qox_btree_descr d = make_descr(15, 32, 0, 37, 169, 0x103);
    EXPECT_EQ(d.index_cap, 751);
    EXPECT_EQ(d.leaf_cap, 876);
    d = make_descr(14, 8, 32, 0, 0, 0);
    EXPECT_EQ(d.index_cap, 1021);
    EXPECT_EQ(d.leaf_cap, 408);
    EXPECT_EQ(d.max_key_units, 1);
    EXPECT_EQ(d.max_rec_units, 1);
    EXPECT_EQ(small_fixed().leaf_cap, 10);

    // Each row breaks one limit and keeps the others where it can. With 876 leaf slots a quarter
    // is 219, so 220 record units fail; with 751 index slots a quarter is 187, so 188 key units
    // fail while 200 record units are still allowed.
    struct Bad {
        const char* why;
        uint8_t log2;
        uint16_t ks, vs, ku, ru, flags;
    };
    const Bad bad[] = {
        {"record units above a quarter of the leaf", 15, 32, 0, 37, 220, 0x103},
        {"key units above a quarter of the index", 15, 32, 0, 188, 200, 0x103},
        {"record units below key units", 15, 32, 0, 37, 36, 0x1},
        {"no key units", 15, 32, 0, 0, 10, 0x1},
        {"prefix without variable keys", 15, 32, 0, 1, 1, 0x2},
        {"key size 0", 15, 0, 8, 0, 0, 0},
        {"block size 0", 0, 8, 8, 0, 0, 0},
        {"no room for a slot", 6, 32, 32, 0, 0, 0},
        {"capacity past 16 bits", 16, 1, 0, 0, 0, 0},
    };
    // The struct is filled by hand because make_descr expects init to succeed and would report a
    // failure itself.
    for (const Bad& b : bad) {
        qox_btree_descr x{};
        x.log2_blk = b.log2;
        x.key_size = b.ks;
        x.val_size = b.vs;
        x.max_key_units = b.ku;
        x.max_rec_units = b.ru;
        x.flags = b.flags;
        EXPECT_EQ(qox_btree_init_descr(&x), -1) << b.why;
    }
}

// The expected bytes carry the derived capacities too: 0xef 0x02 is 0x02ef, or 751 index slots,
// and 0x6c 0x03 is 0x036c, or 876 leaf slots. Decoding must give back the whole struct, not just
// the fields the caller set.
TEST(BtreeDescr, EncodingIsLittleEndian) {
    qox_btree_descr d = make_descr(15, 32, 0, 37, 169, 0x103);
    uint8_t out[16];
    qox_btree_descr_encode(&d, out);
    const uint8_t want[16] = {0, 15, 32, 0, 0, 0, 0xef, 0x02, 0x6c, 0x03, 37, 0, 169, 0, 0x03, 0x01};
    EXPECT_EQ(memcmp(out, want, 16), 0);
    qox_btree_descr back{};
    qox_btree_descr_decode(out, &back);
    EXPECT_EQ(memcmp(&back, &d, sizeof d), 0);
}

// The stored key is the node prefix "ab" followed by "cd", so the cases end inside the prefix, at
// its edge, inside the stored part and beyond it. The prefix question is whether the search key
// begins the stored key: "abc" does, "abcde" is too long.
TEST(BtreeCmp, PrefixAndStoredKey) {
    const uint8_t* p = u8("ab");
    const uint8_t* s = u8("cd");
    struct Case {
        const char* key;
        int cmp;
        int is_prefix;
    } cases[] = {{"abc", -1, 1}, {"abcd", 0, 1}, {"abcde", 1, 0}, {"aa", -1, 0}, {"a", -1, 1}, {"ac", 1, 0}, {"abd", 1, 0}};
    for (const Case& c : cases) {
        int klen = int(strlen(c.key));
        int r = qox_btree_cmp(u8(c.key), klen, p, 2, s, 2);
        // Only the sign of the comparison is checked, so the result is reduced to -1, 0 or 1
        // first.
        EXPECT_EQ((r > 0) - (r < 0), c.cmp) << c.key;
        EXPECT_EQ(qox_btree_is_prefix(u8(c.key), klen, p, 2, s, 2), c.is_prefix) << c.key;
    }
    // A null pointer with length 0 is a legal empty key and sorts before everything else here. The
    // next two checks do the same for a null node prefix, where the stored part is the whole key.
    EXPECT_LT(qox_btree_cmp(nullptr, 0, p, 2, s, 2), 0);
    EXPECT_LT(qox_btree_cmp(u8("ab"), 2, nullptr, 0, u8("abc"), 3), 0);
    EXPECT_EQ(qox_btree_cmp(u8("abc"), 3, nullptr, 0, u8("abc"), 3), 0);
}

// An empty root leaf has -1 slots in use, not 0. Zero is needed for an index root that has lost
// all its entries but still has its leftmost child, so code that tests for emptiness must not mix
// the two.
TEST(Btree, EmptyRootLookupAndIterationFail) {
    TreeEnv e(small_fixed());
    EXPECT_EQ(bt_used(e.tree.root), -1);
    EXPECT_EQ(bt_flags(e.tree.root), BT_NODE_LEAF | BT_NODE_ROOT);
    std::string k = k8(1);
    EXPECT_EQ(qox_btree_lookup(&e.tree, &e.ctx, u8(k)), nullptr);
    EXPECT_EQ(e.ctx.error, QOX_ERR_NOT_FOUND);
    e.ctx.reset();
    EXPECT_TRUE(e.scan().empty());
    // One insertion into the empty root leaf takes one slot.
    ASSERT_NE(qox_btree_insert(&e.tree, &e.ctx, u8(k)), nullptr);
    EXPECT_EQ(bt_used(e.tree.root), 1);
}

// Inserts k8(v) and fills its value with the low byte of v. The record is written through the
// returned pointer before the context is reset. An ASSERT that fails here leaves only this helper,
// so the calling test carries on.
void put_fixed(TreeEnv& e, uint64_t v) {
    std::string k = k8(v);
    uint8_t* rec = qox_btree_insert(&e.tree, &e.ctx, u8(k));
    ASSERT_NE(rec, nullptr);
    memset(rec, int(v & 0xff), e.descr.val_size);
    e.ctx.reset();
}

// Ten keys, 0 to 90, fill the root leaf exactly, and the eleventh forces the split. The old root
// block stays as the left half and loses its root flag, while tree.root points to a new block one
// level up.
TEST(Btree, LeafSplitKeepsHalfAndRootGrows) {
    TreeEnv e(small_fixed());
    uint64_t old_root = qox_btree_root_id(&e.tree);
    for (uint64_t v = 0; v < 10; v++) put_fixed(e, v * 10);
    EXPECT_EQ(bt_used(e.tree.root), 10);
    EXPECT_EQ(e.root_changes, 0);
    put_fixed(e, 55);   // no room: the root leaf splits 5 / 5 under a new root
    EXPECT_EQ(e.root_changes, 1);
    qox_stor_blk* root = e.tree.root;
    EXPECT_EQ(bt_level(root), 1u);
    EXPECT_EQ(bt_leftmost(root), old_root);
    EXPECT_EQ(bt_used(root), 1);
    qox_stor_blk* left = e.fs.peek(old_root);
    // An index record is the child's id as 8 little-endian bytes followed by the separator key,
    // which is why the key is compared at offset 8 further down. The separator 50 is the first key
    // of the right leaf.
    qox_stor_blk* right = e.fs.peek(qox_get_le64(bt_rec(root, 0)));
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(bt_used(left), 5);
    EXPECT_EQ(bt_used(right), 6);   // 50 60 + 55 + 70 80 90
    EXPECT_EQ(bt_flags(left), BT_NODE_LEAF);
    EXPECT_EQ(memcmp(bt_rec(root, 0) + 8, k8(50).data(), 8), 0);
    EXPECT_EQ(e.check(), 11);
}

// With ascending keys and 5 / 5 splits the root gains its first entry at 11 records and one more
// for every 5 after that. Its 253 entries are therefore full at 11 + 252 * 5 = 1271 records, and
// the second root change comes soon after.
TEST(Btree, EveryLevelFullSplitsTopDown) {
    TreeEnv e(small_fixed());
    uint64_t v = 0;
    // Grow until the root is an index node, then until it is full of
    // entries, then one more leaf split must also split the root.
    while (e.root_changes < 2) put_fixed(e, v++);
    EXPECT_EQ(bt_level(e.tree.root), 2u);
    EXPECT_EQ(e.check(), int64_t(v));
    // The structure check counts records, but only the scan shows that each key is present once
    // and in numeric order across three levels.
    auto all = e.scan();
    ASSERT_EQ(all.size(), v);
    for (uint64_t i = 0; i < v; i++) EXPECT_EQ(all[i].first, k8(i));
}

// The fourth argument of qox_btree_next chooses between starting at the key (0) and strictly after
// it (1). The sixth limits the records delivered when it is 1.
TEST(Btree, IterationStartsAtKeyOrAfterAndClimbsOnce) {
    TreeEnv e(small_fixed());
    for (uint64_t v = 0; v < 40; v++) put_fixed(e, v * 2);
    ASSERT_GE(bt_level(e.tree.root), 1u);
    struct Got {
        std::vector<std::string> keys;
    } got;
    // Zero initialisation leaves the skip callback null, so the first part of the test visits
    // records without skipping. The callbacks are plain function pointers, hence the lambda
    // without captures and the result passed through arg.
    qox_btree_iter_cbs cbs{};
    cbs.arg = &got;
    cbs.record = [](const uint8_t* p, int pl, const uint8_t* k, int kl, uint8_t*, void* a) {
        static_cast<Got*>(a)->keys.push_back(full_key(p, pl, k, kl));
    };
    std::string k = k8(10);
    ASSERT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(k), 0, &cbs, 1), 0);
    ASSERT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(k), 1, &cbs, 1), 0);
    std::string k2 = k8(11);
    ASSERT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(k2), 0, &cbs, 1), 0);
    // Key 10 exists, so starting at it gives 10 and starting after it gives 12. Key 11 does not
    // exist, so starting at it also gives 12.
    EXPECT_EQ(got.keys, (std::vector<std::string>{k8(10), k8(12), k8(12)}));

    // Start after the last key of the first leaf: the next leaf's slot 0.
    qox_stor_blk* first = e.fs.peek(bt_leftmost(e.tree.root));
    // A leaf record holds the value first and the key after it, so the key is found val_size bytes
    // in. The first leaf holds 0 to 8, which makes this key 8.
    std::string last(reinterpret_cast<char*>(bt_rec(first, bt_used(first) - 1) + e.descr.val_size), 8);
    got.keys.clear();
    ASSERT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(last), 1, &cbs, 0), 0);
    ASSERT_FALSE(got.keys.empty());
    EXPECT_EQ(got.keys[0], std::string(reinterpret_cast<char*>(bt_rec(e.tree.root, 0) + 8), 8));

    // Skipping: the callback that skips everything below 60 lands on the
    // leaf that holds the separator at or below 60.
    got.keys.clear();
    // The skip callback is asked about separators in the index node and returns nonzero to pass
    // over that child. With 5 / 5 splits the separators run 10, 20 and so on to 60, so the search
    // goes on to the last one that is not above 60. The bounds below leave room for other split
    // points.
    cbs.skip = [](const uint8_t* p, int pl, const uint8_t* k, int kl, void*) {
        return int(full_key(p, pl, k, kl) <= k8(60));
    };
    ASSERT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(last), 1, &cbs, 1), 0);
    ASSERT_EQ(got.keys.size(), 1u);
    EXPECT_GT(got.keys[0], k8(40));
    EXPECT_LE(got.keys[0], k8(60));

    // Past the last key: not found.
    got.keys.clear();
    // The largest key is 78, so nothing lies at or after 1000. That must be reported as an error
    // and not as success with no records.
    std::string end = k8(1000);
    EXPECT_EQ(qox_btree_next(&e.tree, &e.ctx, u8(end), 0, &cbs, 0), -1);
    EXPECT_EQ(e.ctx.error, QOX_ERR_NOT_FOUND);
    EXPECT_TRUE(got.keys.empty());
}

void del_fixed(TreeEnv& e, uint64_t v) {
    std::string k = k8(v);
    ASSERT_EQ(qox_btree_delete(&e.tree, &e.ctx, u8(k)), 0) << v;
    e.ctx.reset();
}

// The root pointer is taken once and stays usable throughout, because shrinking changes the root
// block in place. Only the two leaves are given back, which is why the allocation count drops by 2
// and not 3.
TEST(Btree, DeletesFreeEmptyNodesAndShrinkToEmptyLeaf) {
    TreeEnv e(small_fixed());
    for (uint64_t v = 0; v < 11; v++) put_fixed(e, v);   // leaves [0..4] [5..10]
    qox_stor_blk* root = e.tree.root;
    uint64_t left = bt_leftmost(root);
    // Both child ids are read before any deletion, since the first round of deletes overwrites the
    // leftmost id and removes the entry.
    uint64_t right = qox_get_le64(bt_rec(root, 0));
    uint64_t allocated = e.alloc.allocated;
    // The leftmost child's records go: the first entry's child becomes the
    // leftmost child and the left leaf is freed.
    for (uint64_t v = 0; v < 5; v++) del_fixed(e, v);
    EXPECT_EQ(bt_leftmost(root), right);
    EXPECT_EQ(bt_used(root), 0);
    EXPECT_EQ(e.alloc.allocated, allocated - 1);
    EXPECT_TRUE(qox_stor_blk_freed(e.fs.peek(left)));
    EXPECT_EQ(e.check(), 6);
    // The index root's last child goes: the root becomes an empty leaf.
    for (uint64_t v = 5; v < 11; v++) del_fixed(e, v);
    EXPECT_EQ(bt_used(root), -1);
    EXPECT_EQ(bt_flags(root), BT_NODE_LEAF | BT_NODE_ROOT);
    EXPECT_EQ(bt_level(root), 0u);
    EXPECT_EQ(e.alloc.allocated, allocated - 2);
    EXPECT_EQ(e.check(), 0);
    // And it works as a leaf again, also after a reopen.
    put_fixed(e, 3);
    e.reopen();
    std::string k = k8(3);
    EXPECT_NE(qox_btree_lookup(&e.tree, &e.ctx, u8(k)), nullptr);
    std::string missing = k8(4);
    // The successful lookup's context is reset first, so the error checked below can only come
    // from the failing delete.
    e.ctx.reset();
    EXPECT_EQ(qox_btree_delete(&e.tree, &e.ctx, u8(missing)), -1);
    EXPECT_EQ(e.ctx.error, QOX_ERR_NOT_FOUND);
}

// The mirror case of the test above: the freed leaf is named by an entry and not by the leftmost
// id, so the entry goes and the leftmost id stays.
TEST(Btree, DeleteRightLeafRemovesItsEntry) {
    TreeEnv e(small_fixed());
    for (uint64_t v = 0; v < 11; v++) put_fixed(e, v);
    for (uint64_t v = 5; v < 11; v++) del_fixed(e, v);
    EXPECT_EQ(bt_used(e.tree.root), 0);   // only the leftmost child left
    EXPECT_EQ(e.check(), 5);
}

// Variable keys, 8-byte key unit, leaf slots of 18 bytes.
qox_btree_descr small_vkey(uint16_t flags) { return make_descr(12, 8, 8, 8, 40, flags); }

// Inserting reserves room for v.size() bytes and sets the length; the caller then copies the value
// in, before the context is reset. An empty value is allowed and copies nothing.
void put_v(TreeEnv& e, const std::string& k, const std::string& v) {
    uint8_t* rec = qox_btree_insert_vkey(&e.tree, &e.ctx, u8(k), int(k.size()), int(v.size()));
    ASSERT_NE(rec, nullptr) << k;
    EXPECT_EQ(qox_btree_vrec_len(rec), v.size());
    memcpy(qox_btree_vrec_val(rec), v.data(), v.size());
    e.ctx.reset();
}

// Growth in the middle of a leaf has to move the records behind it. "b" goes from one slot to
// three, so the leaf goes from 3 slots to 5, and "c" must survive both the move away and the move
// back.
TEST(Btree, VariableValueGrowsAndShrinksAcrossSlots) {
    TreeEnv e(small_vkey(BT_FLAG_VKEY | BT_FLAG_CRC));
    put_v(e, "a", "x");
    put_v(e, "b", "y");
    put_v(e, "c", "z");
    qox_stor_blk* leaf = e.tree.root;
    EXPECT_EQ(bt_used(leaf), 3);
    uint8_t* rec = qox_btree_modify_vkey(&e.tree, &e.ctx, u8("b"), 1, 40);   // 2 + 41 + 1 bytes: 3 slots
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(qox_btree_vrec_len(rec), 41);
    // Offset 3 skips the 2-byte length and the existing "y": growing keeps the old value and only
    // the 40 added bytes have to be written.
    memset(rec + 3, 'Y', 40);
    e.ctx.reset();
    EXPECT_EQ(bt_used(leaf), 5);
    EXPECT_EQ(e.check(), 3);
    auto all = e.scan();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].second, "y" + std::string(40, 'Y'));
    EXPECT_EQ(all[2].second, "z");
    // The last argument is a change in length, not a new length: -41 takes the 41-byte value to
    // empty while the record and its key remain.
    rec = qox_btree_modify_vkey(&e.tree, &e.ctx, u8("b"), 1, -41);
    ASSERT_NE(rec, nullptr);
    e.ctx.reset();
    EXPECT_EQ(bt_used(leaf), 3);
    all = e.scan();
    EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(all[2].second, "z");
}

// A one-slot record grows to 2 + 101 + 4 = 107 bytes, which needs 6 slots of 18, and the full leaf
// has none to spare. The record must be found again after the split, and the returned pointer must
// lead to it in whichever half it landed.
TEST(Btree, GrowingValueInFullLeafSplitsFirst) {
    TreeEnv e(small_vkey(BT_FLAG_VKEY));
    int cap = e.descr.leaf_cap;
    int n = 0;
    while (bt_used(e.tree.root) < cap) put_v(e, "k" + std::to_string(100 + n++), "v");
    EXPECT_EQ(e.root_changes, 0);
    uint8_t* rec = qox_btree_modify_vkey(&e.tree, &e.ctx, u8("k105"), 4, 100);
    ASSERT_NE(rec, nullptr);
    memset(rec + 3, 'G', 100);
    e.ctx.reset();
    EXPECT_EQ(e.root_changes, 1);
    EXPECT_EQ(e.check(), n);
    auto all = e.scan();
    ASSERT_EQ(int(all.size()), n);
    // The keys keep three digits, because a 4096-byte block holds far fewer than 900 such slots.
    // Text order is then numeric order, and index 5 is "k105".
    EXPECT_EQ(all[5].second, "v" + std::string(100, 'G'));
}

TEST(Btree, PrefixCompressionAfterSplit) {
    // Key unit 32: a common beginning of at least 32 bytes is moved into
    // the node's prefix area.
    TreeEnv e(make_descr(12, 32, 0, 2, 8, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC));
    // These 40 equal bytes exceed the 32-byte key unit, so both halves qualify for a prefix when
    // the root leaf splits. Each record takes 2 + 1 + 42 = 45 bytes, or two slots of 34.
    const std::string common(40, 'p');
    int n = 0;
    while (e.root_changes == 0) put_v(e, common + char('a' + n / 26) + char('a' + n % 26), "v"), n++;
    qox_stor_blk* left = e.fs.peek(bt_leftmost(e.tree.root));
    qox_stor_blk* right = e.fs.peek(qox_get_le64(bt_rec(e.tree.root, 0)));
    for (qox_stor_blk* b : {left, right}) {
        // The prefix may be longer than 40 bytes when the keys of one half also share the next
        // letter, so only a lower bound is checked.
        EXPECT_GE(bt_plen(b), 40);
        EXPECT_EQ(memcmp(bt_prefix(b), common.data(), 40), 0);
        // The step is the record's slot count, because only the slot that starts a record says
        // whether its key is compressed.
        for (int s = 0; s < bt_used(b); s += bt_rec_slots(&e.tree, b, s)) EXPECT_TRUE(bt_compressed(b, s));
    }
    // A later record that begins with the prefix is stored compressed; one
    // that does not is stored whole.
    put_v(e, common + "zz", "w");
    put_v(e, std::string(40, 'q'), "w");
    EXPECT_EQ(e.check(), n + 2);
    qox_stor_blk* leaf = nullptr;
    std::string k = common + "zz";
    ASSERT_NE(qox_btree_lookup_vkey_node(&e.tree, &e.ctx, u8(k), int(k.size()), &leaf), nullptr);
    bool found = false;
    // Compression is a property of a single record, so the test finds the leaf first and then the
    // record's slot in it.
    int slot = bt_search(&e.tree, leaf, u8(k), int(k.size()), true, &found);
    ASSERT_TRUE(found);
    EXPECT_TRUE(bt_compressed(leaf, slot));
    e.ctx.reset();
    e.reopen();
    auto all = e.scan();
    ASSERT_EQ(int(all.size()), n + 2);
    // "q" sorts after "p", so the uncompressed key comes last and common + "zz" sits at index n,
    // just behind the n original records.
    EXPECT_EQ(all.back().first, std::string(40, 'q'));
    EXPECT_EQ(all[n].first, common + "zz");
}

// 7919 shares no factor with 1000, so the 300 keys are distinct and none overwrites another.
// Values run from 0 to 69 bytes; the longest possible record, 2 + 69 + 6 = 77 bytes, takes 5 slots
// of 18.
TEST(Btree, SplitNeverCutsARecord) {
    // Records of 1 to 5 slots; after every split, each half's table starts
    // with a record and the tree checks.
    TreeEnv e(small_vkey(BT_FLAG_VKEY | BT_FLAG_CRC));
    for (int i = 0; i < 300; i++) {
        std::string k = "key" + std::to_string(i * 7919 % 1000);
        std::string v(size_t(i * 37 % 70), char('a' + i % 26));
        put_v(e, k, v);
    }
    EXPECT_EQ(e.check(), 300);
}


// A root split needs two blocks, a sibling and a new root. The test makes it fail once after the
// first was obtained and once before, and expects the same unchanged tree both times.
TEST(Btree, FailedAllocationLeavesTheTreeWhole) {
    // One region of 1024 blocks that may not be followed by another: the
    // allocator runs out for good.
    TreeEnv e(small_fixed(), 1024);
    for (uint64_t v = 0; v < 10; v++) put_fixed(e, v);   // a full root leaf
    // Filler blocks come straight from the allocator under their own context, until exactly one of
    // the 1024 is left.
    TestCtx filler;
    while (e.alloc.allocated < 1023) ASSERT_NE(qox_stor_clnt_get_blk(&filler, &e.alloc.ops, QOX_STOR_BLK_NONE, 4096, 1), nullptr);
    filler.reset();
    e.alloc.region_size = 0x80000001u;   // a second region would pass 2^32 units
    // The sibling gets the last block, the new root none: the sibling goes
    // back and nothing changed.
    std::string k = k8(55);
    EXPECT_EQ(qox_btree_insert(&e.tree, &e.ctx, u8(k)), nullptr);
    EXPECT_EQ(e.ctx.error, QOX_ERR_NO_SPACE);
    e.ctx.reset();
    // Back at 1023, the sibling was returned. Without that, every failed insertion would use up a
    // block for good.
    EXPECT_EQ(e.alloc.allocated, 1023u);
    EXPECT_EQ(e.root_changes, 0);
    EXPECT_EQ(bt_used(e.tree.root), 10);
    EXPECT_EQ(e.check(), 10);
    EXPECT_EQ(e.scan().size(), 10u);
    // Not even a sibling: the same.
    TestCtx last;
    ASSERT_NE(qox_stor_clnt_get_blk(&last, &e.alloc.ops, QOX_STOR_BLK_NONE, 4096, 1), nullptr);
    last.reset();
    EXPECT_EQ(qox_btree_insert(&e.tree, &e.ctx, u8(k)), nullptr);
    EXPECT_EQ(e.ctx.error, QOX_ERR_NO_SPACE);
    e.ctx.reset();
    EXPECT_EQ(e.check(), 10);
    // Deleting still works and frees room for the next insertion.
    del_fixed(e, 3);
    // The deletion left a free slot in the root leaf, so this insertion needs no split and no new
    // block.
    put_fixed(e, 55);
    EXPECT_EQ(e.check(), 10);
}

// ---- damaged nodes ----------------------------------------------------------------

struct Damaged : ::testing::Test {
    // A two-level tree of variable keys with prefixes, every node on "disk"
    // and out of the cache.
    std::unique_ptr<TreeEnv> e;
    std::vector<std::string> keys;
    // Builds the tree and reopens it so that later reads come from the stored images. Four-digit
    // numbers keep the keys in ascending order, and value lengths cycle from 0 to 22 so records
    // differ in size. Call it once per test, since keys is only appended to.
    void build(uint16_t flags) {
        e = std::make_unique<TreeEnv>(small_vkey(flags));
        for (int i = 0; i < 120; i++) {
            keys.push_back("common/prefix/" + std::to_string(1000 + i * 3));
            put_v(*e, keys.back(), std::string(size_t(i % 23), 'v'));
        }
        ASSERT_EQ(bt_level(e->tree.root), 1u);
        e->reopen();
    }
    // A negative index means the leftmost child, which is stored in the node header and has no
    // entry. Other values are slot numbers in the root.
    uint64_t leaf_id(int i) { return i < 0 ? bt_leftmost(e->tree.root) : qox_get_le64(bt_rec(e->tree.root, i)); }
    // Look every key up; count the failures with 6 and check the rest.
    int lookups_failing() {
        int failed = 0;
        // A key that comes back as not found fails the expectation: damage must show as an I/O
        // error and must not look like a missing record.
        for (const std::string& k : keys) {
            uint8_t* rec = qox_btree_lookup_vkey(&e->tree, &e->ctx, u8(k), int(k.size()));
            if (!rec) {
                EXPECT_EQ(e->ctx.error, QOX_ERR_IO) << k;
                failed++;
            }
            e->ctx.reset();
        }
        return failed;
    }
};

TEST_F(Damaged, FlippedByteFailsWithCrcAndIsCheckedAgain) {
    build(BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
    uint64_t id = leaf_id(-1);
    // This is a reference to the stored image, so flipping a bit here changes the "disk" itself.
    // Flipping the same bit twice restores it.
    std::vector<uint8_t>& img = e->fs.disk[id];
    // The offsets run from the first byte of the node to the last, so a change at either end or in
    // between must be noticed by the checksum.
    for (uint32_t off : {0u, 17u, 22u, 33u, 100u, 3000u, 4095u}) {
        img[off] ^= 0x01;
        int failed = lookups_failing();
        EXPECT_GT(failed, 0) << off;
        // Only keys in the damaged leaf may fail; a bad leaf must not make its siblings
        // unreadable.
        EXPECT_LT(failed, int(keys.size())) << off;
        EXPECT_NE(std::string(qox_stor_blk_damage_last()).find("checksum"), std::string::npos)
            << off << ": " << qox_stor_blk_damage_last();
        // The node is checked again at the next use: still damaged, then
        // repaired.
        EXPECT_EQ(lookups_failing(), failed);
        img[off] ^= 0x01;
        // The cached copy is dropped after the image is repaired, so the next lookups read the
        // repaired bytes.
        e->fs.flush(true);
        EXPECT_EQ(lookups_failing(), 0) << off;
        e->fs.flush(true);
    }
    // A damaged root fails the open.
    uint64_t root = qox_btree_root_id(&e->tree);
    e->ctx.reset();
    // The tree is closed before the root image is damaged, so that the open below has to read the
    // node from the store again.
    qox_btree_fini(&e->tree);
    e->fs.flush(true);
    e->fs.disk[root][200] ^= 0x80;
    EXPECT_EQ(qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0), -1);
    EXPECT_EQ(e->ctx.error, QOX_ERR_IO);
    e->fs.disk[root][200] ^= 0x80;
    e->fs.flush(true);
    e->ctx.reset();
    // The failed open needs no matching fini; the same tree object is simply initialised again
    // once the root is repaired.
    ASSERT_EQ(qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0), 0);
    e->ctx.reset();
    EXPECT_EQ(lookups_failing(), 0);
}

// There is no checksum here, so each field's own check has to notice the damage. The reason text
// is compared as well, so that a case cannot pass because some other check happened to fail first.
TEST_F(Damaged, BadLengthsAndIdsWithoutCrcFailWithSix) {
    build(BT_FLAG_VKEY | BT_FLAG_PREFIX);
    qox_btree_descr d = e->descr;
    // Offsets into a node: the header, the prefix area, the slots, then the table of 2-byte key
    // lengths. Leaf slots are 18 bytes and index slots 16, so the table starts at a different
    // place in each kind of node.
    const uint32_t slots = BT_NODE_HDR + 64;   // prefix area of 8 x 8 bytes
    const uint32_t ktab = slots + d.leaf_cap * 18;
    const uint32_t itab = slots + d.index_cap * 16;
    struct Case {
        const char* why;
        bool in_root;
        uint32_t off;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Multi-byte fields are little-endian. For example {0xff, 0xff} in the used field is -1, which
    // is legal only for an empty root, and {0x40, 0x00} is a key length of 64, the longest key
    // allowed, so the record bound must catch it. The out-of-order case writes at slots + 2
    // because the first record has an empty value and its key follows the length directly.
    const std::vector<Case> cases = {
        {"slots in use past the capacity", false, BT_NODE_USED_OFF, {0xff, 0x7f}, "slots in use"},
        {"leaf with no slot", false, BT_NODE_USED_OFF, {0, 0}, "slots in use"},
        {"negative slots outside the root", false, BT_NODE_USED_OFF, {0xff, 0xff}, "slots in use"},
        {"leaf flag at level 1", false, BT_NODE_LEVEL_OFF, {1, 0}, "level"},
        {"prefix longer than a key", false, BT_NODE_PLEN_OFF, {200, 0}, "prefix length"},
        {"reserved word", false, BT_NODE_RESERVED_OFF, {1}, "reserved"},
        {"descriptor copy", false, 6, {0x11}, "descriptor"},
        {"key length past the key", false, ktab, {0x00, 0x3f}, "key length"},
        {"key length past the record", false, ktab, {0x40, 0x00}, "inside the record"},
        {"compressed key length past the key", false, ktab, {0x00, 0xf0}, "key length"},
        {"first slot starts no record", false, ktab, {0, 0}, "starts no record"},
        {"value length past the maximum", false, slots, {0xff, 0xff}, "value length"},
        {"keys out of order", false, slots + 2 + 0, {0xff}, "order"},
        {"child id of the superblock", true, BT_NODE_LEFTMOST_OFF, {0, 0, 0, 0, 0, 0, 0, 0}, "child id"},
        {"child id of a region descriptor", true, BT_NODE_LEFTMOST_OFF, {1, 0, 0, 0, 0, 0, 0, 0}, "outside"},
        {"child id past the regions", true, BT_NODE_LEFTMOST_OFF, {0, 0, 0, 0, 1, 0, 0, 0}, "outside"},
        {"child id of a data block", true, BT_NODE_LEFTMOST_OFF, {2, 0, 0, 0, 0, 0, 0, 0x80}, "child id"},
        {"child is the root", true, BT_NODE_LEFTMOST_OFF, {}, "level"},
        {"index key length past the slots", true, itab, {0x40, 0x00}, "past"},
    };
    const uint64_t root = qox_btree_root_id(&e->tree);
    for (const Case& c : cases) {
        uint64_t id = c.in_root ? root : leaf_id(-1);
        std::vector<uint8_t> saved = e->fs.disk[id];
        std::vector<uint8_t> bytes = c.bytes;
        // An empty byte list means the root's own id, which is known only at run time. The root
        // then names itself as its child, and the level check has to stop the descent.
        if (bytes.empty()) bytes.resize(8), qox_put_le64(bytes.data(), root);
        // Close, damage the stored node, open again: every node is read
        // back from "disk".
        e->ctx.reset();
        qox_btree_fini(&e->tree);
        e->fs.flush(true);
        // The bytes are changed after eviction; a node still in the cache would hide the damage
        // from the next open.
        memcpy(e->fs.disk[id].data() + c.off, bytes.data(), bytes.size());
        if (qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0) != 0) {
            // Damage in a leaf must not stop the open, which fails only for cases in the root.
            EXPECT_TRUE(c.in_root) << c.why;   // caught by the root's own checks
            EXPECT_EQ(e->ctx.error, QOX_ERR_IO) << c.why;
        } else {
            e->ctx.reset();
            EXPECT_GT(lookups_failing(), 0) << c.why;
            qox_btree_fini(&e->tree);
        }
        // The message is read before the repair and the next open, while it still describes this
        // case.
        EXPECT_NE(std::string(qox_stor_blk_damage_last()).find(c.reason), std::string::npos)
            << c.why << ": " << qox_stor_blk_damage_last();
        // Repair and open for the next case.
        e->ctx.reset();
        e->fs.flush(true);
        e->fs.disk[id] = saved;
        // Both branches above leave the tree closed, so every case opens it again here and proves
        // that the restored image is complete.
        ASSERT_EQ(qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0), 0) << c.why;
        e->ctx.reset();
        ASSERT_EQ(lookups_failing(), 0) << c.why;
    }
}

TEST_F(Damaged, RandomBytesNeverCrashOrOverread) {
    // Without a CRC, any byte of any node may change; reads and the
    // structure check must end in a result or in error 6, within the node.
    build(BT_FLAG_VKEY | BT_FLAG_PREFIX);
    // A constant seed gives the same sequence of damage on every run, so a failing round can be
    // repeated.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> ids = {qox_btree_root_id(&e->tree)};
    for (int i = -1; i < bt_used(e->tree.root); i++) ids.push_back(leaf_id(i == -1 ? -1 : bt_key_idx(e->tree.root, i)));
    uint64_t root = qox_btree_root_id(&e->tree);
    for (int round = 0; round < 300; round++) {
        e->ctx.reset();
        qox_btree_fini(&e->tree);
        e->fs.flush(true);
        std::map<uint64_t, std::vector<uint8_t>> saved;
        for (int n = 0; n < 3; n++) {
            uint64_t id = ids[rng() % ids.size()];
            // The image is saved only at the first hit in a round. If the same node is drawn
            // twice, a second save would keep the damaged bytes as the original.
            if (!saved.count(id)) saved[id] = e->fs.disk[id];
            uint32_t off = rng() % 600;   // header, prefix and the first records
            if (rng() % 2) off = uint32_t(rng() % 4096);
            e->fs.disk[id][off] = uint8_t(rng());
        }
        if (qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0) == 0) {
            e->ctx.reset();
            for (const std::string& k : keys) {
                qox_btree_lookup_vkey(&e->tree, &e->ctx, u8(k), int(k.size()));
                if (e->ctx.status != 0) {
                    // Not found is acceptable here, unlike in lookups_failing, because a random
                    // byte may turn a stored key into another valid key.
                    EXPECT_TRUE(e->ctx.error == QOX_ERR_IO || e->ctx.error == QOX_ERR_NOT_FOUND);
                }
                e->ctx.reset();
            }
            TestCtx sync;
            sync.wakeup = nullptr;
            // The results of the check and of the iteration below are ignored: a changed byte may
            // be harmless or may break the structure. What matters is that both return.
            qox_btree_check(&e->tree, &sync);
            struct Count {
                int n = 0;
            } cnt;
            qox_btree_iter_cbs cbs{};
            cbs.arg = &cnt;
            cbs.record = [](const uint8_t*, int, const uint8_t*, int, uint8_t*, void* a) { static_cast<Count*>(a)->n++; };
            qox_btree_next_vkey(&e->tree, &e->ctx, nullptr, 0, 0, &cbs, 0);
            e->ctx.reset();
            qox_btree_fini(&e->tree);
        } else {
            EXPECT_EQ(e->ctx.error, QOX_ERR_IO);
        }
        e->fs.flush(true);
        // Images go back only after the tree is closed and the cache evicted, so the open below
        // starts from the undamaged nodes.
        for (auto& [id, img] : saved) e->fs.disk[id] = img;
        e->ctx.reset();
        ASSERT_EQ(qox_btree_init(&e->tree, &e->ctx, &e->alloc.ops, root, &e->descr, 0), 0);
    }
    e->ctx.reset();
    EXPECT_EQ(lookups_failing(), 0);
}
}  // namespace
