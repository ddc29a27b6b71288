// The test daemon: the daemon skeleton with a few message types of its own
// and no storage (see quarn_test/test_daemon.h). Started by process tests
// like the name and object servers are started by the host agent.
#include <algorithm>
#include <cstring>
#include <vector>

#include "qox/list.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/service.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/test_daemon.h"

using namespace quarn_test;

namespace {

struct test_service {
    qox_stor_service svc;   // first: the skeleton's callbacks get this
    qox_list waiting;       // TEST_WAIT requests not yet woken
    qox_stor_fw fw;
    std::vector<uint64_t> applied;  // configuration epochs, as config_changed saw them
};

test_service g_srv;

struct test_req {
    qox_stor_req head;      // first
    qox_list link;          // on g_srv.waiting while waiting
    qox_list waitq;         // the wait list its context sits on
    qox_timer timer;
    uint32_t delay_ms;
    uint32_t error;
    // TEST_ROUTE
    uint64_t route_dest;
    uint32_t route_err;
    bool route_done;
    bool in_submit;
};

test_req* test_req_of(qox_stor_req* req) { return reinterpret_cast<test_req*>(req); }

// A code a peer may ask for: non-zero and within the 31 bits of a status word.
bool valid_code(uint32_t code) { return code != 0 && code < 0x80000000u; }

void wake(test_req* r) {
    qox_list_del(&r->link);
    del_timer_sync(&r->timer);
    qox_stor_clnt_wakeup(&r->waitq, static_cast<int>(r->error));
}

void wait_timer(qox_timer* t) { wake(static_cast<test_req*>(t->data)); }

void req_ping(qox_stor_req* req) {
    qox_trace(7, "%p", static_cast<void*>(req));
    qox_stor_req_done(req);
}

void req_wait(qox_stor_req* req) {
    test_req* r = test_req_of(req);
    if (req->pos == 0) {
        const uint8_t* p = qox_msg_get_hdr(req->msg) + QOX_STOR_HDR_SIZE;
        r->delay_ms = qox_get_le32(p);
        r->error = qox_get_le32(p + 4);
        req->pos = 1;
        qox_list_add_tail(&r->link, &g_srv.waiting);
        qox_stor_clnt_queue(&req->ctx, &r->waitq);
        if (r->delay_ms) mod_timer(&r->timer, r->delay_ms);
        return;
    }
    // Woken without an error (an error wake-up never reruns the handler).
    qox_stor_req_done(req);
}

void wait_hook(qox_stor_req* req) {
    test_req* r = test_req_of(req);
    qox_list_del(&r->link);
    del_timer_sync(&r->timer);
}

void req_err_data(qox_stor_req* req) {
    const uint8_t* p = qox_msg_get_hdr(req->msg) + QOX_STOR_HDR_SIZE;
    uint32_t code = qox_get_le32(p);
    uint32_t value = qox_get_le32(p + 4);
    uint32_t n = req->msg->size - QOX_STOR_HDR_SIZE - 8;
    qox_stor_req_set_err(req, code);
    qox_stor_specific_err_req_reply(req, value, n, p + 8);
}

void route_ping_done(qox_msg* m) {
    auto* r = static_cast<test_req*>(m->priv[0]);
    r->route_err = qox_stor_check_response(m);
    qox_free_msg(m);
    r->route_done = true;
    if (!r->in_submit) qox_stor_clnt_wakeup(&r->waitq, 0);
}

void req_route(qox_stor_req* req) {
    test_req* r = test_req_of(req);
    if (req->pos == 0) {
        const uint8_t* p = qox_msg_get_hdr(req->msg) + QOX_STOR_HDR_SIZE;
        uint64_t dest = qox_get_le64(p);
        if (dest == 0) {
            qox_stor_name_desc d{qox_get_le16(p + 8), qox_get_le16(p + 10), 12};
            dest = qox_stor_name_svc_id(&g_srv.fw, p, &d);
        }
        r->route_dest = dest;
        qox_msg* m = qox_stor_alloc_msg(&g_srv.fw, dest, QOX_STOR_PING_REQ, QOX_STOR_HDR_SIZE);
        m->priv[0] = r;
        m->complete = route_ping_done;
        req->pos = 1;
        r->in_submit = true;
        qox_stor_submit(m);
        r->in_submit = false;
        if (!r->route_done) {
            qox_stor_clnt_queue(&req->ctx, &r->waitq);
            return;
        }
    }
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, QOX_STOR_HDR_SIZE + 12);
    if (!rsp) qox_alloc_failed();
    qox_put_le32(rsp->data + QOX_STOR_HDR_SIZE, r->route_err);
    qox_put_le64(rsp->data + QOX_STOR_HDR_SIZE + 4, r->route_dest);
    req->rsp = rsp;
    qox_stor_req_done(req);
}

