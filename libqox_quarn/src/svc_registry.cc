// The framework client's registry of name servers and object servers:
// paged fetches of the service configuration (0x1132) and of the running
// services (0x110a), routing of messages by service id and by tag, object
// ids (see qox_quarn/fw_client.h).
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fw_internal.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/util.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

// ---- trees ---------------------------------------------------------------------------

int id_cmp(const void* key, const rb_node* n) {
    // Compares rather than subtracts, as a 64-bit difference would not fit the int result.
    uint64_t k = *static_cast<const uint64_t*>(key);
    uint64_t id = rb_entry_const(n, qox_stor_svc, id_node)->id;
    return k < id ? -1 : k > id ? 1 : 0;
}

// Service type, partition type, then range: overlapping ranges compare
// equal, so the one-tag range [tag, tag] finds the partition holding it.
struct part_key {
    uint32_t svc_type;
    uint32_t part_type;
    uint64_t lo;
    uint64_t hi;
};

// Both range ends are inclusive. Against a node holding 100..199, key 150..150 gives 0, key
// 200..200 gives 1 and key 50..99 gives -1. The order is only consistent while the ranges in the
// tree are disjoint, which insert_svc insists on.
int part_cmp(const void* key, const rb_node* n) {
    auto* k = static_cast<const part_key*>(key);
    const qox_stor_svc* s = rb_entry_const(n, qox_stor_svc, part_node);
    uint32_t st = qox_stor_id_type(s->id);
    if (k->svc_type != st) return k->svc_type < st ? -1 : 1;
    if (k->part_type != s->part.type) return k->part_type < s->part.type ? -1 : 1;
    if (s->part.hi < k->lo) return 1;
    if (s->part.lo > k->hi) return -1;
    return 0;
}

// The whole range goes into the key, so an insert meets a node that overlaps any part of it.
part_key key_of(const qox_stor_svc* s) {
    return part_key{qox_stor_id_type(s->id), s->part.type, s->part.lo, s->part.hi};
}

// Only these two service types enter the registry; other configuration entries are checked but not
// kept.
bool routed_type(uint64_t id) {
    uint32_t t = qox_stor_id_type(id);
    return t == QOX_STOR_SVC_TYPE_NS || t == QOX_STOR_SVC_TYPE_OS;
}

// ---- entries -------------------------------------------------------------------------

void on_conn_aborted(qox_rpc_conn* c, int err);

// The new entry belongs to no list, tree or framework and has no connection. Clearing the tree
// nodes lets detach_svc tell that they are not linked.
qox_stor_svc* alloc_svc(uint64_t id, const qox_stor_partition& part) {
    auto* s = new qox_stor_svc{};
    s->id = id;
    qox_list_init(&s->link);
    qox_list_init(&s->waiting);
    rb_clear_node(&s->id_node);
    rb_clear_node(&s->part_node);
    s->part = part;
    return s;
}

// Serves new entries and ones kept across a configuration change. A duplicate id or overlapping
// range is treated as a program bug here, so check_partitions must have passed the configuration
// first.
void insert_svc(qox_stor_fw* fw, qox_stor_svc* s) {
    qox_list_add_tail(&s->link, &fw->svcs);
    if (qox_rb_insert(&fw->by_id, &s->id_node, &s->id, id_cmp)) qox_bug("service %016llx twice", (unsigned long long)s->id);
    part_key k = key_of(s);
    if (qox_rb_insert(&fw->by_part, &s->part_node, &k, part_cmp))
        qox_bug("partition of %016llx overlaps", (unsigned long long)s->id);
}

// Only unlinks: the connection, address and waiting messages stay with the entry, which can be
// inserted again or destroyed.
void detach_svc(qox_stor_fw* fw, qox_stor_svc* s) {
    if (!rb_node_empty(&s->id_node)) rb_delete(&s->id_node, &fw->by_id);
    if (!rb_node_empty(&s->part_node)) rb_delete(&s->part_node, &fw->by_part);
    qox_list_del(&s->link);
    qox_list_init(&s->link);
}

