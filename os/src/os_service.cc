// The object server daemon: set-up, storage with its data pools, start-up
// commit and maintenance, admission of messages, the request factory,
// commit policy and timers, performance counters, ping and monitor, and
// the shutdown drain of the storage.
#include "os_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "os_test_hooks.h"

// Runs the object server on one event loop: qox_stor_os_init wires the service callbacks, opens or
// creates the storage and starts listening, and qox_stor_os_exec runs the loop and then tears
// everything down. The storage comes up in maintenance mode, and a job on the loop makes a first
// commit whose completion ends that mode; until then no message but a ping can pass. An admitted
// message goes through os_msg_input and os_req_get to its handler, and changes become durable
// through os_storage_commit, which also arms the commit and checkpoint timers. All parts share one
// os_service, whose opened, create and marker fields decide what start-up and shutdown may touch.
os_service g_os;

namespace {

constexpr const char* kBuildVersion = "6.0.10-19";
constexpr uint32_t kPerfHead = QOX_STOR_PERF_HEAD_SIZE;

// The three indexes: objects, GC ids, usage records; 16 KiB nodes with CRCs.
const qox_btree_descr kDescrs[OS_NINDEXES] = {
    {.zero = 0, .log2_blk = 14, .key_size = 64, .val_size = 0, .index_cap = 0, .leaf_cap = 0,
     .max_key_units = 1, .max_rec_units = 7, .flags = 0x101},
    {.zero = 0, .log2_blk = 14, .key_size = 16, .val_size = 0, .index_cap = 0, .leaf_cap = 0,
     .max_key_units = 1, .max_rec_units = 82, .flags = 0x101},
    {.zero = 0, .log2_blk = 14, .key_size = 8, .val_size = 32, .index_cap = 0, .leaf_cap = 0,
     .max_key_units = 1, .max_rec_units = 1, .flags = 0x100},
};

// Twelve pools of 4 KiB up to 8 MiB blocks, 64 KiB region descriptors.
const qox_stor_data_descr kDataDescr = {
    .version = 1, .region_size = 65536, .blks_per_region = 0, .blk_size = 4096, .npools = 12};

// Holds only while svc sits at offset 0 of os_service, so that both have the same address.
os_service* os_of_svc(qox_stor_service* svc) { return reinterpret_cast<os_service*>(svc); }

std::string control_path(os_service* os, const char* leaf) {
    return std::string(os->svc.dir) + "/control/" + leaf;
}

// ---- commit and checkpoint timers -------------------------------------------------------------

void commit_timer_cb(qox_timer* t) {
    auto* os = static_cast<os_service*>(t->data);
    qox_stor_blk_cache* c = &os->stor.cache;
    // With nobody waiting the timer stays unarmed; os_storage_commit arms it again when the next
    // asynchronous commit has to wait.
    if (qox_list_empty(&c->cq.waiters)) return;
    qox_stor_blk_cache_commit_dirty(c);
    // Armed again after each commit, since more requests may queue in the meantime; the first tick
    // that finds no waiter ends the cycle.
    mod_timer(t, qox_period_ms(OS_DIRTY_COMMIT_MS));
}

// Runs once per arming and never re-arms itself: os_storage_commit sets the timer again while
// modified blocks remain.
void chkpt_timer_cb(qox_timer* t) {
    auto* os = static_cast<os_service*>(t->data);
    qox_stor_blk_cache_chkpoint(&os->stor.cache);
}

// ---- performance counters ---------------------------------------------------------------------

void perf_timer_cb(qox_timer* t) {
    auto* os = static_cast<os_service*>(t->data);
    mod_timer(t, qox_period_ms(OS_PERF_PERIOD_MS));
    os->load.total = qox_process_load(&os->svc.proc) / 1000;
    os->commits.total = os->stor.cache.commits;
    os->commit_recs.total = os->stor.cache.recs_committed;
    // A closed log has no size to read, so it is reported as 0.
    os->log_size.total = os->stor.log_open ? qox_stor_log_total_size(&os->stor.log) : 0;
    os->reqs.total = os->svc.stat.created;
    qox_perfcounter_up_rate(&os->reqs);
    qox_perfcounter_up_rate(&os->load);
    qox_perfcounter_up_rate(&os->commits);
    qox_perfcounter_up_rate(&os->commit_recs);
    qox_perfcounter_up_rate(&os->log_size);
    // This tick also drives the return of idle object room, so room goes back at the first tick
    // after its idle limit, not at the exact moment.
    os_space_expire(os);
}

// The daemon's counters from `pos`; the bytes written.
size_t put_counters(os_service* os, uint8_t* pos, size_t room) {
    uint8_t* p = pos;
    qox_stor_bts* s = &os->stor;
    qox_stor_blk_cache* c = &s->cache;
    qox_stor_service_stat* st = &os->svc.stat;
    const uint64_t up = get_abs_time_ms() - st->start_ms;
    uint64_t status = 0;
    uint64_t blocks = 0, bytes = 0, idx_blocks = 0;
    // The allocator and the indexes are looked at only in an open storage; before that the status
    // and the block counts stay 0.
    if (os->opened) {
        qox_stor_data_allocator* d = qox_stor_bts_data(s);
        blocks = qox_stor_data_blocks_allocated(d);
        bytes = qox_stor_data_bytes_allocated(d);
        idx_blocks = s->index_alloc.allocated;
        qox_btree* objs = qox_stor_bts_index(s, OS_IDX_OBJ);
        qox_btree* gcs = qox_stor_bts_index(s, OS_IDX_GC);
        // A root whose used field is neither 0xffff nor 0 marks its index as filled; a missing
        // index or root adds nothing. The object index gives 1 and the GC index 8, and data blocks
        // give 4 when there are some or 2 when there are none. Objects with data and no GC entries
        // thus report 1 + 4 = 5.
        if (objs && objs->root && qox_get_le16(objs->root->data + BT_NODE_USED_OFF) != 0xffff &&
            qox_get_le16(objs->root->data + BT_NODE_USED_OFF) != 0)
            status |= 1;
        if (gcs && gcs->root && qox_get_le16(gcs->root->data + BT_NODE_USED_OFF) != 0xffff &&
            qox_get_le16(gcs->root->data + BT_NODE_USED_OFF) != 0)
            status |= 8;
        status |= blocks ? 4 : 2;
    }
    // Each put moves p on and takes from the same room, and the && chain stops at the first one
    // that fails, so a single check covers the whole list.
    bool ok = qox_perfcounter_put_u64(&p, &room, 1, up) == 0 && qox_perfcounter_put_rate(&p, &room, 4, &os->load) == 0 &&
              qox_perfcounter_put_str(&p, &room, 2, kBuildVersion) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 8, status) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 16, idx_blocks) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 32, blocks) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 33, bytes) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 142, st->in_flight) == 0 &&
              qox_perfcounter_put_rate(&p, &room, 129, &os->reqs) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 64, c->nblocks) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 65, c->nunread) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 66, c->ndirty) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 67, c->nmodified) == 0 &&
              qox_perfcounter_put_u64(&p, &room, 68, c->recs_in_flight) == 0 &&
              qox_perfcounter_put_rate(&p, &room, 81, &os->commits) == 0 &&
              qox_perfcounter_put_rate(&p, &room, 82, &os->commit_recs) == 0 &&
              qox_perfcounter_put_rate(&p, &room, 83, &os->log_size) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 257, &c->read_lat, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 258, &c->chkpt_write_lat, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 259, &c->chkpt_dur, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 513, &os->rd_lat, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 514, &os->wr_lat, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 515, &os->sync_lat, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 769, &st->lat_nodata, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 770, &st->lat_committed, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 771, &st->commit_time, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 833, &st->blocks, 0) == 0 &&
              qox_perfcounter_put_sw_stat_from(&p, &room, 834, &st->waits, 0) == 0;
    // Both callers pass a buffer of fixed size, so a list that does not fit is a program error and
    // not a condition to report to a peer.
    if (QOX_UNLIKELY(!ok)) qox_bug("performance counters do not fit %zu bytes", room);
    perfcnt_collect_rpc(&p, &room, &os->svc.rpc);
    return static_cast<size_t>(p - pos);
}

