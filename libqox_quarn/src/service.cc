// The daemon skeleton: initialisation, the default endpoint operations, the
// loop, listening, and the draining shutdown.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_auth.h"
#include "qox_quarn/service.h"
#include "qox_quarn/space_watch.h"
#include "qox_quarn/stor_log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "service_internal.h"

// Runs a storage daemon from start to stop. Init claims the service directory, sets up signals,
// log, authentication and RPC, and writes the pid file; storage may then be opened and listening
// started, and execute waits for the loop to end. Termination sets the draining flag, which
// refuses new messages, and moves through drain phases until requests, replies and holds are gone
// or a timer expires. The default endpoint operations pass messages on to the callbacks in
// svc->ops, whose slot order is fixed by this assertion.
static_assert(offsetof(qox_stor_service_ops, post_init) == 0 * sizeof(void*) &&
                  offsetof(qox_stor_service_ops, shutdown) == 1 * sizeof(void*) &&
                  offsetof(qox_stor_service_ops, dump) == 2 * sizeof(void*) &&
                  offsetof(qox_stor_service_ops, handle_request) == 3 * sizeof(void*) &&
                  offsetof(qox_stor_service_ops, conn_aborted) == 4 * sizeof(void*) &&
                  offsetof(qox_stor_service_ops, authenticate) == 5 * sizeof(void*),
              "the six callbacks keep their slot order");

namespace {

// Phases only move forward, which is what makes the shutdown callback run once.
enum : uint32_t {
    DRAIN_REQUESTS = 0,     // waiting for requests in flight and replies out
    DRAIN_HOLDS = 1,        // shutdown callback ran; waiting for its holds
    DRAIN_OVER = 2,
};

constexpr qox_rpc_params k_server_params = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};

char* dup_or_die(const std::string& s) {
    char* p = qox_strdup(s.c_str());
    if (!p) qox_alloc_failed();
    return p;
}

// ---- service directory -------------------------------------------------------------------

int check_dir(const char* path) {
    struct stat st;
    int rc = qox_fs_stat(path, &st);
    if (rc < 0) {
        qox_log(0, "Can't stat dir '%s': %s", path, qox_strerror(rc));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        qox_log(0, "Path %s isn't directory", path);
        return -1;
    }
    if (access(path, R_OK | W_OK | X_OK) != 0) {
        qox_log(0, "Can't use directory %s - %s", path, qox_strerror(errno));
        return -1;
    }
    return 0;
}

// Keeps a second process out of the same directory. The lock belongs to the open file, so it lasts
// while lock_fd stays open and passes to the child when init daemonizes afterwards. LOCK_NB makes
// a busy directory fail at once instead of blocking the start.
int lock_dir(qox_stor_service* svc) {
    std::string path = std::string(svc->dir) + "/control/.lock";
    int fd = qox_fs_open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qox_log(0, "Unable to lock repository %s: %s", svc->dir, qox_strerror(fd));
        return -1;
    }
    int rc = qox_fs_flock(fd, LOCK_EX | LOCK_NB);
    if (rc < 0) {
        qox_fs_close(fd);
        qox_log(0, "Unable to lock repository %s: %s", svc->dir, qox_strerror(rc));
        return -1;
    }
    svc->lock_fd = fd;
    return 0;
}

