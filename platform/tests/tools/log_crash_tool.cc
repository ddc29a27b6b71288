// Logs numbered lines to the .gz file given as argument forever and prints
// the number of the last line after every explicit flush, so a test can
// kill it at any point and know which lines must be readable.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "qox/log.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlive a test that failed
    if (qox_set_logfile(argv[1]) != 0) return 1;
    for (long i = 0;; i++) {
        qox_log(2, "crash line %ld", i);
        if (i % 50 == 49) {
            qox_log_flush();
            printf("%ld\n", i);
            fflush(stdout);
        }
    }
}
