// quarns3: the S3 gateway, a FastCGI application behind a web server.
//
//   quarns3 -i <service id> (-a <address> | -O address=<address>) [-r <root>]
//           [-f <gw.conf>] [-l <log>] [-d <level>] [-v]... [-L <count>x<size>]
//           [-u <user>] [-D] [-O key=value;...]
//
// The -O settings: "address" (the FastCGI listen address when -a is not
// given) and "domain" (the public S3 endpoint domain of virtual-hosted
// requests). Exit status 0 after a normal shutdown, 255 on an option error.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qox/config.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/sock.h"
#include "quarn_api.h"
#include "s3_gw_engine.h"
#include "s3_request.h"
// libxml2 allocates through the platform allocator from before main.
#include "s3_util.h"

// A connection with a backlog (object data to the web server, pieces to
// the object servers) is written by worker threads: the loop thread
// receiving a stream then does not also copy it out.
constexpr uint32_t kSendOffloadMin = 256 * 1024;

int main(int argc, char** argv) {
    qox_log_level = 7;
    qox_malloc_debug_enable(1);
    qox_sock_default_send_offload(kSendOffloadMin);
    fprintf(stderr, "options: ");
    for (int i = 0; i < argc; i++) fprintf(stderr, "%s ", argv[i]);
    fprintf(stderr, "\n");

    s3_gw_engine_params params{};
    set_default_gw_engine_params(&params);

    const char* root = nullptr;
    const char* log_file = nullptr;
    const char* listen = nullptr;
    const char* conf_file = nullptr;
    const char* user = nullptr;
    const char* o_text = nullptr;
    int daemonize = 0;
    uint64_t service_id = 0;

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "r:l:va:d:Df:u:i:L:O:")) != -1) {
        switch (c) {
        case 'r': root = optarg; break;
        case 'l': log_file = optarg; break;
        case 'v': qox_log_level++; break;
        case 'a': listen = optarg; break;
        case 'd': qox_log_level = atoi(optarg); break;
        case 'D': daemonize = 1; break;
        case 'f': conf_file = optarg; break;
        case 'u': user = optarg; break;
        case 'i': {
            unsigned long long id = 0;
            char rest = 0;
            if (sscanf(optarg, "%016llx%c", &id, &rest) != 1) {
                qox_log(0, "Wrong format for argument of (-i)");
                return -1;
            }
            if ((id >> 56) != 0x80) {
                qox_log(0, "Wrong service type in specified service ID");
                return -1;
            }
            service_id = id;
            break;
        }
        case 'L':
            if (parse_logrotate_diskspace(optarg, &params.log_file_count, &params.log_file_size) != 0) {
                qox_log(0, "Wrong format for argument of (-L)");
                return -1;
            }
            break;
        case 'O': o_text = optarg; break;
        default:
            qox_log(0, "Unknown option - '%c'", optopt);
            return -1;
        }
    }
    if (service_id == 0) {
        qox_log(0, "Service ID (-i) must be specified");
        return -1;
    }
    qox_config* o_cfg = nullptr;
    if (o_text) {
        o_cfg = qox_create_config();
        if (!o_cfg) qox_alloc_failed();
        if (parse_o_option(o_cfg, o_text) != 0) {
            qox_log(0, "Incorrect agrument for -O option");
            qox_free_config(o_cfg);
            return -1;
        }
        if (!listen) listen = qox_config_getstr(o_cfg, "address");
        if (const char* d = qox_config_getstr(o_cfg, "domain"); d && *d) params.public_domain = d;
    }
    if (!listen) {
        qox_log(0, "Listening address (-a) must be specified");
        if (o_cfg) qox_free_config(o_cfg);
        return -1;
    }
    qox_trace(7, "address='%s'", listen);

    params.config_dir = root;
    params.listen_addr = listen;
    params.config_file = conf_file;
    params.run_as_user = user;
    params.service_id = service_id;
    params.log_file = log_file;
    params.daemonize = daemonize;
    params.new_request_cb = new_request;
    s3_gateway_engine_start(&g_s3gw, &params);

    quarn_api_wait(g_api);
    quarn_api_release(g_api);
    if (o_cfg) qox_free_config(o_cfg);
    qox_log_flush();
    return 0;
}
