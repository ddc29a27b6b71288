// quarn-ctl: the control tool of the object storage.
#include <unistd.h>

#include <cstdio>

#include "qox/log.h"
#include "qox_auth.h"
#include "quarn_ctl/cmd.h"

int main(int argc, char** argv) {
    qox_auth_set_module_init_log_level(1);
    int status = quarn_ctl_main(argc, argv);
    // The process ends here whatever still runs: a worker may be blocked
    // reading a password from the terminal of a command that ended.
    qox_log_flush();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
