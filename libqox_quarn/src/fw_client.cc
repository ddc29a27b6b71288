// The framework client's registration with the host agent: the agent's
// address from its address file, the registration timer, the registration
// message and what its reply triggers (see qox_quarn/fw_client.h).
#include "qox_quarn/fw_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fw_internal.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

constexpr const char* kAgentAddrFile = "/var/run/quarn/.listen_addr";
constexpr qox_rpc_params kClientParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 50, 30000, 1};
constexpr uint8_t kClientLabel = 5;

// Anchors of stopped clients: late completions still read them. Kept on a
// list rooted in a global, one per client a process ever stopped.
std::atomic<qox_stor_fw_anchor*> g_retired{nullptr};

void register_timer_cb(qox_timer* t);

// ---- agent address -------------------------------------------------------------------

// Worker thread: read the agent's address file and resolve it into
// anchor->resolved, which the loop leaves alone while `resolving` is set.
int resolve_host_svc(void* arg) {
    // Runs on a worker thread and returns 0 or a negative error. Its result reaches the loop
    // through host_svc_resolved, which treats a nonzero value as a failed attempt and waits for
    // the registration interval.
    auto* anchor = static_cast<qox_stor_fw_anchor*>(arg);
    const char* path = qox_sys_path(kAgentAddrFile);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A missing
    // file is returned without a trace line; other open errors are traced.
    int fd = qox_fs_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (fd != -ENOENT) qox_trace(7, "Unable open file %s, err=%s", kAgentAddrFile, qox_strerror(-fd));
        return fd;
    }
    char text[QOX_STOR_AGENT_ADDR_MAX + 1];
    // The buffer is one byte longer than the read limit, so the terminator at text[n] stays in
    // bounds even when the read fills it.
    ssize_t n = qox_fs_read(fd, text, QOX_STOR_AGENT_ADDR_MAX);
    qox_fs_close(fd);
    if (n <= 0) return n < 0 ? static_cast<int>(n) : -ENODATA;
    text[n] = '\0';
    // The agent writes no newline; tolerate one written by hand.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
    // A file holding just newlines or spaces is trimmed to nothing and counts as empty.
    if (n == 0) return -ENODATA;
    qox_trace(7, "resolving %s", text);
    const char* port = "2530";
    char* colon = strchr(text, ':');
    if (colon) {
        *colon = '\0';
        port = colon + 1;
    }
    qox_netaddr addr;
    int count = 1;
    int rc = qox_resolve_hostname(text, port, &addr, &count, 0);
    if (rc != 0) return rc;
    if (count < 1) return -ENOENT;
    // The result goes to the anchor and not to the client, because qox_stor_fw_fini may have
    // finished with the client while this job was still running.
    anchor->resolved = addr;
    if (qox_trace_enabled(7)) {
        char out[64];
        qox_format_netaddr(&addr, out, sizeof(out), 1);
        qox_trace(7, "%s resolved to %s", text, out);
    }
    return 0;
}

void host_svc_resolved(qox_file_job* job, int result) {
    // qox_stor_fw_fini clears anchor->fw, so a null here means the client has stopped and the
    // result is dropped.
    qox_stor_fw* fw = static_cast<qox_stor_fw_anchor*>(job->arg)->fw;
    if (!fw) return;
    qox_assert(fw->resolving && !fw->addr_known);
    fw->resolving = 0;
    if (result != 0) {
        // addr_known is still 0, so the next timer run submits the resolve job again.
        mod_timer(&fw->reg_timer, fw->reg_interval);
        return;
    }
    fw->agent_addr = fw->anchor->resolved;
    qox_rpc_set_address(fw->agent, &fw->agent_addr);
    qox_rpc_reset(fw->agent);
    fw->addr_known = 1;
    // Cleared for the new address: until a reply arrives, a connection error waits for the full
    // interval before the file is read again.
    fw->agent_answered = 0;
    mod_timer(&fw->reg_timer, 0);
}

// Connection errors of the agent client.
void host_conn_error(qox_rpc_conn* c, int err) {
    auto* fw = static_cast<qox_stor_fw*>(qox_rpc_conn_priv(c));
    if (err >= int{QOX_ERR_CONN_CLOSED} && err <= int{QOX_ERR_TIMEOUT}) {
        // Read the address file again: the agent may have moved. At once only
        // when the agent answered since the last read; an agent that is down
        // (connection refused) is tried again at the registration interval,
        // never in a loop of connects.
        if (!fw->addr_known) return;
        // Turns the next timer run into an address read instead of a registration. Further errors
        // then return at the check above and cannot push the timer back.
        fw->addr_known = 0;
        mod_timer(&fw->reg_timer, fw->agent_answered ? 0 : fw->reg_interval);
        return;
    }
    qox_rpc_reset(fw->agent);
}

// ---- registration --------------------------------------------------------------------

[[noreturn]] void not_in_configuration(uint64_t id) {
    qox_log(0, "This service (%016llX) not present in host's configuration", static_cast<unsigned long long>(id));
    // _exit runs no exit handlers or destructors, so the log has to be flushed explicitly first.
    qox_log_flush();
    _exit(255);
}

