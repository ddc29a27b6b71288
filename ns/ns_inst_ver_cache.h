// The directory instance-version cache: the newest instance version seen per
// directory, for checks that skip reading the directory record (flag 0x20000
// of name and listing messages). At most NS_IVC_MAX directories, least
// recently used evicted first. Memory only; lost with the process.
#pragma once

#include <cstdint>

#include "ns_format.h"
#include "qox/list.h"
#include "qox/rbtree.h"

enum : uint32_t { NS_IVC_MAX = 10000 };

struct ns_inst_ver_entry {
    rb_node node;
    qox_list lru;
    qox_stor_inst_ver ver;
    uint32_t len;
    uint8_t name[];
};

struct ns_inst_ver_cache {
    rb_root tree;
    qox_list lru;       // least recently used first
    uint32_t count;
};

void ns_inst_ver_cache_init(ns_inst_ver_cache* c);
void ns_inst_ver_cache_fini(ns_inst_ver_cache* c);
// The entry of a directory (then the most recently used), or null.
ns_inst_ver_entry* ns_inst_ver_cache_find_entry(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len);
void ns_inst_ver_cache_add_entry(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len, qox_stor_inst_ver v);
void free_inst_ver_entry(ns_inst_ver_cache* c, ns_inst_ver_entry* e);
// The check of a directory's version `v`: 0 passed (a newer or unknown
// version is remembered), QOX_ERR_DIR_VERSION when the cache knows a newer one.
uint32_t ns_inst_ver_check(ns_inst_ver_cache* c, const uint8_t* name, uint32_t len, qox_stor_inst_ver v);
