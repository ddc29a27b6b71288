// The API object and the op machinery: stages, slots, retries, references.
#include "quarn_api.h"

#include <cstddef>
#include <cstring>

#include "qox_auth.h"
#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox/util.h"
#include "qox_quarn/stor_err.h"
#include "quarn_api_msg.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Runs each op as a chain of stages on the API's event loop. A stage's start hook sends messages
// through the op's slots, and op->pending counts those outstanding; when it reaches zero, a job
// runs the done hook, which can start another stage or finish the op. Failed messages that may be
// resent are parked on an API-wide list until a timer resends them, still counted as pending. A
// released op passes through a reap job into a per-kind cache, and a normal stop waits until no op
// is left.
#define QUARN_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QUARN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QUARN_POISON(p, n) ((void)(p), (void)(n))
#define QUARN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// One row per op kind: its name for the trace and the number of message slots it gets, which
// limits how many messages the op can hold at once.
struct kind_row {
    const char* name;
    uint32_t slots;
};

constexpr kind_row kKinds[] = {
    /* 0 */ {"none", 4},
    /* 1 */ {"put", 133},
    /* 2 */ {"query", 4},
    /* 3 */ {"rddir", 4},
    /* 4 */ {"update", 4},
    /* 5 */ {"update_name", 4},
    /* 6 */ {"read", QUARN_READ_WINDOW},
    /* 7 */ {"delete", 4},
    /* 8 */ {"stat", 4},
};

// The kind is used directly as an index, so a new kind needs its row at the matching place.
static_assert(std::size(kKinds) == QUARN_OP_KINDS);

// An unknown kind falls back to the "none" row, so tracing and allocation still work with it;
// op_init then gives such an op the stage that reports itself as not implemented.
const kind_row& kind_of(uint32_t k) { return k < std::size(kKinds) ? kKinds[k] : kKinds[0]; }

// The slots lie directly behind the op in the same allocation.
size_t op_size(uint32_t slots) { return sizeof(quarn_op) + slots * sizeof(quarn_msg_ctx); }

// ---- op cache -----------------------------------------------------------------------------
// A cached op keeps only its cache link readable: under AddressSanitizer
// the rest is poisoned, so a use of a released op is still reported.

void poison_cached(quarn_op* op, size_t size) {
    auto* p = reinterpret_cast<uint8_t*>(op);
    auto* link = reinterpret_cast<uint8_t*>(&op->dead_link);
    // Two ranges are closed, one on each side of the link. For an op of 5000 bytes with a 16-byte
    // link at 200, these are bytes 0 to 199 and the 4784 bytes from 216 on.
    QUARN_POISON(p, static_cast<size_t>(link - p));
    QUARN_POISON(link + sizeof(qox_list), size - static_cast<size_t>(link - p) - sizeof(qox_list));
}

void unpoison_cached(quarn_op* op, size_t size) { QUARN_UNPOISON(op, size); }

// op_cached counts per kind, while op_cache_bytes is one total shared by all kinds.
void cache_init(quarn_api* api) {
    for (uint32_t k = 0; k < QUARN_OP_KINDS; k++) {
        qox_list_init(&api->op_cache[k]);
        api->op_cached[k] = 0;
    }
    api->op_cache_bytes = 0;
}

static_assert(offsetof(quarn_op, payload_buf) < offsetof(quarn_op, reply_buf) &&
                  offsetof(quarn_op, reply_buf) < offsetof(quarn_op, scratch_area) &&
                  offsetof(quarn_op, scratch_area) < offsetof(quarn_op, scratch),
              "the areas left unzeroed lie between the op's header and its slots");