// The completion may free the message, as the list callbacks below do, so callers must not touch m
// afterwards.
void complete_with(qox_msg* m, uint32_t err) {
    m->status = 0;
    qox_msg_set_err(m, err);
    m->complete(m);
}

// An entry off the registry: its waiting messages end with 10, its
// connection closes.
void destroy_svc(qox_stor_svc* s) {
    // Callers detach the entry first, so a completion that submits to the same id again gets
    // QOX_ERR_NOT_FOUND instead of joining a queue that is being destroyed.
    qox_list waiting;
    qox_list_init(&waiting);
    qox_list_splice_tail(&s->waiting, &waiting);
    qox_list_init(&s->waiting);
    while (!qox_list_empty(&waiting)) {
        qox_msg* m = qox_list_first_entry(&waiting, qox_msg, link);
        qox_list_del(&m->link);
        complete_with(m, QOX_ERR_CONN_CLOSED);
    }
    // The connection's abort callback takes s as its private data, so the connection must go
    // before the entry is deleted.
    if (s->conn) qox_rpc_destroy(s->conn);
    delete s;
}

void add_service(qox_stor_fw* fw, qox_stor_svc* s) {
    qox_assert(!s->fw && !s->conn);
    s->fw = fw;
    static constexpr qox_rpc_ops kSvcOps = {nullptr, nullptr, nullptr, on_conn_aborted, nullptr};
    s->conn = fw_create_client(fw, &kSvcOps, s);
    s->flags &= ~uint32_t{QOX_STOR_SVC_F_ADDR};
    // A new service starts without an address, so its hold time counts from its creation.
    s->no_addr_ms = get_abs_time_ms();
    insert_svc(fw, s);
    if (qox_trace_enabled(7)) {
        std::string p = qox_stor_format_partition(&s->part);
        qox_trace(7, "add service %016llx, partition=%s", static_cast<unsigned long long>(s->id), p.c_str());
    }
}

// `s` has no usable address from now on: messages wait (within the hold
// bound) from this moment.
void svc_lose_addr(qox_stor_svc* s) {
    // The clock starts only when an address is really lost. With a hold of 5000 ms and a loss at
    // 1000, a second error at 4000 keeps the deadline at 6000 rather than moving it to 9000.
    if (s->flags & QOX_STOR_SVC_F_ADDR) s->no_addr_ms = get_abs_time_ms();
    s->flags &= ~uint32_t{QOX_STOR_SVC_F_ADDR};
}

// The address of `s` no longer serves: messages wait from now on. The
// client also forgets its applied service epoch, so that its next
// registration fetches the list again and gives the service its address
// back, even when the agent's list did not change; and it registers soon
// rather than after an interval: the service may have moved to another
// host, which the agent may already list.
void svc_conn_error(qox_stor_svc* s) {
    svc_lose_addr(s);
    if (s->fw) {
        // list_svc_complete skips a list whose epoch is not above the applied one. With epoch 7
        // applied, a second fetch of 7 would be ignored; after this reset it is applied.
        s->fw->svc_epoch = 0;
        fw_register_soon(s->fw);
    }
}

void on_conn_aborted(qox_rpc_conn* c, int err) {
    auto* s = static_cast<qox_stor_svc*>(qox_rpc_conn_priv(c));
    if (s->flags & QOX_STOR_SVC_F_ADDR)
        qox_trace(7, "service #%016llx connection aborted with error %d", static_cast<unsigned long long>(s->id), err);
    // The test relies on the connection errors being one contiguous range of codes. Other errors
    // leave the address in use. qox_stor_check_response applies the same range.
    if (err >= int{QOX_ERR_CONN_CLOSED} && err <= int{QOX_ERR_TIMEOUT}) svc_conn_error(s);
}

// Sends in the order of submission, since qox_stor_submit appends at the tail. Each message is
// unlinked before it is handed over, because its completion may free it.
void svc_wakeup_pending(qox_stor_svc* s) {
    while (!qox_list_empty(&s->waiting)) {
        qox_msg* m = qox_list_first_entry(&s->waiting, qox_msg, link);
        qox_list_del(&m->link);
        qox_rpc_call(s->conn, m);
    }
}

