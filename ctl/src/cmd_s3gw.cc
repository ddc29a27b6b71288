// The add-s3gw and rm-s3gw commands: S3 gateway services are the only
// services added to and removed from a running cluster. add-s3gw takes a
// new id from the configuration service (0x1146), makes it an S3 gateway id
// and adds the service on this host with its FastCGI address (0x1120);
// rm-s3gw removes a service by id (0x112a). Every reply error ends them.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/netaddr.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/password.h"

namespace {

// Adds or removes one gateway service through a chain of requests to the configuration service.
// The option functions fill g_s3, prepare_s3_cmd sets up the client, and client_connected sends
// the first request for the command in the row. Removal needs one reply; adding needs two, as
// gen_id_done takes the new id and passes it to submit_add_svc. Each reply handler reads what it
// needs from the message, frees it, and then ends the command or goes on.
struct s3_opts {
    char* name = nullptr;
    bool have_addr = false;
    qox_netaddr addr{};
    bool have_id = false;
    uint64_t id = 0;
};

s3_opts g_s3;

// Last step of adding. The client and the status are read before the message is freed, because
// both are reached through it.
void add_svc_done(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    int err = static_cast<int>(qox_msg_err(m->status));
    qox_free_msg(m);
    if (err)
        qox_log(0, "Can't add S3 gateway service in configuration - %s", cmd_err_text(err));
    else
        qox_log(1, "Service successfully added in configuration");
    // A zero err ends the command with success, so this one call serves both outcomes.
    cmd_terminate(c, err);
}

// The only reply of a removal, handled in the same order as add_svc_done.
void rm_svc_done(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    int err = static_cast<int>(qox_msg_err(m->status));
    qox_free_msg(m);
    if (err)
        qox_log(0, "Can't delete S3 gateway service - %s", cmd_err_text(err));
    else
        qox_log(1, "Service successfully deleted");
    cmd_terminate(c, err);
}

void submit_add_svc(quarn_cfg_client* c, uint64_t id) {
    char addr[64];
    if (qox_format_netaddr(&g_s3.addr, addr, sizeof addr, 1) < 0) addr[0] = '\0';
    // Large enough for the longest case: 9 characters of "?address=", up to 63 of address and the
    // NUL make 73.
    char params[80];
    snprintf(params, sizeof params, "?address=%s", addr);
    uint32_t n = static_cast<uint32_t>(strlen(params)) + 1;
    qox_trace(8, "id=%" PRIx64 " params='%s'", id, params);
    quarn_cfg_add_svc_req r{};
    r.svc_id = id;
    // The service is placed on this host; prepare_s3_cmd has refused to start when this id is 0.
    r.host_id = c->engine.host.host_id;
    // Points at the local buffer, which is enough because the encoder writes the request into the
    // message before this function returns.
    r.params = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(params), n);
    // The size is computed from the filled request, since the parameters vary in length; r must be
    // complete before this line.
    qox_msg* m = quarn_cfg_client_alloc_msg(c, QOX_STOR_ADD_SVC_REQ, static_cast<uint32_t>(quarn_cfg_add_svc_req_size(&r)));
    quarn_cfg_add_svc_req_encode(&r, m->data);
    quarn_cfg_client_new_xid(c, m);
    qox_trace(7, "add service...");
    quarn_cfg_client_call(c, m, add_svc_done);
}

// Takes the new id from the reply and starts the second request. A failed status, a reply without
// data and a decoding error all end in the same message, and no service is added.
void gen_id_done(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    int err = static_cast<int>(qox_msg_err(m->status));
    quarn_cfg_gen_id_rsp rsp{};
    if (!err) {
        // A good status alone does not prove that there is a body to decode.
        if (!m->response || !m->response->data)
            err = QOX_ERR_PROTO;
        else
            err = static_cast<int>(quarn_cfg_gen_id_rsp_decode(m->response->data, m->response->size, &rsp));
    }
    // Freed only after decoding, as the decoder reads the response held by the message.
    qox_free_msg(m);
    if (err) {
        qox_log(0, "Can't get ID for new service - %s", cmd_err_text(err));
        cmd_terminate(c, err);
        return;
    }
    // The low 56 bits are kept and the top byte becomes 0x80, which marks the gateway type:
    // 0x0100000000000005 turns into 0x8000000000000005.
    submit_add_svc(c, (rsp.id & 0x00ffffffffffffffull) | 0x8000000000000000ull);
}

