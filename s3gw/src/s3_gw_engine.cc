// Start-up, configuration and shutdown of the gateway (see s3_gw_engine.h).
#include "s3_gw_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/hostinfo.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/msg.h"
#include "qox/netaddr.h"
#include "qox/paths.h"
#include "quarn_api.h"
#include "s3_request.h"
#include "s3_rollforward.h"

// Brings the gateway process up and down around one global engine. Defaults, -o settings and
// gw.conf fill the parameters; s3gateway start-up then sets up signals, daemon mode, logging, the
// event loop, the client API, the FastCGI listener, statistics and caches in a fixed order, and
// starts the loop last. From then on work arrives as loop callbacks, including the signal handlers
// for a memory dump and for shutdown. g_api repeats the engine's api pointer for code that needs
// just the client.
s3_gw_engine g_s3gw;
quarn_api* g_api;

namespace {

// Both timeouts are 300000 ms, which is 5 minutes; the allowed clock difference of 900 s is 15
// minutes.
constexpr int32_t kRequestTimeoutMs = 300000;
constexpr int32_t kCompleteRequestTimeoutMs = 300000;
constexpr int32_t kCompleteRequestPeriodMs = 1000;
constexpr int32_t kAllowedDiffS = 900;

// The integer keys of gw.conf, in the order they are read.
enum class key_kind { ms, seconds, flag };
struct gw_conf_key {
    const char* name;
    key_kind kind;
    size_t offset;      // of the i32 field (values)
    uint8_t flag;       // (flags)
};

// An entry fills either offset or flag and leaves the other 0. The i32 fields are written through
// their offset, so an entry for a field of another type would corrupt its neighbours.
constexpr gw_conf_key kKeys[] = {
    {"S3_GW_REQUEST_TIMEOUT", key_kind::ms, offsetof(s3_gw_engine_params, request_timeout_ms), 0},
    {"S3_GW_COMPLETE_REQUEST_TIMEOUT", key_kind::ms, offsetof(s3_gw_engine_params, complete_request_timeout_ms), 0},
    {"S3_GW_COMPLETE_REQUEST_TIMER_PERIOD", key_kind::ms,
     offsetof(s3_gw_engine_params, complete_request_timer_period_ms), 0},
    {"S3_GW_ALLOWED_REQ_TIME_DIFF", key_kind::seconds, offsetof(s3_gw_engine_params, allowed_req_time_diff_s), 0},
    {"S3_GW_BUCKET_META_CACHE_ENABLED", key_kind::flag, 0, S3_GW_BUCKET_CACHE},
    {"S3_GW_USER_META_CACHE_ENABLED", key_kind::flag, 0, S3_GW_USER_CACHE},
    {"S3_GW_VALIDATE_OBJECT_MD5_ON_GET", key_kind::flag, 0, S3_GW_VALIDATE_MD5},
};

void init_caches(s3_gw_engine* e) {
    // The position is the cache's index, so the order has to follow the cache constants; a swap
    // would compare keys with the wrong member of the node's union.
    static constexpr s3_gw_cache_cmp_fn cmp[S3_GW_CACHES] = {s3_gw_cache_cmp_access_key, s3_gw_cache_cmp_user_id,
                                                             s3_gw_cache_cmp_email, s3_gw_cache_cmp_bucket};
    for (int i = 0; i < S3_GW_CACHES; i++) {
        init_s3_gw_cache(&e->caches[i], e, S3_GW_CACHE_CAPACITY);
        // Set after the init call, which resets both callbacks to null.
        e->caches[i].compare = cmp[i];
        e->caches[i].free_node = s3_gw_cache_free_node;
    }
}

// The name is the service id as 16 hex digits, so id 0x1f gives 000000000000001f.pid and gateways
// with different ids do not share a file. The path stays in the engine for delete_gw_pidfile.
int write_pid_file(s3_gw_engine* e) {
    char name[64];
    snprintf(name, sizeof(name), "/var/run/quarn/%016llx.pid", static_cast<unsigned long long>(e->params.service_id));
    snprintf(e->pid_path, sizeof(e->pid_path), "%s", qox_sys_path_str(name).c_str());
    int rc;
    // O_NOFOLLOW makes the open fail on a symbolic link at that name instead of truncating the
    // link's target.
    const int fd = qox_fs_open(e->pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rc = fd;
    } else {
        char text[32];
        const int n = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
        const ssize_t w = qox_fs_write(fd, text, static_cast<size_t>(n));
        // A short write counts as an I/O error, since a cut number would name another process; the
        // sync runs after a full write.
        rc = w < 0 ? static_cast<int>(w) : (w != n ? -EIO : qox_fs_fsync(fd));
        const int crc = qox_fs_close(fd);
        // The file is closed in each case, but a close error does not hide an earlier one.
        if (rc >= 0) rc = crc;
    }
    if (rc < 0) {
        qox_log(0, "Unable save pid in file %s - %s", e->pid_path, qox_strerror(rc));
        return -1;
    }
    return 0;
}

void delete_gw_pidfile(s3_gw_engine* e) {
    // An empty path means there is no file to remove; clearing it below makes a second call
    // harmless.
    if (!e->pid_path[0]) return;
    qox_trace(7, "%s", e->pid_path);
    qox_fs_unlink(e->pid_path);
    e->pid_path[0] = '\0';
}

}  // namespace

