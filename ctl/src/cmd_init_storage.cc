// The init-storage command: lay out the shared storage of a cluster before
// its hosts are added. The configured services whose directories lie under
// the given path get their directories with "journal", "control" and the
// create marker "control/.init"; the cluster root gets the configuration
// skeleton and the first bonding file. The configuration is only read.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qox/fs.h"
#include "qox/hostinfo.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_auth.h"
#include "quarn_agent/uri.h"
#include "quarn_ctl/cfg_client.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/local_files.h"
#include "quarn_ctl/password.h"

namespace {

// Asks the configuration service for its list of services and creates the directories of those
// that lie under the given storage path. init_cluster_opts fills g_init, prepare_init_cluster_cmd
// opens the client, and client_connected requests the list. complete_list_services passes the list
// on as the argument of one file job, do_init_cluster_root, and init_done ends the run with its
// result. The list changes hands along this path and is destroyed in init_done, or earlier if the
// request or the submission fails.
struct init_opts {
    const char* name = nullptr;
    const char* storage = nullptr;
};

init_opts g_init;
qox_file_job g_init_job;

// The path of a service entry (NUL-terminated by the list).
std::string svc_path(const std::vector<uint8_t>& e) {
    uint32_t plen = qox_get_le32(e.data() + QUARN_SVC_OFF_PATH_LEN);
    uint32_t xlen = qox_get_le32(e.data() + QUARN_SVC_OFF_EXTRA_LEN);
    return std::string(reinterpret_cast<const char*>(e.data()) + QUARN_SVC_ENTRY_HEAD + xlen, plen);
}

// Compares whole path components, so "a/../b" is caught while "a..b" is not. The loop condition
// includes rel.size(), which lets an empty last component after a trailing slash end it normally.
bool has_dotdot(const std::string& rel) {
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end - start == 2 && rel.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// An existing directory counts as success, since services can share parent directories.
int mkdir_accept(const std::string& path) {
    int rc = mkdir_recursive(path.c_str(), 0775, nullptr);
    if (rc != 0 && rc != -EEXIST) {
        qox_log(0, "Can't create directory %s - %s", path.c_str(), qox_strerror(rc));
        return rc;
    }
    return 0;
}

// Works in two passes over the list: the first finds the name of the cluster root, the second
// creates the service directories below it. The list is only read here, and init_done destroys it.
int do_init_cluster_root(void* arg) {
    auto* list = static_cast<quarn_cfg_list*>(arg);
    quarn_cfg_client* c = list->client;
    char buf[1024];
    int rc = qox_uri_resolve_path(g_init.storage, buf, sizeof buf);
    if (rc < 0) {
        qox_log(0, "Can't get URI for path %s - %s", g_init.storage, qox_strerror(rc));
        return rc;
    }
    std::string uri = buf;
    qox_trace(8, "cluster_root='%s', uri='%s'", g_init.storage, uri.c_str());

    // The cluster root is named by the first service under the URI.
    std::string dirname;
    bool found = false;
    for (const auto& e : list->entries) {
        std::string path = svc_path(e);
        if (!svc_path_under_uri(path, uri)) continue;
        size_t from = uri.size();
        size_t end = path.find('/', from);
        // For the URI "/vol/" and the path "/vol/c1/services/0a" this gives "c1", so the root is
        // "c1" under the storage path.
        dirname = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        found = true;
        break;
    }
    if (!found) {
        qox_log(0, "No services to initialize at %s (%s)", g_init.storage, uri.c_str());
        return -1;
    }
    std::string root = std::string(g_init.storage) + "/" + dirname;
    qox_trace(7, "initialize services at '%s'", root.c_str());
    struct stat st;
    rc = qox_fs_stat(root.c_str(), &st);
    // The root has to be new: anything already there, directory or not, stops the command before a
    // file is written.
    if (rc == 0) {
        if (S_ISDIR(st.st_mode))
            qox_log(0, "Directory %s already exist", root.c_str());
        else
            qox_log(0, "File %s is not directory", root.c_str());
        return -1;
    }
    if (rc != -ENOENT && rc != -ENOTDIR) {
        qox_log(0, "Can't stat %s - %s", root.c_str(), qox_strerror(rc));
        return -1;
    }
    rc = init_svc_root(root.c_str(), c->name, c->cluster_id);
    if (rc != 0) return rc;
    // The length passed below is one less than the array size, which keeps the terminating NUL out
    // of the file.
    static const char kBonding[] = "version: 0 0 #\n";
    rc = make_cfg(root.c_str(), "bonding.cfg", kBonding, sizeof kBonding - 1);
    if (rc != 0) return rc;

    // Services of this cluster root: under the URI and then below its
    // directory, never above it.
    std::string prefix = uri + (uri.back() == '/' ? "" : "/") + dirname + "/";
    // An empty name would make the prefix "/vol//", which ordinary paths do not match, so the URI
    // with a single slash is used. uri is not empty here, because svc_path_under_uri matches
    // nothing with an empty one.
    if (dirname.empty()) prefix = uri.back() == '/' ? uri : uri + "/";
    for (const auto& e : list->entries) {
        std::string path = svc_path(e);
        if (!svc_path_under_uri(path, uri)) continue;
        // The prefix ends in a slash, so "/vol/c1/" does not take in "/vol/c10/x". A path equal to
        // the prefix would be the cluster root itself and is skipped too.
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) {
            qox_log(0, "Service directory %s is not under %s: skipped", path.c_str(), prefix.c_str());
            continue;
        }
        std::string rel = path.substr(prefix.size());
        // The prefix test compares text only; "/vol/c1/../c2" passes it and would still lead out
        // of the root.
        if (has_dotdot(rel)) {
            qox_log(0, "Service directory %s leaves the cluster root: skipped", path.c_str());
            continue;
        }
        std::string dir = root + "/" + rel;
        // The parent comes first, and "control" has to exist before the marker is put into it.
        for (const std::string& d : {dir, dir + "/journal", dir + "/control"}) {
            rc = mkdir_accept(d);
            if (rc != 0) return rc;
        }
        // Written after the three directories, so a service has its marker only once they are in
        // place.
        rc = make_file((dir + "/control").c_str(), ".init", "0", 1, 0640);
        if (rc != 0) return rc;
    }
    qox_log(1, "Directory %s successfully initialized", root.c_str());
    return 0;
}

void init_done(qox_file_job* job, int result) {
    auto* list = static_cast<quarn_cfg_list*>(job->arg);
    // Read before the list is destroyed, since the client is reached through it.
    quarn_cfg_client* c = list->client;
    quarn_cfg_destroy_list(list);
    cmd_terminate(c, result);
}

// On success the list goes to the job and must not be destroyed here. If the submission fails,
// init_done does not run, so both of its duties are done on the spot.
void complete_list_services(quarn_cfg_list* list, int err) {
    quarn_cfg_client* c = list->client;
    if (err) {
        quarn_cfg_destroy_list(list);
        cmd_test_term_error(c, err, "Can't get service's configuration ");
        return;
    }
    qox_file_job_init(&g_init_job, c->proc, do_init_cluster_root, list, init_done);
    int rc = qox_file_job_submit(c->fjc, &g_init_job);
    if (rc < 0) {
        quarn_cfg_destroy_list(list);
        qox_log(0, "Can't submit file job - %s", qox_strerror(rc));
        cmd_terminate(c, rc);
    }
}

void client_connected(quarn_cfg_client* c) {
    qox_trace(7, "client connected");
    quarn_cfg_list* list = quarn_cfg_alloc_list(c, QUARN_LIST_SERVICES, complete_list_services);
    quarn_cfg_submit_list_services(list, 0);
}

}  // namespace

