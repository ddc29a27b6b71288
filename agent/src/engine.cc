// The agent's engine: initialisation, the own host's set-up (RPC listener
// and address file), the reactions to the cache loads, the publication of
// service changes and shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent.h"
#include "bonding.h"
#include "gossip.h"
#include "shared_state.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"

// Brings the agent up in stages and takes it down again. init_engine prepares the service, the
// timers, the gossip engine and the configuration RPC client, then starts the load of the hosts
// cache. Once the own host is known, engine_setup_host resolves its name and loads the services
// cache; the resolver's callback adds the local gossip peer, starts the RPC listener and has a
// file job write the listening address. The flags and my_host on the engine record how far this
// has got, and failures in the later callbacks are fatal.
agent_engine* g_agent = nullptr;

namespace {

const qox_rpc_params kCfgClientParams = {24, 135168, 10000, 50, 30000, 1};

int post_init(qox_stor_service*) { return 0; }

void shutdown_service(qox_stor_service* svc) {
    // The cast holds only while svc sits at the very start of agent_engine.
    auto* eng = reinterpret_cast<agent_engine*>(svc);
    qox_trace(3, "shutdown_service");
    del_timer_sync(&eng->cfg_addr_timer);
    del_timer_sync(&eng->register_timer);
    del_timer_sync(&eng->notify_timer);
    del_timer_sync(&eng->perf_timer);
    del_timer_sync(&eng->bonding_retry_timer);
    if (eng->gossip) {
        // The hosts give up their peer pointers first, because gossip_eng_fini drops the tree's
        // references and may free the peers.
        for (auto& [id, h] : eng->hosts) h->peer = nullptr;
        gossip_eng_fini(eng->gossip);
    }
    qox_fs_unlink(qox_sys_path("/var/run/quarn/.listen_addr"));
}

void notify_timer_cb(qox_timer* t) {
    qox_trace(8, "notify");
    engine_svc_cfg_changed(static_cast<agent_engine*>(t->data));
}

// Returns 0 or a negative error, where the first failure wins over one from close. A short write,
// say 12 of 20 bytes, becomes -EIO. An empty text leaves a truncated file.
int save_listening_addr(void* arg) {
    auto* eng = static_cast<agent_engine*>(arg);
    int fd = qox_fs_open(qox_sys_path("/var/run/quarn/.listen_addr"),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fd;
    int rc = 0;
    if (!eng->addr_text.empty()) {
        ssize_t n = qox_fs_write(fd, eng->addr_text.data(), eng->addr_text.size());
        if (n != static_cast<ssize_t>(eng->addr_text.size())) rc = n < 0 ? static_cast<int>(n) : -EIO;
        if (!rc) rc = qox_fs_fsync(fd);
    }
    int cr = qox_fs_close(fd);
    return rc ? rc : cr;
}

void save_listening_addr_done(qox_file_job*, int result) {
    if (result != 0) qox_fatal("Can't save listening address - %d", result);
}

void my_hostname_resolved(dns_req* r) {
    agent_engine* eng = r->eng;
    host_entry* h = eng->my_host;
    qox_assert(h && h->resolve == r);
    h->resolve = nullptr;
    char text[96];
    qox_format_netaddr(&r->addrs[0], text, sizeof(text), 1);
    qox_trace(3, "%s -> %s", h->hostname.c_str(), text);
    // The local gossip peer.
    h->peer_addr = r->addrs[0];
    h->has_peer = 1;
    h->peer = gossip_add(eng->gossip, h->id, &h->peer_addr);
    if (!h->peer) qox_fatal("Can't set local gossip");
    h->peer->user = h;
    engine_svc_cfg_changed(eng);
    // RPC listens one port above gossip: a name resolved with service "2530" gives gossip 2530 and
    // RPC 2531.
    qox_netaddr a = r->addrs[0];
    qox_netaddr_set_port(&a, static_cast<uint16_t>(qox_netaddr_port(&a) + 1));
    if (qox_quarn_service_start_listening(&eng->svc, &a) != 0) qox_fatal("Can't start listening");
    eng->rpc_addr = a;
    char buf[81];
    int n = qox_format_netaddr(&a, buf, sizeof(buf), 1);
    // The text is kept in the engine, not in buf, because the file job may read it after this
    // function has returned.
    eng->addr_text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    qox_file_job_init(&eng->addr_job, &eng->svc.proc, save_listening_addr, eng, save_listening_addr_done);
    if (qox_file_job_submit(eng->fjc, &eng->addr_job) != 0) qox_fatal("Can't submit file job");
}

}  // namespace

uint64_t engine_uptime(const agent_engine* eng) {
    uint64_t now = get_abs_time_ms();
    // Yields 0 instead of wrapping to a huge unsigned value if the clock is not past start_ms.
    return now > eng->start_ms ? now - eng->start_ms : 0;
}

void engine_terminate(agent_engine* eng) { qox_stor_service_terminate(&eng->svc); }

void engine_setup_host(agent_engine* eng, host_entry* h) {
    qox_trace(3, "my hostname '%s', my cluster '%s'", h->hostname.c_str(), h->uri_text.c_str());
    // The set-up may run once per engine; a second call would replace my_host under a pending
    // resolve.
    qox_assert(!eng->my_host && !(eng->flags & (ENG_F_HOST_SET | ENG_F_SVC_LOADED)));
    eng->my_host = h;
    eng->flags |= ENG_F_HOST_SET;
    h->resolve = submit_dns_resolve(eng, h->hostname, my_hostname_resolved, h, "2530");
    load_svc_cache(eng);
}

void engine_hosts_cfg_loaded(cache_req* r, int err) {
    agent_engine* eng = r->cache->eng;
    if (err == 0) {
        // A missing cache is accepted and leaves the list and the serial number as they were; the
        // number is taken over only along with a list.
        update_hosts_list(eng, &r->list);
        eng->hosts_cache.sn = r->sn;
    } else if (err != QOX_ERR_NOT_FOUND) {
        qox_fatal("Can't load cached hosts configuration");
    }
}

void engine_svc_cfg_loaded(cache_req* r, int err) {
    agent_engine* eng = r->cache->eng;
    // Set for a missing cache as well, since "loaded" means that the attempt is over. Bonding is
    // loaded in both cases, but the register timer is armed only when a cached list was applied.
    eng->flags |= ENG_F_SVC_LOADED;
    if (err == 0) {
        update_service_list(eng, &r->list);
        eng->svc_cache.sn = r->sn;
        mod_timer(&eng->register_timer, 0);
        submit_load_bonding(eng);
    } else if (err == QOX_ERR_NOT_FOUND) {
        submit_load_bonding(eng);
    } else {
        qox_fatal("Can't load cached services configuration");
    }
}

int init_engine(agent_engine* eng, agent_params* p) {
    eng->svc.ops.post_init = post_init;
    eng->svc.ops.shutdown = shutdown_service;
    eng->svc.ops.handle_request = msg_input;
    eng->num = p->num;
    eng->log_dir = p->log_dir;
    eng->status_epoch = 1;
    eng->running_as_root = geteuid() == 0;
    if (qox_stor_service_init(&eng->svc, &p->opts, nullptr) != 0) {
        qox_log(0, "Can't initialize service");
        return -1;
    }
    if (qox_stor_get_service_host(&eng->svc, &eng->host_id) != 0) {
        qox_log(0, "Unknown host ID");
        return -1;
    }
    // The host id exists only after the service has been initialised, and both RPC and gossip
    // identify themselves with it.
    eng->svc.rpc.node_id = eng->host_id;
    eng->svc.rpc.priv = eng;
    if (qox_stor_service_set_auth(&eng->svc, "digest") != 0) return -1;
    if (int rc = qox_file_job_conn_start(&eng->svc.proc, &eng->fjc); rc != 0) {
        qox_log(0, "Can't start file job - %d", rc);
        return -1;
    }
    qox_process* proc = &eng->svc.proc;
    init_timer(&eng->register_timer, proc, register_timer, eng);
    init_timer(&eng->cfg_addr_timer, proc, submit_cfg_svc_resolve, eng);
    init_timer(&eng->notify_timer, proc, notify_timer_cb, eng);
    init_timer(&eng->perf_timer, proc, engine_perf_timer, eng);
    init_bonding_mgr(eng);
    eng->gossip = new gossip_eng();
    gossip_eng_init(proc, eng->gossip, eng->host_id);
    // gossip_eng_init assigns a fresh object over the engine, so callbacks set before it would be
    // lost.
    eng->gossip->update = gossip_cfg_update;
    eng->gossip->reach = gossip_reach_update;
    qox_rpc_ops ops{};
    ops.conn_aborted = on_cfg_conn_aborted;
    eng->cfg_rpc = qox_rpc_create(&eng->svc.rpc, &kCfgClientParams, &ops);
    if (!eng->cfg_rpc) qox_err("allocation failed");
    eng->cfg_rpc->priv = eng;
    eng->cfg_rpc->cls = 5;
    eng->cfg_rpc->flags |= QOX_RPC_F_AUTOCONNECT;
    eng->start_ms = get_abs_time_ms();
    init_hosts_cache(eng);
    init_svc_cache(eng);
    load_hosts_cache(eng);
    mod_timer(&eng->cfg_addr_timer, 0);
    mod_timer(&eng->perf_timer, qox_period_ms(5000));
    return 0;
}