void set_default_gw_engine_params(s3_gw_engine_params* p) {
    p->log_file_count = 10;
    p->log_file_size = 104857600;
    p->request_timeout_ms = static_cast<int32_t>(qox_period_ms(kRequestTimeoutMs));
    p->complete_request_timeout_ms = static_cast<int32_t>(qox_period_ms(kCompleteRequestTimeoutMs));
    p->complete_request_timer_period_ms = static_cast<int32_t>(qox_period_ms(kCompleteRequestPeriodMs));
    p->allowed_req_time_diff_s = kAllowedDiffS;
    // Both caches start enabled, whereas MD5 validation on reads needs its key in the
    // configuration.
    p->flags = S3_GW_BUCKET_CACHE | S3_GW_USER_CACHE;
    p->public_domain = S3_GW_DEFAULT_PUBLIC_DOMAIN;
}

// Splits on semicolons and skips empty pieces. For "a=1;;b=2" the first piece ends at 3, the scan
// skips to 5, and "b=2" runs to the end at 8. A bad piece stops the parse with -1, after the
// pieces before it have already reached cfg.
int parse_o_option(qox_config* cfg, const char* text) {
    std::string copy(text);
    size_t pos = 0;
    while (pos < copy.size()) {
        while (pos < copy.size() && copy[pos] == ';') pos++;
        if (pos >= copy.size()) break;
        size_t end = copy.find(';', pos);
        if (end == std::string::npos) end = copy.size();
        const std::string setting = copy.substr(pos, end - pos);
        if (qox_parse_config_line(cfg, setting.c_str()) < 0) {
            qox_log(0, "Can't parse parameter '%s'", setting.c_str());
            return -1;
        }
        pos = end;
    }
    return 0;
}

void apply_gateway_config(s3_gw_engine_params* p, const qox_config* cfg) {
    for (const gw_conf_key& k : kKeys) {
        int64_t v = 0;
        // A missing or unreadable key and the value -1 both leave the parameter as it was.
        if (qox_config_getint(cfg, k.name, &v) != 0 || v == -1) continue;
        if (k.kind == key_kind::flag) {
            // A flag key only ever sets its bit.
            if (v == 1) p->flags |= k.flag;
            continue;
        }
        // Skipped instead of cut to 32 bits, where 4294967297 would turn into 1.
        if (v < INT32_MIN || v > INT32_MAX) continue;
        *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(p) + k.offset) = static_cast<int32_t>(v);
    }
}

