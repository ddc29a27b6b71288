// The get-config command: the services (id, type, directory) and the hosts
// (id, name, storage URI) as the configuration service holds them, each
// table printed when its list is complete.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/password.h"

namespace {

// Fetches one or both lists from the configuration service and prints each as a table.
// list_cfg_opts sets the mode and name in g_list, prepare_list_cfg_cmd opens the client, and
// list_client_connected submits a request for each bit set in the mode. Both requests end in
// list_done, which formats the list with print_services or print_hosts and records it in
// g_list.printed. The values are bits, so the command ends with 0 once printed equals mode, in
// whatever order the replies arrive.
enum : int { PRINT_HOSTS = 1, PRINT_SERVICES = 2, PRINT_BOTH = 3 };

struct list_opts {
    char* name = nullptr;
    int mode = PRINT_BOTH;
    int printed = 0;
};

list_opts g_list;

// Owns the list and destroys it on both paths, so the client pointer and the kind are read first.
// After an error the bit in g_list.printed stays clear, and the run ends through
// cmd_test_term_error.
void list_done(quarn_cfg_list* list, int err) {
    quarn_cfg_client* c = list->client;
    bool hosts = list->kind == QUARN_LIST_HOSTS;
    if (err) {
        quarn_cfg_destroy_list(list);
        cmd_test_term_error(c, err, "Can't get service's configuration");
        return;
    }
    // The text is built in full before the list goes, since the entries are read from its memory.
    std::string text = hosts ? print_hosts(list) : print_services(list);
    quarn_cfg_destroy_list(list);
    fputs(text.c_str(), stdout);
    fflush(stdout);
    g_list.printed |= hosts ? PRINT_HOSTS : PRINT_SERVICES;
    // In mode 3, services arriving first make printed 2 and the run goes on; hosts then make it 3
    // and end it.
    if (g_list.printed == g_list.mode) cmd_terminate(c, 0);
}

void list_client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    if (g_list.mode < PRINT_HOSTS || g_list.mode > PRINT_BOTH) qox_bug("print mode %d", g_list.mode);
    if (g_list.mode & PRINT_SERVICES)
        quarn_cfg_submit_list_services(quarn_cfg_alloc_list(c, QUARN_LIST_SERVICES, list_done), 0);
    if (g_list.mode & PRINT_HOSTS)
        quarn_cfg_submit_list_hosts(quarn_cfg_alloc_list(c, QUARN_LIST_HOSTS, list_done), 0);
}

}  // namespace

// An unknown type gets a placeholder, so one unfamiliar service does not stop the table.
const char* qox_get_service_string(uint64_t id) {
    switch (qox_stor_id_type(id)) {
    case QOX_STOR_SVC_TYPE_NS:
        return "NS";
    case QOX_STOR_SVC_TYPE_OS:
        return "OS";
    case QOX_STOR_SVC_TYPE_S3GW:
        return "S3GW";
    default:
        return "UNKWN";
    }
}

// An empty list gives just a blank line, without the heading.
std::string print_services(const quarn_cfg_list* list) {
    std::string out;
    if (!list->entries.empty()) out += "SVC_ID             TYPE  URI\n";
    char line[256];
    for (const auto& e : list->entries) {
        const uint8_t* p = e.data();
        uint64_t id = qox_get_le64(p + QUARN_SVC_OFF_ID);
        uint32_t plen = qox_get_le32(p + QUARN_SVC_OFF_PATH_LEN);
        uint32_t xlen = qox_get_le32(p + QUARN_SVC_OFF_EXTRA_LEN);
        snprintf(line, sizeof line, "%016" PRIx64 " %6s  ", id, qox_get_service_string(id));
        out += line;
        // The path follows the fixed head and xlen extra bytes. It is appended by length instead
        // of going through line, whose 256 bytes would cut a long one.
        out.append(reinterpret_cast<const char*>(p) + QUARN_SVC_ENTRY_HEAD + xlen, plen);
        out += "\n";
    }
    out += "\n";
    return out;
}

// Goes over the entries twice: first for the longest name and URI, then to right-align both
// columns to those widths. The heading is printed even for an empty list.
std::string print_hosts(const quarn_cfg_list* list) {
    size_t hmax = 0, umax = 0;
    for (const auto& e : list->entries) {
        hmax = std::max<size_t>(hmax, qox_get_le32(e.data() + QUARN_HOST_OFF_NAME_LEN));
        umax = std::max<size_t>(umax, qox_get_le32(e.data() + QUARN_HOST_OFF_URI_LEN));
    }
    std::string out = "HOST_ID          HOSTNAME";
    // Widens the heading for long names: a longest name of 12 adds 3 spaces, one of 9 or less adds
    // none.
    out.append(hmax > 9 ? hmax - 9 : 0, ' ');
    out += "   URI\n";
    char id[32];
    for (const auto& e : list->entries) {
        const uint8_t* p = e.data();
        uint32_t hlen = qox_get_le32(p + QUARN_HOST_OFF_NAME_LEN);
        uint32_t ulen = qox_get_le32(p + QUARN_HOST_OFF_URI_LEN);
        const char* host = reinterpret_cast<const char*>(p) + QUARN_HOST_ENTRY_HEAD;
        snprintf(id, sizeof id, "%" PRIx64 " ", qox_get_le64(p + QUARN_HOST_OFF_ID));
        out += id;
        // hmax is at least every hlen, so this unsigned difference cannot wrap. Names of 4 and 12
        // characters get 8 and 0 spaces.
        out.append(hmax - hlen, ' ');
        out.append(host, hlen);
        out += "  ";
        out.append(umax - ulen, ' ');
        // The URI starts right behind the name, with no separator in the entry.
        out.append(host + hlen, ulen);
        out += "\n";
    }
    out += "\n";
    return out;
}

const char* list_cfg_usage(void) {
    return "get-config options:\n"
           " -n,--name NAME           The hostname of configuration service.\n"
           " -H,--hosts               Print hosts configuration only (optional).\n"
           " -S,--services            Print services configuration only (optional).\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,--stdin-password      Read the password from stdin (optional).\n\n";
}

int list_cfg_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"services", no_argument, nullptr, 'S'},
                                                 {"hosts", no_argument, nullptr, 'H'}});
    int rc = cmd_getopt(argc, argv, "n:HSvP", longs, [](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            cmd_opt_set_text(&g_list.name, arg);
            return CMD_OPT_OK;
        case 'H':
            // Assigned, not combined: when -H and -S are both given, the last one decides.
            g_list.mode = PRINT_HOSTS;
            return CMD_OPT_OK;
        case 'S':
            g_list.mode = PRINT_SERVICES;
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    // A missing -n is not refused here but left to cmd_test_cfg_name, which gets the address of
    // the name.
    return cmd_test_cfg_name(&g_list.name) < 0 ? -1 : 0;
}

// Has to follow list_cfg_opts, which settles g_list.name. Unlike the commands that change local
// files, it does not ask for root.
int prepare_list_cfg_cmd(quarn_ctl_cmd* row) {
    return prepare_cfg_cmd(row, QUARN_CFG_PORT, list_client_connected, g_list.name, nullptr);
}
