// The stand-in host agent of process tests (see quarn_test/standin_agent.h).
#include "quarn_test/loop_call.h"
#include "quarn_test/standin_agent.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/harness.h"

namespace quarn_test {

namespace {

constexpr qox_rpc_params kEndpointParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};

qox_netaddr ip_port(const std::string& ip, uint16_t port) {
    qox_netaddr a{};
    if (port == 0) return a;
    std::string text = ip + ":" + std::to_string(port);
    EXPECT_EQ(__qox_parse_netaddr(text.c_str(), nullptr, &a), 0);
    return a;
}

qox_netaddr loopback(uint16_t port) { return ip_port("127.0.0.1", port); }

bool has_addr(const qox_netaddr& a) { return qox_netaddr_family(&a) != QOX_NETADDR_NONE; }

}  // namespace

StandInAgent::StandInAgent(const Sysroot& sys, const std::string& module, const std::string& ip, uint16_t port,
                           bool port_in_file) {
    uptime_start_ms_ = get_abs_time_ms();
    EXPECT_EQ(qox_process_init(&proc_, 0), 0);
    EXPECT_EQ(qox_process_start(&proc_, "agent"), 0);
    port_ = port ? port : free_port();
    on_loop([&] {
        EXPECT_EQ(qox_rpc_engine_init(&proc_, &eng_, QOX_RPC_ENGINE_SERVER), 0);
        qox_rpc_set_cluster_id(&eng_, sys.cluster_id());
        EXPECT_EQ(qox_rpc_set_auth_module(&eng_, module.c_str()), 0);
        qox_rpc_ops ops{};
        ops.msg_input = msg_input;
        ep_ = qox_rpc_create(&eng_, &kEndpointParams, &ops);
        ASSERT_NE(ep_, nullptr);
        ep_->priv = this;
        qox_netaddr a = ip_port(ip, port_);
        EXPECT_EQ(qox_rpc_listen_ext(ep_, &a, 0), 0);
    });
    // As the agent writes it: host, colon, port, no newline, mode 0644.
    addr_file_ = sys.path("/var/run/quarn/.listen_addr");
    std::string tmp = addr_file_ + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << ip;
        if (port_in_file) f << ":" << port_;
    }
    chmod(tmp.c_str(), 0644);
    EXPECT_EQ(rename(tmp.c_str(), addr_file_.c_str()), 0);
}

StandInAgent::~StandInAgent() {
    unlink(addr_file_.c_str());
    on_loop([&] {
        if (ep_) qox_rpc_destroy(ep_);
    });
    eventually([&] {
        uint32_t n = 0;
        on_loop([&] { n = qox_rpc_engine_objects(&eng_); });
        return n == 0;
    });
    on_loop([&] { qox_rpc_engine_fini(&eng_); });
    qox_process_terminate(&proc_, 0);
    qox_process_wait(&proc_);
    qox_process_fini(&proc_);
}

void StandInAgent::on_loop(const std::function<void()>& fn) {
    quarn_test::run_on_loop(&proc_, fn);
}

uint32_t StandInAgent::uptime_now() {
    uint64_t now = get_abs_time_ms();
    return static_cast<uint32_t>(now >= uptime_start_ms_ ? now - uptime_start_ms_ : 0);
}

// ---- script ----------------------------------------------------------------------------

void StandInAgent::set_interval(uint32_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    interval_ = ms;
}

void StandInAgent::restart_uptime() {
    std::lock_guard<std::mutex> g(mu_);
    uptime_start_ms_ = get_abs_time_ms();
}

void StandInAgent::set_config(std::vector<qox_stor_svc_cfg_entry> entries, uint64_t epoch) {
    std::lock_guard<std::mutex> g(mu_);
    cfg_ = std::move(entries);
    cfg_epoch_ = epoch ? epoch : cfg_epoch_ + 1;
}

void StandInAgent::add_service(uint64_t id, uint64_t lo, uint64_t hi) {
    std::lock_guard<std::mutex> g(mu_);
    qox_stor_svc_cfg_entry e;
    e.status = 0;
    e.id = id;
    e.part = hashing(lo, hi);
    char path[64];
    snprintf(path, sizeof(path), "/services/%016llx", static_cast<unsigned long long>(id));
    e.path = path;
    auto it = std::find_if(cfg_.begin(), cfg_.end(), [&](const auto& x) { return x.id == id; });
    if (it != cfg_.end())
        *it = e;
    else
        cfg_.push_back(e);
    cfg_epoch_++;
}

void StandInAgent::remove_service(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    cfg_.erase(std::remove_if(cfg_.begin(), cfg_.end(), [&](const auto& x) { return x.id == id; }), cfg_.end());
    state_.erase(id);
    cfg_epoch_++;
    svc_epoch_++;
}

void StandInAgent::set_status(uint64_t id, uint32_t status, const qox_netaddr& addr) {
    std::lock_guard<std::mutex> g(mu_);
    SvcState& s = state_[id];
    s.status = status;
    s.addr = addr;
    svc_epoch_++;
}

