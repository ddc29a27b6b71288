// The gateway caches (see s3_gw_cache.h).
#include "s3_gw_cache.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "qox/base.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace {

// Keeps recently used users, user ids and buckets in bounded caches, each a search tree for the
// keys plus a list ordered by use. A live node is in both; a dropped one waits on a free list for
// reuse or is freed. The new_*_cache_node functions build a node, evicting an old entry when the
// cache is over its capacity, and s3_gw_cache_insert then makes it live. Nodes own their contents,
// so ACLs are released and secrets wiped on the way out. There is no locking here.
constexpr size_t kAccessKeyCmp = 20;
constexpr size_t kEmailCmp = S3_EMAIL_MAX;
constexpr size_t kBucketCmp = S3_BUCKET_NAME_MAX;

// Search key handed through the platform's tree functions, which take one pointer; it lives on the
// caller's stack for one call.
struct cmp_ctx {
    const s3_gw_cache* cache;
    const void* key;
};

s3_gw_cache_node* node_of(rb_node* n) { return rb_entry(n, s3_gw_cache_node, tree); }

// The tree orders by the cache's compare callback; this adapts it to the
// platform's search, which passes the key first.
int tree_cmp(const void* k, const rb_node* n) {
    const auto* c = static_cast<const cmp_ctx*>(k);
    return c->cache->compare(rb_entry_const(n, s3_gw_cache_node, tree), c->key);
}

// init_s3_gw_cache leaves compare null, so the owner has to set it before the first insert or
// lookup.
void check_compare(const s3_gw_cache* c) {
    if (!c->compare) qox_bug("cache without a compare callback");
}

// Remove a live entry from the tree and the LRU list.
void unlink_live(s3_gw_cache* c, s3_gw_cache_node* n) {
    // Both removals go together with the count: a node left in one structure would dangle there
    // once freed or reused.
    rb_delete(&n->tree, &c->tree);
    qox_list_del(&n->link);
    if (--c->live_count < 0) qox_bug("cache live count below zero");
}

void release(s3_gw_cache* c, s3_gw_cache_node* n) {
    if (c->free_node)
        c->free_node(n);
    else
        s3_gw_cache_free_node(n);
}

s3_gw_cache_node* alloc_node() {
    auto* n = static_cast<s3_gw_cache_node*>(qox_zalloc(sizeof(s3_gw_cache_node)));
    if (!n) qox_alloc_failed();
    return n;
}

// A node for a new entry of `kind`: a reused one (its old contents released
// first) or a fresh one.
s3_gw_cache_node* take_node(s3_gw_cache* c, uint8_t kind) {
    s3_gw_cache_node* n = get_s3_gw_cache_node(c);
    if (!n) {
        n = alloc_node();
    } else {
        // A reused node keeps its old kind and contents until now, so the ACL must be released
        // before the wipe erases its pointers.
        if (n->kind == S3_GW_NODE_BUCKET) release_acl_container(&n->u.bucket.acl);
        OPENSSL_cleanse(&n->u, sizeof(n->u));
    }
    rb_clear_node(&n->tree);
    qox_list_init(&n->link);
    n->kind = kind;
    return n;
}

int bounded_cmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }

}  // namespace

void init_s3_gw_cache(s3_gw_cache* c, void* owner, int32_t capacity) {
    c->tree = QOX_RB_ROOT;
    qox_list_init(&c->lru);
    qox_list_init(&c->free_nodes);
    c->live_count = 0;
    c->free_count = 0;
    c->capacity = capacity;
    c->owner = owner;
    c->compare = nullptr;
    c->free_node = nullptr;
}

int s3_gw_cache_cmp_access_key(const s3_gw_cache_node* n, const void* key) {
    return bounded_cmp(static_cast<const char*>(key), n->u.user.access_key_id, kAccessKeyCmp);
}

// Compares the eight bytes as one little-endian number, not byte by byte: 01 00 00... is 1 and
// sorts before 00 01 00..., which is 256. Explicit comparisons avoid the overflow that a
// subtraction would risk.
int s3_gw_cache_cmp_user_id(const s3_gw_cache_node* n, const void* key) {
    const uint64_t a = qox_get_le64(static_cast<const uint8_t*>(key));
    const uint64_t b = qox_get_le64(n->u.user_id.id);
    return a < b ? -1 : a > b ? 1 : 0;
}

int s3_gw_cache_cmp_email(const s3_gw_cache_node* n, const void* key) {
    return bounded_cmp(static_cast<const char*>(key), n->u.user_id.email, kEmailCmp);
}

int s3_gw_cache_cmp_bucket(const s3_gw_cache_node* n, const void* key) {
    return bounded_cmp(static_cast<const char*>(key), n->u.bucket.info.name, kBucketCmp);
}

void s3_gw_cache_free_node(s3_gw_cache_node* n) {
    if (n->kind == S3_GW_NODE_BUCKET) release_acl_container(&n->u.bucket.acl);
    // User entries hold a secret key.
    OPENSSL_cleanse(&n->u, sizeof(n->u));
    qox_free(n);
}