// An op of `kind` from the cache, or null: zeroed but for its payload,
// reply and scratch areas. Those are tens of KiB that nothing reads before
// it has written them in the same op: a caller sends only the payload bytes
// it wrote (a message copies exactly the ranges its tags and blobs give,
// which start zeroed), the reply is read only through the blobs the op set
// when it filled them, and a claimed scratch area is zeroed by the claim.
quarn_op* cache_take(quarn_api* api, uint32_t kind, size_t size) {
    if (kind >= QUARN_OP_KINDS || qox_list_empty(&api->op_cache[kind])) return nullptr;
    quarn_op* op = qox_list_first_entry(&api->op_cache[kind], quarn_op, dead_link);
    qox_list_del(&op->dead_link);
    api->op_cached[kind]--;
    // The size depends only on the slot count of the kind, so this subtracts exactly what
    // cache_put added.
    api->op_cache_bytes -= size;
    unpoison_cached(op, size);
    auto* p = reinterpret_cast<uint8_t*>(op);
    // Clears the header up to payload_buf, then everything from the scratch pointer through the
    // last slot. A new field that must start at zero has to lie in one of these two ranges.
    memset(p, 0, offsetof(quarn_op, payload_buf));
    memset(p + offsetof(quarn_op, scratch), 0, size - offsetof(quarn_op, scratch));
    return op;
}

// Keep a released op for the next allocation of its kind, or free it.
void cache_put(quarn_api* api, quarn_op* op) {
    const uint32_t kind = op->kind;
    const size_t size = op_size(op->slot_cnt);
    // The op is freed outright when its kind already has enough cached, when the shared byte limit
    // would be passed, or when the API is stopping, since do_stop empties the cache only once.
    if (kind >= QUARN_OP_KINDS || api->op_cached[kind] >= QUARN_OP_CACHE_MAX ||
        api->op_cache_bytes + size > QUARN_OP_CACHE_BYTES || api->stopping) {
        qox_free(op);
        return;
    }
    // Linking writes to the neighbour's dead_link, which is why that field stays accessible. The
    // op itself is poisoned only after it has been linked.
    qox_list_add(&op->dead_link, &api->op_cache[kind]);
    api->op_cached[kind]++;
    api->op_cache_bytes += size;
    poison_cached(op, size);
}

void cache_drop(quarn_api* api) {
    for (uint32_t k = 0; k < QUARN_OP_KINDS; k++) {
        while (!qox_list_empty(&api->op_cache[k])) {
            quarn_op* op = qox_list_first_entry(&api->op_cache[k], quarn_op, dead_link);
            qox_list_del(&op->dead_link);
            // The whole block is opened again before it goes back to the allocator.
            unpoison_cached(op, op_size(kind_of(k).slots));
            qox_free(op);
        }
        api->op_cached[k] = 0;
    }
    api->op_cache_bytes = 0;
}

void op_not_implemented(quarn_op*) { qox_fatal("not implemented"); }

// Both hooks are filled because op_start rejects a stage that lacks either.
constexpr quarn_op_stage kNotImplemented = {op_not_implemented, op_not_implemented, "not implemented"};

// Retried codes: 4, 9, 10, 12, 13, 14, 34, 40.
constexpr uint64_t kRetryMask = 0x10400007610ull;

// Position of the slot within its op, used only in the trace.
long slot_index(const quarn_msg_ctx* c) { return static_cast<long>(c - c->op->slots); }

// Only the first configuration matters here: it ends the waiting state and wakes the job given to
// quarn_api_start, if any. Later changes return at once.
void api_config_changed(qox_stor_fw* fw, uint64_t) {
    auto* api = static_cast<quarn_api*>(fw->priv);
    if (!api->waiting) return;
    api->waiting = 0;
    if (api->start_job) qox_job_wakeup(api->start_job);
}

void drain_conns(qox_timer* t);

// First half of the shutdown. The retry timer goes first so that no parked message is resent into
// a framework being torn down; the drain timer then takes over.
void do_stop(qox_job* j) {
    auto* api = static_cast<quarn_api*>(j->data);
    if (!api->stopping) qox_bug("stop job without stopping");
    del_timer_sync(&api->retry_timer);
    cache_drop(api);
    qox_stor_fw_fini(&api->fw);
    api->drain_ticks = 0;
    mod_timer(&api->drain_timer, 0);
}

// The loop ends once the connections the framework client closed are gone
// (bounded: a peer that never answers the close does not hold the stop).
void drain_conns(qox_timer* t) {
    auto* api = static_cast<quarn_api*>(t->data);
    // Looks again every 10 timer units while connection objects remain. The 200th look goes on
    // regardless, so there are at most 199 waits.
    if (qox_rpc_engine_objects(&api->rpc) != 0 && ++api->drain_ticks < 200) {
        mod_timer(t, 10);
        return;
    }
    qox_rpc_engine_fini(&api->rpc);
    qox_process_terminate(api->loop, 0);
}

