// The storage of the name server: two indexes in "ns.data" with the log
// "journal/ns" in the service directory, the start-up commit, the commit of
// every changing request and the checkpoint policy.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

namespace {

// Index 0, names: 32-byte key units, keys up to 37 units (1184 bytes),
// records up to 169 units; variable keys, a common-prefix area per node,
// node CRC. Index 1, GC ids: 16-byte units, 16-byte keys.
qox_btree_descr names_descr() {
    qox_btree_descr d{};
    d.log2_blk = 15;
    d.key_size = 32;
    d.val_size = 0;
    d.max_key_units = 37;
    d.max_rec_units = 169;
    d.flags = 0x0103;
    return d;
}

qox_btree_descr gc_descr() {
    qox_btree_descr d{};
    d.log2_blk = 15;
    d.key_size = 16;
    d.val_size = 0;
    d.max_key_units = 1;
    d.max_rec_units = 82;
    d.flags = 0x0101;
    return d;
}

void ns_chkpt_timer(qox_timer* t) {
    auto* ns = static_cast<ns_service*>(t->data);
    qox_stor_blk_cache_chkpoint(&ns->bts.cache);
}

void startup_completed(qox_stor_clnt_ctx* ctx) {
    auto* ns = static_cast<ns_service*>(ctx->owner);
    if (QOX_UNLIKELY(ctx->status != QOX_STOR_RUNNING))
        qox_bug("start-up commit failed: status %d, error %d", ctx->status, ctx->error);
    qox_stor_clnt_release(ctx);
    // The storage (new or opened) is durable now: a marker has done its work.
    if (ns->marker) ns_remove_marker(ns);
    if (ns->svc.opts.create) {
        qox_log(2, "storage created; stopping");
        qox_stor_service_terminate(&ns->svc);
        return;
    }
    ns->maintenance = 0;
    qox_log(2, "start-up commit done, serving");
}

void on_startup(qox_job* job) {
    auto* ns = static_cast<ns_service*>(job->data);
    ns->startup_ctx.wakeup = startup_completed;
    int r = ns_storage_commit(ns, &ns->startup_ctx);
    if (r == 0) {
        startup_completed(&ns->startup_ctx);
    } else if (r != 1) {
        qox_bug("start-up commit: %d", r);
    }
}

void close_poll(qox_timer* t) {
    auto* ns = static_cast<ns_service*>(t->data);
    if (qox_stor_bts_busy(&ns->bts)) {
        mod_timer(t, 5);
        return;
    }
    qox_stor_service_release(&ns->svc);
}

// One try at opening (or creating) the storage: 0 or its error code.
uint32_t try_open(void* arg) {
    auto* ns = static_cast<ns_service*>(arg);
    qox_btree_descr d[2] = {names_descr(), gc_descr()};
    for (auto& x : d)
        if (qox_btree_init_descr(&x) != 0) qox_bug("name server index descriptor does not validate");
    const int create = ns->svc.opts.create ? 1 : 0;
    qox_stor_clnt_init(&ns->startup_ctx);
    ns->startup_ctx.owner = ns;
    if (qox_stor_bts_open_dir(&ns->bts, ns->svc.dir, "ns", d, 2, nullptr, &ns->startup_ctx, &ns->svc.proc, create) ==
        0)
        return 0;
    const uint32_t code = ns->startup_ctx.error ? static_cast<uint32_t>(ns->startup_ctx.error) : QOX_ERR_IO;
    qox_log(0, "Failed to %s storage %s/ns.data: %s", create ? "create" : "open", ns->svc.dir, qox_stor_err_name(code));
    return code;
}

}  // namespace

