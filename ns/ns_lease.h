// Directory leases: shared and exclusive leases on directory names, held by
// a client's lease id for at most NS_LEASE_MS, with requests that conflict
// waiting up to NS_LEASE_WAIT_MS in per-directory queues. Memory only.
#pragma once

#include <cstdint>

#include "qox/list.h"
#include "qox/loop.h"
#include "qox/rbtree.h"

struct ns_service;
struct qox_stor_req;
struct qox_msg;

inline constexpr uint32_t NS_LEASE_MS = 10000;
inline constexpr uint32_t NS_LEASE_WAIT_MS = 5000;
inline constexpr uint32_t NS_LEASE_IDLE_MAX = 4;
inline constexpr uint32_t NS_LEASE_QUIET_US = 10000000;   // no lease in the first 10 s of a server
inline constexpr uint32_t NS_LEASE_NONE = 0;
inline constexpr uint32_t NS_LEASE_TYPE_SHARED = 1;
inline constexpr uint32_t NS_LEASE_TYPE_EXCLUSIVE = 2;

struct ns_dir_name_table {
    rb_root tree;
    qox_list idle;          // oldest first
    uint32_t nidle;
    uint32_t count;
    ns_service* ns;
};

struct ns_lease_ref {
    qox_list link;
    uint64_t lease_id;
};

struct ns_dir_name_entry {
    rb_node node;
    ns_dir_name_table* table;
    qox_list excl_q;        // waiting requests (ns_lease_waiter.link), oldest first
    qox_list shared_q;
    qox_list idle_link;     // on the idle list, or self-linked
    uint32_t shared_waiters;
    uint32_t excl_waiters;
    uint32_t granted;
    uint32_t type;
    qox_list leases;        // ns_lease_ref
    qox_timer timer;
    uint32_t len;
    uint8_t name[];
};

// The per-request state of a lease request.
struct ns_lease_waiter {
    qox_stor_req* req;
    ns_dir_name_entry* rec;
    qox_list link;
    qox_timer timer;
    qox_msg* msg;
    uint32_t timer_set;
};

void ns_dir_name_table_init(ns_dir_name_table* t, ns_service* ns);
void ns_dir_name_table_fini(ns_dir_name_table* t);
void ns_lease_req(qox_stor_req* req);
ns_dir_name_entry* ns_find_dir_name_entry(ns_dir_name_table* t, const uint8_t* name, uint32_t len);
ns_lease_ref* ns_find_lease_ref(ns_dir_name_entry* e, uint64_t lease_id);
void ns_put_lease_by_lease_ref(ns_dir_name_entry* e, ns_lease_ref* l);
// The name of `e` was deleted: its leases end, its waiters fail with 75.
void ns_rm_dir_name_entry(ns_dir_name_entry* e);
