/*
 * Remembers the newest instance version seen for a name and refuses older ones. Each entry sits
 * both in a tree ordered by name and in a list ordered by use; a find moves it to the tail, and
 * adding to a full cache evicts from the head. A name not in the cache is accepted with whatever
 * version comes and starts from there.
 */
#include "ns_inst_ver_cache.h"

#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"

namespace {

struct name_key {
    const uint8_t* p;
    uint32_t len;
};

// Bytes over the shorter length, then the shorter name first.
int name_cmp(const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
    // "ab" against "abc" ties on two bytes, then sorts first as the shorter; "b" against "abc" is
    // decided by the first byte.
    int r = memcmp(a, b, alen < blen ? alen : blen);
    if (r) return r;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

int ns_inst_ver_entry_cmp(const void* key, const rb_node* n) {
    auto* k = static_cast<const name_key*>(key);
    auto* e = rb_entry_const(n, ns_inst_ver_entry, node);
    return name_cmp(k->p, k->len, e->name, e->len);
}

void ns_inst_ver_touch(ns_inst_ver_cache* c, ns_inst_ver_entry* e) {
    qox_list_del(&e->lru);
    qox_list_add_tail(&e->lru, &c->lru);
}

ns_inst_ver_entry* create_inst_ver_entry(const uint8_t* name, uint32_t len, qox_stor_inst_ver v) {
    auto* e = static_cast<ns_inst_ver_entry*>(qox_malloc(sizeof(ns_inst_ver_entry) + len));
    if (!e) qox_alloc_failed();
    rb_clear_node(&e->node);
    qox_list_init(&e->lru);
    e->ver = v;
    e->len = len;
    memcpy(e->name, name, len);
    return e;
}

// Evicts before inserting, so the count never passes NS_IVC_MAX and the new entry cannot be its
// own victim.
void add_inst_ver_entry(ns_inst_ver_cache* c, ns_inst_ver_entry* e) {
    while (c->count > NS_IVC_MAX - 1) free_inst_ver_entry(c, qox_list_first_entry(&c->lru, ns_inst_ver_entry, lru));
    name_key k{e->name, e->len};
    qox_rb_insert(&c->tree, &e->node, &k, ns_inst_ver_entry_cmp);
    qox_list_add_tail(&e->lru, &c->lru);
    c->count++;
}

}  // namespace

void ns_inst_ver_cache_init(ns_inst_ver_cache* c) {
    c->tree = QOX_RB_ROOT;
    qox_list_init(&c->lru);
    c->count = 0;
}

void ns_inst_ver_cache_fini(ns_inst_ver_cache* c) {
    while (!qox_list_empty(&c->lru)) free_inst_ver_entry(c, qox_list_first_entry(&c->lru, ns_inst_ver_entry, lru));
}

// A hit also counts as a use and reorders the list. The pointer holds only until the entry is
// evicted or freed.
ns_inst_ver_entry* ns_inst_ver_cache_find_entry(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len) {
    name_key k{name, len};
    rb_node* n = qox_rb_search(&c->tree, &k, ns_inst_ver_entry_cmp);
    if (!n) return nullptr;
    auto* e = rb_entry(n, ns_inst_ver_entry, node);
    ns_inst_ver_touch(c, e);
    return e;
}

// Does not look for an existing entry; ns_inst_ver_check calls it only after a find has failed.
void ns_inst_ver_cache_add_entry(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len, qox_stor_inst_ver v) {
    add_inst_ver_entry(c, create_inst_ver_entry(name, len, v));
}

// Unlinks from both structures before freeing, since either would otherwise keep a dangling
// pointer.
void free_inst_ver_entry(ns_inst_ver_cache* c, ns_inst_ver_entry* e) {
    qox_list_del(&e->lru);
    rb_delete(&e->node, &c->tree);
    c->count--;
    qox_free(e);
}

uint32_t ns_inst_ver_check(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len, qox_stor_inst_ver v) {
    ns_inst_ver_entry* e = ns_inst_ver_cache_find_entry(c, name, len);
    if (!e) {
        ns_inst_ver_cache_add_entry(c, name, len, v);
        return 0;
    }
    // With {5,3} cached, {5,2} is refused, {5,3} passes unchanged, and {5,4} or {6,0} passes and
    // replaces it, so a cached version never goes back.
    int r = ns_inst_ver_cmp(e->ver, v);
    if (r > 0) return QOX_ERR_DIR_VERSION;
    if (r < 0) e->ver = v;
    return 0;
}
