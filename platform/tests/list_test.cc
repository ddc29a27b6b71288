/*
 * Exercises an intrusive doubly linked list: the link node sits inside the caller's struct, and
 * heads are nodes of the same type. Both tests link items on the stack to a head, change the list
 * and compare its order with an expected sequence. The comparison goes through one helper that
 * walks the ring both ways, so a bad backward link shows up too.
 */
#include "qox/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct item {
    int v;
    qox_list link;
};

std::vector<int> values(qox_list* head) {
    std::vector<int> out;
    qox_list_for_each(p, head) out.push_back(qox_list_entry(p, item, link)->v);
    // The backward links must describe the same sequence.
    std::vector<int> back;
    // Walking prev meets the last item first, so values go in at the front: 0, 1, 2 is met as 2,
    // 1, 0 and still ends up in list order.
    for (qox_list* p = head->prev; p != head; p = p->prev) back.insert(back.begin(), qox_list_entry(p, item, link)->v);
    EXPECT_EQ(out, back);
    return out;
}

TEST(List, AddOrderDeleteAndSplice) {
    qox_list a = QOX_LIST_INIT(a);
    qox_list b;
    qox_list_init(&b);
    EXPECT_TRUE(qox_list_empty(&a));

    item it[6];
    for (int i = 0; i < 6; i++) it[i].v = i;
    qox_list_add_tail(&it[1].link, &a);
    qox_list_add_tail(&it[2].link, &a);
    qox_list_add(&it[0].link, &a);          // to the front
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(qox_list_first_entry(&a, item, link)->v, 0);

    // A deleted node is self-linked; deleting it again changes nothing.
    qox_list_del(&it[1].link);
    EXPECT_TRUE(qox_list_empty(&it[1].link));
    qox_list_del(&it[1].link);
    EXPECT_EQ(values(&a), (std::vector<int>{0, 2}));

    qox_list_add_tail(&it[3].link, &b);
    qox_list_add_tail(&it[4].link, &b);
    qox_list_splice_tail(&b, &a);
    EXPECT_TRUE(qox_list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{0, 2, 3, 4}));

    // Splicing an empty list is a no-op; splicing into an empty one moves all.
    qox_list_splice_tail(&b, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{0, 2, 3, 4}));
    qox_list_splice_tail(&a, &b);
    EXPECT_TRUE(qox_list_empty(&a));
    EXPECT_EQ(values(&b), (std::vector<int>{0, 2, 3, 4}));
}

TEST(List, SafeIterationDeletesCurrent) {
    qox_list h = QOX_LIST_INIT(h);
    item it[10];
    for (int i = 0; i < 10; i++) {
        it[i].v = i;
        qox_list_add_tail(&it[i].link, &h);
    }
    // Deleting p links it to itself, so a plain walk would stay on p for ever; the safe form keeps
    // its next step in tmp.
    qox_list_for_each_safe(p, tmp, &h) {
        if (qox_list_entry(p, item, link)->v % 3 != 0) qox_list_del(p);
    }
    EXPECT_EQ(values(&h), (std::vector<int>{0, 3, 6, 9}));
    qox_list_for_each_safe(p, tmp, &h) qox_list_del(p);
    EXPECT_TRUE(qox_list_empty(&h));
}

}  // namespace