void req_fw_state(qox_stor_req* req) {
    const qox_stor_fw& fw = g_srv.fw;
    size_t k = std::min<size_t>(g_srv.applied.size(), 32);
    uint32_t n = 0;
    qox_list_for_each(pos, &fw.svcs) n++;
    uint32_t size = QOX_STOR_HDR_SIZE + 32 + 8 * static_cast<uint32_t>(k) + 16 * n;
    qox_msg* rsp = qox_stor_alloc_response(req->hdr, size);
    if (!rsp) qox_alloc_failed();
    uint8_t* p = rsp->data + QOX_STOR_HDR_SIZE;
    qox_put_le64(p, fw.cfg_epoch);
    qox_put_le64(p + 8, fw.svc_epoch);
    qox_put_le32(p + 16, fw.reg_interval);
    qox_put_le32(p + 20, static_cast<uint32_t>(g_srv.applied.size()));
    qox_put_le32(p + 24, n);
    qox_put_le32(p + 28, 0);
    p += 32;
    for (size_t i = g_srv.applied.size() - k; i < g_srv.applied.size(); i++, p += 8) qox_put_le64(p, g_srv.applied[i]);
    qox_list_for_each(pos, &fw.svcs) {
        const qox_stor_svc* s = qox_list_entry(pos, qox_stor_svc, link);
        qox_put_le64(p, s->id);
        qox_put_le32(p + 8, s->flags);
        qox_put_le32(p + 12, 0);
        p += 16;
    }
    req->rsp = rsp;
    qox_stor_req_done(req);
}

// The checks of admission for each type: 0, or the code of the error reply.
uint32_t check_parts(const qox_msg* m, uint32_t type) {
    switch (type) {
    case QOX_STOR_PING_REQ:
        return 0;
    case TEST_WAIT_REQ: {
        const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 8);
        if (!p) return QOX_ERR_PROTO;
        uint32_t err = qox_get_le32(p + 4);
        return err == 0 || valid_code(err) ? 0 : uint32_t{QOX_ERR_INVAL};
    }
    case TEST_ERR_DATA_REQ: {
        const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 8);
        if (!p) return QOX_ERR_PROTO;
        return valid_code(qox_get_le32(p)) ? 0 : uint32_t{QOX_ERR_INVAL};
    }
    case TEST_ROUTE_REQ: {
        const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 12);
        if (!p || !qox_stor_msg_part(m, QOX_STOR_HDR_SIZE + 12, qox_get_le16(p + 8))) return QOX_ERR_PROTO;
        return qox_get_le16(p + 10) <= qox_get_le16(p + 8) ? 0 : uint32_t{QOX_ERR_INVAL};
    }
    case TEST_FW_STATE_REQ:
        return 0;
    case TEST_PARTS_REQ: {
        const uint8_t* p = qox_stor_msg_part(m, QOX_STOR_HDR_SIZE, 4);
        if (!p || !qox_stor_msg_part(m, QOX_STOR_HDR_SIZE + 4, qox_get_le32(p))) return QOX_ERR_PROTO;
        return 0;
    }
    default:
        return QOX_ERR_PROTO;
    }
}

