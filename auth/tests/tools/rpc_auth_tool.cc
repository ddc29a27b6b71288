// An RPC echo endpoint that demands an authentication module, as a process
// of its own with its own sysroot, for the tests of the RPC engine's
// authentication drive.
//
//   rpc_auth_tool -s SYSROOT -n CLUSTER -c CLUSTER_ID_HEX -a MODULE
//                 [-P PASSWORD -S SALT_HEX] [-p PORT]
//
// With -P and -S it first makes the module's keys from them (the key file
// in SYSROOT/keys). Prints "listening PORT" once it listens.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../platform/tests/rpc_echo.h"
#include "qox/log.h"
#include "qox/loop.h"
#include "qox_auth.h"

namespace {

bool parse_hex(const char* s, uint8_t* out, size_t n) {
    if (strlen(s) != 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

std::string g_password;
uint8_t g_salt[16];

int passwd_cb(int, void* buf, int size, void*) {
    int n = static_cast<int>(g_password.size()) < size ? static_cast<int>(g_password.size()) : size;
    memcpy(buf, g_password.data(), static_cast<size_t>(n));
    return n;
}

int salt_cb(void* buf, int size, void*) {
    if (size < 16) return -1;
    memcpy(buf, g_salt, 16);
    return 16;
}

void on_term(qox_process* p, int, void*) { qox_process_terminate(p, 0); }

}  // namespace

int main(int argc, char** argv) {
    const char* sysroot = nullptr;
    const char* cluster = "test";
    const char* module = "digest";
    uint8_t cluster_id[16] = {};
    bool make_keys = false;
    uint16_t port = 0;
    int opt;
    while ((opt = getopt(argc, argv, "s:n:c:a:P:S:p:")) != -1) {
        switch (opt) {
        case 's': sysroot = optarg; break;
        case 'n': cluster = optarg; break;
        case 'c':
            if (!parse_hex(optarg, cluster_id, 16)) return 2;
            break;
        case 'a': module = optarg; break;
        case 'P':
            g_password = optarg;
            make_keys = true;
            break;
        case 'S':
            if (!parse_hex(optarg, g_salt, 16)) return 2;
            break;
        case 'p': port = static_cast<uint16_t>(atoi(optarg)); break;
        default: return 2;
        }
    }
    if (!sysroot) return 2;
    setenv("QUARN_SYSROOT", sysroot, 1);   // before anything builds a path
    std::string keys = std::string(sysroot) + "/keys";
    if (qox_auth_init(cluster, nullptr, keys.c_str()) != 0) return 1;
    qox_auth_set_callbacks(passwd_cb, nullptr, salt_cb, nullptr);
    if (module[0] && qox_resolve_auth_module(module, nullptr) != 0) return 1;
    if (make_keys) {
        // As root with group 0 the key file would go to the group
        // "dovranix", which a test machine lacks.
        bool regroup = geteuid() == 0 && getegid() == 0;
        if (regroup && setegid(65534) != 0) return 1;
        int rc = qox_auth_make_keys(module, 1);
        if (regroup && setegid(0) != 0) return 1;
        if (rc != 0) return 1;
    }
    // From here on the key file alone holds the key.
    qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);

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
    qox_rpc_set_cluster_id(&engine, cluster_id);
    if (qox_rpc_set_auth_module(&engine, module) != 0) return 2;
    rpctest::EchoService svc;
    if (svc.start(&engine, rpctest::params(), rpctest::loopback(port)) != 0) return 1;
    qox_netaddr bound;
    if (qox_rpc_get_local_addr(svc.ep, &bound) != 0) return 1;
    printf("listening %u\n", qox_netaddr_port(&bound));
    fflush(stdout);
    return qox_process_run(&proc, "auth-echo");
}
