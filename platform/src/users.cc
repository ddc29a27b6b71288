// Users and groups: dropping root for daemons started with -u USER.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "qox/hostinfo.h"

namespace {

// getpwnam_r / getgrnam_r with a buffer that grows on ERANGE.
template <typename Rec, typename Fn>
int lookup(const char* name, Rec* rec, std::vector<char>& buf, Fn fn) {
    if (!name || !*name) return -ENOENT;
    buf.resize(1024);
    for (;;) {
        Rec* res = nullptr;
        int rc = fn(name, rec, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (res) return 0;
        // "Not found" comes back as 0 or, depending on the name service,
        // as one of these.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return -ENOENT;
        return -rc;
    }
}

}  // namespace

int is_root(void) {
    return geteuid() == 0;
}

// The order matters: supplementary groups and the gid can only be changed
// while still root, so they go first; each step is checked, because carrying
// on after a failed setgid would leave a process running as the user but in
// root's group. Finally, regaining root must be impossible.
int set_user_if_root(const char* user) {
    if (!is_root()) return 0;
    passwd pw;
    std::vector<char> buf;
    int err = lookup(user, &pw, buf, getpwnam_r);
    if (err) return err;
    if (initgroups(pw.pw_name, pw.pw_gid) < 0) return -errno;
    if (setgid(pw.pw_gid) < 0) return -errno;
    if (setuid(pw.pw_uid) < 0) return -errno;
    if (pw.pw_uid == 0) return 0;   // asked to stay root
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid || getgid() != pw.pw_gid || getegid() != pw.pw_gid)
        return -EPERM;
    if (setuid(0) == 0 || seteuid(0) == 0) return -EPERM;
    return 0;
}

int get_group(const char* name, gid_t* gid) {
    group gr;
    std::vector<char> buf;
    int err = lookup(name, &gr, buf, getgrnam_r);
    if (err) return err;
    *gid = gr.gr_gid;
    return 0;
}