void StandInAgent::set_status(uint64_t id, uint32_t status, uint16_t port) { set_status(id, status, loopback(port)); }

void StandInAgent::set_auto_active(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    auto_active_ = on;
}

void StandInAgent::refuse(uint64_t id, uint32_t err) {
    std::lock_guard<std::mutex> g(mu_);
    if (err)
        refuse_[id] = err;
    else
        refuse_.erase(id);
}

void StandInAgent::set_page_entries(uint32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    page_entries_ = n;
}

void StandInAgent::on_cfg_page(std::function<void(uint32_t)> fn) {
    std::lock_guard<std::mutex> g(mu_);
    cfg_page_hook_ = std::move(fn);
}

void StandInAgent::script_bonding(std::vector<uint32_t> codes) {
    std::lock_guard<std::mutex> g(mu_);
    bonding_script_ = std::move(codes);
}

// ---- records ---------------------------------------------------------------------------

std::vector<AgentBondingCtrl> StandInAgent::bonding_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return bonding_;
}

std::vector<AgentRegistration> StandInAgent::registrations() {
    std::lock_guard<std::mutex> g(mu_);
    return regs_;
}

std::vector<AgentRegistration> StandInAgent::registrations_of(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<AgentRegistration> out;
    for (const auto& r : regs_)
        if (r.id == id) out.push_back(r);
    return out;
}

uint32_t StandInAgent::cfg_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_requests_;
}

uint32_t StandInAgent::svc_requests() {
    std::lock_guard<std::mutex> g(mu_);
    return svc_requests_;
}

uint32_t StandInAgent::refused_72() {
    std::lock_guard<std::mutex> g(mu_);
    return refused_72_;
}

uint64_t StandInAgent::cfg_epoch() {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_epoch_;
}

uint64_t StandInAgent::svc_epoch() {
    std::lock_guard<std::mutex> g(mu_);
    return svc_epoch_;
}

qox_stor_partition StandInAgent::hashing(uint64_t lo, uint64_t hi) {
    qox_stor_partition p{};
    p.type = QOX_STOR_PART_HASHING;
    p.lo = lo;
    p.hi = hi;
    return p;
}

// ---- serving ---------------------------------------------------------------------------

int StandInAgent::msg_input(qox_rpc_conn* c, qox_msg* m) {
    auto* self = static_cast<StandInAgent*>(qox_rpc_conn_priv(c));
    return self->handle(c, m);
}

int StandInAgent::handle(qox_rpc_conn* c, qox_msg* m) {
    if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
    switch (qox_stor_hdr_type(m->data)) {
    case QOX_STOR_REGISTER_SVC_REQ:
        return on_register(c, m);
    case QOX_STOR_LIST_SVC_CFG_REQ:
        return on_list_cfg(c, m);
    case QOX_STOR_LIST_SVC_REQ:
        return on_list_svc(c, m);
    case QOX_STOR_BONDING_CTRL_REQ:
        return on_bonding(c, m);
    default:
        return QOX_ERR_PROTO;
    }
}

int StandInAgent::on_register(qox_rpc_conn* c, qox_msg* m) {
    qox_stor_reg_req req{};
    if (qox_stor_reg_req_decode(m->data, m->size, &req)) return QOX_ERR_PROTO;
    qox_stor_reg_rsp rsp{};
    {
        std::lock_guard<std::mutex> g(mu_);
        AgentRegistration r;
        r.id = req.id;
        r.uptime_ms = req.uptime_ms;
        r.cfg_epoch = req.cfg_epoch;
        r.addr = req.addr;
        r.perf.assign(req.perf, req.perf + req.perf_len);
        r.at_ms = get_abs_time_ms();
        regs_.push_back(r);
        if (req.id != 0) {
            auto it = refuse_.find(req.id);
            if (it != refuse_.end()) return static_cast<int>(it->second);
            bool configured = std::any_of(cfg_.begin(), cfg_.end(), [&](const auto& e) { return e.id == req.id; });
            if (configured && auto_active_) {
                qox_netaddr a = req.addr;
                if (qox_is_zero_netaddr(&a) == 1) a = loopback(qox_netaddr_port(&req.addr));
                SvcState& s = state_[req.id];
                if (s.status != QOX_STOR_SVC_ST_ACTIVE || qox_netaddr_cmp(&s.addr, &a) != 0) {
                    s.status = QOX_STOR_SVC_ST_ACTIVE;
                    s.addr = a;
                    svc_epoch_++;
                }
                s.uptime_ms = req.uptime_ms;
            }
        }
        rsp.interval_ms = interval_;
        rsp.agent_uptime = uptime_now();
        rsp.cfg_epoch = cfg_epoch_;
        rsp.svc_epoch = svc_epoch_;
    }
    qox_msg* out = qox_stor_alloc_response(m->data, QOX_STOR_REG_RSP_SIZE);
    if (!out) return QOX_ERR_NOMEM;
    qox_stor_reg_rsp_encode(&rsp, out->data);
    qox_rpc_send(c, out);
    qox_free_msg(m);
    return 0;
}

