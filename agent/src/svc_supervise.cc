// Supervision of the local service processes: start (fork and exec with
// the daemon options), stop (SIGTERM), the per-service poll timer with its
// hard-failure and restart rules, and the count of starts in progress that
// the agent's exit waits for.
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "agent.h"
#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"

namespace {

// Guards the count, the stopping flag and the child set below. The starting, polling and exit
// paths all go through it.
std::mutex g_pending_mu;
std::condition_variable g_pending_cv;
uint32_t g_pending = 0;
bool g_stopping = false;
std::set<pid_t> g_children;     // made by the agent and not yet reaped

// 0, or -1 when the agent is stopping.
int get_pending() {
    // The flag is tested and the count raised under one lock. Once g_stopping is set the count can
    // only fall, so the wait in wait_services cannot be prolonged by new starts.
    std::lock_guard<std::mutex> g(g_pending_mu);
    if (g_stopping) return -1;
    g_pending++;
    return 0;
}

void put_pending() {
    std::lock_guard<std::mutex> g(g_pending_mu);
    qox_assert(g_pending > 0);
    if (--g_pending == 0 && g_stopping) g_pending_cv.notify_all();
}

// Must follow the reaping of the child. The system may give the number to another process, which
// wait_services would then signal and left_process would take for a child of this agent.
void forget_child(pid_t pid) {
    std::lock_guard<std::mutex> g(g_pending_mu);
    g_children.erase(pid);
}

struct svc_type_info {
    const char* exe;
    const char* prefix;
    // Null keeps the agent's own user. A name takes effect only when the agent runs as root.
    const char* user;
};

// The top byte of the id is the type: 0x8000000000000001 >> 56 is 128, the gateway entry. An
// unknown type gives null, which exec_svc_job turns into -EINVAL.
const svc_type_info* type_info(uint64_t id) {
    static const svc_type_info ns = {"/usr/bin/quarnns", "NS-", nullptr};
    static const svc_type_info os = {"/usr/bin/quarnos", "OS-", nullptr};
    static const svc_type_info gw = {"/usr/bin/quarns3", "S3GW-", "quarns3"};
    switch (id >> 56) {
    case 8:
        return &ns;
    case 16:
        return &os;
    case 128:
        return &gw;
    default:
        return nullptr;
    }
}

// Whether a directory part names "..".
bool has_dotdot(const std::string& p) {
    // Whole path parts are compared, so "a/../b" and "a/.." are caught while "a..b" is not. The
    // offset never passes the string's size inside the loop, which compare would answer with an
    // exception.
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (p.compare(i, j - i, "..") == 0) return true;
        i = j + 1;
    }
    return false;
}

