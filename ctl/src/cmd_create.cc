// The create command: the configuration root of a new cluster, made on the
// host that runs the configuration service. Local files only; all file work
// (and the password prompt) runs on create's own file-job thread.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qox/fs.h"
#include "qox/hostinfo.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_agent/uri.h"
#include "quarn_ctl/cmd.h"
#include "quarn_ctl/local_files.h"
#include "quarn_ctl/password.h"

namespace {

// Parses the options of one run into g_create, then builds the configuration root from it in one
// job. get_create_opts must run first, then prepare_create_cmd, which starts the worker behind
// g_create_fjc, then create_cmd_job, which submits do_create to it. do_create writes the files
// through create_cfg_root, and its return code reaches create_done, which stops the worker, frees
// the parsed clusters and ends the process. The cluster descriptions own their parsed URIs through
// raw pointers, so a path that gives up early has to call free_clusters.
struct create_opts {
    std::string name;
    std::string root;
    std::vector<cluster_descr> clusters;
};

create_opts g_create;
qox_file_job_conn* g_create_fjc;
// Kept at file scope because the job has to outlive create_cmd_job, which may return before the
// worker is done.
qox_file_job g_create_job;

void free_clusters() {
    for (auto& d : g_create.clusters) free_cluster_descr(&d);
    g_create.clusters.clear();
}

// Accepts only a word that is a decimal number to its end. A null word fails too, which is what
// strtok_r gives parse_cluster for a missing field.
bool whole_decimal(const char* word, uint64_t* out) {
    // strtoul takes a sign and turns "-1" into a huge value, so a leading sign is refused first.
    if (!word || !*word || *word == '-' || *word == '+') return false;
    // strtoul does not clear errno on success; without the reset an old ERANGE would look like an
    // overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(word, &end, 10);
    if (*end || errno == ERANGE || v == ULONG_MAX) return false;
    *out = v;
    return true;
}

bool cluster_name_valid(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || n > QOX_STOR_CLUSTER_NAME_MAX || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 names, pass; in a signed char they would be
        // negative and fail the test against 0x20.
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch == '/' || ch < 0x20 || ch == 0x7f) return false;
    }
    return true;
}

// Files whose presence means a configuration lives at the root already.
constexpr const char* kExistingCfg[] = {"services.cfg", "hosts.cfg", "id_gen"};

// One listed file is enough to refuse. A root that does not exist passes, and create_cfg_root
// makes it later.
int refuse_existing_root(const char* root) {
    for (const char* f : kExistingCfg) {
        std::string path = std::string(root) + "/" + f;
        struct stat st;
        if (qox_fs_stat(path.c_str(), &st) == 0) {
            qox_log(0, "Configuration already exists at %s (%s found); it is not replaced", root, f);
            return -1;
        }
    }
    return 0;
}

int save_root_cfg(const char* root) {
    const char* dir = qox_sys_path("/var/lib/quarn");
    int rc = mkdir_recursive(dir, 0755, nullptr);
    if (rc != 0 && rc != -EEXIST) {
        qox_log(0, "Can't create directory %s - %s", dir, qox_strerror(rc));
        return rc;
    }
    std::string path = std::string(dir) + "/root.cfg";
    // Stores the bytes of the path alone, with no newline or NUL, so a reader has to take the
    // length from the file.
    rc = qox_fs_write_file_atomic(path.c_str(), root, strlen(root), 0600);
    if (rc < 0) qox_log(0, "Can't write file %s - %s", path.c_str(), qox_strerror(rc));
    return rc;
}