// The saved ID only confirms the specified one: with no file the specified ID is taken, and a file
// with another ID stops the start, so a directory cannot be served under the wrong identity.
int load_id(qox_stor_service* svc) {
    std::string path = std::string(svc->dir) + "/control/id";
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (fd.get() == -ENOENT) {
        qox_trace(8, "No saved ID, use specified %016llx", static_cast<unsigned long long>(svc->opts.service_id));
        svc->id = svc->opts.service_id;
        return 0;
    }
    if (!fd.valid()) {
        qox_log(0, "Could not open file %s - %s", path.c_str(), qox_strerror(fd.get()));
        return -1;
    }
    // One byte more than is read, so the 16 characters always end in a zero.
    char buf[17] = {};
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until 16 are in; an error or
    // an early end leaves got short and fails below.
    while (got < 16) {
        ssize_t r = qox_fs_read(fd.get(), buf + got, 16 - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got < 16) {
        qox_log(0, "Unable read saved ID");
        return -1;
    }
    uint64_t id = 0;
    if (qox_stor_parse_service_id(buf, &id) != 0 || id == 0) {
        qox_log(0, "wrong my ID - %016llx", static_cast<unsigned long long>(id));
        return -1;
    }
    if (id != svc->opts.service_id) {
        qox_log(0, "Loaded id: %016llx is different than specified: %016llx", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(svc->opts.service_id));
        return -1;
    }
    svc->id = id;
    return 0;
}

// With no_root the service has no directory, lock or saved ID, and svc->dir stays unset; later
// code must test it before use.
int set_root_dir(qox_stor_service* svc) {
    if (svc->opts.no_root) {
        svc->id = svc->opts.service_id;
        return 0;
    }
    if (svc->opts.service_dir) {
        svc->dir = dup_or_die(svc->opts.service_dir);
    } else {
        if (check_dir(svc->opts.env.root) != 0) return -1;
        char name[64];
        // The ID is padded to 16 hex digits: 0x2a gives /services/000000000000002a.
        snprintf(name, sizeof(name), "/services/%016llx", static_cast<unsigned long long>(svc->opts.service_id));
        svc->dir = dup_or_die(std::string(svc->opts.env.root) + name);
    }
    if (check_dir(svc->dir) != 0) return -1;
    // The lock comes before the ID is read, so that only the holder goes on.
    if (lock_dir(svc) != 0) return -1;
    return load_id(svc);
}

// ---- pid file ------------------------------------------------------------------------------

int write_pidfile(qox_stor_service* svc) {
    // Needs svc->id, so set_root_dir must have run, and it must follow daemon(), which changes the
    // pid.
    std::string path = qox_stor_pid_path(svc->id);
    qox::Fd fd(qox_fs_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    int rc = fd.get();
    if (fd.valid()) {
        // Mark it ours at once, so that a failure below still removes it.
        svc->pid_path = dup_or_die(path);
        char text[32];
        int n = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
        ssize_t w = qox_fs_write(fd.get(), text, static_cast<size_t>(n));
        // A short write counts as an I/O error, and the text is synced before success is reported.
        rc = w < 0 ? static_cast<int>(w) : (w != n ? -EIO : qox_fs_fsync(fd.get()));
        // Closed by hand to see the error; release() keeps the Fd from closing it a second time.
        if (rc >= 0) rc = qox_fs_close(fd.release());
    }
    if (rc < 0) {
        qox_log(0, "Unable save pid in file %s - %s", path.c_str(), qox_strerror(rc));
        return -1;
    }
    return 0;
}

// Does nothing when pid_path is unset, so it can be called twice and never removes a file this
// process did not open.
void delete_pidfile(qox_stor_service* svc) {
    if (!svc->pid_path) return;
    qox_trace(7, "%s", svc->pid_path);
    qox_fs_unlink(svc->pid_path);
    qox_free(svc->pid_path);
    svc->pid_path = nullptr;
}

// ---- signals --------------------------------------------------------------------------------

void on_term_signal(qox_process*, int signo, void* arg) {
    qox_log(2, "Got signal %d, terminating", signo);
    qox_stor_service_terminate(static_cast<qox_stor_service*>(arg));
}

void on_dump_signal(qox_process* p, int signo, void* arg) {
    auto* svc = static_cast<qox_stor_service*>(arg);
    qox_trace(7, "Got signal %d, dumping...", signo);
    qox_malloc_dump(7);
    if (svc->ops.dump) svc->ops.dump(p, signo, svc);
}

// Called twice: step 0 blocks and ignores signals before the process object exists, step 1
// attaches the handlers to it.
int setup_signals(qox_stor_service* svc, int step) {
    sigset_t term, dump;
    sigemptyset(&term);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGQUIT);
    sigemptyset(&dump);
    sigaddset(&dump, SIGUSR2);
    if (step == 0) {
        // Blocked before any thread starts, so that they reach the process
        // only through the loop's signalfd.
        if (qox_signal_block(&term) != 0 || qox_signal_block(&dump) != 0) return -1;
        // With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the
        // process.
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGUSR1, SIG_IGN);
        return 0;
    }
    if (qox_signal_add_handler(&svc->proc, &term, on_term_signal, svc) != 0 ||
        qox_signal_add_handler(&svc->proc, &dump, on_dump_signal, svc) != 0) {
        qox_log(0, "Unable to set signal handlers");
        return -1;
    }
    return 0;
}

