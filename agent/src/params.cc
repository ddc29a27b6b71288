// The agent's configuration file: "key = value" lines, seven keys read in a
// fixed order; the first bad value fails the whole file.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "qox/clock.h"
#include "qox/config.h"
#include "qox/log.h"
#include "qox/paths.h"

namespace {

// Fills agent_params from the configuration file and derives two values from the result.
// load_params sets the fixed intervals, then reads each key through config_get_int or
// config_get_str, which put in a default for a missing key and return -1 for a bad value.
// svc_restart_wait and svc_log_rotate_arg are plain calculations that keep no state.
constexpr size_t kStrMax = 4096;   // with the terminator

int config_get_int(const qox_config* cfg, const char* key, uint32_t def, uint32_t* out) {
    const char* v = qox_config_getstr(cfg, key);
    if (!v) {
        *out = def;
    } else {
        // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8.
        long long n = strtoll(v, nullptr, 0);
        if (n == -1) {
            qox_trace(1, "Invalid value for '%s'", key);
            return -1;
        }
        *out = static_cast<uint32_t>(n);
    }
    qox_trace(8, "%s=%d", key, static_cast<int>(*out));
    return 0;
}

// A null def makes the key mandatory. Either quote character may open or close a value, and the
// two need not match.
int config_get_str(const qox_config* cfg, const char* key, const char* def, std::string* out) {
    const char* v = qox_config_getstr(cfg, key);
    if (!v) {
        if (!def) {
            qox_trace(1, "Option '%s' must be specified in configuration", key);
            return -1;
        }
        *out = def;
    } else {
        std::string s = v;
        auto quote = [](char c) { return c == '"' || c == '\''; };
        if (!s.empty() && quote(s[0])) {
            std::string rest = s.substr(1);
            // A lone quote leaves rest empty and is refused like a missing closing quote. A
            // closing quote without an opening one is simply dropped below.
            if (rest.empty() || !quote(rest.back())) {
                qox_log(1, "Unable find closing quote for '%s'", rest.c_str());
                qox_trace(1, "Invalid value for '%s'", key);
                return -1;
            }
            rest.pop_back();
            s = rest;
        } else if (!s.empty() && quote(s.back())) {
            s.pop_back();
        }
        if (s.size() >= kStrMax) {
            qox_log(1, "value '%s' too long", s.c_str());
            qox_trace(1, "Invalid value for '%s'", key);
            return -1;
        }
        *out = s;
    }
    qox_trace(8, "%s=%s", key, out->c_str());
    return 0;
}

}  // namespace

// Doubles the wait with each failure up to restart_delay. With restart_first 1000 and
// restart_delay 5000, failures 1 to 4 wait 1000, 2000, 4000 and 5000. Doubling stops at the limit,
// so a large count cannot overflow.
uint64_t svc_restart_wait(const agent_numbers& n, int32_t fails) {
    uint64_t wait = n.restart_first;
    for (int32_t i = 1; i < fails && wait < n.restart_delay; i++) wait *= 2;
    return wait < n.restart_delay ? wait : n.restart_delay;
}

// Sizes above 10 MiB are written in whole MiB, rounded down: 5 files of 67108864 bytes give
// "5x64M", while exactly 10485760 gives "5x10485760". A zero count or size gives no argument.
std::string svc_log_rotate_arg(uint32_t count, uint64_t size) {
    if (!count || !size) return "";
    char buf[64];
    if (size > 10485760)
        snprintf(buf, sizeof(buf), "%dx%lluM", static_cast<int>(count), static_cast<unsigned long long>(size >> 20));
    else
        snprintf(buf, sizeof(buf), "%dx%llu", static_cast<int>(count), static_cast<unsigned long long>(size));
    return buf;
}

// On -1 the parameters may be partly filled and must not be used.
int load_params(agent_params* p, const char* path) {
    qox_config* cfg = nullptr;
    if (qox_read_config(path, &cfg, nullptr) != 0) return -1;
    agent_numbers& n = p->num;
    n.register_interval = static_cast<uint32_t>(qox_period_ms(3000));
    n.inactivity_limit = 3 * n.register_interval;
    n.poll_period = static_cast<uint32_t>(qox_period_ms(2000));
    n.restart_first = static_cast<uint32_t>(qox_period_ms(1000));
    uint32_t restart_timeout = 0;
    // The default log folder lies under the system root like every other path.
    int rc = config_get_str(cfg, "log_dir", qox_sys_path_str("/var/log/quarn").c_str(), &p->log_dir);
    // Once rc is set the remaining reads are skipped, yet control still reaches the single
    // qox_free_config below.
    if (!rc) rc = config_get_int(cfg, "spawn_services", 1, &n.spawn_services);
    if (!rc) rc = config_get_int(cfg, "max_fails", 5, &n.max_fails);
    if (!rc) rc = config_get_int(cfg, "restart_timeout", 1500, &restart_timeout);
    if (!rc) rc = config_get_int(cfg, "log_rotate_num", 5, &n.log_rotate_num);
    if (!rc) rc = config_get_int(cfg, "log_max_size", 0x4000000, &n.log_max_size);
    if (!rc) rc = config_get_int(cfg, "log_level", 7, &n.log_level);
    qox_free_config(cfg);
    if (rc) return -1;
    n.restart_delay = restart_timeout * 1000;
    return 0;
}
