// Directory leases, message 0x1184: op 1 gets a shared or exclusive lease on
// a directory name for a lease id, op 2 puts it back. Fairness: an
// exclusive request is granted at once only on a record without leases; a
// shared one also beside shared leases while no exclusive request waits.
// When the last lease ends, waiting exclusive requests come first (one lease
// id at a time), else every waiting shared request is granted together.
#include <cstring>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"

namespace {

// Answers lease requests from an in-memory tree of directory records keyed by name. ns_lease_req
// checks the message layout and passes it to ns_get_lease or ns_put_lease. A get is answered at
// once or parked in one of the record's two queues, which it leaves by a grant, by its own wait
// timer or when the record is removed. The end of a record's last lease, by put or by timer, runs
// try_acquire_next_lease to pick the next holders. A record left with neither leases nor waiters
// goes to the table's idle list.
struct name_key {
    const uint8_t* p;
    uint32_t len;
};

// Compares over the shorter length, then puts the shorter name first: "ab" against "abc" gives -1.
// Insertion and search must share this order, or records would not be found.
int ns_dir_name_cmp(const void* key, const rb_node* n) {
    auto* k = static_cast<const name_key*>(key);
    auto* e = rb_entry_const(n, ns_dir_name_entry, node);
    int r = memcmp(k->p, e->name, k->len < e->len ? k->len : e->len);
    if (r) return r;
    return k->len < e->len ? -1 : k->len > e->len ? 1 : 0;
}

ns_lease_waiter* waiter_of(qox_stor_req* req) { return &ns_req_of(req)->lw; }
qox_stor_req* req_of_waiter(ns_lease_waiter* w) { return w->req; }

// Read from the request's own message, also while the request is queued, so the message has to
// stay in place until the request is completed.
uint32_t msg_flags(const qox_stor_req* req) { return qox_get_le32(req->hdr + NS_LEASE_OFF_FLAGS); }
uint64_t msg_lease_id(const qox_stor_req* req) { return qox_get_le64(req->hdr + NS_LEASE_OFF_ID); }

void ns_lease_expired(qox_timer* t);
void ns_lease_wait_expired(qox_timer* t);

void ns_lease_reply(qox_stor_req* req) {
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, NS_LEASE_MSG_SIZE);
    memcpy(rsp->data + QOX_STOR_HDR_SIZE, req->hdr + QOX_STOR_HDR_SIZE, NS_LEASE_MSG_SIZE - QOX_STOR_HDR_SIZE);
    req->rsp = rsp;
    qox_stor_req_done(req);
}

// Record and name are one allocation, and the name has no terminating zero. The caller must have
// searched for the name first and must grant a lease next, as the record is not on the idle list.
ns_dir_name_entry* create_dir_name_entry(ns_dir_name_table* t, const uint8_t* name, uint32_t len) {
    auto* e = static_cast<ns_dir_name_entry*>(qox_zalloc(sizeof(ns_dir_name_entry) + len));
    if (!e) qox_alloc_failed();
    e->table = t;
    qox_list_init(&e->excl_q);
    qox_list_init(&e->shared_q);
    qox_list_init(&e->idle_link);
    qox_list_init(&e->leases);
    init_timer(&e->timer, &t->ns->svc.proc, ns_lease_expired, e);
    e->len = len;
    memcpy(e->name, name, len);
    name_key k{e->name, len};
    qox_rb_insert(&t->tree, &e->node, &k, ns_dir_name_cmp);
    t->count++;
    return e;
}

void free_dir_name_entry(ns_dir_name_entry* e) {
    del_timer_sync(&e->timer);
    while (!qox_list_empty(&e->leases)) {
        auto* l = qox_list_first_entry(&e->leases, ns_lease_ref, link);
        qox_list_del(&l->link);
        qox_free(l);
    }
    e->granted = 0;
    e->type = NS_LEASE_NONE;
    rb_delete(&e->node, &e->table->tree);
    e->table->count--;
    qox_free(e);
}

