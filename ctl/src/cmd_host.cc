// The add-host and rm-host commands: join this host to a cluster (register
// it with the configuration service, then write its identity files and key
// from the password typed for this run), or remove a host from the
// configuration. Both always ask the cluster password.
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qox/fs.h"
#include "qox/hostinfo.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox_auth.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_agent/uri.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/local_files.h"
#include "quarn_ctl/password.h"

namespace {

// Registers this host with the configuration service or removes a host from it, and then brings
// the local identity files into line. The option parsers fill g_host, prepare_host_cmd checks it
// and opens the client, and client_connected sends one request for either command. The reply
// handlers start the local work through run_local only when the service reported no error, and
// local_done ends the run with the job's result. A removal also holds the agent's lock from
// preparation on.
struct host_opts {
    char* cfg_name = nullptr;         // qox allocated when read from a file
    std::string root;                 // -r
    // The pointer from the option parser, not a copy; it has to stay valid until prepare_host_cmd
    // has used it.
    const char* hostname_opt = nullptr;
    char hostname[256] = {};
    // Left empty for a host added without -r, that is, without shared storage.
    char uri[4096] = {};
    uint64_t host_id = 0;             // rm-host: 0 = this host
    int lock_fd = -1;                 // rm-host: the agent's lock, held to the end
};

host_opts g_host;
// One job object is enough: a run does either the add or the removal work, once.
qox_file_job g_local_job;

const char* kAgentLock = "/var/lib/quarn/services/0000000000000000/control/.lock";

// Turns -r into the URI sent to the service, and takes the service name from that directory in
// place of the one given with -n. Without -r the URI stays empty, and add_host_opts has made sure
// that a name was given.
int verify_root() {
    if (g_host.root.empty()) {
        g_host.uri[0] = '\0';
        return 0;
    }
    const char* root = g_host.root.c_str();
    struct stat st;
    int rc = qox_fs_stat(root, &st);
    if (rc < 0) {
        qox_log(0, "Can't stat path %s - %s", root, qox_strerror(rc));
        return rc;
    }
    if (!S_ISDIR(st.st_mode)) {
        qox_log(0, "Path %s is not directory", root);
        return -1;
    }
    rc = qox_uri_resolve_path(root, g_host.uri, sizeof g_host.uri);
    if (rc < 0) {
        qox_log(0, "Can't get storage URI for path %s - %s", root, qox_strerror(rc));
        return rc;
    }
    char* name = nullptr;
    if (cmd_read_cfg_name(root, &name) < 0) {
        qox_log(0, "Unable to read hostname of configuration service");
        return -1;
    }
    // The new name is read before the old one is freed, so a failed read leaves cfg_name intact.
    qox_free(g_host.cfg_name);
    g_host.cfg_name = name;
    return 0;
}

// Takes the lock without waiting, so a running agent makes the command fail at once. The
// descriptor stays in g_host because closing it would drop the lock.
int take_agent_lock() {
    const char* path = qox_sys_path(kAgentLock);
    // O_EXCL makes this open succeed only for a file it creates; an existing one is opened by the
    // next line without O_CREAT. O_NOFOLLOW refuses a symbolic link as the last path component in
    // both.
    int fd = qox_fs_open(path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -EEXIST) fd = qox_fs_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        qox_log(0, "Can't open %s - %s", path, qox_strerror(fd));
        return -1;
    }
    int rc = qox_fs_flock(fd, LOCK_EX | LOCK_NB);
    if (rc < 0) {
        qox_log(0, "Can't lock file %s - %s", path, qox_strerror(rc));
        if (rc == -EWOULDBLOCK) qox_log(0, "The quarn-agent service is running or another operation in progress");
        qox_fs_close(fd);
        return -1;
    }
    g_host.lock_fd = fd;
    return 0;
}