// Setting stopping makes quarn_op_alloc refuse new ops. If some are still live and now is 0, the
// stop job is left to do_reap, which wakes it when the last one is gone.
void api_stop(quarn_api* api, int now) {
    qox_trace(7, "%s %ld ops active", now ? "now" : "", static_cast<long>(api->live_ops));
    api->stopping = 1;
    if (now || api->live_ops == 0) qox_job_wakeup(&api->stop_job);
}

uint32_t next_rand(uint32_t* s) {
    // xorshift32: reproducible per seed, never stuck at 0 once seeded non-zero.
    uint32_t x = *s ? *s : 0x9e3779b9u;
    // The three shifts map only 0 to 0, so replacing a zero state beforehand is enough to keep the
    // sequence going.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

// Works on a private list, so a message that fails again during this pass is parked on the API's
// list for the next timer run instead of being resent in the same loop.
void retry_worker(qox_timer* t) {
    auto* api = static_cast<quarn_api*>(t->data);
    qox_list list;
    qox_list_init(&list);
    qox_list_splice_tail(&api->retry_list, &list);
    while (!qox_list_empty(&list)) {
        quarn_msg_ctx* c = qox_list_first_entry(&list, quarn_msg_ctx, link);
        qox_list_del(&c->link);
        // Only parked slots belong on this list, and submit_msg_ctx relies on that state to treat
        // the send as a retry.
        if (c->state != QUARN_MSG_PARKED) {
            qox_trace(7, "%p [%s]#%ld %s status=%d", static_cast<void*>(c->op), kind_of(c->op->kind).name,
                      slot_index(c), c->name, c->state);
            qox_bug("retried slot not parked");
        }
        submit_msg_ctx(c);
    }
}

// Runs when the last reference is dropped. The op must be neither running nor waiting for a stage
// job or a message, because each of those would still use it.
void op_release_now(quarn_op* op) {
    quarn_api* api = op->api;
    qox_trace(7, "%p [%s]", static_cast<void*>(op), kind_of(op->kind).name);
    if (api->live_ops <= 0 || op->state == QUARN_OP_RUNNING || (op->flags & (QUARN_OPF_START_PENDING |
                                                                               QUARN_OPF_DONE_PENDING)) ||
        op->pending)
        qox_bug("op released while busy");
    for (uint32_t i = 0; i < op->slot_cnt; i++) {
        quarn_msg_ctx* c = &op->slots[i];
        if (c->msg) qox_msg_free(c->msg);
        c->msg = nullptr;
    }
    qox_job_cancel(&op->start_job);
    qox_job_cancel(&op->done_job);
    // The memory is not given up here but in the reap job, so code further up the stack, such as a
    // done hook whose callback released the op, does not return into a freed one.
    qox_list_add_tail(&op->dead_link, &api->dead_ops);
    qox_job_wakeup(&api->reap_job);
}

// live_ops falls only after the op has been cached or freed, so the stop job starts once no op
// memory is in use.
void do_reap(qox_job* j) {
    auto* api = static_cast<quarn_api*>(j->data);
    while (!qox_list_empty(&api->dead_ops)) {
        quarn_op* op = qox_list_first_entry(&api->dead_ops, quarn_op, dead_link);
        qox_list_del(&op->dead_link);
        cache_put(api, op);
        if (--api->live_ops == 0 && api->stopping) qox_job_wakeup(&api->stop_job);
    }
}

void do_start(qox_job* j) {
    auto* op = static_cast<quarn_op*>(j->data);
    if (op->state == QUARN_OP_IDLE || op->pending || !op->stage->start || !(op->flags & QUARN_OPF_START_PENDING))
        qox_bug("start job in a bad state");
    qox_trace(7, "%p [%s] %s", static_cast<void*>(op), kind_of(op->kind).name, op->stage->name);
    op->flags &= ~QUARN_OPF_START_PENDING;
    // Holds the stage open while start runs. Messages that complete early cannot trigger the done
    // hook before start returns, and a stage that sends nothing still reaches it through the
    // op_unref below.
    op_ref(op);
    op->stage->start(op);
    op_unref(op);
}

void do_done(qox_job* j) {
    auto* op = static_cast<quarn_op*>(j->data);
    if (op->state == QUARN_OP_IDLE || op->pending || !op->stage->done || !(op->flags & QUARN_OPF_DONE_PENDING))
        qox_bug("done job in a bad state");
    qox_trace(7, "%p [%s] %s", static_cast<void*>(op), kind_of(op->kind).name, op->stage->name);
    // Cleared before the hook runs, so that the hook can start another stage and that stage can
    // schedule its own done job.
    op->flags &= ~QUARN_OPF_DONE_PENDING;
    // The hook may release the op, so nothing here touches it afterwards.
    op->stage->done(op);
}

// Completion of a slot's message: check the response, let the slot's filter choose between a
// resend and delivery, then call the slot's done hook.
void msg_done(qox_msg* m) {
    auto* c = static_cast<quarn_msg_ctx*>(m->priv[0]);
    quarn_op* op = c->op;
    if (c->msg != m) qox_bug("message of another slot");
    c->err = qox_stor_check_response(m);
    qox_trace(7, "%p [%s]#%ld %s err=%u, pending=%u", static_cast<void*>(op), kind_of(op->kind).name,
              slot_index(c), c->name, c->err, op->pending);
    if (c->err) {
        c->state = QUARN_MSG_ERROR;
        // A filter result of 0 asks for a resend. For a cancelled op the error becomes
        // QOX_ERR_CANCELLED and is delivered instead, so cancelling also ends a series of retries.
        if (c->filter && c->filter(c) == 0) {
            if (op_cancelled(op)) {
                c->err = QOX_ERR_CANCELLED;
            } else {
                // Returns without op_unref: a parked slot keeps its pending count, so the stage
                // cannot finish while a resend is due.
                msg_retry(c);
                return;
            }
        }
    } else {
        c->state = QUARN_MSG_OK;
        c->conn_retry_cnt = 0;
        c->unreach_ms = 0;
    }
    // Runs before op_unref, so the hook may send further messages in the same stage; pending stays
    // above zero until it returns. The hook may also give the slot back, which is why only op is
    // used after it.
    if (c->done) c->done(c);
    op_unref(op);
}

}  // namespace