void fw_register_msg_done(qox_msg* m) {
    // A null client means it was stopped while the call was under way; the message is then just
    // freed. This callback owns m and frees it on each path that returns.
    qox_stor_fw* fw = fw_of_msg(m);
    if (!fw) {
        qox_free_msg(m);
        return;
    }
    uint32_t err = qox_msg_get_err(m);
    qox_stor_reg_rsp rsp{};
    if (!err) err = m->response ? qox_stor_reg_rsp_decode(m->response->data, m->response->size, &rsp) : QOX_ERR_PROTO;
    // An error outside the connection range still counts as an answer. If the connection later
    // drops, host_conn_error then reads the address file at once.
    if (err == 0 || err < uint32_t{QOX_ERR_CONN_CLOSED} || err > uint32_t{QOX_ERR_TIMEOUT}) fw->agent_answered = 1;
    if (err) {
        if (err == QOX_ERR_NOT_FOUND) not_in_configuration(fw->id);
        qox_trace(8, "error %u", err);
        qox_free_msg(m);
        return;
    }
    qox_trace(8, "reg_timeout=%u, epoch=%llu svc_epoch=%llu uptime=%llu", rsp.interval_ms,
              static_cast<unsigned long long>(rsp.cfg_epoch), static_cast<unsigned long long>(rsp.svc_epoch),
              static_cast<unsigned long long>(rsp.agent_uptime));
    // An interval of 0 keeps the current one. A new value applies from the next time the timer is
    // armed with it; the pending expiry is not moved.
    if (rsp.interval_ms != 0 && rsp.interval_ms != fw->reg_interval) fw->reg_interval = rsp.interval_ms;
    if (rsp.cfg_epoch > fw->cfg_epoch) fw_fetch_cfg(fw, rsp.cfg_epoch);
    // A lower uptime means the agent has restarted, so its service epochs may have started over.
    // With 40 held and 3 in the reply, 3 > 40 would skip the fetch; after the reset, 3 > 0 starts
    // it. This must come before agent_uptime is overwritten and before the epoch comparison.
    if (rsp.agent_uptime < fw->agent_uptime) fw->svc_epoch = 0;
    fw->agent_uptime = rsp.agent_uptime;
    if (rsp.svc_epoch > fw->svc_epoch) fw_fetch_svcs(fw, rsp.svc_epoch);
    qox_free_msg(m);
}

void register_timer_cb(qox_timer* t) {
    auto* fw = static_cast<qox_stor_fw*>(t->data);
    // Nothing is armed here, because host_svc_resolved sets the timer again on success and on
    // failure.
    if (fw->resolving) return;
    if (!fw->addr_known) {
        fw->resolving = 1;
        // If the submit fails, no completion will follow. The flag must be dropped and the timer
        // armed here, or registration would stop for good.
        if (qox_file_job_submit(fw->fjc, &fw->anchor->resolve_job) != 0) {
            fw->resolving = 0;
            mod_timer(&fw->reg_timer, fw->reg_interval);
        }
        return;
    }
    uint32_t n = fw->ops.perf_size ? fw->ops.perf_size(fw) : 0;
    // Comparing against the remaining room avoids adding n to the fixed size, which could wrap. An
    // oversized payload is dropped, but the registration still goes out.
    if (n > uint32_t{QOX_STOR_MAX_MSG} - uint32_t{QOX_STOR_REG_SIZE}) {
        qox_log(1, "performance payload of %u bytes left out of the registration", n);
        n = 0;
    }
    qox_msg* m = qox_stor_alloc_msg(fw, QOX_STOR_AGENT_ID, QOX_STOR_REGISTER_SVC_REQ, QOX_STOR_REG_SIZE + n);
    uint64_t now = get_abs_time_ms();
    qox_stor_reg_req r{};
    r.id = fw->id;
    // Clamped to 0 if the clock reads earlier than at start, where the unsigned subtraction would
    // wrap to a huge uptime.
    r.uptime_ms = now >= fw->start_ms ? now - fw->start_ms : 0;
    r.cfg_epoch = fw->cfg_epoch;
    r.addr = fw->listen_addr;
    r.perf_len = n;
    qox_stor_reg_req_encode(&r, m->data);
    if (n > 0) {
        qox_assert(fw->ops.perf_fill != nullptr);
        fw->ops.perf_fill(fw, m->data + QOX_STOR_REG_SIZE, n);
    }
    m->complete = fw_register_msg_done;
    qox_rpc_call(fw->agent, m);
    fw->last_reg_ms = now;
    // Armed without waiting for the reply, so a lost or failed registration is followed by another
    // one after the interval.
    mod_timer(&fw->reg_timer, fw->reg_interval);
}

}  // namespace

