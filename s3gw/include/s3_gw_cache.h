// The gateway's caches of user and bucket records: a bounded map with
// least-recently-used eviction and a fixed lifetime of 5000 ms per entry,
// counted from its insertion and never renewed by use. Released nodes are
// kept on a free list (at most `capacity` of them) for the next insert.
//
// Four instances live in the engine (s3_gw_engine.h): users by access key
// id, e-mail by user id, user id by e-mail and buckets by name. The user
// caches are consulted only while engine flag 2 is set, the bucket cache
// only while flag 1 is set; entries are inserted whatever the flags say.
//
// Eviction happens when a node is asked for, before the insert, so a cache
// holds at most capacity + 1 entries. Everything runs on the loop thread.
#pragma once

#include <cstdint>

#include "qox/list.h"
#include "qox/rbtree.h"
#include "quarn_req.h"
#include "s3_account_records.h"
#include "s3_acl.h"
#include "s3_bucket_meta.h"

constexpr int S3_GW_CACHE_CAPACITY = 1000;
constexpr uint64_t S3_GW_CACHE_TTL_MS = 5000;

struct s3_gw_cache_node;

// Orders an entry against a key: negative when the key orders before it.
typedef int (*s3_gw_cache_cmp_fn)(const s3_gw_cache_node* n, const void* key);
typedef void (*s3_gw_cache_free_fn)(s3_gw_cache_node* n);

enum s3_gw_cache_kind : uint8_t {
    S3_GW_NODE_USER = 1,        // s3_user_info, keyed by access key id (20 characters)
    S3_GW_NODE_USER_ID = 2,     // user id and e-mail, keyed by 8-byte id or by e-mail
    S3_GW_NODE_BUCKET = 3,      // bucket record and ACL, keyed by bucket name
};

struct s3_gw_cache_node {
    rb_node tree;
    qox_list link;              // in `lru` or `free_nodes`
    uint64_t inserted_ms;
    uint8_t kind;
    union {
        s3_user_info user;
        struct {
            uint8_t id[8];
            char email[S3_EMAIL_MAX + 1];
        } user_id;
        struct {
            s3_bucket_meta info;
            uint64_t instance_version[2];   // of the bucket's name record
            s3_acl acl;
        } bucket;
    } u;
};

struct s3_gw_cache {
    rb_root tree;
    qox_list lru;               // least recently used first
    qox_list free_nodes;
    int32_t live_count;
    int32_t free_count;
    int32_t capacity;
    void* owner;
    s3_gw_cache_cmp_fn compare;
    s3_gw_cache_free_fn free_node;
};

void init_s3_gw_cache(s3_gw_cache* c, void* owner, int32_t capacity);
// The compare callbacks of the four caches and the one free callback.
int s3_gw_cache_cmp_access_key(const s3_gw_cache_node* n, const void* key);   // key: text
int s3_gw_cache_cmp_user_id(const s3_gw_cache_node* n, const void* key);      // key: 8 bytes
int s3_gw_cache_cmp_email(const s3_gw_cache_node* n, const void* key);        // key: text
int s3_gw_cache_cmp_bucket(const s3_gw_cache_node* n, const void* key);       // key: text
void s3_gw_cache_free_node(s3_gw_cache_node* n);

// A node for a new entry: a free node when there is one, else null (the
// caller allocates). Evicts the least recently used entry first when the
// cache holds more than its capacity.
s3_gw_cache_node* get_s3_gw_cache_node(s3_gw_cache* c);
s3_gw_cache_node* new_user_cache_node(s3_gw_cache* c, const s3_user_info* user);
// `user_id`: 16 hexadecimal digits.
s3_gw_cache_node* new_user_id_cache_node(s3_gw_cache* c, const char* user_id, const char* email);
s3_gw_cache_node* new_bucket_cache_node(s3_gw_cache* c, const s3_bucket_meta* info, const s3_acl* acl);

void s3_gw_cache_insert(s3_gw_cache* c, s3_gw_cache_node* n, const void* key);
// The entry, or null; an entry older than 5000 ms is removed and not served.
s3_gw_cache_node* s3_gw_cache_lookup(s3_gw_cache* c, const void* key);
void s3_gw_cache_invalidate_by_key(s3_gw_cache* c, const void* key);
void s3_gw_cache_invalidate_node(s3_gw_cache* c, s3_gw_cache_node* n);
// Release every live and free entry.
void flush_s3_gw_cache(s3_gw_cache* c);