const char* quarn_op_kind_name(uint32_t kind) { return kind_of(kind).name; }

// The bound keeps the shift within the 64-bit mask. Code 9 finds its bit set, 11 does not and is
// handled separately in quarn_msg_may_retry.
bool quarn_err_is_transient(uint32_t err) { return err <= 40 && ((kRetryMask >> err) & 1); }

// Has side effects: it can start the slot's unreachable clock and count a refused connection, so a
// filter should call it just once per failure.
bool quarn_msg_may_retry(quarn_msg_ctx* c) {
    // 11 is raised only before a connection was made: the message never
    // left. The framework has already taken the address for stale and
    // asks the agent again; the resend waits for the answer.
    if (!quarn_err_is_transient(c->err) && c->err != QOX_ERR_CONN_11) return false;
    // Transient codes outside this range are not about reaching the server and are resent without
    // a time limit.
    if (c->err < QOX_ERR_CONN_CLOSED || c->err > QOX_ERR_TIMEOUT) return true;
    // A server that cannot be reached: resent for a bounded time since the
    // slot's first such failure, so a request never waits on a dead
    // partition until its caller's own time-out.
    const uint64_t now = get_abs_time_ms();
    // One is added so that 0 can mean "not started" whatever the clock says. A first failure at
    // 5000 stores 5001, and one at 8000 gives 8001 - 5001 = 3000 elapsed.
    if (!c->unreach_ms) c->unreach_ms = now + 1;
    else if (now + 1 - c->unreach_ms >= qox_period_ms(QUARN_UNREACHABLE_MS)) return false;
    if (c->err == QOX_ERR_CONN_11) c->conn_retry_cnt++;
    return true;
}

// ---- API object -------------------------------------------------------------------------

quarn_api* quarn_api_alloc() {
    auto* api = static_cast<quarn_api*>(qox_zalloc(sizeof(quarn_api)));
    if (!api) qox_err("allocation failed %s %s", "qox_quarn_api", __func__);
    // Lists and cache are valid from here on, so quarn_api_release also works on an object that
    // was never initialised: loop is still null and the cache is empty.
    qox_list_init(&api->retry_list);
    qox_list_init(&api->dead_ops);
    api->read_msg_max = QUARN_READ_API_MAX;
    cache_init(api);
    return api;
}

