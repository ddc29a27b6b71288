// Process-wide settings of the authentication library: cluster name,
// private and keys directories, password policy and the application's
// password and salt callbacks.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth_internal.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_auth.h"

namespace {

char g_cluster[QOX_AUTH_CLUSTER_NAME_MAX + 1];
char g_private_dir[QOX_AUTH_PATH_MAX + 1];
char g_keys_dir[QOX_AUTH_PATH_MAX + 1];
std::atomic<uint64_t> g_policy{0};

qox_auth_passwd_cb g_passwd_cb;
void* g_passwd_arg;
qox_auth_salt_cb g_salt_cb;
void* g_salt_arg;

// Copy a directory, cutting it to the buffer as the settings always did.
void copy_dir(char (&dst)[QOX_AUTH_PATH_MAX + 1], const char* src) {
    size_t n = strnlen(src, QOX_AUTH_PATH_MAX);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The cluster name becomes a path component of the default keys directory,
// so it must be one plain component.
bool cluster_name_ok(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// The default keys directory "/etc/dovranix/clusters/<cluster>", created
// when missing and we are root. 0 or -1.
int check_default_keys_dir(const char* path) {
    struct stat st;
    int rc = qox_fs_stat(path, &st);
    if (rc == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        qox_log(0, "[qox_auth_init] %s not directory", path);
        return -1;
    }
    if (rc != -ENOENT) {
        qox_log(0, "[qox_auth_init] can't stat directory %s - %s", path, qox_strerror(rc));
        return -1;
    }
    if (geteuid() != 0) return 0;   // a non-root client goes on without it
    rc = qox_fs_mkdir(path, 0755);
    if (rc < 0 && rc != -EEXIST) {
        qox_log(0, "[qox_auth_init] can't create directory %s - %s", path, qox_strerror(rc));
        return -1;
    }
    return 0;
}

}  // namespace

int qox_auth_init(const char* cluster, const char* private_dir, const char* keys_dir) {
    if (!cluster) qox_bug("qox_auth_init without a cluster name");
    if (strlen(cluster) > QOX_AUTH_CLUSTER_NAME_MAX) {
        qox_log(0, "cluster name too long");
        return -1;
    }
    if (!cluster_name_ok(cluster)) {
        qox_log(0, "[qox_auth_init] bad cluster name '%s'", cluster);
        return -1;
    }

    // Work out every setting first, so that a failure changes nothing.
    char keys[QOX_AUTH_PATH_MAX + 1];
    if (keys_dir) {
        copy_dir(keys, keys_dir);
    } else {
        char def[QOX_AUTH_PATH_MAX + 1];
        int n = snprintf(def, sizeof def, "%s/%s", qox_sys_path("/etc/dovranix/clusters"), cluster);
        if (n < 0 || static_cast<size_t>(n) >= sizeof def) {
            qox_log(0, "[qox_auth_init] keys directory too long");
            return -1;
        }
        if (check_default_keys_dir(def) < 0) return -1;
        copy_dir(keys, def);
    }

    memcpy(g_cluster, cluster, strlen(cluster) + 1);
    if (private_dir) copy_dir(g_private_dir, private_dir);
    memcpy(g_keys_dir, keys, sizeof keys);

    // "simple" is loaded when the module list names it; whether it is
    // listed or loads does not matter to the caller. A list without it is
    // the usual case (peers demand "digest", which loads when it is first
    // asked for), not an error.
    std::lock_guard<std::mutex> l(qox_auth_detail::g_modules_lock);
    (void)qox_auth_detail::load_listed_module_locked("simple");
    return 0;
}

const char* qox_auth_get_cluster_name(void) { return g_cluster; }
const char* qox_auth_get_private_dir(void) { return g_private_dir; }
const char* qox_auth_get_keys_dir(void) { return g_keys_dir; }

uint64_t qox_auth_set_passw_policy(uint64_t policy) { return g_policy.exchange(policy); }
uint64_t qox_auth_get_passw_policy(void) { return g_policy.load(); }

void qox_auth_set_callbacks(qox_auth_passwd_cb passwd, void* passwd_arg, qox_auth_salt_cb salt, void* salt_arg) {
    g_passwd_cb = passwd;
    g_passwd_arg = passwd_arg;
    g_salt_cb = salt;
    g_salt_arg = salt_arg;
}

int qox_auth_request_passwd(int module_type, void* buf, int size) {
    if (!g_passwd_cb) return -1;
    return g_passwd_cb(module_type, buf, size, g_passwd_arg);
}

int qox_auth_request_salt(void* buf, int size) {
    if (!g_salt_cb) return -1;
    return g_salt_cb(buf, size, g_salt_arg);
}
