// Holds some accounted memory and dumps the per-site accounting to the log
// file given as argument when SIGUSR2 arrives, the way the daemons do.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "qox/log.h"
#include "qox/mem.h"

static volatile sig_atomic_t g_dump = 0;

static void on_usr2(int) { g_dump = 1; }

static void* hold_memory() { return qox_malloc(1000); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (qox_set_logfile(argv[1]) != 0) return 1;
    qox_log_level = 7;
    void* held[3];
    for (auto& h : held) h = hold_memory();
    struct sigaction sa = {};
    sa.sa_handler = on_usr2;
    sigaction(SIGUSR2, &sa, nullptr);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        if (g_dump) {
            g_dump = 0;
            qox_log(7, "Got signal %d, dumping...", SIGUSR2);
            qox_malloc_dump(7);
            qox_log_flush();
            printf("dumped\n");
            fflush(stdout);
        }
        usleep(5000);
    }
    for (auto& h : held) qox_free(h);
}