int quarn_api_init(quarn_api* api, qox_process* loop, uint64_t id) {
    api->loop = loop;
    // Static because env.root keeps pointing at it after this function returns.
    static char root[4096];
    snprintf(root, sizeof root, "%s", qox_sys_path("/var/lib/quarn/"));
    api->env.root = root;
    // Comes first because the cluster id and name it provides are used by the engine and the auth
    // module below.
    if (qox_stor_init_env(&api->env) != 0) {
        qox_log(0, "unable to initialize object storage environment");
        return -1;
    }
    if (qox_rpc_engine_init(loop, &api->rpc, QOX_RPC_ENGINE_CLIENT) != 0) {
        qox_log(0, "failed to initialize object storage framework");
        return -1;
    }
    qox_rpc_set_cluster_id(&api->rpc, api->env.cluster_id);
    if (qox_auth_init(api->env.cluster_name, nullptr, root) != 0) {
        qox_log(0, "failed to initialize auth module");
        return -1;
    }
    // Name and object servers demand the digest module: every client
    // authenticates with its host's cluster key.
    if (qox_rpc_set_auth_module(&api->rpc, "digest") != 0) {
        qox_log(0, "failed to initialize auth module");
        return -1;
    }
    if (qox_stor_fw_init(&api->fw, loop, &api->rpc, id) != 0) {
        qox_log(0, "failed to initialize object storage framework");
        return -1;
    }
    api->fw.priv = api;
    api->fw.ops.config_changed = api_config_changed;
    qox_stor_fw_set_hold(&api->fw, static_cast<uint32_t>(qox_period_ms(QUARN_HOLD_MS)));
    // Stays set until the first configuration arrives; quarn_api_start insists on it and
    // quarn_api_ready reports false meanwhile.
    api->waiting = 1;
    api->gen1 = static_cast<uint32_t>(qox_random());
    api->gen2 = static_cast<uint32_t>(qox_random() >> 32);
    qox_job_init(&api->stop_job, loop, do_stop, api);
    qox_job_init(&api->reap_job, loop, do_reap, api);
    qox_list_init(&api->dead_ops);
    init_timer(&api->retry_timer, loop, retry_worker, api);
    init_timer(&api->drain_timer, loop, drain_conns, api);
    qox_list_init(&api->retry_list);
    return 0;
}

void quarn_api_set_address(quarn_api* api, const qox_netaddr* addr) { api->fw.listen_addr = *addr; }

int quarn_api_start(quarn_api* api, qox_job* start_job) {
    qox_trace(7, "%p", static_cast<void*>(api));
    if (!api->waiting || api->stopping) qox_bug("API started twice");
    // Stored before the loop starts, since the configuration callback may run as soon as it does.
    api->start_job = start_job;
    if (qox_process_start(api->loop, "api") != 0) {
        qox_log(0, "failed to start object storage event loop");
        return -1;
    }
    return 0;
}

// False before initialisation, while the first configuration is awaited, and as long as the
// framework reports epoch 0.
int quarn_api_ready(quarn_api* api) {
    return api->loop && !api->waiting && qox_stor_fw_cfg_epoch(&api->fw) != 0;
}

void quarn_api_wait(quarn_api* api) {
    qox_trace(7, "started");
    qox_process_wait(api->loop);
    qox_trace(7, "done");
}

// Must be called from outside the loop, because it frees the object that the loop's jobs and
// timers work on.
void quarn_api_release(quarn_api* api) {
    if (api->loop && qox_process_on_loop(api->loop)) qox_bug("API released on its own loop");
    cache_drop(api);
    qox_free(api);
}

// Lets live ops finish before the shutdown begins.
void quarn_api_stop(quarn_api* api) { api_stop(api, 0); }
// Begins the shutdown without waiting for live ops.
void quarn_api_abort(quarn_api* api) { api_stop(api, 1); }

