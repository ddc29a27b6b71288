// Holds some accounted memory and, like the daemons, dumps the per-site
// accounting to its log file (the argument) when SIGUSR2 arrives on its loop.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "qox/log.h"
#include "qox/loop.h"
#include "qox/mem.h"

static void on_usr2(qox_process*, int signo, void*) {
    qox_log(7, "Got signal %d, dumping...", signo);
    qox_malloc_dump(7);
    qox_log_flush();
    printf("dumped\n");
    fflush(stdout);
}

static void* hold_memory() { return qox_malloc(1000); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlive a test that failed
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    if (qox_signal_block(&set) != 0) return 1;
    if (qox_set_logfile(argv[1]) != 0) return 1;
    qox_log_level = 7;
    void* held[3];
    for (auto& h : held) h = hold_memory();
    qox_process proc;
    if (qox_process_init(&proc, 0) != 0 || qox_signal_add_handler(&proc, &set, on_usr2, nullptr) != 0) return 1;
    // A signal sent from now on waits on the loop's signalfd.
    printf("ready\n");
    fflush(stdout);
    int r = qox_process_run(&proc, "service");
    for (auto& h : held) qox_free(h);
    return r;
}
