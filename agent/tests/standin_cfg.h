// A stand-in configuration service for the agent's process tests, in the
// test process on a loop thread of its own (digest peers, the sysroot's
// cluster id, a free port of 127.0.0.1). It answers what the agent asks of
// the configuration service, from tables the test scripts:
//
//   0x113c heartbeat     the current services and hosts epochs
//   0x1110 host list     the current hosts, paged
//   0x1132 service list  the current services, paged
//
// Paging follows the system's rule (position 0 is served whatever the epoch
// asked; a later position with another epoch is refused with 72).
// set_page_entries makes small pages; hold() keeps back the reply of the
// next request for one page (built when it came, with the list of that
// moment) until release(), so that a test can make two updates overlap.
// Every request is recorded in order. Methods may be called from the test
// thread.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/loop_call.h"
#include "qox/loop.h"
#include "qox/netaddr.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_format.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_test/harness.h"

namespace agent_test {

class StandInCfg {
public:
    enum Kind : uint32_t { HOSTS = QOX_STOR_LIST_HOSTS_REQ, SERVICES = QOX_STOR_LIST_SVC_CFG_REQ };

    struct Host {
        uint64_t id;
        std::string hostname, uri;
    };
    struct Request {
        uint32_t kind;
        uint64_t epoch;
        uint32_t pos;
        uint32_t err;       // what it was answered with (0: a page)
    };

    // On 127.0.0.1:`port` (the port the sysroot's name file gives).
    StandInCfg(const quarn_test::Sysroot& sys, uint16_t port) {
        EXPECT_EQ(qox_process_init(&proc_, 0), 0);
        EXPECT_EQ(qox_process_start(&proc_, "cfg"), 0);
        port_ = port;
        on_loop([&] {
            EXPECT_EQ(qox_rpc_engine_init(&proc_, &eng_, QOX_RPC_ENGINE_SERVER), 0);
            qox_rpc_set_cluster_id(&eng_, sys.cluster_id());
            EXPECT_EQ(qox_rpc_set_auth_module(&eng_, "digest"), 0);
            qox_rpc_ops ops{};
            ops.msg_input = msg_input;
            static const qox_rpc_params kParams = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};
            ep_ = qox_rpc_create(&eng_, &kParams, &ops);
            ASSERT_NE(ep_, nullptr);
            ep_->priv = this;
            qox_netaddr a{};
            std::string text = "127.0.0.1:" + std::to_string(port_);
            EXPECT_EQ(__qox_parse_netaddr(text.c_str(), nullptr, &a), 0);
            EXPECT_EQ(qox_rpc_listen_ext(ep_, &a, 0), 0);
        });
    }
    ~StandInCfg() {
        release();
        on_loop([&] {
            if (ep_) qox_rpc_destroy(ep_);
        });
        quarn_test::eventually([&] {
            uint32_t n = 0;
            on_loop([&] { n = qox_rpc_engine_objects(&eng_); });
            return n == 0;
        });
        on_loop([&] { qox_rpc_engine_fini(&eng_); });
        qox_process_terminate(&proc_, 0);
        qox_process_wait(&proc_);
        qox_process_fini(&proc_);
    }
    StandInCfg(const StandInCfg&) = delete;
    StandInCfg& operator=(const StandInCfg&) = delete;

    uint16_t port() const { return port_; }
    std::string name() const { return "127.0.0.1:" + std::to_string(port_); }