// Gives a node for reuse, or null when the caller has to allocate. Eviction begins above the
// capacity: with capacity 2, a call at 2 live entries evicts none, a call at 3 evicts the least
// recently used, and the insert brings it back to 3.
s3_gw_cache_node* get_s3_gw_cache_node(s3_gw_cache* c) {
    s3_gw_cache_node* n = nullptr;
    if (!qox_list_empty(&c->free_nodes)) {
        n = qox_list_first_entry(&c->free_nodes, s3_gw_cache_node, link);
        qox_list_del(&n->link);
        c->free_count--;
    }
    if (c->live_count > c->capacity) {
        s3_gw_cache_node* victim = qox_list_first_entry(&c->lru, s3_gw_cache_node, link);
        unlink_live(c, victim);
        // The victim serves as the new node unless the free list already gave one; then it is
        // freed.
        if (!n)
            n = victim;
        else
            release(c, victim);
    }
    return n;
}

s3_gw_cache_node* new_user_cache_node(s3_gw_cache* c, const s3_user_info* user) {
    s3_gw_cache_node* n = take_node(c, S3_GW_NODE_USER);
    n->u.user = *user;
    return n;
}

s3_gw_cache_node* new_user_id_cache_node(s3_gw_cache* c, const char* user_id, const char* email) {
    if (!user_id_text_valid(user_id)) qox_bug("bad user id in a cache entry");
    s3_gw_cache_node* n = take_node(c, S3_GW_NODE_USER_ID);
    user_id_hex_to_bin(user_id, n->u.user_id.id);
    // A null address is stored as empty text, and one too long for the field is cut.
    snprintf(n->u.user_id.email, sizeof(n->u.user_id.email), "%s", email ? email : "");
    return n;
}

s3_gw_cache_node* new_bucket_cache_node(s3_gw_cache* c, const s3_bucket_meta* info, const s3_acl* acl) {
    s3_gw_cache_node* n = take_node(c, S3_GW_NODE_BUCKET);
    n->u.bucket.info = *info;
    n->u.bucket.instance_version[0] = n->u.bucket.instance_version[1] = 0;
    // The struct copy brought along the source's tree link, which would point into a tree this
    // copy is not part of.
    rb_clear_node(&n->u.bucket.info.link);
    // The container must be initialised even without an ACL, because every bucket node has it
    // released at the end.
    init_acl_container(&n->u.bucket.acl);
    if (acl) copy_acl_container(acl, &n->u.bucket.acl);
    return n;
}

// Replaces an entry with an equal key. The key must match the node's own field and must not point
// into the old entry, which may be freed before the key is used again.
void s3_gw_cache_insert(s3_gw_cache* c, s3_gw_cache_node* n, const void* key) {
    check_compare(c);
    const cmp_ctx k{c, key};
    if (rb_node* old = qox_rb_search(&c->tree, &k, tree_cmp)) s3_gw_cache_invalidate_node(c, node_of(old));
    n->inserted_ms = get_abs_time_ms();
    qox_list_add_tail(&n->link, &c->lru);
    if (qox_rb_insert(&c->tree, &n->tree, &k, tree_cmp)) qox_bug("cache insert over a live entry");
    c->live_count++;
}

// The returned node stays the cache's own; copy from it before another call can evict or drop it.
s3_gw_cache_node* s3_gw_cache_lookup(s3_gw_cache* c, const void* key) {
    check_compare(c);
    const cmp_ctx k{c, key};
    rb_node* t = qox_rb_search(&c->tree, &k, tree_cmp);
    if (!t) return nullptr;
    s3_gw_cache_node* n = node_of(t);
    const uint64_t now = get_abs_time_ms();
    // Age counts from the insert and a hit does not renew it, so even a busy entry is read afresh
    // after the limit. An age equal to the limit still hits.
    if (now - n->inserted_ms > S3_GW_CACHE_TTL_MS) {
        s3_gw_cache_invalidate_node(c, n);
        return nullptr;
    }
    // The tail is the most recently used end; eviction takes from the front.
    qox_list_del(&n->link);
    qox_list_add_tail(&n->link, &c->lru);
    return n;
}

void s3_gw_cache_invalidate_by_key(s3_gw_cache* c, const void* key) {
    check_compare(c);
    const cmp_ctx k{c, key};
    if (rb_node* t = qox_rb_search(&c->tree, &k, tree_cmp)) s3_gw_cache_invalidate_node(c, node_of(t));
}

void s3_gw_cache_invalidate_node(s3_gw_cache* c, s3_gw_cache_node* n) {
    unlink_live(c, n);
    // A secret does not wait on the free list for the node's next use.
    if (n->kind == S3_GW_NODE_USER) OPENSSL_cleanse(n->u.user.secret_key, sizeof(n->u.user.secret_key));
    // The free list holds at most capacity nodes; beyond that the node is freed. A bucket node
    // waits there with its ACL still attached.
    if (c->free_count < c->capacity) {
        qox_list_add(&n->link, &c->free_nodes);
        c->free_count++;
    } else {
        release(c, n);
    }
}

// Live nodes are freed directly instead of passing through the free list. The final check catches
// a node that was in the tree but not on the list, or a count that drifted.
void flush_s3_gw_cache(s3_gw_cache* c) {
    while (!qox_list_empty(&c->lru)) {
        s3_gw_cache_node* n = qox_list_first_entry(&c->lru, s3_gw_cache_node, link);
        unlink_live(c, n);
        release(c, n);
    }
    while (!qox_list_empty(&c->free_nodes)) {
        s3_gw_cache_node* n = qox_list_first_entry(&c->free_nodes, s3_gw_cache_node, link);
        qox_list_del(&n->link);
        c->free_count--;
        release(c, n);
    }
    if (!rb_empty(&c->tree) || c->live_count != 0 || c->free_count != 0) qox_bug("cache not empty after a flush");
}