// Chooses the first request by the command's id, because both commands share this handler.
void client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    switch (c->cmd->id) {
    case QUARN_CTL_ADD_S3GW: {
        qox_msg* m = quarn_cfg_client_alloc_msg(c, QOX_STOR_GEN_ID_REQ, QUARN_CFG_GEN_ID_REQ_SIZE);
        quarn_cfg_gen_id_req_encode(m->data);
        quarn_cfg_client_new_xid(c, m);
        quarn_cfg_client_call(c, m, gen_id_done);
        break;
    }
    case QUARN_CTL_RM_S3GW: {
        quarn_cfg_rm_svc_req r{g_s3.id, 0};
        qox_msg* m = quarn_cfg_client_alloc_msg(c, QOX_STOR_RM_SVC_REQ, QUARN_CFG_RM_SVC_REQ_SIZE);
        quarn_cfg_rm_svc_req_encode(&r, m->data);
        quarn_cfg_client_new_xid(c, m);
        quarn_cfg_client_call(c, m, rm_svc_done);
        break;
    }
    default:
        // Only the two gateway rows use prepare_s3_cmd, so another id here means the command table
        // is wrong.
        qox_bug("S3 gateway command with id %d", c->cmd->id);
    }
}

}  // namespace

const char* add_s3gw_usage(void) {
    return "add-s3gw options:\n"
           " -a,--address ADDRESS   Address to listen on\n"
           " -v,--verbose           Increase verbosity (optional).\n"
           " -P,--stdin-password    Read the password from stdin (optional).\n\n";
}

const char* rm_s3gw_usage(void) {
    return "rm-s3gw options:\n"
           " -i,--id  ID              Service ID to remove.\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,--stdin-password      Read the password from stdin (optional).\n\n";
}

int add_s3gw_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"address", required_argument, nullptr, 'a'}});
    // The callback captures nothing: it writes to g_s3 directly, which works because one process
    // runs one command.
    int rc = cmd_getopt(argc, argv, "n:a:vP", longs, [](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            cmd_opt_set_text(&g_s3.name, arg);
            return CMD_OPT_OK;
        case 'a':
            if (int err = __qox_parse_netaddr(arg, nullptr, &g_s3.addr); err != 0) {
                qox_log(0, "Can't parse address '%s': %s", arg, qox_parse_netaddr_err(err));
                return CMD_OPT_FAILED;
            }
            // A flag of its own, so that a missing -a is told apart without giving some address
            // value a special meaning.
            g_s3.have_addr = true;
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    if (!g_s3.have_addr) {
        qox_log(0, "Address to listen (-a) must be specified");
        return -1;
    }
    // Maps the helper's 1 for success to 0. The name is looked up last, so a missing address is
    // reported first.
    return cmd_test_cfg_name(&g_s3.name) < 0 ? -1 : 0;
}

int rm_s3gw_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"id", required_argument, nullptr, 'i'}});
    int rc = cmd_getopt(argc, argv, "i:vP", longs, [](int opt, const char* arg) {
        if (opt != 'i') return CMD_OPT_UNKNOWN;
        if (!cmd_parse_hex_id(arg, &g_s3.id)) {
            qox_log(0, "Wrong format for argument of (-i)");
            return CMD_OPT_FAILED;
        }
        g_s3.have_id = true;
        return CMD_OPT_OK;
    });
    if (rc < 0) return -1;
    // An id of 0 can be typed, so the flag and not the value shows whether -i was given.
    if (!g_s3.have_id) {
        qox_log(0, "Service ID to delete (-i) must be specified.");
        return -1;
    }
    return cmd_test_cfg_name(&g_s3.name) < 0 ? -1 : 0;
}

int prepare_s3_cmd(quarn_ctl_cmd* row) {
    int rc = prepare_cfg_cmd(row, QUARN_CFG_PORT, client_connected, g_s3.name, nullptr);
    if (rc != 0) return rc;
    // Checked after prepare_cfg_cmd, because the host id is read from the client which that call
    // sets up. Removal names its service by id alone and doesn't need it.
    if (row->id == QUARN_CTL_ADD_S3GW && !g_client.engine.host.host_id) {
        // The gateway runs on this host: it needs this host's id.
        qox_log(0, "Can't load host info");
        return -1;
    }
    return 0;
}