int setup_log(qox_stor_service* svc) {
    if (svc->opts.log_file) {
        int rc = qox_set_logfile(svc->opts.log_file);
        if (rc != 0) {
            qox_log(0, "Unable to open log file %s - %s", svc->opts.log_file, qox_strerror(rc));
            return -1;
        }
        qox_set_logrotate_filenum(svc->opts.log_file_count);
        qox_set_logrotate_size(svc->opts.log_file_size);
        struct sigaction sa = {};
        sa.sa_handler = qox_ext_logrotate_sighandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // Replaces the SIG_IGN set for SIGHUP in step 0, so this must run after it. Without a log
        // file SIGHUP stays ignored.
        sigaction(SIGHUP, &sa, nullptr);
        qox_signal_set_fatal_handlers();
    }
    if (svc->dir) qox_set_exit_msg_file((std::string(svc->dir) + "/control/.exit.msg").c_str());
    return 0;
}

// ---- drain and shutdown ----------------------------------------------------------------------

void drain_finish(qox_stor_service* svc) {
    svc->drain_phase = DRAIN_OVER;
    del_timer_sync(&svc->drain_timer);
    if (svc->ep) qox_rpc_close(svc->ep);
    qox_trace(7, "service %016llx drained", static_cast<unsigned long long>(svc->id));
    qox_term_job_done(&svc->term_job);
}

// One look at the drain: moves it on as far as it can go now.
void drain_step(qox_stor_service* svc) {
    if (svc->drain_phase == DRAIN_REQUESTS) {
        if (svc->stat.in_flight || svc->replies_out) return;
        // Set before the callback, so that a hold released inside it is already seen as belonging
        // to this phase. If the callback leaves no holds, the drain ends in this same call.
        svc->drain_phase = DRAIN_HOLDS;
        if (svc->ops.shutdown) svc->ops.shutdown(svc);
    }
    if (svc->drain_phase == DRAIN_HOLDS && svc->holds == 0) drain_finish(svc);
}

void drain_job_fn(qox_job* job) { drain_step(static_cast<qox_stor_service*>(job->data)); }

void drain_timeout(qox_timer* t) {
    auto* svc = static_cast<qox_stor_service*>(t->data);
    if (svc->drain_phase == DRAIN_OVER) return;
    qox_log(0, "shutdown: %llu requests, %llu replies and %u holds still open after %u ms; stopping anyway",
            static_cast<unsigned long long>(svc->stat.in_flight), static_cast<unsigned long long>(svc->replies_out),
            svc->holds, svc->drain_ms);
    // The callback has not run yet in this phase, so it gets its turn even when requests are
    // stuck. Holds it takes are not waited for.
    if (svc->drain_phase == DRAIN_REQUESTS) {
        svc->drain_phase = DRAIN_HOLDS;
        if (svc->ops.shutdown) svc->ops.shutdown(svc);
    }
    drain_finish(svc);
}

