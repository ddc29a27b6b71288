// quarn-fcgi-test-app ADDRESS: the FastCGI test application on its own
// loop, listening on ADDRESS ("127.0.0.1:0" picks a port), printing
// "listening on HOST:PORT" once it listens. Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

#include "qox/log.h"
#include "qox/loop.h"
#include "qox/netaddr.h"
#include "quarn_test/fcgi_test_app.h"

namespace {

qox_process g_proc;
qox_fcgi_engine g_engine;

void on_signal(qox_process* p, int, void*) { qox_process_terminate(p, 0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    if (argc > 2) qox_log_level = atoi(argv[2]);
    signal(SIGPIPE, SIG_IGN);
    qox_netaddr addr;
    if (int rc = __qox_parse_netaddr(argv[1], "0", &addr); rc != 0) {
        fprintf(stderr, "bad address %s: %s\n", argv[1], qox_parse_netaddr_err(rc));
        return 2;
    }
    if (qox_process_init(&g_proc, 0) != 0) return 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    qox_signal_add_handler(&g_proc, &set, on_signal, nullptr);
    qox_fcgi_engine_init(&g_proc, &g_engine);
    quarn_test::fcgi_test_app_install(&g_engine);
    (void)quarn_test::fcgi_test_pattern();
    if (qox_fcgi_engine_start(&g_engine, &addr) != 0) {
        fprintf(stderr, "cannot listen on %s\n", argv[1]);
        return 1;
    }
    qox_netaddr bound;
    char text[128];
    qox_fcgi_engine_addr(&g_engine, &bound);
    qox_format_netaddr(&bound, text, sizeof(text), 1);
    fprintf(stderr, "listening on %s\n", text);
    fflush(stderr);
    int rc = qox_process_run(&g_proc, "fcgi-app");
    qox_process_fini(&g_proc);
    return rc;
}