void set_service(qox_stor_svc* s, const qox_stor_svc_status_entry& e) {
    // Only the first listed address is used, so an entry with none counts as unusable whatever its
    // status.
    bool usable = e.status != QOX_STOR_SVC_ST_OFFLINE && e.status != QOX_STOR_SVC_ST_FAILED && !e.addrs.empty();
    if (usable) {
        // An unchanged address returns early, so applying a new list does not reset a connection
        // that is in use.
        if ((s->flags & QOX_STOR_SVC_F_ADDR) && qox_netaddr_cmp(&e.addrs[0], &s->addr) == 0) return;
        if (qox_trace_enabled(7)) {
            char a[64];
            qox_format_netaddr(&e.addrs[0], a, sizeof(a), 1);
            qox_trace(7, "%016llx address %s", static_cast<unsigned long long>(s->id), a);
        }
        s->addr = e.addrs[0];
        qox_rpc_set_address(s->conn, &s->addr);
        qox_rpc_reset(s->conn);
        // The flag is set before the queue is sent, so a message submitted meanwhile goes straight
        // to the connection instead of joining the queue being emptied.
        s->flags |= QOX_STOR_SVC_F_ADDR;
        svc_wakeup_pending(s);
        return;
    }
    // A service that already lacks an address needs nothing here, and its hold clock keeps
    // running.
    if (s->flags & QOX_STOR_SVC_F_ADDR) {
        qox_trace(7, "%016llx status=%d nr_addrs=%d", static_cast<unsigned long long>(s->id), static_cast<int>(e.status),
                  static_cast<int>(e.addrs.size()));
        qox_rpc_reset(s->conn);
        svc_lose_addr(s);
    }
}

// Whether messages for `s` (without an address) are past the hold bound
// at `now`; otherwise *due gets the moment they will be.
bool held_too_long(const qox_stor_fw* fw, const qox_stor_svc* s, uint64_t now, uint64_t* due) {
    *due = s->no_addr_ms + fw->hold_ms;
    // The bound runs from the loss of the address, not from each submission. Lost at 1000 with a
    // hold of 5000, the service is due at 6000, so a message submitted at 5900 waits only 100 ms.
    return now >= *due;
}

void arm_hold_timer(qox_stor_fw* fw, uint64_t due, uint64_t now) {
    const uint64_t delay = due > now ? due - now : 0;
    // An earlier expiry is left alone, because the callback works out the next deadline and arms
    // again. The delay is in milliseconds but expires_us in microseconds, hence the factor: 5000
    // ms is compared as 5000000.
    if (timer_pending(&fw->hold_timer) && fw->hold_timer.expires_us <= get_abs_time_us() + delay * 1000) return;
    mod_timer(&fw->hold_timer, delay);
}

// ---- paged fetches -------------------------------------------------------------------

struct list_svc_ctx {
    qox_stor_fw_anchor* anchor;
    // Each page must carry this epoch, so entries from two versions of a list are never mixed.
    uint64_t epoch;
    uint32_t pos;       // entries received so far
    // One context type serves both fetches: a configuration fetch fills cfg and a status fetch
    // fills svcs. While a request is out, the context belongs to its message through priv[0].
    std::vector<qox_stor_svc_cfg_entry> cfg;
    std::vector<qox_stor_svc_status_entry> svcs;
};

void list_svc_cfg_msg_done(qox_msg* m);
void list_svc_msg_done(qox_msg* m);

void send_cfg_page(qox_stor_fw* fw, list_svc_ctx* ctx) {
    qox_msg* m = qox_stor_alloc_msg(fw, QOX_STOR_AGENT_ID, QOX_STOR_LIST_SVC_CFG_REQ, QOX_STOR_LSC_REQ_SIZE);
    qox_stor_lsc_req_encode(m->data, ctx->epoch, ctx->pos);
    m->priv[0] = ctx;
    m->complete = list_svc_cfg_msg_done;
    // The callback and context must be in place before this call. From here on the completion owns
    // ctx and may delete it.
    qox_rpc_call(fw->agent, m);
}

