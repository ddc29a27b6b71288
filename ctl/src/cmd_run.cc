// What the network commands share: the start job, the handlers that end a
// command, and the routines that find the peer.
#include <fcntl.h>
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qox/clock.h"
#include "qox/fileio.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/netaddr.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/password.h"

// Carries a network command from its options to its end. Prepare resolves the peer into
// g_connect_addr and sets up g_client with its handlers; the start job then arms the time-out and
// connects to that address. Handlers finish through cmd_terminate, which stores the first result
// and stops the loop. The option scanner and the small readers for the name and address files
// supply the peer before that. Errors below zero are system errors, those above zero are storage
// protocol errors.
qox_netaddr g_connect_addr;

// Needs prepare_cfg_cmd to have run: it sets row->client and fills g_connect_addr.
void cmd_connect_job(quarn_ctl_cmd* row) {
    quarn_cfg_client* c = row->client;
    qox_assert(c);
    // The time-out covers the whole rest of the run and is never cancelled.
    quarn_cfg_client_set_timeout(c, qox_period_ms(QUARN_CTL_CMD_TIMEOUT_MS));
    quarn_cfg_client_connect(c, &g_connect_addr);
}

// Ends the command once. A later call returns early, so a reply that fails while the loop is
// already stopping can't overwrite the result that stopped it.
void cmd_terminate(quarn_cfg_client* client, int result) {
    quarn_ctl_cmd* row = client->cmd;
    if (!row) qox_bug("client without a command");
    if (qox_process_terminating(row->proc)) return;   // a signal or the time-out came first
    row->result = result;
    qox_process_terminate(row->proc, result);
}

// The sign selects the table: a negative value is looked up as a system error, zero or above as a
// storage error name.
const char* cmd_err_text(int error) {
    if (error < 0) return qox_strerror(error);
    return qox_stor_err_name(static_cast<uint32_t>(error));
}

// Returns 1 when it ended the command and 0 for a transient error, which leaves the command
// running for another try. The message may be null to end without a log line.
int cmd_test_term_error(quarn_cfg_client* client, int error, const char* message) {
    if (cfg_client_transient_error(error)) return 0;
    if (message) qox_log(0, "%s - %s", message, cmd_err_text(error));
    cmd_terminate(client, error);
    return 1;
}

void cmd_timeout_expired(quarn_cfg_client* client) {
    qox_log(0, "Timeout expired");
    cmd_terminate(client, QOX_ERR_TIMEOUT);
}

void cmd_client_aborted(quarn_cfg_client* client, int error) {
    qox_log(0, "Connection aborted with error %s", cmd_err_text(error));
    cmd_terminate(client, error);
}

// Reads a short text file into a new string that the caller releases with qox_free. One read of at
// most 1023 bytes is made, so longer files are cut. Failures return a negative error and leave
// *text unset; an empty file counts as -EINVAL.
int read_file(const char* path, char** text) {
    int fd = qox_fs_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        qox_trace(7, "Can't open file %s - %s", path, qox_strerror(fd));
        return fd;
    }
    // Closes the descriptor on each return below.
    qox::Fd file(fd);
    char buf[1024];
    ssize_t n = qox_sync_sread(fd, buf, sizeof buf - 1);
    if (n < 0) {
        qox_trace(7, "Can't read file %s - %s", path, qox_strerror(static_cast<int>(n)));
        return static_cast<int>(n);
    }
    if (n == 0) {
        qox_trace(7, "file %s is empty", path);
        return -EINVAL;
    }
    buf[n] = '\0';
    *text = qox_strndup(buf, static_cast<size_t>(n));
    if (!*text) qox_alloc_failed();
    return 0;
}

int cmd_read_cfg_name(const char* dir, char** text) {
    std::string path = std::string(dir) + "/name";
    char* raw = nullptr;
    int rc = read_file(path.c_str(), &raw);
    if (rc < 0) return rc;
    // The name ends at its first newline, as the agent reads it.
    raw[strcspn(raw, "\r\n")] = '\0';
    // A file that starts with a line end leaves an empty name, which is treated like an empty
    // file.
    if (!*raw) {
        qox_free(raw);
        return -EINVAL;
    }
    *text = raw;
    return 0;
}

// Makes sure a name is known: one given by option is kept, otherwise the stored name is read and
// the caller owns it. Success is 1, not 0, so callers must test for a negative result.
int cmd_test_cfg_name(char** name) {
    if (*name) return 1;
    if (cmd_read_cfg_name(qox_sys_path("/var/lib/quarn"), name) < 0) {
        qox_log(0, "The hostname of configuration server (-n) must be specified.");
        return -1;
    }
    qox_log(2, "Use configuration service '%s'", *name);
    return 1;
}

int cmd_read_agent_addr(char** host, char** port) {
    char* text = nullptr;
    int rc = read_file(qox_sys_path("/var/run/quarn/.listen_addr"), &text);
    if (rc < 0) return rc;
    text[strcspn(text, "\r\n")] = '\0';
    std::string h, p;
    cmd_split_host_port(text, "", &h, &p);
    qox_free(text);
    *host = qox_strdup(h.c_str());
    *port = p.empty() ? nullptr : qox_strdup(p.c_str());
    if (!*host || (!p.empty() && !*port)) qox_alloc_failed();
    return 0;
}

