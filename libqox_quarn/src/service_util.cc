// Looking at a service from outside its loop: listening addresses, host id,
// pid file and process command line.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/service.h"

// Answers questions about a service in two ways. The address and host id lookups read the service
// struct in memory, while the pid and process checks need only an id and go through the pid file
// and /proc. A pid read from the file can then be tested against the command line of the process
// now holding that number.
int quarn_service_get_listening_addrs(qox_stor_service* svc, qox_netaddr* addrs, int* count) {
    if (QOX_UNLIKELY(!svc->listen_addr || qox_netaddr_port(svc->listen_addr) == 0 || *count < 1))
        qox_bug("listening addresses of service %p: not listening or no room", static_cast<void*>(svc));
    // A wildcard address names no reachable host, so the local addresses are listed with the
    // listening port instead; count carries the room in and the number found out.
    if (qox_is_zero_netaddr(svc->listen_addr) == 1)
        return qox_get_local_addrs(addrs, count, qox_netaddr_port(svc->listen_addr));
    addrs[0] = *svc->listen_addr;
    *count = 1;
    return 0;
}

int qox_stor_get_service_host(qox_stor_service* svc, uint64_t* host_id) {
    // Until the host record is loaded, host_id is left untouched.
    if (!svc->rpc.host.loaded) return -1;
    *host_id = svc->rpc.host.host_id;
    return 0;
}

int qox_stor_get_service_pid(uint64_t id, int* pid) {
    std::string path = qox_stor_pid_path(id);
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid()) {
        qox_trace(7, "Unable open file %s - %s", path.c_str(), qox_strerror(fd.get()));
        return fd.get();
    }
    char buf[64] = {};
    // The last byte stays zero, which ends the string for sscanf.
    ssize_t n = qox_fs_read(fd.get(), buf, sizeof(buf) - 1);
    if (n < 0) {
        qox_trace(7, "Can't read file %s - %s", path.c_str(), qox_strerror(static_cast<int>(n)));
        return static_cast<int>(n);
    }
    int v;
    if (sscanf(buf, "%d", &v) != 1) {
        qox_trace(7, "Can't parse pid '%s'", buf);
        return -1;
    }
    *pid = v;
    return 0;
}

int qox_stor_test_service_process(int pid, const char* root, uint64_t id) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    qox::Fd fd(qox_fs_open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.valid()) {
        // A missing entry just means the process is gone, so it is returned without a message.
        if (fd.get() != -ENOENT) fprintf(stderr, "can't open file %s - %s\n", path, qox_strerror(fd.get()));
        return fd.get();
    }
    char buf[4096] = {};
    ssize_t n = qox_fs_read(fd.get(), buf, sizeof(buf) - 1);
    if (n < 0) return static_cast<int>(n);
    const char* args[32];
    int argc = 0;
    for (ssize_t i = 0; i < n && argc < 32;) {
        // The kernel separates arguments with zero bytes, so each one is used in place and the
        // next starts after its terminator.
        args[argc++] = buf + i;
        i += static_cast<ssize_t>(strlen(buf + i)) + 1;
    }
    int matches = 0;
    for (int i = 0; i + 1 < argc; i++) {
        uint64_t v;
        // Ids are compared as numbers, so "0A" and "a" both match 10.
        if (strcmp(args[i], "-i") == 0 && qox_stor_parse_service_id(args[i + 1], &v) == 0 && v == id) matches++;
        if (strcmp(args[i], "-r") == 0 && strcmp(args[i + 1], root) == 0) matches++;
    }
    return matches == 2 ? 1 : 0;
}