void send_svc_page(qox_stor_fw* fw, list_svc_ctx* ctx) {
    qox_msg* m = qox_stor_alloc_msg(fw, QOX_STOR_AGENT_ID, QOX_STOR_LIST_SVC_REQ, QOX_STOR_LS_REQ_SIZE);
    qox_stor_ls_req_encode(m->data, ctx->epoch, ctx->pos);
    m->priv[0] = ctx;
    m->complete = list_svc_msg_done;
    qox_rpc_call(fw->agent, m);
}

// Partitions of one service type must not overlap, nor name one id twice: a
// configuration that does would route a tag to two services. 0 or
// QOX_ERR_PROTO (logged at level 0).
uint32_t check_partitions(const list_svc_ctx* ctx) {
    std::vector<const qox_stor_svc_cfg_entry*> v;
    for (const auto& e : ctx->cfg)
        if (routed_type(e.id)) v.push_back(&e);
    // Sorting by type and lower bound means only neighbours need comparing: if a range overlaps
    // any later one of its type, it also overlaps the one right after it.
    std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
        uint32_t ta = qox_stor_id_type(a->id), tb = qox_stor_id_type(b->id);
        return ta != tb ? ta < tb : a->part.lo != b->part.lo ? a->part.lo < b->part.lo : a->id < b->id;
    });
    for (size_t i = 1; i < v.size(); i++) {
        const auto* a = v[i - 1];
        const auto* b = v[i];
        // Upper bounds are inclusive, so 0..99 and 99..200 overlap while 0..99 and 100..200 do
        // not.
        if (qox_stor_id_type(a->id) == qox_stor_id_type(b->id) && b->part.lo <= a->part.hi) {
            qox_log(0, "service configuration %llu dropped: partitions of %016llx and %016llx overlap",
                    static_cast<unsigned long long>(ctx->epoch), static_cast<unsigned long long>(a->id),
                    static_cast<unsigned long long>(b->id));
            return QOX_ERR_PROTO;
        }
    }
    // This covers all entries, not just the routed types, and catches one id given two disjoint
    // ranges, which the overlap test lets through.
    std::vector<uint64_t> ids;
    for (const auto& e : ctx->cfg) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        qox_log(0, "service configuration %llu dropped: a service is named twice",
                static_cast<unsigned long long>(ctx->epoch));
        return QOX_ERR_PROTO;
    }
    return 0;
}

uint32_t list_svc_cfg_complete(qox_stor_fw* fw, list_svc_ctx* ctx, uint32_t err) {
    // Validation comes before any change, so a bad configuration leaves the current registry as it
    // was.
    if (!err) err = check_partitions(ctx);
    if (err) {
        qox_trace(7, "error %u", err);
        return err;
    }
    // An epoch that is not newer counts as success without any change: with 5 applied, 5 is
    // skipped and 6 goes in.
    if (ctx->epoch <= fw->cfg_epoch) return 0;
    qox_trace(7, "c->epoch=%llu", static_cast<unsigned long long>(ctx->epoch));

    std::map<uint64_t, qox_stor_svc*> old;
    // All entries come out before any goes back, because ranges can move between services. If A
    // grows from 0..99 to 0..149 while B still sits in the tree with 100..199, inserting A would
    // be reported as an overlap.
    while (!qox_list_empty(&fw->svcs)) {
        qox_stor_svc* s = qox_list_first_entry(&fw->svcs, qox_stor_svc, link);
        detach_svc(fw, s);
        old[s->id] = s;
    }
    for (const auto& e : ctx->cfg) {
        if (!routed_type(e.id)) continue;
        auto it = old.find(e.id);
        if (it != old.end()) {
            // Address, connection and waiting messages stay.
            qox_stor_svc* s = it->second;
            old.erase(it);
            // The range is part of the tree key, so it may only change while the entry is
            // detached.
            s->part = e.part;
            insert_svc(fw, s);
            continue;
        }
        if (e.id == fw->id) continue;   // a process never routes to itself
        add_service(fw, alloc_svc(e.id, e.part));
    }
    // Must be read before the epoch is overwritten below; 0 means no configuration has been
    // applied yet.
    bool first = fw->cfg_epoch == 0;
    fw->cfg_epoch = ctx->epoch;
    // What remains in old is no longer configured. These entries are destroyed only once the new
    // registry is complete, because their messages' completions may submit again and must then see
    // the new routing.
    for (auto& [id, s] : old) destroy_svc(s);
    if (fw->ops.config_changed) fw->ops.config_changed(fw, fw->cfg_epoch);
    if (first && fw->ops.first_config) fw->ops.first_config(fw);
    return 0;
}

