// Host identity and cluster ids.
#include "qox/hostinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "qox/fs.h"
#include "qox/paths.h"

namespace {

// The file holds one hexadecimal number ("%llx", an optional 0x prefix),
// with white space around it. Anything else - no digits, stray characters,
// more than 64 bits, or zero - is refused rather than read as a partial or
// default id: two hosts must never end up sharing one.
int parse_host_id(const char* s, size_t len, uint64_t* out) {
    size_t i = 0;
    while (i < len && isspace(static_cast<unsigned char>(s[i]))) i++;
    if (len - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < len && isxdigit(static_cast<unsigned char>(s[i])); i++, digits++) {
        if (v >> 60) return -EINVAL;   // a 17th significant digit
        char c = s[i];
        unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        v = (v << 4) | d;
    }
    while (i < len && isspace(static_cast<unsigned char>(s[i]))) i++;
    if (!digits || i != len || v == 0) return -EINVAL;
    *out = v;
    return 0;
}

int read_small_file(const char* path, char* buf, size_t cap, size_t* len) {
    qox::Fd fd(qox_fs_open(path, O_RDONLY, 0));
    if (!fd.valid()) return fd.release();   // the negative errno
    size_t got = 0;
    for (;;) {
        ssize_t n = qox_fs_read(fd.get(), buf + got, cap - got);
        if (n < 0) return static_cast<int>(n);
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == cap) return -EINVAL;   // far longer than any id
    }
    *len = got;
    return 0;
}

}  // namespace

int qox_load_host_info(qox_host_info* info, unsigned flags) {
    (void)flags;
    info->loaded = 0;
    char buf[256];
    size_t len = 0;
    int err = read_small_file(qox_sys_path("/etc/dovranix/host_id"), buf, sizeof(buf), &len);
    if (err) return err;
    uint64_t id;
    err = parse_host_id(buf, len, &id);
    if (err) return err;
    char name[sizeof(info->hostname)];
    if (gethostname(name, sizeof(name)) < 0) return -errno;
    name[sizeof(name) - 1] = '\0';
    info->host_id = id;
    memcpy(info->hostname, name, sizeof(name));
    info->loaded = 1;
    return 0;
}

int qox_generate_cluster_id(uint8_t id[16]) {
    return RAND_bytes(id, 16) == 1 ? 0 : -1;
}
