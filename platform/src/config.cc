// key=value configuration files.
//
// A file is read whole through the file backend and parsed line by line, so
// a line of any length is handled the same way. A line that does not parse
// fails the whole file with its number: a daemon should not start on a half
// understood configuration. Values with control characters (other than a
// tab) are refused, so that no value can smuggle a line break into a log
// line or a file written from it.
#include "qox/config.h"

#include <cerrno>
#include <cstring>

#include "qox/fs.h"
#include "qox/mem.h"

namespace {

constexpr size_t kMaxConfigFile = 64u << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

qox_config_entry* find_entry(const qox_config* cfg, const char* key, size_t klen) {
    for (qox_config_entry* e = cfg->head; e; e = e->next)
        if (strlen(e->key) == klen && memcmp(e->key, key, klen) == 0) return e;
    return nullptr;
}

int set_value(qox_config* cfg, const char* key, size_t klen, const char* val, size_t vlen) {
    char* v = qox_strndup(val, vlen);
    if (!v) return -ENOMEM;
    if (qox_config_entry* e = find_entry(cfg, key, klen)) {
        qox_free(e->value);
        e->value = v;
        return 0;
    }
    auto* e = static_cast<qox_config_entry*>(qox_zalloc(sizeof(qox_config_entry)));
    char* k = qox_strndup(key, klen);
    if (!e || !k) {
        qox_free(e);
        qox_free(k);
        qox_free(v);
        return -ENOMEM;
    }
    e->key = k;
    e->value = v;
    // Appended, so that the order of the file is kept for whoever walks it.
    qox_config_entry** tail = &cfg->head;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return 0;
}

// Parse one line of `len` bytes (not NUL-terminated).
int parse_line(qox_config* cfg, const char* line, size_t len) {
    const char* p = line;
    const char* end = line + len;
    while (p < end && is_blank(*p)) p++;
    if (p == end || *p == '#') return 0;
    const char* key = p;
    while (p < end && is_key_char(*p)) p++;
    size_t klen = static_cast<size_t>(p - key);
    while (p < end && is_blank(*p)) p++;
    if (klen == 0 || p == end || *p != '=') return -EINVAL;
    p++;
    while (p < end && is_blank(*p)) p++;
    while (end > p && is_blank(end[-1])) end--;
    for (const char* q = p; q < end; q++) {
        unsigned char c = static_cast<unsigned char>(*q);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return -EINVAL;
    }
    return set_value(cfg, key, klen, p, static_cast<size_t>(end - p));
}

// The whole file in an accounted buffer (*len bytes, NUL-terminated).
int read_whole(const char* path, char** out, size_t* len) {
    qox::Fd fd(qox_fs_open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.valid()) return fd.get();
    size_t cap = 4096, used = 0;
    char* buf = static_cast<char*>(qox_malloc(cap));
    if (!buf) return -ENOMEM;
    for (;;) {
        if (cap - used < 2) {
            if (cap >= kMaxConfigFile) {
                qox_free(buf);
                return -EFBIG;
            }
            char* nb = static_cast<char*>(qox_realloc(buf, cap * 2));
            if (!nb) {
                qox_free(buf);
                return -ENOMEM;
            }
            buf = nb;
            cap *= 2;
        }
        ssize_t r = qox_fs_read(fd.get(), buf + used, cap - used - 1);
        if (r < 0) {
            qox_free(buf);
            return static_cast<int>(r);
        }
        if (r == 0) break;
        used += static_cast<size_t>(r);
    }
    buf[used] = '\0';
    *out = buf;
    *len = used;
    return 0;
}

}  // namespace

qox_config* qox_create_config(void) { return static_cast<qox_config*>(qox_zalloc(sizeof(qox_config))); }

int qox_parse_config_line(qox_config* cfg, const char* line) {
    if (!cfg || !line) return -EINVAL;
    return parse_line(cfg, line, strlen(line));
}

int qox_read_config(const char* path, qox_config** out, int* bad_line) {
    *out = nullptr;
    if (bad_line) *bad_line = 0;
    char* buf = nullptr;
    size_t len = 0;
    int r = read_whole(path, &buf, &len);
    if (r < 0) return r;
    qox_config* cfg = qox_create_config();
    if (!cfg) {
        qox_free(buf);
        return -ENOMEM;
    }
    int lineno = 0;
    for (size_t pos = 0; pos < len && r == 0;) {
        const char* nl = static_cast<const char*>(memchr(buf + pos, '\n', len - pos));
        size_t llen = nl ? static_cast<size_t>(nl - (buf + pos)) : len - pos;
        lineno++;
        // A NUL byte has no place in a text file.
        r = memchr(buf + pos, '\0', llen) ? -EINVAL : parse_line(cfg, buf + pos, llen);
        pos += llen + 1;
    }
    qox_free(buf);
    if (r < 0) {
        if (r == -EINVAL && bad_line) *bad_line = lineno;
        qox_free_config(cfg);
        return r;
    }
    *out = cfg;
    return 0;
}

int qox_config_getint(const qox_config* cfg, const char* key, int64_t* out) {
    const char* s = qox_config_getstr(cfg, key);
    if (!s) return -ENOENT;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s) return -EINVAL;
    uint64_t v = 0;
    const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; *s; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = static_cast<unsigned>(*s - 'A' + 10);
        else
            return -EINVAL;
        if (v > (limit - d) / base) return -EINVAL;
        v = v * base + d;
    }
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return 0;
}

const char* qox_config_getstr(const qox_config* cfg, const char* key) {
    if (!cfg || !key) return nullptr;
    qox_config_entry* e = find_entry(cfg, key, strlen(key));
    return e ? e->value : nullptr;
}

void qox_free_config(qox_config* cfg) {
    if (!cfg) return;
    for (qox_config_entry* e = cfg->head; e;) {
        qox_config_entry* next = e->next;
        qox_free(e->key);
        qox_free(e->value);
        qox_free(e);
        e = next;
    }
    qox_free(cfg);
}
