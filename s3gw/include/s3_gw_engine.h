// The gateway engine: the one record of the `quarns3` process (FastCGI
// responder, client API, event loop, parameters, live requests, caches and
// counters), its parameter block, the gateway configuration file and the
// start-up and shutdown of the process.
//
// gw.conf: key=value lines; every value an integer.
//   S3_GW_REQUEST_TIMEOUT                ms   300000  gap allowed between FastCGI transfers
//   S3_GW_COMPLETE_REQUEST_TIMEOUT       ms   300000  age of an intent record rolled forward
//   S3_GW_COMPLETE_REQUEST_TIMER_PERIOD  ms   1000    period of the roll-forward scan
//   S3_GW_ALLOWED_REQ_TIME_DIFF          s    900     allowed clock skew of signed requests
//   S3_GW_BUCKET_META_CACHE_ENABLED      1 sets engine flag 1 (on by default)
//   S3_GW_USER_META_CACHE_ENABLED        1 sets engine flag 2 (on by default)
//   S3_GW_VALIDATE_OBJECT_MD5_ON_GET     1 sets engine flag 4
// An absent key, or a value of -1, keeps the default; a flag key only ever
// sets its bit.
#pragma once

#include <cstdint>
#include <map>

#include "fcgi.h"
#include "qox/config.h"
#include "qox/loop.h"
#include "s3_gw_cache.h"
#include "s3_gw_stats.h"

struct quarn_api;
struct quarn_req;

enum : uint8_t {
    S3_GW_BUCKET_CACHE = 0x1,
    S3_GW_USER_CACHE = 0x2,
    S3_GW_VALIDATE_MD5 = 0x4,
};

// The public S3 endpoint domain: a host ending in ".<domain>" names its
// bucket in front of it (the -O setting "domain" changes it).
inline constexpr char S3_GW_DEFAULT_PUBLIC_DOMAIN[] = "s3.amazonaws.com";

struct s3_gw_engine_params {
    const char* config_dir;         // -r
    const char* listen_addr;        // -a, else the -O setting "address"
    const char* config_file;        // -f
    const char* run_as_user;        // -u
    uint64_t service_id;            // -i
    const char* log_file;           // -l
    uint64_t log_file_count;        // -L
    uint64_t log_file_size;         // -L
    int32_t daemonize;              // -D
    const char* public_domain;      // -O "domain"
    qox_fcgi_new_request_fn new_request_cb;
    qox_job_fn start_job_cb;
    int32_t request_timeout_ms;
    int32_t complete_request_timeout_ms;
    int32_t complete_request_timer_period_ms;
    int32_t allowed_req_time_diff_s;
    uint8_t flags;
};

enum s3_gw_cache_id {
    S3_GW_CACHE_USERS = 0,          // users by access key id
    S3_GW_CACHE_EMAIL_BY_ID = 1,    // e-mail by user id
    S3_GW_CACHE_ID_BY_EMAIL = 2,    // user id by e-mail
    S3_GW_CACHE_BUCKETS = 3,        // buckets by name
    S3_GW_CACHES = 4,
};

struct s3_gw_engine {
    qox_fcgi_engine fcgi;
    quarn_api* api;
    qox_process loop;
    s3_gw_engine_params params;
    uint64_t host_id;
    uint16_t listen_port;           // as the address parser stores it (network order)
    qox_timer complete_timer;       // roll-forward scan
    qox_job complete_job;
    qox_timer stats_timer;
    std::map<uint64_t, quarn_req*> live;   // live requests by gw_req_id
    uint64_t next_gw_req_id;
    s3_gw_stats stats;
    uint8_t* perf_buf;              // the payload between the two framework callbacks
    s3_gw_cache caches[S3_GW_CACHES];
    char pid_path[4096];
};

extern s3_gw_engine g_s3gw;
extern quarn_api* g_api;

void set_default_gw_engine_params(s3_gw_engine_params* p);
// Split "k=v;k=v" into `cfg`; runs of ";" are skipped. 0 or -1.
[[nodiscard]] int parse_o_option(qox_config* cfg, const char* text);
// Read gw.conf into the engine's parameters (see above for which file).
void read_gateway_config(s3_gw_engine* e);
// Apply the keys of a configuration to a parameter block.
void apply_gateway_config(s3_gw_engine_params* p, const qox_config* cfg);
// The whole start-up; returns once the event loop runs, or ends the process.
void s3_gateway_engine_start(s3_gw_engine* e, const s3_gw_engine_params* p);
// SIGINT/SIGTERM/SIGQUIT and SIGUSR2 handlers (loop thread).
void s3_gateway_shutdown(qox_process* loop, int signo, void* engine);
void s3_gateway_dump(qox_process* loop, int signo, void* arg);

// Reset the engine's request state for a loop of a test: live tree, id
// counter, caches and counters. The parameters are copied from `p`.
void s3_gw_engine_init_for_test(s3_gw_engine* e, qox_process* loop, quarn_api* api, const s3_gw_engine_params* p);

// The current time as an HTTP date "Sun, 06 Nov 1994 08:49:37 GMT".
void s3_gw_http_date(char out[64]);
