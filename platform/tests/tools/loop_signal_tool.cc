// A small daemon-shaped program for the loop tests.
//
//   loop_signal_tool term      SIGTERM/SIGINT terminate the loop with the
//                              signal number; two termination jobs (the later
//                              one drains for a while on a timer) report on
//                              standard output; the exit status is the result.
//   loop_signal_tool period N  print the divisor and qox_period_ms(N).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qox/clock.h"
#include "qox/loop.h"

namespace {

qox_process g_proc;
qox_term_job g_first, g_second;
qox_timer g_drain;

void say(const char* s) {
    printf("%s\n", s);
    fflush(stdout);
}

int run_term() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Before any thread exists, so that every thread inherits the mask.
    if (qox_signal_block(&set) != 0) return 100;
    if (qox_process_init(&g_proc, 0) != 0) return 101;
    if (qox_signal_add_handler(&g_proc, &set, [](qox_process* p, int signo, void*) {
            say(qox_process_on_loop(p) ? "signal on loop" : "signal off loop");
            qox_process_terminate(p, signo);
        }, nullptr) != 0)
        return 102;
    qox_add_termination_job(&g_proc, &g_first, [](qox_term_job* tj) {
        say("first");
        qox_term_job_done(tj);
    }, nullptr);
    qox_add_termination_job(&g_proc, &g_second, [](qox_term_job* tj) {
        say("second draining");
        init_timer(&g_drain, tj->proc, [](qox_timer*) {
            say("second done");
            qox_term_job_done(&g_second);
        }, nullptr);
        mod_timer(&g_drain, 30);
    }, nullptr);
    if (qox_process_start(&g_proc, "tool-loop") != 0) return 103;
    say("ready");
    int rc = qox_process_wait(&g_proc);
    qox_process_fini(&g_proc);
    printf("result %d\n", rc);
    fflush(stdout);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "term") == 0) return run_term();
    if (argc >= 3 && strcmp(argv[1], "period") == 0) {
        printf("%llu %llu\n", static_cast<unsigned long long>(qox_time_divisor()),
               static_cast<unsigned long long>(qox_period_ms(strtoull(argv[2], nullptr, 10))));
        return 0;
    }
    fprintf(stderr, "usage: %s term | period N\n", argv[0]);
    return 2;
}
