// The name server daemon: start-up, admission of messages, the request
// factory and shutdown.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ns_req.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"

namespace {

// Touches no storage, so the request is finished before this returns; admission lets pings through
// even in maintenance mode.
void ns_req_ping(qox_stor_req* req) {
    qox_trace(7, "%p", static_cast<void*>(req));
    qox_stor_req_done(req);
}

// Has nothing to set up and reports success; the storage, timers and tables are built later in
// qox_stor_ns_init, once the generic service part is up.
int ns_init_service(qox_stor_service* svc) {
    qox_trace(7, "name service %016llx", static_cast<unsigned long long>(svc->id));
    return 0;
}

// Stops the sources of new background work before quiescing the storage, so that no timer run can
// start more of it afterwards. The guard timer is not touched here: ns_guard_table_fini stops it
// after the loop has ended.
void ns_shutdown_service(qox_stor_service* svc) {
    // Valid only while svc sits at offset 0 of ns_service; ns_msg_input makes the same cast.
    auto* ns = reinterpret_cast<ns_service*>(svc);
    del_timer_sync(&ns->perf_timer);
    // No new collector pass: what one started finishes within the drain.
    del_timer_sync(&ns->gc.gc.scan_timer);
    ns_storage_quiesce(ns);
}

// The request of an admitted message, or null for a type the name server
// does not serve.
qox_stor_req* ns_req_get(ns_service* ns, qox_msg* m) {
    const uint8_t* h = qox_msg_get_hdr(m);
    qox_stor_req_fn handler;
    // The handler is chosen before a request exists, so an unserved type returns null with nothing
    // to release.
    switch (qox_stor_hdr_type(h)) {
    case QOX_STOR_PING_REQ:
        handler = ns_req_ping;
        break;
    case QOX_STOR_MONITOR_REQ:
        handler = ns_storage_monitor_req;
        break;
    case QOX_STOR_GC_DROP_REQ:
        handler = ns_req_gc_drop;
        break;
    case QOX_STOR_NAME_REQ:
        handler = ns_storage_name_req;
        break;
    case QOX_STOR_LEASE_REQ:
        handler = ns_lease_req;
        break;
    case QOX_STOR_READDIR_REQ:
        handler = ns_storage_readdir_req;
        break;
    default:
        return nullptr;
    }
    // The size passed is that of ns_req, not of the generic request, because the name server's
    // handlers need their own per-request state.
    qox_stor_req* req = qox_stor_req_create_msg(&ns->svc, m, sizeof(ns_req));
    req->handler = handler;
    qox_trace(7, QOX_STOR_LABEL_FMT " -> %p", QOX_STOR_LABEL_ARGS(h), static_cast<void*>(req));
    return req;
}

// Runs the admission checks in order and starts the request. A non-zero return means that no
// request was created and the caller still has to deal with the message; 0 means that the request
// has taken over, whatever its outcome.
int ns_handle_req(ns_service* ns, qox_msg* m) {
    uint8_t* h = qox_msg_get_hdr(m);
    // A newer client is only traced, not refused: its message goes through the same checks as any
    // other.
    if (qox_stor_hdr_version(h) > QOX_STOR_PROTO_VERSION)
        qox_trace(7, "client version %u is higher than the server %u", qox_stor_hdr_version(h), QOX_STOR_PROTO_VERSION);
    if (qox_stor_hdr_dest(h) != ns->svc.id) {
        qox_trace(7, QOX_STOR_LABEL_FMT " invalid ID", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_INVAL;
    }
    // Pings pass this check but not the next one, so a ping in maintenance mode still gets
    // QOX_ERR_TRY_LATER while the configuration epoch is 0.
    if (ns->maintenance && qox_stor_hdr_type(h) != QOX_STOR_PING_REQ) {
        qox_trace(7, QOX_STOR_LABEL_FMT " in maintenance mode", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_MAINTENANCE;
    }
    if (ns_fw_cfg_epoch(ns) == 0) {
        qox_trace(7, QOX_STOR_LABEL_FMT " configuration still unknown", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_TRY_LATER;
    }
    // Stamps the storage epoch into the message's own header, before the request is built on that
    // message.
    qox_stor_hdr_stamp(h, qox_stor_bts_epoch(&ns->bts));
    qox_stor_req* req = ns_req_get(ns, m);
    if (!req) return QOX_ERR_PROTO;
    qox_stor_req_process(req);
    return 0;
}

int ns_msg_input(qox_stor_service* svc, qox_rpc_conn*, qox_msg* m) {
    // The header fields are read without further length checks, so a message shorter than the
    // header has to be turned away here.
    if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
    return ns_handle_req(reinterpret_cast<ns_service*>(svc), m);
}

// The create marker control/.init asks for a new storage. It creates only
// where no committed storage exists: beside one it is a leftover (a create
// run that ended after its commit but before removing the marker, or a
// marker put back by hand) and the storage is opened, never wiped.
int test_init_file(ns_service* ns) {
    // Needs a non-null dir, which qox_stor_ns_init checks before calling this.
    const std::string path = std::string(ns->svc.dir) + "/control/.init";
    struct stat st;
    int r = qox_fs_stat(path.c_str(), &st);
    if (r == -ENOENT) return 0;
    // Only a missing file means "no marker". After any other error the answer is unknown, and
    // start-up ends rather than guess.
    if (r != 0) qox_fatal("Can't stat %s - %s", path.c_str(), qox_strerror(r));
    qox_trace(7, "file %s present", path.c_str());
    // Records that the file exists, whether or not a storage gets created.
    ns->marker = 1;
    // Creation was already requested through the options, so the marker adds nothing and the probe
    // is skipped.
    if (ns->svc.opts.create) return 0;
    r = qox_stor_bts_probe(ns->svc.dir, "ns");
    // A failed probe must not count as "no storage": that would turn on create over data that may
    // exist. Negative stops start-up, 0 turns on create, and positive opens what is there.
    if (r < 0) {
        qox_log(0, "Can't tell whether a storage exists in %s - %s", ns->svc.dir, qox_strerror(r));
        return -1;
    }
    if (r == 0) {
        ns->svc.opts.create = 1;
        return 0;
    }
    qox_log(0, "%s present beside an existing storage: opening it", path.c_str());
    return 0;
}

ns_service g_ns;

}  // namespace

// Returns 0 when ready, -1 on failure and 1 when the storage start was stopped while waiting for
// space. The order matters: the marker test may set opts.create, so it precedes ns_storage_init,
// and the collector takes its index from the storage, so it follows.
int qox_stor_ns_init(ns_service* ns, qox_stor_service_opts* opts) {
    // Clears everything, including the collector's started flag, so this must come before any
    // field is set.
    memset(static_cast<void*>(ns), 0, sizeof *ns);
    ns->svc.ops.post_init = ns_init_service;
    ns->svc.ops.shutdown = ns_shutdown_service;
    ns->svc.ops.handle_request = ns_msg_input;
    ns->start_us = get_abs_time_us();
    if (qox_stor_service_init(&ns->svc, opts, nullptr) != 0) {
        qox_log(0, "Failed to initialize service");
        return -1;
    }
    if (!ns->svc.dir) {
        qox_log(0, "Path to service's directory (-r) must be specified.");
        return -1;
    }
    if (test_init_file(ns) != 0) return -1;
    if (ns_fw_init(ns) != 0) {
        qox_log(0, "Failed to initialize framework");
        return -1;
    }
    if (int r = ns_storage_init(ns); r != 0) {
        // Not a failure, so nothing is logged; main turns it into exit status 0.
        if (r > 0) return 1;
        qox_log(0, "Failed to initialize storage");
        return -1;
    }
    // Listening starts before the timers and tables below are ready; messages are handled only
    // once qox_stor_ns_exec runs the loop.
    if (qox_quarn_service_start_listening(&ns->svc, nullptr) != 0) return -1;
    ns_fw_set_listen_addr(ns);
    init_timer(&ns->perf_timer, &ns->svc.proc, ns_perf_timer, ns);
    mod_timer(&ns->perf_timer, qox_period_ms(NS_PERF_PERIOD_MS));
    ns_gc_init(ns);
    ns_guard_table_init(&ns->guards, ns);
    ns_dir_name_table_init(&ns->leases, ns);
    ns_inst_ver_cache_init(&ns->ivc);
    return 0;
}

// Runs the loop until shutdown, then takes the parts down. The collector goes before the storage
// because its index lives there. The loop's result is kept in r and returned after the cleanup.
int qox_stor_ns_exec(ns_service* ns) {
    int r = qox_stor_service_execute(&ns->svc);
    ns_fw_fini(ns);
    ns_dir_name_table_fini(&ns->leases);
    ns_guard_table_fini(&ns->guards);
    ns_inst_ver_cache_fini(&ns->ivc);
    ns_gc_fini(ns);
    ns_storage_fini(ns);
    qox_free(ns->perf_buf);
    ns->perf_buf = nullptr;
    return r;
}

int main(int argc, char** argv) {
    qox_malloc_debug_enable(1);
    qox_stor_service_opts opts;
    // Zero ends the process as well as a negative result; only a positive one carries on.
    if (qox_stor_service_parse_opts(&opts, argc, argv, QOX_STOR_SERVICE_OPTSTRING, nullptr) <= 0) return -1;
    if (!opts.id_given) {
        qox_log(0, "Service ID (-i) must be specified.");
        return -1;
    }
    if (opts.no_root) {
        qox_log(0, "Path to service's directory (-r) must be specified.");
        return -1;
    }
    if (qox_stor_init_env(&opts.env) != 0) {
        qox_log(0, "Unable to initialize object storage environment");
        return -1;
    }
    // Key directory and authentication module are fixed here, after parsing, so they replace
    // whatever the options held.
    opts.keys_dir = qox_sys_path("/var/lib/quarn/");
    opts.auth_module = "digest";
    if (int r = qox_stor_ns_init(&g_ns, &opts); r != 0) {
        if (r > 0) {
            // Stopped while waiting for space: an ordinary end.
            ns_fw_fini(&g_ns);
            return 0;
        }
        qox_log(0, "Unable to initialize name service");
        return -1;
    }
    return qox_stor_ns_exec(&g_ns);
}