// 80 u32 op, 84 u32 n, 88 u64 0, 96 u64 host, 104 n x u64 service ids.
int StandInAgent::on_bonding(qox_rpc_conn* c, qox_msg* m) {
    if (m->size < 104) return QOX_ERR_PROTO;
    AgentBondingCtrl r;
    r.op = qox_get_le32(m->data + 80);
    uint32_t n = qox_get_le32(m->data + 84);
    r.host = qox_get_le64(m->data + 96);
    if (m->size < 104 + 8ull * n) return QOX_ERR_PROTO;
    for (uint32_t i = 0; i < n; i++) r.ids.push_back(qox_get_le64(m->data + 104 + 8 * i));
    r.at_ms = get_abs_time_ms();
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        bonding_.push_back(std::move(r));
        if (!bonding_script_.empty()) {
            code = bonding_script_.front();
            bonding_script_.erase(bonding_script_.begin());
        }
    }
    if (code) return static_cast<int>(code);
    qox_msg* out = qox_stor_alloc_response(m->data, QOX_STOR_HDR_SIZE);
    if (!out) return QOX_ERR_NOMEM;
    qox_rpc_send(c, out);
    qox_free_msg(m);
    return 0;
}

int StandInAgent::on_list_cfg(qox_rpc_conn* c, qox_msg* m) {
    uint64_t epoch = 0;
    uint32_t pos = 0;
    if (qox_stor_lsc_req_decode(m->data, m->size, &epoch, &pos)) return QOX_ERR_PROTO;
    qox_msg* out = nullptr;
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> g(mu_);
        cfg_requests_++;
        if (uint32_t err = qox_stor_list_check_req(epoch, pos, cfg_epoch_)) {
            refused_72_++;
            return static_cast<int>(err);
        }
        out = qox_stor_alloc_response(m->data, QOX_STOR_MAX_MSG);
        if (!out) return QOX_ERR_NOMEM;
        qox_stor_page pg;
        qox_stor_page_init(&pg, out->data, QOX_STOR_MAX_MSG, QOX_STOR_LSC_RSP_FIXED);
        for (size_t i = pos; i < cfg_.size(); i++) {
            if (page_entries_ && pg.count == page_entries_) {
                pg.more = 1;
                break;
            }
            uint8_t* dst = qox_stor_page_reserve(&pg, qox_stor_cfg_entry_size(&cfg_[i]));
            if (!dst) break;
            qox_stor_cfg_entry_encode(&cfg_[i], dst);
        }
        qox_stor_list_page lp{cfg_epoch_, pg.count, pos, pg.more};
        qox_stor_lsc_rsp_encode(out->data, &lp);
        qox_stor_hdr_set_length(out->data, pg.used);
        out->size = pg.used;
        hook = cfg_page_hook_;
    }
    qox_rpc_send(c, out);
    qox_free_msg(m);
    if (hook) hook(pos);
    return 0;
}

int StandInAgent::on_list_svc(qox_rpc_conn* c, qox_msg* m) {
    uint64_t epoch = 0;
    uint32_t pos = 0;
    if (qox_stor_ls_req_decode(m->data, m->size, &epoch, &pos)) return QOX_ERR_PROTO;
    qox_msg* out = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        svc_requests_++;
        if (cfg_epoch_ == 0) return QOX_ERR_NOT_READY;
        if (uint32_t err = qox_stor_list_check_req(epoch, pos, svc_epoch_)) {
            refused_72_++;
            return static_cast<int>(err);
        }
        out = qox_stor_alloc_response(m->data, QOX_STOR_MAX_MSG);
        if (!out) return QOX_ERR_NOMEM;
        qox_stor_page pg;
        qox_stor_page_init(&pg, out->data, QOX_STOR_MAX_MSG, QOX_STOR_LS_RSP_FIXED);
        for (size_t i = pos; i < cfg_.size(); i++) {
            if (page_entries_ && pg.count == page_entries_) {
                pg.more = 1;
                break;
            }
            qox_stor_svc_status_entry e{};
            e.id = cfg_[i].id;
            auto it = state_.find(e.id);
            SvcState s = it != state_.end() ? it->second : SvcState{};
            e.status = s.status;
            e.uptime_ms = s.uptime_ms;
            if (s.status == QOX_STOR_SVC_ST_ACTIVE && has_addr(s.addr)) e.addrs.push_back(s.addr);
            uint8_t* dst = qox_stor_page_reserve(&pg, qox_stor_status_entry_size(&e));
            if (!dst) break;
            qox_stor_status_entry_encode(&e, dst);
        }
        qox_stor_list_page lp{svc_epoch_, pg.count, pos, pg.more};
        qox_stor_ls_rsp_encode(out->data, &lp);
        qox_stor_hdr_set_length(out->data, pg.used);
        out->size = pg.used;
    }
    qox_rpc_send(c, out);
    qox_free_msg(m);
    return 0;
}

}  // namespace quarn_test