// The order matters: the group is switched while still root, the directory and skeleton are made
// as root, the service's files as quarn, and the keys as root again. The first error is returned.
int create_cfg_root(const char* root, const char* name) {
    uint8_t id[16];
    if (qox_generate_cluster_id(id) != 0) {
        qox_log(0, "Can't generate storage ID");
        return -5;
    }
    uid_t quid;
    gid_t qgid;
    int rc = lookup_quarn_user(&quid, &qgid);
    if (rc < 0) return rc;
    // The group stays quarn's for the rest of the run: the files made as
    // root (and the key file) belong to it.
    if (setegid(qgid) != 0) {
        rc = -errno;
        qox_log(0, "setegid failed - %s", qox_strerror(rc));
        return rc;
    }
    quarn_owner owner{0, qgid};
    rc = mkdir_recursive(root, 0775, &owner);
    if (rc != 0 && rc != -EEXIST) {
        qox_log(0, "Can't create directory %s - %s", root, qox_strerror(rc));
        return rc;
    }
    rc = init_svc_root(root, name, id);
    if (rc != 0) return rc;

    // The configuration service's own files belong to quarn.
    if (seteuid(quid) != 0) {
        rc = -errno;
        qox_log(0, "seteuid failed - %s", qox_strerror(rc));
        return rc;
    }
    // Up to seteuid(0) the process acts as quarn. A failed step makes the later ones skip instead
    // of returning, so that the switch back to root is still reached.
    rc = make_empty_cfg(root, "services.cfg");
    if (rc == 0) rc = make_empty_cfg(root, "hosts.cfg");
    uint64_t counter = 0;
    if (rc == 0) {
        // This also advances counter, so it has to run before id_gen is written: three services
        // leave 3 there, the first number not yet used.
        std::string lines = build_svc_lines(g_create.clusters.data(), g_create.clusters.size(), &counter);
        rc = make_file(root, "services.cfg.1", lines.data(), lines.size(), 0644);
    }
    if (rc == 0) rc = make_file(root, "id_gen", &counter, sizeof counter, 0640);   // host byte order
    // Only the effective user was changed; the saved user ID is still 0 and permits the switch
    // back.
    if (seteuid(0) != 0) {
        int err = -errno;
        qox_log(0, "seteuid(0) failed - %s", qox_strerror(err));
        if (rc == 0) rc = err;
    }
    if (rc != 0) return rc;

    rc = make_auth_keys(root, name, id);
    if (rc != 0) return rc;
    // Comes last, so that root.cfg points to this root only after its files and keys have been
    // made.
    return save_root_cfg(root);
}

int do_create(void*) {
    const char* root = g_create.root.c_str();
    const char* name = g_create.name.c_str();
    // Keeps the group write bit of the 0775 directories; a umask of 022 would cut them to 0755.
    mode_t old = umask(002);
    int rc = refuse_existing_root(root);
    if (rc == 0) {
        rc = create_cfg_root(root, name);
        if (rc != 0)
            qox_log(0, "Can't create configuration service.");
        else
            qox_log(1, "Configuration service '%s' successfully created at %s", name, root);
    }
    umask(old);
    return rc;
}

// Runs when the job is complete. The worker is stopped and the URIs are freed even if the process
// is already terminating; in that case the result is left as it is.
void create_done(qox_file_job* job, int result) {
    auto* row = static_cast<quarn_ctl_cmd*>(job->arg);
    qox_file_job_conn_stop(g_create_fjc);
    g_create_fjc = nullptr;
    free_clusters();
    if (!qox_process_terminating(row->proc)) {
        row->result = result;
        qox_process_terminate(row->proc, result);
    }
}

}  // namespace

// Splits "URI 3 2" into the URI, ns_count 3 and os_count 2. *out is written on success only, and
// the caller then owns out->uri and releases it with free_cluster_descr.
bool parse_cluster(const char* text, cluster_descr* out) {
    // strtok_r writes NULs into its input, hence the copy; uri, ns and os point into it.
    std::string copy = text;
    char* save = nullptr;
    const char* uri = strtok_r(copy.data(), " ", &save);
    const char* ns = strtok_r(nullptr, " ", &save);
    const char* os = strtok_r(nullptr, " ", &save);
    cluster_descr d{};
    if (!uri || !whole_decimal(ns, &d.ns_count) || !whole_decimal(os, &d.os_count)) return false;
    // Parsed after both counts, so a bad count leaves nothing to free.
    d.uri = qox_parse_uri(uri);
    if (!d.uri) return false;
    d.uri_text = uri;
    *out = std::move(d);
    return true;
}

void free_cluster_descr(cluster_descr* d) {
    qox_free_uri(d->uri);
    d->uri = nullptr;
}