void remove_dir_name_entry_from_idle(ns_dir_name_entry* e) {
    if (qox_list_empty(&e->idle_link)) return;
    qox_list_del(&e->idle_link);
    qox_list_init(&e->idle_link);
    e->table->nidle--;
}

void ns_rm_dir_name_entry_idle(ns_dir_name_entry* e) {
    remove_dir_name_entry_from_idle(e);
    free_dir_name_entry(e);
}

// Idle records spare the next get of the same name an index lookup. A fifth one makes nidle 5,
// above NS_LEASE_IDLE_MAX of 4, and the oldest is freed; that is never e itself, which was just
// put at the tail.
void add_dir_name_entry_to_idle(ns_dir_name_entry* e) {
    ns_dir_name_table* t = e->table;
    qox_list_add_tail(&e->idle_link, &t->idle);
    t->nidle++;
    if (t->nidle > NS_LEASE_IDLE_MAX) ns_rm_dir_name_entry_idle(qox_list_first_entry(&t->idle, ns_dir_name_entry, idle_link));
}

void acquire_lease(ns_dir_name_entry* e, qox_stor_req* req) {
    auto* l = static_cast<ns_lease_ref*>(qox_malloc(sizeof(ns_lease_ref)));
    if (!l) qox_alloc_failed();
    l->lease_id = msg_lease_id(req);
    // The type belongs to the record, not to a single lease. A further shared lease leaves it
    // alone, because callers add one just beside other shared leases.
    if (msg_flags(req) & NS_LEASE_EXCLUSIVE)
        e->type = NS_LEASE_TYPE_EXCLUSIVE;
    else if (e->granted == 0)
        e->type = NS_LEASE_TYPE_SHARED;
    // A record with a lease must leave the idle list, or eviction could free it while the lease
    // runs.
    remove_dir_name_entry_from_idle(e);
    qox_list_add_tail(&l->link, &e->leases);
    e->granted++;
    // One timer serves the whole record and every grant restarts it. Shared leases granted at 0 s
    // and at 6 s both end at about 16 s, unless put back before.
    mod_timer(&e->timer, qox_period_ms(NS_LEASE_MS));
    qox_trace(7, "r=%p,lease_id=%ld", static_cast<void*>(req), static_cast<long>(l->lease_id));
}

// Parks the request without a reply. The wait timer gets the request as its data, not the record,
// because it ends this one wait.
void add_lease_to_wait_queue(ns_dir_name_entry* e, qox_stor_req* req) {
    ns_lease_waiter* w = waiter_of(req);
    const bool excl = msg_flags(req) & NS_LEASE_EXCLUSIVE;
    qox_trace(7, "r=%p,type=%d", static_cast<void*>(req), excl ? 2 : 1);
    if (excl) {
        qox_list_add_tail(&w->link, &e->excl_q);
        e->excl_waiters++;
    } else {
        qox_list_add_tail(&w->link, &e->shared_q);
        e->shared_waiters++;
    }
    init_timer(&w->timer, &e->table->ns->svc.proc, ns_lease_wait_expired, req);
    w->timer_set = 1;
    mod_timer(&w->timer, qox_period_ms(NS_LEASE_WAIT_MS));
}

// Take a waiting request out of its queue.
void unqueue(qox_stor_req* req) {
    // Must run before the request is completed, as link and timer live in the request's own state.
    // The counters have to match the queues, since try_acquire_next_lease decides by excl_waiters.
    ns_lease_waiter* w = waiter_of(req);
    ns_dir_name_entry* e = w->rec;
    qox_list_del(&w->link);
    qox_list_init(&w->link);
    if (w->timer_set) del_timer_sync(&w->timer);
    if (msg_flags(req) & NS_LEASE_EXCLUSIVE)
        e->excl_waiters--;
    else
        e->shared_waiters--;
}

void grant_waiting(qox_stor_req* req) {
    unqueue(req);
    ns_lease_reply(req);
    qox_stor_req_complete(req);
}

