// The bind command: asks the local host agent (the address in
// "/var/run/quarn/.listen_addr") to bind movable services to a host, or to
// ban or unban a host, with one 0x116e message (layout in the agent's
// bonding manager):
//   80 u32 op (1 bind, 2 ban, 3 unban), 84 u32 n, 88 u64 0,
//   96 u64 host id, 104 n x u64 service ids (op 1 only)
// The agent answers once the bonding file is saved; while it has not
// loaded the file yet (9) the message is sent again every 1500 ms until the
// command time-out.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"

namespace {

enum : uint32_t {
    BIND_SET_BONDING_OP = 1,
    BIND_BAN_HOST_OP = 2,
    BIND_UNBAN_HOST_OP = 3,
    BIND_MAX_SERVICES = 1023,
    BIND_RETRY_MS = 1500,
};

struct bind_opts {
    uint32_t op = BIND_SET_BONDING_OP;
    uint64_t host = 0;
    std::vector<uint64_t> ids;
};

bind_opts g_bind;

void bind_reply(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    int err = static_cast<int>(qox_msg_err(m->status));
    qox_free_msg(m);
    if (err == QOX_ERR_NOT_READY) {
        qox_trace(7, "agent not ready, retry");
        quarn_cfg_client_reconnect(c, BIND_RETRY_MS);
        return;
    }
    if (err) {
        cmd_test_term_error(c, err, "operation failed");
        return;
    }
    cmd_terminate(c, 0);
}

void bind_svc_client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    uint32_t n = g_bind.op == BIND_SET_BONDING_OP ? static_cast<uint32_t>(g_bind.ids.size()) : 0;
    qox_msg* m = quarn_cfg_client_alloc_msg(c, QOX_STOR_BONDING_CTRL_REQ, 104 + 8 * n);
    uint8_t* d = m->data;
    qox_put_le32(d + 80, g_bind.op);
    qox_put_le32(d + 84, n);
    qox_put_le64(d + 88, 0);
    qox_put_le64(d + 96, g_bind.host);
    for (uint32_t i = 0; i < n; i++) qox_put_le64(d + 104 + 8 * i, g_bind.ids[i]);
    quarn_cfg_client_call(c, m, bind_reply);
}

}  // namespace

const char* bind_svc_usage(void) {
    return "bind options:\n"
           " -H,--host-id HOST_ID   ID of target host.\n"
           " -S,--service SVC_ID    Service to bind.\n"
           " -v,--verbose           Increase verbosity (optional).\n\n";
}

int bind_svc_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static const option longs[] = {{"service", required_argument, nullptr, 'S'},
                                   {"host-id", required_argument, nullptr, 'H'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"ban", required_argument, nullptr, 'B'},
                                   {nullptr, 0, nullptr, 0}};
    g_bind = bind_opts();
    // No -P: bind reads no password (--stdin-password is no option of it).
    int rc = cmd_getopt(argc, argv, "H:S:B:v", longs, [](int opt, const char* arg) {
        switch (opt) {
        case 'B': {
            char* end = nullptr;
            errno = 0;
            long v = strtol(arg, &end, 10);
            if (!*arg || *end || errno == ERANGE) {
                qox_log(0, "Invalid mode argument");
                return CMD_OPT_FAILED;
            }
            g_bind.op = v == 0 ? BIND_UNBAN_HOST_OP : BIND_BAN_HOST_OP;
            return CMD_OPT_OK;
        }
        case 'H':
            if (!cmd_parse_hex_id(arg, &g_bind.host)) {
                qox_log(0, "Invalid argument '%s' for option -H,--host-id", arg);
                return CMD_OPT_FAILED;
            }
            if (g_bind.host == 0) {
                qox_log(0, "Host ID must be non zero");
                return CMD_OPT_FAILED;
            }
            return CMD_OPT_OK;
        case 'S': {
            if (g_bind.ids.size() >= BIND_MAX_SERVICES) {
                qox_log(0, "Too many -S options");
                return CMD_OPT_FAILED;
            }
            uint64_t id = 0;
            if (!cmd_parse_hex_id(arg, &id)) {
                qox_log(0, "Wrong format for argument of (-S)");
                return CMD_OPT_FAILED;
            }
            g_bind.ids.push_back(id);
            return CMD_OPT_OK;
        }
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    if (g_bind.host == 0) {
        qox_log(0, "Host ID (-H) must be specified.");
        return -1;
    }
    if (g_bind.op == BIND_SET_BONDING_OP && g_bind.ids.empty()) {
        qox_log(0, "At least one service (-S) must be specified.");
        return -1;
    }
    return 0;
}

int prepare_bind_cmd(quarn_ctl_cmd* row) {
    char* name = nullptr;
    if (cmd_read_cfg_name(qox_sys_path("/var/lib/quarn"), &name) < 0) return -1;
    char* host = nullptr;
    char* port = nullptr;
    if (cmd_read_agent_addr(&host, &port) < 0) {
        qox_log(0, "Can't read the agent's address");
        qox_free(name);
        return -1;
    }
    // Without a port the agent is dialled at its RPC port (the gossip port
    // is one below it and speaks another protocol).
    int rc = prepare_cfg_cmd(row, port && *port ? port : QUARN_AGENT_RPC_PORT, bind_svc_client_connected, host, name);
    qox_free(host);
    qox_free(port);
    qox_free(name);
    return rc < 0 ? -1 : rc;
}