// The termination job: stop admitting, then drain (the job reports done
// when the drain is over).
void do_shutdown_job(qox_term_job* tj) {
    auto* svc = static_cast<qox_stor_service*>(tj->data);
    qox_trace(7, "service %016llx shutting down", static_cast<unsigned long long>(svc->id));
    // From here service_msg_input answers with QOX_ERR_TRY_LATER, so no new message reaches the
    // handler while the counts fall.
    svc->draining = 1;
    svc->drain_phase = DRAIN_REQUESTS;
    // A value set earlier is kept; only zero takes the default.
    if (!svc->drain_ms) svc->drain_ms = static_cast<uint32_t>(qox_period_ms(QOX_STOR_DRAIN_MS));
    mod_timer(&svc->drain_timer, svc->drain_ms);
    // An idle service is finished right here. The timer is armed first because finishing removes
    // it.
    drain_step(svc);
}

// ---- default endpoint operations -------------------------------------------------------------

qox_stor_service* conn_service(qox_rpc_conn* c) { return static_cast<qox_stor_service*>(qox_rpc_conn_priv(c)); }

int service_msg_input(qox_rpc_conn* c, qox_msg* m) {
    qox_stor_service* svc = conn_service(c);
    // Every message of the system starts with the 80-byte header.
    if (m->size < QOX_STOR_HDR_SIZE || !m->data) return QOX_ERR_PROTO;
    if (svc->draining) {
        qox_trace(7, QOX_STOR_LABEL_FMT " shutting down", QOX_STOR_LABEL_ARGS(m->data));
        return QOX_ERR_TRY_LATER;
    }
    return svc->ops.handle_request(svc, c, m);
}

// Without an authenticate callback, a peer that passed the module's check is accepted with a plain
// response. The callback, when set, takes over the answer completely.
int service_authenticate(qox_msg* m, void*, int authenticated) {
    if (!authenticated) return QOX_ERR_AUTH;
    auto* c = static_cast<qox_rpc_conn*>(m->conn);
    qox_stor_service* svc = conn_service(c);
    if (svc->ops.authenticate) return svc->ops.authenticate(svc, m);
    qox_msg* rsp = qox_rpc_alloc_auth_response(m, 0);
    if (!rsp) return QOX_ERR_NOMEM;
    // Sent before m is freed, since the message keeps the connection alive.
    qox_rpc_complete_auth(c, rsp);
    qox_free_msg(m);
    return 0;
}

void service_client_aborted(qox_rpc_conn* c, int err) {
    qox_stor_service* svc = conn_service(c);
    if (svc->ops.conn_aborted) svc->ops.conn_aborted(c, err);
}

constexpr qox_rpc_ops k_service_rpc_ops = {
    /* msg_input */ service_msg_input,
    /* authenticate */ service_authenticate,
    /* connected */ nullptr,
    /* conn_aborted */ service_client_aborted,
    /* peer_id */ nullptr,
};

// ---- RPC ---------------------------------------------------------------------------------

int setup_rpc(qox_stor_service* svc, const qox_rpc_ops* ops) {
    int rc = qox_rpc_engine_init(&svc->proc, &svc->rpc, QOX_RPC_ENGINE_SERVER);
    if (rc != 0) {
        qox_log(0, "Can't initialize RPC engine - %s", qox_strerror(rc));
        return -1;
    }
    qox_rpc_set_cluster_id(&svc->rpc, svc->opts.env.cluster_id);
    rc = qox_load_host_info(&svc->rpc.host, 0);
    if (rc != 0 || !svc->rpc.host.loaded) {
        qox_log(0, "Can't load host info");
        return -1;
    }
    svc->rpc.node_id = svc->id;
    svc->rpc.priv = svc;

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        qox_log(0, "Cannot get RLIMIT_NOFILE errno=%s", qox_strerror(errno));
        return -1;
    }
    // An unlimited setting is counted as the minimum, which passes the test below and keeps the
    // connection limit finite.
    uint64_t limit = rl.rlim_cur == RLIM_INFINITY ? uint64_t{QOX_STOR_MIN_NOFILE} : uint64_t{rl.rlim_cur};
    if (limit < QOX_STOR_MIN_NOFILE) {
        qox_log(0, "Cannot run with low RLIMIT_NOFILE=%d", static_cast<int>(limit));
        return -1;
    }
    qox_rpc_init_gc(&svc->rpc, qox_stor_rpc_gc_conns(limit));

    svc->ep = qox_rpc_create(&svc->rpc, &k_server_params, ops ? ops : &k_service_rpc_ops);
    if (!svc->ep) {
        qox_log(0, "Can't create RPC endpoint");
        return -1;
    }
    svc->ep->priv = svc;
    if (svc->opts.auth_module && qox_stor_service_set_auth(svc, svc->opts.auth_module) != 0) return -1;
    return 0;
}

