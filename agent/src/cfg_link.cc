// The link to the configuration service: its address from the host's name
// file, the heartbeat (0x113c) every register interval, whose reply starts
// the cache updates, and the five-second roll of the performance totals.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"

namespace {

// Has to hold the largest heartbeat: 164 bytes before the counters plus 135000 of room for them
// make 135164.
constexpr uint32_t kMaxMsg = 135168;

int do_cfg_svc_resolve(void* arg) {
    auto* eng = static_cast<agent_engine*>(arg);
    char buf[128];
    ssize_t n;
    {
        qox::Fd fd(qox_fs_open(qox_sys_path("/var/lib/quarn/name"), O_RDONLY | O_CLOEXEC, 0));
        if (!fd.valid()) return fd.get();
        // One byte of buf is kept for the terminator set below.
        n = qox_fs_read(fd.get(), buf, 127);
        if (n < 0) return static_cast<int>(n);
    }
    // An empty file names nothing: retried like a missing one.
    if (n == 0) return -ENOENT;
    buf[n] = 0;
    // The newline is cut first so that it cannot end up in the port: "cfg1:2600" gives host cfg1
    // and port 2600, while plain "cfg1" keeps the default port.
    if (char* nl = strchr(buf, '\n')) *nl = 0;
    const char* port = "2532";
    if (char* colon = strchr(buf, ':')) {
        *colon = 0;
        port = colon + 1;
    }
    if (!buf[0]) return -ENOENT;
    // One address is asked for; cfg_svc_resolved treats a count below 1 as a failure even when the
    // result is 0.
    eng->cfg_resolve_naddr = 1;
    int rc = qox_resolve_hostname(buf, port, &eng->cfg_addr, &eng->cfg_resolve_naddr, 0);
    if (rc == 0) {
        char text[96];
        qox_format_netaddr(&eng->cfg_addr, text, sizeof(text), 1);
        qox_trace(3, "%s -> %s", buf, text);
    }
    return rc;
}

void cfg_svc_resolved(qox_file_job* job, int result) {
    auto* eng = static_cast<agent_engine*>(job->arg);
    if (result != 0 || eng->cfg_resolve_naddr < 1) {
        qox_trace(1, "err %d", result);
        mod_timer(&eng->cfg_addr_timer, qox_period_ms(20000));
        return;
    }
    qox_rpc_reset(eng->cfg_rpc);
    qox_rpc_set_address(eng->cfg_rpc, &eng->cfg_addr);
    // A heartbeat that is already scheduled keeps its time when the address is resolved again.
    if (!timer_pending(&eng->register_timer)) mod_timer(&eng->register_timer, 0);
}

qox_msg* alloc_register_msg(agent_engine* eng) {
    qox_msg* m = allocate_cfg_msg(eng, QOX_STOR_REGISTER_HOST_REQ, kMaxMsg);
    uint8_t* p = m->data;
    memset(p + 80, 0, kMaxMsg - 80);
    qox_put_le64(p + 80, eng->host_id);
    qox_put_le32(p + 104, 3);
    qox_put_le64(p + 112, engine_uptime(eng));
    uint8_t* pos = p + 164;
    size_t room = 135000;
    qox_collect_perf(&eng->perf, &pos, &room);
    uint64_t payload = static_cast<uint64_t>(pos - (p + 164));
    // The length counts the 40 bytes from offset 124 up to the counters at 164 as well: with 600
    // bytes of counters this field holds 640 and the one at 132 holds 600.
    qox_put_le32(p + 120, static_cast<uint32_t>(40 + payload));
    qox_put_le32(p + 124, QOX_STOR_PERF_BLOCK_HOST);
    qox_put_le32(p + 128, 1);
    qox_put_le64(p + 132, payload);
    return m;
}

void register_msg_done(qox_msg* m) {
    auto* eng = static_cast<agent_engine*>(m->priv[0]);
    uint32_t err = qox_msg_err(m->status);
    const qox_msg* r = m->response;
    // The two epochs below occupy bytes 88 to 103, so a shorter reply cannot be read.
    if (!err && (!r || !r->data || r->size < 104)) err = QOX_ERR_PROTO;
    if (err == QOX_ERR_NOT_FOUND) {
        qox_log(0, "This host not found in configuration");
        engine_terminate(eng);
    } else if (err) {
        qox_trace(3, "error %d", static_cast<int>(err));
    } else {
        uint64_t svc_epoch = qox_get_le64(r->data + 88), hosts_epoch = qox_get_le64(r->data + 96);
        // The cache's epoch moves only when an update is complete, so a heartbeat during a slow
        // one may start a second for the same epoch; the cache drops whichever finishes late.
        if (hosts_epoch > eng->hosts_cache.sn) {
            qox_trace(3, "hosts epoch %llu -> %llu", static_cast<unsigned long long>(eng->hosts_cache.sn),
                      static_cast<unsigned long long>(hosts_epoch));
            update_hosts_cache(eng, hosts_epoch);
        }
        if ((eng->flags & ENG_F_SVC_LOADED) && svc_epoch > eng->svc_cache.sn) {
            qox_trace(3, "services epoch %llu -> %llu", static_cast<unsigned long long>(eng->svc_cache.sn),
                      static_cast<unsigned long long>(svc_epoch));
            update_svc_cache(eng, svc_epoch);
        }
        // A good reply shows that the current address works, so a pending new resolve is called
        // off.
        if (timer_pending(&eng->cfg_addr_timer)) del_timer_sync(&eng->cfg_addr_timer);
    }
    qox_free_msg(m);
    // The next heartbeat is scheduled only once this one is finished, after errors too, so
    // heartbeats started by the timer do not pile up.
    if (!qox_process_terminating(&eng->svc.proc)) mod_timer(&eng->register_timer, eng->num.register_interval);
}

}  // namespace

