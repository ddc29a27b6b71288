// Intrusive red-black tree. Elements embed an rb_node; the caller walks the
// tree to find the insertion point (usually with qox_rb_search_insert and a
// compare callback), links the node there with rb_link_node and then calls
// rb_insert_fixup to rebalance.
#pragma once

#include "qox/base.h"

struct rb_node {
    uintptr_t parent_color;  // parent pointer; bit 0 is the colour (1 = black)
    rb_node* left;
    rb_node* right;
};

struct rb_root {
    rb_node* node;
};

#define QOX_RB_ROOT {nullptr}

#define rb_entry(ptr, type, member) qox_container_of(ptr, type, member)
// The same from a const node (compare callbacks receive one).
#define rb_entry_const(ptr, type, member) \
    (reinterpret_cast<const type*>(reinterpret_cast<const char*>(ptr) - offsetof(type, member)))

inline rb_node* rb_parent(const rb_node* n) { return reinterpret_cast<rb_node*>(n->parent_color & ~uintptr_t(3)); }

// Link `node` as the child `*link` of `parent` (red, no children).
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
    node->parent_color = reinterpret_cast<uintptr_t>(parent);
    node->left = node->right = nullptr;
    *link = node;
}

inline bool rb_empty(const rb_root* r) { return r->node == nullptr; }

// A node that is on no tree points to itself as parent (set by rb_clear_node).
inline void rb_clear_node(rb_node* n) { n->parent_color = reinterpret_cast<uintptr_t>(n); }
inline bool rb_node_empty(const rb_node* n) { return n->parent_color == reinterpret_cast<uintptr_t>(n); }

QOX_EXPORT void rb_insert_fixup(rb_node* node, rb_root* root);
// Remove `node`; afterwards it is cleared (rb_node_empty is true).
QOX_EXPORT void rb_delete(rb_node* node, rb_root* root);
QOX_EXPORT rb_node* rb_first(const rb_root* root);
QOX_EXPORT rb_node* rb_last(const rb_root* root);
QOX_EXPORT rb_node* rb_next(const rb_node* node);
QOX_EXPORT rb_node* rb_prev(const rb_node* node);

// Compare callback: <0 when `key` orders before the node, >0 after, 0 equal.
typedef int (*rb_cmp_fn)(const void* key, const rb_node* node);

// Search for `key`; the node or null.
QOX_EXPORT rb_node* qox_rb_search(const rb_root* root, const void* key, rb_cmp_fn cmp);
// Insert `node` under `key` unless an equal node exists; returns that node
// (and inserts nothing), or null after inserting.
QOX_EXPORT rb_node* qox_rb_insert(rb_root* root, rb_node* node, const void* key, rb_cmp_fn cmp);
// First node not ordered before `key` (lower bound), or null.
QOX_EXPORT rb_node* qox_rb_lower_bound(const rb_root* root, const void* key, rb_cmp_fn cmp);