// Joins two 32-bit generators, gen2 as the upper half: 1 and 2 give 0x100000002. Zero is drawn
// again, so callers never receive it.
uint64_t quarn_api_mk_epoch(quarn_api* api) {
    uint64_t v;
    do {
        uint64_t hi = next_rand(&api->gen2);
        uint64_t lo = next_rand(&api->gen1);
        v = hi << 32 | lo;
    } while (v == 0);
    return v;
}

// Draws until the value differs from v, for callers that need to tell the new epoch from a known
// one.
uint64_t quarn_api_mk_another_epoch(quarn_api* api, uint64_t v) {
    uint64_t n;
    do n = quarn_api_mk_epoch(api);
    while (n == v);
    return n;
}

// Makes the epochs that follow repeatable: the same seed gives the same sequence. A half that is 0
// is accepted, since next_rand replaces it.
void quarn_api_set_seed(quarn_api* api, uint64_t seed) {
    api->gen1 = static_cast<uint32_t>(seed);
    api->gen2 = static_cast<uint32_t>(seed >> 32);
}

// ---- operations -------------------------------------------------------------------------

quarn_op* quarn_op_alloc(quarn_api* api, int kind) {
    // Null tells the caller that the API is stopping.
    if (api->stopping) {
        qox_trace(7, "stopping");
        return nullptr;
    }
    const uint32_t n = kind_of(static_cast<uint32_t>(kind)).slots;
    const size_t size = op_size(n);
    auto* op = cache_take(api, static_cast<uint32_t>(kind), size);
    if (!op) op = static_cast<quarn_op*>(qox_zalloc(size));
    if (!op) qox_err("allocation failed %s %s", "qox_quarn_api", __func__);
    op->kind = static_cast<uint32_t>(kind);
    op->state = QUARN_OP_IDLE;
    op->payload = op->payload_buf;
    op->reply = op->reply_buf;
    op->args = &op->a;
    op->api = api;
    // The caller holds this reference and gives it up with quarn_op_release.
    op->refs = 1;
    op->slot_cnt = n;
    qox_list_init(&op->free_slots);
    // Every slot knows its op from the start, which slot_index, msg_done and quarn_op_from_buff
    // depend on.
    for (uint32_t i = 0; i < n; i++) {
        op->slots[i].op = op;
        qox_list_init(&op->slots[i].qlink);
        qox_list_add_tail(&op->slots[i].link, &op->free_slots);
    }
    qox_job_init(&op->start_job, api->loop, do_start, op);
    qox_job_init(&op->done_job, api->loop, do_done, op);
    // Counts the op from allocation, not submission, so even an op that is never submitted holds
    // up a normal stop until it is released.
    api->live_ops++;
    qox_trace(7, "%p [%s] max_msgs=%u", static_cast<void*>(op), kind_of(op->kind).name, n);
    return op;
}

void op_init(quarn_op* op) {
    switch (op->kind) {
    case QUARN_OP_PUT: op_put_init(op); break;
    case QUARN_OP_QUERY: op_query_init(op); break;
    case QUARN_OP_RDDIR: op_rddir_init(op); break;
    case QUARN_OP_UPDATE: update_ctx_init(op); break;
    case QUARN_OP_UPDATE_NAME: update_name_ctx_init(op); break;
    case QUARN_OP_READ: op_read_init(op); break;
    case QUARN_OP_DELETE: delete_ctx_init(op); break;
    case QUARN_OP_STAT: stat_ctx_init(op); break;
    default: op->first_stage = &kNotImplemented; break;
    }
}

// The kind's init function has to set first_stage, which is checked right after. The state becomes
// RUNNING before op_start because the start job rejects an idle op.
void quarn_op_submit(quarn_op* op) {
    qox_trace(7, "%p [%s]", static_cast<void*>(op), kind_of(op->kind).name);
    if (!op->callback) qox_bug("op submitted without a callback");
    op_init(op);
    if (!op->first_stage) qox_bug("op kind set no first stage");
    op->state = QUARN_OP_RUNNING;
    op_start(op, op->first_stage);
}

// Only sets a flag; messages already sent are not recalled. In this machinery it takes effect when
// a message fails and its filter asks for a resend.
void quarn_op_cancel(quarn_op* op) {
    qox_trace(7, "%p [%s]", static_cast<void*>(op), kind_of(op->kind).name);
    op->flags |= QUARN_OPF_CANCELLED;
}