// Checks and collects one 0x1133 page: 0, or the error that fails the fetch.
uint32_t take_cfg_page(list_svc_ctx* ctx, const qox_msg* rsp, uint32_t* more) {
    const uint8_t* p = rsp->data;
    uint32_t len = rsp->size;
    qox_stor_list_page pg;
    if (qox_stor_lsc_rsp_decode(p, len, &pg)) return QOX_ERR_PROTO;
    if (uint32_t err = qox_stor_page_check(len, QOX_STOR_LSC_RSP_FIXED, pg.count, QOX_STOR_CFG_ENTRY_HEAD, pg.pos,
                                           ctx->pos, pg.epoch, ctx->epoch))
        return err;
    if (pg.more && pg.count == 0) return QOX_ERR_PROTO;   // would ask for the same page forever
    uint32_t off = QOX_STOR_LSC_RSP_FIXED;
    // Entries vary in length, so each decode reports the size that leads to the next one. An error
    // midway may leave entries in ctx, but the caller then drops the whole fetch.
    for (uint32_t i = 0; i < pg.count; i++) {
        qox_stor_svc_cfg_entry e;
        uint32_t size = 0;
        if (qox_stor_cfg_entry_decode(p, len, off, &e, &size)) return QOX_ERR_PROTO;
        // Only hashing partitions route, and a range must not run backwards.
        if (e.part.type != QOX_STOR_PART_HASHING || e.part.lo > e.part.hi) return QOX_ERR_PROTO;
        ctx->cfg.push_back(std::move(e));
        off += size;
    }
    // The next request asks from this position, and the page check demands the same value in its
    // reply. Pages of 40 and 25 entries move it from 0 to 40 and then 65.
    ctx->pos += pg.count;
    *more = pg.more;
    return 0;
}

void list_svc_cfg_msg_done(qox_msg* m) {
    auto* ctx = static_cast<list_svc_ctx*>(m->priv[0]);
    qox_stor_fw* fw = fw_of_msg(m);
    // Without a framework there is nothing to apply the page to, so only the message and the
    // context are released.
    if (!fw) {
        qox_free_msg(m);
        delete ctx;
        return;
    }
    uint32_t err = qox_msg_get_err(m);
    uint32_t more = 0;
    if (err)
        qox_trace(7, "error %u", err);
    else
        err = m->response ? take_cfg_page(ctx, m->response, &more) : uint32_t{QOX_ERR_PROTO};
    qox_free_msg(m);
    // With more pages to come, ctx passes to the next request. Only the last page or an error
    // reaches the completion and the delete below, so nothing is applied from a partial fetch.
    if (!err && more) {
        send_cfg_page(fw, ctx);
        return;
    }
    list_svc_cfg_complete(fw, ctx, err);
    delete ctx;
}

uint32_t list_svc_complete(qox_stor_fw* fw, list_svc_ctx* ctx, uint32_t err) {
    if (err) {
        qox_trace(7, "error %u", err);
        return err;
    }
    if (ctx->epoch <= fw->svc_epoch) return 0;
    qox_trace(7, "c->epoch=%llu", static_cast<unsigned long long>(ctx->epoch));
    // Stored before the services are updated: a connection error reported during the loop sets the
    // epoch to 0 to force a new fetch, and a later store would undo that.
    fw->svc_epoch = ctx->epoch;
    for (const auto& e : ctx->svcs) {
        if (e.id == fw->id) continue;
        // The status list never creates services, so ids the configuration lacks are ignored.
        // Registered services missing from the list keep their present address.
        if (qox_stor_svc* s = qox_stor_fw_find_svc(fw, e.id)) set_service(s, e);
    }
    return 0;
}

