// The perf and stat commands: one host agent's services' counters (0x115a),
// printed once or again every -R seconds, and the configuration service's
// per-host statistics (0x1164) as one table.
#include <cstdio>
#include <string>
#include <vector>

#include "qox/log.h"
#include "qox/loop.h"
#include "qox/mem.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/perf_opts.h"
#include "quarn_ctl/perf_print.h"

namespace {

// Fetches counters over one client connection and prints them. The option functions fill g_perf or
// g_stat, the prepare functions hand a connected handler to prepare_cfg_cmd, and that handler
// submits a list whose done callback prints it and ends the command. With -R, the perf callback
// arms g_repeat_timer instead of ending, and the timer sends the next request. Options must be
// parsed before prepare runs, because prepare passes on pointers into the option strings.
perf_opts g_perf;
stat_opts g_stat;
qox_timer g_repeat_timer;

void get_perf_done(quarn_cfg_list* list, int err);

void send_get_perf(quarn_cfg_client* c) {
    quarn_cfg_submit_get_perf(quarn_cfg_alloc_list(c, QUARN_LIST_PERF, get_perf_done), 0);
}

// Prints one reply, then either waits for the next round or ends. The wait starts after printing,
// so the time between two requests is the interval plus the reply time.
void get_perf_done(quarn_cfg_list* list, int err) {
    quarn_cfg_client* c = list->client;
    if (err) {
        quarn_cfg_destroy_list(list);
        // A transient error does not end the command here: the connected handler asks again after
        // a reconnect.
        cmd_test_term_error(c, err, "Can't get perf counters");
        return;
    }
    perf_print_entries(stdout, list, &g_perf);
    // Flushed each round, so that a pipe or file shows the counters before the wait begins.
    fflush(stdout);
    quarn_cfg_destroy_list(list);
    // The user's interval, as typed: it is no period of ours.
    if (g_perf.repeat)
        mod_timer(&g_repeat_timer, uint64_t{g_perf.repeat} * 1000);
    else
        cmd_terminate(c, 0);
}

void repeat_timer(qox_timer* t) { send_get_perf(static_cast<quarn_cfg_client*>(t->data)); }

void get_perf_client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    // After a reconnect this list replaces a repeat that was still waiting,
    // so that one list at a time is asked.
    del_timer_sync(&g_repeat_timer);
    send_get_perf(c);
}

// Unlike get_perf_done, any error ends the command, transient or not.
void stor_stat_done(quarn_cfg_list* list, int err) {
    quarn_cfg_client* c = list->client;
    if (err) {
        quarn_cfg_destroy_list(list);
        qox_log(0, "Can't get storage statistics - %d", err);
        cmd_terminate(c, err);
        return;
    }
    print_stat_list(stdout, list, g_stat.flags);
    fflush(stdout);
    quarn_cfg_destroy_list(list);
    cmd_terminate(c, 0);
}

void stor_stat_client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    quarn_cfg_submit_stor_stat(quarn_cfg_alloc_list(c, QUARN_LIST_STOR_STAT, stor_stat_done), 0);
}

}  // namespace

void perf_print_entries(FILE* out, const quarn_cfg_list* list, const perf_opts* o) {
    for (const auto& e : list->entries) {
        const uint8_t* p = e.data();
        uint64_t id = qox_get_le64(p + QUARN_PERF_OFF_ID);
        const uint8_t* data = p + QUARN_PERF_ENTRY_HEAD;
        size_t len = qox_get_le32(p + QUARN_PERF_OFF_LEN);
        // The id and type filters are independent; perf_check_selection lets just one of them be
        // set.
        if (o->have_id && id != o->svc_id) continue;
        if (!o->type.empty() && !perf_type_matches(o->type, qox_get_service_string(id))) continue;
        switch (qox_stor_id_type(id)) {
        case QOX_STOR_SVC_TYPE_OS:
            os_print_perf(out, id, data, len, o->flags);
            break;
        case QOX_STOR_SVC_TYPE_S3GW:
            gw_print_perf(out, id, data, len, o->flags);
            break;
        case QOX_STOR_SVC_TYPE_NS:
            ns_print_perf(out, id, data, len, o->flags);
            break;
        // Entries of other service types are skipped without a message.
        default:
            break;
        }
    }
}

void print_stat_list(FILE* out, const quarn_cfg_list* list, int flags) {
    // The rows hold pointers into the list's entries, so the list must stay alive until print_stat
    // returns.
    std::vector<quarn_stat_host> hosts;
    hosts.reserve(list->entries.size());
    for (const auto& e : list->entries) {
        const uint8_t* p = e.data();
        quarn_stat_host h{};
        h.host_id = qox_get_le64(p + QUARN_STAT_OFF_HOST);
        h.name_len = qox_get_le32(p + QUARN_STAT_OFF_NAME_LEN);
        h.cnts_len = qox_get_le32(p + QUARN_STAT_OFF_CNTS_LEN);
        h.name = reinterpret_cast<const char*>(p) + QUARN_STAT_ENTRY_HEAD;
        // The counters follow the name directly: with a name_len of 4 they start 4 bytes after the
        // entry head.
        h.cnts = p + QUARN_STAT_ENTRY_HEAD + h.name_len;
        hosts.push_back(h);
    }
    print_stat(out, hosts.data(), hosts.size(), flags);
}

int perf_cfg_opts(quarn_ctl_cmd*, int argc, char** argv) {
    if (perf_parse_only(argc, argv, &g_perf) < 0) return -1;
    if (agent_cmd_names(&g_perf) < 0) return -1;
    return perf_check_selection(&g_perf);
}

int prepare_perf_cfg_cmd(quarn_ctl_cmd* row) {
    int rc = prepare_cfg_cmd(row, QUARN_AGENT_RPC_PORT, get_perf_client_connected, g_perf.host.c_str(),
                             g_perf.name.c_str());
    if (rc != 0) return rc;
    // The timer must be set up before the loop starts, since the connected handler deletes it
    // before sending anything.
    init_timer(&g_repeat_timer, row->proc, repeat_timer, &g_client);
    return 0;
}

int stor_stat_cfg_opts(quarn_ctl_cmd*, int argc, char** argv) {
    if (stat_parse_opts(argc, argv, &g_stat) < 0) return -1;
    if (!g_stat.name.empty()) return 0;
    char* name = nullptr;
    if (cmd_test_cfg_name(&name) < 0) return -1;
    // Copied into the option string first, then the buffer from cmd_test_cfg_name is freed.
    g_stat.name = name;
    qox_free(name);
    return 0;
}

int prepare_stor_stat_cfg_cmd(quarn_ctl_cmd* row) {
    return prepare_cfg_cmd(row, QUARN_CFG_PORT, stor_stat_client_connected, g_stat.name.c_str(), nullptr);
}