// ---- listen address ----------------------------------------------------------------------

int load_address(qox_stor_service* svc, qox_netaddr* out) {
    std::string path = std::string(svc->dir) + "/control/listen_addr";
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (fd.get() == -ENOENT) {
        qox_trace(8, "Listen address not specified.");
        return -1;
    }
    if (!fd.valid()) {
        qox_log(0, "Failed to open listen_addr file: %s", qox_strerror(fd.get()));
        return -1;
    }
    char buf[128] = {};
    ssize_t n = qox_fs_read(fd.get(), buf, sizeof(buf) - 1);
    if (n < 0) {
        qox_log(0, "Failed to read listen_addr file: %s", qox_strerror(static_cast<int>(n)));
        return -1;
    }
    // At most 127 bytes are read, so index n is always inside the buffer. Only the first line
    // counts.
    buf[n] = '\0';
    if (char* nl = strchr(buf, '\n')) *nl = '\0';
    int rc = __qox_parse_netaddr(buf, "0", out);
    if (rc != 0) {
        qox_log(0, "Can't resolve listen addr '%s': %s", buf, qox_parse_netaddr_err(rc));
        return -1;
    }
    return 0;
}

// The host's address, as the host agent published it with its own port
// ("/var/run/quarn/.listen_addr"), with port 0: a server binds the host's
// address, never every address of the machine. The agent may start a
// server just before it writes the file: it is waited for a moment.
constexpr uint64_t kHostAddrWaitMs = 3000;
constexpr uint64_t kHostAddrPollMs = 50;

// Blocks the calling thread while it polls. With the limit at 3000 ms and steps of 50 ms, that is
// up to 61 opens with 60 sleeps between them.
int host_address(qox_netaddr* out) {
    const std::string path = qox_sys_path_str("/var/run/quarn/.listen_addr");
    const uint64_t limit = qox_period_ms(kHostAddrWaitMs);
    for (uint64_t waited = 0;; waited += kHostAddrPollMs) {
        qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
        if (fd.valid()) {
            char buf[128] = {};
            ssize_t n = qox_fs_read(fd.get(), buf, sizeof(buf) - 1);
            // An empty file is a failure and is not waited for; only a missing file is.
            if (n <= 0) return -1;
            buf[n] = '\0';
            buf[strcspn(buf, "\r\n ")] = '\0';
            if (__qox_parse_netaddr(buf, "0", out) != 0) return -1;
            // The published port is the agent's own. Port 0 lets the system choose a free one for
            // this server.
            qox_netaddr_set_port(out, 0);
            return 0;
        }
        // Errors other than a missing file will not pass with time, so they end the wait at once.
        if (fd.get() != -ENOENT || waited >= limit) return -1;
        usleep(static_cast<useconds_t>(kHostAddrPollMs * 1000));
    }
}

}  // namespace

// ---- exported ------------------------------------------------------------------------------

void qox_stor_service_stat_init(qox_stor_service_stat* st) {
    memset(st, 0, sizeof(*st));
    st->start_ms = get_abs_time_ms();
    qox_sw_stat_init(&st->lat_nodata);
    qox_sw_stat_init(&st->lat_committed);
    qox_sw_stat_init(&st->commit_time);
    qox_sw_stat_init(&st->blocks);
    qox_sw_stat_init(&st->waits);
}