void try_acquire_next_lease(ns_dir_name_entry* e) {
    if (e->excl_waiters) {
        qox_stor_req* first = req_of_waiter(qox_list_first_entry(&e->excl_q, ns_lease_waiter, link));
        // Copied first, because the loop below completes this request too.
        const uint64_t id = msg_lease_id(first);
        acquire_lease(e, first);
        // One lease answers every queued request of the chosen id: with ids 7, 9, 7 both requests
        // of 7 are granted and 9 waits on. The loop must be the safe form because grant_waiting
        // unlinks the current element.
        qox_list_for_each_safe(pos, tmp, &e->excl_q) {
            qox_stor_req* r = req_of_waiter(qox_list_entry(pos, ns_lease_waiter, link));
            if (msg_lease_id(r) == id) grant_waiting(r);
        }
    } else {
        qox_list_for_each_safe(pos, tmp, &e->shared_q) {
            qox_stor_req* r = req_of_waiter(qox_list_entry(pos, ns_lease_waiter, link));
            // Two queued requests can carry the same id; the second finds the lease of the first
            // and adds none, so granted counts distinct ids.
            if (!ns_find_lease_ref(e, msg_lease_id(r))) acquire_lease(e, r);
            grant_waiting(r);
        }
    }
    if (e->granted == 0 && e->excl_waiters == 0 && e->shared_waiters == 0) add_dir_name_entry_to_idle(e);
}

void drop_all_leases(ns_dir_name_entry* e) {
    while (!qox_list_empty(&e->leases)) {
        auto* l = qox_list_first_entry(&e->leases, ns_lease_ref, link);
        qox_list_del(&l->link);
        qox_free(l);
    }
    e->granted = 0;
    e->type = NS_LEASE_NONE;
    del_timer_sync(&e->timer);
}

void ns_lease_expired(qox_timer* t) {
    auto* e = static_cast<ns_dir_name_entry*>(t->data);
    qox_trace(7, "dir_e=%p,type=%d", static_cast<void*>(e), static_cast<int>(e->type));
    drop_all_leases(e);
    try_acquire_next_lease(e);
}

// Fails just this request. The leases it waited for still run, so no other waiter is considered
// until the last of them ends.
void ns_lease_wait_expired(qox_timer* t) {
    auto* req = static_cast<qox_stor_req*>(t->data);
    qox_trace(7, "r=%p,flags=%d", static_cast<void*>(req), static_cast<int>(msg_flags(req)));
    unqueue(req);
    ns_req_fail(req, QOX_ERR_LEASE_TIMEOUT);
    qox_stor_req_complete(req);
}

// Name 1..1184 bytes, from offset 120 on, inside the message.
bool ns_lease_msg_valid(const qox_stor_req* req) {
    // Widened to 64 bits so that off + len cannot wrap: 0xFFFFFFFF + 2 stays above the message
    // size instead of becoming 1.
    const uint64_t len = qox_get_le16(req->hdr + NS_LEASE_OFF_NAME_LEN);
    const uint64_t off = qox_get_le32(req->hdr + NS_LEASE_OFF_NAME_OFF);
    return len >= 1 && len <= NS_NAME_MAX && off >= NS_LEASE_MSG_SIZE && off + len <= req->msg->size;
}

bool check_op_fields(qox_stor_req* req) {
    const uint8_t* b = req->hdr;
    qox_trace(7, "r=%p,m->op=%d,m->flags=%d,m->lease_id=%ld", static_cast<void*>(req),
              static_cast<int>(qox_get_le32(b + NS_LEASE_OFF_OP)), static_cast<int>(msg_flags(req)),
              static_cast<long>(msg_lease_id(req)));
    if (!ns_lease_msg_valid(req) || !(msg_flags(req) & (NS_LEASE_EXCLUSIVE | NS_LEASE_SHARED))) {
        ns_req_fail(req, QOX_ERR_INVAL);
        return false;
    }
    return true;
}

const uint8_t* msg_name(const qox_stor_req* req, uint32_t* len) {
    *len = qox_get_le16(req->hdr + NS_LEASE_OFF_NAME_LEN);
    return req->hdr + qox_get_le32(req->hdr + NS_LEASE_OFF_NAME_OFF);
}