// Local work of add-host, on the client's file-job worker: the agent's
// caches of an earlier cluster go, then the key of this run's password,
// then "name" and ".id".
int add_host_local(void* arg) {
    auto* c = static_cast<quarn_cfg_client*>(arg);
    const char* dir = qox_sys_path("/var/lib/quarn");
    struct stat st;
    int rc = qox_fs_stat(dir, &st);
    if (rc < 0 || !S_ISDIR(st.st_mode)) {
        // stat worked but found something other than a directory, so rc needs an error of its own.
        if (rc == 0) rc = -ENOTDIR;
        qox_log(0, "Can't open root directory %s - %s", dir, qox_strerror(rc));
        return rc;
    }
    std::string svc = std::string(dir) + "/services/0000000000000000/";
    // The results are ignored, since a host that was in no cluster before has no caches to remove.
    qox_fs_unlink((svc + "hosts.cache").c_str());
    qox_fs_unlink((svc + "services.cache").c_str());
    qox_fs_fsync_dir(svc.c_str());

    mode_t old = umask(027);
    rc = impersonate_quarn_group();
    if (rc == 0) rc = qox_auth_make_keys("digest", 1);
    if (rc == 0) {
        umask(022);
        // 32 hex digits and a NUL; the file gets the 32 digits only.
        char id[33];
        format_cluster_id(c->cluster_id, id);
        rc = make_file(dir, "name", g_host.cfg_name, strlen(g_host.cfg_name), 0640);
        if (rc == 0) rc = make_file(dir, ".id", id, 32, 0640);
        // The two files are kept or dropped together: if ".id" fails, a "name" already written
        // goes too.
        if (rc != 0) {
            qox_fs_unlink((std::string(dir) + "/name").c_str());
            qox_fs_unlink((std::string(dir) + "/.id").c_str());
            qox_fs_fsync_dir(dir);
        }
    }
    umask(old);
    return rc;
}

// Clears the identity files after the service has dropped this host. A file that is already gone
// does not matter, so the results are ignored and 0 is returned.
int rm_host_local(void*) {
    const char* dir = qox_sys_path("/var/lib/quarn");
    for (const char* f : {"/.id", "/name", "/auth_digest.key"}) qox_fs_unlink((std::string(dir) + f).c_str());
    qox_fs_fsync_dir(dir);
    return 0;
}

void local_done(qox_file_job* job, int result) { cmd_terminate(static_cast<quarn_cfg_client*>(job->arg), result); }

void run_local(quarn_cfg_client* c, qox_file_job_routine work) {
    qox_file_job_init(&g_local_job, c->proc, work, c, local_done);
    int rc = qox_file_job_submit(c->fjc, &g_local_job);
    // local_done does not run for a job that was not accepted, so the command is ended here.
    if (rc < 0) {
        qox_log(0, "Can't submit file job - %s", qox_strerror(rc));
        cmd_terminate(c, rc);
    }
}

// The client and the status are taken out of the message before it is freed. Local files are
// touched only after the service has accepted the host.
void add_host_msg_done(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    uint32_t err = qox_msg_err(m->status);
    qox_free_msg(m);
    if (err) {
        qox_log(0, "Can't add this host in configuration - %s", cmd_err_text(static_cast<int>(err)));
        cmd_terminate(c, static_cast<int>(err));
        return;
    }
    run_local(c, add_host_local);
}

void rm_host_msg_done(qox_msg* m) {
    auto* c = static_cast<quarn_cfg_client*>(m->priv[0]);
    uint32_t err = qox_msg_err(m->status);
    qox_free_msg(m);
    if (err) {
        qox_log(0, "Can't remove host %016" PRIx64 " from configuration - %s", g_host.host_id,
                cmd_err_text(static_cast<int>(err)));
        cmd_terminate(c, static_cast<int>(err));
    } else if (g_host.host_id) {
        qox_log(1, "Host %016" PRIx64 " successfully removed from configuration", g_host.host_id);
        cmd_terminate(c, 0);
    } else {
        qox_log(1, "This host successfully removed from configuration");
        run_local(c, rm_host_local);
    }
}

void client_connected(quarn_cfg_client* c) {
    uint64_t self = c->engine.host.host_id;
    // Naming this host with -I has to work like leaving -I out. If the own id is 2a, "-I 2a"
    // becomes 0 and the local files go as well; "-I 2b" stays and changes the configuration only.
    if (g_host.host_id == self) g_host.host_id = 0;
    bool add = c->cmd->id == QUARN_CTL_ADD_HOST;
    quarn_cfg_ctl_host_req r{};
    r.op = add ? QOX_STOR_ADD_HOST_OP : QOX_STOR_DEL_HOST_OP;
    // The request carries a real id: the 0 that stands for this host is turned back into self.
    r.host_id = add || !g_host.host_id ? self : g_host.host_id;
    // Set before the message is allocated, because the request size is computed from r.
    if (add) {
        r.hostname = g_host.hostname;
        r.uri = g_host.uri;
    }
    qox_msg* m = quarn_cfg_client_alloc_msg(c, QOX_STOR_CTL_HOST_REQ, static_cast<uint32_t>(quarn_cfg_ctl_host_req_size(&r)));
    quarn_cfg_ctl_host_req_encode(&r, m->data);
    quarn_cfg_client_new_xid(c, m);
    qox_trace(7, "wait for response, op=%u", r.op);
    quarn_cfg_client_call(c, m, add ? add_host_msg_done : rm_host_msg_done);
}

}  // namespace