int ns_storage_init(ns_service* ns) {
    const std::string data = std::string(ns->svc.dir) + "/ns.data";
    const std::string log = std::string(ns->svc.dir) + "/journal/ns";
    qox_trace(7, "data='%s', log='%s'", data.c_str(), log.c_str());
    const int create = ns->svc.opts.create ? 1 : 0;
    // A full disk: wait for space (logged) rather than end the server.
    const int r = qox_stor_service_open_storage(&ns->svc, ns->svc.dir, try_open, ns);
    if (r != 0) return r < 0 ? 1 : -1;
    ns->storage_open = 1;
    qox_stor_bts_set_cache_budget(&ns->bts, ns->svc.opts.cache_budget);
    if (int e = qox_stor_space_init(&ns->space, &ns->svc.proc, ns->svc.dir); e != 0)
        qox_log(0, "free space of %s cannot be watched: %s", ns->svc.dir, qox_strerror(-e));
    qox_log(2, "%s successfully, epoch=%llu, last SN=%llu", create ? "created" : "open",
            static_cast<unsigned long long>(qox_stor_bts_epoch(&ns->bts)),
            static_cast<unsigned long long>(qox_stor_bts_saved_sn(&ns->bts)));
    init_timer(&ns->chkpt_timer, &ns->svc.proc, ns_chkpt_timer, ns);
    init_timer(&ns->close_timer, &ns->svc.proc, close_poll, ns);
    ns->maintenance = 1;
    qox_job_init(&ns->startup_job, &ns->svc.proc, on_startup, ns);
    qox_job_wakeup(&ns->startup_job);
    return 0;
}

void ns_storage_quiesce(ns_service* ns) {
    ns->closing = 1;
    del_timer_sync(&ns->chkpt_timer);
    if (!ns->storage_open || !qox_stor_bts_busy(&ns->bts)) return;
    qox_stor_service_hold(&ns->svc);
    mod_timer(&ns->close_timer, 5);
}

void ns_storage_fini(ns_service* ns) {
    qox_stor_space_fini(&ns->space);
    if (!ns->storage_open) return;
    del_timer_sync(&ns->chkpt_timer);
    del_timer_sync(&ns->close_timer);
    if (qox_stor_bts_busy(&ns->bts)) {
        // The drain's bound passed with I/O in flight: what is not durable
        // was never acknowledged; the log replays the rest at the next open.
        qox_log(0, "storage still busy at exit; not closed");
        return;
    }
    qox_stor_bts_close(&ns->bts);
    ns->storage_open = 0;
}

int ns_storage_commit(ns_service* ns, qox_stor_clnt_ctx* ctx) {
    int r = qox_stor_blk_cache_commit(&ns->bts.cache, ctx);
    if (!ns->closing) {
        const uint32_t modified = ns->bts.cache.nmodified;
        if (modified >= NS_CHKPT_NOW_BLOCKS || qox_stor_blk_cache_wants_chkpt(&ns->bts.cache))
            mod_timer(&ns->chkpt_timer, 0);
        else if (modified > 0 && !timer_pending(&ns->chkpt_timer))
            mod_timer(&ns->chkpt_timer, qox_period_ms(NS_CHKPT_DELAY_MS));
    }
    return r;
}

void ns_commit_req(qox_stor_req* req) {
    req->handler = qox_stor_req_done;
    int r = ns_storage_commit(ns_req_service(req), &req->ctx);
    if (r == 0) {
        qox_stor_req_done(req);
    } else if (r == -1) {
        qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
    } else if (r != 1) {
        qox_bug("commit result %d", r);
    }
}

void ns_remove_marker(ns_service* ns) {
    const std::string path = std::string(ns->svc.dir) + "/control/.init";
    qox_trace(7, "delete %s", path.c_str());
    int r = qox_fs_unlink(path.c_str());
    if (r != 0 && r != -ENOENT) {
        qox_log(0, "Can't delete %s - %s", path.c_str(), qox_strerror(r));
        return;
    }
    const std::string ctl = std::string(ns->svc.dir) + "/control";
    (void)qox_fs_fsync_dir(ctl.c_str());
    ns->marker = 0;
}
