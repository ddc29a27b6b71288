// The command table and the program's entry.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/perf_opts.h"

namespace {

// Maps a command word to a row of g_cmds and runs that row's functions in a fixed order: options,
// prepare, start, with the result kept in the row. The first two run before the event loop starts;
// start runs as a job on the loop, and handlers there end it by stopping the process object. The
// main function then waits, wipes the client and turns the row's result into the exit status. Help
// is the exception: its option function prints and exits, so its row has no start.
int help_opts(quarn_ctl_cmd* row, int argc, char** argv);

// clang-format off
quarn_ctl_cmd g_cmds[] = {
    {.id = QUARN_CTL_CREATE, .name = "create",
     .usage = "create       [options]                Create initial configuration.\n",
     .get_opts = get_create_opts, .get_usage = get_create_cmd_usage, .prepare = prepare_create_cmd,
     .start = create_cmd_job},
    {.id = QUARN_CTL_INIT_STORAGE, .name = "init-storage",
     .usage = "init-storage [options]                Initialize shared storage.\n",
     .get_opts = init_cluster_opts, .get_usage = init_cluster_usage, .prepare = prepare_init_cluster_cmd,
     .start = cmd_connect_job},
    {.id = QUARN_CTL_ADD_HOST, .name = "add-host",
     .usage = "add-host     [options]                Add this host to object storage configuration.\n",
     .get_opts = add_host_opts, .get_usage = add_host_usage, .prepare = prepare_host_cmd, .start = cmd_connect_job},
    {.id = QUARN_CTL_RM_HOST, .name = "rm-host",
     .usage = "rm-host      [options]                Remove specified host from object storage configuration.\n",
     .get_opts = rm_host_opts, .get_usage = rm_host_usage, .prepare = prepare_host_cmd, .start = cmd_connect_job},
    {.id = QUARN_CTL_BIND, .name = "bind",
     .usage = "bind [options]                Bind service(s) to host.\n",
     .get_opts = bind_svc_opts, .get_usage = bind_svc_usage, .prepare = prepare_bind_cmd, .start = cmd_connect_job},
    {.id = QUARN_CTL_GET_CONFIG, .name = "get-config",
     .usage = "get-config   [options]                Print object storage configuration.\n",
     .get_opts = list_cfg_opts, .get_usage = list_cfg_usage, .prepare = prepare_list_cfg_cmd,
     .start = cmd_connect_job},
    {.id = QUARN_CTL_AGENT_STATUS, .name = "agent-status",
     .usage = "agent-status [options]                Print object storage agent status.\n",
     .get_opts = status_cfg_opts, .get_usage = status_cfg_usage, .prepare = prepare_status_cfg_cmd,
     .start = cmd_connect_job},
    {.id = QUARN_CTL_STAT, .name = "stat",
     .usage = "stat         [options]                Print object storage perf statistics.\n",
     .get_opts = stor_stat_cfg_opts, .get_usage = stor_stat_cfg_usage, .prepare = prepare_stor_stat_cfg_cmd,
     .start = cmd_connect_job},
    {.id = QUARN_CTL_PERF, .name = "perf",
     .usage = "perf         [options]                Print object storage services perf counters.\n",
     .get_opts = perf_cfg_opts, .get_usage = perf_cfg_usage, .prepare = prepare_perf_cfg_cmd,
     .start = cmd_connect_job},
    {.id = QUARN_CTL_ADD_S3GW, .name = "add-s3gw",
     .usage = "add-s3gw     [options]                Create S3 gateway service on this host.\n",
     .get_opts = add_s3gw_opts, .get_usage = add_s3gw_usage, .prepare = prepare_s3_cmd, .start = cmd_connect_job},
    {.id = QUARN_CTL_RM_S3GW, .name = "rm-s3gw",
     .usage = "rm-s3gw      [options]                Remove S3 gateway service.\n",
     .get_opts = rm_s3gw_opts, .get_usage = rm_s3gw_usage, .prepare = prepare_s3_cmd, .start = cmd_connect_job},
    {.id = QUARN_CTL_HELP, .name = "help",
     .usage = "help [command]                        Print usage for specified command.\n",
     .get_opts = help_opts},
};
// clang-format on

qox_process g_proc;

// Never returns. argv[0] is the word "help" itself, so exactly two words mean that one command was
// named; otherwise the full list is printed.
int help_opts(quarn_ctl_cmd*, int argc, char** argv) {
    if (argc != 2) help_get_usage(0);
    quarn_ctl_cmd* row = lookup_cmd(argv[1]);
    if (!row) {
        fprintf(stderr, "Unknown command '%s'\n", argv[1]);
        // Exits, which is why row can be used below without another test.
        help_get_usage(-1);
    }
    fprintf(stderr, "Command usage:\n  %s\n", row->usage);
    // Not each row has option text: the one for help itself leaves it null.
    if (row->get_usage) fputs(row->get_usage(), stderr);
    fputc('\n', stderr);
    fflush(stderr);
    exit(0);
}

// Ends the command with status 1. The result is set before the loop is stopped, and cmd_terminate
// then leaves it alone because the process is already terminating.
void on_signal(qox_process* p, int signo, void* arg) {
    auto* row = static_cast<quarn_ctl_cmd*>(arg);
    qox_trace(7, "received signal %d", signo);
    row->result = 1;
    qox_process_terminate(p, 1);
}

// Adapts the row's start function to the signature of a job; data is the row given to
// qox_job_init.
void start_job(qox_job* job) {
    auto* row = static_cast<quarn_ctl_cmd*>(job->data);
    row->start(row);
}

}  // namespace

