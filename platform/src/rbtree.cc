// Intrusive red-black tree.
//
// Each node keeps its parent pointer and its colour in one word (bit 0 set
// means black; nodes are at least 4-byte aligned, so the low bits of the
// pointer are free). Absent children are null and count as black. The
// rebalancing follows the textbook insert and delete cases; delete carries
// the parent of the possibly-null replacement child explicitly, since there
// is no sentinel node to hang it on.
#include "qox/rbtree.h"

namespace {

constexpr uintptr_t kBlack = 1;

inline bool is_black(const rb_node* n) { return n == nullptr || (n->parent_color & kBlack) != 0; }
inline bool is_red(const rb_node* n) { return !is_black(n); }
inline void set_black(rb_node* n) { n->parent_color |= kBlack; }
inline void set_red(rb_node* n) { n->parent_color &= ~kBlack; }
inline void copy_color(rb_node* to, const rb_node* from) {
    to->parent_color = (to->parent_color & ~kBlack) | (from->parent_color & kBlack);
}
inline void set_parent(rb_node* n, rb_node* p) {
    n->parent_color = reinterpret_cast<uintptr_t>(p) | (n->parent_color & kBlack);
}

// Make `repl` take the place of `old` under `parent` (or as the root).
inline void replace_child(rb_node* parent, rb_node* old, rb_node* repl, rb_root* root) {
    if (parent == nullptr)
        root->node = repl;
    else if (parent->left == old)
        parent->left = repl;
    else
        parent->right = repl;
}

void rotate_left(rb_node* x, rb_root* root) {
    rb_node* y = x->right;
    rb_node* p = rb_parent(x);
    x->right = y->left;
    if (y->left) set_parent(y->left, x);
    set_parent(y, p);
    replace_child(p, x, y, root);
    y->left = x;
    set_parent(x, y);
}

void rotate_right(rb_node* x, rb_root* root) {
    rb_node* y = x->left;
    rb_node* p = rb_parent(x);
    x->left = y->right;
    if (y->right) set_parent(y->right, x);
    set_parent(y, p);
    replace_child(p, x, y, root);
    y->right = x;
    set_parent(x, y);
}

rb_node* leftmost(rb_node* n) {
    while (n->left) n = n->left;
    return n;
}

rb_node* rightmost(rb_node* n) {
    while (n->right) n = n->right;
    return n;
}

// Restore the black height after a black node was unlinked from `parent`;
// `x` (possibly null) is the subtree that took its place and is one black
// short.
void delete_fixup(rb_node* x, rb_node* parent, rb_root* root) {
    while (x != root->node && is_black(x)) {
        if (x == parent->left) {
            // The sibling exists: its side carries at least one black node.
            rb_node* w = parent->right;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_left(parent, root);
                w = parent->right;
            }
            if (is_black(w->left) && is_black(w->right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            if (is_black(w->right)) {
                set_black(w->left);
                set_red(w);
                rotate_right(w, root);
                w = parent->right;
            }
            copy_color(w, parent);
            set_black(parent);
            set_black(w->right);
            rotate_left(parent, root);
        } else {
            rb_node* w = parent->left;
            if (is_red(w)) {
                set_black(w);
                set_red(parent);
                rotate_right(parent, root);
                w = parent->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                set_red(w);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            if (is_black(w->left)) {
                set_black(w->right);
                set_red(w);
                rotate_left(w, root);
                w = parent->left;
            }
            copy_color(w, parent);
            set_black(parent);
            set_black(w->left);
            rotate_right(parent, root);
        }
        x = root->node;
        break;
    }
    if (x) set_black(x);
}

}  // namespace

void rb_insert_fixup(rb_node* z, rb_root* root) {
    rb_node* p;
    while ((p = rb_parent(z)) != nullptr && is_red(p)) {
        // A red parent is never the root, so the grandparent exists.
        rb_node* g = rb_parent(p);
        if (p == g->left) {
            rb_node* u = g->right;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                z = g;
                continue;
            }
            if (z == p->right) {
                rotate_left(p, root);
                z = p;
                p = rb_parent(z);
            }
            set_black(p);
            set_red(g);
            rotate_right(g, root);
        } else {
            rb_node* u = g->left;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                z = g;
                continue;
            }
            if (z == p->left) {
                rotate_right(p, root);
                z = p;
                p = rb_parent(z);
            }
            set_black(p);
            set_red(g);
            rotate_left(g, root);
        }
    }
    set_black(root->node);
}

void rb_delete(rb_node* z, rb_root* root) {
    rb_node* child;
    rb_node* parent;
    bool removed_black;

    if (z->left == nullptr || z->right == nullptr) {
        // At most one child: it moves up into z's place.
        child = z->left ? z->left : z->right;
        parent = rb_parent(z);
        removed_black = is_black(z);
        replace_child(parent, z, child, root);
        if (child) set_parent(child, parent);
    } else {
        // Two children: z's successor y (no left child) takes z's place and
        // colour; the node effectively removed is y's old position.
        rb_node* y = leftmost(z->right);
        removed_black = is_black(y);
        child = y->right;
        if (rb_parent(y) == z) {
            parent = y;
        } else {
            parent = rb_parent(y);
            parent->left = child;
            if (child) set_parent(child, parent);
            y->right = z->right;
            set_parent(y->right, y);
        }
        replace_child(rb_parent(z), z, y, root);
        y->parent_color = z->parent_color;
        y->left = z->left;
        set_parent(y->left, y);
    }

    if (removed_black) delete_fixup(child, parent, root);
    z->left = z->right = nullptr;
    rb_clear_node(z);
}

rb_node* rb_first(const rb_root* root) { return root->node ? leftmost(root->node) : nullptr; }

rb_node* rb_last(const rb_root* root) { return root->node ? rightmost(root->node) : nullptr; }

rb_node* rb_next(const rb_node* node) {
    if (rb_node_empty(node)) return nullptr;
    if (node->right) return leftmost(node->right);
    rb_node* p;
    while ((p = rb_parent(node)) != nullptr && node == p->right) node = p;
    return p;
}

rb_node* rb_prev(const rb_node* node) {
    if (rb_node_empty(node)) return nullptr;
    if (node->left) return rightmost(node->left);
    rb_node* p;
    while ((p = rb_parent(node)) != nullptr && node == p->left) node = p;
    return p;
}

rb_node* qox_rb_search(const rb_root* root, const void* key, rb_cmp_fn cmp) {
    rb_node* n = root->node;
    while (n) {
        int c = cmp(key, n);
        if (c < 0)
            n = n->left;
        else if (c > 0)
            n = n->right;
        else
            return n;
    }
    return nullptr;
}

rb_node* qox_rb_insert(rb_root* root, rb_node* node, const void* key, rb_cmp_fn cmp) {
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        int c = cmp(key, parent);
        if (c < 0)
            link = &parent->left;
        else if (c > 0)
            link = &parent->right;
        else
            return parent;
    }
    rb_link_node(node, parent, link);
    rb_insert_fixup(node, root);
    return nullptr;
}

rb_node* qox_rb_lower_bound(const rb_root* root, const void* key, rb_cmp_fn cmp) {
    rb_node* n = root->node;
    rb_node* best = nullptr;
    while (n) {
        if (cmp(key, n) <= 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}