qox_msg* allocate_cfg_msg(agent_engine* eng, uint32_t type, uint32_t size) {
    qox_assert(size <= kMaxMsg);
    qox_msg* m = qox_rpc_alloc_output_msg(size);
    if (!m) qox_err("allocation failed");
    // Cleared before the header fields are filled in, as a later clear could wipe them. The body
    // from byte 80 on is left to the caller.
    memset(m->data + 24, 0, 56);
    qox_stor_hdr_init(m->data, size, type, 0);
    qox_rpc_get_new_xid(&eng->svc.rpc, m->data + QOX_STOR_HDR_OFF_XID);
    m->status = 0;
    qox_put_le16(m->data + QOX_STOR_HDR_OFF_VERSION, 1);
    m->priv[0] = eng;
    return m;
}

void register_timer(qox_timer* t) {
    auto* eng = static_cast<agent_engine*>(t->data);
    qox_msg* m = alloc_register_msg(eng);
    m->complete = register_msg_done;
    qox_rpc_call(eng->cfg_rpc, m);
}

void submit_cfg_svc_resolve(qox_timer* t) {
    auto* eng = static_cast<agent_engine*>(t->data);
    // The job record is part of the engine and is initialised anew here, so the previous resolve
    // must have finished.
    qox_file_job_init(&eng->cfg_resolve_job, &eng->svc.proc, do_cfg_svc_resolve, eng, cfg_svc_resolved);
    if (qox_file_job_submit(eng->fjc, &eng->cfg_resolve_job) != 0) qox_fatal("Can't submit file job");
}

void on_cfg_conn_aborted(qox_rpc_conn* c, int err) {
    qox_rpc* r = qox_rpc_conn_rpc(c);
    auto* eng = static_cast<agent_engine*>(r->priv);
    qox_trace(3, "%d", err);
    // These codes lead to a new resolve after 20 seconds, and a timer already pending is not
    // pushed back by repeated aborts. Any other code resets the connection and keeps the address.
    if (err == 4 || err == 11 || err == 12 || err == 13) {
        if (!timer_pending(&eng->cfg_addr_timer)) mod_timer(&eng->cfg_addr_timer, qox_period_ms(20000));
    } else {
        qox_rpc_reset(r);
    }
}

void engine_perf_timer(qox_timer* t) {
    auto* eng = static_cast<agent_engine*>(t->data);
    qox_perf_stats* st = &eng->perf;
    for (auto& op : st->ops) qox_perfcounter_stat_roll(&op);
    for (auto& [id, s] : eng->svcs) {
        // The check reads a count of the period now ending, so it comes before the loop that
        // zeroes the counts.
        if (s->acc.v[static_cast<uint32_t>(QOX_PERF_ACC_NUM) + static_cast<uint32_t>(QOX_PERF_KIND_S3)])
            for (uint32_t i = 0; i < QOX_PERF_ACC_RATE; i++) s->acc.v[i] = 0;
        for (uint32_t i = 0; i < 3; i++) s->acc.v[QOX_PERF_ACC_NUM + i] = 0;
    }
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_NS]);
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_OS]);
    qox_perfcounter_up_rate(&st->rates[QOX_PERF_KIND_S3]);
    for (uint32_t i = 0; i < 3; i++) {
        // A total of 40 moves to last_num and cur_num restarts at 0, so last_num holds a finished
        // period while the new one fills.
        st->last_num[i] = st->cur_num[i];
        st->cur_num[i] = 0;
    }
    mod_timer(&eng->perf_timer, qox_period_ms(5000));
}
