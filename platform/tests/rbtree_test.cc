/*
 * Exercises the intrusive red-black tree by running it beside a std::set that holds the same keys.
 * Nodes live inside elements of a vector, and the tree only links them, so the vector must not be
 * resized while any of them is in a tree. After batches of inserts and deletes check_tree verifies
 * colours, black heights, parent links and both walking directions against the set. Smaller cases
 * cover ascending inserts, lower bounds and the state of a removed node.
 */
#include "qox/rbtree.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// The node is embedded in the element, and rb_entry_const finds the element back from the node's
// address.
struct elem {
    int key;
    rb_node node;
};

int cmp_key(const void* key, const rb_node* n) {
    int k = *static_cast<const int*>(key);
    int v = rb_entry_const(n, elem, node)->key;
    // Comparing instead of subtracting keeps the sign right for any two ints, since k - v could
    // overflow.
    return k < v ? -1 : k > v ? 1 : 0;
}

int key_of(const rb_node* n) { return rb_entry_const(n, elem, node)->key; }
// The low bit of parent_color is the colour, 1 for black. A null child counts as black, so callers
// need no separate test for leaves.
bool black(const rb_node* n) { return n == nullptr || (n->parent_color & 1); }

// Checks every red-black property and parent link below `n`; returns the
// black height and appends the keys in order.
int check_subtree(const rb_node* n, const rb_node* parent, std::vector<int>* keys) {
    // An empty subtree has black height 1, so a lone black node returns 2 and a lone red one 1.
    // The two sides of a node must return equal numbers.
    if (n == nullptr) return 1;
    EXPECT_EQ(rb_parent(n), parent) << "parent link of " << key_of(n);
    if (!black(n)) {
        EXPECT_TRUE(black(n->left) && black(n->right)) << "red node " << key_of(n) << " has a red child";
    }
    int hl = check_subtree(n->left, n, keys);
    keys->push_back(key_of(n));
    int hr = check_subtree(n->right, n, keys);
    EXPECT_EQ(hl, hr) << "black heights differ under " << key_of(n);
    return hl + (black(n) ? 1 : 0);
}

void check_tree(const rb_root* root, const std::set<int>& model) {
    if (root->node) {
        EXPECT_TRUE(black(root->node)) << "red root";
    }
    std::vector<int> keys;
    check_subtree(root->node, nullptr, &keys);
    // A failed ASSERT leaves only this helper, not the test that called it, which is why the
    // random test looks at HasFatalFailure afterwards.
    ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end()));

    // Forward and backward walks agree with the model.
    std::vector<int> fwd, bwd;
    for (rb_node* n = rb_first(root); n; n = rb_next(n)) fwd.push_back(key_of(n));
    // Keys met from last to first are put at the front, so the result is ascending and can be
    // compared directly.
    for (rb_node* n = rb_last(root); n; n = rb_prev(n)) bwd.insert(bwd.begin(), key_of(n));
    EXPECT_EQ(fwd, keys);
    EXPECT_EQ(bwd, keys);
}

TEST(RbTree, RandomInsertDeleteMatchesSet) {
    constexpr int kRange = 4000;
    std::vector<elem> pool(kRange);
    for (int i = 0; i < kRange; i++) {
        pool[i].key = i;
        rb_clear_node(&pool[i].node);
    }
    rb_root root = QOX_RB_ROOT;
    std::set<int> model;
    std::mt19937 rng(12345);

    for (int op = 1; op <= 100000; op++) {
        int k = static_cast<int>(rng() % kRange);
        elem* e = &pool[k];
        // Lean towards inserts in the first half, deletes in the second, so
        // the tree both grows large and drains.
        bool want_insert = (rng() % 100) < (op < 50000 ? 60u : 40u);
        if (want_insert) {
            // Key k belongs to pool[k] alone, so a duplicate insert passes the very node that is
            // already linked. The insert must return it without touching its links, or the tree
            // would be damaged and the next check_tree would fail.
            rb_node* dup = qox_rb_insert(&root, &e->node, &k, cmp_key);
            if (model.count(k)) {
                EXPECT_EQ(dup, &e->node);
            } else {
                EXPECT_EQ(dup, nullptr);
                EXPECT_FALSE(rb_node_empty(&e->node));
                model.insert(k);
            }
        } else {
            rb_node* n = qox_rb_search(&root, &k, cmp_key);
            if (model.count(k)) {
                ASSERT_EQ(n, &e->node);
                rb_delete(n, &root);
                EXPECT_TRUE(rb_node_empty(&e->node));
                model.erase(k);
            } else {
                EXPECT_EQ(n, nullptr);
            }
        }
        // The check walks the whole tree, so it runs on every 2000th operation instead of after
        // each one.
        if (op % 2000 == 0) {
            check_tree(&root, model);
            if (HasFatalFailure()) return;
        }
    }
    // Drain in order.
    while (!rb_empty(&root)) {
        rb_node* n = rb_first(&root);
        model.erase(key_of(n));
        rb_delete(n, &root);
    }
    // A key left in the model here would mean that the tree had lost it earlier.
    EXPECT_TRUE(model.empty());
}