// The match has to end at a component boundary: "/vol/a" covers "/vol/a" and "/vol/a/x" but not
// "/vol/ab". An empty URI covers nothing, which also keeps back() from being called on an empty
// string.
bool svc_path_under_uri(const std::string& path, const std::string& uri) {
    if (uri.empty() || path.compare(0, uri.size(), uri) != 0) return false;
    return uri.back() == '/' || path.size() == uri.size() || path[uri.size()] == '/';
}

const char* init_cluster_usage(void) {
    return "init-cluster options:\n"
           " -n,--name    NAME        The hostname of configuration service.\n"
           " -s,--storage PATH        The path to shared storage to initialize.\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P,stdin-password        Read the password from stdin (optional).\n\n";
}

int init_cluster_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"storage", required_argument, nullptr, 's'}});
    // -c is in the option string but no option of this command: refused as
    // unknown.
    int rc = cmd_getopt(argc, argv, "n:s:c:vP", longs, [](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            // Both options keep the parser's pointer without a copy; storage is still read later,
            // on the worker.
            g_init.name = arg;
            return CMD_OPT_OK;
        case 's':
            g_init.storage = arg;
            return CMD_OPT_OK;
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) return -1;
    if (!g_init.name) {
        qox_log(0, "The hostname of configuration server (-n) must be specified.");
        return -1;
    }
    if (!g_init.storage) {
        qox_log(0, "The path to shared storage (-s) must be specified.");
        return -1;
    }
    return 0;
}

int prepare_init_cluster_cmd(quarn_ctl_cmd* row) {
    if (!is_root()) {
        qox_log(0, "Only root can do that");
        return -1;
    }
    // Set before the client is opened, so that the connection is made under the client password
    // policy.
    qox_auth_set_passw_policy(QOX_AUTH_POLICY_CLIENT_PASSWORD);
    int rc = prepare_cfg_cmd(row, QUARN_CFG_PORT, client_connected, g_init.name, nullptr);
    if (rc != 0) return rc;
    return 0;
}