quarn_ctl_cmd* quarn_ctl_cmds(void) { return g_cmds; }
int quarn_ctl_ncmds(void) { return static_cast<int>(QOX_ARRAY_SIZE(g_cmds)); }

// Needs the exact word, in the same case and without abbreviations; null when no row matches.
quarn_ctl_cmd* lookup_cmd(const char* name) {
    for (auto& row : g_cmds)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Prints the command list and exits, so callers don't handle a return. A status of -1 becomes 255.
void help_get_usage(int status) {
    fprintf(stderr, "Object storage control tool.\nUsage %s [command [command options...]\nCommands:\n", "quarn-ctl");
    for (const auto& row : g_cmds) fprintf(stderr, "  %s", row.usage);
    fputc('\n', stderr);
    fflush(stderr);
    exit(status & 0xff);
}

int quarn_ctl_main(int argc, char** argv) {
    if (argc < 2) help_get_usage(-1);
    // Writing to a connection the peer has closed then gives an error to the caller instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Closing the terminal does not stop a command that is under way.
    signal(SIGHUP, SIG_IGN);
    quarn_ctl_cmd* row = lookup_cmd(argv[1]);
    if (!row) {
        fprintf(stderr, "Unknown command '%s' given.\n\n", argv[1]);
        help_get_usage(-1);
    }
    // The program's name is dropped, so the command word takes the place of argv[0], where getopt
    // expects a name and starts after it.
    if (row->get_opts(row, argc - 1, argv + 1) < 0) {
        fprintf(stderr, "\n%s\n", row->get_usage ? row->get_usage() : "");
        return 255;
    }
    // Every row except help has a start job, and help has exited by now.
    if (!row->start) qox_bug("command %s without a start job", row->name);

    // Blocked before any thread starts, so that every thread inherits the
    // mask and the signals reach the loop only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    qox_signal_block(&set);
    if (qox_process_init(&g_proc, 0) != 0) {
        qox_log(0, "Can't initialize the event loop");
        return 255;
    }
    // Set before prepare, which hands the process object to the client and to the repeat timer.
    row->proc = &g_proc;
    qox_signal_add_handler(&g_proc, &set, on_signal, row);
    qox_job_init(&row->start_job, &g_proc, start_job, row);
    // Woken ahead of prepare, but the loop runs only after qox_process_start, so the start
    // function finds the client and address that prepare has set up.
    qox_job_wakeup(&row->start_job);

    row->result = row->prepare ? row->prepare(row) : 0;
    // A failed prepare ends here without starting the loop; -1 gives exit status 255.
    if (row->result != 0) return row->result & 0xff;
    if (qox_process_start(&g_proc, "quarn-tool") != 0) {
        qox_log(0, "Can't start the event loop");
        return 255;
    }
    // Blocks until a handler, a signal or the time-out has stopped the loop, after which the
    // result is final.
    qox_process_wait(&g_proc);
    // Done after the wait, when no handler on the loop can still be using the client.
    quarn_cfg_client_wipe(&g_client);
    // An exit status has 8 bits, so a negative error is folded into them: -22 becomes 234.
    return row->result & 0xff;
}