int test_msg_input(qox_stor_service* svc, qox_rpc_conn*, qox_msg* m) {
    uint8_t* h = qox_msg_get_hdr(m);
    if (qox_stor_hdr_version(h) > QOX_STOR_PROTO_VERSION)
        qox_trace(7, "client version %u is higher than the server %u", qox_stor_hdr_version(h), QOX_STOR_PROTO_VERSION);
    if (qox_stor_hdr_dest(h) != svc->id) {
        qox_trace(7, QOX_STOR_LABEL_FMT " invalid ID", QOX_STOR_LABEL_ARGS(h));
        return QOX_ERR_INVAL;
    }
    uint32_t type = qox_stor_hdr_type(h);
    if (uint32_t err = check_parts(m, type)) {
        qox_trace(7, QOX_STOR_LABEL_FMT " refused with %u", QOX_STOR_LABEL_ARGS(h), err);
        return static_cast<int>(err);
    }
    qox_stor_hdr_stamp(h, kTestDaemonEpoch);
    qox_stor_req* req = qox_stor_req_create_msg(svc, m, sizeof(test_req));
    test_req* r = test_req_of(req);
    qox_list_init(&r->link);
    qox_list_init(&r->waitq);
    init_timer(&r->timer, &svc->proc, wait_timer, r);
    switch (type) {
    case TEST_WAIT_REQ:
        req->handler = req_wait;
        req->complete_hook = wait_hook;
        break;
    case TEST_ERR_DATA_REQ:
        req->handler = req_err_data;
        break;
    case TEST_ROUTE_REQ:
        req->handler = req_route;
        break;
    case TEST_FW_STATE_REQ:
        req->handler = req_fw_state;
        break;
    default:
        req->handler = req_ping;
        break;
    }
    qox_trace(7, QOX_STOR_LABEL_FMT " -> %p", QOX_STOR_LABEL_ARGS(h), static_cast<void*>(req));
    qox_stor_req_process(req);
    return 0;
}

int test_post_init(qox_stor_service* svc) {
    qox_trace(7, "test service %016llx initialised", static_cast<unsigned long long>(svc->id));
    return 0;
}

void test_shutdown(qox_stor_service* svc) {
    qox_log(2, "test service %016llx shut down with %llu requests created", static_cast<unsigned long long>(svc->id),
            static_cast<unsigned long long>(svc->stat.created));
}

// SIGUSR2: every waiting request is woken, each with its own error.
void test_dump(qox_process*, int, qox_stor_service*) {
    while (!qox_list_empty(&g_srv.waiting)) wake(qox_list_first_entry(&g_srv.waiting, test_req, link));
}

void test_config_changed(qox_stor_fw*, uint64_t epoch) { g_srv.applied.push_back(epoch); }

// The registration's performance payload: the head, then the engine's two
// counters.
constexpr uint32_t kRpcCountersLen = 32;

uint32_t test_perf_size(qox_stor_fw*) { return QOX_STOR_PERF_HEAD_SIZE + kRpcCountersLen; }

void test_perf_fill(qox_stor_fw* fw, uint8_t* buf, uint32_t len) {
    qox_stor_perf_head_encode(buf, kRpcCountersLen);
    uint8_t* pos = buf + QOX_STOR_PERF_HEAD_SIZE;
    size_t room = len - QOX_STOR_PERF_HEAD_SIZE;
    if (perfcnt_collect_rpc(&pos, &room, fw->rpc) != 0) qox_bug("counters do not fit");
}

}  // namespace

int main(int argc, char** argv) {
    qox_malloc_debug_enable(1);
    qox_stor_service_opts opts;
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
    opts.keys_dir = qox_sys_path("/var/lib/quarn/");
    opts.auth_module = "digest";

    qox_list_init(&g_srv.waiting);
    qox_stor_service_ops& ops = g_srv.svc.ops;
    ops.post_init = test_post_init;
    ops.shutdown = test_shutdown;
    ops.dump = test_dump;
    ops.handle_request = test_msg_input;
    if (qox_stor_service_init(&g_srv.svc, &opts, nullptr) != 0) {
        qox_log(0, "Unable to initialize test service");
        return -1;
    }
    if (qox_stor_fw_init(&g_srv.fw, &g_srv.svc.proc, &g_srv.svc.rpc, g_srv.svc.id) != 0) {
        qox_log(0, "Unable to start the framework client");
        return -1;
    }
    g_srv.fw.ops.config_changed = test_config_changed;
    qox_stor_fw_set_perf_cb(&g_srv.fw, test_perf_size, test_perf_fill);
    if (qox_quarn_service_start_listening(&g_srv.svc, nullptr) != 0) return -1;
    g_srv.fw.listen_addr = *g_srv.svc.listen_addr;
    return qox_stor_service_execute(&g_srv.svc);
}