TEST(RbTree, SequentialKeysStayBalanced) {
    // Ascending inserts are the classic degenerate case for an unbalanced tree.
    constexpr int kN = 1 << 12;
    std::vector<elem> pool(kN);
    rb_root root = QOX_RB_ROOT;
    std::set<int> model;
    for (int i = 0; i < kN; i++) {
        pool[i].key = i;
        ASSERT_EQ(qox_rb_insert(&root, &pool[i].node, &pool[i].key, cmp_key), nullptr);
        model.insert(i);
    }
    check_tree(&root, model);
    int depth = 0;
    // Ascending keys go in at the right edge, so the depth is measured there by climbing from the
    // last node to the root. A red-black tree of n nodes is at most 2 * log2(n + 1) high; for 4096
    // nodes the logarithm is just above 12, rounded up to 13.
    for (rb_node* n = rb_last(&root); n; n = rb_parent(n)) depth++;
    EXPECT_LE(depth, 2 * 13);
    // Delete every other key from the front and check again.
    for (int i = 0; i < kN; i += 2) {
        rb_delete(&pool[i].node, &root);
        model.erase(i);
    }
    check_tree(&root, model);
}

TEST(RbTree, NavigationAndLowerBound) {
    rb_root root = QOX_RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    int probe = 5;
    EXPECT_EQ(qox_rb_lower_bound(&root, &probe, cmp_key), nullptr);

    std::vector<elem> pool(5);
    const int keys[] = {10, 20, 30, 40, 50};
    for (int i = 0; i < 5; i++) {
        pool[i].key = keys[i];
        ASSERT_EQ(qox_rb_insert(&root, &pool[i].node, &keys[i], cmp_key), nullptr);
    }
    EXPECT_EQ(key_of(rb_first(&root)), 10);
    EXPECT_EQ(key_of(rb_last(&root)), 50);
    EXPECT_EQ(rb_next(rb_last(&root)), nullptr);
    EXPECT_EQ(rb_prev(rb_first(&root)), nullptr);

    struct {
        int key;
        int expect;   // -1: none
    } cases[] = {{0, 10}, {10, 10}, {11, 20}, {30, 30}, {49, 50}, {50, 50}, {51, -1}};
    // The lower bound is the smallest key not less than the probe: 10 finds itself, 11 moves on to
    // 20, and 51 lies past the last key and finds nothing.
    for (const auto& c : cases) {
        rb_node* n = qox_rb_lower_bound(&root, &c.key, cmp_key);
        if (c.expect < 0)
            EXPECT_EQ(n, nullptr) << c.key;
        else
            EXPECT_EQ(n ? key_of(n) : -1, c.expect) << c.key;
    }

    // A removed node is cleared and walks nowhere.
    rb_delete(&pool[2].node, &root);
    EXPECT_TRUE(rb_node_empty(&pool[2].node));
    EXPECT_EQ(rb_next(&pool[2].node), nullptr);
    // With 30 gone, the successor of 20 must be 40, and a lower bound of 25 must skip the removed
    // node too.
    EXPECT_EQ(key_of(rb_next(&pool[1].node)), 40);
    probe = 25;
    EXPECT_EQ(key_of(qox_rb_lower_bound(&root, &probe, cmp_key)), 40);

    // Deleting down to one node and then none leaves an empty root.
    for (int i : {0, 1, 3}) rb_delete(&pool[i].node, &root);
    // Only key 50 is left, so it has to be first and last at once.
    EXPECT_EQ(rb_first(&root), &pool[4].node);
    EXPECT_EQ(rb_first(&root), rb_last(&root));
    rb_delete(&pool[4].node, &root);
    EXPECT_TRUE(rb_empty(&root));
}

}  // namespace