// ---- requests ---------------------------------------------------------------------------------

void os_req_ping(qox_stor_req* req) {
    qox_trace(7, "%p", static_cast<void*>(req));
    qox_stor_req_done(req);
}

void os_storage_monitor_req(qox_stor_req* req) {
    os_service* os = os_of(req);
    // Checked before any field behind the header is read, since a shorter message would not hold
    // them.
    if (req->msg->size < os_fmt::MON_REQ_SIZE) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    const uint8_t* h = req->hdr;
    if (qox_get_le32(h + os_fmt::MON_OFF_ZERO) != 0) {
        qox_stor_req_set_err(req, QOX_ERR_INVAL);
        return;
    }
    // The length of the counters is known only once they are written, so the reply is allocated at
    // the largest message size; then the message size and the length in its header are both cut to
    // what was used.
    qox_msg* rsp = qox_stor_alloc_response(h, QOX_STOR_MAX_MSG);
    uint8_t* out = qox_msg_get_hdr(rsp);
    // The 16 bytes behind the header go back to the sender unchanged.
    memcpy(out + QOX_STOR_HDR_SIZE, h + QOX_STOR_HDR_SIZE, 16);
    size_t used = put_counters(os, out + os_fmt::MON_REQ_SIZE, QOX_STOR_MAX_MSG - os_fmt::MON_REQ_SIZE);
    const uint32_t len = static_cast<uint32_t>(os_fmt::MON_REQ_SIZE + used);
    rsp->size = len;
    qox_stor_hdr_set_length(out, len);
    req->rsp = rsp;
    qox_stor_req_done(req);
}