// Turns the open-file limit into a connection count, three quarters of what exceeds 32: a limit of
// 1024 gives (3072 - 96) / 4 = 744. Below 32 the subtraction would wrap, so 0 is returned.
uint32_t qox_stor_rpc_gc_conns(uint64_t limit) {
    if (limit == RLIM_INFINITY) limit = QOX_STOR_MIN_NOFILE;
    if (limit < 32) return 0;
    uint64_t n = (3 * limit - 96) / 4;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

std::string qox_stor_pid_path(uint64_t id) {
    char name[64];
    snprintf(name, sizeof(name), "/var/run/quarn/%016llx.pid", static_cast<unsigned long long>(id));
    return qox_sys_path_str(name);
}

// Called whenever a request or reply ends. It only wakes a job, so the shutdown callback does not
// run in the middle of the caller's cleanup.
void stor_service_drain_poke(qox_stor_service* svc) {
    if (svc->draining && svc->drain_phase == DRAIN_REQUESTS && !svc->stat.in_flight && !svc->replies_out)
        qox_job_wakeup(&svc->drain_job);
}

void qox_stor_service_hold(qox_stor_service* svc) { svc->holds++; }

// Each hold needs exactly one release. The last one wakes the drain only after the shutdown
// callback's phase has begun; a count that reaches zero earlier is seen by drain_step itself.
void qox_stor_service_release(qox_stor_service* svc) {
    if (QOX_UNLIKELY(svc->holds == 0)) qox_bug("service %p released without a hold", static_cast<void*>(svc));
    if (--svc->holds == 0 && svc->drain_phase == DRAIN_HOLDS) qox_job_wakeup(&svc->drain_job);
}

// The caller fills svc->ops beforehand; handle_request may be missing only when it brings its own
// RPC operations. Returns 0, or -1 with the reason logged.
int qox_stor_service_init(qox_stor_service* svc, const qox_stor_service_opts* opts, const qox_rpc_ops* ops) {
    if (!svc->ops.handle_request && !ops) qox_bug("service without a request handler");
    // Done before anything is created, so the lock file, the pid file and the log belong to the
    // user the service runs as.
    if (opts->user) {
        int rc = set_user_if_root(opts->user);
        if (rc < 0) {
            qox_log(0, "Unable to switch to user %s - %s", opts->user, qox_strerror(rc));
            return -1;
        }
    }
    svc->opts = *opts;
    svc->lock_fd = -1;
    if (set_root_dir(svc) != 0) goto fail;
    // Keeps the working directory, so relative paths stay valid, and sends the standard streams to
    // /dev/null. It forks, so it must come before threads are started and the pid is written.
    if (svc->opts.daemonize && daemon(1, 0) != 0) {
        qox_log(0, "Unable to daemonize - %s", qox_strerror(errno));
        goto fail;
    }
    // Must precede qox_process_init: threads inherit the signal mask of the thread that creates
    // them.
    if (setup_signals(svc, 0) != 0) goto fail;
    if (int rc = qox_process_init(&svc->proc, 0); rc != 0) {
        qox_log(0, "Can't initialize process - %s", qox_strerror(rc));
        goto fail;
    }
    if (setup_log(svc) != 0) goto fail;
    if (setup_signals(svc, 1) != 0) goto fail;
    if (qox_auth_init(svc->opts.env.cluster_name, svc->dir,
                      svc->opts.keys_dir ? svc->opts.keys_dir : svc->opts.env.root) != 0) {
        qox_log(0, "Can't initialize authentication library");
        goto fail;
    }
    // The job and timer of the drain are set up before RPC, so they exist before any message can
    // raise the counts.
    qox_add_termination_job(&svc->proc, &svc->term_job, do_shutdown_job, svc);
    qox_job_init(&svc->drain_job, &svc->proc, drain_job_fn, svc);
    init_timer(&svc->drain_timer, &svc->proc, drain_timeout, svc);
    qox_stor_service_stat_init(&svc->stat);

    if (setup_rpc(svc, ops) != 0 || write_pidfile(svc) != 0) goto fail_pid;
    // Runs last, with RPC and the pid file in place. A failure here still removes the pid file.
    if (svc->ops.post_init && svc->ops.post_init(svc) != 0) {
        qox_log(0, "Service post-init failed");
        goto fail_pid;
    }
    return 0;

fail_pid:
    delete_pidfile(svc);
fail:
    qox_free(svc->dir);
    svc->dir = nullptr;
    return -1;
}

int qox_stor_service_set_auth(qox_stor_service* svc, const char* name) {
    int rc = qox_resolve_auth_module(name, nullptr);
    if (rc != 0) {
        qox_log(0, "Unable to load authentication module %s", name);
        return rc;
    }
    rc = qox_rpc_set_auth_module(&svc->rpc, name);
    if (rc != 0) {
        qox_log(0, "Authentication module name '%s' is not valid", name);
        return rc;
    }
    return 0;
}

// Blocks until the process ends and returns its result. The pid file goes away on both paths.
int qox_stor_service_execute(qox_stor_service* svc) {
    if (qox_process_start(&svc->proc, "service") != 0) {
        delete_pidfile(svc);
        qox_fatal("failed to start main thread");
    }
    qox_log(2, "service started");
    int rc = qox_process_wait(&svc->proc);
    delete_pidfile(svc);
    qox_log(2, "service stopped");
    return rc;
}

// Only starts the termination; do_shutdown_job does the draining, and qox_stor_service_execute
// returns once it is over.
void qox_stor_service_terminate(qox_stor_service* svc) { qox_process_terminate(&svc->proc, 0); }

namespace {

// Space open to ordinary users, which excludes blocks kept for root. A failure reads as 0, so the
// waiting loop below then falls back to trying by time.
uint64_t fs_avail(const char* dir) {
    struct statvfs v {};
    return statvfs(dir, &v) == 0 ? static_cast<uint64_t>(v.f_bavail) * v.f_frsize : 0;
}

uint64_t fs_size(const char* dir) {
    struct statvfs v {};
    return statvfs(dir, &v) == 0 ? static_cast<uint64_t>(v.f_blocks) * v.f_frsize : 0;
}

// A termination signal within `ms` (they are blocked since init and would
// reach the loop's signalfd): its number, or 0.
int wait_term_signal(uint64_t ms) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGQUIT);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder becomes nanoseconds: 2500 ms gives 2 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    const int sig = sigtimedwait(&term, nullptr, &ts);
    // A timeout or an interrupted wait gives -1, which counts as no signal.
    return sig > 0 ? sig : 0;
}

}  // namespace