// An explicit file wins over a directory, and that over the installed default. Failure is not
// fatal: the parameters then keep the values they had.
void read_gateway_config(s3_gw_engine* e) {
    std::string path;
    bool checked = true;
    if (e->params.config_file) {
        path = e->params.config_file;
        // A file named explicitly skips the access test, so its absence is traced as a read error;
        // a missing default file passes silently.
        checked = false;
    } else if (e->params.config_dir) {
        path = std::string(e->params.config_dir) + "/gw.conf";
    } else {
        path = qox_sys_path("/var/lib/quarn/local/gw.conf");
    }
    if (checked && access(path.c_str(), R_OK) != 0) return;
    qox_config* cfg = nullptr;
    int bad = 0;
    if (qox_read_config(path.c_str(), &cfg, &bad) != 0) {
        qox_trace(7, "Error while reading gateway config file %s", path.c_str());
        return;
    }
    apply_gateway_config(&e->params, cfg);
#ifdef QUARN_TEST_HOOKS
    s3_gw_test_set_kill_after(qox_config_getstr(cfg, "S3_GW_TEST_KILL_AFTER"));
#endif
    qox_free_config(cfg);
}

// Builds the date from fixed English names, because HTTP wants them whatever the locale. Time 0
// gives weekday 4, month 0 and year 70, hence "Thu, 01 Jan 1970 00:00:00 GMT".
void s3_gw_http_date(char out[64]) {
    const time_t now = static_cast<time_t>(get_real_time_us() / 1000000);
    struct tm tm = {};
    gmtime_r(&now, &tm);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(out, 64, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void s3_gateway_shutdown(qox_process*, int signo, void* engine) {
    auto* e = static_cast<s3_gw_engine*>(engine);
    qox_trace(7, "signal %d", signo);
    // Live requests are not drained: their connections go, which ends
    // them; the client API then closes its connections and ends the loop.
    qox_fcgi_engine_stop(&e->fcgi);
    // Stopped before the API is aborted, so neither the statistics nor the completion work starts
    // anything on a client that is closing.
    del_timer_sync(&e->stats_timer);
    s3_gw_complete_stop();
    quarn_api_abort(e->api);
    delete_gw_pidfile(e);
}

// Changes no gateway state, so it can be used on a running process.
void s3_gateway_dump(qox_process*, int signo, void*) {
    qox_log(7, "Got signal %d, dumping...", signo);
    qox_malloc_dump(7);
    // Part of the total above: blocks the message pools keep for reuse.
    uint64_t bytes = 0, blocks = 0;
    qox_msg_pool_stats(&bytes, &blocks);
    qox_log(7, "message pools keep %llu bytes in %llu blocks", static_cast<unsigned long long>(bytes),
            static_cast<unsigned long long>(blocks));
}

// Sets up parameters, counters and caches around a given API, without signals, listener, timers or
// a pid file.
void s3_gw_engine_init_for_test(s3_gw_engine* e, qox_process* loop, quarn_api* api, const s3_gw_engine_params* p) {
    e->api = api;
    g_api = api;
    e->params = *p;
    e->live.clear();
    e->next_gw_req_id = 0;
    memset(&e->stats, 0, sizeof(e->stats));
    init_caches(e);
    if (loop && loop != &e->loop) e->loop = *loop;
}

void s3_gateway_engine_start(s3_gw_engine* e, const s3_gw_engine_params* p) {
    // 1. A fresh engine with a copy of the parameters.
    e->live.clear();
    e->next_gw_req_id = 0;
    e->params = *p;

    // 2, 3. Signals: the shutdown and dump signals reach the loop only.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t usr2, term;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // Blocked before any thread is started here, since new threads inherit the mask; an unblocked
    // signal could otherwise take its default action and bypass the loop.
    if (qox_signal_block(&usr2) != 0) qox_fatal("Can't block SIGUSR2 signal");
    sigemptyset(&term);
    sigaddset(&term, SIGINT);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGQUIT);
    if (qox_signal_block(&term) != 0) qox_fatal("Can't block shutdown signals");

    // 4. Daemon.
    if (e->params.daemonize && daemon(1, 0) != 0) qox_fatal("daemon failed: %s", strerror(errno));

    // 5. Log file and rotation.
    if (e->params.log_file && strcmp(e->params.log_file, "-") != 0) {
        if (qox_set_logfile(e->params.log_file) != 0) qox_fatal("Can't set logfile %s", e->params.log_file);
        qox_set_logrotate_filenum(e->params.log_file_count);
        qox_set_logrotate_size(e->params.log_file_size);
        // Replaces the ignored SIGHUP of step 2 once there is a file to rotate; SA_RESTART keeps a
        // rotation from breaking system calls that can be restarted. Without a log file SIGHUP
        // stays ignored.
        struct sigaction sa = {};
        sa.sa_handler = qox_ext_logrotate_sighandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGHUP, &sa, nullptr);
        qox_signal_set_fatal_handlers();
    }

    // 6. The loop and its signal handlers.
    if (qox_process_init(&e->loop, 0) != 0) qox_fatal("Can't initialize event loop");
    if (qox_signal_add_handler(&e->loop, &usr2, s3_gateway_dump, e) != 0 ||
        qox_signal_add_handler(&e->loop, &term, s3_gateway_shutdown, e) != 0)
        qox_fatal("Can't add signal handler");

    // 7. gw.conf.
    read_gateway_config(e);

    // 8. User.
    if (e->params.run_as_user && set_user_if_root(e->params.run_as_user) != 0)
        qox_fatal("Can't impersonate to user %s", e->params.run_as_user);

    // 9. Client API.
    e->api = quarn_api_alloc();
    if (!e->api) qox_alloc_failed();
    if (quarn_api_init(e->api, &e->loop, e->params.service_id) != 0) qox_fatal("Failed to initialize API");
    // The performance callbacks get just the API's fw and reach the engine through this pointer,
    // so it is set before they are registered.
    e->api->owner = e;
    g_api = e->api;
    qox_stor_fw_set_perf_cb(&e->api->fw, gw_get_perf_pld_size, gw_fill_perf_pld);

    // 10, 11. The FastCGI listener.
    qox_netaddr addr{};
    if (__qox_parse_netaddr(e->params.listen_addr, nullptr, &addr) != 0)
        qox_fatal("Unable to parse listen address '%s'", e->params.listen_addr);
    qox_fcgi_engine_init(&e->loop, &e->fcgi);
    // The caller may supply its own request handler; set before the listener starts, so no request
    // meets an unset callback.
    e->fcgi.new_request = e->params.new_request_cb ? e->params.new_request_cb : new_request;
    if (qox_fcgi_engine_start(&e->fcgi, &addr) != 0) qox_fatal("Unable initialize fcgi engine");

    // 12. Host id.
    qox_host_info hi{};
    if (qox_load_host_info(&hi, 0) != 0) qox_fatal("Unable load host if from /etc/dovranix/host_id");
    e->host_id = hi.host_id;

    // 13. The address registrations carry.
    qox_netaddr bound{};
    // The engine's actual address replaces the configured one, which matters when port 0 lets the
    // system choose. If it cannot be had, the configured address stands.
    if (qox_fcgi_engine_addr(&e->fcgi, &bound) == 0) addr = bound;
    e->listen_port = qox_get_le16(addr.b + 2);
    quarn_api_set_address(e->api, &addr);
    {
        char text[80];
        if (qox_format_netaddr(&addr, text, sizeof(text), 1) > 0) qox_log(2, "listening on %s", text);
    }

    // 14. Statistics.
    memset(&e->stats, 0, sizeof(e->stats));
    // Uptime in the performance payload counts from here. The counters can be cleared this late
    // because the loop, which serves requests, is not running yet.
    e->stats.start_time_ms = get_abs_time_ms();
    init_timer(&e->stats_timer, &e->loop, s3_gw_perf_timer_cb, e);
    mod_timer(&e->stats_timer, qox_period_ms(S3_GW_PERF_PERIOD_MS));

    // 15. Caches.
    init_caches(e);

    // 16. Pid file.
    if (write_pid_file(e) != 0) qox_fatal("Unable to save gateway pid");

    // Job and timer are initialised before the loop starts but neither is triggered yet; the
    // wakeup at the end begins the scan.
    qox_job_init(&e->complete_job, &e->loop, e->params.start_job_cb ? e->params.start_job_cb : read_requests_to_complete,
                 e);
    init_timer(&e->complete_timer, &e->loop, s3_gw_complete_timer_cb, e);

    // 17. The loop runs from here, on its own thread.
    if (quarn_api_start(e->api, nullptr) != 0) return;

    // 18. The roll-forward scan, once.
    qox_job_wakeup(&e->complete_job);
}
