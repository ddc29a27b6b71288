// Intrusive circular doubly linked lists. A list head is a node that links
// to itself when the list is empty; elements embed a node and are reached
// with qox_container_of / qox_list_entry.
#pragma once

#include "qox/base.h"

struct qox_list {
    qox_list* next;
    qox_list* prev;
};

#define QOX_LIST_INIT(name) {&(name), &(name)}

inline void qox_list_init(qox_list* h) { h->next = h->prev = h; }
inline bool qox_list_empty(const qox_list* h) { return h->next == h; }

inline void qox_list_insert_between(qox_list* n, qox_list* prev, qox_list* next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
// Insert after the head (stack order).
inline void qox_list_add(qox_list* n, qox_list* h) { qox_list_insert_between(n, h, h->next); }
// Insert before the head (queue order).
inline void qox_list_add_tail(qox_list* n, qox_list* h) { qox_list_insert_between(n, h->prev, h); }

// Unlink and leave the node self-linked, so a second delete is harmless and
// qox_list_empty(node) tells whether it is on a list.
inline void qox_list_del(qox_list* n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n->prev = n;
}

// Move every element of `from` to the tail of `to`; `from` becomes empty.
inline void qox_list_splice_tail(qox_list* from, qox_list* to) {
    if (qox_list_empty(from)) return;
    qox_list* first = from->next;
    qox_list* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    qox_list_init(from);
}

#define qox_list_entry(ptr, type, member) qox_container_of(ptr, type, member)
#define qox_list_first_entry(head, type, member) qox_list_entry((head)->next, type, member)

// Iteration; the _safe form allows deleting the current element.
#define qox_list_for_each(pos, head) for (qox_list* pos = (head)->next; pos != (head); pos = pos->next)
#define qox_list_for_each_safe(pos, tmp, head) \
    for (qox_list *pos = (head)->next, *tmp = pos->next; pos != (head); pos = tmp, tmp = pos->next)
