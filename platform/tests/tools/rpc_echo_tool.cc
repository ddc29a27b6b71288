// The RPC echo service (../rpc_echo.h) as a process of its own, so that
// tests can kill and restart a real peer.
//
//   rpc_echo_tool [-p PORT] [-c CLUSTER_ID_HEX] [-m MAX] [-w WINDOW]
//                 [-t TIMEOUT_MS] [-i IDLE_PERIODS]
//
// Prints "listening PORT" once it listens, then serves until SIGTERM or
// SIGKILL. No authentication module (the process has no authentication
// library); the cluster id is checked.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../rpc_echo.h"
#include "qox/log.h"
#include "qox/loop.h"

namespace {

bool parse_hex_id(const char* s, uint8_t id[16]) {
    if (strlen(s) != 32) return false;
    for (int i = 0; i < 16; i++) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1) return false;
        id[i] = static_cast<uint8_t>(v);
    }
    return true;
}

void on_term(qox_process* p, int, void*) { qox_process_terminate(p, 0); }

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    uint8_t cluster[16] = {};
    qox_rpc_params params = rpctest::params();
    int opt;
    while ((opt = getopt(argc, argv, "p:c:m:w:t:i:")) != -1) {
        switch (opt) {
        case 'p': port = static_cast<uint16_t>(atoi(optarg)); break;
        case 'c':
            if (!parse_hex_id(optarg, cluster)) return 2;
            break;
        case 'm': params.max_msg = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); break;
        case 'w': params.window = static_cast<uint32_t>(atoi(optarg)); break;
        case 't': params.timeout_ms = static_cast<uint32_t>(atoi(optarg)); break;
        case 'i': params.idle_periods = static_cast<uint32_t>(atoi(optarg)); break;
        default: return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    qox_signal_block(&set);

    qox_process proc{};
    if (qox_process_init(&proc, 0) != 0) return 1;
    qox_signal_add_handler(&proc, &set, on_term, nullptr);
    qox_rpc_engine engine{};
    if (qox_rpc_engine_init(&proc, &engine, QOX_RPC_ENGINE_SERVER) != 0) return 1;
    qox_rpc_set_cluster_id(&engine, cluster);
    qox_rpc_set_auth_module(&engine, "");
    rpctest::EchoService svc;
    qox_netaddr addr = rpctest::loopback(port);
    int rc = svc.start(&engine, params, addr);
    if (rc != 0) {
        fprintf(stderr, "listen failed: %d\n", rc);
        return 1;
    }
    qox_netaddr bound;
    if (qox_rpc_get_local_addr(svc.ep, &bound) != 0) return 1;
    printf("listening %u\n", qox_netaddr_port(&bound));
    fflush(stdout);
    return qox_process_run(&proc, "echo");
}