void cmd_split_host_port(const char* name, const char* dflt, std::string* host, std::string* port) {
    // "[v6]:port" and "[v6]", as addresses are written.
    const char* close = name[0] == '[' ? strchr(name, ']') : nullptr;
    if (close && (close[1] == '\0' || close[1] == ':')) {
        // The length leaves out both brackets: "[::1]:80" gives host "::1" and port "80".
        host->assign(name + 1, static_cast<size_t>(close - name - 1));
        port->assign(close[1] == ':' ? close + 2 : dflt);
        return;
    }
    const char* colon = strchr(name, ':');
    // Just one colon separates host and port. With more, as in "fe80::1", the text is a bare IPv6
    // address and is taken whole with the default port.
    if (colon && !strchr(colon + 1, ':')) {
        host->assign(name, static_cast<size_t>(colon - name));
        port->assign(colon + 1);
    } else {
        host->assign(name);
        port->assign(dflt);
    }
}

// Resolves first, so that a wrong name fails before the client is set up. Any result but 0 means
// the command must not start.
int prepare_cfg_cmd(quarn_ctl_cmd* row, const char* port, void (*connected)(quarn_cfg_client*), const char* peer,
                    const char* auth_name) {
    if (cmd_resolve_cfg_service(peer, port) < 0) return -1;
    int rc = quarn_cfg_client_init(&g_client, row->proc, peer, qox_sys_path("/var/lib/quarn"), auth_name);
    if (rc != 0) return rc;
    g_client.connected = connected;
    g_client.aborted = cmd_client_aborted;
    g_client.timeout = cmd_timeout_expired;
    // Row and client point at each other: cmd_connect_job finds the client through the row,
    // cmd_terminate the row through the client.
    g_client.cmd = row;
    row->client = &g_client;
    return 0;
}

int cmd_resolve_cfg_service(const char* name, const char* port) {
    std::string h, p;
    cmd_split_host_port(name, port, &h, &p);
    // Room for one address goes in; a success that brings back none is turned into -ENOENT, as
    // there would be nothing to connect to.
    int count = 1;
    int rc = qox_resolve_hostname(h.c_str(), p.c_str(), &g_connect_addr, &count, 0);
    if (rc == 0 && count < 1) rc = -ENOENT;
    if (rc != 0) qox_log(0, "Can't resolve name '%s'", name);
    return rc;
}

void cmd_opts_begin(void) {
    // Reset before each scan, so the terminal is the password source unless -P is met.
    set_passw_src(QUARN_PASSW_SRC_TTY);
    optind = 0;   // a fresh scan (GNU getopt)
    // Silences getopt's own messages, because cmd_opt_unknown prints one.
    opterr = 0;
}

void cmd_opt_verbose(void) { qox_log_level++; }

void cmd_opt_set_text(char** dst, const char* arg) {
    // Frees the earlier value, so a repeated option keeps the last text without leaking the first.
    qox_free(*dst);
    *dst = qox_strdup(arg);
    if (!*dst) qox_alloc_failed();
}

int cmd_opt_unknown(int opt) {
    qox_log(0, "Unknown option '%c'", opt);
    return -1;
}

int cmd_getopt(int argc, char** argv, const char* shortopts, std::span<const option> longs,
               const std::function<cmd_opt_result(int opt, const char* arg)>& take) {
    // getopt_long finds the end of the table by a row with a null name and would run past it
    // without one.
    qox_assert(!longs.empty() && longs.back().name == nullptr);
    cmd_opts_begin();
    int opt;
    while ((opt = getopt_long(argc, argv, shortopts, longs.data(), nullptr)) != -1) {
        cmd_opt_result r = CMD_OPT_UNKNOWN;
        if (opt == 'v') {
            cmd_opt_verbose();
            r = CMD_OPT_OK;
        } else if (opt == 'P') {
            set_passw_src(QUARN_PASSW_SRC_STDIN);
            r = CMD_OPT_OK;
        } else if (opt != '?' && opt != ':') {
            r = take(opt, optarg);
        }
        // The callback has already logged the reason, so nothing is added here.
        if (r == CMD_OPT_FAILED) return -1;
        // getopt names what it refused in optopt (0 for a long option).
        if (r == CMD_OPT_UNKNOWN) return cmd_opt_unknown((opt == '?' || opt == ':') && optopt ? optopt : opt);
    }
    return 0;
}

bool cmd_parse_hex_id(const char* text, uint64_t* id) {
    // strtoull alone would take a sign or leading blanks.
    if (!*text || *text == '-' || *text == '+' || isspace(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 16);
    // Text without hex digits is caught here too, since end then still points at its first
    // character. "1f" gives 31, "1g" is refused.
    if (errno == ERANGE || *end) return false;
    *id = v;
    return true;
}