// Calls try_open until it returns something other than QOX_ERR_NO_SPACE and passes that code on, 0
// for success. Returns -1 when a termination signal ends the wait. try_open must be able to run
// again after a failure.
int qox_stor_service_open_storage(qox_stor_service* svc, const char* dir, uint32_t (*try_open)(void*), void* arg) {
    uint32_t code = try_open(arg);
    if (code != QOX_ERR_NO_SPACE) return static_cast<int>(code);
    const uint64_t start_ms = get_abs_time_ms();
    uint64_t tried_ms = start_ms, noted_ms = start_ms, tried_avail = fs_avail(dir), tries = 1;
    // What it takes: the space the journals' reserves want (more than
    // there is when the storage cannot tell), and the reserve that writes
    // leave free once it runs. The pid tells this wait from an earlier
    // process's in the log (scripts/cluster.sh reads it).
    const uint64_t wanted = qox_stor_log_room_wanted();
    qox_log(0, "storage in %s cannot be opened for want of space (pid %d): %llu bytes available, %llu needed to "
               "open, more than %llu for writes: waiting for space, trying again as it is freed",
            dir, static_cast<int>(getpid()), static_cast<unsigned long long>(tried_avail),
            static_cast<unsigned long long>(wanted > tried_avail ? wanted : tried_avail + 1),
            static_cast<unsigned long long>(qox_stor_space_reserve_for(fs_size(dir))));
    // Said once: the tries that follow fail the same way.
    qox_stor_log_quiet_room(1);
    struct loud_again {
        // Runs on each way out of the wait, so the messages cannot stay switched off.
        ~loud_again() { qox_stor_log_quiet_room(0); }
    } loud;
    for (;;) {
        // This wait is also the pause between polls. The signals are blocked, so without taking
        // them here a stop request would go unnoticed until the loop runs.
        if (int sig = wait_term_signal(qox_period_ms(QOX_STOR_OPEN_POLL_MS)); sig != 0) {
            qox_log(2, "Got signal %d while waiting for space, terminating", sig);
            delete_pidfile(svc);
            return -1;
        }
        const uint64_t now = get_abs_time_ms(), avail = fs_avail(dir);
        // Tries again when enough space has been freed since the last try, or when the retry
        // period has passed even without a gain. In between, only a note is logged now and then.
        if (avail < tried_avail + QOX_STOR_OPEN_RETRY_GAIN && now - tried_ms < qox_period_ms(QOX_STOR_OPEN_RETRY_MS)) {
            if (now - noted_ms >= qox_period_ms(QOX_STOR_OPEN_NOTE_MS)) {
                qox_log(0, "storage in %s: still waiting for space (%llu bytes available, %llu tries in %llu s)", dir,
                        static_cast<unsigned long long>(avail), static_cast<unsigned long long>(tries),
                        static_cast<unsigned long long>((now - start_ms) / 1000));
                noted_ms = now;
            }
            continue;
        }
        tries++;
        tried_ms = now;
        // The gain is measured from the latest try, so space that was already not enough does not
        // cause a try on each poll.
        tried_avail = avail;
        code = try_open(arg);
        if (code == QOX_ERR_NO_SPACE) continue;
        if (code == 0)
            qox_log(0, "storage in %s opened after waiting %llu s for space", dir,
                    static_cast<unsigned long long>((get_abs_time_ms() - start_ms) / 1000));
        return static_cast<int>(code);
    }
}

