// Cluster environment: name and id from the cluster root.
#include "qox_quarn/stor_env.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/util.h"

namespace {

// Read up to `cap` bytes from the start of `path`. Bytes read, or -errno
// (the open's error when it failed).
ssize_t read_head(const std::string& path, char* buf, size_t cap) {
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd.valid()) return fd.get();
    size_t got = 0;
    while (got < cap) {
        ssize_t r = qox_fs_read(fd.get(), buf + got, cap - got);
        if (r < 0) return r;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name becomes part of paths (the keys directory) and of the
// configuration service's address: one plain component of printable
// characters. A control character (a NUL among them) would silently
// shorten or change it.
bool name_is_plain(const char* name, size_t len) {
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    }
    return true;
}

int load_name(qox_stor_env* env) {
    std::string path = std::string(env->root) + "/name";
    char buf[128];
    ssize_t n = read_head(path, buf, sizeof(buf));
    if (n < 0) {
        qox_log(0, "unable to open file %s - %s", path.c_str(), qox_strerror(static_cast<int>(n)));
        return -1;
    }
    if (n == 0) {
        qox_log(0, "can't read cluster name");
        return -1;
    }
    size_t len = static_cast<size_t>(n);
    if (const void* nl = memchr(buf, '\n', len)) len = static_cast<size_t>(static_cast<const char*>(nl) - buf);
    if (len == 0) {
        qox_log(0, "cluster name is empty");
        return -1;
    }
    if (len > QOX_STOR_CLUSTER_NAME_MAX) {
        qox_log(0, "cluster name is too long");
        return -1;
    }
    if (!name_is_plain(buf, len)) {
        qox_log(0, "cluster name is not valid");
        return -1;
    }
    memcpy(env->cluster_name, buf, len);
    env->cluster_name[len] = '\0';
    return 0;
}

uint32_t id_word(const uint8_t* id, int i) { return qox_get_le32(id + 4 * i); }

}  // namespace

int qox_stor_parse_cluster_id(const char* text, uint8_t id[QOX_STOR_CLUSTER_ID_LEN]) {
    uint8_t out[QOX_STOR_CLUSTER_ID_LEN];
    for (int group = 0; group < 4; group++) {
        uint32_t w = 0;
        for (int i = 0; i < 8; i++) {
            int v = hexval(text[group * 8 + i]);
            if (v < 0) return -1;
            w = (w << 4) | static_cast<uint32_t>(v);
        }
        // The first group is the last word.
        qox_put_le32(out + 4 * (3 - group), w);
    }
    memcpy(id, out, sizeof(out));
    return 0;
}

int qox_stor_init_env(qox_stor_env* env) {
    if (!env->root || !*env->root) {
        qox_log(0, "cluster root is not specified");
        return -1;
    }
    if (load_name(env) != 0) return -1;

    std::string path = std::string(env->root) + "/.id";
    char buf[64];
    ssize_t n = read_head(path, buf, sizeof(buf) - 1);
    bool have_id = false;
    if (n < 0) {
        qox_log(1, "unable to open file %s - %s", path.c_str(), qox_strerror(static_cast<int>(n)));
    } else {
        buf[n] = '\0';
        // Exactly 32 digits first: a file cut short is no id, even though
        // its digits could still be read as four groups.
        have_id = qox_stor_parse_cluster_id(buf, env->cluster_id) == 0;
        if (!have_id) qox_log(1, "unable to read cluster id from file %s", path.c_str());
    }
    if (!have_id) {
        qox_md5(env->cluster_name, strlen(env->cluster_name), env->cluster_id);
        qox_trace(7, "using auto-generated cluster ID=%08x%08x%08x%08x", id_word(env->cluster_id, 3),
                  id_word(env->cluster_id, 2), id_word(env->cluster_id, 1), id_word(env->cluster_id, 0));
    }
    return 0;
}
