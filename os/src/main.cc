// quarnos: the object server.
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox/sock.h"
#include "os_service.h"

namespace {

// A connection with a backlog of read replies is written by worker
// threads: the loop thread, which serves every connection, would otherwise
// copy the bytes of all the streams read at once. One that keeps up is
// written on the loop (fewer hops per reply).
constexpr uint32_t kSendOffloadMin = 1 << 20;

// The object server has no options of its own.
int no_option(qox_stor_service_opts*, int) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    qox_malloc_debug_enable(1);
    qox_stor_service_opts opts;
    if (qox_stor_service_parse_opts(&opts, argc, argv, QOX_STOR_SERVICE_OPTSTRING, no_option) <= 0) return -1;
    if (!opts.id_given) {
        qox_log(0, "Service ID (-i) must be specified.");
        return -1;
    }
    if (opts.no_root) {
        qox_log(0, "Path to service's (-r) must be specified.");
        return -1;
    }
    if (qox_stor_init_env(&opts.env) != 0) {
        qox_log(0, "Unable to initialize object storage environment");
        return -1;
    }
    qox_sock_default_send_offload(kSendOffloadMin);
    opts.keys_dir = qox_sys_path("/var/lib/quarn/");
    opts.auth_module = "digest";
    if (int r = qox_stor_os_init(&g_os, &opts); r != 0) {
        // Stopped while waiting for space: an ordinary end.
        if (r > 0) return 0;
        qox_log(0, "Unable to initialize object service");
        return -1;
    }
    return qox_stor_os_exec(&g_os);
}
