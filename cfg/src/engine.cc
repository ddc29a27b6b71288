// The configuration service engine: start-up, admission and dispatch of
// messages, the change queue, the statistics timer and the load
// completions (see cfg_service.h).
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cfg_service.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/netaddr.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

// Valid because `svc` is the first member of cfg_service.
cfg_service* of_svc(qox_stor_service* s) { return reinterpret_cast<cfg_service*>(s); }

struct cfg_dispatch_row {
    uint32_t type;
    qox_stor_req_fn handler;
    // 1 sends the request through the change queue, 0 has it processed on arrival.
    uint32_t change;
};

// Maps message types to handlers. A handler that starts a save needs 1 in the last column:
// update_done expects its request to be `cs->change`, which only the queue sets.
constexpr cfg_dispatch_row k_dispatch[] = {
    {QOX_STOR_LIST_HOSTS_REQ, quarn_cfg_list_hosts, 0},
    {QOX_STOR_CTL_HOST_REQ, quarn_cfg_ctl_host, 1},
    {QOX_STOR_SPLIT_SVC_REQ, quarn_cfg_split_svc, 1},
    {QOX_STOR_ADD_SVC_REQ, quarn_cfg_add_svc, 1},
    {QOX_STOR_SET_SVC_REQ, quarn_cfg_set_svc, 1},
    {QOX_STOR_RM_SVC_REQ, quarn_cfg_rm_svc, 1},
    {QOX_STOR_LIST_SVC_CFG_REQ, quarn_cfg_list_svc, 0},
    {QOX_STOR_REGISTER_HOST_REQ, quarn_cfg_register_host, 0},
    {QOX_STOR_GEN_ID_REQ, quarn_cfg_gen_id, 0},
    {QOX_STOR_LIST_PERF_REQ, quarn_cfg_list_perf, 0},
};

// The request object for the message's type, or null for a type without a
// handler.
cfg_req* cfg_get_req(cfg_service* cs, qox_msg* m) {
    uint32_t type = qox_stor_hdr_type(m->data);
    for (const cfg_dispatch_row& row : k_dispatch) {
        if (row.type != type) continue;
        // Allocates the size of a cfg_req, whose head is the skeleton's request, so the link and
        // the flag travel with it.
        qox_stor_req* req = qox_stor_req_create_msg(&cs->svc, m, sizeof(cfg_req));
        cfg_req* r = cfg_req_of(req);
        qox_list_init(&r->link);
        r->is_change = row.change;
        req->handler = row.handler;
        qox_trace(8, QOX_STOR_LABEL_FMT " -> %p", QOX_STOR_LABEL_ARGS(m->data), static_cast<void*>(req));
        return r;
    }
    return nullptr;
}

// Admits or refuses a message. A non-zero return refuses it with that code; 0 means a request
// object has taken over, either queued or already processed.
int cfg_msg_input(qox_stor_service* svc, qox_rpc_conn*, qox_msg* m) {
    cfg_service* cs = of_svc(svc);
    uint8_t* h = qox_msg_get_hdr(m);
    // Tested before the load state, so a message with a non-zero destination gets the protocol
    // error even during start-up.
    if (qox_stor_hdr_dest(h) != 0) return QOX_ERR_PROTO;
    if (!(cs->flags & CFG_LOADED)) return QOX_ERR_NOT_READY;
    if (qox_stor_hdr_version(h) > QOX_STOR_PROTO_VERSION)
        qox_trace(7, "client version %u is higher than the server %u", qox_stor_hdr_version(h), QOX_STOR_PROTO_VERSION);
    qox_stor_hdr_stamp(h, 0);
    cfg_req* r = cfg_get_req(cs, m);
    if (!r) return QOX_ERR_PROTO;
    if (r->is_change) {
        qox_list_add_tail(&r->link, &cs->change_queue);
        // Arming the timer is harmless while a change runs: cfg_update_timer then returns at once,
        // and update_done arms it again.
        mod_timer(&cs->update_timer, 0);
        return 0;
    }
    qox_stor_req_process(&r->head);
    return 0;
}