void child_fail(const char* what, const char* arg, int err) {
    // Only async-signal-safe calls between fork and exec.
    const char* e = strerror(err);
    (void)!write(2, what, strlen(what));
    (void)!write(2, arg, strlen(arg));
    (void)!write(2, " - ", 3);
    (void)!write(2, e, strlen(e));
    (void)!write(2, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the agent, which would otherwise
    // run or be written twice. The agent's timer later sees code 255 and treats it as a failure.
    _exit(255);
}

// Whether the directory of movable service `id` under the cluster root is
// still locked by a running instance: one that its previous host runs
// until it learns that the service moved here.
bool svc_dir_held(const std::string& root, uint64_t id) {
    char rel[64];
    snprintf(rel, sizeof rel, "/services/%016llx/control/.lock", static_cast<unsigned long long>(id));
    int fd = qox_fs_open((root + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    // A lock file that cannot be opened counts as not held, so a service whose directory does not
    // exist yet can start.
    if (fd < 0) return false;
    // The lock is only probed. If it is obtained, the close below gives it up again, so the new
    // process can take it. Errors other than -EWOULDBLOCK also count as not held.
    bool held = qox_fs_flock(fd, LOCK_EX | LOCK_NB) == -EWOULDBLOCK;
    qox_fs_close(fd);
    return held;
}

// A process of service `id` that an earlier agent of this host started and
// left behind (that agent was killed): the service's pid file names it and
// its command line shows the service's root and id; never one of this
// agent's own children. 0 when there is none.
int left_process(const std::string& root, uint64_t id) {
    int pid = 0;
    if (qox_stor_get_service_pid(id, &pid) != 0 || pid <= 0) return 0;
    {
        std::lock_guard<std::mutex> g(g_pending_mu);
        if (g_children.count(pid)) return 0;
    }
    return qox_stor_test_service_process(pid, root.c_str(), id) == 1 ? pid : 0;
}

// Ends what an earlier agent left: SIGTERM (the server drains and exits),
// SIGKILL when it still runs past twice the drain bound. The start is tried
// again after a poll period.
void end_left_process(svc_job* j, uint64_t id, int pid) {
    uint64_t now = get_abs_time_ms();
    // The pid and the time are kept in the job across start attempts. The first attempt that meets
    // this pid sends SIGTERM, and later ones only measure how long it has been ending.
    if (j->left_pid != pid) {
        j->left_pid = pid;
        j->left_since_ms = now;
        qox_log(2, "service %016llx: ending pid %d, left running by an earlier agent",
                static_cast<unsigned long long>(id), pid);
        if (kill(pid, SIGTERM) != 0) qox_log(1, "failed to signal pid %d - %s", pid, strerror(errno));
    } else if (now - j->left_since_ms > 2 * qox_period_ms(QOX_STOR_DRAIN_MS)) {
        qox_log(1, "service %016llx: pid %d left by an earlier agent did not end, killing it",
                static_cast<unsigned long long>(id), pid);
        kill(pid, SIGKILL);
    }
}

// Does the whole start up to the fork and leaves the child's pid in the job. For exec_svc_done,
// -EAGAIN and -EBUSY mean try again later without counting a failure; other non-zero results go to
// start_failed.
int exec_svc_job(void* arg) {
    auto* j = static_cast<svc_job*>(arg);
    svc_entry* s = j->svc;
    agent_engine* eng = s->eng;
    const svc_type_info* ti = type_info(s->id);
    if (!ti) {
        qox_trace(1, "Unsupported service type %u", static_cast<unsigned>(s->id >> 56));
        return -EINVAL;
    }
    char logf[8192];
    snprintf(logf, sizeof(logf), "%s/%s%016llx.log.gz", eng->log_dir.c_str(), ti->prefix,
             static_cast<unsigned long long>(s->id));
    std::string root, params;
    if (s->local) {
        if (int rc = svc_local_root(s->path, &root, &params); rc != 0) {
            qox_trace(1, "Invalid service path");
            return rc;
        }
    } else {
        char* out = nullptr;
        int rc = eng->my_host && eng->my_host->uri ? qox_uri_resolve_uri(eng->my_host->uri, &out) : -EINVAL;
        if (rc != 0 || !out) {
            // A resolver that reports success without a path must not pass for a start that
            // worked, so the result becomes an error.
            if (rc == 0) rc = -EINVAL;
            qox_trace(1, "Can't get local path for URI %s - %s", eng->my_host ? eng->my_host->uri_text.c_str() : "",
                      qox_strerror(rc));
            return rc;
        }
        root = out;
        qox_free(out);
    }
    // A second process of the service would fail on its port or its lock:
    // the one an earlier agent left goes first.
    if (int left = left_process(root, s->id); left > 0) {
        end_left_process(j, s->id, left);
        return -EAGAIN;
    }
    // The old process is gone, so a leftover found later gets its SIGTERM and its full waiting
    // time anew.
    j->left_pid = 0;
    // A start now would fail on the lock and count as a hard failure.
    if (!s->local && svc_dir_held(root, s->id)) return -EBUSY;
    std::string exe = qox_sys_path_str(ti->exe);
    std::vector<std::string> args = svc_argv(eng, s, exe, root, params, logf);

    // The user and its groups are looked up here, never in the child.
    bool as_user = eng->running_as_root && ti->user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (as_user) {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        int rc = getpwnam_r(ti->user, &pw, buf.data(), buf.size(), &res);
        if (rc != 0 || !res) {
            qox_log(1, "Unable get uid for user '%s' - %s", ti->user, rc ? strerror(rc) : "no such user");
            return rc ? -rc : -ENOENT;
        }
        uid = pw.pw_uid;
        gid = pw.pw_gid;
        // Begins with room for 64 groups. When that is too small, getgrouplist returns a negative
        // value and sets n to the number needed: for 70 groups the array grows to 86 and the call
        // is repeated. The resize after the loop cuts it to the real count.
        int n = 64;
        groups.resize(n);
        while (getgrouplist(ti->user, gid, groups.data(), &n) < 0) groups.resize(static_cast<size_t>(n) + 16), n = static_cast<int>(groups.size());
        groups.resize(static_cast<size_t>(n));
    }
    // The pointers lead into the strings of args, which must stay unchanged until the fork. The
    // array is built here because the child must not allocate memory.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken only after the early returns above. From here on the parent has a single way out,
    // through put_pending; a return in between would leave the count raised and the agent's exit
    // waiting forever.
    if (get_pending() != 0) return -1;
    int result = 0;
    pid_t pid;
    {
        // Holding the lock keeps wait_services from signalling before the
        // child is recorded.
        std::lock_guard<std::mutex> g(g_pending_mu);
        pid = fork();
        if (pid == 0) {
            if (as_user) {
                // The order matters: once setuid has given up root, the process may no longer
                // change its groups or its gid.
                if (setgroups(groups.size(), groups.data()) != 0) child_fail("setgroups failed for ", ti->user, errno);
                if (setgid(gid) != 0) child_fail("setgid failed for ", ti->user, errno);
                if (setuid(uid) != 0) child_fail("setuid failed for ", ti->user, errno);
            }
            // A signal mask survives exec. Without the reset, a SIGTERM blocked in the forking
            // thread would stay blocked in the service, and a stop request would have no effect.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // Closes everything from descriptor 3 up, so the service inherits none of the agent's
            // sockets or files. Descriptor 2 stays open for child_fail.
            syscall(SYS_close_range, 3u, ~0u, 0u);
            execv(exe.c_str(), argv.data());
            child_fail("failed to execute ", exe.c_str(), errno);
        }
        if (pid < 0) {
            result = -errno;
        } else {
            g_children.insert(pid);
            j->pid = pid;
        }
    }
    if (result) qox_trace(1, "fork failed - %s", qox_strerror(result));
    put_pending();
    return result;
}

// exec_svc_job reads s->path while the job runs, so a new path waits in next_path until then.
// Callers must clear s->job first, or nothing happens here.
void apply_next_path(svc_entry* s) {
    if (s->has_next_path && !s->job) {
        s->path = s->next_path;
        s->next_path.clear();
        s->has_next_path = 0;
    }
}

void arm(svc_entry* s, uint64_t ms) { mod_timer(&s->timer, ms); }

// After a hard failure: a prompt first restart, longer waits on repeats.
// Disabling stays with the timer (max_fails).
void arm_restart(svc_entry* s) {
    // A max_fails of 0 means no limit. At the limit the timer is armed all the same but no restart
    // is announced, because svc_timer_cb will then disable the service instead of starting it.
    const agent_numbers& n = s->eng->num;
    uint64_t wait = svc_restart_wait(n, s->fails);
    if (n.max_fails == 0 || s->fails < static_cast<int32_t>(n.max_fails))
        qox_log(2, "service %016llx restarts in %llu ms", static_cast<unsigned long long>(s->id),
                static_cast<unsigned long long>(wait));
    arm(s, wait);
}

void start_failed(svc_entry* s) {
    agent_engine* eng = s->eng;
    if (s->deleted) {
        destroy_svc(s);
        return;
    }
    // A restart requested while the start was running is tried again at once, and the failed
    // attempt is not counted.
    if (s->restart) {
        s->pstate = PS_STOPPED;
        arm(s, 0);
        return;
    }
    // The service was moved to another host in the meantime. It goes OFFLINE with no timer armed
    // and no failure counted.
    if (!eng->my_host || s->cur_host != eng->my_host) {
        s->pstate = PS_STOPPED;
        s->status = SVC_OFFLINE;
        return;
    }
    s->status = SVC_FAILED;
    s->fails++;
    set_svc_fail_num(eng, s->id, s->fails);
    s->pstate = PS_STOPPED;
    qox_trace(3, "%016llx -> QOX_STOR_SVC_ST_FAILED (%d)", static_cast<unsigned long long>(s->id), s->fails);
    arm_restart(s);
}

// The service's directory is still held elsewhere, or a process an earlier
// agent left is ending: try again after a poll period, with no failure
// counted.
void start_deferred(svc_entry* s, int why) {
    agent_engine* eng = s->eng;
    if (s->deleted) {
        destroy_svc(s);
        return;
    }
    s->pstate = PS_STOPPED;
    if (!s->restart && (!eng->my_host || s->cur_host != eng->my_host)) {
        s->status = SVC_OFFLINE;
        return;
    }
    if (why == -EBUSY)
        qox_trace(3, "service %016llx is still held by its previous host, waiting",
                  static_cast<unsigned long long>(s->id));
    else
        qox_trace(3, "service %016llx waits for the process an earlier agent left", static_cast<unsigned long long>(s->id));
    arm(s, eng->num.poll_period);
}

void service_started(svc_entry* s, int pid) {
    agent_engine* eng = s->eng;
    // A running process is not yet a working service: it stays INACTIVE until register_svc_req
    // takes its first report.
    s->status = SVC_INACTIVE;
    s->pstate = PS_RUNNING;
    s->pid = static_cast<uint32_t>(pid);
    // The service was deleted, moved or told to restart during the fork. The process already
    // exists, so it has to go through the normal stop; s->pid is set above because submit_stop_svc
    // asserts it.
    if (s->deleted || s->restart || !eng->my_host || s->cur_host != eng->my_host) {
        submit_stop_svc(s);
        return;
    }
    qox_trace(3, "service %016llx started, pid %u", static_cast<unsigned long long>(s->id), s->pid);
    arm(s, eng->num.poll_period);
}

void exec_svc_done(qox_file_job* job, int result) {
    auto* j = reinterpret_cast<svc_job*>(job);
    svc_entry* s = j->svc;
    qox_assert(s->pid == 0 && s->pstate == PS_STARTING && s->job);
    // Cleared first, since apply_next_path does nothing while a job is marked, and submit_stop_svc
    // and destroy_svc assert that none is.
    s->job = 0;
    apply_next_path(s);
    if (result == -EBUSY || result == -EAGAIN)
        start_deferred(s, result);
    else if (result != 0 || j->pid <= 0)
        start_failed(s);
    else
        service_started(s, j->pid);
}

int kill_svc_job(void* arg) {
    auto* j = static_cast<svc_job*>(arg);
    return kill(j->kill_pid, SIGTERM) == 0 ? 0 : -errno;
}

void kill_svc_done(qox_file_job* job, int result) {
    auto* j = reinterpret_cast<svc_job*>(job);
    svc_entry* s = j->svc;
    if (result)
        qox_trace(1, "failed to killing service %016llx (pid=%d) - %s", static_cast<unsigned long long>(s->id),
                  static_cast<int>(s->pid), qox_strerror(result));
    qox_assert(s->job && s->pid && s->pstate == PS_STOP_REQ);
    s->job = 0;
    apply_next_path(s);
    // A failed kill is only traced, and the service goes on as signalled. The timer runs at once,
    // and its waitpid finds out whether the process has ended; if not, polling continues.
    s->pstate = PS_SIGNALLED;
    arm(s, 0);
}

}  // namespace

int svc_local_root(const std::string& path, std::string* root, std::string* params) {
    // The first 23 characters are dropped unchecked. If "disk1?x=1" follows them, the root is the
    // local folder plus "disk1" and the parameters are "x=1"; with nothing after them the root is
    // the local folder itself. On an error the output strings must not be used, as params may
    // already be set.
    if (path.size() < 23) return -EINVAL;
    std::string rest = path.substr(23);
    if (rest.empty()) {
        *root = qox_sys_path_str("/var/lib/quarn/local");
        params->clear();
    } else {
        size_t q = rest.find('?');
        std::string dir = q == std::string::npos ? rest : rest.substr(0, q);
        *params = q == std::string::npos ? "" : rest.substr(q + 1);
        // A root must stay below the local folder.
        if (has_dotdot(dir)) return -EINVAL;
        *root = qox_sys_path_str("/var/lib/quarn/local/") + dir;
    }
    qox_trace(8, "root='%s', params='%s'", root->c_str(), params->c_str());
    return 0;
}

std::vector<std::string> svc_argv(const agent_engine* eng, const svc_entry* s, const std::string& exe,
                                  const std::string& root, const std::string& params, const std::string& log) {
    char id[32], lvl[16];
    // The id is passed without leading zeros, unlike in the log file's name: 0x0800000000000005
    // becomes "800000000000005" here and "0800000000000005" there.
    snprintf(id, sizeof(id), "%llx", static_cast<unsigned long long>(s->id));
    snprintf(lvl, sizeof(lvl), "%d", static_cast<int>(eng->num.log_level));
    std::vector<std::string> v = {exe, "-r", root, "-i", id, "-l", log, "-d", lvl};
    if (s->local) {
        v.push_back("-O");
        v.push_back(params);
    }
    std::string rot = svc_log_rotate_arg(eng->num.log_rotate_num, eng->num.log_max_size);
    if (!rot.empty()) {
        v.push_back("-L");
        v.push_back(rot);
    }
    return v;
}

void submit_start_svc(svc_entry* s) {
    agent_engine* eng = s->eng;
    qox_assert(!s->job && !s->deleted);
    // With spawning turned off nothing changes: the state stays as it was and no timer is armed.
    if (!eng->num.spawn_services) return;
    qox_trace(3, "starting service %016llx", static_cast<unsigned long long>(s->id));
    // Has to come before s->job is set, or the waiting path would not be taken over for this
    // start.
    apply_next_path(s);
    s->uptime = 0;
    s->pstate = PS_STARTING;
    s->job = 1;
    // The timer stays off while the job runs, because svc_timer_cb asserts that there is no job
    // and no start in progress. exec_svc_done arms it again where needed.
    del_timer_sync(&s->timer);
    s->sjob.pid = s->sjob.kill_pid = 0;
    // The job is part of the service entry, so there can be one at a time and the entry must
    // outlive it. left_pid is kept on purpose, as it spans several attempts.
    s->sjob.svc = s;
    qox_file_job_init(&s->sjob.job, &eng->svc.proc, exec_svc_job, &s->sjob, exec_svc_done);
    if (qox_file_job_submit(eng->fjc, &s->sjob.job) != 0) qox_fatal("Can't submit file job");
}

void submit_stop_svc(svc_entry* s) {
    agent_engine* eng = s->eng;
    qox_assert(s->pstate != PS_STOPPED && s->pid && !s->job);
    s->pstate = PS_STOP_REQ;
    s->job = 1;
    del_timer_sync(&s->timer);
    qox_trace(3, "stopping service %016llx", static_cast<unsigned long long>(s->id));
    s->sjob.pid = s->sjob.kill_pid = 0;
    s->sjob.svc = s;
    // The job signals this copy of the pid. The process is not reaped until the timer runs again
    // after the job, so the number cannot pass to another process meanwhile.
    s->sjob.kill_pid = static_cast<int>(s->pid);
    qox_file_job_init(&s->sjob.job, &eng->svc.proc, kill_svc_job, &s->sjob, kill_svc_done);
    if (qox_file_job_submit(eng->fjc, &s->sjob.job) != 0) qox_fatal("Can't submit file job");
}

void destroy_svc(svc_entry* s) {
    qox_assert(s->deleted && !s->job);
    qox_trace(5, "%016llx", static_cast<unsigned long long>(s->id));
    // The timer has to be gone before the entry is freed, or its callback would use freed memory.
    // Callers must not touch the entry afterwards.
    if (s->timer_init) del_timer_sync(&s->timer);
    free_svc_entry(s);
}

void set_svc_fail_num(agent_engine* eng, uint64_t id, int32_t count) {
    // The slot is chosen by the type in the id's top byte, 0x10 (16) for OS, and is overwritten
    // with the count, not added to.
    switch (id >> 56) {
    case 128:
        eng->perf.fail_num[QOX_PERF_KIND_S3] = static_cast<uint64_t>(count);
        break;
    case 8:
        eng->perf.fail_num[QOX_PERF_KIND_NS] = static_cast<uint64_t>(count);
        break;
    case 16:
        eng->perf.fail_num[QOX_PERF_KIND_OS] = static_cast<uint64_t>(count);
        break;
    default:
        qox_trace(1, "Unsupported service type %u", static_cast<unsigned>(id >> 56));
    }
}

void svc_timer_cb(qox_timer* t) {
    auto* s = static_cast<svc_entry*>(t->data);
    agent_engine* eng = s->eng;
    int32_t n = s->fails;
    if (s->pstate == PS_STOPPED) {
        qox_assert(s->pid == 0);
        // With max_fails 5 the service is started at 0 to 4 failures and disabled at 5. A disabled
        // service gets no new timer, so it stays stopped until something else starts it.
        if (eng->num.max_fails == 0 || n < static_cast<int32_t>(eng->num.max_fails)) {
            submit_start_svc(s);
        } else {
            qox_log(2, "service %016llx disabled due to %d hard fails in line", static_cast<unsigned long long>(s->id),
                    n);
            engine_svc_cfg_changed(eng);
        }
        return;
    }
    qox_assert(!s->job && s->pid && s->pstate != PS_STARTING);
    int st = 0;
    pid_t r = waitpid(static_cast<pid_t>(s->pid), &st, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        uint64_t now = get_abs_time_ms();
        // The test against now keeps the unsigned difference from wrapping when the report is
        // newer than this reading. With a limit of 10000 ms and a report at 50000, the service
        // turns INACTIVE from 60001 on; its process keeps running and the next report makes it
        // ACTIVE again.
        if (s->status == SVC_ACTIVE && s->last_reg_ms < now && now - s->last_reg_ms > eng->num.inactivity_limit) {
            qox_trace(3, "service %016llx became inactive", static_cast<unsigned long long>(s->id));
            s->status = SVC_INACTIVE;
            engine_svc_cfg_changed(eng);
        }
        arm(s, eng->num.poll_period);
        return;
    }
    bool failed = false;
    if (r < 0) {
        // Not our child any more (already reaped): count it as gone.
        qox_trace(1, "waitpid %u - %s", s->pid, strerror(errno));
        failed = true;
    } else if (WIFEXITED(st)) {
        qox_trace(3, "service %016llx exited with code %d", static_cast<unsigned long long>(s->id), WEXITSTATUS(st));
        failed = WEXITSTATUS(st) != 0;
    } else {
        qox_trace(3, "service %016llx killed by signal %d", static_cast<unsigned long long>(s->id), WTERMSIG(st));
        failed = true;
    }
    forget_child(static_cast<pid_t>(s->pid));
    if (failed) {
        s->fails++;
        set_svc_fail_num(eng, s->id, s->fails);
    }
    // Cleared before a new start, since both the stopped branch above and exec_svc_done assert a
    // pid of 0.
    s->pid = 0;
    // A stop was requested and no restart with it, so the service ends OFFLINE without a new
    // start. A deleted one is freed last, after the publication, because s is gone then.
    if (s->pstate != PS_RUNNING && !s->restart) {
        s->status = SVC_OFFLINE;
        s->pstate = PS_STOPPED;
        qox_trace(3, "service %016llx stopped", static_cast<unsigned long long>(s->id));
        engine_svc_cfg_changed(eng);
        if (s->deleted) destroy_svc(s);
        return;
    }
    qox_assert(!s->deleted);
    s->pstate = PS_STOPPED;
    // A requested restart or an exit with code 0 starts the service again without waiting. Only a
    // failure goes on to the growing waits of arm_restart.
    if (s->restart || !failed) {
        s->restart = 0;
        submit_start_svc(s);
        return;
    }
    qox_log(2, "service %016llx failed (%u of %u)", static_cast<unsigned long long>(s->id),
            static_cast<unsigned>(s->fails), eng->num.max_fails);
    s->status = SVC_FAILED;
    engine_svc_cfg_changed(eng);
    arm_restart(s);
}

void wait_services() {
    std::unique_lock<std::mutex> g(g_pending_mu);
    // Set before the wait, so get_pending refuses new starts. The wait releases the lock, which
    // lets forks under way finish and record their children before the signals go out.
    g_stopping = true;
    g_pending_cv.wait(g, [] { return g_pending == 0; });
    qox_trace(3, "kill children...");
    // Only our own children: the process group may hold a shell or a test
    // runner.
    for (pid_t pid : g_children) kill(pid, SIGTERM);
    g_children.clear();
    // Released before the wait below, which can last as long as the services take to end and would
    // block other users of the lock.
    g.unlock();
    qox_trace(3, "waiting children...");
    for (;;) {
        // Reaps the children one by one and ends when waitpid has none left to report. There is no
        // time limit, so a service that ignores SIGTERM holds up the agent's exit.
        pid_t r = waitpid(-1, nullptr, 0);
        if (r < 0 && errno != EINTR) break;
    }
}