// Runs from the top again after a wait for an index block, so the table is searched anew and a
// record created in the meantime is found.
void ns_get_lease(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    if (!check_op_fields(req)) return;
    // The table starts empty in a new process, while clients may still hold leases from the one
    // before. Refusing for 10 s, as long as NS_LEASE_MS, lets those run out first.
    if (get_abs_time_us() - ns->start_us <= qox_period_ms(NS_LEASE_QUIET_US / 1000) * 1000 - 1) {
        ns_req_fail(req, QOX_ERR_LEASE_TIMEOUT);
        return;
    }
    uint32_t len;
    const uint8_t* name = msg_name(req, &len);
    ns_dir_name_entry* e = ns_find_dir_name_entry(&ns->leases, name, len);
    if (!e) {
        uint8_t* rec = qox_btree_lookup_vkey(ns_names(ns), &req->ctx, name, static_cast<int>(len));
        if (!rec) {
            if (req->ctx.status == QOX_STOR_WAITING) return;
            const uint32_t err = static_cast<uint32_t>(req->ctx.error);
            ns_req_fail(req, err == QOX_ERR_NOT_FOUND ? uint32_t{QOX_ERR_NO_DIR} : err);
            return;
        }
        // Finding the key is not enough: the name counts as a directory when the record's plen
        // equals its whole length.
        if (ns_rec_plen(qox_btree_vrec_val(rec)) != len) {
            ns_req_fail(req, QOX_ERR_NO_DIR);
            return;
        }
        e = create_dir_name_entry(&ns->leases, name, len);
    }
    qox_trace(7, "r=%p, dir_e=%p, dir name=%.*s", static_cast<void*>(req), static_cast<void*>(e), static_cast<int>(len),
              reinterpret_cast<const char*>(name));
    ns_lease_waiter* w = waiter_of(req);
    w->req = req;
    w->rec = e;
    w->msg = req->msg;
    qox_list_init(&w->link);
    const uint32_t flags = msg_flags(req);
    const uint64_t id = msg_lease_id(req);
    // A request with both bits is treated as exclusive throughout.
    const bool excl = flags & NS_LEASE_EXCLUSIVE;
    // No leases also means no waiters, so this grant passes nobody by.
    if (e->granted == 0) {
        acquire_lease(e, req);
    } else if (((e->type == NS_LEASE_TYPE_EXCLUSIVE && excl) || (e->type == NS_LEASE_TYPE_SHARED && !excl)) &&
               ns_find_lease_ref(e, id)) {
        // A repeated get adds no second reference and does not restart the record's timer. It is
        // tested before the waiting exclusive requests are, so a holder is not queued behind them.
        qox_trace(7, "r=%p,id=%ld: lease with such identifier already acquired", static_cast<void*>(req),
                  static_cast<long>(id));
    } else if (!excl && e->type == NS_LEASE_TYPE_SHARED && e->excl_waiters == 0) {
        acquire_lease(e, req);
    } else {
        // An id that holds a shared lease and now asks for an exclusive one also lands here, and
        // waits until the shared leases, its own included, have ended.
        add_lease_to_wait_queue(e, req);
        return;
    }
    ns_lease_reply(req);
}

// A put that matches nothing is traced and answered like one that worked, so a client may repeat
// it or send it after expiry. A put with both type bits matches either type.
void ns_put_lease(qox_stor_req* req) {
    ns_service* ns = ns_req_service(req);
    if (!check_op_fields(req)) return;
    uint32_t len;
    const uint8_t* name = msg_name(req, &len);
    ns_dir_name_entry* e = ns_find_dir_name_entry(&ns->leases, name, len);
    const uint32_t flags = msg_flags(req);
    if (!e) {
        qox_trace(7, "r=%p: no such entry in dir name table", static_cast<void*>(req));
    } else if (e->granted == 0) {
        qox_trace(7, "r=%p: no active lease for this directory entry", static_cast<void*>(req));
    } else if ((e->type == NS_LEASE_TYPE_EXCLUSIVE && !(flags & NS_LEASE_EXCLUSIVE)) ||
               (e->type == NS_LEASE_TYPE_SHARED && !(flags & NS_LEASE_SHARED))) {
        qox_trace(7, "r=%p: lease types for active lease and lease put op are different", static_cast<void*>(req));
    } else if (ns_lease_ref* l = ns_find_lease_ref(e, msg_lease_id(req))) {
        ns_put_lease_by_lease_ref(e, l);
    } else {
        qox_trace(7, "r=%p: no lease with such identifier", static_cast<void*>(req));
    }
    ns_lease_reply(req);
}

}  // namespace