    void set_hosts(std::vector<Host> hosts, uint64_t epoch) {
        std::lock_guard<std::mutex> g(mu_);
        hosts_ = std::move(hosts);
        hosts_epoch_ = epoch;
    }
    void set_services(std::vector<qox_stor_svc_cfg_entry> svcs, uint64_t epoch) {
        std::lock_guard<std::mutex> g(mu_);
        svcs_ = std::move(svcs);
        svc_epoch_ = epoch;
    }
    void set_page_entries(uint32_t n) {
        std::lock_guard<std::mutex> g(mu_);
        page_entries_ = n;
    }
    // Keep back the reply to the next request of `kind` for (epoch, pos).
    void hold(uint32_t kind, uint64_t epoch, uint32_t pos) {
        std::lock_guard<std::mutex> g(mu_);
        hold_ = {kind, epoch, pos, 0};
        holding_ = true;
    }
    bool held() {
        std::lock_guard<std::mutex> g(mu_);
        return held_msg_ != nullptr;
    }
    // Send the reply kept back, if any.
    void release() {
        on_loop([&] {
            std::lock_guard<std::mutex> g(mu_);
            holding_ = false;
            if (held_msg_) {
                qox_rpc_send(held_conn_, held_msg_);
                qox_rpc_conn_put(held_conn_);
                held_msg_ = nullptr;
                held_conn_ = nullptr;
            }
        });
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    // The list requests of `kind` about `epoch`, by position.
    std::vector<uint32_t> positions(uint32_t kind, uint64_t epoch) {
        std::vector<uint32_t> out;
        for (const Request& r : requests())
            if (r.kind == kind && r.epoch == epoch && !r.err) out.push_back(r.pos);
        return out;
    }
    uint32_t heartbeats() {
        std::lock_guard<std::mutex> g(mu_);
        return heartbeats_;
    }

    static qox_stor_svc_cfg_entry service(uint64_t id, const std::string& path) {
        qox_stor_svc_cfg_entry e;
        e.status = 0;
        e.id = id;
        e.part = qox_stor_partition{};
        e.part.type = QOX_STOR_PART_HASHING;
        e.part.lo = 0;
        e.part.hi = 0xffffffff;
        e.path = path;
        return e;
    }

private:
    void on_loop(const std::function<void()>& fn) {
        quarn_test::run_on_loop(&proc_, fn);
    }

    static int msg_input(qox_rpc_conn* c, qox_msg* m) {
        return static_cast<StandInCfg*>(qox_rpc_conn_priv(c))->handle(c, m);
    }

    int handle(qox_rpc_conn* c, qox_msg* m) {
        if (m->size < QOX_STOR_HDR_SIZE) return QOX_ERR_PROTO;
        uint32_t type = qox_stor_hdr_type(m->data);
        qox_msg* out = nullptr;
        bool keep = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (type == QOX_STOR_REGISTER_HOST_REQ) {
                heartbeats_++;
                out = qox_stor_alloc_response(m->data, QUARN_CFG_REG_HOST_RSP_SIZE);
                if (!out) return QOX_ERR_NOMEM;
                memset(out->data + QOX_STOR_HDR_SIZE, 0, uint32_t{QUARN_CFG_REG_HOST_RSP_SIZE} - uint32_t{QOX_STOR_HDR_SIZE});
                quarn_cfg_register_host_rsp rsp{svc_epoch_, hosts_epoch_};
                quarn_cfg_register_host_rsp_encode(&rsp, out->data);
            } else if (type == HOSTS || type == SERVICES) {
                uint64_t epoch = 0;
                uint32_t pos = 0;
                if (type == HOSTS) {
                    quarn_cfg_list_hosts_req r{};
                    if (quarn_cfg_list_hosts_req_decode(m->data, m->size, &r)) return QOX_ERR_PROTO;
                    epoch = r.version;
                    pos = r.pos;
                } else if (qox_stor_lsc_req_decode(m->data, m->size, &epoch, &pos)) {
                    return QOX_ERR_PROTO;
                }
                uint64_t cur = type == HOSTS ? hosts_epoch_ : svc_epoch_;
                uint32_t err = qox_stor_list_check_req(epoch, pos, cur);
                requests_.push_back({type, epoch, pos, err});
                if (err) return static_cast<int>(err);
                out = type == HOSTS ? host_page(m, pos) : svc_page(m, pos);
                if (!out) return QOX_ERR_NOMEM;
                if (holding_ && hold_.kind == type && hold_.epoch == epoch && hold_.pos == pos && !held_msg_) {
                    holding_ = false;
                    keep = true;
                    held_msg_ = out;
                    held_conn_ = c;
                    qox_rpc_conn_get(c);
                }
            } else {
                return QOX_ERR_PROTO;
            }
        }
        if (!keep) qox_rpc_send(c, out);
        qox_free_msg(m);
        return 0;
    }

    qox_msg* host_page(qox_msg* m, uint32_t pos) {
        qox_msg* out = qox_stor_alloc_response(m->data, QOX_STOR_MAX_MSG);
        if (!out) return nullptr;
        uint32_t used = QUARN_CFG_LIST_RSP_FIXED, count = 0, more = 0;
        for (size_t i = pos; i < hosts_.size(); i++) {
            quarn_cfg_host_entry e{hosts_[i].id, 3, hosts_[i].hostname, hosts_[i].uri, {}};
            uint64_t size = quarn_cfg_host_entry_size(&e);
            if ((page_entries_ && count == page_entries_) || used + size > QOX_STOR_MAX_MSG) {
                more = 1;
                break;
            }
            quarn_cfg_host_entry_encode(&e, out->data + used);
            used += static_cast<uint32_t>(size);
            count++;
        }
        memset(out->data + QOX_STOR_HDR_SIZE, 0, uint32_t{QUARN_CFG_LIST_RSP_FIXED} - uint32_t{QOX_STOR_HDR_SIZE});
        quarn_cfg_list_hosts_rsp rsp{hosts_epoch_, pos, count, more};
        quarn_cfg_list_hosts_rsp_encode(&rsp, out->data);
        qox_stor_hdr_set_length(out->data, used);
        out->size = used;
        return out;
    }

    qox_msg* svc_page(qox_msg* m, uint32_t pos) {
        qox_msg* out = qox_stor_alloc_response(m->data, QOX_STOR_MAX_MSG);
        if (!out) return nullptr;
        qox_stor_page pg;
        qox_stor_page_init(&pg, out->data, QOX_STOR_MAX_MSG, QOX_STOR_LSC_RSP_FIXED);
        for (size_t i = pos; i < svcs_.size(); i++) {
            if (page_entries_ && pg.count == page_entries_) {
                pg.more = 1;
                break;
            }
            uint8_t* dst = qox_stor_page_reserve(&pg, qox_stor_cfg_entry_size(&svcs_[i]));
            if (!dst) break;
            qox_stor_cfg_entry_encode(&svcs_[i], dst);
        }
        qox_stor_list_page lp{svc_epoch_, pg.count, pos, pg.more};
        qox_stor_lsc_rsp_encode(out->data, &lp);
        qox_stor_hdr_set_length(out->data, pg.used);
        out->size = pg.used;
        return out;
    }

    qox_process proc_{};
    qox_rpc_engine eng_{};
    qox_rpc* ep_ = nullptr;
    uint16_t port_ = 0;

    std::mutex mu_;
    std::vector<Host> hosts_;
    uint64_t hosts_epoch_ = 1;
    std::vector<qox_stor_svc_cfg_entry> svcs_;
    uint64_t svc_epoch_ = 1;
    uint32_t page_entries_ = 0;
    bool holding_ = false;
    Request hold_{};
    qox_msg* held_msg_ = nullptr;
    qox_rpc_conn* held_conn_ = nullptr;
    std::vector<Request> requests_;
    uint32_t heartbeats_ = 0;
};

}  // namespace agent_test
