// Guards on objects being created. A guard is probed by the second timer run
// after its creation (40 to 80 s with the default period) and then every
// second run while the object server confirms it (any answer but 8 counts as
// a confirmation: connection errors, time-outs, no route).
#include <cstring>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"

namespace {

// Compares all 72 bytes, reference id included, so two references to one object are separate
// guards.
int ns_guard_cmp(const void* key, const rb_node* n) {
    return memcmp(key, rb_entry_const(n, ns_guard_entry, node)->loc, NS_LOC_SIZE);
}

unsigned long long oid_tail(const uint8_t* loc) { return qox_get_le64(loc + NS_LOC_SIZE - 8); }
unsigned long long loc_ref(const uint8_t* loc) { return qox_get_le64(loc); }

ns_guard_entry* guard_lookup(ns_guard_table* t, const uint8_t* loc) {
    rb_node* n = qox_rb_search(&t->tree, loc, ns_guard_cmp);
    return n ? rb_entry(n, ns_guard_entry, node) : nullptr;
}

// Frees the guard and takes it off whichever structure holds it: the tree, or the dropped list
// once dropped is set. The count falls only here, so a dropped guard waiting for its probe is
// still counted.
void release_guard(ns_guard_entry* g) {
    ns_guard_table* t = g->table;
    t->count--;
    qox_trace(7, "{%llx}#%llx %s %llu guards left", oid_tail(g->loc), loc_ref(g->loc), g->dropped ? "(removed)" : "",
              static_cast<unsigned long long>(t->count));
    if (!g->dropped)
        rb_delete(&g->node, &t->tree);
    else
        qox_list_del(&g->drop_link);
    qox_free(g);
}

// Copies the name behind the entry, so the descriptor's bytes need not outlive the call. Zeroed
// memory means no probe and not dropped. The caller has checked that the location is free.
void create_guard(ns_guard_table* t, const ns_name_desc& d, const uint8_t* loc) {
    auto* g = static_cast<ns_guard_entry*>(qox_zalloc(sizeof(ns_guard_entry) + d.len));
    if (!g) qox_alloc_failed();
    g->table = t;
    // Created at tick 5, the deadline is 6: the run at tick 5 passes it over and the run at tick 6
    // probes it.
    g->deadline = t->tick + 1;
    memcpy(g->loc, loc, NS_LOC_SIZE);
    g->len = d.len;
    g->prefix_len = d.prefix_len;
    memcpy(g->name, d.bytes, d.len);
    qox_rb_insert(&t->tree, &g->node, g->loc, ns_guard_cmp);
    t->count++;
    qox_trace(7, "{%llx}#%llx %llu guards now", oid_tail(loc), loc_ref(loc), static_cast<unsigned long long>(t->count));
}

void process_guard_entry(ns_guard_table* t, ns_guard_entry* g) {
    qox_trace(7, "{%llx}#%llx", oid_tail(g->loc), loc_ref(g->loc));
    ns_fw_send_probe(t->ns, g);
}

}  // namespace

void ns_guard_table_init(ns_guard_table* t, ns_service* ns) {
    t->ns = ns;
    t->tree = QOX_RB_ROOT;
    qox_list_init(&t->dropped);
    t->tick = 0;
    t->count = 0;
    init_timer(&t->timer, &ns->svc.proc, ns_guard_timer, t);
    mod_timer(&t->timer, qox_period_ms(NS_GUARD_PERIOD_MS));
}

// The timer goes first, so that no run can send a probe for a guard being freed.
void ns_guard_table_fini(ns_guard_table* t) {
    del_timer_sync(&t->timer);
    // The loop has ended: a probe still in flight never completes here.
    while (rb_node* n = rb_first(&t->tree)) {
        auto* g = rb_entry(n, ns_guard_entry, node);
        if (g->probe) ns_fw_orphan_probe(g->probe);
        release_guard(g);
    }
    while (!qox_list_empty(&t->dropped)) {
        auto* g = qox_list_first_entry(&t->dropped, ns_guard_entry, drop_link);
        if (g->probe) ns_fw_orphan_probe(g->probe);
        release_guard(g);
    }
}

// The location finds the guard, but name, length and prefix length must match too; a guard under
// another name gives false.
bool ns_has_guard(ns_guard_table* t, const ns_name_desc& d, const uint8_t* loc) {
    ns_guard_entry* g = guard_lookup(t, loc);
    if (!g) return false;
    qox_trace(7, "{%llx}#%llx", oid_tail(loc), loc_ref(loc));
    return g->len == d.len && g->prefix_len == d.prefix_len && memcmp(g->name, d.bytes, d.len) == 0;
}

// Repeating the same pair succeeds and leaves the existing guard and its deadline unchanged.
uint32_t ns_create_guard(ns_guard_table* t, const ns_name_desc& d, const uint8_t* loc) {
    if (ns_has_guard(t, d, loc)) return 0;
    if (guard_lookup(t, loc)) return QOX_ERR_EXISTS;
    create_guard(t, d, loc);
    return 0;
}

void ns_drop_guard(ns_guard_table* t, const uint8_t* loc) {
    ns_guard_entry* g = guard_lookup(t, loc);
    if (!g) return;
    // With no probe out, nothing else points to the guard and it can be freed at once.
    if (!g->probe) {
        release_guard(g);
        return;
    }
    // The message still points to the guard, so it is only parked until ns_guard_probe_done.
    // Leaving the tree now frees the location for a new guard.
    rb_delete(&g->node, &t->tree);
    g->dropped = 1;
    qox_list_add_tail(&g->drop_link, &t->dropped);
}

void ns_guard_probe_done(ns_guard_entry* g, uint32_t err) {
    qox_trace(7, "{%llx}#%llx err=%d", oid_tail(g->loc), loc_ref(g->loc), static_cast<int>(err));
    g->probe = nullptr;
    // A dropped guard ends whatever the answer was. After the release g is gone, so callers must
    // not use it.
    if (g->dropped || err == QOX_ERR_NOT_FOUND) {
        release_guard(g);
        return;
    }
    // The sending run has already advanced the tick. Sent at tick 6 and answered at tick 7, the
    // next probe is due at tick 8.
    g->deadline = g->table->tick + 1;
}

void ns_guard_timer(qox_timer* tm) {
    auto* t = static_cast<ns_guard_table*>(tm->data);
    rb_node* n = rb_first(&t->tree);
    while (n) {
        auto* g = rb_entry(n, ns_guard_entry, node);
        // Step on before the probe is sent, since its completion may free g.
        n = rb_next(n);
        // A guard has at most one probe in flight; a slow answer postpones the next one.
        if (!g->probe && g->deadline <= t->tick) process_guard_entry(t, g);
    }
    t->tick++;
    mod_timer(&t->timer, qox_period_ms(NS_GUARD_PERIOD_MS));
}