void ns_dir_name_table_init(ns_dir_name_table* t, ns_service* ns) {
    t->tree = QOX_RB_ROOT;
    qox_list_init(&t->idle);
    t->nidle = 0;
    t->count = 0;
    t->ns = ns;
}

void ns_dir_name_table_fini(ns_dir_name_table* t) {
    while (rb_node* n = rb_first(&t->tree)) {
        auto* e = rb_entry(n, ns_dir_name_entry, node);
        remove_dir_name_entry_from_idle(e);
        free_dir_name_entry(e);
    }
}

void ns_lease_req(qox_stor_req* req) {
    const qox_msg* m = req->msg;
    const uint8_t* p = m ? qox_stor_msg_part(m, 0, NS_LEASE_MSG_SIZE) : nullptr;
    if (!p) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    const uint64_t len = qox_get_le16(p + NS_LEASE_OFF_NAME_LEN), off = qox_get_le32(p + NS_LEASE_OFF_NAME_OFF);
    if (off + len > m->size || (len && off < NS_LEASE_MSG_SIZE)) {
        ns_req_fail(req, QOX_ERR_PROTO);
        return;
    }
    switch (qox_get_le32(p + NS_LEASE_OFF_OP)) {
    case NS_LEASE_OP_GET:
        // The operation becomes the handler, so that a request resumed after a block read enters
        // it directly.
        req->handler = ns_get_lease;
        break;
    case NS_LEASE_OP_PUT:
        req->handler = ns_put_lease;
        break;
    default:
        ns_req_fail(req, QOX_ERR_INVAL);
        return;
    }
    req->handler(req);
}

ns_dir_name_entry* ns_find_dir_name_entry(ns_dir_name_table* t, const uint8_t* name, uint32_t len) {
    name_key k{name, len};
    rb_node* n = qox_rb_search(&t->tree, &k, ns_dir_name_cmp);
    return n ? rb_entry(n, ns_dir_name_entry, node) : nullptr;
}

ns_lease_ref* ns_find_lease_ref(ns_dir_name_entry* e, uint64_t lease_id) {
    qox_list_for_each(pos, &e->leases) {
        auto* l = qox_list_entry(pos, ns_lease_ref, link);
        if (l->lease_id == lease_id) return l;
    }
    return nullptr;
}

void ns_put_lease_by_lease_ref(ns_dir_name_entry* e, ns_lease_ref* l) {
    qox_trace(7, "dir_e=%p,type=%d,lease_id=%ld", static_cast<void*>(e), static_cast<int>(e->type),
              static_cast<long>(l->lease_id));
    qox_list_del(&l->link);
    qox_free(l);
    e->granted--;
    if (e->granted) return;
    e->type = NS_LEASE_NONE;
    // Stopped before new holders are picked, because acquire_lease starts the same timer for them.
    del_timer_sync(&e->timer);
    try_acquire_next_lease(e);
}

// Waiters are failed without a call of try_acquire_next_lease, so none gets a lease on a deleted
// name. unqueue still uses the record's counters, which is why the record is freed last.
void ns_rm_dir_name_entry(ns_dir_name_entry* e) {
    drop_all_leases(e);
    remove_dir_name_entry_from_idle(e);
    for (qox_list* q : {&e->excl_q, &e->shared_q}) {
        while (!qox_list_empty(q)) {
            qox_stor_req* r = req_of_waiter(qox_list_first_entry(q, ns_lease_waiter, link));
            unqueue(r);
            ns_req_fail(r, QOX_ERR_NO_DIR);
            qox_stor_req_complete(r);
        }
    }
    free_dir_name_entry(e);
}