// Writes one line per service and divides the range 0 to 0xffffffff among the services of each
// type, counted over all clusters. low[] is not reset between clusters, so their ranges follow on
// from one another.
std::string build_svc_lines(const cluster_descr* descrs, size_t n, uint64_t* counter) {
    uint64_t total[2] = {0, 0};
    for (size_t i = 0; i < n; i++) {
        total[0] += descrs[i].ns_count;
        total[1] += descrs[i].os_count;
    }
    const uint32_t types[2] = {QOX_STOR_SVC_TYPE_NS, QOX_STOR_SVC_TYPE_OS};
    uint64_t step[2] = {0, 0};
    uint64_t low[2] = {0, 0};
    for (int t = 0; t < 2; t++)
        if (total[t]) step[t] = 0xffffffffu / static_cast<uint32_t>(total[t]);
    std::string out;
    char line[8192];
    for (size_t i = 0; i < n; i++) {
        qox_trace(7, "cluster %s", descrs[i].uri_text.c_str());
        const uint64_t count[2] = {descrs[i].ns_count, descrs[i].os_count};
        for (int t = 0; t < 2; t++) {
            for (uint64_t k = 0; k < count[t]; k++) {
                // With three services of a type, step is 0x55555555 and the ranges are 0 to
                // 55555555, 55555556 to aaaaaaab, and aaaaaaac to ffffffff. The last would end at
                // 0x100000001 and is cut by the next line.
                uint64_t high = low[t] + step[t];
                if (high > 0xffffffffu) high = 0xffffffffu;
                // The type sits in the top byte. Both types draw on the same counter, so the low
                // parts differ between an NS and an OS service too.
                uint64_t id = (uint64_t{types[t]} << 56) | *counter;
                snprintf(line, sizeof line, "%016" PRIx64 "|%016" PRIx64 "_%016" PRIx64 "|%s/services/%016" PRIx64 "#\n",
                         id, low[t], high, descrs[i].uri_text.c_str(), id);
                out += line;
                (*counter)++;
                low[t] = high + 1;
            }
        }
    }
    return out;
}

const char* get_create_cmd_usage(void) {
    return "create options:\n"
           " -n,--name NAME           The hostname of configuration service.\n"
           " -r,--root DIR            The root directory for configuration service\n"
           "                          (optional, default is /var/lib/quarn/configuration).\n"
           " -c,--cluster DESCR       The cluster description.\n"
           " -v,--verbose             Increase verbosity (optional).\n"
           " -P, --stdin-password     Read the password for the cluster from stdin (optional).\n\n";
}

int get_create_opts(quarn_ctl_cmd*, int argc, char** argv) {
    static constexpr auto longs = cmd_long_opts({{"name", required_argument, nullptr, 'n'},
                                                 {"root", required_argument, nullptr, 'r'},
                                                 {"cluster", required_argument, nullptr, 'c'}});
    g_create = create_opts{};
    // Tells a missing -n from an empty one, which is left for cluster_name_valid to refuse.
    bool have_name = false;
    int rc = cmd_getopt(argc, argv, "+n:r:vc:P", longs, [&have_name](int opt, const char* arg) {
        switch (opt) {
        case 'n':
            g_create.name = arg;
            have_name = true;
            return CMD_OPT_OK;
        case 'r':
            g_create.root = arg;
            return CMD_OPT_OK;
        case 'c': {
            cluster_descr d;
            if (!parse_cluster(arg, &d)) {
                qox_log(0, "Wrong argument '%s' for '-c' option", arg);
                return CMD_OPT_FAILED;
            }
            // The URI now belongs to g_create.clusters, so the error returns below free it.
            g_create.clusters.push_back(std::move(d));
            return CMD_OPT_OK;
        }
        default:
            return CMD_OPT_UNKNOWN;
        }
    });
    if (rc < 0) {
        free_clusters();
        return -1;
    }
    if (!have_name) {
        qox_log(0, "Object storage  name (-n) not specified");
        free_clusters();
        return -1;
    }
    if (!cluster_name_valid(g_create.name.c_str())) {
        // It becomes the cluster name of every host: one plain path
        // component of printable characters that the services accept.
        qox_log(0, "Invalid object storage name '%s'", g_create.name.c_str());
        free_clusters();
        return -1;
    }
    if (g_create.clusters.empty()) {
        qox_log(0, "At least one '-c,--cluster' option must be specified");
        return -1;
    }
    if (g_create.root.empty()) g_create.root = qox_sys_path("/var/lib/quarn/configuration");
    return 0;
}

// Root is needed for the user and group switches in create_cfg_root. The prompt text is set before
// the worker starts, because the password is asked for there.
int prepare_create_cmd(quarn_ctl_cmd* row) {
    if (!is_root()) {
        qox_log(0, "Only root can do that");
        return -1;
    }
    add_restore_tty_job(row->proc);
    set_passw_prompt("Please enter password for new object storage: ", nullptr);
    int rc = qox_file_job_conn_start(row->proc, &g_create_fjc);
    if (rc < 0) {
        qox_log(0, "Can't start file job thread - %s", qox_strerror(rc));
        return rc;
    }
    return 0;
}

void create_cmd_job(quarn_ctl_cmd* row) {
    qox_file_job_init(&g_create_job, row->proc, do_create, row, create_done);
    int rc = qox_file_job_submit(g_create_fjc, &g_create_job);
    // Without a submitted job create_done would not run and nothing here would end the process, so
    // a failure is fatal.
    if (rc < 0) qox_fatal("Can't submit the create job - %s", qox_strerror(rc));
}