// One change at a time: the next one runs once the current one is answered.
void cfg_update_timer(qox_timer* t) {
    auto* cs = static_cast<cfg_service*>(t->data);
    // The request stays queued while another change is saved, so its checks later see the table
    // with that change applied.
    if (cs->change || qox_list_empty(&cs->change_queue)) return;
    cfg_req* r = qox_list_first_entry(&cs->change_queue, cfg_req, link);
    qox_list_del(&r->link);
    qox_stor_req* req = &r->head;
    qox_stor_req_handle(req);
    // The handler decides the path: a request that is done has no save to wait for, while one that
    // is not done is completed by update_done.
    if (req->done == QOX_STOR_REQ_DONE) {
        // Its checks failed: answered without a save.
        qox_stor_req_complete(req);
        // No save will complete for this request, so the next queued change has to be started from
        // here.
        mod_timer(&cs->update_timer, 0);
        return;
    }
    // Stays set until update_done clears it, and blocks the queue meanwhile.
    cs->change = req;
}

// Every five seconds: each host's accumulator forgets what the next period
// must count again, then the cluster totals roll.
void cfg_stat_timer(qox_timer* t) {
    auto* cs = static_cast<cfg_service*>(t->data);
    qox_list_for_each(pos, &cs->hosts.list) {
        auto* h = reinterpret_cast<cfg_host*>(qox_list_entry(pos, cfg_item, link));
        qox_perf_acc_roll_host(&h->acc);
    }
    qox_perf_stats_roll(&cs->stats);
    // The handler arms its own next run, which keeps the statistics going.
    mod_timer(&cs->stat_timer, qox_period_ms(CFG_STAT_PERIOD_MS));
}

// The loads may finish in any order; whichever comes last opens admission. For example flags 0x9
// (services and ids) become 0xd with the hosts and then 0xf with CFG_LOADED.
void mark_loaded(cfg_service* cs, uint32_t bit) {
    cs->flags |= bit;
    if ((cs->flags & (CFG_SVC_LOADED | CFG_HOSTS_LOADED | CFG_IDS_LOADED)) ==
        (CFG_SVC_LOADED | CFG_HOSTS_LOADED | CFG_IDS_LOADED)) {
        cs->flags |= CFG_LOADED;
        qox_log(2, "configuration loaded");
    }
}

void load_svc_done(cfg_table* t, int status) {
    auto* cs = static_cast<cfg_service*>(t->owner);
    // Ends the process, so the service never admits requests with a missing or partial table.
    if (status != 0) qox_fatal("Unable to load services configuration %d", status);
    qox_trace(7, "Services loaded, epoch=%llu", static_cast<unsigned long long>(t->epoch));
    mark_loaded(cs, CFG_SVC_LOADED);
}

void load_hosts_done(cfg_table* t, int status) {
    auto* cs = static_cast<cfg_service*>(t->owner);
    if (status != 0) qox_fatal("Unable to load hosts configuration %d", status);
    qox_trace(7, "Hosts loaded, epoch=%llu", static_cast<unsigned long long>(t->epoch));
    mark_loaded(cs, CFG_HOSTS_LOADED);
}

void ids_loaded(id_generator* g) { mark_loaded(g->owner, CFG_IDS_LOADED); }

int init_service(qox_stor_service* svc) {
    qox_trace(7, "configuration service %016llx initialised", static_cast<unsigned long long>(svc->id));
    return 0;
}

void shutdown_service(qox_stor_service* svc) {
    qox_trace(7, "configuration service %016llx shut down", static_cast<unsigned long long>(svc->id));
}

// Where to listen: control/listen_addr in the service directory when it
// exists ("host[:port]", port 2532 when left out), else "0.0.0.0:2532".
int listen_address(cfg_service* cs, qox_netaddr* out) {
    std::string path = std::string(cs->svc.dir) + "/control/listen_addr";
    std::string text = "0.0.0.0:2532";
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (fd.valid()) {
        char buf[256] = {};
        // One byte stays free for the NUL, so at most 255 bytes of the file count.
        ssize_t n = qox_fs_read(fd.get(), buf, sizeof(buf) - 1);
        if (n < 0) {
            qox_log(0, "Failed to read listen_addr file: %s", qox_strerror(static_cast<int>(n)));
            return -1;
        }
        buf[n] = '\0';
        buf[strcspn(buf, "\r\n")] = '\0';
        text = buf;
    } else if (fd.get() != -ENOENT) {
        // The descriptor holds a negative error code here. Only a missing file leads to the
        // default address; other open errors stop the start-up.
        qox_log(0, "Failed to open listen_addr file: %s", qox_strerror(fd.get()));
        return -1;
    }
    // The second argument supplies the port when the text names none.
    int rc = __qox_parse_netaddr(text.c_str(), "2532", out);
    if (rc != 0) {
        qox_log(0, "Can't resolve listen addr '%s': %s", text.c_str(), qox_parse_netaddr_err(rc));
        return -1;
    }
    return 0;
}

}  // namespace