void fw_register_soon(qox_stor_fw* fw) {
    if (!fw->agent || !fw->addr_known || fw->resolving) return;   // stopping, or the address is read again
    const uint64_t now_ms = get_abs_time_ms();
    // Keeps a minimum gap after the last registration. With a gap of 1000 ms, a last registration
    // at 10000 and a call at 10300, the delay is 700 ms; once the gap has passed it is 0.
    const uint64_t earliest = fw->last_reg_ms + qox_period_ms(QOX_STOR_FW_REG_SOON_GAP_MS);
    const uint64_t delay = earliest > now_ms ? earliest - now_ms : 0;
    // Only ever moves the timer earlier. expires_us is in microseconds, hence the factor of 1000
    // on the delay.
    if (timer_pending(&fw->reg_timer) && fw->reg_timer.expires_us <= get_abs_time_us() + delay * 1000) return;
    qox_trace(7, "registration in %llu ms", static_cast<unsigned long long>(delay));
    mod_timer(&fw->reg_timer, delay);
}

// priv must match what the callbacks in ops expect: host_conn_error casts the connection's private
// pointer to qox_stor_fw, so the agent client is created with fw itself.
qox_rpc* fw_create_client(qox_stor_fw* fw, const qox_rpc_ops* ops, void* priv) {
    qox_rpc* r = qox_rpc_create(fw->rpc, &kClientParams, ops);
    if (!r) qox_alloc_failed();
    r->priv = priv;
    r->cls = kClientLabel;
    r->flags |= QOX_RPC_F_AUTOCONNECT;
    return r;
}

int qox_stor_fw_init(qox_stor_fw* fw, qox_process* p, qox_rpc_engine* rpc, uint64_t id) {
    *fw = qox_stor_fw{};
    fw->proc = p;
    fw->rpc = rpc;
    if (qox_file_job_conn_start(p, &fw->fjc) != 0) {
        fw->fjc = nullptr;
        return -1;
    }
    fw->id = id;
    fw->start_ms = get_abs_time_ms();
    fw_registry_init(fw);
    fw->reg_interval = static_cast<uint32_t>(qox_period_ms(QOX_STOR_FW_REG_INTERVAL_MS));
    fw->anchor = new qox_stor_fw_anchor{};
    fw->anchor->fw = fw;
    static constexpr qox_rpc_ops kAgentOps = {nullptr, nullptr, nullptr, host_conn_error, nullptr};
    fw->agent = fw_create_client(fw, &kAgentOps, fw);
    qox_file_job_init(&fw->anchor->resolve_job, p, resolve_host_svc, fw->anchor, host_svc_resolved);
    init_timer(&fw->reg_timer, p, register_timer_cb, fw);
    init_timer(&fw->hold_timer, p, fw_hold_timer_cb, fw);
    // The first expiry starts the whole cycle: address read, then registration. It comes last
    // because the callback uses the anchor, the agent client and the resolve job set up above.
    mod_timer(&fw->reg_timer, 0);
    return 0;
}

void qox_stor_fw_fini(qox_stor_fw* fw) {
    if (fw->fjc) {
        // A resolve job still queued runs; its completion finds the client gone.
        qox_file_job_conn_stop(fw->fjc);
        fw->fjc = nullptr;
    }
    if (fw->agent) {
        qox_rpc_destroy(fw->agent);
        fw->agent = nullptr;
    }
    del_timer_sync(&fw->reg_timer);
    del_timer_sync(&fw->hold_timer);
    fw_registry_fini(fw);
    if (fw->anchor) {
        // From here on, late completions see a stopped client. The anchor is never freed; it moves
        // to the retired list so that they can still read it.
        fw->anchor->fw = nullptr;
        fw->anchor->next = g_retired.load();
        // A failed exchange stores the current list head in next, so the loop needs no body to
        // retry with the right link.
        while (!g_retired.compare_exchange_weak(fw->anchor->next, fw->anchor)) {
        }
        fw->anchor = nullptr;
    }
}

void qox_stor_fw_set_perf_cb(qox_stor_fw* fw, uint32_t (*perf_size)(qox_stor_fw*),
                             void (*perf_fill)(qox_stor_fw*, uint8_t*, uint32_t)) {
    // Set both together: when perf_size returns more than 0, register_timer_cb asserts that
    // perf_fill is present and has it write exactly that many bytes.
    fw->ops.perf_size = perf_size;
    fw->ops.perf_fill = perf_fill;
}

uint64_t qox_stor_fw_cfg_epoch(const qox_stor_fw* fw) { return fw->cfg_epoch; }

qox_msg* qox_stor_alloc_msg(qox_stor_fw* fw, uint64_t dest, uint32_t type, uint32_t size) {
    if (size < QOX_STOR_HDR_SIZE || size > QOX_STOR_MAX_MSG) qox_bug("message of %u bytes", size);
    qox_msg* m = qox_rpc_alloc_output_msg(size);
    if (!m) qox_alloc_failed();
    qox_stor_hdr_init(m->data, size, type, dest);
    qox_rpc_get_new_xid(fw->rpc, m->data + QOX_STOR_HDR_OFF_XID);
    m->status = 0;
    // Messages carry the anchor instead of the client, since a completion can arrive after
    // qox_stor_fw_fini.
    m->priv[1] = fw->anchor;
    return m;
}
