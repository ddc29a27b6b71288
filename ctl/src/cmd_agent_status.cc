// The agent-status command: the services one host agent runs, with their
// status, uptime, host and addresses. Also the agent and cluster names that
// agent-status and perf share.
//
// The agent is dialled where it listens: -H takes "host[:port]", and
// without -H the local agent's address file gives host and port (an agent
// moves its RPC port with the port of its host name, so a fixed port would
// miss it). Without a port the agent's default, 2531, is used.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox/netaddr.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/perf_opts.h"

namespace {

perf_opts g_status;

void status_done(quarn_cfg_list* list, int err) {
    quarn_cfg_client* c = list->client;
    if (err) {
        quarn_cfg_destroy_list(list);
        cmd_test_term_error(c, err, "Can't get status");
        return;
    }
    std::string text = print_status(list);
    quarn_cfg_destroy_list(list);
    fputs(text.c_str(), stdout);
    fflush(stdout);
    cmd_terminate(c, 0);
}

void status_client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    quarn_cfg_submit_status(quarn_cfg_alloc_list(c, QUARN_LIST_STATUS, status_done), 0);
}

}  // namespace

const char* qox_get_status_string(uint32_t status) {
    switch (status) {
    case 1:
        return "OFFLINE";
    case 2:
        return "INACTIVE";
    case 3:
        return "ACTIVE";
    case 4:
        return "FAILED";
    case 5:
        return "UNREACHABLE";
    default:
        return "UNKWN";
    }
}

std::string print_status(const quarn_cfg_list* list) {
    std::string out;
    if (list->entries.empty()) return out;
    out += "TYPE             SVC_ID     STATUS          UPTIME            HOST_ID            ADDRS\n";
    char line[256];
    for (const auto& e : list->entries) {
        const uint8_t* p = e.data();
        uint64_t id = qox_get_le64(p + QUARN_STATUS_OFF_ID);
        uint32_t naddrs = qox_get_le32(p + QUARN_STATUS_OFF_NADDRS);
        snprintf(line, sizeof line, "%4s   %016" PRIx64 "   %8s      %10" PRIu64 "   %016" PRIx64 " ",
                 qox_get_service_string(id), id, qox_get_status_string(qox_get_le32(p + QUARN_STATUS_OFF_STATUS)),
                 qox_get_le64(p + QUARN_STATUS_OFF_UPTIME) / 1000, qox_get_le64(p + QUARN_STATUS_OFF_HOST));
        out += line;
        for (uint32_t i = 0; i < naddrs; i++) {
            qox_netaddr a;
            memcpy(&a, p + QUARN_STATUS_ENTRY_HEAD + sizeof a * i, sizeof a);
            char addr[100];
            if (qox_format_netaddr(&a, addr, sizeof addr, 1) < 0) addr[0] = '\0';
            snprintf(line, sizeof line, " %15s", addr);
            out += line;
        }
        out += "\n";
    }
    return out;
}

int agent_cmd_names(perf_opts* o) {
    if (o->name.empty()) {
        char* name = nullptr;
        if (cmd_test_cfg_name(&name) < 0) return -1;
        o->name = name;
        qox_free(name);
    }
    if (o->host.empty()) {
        char* host = nullptr;
        char* port = nullptr;
        int rc = cmd_read_agent_addr(&host, &port);
        if (rc < 0) {
            qox_log(0, "Can't read the local agent's address - %s; give the agent's host with -H",
                    qox_strerror(rc));
            return -1;
        }
        // An IPv6 host goes back into brackets before its port.
        const bool v6 = port && strchr(host, ':') != nullptr;
        o->host.clear();
        if (v6) o->host += '[';
        o->host += host;
        if (v6) o->host += ']';
        if (port) o->host.append(":").append(port);
        qox_free(host);
        qox_free(port);
        qox_log(2, "Use local agent address '%s'", o->host.c_str());
    }
    return 0;
}

int status_cfg_opts(quarn_ctl_cmd*, int argc, char** argv) {
    if (status_parse_opts(argc, argv, &g_status) < 0) return -1;
    return agent_cmd_names(&g_status);
}

const char* status_cfg_usage(void) {
    return "agent-status options:\n"
           " -n,--name NAME           The hostname of configuration service.\n"
           " -H,--hostname HOSTNAME   The hostname of agent service (optional).\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,--stdin-password      Read the password from stdin (optional).\n\n";
}

int prepare_status_cfg_cmd(quarn_ctl_cmd* row) {
    return prepare_cfg_cmd(row, QUARN_AGENT_RPC_PORT, status_client_connected, g_status.host.c_str(),
                           g_status.name.c_str());
}