void update_done(cfg_table*, void* ctx, int status) {
    auto* req = static_cast<qox_stor_req*>(ctx);
    cfg_service* cs = cfg_service_of(req);
    // Only one save runs at a time, so a completion for another request means that the queue's
    // order was broken.
    if (QOX_UNLIKELY(cs->change != req)) qox_bug("save of %p completes while %p is the change", ctx, static_cast<void*>(cs->change));
    if (status != 0)
        qox_stor_req_set_err(req, QOX_ERR_IO);
    else
        qox_stor_req_done(req);
    qox_stor_req_complete(req);
    // Must be cleared before the timer runs, or cfg_update_timer would return early and the queued
    // changes would wait.
    cs->change = nullptr;
    mod_timer(&cs->update_timer, 0);
}

int quarn_cfg_init_engine(cfg_service* cs, qox_stor_service_opts* opts) {
    qox_list_init(&cs->change_queue);
    // The callbacks are in place before qox_stor_service_init receives the service.
    cs->svc.ops.post_init = init_service;
    cs->svc.ops.shutdown = shutdown_service;
    cs->svc.ops.handle_request = cfg_msg_input;
    opts->auth_module = "digest";
    if (qox_stor_service_init(&cs->svc, opts, nullptr) != 0) {
        qox_log(0, "Can't initialize service");
        return -1;
    }
    if (qox_stor_service_set_auth(&cs->svc, "digest") != 0) return -1;
    // Both timers are tied to the service's loop, so they are set up after the service itself.
    init_timer(&cs->update_timer, &cs->svc.proc, cfg_update_timer, cs);
    init_timer(&cs->stat_timer, &cs->svc.proc, cfg_stat_timer, cs);
    qox_netaddr addr;
    // Clients can connect before the tables are loaded; cfg_msg_input answers them with
    // QOX_ERR_NOT_READY until then.
    if (listen_address(cs, &addr) != 0 || qox_quarn_service_start_listening(&cs->svc, &addr) != 0) return -1;
    // Both tables use this connection for their loads and later saves, so it must exist before
    // they are set up.
    if (int rc = qox_file_job_conn_start(&cs->svc.proc, &cs->conn); rc != 0) {
        qox_log(0, "Can't start file job - %d", rc);
        return -1;
    }
    mod_timer(&cs->stat_timer, qox_period_ms(CFG_STAT_PERIOD_MS));
    const char* root = opts->env.root;
    init_configuration(&cs->services, &cfg_svc_ops, cs->conn, &cs->svc.proc, cs, (std::string(root) + "/services.cfg").c_str());
    // Set after init_configuration, which zeroes the table, and before the load is submitted. The
    // temporary path string may end with that call because the table keeps a copy.
    cs->services.save_cb = update_done;
    cs->services.load_cb = load_svc_done;
    submit_load_services(&cs->services);
    init_configuration(&cs->hosts, &cfg_host_ops, cs->conn, &cs->svc.proc, cs, (std::string(root) + "/hosts.cfg").c_str());
    cs->hosts.save_cb = update_done;
    cs->hosts.load_cb = load_hosts_done;
    submit_load_hosts(&cs->hosts);
    // Set before the generator starts, so that the callback is there when its load ends.
    cs->idgen.loaded = ids_loaded;
    quarn_cfg_init_id_generator(&cs->idgen, cs, (std::string(root) + "/id_gen").c_str());
    // Success means only that the loads have been started; their results arrive later through the
    // three callbacks.
    return 0;
}
