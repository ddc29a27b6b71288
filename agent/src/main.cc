// quarn-agent: the host agent, one per host.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/stor_env.h"

namespace {

// Starts the agent: reads the command line, loads the configuration file, turns both into service
// options, prepares the storage environment, then builds the engine and runs its service. Once the
// service returns, it waits for the managed services and passes the result on as the exit code. A
// failure in setup ends with 255.
void usage(const char* prog) {
    fprintf(stderr,
            "Usage: %s [-c FILE ] [-i] [-d level] [-u user]\n"
            " -c FILE        path to configuration file (default is /var/lib/quarn/quarn-agent.cfg)\n"
            " -u USER        switch to the specified user after start (optional)\n"
            " -i             don't daemonize after start\n"
            " -d level       set log level\n\n",
            prog);
}

}  // namespace

int main(int argc, char** argv) {
    qox_log_level = 7;
    std::string cfg_path = qox_sys_path_str("/var/lib/quarn/quarn-agent.cfg");
    bool interactive = false;
    int level = 7;
    const char* user = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "c:id:u:")) != -1) {
        switch (opt) {
        case 'c':
            cfg_path = optarg;
            break;
        case 'i':
            interactive = true;
            break;
        case 'd':
            level = atoi(optarg);
            break;
        case 'u':
            user = optarg;
            break;
        default:
            qox_log(0, "%s: Unknown option '%c'\n", argv[0], opt);
            usage(argv[0]);
            return 255;
        }
    }
    // Static, as are the two paths, because the options keep bare pointers into these strings.
    static agent_params p{};
    static std::string root = qox_sys_path_str("/var/lib/quarn/");
    static std::string dir = qox_sys_path_str("/var/lib/quarn/services/0000000000000000");
    if (load_params(&p, cfg_path.c_str()) != 0) {
        qox_log(0, "%s: can't read configuration from %s", argv[0], cfg_path.c_str());
        return 255;
    }
    qox_stor_service_opts& o = p.opts;
    o.env.root = root.c_str();
    o.service_id = 0;
    o.id_given = 1;
    o.user = user;
    o.service_dir = dir.c_str();
    o.daemonize = interactive ? 0 : 1;
    if (!interactive) {
        // Kept in p rather than in a temporary, since o.log_file points into it. An interactive
        // run sets no log file.
        p.agent_log_file = p.log_dir + "/quarn-agent.log.gz";
        o.log_file = p.agent_log_file.c_str();
        o.log_file_count = p.num.log_rotate_num;
        o.log_file_size = p.num.log_max_size;
    }
    // Takes effect only now, so option and configuration errors above are logged at level 7
    // whatever -d says. The file's own log_level is not used here.
    qox_log_level = level;
    if (qox_stor_init_env(&o.env) != 0) {
        qox_log(0, "%s Unable to initialize object storage environment", argv[0]);
        return 255;
    }
    // The engine and every record hanging off it live as long as the
    // process: nothing of them is torn down at exit.
    g_agent = new agent_engine();
    if (init_engine(g_agent, &p) != 0) return 255;
    int rc = qox_stor_service_execute(&g_agent->svc);
    wait_services();
    return rc;
}