// Needs a successful init and works once. The address is the first to be had from the argument,
// the service's own listen_addr file, the host agent's file and finally 0.0.0.0.
int qox_quarn_service_start_listening(qox_stor_service* svc, const qox_netaddr* addr) {
    if (!svc->ep) {
        qox_trace(7, "service not initialized");
        return -1;
    }
    if (svc->listen_addr) {
        qox_trace(7, "service already listening");
        return -1;
    }
    qox_netaddr a;
    if (addr) {
        a = *addr;
    } else if ((!svc->dir || load_address(svc, &a) != 0) && host_address(&a) != 0) {
        qox_log(1, "No address of this host known (no host agent): the service takes every address");
        int rc = __qox_parse_netaddr("0.0.0.0", "0", &a);
        if (rc != 0) {
            qox_log(0, "Can't resolve listen addr '%s': %s", "0.0.0.0", qox_parse_netaddr_err(rc));
            return -1;
        }
    }
    int rc = qox_rpc_listen_ext(svc->ep, &a, 0);
    if (rc != 0) {
        qox_log(0, "Failed to listen (%d)", rc);
        return -1;
    }
    svc->listen_addr_buf = a;
    // With port 0 the system picked the port, so the real one is read back for listen_addr and the
    // log.
    if (qox_netaddr_port(&a) == 0 && qox_rpc_get_local_addr(svc->ep, &svc->listen_addr_buf) != 0) {
        qox_log(0, "Failed to get local address");
        return -1;
    }
    // Set last, because a non-null pointer is what marks the service as listening.
    svc->listen_addr = &svc->listen_addr_buf;
    char text[80];
    qox_format_netaddr(svc->listen_addr, text, sizeof(text), 1);
    qox_log(2, "listening on %s", text);
    return 0;
}