const char* add_host_usage(void) {
    return "add-host options:\n"
           " -n,--name NAME           The hostname of configuration service (optional).\n"
           " -r,--root PATH           The path to initialized shared storage.\n"
           " -H,--hostname HOSTNAME   The hostname of this host instead of autodetected (optional).\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P, --stdin-password     Read the password from stdin (optional).\n\n";
}

const char* rm_host_usage(void) {
    return "rm-host options:\n"
           " -n,--name NAME           The hostname of configuration service (optional).\n"
           " -I,--host-id HOST_ID     The host ID to remove (optional). This host by default.\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P, --stdin-password     Read the password from stdin (optional).\n\n";
}

int add_host_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"root", required_argument, nullptr, 'r'},
                                                 {"hostname", required_argument, nullptr, 'H'}});
    int rc = cmd_getopt(argc, argv, "n:r:H:vP", longs, [](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            cmd_opt_set_text(&g_host.cfg_name, arg);
            return CMD_OPT_OK;
        case 'r':
            g_host.root = arg;
            return CMD_OPT_OK;
        case 'H':
            g_host.hostname_opt = arg;
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    // The service has to be found somehow: from -n, or from the storage given with -r, where
    // verify_root reads the name.
    if (g_host.root.empty() && !g_host.cfg_name) {
        qox_log(0,
                "The name of configuration service (-n) must be sepcified for hosts without access to shared "
                "storage.");
        return -1;
    }
    return 0;
}

int rm_host_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"host-id", required_argument, nullptr, 'I'}});
    // Kept apart from host_id, in which 0 already means this host.
    bool have_id = false;
    int rc = cmd_getopt(argc, argv, "n:I:vP", longs, [&have_id](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            cmd_opt_set_text(&g_host.cfg_name, arg);
            return CMD_OPT_OK;
        case 'I':
            if (!cmd_parse_hex_id(arg, &g_host.host_id)) {
                qox_log(0, "Invalid argument '%s' for option -I,--host-id", arg);
                return CMD_OPT_FAILED;
            }
            have_id = true;
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    if (g_host.cfg_name) return 0;
    // Neither -n nor -I was given, so the name is left to cmd_test_cfg_name. With -I alone the
    // command insists on -n below.
    if (!have_id) return cmd_test_cfg_name(&g_host.cfg_name) < 0 ? -1 : 0;
    qox_log(0, "The hostname of configuration server (-n) must be specified");
    return -1;
}

// Everything that can fail locally is checked before the client is opened. verify_root also has to
// come first because it may replace the g_host.cfg_name passed to prepare_cfg_cmd.
int prepare_host_cmd(quarn_ctl_cmd* row) {
    if (!is_root()) {
        qox_log(0, "Only root can do that");
        return -1;
    }
    if (row->id == QUARN_CTL_ADD_HOST) {
        int rc = verify_root();
        if (rc != 0) {
            qox_log(0, "Path to shared storage (-r) is invalid");
            return rc;
        }
        if (get_host_name(g_host.hostname_opt, g_host.hostname, sizeof g_host.hostname) != 0) return -1;
        qox_trace(7, "my hostname %s", g_host.hostname);
    } else {
        qox_trace(7, "Removing this host");
        // Taken even if -I names another host; the comparison with the own id follows only in
        // client_connected.
        if (take_agent_lock() != 0) return -1;
    }
    qox_auth_set_passw_policy(QOX_AUTH_POLICY_CLIENT_PASSWORD);
    int rc = prepare_cfg_cmd(row, QUARN_CFG_PORT, client_connected, g_host.cfg_name, nullptr);
    if (rc != 0) {
        // add-host does not take the lock and leaves lock_fd at -1, so there is nothing to close
        // for it.
        if (g_host.lock_fd >= 0) qox_fs_close(g_host.lock_fd);
        g_host.lock_fd = -1;
        return rc;
    }
    if (!g_client.engine.host.host_id) {
        // Every host entry is keyed by this id: never register or remove id 0.
        qox_log(0, "Can't load host info");
        return -1;
    }
    return 0;
}