// Works like take_cfg_page with the same position and epoch rules, but status entries have no
// partition to check.
uint32_t take_svc_page(list_svc_ctx* ctx, const qox_msg* rsp, uint32_t* more) {
    const uint8_t* p = rsp->data;
    uint32_t len = rsp->size;
    qox_stor_list_page pg;
    if (qox_stor_ls_rsp_decode(p, len, &pg)) return QOX_ERR_PROTO;
    if (uint32_t err = qox_stor_page_check(len, QOX_STOR_LS_RSP_FIXED, pg.count, QOX_STOR_SVC_ENTRY_HEAD, pg.pos,
                                           ctx->pos, pg.epoch, ctx->epoch))
        return err;
    if (pg.more && pg.count == 0) return QOX_ERR_PROTO;
    uint32_t off = QOX_STOR_LS_RSP_FIXED;
    for (uint32_t i = 0; i < pg.count; i++) {
        qox_stor_svc_status_entry e;
        uint32_t size = 0;
        if (qox_stor_status_entry_decode(p, len, off, &e, &size)) return QOX_ERR_PROTO;
        ctx->svcs.push_back(std::move(e));
        off += size;
    }
    ctx->pos += pg.count;
    *more = pg.more;
    return 0;
}

void list_svc_msg_done(qox_msg* m) {
    auto* ctx = static_cast<list_svc_ctx*>(m->priv[0]);
    qox_stor_fw* fw = fw_of_msg(m);
    if (!fw) {
        qox_free_msg(m);
        delete ctx;
        return;
    }
    uint32_t err = qox_msg_get_err(m);
    uint32_t more = 0;
    if (err)
        qox_trace(7, "error %u", err);
    else
        err = m->response ? take_svc_page(ctx, m->response, &more) : uint32_t{QOX_ERR_PROTO};
    qox_free_msg(m);
    if (!err && more) {
        send_svc_page(fw, ctx);
        return;
    }
    list_svc_complete(fw, ctx, err);
    delete ctx;
}

}  // namespace

// ---- registry --------------------------------------------------------------------------

void fw_registry_init(qox_stor_fw* fw) {
    qox_list_init(&fw->svcs);
    fw->by_id = rb_root{};
    fw->by_part = rb_root{};
}

void fw_registry_fini(qox_stor_fw* fw) {
    if (!fw->svcs.next) return;   // never initialised
    while (!qox_list_empty(&fw->svcs)) {
        qox_stor_svc* s = qox_list_first_entry(&fw->svcs, qox_stor_svc, link);
        detach_svc(fw, s);
        destroy_svc(s);
    }
    // The list and both trees hold the same entries, so emptying the list must leave the trees
    // empty too.
    qox_assert(rb_empty(&fw->by_id) && rb_empty(&fw->by_part));
}

// Starts at position 0 with a fresh context, which the completion callback frees when the fetch
// ends.
void fw_fetch_cfg(qox_stor_fw* fw, uint64_t epoch) {
    send_cfg_page(fw, new list_svc_ctx{fw->anchor, epoch, 0, {}, {}});
}

void fw_fetch_svcs(qox_stor_fw* fw, uint64_t epoch) {
    send_svc_page(fw, new list_svc_ctx{fw->anchor, epoch, 0, {}, {}});
}

uint32_t qox_stor_fw_apply_cfg(qox_stor_fw* fw, uint64_t epoch, const std::vector<qox_stor_svc_cfg_entry>& entries) {
    list_svc_ctx ctx{fw->anchor, epoch, 0, {}, {}};
    for (const auto& e : entries) {
        // These entries did not pass through take_cfg_page, so its partition rules are applied
        // here. The context can live on the stack because no request is sent.
        if (e.part.type != QOX_STOR_PART_HASHING || e.part.lo > e.part.hi) return QOX_ERR_PROTO;
        ctx.cfg.push_back(e);
    }
    return list_svc_cfg_complete(fw, &ctx, 0);
}

uint32_t qox_stor_fw_apply_svcs(qox_stor_fw* fw, uint64_t epoch,
                                const std::vector<qox_stor_svc_status_entry>& entries) {
    list_svc_ctx ctx{fw->anchor, epoch, 0, {}, entries};
    return list_svc_complete(fw, &ctx, 0);
}

