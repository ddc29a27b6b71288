// Guards on objects being created: a (name, object location) pair that a
// client announces before it creates the object (name op 4) and that its
// guarded name create (op 1 with 0x4) requires and drops. While a guard
// lives, the object server of its location is asked every second timer run
// whether it still creates the object; an answer of 8 ends the guard.
// Memory only.
#pragma once

#include <cstdint>

#include "ns_format.h"
#include "qox/list.h"
#include "qox/loop.h"
#include "qox/msg.h"
#include "qox/rbtree.h"

struct ns_service;

inline constexpr uint32_t NS_GUARD_PERIOD_MS = 40000;
inline constexpr uint32_t NS_PROBE_MSG_SIZE = 672;
inline constexpr uint32_t NS_PROBE_OFF_LOC = 80;
inline constexpr uint32_t NS_PROBE_OFF_OP = 152;
inline constexpr uint32_t NS_PROBE_OFF_FLAGS = 156;
inline constexpr uint32_t NS_PROBE_OP = 7;
inline constexpr uint32_t NS_PROBE_FLAGS = 0x200000;

struct ns_guard_table {
    ns_service* ns;
    rb_root tree;           // by object location
    qox_list dropped;       // dropped guards whose probe is still in flight
    qox_timer timer;
    uint64_t tick;
    uint64_t count;
};

// The name of a guard: its length, prefix length, and where its bytes are.
struct ns_name_desc {
    uint16_t len;
    uint16_t prefix_len;
    const uint8_t* bytes;
};

struct ns_guard_entry {
    rb_node node;
    ns_guard_table* table;
    qox_msg* probe;         // in flight, or null
    uint32_t dropped;       // dropped while its probe was in flight
    qox_list drop_link;     // on the table's dropped list while dropped
    uint64_t deadline;      // probed by the first timer run whose tick reaches it
    uint8_t loc[NS_LOC_SIZE];
    uint16_t len;
    uint16_t prefix_len;
    uint8_t name[];
};

void ns_guard_table_init(ns_guard_table* t, ns_service* ns);
void ns_guard_table_fini(ns_guard_table* t);
bool ns_has_guard(ns_guard_table* t, const ns_name_desc& d, const uint8_t* loc);
// 0, or QOX_ERR_EXISTS when the location has a guard under another name.
uint32_t ns_create_guard(ns_guard_table* t, const ns_name_desc& d, const uint8_t* loc);
void ns_drop_guard(ns_guard_table* t, const uint8_t* loc);
// The completion of a probe: `err` is the object server's answer (0 it still
// creates the object, 8 it does not; anything else counts as a yes).
void ns_guard_probe_done(ns_guard_entry* g, uint32_t err);
void ns_guard_timer(qox_timer* tm);