void quarn_op_acquire(quarn_op* op) {
    if (op->refs < 1) qox_bug("acquire of a dead op");
    op->refs++;
}

// Dropping the last reference hands the op to the reap job; the caller must not use it afterwards.
void quarn_op_release(quarn_op* op) {
    if (op->refs < 1) qox_bug("release of a dead op");
    if (--op->refs == 0) op_release_now(op);
}

// Steps back from the embedded buf member to its slot, so b has to be the buf of a slot and not a
// separate buffer.
quarn_op* quarn_op_from_buff(quarn_op_buf* b) {
    auto* c = reinterpret_cast<quarn_msg_ctx*>(reinterpret_cast<uint8_t*>(b) - offsetof(quarn_msg_ctx, buf));
    return c->op;
}

void* op_claim_scratch(quarn_op* op, size_t size) {
    // The scratch pointer doubles as the claimed mark, so each op can claim once. cache_take
    // clears it, which lets a reused op claim again.
    if (op->scratch || size > QUARN_OP_SCRATCH_SIZE) qox_bug("scratch area claimed twice");
    memset(op->scratch_area, 0, sizeof op->scratch_area);
    op->scratch = op->scratch_area;
    return op->scratch;
}

// ---- stage machinery --------------------------------------------------------------------

void op_start(quarn_op* op, const quarn_op_stage* stage) {
    // Schedules a stage; its start hook runs from the start job. A done hook calls this to move on
    // to the next stage, and only one start may be pending at a time.
    qox_trace(7, "%p [%s] %s", static_cast<void*>(op), kind_of(op->kind).name, stage->name);
    if ((op->flags & QUARN_OPF_START_PENDING) || !stage->start || !stage->done)
        qox_bug("stage started while another is pending");
    op->stage = stage;
    op->flags |= QUARN_OPF_START_PENDING;
    qox_job_wakeup(&op->start_job);
}

void op_complete(quarn_op* op) {
    if (op->state != QUARN_OP_RUNNING) qox_bug("complete of an op not running");
    qox_trace(7, "%p [%s]", static_cast<void*>(op), kind_of(op->kind).name);
    // Set before the callback, which may release the op: op_release_now rejects one that is still
    // running.
    op->state = QUARN_OP_DONE;
    op->callback(op);
}

void op_fail(quarn_op* op, uint32_t err) {
    if (op->state != QUARN_OP_RUNNING) qox_bug("fail of an op not running");
    qox_trace(7, "%p [%s] err=%d", static_cast<void*>(op), kind_of(op->kind).name, static_cast<int>(err));
    op->state = QUARN_OP_FAILED;
    // State and error are both in place before the callback, so it can read them and release the
    // op.
    op->err = err;
    op->callback(op);
}

// Drops a reference on an op that has been submitted; an idle one is rejected.
void op_auto_release(quarn_op* op) {
    if (op->state == QUARN_OP_IDLE) qox_bug("auto release of an idle op");
    quarn_op_release(op);
}

// Each sent or parked message counts once, and do_start adds one of its own for the duration of
// the start hook.
void op_ref(quarn_op* op) {
    op->pending++;
    qox_trace(7, "%p [%s] ++pending=%u", static_cast<void*>(op), kind_of(op->kind).name, op->pending);
}

void op_unref(quarn_op* op) {
    if (op->pending == 0) qox_bug("op_unref below zero");
    op->pending--;
    qox_trace(7, "%p [%s] pending=%u", static_cast<void*>(op), kind_of(op->kind).name, op->pending);
    // The flag makes sure that the done job is woken only once, even if pending rises and falls to
    // zero again before the job runs.
    if (op->pending == 0 && !(op->flags & QUARN_OPF_DONE_PENDING)) {
        op->flags |= QUARN_OPF_DONE_PENDING;
        qox_job_wakeup(&op->done_job);
    }
}

// ---- message slots ----------------------------------------------------------------------