// The pointer is borrowed: applying a newer configuration may delete the entry, so it should not
// be kept across calls that can do so.
qox_stor_svc* qox_stor_fw_find_svc(qox_stor_fw* fw, uint64_t id) {
    rb_node* n = qox_rb_search(&fw->by_id, &id, id_cmp);
    return n ? rb_entry(n, qox_stor_svc, id_node) : nullptr;
}

// ---- routing ---------------------------------------------------------------------------

void qox_stor_submit(qox_msg* m) {
    qox_stor_fw* fw = fw_of_msg(m);
    uint64_t dest = qox_stor_hdr_dest(m->data);
    qox_trace(7, QOX_STOR_LABEL_FMT " -> #%llx", QOX_STOR_LABEL_ARGS(m->data), static_cast<unsigned long long>(dest));
    // A message sent before: drop what its earlier round left.
    if (m->response) {
        qox_free_msg(m->response);
        m->response = nullptr;
    }
    qox_rpc_put(m);
    m->status = 0;
    if (!fw) {
        complete_with(m, QOX_ERR_CONN_CLOSED);
        return;
    }
    // qox_stor_get_svc_id returns 0 when no partition holds a tag, so a message routed with that
    // result ends here.
    if (dest == 0) {
        complete_with(m, QOX_ERR_NOT_READY);
        return;
    }
    qox_stor_svc* s = qox_stor_fw_find_svc(fw, dest);
    if (!s) {
        qox_trace(7, "service %llx not found", static_cast<unsigned long long>(dest));
        complete_with(m, QOX_ERR_NOT_FOUND);
        return;
    }
    if (s->flags & QOX_STOR_SVC_F_ADDR) {
        qox_rpc_call(s->conn, m);
        return;
    }
    // A hold of 0 means no bound: the message waits until the service gets an address or leaves
    // the registry.
    if (fw->hold_ms) {
        const uint64_t now = get_abs_time_ms();
        uint64_t due = 0;
        if (held_too_long(fw, s, now, &due)) {
            qox_trace(7, "service %llx without an address since %llu ms", static_cast<unsigned long long>(dest),
                      static_cast<unsigned long long>(now - s->no_addr_ms));
            complete_with(m, QOX_ERR_CONN_11);
            return;
        }
        arm_hold_timer(fw, due, now);
    }
    qox_list_add_tail(&m->link, &s->waiting);
}

void fw_hold_timer_cb(qox_timer* t) {
    auto* fw = static_cast<qox_stor_fw*>(t->data);
    // The bound may have been lifted while the timer was pending.
    if (!fw->hold_ms) return;
    const uint64_t now = get_abs_time_ms();
    uint64_t next = 0;
    qox_list expired;
    qox_list_init(&expired);
    qox_list_for_each(pos, &fw->svcs) {
        qox_stor_svc* s = qox_list_entry(pos, qox_stor_svc, link);
        if ((s->flags & QOX_STOR_SVC_F_ADDR) || qox_list_empty(&s->waiting)) continue;
        uint64_t due = 0;
        if (held_too_long(fw, s, now, &due))
            qox_list_splice_tail(&s->waiting, &expired);
        else if (!next || due < next)
            next = due;
    }
    // next is the earliest deadline among queues still within the bound, or 0 if there is none.
    // With deadlines 6000 and 9000 at time 6000, it is 9000 and the delay is 3000 ms.
    if (next) arm_hold_timer(fw, next, now);
    // Completions may submit again (and so change the registry's lists):
    // only the list taken off above is walked.
    while (!qox_list_empty(&expired)) {
        qox_msg* m = qox_list_first_entry(&expired, qox_msg, link);
        qox_list_del(&m->link);
        complete_with(m, QOX_ERR_CONN_11);
    }
}

// Only stores the bound; it is next consulted by a submission or a timer run.
void qox_stor_fw_set_hold(qox_stor_fw* fw, uint32_t ms) { fw->hold_ms = ms; }