void os_req_gc_drop(qox_stor_req* req) { os_gc_drop(os_of(req), req); }

// A request that fails after it dirtied blocks only drops its dirty mark;
// its blocks stay in the open commit, which other requests share.
void os_req_wakeup(qox_stor_clnt_ctx* ctx) {
    if (ctx->status == QOX_STOR_FAILED && qox_stor_clnt_data_is_dirty(ctx)) qox_stor_clnt_data_ignore_dirty(ctx);
    qox_stor_req_op_restart(ctx);
}

// Both sources of requests meet here: a message from a peer, or, when m is null, a header image
// from the collector. The size of os_req makes room behind the generic request for the I/O and
// space fields that os_req_of reaches by a cast. The handler is still unset, and both callers fill
// it in before the request can run.
qox_stor_req* new_req(os_service* os, qox_msg* m, uint8_t* image) {
    qox_stor_req* req = m ? qox_stor_req_create_msg(&os->svc, m, sizeof(os_req))
                          : qox_stor_req_create(&os->svc, image, sizeof(os_req));
    req->ctx.wakeup = os_req_wakeup;
    return req;
}

// Returns 0 once a request was created and started, else the error code that refuses the message.
// The size check has to come before the others, because they read header fields.
int os_msg_input(qox_stor_service* svc, qox_rpc_conn*, qox_msg* m) {
    os_service* os = os_of_svc(svc);
    uint8_t* h = qox_msg_get_hdr(m);
    if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
    // A newer client is only noted in the trace; its message goes on through the remaining checks.
    if (qox_stor_hdr_version(h) > QOX_STOR_PROTO_VERSION)
        qox_trace(7, "client version %u is higher than the server %u", qox_stor_hdr_version(h), QOX_STOR_PROTO_VERSION);
    if (qox_stor_hdr_dest(h) != svc->id) {
        qox_trace(7, QOX_STOR_LABEL_FMT " invalid ID", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_INVAL;
    }
    const uint32_t type = qox_stor_hdr_type(h);
    // A ping passes maintenance but not the next check, so even pings are put off until a
    // configuration epoch is known.
    if (os->maintenance && type != QOX_STOR_PING_REQ) {
        qox_trace(7, QOX_STOR_LABEL_FMT " in maintenance mode", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_MAINTENANCE;
    }
    if (os_cfg_epoch(os) == 0) {
        qox_trace(7, QOX_STOR_LABEL_FMT " configuration still unknown", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_TRY_LATER;
    }
    // Stamped on the message's own header once the checks have passed and before a handler can
    // read it.
    qox_stor_hdr_stamp(h, os_epoch(os));
    qox_stor_req* req = os_req_get(os, m);
    if (!req) return QOX_ERR_PROTO;
    qox_stor_req_process(req);
    return 0;
}

// ---- storage ----------------------------------------------------------------------------------

void startup_completed(qox_stor_clnt_ctx* ctx) {
    // The service comes from the global and not from ctx, so start-up works only for a daemon that
    // runs on g_os.
    os_service* os = &g_os;
    // The server must not take requests on a storage whose first commit is not durable, so a
    // failure here ends the process.
    if (QOX_UNLIKELY(ctx->status == QOX_STOR_FAILED))
        qox_fatal("start-up commit of the storage failed: %s", qox_stor_err_name(static_cast<uint32_t>(ctx->error)));
    qox_stor_clnt_release(ctx);
    // A creating run stops with maintenance still on, so it never serves an object request.
    if (os->create) {
        qox_log(2, "storage created; stopping");
        qox_stor_service_terminate(&os->svc);
        return;
    }
    if (os->marker) {
        // A create marker beside a storage that opened: it has done its work.
        std::string path = control_path(os, ".init");
        qox_trace(7, "delete %s", path.c_str());
        // The parent directory is synced so that the removal survives a crash. A marker that could
        // not be deleted does not hold up the start, because the next one probes for a storage
        // before it creates.
        if (qox_fs_unlink(path.c_str()) == 0) qox_fs_fsync_parent(path.c_str());
        os->marker = 0;
    }
    os->maintenance = 0;
    qox_log(2, "accepting requests, epoch=%llu", static_cast<unsigned long long>(os_epoch(os)));
}

// Runs on the loop, because the commit may have to wait. A result of 0 means it is already durable
// and startup_completed is called by hand; 1 means the context's wakeup, set in try_open, calls it
// later.
void on_startup(qox_job* job) {
    auto* os = static_cast<os_service*>(job->data);
    int st = os_storage_commit(os, &os->startup, 1);
    if (QOX_UNLIKELY(st < 0)) qox_bug("start-up commit refused");
    if (st == 0) startup_completed(&os->startup);
}

// One try at opening (or creating) the storage: 0 or its error code.
uint32_t try_open(void* arg) {
    auto* os = static_cast<os_service*>(arg);
    // Each try validates fresh copies, since qox_btree_init_descr needs writable descriptors and
    // the shared table is constant.
    qox_btree_descr d[OS_NINDEXES];
    for (uint32_t i = 0; i < OS_NINDEXES; i++) {
        d[i] = kDescrs[i];
        if (QOX_UNLIKELY(qox_btree_init_descr(&d[i]) != 0)) qox_bug("index descriptor %u does not validate", i);
    }
    // The context starts anew on each try, so an error left by a failed one is not taken for the
    // result of the next; the wakeup has to be set again after it.
    qox_stor_clnt_init(&os->startup);
    os->startup.wakeup = startup_completed;
    if (qox_stor_bts_open_dir(&os->stor, os->svc.dir, "os", d, OS_NINDEXES, &kDataDescr, &os->startup,
                              &os->svc.proc, static_cast<int>(os->create)) == 0)
        return 0;
    // A failure that left no error code counts as an I/O error, since returning 0 would tell the
    // caller that the storage is open.
    const uint32_t code = os->startup.error ? static_cast<uint32_t>(os->startup.error) : QOX_ERR_IO;
    // For want of space the wait says it (once, then rarely).
    qox_log(code == QOX_ERR_NO_SPACE ? 7 : 0, "storage %s in %s failed: %s", os->create ? "create" : "open",
            os->svc.dir, qox_stor_err_name(code));
    return code;
}

// 0, -1 (failed), 1 (a signal ended the wait for space).
int os_storage_init(os_service* os) {
    qox_trace(7, "data='%s/os.data', log='%s/journal/os'", os->svc.dir, os->svc.dir);
    // A full disk: wait for space (logged) rather than end the server.
    const int r = qox_stor_service_open_storage(&os->svc, os->svc.dir, try_open, os);
    // The sign is turned round here: a negative result, the signal, becomes 1, and a positive one,
    // the failed open, becomes -1.
    if (r != 0) return r < 0 ? 1 : -1;
    os->opened = 1;
    qox_stor_bts_set_cache_budget(&os->stor, os->svc.opts.cache_budget);
    // The server runs on without the watch; os_space_admit books room for whole objects only while
    // space.started is set.
    if (int e = qox_stor_space_init(&os->space, &os->svc.proc, os->svc.dir); e != 0)
        qox_log(0, "free space of %s cannot be watched: %s", os->svc.dir, qox_strerror(-e));
    qox_log(2, "%s successfully, epoch=%llu, last SN=%llu", os->create ? "created" : "open",
            static_cast<unsigned long long>(qox_stor_bts_epoch(&os->stor)),
            static_cast<unsigned long long>(qox_stor_bts_saved_sn(&os->stor)));
    // Both timers are set up but not armed. This must precede the start-up job, whose
    // os_storage_commit may arm them.
    init_timer(&os->commit_timer, &os->svc.proc, commit_timer_cb, os);
    init_timer(&os->chkpt_timer, &os->svc.proc, chkpt_timer_cb, os);
    // Raised before qox_stor_os_init starts listening, so no object request gets ahead of the
    // start-up commit.
    os->maintenance = 1;
    qox_job_init(&os->startup_job, &os->svc.proc, on_startup, os);
    qox_job_wakeup(&os->startup_job);
    return 0;
}

void os_storage_fini(os_service* os) {
    // The reservations are simply freed and not given back one by one, as the ledger that counts
    // them goes next.
    os_space_fini(os);
    qox_stor_space_fini(&os->space);
    if (!os->opened) return;
    // os_shutdown_service stopped these timers already, but a request that commits during the
    // drain can arm them again through os_storage_commit.
    del_timer_sync(&os->commit_timer);
    del_timer_sync(&os->chkpt_timer);
    if (qox_stor_bts_busy(&os->stor)) {
        // The drain ran out of time: the process ends without closing.
        qox_log(0, "storage still busy at exit; not closed");
        return;
    }
    // The two long-lived contexts may still hold cached blocks and must let go of them before the
    // cache is closed.
    qox_stor_clnt_release_blks(&os->dump.ctx);
    qox_stor_clnt_release_blks(&os->startup);
    qox_stor_bts_close(&os->stor);
    os->opened = 0;
}

// Shutdown: wait (bounded by the skeleton's drain) until no commit,
// checkpoint, fsync or data I/O of the storage runs, so that the close
// finds nothing in flight.
qox_timer g_idle_timer;

// Looks every 5 ms whether the storage is idle. A running dump counts as busy too, because it
// walks the indexes that the close takes away. The release at the end pairs with the hold taken in
// os_shutdown_service and must happen once, so the timer is not armed after it.
void idle_poll(qox_timer* t) {
    auto* os = static_cast<os_service*>(t->data);
    if (os->opened && (qox_stor_bts_busy(&os->stor) || os->dump.in_progress)) {
        mod_timer(t, 5);
        return;
    }
    qox_stor_service_release(&os->svc);
}

void os_shutdown_service(qox_stor_service* svc) {
    os_service* os = os_of_svc(svc);
    del_timer_sync(&os->perf_timer);
    // Asks for a durable commit and not just for a creating run: one stopped earlier keeps its
    // marker, and the next start creates again. A create asked for by option may have no marker;
    // then the unlink fails and nothing more is done.
    if (os->create && os->startup.data_state == QOX_DATA_COMMITTED) {
        // The create commit is durable: the next start opens the storage.
        std::string path = control_path(os, ".init");
        qox_trace(7, "delete %s", path.c_str());
        if (qox_fs_unlink(path.c_str()) == 0) qox_fs_fsync_parent(path.c_str());
    }
    // The commit and checkpoint timers are initialised only after a successful open, so they must
    // not be touched without one.
    if (!os->opened) return;
    del_timer_sync(&os->commit_timer);
    del_timer_sync(&os->chkpt_timer);
    os_gc_fini(os);
    // What requests left dirty without a commit of their own (dropped GC
    // entries) is committed on the way out.
    qox_stor_blk_cache_commit_dirty(&os->stor.cache);
    // The hold keeps the service from ending until idle_poll finds the storage idle. A delay of 0
    // makes the first look from the loop right after this callback, when the commit above may
    // still be running.
    qox_stor_service_hold(svc);
    init_timer(&g_idle_timer, &svc->proc, idle_poll, os);
    mod_timer(&g_idle_timer, 0);
}

int os_init_service(qox_stor_service*) {
    qox_trace(7, "object service initialised");
    return 0;
}

}  // namespace

uint64_t os_epoch(os_service* os) { return qox_stor_bts_epoch(&os->stor); }

int os_storage_commit(os_service* os, qox_stor_clnt_ctx* ctx, int sync) {
    qox_stor_blk_cache* c = &os->stor.cache;
    int st;
    if (sync) {
        st = qox_stor_blk_cache_commit(c, ctx);
    } else {
        st = qox_stor_blk_cache_commit_async(c, ctx);
        // Armed only when not pending, so a steady flow of commits cannot keep pushing back the
        // first waiter's deadline of about 1000 ms.
        if (st == QOX_STOR_WAITING && !timer_pending(&os->commit_timer)) mod_timer(&os->commit_timer, qox_period_ms(OS_DIRTY_COMMIT_MS));
    }
    // Runs whatever the commit returned. At 1000 modified blocks, or when the cache asks for it,
    // the checkpoint is due at once, even if the timer was pending with a longer delay. With 1 to
    // 999 blocks it is due about 10 seconds after the first arming, and later commits do not move
    // that.
    if (c->nmodified >= OS_CHKPT_NOW_BLOCKS || qox_stor_blk_cache_wants_chkpt(c))
        mod_timer(&os->chkpt_timer, 0);
    else if (c->nmodified > 0 && !timer_pending(&os->chkpt_timer))
        mod_timer(&os->chkpt_timer, qox_period_ms(OS_CHKPT_DELAY_MS));
    return st;
}

// The handler is chosen before the request is made, so a null return for an unknown type leaves
// nothing to release. The caller starts the request with qox_stor_req_process.
qox_stor_req* os_req_get(os_service* os, qox_msg* m) {
    uint8_t* h = qox_msg_get_hdr(m);
    qox_stor_req_fn fn;
    switch (qox_stor_hdr_type(h)) {
    case QOX_STOR_PING_REQ: fn = os_req_ping; break;
    case QOX_STOR_MONITOR_REQ: fn = os_storage_monitor_req; break;
    case QOX_STOR_GC_DROP_REQ: fn = os_req_gc_drop; break;
    case QOX_STOR_OBJ_REQ: fn = os_storage_req; break;
    case QOX_STOR_STAT_REQ: fn = os_stat_req; break;
    default:
        // Types not listed above are offered to the test hooks, and only when these have no
        // handler either is the message refused.
        if ((fn = os_test_handler(qox_stor_hdr_type(h)))) break;
        return nullptr;
    }
    qox_stor_req* req = new_req(os, m, nullptr);
    req->handler = fn;
    qox_trace(7, QOX_STOR_LABEL_FMT " -> %p", QOX_STOR_LABEL_ARGS(h), static_cast<void*>(req));
    return req;
}

// The collector's work runs through the same handler as a peer's object requests but does not pass
// os_msg_input, so the maintenance and configuration checks and the epoch stamp do not apply to
// it.
qox_stor_req* os_gc_req_get(os_service* os, uint8_t* image) {
    if (QOX_UNLIKELY(qox_stor_hdr_type(image) != QOX_STOR_OBJ_REQ))
        qox_bug("collector request of type %#x", qox_stor_hdr_type(image));
    qox_stor_req* req = new_req(os, nullptr, image);
    req->handler = os_storage_req;
    return req;
}

// The registration payload: a 40-byte head, then the counters.
uint32_t os_get_perf_pld_size(os_service* os) {
    // The buffer carries one snapshot from this call to os_fill_perf_pld, so that the size
    // announced and the bytes copied agree. A second size call before the fill reuses the buffer
    // and overwrites the snapshot. Without memory the size is 0.
    if (!os->perf_buf) {
        os->perf_buf = static_cast<uint8_t*>(qox_zalloc(OS_PERF_BUF));
        if (!os->perf_buf) return 0;
    }
    uint8_t* b = os->perf_buf;
    size_t used = put_counters(os, b + kPerfHead, OS_PERF_BUF - kPerfHead);
    // Encoded last because the head needs the size of the counters: 1000 bytes of them behind the
    // 40-byte head make perf_len 1040.
    qox_stor_perf_head_encode(b, used);
    os->perf_len = static_cast<uint32_t>(kPerfHead + used);
    return os->perf_len;
}

// Ends what os_get_perf_pld_size began; without that call dst stays untouched. It copies the
// smaller of the two lengths, so a len of 500 against a perf_len of 1040 copies 500 bytes. The
// buffer is then freed, so each snapshot can be fetched once.
void os_fill_perf_pld(os_service* os, uint8_t* dst, uint32_t len) {
    if (!os->perf_buf) return;
    memcpy(dst, os->perf_buf, len < os->perf_len ? len : os->perf_len);
    qox_free(os->perf_buf);
    os->perf_buf = nullptr;
}

int qox_stor_os_init(os_service* os, const qox_stor_service_opts* opts) {
    // Has to come first: opened, marker, maintenance, reservations and perf_buf all rely on
    // starting at zero, and the callbacks set below would be wiped by a later clear.
    memset(static_cast<void*>(os), 0, sizeof(*os));
    os->svc.ops.post_init = os_init_service;
    os->svc.ops.shutdown = os_shutdown_service;
    os->svc.ops.dump = os_dump;
    os->svc.ops.handle_request = os_msg_input;
    // Initialised even if no dump ever runs, because os_storage_fini releases the blocks of this
    // context in any case.
    qox_stor_clnt_init(&os->dump.ctx);
    os_test_hooks_init();
    if (qox_stor_service_init(&os->svc, opts, nullptr) != 0) {
        qox_log(0, "Failed to initialize service");
        return -1;
    }
    // The marker path and the storage are both built from this directory, so the start cannot go
    // on without it.
    if (!os->svc.dir) {
        qox_log(0, "Path to service's (-r) must be specified.");
        return -1;
    }
    os->create = opts->create;
    // An explicit create skips the marker. Otherwise a marker with no storage (probe 0) creates
    // one, a marker beside a storage (probe above 0) opens it and leaves the marker for
    // startup_completed to delete, and no marker means a plain open.
    if (!os->create) {
        std::string marker = control_path(os, ".init");
        struct stat st;
        int r = qox_fs_stat(marker.c_str(), &st);
        if (r == 0) {
            qox_trace(7, "file %s present", marker.c_str());
            // A marker creates only where no committed storage may exist; a
            // leftover one never wipes a storage.
            int probe = qox_stor_bts_probe(os->svc.dir, "os");
            // When the probe cannot tell, the start is given up, since a wrong guess could create
            // over existing data.
            if (probe < 0) {
                qox_log(0, "Can't tell whether a storage exists in %s: %s", os->svc.dir, qox_strerror(probe));
                return -1;
            }
            if (probe == 0) {
                os->create = 1;
            } else {
                qox_log(0, "%s is present beside an existing storage: opening it", marker.c_str());
                os->marker = 1;
            }
        } else if (r != -ENOENT) {
            // A missing marker is the normal case; after any other error it is unknown whether to
            // create or to open, so the process ends.
            qox_fatal("Can't stat %s - %s", marker.c_str(), qox_strerror(r));
        }
    }
    if (os_fw_init(os) != 0) {
        qox_log(0, "Failed to initialize framework");
        return -1;
    }
    if (int r = os_storage_init(os); r != 0) {
        // A signal during the wait for space is no failure, so it is passed up without an error
        // line.
        if (r > 0) return 1;
        qox_log(0, "Failed to initialize storage");
        return -1;
    }
    if (qox_quarn_service_start_listening(&os->svc, nullptr) != 0) return -1;
    // The first registration carries the address actually bound.
    os->fw.listen_addr = *os->svc.listen_addr;
    // The perf timer, collector, latency statistics and SN cache must all be ready before
    // qox_stor_os_exec starts the loop, since ticks and requests use them from then on.
    init_timer(&os->perf_timer, &os->svc.proc, perf_timer_cb, os);
    mod_timer(&os->perf_timer, qox_period_ms(OS_PERF_PERIOD_MS));
    os_gc_init(os);
    qox_sw_stat_init(&os->rd_lat);
    qox_sw_stat_init(&os->wr_lat);
    qox_sw_stat_init(&os->sync_lat);
    qox_stor_sn_cache_init(&os->sn, OS_SN_CACHE_SLOTS);
    return 0;
}

// The framework client goes first and the storage last, after the loop has ended. The result is
// that of the loop alone, so a storage that had to be left unclosed shows only in the log.
int qox_stor_os_exec(os_service* os) {
    int r = qox_stor_service_execute(&os->svc);
    os_fw_fini(os);
    os_storage_fini(os);
    return r;
}