quarn_msg_ctx* get_msg_ctx(quarn_op* op, const quarn_msg_ctx_init& init) {
    // Running out of slots is treated as a bug, not a reason to wait, so a stage has to stay
    // within its kind's slot count.
    if (qox_list_empty(&op->free_slots)) qox_bug("no free message slot");
    quarn_msg_ctx* c = qox_list_first_entry(&op->free_slots, quarn_msg_ctx, link);
    if (c->state != QUARN_MSG_FREE) qox_bug("free slot in use");
    // The same link later puts the slot on the API's retry list, so it must leave the free list
    // first.
    qox_list_del(&c->link);
    c->state = QUARN_MSG_TAKEN;
    op->slots_taken++;
    c->done = init.done;
    c->filter = init.filter;
    c->name = init.name;
    c->retry_cnt = 0;
    c->conn_retry_cnt = 0;
    c->unreach_ms = 0;
    qox_trace(7, "%p [%s]#%ld %s", static_cast<void*>(op), kind_of(op->kind).name, slot_index(c), c->name);
    return c;
}

void put_msg_ctx(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    // A sent or parked slot is still referenced by its message or by the retry list. msg_done sets
    // OK or ERROR before calling the done hook, so the hook may return its slot.
    if (c->state == QUARN_MSG_SENT || c->state == QUARN_MSG_PARKED || op->slots_taken == 0)
        qox_bug("slot returned while busy");
    qox_trace(7, "%p [%s]#%ld %s", static_cast<void*>(op), kind_of(op->kind).name, slot_index(c), c->name);
    op->slots_taken--;
    c->state = QUARN_MSG_FREE;
    c->err = 0;
    // The slot owns its message, which ends with it; data still needed from the response has to be
    // taken out first.
    if (c->msg) qox_msg_free(c->msg);
    c->msg = nullptr;
    qox_list_add_tail(&c->link, &op->free_slots);
}

// Sends a slot for the first time or resends a parked one. Only the first send takes a pending
// count: a message parked twice ends with retry_cnt 2 but still counts once.
void submit_msg_ctx(quarn_msg_ctx* c) {
    quarn_op* op = c->op;
    if (!c->msg || c->state == QUARN_MSG_FREE || c->state == QUARN_MSG_SENT) qox_bug("slot cannot be sent");
    if (c->state == QUARN_MSG_PARKED) {
        c->retry_cnt++;
        qox_trace(7, "%p [%s]#%ld %s ++retry_cnt=%u", static_cast<void*>(op), kind_of(op->kind).name,
                  slot_index(c), c->name, c->retry_cnt);
        // The route is worked out again for each resend, as the target may have changed since the
        // failure.
        quarn_msg_reroute(c);
    } else {
        c->retry_cnt = 0;
        op_ref(op);
        qox_trace(7, "%p [%s]#%ld %s", static_cast<void*>(op), kind_of(op->kind).name, slot_index(c), c->name);
    }
    // Everything is set before the submit call, so a completion that arrives at once finds the
    // slot ready and its new state is not overwritten.
    c->state = QUARN_MSG_SENT;
    c->msg->priv[0] = c;
    c->msg->complete = msg_done;
    qox_stor_submit(c->msg);
}

void msg_retry(quarn_msg_ctx* c) {
    quarn_api* api = c->op->api;
    c->state = QUARN_MSG_PARKED;
    qox_list_add_tail(&c->link, &api->retry_list);
    // A pending timer is left alone, so slots parked later share its expiry and wait no longer
    // than QUARN_RETRY_MS, and steady failures cannot keep pushing it back.
    if (!timer_pending(&api->retry_timer)) mod_timer(&api->retry_timer, QUARN_RETRY_MS);
}

// Standard slot filter: 0 parks the message for a resend, 1 delivers the error to the slot's done
// hook.
int on_msg_error(quarn_msg_ctx* c) { return quarn_msg_may_retry(c) ? 0 : 1; }

int on_lease_msg_error(quarn_msg_ctx* c) {
    if (quarn_msg_may_retry(c)) return 0;
    // Resends after refused connections do not count: the lease was not
    // asked for then.
    const uint32_t asked_again = c->retry_cnt > c->conn_retry_cnt ? c->retry_cnt - c->conn_retry_cnt : 0;
    // A lease time-out is resent until the server has been asked again twice. With 3 resends, 2 of
    // them after refused connections, one counts and another resend follows; with 4 and 2 the
    // error is delivered.
    if (c->err == QOX_ERR_LEASE_TIMEOUT && asked_again < 2) return 0;
    return 1;
}