uint32_t qox_stor_check_response(qox_msg* m) {
    uint32_t err = qox_msg_get_err(m);
    // A connection error also takes the address out of use, so later messages wait for a new one.
    // The destination is read from the message's own header, so call this before freeing m.
    if (err >= QOX_ERR_CONN_CLOSED && err <= QOX_ERR_TIMEOUT) {
        if (qox_stor_fw* fw = fw_of_msg(m))
            if (qox_stor_svc* s = qox_stor_fw_find_svc(fw, qox_stor_hdr_dest(m->data))) svc_conn_error(s);
    }
    return err;
}

uint64_t qox_stor_get_svc_id(qox_stor_fw* fw, uint32_t tag, uint32_t type) {
    // A single tag is searched as the range tag..tag, which compares equal to the partition
    // containing it.
    part_key k{type, QOX_STOR_PART_HASHING, tag, tag};
    rb_node* n = qox_rb_search(&fw->by_part, &k, part_cmp);
    if (!n) {
        qox_log(0, "Wrong partitioning for type %u tag=0x%X", type, tag);
        return 0;
    }
    return rb_entry(n, qox_stor_svc, part_node)->id;
}

uint64_t qox_stor_next_svc_id(qox_stor_fw* fw, uint32_t type, uint64_t id) {
    // Adding 1 to the largest id would wrap to 0 and start the walk over.
    if (id == ~uint64_t{0}) return 0;
    uint64_t from = id + 1;
    // Starting with id 0 and passing each result back in visits the services of one type in
    // ascending order until 0 comes back. The lower bound needs no exact match, so the walk goes
    // on even if the previous service has since been removed.
    for (rb_node* n = qox_rb_lower_bound(&fw->by_id, &from, id_cmp); n; n = rb_next(n)) {
        const qox_stor_svc* s = rb_entry(n, qox_stor_svc, id_node);
        if (qox_stor_id_type(s->id) == type) return s->id;
    }
    return 0;
}

uint64_t qox_stor_next_ns_id_for_prefix(qox_stor_fw* fw, uint64_t id) {
    return qox_stor_next_svc_id(fw, QOX_STOR_SVC_TYPE_NS, id);
}

// ---- names and object ids ------------------------------------------------------------

void qox_stor_get_path(const uint8_t* base, const qox_stor_name_desc* d, uint32_t out[2]) {
    const uint8_t* name = base + d->off;
    // A prefix longer than the name is cut to it: with prefix_len 10 and len 4, both checksums
    // cover the same 4 bytes. The name's offset and length are taken as given, so the caller must
    // have checked them.
    uint32_t prefix = std::min<uint32_t>(d->prefix_len, d->len);
    out[0] = qox_crc32(0, name, prefix);
    out[1] = qox_crc32(0, name, d->len);
}

void qox_stor_get_obj_id(uint64_t value, const uint8_t* base, const qox_stor_name_desc* d, qox_stor_obj_id* out) {
    unsigned int n = 0;
    // The digest fills the whole id and must come first, as the writes below replace its first 16
    // bytes: prefix checksum at 0, full-name checksum at 4 and value at 8. The rest stays digest.
    if (EVP_Digest(base + d->off, d->len, out->b, &n, EVP_sha512(), nullptr) != 1 || n != QOX_STOR_OBJ_ID_SIZE)
        qox_err("SHA-512 failed");
    uint32_t crc[2];
    qox_stor_get_path(base, d, crc);
    qox_put_le32(out->b, crc[0]);
    qox_put_le32(out->b + 4, crc[1]);
    qox_put_le64(out->b + 8, value);
}

uint64_t qox_stor_name_svc_id(qox_stor_fw* fw, const uint8_t* base, const qox_stor_name_desc* d) {
    uint32_t crc[2];
    qox_stor_get_path(base, d, crc);
    // Routing by the prefix checksum sends names that share a prefix to the same name server.
    return qox_stor_get_svc_id(fw, crc[0], QOX_STOR_SVC_TYPE_NS);
}

uint64_t qox_stor_obj_svc_id(qox_stor_fw* fw, const qox_stor_obj_id* oid) {
    // Bytes 4 to 7 hold the full-name checksum written by qox_stor_get_obj_id, so the two
    // functions must agree on that layout.
    return qox_stor_get_svc_id(fw, qox_get_le32(oid->b + 4), QOX_STOR_SVC_TYPE_OS);
}
